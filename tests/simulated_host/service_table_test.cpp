/*
 * Calls entries of the host's service table and checks how the host answers. slot_of reads a
 * pointer out of a sub-table, and the trap tests run it inside Host::guard, which gives back an
 * Outcome with a stopped flag and a message; the same stop also shows in the host's stop_message
 * and findings. Two death tests cover what a guard does not hold back: a trap with no guard around
 * it, and a C++ exception. The remaining tests use working entries through call<>, the data in
 * string slot 0, and the version word.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

#include "calls.h"

namespace {

using host::Host;

// The offset counts bytes into the services block, while the slot counts entries of the sub-table
// found there. Copying exactly 4 bytes into the pointer requires 32-bit pointers. For table 0x04
// and slot 77 it reads the pointer at byte 4, then the entry 77 * 4 = 308 = 0x134 bytes into that
// sub-table. The caller must pass an offset and a slot that exist.
Slot slot_of(const Host& h, std::uint32_t table_offset, int slot) {
  const Slot* table;
  __builtin_memcpy(&table, reinterpret_cast<const char*>(h.services()) + table_offset, 4);
  return table[slot];
}

struct TrapCase {
  std::uint32_t table;
  int slot;
  const char* message;
};

TEST(Traps, NameTheirSubTableAndSlotAndStopTheRun) {
  // The hex number in a message is the slot times 4: slot 25 gives 100 = 0x64, slot 122 gives 488
  // = 0x1e8.
  const TrapCase cases[] = {
      {0x04, 77, "trap: general services slot 77 (+0x134)"},
      {0x04, 0, "trap: general services slot 0 (+0x00)"},
      {0x10, 16, "trap: container services slot 16 (+0x40)"},
      {0x14, 1, "trap: string services slot 1 (+0x04)"},
      {0x18, 2, "trap: bitmap services slot 2 (+0x08)"},
      {0x24, 0, "trap: file-name services slot 0 (+0x00)"},
      {0x3C, 2, "trap: resource services slot 2 (+0x08)"},
      {0x40, 25, "trap: node services slot 25 (+0x64)"},
      {0x48, 122, "trap: object services slot 122 (+0x1e8)"},
      {0x4C, 7, "trap: document services slot 7 (+0x1c)"},
      {0x08, 3, "trap: unused sub-table +0x08 slot 3 (+0x0c)"},
      {0x98, 0, "trap: unused sub-table +0x98 slot 0 (+0x00)"},
  };
  for (const TrapCase& c : cases) {
    SCOPED_TRACE(c.message);
    // With a new host per case, the first finding and the kept stop message cannot come from an
    // earlier trap.
    Host h;
    auto fn = reinterpret_cast<void(TOLVANE_CDECL*)(int, int)>(slot_of(h, c.table, c.slot));
    // Stays false if the trap leaves the lambda without coming back from fn.
    bool returned = false;
    host::Outcome outcome = h.guard([&] {
      fn(1, 2);
      returned = true;
    });
    EXPECT_TRUE(outcome.stopped);
    EXPECT_FALSE(returned);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(h.stop_message(), c.message);
    ASSERT_NE(h.findings().first(), nullptr);
    EXPECT_EQ(h.findings().first()->kind, host::FindingKind::trap);
  }
}

TEST(Traps, ListSlotsTrapAsMemberOperations) {
  Host h;
  // Entries of this table take the node first, under the member calling convention, so the cast
  // has to use it too.
  auto fn = reinterpret_cast<void(TOLVANE_MEMBER_CALL*)(HostNode*, int, int)>(slot_of(h, 0x9C, 3));
  host::Outcome outcome = h.guard([&] { fn(nullptr, 1, 2); });
  EXPECT_EQ(outcome.message, "trap: list services slot 3 (+0x0c)");
}

TEST(Traps, EverySlotHasATrapOfItsOwn) {
  Host h;
  std::set<Slot> seen;
  int count = 0;
  for (std::uint32_t table : {0x04u, 0x10u, 0x14u, 0x9Cu}) {
    // Starts at 1, as string slot 0 holds data rather than a function. Four tables of 31 slots
    // give 124 entries, and a pointer shared by two slots would leave the set smaller than count.
    for (int slot = 1; slot < 32; ++slot, ++count) seen.insert(slot_of(h, table, slot));
  }
  EXPECT_EQ(int(seen.size()), count);
}

TEST(Traps, TheHostStaysUsableAfterAStopAndKeepsTheFirstMessage) {
  Host h;
  auto first = reinterpret_cast<void(TOLVANE_CDECL*)()>(slot_of(h, 0x04, 77));
  auto second = reinterpret_cast<void(TOLVANE_CDECL*)()>(slot_of(h, 0x04, 78));
  EXPECT_TRUE(h.guard([&] { first(); }).stopped);
  host::Outcome again = h.guard([&] { second(); });
  // An Outcome carries the stop of its own guard, while stop_message keeps the host's first one.
  EXPECT_EQ(again.message, "trap: general services slot 78 (+0x138)");
  EXPECT_EQ(h.stop_message(), "trap: general services slot 77 (+0x134)");

  StringStorage s;
  make_string(s, "still here");
  EXPECT_EQ(call<entry::string_length>(&s), 10);
  call<entry::string_free>(&s);
}

TEST(Traps, NestedGuardsReturnToTheInnermost) {
  Host h;
  auto fn = reinterpret_cast<void(TOLVANE_CDECL*)()>(slot_of(h, 0x04, 77));
  bool inner_returned = false;
  host::Outcome outer = h.guard([&] {
    // The inner guard takes the stop, so the outer lambda runs to its end and the outer outcome is
    // not stopped.
    host::Outcome inner = h.guard([&] { fn(); });
    inner_returned = inner.stopped;
  });
  EXPECT_TRUE(inner_returned);
  EXPECT_FALSE(outer.stopped);
}

TEST(TrapsDeathTest, AStopOutsideAGuardEndsTheProcessWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Host h;
        reinterpret_cast<void(TOLVANE_CDECL*)()>(slot_of(h, 0x04, 77))();
      },
      testing::ExitedWithCode(host::stop_exit_code), "trap: general services slot 77");
}

TEST(TrapsDeathTest, AnExceptionOutOfAGuardedCallEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::set_terminate([] {
          // Exit code 3 comes from this handler alone. An exception that reached the catch below
          // would end in code 0, so the code tells the two paths apart.
          std::fputs("terminated by an escaped exception\n", stderr);
          std::_Exit(3);
        });
        Host h;
        try {
          h.guard([] { throw 1; });
        } catch (int) {
          std::fputs("caught by the caller\n", stderr);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(3), "terminated by an escaped exception");
}

TEST(ServiceTable, ImplementedSlotsAreNotTraps) {
  Host h;
  StringStorage s;
  host::Outcome outcome = h.guard([&] {
    make_string(s, "x");
    call<entry::string_free>(&s);
    void* block = call<entry::host_alloc>(4u, 1, "t");
    call<entry::host_free>(block);
    call<entry::bitmap_free>(call<entry::bitmap_alloc>());
  });
  EXPECT_FALSE(outcome.stopped) << outcome.message;
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(ServiceTable, StringSlotZeroIsTheHostsOwnEmptyString) {
  Host h;
  auto* empty = reinterpret_cast<StringStorage*>(h.services()->string[0]);
  EXPECT_EQ(call<entry::string_length>(empty), 0);
  call<entry::string_set_text>(empty, "no", -1, 0);
  call<entry::string_free>(empty);
  // Still 0 after both calls: the text "no" did not stick, and both attempts show up as findings
  // instead.
  EXPECT_EQ(call<entry::string_length>(empty), 0);
  EXPECT_TRUE(h.findings().contains("host-owned string changed by the module (" +
                                    std::string(entry::string_set_text::name) + ")"));
  EXPECT_TRUE(h.findings().contains("host-owned string destroyed by the module (" +
                                    std::string(entry::string_free::name) + ")"));
  // The host's own string must not count as something the module left behind.
  h.check_end();
  EXPECT_FALSE(h.findings().contains("alive at the end"));
}

TEST(ServiceTable, VersionWordIsSettable) {
  Host h(7499);
  EXPECT_EQ(h.services()->version, 7499);
  h.set_version(8500);
  EXPECT_EQ(h.services()->version, 8500);
}

}  // namespace

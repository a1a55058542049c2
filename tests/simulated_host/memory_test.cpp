/*
 * Exercises the simulated host's bookkeeping of memory blocks. The tests construct a Host,
 * allocate and free through the call<entry::...> wrappers, and then ask that host what it
 * recorded: size, source tag and origin of live blocks, and the texts in findings(). Misuse does
 * not throw; it shows up as a finding that the tests look up with contains(). Blocks still live
 * are reported by check_end(), so it has to follow the last expected free.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "calls.h"

namespace {

using host::BlockOrigin;
using host::Host;

TEST(Memory, BlocksKeepTheirSizeAndSourceTagUntilGivenBack) {
  Host h;
  void* a = call<entry::host_alloc>(12u, 27, "source/Tolvane");
  void* b = call<entry::host_alloc>(1u, 3, "other");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::memset(a, 0, 12);  // the whole block is the module's
  auto blocks = h.live_blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // The order of live_blocks() is not relied on, so the entry is picked by address. The size check
  // above has to be an ASSERT, because blocks[1] is read here.
  const host::BlockInfo& info = blocks[0].address == a ? blocks[0] : blocks[1];
  EXPECT_EQ(info.size, 12u);
  EXPECT_EQ(info.line, 27);
  EXPECT_EQ(info.file, "source/Tolvane");
  EXPECT_EQ(info.origin, BlockOrigin::host_alloc);

  call<entry::host_free>(a);
  call<entry::host_free>(b);
  EXPECT_TRUE(h.live_blocks().empty());
  h.check_end();
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Memory, BlocksNotGivenBackAreNamedAtTheEnd) {
  Host h;
  call<entry::host_alloc>(12u, 7, "fixture");
  h.check_end();
  EXPECT_TRUE(h.findings().contains("memory block not given back: 12 bytes from fixture:7"));
}

struct MemoryFault {
  const char* name;
  std::function<void()> run;
  std::string finding;
};

// The run functions are stored and called later because the Host they act on is made inside the
// loop. A fresh host per case keeps a finding of one case from satisfying another. The expected
// text for the unknown block stops at 0x, which leaves the address itself uncompared.
TEST(Memory, FaultsAreNamed) {
  const MemoryFault cases[] = {
      {"unknown block",
       [] {
         int local = 0;
         call<entry::host_free>(static_cast<void*>(&local));
       },
       std::string(entry::host_free::name) + " of an unknown block 0x"},
      {"given back twice",
       [] {
         void* p = call<entry::host_alloc>(12u, 3, "f");
         call<entry::host_free>(p);
         call<entry::host_free>(p);
       },
       std::string(entry::host_free::name) + " of a block given back twice (12 bytes from f:3)"},
      {"null", [] { call<entry::host_free>(static_cast<void*>(nullptr)); },
       std::string(entry::host_free::name) + " with null"},
      {"written past its end",
       [] {
         auto* p = static_cast<char*>(call<entry::host_alloc>(4u, 9, "f"));
         // Valid indexes of the 4-byte block are 0 to 3, so this writes the first byte after it.
         p[4] = 'x';
         call<entry::host_free>(static_cast<void*>(p));
       },
       "block written past its end (4 bytes from f:9)"},
      {"zero bytes", [] { call<entry::host_free>(call<entry::host_alloc>(0u, 1, "f")); },
       std::string(entry::host_alloc::name) + " asked for 0 bytes"},
      {"file-name delete of a plain block",
       [] {
         void* p = call<entry::host_alloc>(28u, 1, "f");
         call<entry::filename_delete>(static_cast<FilenameStorage*>(p));
       },
       std::string(entry::filename_delete::name) + " of a block from " +
           std::string(entry::host_alloc::name)},
      {"plain free of a file-name block",
       [] { call<entry::host_free>(static_cast<void*>(call<entry::filename_alloc>(28u, 2, "f"))); },
       std::string(entry::host_free::name) + " of a block from " +
           std::string(entry::filename_alloc::name)},
      {"file-name block too small",
       [] { call<entry::filename_delete>(call<entry::filename_alloc>(16u, 2, "f")); },
       std::string(entry::filename_alloc::name) + " of 16 bytes, too small for a file name"},
  };
  for (const MemoryFault& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    c.run();
    EXPECT_TRUE(h.findings().contains(c.finding)) << h.findings().report();
    // A block freed wrongly still counts as given back: the overwritten and mismatched ones must
    // leave the live list too.
    EXPECT_TRUE(h.live_blocks().empty());
  }
}

TEST(Memory, RefusedAllocationsGiveNull) {
  Host h;
  h.refuse(host::Refusal::host_alloc);
  h.refuse(host::Refusal::filename_alloc);
  EXPECT_EQ(call<entry::host_alloc>(8u, 1, "f"), nullptr);
  EXPECT_EQ(call<entry::filename_alloc>(28u, 1, "f"), nullptr);
  // Refusals are set per allocator and last until allowed again. A refused request gives null
  // without a finding, which the last line of the test confirms.
  h.allow(host::Refusal::host_alloc);
  void* p = call<entry::host_alloc>(8u, 1, "f");
  EXPECT_NE(p, nullptr);
  call<entry::host_free>(p);
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

}  // namespace

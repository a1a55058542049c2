// The module's entry point, through the real module file: every case maps
// the file afresh, so the module-wide values start at zero.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/module_entry.h"
#include "host/host.h"
#include "host/module.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The banner test compares its first and last console lines with this whole string, which is 42
// characters long: two bars and 40 dashes.
const std::string rule = "||" + std::string(40, '-');

// A service table that must never be used: every slot counts its call and
// answers 0. Plain entries are cdecl, so a call with any arguments returns
// cleanly.
int decoy_calls = 0;
std::int32_t TOLVANE_CDECL decoy_entry() {
  ++decoy_calls;
  return 0;
}

// The nine sub-tables share one array, so a call through whichever of them, at whatever slot, ends
// in decoy_entry and raises the same counter. The table points into its own object: a copied
// DecoyTable would still refer to the slots of the one it was copied from, so use it in place and
// keep it alive while the module may hold it.
struct DecoyTable {
  DecoyTable() {
    for (Slot& s : slots) s = reinterpret_cast<Slot>(&decoy_entry);
    services.version = 8500;
    // The list holds addresses of the table's members, so that the assignment in the loop changes
    // the table itself and not a copy of its pointers.
    for (const Slot** sub : {&services.general, &services.container, &services.string,
                             &services.bitmap, &services.filename, &services.resource,
                             &services.node, &services.object, &services.document}) {
      *sub = slots;
    }
    // The counter is shared by the whole program, so each new table starts it again from zero.
    decoy_calls = 0;
  }
  Slot slots[256];
  HostServices services{};
};

// Puts a plain number into a pointer parameter, as the entry point takes message ids and other
// values in the same three pointers.
void* word(std::intptr_t value) { return reinterpret_cast<void*>(value); }

// Each test drives the module through act(), with load(), message() and end() as shorthands for
// the actions, and then reads the effects from the host: its trace of calls, its console and its
// live values. Loads are counted, so a test pairs each load with an end unless the imbalance is
// its subject.
class EntryTest : public ::testing::Test {
 protected:
  // Tracing starts after the module is mapped, so calls made while opening are not in it. A failed
  // assertion here makes the framework skip the test body.
  void SetUp() override {
    host::Result<void> opened = session_.open();
    ASSERT_TRUE(opened) << opened.error().text();
    host_.trace().start();
  }
  void TearDown() override { EXPECT_TRUE(host_.findings().empty()) << host_.findings().report(); }

  // A call that yields no value is reported with the host's stop message, and INT_MIN is returned
  // in its place so that the test can go on to its next check.
  std::int32_t act(std::int32_t action, void* p1 = nullptr, void* p2 = nullptr,
                   void* p3 = nullptr) {
    const std::optional<std::int32_t> result = session_.call(action, p1, p2, p3);
    EXPECT_TRUE(result.has_value()) << host_.stop_message();
    return result.value_or(INT_MIN);
  }
  std::int32_t load(const HostServices* table, const char* path, void* p2 = nullptr) {
    return act(ACTION_LOAD, const_cast<HostServices*>(table), p2, const_cast<char*>(path));
  }
  std::int32_t load() { return load(host_.services(), TOLVANE_MODULE_FILE); }
  std::int32_t message(std::int32_t id, void* data = nullptr) {
    return act(ACTION_MESSAGE, word(id), data);
  }
  std::int32_t end() { return act(ACTION_END); }

  // The module path as the module hands it to the host when it looks for
  // its directory (message 1).
  std::string module_path_seen() {
    // Earlier calls are dropped so that front() below belongs to this message. Use this before
    // another message 1 in the same load: a repeated one does not load the resources again.
    host_.trace().clear();
    message(MODULE_MESSAGE_LOAD_RESOURCES);
    const std::vector<host::TraceCall> set = host_.trace().of<entry::string_set_text>();
    // The markers differ from an empty string, so a path handed over as "" can be told from no
    // call at all.
    if (set.empty()) return "<no path handed over>";
    return set.front().string(1).value_or("<not a text>");
  }
  std::vector<std::string> calls() { return host_.trace().names(); }

  // Declared before session_, which is built on it: members are destroyed in reverse order, so the
  // host outlives the session.
  host::Host host_;
  host::Session session_{host_, TOLVANE_MODULE_FILE};
};

TEST_F(EntryTest, FirstLoadTestsTheVersionAndThePath) {
  // The slash and capacity - 2 letters make capacity - 1 characters, which leaves room for the
  // terminating null. One more character, as in too_long, fills the capacity with text and must be
  // refused.
  const std::string longest = "/" + std::string(MODULE_PATH_CAPACITY - 2, 'a');
  const std::string too_long = longest + "b";
  struct Case {
    const char* name;
    std::int32_t version;
    const char* path;
    std::int32_t result;
    // What message 1 hands over afterwards. It is empty for a refused load, even though the repeat
    // that follows brings a good path.
    std::string path_kept;
  };
  const Case cases[] = {
      {"version one below the minimum", 7499, TOLVANE_MODULE_FILE, RESULT_REFUSED, ""},
      {"version at the minimum", 7500, TOLVANE_MODULE_FILE, RESULT_OK, TOLVANE_MODULE_FILE},
      {"negative version", -8500, TOLVANE_MODULE_FILE, RESULT_REFUSED, ""},
      {"null path", 8500, nullptr, RESULT_REFUSED, ""},
      {"empty path", 8500, "", RESULT_OK, ""},
      {"path of 1023 characters", 8500, longest.c_str(), RESULT_OK, longest},
      {"path of 1024 characters", 8500, too_long.c_str(), RESULT_REFUSED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new mapping, the load below would meet the values left by the case before it.
    session_.close();
    ASSERT_TRUE(session_.open());
    host_.set_version(c.version);
    EXPECT_EQ(load(host_.services(), c.path, word(0x5A5A)), c.result);
    // The repeat gets an acceptable version and path, so if it did initialise the module, the
    // refused cases would show TOLVANE_MODULE_FILE instead of "".
    host_.set_version(8500);
    // Refused or not, the module counts as loaded: a repeat only counts.
    EXPECT_EQ(load(), RESULT_OK);
    EXPECT_EQ(module_path_seen(), c.path_kept);
    EXPECT_EQ(end(), RESULT_OK);
    EXPECT_EQ(end(), RESULT_OK);
  }
}

// The refused load still counts, so the good table in the second load is treated as a repeat and
// not taken up. The two ends then bring the count back to zero without a host call.
TEST_F(EntryTest, NullTableIsRefusedAndTheEndsTouchNothing) {
  EXPECT_EQ(load(nullptr, TOLVANE_MODULE_FILE), RESULT_REFUSED);
  EXPECT_EQ(load(), RESULT_OK);
  EXPECT_EQ(end(), RESULT_OK);
  EXPECT_EQ(end(), RESULT_OK);
  EXPECT_THAT(calls(), IsEmpty());
  // Both loads are balanced: the next load initialises with its table.
  EXPECT_EQ(load(), RESULT_OK);
  // Success here shows that the table was really taken this time, since loading the resources
  // needs the host.
  EXPECT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  EXPECT_EQ(end(), RESULT_OK);
  host_.check_end();
}

TEST_F(EntryTest, RepeatedLoadKeepsTheFirstTableAndPath) {
  DecoyTable decoy;
  ASSERT_EQ(load(), RESULT_OK);
  // Answered with success although nothing is taken from it: the path and the calls checked below
  // still belong to the first load.
  EXPECT_EQ(load(&decoy.services, "/elsewhere/other.cdl"), RESULT_OK);
  EXPECT_EQ(module_path_seen(), TOLVANE_MODULE_FILE);
  EXPECT_EQ(host_.trace().count<entry::resource_load>(), 1);
  EXPECT_EQ(decoy_calls, 0);
  EXPECT_EQ(end(), RESULT_OK);
  EXPECT_EQ(end(), RESULT_OK);
  host_.check_end();
}

TEST_F(EntryTest, OnlyTheBalancingEndReleasesTheResources) {
  ASSERT_EQ(load(), RESULT_OK);
  ASSERT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  ASSERT_EQ(load(), RESULT_OK);
  // Leaves just the calls of the two ends to be checked.
  host_.trace().clear();
  // Two loads are open, so this end lowers the count to one and must leave the resource alive; the
  // next one reaches zero and releases it.
  EXPECT_EQ(end(), RESULT_OK);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(host_.live_resources(), 1);
  EXPECT_EQ(end(), RESULT_OK);
  // The order is checked as well as the names: the resource is freed before the filename is freed
  // and deleted.
  EXPECT_THAT(calls(), ElementsAre(entry::resource_free::name, entry::filename_free::name,
                                   entry::filename_delete::name));
  host_.check_end();
}

// If these ends took the count below zero, the next load would not be seen as the first and its
// table would be missed.
TEST_F(EntryTest, UnpairedEndChangesNothing) {
  EXPECT_EQ(end(), RESULT_OK);
  EXPECT_EQ(end(), RESULT_OK);
  EXPECT_THAT(calls(), IsEmpty());
  // The next load is a first load, not a repeat.
  EXPECT_EQ(load(), RESULT_OK);
  EXPECT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  EXPECT_EQ(end(), RESULT_OK);
  EXPECT_EQ(host_.live_resources(), 0);
  host_.check_end();
}

TEST_F(EntryTest, OtherActionsAnswerWithoutAHostCall) {
  struct Case {
    std::int32_t action;
    std::int32_t result;
  };
  const Case cases[] = {{0, RESULT_FAILED},       {4, RESULT_ACTION_FOUR}, {5, RESULT_FAILED},
                        {7, RESULT_FAILED},       {-1, RESULT_FAILED},     {1000, RESULT_FAILED},
                        {INT_MIN, RESULT_FAILED}, {INT_MAX, RESULT_FAILED}};
  // The session stays open between the passes, so the same answers are expected first from an
  // unloaded module and then from a loaded one.
  for (const bool loaded : {false, true}) {
    if (loaded) {
      ASSERT_EQ(load(), RESULT_OK);
    }
    host_.trace().clear();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.action);
      EXPECT_EQ(act(c.action, word(1), word(2), word(3)), c.result);
    }
    EXPECT_THAT(calls(), IsEmpty());
  }
  EXPECT_EQ(end(), RESULT_OK);
}

TEST_F(EntryTest, MessagesOtherThanZeroAndOneFail) {
  ASSERT_EQ(load(), RESULT_OK);
  host_.trace().clear();
  EXPECT_EQ(message(MODULE_MESSAGE_NONE), RESULT_OK);
  EXPECT_EQ(message(MODULE_MESSAGE_NONE, word(0x1234)), RESULT_OK);
  EXPECT_EQ(message(2), RESULT_FAILED);
  EXPECT_EQ(message(-1), RESULT_FAILED);
  EXPECT_EQ(message(INT_MAX, word(1)), RESULT_FAILED);
  EXPECT_THAT(calls(), IsEmpty());

  EXPECT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  // The second request succeeds from what is already loaded, which is why the count of
  // resource_load below stays at one.
  EXPECT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES, word(7)), RESULT_OK);
  EXPECT_EQ(host_.trace().count<entry::resource_load>(), 1);
  EXPECT_EQ(message(MODULE_MESSAGE_NONE), RESULT_OK);
  EXPECT_EQ(end(), RESULT_OK);
  host_.check_end();
}

TEST_F(EntryTest, ResourcesThatCannotBeLoadedFailTheMessageEveryTime) {
  ASSERT_EQ(load(), RESULT_OK);
  host_.refuse(host::Refusal::resource_load);
  EXPECT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_FAILED);
  host_.allow(host::Refusal::resource_load);
  // The host would now allow the load, but the first failure is remembered: the count of one is
  // the refused attempt, and no second one is made.
  EXPECT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_FAILED);
  EXPECT_EQ(host_.trace().count<entry::resource_load>(), 1);
  EXPECT_EQ(end(), RESULT_OK);
  host_.check_end();
}

TEST_F(EntryTest, StartPrintsTheBannerAndSucceeds) {
  for (const bool resources : {false, true}) {
    SCOPED_TRACE(resources ? "after message 1" : "before message 1");
    session_.close();
    ASSERT_TRUE(session_.open());
    // The host's console keeps the lines of the earlier pass, so the banner is read from this
    // position onwards.
    const std::size_t before = host_.console().size();
    ASSERT_EQ(load(), RESULT_OK);
    if (resources) {
      ASSERT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
    }
    EXPECT_EQ(act(ACTION_START), RESULT_OK);
    const std::vector<std::string> console(host_.console().begin() + before, host_.console().end());
    // Fatal on a mismatch, because the checks below index four lines.
    ASSERT_EQ(console.size(), 4u);
    EXPECT_EQ(console[0], rule);
    EXPECT_EQ(console[1], "||  Tolvane v1.0");
    // A search limited to position 0 tests for the prefix; the size check then demands some text
    // after its four characters.
    EXPECT_EQ(console[2].rfind("||  ", 0), 0u) << console[2];
    EXPECT_GT(console[2].size(), 4u);
    EXPECT_EQ(console[3], rule);
    const host::LiveValues live = host_.live_values();
    EXPECT_EQ(live.strings, 0);
    EXPECT_EQ(live.containers, 0);
    // The resource holder's directory copy is the one that outlives a call.
    EXPECT_EQ(live.filenames, resources ? 1 : 0);
    EXPECT_EQ(end(), RESULT_OK);
  }
  host_.check_end();
}

TEST_F(EntryTest, UnmappingReleasesWhatNoEndReleased) {
  ASSERT_EQ(load(), RESULT_OK);
  ASSERT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  host_.trace().clear();
  // Closes with the load still open, so the release seen below comes from the unmapping and not
  // from an end.
  session_.close();
  EXPECT_EQ(host_.trace().count<entry::resource_free>(), 1);
  EXPECT_EQ(host_.trace().count<entry::filename_delete>(), 1);
  EXPECT_EQ(host_.live_resources(), 0);

  // After the end's release, the unmapping finds nothing to free.
  ASSERT_TRUE(session_.open());
  ASSERT_EQ(load(), RESULT_OK);
  ASSERT_EQ(message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  ASSERT_EQ(end(), RESULT_OK);
  // Drops the calls made by the end, so that an empty trace speaks for the unmapping alone.
  host_.trace().clear();
  session_.close();
  EXPECT_THAT(calls(), IsEmpty());
  host_.check_end();
}

}  // namespace

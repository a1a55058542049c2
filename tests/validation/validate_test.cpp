// validate against the real module (every check passes) and against fixture
// modules that each commit one fault (the check for it fails, while it
// passes on the sound fixture built from the same source).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "validate.h"

namespace {

// Joins the report lines of a whole run, so that a failed status assertion can show how the other
// checks ended too.
std::string lines(const tool::Validation& v) {
  std::string out;
  for (const tool::CheckResult& c : v.checks) out += tool::check_line(c) + "\n";
  return out;
}

// The size comparison matters because the loop only sees checks that are present: a check dropped
// from the run would otherwise go unnoticed.
TEST(Validate, EveryCheckPassesOnTheModule) {
  const tool::Validation v = tool::validate_module(TOLVANE_MODULE_FILE);
  ASSERT_FALSE(v.error) << *v.error;
  EXPECT_EQ(v.checks.size(), tool::check_names().size());
  for (const tool::CheckResult& c : v.checks) {
    EXPECT_EQ(c.status, tool::CheckStatus::passed) << tool::check_line(c);
  }
  EXPECT_FALSE(v.failed());
}

struct Fault {
  const char* module;
  const char* check;
  const char* seen;  // part of the failure's detail
};

// Each row ties a fixture build to the check it must fail. The details are matched word for word:
// the leaking build leaves its single name string undestroyed, hence "1 string", and the
// missing-slot build calls general slot 77 on a press.
const Fault faults[] = {
    {FIXTURE_LEAK_STRING, "end.value_objects", "1 string alive at the end"},
    {FIXTURE_MISSING_SLOT, "end.traps", "trap: general services slot 77"},
    {FIXTURE_KEEP_OBJECT, "scene.dead_objects",
     "dead object \"first\" reached (object_get_world_matrix)"},
};

TEST(Validate, EachFixtureFaultFailsItsCheck) {
  const tool::Validation sound = tool::validate_module(FIXTURE_NONE);
  ASSERT_FALSE(sound.error) << *sound.error;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.check);
    // The sound build has to pass the same check first. Otherwise a check that fails on every
    // module would look as if it had found the fault.
    const tool::CheckResult* control = sound.find(f.check);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->status, tool::CheckStatus::passed) << tool::check_line(*control);

    const tool::Validation v = tool::validate_module(f.module);
    ASSERT_FALSE(v.error) << *v.error;
    const tool::CheckResult* c = v.find(f.check);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status, tool::CheckStatus::failed) << lines(v);
    EXPECT_NE(c->detail.find(f.seen), std::string::npos) << c->detail;
    EXPECT_TRUE(v.failed());
  }
}

// Without a tag these checks must report a skip, neither a pass nor a failure. The exact line is
// compared, so a change to the reason's wording has to be made here as well.
TEST(Validate, ChecksThatNeedTheTagAreSkippedWithoutIt) {
  const tool::Validation v = tool::validate_module(FIXTURE_NO_TAG);
  for (const char* name : {"registration.entries", "scene.dead_objects", "scene.capture_replay"}) {
    const tool::CheckResult* c = v.find(name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tool::check_line(*c),
              std::string("SKIP ") + name + ": the module registered no tag type 1016883");
  }
  // This check depends on the default scene having run, so its reason wraps the one that
  // Probe::start_with_tag gives for a missing tag.
  const tool::CheckResult* end = v.find("end.value_objects");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(tool::check_line(*end),
            "SKIP end.value_objects: the default scene did not run: the module registered no tag "
            "type");
}

// The leaking build is used so that the failed count is compared with a number above zero.
TEST(Validate, JsonHasOneEntryPerCheckAndTheCounts) {
  const tool::Validation v = tool::validate_module(FIXTURE_LEAK_STRING);
  const nlohmann::json j = nlohmann::json::parse(tool::validation_json(v));
  EXPECT_EQ(j["format"], "tolvane-bench-validate");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["module"], FIXTURE_LEAK_STRING);
  // Stops the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(j["checks"].size(), v.checks.size());
  int failed = 0;
  for (std::size_t i = 0; i < v.checks.size(); ++i) {
    EXPECT_EQ(j["checks"][i]["name"], v.checks[i].name);
    EXPECT_EQ(j["checks"][i]["result"], tool::check_status_name(v.checks[i].status));
    EXPECT_EQ(j["checks"][i]["detail"], v.checks[i].detail);
    failed += v.checks[i].status == tool::CheckStatus::failed;
  }
  EXPECT_EQ(j["failed"], failed);
  // A check has exactly one status, so the three counts must add up to the number of checks.
  EXPECT_EQ(j["passed"].get<int>() + j["failed"].get<int>() + j["skipped"].get<int>(),
            static_cast<int>(v.checks.size()));
}

// A run that could not begin has no failed check in its list, yet failed() must still be true, so
// that a caller asking only that does not take it for a success.
TEST(Validate, AModuleFileThatCannotBeMappedRunsNoCheck) {
  const tool::Validation v = tool::validate_module(TOLVANE_BINARY_DIR "/no-such-module.cdl");
  ASSERT_TRUE(v.error);
  EXPECT_NE(v.error->find("no-such-module.cdl"), std::string::npos) << *v.error;
  EXPECT_TRUE(v.checks.empty());
  EXPECT_TRUE(v.failed());
}

}  // namespace

// validate against the real module (every check passes but the stated
// assumption) and against fixture modules built from one source: the sound
// build passes every check, and for every check one build with one fault
// fails it with the words it should.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "abi/host_services.h"
#include "description/Ttolvane.h"
#include "folder_copy.h"
#include "host/findings.h"
#include "shipped_module.h"
#include "validate/validate.h"

namespace {

using host::named;

// The fault-injection check that refuses the calls of entry E.
template <typename E>
std::string faults_check() {
  return std::string("faults.") + E::name;
}

// The module passes every check but those it is known to fail (each of
// them must fail); the one other exception is what it assumes of the host,
// which has its own status.
TEST(Validate, EveryCheckPassesOnTheModule) {
  const tool::Validation v = tool::validate_module(TOLVANE_MODULE_FILE);
  ASSERT_FALSE(v.error) << *v.error;
  EXPECT_EQ(v.checks.size(), tool::check_names().size());
  const std::vector<std::string>& known = shipped::failing_checks();
  for (const tool::CheckResult& c : v.checks) {
    if (std::find(known.begin(), known.end(), c.name) != known.end()) {
      EXPECT_EQ(c.status, tool::CheckStatus::failed) << tool::check_line(c);
    } else if (c.name == "scene.press_before_evaluation") {
      EXPECT_EQ(tool::check_line(c),
                "ASSUMES scene.press_before_evaluation: relies on the host evaluating an edited "
                "document before a message: a press right after the tag moved and its object was "
                "deleted saw dead object \"first\" reached (" +
                    named<entry::object_get_world_matrix>(")"));
    } else {
      EXPECT_EQ(c.status, tool::CheckStatus::passed) << tool::check_line(c);
    }
  }
  EXPECT_EQ(v.failed(), !known.empty());
}

// Every check of validate can fail: for each, a build of the fixture module
// with one fault makes it fail with the words it should, while the sound
// build of the same source passes it (or shows the status it should).
TEST(Validate, EveryCheckFailsOnItsFault) {
  struct Row {
    std::string check;
    const char* module;  // the fixture build with the fault
    std::string seen;    // part of the failure's detail
    // The sound build of the same source: for the strict and fault-injection
    // checks, the module written apart from ours.
    const char* sound = FIXTURE_NONE;
  };
  const Row rows[] = {
      {"lifecycle.order", FIXTURE_SHORT_BANNER,
       "start printed 3 console lines, not the four of the banner"},
      {"lifecycle.nesting", FIXTURE_FIRST_END_RELEASES,
       "the first of two ends released the module's resources"},
      {"lifecycle.refused_versions", FIXTURE_OLD_HOST_TAKEN,
       "the load from a host of version 7499 gave 1, not -3"},
      {"lifecycle.refused_paths", FIXTURE_PATHLESS_LOAD_TAKEN,
       "a load without a path gave 1, not -3"},
      {"lifecycle.start_before_message", FIXTURE_REGISTER_WITHOUT_RES,
       "a start before message 1 registered Tolvane"},
      {"lifecycle.action_codes", FIXTURE_ACTION_FOUR_FAILS,
       "action 4 before the load gave -1, not 2"},
      {"lifecycle.unhandled_messages", FIXTURE_ANSWERS_ANY_MESSAGE,
       "message 2 before message 1 gave 1, not -1"},
      {"lifecycle.repeated_message", FIXTURE_RELOADS_RESOURCES,
       "three messages 1 called " +
           named<entry::resource_load>(" 3 times: the resources are loaded once")},
      {"lifecycle.path_capacity", FIXTURE_PATH_NUL_PAST,
       "the load with a path of 1023 characters wrote past the end of the text it was given, at "
       "byte 1024"},
      {"lifecycle.repeated_load", FIXTURE_TABLE_REPLACED,
       "a call through the service table of a repeated load (string services slot 24, +0x60)"},
      {"lifecycle.banner", FIXTURE_BANNER_RULE,
       "banner line 1 is \"||---------------------------------------\", a rule of 39 hyphens, "
       "not 40; wanted \"||----------------------------------------\""},
      {"registration.record", FIXTURE_ENTRY_MISSING, "+0x44 is null"},
      {"registration.entries", FIXTURE_WRONG_DEFAULT, "+0x50 gave 1, not 0"},
      {"registration.operation_slots", FIXTURE_OPERATIONS_IN_ORDER,
       "the entries +0x54 (operation 7, 2 arguments) and +0x50 (operation 8, 1 argument) hold "
       "each other's operations: +0x54 popped 4 bytes, as operation 8 owes, and +0x50 popped 8, "
       "as operation 7 owes"},
      {"registration.destroy_null", FIXTURE_DESTROY_NULL_FREES,
       "the destroy entry with a null instance: " + named<entry::host_free>(" with null")},
      {"registration.failed_start", FIXTURE_REGISTERS_WITHOUT_DESCRIPTION,
       "start with the description library absent called " +
           named<entry::host_register_plugin>(
               ": a tag type whose description was not registered is not registered")},
      {"registration.description", FIXTURE_NO_DESCRIPTION,
       "no description registered for plug-in " + std::to_string(Ttolvane)},
      {"end.value_objects", FIXTURE_LEAK_STRING, "1 string alive at the end"},
      {"end.memory_blocks", FIXTURE_LEAK_BLOCK,
       "memory block not given back: 16 bytes from fixture"},
      {"end.traps", FIXTURE_MISSING_SLOT, "trap: general services slot 77"},
      {"scene.dead_objects", FIXTURE_KEEP_OBJECT,
       "dead object \"first\" reached (" + named<entry::object_get_world_matrix>(")")},
      {"scene.press_before_evaluation", FIXTURE_PRESS_ANSWERS_ZERO, "the press gave 0, not 1"},
      {"scene.world_kept", FIXTURE_MOVE_LOSES_WORLD, "across the re-parent"},
      {"scene.capture_replay", FIXTURE_FRAME_ROUNDED, ", not in the stored pose at "},
      {"scene.two_tags", FIXTURE_SHARED_OBJECT,
       "the press of the tag on \"left\" stored the position (30, -8, 12), not its object's world "
       "position (-10, 20, 5)"},
      {"scene.target_changes", FIXTURE_FIRST_TARGET_ONLY,
       "after the link changed to \"second target\" the object \"object\" is under \"first "
       "target\", not its target \"second target\""},
      {"scene.long_run", FIXTURE_WEARS_OUT,
       "at evaluation 2001 of one load (frame 2001) the object \"object\" is under \"holder\", "
       "not its target \"target\""},
      {"tag.evaluation_calls", FIXTURE_RATE_BEFORE_TIME,
       "call 5 of an evaluation that poses and moves is " + named<entry::container_find>("(")},
      {"tag.capture_calls", FIXTURE_ROTATION_FIRST,
       "call 4 of a press is " + named<entry::container_set_vector>("(")},
      {"tag.defaults", FIXTURE_SWITCH_DEFAULT_ON,
       "with only a target the pose was put back: an absent switch must read 0"},
      {"tag.frames", FIXTURE_FRAME_FLOORED,
       "stored frame -0.9 at time (0, 1) and 30 frames per second: the pose was not put back"},
      {"tag.frame_halves", FIXTURE_TIME_ROUNDED,
       "stored frame 2 at time (2.5, 1) and 1 frames per second (frame 2): the pose was not put "
       "back"},
      {"tag.rotations", FIXTURE_OWN_ROTATIONS,
       "the pose of rotation (0.5, 0.3, 0.2) was put back as "},
      {"tag.own_subtree", FIXTURE_NO_SUBTREE_GUARD,
       named<entry::list_insert_under>(" of object \"object\" into its own subtree")},
      {"strict.contract", INDEPENDENT_FIXED_ARGUMENT,
       named<entry::document_get_data>(" with second argument 1, not 0"), INDEPENDENT_NONE},
      {"strict.find_positions", INDEPENDENT_FIND_NOT_NEGATIVE,
       "with " + named<entry::container_find>(" answering present ids with -2"), INDEPENDENT_NONE},
      {"strict.bitmap_load_failures", INDEPENDENT_RESULT_VARIANT,
       "when " + named<entry::bitmap_load>(" answers 2"), INDEPENDENT_NONE},
      {"strict.repeated_start", INDEPENDENT_ONCE, "registered the tag type no second time",
       INDEPENDENT_NONE},
      {"strict.description_library", FIXTURE_LIBRARY_SIZE_IGNORED,
       "with the description library's size word at 8: " +
           named<description_library_entry::descid_level>(
               " called through a library table whose size word 8 does not serve +0x70")},
      {faults_check<entry::host_alloc>(), INDEPENDENT_NULL_INSTANCE,
       named<entry::host_free>(" of an unknown block"), INDEPENDENT_NONE},
      {faults_check<entry::filename_alloc>(), INDEPENDENT_NULL_FOLDER,
       named<entry::filename_init>(" with null storage"), INDEPENDENT_NONE},
      {faults_check<entry::bitmap_alloc>(), INDEPENDENT_NULL_BITMAP,
       named<entry::bitmap_load>(" of an unknown bitmap null"), INDEPENDENT_NONE},
      {faults_check<entry::bitmap_load>(), INDEPENDENT_FAILURE_LEAK,
       "(in start) refused: 1 bitmap not released", INDEPENDENT_NONE},
      {faults_check<entry::resource_load>(), INDEPENDENT_FALSE_SUCCESS,
       "message 1 answered 1, but the module holds no resources", INDEPENDENT_NONE},
      {faults_check<entry::host_find_plugin>(), INDEPENDENT_FAILURE_LEAK, "1 bitmap not released",
       INDEPENDENT_NONE},
      {faults_check<entry::host_plugin_query>(), INDEPENDENT_FAILURE_LEAK, "1 bitmap not released",
       INDEPENDENT_NONE},
      {faults_check<entry::host_register_plugin>(), INDEPENDENT_FAILURE_LEAK,
       "1 bitmap not released", INDEPENDENT_NONE},
      {faults_check<entry::filename_directory>(), INDEPENDENT_FALSE_SUCCESS,
       "(in message 1) refused: message 1 answered 1", INDEPENDENT_NONE},
      {faults_check<entry::container_get_link>(), INDEPENDENT_NULL_LINK,
       named<entry::list_insert_under>(" with a null node"), INDEPENDENT_NONE},
      {"machine.stack", FIXTURE_POPS_LONG,
       "the evaluation entry +0xA4 (thiscall, 6 arguments) popped 28 bytes of its 24"},
      {"machine.registers", FIXTURE_CLOBBERS_ESI,
       "the entry +0x38 (thiscall, 1 argument) changed esi, which a call must give back"},
      {"fpu.x87_precision_24", FIXTURE_X87_LEFT_CHANGED,
       "returned with the x87 control word 0x027F, not the caller's 0x007F"},
      {"fpu.x87_precision_64", FIXTURE_X87_LEFT_CHANGED,
       "returned with the x87 control word 0x027F, not the caller's 0x037F"},
      {"fpu.x87_round_down", FIXTURE_X87_LEFT_CHANGED,
       "returned with the x87 control word 0x027F, not the caller's 0x067F"},
      {"fpu.x87_round_toward_zero", FIXTURE_X87_LEFT_CHANGED,
       "returned with the x87 control word 0x027F, not the caller's 0x0E7F"},
      {"fpu.mxcsr_round_down", FIXTURE_MXCSR_DEPENDS,
       "with x87 0x027F, MXCSR 0x3F80 before each call, not x87 0x027F, MXCSR 0x1F80; "},
      {"fpu.mxcsr_round_toward_zero", FIXTURE_MXCSR_DEPENDS,
       "with x87 0x027F, MXCSR 0x7F80 before each call, not x87 0x027F, MXCSR 0x1F80; "},
      {"fpu.flush_to_zero", FIXTURE_MXCSR_DEPENDS,
       "with x87 0x027F, MXCSR 0x9FC0 before each call, not x87 0x027F, MXCSR 0x1F80; "},
      {"process.current_folder", FIXTURE_CHDIR_START,
       "start changed the process's current folder from "},
      {"process.nothing_left_running", FIXTURE_THREAD_LEFT,
       "after the end 1 thread the module started still ran"},
      {"process.files_untouched", FIXTURE_WRITES_LOG,
       "start wrote tolvane.log in the current folder: a module writes no files"},
  };
  std::vector<std::string> covered;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.check);
    covered.emplace_back(r.check);
    const std::optional<tool::CheckResult> sound = tool::run_check(r.check, r.sound);
    ASSERT_TRUE(sound);
    EXPECT_TRUE(sound->status == tool::CheckStatus::passed ||
                sound->status == tool::CheckStatus::assumes)
        << tool::check_line(*sound);
    const std::optional<tool::CheckResult> faulty = tool::run_check(r.check, r.module);
    ASSERT_TRUE(faulty);
    EXPECT_EQ(faulty->status, tool::CheckStatus::failed) << tool::check_line(*faulty);
    EXPECT_NE(faulty->detail.find(r.seen), std::string::npos) << faulty->detail;
  }
  // A check added without its row fails here.
  EXPECT_EQ(covered, tool::check_names());
}

// A check that tests several things fails on a fault in each of them: each
// place where a frame is floored or cut toward zero, done otherwise
// (rounded to nearest, or floored where it is cut), and a message the
// module does not serve that still calls the host.
TEST(Validate, EachFaultOfAChecksPartsFailsIt) {
  struct Case {
    const char* check;
    const char* module;
    std::string seen;
  };
  const Case cases[] = {
      {"tag.frame_halves", FIXTURE_QUOTIENT_ROUNDED,
       "stored frame 12 at time (1, 2) and 25 frames per second (frame 12): the pose was not put "
       "back"},
      {"tag.frame_halves", FIXTURE_FRAME_ROUNDED,
       "stored frame 2.5 at time (2, 1) and 1 frames per second (frame 2): the pose was not put "
       "back"},
      {"tag.frame_halves", FIXTURE_FRAME_FLOORED,
       "stored frame -2.5 at time (-2, 1) and 1 frames per second (frame -2): the pose was not "
       "put back"},
      {"lifecycle.unhandled_messages", FIXTURE_ODD_MESSAGES_LOAD,
       "message 3 before message 1 called "},
      {"registration.failed_start", FIXTURE_BANNER_ON_FAILED_START,
       "start with " + named<entry::host_register_plugin>(" refusing") +
           " printed 4 console lines: a start whose registration failed prints no banner"},
      {"registration.failed_start", FIXTURE_BANNER_ON_FAILED_START,
       "start with " + named<entry::host_register_plugin>(" refusing") +
           " answered 1, not 0: its registration failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const std::optional<tool::CheckResult> r = tool::run_check(c.check, c.module);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tool::CheckStatus::failed) << tool::check_line(*r);
    EXPECT_NE(r->detail.find(c.seen), std::string::npos) << r->detail;
  }
}

std::uint16_t x87_control_word() {
  std::uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

// Each break of a calling convention is named with the entry, its
// convention and the bytes; the host survives it (the gate puts its stack
// pointer and registers back), so the module's other checks still pass, and
// its own control word is as it was.
TEST(Validate, MachineChecksNameTheEntryItsConventionAndTheBytes) {
  struct Case {
    const char* module;
    const char* check;
    std::string seen;
  };
  const Case cases[] = {
      {FIXTURE_POPS_SHORT, "machine.stack",
       "the entry +0xA8 (thiscall, 2 arguments) popped 4 bytes of its 8"},
      {FIXTURE_POPS_LONG, "machine.stack",
       "the evaluation entry +0xA4 (thiscall, 6 arguments) popped 28 bytes of its 24"},
      {FIXTURE_STDCALL_MAIN, "machine.stack",
       "c4d_main (cdecl, 4 arguments) popped 16 bytes; a cdecl entry leaves its arguments to the "
       "caller"},
      {FIXTURE_CLOBBERS_ESI, "machine.registers",
       "the entry +0x38 (thiscall, 1 argument) changed esi, which a call must give back"},
  };
  const std::uint16_t own = x87_control_word();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    tool::ValidateOptions options;
    options.only = {"machine", "lifecycle.order", "scene.capture_replay", "tag.rotations"};
    const tool::Validation v = tool::validate_module(c.module, options);
    ASSERT_FALSE(v.error) << *v.error;
    for (const tool::CheckResult& r : v.checks) {
      if (r.name == c.check) {
        EXPECT_EQ(r.status, tool::CheckStatus::failed) << tool::check_line(r);
        EXPECT_NE(r.detail.find(c.seen), std::string::npos) << r.detail;
      } else {
        EXPECT_EQ(r.status, tool::CheckStatus::passed) << tool::check_line(r);
      }
    }
  }
  // The host's own control word comes back from a module that leaves the
  // call's set, and from a stop that jumps out of a call into the module.
  EXPECT_EQ(tool::run_check("end.traps", FIXTURE_MISSING_SLOT)->status, tool::CheckStatus::failed);
  EXPECT_EQ(x87_control_word(), own);
  tool::ValidateOptions x87_only;
  x87_only.only = {"fpu.x87_precision_24"};
  const tool::Validation left = tool::validate_module(FIXTURE_X87_LEFT_CHANGED, x87_only);
  ASSERT_EQ(left.checks.size(), 1u);
  EXPECT_EQ(left.checks[0].status, tool::CheckStatus::failed);
  EXPECT_EQ(x87_control_word(), own);
}

// A load refused without a reason the boundary gives fails with the facts
// that allowed none; a refusal of a path too long for the module is
// allowed, and a check that needs the load says so instead of failing.
TEST(Validate, RefusedLoadsSayWhy) {
  const std::optional<tool::CheckResult> short_path =
      tool::run_check("lifecycle.path_capacity", FIXTURE_PATH_1023_REFUSED);
  ASSERT_TRUE(short_path);
  EXPECT_EQ(short_path->status, tool::CheckStatus::failed);
  EXPECT_NE(short_path->detail.find("the load with a path of 1023 characters gave -3, not 1: the "
                                    "path and its NUL fit the module path's 1024 bytes"),
            std::string::npos)
      << short_path->detail;
  // Five folders of 200 characters: the module's path passes 1024.
  std::string deep;
  for (int i = 0; i < 5; ++i) deep += std::string(200, char('a' + i)) + "/";
  const support::FolderCopy copy(deep + "tolvane");
  ASSERT_GE(copy.module().size(), 1024u);
  for (const char* check : {"lifecycle.order", "lifecycle.path_capacity"}) {
    SCOPED_TRACE(check);
    const std::optional<tool::CheckResult> r = tool::run_check(check, copy.module());
    ASSERT_TRUE(r);
    EXPECT_FALSE(tool::is_failure(r->status)) << tool::check_line(*r);
  }
  const std::optional<tool::CheckResult> order = tool::run_check("lifecycle.order", copy.module());
  EXPECT_EQ(order->status, tool::CheckStatus::skipped);
  EXPECT_NE(order->detail.find("load was refused (-3), as the boundary allows: the module's path "
                               "has " +
                               std::to_string(copy.module().size()) + " characters"),
            std::string::npos)
      << order->detail;
}

// The module path is resolved once, before the first check: a module that
// moves the current folder at start does not move the file that a check's
// later loads map.
TEST(Validate, ARelativeModulePathSurvivesAModuleThatChangesTheFolder) {
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  const fs::path module(FIXTURE_CHDIR_START);
  fs::current_path(module.parent_path());
  tool::ValidateOptions options;
  options.only = {"end.value_objects", "process.current_folder"};
  const tool::Validation v = tool::validate_module(module.filename().string(), options);
  fs::current_path(before);
  ASSERT_FALSE(v.error) << *v.error;
  ASSERT_EQ(v.checks.size(), 2u);
  EXPECT_EQ(v.checks[0].status, tool::CheckStatus::passed) << tool::check_line(v.checks[0]);
  EXPECT_EQ(v.checks[1].status, tool::CheckStatus::failed) << tool::check_line(v.checks[1]);
  EXPECT_EQ(v.module, module.filename().string());
}

TEST(Validate, ChecksThatNeedTheTagAreSkippedWithoutIt) {
  const tool::Validation v = tool::validate_module(FIXTURE_NO_TAG);
  for (const char* name : {"registration.entries", "scene.dead_objects", "scene.capture_replay"}) {
    const tool::CheckResult* c = v.find(name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tool::check_line(*c),
              std::string("SKIP ") + name + ": the module registered no tag type");
  }
  const tool::CheckResult* end = v.find("end.value_objects");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(tool::check_line(*end),
            "SKIP end.value_objects: the default scene did not run: the module registered no tag "
            "type");
}

// The same source built with its tag type under another plug-in id: every
// check of the interface gives it the result it gives the build under
// Tolvane's id (the end and strict checks play a plain scene of its tag
// type), and every check of the tag profile is skipped with the reason,
// where the build under Tolvane's id passes it.
TEST(Validate, TheTagProfileChecksOnlyItsOwnTagType) {
  const tool::Validation other = tool::validate_module(FIXTURE_OTHER_ID);
  const tool::Validation own = tool::validate_module(FIXTURE_NONE);
  ASSERT_FALSE(other.error) << *other.error;
  ASSERT_EQ(other.checks.size(), own.checks.size());
  std::size_t profile_checks = 0;
  for (std::size_t i = 0; i < other.checks.size(); ++i) {
    const tool::CheckResult& c = other.checks[i];
    const tool::CheckResult& o = own.checks[i];
    if (c.group == "tolvane") {
      ++profile_checks;
      EXPECT_EQ(tool::check_line(c),
                "SKIP " + c.name + ": the module registered no tag type of plug-in id " +
                    std::to_string(Ttolvane) + ", the tag of the tolvane profile");
      EXPECT_TRUE(o.status == tool::CheckStatus::passed || o.status == tool::CheckStatus::assumes)
          << tool::check_line(o);
    } else {
      EXPECT_EQ(c.group, "interface");
      EXPECT_EQ(c.status, o.status) << tool::check_line(c) << "\n" << tool::check_line(o);
    }
  }
  // lifecycle.banner, registration.description, scene.* and tag.*.
  EXPECT_EQ(profile_checks, 16u);
}

TEST(Validate, JsonHasOneEntryPerCheckAndTheCounts) {
  const tool::Validation v = tool::validate_module(FIXTURE_LEAK_STRING);
  const nlohmann::json j = nlohmann::json::parse(tool::validation_json(v));
  EXPECT_EQ(j["format"], "tolvane-bench-validate");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["module"], FIXTURE_LEAK_STRING);
  ASSERT_EQ(j["checks"].size(), v.checks.size());
  int failed = 0;
  for (std::size_t i = 0; i < v.checks.size(); ++i) {
    EXPECT_EQ(j["checks"][i]["name"], v.checks[i].name);
    EXPECT_EQ(j["checks"][i]["group"], v.checks[i].group);
    EXPECT_EQ(j["checks"][i]["result"], tool::check_status_name(v.checks[i].status));
    EXPECT_EQ(j["checks"][i]["detail"], v.checks[i].detail);
    failed += v.checks[i].status == tool::CheckStatus::failed;
  }
  EXPECT_EQ(j["failed"], failed);
  int counted = 0;
  for (const char* status : {"passed", "failed", "skipped", "crashed", "timed_out", "assumes"}) {
    counted += j[status].get<int>();
  }
  EXPECT_EQ(counted, static_cast<int>(v.checks.size()));
}

TEST(Validate, AModuleFileThatCannotBeMappedRunsNoCheck) {
  const tool::Validation v = tool::validate_module(TOLVANE_BINARY_DIR "/no-such-module.cdl");
  ASSERT_TRUE(v.error);
  EXPECT_NE(v.error->find("no-such-module.cdl"), std::string::npos) << *v.error;
  EXPECT_TRUE(v.checks.empty());
  EXPECT_TRUE(v.failed());
}

}  // namespace

// Patterns: stars take any run of characters, including none, and a
// mismatch late in the name brings the last star back, not the first.
TEST(Validate, PatternsMatchAsGlobs) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"scene.*", "scene.world_kept", true},
      {"*kept", "scene.world_kept", true},
      {"*.*_*", "scene.world_kept", true},
      {"s?ene.*", "scene.world_kept", true},
      {"*e*e*e*", "scene.world_kept", true},
      {"***", "tag.x", true},
      {"*x", "tag.x", true},
      {"*a*b", "aXbXa", false},  // the last star must give the end back
      {"a*b*c", "abcabc", true},
      {"a*b*c", "abcab", false},
      {"?", "", false},
      {"*?", "", false},
      {"scene.*.x", "scene.world_kept", false},
      {"scene", "scene.world_kept", true},  // an area
      {"scen", "scene.world_kept", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::check_matches(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
  }
}

// Many stars against a name that almost matches: each star could take any
// run, which a backtracking matcher tries in every combination (exponential
// time, and one stack frame a star).
TEST(Validate, PatternsOfManyStarsMatchInLinearSteps) {
  const std::string name(200, 'a');
  std::string stars;
  for (int i = 0; i < 100000; ++i) stars += "*";
  EXPECT_TRUE(tool::check_matches(stars, name));
  EXPECT_FALSE(tool::check_matches(stars + "b", name));
  std::string spaced;
  for (int i = 0; i < 12; ++i) spaced += "*a";
  EXPECT_FALSE(tool::check_matches(spaced + "*b", name));
  EXPECT_TRUE(tool::check_matches(spaced + "*", name));
}

// The soak with the real module and with fixture modules that each break
// one thing it checks: a clean walk is clean and reproducible, and each
// fault is found, shrunk to a few steps and replayed by run with the same
// finding.
#include "soak/soak.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "../../host/src/state.h"
#include "host/host.h"
#include "host/journal.h"
#include "host/scene.h"
#include "profile/tag_invariants.h"
#include "run/runner.h"
#include "scene/scene_file.h"

namespace {

std::string scratch_directory(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TOLVANE_BINARY_DIR) / "tests" / "soak" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

tool::SoakSettings settings(const std::string& module, std::uint64_t seed, std::int64_t steps) {
  tool::SoakSettings s;
  s.module = module;
  s.seed = seed;
  s.steps = steps;
  s.failure_directory = scratch_directory("seed" + std::to_string(seed));
  return s;
}

TEST(Soak, SoundModulesWalkCleanWithEveryKindOfStep) {
  for (const char* module : {TOLVANE_MODULE_FILE, REPARENT_NONE}) {
    SCOPED_TRACE(module);
    const tool::SoakResult r = tool::run_soak(settings(module, 7, 3000));
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_FALSE(r.failure) << r.failure->finding;
    const tool::SoakCounters& c = r.counters;
    EXPECT_EQ(c.steps, 3000);
    EXPECT_EQ(c.rounds, 3);
    for (std::size_t i = 0; i < tool::soak_steps.size(); ++i) {
      EXPECT_GT(c.by_kind[i], 0) << tool::soak_steps[i].name;
    }
    EXPECT_GT(c.moves, 100);
    EXPECT_GT(c.captures, 50);
  }
  // Only the real module puts poses back.
  EXPECT_GT(tool::run_soak(settings(TOLVANE_MODULE_FILE, 7, 3000)).counters.poses, 10);
}

TEST(Soak, TheSameSeedGivesTheSameWalkAndAnotherSeedAnother) {
  const tool::SoakSettings a = settings(TOLVANE_MODULE_FILE, 11, 2500);
  const std::string first = tool::soak_json(a, tool::run_soak(a));
  EXPECT_EQ(tool::soak_json(a, tool::run_soak(a)), first);
  const tool::SoakSettings b = settings(TOLVANE_MODULE_FILE, 12, 2500);
  EXPECT_NE(tool::soak_json(a, tool::run_soak(b)), first);
}

// The walk depends on the seed, the options and the scene's topology only,
// never on a float: these counts are the same on every platform.
TEST(Soak, AWalkIsPinnedBySeedAndOptions) {
  const tool::SoakCounters c = tool::run_soak(settings(TOLVANE_MODULE_FILE, 11, 2500)).counters;
  const std::array<std::int64_t, tool::soak_step_kinds> by_kind = {955, 369, 121, 155, 141, 69,
                                                                   62,  191, 248, 183, 6};
  EXPECT_EQ(c.by_kind, by_kind);
  EXPECT_EQ(c.evaluations, 4642);
  EXPECT_EQ(c.moves, 478);
  EXPECT_EQ(c.captures, 191);
}

TEST(Soak, EachFaultIsFoundShrunkAndReplayedByRun) {
  const struct {
    const char* module;
    const char* finding;
  } cases[] = {
      {REPARENT_KEEP_OBJECT, "captured position"},
      {REPARENT_DRIFT, "changed its world matrix across the move"},
      {REPARENT_WRONG_PARENT, ", not under its target"},
      {REPARENT_TOUCH_TARGET, "changed the parent or placement of"},
      {REPARENT_BAD_POSE, "put back a pose that differs from its stored placement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    const tool::SoakResult r = tool::run_soak(settings(c.module, 3, 5000));
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.failure);
    const tool::SoakFailure& f = *r.failure;
    EXPECT_NE(f.finding.find(c.finding), std::string::npos) << f.finding;
    EXPECT_NE(f.finding_shrunk.find(c.finding), std::string::npos) << f.finding_shrunk;
    EXPECT_LE(f.shrunk_steps, 6u);
    EXPECT_LE(f.shrunk_steps, f.round_steps);
    EXPECT_EQ(f.replayed, f.finding_shrunk);
    ASSERT_FALSE(f.scene_path.empty()) << f.write_error;

    // The written file, played as run plays it.
    const auto text = tool::read_scene_text(f.scene_path);
    ASSERT_TRUE(text) << text.error().text();
    host::Host h;
    const tool::RunResult run = tool::run_scene(h, c.module, *text, f.scene_path, {});
    ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
    ASSERT_FALSE(h.findings().empty());
    EXPECT_EQ(h.findings().first()->text, f.finding_shrunk);
  }
}

TEST(Soak, AModuleWithoutAPoseTagCannotBeSoaked) {
  const tool::SoakResult r = tool::run_soak(settings("no/such/module.cdl", 1, 10));
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("no/such/module.cdl"), std::string::npos) << *r.error;
}

// The tag's invariants and the soak's edits are the tag profile's: a module
// whose tag type has another plug-in id is not soaked, and run plays it
// without the invariants, which find the same drift in the build under
// Tolvane's id.
TEST(Soak, OnlyTheTagProfilesTagTypeIsWatched) {
  const tool::SoakResult r = tool::run_soak(settings(REPARENT_DRIFT_OTHER_ID, 1, 10));
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("registered no tag type of plug-in id 1016883"), std::string::npos)
      << *r.error;
  for (const char* module : {REPARENT_DRIFT, REPARENT_DRIFT_OTHER_ID}) {
    SCOPED_TRACE(module);
    host::Host h;
    const tool::RunResult run =
        tool::run_scene(h, module, tool::default_scene_text(), tool::default_scene_name, {});
    ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
    const bool watched = std::string(module) == REPARENT_DRIFT;
    ASSERT_EQ(h.findings().empty(), !watched);
    if (watched) {
      EXPECT_NE(h.findings().first()->text.find("changed its world matrix across the move"),
                std::string::npos);
    }
  }
}

// A press evaluates the edited document, captures, and the pass after it
// evaluates again, all before one check: the first evaluation put back the
// pose stored before the capture, which the capture then replaced. Both
// poses are right; the check holds each evaluation to the values it read.
TEST(Soak, APoseReplacedByACaptureInTheSameStepIsNoFault) {
  const std::string scene = R"({
  "fps": 30,
  "frames": [0, 2],
  "objects": [
    {"name":"a","position":[5.0,0.0,0.0],"rotation":[0.0,0.0,0.0],"scale":[1.0,1.0,1.0]},
    {"name":"b","position":[0.0,0.0,0.0],"rotation":[0.0,0.0,0.0],"scale":[1.0,1.0,1.0]}
  ],
  "tags": [
    {"name":"captured","object":"a","type":"Tolvane","parameters":{"PARAM_TARGET":"b",
     "PARAM_POSE_SWITCH":1,"PARAM_POSE_FRAME":1.0}},
    {"name":"later","object":"a","type":"Tolvane","parameters":{"PARAM_TARGET":"b",
     "PARAM_POSE_SWITCH":1,"PARAM_POSE_FRAME":1.0,"PARAM_POSE_POSITION":[0.0,20.0,0.0]}}
  ],
  "events": [
    {"frame":1,"kind":"set_parameter","tag":"captured","parameter":"PARAM_POSE_FRAME","value":1.0},
    {"frame":1,"kind":"press_button","tag":"captured","button":"PARAM_CAPTURE_POSE"}
  ]
})";
  host::Host h;
  const tool::RunResult run = tool::run_scene(h, TOLVANE_MODULE_FILE, scene, "replaced.json", {});
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  EXPECT_TRUE(h.findings().empty()) << h.findings().first()->text;
}

// The hierarchy checked where the journal says it changed finds a breach
// of the host's lists at the nodes of a change, as the whole walk does, and
// nothing in a sound change. Each breach is planted in the host's records
// beside the change the journal names.
TEST(Soak, TheChangedHierarchyFindsABreachWhereTheJournalSaysItChanged) {
  using host::detail::NodeRecord;
  struct Case {
    const char* name;
    // Changes a scene of a, b under a, and c with tag t.
    void (*change)(host::Scene& s, HostObject* a, HostObject* b, HostObject* c, HostNode* t);
    const char* finding;  // "": none
  };
  const Case cases[] = {
      {"a user's move",
       [](host::Scene& s, HostObject*, HostObject* b, HostObject* c, HostNode* t) {
         s.user_move(b, c);
         s.move_tag(t, b);
       },
       ""},
      {"a parent that does not list its child",
       [](host::Scene& s, HostObject* a, HostObject* b, HostObject* c, HostNode*) {
         s.user_move(b, c);
         // b names c, but only a lists it.
         NodeRecord* rb = reinterpret_cast<NodeRecord*>(b);
         host::detail::list_unlink(reinterpret_cast<NodeRecord*>(c)->children, rb);
         host::detail::list_push_back(reinterpret_cast<NodeRecord*>(a)->children, rb);
       },
       "hierarchy: object \"b\" is listed under another object than its parent"},
      {"a tag listed on the object it left",
       [](host::Scene& s, HostObject* a, HostObject*, HostObject* c, HostNode* t) {
         s.move_tag(t, a);
         NodeRecord* rt = reinterpret_cast<NodeRecord*>(t);
         host::detail::list_unlink(reinterpret_cast<NodeRecord*>(a)->tags, rt);
         host::detail::list_push_back(reinterpret_cast<NodeRecord*>(c)->tags, rt);
       },
       "hierarchy: a tag listed on \"c\" belongs elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::Host h;
    host::Scene& s = h.scene();
    HostDocument* doc = s.new_document();
    HostObject* a = s.new_object(doc, "a");
    HostObject* b = s.new_object(doc, "b", a);
    HostObject* o = s.new_object(doc, "c");
    HostNode* t = s.new_plain_tag(o, "t");
    s.journal().start();
    c.change(s, a, b, o, t);
    tool::check_changed_hierarchy(h, doc, s.journal().changes());
    const host::Finding* seen = h.findings().first();
    EXPECT_EQ(seen ? seen->text : "", c.finding);
    // The whole walk agrees.
    tool::check_hierarchy(h, doc);
    EXPECT_EQ(h.findings().first() ? h.findings().first()->text : "", c.finding);
    // A check of no change looks at nothing.
    EXPECT_EQ(tool::check_changed_hierarchy(h, doc, {}), 0u);
  }
}

// The whole walk sees each object once however many there are, and an
// object reached a second time (a child list that leads back to an
// ancestor) is a breach, not an endless walk.
TEST(Soak, TheWholeHierarchysWalkSeesEachObjectOnceAndFindsOneListedTwice) {
  using host::detail::NodeRecord;
  host::Host h;
  host::Scene& s = h.scene();
  HostDocument* doc = s.new_document();
  // 100 objects in chains of 5 under 20 top-level objects.
  std::vector<HostObject*> objects;
  for (int i = 0; i < 100; ++i) {
    HostObject* parent = i % 5 == 0 ? nullptr : objects.back();
    objects.push_back(s.new_object(doc, "o" + std::to_string(i), parent));
  }
  EXPECT_EQ(tool::check_hierarchy(h, doc), 100u);
  EXPECT_TRUE(h.findings().empty()) << h.findings().first()->text;
  // The last chain's top object listed again under the chain's last one.
  NodeRecord* top = reinterpret_cast<NodeRecord*>(objects[95]);
  host::detail::list_push_back(reinterpret_cast<NodeRecord*>(objects[99])->children, top);
  tool::check_hierarchy(h, doc);
  ASSERT_FALSE(h.findings().empty());
  EXPECT_EQ(h.findings().first()->text, "hierarchy: object \"o95\" is listed twice");
}

TEST(Soak, FindingShapesIgnoreNumbersOutsideQuotes) {
  EXPECT_EQ(tool::finding_shape("the tag on \"o12\" moved (by 1.5e-07), -3 and 4.25"),
            "the tag on \"o12\" moved (by #), # and #");
  EXPECT_NE(tool::finding_shape("the tag on \"o1\" moved"),
            tool::finding_shape("the tag on \"o2\" moved"));
}

}  // namespace

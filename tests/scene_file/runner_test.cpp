// The runner with the real module: scenes played frame by frame, and what
// the record says about them.
#include "run/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "describe/describe.h"
#include "description/Ttolvane.h"
#include "host/module.h"
#include "host/scene.h"
#include "output/json_output.h"
#include "scene/placement.h"

namespace {

using tool::RunEvent;
using tool::RunEventType;
using tool::RunResult;

// A press names the tag's plug-in and its button by types of their own:
// the two swapped, or two bare ids, do not compile.
using Press = decltype(&tool::press_tag_button);
// Asks whether such a call would compile, so a mix-up of the ids breaks the build and needs no
// test run to show.
static_assert(
    std::is_invocable_v<Press, host::Host&, HostNode*, tool::PluginId, tool::ParameterId>);
static_assert(
    !std::is_invocable_v<Press, host::Host&, HostNode*, tool::ParameterId, tool::PluginId>);
static_assert(!std::is_invocable_v<Press, host::Host&, HostNode*, std::int32_t, std::int32_t>);

std::string example(const std::string& name) {
  return std::string(TOLVANE_SOURCE_DIR) + "/examples/" + name;
}

// The host belongs to the caller, so its findings can still be read after the run. The name is the
// one that messages about the scene show before the line number.
RunResult play(host::Host& h, std::string_view text, std::string_view name = "scene.json",
               tool::RunSettings settings = {}) {
  return tool::run_scene(h, TOLVANE_MODULE_FILE, text, name, settings);
}

// Keeps the order of the record, so the tests can check the sequence by index.
std::vector<RunEvent> of_type(const tool::RunRecord& r, RunEventType type) {
  std::vector<RunEvent> out;
  std::copy_if(r.events.begin(), r.events.end(), std::back_inserter(out),
               [&](const RunEvent& e) { return e.type == type; });
  return out;
}

// The result refers into the record, which must outlive it. An object or frame that was not
// recorded throws, which fails the test with the name and frame in the message.
const tool::ObjectState& state(const tool::RunRecord& r, std::int32_t frame,
                               const std::string& object) {
  for (const tool::FrameRecord& f : r.frames) {
    if (f.frame != frame) continue;
    for (const tool::ObjectState& o : f.objects) {
      if (o.name == object) return o;
    }
  }
  throw std::out_of_range(object + " at frame " + std::to_string(frame));
}

// The placement of `child` in `parent`'s frame.
Matrix relative(const Matrix& parent, const Matrix& child) {
  // Constant as long as the parent carries the child rigidly, wherever the parent goes.
  return host::multiply(host::inverse(parent), child);
}

TEST(Runner, TheDefaultScenePicksUpCarriesCapturesAndReplays) {
  host::Host h;
  const RunResult run = play(h, tool::default_scene_text(), tool::default_scene_name);
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
  const tool::RunRecord& r = run.record;
  // Frames 0 to 90, both ends included.
  ASSERT_EQ(r.frames.size(), 91u);

  const std::vector<RunEvent> changes = of_type(r, RunEventType::parent_changed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(tool::parent_change_line(changes[0]), "frame 20  box: none -> carrier (tag), jump 0");

  // Still in the world at the pick-up, then moving with the carrier.
  EXPECT_EQ(tool::placement_jump(state(r, 19, "box").world, state(r, 20, "box").world), 0.0);
  EXPECT_EQ(state(r, 21, "box").parent, "carrier");
  EXPECT_GT(tool::placement_jump(state(r, 20, "box").world, state(r, 21, "box").world), 1.0);
  // Frame 21 is the first after the pick-up and frame 60 is well into the ride. The tolerance
  // leaves room for the rounding of two inverses and products in floats.
  const Matrix held = relative(state(r, 21, "carrier").world, state(r, 21, "box").world);
  const Matrix later = relative(state(r, 60, "carrier").world, state(r, 60, "box").world);
  EXPECT_LT(tool::placement_jump(held, later), 1e-3);

  const std::vector<RunEvent> captures = of_type(r, RunEventType::pose_captured);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].frame, 40);
  EXPECT_EQ(captures[0].tag, "box");
  const Matrix at_capture = state(r, 40, "box").world;
  // Compared without a tolerance: the captured position must be the very floats of the box's world
  // offset at that frame.
  EXPECT_EQ(captures[0].position.x, at_capture.off.x);
  EXPECT_EQ(captures[0].position.y, at_capture.off.y);
  EXPECT_EQ(captures[0].position.z, at_capture.off.z);

  const std::vector<RunEvent> poses = of_type(r, RunEventType::pose_applied);
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0].frame, 75);
  EXPECT_LT(tool::placement_jump(state(r, 75, "box").world, at_capture), 1e-5);
  // The pose holds for one frame: at 75 the box is back where it was captured, at 76 it has left
  // that place again.
  EXPECT_GT(tool::placement_jump(state(r, 76, "box").world, at_capture), 1.0);
}

// --- the page docs/scenes.md ---------------------------------------------------

std::string scenes_page() {
  // A page that cannot be opened gives an empty string, which the callers notice when they do not
  // find their markers.
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/docs/scenes.md", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Runner, TheTenLineSceneOfThePagePlaysAsThePageSays) {
  const std::string page = scenes_page();
  // The first JSON block of the page is the scene under test, so an example put before it would be
  // played instead.
  const std::size_t start = page.find("```json\n");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = page.find("```\n", start + 8);
  ASSERT_NE(end, std::string::npos);
  // The opening fence with its line end is 8 characters long, so the scene starts at start + 8.
  // The cut ends just before the closing fence and keeps the last line end, which is why ten lines
  // count ten line ends below.
  const std::string scene = page.substr(start + 8, end - start - 8);
  EXPECT_EQ(std::count(scene.begin(), scene.end(), '\n'), 10);

  host::Host h;
  const RunResult run = play(h, scene, "pick_up.json");
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
  const tool::RunRecord& r = run.record;
  const std::vector<RunEvent> changes = of_type(r, RunEventType::parent_changed);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(tool::parent_change_line(changes[0]), "frame 10  box: none -> carrier (tag), jump 0");
  const std::vector<RunEvent> captures = of_type(r, RunEventType::pose_captured);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].frame, 30);
  const std::vector<RunEvent> poses = of_type(r, RunEventType::pose_applied);
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0].frame, 50);
  // The same check as for the default scene: back at the captured placement in frame 50, away from
  // it in frame 51.
  EXPECT_LT(tool::placement_jump(state(r, 50, "box").world, state(r, 30, "box").world), 1e-5);
  EXPECT_GT(tool::placement_jump(state(r, 51, "box").world, state(r, 30, "box").world), 1.0);
}

TEST(Runner, ThePagesTableOfSymbolsIsWhatDescribeReads) {
  const host::Result<tool::ModuleDescription> d = tool::describe_module(TOLVANE_MODULE_FILE);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->tags.size(), 1u);
  std::vector<std::string> described;
  // Builds each row exactly as the page writes it, so the comparison below is of plain text and a
  // changed space in the table already fails.
  for (const tool::DescribedParameter& p : d->tags[0].parameters)
    described.push_back("| " + p.label + " | `" + p.symbol + "` | " + tool::scene_value_text(p) +
                        " |");
  const std::string page = scenes_page();
  const std::size_t begin = page.find("<!-- symbols: begin -->\n");
  const std::size_t end = page.find("<!-- symbols: end -->");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::istringstream lines(page.substr(begin, end - begin));
  std::vector<std::string> documented;
  for (std::string line; std::getline(lines, line);) {
    // Takes the table rows and leaves out the header row. Lines that do not start with a bar and a
    // space are passed over too.
    if (line.rfind("| ", 0) == 0 && line.rfind("| label ", 0) != 0) documented.push_back(line);
  }
  // Whole lists are compared, so a missing row, an extra row and a different order all fail.
  EXPECT_EQ(documented, described);
}

TEST(Runner, TheVocabularyComesFromTheRegisteredDescription) {
  host::Host h;
  // The module is brought up by hand, without a scene, because the vocabulary is read from what it
  // has registered with the host.
  host::Session s(h, TOLVANE_MODULE_FILE);
  ASSERT_TRUE(s.open());
  s.load();
  s.message(1);
  s.start();
  const tool::ModuleVocabulary v = tool::module_vocabulary(h);
  EXPECT_TRUE(v.described);
  // The second reading comes from the plug-in's source folder and not from the running module, so
  // the two can check each other.
  const auto read =
      tool::folder_vocabulary(std::string(TOLVANE_SOURCE_DIR) + "/plugin", "Ttolvane", "Tolvane");
  ASSERT_TRUE(read);
  // The id under the tag's name must also be the constant that the description header gives to C++
  // code.
  EXPECT_EQ(v.tag_ids.at("Tolvane"), Ttolvane);
  const tool::SceneVocabulary& expected = *read;
  ASSERT_EQ(expected.parameters.size(), 6u);
  EXPECT_EQ(v.scene.tag_types, expected.tag_types);
  // Fatal, because the loop below indexes both lists with the same i. The loop then requires the
  // same order as well as the same entries.
  ASSERT_EQ(v.scene.parameters.size(), expected.parameters.size());
  for (std::size_t i = 0; i < expected.parameters.size(); ++i) {
    EXPECT_EQ(v.scene.parameters[i].symbol, expected.parameters[i].symbol);
    EXPECT_EQ(v.scene.parameters[i].id, expected.parameters[i].id);
    EXPECT_EQ(v.scene.parameters[i].type, expected.parameters[i].type)
        << expected.parameters[i].symbol;
  }
  s.end();
}

TEST(Runner, EveryExampleKeepsTheWorldPlacementAtEveryChangeOfParent) {
  for (const char* name :
       {"default.json", "scaled_target.json", "drag_and_repick.json", "deletion.json"}) {
    SCOPED_TRACE(name);
    const tool::Result<std::string> text = tool::read_scene_text(example(name));
    ASSERT_TRUE(text) << text.error().text();
    host::Host h;
    const RunResult run = play(h, *text, name);
    // Fatal, since a run that did not play to its end has no complete record to judge.
    ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
    EXPECT_TRUE(h.findings().empty()) << h.findings().report();
    EXPECT_TRUE(run.notes.empty()) << run.notes.front();
    const std::vector<RunEvent> changes = of_type(run.record, RunEventType::parent_changed);
    // Without this an example in which nothing changes its parent would pass the loop below
    // untested.
    EXPECT_FALSE(changes.empty());
    for (const RunEvent& e : changes) {
      // A limit on the number itself. The next check is on the text shown to the user, which must
      // read as no jump at all.
      EXPECT_LT(e.jump(), 1e-4) << tool::parent_change_line(e);
      // What is left is rounding of the 32-bit matrices, and reads so.
      EXPECT_EQ(tool::jump_text(e.measured_jump()), "0")
          << tool::parent_change_line(e) << ", measured " << e.jump();
    }
  }
}

TEST(Runner, AUserMoveIsTheUsersAndTheTagTakesTheObjectBack) {
  host::Host h;
  // The box starts under no parent with the carrier as its target. The user puts it on the shelf
  // in frame 2, while the target still says carrier.
  const RunResult run = play(h, R"({
    "frames": [0, 3],
    "objects": [{"name": "carrier", "position": [5, 0, 0]}, {"name": "box"}, {"name": "shelf"}],
    "tags": [{"object": "box", "parameters": {"PARAM_TARGET": "carrier"}}],
    "events": [{"frame": 2, "kind": "reparent", "object": "box", "parent": "shelf"}]
  })");
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  std::vector<std::string> lines;
  for (const RunEvent& e : of_type(run.record, RunEventType::parent_changed)) {
    lines.push_back(tool::parent_change_line(e));
  }
  // Frame 2 appears twice because a frame's events come before its evaluation: the user's move is
  // in place when the tag looks, and the tag answers in the same frame. The words in brackets tell
  // whose change it was.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "frame 0  box: none -> carrier (tag), jump 0",
                       "frame 2  box: carrier -> shelf (user), jump 0",
                       "frame 2  box: shelf -> carrier (tag), jump 0",
                   }));
}

// A module whose move loses the world placement shifts the lid with its box
// before the lid's own tag moves it: the lid's change still starts where
// the pass found it.
TEST(Runner, AChangeStartsWhereTheStepFoundTheObjectThoughItsParentMovedFirst) {
  host::Host h;
  // The two tags have the same target, and the box's tag comes first. The lid is a child of the
  // box at that moment, so it is carried along before its own turn.
  const RunResult run = tool::run_scene(h, FIXTURE_MOVE_LOSES_WORLD, R"({
    "frames": [0, 0],
    "objects": [{"name": "carrier", "position": [100, 0, 0]}, {"name": "box"},
                {"name": "lid", "parent": "box", "position": [0, 10, 0]}],
    "tags": [{"object": "box", "parameters": {"PARAM_TARGET": "carrier"}},
             {"object": "lid", "parameters": {"PARAM_TARGET": "carrier"}}]
  })",
                                        "scene.json", {});
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  const std::vector<RunEvent> changes = of_type(run.record, RunEventType::parent_changed);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].object, "box");
  EXPECT_EQ(changes[1].object, "lid");
  // The box lands at x = 100 and takes the lid from (0, 10, 0) to (100, 10, 0). Had the start been
  // read just before the lid's own move, it would be 100 here and the lost placement would show as
  // no jump.
  EXPECT_EQ(changes[1].before.off.x, 0.0f);
  EXPECT_EQ(changes[1].before.off.y, 10.0f);
  EXPECT_EQ(changes[1].after.off.x, 100.0f);
  // The fixture breaks the placement on purpose, so here a finding of the host is the expected
  // result.
  EXPECT_TRUE(h.findings().contains("changed its world matrix across the move"))
      << h.findings().report();
}

// The report shows a finding at the frame during which it came.
TEST(Runner, EachFindingKeepsTheFrameItCameIn) {
  host::Host h;
  // The target is empty until frame 4, so nothing moves before that and the one finding can only
  // belong to the move made then.
  const RunResult run = tool::run_scene(h, FIXTURE_MOVE_LOSES_WORLD, R"({
    "frames": [0, 6],
    "objects": [{"name": "carrier", "position": [100, 0, 0]}, {"name": "box"}],
    "tags": [{"object": "box", "parameters": {"PARAM_TARGET": null}}],
    "events": [{"frame": 4, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_TARGET",
                "value": "carrier"}]
  })",
                                        "scene.json", {});
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  ASSERT_EQ(h.findings().all().size(), 1u) << h.findings().report();
  // One entry for the one finding. It is 4, neither the first frame nor the last frame 6.
  EXPECT_EQ(run.finding_frames, std::vector<std::optional<std::int32_t>>{4});
}

TEST(Runner, APosePutBackInThePassThatMovesTheObjectIsTheJumpsStart) {
  // At frame 5 the tag first puts the box into its pose 10 units away, then
  // moves it under the carrier: the move itself keeps the pose.
  host::Host h;
  const RunResult run = play(h, R"({
    "frames": [4, 6],
    "objects": [{"name": "carrier", "position": [0, 0, 50]}, {"name": "box"}],
    "tags": [{"object": "box", "parameters": {"PARAM_POSE_SWITCH": 1, "PARAM_POSE_FRAME": 5,
              "PARAM_POSE_POSITION": [10, 0, 0], "PARAM_POSE_ROTATION": [90, 0, 0]}}],
    "events": [{"frame": 5, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_TARGET",
                "value": "carrier"}]
  })");
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  const std::vector<RunEvent>& events = run.record.events;
  // The order is part of the check: first the new target as a scene event, then the pose, then the
  // move.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, RunEventType::link_changed);
  EXPECT_EQ(events[1].type, RunEventType::pose_applied);
  EXPECT_EQ(events[1].frame, 5);
  EXPECT_EQ(events[2].type, RunEventType::parent_changed);
  // The box travelled 10 units in this frame, but through the pose. Measured from the placement
  // after the pose, the move adds nothing.
  EXPECT_LT(events[2].jump(), 1e-5);
  EXPECT_EQ(state(run.record, 5, "box").world.off.x, 10.0f);
}

// The record follows what the module changed, not the order of its calls:
// the module built with its move before its pose and its capture's writes
// swapped gives the same record, poses, captures and jumps alike.
TEST(Runner, TheRecordIsTheSameWhateverTheOrderOfTheModulesWrites) {
  // Brings pose and move together twice. In frame 5 the target is set when the pose is due. In
  // frame 20 the pose is due again, now the one captured in frame 12, and the user has just
  // released the box, so the tag must also take it back.
  const std::string pose_and_move = R"({
    "frames": [0, 30],
    "objects": [{"name": "carrier", "position": [0, 0, 50],
                 "keys": [{"frame": 0, "position": [0, 0, 50]}, {"frame": 30, "position": [90, 0, 50]}]},
                {"name": "box", "position": [5, 0, 0]}],
    "tags": [{"object": "box", "parameters": {"PARAM_POSE_SWITCH": 1, "PARAM_POSE_FRAME": 5,
              "PARAM_POSE_POSITION": [10, 0, 0], "PARAM_POSE_ROTATION": [90, 0, 0]}}],
    "events": [{"frame": 5, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_TARGET",
                "value": "carrier"},
               {"frame": 12, "kind": "press_button", "tag": "box", "button": "PARAM_CAPTURE_POSE"},
               {"frame": 20, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_POSE_FRAME",
                "value": 20},
               {"frame": 20, "kind": "reparent", "object": "box", "parent": null}]
  })";
  const std::pair<std::string, std::string> scenes[] = {
      {"pose and move", pose_and_move},
      {"default.json", *tool::read_scene_text(example("default.json"))},
      {"drag_and_repick.json", *tool::read_scene_text(example("drag_and_repick.json"))},
  };
  for (const auto& [name, text] : scenes) {
    SCOPED_TRACE(name);
    std::string records[2];
    int i = 0;
    // Each module gets a new host, so nothing from the first run can leak into the second record.
    for (const char* module : {TOLVANE_MODULE_FILE, REORDERED_MODULE}) {
      host::Host h;
      RunResult run = tool::run_scene(h, module, text, name, {});
      ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
      EXPECT_TRUE(h.findings().empty()) << h.findings().report();
      if (name == "pose and move") {
        // Two passes that put the box into its pose and move it, a capture.
        EXPECT_EQ(of_type(run.record, RunEventType::pose_applied).size(), 2u);
        EXPECT_EQ(of_type(run.record, RunEventType::pose_captured).size(), 1u);
        // The tag's move in frame 5, the user's release in frame 20 and the tag's move back in
        // that same frame.
        EXPECT_EQ(of_type(run.record, RunEventType::parent_changed).size(), 3u);
      }
      // The log names the module file, which differs between the two runs by design and would make
      // the texts unequal.
      run.record.log.module.clear();
      records[i++] = tool::run_json(run.record);
    }
    // Compares the complete JSON text, so any field that depends on the order of the writes shows
    // up, not only the counted events.
    EXPECT_EQ(records[1], records[0]);
  }
}

TEST(Runner, FramesChooseWhatIsRecordedFromAWholeRun) {
  host::Host h;
  tool::RunSettings settings;
  // The range limits what is kept, not what is played. The run still starts at the scene's first
  // frame, or the box would have no parent at frame 30.
  settings.frames = tool::FrameRange{30, 40};
  const RunResult run = play(h, tool::default_scene_text(), tool::default_scene_name, settings);
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  ASSERT_EQ(run.record.frames.size(), 11u);
  EXPECT_EQ(run.record.frames.front().frame, 30);
  EXPECT_EQ(state(run.record, 30, "box").parent, "carrier");  // picked up at 20
  // The capture at frame 40 lies on the edge and is kept. The pick-up at 20 and the changes at 70
  // and 75 fall outside the range.
  ASSERT_EQ(run.record.events.size(), 1u);
  EXPECT_EQ(run.record.events[0].type, RunEventType::pose_captured);
}

TEST(Runner, FramesBeyondTheScenesOwnAreRefusedAndTheModuleEnded) {
  struct Case {
    tool::FrameRange frames;
    const char* error;  // null: played
  };
  // A range that only partly overlaps is refused and not cut down: -5:3 and 0:91 fail although
  // most of their frames exist. The last two cases are the scene's own edges, each a range of one
  // frame.
  const Case cases[] = {
      {{100, 200}, "--frames 100:200 lies outside the scene's frames 0:90"},
      {{-5, 3}, "--frames -5:3 lies outside the scene's frames 0:90"},
      {{0, 91}, "--frames 0:91 lies outside the scene's frames 0:90"},
      {{-1, 90}, "--frames -1:90 lies outside the scene's frames 0:90"},
      {{90, 90}, nullptr},
      {{0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tool::frame_range_text(c.frames));
    host::Host h;
    tool::RunSettings settings;
    settings.frames = c.frames;
    const RunResult run = play(h, tool::default_scene_text(), tool::default_scene_name, settings);
    EXPECT_TRUE(h.findings().empty()) << h.findings().report();
    ASSERT_FALSE(run.actions.empty());
    // Holds for refused and played ranges alike: a module that was started must be ended on each
    // way out.
    EXPECT_EQ(run.actions.back().name, "end");
    if (c.error) {
      EXPECT_EQ(run.ending, tool::RunEnding::bad_frames);
      EXPECT_EQ(run.error, c.error);
      // A refused range leaves no frames at all, not those that would have fitted.
      EXPECT_TRUE(run.record.frames.empty());
    } else {
      ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
      ASSERT_EQ(run.record.frames.size(), 1u);
      // As the whole run leaves it: picked up at 20 only when frame 20 played.
      EXPECT_EQ(state(run.record, c.frames.first, "box").parent,
                c.frames.first >= 20 ? std::optional<std::string>("carrier") : std::nullopt);
    }
  }
}

// Frames at the top of the 32-bit range play at their own time: the
// carrier's keys are sampled at the exact frame, the pose goes back at its
// frame alone, and the frames the document's time cannot carry are named
// in one note.
TEST(Runner, FramesNearTheTopOfThe32BitRangePlayAtTheirOwnTime) {
  constexpr std::int32_t first = 2147483000;
  // Floats of this size are 128 apart. This frame is 512 below 2147483648 and so falls on one; a
  // neighbour such as 2147483137 would be rounded to another frame.
  constexpr std::int32_t pose_frame = 2147483136;  // a float, so stored as written
  const std::string scene = R"({"fps": 24, "frames": [2147483000, 2147483647],
    "objects": [
      {"name": "carrier", "keys": [{"frame": 2147483000, "position": [0, 0, 0]},
                                   {"frame": 2147483600, "position": [600, 0, 0]}]},
      {"name": "box"}],
    "tags": [{"object": "box", "type": "Tolvane", "parameters": {
      "PARAM_TARGET": "carrier", "PARAM_POSE_SWITCH": 1, "PARAM_POSE_FRAME": 2147483136,
      "PARAM_POSE_POSITION": [1, 2, 3]}}]})";
  host::Host h;
  const RunResult run = play(h, scene);
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
  const tool::RunRecord& r = run.record;
  // 2147483647 - 2147483000 + 1 frames. The last one is the largest 32-bit integer, so a frame
  // counter of that type has no next value to stop at.
  ASSERT_EQ(r.frames.size(), 648u);
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    const std::int32_t frame = first + static_cast<std::int32_t>(i);
    ASSERT_EQ(r.frames[i].frame, frame);
    // The keys cover 600 units in 600 frames, one unit a frame, and the last key holds for the 47
    // frames after it. Subtracting as integers first keeps the expected value exact, which allows
    // the comparison without a tolerance.
    const float x = static_cast<float>(std::min(frame - first, 600));
    EXPECT_EQ(state(r, frame, "carrier").world.off.x, x) << "frame " << frame;
  }
  const std::vector<RunEvent> poses = of_type(r, RunEventType::pose_applied);
  // A comparison of frames as floats would match many neighbours of the pose frame and put the
  // pose back more than once.
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_EQ(poses[0].frame, pose_frame);
  // 2147483044 has no pair among the denominators tried, and the last 127
  // frames of the range have none at all.
  ASSERT_EQ(run.notes.size(), 1u);
  // One note stands for all the frames: 2147483044 and the last 127 make the 128 it counts, and it
  // names the first of them.
  EXPECT_EQ(run.notes[0],
            "frame 2147483044 cannot be carried exactly by the document's time (two 32-bit "
            "floats); the module reads frame 2147483007 (128 frames of this run cannot)");
}

TEST(Runner, DeletionsTagMovesAndParameterChangesAreEvents) {
  struct Case {
    const char* scene;
    std::vector<std::string> lines;  // the scene events, in order
  };
  // The lines are expected in the order of the record. In the deletion scene the tag moves to the
  // ball before the box is deleted, so the tag outlives the box.
  const Case cases[] = {
      {"default.json",
       {"frame 20  tag box on box: PARAM_TARGET -> carrier",
        "frame 70  tag box on box: PARAM_POSE_FRAME -> 75",
        "frame 70  tag box on box: PARAM_POSE_SWITCH -> 1"}},
      // Deleting the carrier takes its child with it: two deletions.
      {"deletion.json",
       {"frame 40  tag follow: moved from box to ball", "frame 40  box: deleted",
        "frame 60  carrier: deleted", "frame 60  ball: deleted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    host::Host h;
    const RunResult run = play(h, *tool::read_scene_text(example(c.scene)), example(c.scene));
    ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
    std::vector<std::string> lines;
    for (const RunEvent& e : run.record.events) {
      // Leaves out what the tag itself did to its object, so that what remains is what happened to
      // the scene.
      const bool scene_event = e.type != RunEventType::parent_changed &&
                               e.type != RunEventType::pose_applied &&
                               e.type != RunEventType::pose_captured;
      if (!scene_event) continue;
      lines.push_back(tool::scene_event_line(e));
      // A tag's event is drawn at its carrier, which these scenes leave in place.
      if (e.type != RunEventType::object_deleted) {
        // A deleted object is no longer among those recorded for its frame, and looking it up
        // would throw.
        const Vector at = state(run.record, e.frame, e.object).world.off;
        EXPECT_NEAR(e.at().x, at.x, 1e-3);
        EXPECT_NEAR(e.at().z, at.z, 1e-3);
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(Runner, AnEventOnAnObjectDeletedWithItsParentIsANote) {
  host::Host h;
  // The tag puts the box under the carrier in frame 0, so deleting the carrier in frame 1 takes
  // the box too. The event of frame 2 then has no object left.
  const RunResult run = play(h, R"({
    "frames": [0, 2],
    "objects": [{"name": "carrier"}, {"name": "box"}],
    "tags": [{"object": "box", "parameters": {"PARAM_TARGET": "carrier"}}],
    "events": [{"frame": 1, "kind": "delete_object", "object": "carrier"},
               {"frame": 2, "kind": "reparent", "object": "box", "parent": null}]
  })");
  // An event that cannot happen does not stop the run; it becomes a note and the play goes on to
  // the last frame.
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  EXPECT_EQ(run.notes, std::vector<std::string>{
                           "frame 2: reparent (scene.json:6) did not happen: object \"box\" was "
                           "deleted with its parent"});
  EXPECT_TRUE(run.record.frames.back().objects.empty());
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Runner, WhatChangesNothingSilentlyIsTheBenchsNote) {
  struct Case {
    const char* what;
    const char* parameters;  // the tag's
    const char* events;
    // A part of the note is enough, since it is searched for as a substring.
    const char* note;  // what the one note says; null: no note
  };
  // The Pose Frame counts by its whole part: 5.5 is frame 5, past the last frame 2, so a note is
  // due, while -0.5 is frame 0, which is reached, so there is none. The target set in frame 1
  // leaves only frame 0 without one, and the note must name that frame alone.
  const Case cases[] = {
      {"a press before any evaluation", R"("PARAM_TARGET": "carrier")",
       R"({"frame": 0, "kind": "press_button", "tag": "box", "button": "PARAM_CAPTURE_POSE"})",
       "frame 0: press_button Capture Pose (PARAM_CAPTURE_POSE) of tag \"box\" (scene.json:5) "
       "stored nothing: no evaluation had run yet (a frame's events come before its evaluation), "
       "so the tag had no object to capture (the bench's note: the module reports nothing of it "
       "and the host shows nothing)"},
      {"a press of a deleted tag: only its own note", R"("PARAM_TARGET": "carrier")",
       R"({"frame": 1, "kind": "delete_object", "object": "carrier"},
          {"frame": 1, "kind": "press_button", "tag": "box", "button": "PARAM_CAPTURE_POSE"})",
       "did not happen: tag \"box\" was deleted with its object"},
      {"a press after one", R"("PARAM_TARGET": "carrier")",
       R"({"frame": 1, "kind": "press_button", "tag": "box", "button": "PARAM_CAPTURE_POSE"})",
       nullptr},
      {"Restore Pose without a target", R"("PARAM_POSE_SWITCH": 1)", "",
       "frame 0: tag \"box\": Restore Pose (PARAM_POSE_SWITCH) is on and Target (PARAM_TARGET) is "
       "empty in frames 0 to 2: without a target the evaluation stops before the pose, so none is "
       "put back (the bench's note: the module reports nothing of it and the host shows nothing)"},
      {"a target from frame 1 on", R"("PARAM_POSE_SWITCH": 1, "PARAM_POSE_FRAME": 2)",
       R"({"frame": 1, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_TARGET",
           "value": "carrier"})",
       "is empty in frame 0:"},
      {"a Pose Frame beyond the scene",
       R"("PARAM_TARGET": "carrier", "PARAM_POSE_SWITCH": 1, "PARAM_POSE_FRAME": 5.5)", "",
       "frame 0: tag \"box\": Restore Pose (PARAM_POSE_SWITCH) is on in frames 0 to 2 but Pose "
       "Frame (PARAM_POSE_FRAME) is frame 5, which the run never reaches then, so the pose is "
       "never put back (the bench's note: the module reports nothing of it and the host shows "
       "nothing)"},
      {"a Pose Frame passed before the switch is on",
       R"("PARAM_TARGET": "carrier", "PARAM_POSE_FRAME": 1)",
       R"({"frame": 2, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_POSE_SWITCH",
           "value": 1})",
       "is on in frame 2 but Pose Frame (PARAM_POSE_FRAME) is frame 1,"},
      {"a Pose Frame the run reaches",
       R"("PARAM_TARGET": "carrier", "PARAM_POSE_SWITCH": 1, "PARAM_POSE_FRAME": -0.5)", "",
       nullptr},
  };
  for (const Case& c : cases) {
    host::Host h;
    const std::string scene = std::string(R"({"frames": [0, 2],
      "objects": [{"name": "carrier"}, {"name": "box"}],
      "tags": [{"object": "box", "parameters": {)") +
                              c.parameters + R"(}}],
      "events": [
        )" + c.events + "]}";
    const RunResult run = play(h, scene);
    ASSERT_EQ(run.ending, tool::RunEnding::played) << c.what << ": " << run.error;
    if (!c.note) {
      // The text after << is built on failure only, so front() is not called on an empty list.
      EXPECT_TRUE(run.notes.empty()) << c.what << ": " << run.notes.front();
      continue;
    }
    // Exactly one note: a press on a deleted tag must not also be reported as a press that stored
    // nothing.
    ASSERT_EQ(run.notes.size(), 1u) << c.what;
    EXPECT_NE(run.notes[0].find(c.note), std::string::npos) << c.what << ": " << run.notes[0];
  }
}

TEST(Runner, ABadSceneIsOneLineAndNothingPlays) {
  host::Host h;
  // The misspelt name stands on the third line of the text, which is the line the message must
  // give.
  const RunResult run = play(h,
                             "{\n  \"objects\": [{\"name\": \"box\"}],\n"
                             "  \"tags\": [{\"object\": \"box\", \"parameters\": "
                             "{\"PARAM_TARGTE\": null}}]\n}\n");
  EXPECT_EQ(run.ending, tool::RunEnding::bad_scene);
  // The whole message is compared, so the known names and their order count too. A parameter added
  // to the module has to be added here.
  EXPECT_EQ(run.error,
            "scene.json:3: unknown parameter \"PARAM_TARGTE\" (known: PARAM_TARGET, "
            "PARAM_POSE_SWITCH, PARAM_POSE_POSITION, PARAM_POSE_ROTATION, PARAM_POSE_FRAME, "
            "PARAM_CAPTURE_POSE)");
  // The scene is refused before the first frame, so there is no partial record.
  EXPECT_TRUE(run.record.frames.empty());
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Runner, AMissingModuleFileIsNamed) {
  host::Host h;
  const RunResult run =
      tool::run_scene(h, TOLVANE_BINARY_DIR "/none.cdl", tool::default_scene_text(), "x", {});
  EXPECT_EQ(run.ending, tool::RunEnding::no_module);
  EXPECT_NE(run.error.find("none.cdl"), std::string::npos) << run.error;
  // With no module opened there is nothing to end, so even the "end" action that closes the
  // refused ranges above is absent.
  EXPECT_TRUE(run.actions.empty());
}

TEST(Runner, ATrapStopsThePlayAndTheModuleIsStillEnded) {
  host::Host h;
  // The default scene serves here because it presses the capture button, and that press is what
  // reaches the slot the fixture's host table lacks.
  const RunResult run = tool::run_scene(h, FIXTURE_MISSING_SLOT, tool::default_scene_text(),
                                        tool::default_scene_name, {});
  EXPECT_EQ(run.ending, tool::RunEnding::stopped);
  EXPECT_EQ(run.error, "trap: general services slot 77 (+0x134)");
  // The press at frame 40 traps: frames up to 39 are recorded.
  ASSERT_FALSE(run.record.frames.empty());
  // Frame 40 itself is not recorded: its press comes before its evaluation, and a frame is
  // recorded after that.
  EXPECT_EQ(run.record.frames.back().frame, 39);
  ASSERT_FALSE(run.actions.empty());
  // The trap ends the play but not the duty to end the module, so "end" must still be the last
  // action.
  EXPECT_EQ(run.actions.back().name, "end");
}

}  // namespace

namespace {

// The recorded object-frames a run keeps: at the bound a run plays, one
// past it the run is refused with the count and the way out.
TEST(Runner, ARunKeepsAtMostTheBoundOfObjectFrames) {
  // The worked numbers below hold for this bound only, so a change of it stops the test here
  // first.
  ASSERT_EQ(tool::max_recorded_object_frames, 10000000);
  // Frames 0 to 9999 are 10000 frames, and times 1000 objects that is exactly the bound, which is
  // still allowed.
  EXPECT_EQ(tool::recorded_object_frames_error(1000, {0, 9999}), std::nullopt);
  EXPECT_EQ(tool::recorded_object_frames_error(10000000, {7, 7}), std::nullopt);
  // One object more in a single frame is already refused, and the message gives the objects, the
  // frames and their product.
  EXPECT_EQ(tool::recorded_object_frames_error(10000001, {7, 7}),
            "recording 10000001 objects in 1 frame is 10000001 object-frames; a run keeps at "
            "most 10000000 (--frames A:B records fewer)");
  // Starting at -1 makes 10001 frames and 10001000 object-frames, so negative frames must be
  // counted as well.
  EXPECT_TRUE(tool::recorded_object_frames_error(1000, {-1, 9999}));
  // The widest range of a scene times more objects than a file holds.
  EXPECT_TRUE(tool::recorded_object_frames_error(5000000, {INT32_MIN, INT32_MAX}));
}

}  // namespace

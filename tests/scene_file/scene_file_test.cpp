/*
 * Feeds JSON scene text to the scene reader and checks either the SceneDescription that comes back
 * or the exact text of the error. Scenes that must be accepted mostly go through parsed(), which
 * reports a refusal and hands back an empty description. Scenes that must be refused sit in tables
 * whose rows hold the text and the full error expected for it. The tests share one vocabulary,
 * built on first use from the plugin folder under TOLVANE_SOURCE_DIR, and some also read the
 * examples and docs of that tree, so the source folder must be present when they run. No test
 * depends on another having run first.
 */
#include "scene/scene_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

#include "description/Ttolvane.h"
#include "host/resource_files.h"
#include "run/runner.h"

namespace {

using tool::EditKind;
using tool::parse_scene;
using tool::SceneDescription;

// Built on the first call and kept for the whole run, so the returned reference stays valid and
// the plugin folder is read once. If the folder gives no vocabulary, an empty one takes its place
// without a message here; the failure then shows up in the tests that use a parameter or tag type
// name.
const tool::SceneVocabulary& vocabulary() {
  // The module's own description, as its source folder holds it.
  static const tool::SceneVocabulary v =
      tool::folder_vocabulary(std::string(TOLVANE_SOURCE_DIR) + "/plugin", "Ttolvane", "Tolvane")
          .value_or(tool::SceneVocabulary{});
  return v;
}

// Joins the name on without checking that the file exists; the test for unreadable files relies on
// that to get a path to nothing.
std::string example_path(const std::string& name) {
  return std::string(TOLVANE_SOURCE_DIR) + "/examples/" + name;
}

// Opened as binary so that line ends arrive as they are stored, which the byte-for-byte comparison
// with the embedded default scene needs. A file that cannot be opened gives an empty string, not
// an error, so a caller must notice that itself.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// For scenes that must be accepted. It uses EXPECT because gtest's ASSERT macros cannot be used in
// a function that returns a value. After a refusal the caller goes on with an empty description,
// so a test should check sizes before it indexes into the result.
SceneDescription parsed(const std::string& text) {
  tool::Result<SceneDescription> p = parse_scene(text, "scene.json", vocabulary());
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : SceneDescription{};
}

// Scene files give angles in degrees and the model holds radians: 90 in a file is 90 * degree,
// about 1.5708, in the model.
constexpr double degree = std::numbers::pi / 180.0;

// Loads from disk, so this covers the file reading as well as the parser. EXPECT lets the loop go
// on, and one run names every example that fails.
TEST(SceneFile, ExamplesParse) {
  for (const char* name :
       {"default.json", "scaled_target.json", "drag_and_repick.json", "deletion.json"}) {
    const tool::Result<SceneDescription> p =
        tool::load_scene_file(example_path(name), vocabulary());
    EXPECT_TRUE(p) << p.error().text();
  }
}

TEST(SceneFile, TheDocumentedExampleParses) {
  const std::string readme = read_text(example_path("README.md"));
  // The opening fence with its line break is 8 characters long, which is where the 8 in the
  // offsets below comes from.
  const std::size_t start = readme.find("```json\n");
  // Also catches a README that could not be read, since its text is then empty and holds no fence.
  ASSERT_NE(start, std::string::npos);
  // The search starts behind the opening fence, which would otherwise match itself and give an
  // empty scene.
  const std::size_t end = readme.find("```", start + 8);
  const SceneDescription s = parsed(readme.substr(start + 8, end - start - 8));
  EXPECT_EQ(s.objects.size(), 3u);
  // at() throws on an empty list, so a README scene that was refused ends as a test failure and
  // not as a read past the end.
  EXPECT_EQ(s.tags.at(0).parameters.size(), 5u);
  EXPECT_EQ(s.events.size(), 7u);
}

// The bench's reference states each input limit as the constant's name and
// its value.
TEST(SceneFile, TheReferenceStatesTheInputLimits) {
  const std::string readme = read_text(std::string(TOLVANE_SOURCE_DIR) + "/docs/bench.md");
  // Puts a comma before each digit that has a multiple of three digits left, itself included. For
  // 1000000, seven digits, that is at i = 1 and i = 4, giving 1,000,000. The i > 0 test keeps
  // 100000 from starting with a comma.
  auto grouped = [](std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  };
  // The shift drops any remainder, so the expectation first makes sure the limit is a whole number
  // of MiB. 67108864 bytes gives "64 MiB".
  auto mib = [](std::size_t bytes) {
    EXPECT_EQ(bytes % (1u << 20), 0u);
    return std::to_string(bytes >> 20) + " MiB";
  };
  // The values are taken from the constants themselves, so changing a limit without changing the
  // reference fails this test. The unit words are part of the text that is searched for.
  const std::pair<std::string, std::string> stated[] = {
      {"max_scene_bytes", mib(tool::max_scene_bytes)},
      {"max_scene_depth", std::to_string(tool::max_scene_depth) + " levels"},
      {"max_scene_frames", grouped(tool::max_scene_frames) + " frames"},
      {"max_scene_wait_seconds", std::to_string(tool::max_scene_wait_seconds) + " s"},
      {"max_recorded_object_frames", grouped(tool::max_recorded_object_frames) + " object-frames"},
      {"max_resource_file_bytes", mib(host::max_resource_file_bytes)},
      {"max_resource_tokens", grouped(host::max_resource_tokens) + " tokens"},
      {"max_group_depth", std::to_string(host::max_group_depth) + " levels"},
  };
  // Words may wrap at the reference's line breaks.
  std::string flat = readme;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  // unique keeps the first space of each run and moves the rest out of the way, and erase cuts off
  // the leftover tail. A line break followed by an indent thus becomes a single space, as in the
  // phrases searched for.
  flat.erase(
      std::unique(flat.begin(), flat.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
      flat.end());
  for (const auto& [name, value] : stated) {
    // The name must stand in backquotes with the value in brackets right after it, so a number
    // that appears elsewhere in the reference does not satisfy the check.
    EXPECT_NE(flat.find("`" + name + "` (" + value + ")"), std::string::npos)
        << name << " " << value;
  }
}

// Compared byte for byte, so even a changed line end or trailing blank in default.json fails until
// the embedded text matches again.
TEST(SceneFile, EmbeddedDefaultIsTheExampleFile) {
  EXPECT_EQ(tool::default_scene_text(), read_text(example_path("default.json")));
}

TEST(SceneFile, DefaultScenePicksUpCapturesAndReplays) {
  const SceneDescription s = parsed(std::string(tool::default_scene_text()));
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(s.find_object("carrier"), nullptr);
  EXPECT_TRUE(s.find_object("carrier")->animated());
  ASSERT_EQ(s.tags.size(), 1u);
  EXPECT_EQ(s.tags[0].type, "Tolvane");
  // Collecting the kinds into one list lets a single comparison check their number and their
  // order, and gtest prints both lists when they differ.
  std::vector<EditKind> kinds;
  for (const tool::Edit& e : s.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<EditKind>{EditKind::link, EditKind::press_button,
                                          EditKind::set_parameter, EditKind::set_parameter}));
  EXPECT_EQ(s.events[0].parameter.link, "carrier");
  EXPECT_EQ(s.events[1].parameter.id, PARAM_CAPTURE_POSE);
}

// The scene is written in an awkward order on purpose: the child comes before its parent and the
// event at frame 30 comes before those at frame 5. The tag has neither name nor type, so the
// reader has to fill both in.
TEST(SceneFile, ReadsValuesIntoTheModel) {
  const SceneDescription s = parsed(R"({
    "fps": 25, "frames": [-5, 40],
    "objects": [
      {"name": "child", "parent": "root", "rotation": [90, 0, 0], "scale": [2, 2, 2]},
      {"name": "root", "position": [1, 2, 3],
       "keys": [{"frame": 0, "position": [0, 0, 0]}, {"frame": 10, "position": [10, 20, 0], "rotation": [0, 45, 0]}]}
    ],
    "tags": [{"object": "child", "parameters": {
      "PARAM_TARGET": null, "PARAM_POSE_SWITCH": 1, "PARAM_POSE_POSITION": [4, 5, 6],
      "PARAM_POSE_ROTATION": [180, -90, 45], "PARAM_POSE_FRAME": 12.5}}],
    "events": [
      {"frame": 30, "kind": "delete_object", "object": "root"},
      {"frame": 5, "kind": "reparent", "object": "child", "parent": null},
      {"frame": 5, "kind": "move_tag", "tag": "child", "object": "root"}
    ]
  })");
  EXPECT_EQ(s.fps, 25);
  EXPECT_EQ(s.frames.first, -5);
  EXPECT_EQ(s.frames.last, 40);

  // The parent's name is kept as text. "child" has index 0 and "root" index 1, so the
  // parents-first order expected below is 1, 0.
  const tool::ObjectDescription& child = *s.find_object("child");
  EXPECT_EQ(child.parent, "root");
  // Computed in double and then narrowed to float, since the model's vectors hold floats.
  // EXPECT_FLOAT_EQ leaves room for a few rounding steps between the two ways of getting there.
  EXPECT_FLOAT_EQ(child.animation.rotation.x, static_cast<float>(90 * degree));
  EXPECT_FLOAT_EQ(child.animation.scale.y, 2.0f);
  // Parents come before their children, whatever the file order.
  EXPECT_EQ(s.parents_first(), (std::vector<std::size_t>{1, 0}));

  const tool::TagDescription& tag = s.tags[0];
  EXPECT_EQ(tag.name, "child");  // named after its object
  // Parameters stay in the order they are written, so the indexes below follow the text; the size
  // must hold before they are used.
  ASSERT_EQ(tag.parameters.size(), 5u);
  // A null in the file reads as a parameter without a link, which is different from a link with an
  // empty name.
  EXPECT_FALSE(tag.parameters[0].link.has_value());
  EXPECT_EQ(tag.parameters[1].integer, 1);
  EXPECT_EQ(tag.parameters[2].vector.z, 6.0f);
  // 180, -90 and 45 degrees become pi, -pi/2 and pi/4. The position above passes through without
  // conversion.
  EXPECT_FLOAT_EQ(tag.parameters[3].vector.x, static_cast<float>(std::numbers::pi));
  EXPECT_FLOAT_EQ(tag.parameters[3].vector.y, static_cast<float>(-std::numbers::pi / 2));
  EXPECT_FLOAT_EQ(tag.parameters[3].vector.z, static_cast<float>(std::numbers::pi / 4));
  EXPECT_EQ(tag.parameters[4].id, PARAM_POSE_FRAME);
  EXPECT_EQ(tag.parameters[4].real, 12.5);

  // Events by frame; one frame's events in file order.
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].kind, EditKind::reparent);
  // A null parent means the object moves to the top level, and the model keeps that as an empty
  // optional.
  EXPECT_FALSE(s.events[0].parent.has_value());
  EXPECT_EQ(s.events[1].kind, EditKind::move_tag);
  EXPECT_EQ(s.events[2].kind, EditKind::delete_object);
  EXPECT_EQ(s.events[2].line, 12);
}

// Every kind of event written by event_text reads back as the same edit,
// so a list of edits (a soak's shrunk walk) is a scene that run replays.
TEST(SceneFile, WrittenEventsReadBackAsTheSameEdits) {
  // Ends inside the open events array, so the same objects and tags can be followed first by the
  // hand-written events and then by the ones event_text produced.
  const std::string head = R"({"frames": [0, 9],
    "objects": [{"name": "a"}, {"name": "b"}],
    "tags": [{"name": "t", "object": "a"}, {"name": "u", "object": "b"}],
    "events": [)";
  // Covers the three forms of a link (object, tag, null), a whole number, a real, a position and a
  // rotation, then the other kinds of event. The deletion of "b" comes last because an event may
  // not use an object after it is gone.
  const std::string events = R"(
      {"frame": 1, "kind": "set_parameter", "tag": "t", "parameter": "PARAM_TARGET", "value": "b"},
      {"frame": 1, "kind": "set_parameter", "tag": "t", "parameter": "PARAM_TARGET", "value": {"tag": "u"}},
      {"frame": 2, "kind": "set_parameter", "tag": "t", "parameter": "PARAM_TARGET", "value": null},
      {"frame": 2, "kind": "set_parameter", "tag": "t", "parameter": "PARAM_POSE_SWITCH", "value": -1},
      {"frame": 3, "kind": "set_parameter", "tag": "t", "parameter": "PARAM_POSE_FRAME", "value": 2.75},
      {"frame": 3, "kind": "set_parameter", "tag": "t", "parameter": "PARAM_POSE_POSITION", "value": [1.5, -2, 1e-3]},
      {"frame": 4, "kind": "set_parameter", "tag": "t", "parameter": "PARAM_POSE_ROTATION", "value": [15, -90, 0.1]},
      {"frame": 4, "kind": "press_button", "tag": "t", "button": "PARAM_CAPTURE_POSE"},
      {"frame": 5, "kind": "reparent", "object": "a", "parent": "b"},
      {"frame": 5, "kind": "reparent", "object": "a", "parent": null},
      {"frame": 6, "kind": "move_tag", "tag": "t", "object": "b"},
      {"frame": 7, "kind": "delete_object", "object": "b"}
    ]})";
  const SceneDescription read = parsed(head + events);
  std::string written;
  for (const tool::Edit& e : read.events)
    written += (written.empty() ? "" : ",") + tool::event_text(e);
  // The written events are joined by commas without the closing brackets, so those are added here.
  const SceneDescription again = parsed(head + written + "]}");
  // Must hold before the loop, which uses one index for both lists. The events in the text are
  // already in frame order, so sorting does not shift them against each other.
  ASSERT_EQ(again.events.size(), read.events.size());
  for (std::size_t i = 0; i < read.events.size(); ++i) {
    const tool::Edit& a = read.events[i];
    const tool::Edit& b = again.events[i];
    // Adds the event's text to each failure in this round, since the field checks alone would not
    // say which event went wrong.
    SCOPED_TRACE(tool::event_text(a));
    EXPECT_EQ(tool::event_text(b), tool::event_text(a));
    EXPECT_EQ(b.kind, a.kind);
    EXPECT_EQ(b.frame, a.frame);
    EXPECT_EQ(b.tag, a.tag);
    EXPECT_EQ(b.object, a.object);
    EXPECT_EQ(b.parent, a.parent);
    EXPECT_EQ(b.parameter.id, a.parameter.id);
    EXPECT_EQ(b.parameter.link, a.parameter.link);
    EXPECT_EQ(b.parameter.link_to_tag, a.parameter.link_to_tag);
    EXPECT_EQ(b.parameter.integer, a.parameter.integer);
    EXPECT_EQ(b.parameter.real, a.parameter.real);
    // Compares bits, not values, so even the last digit counts. For the rotation this means that
    // the radians written out as degrees and read again must give the same radians, also for 0.1,
    // which has no exact binary form.
    EXPECT_EQ(std::memcmp(&b.parameter.vector, &a.parameter.vector, sizeof(Vector)), 0);
  }
  // Both events say set_parameter in the file. The parameter decides the kind: PARAM_TARGET holds
  // a link and gives EditKind::link, while PARAM_POSE_SWITCH stays a set_parameter.
  EXPECT_EQ(read.events[0].kind, EditKind::link);
  EXPECT_EQ(read.events[3].kind, EditKind::set_parameter);
}

// A chain as deep as the scene is large, children listed first: read and
// ordered parents first without a deeper stack.
TEST(SceneFile, ALongChainOfParentsIsOrderedParentsFirst) {
  constexpr int count = 100000;
  std::string text = "{\"objects\": [";
  // Writes o99999 down to o1, each naming a parent that has not been seen yet; o0, which has none,
  // follows after the loop.
  for (int i = count - 1; i > 0; --i) {
    text += "{\"name\": \"o" + std::to_string(i) + "\", \"parent\": \"o" + std::to_string(i - 1) +
            "\"},";
  }
  text += "{\"name\": \"o0\"}]}";
  const SceneDescription s = parsed(text);
  ASSERT_EQ(s.objects.size(), std::size_t(count));
  // Compares addresses, so the lookup must return the element in the list itself; o0 was written
  // last and is therefore at the back.
  EXPECT_EQ(s.find_object("o0"), &s.objects.back());
  const std::vector<std::size_t> order = s.parents_first();
  ASSERT_EQ(order.size(), std::size_t(count));
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Object i is o(99999 - i), so the order must be the list backwards: 99999 first, which is o0,
    // and 0 last, which is o99999. ASSERT stops at the first wrong place and avoids a flood of
    // failures.
    ASSERT_EQ(order[i], std::size_t(count) - 1 - i);
  }
}

// The first tag links to one that is read after it, so link names can be checked only once the
// whole tag list is known. The tags take the names of their objects, so "a" and "b" each name both
// an object and a tag, and link_to_tag is what tells the two apart.
TEST(SceneFile, ALinkMayNameATagFurtherDown) {
  const SceneDescription s = parsed(R"({
    "objects": [{"name": "a"}, {"name": "b"}],
    "tags": [{"object": "a", "parameters": {"PARAM_TARGET": {"tag": "b"}}}, {"object": "b"}],
    "events": [{"frame": 1, "kind": "set_parameter", "tag": "b", "parameter": "PARAM_TARGET",
                "value": {"tag": "a"}}]
  })");
  ASSERT_EQ(s.tags[0].parameters.size(), 1u);
  EXPECT_EQ(s.tags[0].parameters[0].link, "b");
  EXPECT_TRUE(s.tags[0].parameters[0].link_to_tag);
  EXPECT_EQ(s.events[0].parameter.link, "a");
  EXPECT_TRUE(s.events[0].parameter.link_to_tag);
}

// Position and rotation are interpolated each over the keys that hold them. Rotation has keys at
// 10 and 30 only, so at frame 15 the heading is 90 * 5 / 20 = 22.5, while the position is halfway
// from 10 to 20. Before the first key the first key's value holds, so frame 0 gives 0, 0, 0 and
// not the object's own position 7, 7, 7.
TEST(SceneFile, KeysInterpolateLinearlyAndHold) {
  const SceneDescription s = parsed(R"({"objects": [{"name": "a", "position": [7, 7, 7],
    "keys": [{"frame": 10, "position": [0, 0, 0], "rotation": [0, 0, 0]},
             {"frame": 20, "position": [100, -50, 10]},
             {"frame": 30, "rotation": [90, 0, 0]}]}]})");
  const tool::ObjectDescription& a = s.objects[0];
  // One frame to sample and what is expected there. Frames 0 and 99 lie outside the keys, 20 is a
  // key for position but not for rotation, and 25 is past the last position key while the rotation
  // still moves.
  struct Case {
    double frame;
    Vector position;
    double heading_degrees;
  } cases[] = {{0, {0, 0, 0}, 0},
               {15, {50, -25, 5}, 22.5},
               {20, {100, -50, 10}, 45},
               {25, {100, -50, 10}, 67.5},
               {99, {100, -50, 10}, 90}};
  for (const Case& c : cases) {
    const Matrix m = a.animation.local_at(c.frame);
    EXPECT_FLOAT_EQ(m.off.x, c.position.x) << c.frame;
    EXPECT_FLOAT_EQ(m.off.y, c.position.y) << c.frame;
    EXPECT_FLOAT_EQ(m.off.z, c.position.z) << c.frame;
    // Heading alone turns z to (-sin H, 0, cos H).
    EXPECT_NEAR(m.v3.x, -std::sin(c.heading_degrees * degree), 1e-6) << c.frame;
    // An absolute tolerance, because at frame 99 the heading is 90 degrees and its cosine about
    // 6e-17; a comparison relative to that size would fail on plain rounding.
    EXPECT_NEAR(m.v3.z, std::cos(c.heading_degrees * degree), 1e-6) << c.frame;
  }
}

// One scene that must be refused. The text is a plain C string and so cannot contain a NUL byte;
// scenes that need one are in the table with std::string further down.
struct BadScene {
  // Only labels a failure; the parser does not see it.
  const char* what;
  const char* text;
  // The whole message, compared exactly. It starts with the file name handed to parse_scene and a
  // line counted from 1, so adding a line break to a row's text may change the number expected
  // here.
  const char* error;
};

// Each bad scene names its one problem and the line where it is.
const BadScene bad_scenes[] = {
    // A syntax error is told where the mistake is, not where the parser
    // stopped.
    {"comma left out", "{\n  \"fps\": 30\n  \"objects\": []\n}",
     "scene.json:2: a comma is missing after this line's last item (the next item is on line 3)"},
    {"comma left out in a line", "{\"objects\": [], \"frames\": [0 10]}",
     "scene.json:1: a comma is missing between two items"},
    {"comma after the last member", "{\"objects\": [],\n \"fps\": 30,\n}",
     "scene.json:2: a comma before the closing '}': JSON takes no comma after the last item"},
    {"comma after the last element", "{\"objects\": [\n {\"name\": \"a\"},\n\n ]}",
     "scene.json:2: a comma before the closing ']': JSON takes no comma after the last item"},
    {"colon left out", "{\"objects\"\n []}",
     "scene.json:2: syntax error while parsing object separator - unexpected '['; expected ':'"},
    {"empty", "",
     "scene.json:1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
     "or a literal"},
    {"not an object", "[]", "scene.json:1: a scene must be a JSON object"},
    {"unknown top key", "{\"objects\": [],\n \"object\": []}",
     "scene.json:2: unknown key \"object\" in the scene (known: description, fps, frames, objects, "
     "tags, events)"},
    {"no objects", "{\n\"fps\": 30}", "scene.json:1: the scene has no \"objects\""},
    {"fps text", "{\"objects\": [],\n\"fps\": \"30\"}",
     "scene.json:2: \"fps\" must be a whole number (32-bit), not \"30\""},
    {"fps zero", "{\"objects\": [],\n\"fps\": 0}", "scene.json:2: \"fps\" must be above 0, not 0"},
    {"fps fractional", "{\"objects\": [],\n\"fps\": 29.97}",
     "scene.json:2: \"fps\" must be a whole number, not 29.97: round it to 30"},
    {"fps zero, Windows line ends", "{\r\n\"objects\": [],\r\n\"fps\": 0}",
     "scene.json:3: \"fps\" must be above 0, not 0"},
    {"syntax, Windows line ends", "{\r\n\"objects\": [],\r\n\"fps\": 0,}",
     "scene.json:3: a comma before the closing '}': JSON takes no comma after the last item"},
    {"frame not whole", "{\"objects\": [],\n\"frames\": [0, 1.5]}",
     "scene.json:2: \"frames\" must be a whole number (32-bit), not 1.5"},
    {"frames reversed", "{\"objects\": [],\n\"frames\": [10, 5]}",
     "scene.json:2: \"frames\" must not end before they start"},
    {"object without name", "{\"objects\": [\n  {\"parent\": null}]}",
     "scene.json:2: an object has no \"name\""},
    {"duplicate object", "{\"objects\": [\n {\"name\": \"a\"},\n {\"name\": \"a\"}]}",
     "scene.json:3: duplicate object name \"a\" (first at line 2)"},
    {"duplicate key", "{\"objects\": [\n {\"name\": \"a\",\n  \"name\": \"b\"}]}",
     "scene.json:3: duplicate key \"name\" (first at line 2)"},
    // The first key given twice in the text, whichever object closes first.
    {"duplicate key inside", "{\"a\": {\"x\": 1,\n \"x\": 2},\n \"a\": 3}",
     "scene.json:2: duplicate key \"x\" (first at line 1)"},
    {"duplicate key before an object", "{\"a\": 1,\n \"a\": 2,\n \"b\": {\"x\": 1,\n \"x\": 1}}",
     "scene.json:2: duplicate key \"a\" (first at line 1)"},
    {"key three times", "{\"k\": 1,\n \"k\": 2,\n \"k\": 3, \"objects\": []}",
     "scene.json:2: duplicate key \"k\" (first at line 1)"},
    {"misspelt key", "{\"objects\": [{\"name\": \"a\",\n \"positon\": [0, 0, 0]}]}",
     "scene.json:2: unknown key \"positon\" in an object (known: name, parent, position, rotation, "
     "scale, keys)"},
    // An unknown name gets the nearest known one, or the known ones.
    {"unknown parent",
     "{\"objects\": [{\"name\": \"box\"}, {\"name\": \"lid\",\n \"parent\": \"bx\"}]}",
     "scene.json:2: unknown object \"bx\" (did you mean \"box\"?)"},
    {"misspelt object",
     "{\"objects\": [{\"name\": \"carrier\"}, {\"name\": \"box\"}], \"events\": [{\"frame\": 1,\n"
     " \"kind\": \"delete_object\", \"object\": \"carier\"}]}",
     "scene.json:2: unknown object \"carier\" (did you mean \"carrier\"?)"},
    {"object far from any",
     "{\"objects\": [{\"name\": \"carrier\"}, {\"name\": \"box\"}], \"events\": [{\"frame\": 1,\n"
     " \"kind\": \"delete_object\", \"object\": \"hnad\"}]}",
     "scene.json:2: unknown object \"hnad\" (known: \"carrier\", \"box\")"},
    {"object among many",
     "{\"objects\": [{\"name\": \"o1\"}, {\"name\": \"o2\"}, {\"name\": \"o3\"}, {\"name\": "
     "\"o4\"}, {\"name\": \"o5\"}, {\"name\": \"o6\"}, {\"name\": \"o7\"}, {\"name\": \"o8\"}, "
     "{\"name\": \"o9\"}],\n \"tags\": [{\"object\": \"object one\"}]}",
     "scene.json:2: unknown object \"object one\" (known: \"o1\", \"o2\", \"o3\", \"o4\", \"o5\", "
     "\"o6\", \"o7\", \"o8\" and 1 more)"},
    {"parent cycle",
     "{\"objects\": [\n {\"name\": \"a\", \"parent\": \"c\"},\n {\"name\": \"b\", \"parent\": "
     "\"a\"},\n {\"name\": \"c\", \"parent\": \"b\"}]}",
     "scene.json:2: parent cycle: \"a\" -> \"c\" -> \"b\" -> \"a\""},
    {"chain into a cycle",
     "{\"objects\": [\n {\"name\": \"x\", \"parent\": \"b\"},\n {\"name\": \"b\", \"parent\": "
     "\"c\"},\n {\"name\": \"c\", \"parent\": \"b\"}]}",
     "scene.json:3: parent cycle: \"b\" -> \"c\" -> \"b\""},
    {"own parent", "{\"objects\": [{\"name\": \"a\",\n \"parent\": \"a\"}]}",
     "scene.json:2: parent cycle: \"a\" -> \"a\""},
    {"short vector", "{\"objects\": [{\"name\": \"a\",\n \"position\": [1, 2]}]}",
     "scene.json:2: \"position\" must be [x, y, z]: three numbers"},
    {"keys out of order",
     "{\"objects\": [{\"name\": \"a\", \"keys\": [\n {\"frame\": 10, \"position\": [0, 0, 0]},\n "
     "{\"frame\": 10, \"scale\": [1, 1, 1]}]}]}",
     "scene.json:3: key frame 10 is not after the previous key's frame 10"},
    {"empty key", "{\"objects\": [{\"name\": \"a\", \"keys\": [\n {\"frame\": 1}]}]}",
     "scene.json:2: a key needs \"position\", \"rotation\" or \"scale\""},
    {"tag on unknown object", "{\"objects\": [],\n \"tags\": [{\n \"object\": \"x\"}]}",
     "scene.json:3: unknown object \"x\" (the scene has no objects)"},
    {"unknown tag type",
     "{\"objects\": [{\"name\": \"a\"}],\n \"tags\": [{\"object\": \"a\",\n \"type\": \"Other\"}]}",
     "scene.json:3: unknown tag type \"Other\" (known: Tolvane)"},
    {"duplicate tag",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [\n {\"object\": \"a\"},\n {\"object\": "
     "\"a\"}]}",
     "scene.json:3: duplicate tag name \"a\" (first at line 2); give the tag a \"name\""},
    {"unknown parameter",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\", \"parameters\": {\n "
     "\"PARAM_TARGETS\": null}}]}",
     "scene.json:2: unknown parameter \"PARAM_TARGETS\" (known: PARAM_TARGET, PARAM_POSE_SWITCH, "
     "PARAM_POSE_POSITION, PARAM_POSE_ROTATION, PARAM_POSE_FRAME, PARAM_CAPTURE_POSE)"},
    {"switch not whole",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\", \"parameters\": {\n "
     "\"PARAM_POSE_SWITCH\": 1.5}}]}",
     "scene.json:2: \"PARAM_POSE_SWITCH\" must be a whole number"},
    {"link to unknown object",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\", \"parameters\": {\n "
     "\"PARAM_TARGET\": \"b\"}}]}",
     "scene.json:2: unknown object \"b\" (did you mean \"a\"?)"},
    {"link to unknown tag",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\", \"parameters\": {\n "
     "\"PARAM_TARGET\": {\"tag\": \"b\"}}}]}",
     "scene.json:2: unknown tag \"b\" (did you mean \"a\"?)"},
    {"link to something else",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\", \"parameters\": {\n "
     "\"PARAM_TARGET\": {\"object\": \"a\"}}}]}",
     "scene.json:2: \"PARAM_TARGET\" must be an object's name, {\"tag\": a tag's name} or null"},
    {"rotation not a vector",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\", \"parameters\": {\n "
     "\"PARAM_POSE_ROTATION\": 90}}]}",
     "scene.json:2: \"PARAM_POSE_ROTATION\" must be [heading, pitch, bank] in degrees"},
    {"button in parameters",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\", \"parameters\": {\n "
     "\"PARAM_CAPTURE_POSE\": 1}}]}",
     "scene.json:2: \"PARAM_CAPTURE_POSE\" is a button: press it with a press_button event"},
    {"unknown event kind",
     "{\"objects\": [{\"name\": \"a\"}], \"events\": [{\"frame\": 1,\n \"kind\": \"explode\"}]}",
     "scene.json:2: unknown event kind \"explode\" (known: set_parameter, press_button, reparent, "
     "delete_object, move_tag)"},
    {"event without kind", "{\"objects\": [], \"events\": [\n{\"frame\": 1}]}",
     "scene.json:2: an event has no \"kind\""},
    {"event outside the frames",
     "{\"objects\": [{\"name\": \"a\"}], \"frames\": [0, 10], \"events\": [\n {\"frame\": 11, "
     "\"kind\": \"delete_object\", \"object\": \"a\"}]}",
     "scene.json:2: event frame 11 is outside the frames 0:10"},
    {"key of another kind",
     "{\"objects\": [{\"name\": \"a\"}], \"events\": [{\"frame\": 1, \"kind\": \"delete_object\", "
     "\"object\": \"a\",\n \"parent\": null}]}",
     "scene.json:2: unknown key \"parent\" in a delete_object event (known: frame, kind, object)"},
    {"event on unknown tag",
     "{\"objects\": [{\"name\": \"a\"}], \"events\": [{\"frame\": 1, \"kind\": \"press_button\",\n "
     "\"tag\": \"t\", \"button\": \"PARAM_CAPTURE_POSE\"}]}",
     "scene.json:2: unknown tag \"t\" (the scene has no tags)"},
    {"press a value",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\"}], \"events\": [{\"frame\": "
     "1, \"kind\": \"press_button\", \"tag\": \"a\",\n \"button\": \"PARAM_POSE_FRAME\"}]}",
     "scene.json:2: \"PARAM_POSE_FRAME\" is not a button"},
    {"set a button",
     "{\"objects\": [{\"name\": \"a\"}], \"tags\": [{\"object\": \"a\"}], \"events\": [{\"frame\": "
     "1, \"kind\": \"set_parameter\", \"tag\": \"a\",\n \"parameter\": \"PARAM_CAPTURE_POSE\", "
     "\"value\": 1}]}",
     "scene.json:2: \"PARAM_CAPTURE_POSE\" is a button: press it with a press_button event"},
    {"drag under itself",
     "{\"objects\": [{\"name\": \"a\"}], \"events\": [{\"frame\": 1, \"kind\": \"reparent\", "
     "\"object\": \"a\",\n \"parent\": \"a\"}]}",
     "scene.json:2: an object cannot be its own parent"},
    // Events count in frame order, not file order.
    {"object used after its deletion",
     "{\"objects\": [{\"name\": \"a\"}, {\"name\": \"b\"}], \"events\": [\n {\"frame\": 9, "
     "\"kind\": \"reparent\", \"object\": \"b\",\n \"parent\": \"a\"},\n {\"frame\": 3, \"kind\": "
     "\"delete_object\", \"object\": \"a\"}]}",
     "scene.json:3: object \"a\" is deleted at frame 3 (line 4)"},
    {"tag gone with its object",
     "{\"objects\": [{\"name\": \"a\"}, {\"name\": \"b\"}], \"tags\": [{\"name\": \"t\", "
     "\"object\": \"a\"}], \"events\": [\n {\"frame\": 2, \"kind\": \"delete_object\", \"object\": "
     "\"a\"},\n {\"frame\": 2, \"kind\": \"move_tag\", \"object\": \"b\",\n \"tag\": \"t\"}]}",
     "scene.json:4: tag \"t\" is deleted with object \"a\" at frame 2 (line 2)"},
};

TEST(SceneFile, BadScenesGiveFileLineAndProblem) {
  for (const BadScene& bad : bad_scenes) {
    const tool::Result<SceneDescription> p = parse_scene(bad.text, "scene.json", vocabulary());
    // ASSERT, because there is no error to read from a scene that was accepted.
    ASSERT_FALSE(p) << bad.what;
    EXPECT_EQ(p.error().text(), bad.error) << bad.what;
  }
}

// Hostile scenes: each is refused with its line, nothing aborts, nothing
// recurses on the input's depth.
TEST(SceneFile, HostileScenesAreRefusedWithTheirLine) {
  const struct {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"number out of range",
       "{\"fps\": 30,\n \"objects\": [{\"name\": \"a\", \"position\": [1e400, 0, 0]}]}",
       "scene.json:2: number overflow parsing '1e400'"},
      {"deep arrays",
       "{\"objects\": [],\n \"description\": " + std::string(8000, '[') + std::string(8000, ']') +
           "}",
       "scene.json:2: arrays and objects nested deeper than 64 levels"},
      {"deep objects",
       "{\"objects\": [],\n\"x\": " +
           [] {
             std::string t;
             // Each round opens one more object, with a number innermost and the same count of
             // closing braces after it. The text is well formed, so its depth is the one thing to
             // refuse.
             for (int i = 0; i < 5000; ++i) t += "{\"a\": ";
             return t + "1" + std::string(5000, '}');
           }() +
           "}",
       "scene.json:2: arrays and objects nested deeper than 64 levels"},
      {"too many frames", "{\"frames\": [0, 2000000000],\n \"objects\": []}",
       "scene.json:1: \"frames\" span 2000000001 frames; a scene has at most 1000000"},
      {"the widest frames", "{\"frames\": [-2147483648, 2147483647], \"objects\": []}",
       "scene.json:1: \"frames\" span 4294967296 frames; a scene has at most 1000000"},
      {"a NUL after the scene", std::string("{\"objects\": []}\n\n") + '\0' + " not JSON {[",
       "scene.json:3: a NUL byte (byte 18): a scene is text"},
      {"a NUL inside a text", std::string("{\"objects\": [{\"name\": \"a") + '\0' + "b\"}]}",
       "scene.json:1: a NUL byte (byte 25): a scene is text"},
      // Read in time proportional to the members: a reader that looks each
      // key up among the ones before takes over ten minutes.
      {"an object of 1,000,000 members",
       "{\"objects\": [],\n \"x\": {" +
           [] {
             std::string t;
             // The keys k0 to k999999 all differ, so no duplicate ends the reading early. The
             // expected error is about "x" itself, the key that holds them.
             for (int i = 0; i < 1000000; ++i)
               t += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
             return t;
           }() +
           "}}",
       "scene.json:2: unknown key \"x\" in the scene (known: description, fps, frames, objects, "
       "tags, events)"},
      {"text after the scene", "{\"objects\": []}\n{\"objects\": []}",
       "scene.json:2: syntax error while parsing value - unexpected '{'; expected end of input"},
  };
  for (const auto& c : cases) {
    const tool::Result<SceneDescription> p = parse_scene(c.text, "scene.json", vocabulary());
    ASSERT_FALSE(p) << c.what;
    // Besides the text, this relies on the call coming back at all: a crash or an endless read
    // would end the run here.
    EXPECT_EQ(p.error().text(), c.error) << c.what;
  }
  // Brackets inside strings do not count toward the depth.
  parsed("{\"description\": \"" + std::string(100, '[') + "\", \"objects\": []}");
}

#if !defined(_WIN32)
// The device gives zero bytes without end, so the reader has to count while it reads and cannot
// wait for the end of the file. The size error comes from reading alone, before any parsing, so it
// carries no line and does not mention the NUL bytes. Windows has no such path.
TEST(SceneFile, AFileThatNeverEndsIsReadUpToTheLimit) {
  const tool::Result<std::string> text = tool::read_scene_text("/dev/zero");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "/dev/zero: larger than 64 MiB, the limit of a scene file");
}
#endif

// Both events at frame 1 count in file order, so the move must stand before the deletion; the
// other way round the tag would go with its object, as in the "tag gone with its object" row. The
// tag keeps the name "a" after that object is gone. The check is the expectation inside parsed().
TEST(SceneFile, MovedTagSurvivesItsFirstObject) {
  // The tag left "a" before "a" was deleted, so pressing it later is fine.
  parsed(R"({"objects": [{"name": "a"}, {"name": "b"}], "tags": [{"object": "a"}], "events": [
    {"frame": 1, "kind": "move_tag", "tag": "a", "object": "b"},
    {"frame": 1, "kind": "delete_object", "object": "a"},
    {"frame": 2, "kind": "press_button", "tag": "a", "button": "PARAM_CAPTURE_POSE"}]})");
}

TEST(SceneFile, TheCallerNamesTheParameters) {
  // Two tag types and one real parameter, GAIN, with id 7. None of these names belong to the
  // plugin, so the scene can be accepted only if the reader takes them from the vocabulary it is
  // given.
  const tool::SceneVocabulary custom{{"Alpha", "Beta"}, {{"GAIN", 7, tool::ParameterType::real}}};
  const char* text = R"({"objects": [{"name": "a"}],
    "tags": [{"object": "a", "type": "Beta", "parameters": {"GAIN": 0.5}}]})";
  const tool::Result<SceneDescription> p = parse_scene(text, "s.json", custom);
  ASSERT_TRUE(p) << p.error().text();
  // The id comes from the vocabulary; the scene gives just the name.
  EXPECT_EQ(p->tags[0].parameters[0].id, 7);
  // With more than one tag type a tag must say which.
  const tool::Result<SceneDescription> untyped = parse_scene(R"({"objects": [{"name": "a"}],
    "tags": [{"object": "a"}]})",
                                                             "s.json", custom);
  // With the plugin's single type the reader fills in a missing type, as the other tests here rely
  // on; with Alpha and Beta there is no one choice to fill in. The tag stands on the second line
  // of the text, hence the 2 in the error.
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().text(), "s.json:2: a tag has no \"type\"");
}

TEST(SceneFile, UnreadableFileIsNamedWithoutALine) {
  const std::string path = example_path("no-such-scene.json");
  const tool::Result<SceneDescription> p = tool::load_scene_file(path, vocabulary());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().line, 0);
  // rfind with position 0 can match only at the start, so this checks a prefix. The reason after
  // it comes from the system and is left open.
  EXPECT_EQ(p.error().text().rfind(path + ": cannot read the file: ", 0), 0u) << p.error().text();

  // A Windows path where paths take only '/': the error says so.
  const tool::Result<SceneDescription> windows =
      tool::load_scene_file("scenes\\cup.json", vocabulary());
  ASSERT_FALSE(windows);
#if defined(_WIN32)
  // Here a backslash does separate folders, so the file is simply missing and the hint about
  // slashes would mislead.
  EXPECT_EQ(windows.error().text().find("paths use"), std::string::npos) << windows.error().text();
#else
  // Elsewhere a backslash is an ordinary character in a file name, so the whole string is looked
  // up as one name. The system's reason stays in the message and the hint follows it in brackets.
  EXPECT_EQ(windows.error().text(),
            "scenes\\cup.json: cannot read the file: No such file or directory (paths use / here, "
            "not \\)");
#endif
}

}  // namespace

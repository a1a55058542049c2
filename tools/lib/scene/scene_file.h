// Scene files of the bench: objects with their hierarchy, placement and
// linear keys, tags with parameters named by description symbols, and timed
// events. A scene is read from JSON text; a bad scene gives one error that
// names the file and the line, and no scene.
//
// Angles are degrees in the file and radians in the model. Placements are
// local, relative to the object's parent, as the host keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "abi/types.h"
#include "host/result.h"
#include "host/scene.h"
#include "scene/edit.h"

namespace tool {

using host::Error;
using host::Result;

// A parameter that tags may name: its description symbol and id.
// What a scene file gives for a parameter of the type: "a whole number",
// "[x, y, z]", ...
std::string_view parameter_value_text(ParameterType type);

struct ParameterInfo {
  std::string symbol;
  std::int32_t id = 0;
  ParameterType type = ParameterType::integer;
};

// What a scene may name: tag types and parameters. The runner passes what
// the loaded module describes, so the format knows no tag of its own.
struct SceneVocabulary {
  std::vector<std::string> tag_types;
  std::vector<ParameterInfo> parameters;
};

struct ObjectDescription {
  std::string name;
  std::optional<std::string> parent;  // none: top level
  // The static placement and the keys (at whole frames), as the host
  // animates them.
  host::Animation animation;
  int line = 0;  // where the object starts in the file

  bool animated() const;
};

struct TagDescription {
  std::string name;                        // how events name the tag; defaults to its object's name
  std::string type;                        // one of the vocabulary's tag types
  std::string object;                      // the object that carries it at the start
  std::vector<ParameterValue> parameters;  // in file order
  int line = 0;
};

// An event as one line of a scene file's "events": the JSON object that
// parse_scene reads back as `e` (an advance has no event; nothing).
std::string event_text(const Edit& e);

struct FrameRange {
  std::int32_t first = 0;
  std::int32_t last = 90;
};

// "first:last", as the command line takes a range.
std::string frame_range_text(const FrameRange& range);

struct SceneDescription {
  std::string file;
  std::string description;
  std::int32_t fps = 30;
  FrameRange frames;
  // In file order (the scene order); they come in through add_object and
  // add_tag, which keep them findable by name.
  std::vector<ObjectDescription> objects;
  std::vector<TagDescription> tags;
  std::vector<Edit> events;  // by frame, file order within a frame

  void add_object(ObjectDescription o);
  void add_tag(TagDescription t);
  // The first object or tag of the name, or null.
  const ObjectDescription* find_object(std::string_view name) const;
  const TagDescription* find_tag(std::string_view name) const;
  // Indices into `objects`, every parent before its children.
  std::vector<std::size_t> parents_first() const;

 private:
  // Looked up by any text of a name, without making a string of it.
  NameTable<std::size_t> object_index_, tag_index_;
};

// The scene, or its first error: the file, the line (0 when the file cannot
// be read) and what is wrong. `file_name` names the text in errors and in the
// scene.
Result<SceneDescription> parse_scene(std::string_view text, std::string_view file_name,
                                     const SceneVocabulary& vocabulary);
Result<SceneDescription> load_scene_file(const std::string& path,
                                         const SceneVocabulary& vocabulary);
// The text of a scene file, or why it cannot be read.
// Scene files above `max_scene_bytes` are refused (a device or a stream
// that never ends is read up to the limit); arrays and objects may nest
// `max_scene_depth` levels deep. A scene that is not a regular file (a
// FIFO, a pipe, a terminal) is refused when no byte comes for
// `max_scene_wait_seconds`, and a FIFO that no writer opens within that
// time gives nothing.
Result<std::string> read_scene_text(const std::string& path);
inline constexpr std::size_t max_scene_bytes = std::size_t{64} << 20;
inline constexpr int max_scene_wait_seconds = 10;
// How deep a scene's arrays and objects may nest: far more than the format
// uses, and little enough that nothing that walks the values runs out of
// stack.
inline constexpr int max_scene_depth = 64;
// The most frames a scene may span: a run keeps every recorded frame.
inline constexpr std::int64_t max_scene_frames = 1000000;

// Three numbers of a file as the model holds them: 32-bit floats, angles
// converted from degrees to radians.
Vector file_vector(const double (&v)[3], bool degrees);

// The scene that runs when none is given; the same text as
// examples/default.json. It is made for Tolvane's tag and defined with the
// tag's profile (profile/default_scene.cpp).
std::string_view default_scene_text();
inline constexpr std::string_view default_scene_name = "(default scene)";

}  // namespace tool

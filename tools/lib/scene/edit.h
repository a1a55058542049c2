// The edits of a scene: what a scene file's events and a soak's steps do to
// a document, as one type, applied by one function.
//
// An edit names the objects and tags it acts on as the scene names them, so
// a list of edits is a scene file's events (scene_file.h writes and reads
// them) as well as a soak's walk, and `run` replays a walk that a soak
// wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "abi/types.h"
#include "host/host.h"

namespace tool {

// How a parameter's value is written in a scene file, and what it holds.
enum class ParameterType {
  link,     // an object name, {"tag": a tag name}, or null for no link
  integer,  // a whole number
  real,     // a number
  vector,   // [x, y, z]
  angles,   // [heading, pitch, bank] in degrees; held in radians
  button,   // pressed by an event, never set
};

struct ParameterValue {
  std::string symbol;
  std::int32_t id = 0;
  ParameterType type = ParameterType::integer;
  std::optional<std::string> link;  // link: the object's name; none clears it
  bool link_to_tag = false;         // link: `link` names a tag, not an object
  std::int32_t integer = 0;         // integer
  double real = 0.0;                // real
  Vector vector{};                  // vector; angles in radians
  std::array<double, 3> numbers{};  // vector: as the file writes them (angles in degrees)
};

enum class EditKind {
  advance,        // evaluate the document, then go to the next frame
  link,           // tag, parameter (a link): to an object, a tag or none
  set_parameter,  // tag, parameter (any other value)
  press_button,   // tag, parameter (a button)
  reparent,       // object, parent (none: to the top level), as a user drags it
  move_tag,       // tag, object (its new carrier)
  delete_object,  // object, with its children and tags
};

struct EditKindInfo {
  EditKind kind;
  std::string_view name;   // as the outputs name it
  std::string_view event;  // the "kind" of a scene file's event; empty: none
  std::string_view description;
  int weight;  // how often a soak step is one, out of 100
};

// Every kind of edit, in the order of EditKind.
inline constexpr EditKindInfo edit_kinds[] = {
    {EditKind::advance, "pass", "", "evaluate the document, then go to the next frame", 36},
    {EditKind::link, "link", "set_parameter", "link a tag to an object or a tag, or clear it", 18},
    {EditKind::set_parameter, "set_parameter", "set_parameter", "set a parameter of a tag", 18},
    {EditKind::press_button, "press_button", "press_button", "press a button of a tag", 8},
    {EditKind::reparent, "reparent", "reparent",
     "drag an object under another one or to the top level", 10},
    {EditKind::move_tag, "move_tag", "move_tag", "move a tag onto another object", 8},
    {EditKind::delete_object, "delete_object", "delete_object",
     "delete an object with its children (while more than\n"
     "                   three quarters of the objects live)",
     2},
};
inline constexpr std::size_t edit_kind_count = std::size(edit_kinds);

constexpr const EditKindInfo& edit_info(EditKind kind) {
  return edit_kinds[static_cast<std::size_t>(kind)];
}

constexpr bool edit_kinds_in_order() {
  for (std::size_t i = 0; i < edit_kind_count; ++i) {
    if (static_cast<std::size_t>(edit_kinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(edit_kinds_in_order(), "edit_kinds lists every EditKind in its order");

// One edit. A scene's edits happen at the start of their frame, before that
// frame's evaluation, in file order.
struct Edit {
  EditKind kind = EditKind::advance;
  std::int32_t frame = 0;  // a scene file's event: the frame it happens at
  std::string tag;
  std::string object;
  std::optional<std::string> parent;
  ParameterValue parameter;
  int line = 0;  // a scene file's event: where it starts in the file
};

// A scene's document built in a Host, as edits reach it: the objects in
// scene order, the tags in file order, both by name, and the frame the
// document stands at.
// Hashes a name given as any text, so a table keyed by names is searched
// without making a string of the text.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};
template <typename T>
using NameTable = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

struct BuiltScene {
  HostDocument* document = nullptr;
  std::vector<HostObject*> objects;
  std::vector<HostNode*> tags;
  NameTable<HostObject*> object_named;
  NameTable<HostNode*> tag_named;
  std::unordered_map<const HostNode*, std::int32_t> plugin_of;  // tag -> its plug-in id
  // The objects with keys, in scene order: the only ones a frame moves.
  std::vector<HostObject*> animated;

  std::int32_t frame = 0;
  // An advance from this frame evaluates it and stays (the scene's end).
  std::optional<std::int32_t> last_frame;
  // Called after each evaluation pass of an advance, with its frame and
  // whether the pass completed, before the document goes to the next frame.
  std::function<void(std::int32_t frame, bool completed)> after_pass;
};

struct EditOutcome {
  bool stopped = false;  // the host stopped the run
  // Why the edit did not happen (an object deleted with its parent, a move
  // into the object's own subtree); empty when it did.
  std::vector<std::string> not_done;
  HostObject* moved_from = nullptr;  // move_tag: the tag's carrier before
  // advance: the frame the document went to and the frame a module reads
  // there (they differ where the document's time cannot carry the frame).
  std::optional<std::pair<std::int32_t, std::int32_t>> went_to;
};

// Puts the document at `frame` and gives each live animated object its
// local matrix there, as the next pass will. Returns the frame a module
// reads.
std::int32_t go_to_frame(host::Host& h, BuiltScene& scene, std::int32_t frame);

// Applies `e` to the scene in `h`. While the host's journal runs, every
// entry made while it applies (the bench's own changes and the module's
// within it) names the edit, as edit_name gives it.
EditOutcome apply_edit(host::Host& h, BuiltScene& scene, const Edit& e);

// How the journal names an edit: "advance from frame 3", "set Pose Frame"
// (a parameter by its description's label, or its symbol), "press Capture
// Pose", "link Target", "re-parent \"Cube\"", "move tag \"Tag\"", "delete
// object \"Cube\"".
std::string edit_name(const host::Host& h, const BuiltScene& scene, const Edit& e);

// Sets a parameter of the file in a container; a link names `link` (an
// object or a tag).
void set_parameter(host::Container& c, const ParameterValue& p, HostNode* link);

// The plug-in id a tag type registers, and the id of a parameter in its
// description: two 32-bit ids that meet in a press, with types of their own
// so that one cannot stand for the other.
struct PluginId {
  std::int32_t value = 0;
};
struct ParameterId {
  std::int32_t value = 0;
};

// A press of the button `button` of a tag of the plug-in `plugin`: through
// the tag's registered description when it declares the button, otherwise
// the same command message by hand (a module without a description).
// Nothing when the run stopped.
std::optional<std::int32_t> press_tag_button(host::Host& h, HostNode* tag, PluginId plugin,
                                             ParameterId button);

}  // namespace tool

// What a run of a scene produces, as plain data: every object's parent and
// world matrix at every frame, and the events the run saw. The runner fills
// it; the text table, the machine-readable output and the report read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/types.h"
#include "scene/placement.h"

namespace tool {

struct ObjectState {
  std::string name;
  std::optional<std::string> parent;  // none: top level
  Matrix world{};
};

// The live objects after the frame's evaluation.
struct FrameRecord {
  std::int32_t frame = 0;
  std::vector<ObjectState> objects{};
};

enum class RunEventType {
  parent_changed,     // object, old_parent, new_parent, source, before, after
  pose_applied,       // object, tag, after: the world matrix it was given
  pose_captured,      // object, tag, position, rotation: what the tag stored
  object_deleted,     // object, before: its world matrix when it went
  tag_moved,          // tag, object: its new carrier, from_object: the old one
  link_changed,       // tag, object: its carrier, parameter, value: the linked name or "none"
  parameter_changed,  // tag, object: its carrier, parameter, value as text
};

// The event's type as the machine-readable output names it.
std::string_view event_type_name(RunEventType type);

// Who moved an object to another parent.
enum class ChangeSource {
  evaluation,  // a tag, during the evaluation pass
  user,        // an event of the scene
};

struct RunEvent {
  RunEventType type = RunEventType::parent_changed;
  std::int32_t frame = 0;
  std::string object{};
  std::string tag{};  // the tag that applied or captured a pose
  std::optional<std::string> old_parent{};
  std::optional<std::string> new_parent{};
  ChangeSource source = ChangeSource::evaluation;
  Matrix before{};            // world matrix just before the change
  Matrix after{};             // world matrix just after it; for a pose, the pose
  Vector position{};          // captured position
  Vector rotation{};          // captured heading, pitch, bank in radians
  std::string from_object{};  // a tag's carrier before it moved
  std::string parameter{};    // the symbol of a changed parameter
  std::string value{};        // its new value as text

  // Where the event is drawn: the world position of its object.
  Vector at() const;

  // For a change of parent: placement_jump(before, after), the largest
  // difference of the world matrix's twelve components. A tag keeps it at
  // zero to float precision.
  double jump() const;
  // The same as far as the 32-bit matrices can tell it: what is printed.
  MeasuredJump measured_jump() const;
};

struct ActionRecord {
  std::string name;                    // "load", "message 1", "start", "end"
  std::optional<std::int32_t> result;  // none: the run stopped in it
};

// How the run ended, as the command reports it.
enum class RunOutcome {
  played,   // every frame was played
  stopped,  // the host stopped the run
  refused,  // the module refused to load or start, or has no tag type for the scene
};

std::string_view outcome_name(RunOutcome outcome);

// Everything the run command prints besides the frames and the events.
struct RunLog {
  std::string module;  // the module file
  std::vector<ActionRecord> actions;
  std::vector<std::string> console;   // the host console's lines
  std::vector<std::string> notes;     // events that could not happen, frames not carried
  std::vector<std::string> findings;  // the host's findings, one line each
  // The frame during which each finding first came, where one did (not in
  // the machine-readable output; the report shows the finding there).
  std::vector<std::optional<std::int32_t>> finding_frames;
  // The loads of the module's icon, resources or descriptions that gave it
  // nothing, each with its reason.
  std::vector<std::string> failed_loads;
  std::vector<std::string> trace;  // the host calls, when traced
  bool traced = false;
  RunOutcome outcome = RunOutcome::played;
  std::string error;  // why the run stopped or was refused
  std::optional<std::pair<std::int32_t, std::int32_t>> recorded;  // --frames, when given
  int exit_status = 0;
};

struct RunRecord {
  std::string scene;  // the scene's file name
  std::int32_t fps = 30;
  // The scene's objects in scene order; objects of the frames follow it.
  std::vector<std::string> object_names;
  std::vector<FrameRecord> frames;  // in frame order
  std::vector<RunEvent> events;     // in the order they happened
  RunLog log;

  // A frame's objects in the order of object_names; names not in it last.
  std::vector<const ObjectState*> in_scene_order(const FrameRecord& frame) const;
};

// "none" for the top level, else the name.
std::string parent_text(const std::optional<std::string>& parent);

// One line for a change of parent with its jump_text, e.g.
//   frame 20  box: none -> carrier (tag), jump 0
std::string parent_change_line(const RunEvent& event);

// One line for a deletion, a tag move or a parameter change, e.g.
//   frame 12  lid: deleted
//   frame 30  tag grab: moved from box to cup
//   frame 40  tag grab on box: LINK_SYMBOL -> lid
std::string scene_event_line(const RunEvent& event);

// One line for a pose put back or captured, e.g.
//   frame 40  box: pose captured by tag grab: position (1.000, 2.000, 3.000),
//   rotation (30.00, 0.00, 0.00) degrees
//   frame 75  box: pose put back by tag grab
std::string pose_line(const RunEvent& event);

// The per-frame table: frame, object, parent, world position, rotation in
// degrees (heading, pitch, bank), and the row's events: a change of parent
// with the jump of the world placement, a pose put back or captured.
std::string frame_table(const RunRecord& record);

// Numbers as the tool prints them: the shortest text that reads back as
// the same value.
std::string number_text(float value);
std::string number_text(double value);

}  // namespace tool

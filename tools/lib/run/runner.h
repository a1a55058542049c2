// Plays a scene file with a module in the simulated host, as `run` does:
// one Host and one Session (load, message 1, start), a document with the
// scene's frame rate, the objects parents first with their local
// placements and keys, the tags created through the plug-in registry with
// their parameters, then frame by frame: the time, the events of the frame,
// the evaluation pass. After the last frame the module is ended, which
// releases the tag instances and runs the host's end checks.
//
// What the run saw goes into a RunRecord: every object's parent and world
// matrix after each frame, each change of parent with the world matrix just
// before and just after it, each pose put back and each pose captured. They
// are read from the host's journal of changes, by what changed and its
// cause, one step (an event, or an evaluation pass) at a time:
//  - A change of parent is a difference of the parent between the start and
//    the end of a step. Its "before" is the object's world matrix before its
//    first change in the step; when the module put the object into a pose
//    in the call that moved it or an earlier one, it is that pose, as the
//    tag's stored position and rotation give it.
//  - A pose put back is a world-matrix write of the module that does not
//    give back the matrix the object had before it was moved.
//  - A pose captured is a press of a button during which the module set a
//    parameter of the tag; the record holds the tag's stored position and
//    rotation after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "run/run_record.h"
#include "scene/edit.h"
#include "scene/scene_file.h"

namespace tool {

// What a started module offers to scenes.
struct ModuleVocabulary {
  SceneVocabulary scene;
  std::map<std::string, std::int32_t> tag_ids;  // tag type name -> plug-in id
  bool described = false;                       // the parameters come from a registered description
};

// The parameters a scene can set by the description `d`: a link, an
// integer (or a switch), a real, a vector (angles when its unit is degrees)
// and a button each make a parameter; other elements cannot be set from a
// scene. Each symbol once, the first element that has it.
std::vector<ParameterInfo> described_parameters(const host::Description& d);

// The vocabulary of a module folder read without starting the module: the
// tag type `tag_type` with the parameters of the description `description`
// under the folder's res/. Nothing when the description cannot be read.
std::optional<SceneVocabulary> folder_vocabulary(const std::string& folder,
                                                 const std::string& description,
                                                 const std::string& tag_type);

// The accepted tag registrations of `h` with the parameters of their
// descriptions. A tag type without a registered description offers no
// parameters.
ModuleVocabulary module_vocabulary(const host::Host& h);

using ActionResult = ActionRecord;

struct RunSettings {
  // The frames to record, within the scene's own; the scene always plays
  // from its first frame, so the recorded frames are as a whole run leaves
  // them. Default: the scene's frames.
  std::optional<FrameRange> frames;
  // Keep every host call in the Host's trace for the caller (otherwise the
  // trace is cleared after each step).
  bool keep_trace = false;
  // A progress line on a terminal for runs longer than a second.
  bool show_progress = false;
};

// A run keeps every recorded frame's objects until it ends (for the frame
// table, the JSON and the report), so it records at most this many
// object-frames: the scene's objects times the recorded frames. A scene
// beyond it is refused before any frame plays, like frames outside the
// scene's (RunEnding::bad_frames).
inline constexpr std::int64_t max_recorded_object_frames = 10000000;

// Why a run of `objects` objects recording `frames` cannot keep them all;
// nothing within the bound.
std::optional<std::string> recorded_object_frames_error(std::size_t objects,
                                                        const FrameRange& frames);

enum class RunEnding {
  played,      // every frame was played (the findings may still hold faults)
  stopped,     // the host stopped the run (a trap); `error` is its message
  refused,     // the module refused to load or start, or registered no tag
               // type for the scene's tags; `error` says which
  no_module,   // the module file cannot be mapped; `error` says why
  bad_scene,   // the scene is not valid for this module; `error` is its line
  bad_frames,  // the frames to record are not all the scene's, or more than a
               // run keeps (max_recorded_object_frames); `error` says so
};

struct RunResult {
  RunEnding ending = RunEnding::played;
  std::string error;
  std::vector<ActionResult> actions;  // in the order they were sent
  RunRecord record;
  // Events that could not happen in the scene as the run left it (an object
  // deleted with its parent, a move into the object's own subtree), and the
  // frames the document's time could not carry; and the bench's notes on
  // what the scene asked that changed nothing (quiet_settings.h).
  std::vector<std::string> notes;
  // The frame during which each of the host's findings first came, in the
  // order of the findings; none before the first frame. Findings after the
  // frames (at the module's end) have no entry.
  std::vector<std::optional<std::int32_t>> finding_frames;
};

// Plays `scene_text` (named `scene_name` in errors and in the record) with
// the module file at `module_path` in `h`, which must be fresh. The Host
// keeps the console, the trace and the findings for the caller.
RunResult run_scene(host::Host& h, const std::string& module_path, std::string_view scene_text,
                    std::string_view scene_name, const RunSettings& settings);

// Builds `scene` as run does: a document with the scene's frame rate, the
// objects parents first with their placements or keys, the tags through
// the plug-in registry with their parameters, at frame 0 until it goes to
// one (go_to_frame). Nothing when a tag could not be made or the run
// stopped.
std::optional<BuiltScene> build_scene(host::Host& h, const SceneDescription& scene,
                                      const ModuleVocabulary& module);

}  // namespace tool

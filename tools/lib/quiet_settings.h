// Notes for what a scene asks of a tag that changes nothing and leaves no
// trace: the module reports nothing and the host shows nothing, so the
// bench says so in the run's notes. Each note says it is the bench's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scene_file.h"

namespace tool {

// Labels of the tag's parameters by symbol, as the module's description
// gives them ("Restore Pose" for PARAM_POSE_SWITCH); a symbol without one is
// named by itself.
using ParameterLabels = std::map<std::string, std::string, std::less<>>;

// For each tag of `scene` played from its first frame to `last_played`:
// a stretch of frames in which Restore Pose (PARAM_POSE_SWITCH) is on while
// the Target (PARAM_TARGET) is empty, since the evaluation stops before the
// pose without a target; and a stretch in which Restore Pose is on with a
// target but the Pose Frame (PARAM_POSE_FRAME) lies outside the frames that
// stretch plays, so the pose is never put back.
std::vector<std::string> quiet_setting_notes(const SceneSpec& scene, std::int32_t last_played,
                                             const ParameterLabels& labels);

// A press of a button (the event `e` of the scene file `file`) during which
// the module stored nothing. `evaluated` tells whether an evaluation pass
// had run before it: without one, the tag has no object to capture.
std::string press_stored_nothing_note(const std::string& file, const EventSpec& e, bool evaluated,
                                      const ParameterLabels& labels);

}  // namespace tool

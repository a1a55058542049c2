// Notes for what a scene asks of a tag that changes nothing and leaves no
// trace: the module reports nothing and the host shows nothing, so the
// bench says so in the run's notes. Each note says it is the bench's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "run/run_record.h"
#include "scene/scene_file.h"

namespace tool {

// Labels of the tag's parameters by symbol, as the module's description
// gives them ("Restore Pose" for profile::symbol::pose_switch); a symbol without one is
// named by itself.
using ParameterLabels = std::map<std::string, std::string, std::less<>>;

// The notes for a run of `scene` that recorded the frames `recorded` into
// `record`, with the run's `notes` so far:
//  - each press of a button in the recorded frames during which the module
//    stored nothing (no pose captured), and why: at the scene's first frame
//    no evaluation has run yet, so the tag has no object to capture; a
//    press that did not happen has its note already;
//  - for each tag, a stretch of frames in which Restore Pose
//    (profile::symbol::pose_switch) is on while the Target (profile::symbol::target) is empty,
//    since the evaluation stops before the pose without a target; and a
//    stretch in which Restore Pose is on with a target but the Pose Frame
//    (profile::symbol::frame) lies outside the frames that stretch plays, so the
//    pose is never put back.
std::vector<std::string> quiet_notes(const SceneDescription& scene, FrameRange recorded,
                                     const RunRecord& record, const std::vector<std::string>& notes,
                                     const ParameterLabels& labels);

}  // namespace tool

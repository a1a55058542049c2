// What the bench knows of Tolvane's tag beyond the plug-in interface: its
// plug-in id, the symbols of its parameters, what a capture writes, the
// scene `run` plays when none is given, its invariants (tag_invariants.h)
// and validate's checks of its exact behaviour. Nothing else in tools/ names
// the tag's parameters; the rest of the bench knows a module only through
// its file and what it registers.
//
// The profile applies to a module that registers a tag type under
// `plugin_id`. Its checks are run on every module and skipped, with the
// reason, when the module does not register that id; the interface's checks
// take from it what the boundary leaves to each tag (the record's info and
// level words, the parameters a tag's life sets) only when it applies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "abi/host_services.h"
#include "host/host.h"
#include "run/runner.h"
#include "scene/scene_file.h"

namespace tool::checks {
struct Check;
class Probe;
}  // namespace tool::checks

namespace tool::profile {

// The group of the profile's checks in validate's list.
inline constexpr std::string_view group = "tolvane";
// The group of the checks that any module of the interface must pass.
inline constexpr std::string_view interface_group = "interface";

inline constexpr std::int32_t plugin_id = 1016883;

// The record's words that the boundary leaves to each tag type.
inline constexpr std::uint32_t record_info = 9;
inline constexpr std::uint32_t record_level = 0;

// The start banner's four lines: the rule, the title with the version, a
// credit line in the module's own words after its prefix, the rule again.
inline constexpr std::string_view banner_rule = "||----------------------------------------";
inline constexpr std::string_view banner_title = "||  Tolvane v1.0";
inline constexpr std::string_view banner_credit_prefix = "||  ";

// The symbols of the tag's description, as scene files name them.
namespace symbol {
inline constexpr const char* target = "PARAM_TARGET";
inline constexpr const char* pose_switch = "PARAM_POSE_SWITCH";
inline constexpr const char* position = "PARAM_POSE_POSITION";
inline constexpr const char* rotation = "PARAM_POSE_ROTATION";
inline constexpr const char* frame = "PARAM_POSE_FRAME";
inline constexpr const char* capture = "PARAM_CAPTURE_POSE";
}  // namespace symbol

// The parameter ids, as the module's vocabulary names them; 0 where it
// lacks one.
struct PoseParameters {
  std::int32_t target = 0;
  std::int32_t pose_switch = 0;
  std::int32_t position = 0;
  std::int32_t rotation = 0;
  std::int32_t frame = 0;
  std::int32_t capture = 0;
};
PoseParameters pose_parameters(const SceneVocabulary& vocabulary);

// Whether the module registered a tag type under `plugin_id`.
bool applies(const ModuleVocabulary& module);
bool applies(const host::Host& h);

// What a press of the capture button writes: the world position and the
// heading, pitch and bank in radians. Absent values read as zero.
struct StoredPose {
  Vector position{};
  Vector rotation{};
};
StoredPose stored_pose(const host::Container& parameters, const PoseParameters& ids);
// The placement the stored pose puts back: its rotation's axes at its
// position, unit scale.
Matrix pose_placement(const StoredPose& pose);

// A tag's life under the fault checks: the button pressed after its
// evaluations, and its parameters: linked to `target`, the switch on for
// frame 1 and a pose stored. Both fail the check when the description lacks
// a parameter.
std::int32_t capture_button(checks::Probe& p);
void set_up_fault_life(checks::Probe& p, host::Container& parameters, HostObject* target);

// "the module registered no tag type of plug-in id 1016883, ...": why the
// profile's checks and soak do not run on a module.
std::string missing_reason();

// validate's checks of the tag, by area, in the order they run.
std::span<const checks::Check> lifecycle_checks();
std::span<const checks::Check> registration_checks();
std::span<const checks::Check> scene_checks();
std::span<const checks::Check> tag_checks();

}  // namespace tool::profile

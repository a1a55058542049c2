// The soak: a seeded walk of random edits through a module file, with the
// tag invariants (tag_invariants.h), the hierarchy and the host's findings
// checked after every step.
//
// The walk is cut into rounds of `soak_round_steps` steps. A round is one
// scene, played as `run` plays a scene file: a fresh Host with a fresh load
// of the module (load, message 1, start), a document of random objects and
// tags, the round's steps, and the end of the module with the host's end
// checks. A step is an evaluation pass (then the next frame) or one edit of
// the user at the current frame. Everything a round does follows from the
// seed, the round's number and the options: the choices use a fixed
// generator and whole numbers only, so a walk is the same on every
// platform, and memory stays flat over any number of rounds.
//
// On the first finding the round's steps up to it are shrunk: chunks of
// steps are dropped, then steps, objects and tags are simplified, each
// change kept when a fresh replay still gives a finding of the same shape.
// The result is written as a scene file and played with run_scene to show
// that `run` gives the same finding.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/tolvane.h"
#include "scene/edit.h"

namespace tool {

// How a step of the walk picks the value of its edit.
enum class SoakValue {
  none,         // an advance, a press, or an edit of the hierarchy
  target,       // a link to the tag's own object, a descendant or any object
  no_link,      // a link cleared
  pose_switch,  // 1, 0, 2 or -1
  near_frame,   // a frame from 1 before to 6 after the current one
  position,     // a position within 40 units
  rotation,     // angles in steps of 15 degrees
};

// A step of the walk: an edit of one kind and, for an edit of a tag's
// parameter, the parameter and how its value is picked.
struct SoakStep {
  std::string_view name;  // as --help and --json name it
  EditKind edit = EditKind::advance;
  std::string_view symbol;  // the parameter linked, set or pressed; empty: none
  SoakValue value = SoakValue::none;
  int weight = 0;  // out of 100
  std::string_view description;
};

// The steps that edit a tag's parameters. The steps of one edit kind share
// its weight.
inline constexpr SoakStep soak_parameter_steps[] = {
    {"set_target", EditKind::link, profile::symbol::target, SoakValue::target, 14,
     "link a tag: its own object, a descendant or any object"},
    {"clear_target", EditKind::link, profile::symbol::target, SoakValue::no_link, 4,
     "clear a tag's link"},
    {"set_switch", EditKind::set_parameter, profile::symbol::pose_switch, SoakValue::pose_switch, 6,
     "the pose switch to 1, 0, 2 or -1"},
    {"set_frame", EditKind::set_parameter, profile::symbol::frame, SoakValue::near_frame, 6,
     "the pose frame from 1 before to 6 after the frame"},
    {"set_position", EditKind::set_parameter, profile::symbol::position, SoakValue::position, 3,
     "the stored pose position"},
    {"set_rotation", EditKind::set_parameter, profile::symbol::rotation, SoakValue::rotation, 3,
     "the stored pose rotation"},
    {"capture", EditKind::press_button, profile::symbol::capture, SoakValue::none, 8,
     "press the capture button"},
};

namespace detail {
constexpr std::size_t parameter_steps_of(EditKind kind) {
  std::size_t n = 0;
  for (const SoakStep& s : soak_parameter_steps) n += s.edit == kind ? 1 : 0;
  return n;
}
constexpr std::size_t count_soak_steps() {
  std::size_t n = 0;
  for (const EditKindInfo& k : edit_kinds)
    n += std::max<std::size_t>(parameter_steps_of(k.kind), 1);
  return n;
}
}  // namespace detail

inline constexpr std::size_t soak_step_kinds = detail::count_soak_steps();

namespace detail {
// Each edit kind in its order: its parameter steps, or the kind itself.
constexpr std::array<SoakStep, soak_step_kinds> make_soak_steps() {
  std::array<SoakStep, soak_step_kinds> out{};
  std::size_t n = 0;
  for (const EditKindInfo& k : edit_kinds) {
    if (parameter_steps_of(k.kind) == 0) {
      out[n++] = {k.name, k.kind, {}, SoakValue::none, k.weight, k.description};
      continue;
    }
    for (const SoakStep& s : soak_parameter_steps) {
      if (s.edit == k.kind) out[n++] = s;
    }
  }
  return out;
}
constexpr bool soak_weights_add_up() {
  for (const EditKindInfo& k : edit_kinds) {
    int sum = 0;
    for (const SoakStep& s : soak_parameter_steps) sum += s.edit == k.kind ? s.weight : 0;
    if (parameter_steps_of(k.kind) != 0 && sum != k.weight) return false;
  }
  int all = 0;
  for (const EditKindInfo& k : edit_kinds) all += k.weight;
  return all == 100;
}
}  // namespace detail

static_assert(detail::soak_weights_add_up(),
              "the steps of an edit kind share its weight, and the weights add up to 100");

// Every step the walk may take, with its weight; the counters follow this order.
inline constexpr std::array<SoakStep, soak_step_kinds> soak_steps = detail::make_soak_steps();

inline constexpr int soak_round_steps = 1000;

struct SoakSettings {
  std::string module;
  std::uint64_t seed = 1;
  std::int64_t steps = 100000;
  int objects = 12;  // objects of each round's scene
  int tags = 6;      // tags of each round's scene
  int depth = 4;     // the most levels of the hierarchy a round builds or a drag makes
  // Where the shrunk scene of a failure is written.
  std::string failure_directory = ".";
  // Files a written scene must never replace (the module's own).
  std::vector<std::string> inputs;
  bool show_progress = false;
};

struct SoakFailure {
  // Empty for a finding of the host; the word of a child that ended without
  // its result ("CRASH", "TIMEOUT", "MEMORY"), or "OUTPUT" for one that
  // printed past its bound.
  std::string ending;
  std::string output;  // OUTPUT: the first bytes the module printed, and the count of all
  std::size_t output_bytes = 0;
  std::int64_t round = 0;
  std::int64_t step = 0;  // of the whole walk, counted from 1
  std::string where;      // a child's failure: "at step N", "before its first step", ...
  std::string finding;    // the first finding, as the walk saw it
  std::size_t round_steps = 0;
  std::size_t shrunk_steps = 0;
  std::string finding_shrunk;  // the shrunk scene's first finding
  std::string scene_path;      // empty when it could not be written
  std::string write_error;
  std::string replayed;  // run's first finding on the written scene
  std::size_t replays = 0;
};

struct SoakCounters {
  std::int64_t steps = 0;
  std::int64_t rounds = 0;
  std::array<std::int64_t, soak_step_kinds> by_kind{};
  std::int64_t evaluations = 0;
  std::int64_t moves = 0;
  std::int64_t poses = 0;
  std::int64_t captures = 0;
};

struct SoakResult {
  std::optional<std::string> error;  // the module cannot be soaked: why
  SoakCounters counters;
  std::optional<SoakFailure> failure;
};

// The walk in this process (the module loaded here).
SoakResult run_soak(const SoakSettings& settings);

// How the walk runs in child processes of this program.
struct IsolatedSoak {
  // A child plays rounds for about this long, so that starting it costs
  // little beside its rounds.
  double span_seconds = 0.5;
  // The most a round may take: a child still running `span_seconds` plus
  // this after its start is ended as TIMEOUT.
  double round_seconds = 30.0;
  // Where the seed and the steps so far are written before each child (and
  // after a failure, the failing round); empty: nowhere. A file that cannot
  // be written ends the walk when the user named it (`progress_asked`), and
  // is left out with a line on stderr otherwise.
  std::string progress_file;
  bool progress_asked = false;
  // Children playing rounds at once, each its own span of rounds (0: one
  // per processor). The walk's output does not depend on it.
  unsigned jobs = 0;
};

// The walk in child processes: the module is never loaded here. A child
// that crashes, runs out of time, stops or ends early, or goes past the
// memory limit is a failure with its line ("CRASH: ..."), its round played
// again to the failing step, shrunk by replaying candidates in children,
// and written as a scene that run replays.
SoakResult run_isolated_soak(const SoakSettings& settings, const IsolatedSoak& isolated);

// The settings and the counters (and the failure) as JSON.
std::string soak_json(const SoakSettings& settings, const SoakResult& result);

// A finding's text with its numbers outside quotes replaced, so that two
// findings of the same fault on other values compare equal.
std::string finding_shape(std::string_view text);

}  // namespace tool

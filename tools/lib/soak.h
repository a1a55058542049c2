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

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

enum class SoakStep {
  pass,           // evaluate the document, then go to the next frame
  set_target,     // link a tag to an object: its own, a descendant or any other
  clear_target,   // clear a tag's link
  set_switch,     // the pose switch to 1, 0, 2 or -1
  set_frame,      // the pose frame a little before or after the current frame
  set_position,   // the stored pose position
  set_rotation,   // the stored pose rotation
  capture,        // press the capture button
  reparent,       // a user's drag under another object or to the top level
  move_tag,       // move a tag onto another object
  delete_object,  // delete an object with its children and tags
};
inline constexpr std::size_t soak_step_kinds = 11;

struct SoakWeight {
  SoakStep step;
  std::string_view name;  // as --help and --json name it
  int weight;             // out of 100
};

// Every kind of step with its weight, in the order of SoakStep.
const std::array<SoakWeight, soak_step_kinds>& soak_weights();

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
  std::int64_t round = 0;
  std::int64_t step = 0;  // of the whole walk, counted from 1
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

SoakResult run_soak(const SoakSettings& settings);

// The settings and the counters (and the failure) as JSON.
std::string soak_json(const SoakSettings& settings, const SoakResult& result);

// A finding's text with its numbers outside quotes replaced, so that two
// findings of the same fault on other values compare equal.
std::string finding_shape(std::string_view text);

}  // namespace tool

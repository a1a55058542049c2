// The pieces every check of `validate` is made of.
//
// A check is a name ("area.what"), one line saying what it proves, and a
// body. The body drives a fresh host through a Probe and ends in one of
// three ways: it returns (the check passed), or it calls fail() with what it
// saw or skip() with the step it needed and did not get. Both throw, so a
// body reads as the steps of the check, and the first failure is its result.
//
// Each area of checks (lifecycle, registration, end, ...) lives in a file of
// its own and hands out its table; validate.cpp puts the tables together.
// The interface's checks know only the boundary and run on any module; the
// checks of a tag's exact behaviour belong to its profile (profile/).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi/host_services.h"
#include "host/host.h"
#include "host/module.h"
#include "run/runner.h"

namespace tool::checks {

// How a body ends when it does not pass.
struct Failure {
  std::vector<std::string> findings;  // what was seen, a line each
};
struct Skip {
  std::string reason;
};
// What the module relies on that the boundary does not promise.
struct Assumption {
  std::string words;
};
[[noreturn]] void fail(std::string detail);
// Fails with every line (when there is at least one).
void fail_if_any(const std::vector<std::string>& lines);
[[noreturn]] void skip(std::string reason);
[[noreturn]] void assumes(std::string words);

// A host and a session of the module under test. fresh() replaces both, so
// a check that needs several hosts (one per host version) takes them in
// turn; only one host is alive at a time.
class Probe {
 public:
  explicit Probe(std::string module) : module_(std::move(module)) {}
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  const std::string& module() const { return module_; }

  // A new host of `version` with a session of the module, not opened yet.
  host::Host& fresh(std::int32_t version = host::default_host_version);
  // The current host and session; fresh() first when there is none.
  host::Host& h();
  host::Session& session();
  host::Scene& scene();

  // Maps the module; fails with the loader's words.
  void open();
  // Open, then load, message 1 and start, each answered with success.
  void start();
  // start(), and the tag type registered; skips when either is missing.
  void start_with_tag();
  // start_with_tag(), then a new document holding two objects named
  // `first` and `second`, in this order.
  struct TwoObjects {
    HostDocument* doc = nullptr;
    HostObject* first = nullptr;
    HostObject* second = nullptr;
  };
  TwoObjects start_with_two_objects(const char* first, const char* second);
  // The plug-in id of the first tag type the module registered, as the host
  // took it; 0 when there is none. Once a check requires the tag type `id`,
  // only that one counts, and start_with_tag() skips with `reason` when the
  // module registered other tag types only.
  std::int32_t tag_id();
  void require_tag(std::int32_t id, std::string reason);
  // The id of parameter `symbol` in the description registered for the tag
  // type; fails when there is no such description or parameter.
  std::int32_t parameter(std::string_view symbol);

  // Fails unless `result` is `wanted`: "WHAT gave 0, not 1", or
  // "WHAT gave stopped (the stop's message), not 1".
  void expect(std::string_view what, const std::optional<std::int32_t>& result,
              std::int32_t wanted);
  // The same test, as a line for a check that collects several.
  std::optional<std::string> mismatch(std::string_view what,
                                      const std::optional<std::int32_t>& result,
                                      std::int32_t wanted);
  // Fails when a guarded step stopped: "WHAT stopped: the stop's message".
  void completed(std::string_view what, const host::Outcome& outcome);

 private:
  std::string module_;
  std::int32_t required_tag_ = 0;
  std::string required_reason_;
  // The session refers to the host: it goes first.
  std::unique_ptr<host::Host> host_;
  std::unique_ptr<host::Session> session_;
};

// The time limit of a check, unless it sets its own.
inline constexpr double default_timeout_seconds = 20.0;

struct Check {
  std::string_view name;
  std::string_view description;  // one line: what the check proves
  void (*body)(Probe&);
  double timeout_seconds = default_timeout_seconds;
};

// The interface's areas, each a table in its own file; the tag profile's
// areas are in profile/tolvane.h.
std::span<const Check> lifecycle_checks();
std::span<const Check> registration_checks();
std::span<const Check> end_checks();
std::span<const Check> strict_checks();
std::span<const Check> fault_checks();
std::span<const Check> machine_checks();
std::span<const Check> fpu_checks();

// --- helpers shared by the areas -------------------------------------------------

// "a; b; c".
std::string joined(const std::vector<std::string>& lines);
std::string hex(std::uint32_t value);
std::string vector_text(const Vector& v);
// A placement from a position, heading/pitch/bank in degrees and a scale.
Matrix place(Vector position, Vector hpb_degrees, Vector scale = {1.0f, 1.0f, 1.0f});
// Two placements are the same when host::relative_difference of them is at
// most this: a few units of the last place of a float.
inline constexpr double same_placement_tolerance = 1e-6;
// The lines of the host's findings of these kinds.
std::vector<std::string> findings_of(const host::Host& h,
                                     std::initializer_list<host::FindingKind> kinds);
// The scene the interface's checks play, on a fresh host that `configure`
// prepares: the default scene when the module registers the tag type it is
// made for, otherwise a plain scene with one tag of each type the module
// registered, each on an object of its own, over a few frames. The run's host
// is p.h() afterwards.
RunResult default_run(Probe& p, void (*configure)(host::Host&) = nullptr);
// That plain scene for the tag types of `module`.
std::string plain_scene_text(const ModuleVocabulary& module);
inline constexpr std::string_view plain_scene_name = "(plain scene)";

// The four console lines of the start banner.
bool is_banner(const std::vector<std::string>& console);
// An object's parent as words: "\"name\"" or "none".
std::string parent_text(host::Scene& scene, const HostObject* object);

}  // namespace tool::checks

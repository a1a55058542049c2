// Fault injection: each host service that can fail is refused, one call at a
// time, at every position where a whole life of the module calls it (load,
// message 1, start, a tag's life with evaluations and a capture, end). The
// module must not crash, stop, leak, or answer with success where the
// refused call made it fail.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "abi/module_entry.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "run/runner.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// A life reaches the whole module in a few dozen calls; more positions than
// this are not tried.
constexpr int max_positions = 200;

enum class Phase { load, message, start, tag_life, end };
constexpr std::array<const char*, 5> phase_names = {"load", "message 1", "start", "a tag's life",
                                                    "end"};

struct Life {
  // How many calls of the service the module had made after each phase.
  std::array<int, 5> calls_after{};
  std::vector<std::string> problems;
};

// The tag on an object, two evaluations and the object deleted with its tag.
// A tag the profile knows is linked to a target first (the first evaluation
// moves the object, the second puts the stored pose back), and its capture
// button is pressed after the evaluations.
void tag_life(Probe& p, std::vector<std::string>& problems) {
  host::Host& h = p.h();
  host::Scene& scene = h.scene();
  const std::int32_t tag_id = p.tag_id();
  const bool known = tag_id == profile::plugin_id;
  const std::int32_t capture = known ? profile::capture_button(p) : 0;
  HostDocument* doc = scene.new_document();
  scene.set_frame_rate(doc, 30);
  HostObject* target = scene.new_object(doc, "target");
  scene.set_local_matrix(target, place({50, 0, 0}, {90, 0, 0}));
  HostObject* object = scene.new_object(doc, "object");
  HostNode* tag = scene.new_tag(object, tag_id);
  if (!tag) {
    problems.push_back("no tag could be made: " + h.stop_message());
    return;
  }
  if (known) profile::set_up_fault_life(p, scene.parameters(tag), target);
  for (std::int32_t frame : {0, 1}) {
    scene.set_frame(doc, frame);
    if (host::Outcome o = scene.evaluate(doc); o.stopped) {
      problems.push_back("the evaluation of frame " + std::to_string(frame) +
                         " stopped: " + o.message);
      return;
    }
  }
  if (known && scene.instance(tag) &&
      !press_tag_button(h, tag, PluginId{tag_id}, ParameterId{capture})) {
    problems.push_back("the capture stopped: " + h.stop_message());
    return;
  }
  scene.delete_node(object);
}

Life live(Probe& p, host::Refusal service, int refused_call) {
  Life life;
  host::Host& h = p.fresh();
  h.refuse_call(service, refused_call);
  host::Session& s = p.session();
  auto mark = [&](Phase phase) { life.calls_after[std::size_t(phase)] = h.calls(service); };
  auto stopped = [&](const char* what) {
    life.problems.push_back(std::string(what) + " stopped: " + h.stop_message());
  };
  p.open();
  const std::optional<std::int32_t> loaded = s.load();
  mark(Phase::load);
  if (!loaded) return stopped("load"), life;
  if (*loaded != RESULT_OK) return life;  // refused: nothing more to reach
  const std::optional<std::int32_t> message = s.message(MODULE_MESSAGE_LOAD_RESOURCES);
  mark(Phase::message);
  if (!message) return stopped("message 1"), life;
  if (*message == RESULT_OK && h.live_resources() == 0) {
    life.problems.push_back("message 1 answered 1, but the module holds no resources");
  }
  const std::optional<std::int32_t> started = s.start();
  mark(Phase::start);
  if (!started) return stopped("start"), life;
  const bool registered = p.tag_id() != 0;
  if (*message == RESULT_OK && *started == 1 && !registered) {
    life.problems.push_back("start answered 1, but no tag type was registered");
  }
  if (registered) tag_life(p, life.problems);
  mark(Phase::tag_life);
  if (h.stopped()) return life;
  if (!s.end()) return stopped("end"), life;
  mark(Phase::end);
  h.check_end();
  for (const host::Finding& f : h.findings().all()) life.problems.push_back(f.text);
  return life;
}

const char* phase_of(const Life& reference, int call) {
  for (std::size_t i = 0; i < phase_names.size(); ++i) {
    if (call <= reference.calls_after[i]) return phase_names[i];
  }
  return "after the end";
}

template <typename E, host::Refusal Service>
void refuse_each(Probe& p) {
  // What a life shows without any refusal is other checks' business; only
  // what a refusal adds counts here.
  const Life reference = live(p, Service, 0);
  auto is_new = [&](const std::string& problem) {
    return std::find(reference.problems.begin(), reference.problems.end(), problem) ==
           reference.problems.end();
  };
  const int calls = reference.calls_after.back();
  if (calls == 0) skip(std::string("a whole life makes no call of ") + E::name);
  std::vector<std::string> lines;
  for (int call = 1; call <= calls && call <= max_positions; ++call) {
    const Life life = live(p, Service, call);
    std::vector<std::string> added;
    for (const std::string& problem : life.problems) {
      if (is_new(problem)) added.push_back(problem);
    }
    if (added.empty()) continue;
    lines.push_back("call " + std::to_string(call) + " of " + std::to_string(calls) + " (in " +
                    phase_of(reference, call) + ") refused: " + joined(added));
  }
  fail_if_any(lines);
}

// The check that refuses the calls of entry E through `Service`, one at a
// time; `what` says how a refused call answers. Its name and description
// are made once, from the entry's name.
template <typename E, host::Refusal Service>
Check fault_check(std::string_view what) {
  static const std::string name = std::string("faults.") + E::name;
  static const std::string description =
      std::string("with each call of ") + E::name + " in turn " + std::string(what) +
      ", the module goes on without a crash, a leak or a false success";
  return {name, description, refuse_each<E, Service>};
}

}  // namespace

std::span<const Check> fault_checks() {
  using host::Refusal;
  static const Check table[] = {
      fault_check<entry::host_alloc, Refusal::host_alloc>("giving null"),
      fault_check<entry::filename_alloc, Refusal::filename_alloc>("giving null"),
      fault_check<entry::bitmap_alloc, Refusal::bitmap_alloc>("giving null"),
      fault_check<entry::bitmap_load, Refusal::bitmap_load>("failing"),
      fault_check<entry::resource_load, Refusal::resource_load>("giving null"),
      fault_check<entry::host_find_plugin, Refusal::find_plugin>("finding nothing"),
      fault_check<entry::host_plugin_query, Refusal::plugin_query>("failing"),
      fault_check<entry::host_register_plugin, Refusal::register_plugin>("refusing"),
      fault_check<entry::filename_directory, Refusal::filename_directory>("giving null"),
      fault_check<entry::container_get_link, Refusal::container_get_link>("giving null"),
  };
  return table;
}

}  // namespace tool::checks

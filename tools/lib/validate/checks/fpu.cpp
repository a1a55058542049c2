// The module in any floating-point state its host may leave: the whole life
// of the module, run once in the host's default environment and once with
// another one installed before every call into it, must give the same bits
// (return values, world matrices, the parameters it writes), and every call
// must give back the caller's control state.
#include <cstring>

#include "abi/module_entry.h"
#include "abi/registration.h"
#include "host/call_gate.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "run/run_record.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// One result of a life: what it is, and its bits.
struct Result {
  std::string what;
  std::vector<std::uint32_t> words;
  bool floats = false;
  std::string stopped;  // the stop's message when the step stopped
};

class Life {
 public:
  void value(std::string what, const std::optional<std::int32_t>& v, const host::Host& h) {
    Result r{std::move(what), {}, false, {}};
    if (v) {
      r.words.push_back(static_cast<std::uint32_t>(*v));
    } else {
      r.stopped = h.stop_message().empty() ? "stopped" : h.stop_message();
    }
    results.push_back(std::move(r));
  }
  template <typename T>
  void floats(std::string what, const T& v) {
    static_assert(sizeof(T) % 4 == 0);
    Result r{std::move(what), std::vector<std::uint32_t>(sizeof(T) / 4), true, {}};
    std::memcpy(r.words.data(), &v, sizeof(T));
    results.push_back(std::move(r));
  }
  void absent(std::string what) { results.push_back({std::move(what), {}, false, "absent"}); }

  std::vector<Result> results;
  bool with_tag = false;  // the module registered a tag type with a description
};

std::string word_text(const Result& r, std::size_t i) {
  if (!r.floats) return std::to_string(static_cast<std::int32_t>(r.words[i]));
  float f;
  std::memcpy(&f, &r.words[i], sizeof f);
  return number_text(f) + " (" + hex(r.words[i]) + ")";
}

std::string result_text(const Result& r) {
  if (!r.stopped.empty()) return r.stopped == "absent" ? "nothing" : "stopped (" + r.stopped + ")";
  return word_text(r, 0);
}

// How `seen` differs from `wanted`, or nothing.
std::optional<std::string> difference(const Result& seen, const Result& wanted) {
  if (seen.words == wanted.words && seen.stopped == wanted.stopped) return std::nullopt;
  if (seen.stopped.empty() && wanted.stopped.empty() && seen.words.size() == wanted.words.size() &&
      seen.words.size() > 1) {
    std::size_t first = 0, count = 0;
    for (std::size_t i = seen.words.size(); i-- > 0;) {
      if (seen.words[i] != wanted.words[i]) first = i, ++count;
    }
    return seen.what + ": " + std::to_string(count) + " of its " +
           std::to_string(seen.words.size()) + " floats differ, the first (float " +
           std::to_string(first) + ") " + word_text(seen, first) + ", not " +
           word_text(wanted, first);
  }
  return seen.what + ": " + result_text(seen) + ", not " + result_text(wanted);
}

// The module's life in `env`: load, message 1, start; one tag evaluated
// at frames of a moving target; end. When the tag profile knows the tag
// type, the tag re-parents its object under the target, is pressed, puts
// the pose back at its frame, and puts back and is pressed again with a pose
// whose angles are denormal floats.
Life life(Probe& p, const host::FpuEnvironment& env) {
  Life out;
  host::Host& h = p.fresh();
  h.set_call_environment(env);
  p.open();
  host::Session& s = p.session();
  out.value("the load", s.load(), h);
  out.value("message 1", s.message(MODULE_MESSAGE_LOAD_RESOURCES, nullptr), h);
  out.value("start", s.start(), h);
  const std::int32_t id = p.tag_id();
  if (!id || !h.description(id)) {
    out.value("end", s.end(), h);
    return out;
  }
  out.with_tag = true;
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  scene.set_frame_rate(doc, 30);
  HostObject* target = scene.new_object(doc, "target");
  HostObject* object = scene.new_object(doc, "object");
  scene.set_local_matrix(object, place({10, 20, 30}, {30, 10, 5}, {1, 2, 0.5f}));
  HostNode* tag = scene.new_tag(object, id);
  if (!tag) {
    out.absent("the tag");
    out.value("end", s.end(), h);
    return out;
  }
  const bool known = id == profile::plugin_id;
  auto parameter = [&](const char* symbol) { return known ? p.parameter(symbol) : 0; };
  const std::int32_t position = parameter(profile::symbol::position);
  const std::int32_t rotation = parameter(profile::symbol::rotation);
  if (known) scene.parameters(tag).set_link(parameter(profile::symbol::target), target);
  auto parameters = [&](const std::string& when) {
    const host::Container& c = scene.parameters(static_cast<const HostNode*>(tag));
    for (const auto& [name, pid] : {std::pair{"position", position}, {"rotation", rotation}}) {
      const std::string what = std::string("the stored ") + name + " " + when;
      if (const std::optional<Vector> v = c.get_vector(pid)) {
        out.floats(what, *v);
      } else {
        out.absent(what);
      }
    }
  };
  auto at = [&](std::int32_t frame, const Matrix& placement) {
    scene.set_frame(doc, frame);
    scene.set_local_matrix(target, placement);
    const std::string when = "at frame " + std::to_string(frame);
    out.value("the evaluation " + when, scene.evaluate_tag(tag), h);
    out.floats("the object's world matrix " + when, scene.world_matrix(object));
    out.value("the object's parent is the target " + when,
              std::int32_t(scene.parent(object) == target), h);
  };
  auto press = [&](const std::string& when) {
    if (!known) return;
    out.value("the press " + when, scene.press_button(tag, parameter(profile::symbol::capture)), h);
    parameters("after the press " + when);
  };
  at(0, place({0, 0, 0}, {0, 0, 0}));
  at(10, place({50, -3, 7}, {90, 12, -33}, {1.5f, 1, 1}));
  press("at frame 10");
  if (known) {
    scene.parameters(tag).set_int(parameter(profile::symbol::pose_switch), 1);
    scene.parameters(tag).set_real(parameter(profile::symbol::frame), 20.9f);
  }
  at(20, place({0, 80, 0}, {170, 5, 3}));
  at(21, place({0.1f, 90, 0.3f}, {-170, 1, 2}));
  // Angles and a position of denormal floats: flush-to-zero and
  // denormals-are-zero change what a module makes of them.
  if (known) {
    scene.parameters(tag).set_vector(position, {1e-39f, -3e-40f, 2.5e-39f});
    scene.parameters(tag).set_vector(rotation, {1e-39f, 0.5f, -2e-40f});
    scene.parameters(tag).set_real(parameter(profile::symbol::frame), 30.0f);
  }
  at(30, place({1, 2, 3}, {4, 5, 6}));
  press("at frame 30");
  at(31, place({7, 8, 9}, {10, 11, 12}, {0.75f, 1, 1.25f}));
  scene.delete_node(tag);
  out.value("end", s.end(), h);
  return out;
}

constexpr std::size_t shown_differences = 4;

void in_environment(Probe& p, const host::FpuEnvironment& env, bool needs_sse, bool needs_daz) {
  if (needs_sse && !host::processor_has_sse()) skip("the processor has no SSE, so no MXCSR");
  if (needs_daz && !host::processor_has_daz()) skip("the processor has no denormals-are-zero");
  const Life wanted = life(p, host::windows_thread_default);
  const std::vector<std::string> default_state = findings_of(p.h(), {host::FindingKind::fpu_state});
  if (!wanted.with_tag) skip("the module registered no tag type with a description");
  const Life seen = life(p, env);
  std::vector<std::string> lines;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < seen.results.size() && i < wanted.results.size(); ++i) {
    if (auto d = difference(seen.results[i], wanted.results[i])) {
      if (++differing <= shown_differences) lines.push_back(*d);
    }
  }
  if (differing > shown_differences) {
    lines.push_back(std::to_string(differing - shown_differences) + " more results differ");
  }
  if (seen.results.size() != wanted.results.size()) {
    lines.push_back("the life ended after " + std::to_string(seen.results.size()) +
                    " results, not " + std::to_string(wanted.results.size()));
  }
  if (!lines.empty()) {
    lines.insert(lines.begin(), "with " + host::fpu_environment_text(env) +
                                    " before each call, not " +
                                    host::fpu_environment_text(host::windows_thread_default));
  }
  for (const std::string& f : findings_of(p.h(), {host::FindingKind::fpu_state})) {
    lines.push_back(f);
  }
  for (const std::string& f : default_state) lines.push_back("in the default environment: " + f);
  fail_if_any(lines);
}

// The environments, each a change of one setting from the Windows thread
// default (x87 0x027F, MXCSR 0x1F80).
struct Environment {
  host::FpuEnvironment env;
  bool sse;
  bool daz;
};
constexpr Environment environments[] = {
    {{0x007F, 0x1F80}, false, false},  // x87 precision 24 bits
    {{0x037F, 0x1F80}, false, false},  // x87 precision 64 bits
    {{0x067F, 0x1F80}, false, false},  // x87 rounding down
    {{0x0E7F, 0x1F80}, false, false},  // x87 rounding toward zero
    {{0x027F, 0x3F80}, true, false},   // MXCSR rounding down
    {{0x027F, 0x7F80}, true, false},   // MXCSR rounding toward zero
    {{0x027F, 0x9FC0}, true, true},    // flush-to-zero and denormals-are-zero
};

template <int I>
void body(Probe& p) {
  in_environment(p, environments[I].env, environments[I].sse, environments[I].daz);
}

// Two lives of the module each: a longer limit than most checks.
constexpr double fpu_timeout_seconds = 2 * default_timeout_seconds;

const Check table[] = {
    {"fpu.x87_precision_24",
     "with x87 precision at 24 bits before every call, the module's life gives the default "
     "run's bits and every call gives back the caller's x87 control word and MXCSR",
     body<0>, fpu_timeout_seconds},
    {"fpu.x87_precision_64",
     "the same with x87 precision at 64 bits (what Linux and MinGW processes start with)", body<1>,
     fpu_timeout_seconds},
    {"fpu.x87_round_down", "the same with the x87 unit rounding down", body<2>,
     fpu_timeout_seconds},
    {"fpu.x87_round_toward_zero", "the same with the x87 unit rounding toward zero", body<3>,
     fpu_timeout_seconds},
    {"fpu.mxcsr_round_down", "the same with MXCSR rounding down", body<4>, fpu_timeout_seconds},
    {"fpu.mxcsr_round_toward_zero", "the same with MXCSR rounding toward zero", body<5>,
     fpu_timeout_seconds},
    {"fpu.flush_to_zero", "the same with MXCSR flushing to zero and taking denormals as zero",
     body<6>, fpu_timeout_seconds},
};

}  // namespace

std::span<const Check> fpu_checks() { return table; }

}  // namespace tool::checks

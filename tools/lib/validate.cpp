#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <numbers>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "abi/registration.h"
#include "host/host.h"
#include "host/module.h"
#include "host/scene.h"
#include "placement.h"
#include "run_record.h"
#include "runner.h"
#include "scene_file.h"

namespace tool {
namespace {

// What the boundary fixes for Tolvane's tag type.
constexpr std::int32_t tag_plugin_id = 1016883;
constexpr std::int32_t param_target = 1000;
constexpr std::int32_t param_pose_switch = 1001;
constexpr std::int32_t param_pose_position = 1002;
constexpr std::int32_t param_pose_rotation = 1003;
constexpr std::int32_t param_pose_frame = 1004;
constexpr std::int32_t param_capture_pose = 1005;

struct Verdict {
  CheckStatus status = CheckStatus::passed;
  std::string detail;
};

Verdict passed() { return {}; }
Verdict failed(std::string detail) { return {CheckStatus::failed, std::move(detail)}; }
Verdict skipped(std::string detail) { return {CheckStatus::skipped, std::move(detail)}; }

// A fresh host and a session of the module in it.
struct Fresh {
  explicit Fresh(const std::string& module, std::int32_t version = host::default_host_version)
      : h(version), session(h, module) {}
  host::Host h;
  host::Session session;
};

std::string result_text(const std::optional<std::int32_t>& result, const host::Host& h) {
  return result ? std::to_string(*result) : "stopped (" + h.stop_message() + ")";
}

// The failure text when `result` is not `wanted`.
std::optional<std::string> expect(std::string_view what, const std::optional<std::int32_t>& result,
                                  std::int32_t wanted, const host::Host& h) {
  if (result && *result == wanted) return std::nullopt;
  return std::string(what) + " gave " + result_text(result, h) + ", not " + std::to_string(wanted);
}

std::optional<std::string> open(Fresh& f) {
  std::string error;
  if (f.session.open(&error)) return std::nullopt;
  return error;
}

// Load, message 1 and start, each answered with success.
std::optional<std::string> start(Fresh& f) {
  if (auto e = open(f)) return e;
  if (auto e = expect("load", f.session.load(), RESULT_OK, f.h)) return e;
  if (auto e =
          expect("message 1", f.session.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK, f.h)) {
    return e;
  }
  return expect("start", f.session.start(), RESULT_OK, f.h);
}

// A started module with its tag type registered, or the reason to skip.
std::optional<Verdict> start_with_tag(Fresh& f) {
  if (auto e = start(f)) return skipped("the module did not start: " + *e);
  if (!f.h.registered(tag_plugin_id)) {
    return skipped("the module registered no tag type " + std::to_string(tag_plugin_id));
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string vector_text(const Vector& v) {
  return "(" + number_text(v.x) + ", " + number_text(v.y) + ", " + number_text(v.z) + ")";
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

Matrix place(Vector position, Vector hpb_degrees, Vector scale = {1.0f, 1.0f, 1.0f}) {
  const Vector hpb{static_cast<float>(radians(hpb_degrees.x)),
                   static_cast<float>(radians(hpb_degrees.y)),
                   static_cast<float>(radians(hpb_degrees.z))};
  return host::placement(position, hpb, scale);
}

double largest_component(const Matrix& m) {
  double largest = 0.0;
  for (const Vector* v : {&m.off, &m.v1, &m.v2, &m.v3}) {
    largest = std::max(
        {largest, std::fabs(double{v->x}), std::fabs(double{v->y}), std::fabs(double{v->z})});
  }
  return largest;
}

// Equal to float precision: a few units of the last place of the largest
// component.
bool same_placement(const Matrix& a, const Matrix& b) {
  return placement_jump(a, b) <= 1e-6 * (1.0 + largest_component(a));
}

std::vector<std::string> findings_of(const host::Host& h,
                                     std::initializer_list<host::FindingKind> kinds) {
  std::vector<std::string> lines;
  for (const host::Finding& f : h.findings().all()) {
    if (std::find(kinds.begin(), kinds.end(), f.kind) != kinds.end()) lines.push_back(f.line());
  }
  return lines;
}

// --- lifecycle -----------------------------------------------------------------

bool is_banner(const std::vector<std::string>& console) {
  return console.size() == 4 && std::all_of(console.begin(), console.end(), [](const auto& line) {
           return line.rfind("||", 0) == 0;
         });
}

Verdict lifecycle_order(const std::string& module) {
  Fresh f(module);
  if (auto e = start(f)) return failed(*e);
  if (!is_banner(f.h.console())) {
    return failed("start printed " + std::to_string(f.h.console().size()) +
                  " console lines, not the four of the banner");
  }
  if (!f.h.registered(tag_plugin_id)) {
    return failed("start registered no tag type " + std::to_string(tag_plugin_id));
  }
  if (auto e = expect("end", f.session.end(), RESULT_OK, f.h)) return failed(*e);
  if (f.h.live_resources() != 0) return failed("the end left the module's resources loaded");
  return passed();
}

Verdict lifecycle_nesting(const std::string& module) {
  Fresh f(module);
  if (auto e = open(f)) return failed(*e);
  if (auto e = expect("the first load", f.session.load(), RESULT_OK, f.h)) return failed(*e);
  if (auto e = expect("the second load", f.session.load(), RESULT_OK, f.h)) return failed(*e);
  if (auto e =
          expect("message 1", f.session.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK, f.h)) {
    return failed(*e);
  }
  if (auto e = expect("start", f.session.start(), RESULT_OK, f.h)) return failed(*e);
  if (f.h.live_resources() == 0) {
    return skipped("the module holds no resources after message 1, so its ends look alike");
  }
  if (auto e = expect("the first end", f.session.end(), RESULT_OK, f.h)) return failed(*e);
  if (f.h.live_resources() == 0) {
    return failed("the first of two ends released the module's resources");
  }
  if (auto e = expect("message 0 between the ends", f.session.message(MODULE_MESSAGE_NONE),
                      RESULT_OK, f.h)) {
    return failed(*e);
  }
  if (auto e = expect("the second end", f.session.end(), RESULT_OK, f.h)) return failed(*e);
  if (f.h.live_resources() != 0) return failed("the second end left the resources loaded");
  return passed();
}

Verdict lifecycle_refused_versions(const std::string& module) {
  struct Case {
    std::int32_t version;
    std::int32_t load;
  };
  for (const Case c :
       {Case{7499, RESULT_REFUSED}, Case{0, RESULT_REFUSED}, Case{7500, RESULT_OK}}) {
    Fresh f(module, c.version);
    if (auto e = open(f)) return failed(*e);
    const std::string what = "the load from a host of version " + std::to_string(c.version);
    if (auto e = expect(what, f.session.load(), c.load, f.h)) return failed(*e);
    // A refused load still counts: its end balances it.
    if (auto e = expect("the end after it", f.session.end(), RESULT_OK, f.h)) return failed(*e);
  }
  return passed();
}

Verdict lifecycle_refused_paths(const std::string& module) {
  Fresh f(module);
  if (auto e = open(f)) return failed(*e);
  void* services = const_cast<HostServices*>(f.h.services());
  if (auto e =
          expect("a load without a path", f.session.call(ACTION_LOAD, services, nullptr, nullptr),
                 RESULT_REFUSED, f.h)) {
    return failed(*e);
  }
  // Refused, the module counts as loaded: the next load is a repeated one.
  std::string path = module;
  if (auto e =
          expect("the load after it", f.session.call(ACTION_LOAD, services, nullptr, path.data()),
                 RESULT_OK, f.h)) {
    return failed(*e);
  }
  for (int i = 0; i < 2; ++i) {
    if (auto e = expect("an end", f.session.call(ACTION_END, nullptr, nullptr, nullptr), RESULT_OK,
                        f.h)) {
      return failed(*e);
    }
  }
  return passed();
}

Verdict lifecycle_start_before_message(const std::string& module) {
  Fresh f(module);
  if (auto e = open(f)) return failed(*e);
  if (auto e = expect("load", f.session.load(), RESULT_OK, f.h)) return failed(*e);
  if (auto e = expect("a start before message 1", f.session.start(), RESULT_OK, f.h)) {
    return failed(*e);
  }
  if (!f.h.registrations().empty()) {
    return failed("a start before message 1 registered " + f.h.registrations().front().name);
  }
  if (!is_banner(f.h.console())) {
    return failed("a start before message 1 printed " + std::to_string(f.h.console().size()) +
                  " console lines, not the four of the banner");
  }
  if (auto e = expect("end", f.session.end(), RESULT_OK, f.h)) return failed(*e);
  return passed();
}

Verdict lifecycle_action_codes(const std::string& module) {
  Fresh f(module);
  if (auto e = open(f)) return failed(*e);
  struct Case {
    std::int32_t action;
    std::int32_t result;
  };
  const Case cases[] = {{ACTION_FOUR, RESULT_ACTION_FOUR},
                        {0, RESULT_FAILED},
                        {5, RESULT_FAILED},
                        {7, RESULT_FAILED},
                        {-1, RESULT_FAILED}};
  auto all = [&](const char* when) -> std::optional<std::string> {
    for (const Case& c : cases) {
      const std::string what = "action " + std::to_string(c.action) + " " + when;
      if (auto e =
              expect(what, f.session.call(c.action, nullptr, nullptr, nullptr), c.result, f.h)) {
        return e;
      }
    }
    return std::nullopt;
  };
  if (auto e = all("before the load")) return failed(*e);
  if (auto e = expect("load", f.session.load(), RESULT_OK, f.h)) return failed(*e);
  if (auto e = all("after the load")) return failed(*e);
  if (auto e = expect("end", f.session.end(), RESULT_OK, f.h)) return failed(*e);
  return passed();
}

// --- registration ------------------------------------------------------------------

// What a word of the tag's record must hold.
struct RecordWord {
  enum class Rule { value, entry, zero } rule;
  std::uint32_t value = 0;
};

RecordWord record_word(std::uint32_t offset) {
  using Rule = RecordWord::Rule;
  if (offset == 0x00) return {Rule::value, 9};  // info
  if (offset == 0x20) return {Rule::value, 0};  // level
  const bool entry =
      offset == 0x04 || (offset >= 0x30 && offset <= 0x68) || (offset >= 0xA0 && offset <= 0xA8);
  return {entry ? Rule::entry : Rule::zero};
}

Verdict registration_record(const std::string& module) {
  Fresh f(module);
  if (auto e = start(f)) return skipped("the module did not start: " + *e);
  const host::Registration* r = f.h.registered(tag_plugin_id);
  if (!r) return failed("no registration of plug-in id " + std::to_string(tag_plugin_id));
  std::vector<std::string> wrong;
  if (r->interface_version != INTERFACE_VERSION) {
    wrong.push_back("interface version " + std::to_string(r->interface_version));
  }
  if (r->kind != PLUGIN_KIND_TAG) wrong.push_back("kind " + std::to_string(r->kind));
  if (r->record_size != TAG_REGISTRATION_RECORD_SIZE) {
    return failed(joined(wrong) + (wrong.empty() ? "" : "; ") + "a record of " +
                  std::to_string(r->record_size) + " bytes");
  }
  for (std::uint32_t offset = 0; offset < TAG_REGISTRATION_RECORD_SIZE; offset += 4) {
    std::uint32_t word;
    std::memcpy(&word, r->record.data() + offset, sizeof word);
    const RecordWord w = record_word(offset);
    const std::string at = "+" + hex(offset);
    if (w.rule == RecordWord::Rule::value && word != w.value) {
      wrong.push_back(at + " holds " + std::to_string(word) + ", not " + std::to_string(w.value));
    } else if (w.rule == RecordWord::Rule::entry && word == 0) {
      wrong.push_back(at + " is null");
    } else if (w.rule == RecordWord::Rule::zero && word != 0) {
      wrong.push_back(at + " holds " + hex(word) + ", not 0");
    }
  }
  if (r->tag_record()->icon && !r->icon) wrong.push_back("the icon is not a live bitmap");
  return wrong.empty() ? passed() : failed(joined(wrong));
}

Verdict registration_entries(const std::string& module) {
  Fresh f(module);
  if (auto skip = start_with_tag(f)) return *skip;
  host::Scene& scene = f.h.scene();
  HostDocument* doc = scene.new_document();
  HostNode* tag = scene.new_tag(scene.new_object(doc, "object"), tag_plugin_id);
  TagInstance* instance = tag ? scene.instance(tag) : nullptr;
  if (!instance) return failed("the allocator gave no instance");
  const TagRegistrationRecord& r = *f.h.registered(tag_plugin_id)->tag_record();
  struct Call {
    const char* entry;
    bool present;
    std::optional<std::int32_t> wanted;  // none: the operation has no result
    std::function<std::int32_t()> call;
  };
  TagInstance* i = instance;
  const Call calls[] = {
      {"+0x38", r.operation_1 != nullptr, 1, [&] { return r.operation_1(i, 0); }},
      {"+0x3C", r.operation_2 != nullptr, std::nullopt, [&] { return r.operation_2(i, 0), 0; }},
      {"+0x40", r.operation_3 != nullptr, 1, [&] { return r.operation_3(i, 0, 0, 0); }},
      {"+0x44", r.operation_4 != nullptr, 1, [&] { return r.operation_4(i, 0, 0); }},
      {"+0x48", r.operation_6 != nullptr, 1, [&] { return r.operation_6(i, 0, 0, 0, 0, 0); }},
      {"+0x50", r.operation_8 != nullptr, 0, [&] { return r.operation_8(i, 0); }},
      {"+0x54", r.operation_7 != nullptr, std::nullopt, [&] { return r.operation_7(i, 0, 0), 0; }},
      {"+0x58", r.operation_10 != nullptr, 0, [&] { return r.operation_10(i, 0, 0, 0); }},
      {"+0x5C", r.operation_11 != nullptr, 1, [&] { return r.operation_11(i, 0, 0, 0, 0); }},
      {"+0x60", r.operation_13 != nullptr, 1, [&] { return r.operation_13(i, 0, 0, 0, 0); }},
      {"+0x64", r.operation_12 != nullptr, 1, [&] { return r.operation_12(i, 0, 0, 0, 0, 0); }},
      {"+0x68", r.operation_9 != nullptr, 0, [&] { return r.operation_9(i, 0, 0, 0); }},
      {"+0xA0", r.operation_14 != nullptr, 1, [&] { return r.operation_14(i, 0, 0, 0, 0); }},
      {"+0xA8", r.operation_16 != nullptr, 0, [&] { return r.operation_16(i, 0, 0); }},
  };
  std::vector<std::string> wrong;
  for (const Call& c : calls) {
    if (!c.present) {
      wrong.push_back(std::string("the entry ") + c.entry + " is null");
      continue;
    }
    std::int32_t result = 0;
    const host::Outcome outcome = f.h.guard([&] { result = c.call(); });
    if (outcome.stopped)
      return failed(std::string("the entry ") + c.entry + " stopped: " + outcome.message);
    if (c.wanted && result != *c.wanted) {
      wrong.push_back(std::string(c.entry) + " gave " + std::to_string(result) + ", not " +
                      std::to_string(*c.wanted));
    }
  }
  // The message entry with a message of no interest, and the evaluation of a
  // tag without a target: both answer at once.
  if (auto e =
          expect("the message entry +0x4C", scene.message_tag_as_is(tag, 0, nullptr), 1, f.h)) {
    wrong.push_back(*e);
  }
  if (auto e = expect("the evaluation entry +0xA4", scene.evaluate_tag(tag), 0, f.h)) {
    wrong.push_back(*e);
  }
  return wrong.empty() ? passed() : failed(joined(wrong));
}

Verdict registration_description(const std::string& module) {
  Fresh f(module);
  if (auto skip = start_with_tag(f)) return *skip;
  using Type = host::DescriptionType;
  const std::vector<std::string> lacking =
      f.h.check_description(tag_plugin_id, {{param_target, Type::Link},
                                            {param_pose_switch, Type::Long},
                                            {param_pose_position, Type::Vector},
                                            {param_pose_rotation, Type::Vector},
                                            {param_pose_frame, Type::Real},
                                            {param_capture_pose, Type::Button}});
  return lacking.empty() ? passed() : failed(joined(lacking));
}

// --- the end of a run --------------------------------------------------------------

// The default scene played from load to end, judged by the findings.
Verdict after_default_run(const std::string& module,
                          std::initializer_list<host::FindingKind> kinds) {
  host::Host h;
  const RunResult run = run_scene(h, module, default_scene_text(), default_scene_name, {});
  const bool traps = std::find(kinds.begin(), kinds.end(), host::FindingKind::trap) != kinds.end();
  switch (run.ending) {
    case RunEnding::no_module:
      return failed(run.error);
    case RunEnding::refused:
    case RunEnding::bad_scene:
      return skipped("the default scene did not run: " + run.error);
    case RunEnding::stopped:
      if (!traps) return skipped("the run stopped: " + run.error);
      break;
    case RunEnding::played:
      break;
  }
  const std::vector<std::string> lines = findings_of(h, kinds);
  return lines.empty() ? passed() : failed(joined(lines));
}

// --- the scene ---------------------------------------------------------------------

Verdict scene_dead_objects(const std::string& module) {
  Fresh f(module);
  if (auto skip = start_with_tag(f)) return *skip;
  host::Scene& scene = f.h.scene();
  HostDocument* doc = scene.new_document();
  HostObject* first = scene.new_object(doc, "first");
  HostObject* second = scene.new_object(doc, "second");
  scene.set_local_matrix(second, place({50, 0, 0}, {90, 0, 0}));
  HostNode* tag = scene.new_tag(first, tag_plugin_id);
  if (!tag) return failed("no tag could be made");
  if (host::Outcome o = scene.evaluate(doc); o.stopped)
    return failed("the evaluation stopped: " + o.message);
  // The tag moves on and its first object goes; a press must not reach it.
  scene.move_tag(tag, second);
  scene.delete_node(first);
  if (!press_tag_button(f.h, tag, tag_plugin_id, param_capture_pose)) {
    return failed("the press stopped: " + f.h.stop_message());
  }
  const std::vector<std::string> lines = findings_of(f.h, {host::FindingKind::node});
  return lines.empty() ? passed() : failed(joined(lines));
}

Verdict scene_world_kept(const std::string& module) {
  Fresh f(module);
  if (auto skip = start_with_tag(f)) return *skip;
  host::Scene& scene = f.h.scene();
  HostDocument* doc = scene.new_document();
  // Turned, moved and unevenly scaled on both sides of the move.
  HostObject* base = scene.new_object(doc, "base");
  scene.set_local_matrix(base, place({20, -10, 5}, {30, 15, 0}));
  HostObject* target = scene.new_object(doc, "target", base);
  scene.set_local_matrix(target, place({100, 50, -30}, {40, 20, 10}, {2, 1, 0.5f}));
  HostObject* holder = scene.new_object(doc, "holder");
  scene.set_local_matrix(holder, place({-40, 0, 10}, {-60, 0, 5}, {1.5f, 1.5f, 1.5f}));
  HostObject* object = scene.new_object(doc, "object", holder);
  scene.set_local_matrix(object, place({10, 20, 30}, {25, -10, 45}));
  HostNode* tag = scene.new_tag(object, tag_plugin_id);
  if (!tag) return failed("no tag could be made");
  scene.parameters(tag).set_link(param_target, target);
  const Matrix before = scene.world_matrix(object);
  if (host::Outcome o = scene.evaluate(doc); o.stopped)
    return failed("the evaluation stopped: " + o.message);
  if (scene.parent(object) != target) {
    HostObject* parent = scene.parent(object);
    return failed("after the evaluation the object's parent is " +
                  (parent ? "\"" + scene.name(parent) + "\"" : std::string("none")) +
                  ", not the target");
  }
  const Matrix after = scene.world_matrix(object);
  if (!same_placement(before, after)) {
    return failed("the world matrix moved by " + number_text(placement_jump(before, after)) +
                  " across the re-parent");
  }
  return passed();
}

Verdict scene_capture_replay(const std::string& module) {
  Fresh f(module);
  if (auto skip = start_with_tag(f)) return *skip;
  host::Scene& scene = f.h.scene();
  HostDocument* doc = scene.new_document();
  scene.set_frame_rate(doc, 30);
  HostObject* target = scene.new_object(doc, "target");
  HostObject* object = scene.new_object(doc, "object");
  scene.set_local_matrix(object, place({10, 20, 30}, {30, 10, 5}));
  HostNode* tag = scene.new_tag(object, tag_plugin_id);
  if (!tag) return failed("no tag could be made");
  scene.parameters(tag).set_link(param_target, target);
  // The target's placement at a frame, then the frame's evaluation.
  auto at = [&](std::int32_t frame, const Matrix& placement) -> std::optional<std::string> {
    scene.set_time(doc, FrameTime{static_cast<float>(frame), 30.0f});
    scene.set_local_matrix(target, placement);
    host::Outcome o = scene.evaluate(doc);
    if (o.stopped)
      return "the evaluation of frame " + std::to_string(frame) + " stopped: " + o.message;
    return std::nullopt;
  };
  if (auto e = at(0, place({0, 0, 0}, {0, 0, 0}))) return failed(*e);
  if (auto e = at(10, place({50, 0, 0}, {90, 0, 0}))) return failed(*e);
  const Matrix captured = scene.world_matrix(object);
  if (!press_tag_button(f.h, tag, tag_plugin_id, param_capture_pose)) {
    return failed("the press stopped: " + f.h.stop_message());
  }
  const host::Container& p = scene.parameters(static_cast<const HostNode*>(tag));
  const std::optional<Vector> position = p.get_vector(param_pose_position);
  const std::optional<Vector> rotation = p.get_vector(param_pose_rotation);
  if (!position || !rotation) return failed("the press stored no pose");
  const Vector& off = captured.off;
  if (position->x != off.x || position->y != off.y || position->z != off.z) {
    return failed("the stored position is " + vector_text(*position) + ", the world position " +
                  vector_text(off));
  }
  if (!same_placement(captured, host::placement(*position, *rotation, {1.0f, 1.0f, 1.0f}))) {
    return failed("the stored rotation " + vector_text(*rotation) +
                  " does not give the object's world rotation");
  }
  // Switched on for frame 20 (a fraction truncates), with the target moved on.
  scene.parameters(tag).set_int(param_pose_switch, 1);
  scene.parameters(tag).set_real(param_pose_frame, 20.9f);
  if (auto e = at(20, place({0, 80, 0}, {180, 0, 0}))) return failed(*e);
  const Matrix replayed = scene.world_matrix(object);
  if (!same_placement(captured, replayed)) {
    return failed("at frame 20 the object is at " + vector_text(replayed.off) +
                  ", not in the stored pose at " + vector_text(off));
  }
  if (auto e = at(21, place({0, 90, 0}, {180, 0, 0}))) return failed(*e);
  const Matrix followed = scene.world_matrix(object);
  if (same_placement(replayed, followed)) {
    return failed(
        "at frame 21 the pose was put back again instead of the object following the target");
  }
  return passed();
}

struct Check {
  const char* name;
  std::function<Verdict(const std::string&)> run;
};

const std::vector<Check>& checks() {
  using K = host::FindingKind;
  static const std::vector<Check> list = {
      {"lifecycle.order", lifecycle_order},
      {"lifecycle.nesting", lifecycle_nesting},
      {"lifecycle.refused_versions", lifecycle_refused_versions},
      {"lifecycle.refused_paths", lifecycle_refused_paths},
      {"lifecycle.start_before_message", lifecycle_start_before_message},
      {"lifecycle.action_codes", lifecycle_action_codes},
      {"registration.record", registration_record},
      {"registration.entries", registration_entries},
      {"registration.description", registration_description},
      {"end.value_objects",
       [](const std::string& m) { return after_default_run(m, {K::value_object}); }},
      {"end.memory_blocks",
       [](const std::string& m) {
         return after_default_run(m, {K::memory, K::bitmap, K::resource});
       }},
      {"end.traps", [](const std::string& m) { return after_default_run(m, {K::trap}); }},
      {"scene.dead_objects", scene_dead_objects},
      {"scene.world_kept", scene_world_kept},
      {"scene.capture_replay", scene_capture_replay},
  };
  return list;
}

}  // namespace

std::string_view check_status_name(CheckStatus status) {
  switch (status) {
    case CheckStatus::passed:
      return "pass";
    case CheckStatus::failed:
      return "fail";
    case CheckStatus::skipped:
      return "skip";
  }
  return "?";
}

bool Validation::failed() const {
  return error || std::any_of(checks.begin(), checks.end(),
                              [](const CheckResult& c) { return c.status == CheckStatus::failed; });
}

const CheckResult* Validation::find(std::string_view name) const {
  for (const CheckResult& c : checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> check_names() {
  std::vector<std::string> names;
  for (const Check& c : checks()) names.emplace_back(c.name);
  return names;
}

Validation validate_module(const std::string& module_path) {
  Validation v;
  v.module = module_path;
  std::string error;
  if (!host::ModuleFile::open(module_path, &error)) {
    v.error = error;
    return v;
  }
  for (const Check& c : checks()) {
    Verdict verdict;
    try {
      verdict = c.run(module_path);
    } catch (const std::exception& e) {
      // The bench refused a step of the check (an object outside the
      // document, a button the description lacks): the module led it there.
      verdict = failed(std::string("the host refused a step: ") + e.what());
    }
    v.checks.push_back({c.name, verdict.status, std::move(verdict.detail)});
  }
  return v;
}

std::string check_line(const CheckResult& check) {
  switch (check.status) {
    case CheckStatus::passed:
      return "PASS " + check.name;
    case CheckStatus::failed:
      return "FAIL " + check.name + ": " + check.detail;
    case CheckStatus::skipped:
      return "SKIP " + check.name + ": " + check.detail;
  }
  return check.name;
}

namespace {
int count(const Validation& v, CheckStatus status) {
  return static_cast<int>(std::count_if(v.checks.begin(), v.checks.end(),
                                        [&](const CheckResult& c) { return c.status == status; }));
}
}  // namespace

std::string validation_summary(const Validation& v) {
  return std::to_string(v.checks.size()) +
         " checks: " + std::to_string(count(v, CheckStatus::passed)) + " passed, " +
         std::to_string(count(v, CheckStatus::failed)) + " failed, " +
         std::to_string(count(v, CheckStatus::skipped)) + " skipped";
}

std::string validation_json(const Validation& v) {
  nlohmann::ordered_json out;
  out["format"] = "tolvane-bench-validate";
  out["version"] = 1;
  out["module"] = v.module;
  out["checks"] = nlohmann::ordered_json::array();
  for (const CheckResult& c : v.checks) {
    out["checks"].push_back(
        {{"name", c.name}, {"result", check_status_name(c.status)}, {"detail", c.detail}});
  }
  out["passed"] = count(v, CheckStatus::passed);
  out["failed"] = count(v, CheckStatus::failed);
  out["skipped"] = count(v, CheckStatus::skipped);
  return out.dump(2) + "\n";
}

}  // namespace tool

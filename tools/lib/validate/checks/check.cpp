/*
 * Gives check bodies their tools: a Probe that brings a module up on a host, exceptions that end a
 * check early, and helpers that build scenes and word what was seen. The probe makes its host and
 * session together on first use, and fresh() replaces both. start() goes through open, load,
 * message 1 and start in that order, and the first step with another result fails the check.
 * Checks that need a tag type go through start_with_tag(), which turns a failed start or a missing
 * tag type into a skip.
 */
#include "validate/checks/check.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <numbers>

#include "abi/module_entry.h"
#include "commands/isolation.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "run/run_record.h"
#include "scene/scene_file.h"

namespace tool::checks {

// Throws, so nothing after a call runs. parameter() depends on this: it uses the description after
// a null test that only calls fail(), and ends in fail() instead of a return.
void fail(std::string detail) { throw Failure{{std::move(detail)}}; }
void fail_if_any(const std::vector<std::string>& lines) {
  if (!lines.empty()) throw Failure{lines};
}
void skip(std::string reason) { throw Skip{std::move(reason)}; }
void assumes(std::string words) { throw Assumption{std::move(words)}; }

Probe::~Probe() {
  // The session was built on a reference to the host, so it has to go first.
  session_.reset();
  host_.reset();
}

// References obtained earlier from h(), session() or scene() dangle after this call. The old host
// is destroyed before the new one is built, so the probe never holds two at once. A tag set with
// require_tag() is kept.
host::Host& Probe::fresh(std::int32_t version) {
  session_.reset();
  host_.reset();
  host_ = std::make_unique<host::Host>(version);
  watch_host(*host_);
  session_ = std::make_unique<host::Session>(*host_, module_);
  return *host_;
}

host::Host& Probe::h() {
  if (!host_) fresh();
  return *host_;
}

host::Session& Probe::session() {
  if (!session_) fresh();
  return *session_;
}

host::Scene& Probe::scene() { return h().scene(); }

void Probe::open() {
  if (host::Result<void> opened = session().open(); !opened) fail(opened.error().text());
}

void Probe::start() {
  open();
  expect("load", session().load(), RESULT_OK);
  expect("message 1", session().message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  expect("start", session().start(), RESULT_OK);
}

void Probe::start_with_tag() {
  try {
    start();
  } catch (const Failure& f) {
    // A skip, not a failure: the check's own subject was never reached. Only Failure is caught, so
    // other exceptions pass through.
    skip("the module did not start: " + joined(f.findings));
  }
  if (tag_id()) return;
  const std::vector<host::Registration>& all = h().registrations();
  const bool other = std::any_of(all.begin(), all.end(), [](const host::Registration& r) {
    return r.accepted && r.kind == PLUGIN_KIND_TAG;
  });
  // Example: after require_tag(5, reason), a module that registers only tag 7 is skipped with that
  // reason; one with no accepted tag gets the general text.
  skip(other ? required_reason_ : std::string("the module registered no tag type"));
}

Probe::TwoObjects Probe::start_with_two_objects(const char* first, const char* second) {
  start_with_tag();
  TwoObjects made;
  made.doc = scene().new_document();
  made.first = scene().new_object(made.doc, first);
  made.second = scene().new_object(made.doc, second);
  return made;
}

// Takes the first accepted tag registration, or only the required one if an id is set. 0 means
// none was found, and start_with_tag() relies on that.
std::int32_t Probe::tag_id() {
  for (const host::Registration& r : h().registrations()) {
    if (r.accepted && r.kind == PLUGIN_KIND_TAG && (!required_tag_ || r.id == required_tag_)) {
      return r.id;
    }
  }
  return 0;
}

// Call it before start_with_tag(). An id of 0 accepts any tag type again.
void Probe::require_tag(std::int32_t id, std::string reason) {
  required_tag_ = id;
  required_reason_ = std::move(reason);
}

std::int32_t Probe::parameter(std::string_view symbol) {
  const std::int32_t id = tag_id();
  const host::Description* d = h().description(id);
  if (!d) fail("no description registered for plug-in " + std::to_string(id));
  for (const host::DescriptionElement& e : d->elements) {
    if (e.symbol == symbol) return e.id;
  }
  fail("the description of plug-in " + std::to_string(id) + " has no " + std::string(symbol));
}

// An empty result means the call stopped, and the text then quotes the host's stop message.
// Example: "load" with result 3 and wanted 1 reads "load gave 3, not 1"; equal values give
// nullopt.
std::optional<std::string> Probe::mismatch(std::string_view what,
                                           const std::optional<std::int32_t>& result,
                                           std::int32_t wanted) {
  if (result && *result == wanted) return std::nullopt;
  const std::string seen =
      result ? std::to_string(*result) : "stopped (" + h().stop_message() + ")";
  return std::string(what) + " gave " + seen + ", not " + std::to_string(wanted);
}

void Probe::expect(std::string_view what, const std::optional<std::int32_t>& result,
                   std::int32_t wanted) {
  if (auto e = mismatch(what, result, wanted)) fail(*e);
}

// Tests only that the call ran to its end, not what it returned.
void Probe::completed(std::string_view what, const host::Outcome& outcome) {
  if (outcome.stopped) fail(std::string(what) + " stopped: " + outcome.message);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

std::string hex(std::uint32_t value) {
  // The longest text, 0xFFFFFFFF, needs 11 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string vector_text(const Vector& v) {
  return "(" + number_text(v.x) + ", " + number_text(v.y) + ", " + number_text(v.z) + ")";
}

namespace {
double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
}  // namespace

// Angles come in degrees and are passed on in radians, so 180 becomes about 3.1416; position and
// scale go through unchanged.
Matrix place(Vector position, Vector hpb_degrees, Vector scale) {
  const Vector hpb{static_cast<float>(radians(hpb_degrees.x)),
                   static_cast<float>(radians(hpb_degrees.y)),
                   static_cast<float>(radians(hpb_degrees.z))};
  return host::placement(position, hpb, scale);
}

// Lines keep the order of the host's findings, not of kinds. An empty list means no match, which
// fail_if_any() lets pass.
std::vector<std::string> findings_of(const host::Host& h,
                                     std::initializer_list<host::FindingKind> kinds) {
  std::vector<std::string> lines;
  for (const host::Finding& f : h.findings().all()) {
    if (std::find(kinds.begin(), kinds.end(), f.kind) != kinds.end()) lines.push_back(f.line());
  }
  return lines;
}

// Starts the module twice: a trial start to learn its tag types, then the real run on a new host
// that carries nothing over. configure may be null; otherwise it is applied to both hosts, so they
// begin with the same settings.
RunResult default_run(Probe& p, void (*configure)(host::Host&)) {
  auto fresh = [&]() -> host::Host& {
    host::Host& h = p.fresh();
    if (configure) configure(h);
    return h;
  };
  // A start of its own tells which tag types the module registers; a module
  // that does not start plays the default scene, which reports why.
  std::optional<ModuleVocabulary> module;
  fresh();
  try {
    p.start();
    module = module_vocabulary(p.h());
  } catch (const Failure&) {
  }
  host::Host& h = fresh();
  // The plain scene is used only when the trial start worked, found tag types and the profile does
  // not apply to them.
  if (module && !module->tag_ids.empty() && !profile::applies(*module)) {
    return run_scene(h, p.module(), plain_scene_text(*module), plain_scene_name, {});
  }
  return run_scene(h, p.module(), default_scene_text(), default_scene_name, {});
}

std::string plain_scene_text(const ModuleVocabulary& module) {
  nlohmann::ordered_json scene;
  scene["fps"] = 30;
  scene["frames"] = {0, 10};
  scene["objects"] = nlohmann::ordered_json::array();
  scene["tags"] = nlohmann::ordered_json::array();
  for (const auto& [type, id] : module.tag_ids) {
    // The name uses the count before the push, so two tag types sit on "object 0" and "object 1".
    const std::string object = "object " + std::to_string(scene["objects"].size());
    scene["objects"].push_back({{"name", object}});
    scene["tags"].push_back({{"object", object}, {"type", type}});
  }
  return scene.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// With position 0, rfind tests only the start of the line, so a "||" further in does not count.
bool is_banner(const std::vector<std::string>& console) {
  return console.size() == 4 && std::all_of(console.begin(), console.end(), [](const auto& line) {
           return line.rfind("||", 0) == 0;
         });
}

std::string parent_text(host::Scene& scene, const HostObject* object) {
  HostObject* parent = scene.parent(object);
  // The quotes keep a parent named none apart from having no parent.
  return parent ? "\"" + scene.name(parent) + "\"" : std::string("none");
}

}  // namespace tool::checks

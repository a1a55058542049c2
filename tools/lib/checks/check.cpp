/*
 * Gives the validation checks their common ground: a Probe that owns one simulated host with one
 * module session, and helpers that end a check by throwing. The accessors build the host and
 * session on first use, and open, start and start_with_tag each take the module one stage further.
 * A step that goes wrong throws Failure, while an unmet precondition throws Skip, so a check can
 * be written as a straight run of steps. The remaining helpers turn results, findings and scene
 * values into text for a check's detail.
 */
#include "checks/check.h"

#include <algorithm>
#include <cstdio>
#include <numbers>

#include "abi/module_entry.h"
#include "host/scene.h"
#include "isolation.h"
#include "run_record.h"

namespace tool::checks {

// Must never return normally: callers such as Probe::parameter go on as if the failed case were
// gone, and have no return after it.
void fail(std::string detail) { throw Failure{{std::move(detail)}}; }
void fail_if_any(const std::vector<std::string>& lines) {
  if (!lines.empty()) throw Failure{lines};
}
void skip(std::string reason) { throw Skip{std::move(reason)}; }
void assumes(std::string words) { throw Assumption{std::move(words)}; }

// The session was built on *host_, so it has to go first, whatever the order of the members.
Probe::~Probe() {
  session_.reset();
  host_.reset();
}

// Drops the old pair before building the new one, so references obtained earlier from h(),
// session() or scene() are no longer valid after this call.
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

// The order is fixed: load, message 1, start. The first step that does not give RESULT_OK throws,
// and the later ones are not sent.
void Probe::start() {
  open();
  expect("load", session().load(), RESULT_OK);
  expect("message 1", session().message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  expect("start", session().start(), RESULT_OK);
}

// Turns a failed start into a skip, because a check that needs a running tag can say nothing about
// its own subject then. Only Failure is converted; other exceptions pass through.
void Probe::start_with_tag() {
  try {
    start();
  } catch (const Failure& f) {
    skip("the module did not start: " + joined(f.findings));
  }
  if (!tag_id()) skip("the module registered no tag type");
}

// Takes the first tag registration the host accepted and ignores refused ones. 0 stands for none,
// which start_with_tag relies on.
std::int32_t Probe::tag_id() {
  for (const host::Registration& r : h().registrations()) {
    if (r.accepted && r.kind == PLUGIN_KIND_TAG) return r.id;
  }
  return 0;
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

// A stopped action has no result and so never matches, whatever was wanted. A result of 1 for
// "start" where 0 was wanted reads "start gave 1, not 0".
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

void Probe::completed(std::string_view what, const host::Outcome& outcome) {
  if (outcome.stopped) fail(std::string(what) + " stopped: " + outcome.message);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// The longest text, 0xFFFFFFFF, takes 11 bytes with its terminator, so it fits the buffer. 255
// becomes "0xFF".
std::string hex(std::uint32_t value) {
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

// Callers give angles in degrees, and they are converted before host::placement sees them: 180
// becomes about 3.14159. Narrowing to float comes last.
Matrix place(Vector position, Vector hpb_degrees, Vector scale) {
  const Vector hpb{static_cast<float>(radians(hpb_degrees.x)),
                   static_cast<float>(radians(hpb_degrees.y)),
                   static_cast<float>(radians(hpb_degrees.z))};
  return host::placement(position, hpb, scale);
}

std::vector<std::string> findings_of(const host::Host& h,
                                     std::initializer_list<host::FindingKind> kinds) {
  std::vector<std::string> lines;
  for (const host::Finding& f : h.findings().all()) {
    if (std::find(kinds.begin(), kinds.end(), f.kind) != kinds.end()) lines.push_back(f.line());
  }
  return lines;
}

// The size test is needed as well, since all_of is true for an empty console. rfind with position
// 0 looks only at the start of the line.
bool is_banner(const std::vector<std::string>& console) {
  return console.size() == 4 && std::all_of(console.begin(), console.end(), [](const auto& line) {
           return line.rfind("||", 0) == 0;
         });
}

// The quotes keep an object that is named none apart from having no parent.
std::string parent_text(host::Scene& scene, const HostObject* object) {
  HostObject* parent = scene.parent(object);
  return parent ? "\"" + scene.name(parent) + "\"" : std::string("none");
}

}  // namespace tool::checks

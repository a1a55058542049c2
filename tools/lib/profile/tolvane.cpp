/*
 * Ties the bench to one tag type: it finds the tag's parameter ids by symbol, tells whether a
 * module registered the type, and rebuilds the placement that a stored pose stands for. The ids
 * from pose_parameters feed stored_pose, whose result pose_placement turns into a matrix. The rest
 * serves validation: parameter values for the fault checks, and checks of the start banner and of
 * the registered description, handed out as tables.
 */
#include "profile/tolvane.h"

#include <algorithm>

#include "host/scene.h"
#include "output/safe_text.h"
#include "validate/checks/check.h"

namespace tool::profile {

PoseParameters pose_parameters(const SceneVocabulary& vocabulary) {
  PoseParameters ids;
  // Each symbol is paired with the address of its field, so a match below writes straight into
  // `ids`. A symbol with no match leaves its field at 0, and if one appears twice the later entry
  // wins.
  const std::pair<const char*, std::int32_t*> wanted[] = {
      {symbol::target, &ids.target},     {symbol::pose_switch, &ids.pose_switch},
      {symbol::position, &ids.position}, {symbol::rotation, &ids.rotation},
      {symbol::frame, &ids.frame},       {symbol::capture, &ids.capture},
  };
  for (const ParameterInfo& p : vocabulary.parameters) {
    for (const auto& [name, id] : wanted) {
      if (p.symbol == name) *id = p.id;
    }
  }
  return ids;
}

bool applies(const ModuleVocabulary& module) {
  // The second half of each `tag_ids` entry is compared as the plug-in id.
  return std::any_of(module.tag_ids.begin(), module.tag_ids.end(),
                     [](const auto& type) { return type.second == plugin_id; });
}

bool applies(const host::Host& h) {
  const std::vector<host::Registration>& all = h.registrations();
  return std::any_of(all.begin(), all.end(), [](const host::Registration& r) {
    // All three conditions are needed: a refused registration does not count, nor does the same id
    // under another plug-in kind.
    return r.accepted && r.kind == PLUGIN_KIND_TAG && r.id == plugin_id;
  });
}

StoredPose stored_pose(const host::Container& parameters, const PoseParameters& ids) {
  StoredPose pose;
  // An id of 0 is never looked up; the position then stays zero, just as when the container lacks
  // the value.
  if (ids.position) pose.position = parameters.get_vector(ids.position).value_or(Vector{});
  if (ids.rotation) pose.rotation = parameters.get_vector(ids.rotation).value_or(Vector{});
  return pose;
}

Matrix pose_placement(const StoredPose& pose) {
  return host::placement(pose.position, pose.rotation, {1.0f, 1.0f, 1.0f});
}

std::int32_t capture_button(checks::Probe& p) { return p.parameter(symbol::capture); }

// Sets five of the six parameters; the sixth, the button, is reached through capture_button().
// Rotation holds heading, pitch and bank in radians, here 0.5, 0.25 and 0.
void set_up_fault_life(checks::Probe& p, host::Container& parameters, HostObject* target) {
  parameters.set_link(p.parameter(symbol::target), target);
  parameters.set_int(p.parameter(symbol::pose_switch), 1);
  parameters.set_real(p.parameter(symbol::frame), 1.0f);
  parameters.set_vector(p.parameter(symbol::position), Vector{1.0f, 2.0f, 3.0f});
  parameters.set_vector(p.parameter(symbol::rotation), Vector{0.5f, 0.25f, 0.0f});
}

std::string missing_reason() {
  // `group` is a string_view, so it is copied into a std::string before it is joined to the text.
  return "the module registered no tag type of plug-in id " + std::to_string(plugin_id) +
         ", the tag of the " + std::string(group) + " profile";
}

namespace {

using checks::Probe;

// The module is started first, then its tag's description is compared with the pairs of parameter
// id and type listed here.
void description(Probe& p) {
  p.start_with_tag();
  using Type = host::DescriptionType;
  checks::fail_if_any(
      p.h().check_description(p.tag_id(), {{p.parameter(symbol::target), Type::link},
                                           {p.parameter(symbol::pose_switch), Type::long_integer},
                                           {p.parameter(symbol::position), Type::vector},
                                           {p.parameter(symbol::rotation), Type::vector},
                                           {p.parameter(symbol::frame), Type::real},
                                           {p.parameter(symbol::capture), Type::button}}));
}

// A rule is "||" and hyphens only; what a rule of another length has.
std::string rule_length(const std::string& line) {
  // The empty result means the line is no rule at all. "||" followed by 38 hyphens gives "a rule
  // of 38 hyphens, not 40", and a bare "||" counts as a rule of 0. The caller asks only after a
  // mismatch, so the two numbers differ.
  if (line.size() < 2 || line.rfind("||", 0) != 0 ||
      line.find_first_not_of('-', 2) != std::string::npos) {
    return "";
  }
  return ", a rule of " + std::to_string(line.size() - 2) + " hyphens, not " +
         std::to_string(banner_rule.size() - 2);
}

void banner(Probe& p) {
  p.start_with_tag();
  const std::vector<std::string>& console = p.h().console();
  // Settled before the loop below, which indexes exactly four lines.
  if (console.size() != 4) {
    checks::fail("start printed " + std::to_string(console.size()) +
                 " console lines, not the four of the banner");
  }
  struct Line {
    std::string_view text;
    bool whole;  // else the line begins with `text` and goes on
  };
  const Line wanted[] = {{banner_rule, true},
                         {banner_title, true},
                         {banner_credit_prefix, false},
                         {banner_rule, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& seen = console[i];
    const Line& w = wanted[i];
    // A credit line must be longer than its prefix: "||  " alone fails, while "||  x" passes. The
    // other lines must match in full.
    const bool right =
        w.whole ? seen == w.text : seen.size() > w.text.size() && seen.rfind(w.text, 0) == 0;
    if (right) continue;
    const std::string want = w.whole ? "\"" + printable(w.text) + "\""
                                     : "a credit line after \"" + printable(w.text) + "\"";
    // The remark on length is added only where a rule was wanted, so a wrong title or credit line
    // is not described as one.
    checks::fail("banner line " + std::to_string(i + 1) + " is \"" + printable(seen) + "\"" +
                 (w.text == banner_rule ? rule_length(seen) : "") + "; wanted " + want);
  }
}

const checks::Check lifecycle_table[] = {
    {"lifecycle.banner",
     "start prints Tolvane's four banner lines word for word: the title with its version 1.0, a "
     "credit line, and above and below them a rule of two bars and 40 hyphens",
     banner},
};

const checks::Check registration_table[] = {
    {"registration.description",
     "the registered description declares the six parameters with their types", description},
};

}  // namespace

// The spans view tables with static storage, so callers may keep them for the life of the program.
std::span<const checks::Check> lifecycle_checks() { return lifecycle_table; }
std::span<const checks::Check> registration_checks() { return registration_table; }

}  // namespace tool::profile

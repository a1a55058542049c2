#include "profile/tolvane.h"

#include <algorithm>

#include "host/scene.h"
#include "validate/checks/check.h"

namespace tool::profile {

PoseParameters pose_parameters(const SceneVocabulary& vocabulary) {
  PoseParameters ids;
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
  return std::any_of(module.tag_ids.begin(), module.tag_ids.end(),
                     [](const auto& type) { return type.second == plugin_id; });
}

bool applies(const host::Host& h) {
  const std::vector<host::Registration>& all = h.registrations();
  return std::any_of(all.begin(), all.end(), [](const host::Registration& r) {
    return r.accepted && r.kind == PLUGIN_KIND_TAG && r.id == plugin_id;
  });
}

StoredPose stored_pose(const host::Container& parameters, const PoseParameters& ids) {
  StoredPose pose;
  if (ids.position) pose.position = parameters.get_vector(ids.position).value_or(Vector{});
  if (ids.rotation) pose.rotation = parameters.get_vector(ids.rotation).value_or(Vector{});
  return pose;
}

Matrix pose_placement(const StoredPose& pose) {
  return host::placement(pose.position, pose.rotation, {1.0f, 1.0f, 1.0f});
}

std::int32_t capture_button(checks::Probe& p) { return p.parameter(symbol::capture); }

void set_up_fault_life(checks::Probe& p, host::Container& parameters, HostObject* target) {
  parameters.set_link(p.parameter(symbol::target), target);
  parameters.set_int(p.parameter(symbol::pose_switch), 1);
  parameters.set_real(p.parameter(symbol::frame), 1.0f);
  parameters.set_vector(p.parameter(symbol::position), Vector{1.0f, 2.0f, 3.0f});
  parameters.set_vector(p.parameter(symbol::rotation), Vector{0.5f, 0.25f, 0.0f});
}

std::string missing_reason() {
  return "the module registered no tag type of plug-in id " + std::to_string(plugin_id) +
         ", the tag of the " + std::string(group) + " profile";
}

namespace {

using checks::Probe;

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

const checks::Check registration_table[] = {
    {"registration.description",
     "the registered description declares the six parameters with their types", description},
};

}  // namespace

std::span<const checks::Check> registration_checks() { return registration_table; }

}  // namespace tool::profile

#include "profile/tag_invariants.h"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "abi/host_services.h"
#include "run_record.h"

namespace tool {
namespace {

bool same_bits(const Matrix& a, const Matrix& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const Vector& a, const Vector& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string vector_text(const Vector& v) {
  std::string out(1, '(');
  out += number_text(v.x);
  out += ", ";
  out += number_text(v.y);
  out += ", ";
  out += number_text(v.z);
  return out + ")";
}

}  // namespace

TagInvariants::TagInvariants(host::Host& h, PoseParameters ids)
    : h_(h), scene_(h.scene()), ids_(ids) {
  scene_.set_observer(this);
}

TagInvariants::~TagInvariants() { scene_.set_observer(nullptr); }

void TagInvariants::fault(const std::string& text) {
  h_.add_finding(host::FindingKind::scene, text);
}

void TagInvariants::before_evaluation(HostNode* tag, HostObject* object) {
  scene_.take_changes();  // the animation's and the edits' since the last call
  evaluated_[tag] = object;
  document_ = scene_.document_of(object);
  parent_ = scene_.parent(object);
  world_ = scene_.world_matrix(object);
}

void TagInvariants::after_evaluation(HostNode* tag, HostObject* object) {
  ++evaluations_;
  const std::string on = "the tag on " + quoted(scene_.name(object));
  for (HostObject* changed : scene_.take_changes()) {
    if (changed != object) {
      fault(on + " changed the parent or placement of " + quoted(scene_.name(changed)));
      return;
    }
  }
  if (!scene_.alive(object) || scene_.document_of(object) != document_) {
    fault(on + " left its object out of the document");
    return;
  }
  const host::Container& parameters = scene_.parameters(static_cast<const HostNode*>(tag));
  HostObject* parent = scene_.parent(object);
  const bool moved = parent != parent_;
  if (moved) {
    ++moves_;
    HostNode* target = ids_.target ? parameters.get_link(ids_.target).value_or(nullptr) : nullptr;
    if (parent != target) {
      fault(on + " moved it under " + (parent ? quoted(scene_.name(parent)) : "the top level") +
            ", not under its target");
      return;
    }
  }
  const Matrix world = scene_.world_matrix(object);
  if (same_bits(world, world_)) return;
  const bool pose_on = ids_.pose_switch && parameters.get_int(ids_.pose_switch).value_or(0) == 1;
  if (!pose_on) {
    fault(on + " changed its world matrix " +
          (moved ? "across the move" : "without a move or a pose") + " (by " +
          number_text(host::relative_difference(world, world_)) + ")");
    return;
  }
  ++poses_;
  const Matrix pose = profile::pose_placement(profile::stored_pose(parameters, ids_));
  const double off = host::relative_difference(world, pose);
  if (!(off <= pose_tolerance)) {
    fault(on + " put back a pose that differs from its stored placement (by " + number_text(off) +
          ")");
  }
}

void TagInvariants::after_message(HostNode* tag, std::int32_t type, const void* data) {
  if (type != MESSAGE_DESCRIPTION_COMMAND || !ids_.capture || !ids_.position) return;
  const std::vector<std::int32_t> levels = h_.descid_levels(data);
  if (levels.empty() || levels.front() != ids_.capture) return;
  auto it = evaluated_.find(tag);
  if (it == evaluated_.end() || !scene_.alive(it->second)) return;
  ++captures_;
  const Vector offset = scene_.world_matrix(it->second).off;
  const std::optional<Vector> stored =
      scene_.parameters(static_cast<const HostNode*>(tag)).get_vector(ids_.position);
  if (!stored || !same_bits(*stored, offset)) {
    fault("the tag on " + quoted(scene_.name(scene_.tag_object(tag))) + " captured position " +
          (stored ? vector_text(*stored) : std::string("none")) + ", not the world offset " +
          vector_text(offset) + " of " + quoted(scene_.name(it->second)));
  }
}

std::size_t check_hierarchy(host::Host& h, const HostDocument* doc) {
  host::Scene& scene = h.scene();
  std::unordered_set<const HostObject*> seen;
  struct Entry {
    HostObject* object;
    HostObject* parent;
  };
  std::vector<Entry> stack;
  for (HostObject* top : scene.top_level(doc)) stack.push_back({top, nullptr});
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    const std::string name = quoted(scene.name(e.object));
    std::string breach;
    if (!seen.insert(e.object).second) {
      breach = "object " + name + " is listed twice";
    } else if (scene.parent(e.object) != e.parent) {
      breach = "object " + name + " is listed under another object than its parent";
    } else if (scene.document_of(e.object) != doc) {
      breach = "object " + name + " is listed in a document it is not in";
    }
    for (HostNode* tag : scene.tags(e.object)) {
      if (breach.empty() && (scene.tag_object(tag) != e.object || scene.document_of(tag) != doc)) {
        breach = "a tag listed on " + name + " belongs elsewhere";
      }
    }
    if (!breach.empty()) {
      h.add_finding(host::FindingKind::scene, "hierarchy: " + breach);
      return seen.size();
    }
    for (HostObject* child : scene.children(e.object)) stack.push_back({child, e.object});
  }
  return seen.size();
}

}  // namespace tool

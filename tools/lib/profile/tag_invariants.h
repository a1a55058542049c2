// What Tolvane's tag may do to the scene, checked on every call the Scene
// made into a tag instance, as the host's journal records it; run and soak
// watch with them when the module registers the tag profile's plug-in id.
// A breach is a host finding of kind `scene`, one line that names the
// objects, so `run` and `soak` report the same text for the same fault.
//
// In each evaluation of a tag on object O:
//  - no object other than O changes its parent or local matrix, so every
//    object outside O's subtree keeps its world matrix bit for bit;
//  - O stays in the document; when its parent changes, the new parent is
//    the tag's target;
//  - O's world matrix is kept bit for bit, unless the tag's pose switch is 1:
//    then a changed world matrix is the stored pose (position, rotation and
//    unit scale) within float rounding.
// The parameters are read as they are when the check runs: an evaluation
// whose tag's target, switch or stored pose was set again after it, in the
// same stretch of journal (a capture that a press made after the press's
// own evaluation), read values that are gone, so what depends on them is
// not checked for that evaluation.
// After each press of the capture button: the stored position is the world
// offset, bit for bit, of the object of the tag's latest evaluation.
//
// The work per check is bounded by what the calls changed, not by the size
// of the scene.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/journal.h"
#include "host/scene.h"
#include "profile/tolvane.h"

namespace tool {

using profile::pose_parameters;
using profile::PoseParameters;

using host::same_bits;

// How far a pose put back may be from the placement of its stored values:
// the module and the host each build the axes in double precision and round
// them once.
inline constexpr double pose_tolerance = 1e-5;

class TagInvariants {
 public:
  // Starts `h`'s journal; stops and clears it at the end.
  TagInvariants(host::Host& h, PoseParameters ids);
  ~TagInvariants();
  TagInvariants(const TagInvariants&) = delete;
  TagInvariants& operator=(const TagInvariants&) = delete;

  // Checks the calls into the module that the journal holds, in their order.
  // The caller clears the journal after each check (and before the module
  // makes calls again), so that no call is checked twice.
  void check();

  // Evaluations and captures checked so far.
  std::int64_t evaluations() const { return evaluations_; }
  std::int64_t captures() const { return captures_; }
  // Evaluations that moved their object, and that changed its world matrix
  // as a pose.
  std::int64_t moves() const { return moves_; }
  std::int64_t poses() const { return poses_; }

 private:
  void fault(const std::string& text);
  void evaluation(const host::ModuleCall& call, std::size_t number);
  void message(const host::ModuleCall& call);
  // Whether parameter `id` of `tag` was set after the journal's change
  // `index`, in the stretch being checked.
  bool set_after(const HostNode* tag, std::int32_t id, std::size_t index) const;

  host::Host& h_;
  host::Scene& scene_;
  PoseParameters ids_;
  // The changes of the calls into the module while checking, call by call:
  // those of call i are by_call_[call_starts_[i]] to before
  // by_call_[call_starts_[i + 1]].
  std::vector<const host::Change*> by_call_;
  std::vector<std::size_t> call_starts_;
  std::vector<std::size_t> call_fill_;
  // The parameter changes of the stretch being checked, in their order.
  struct ParameterSet {
    const HostNode* node;
    std::int32_t id;
    std::size_t index;  // into the journal's changes
  };
  std::vector<ParameterSet> parameter_sets_;
  // The object of each tag's latest evaluation.
  std::unordered_map<const HostNode*, HostObject*> evaluated_;
  std::int64_t evaluations_ = 0;
  std::int64_t captures_ = 0;
  std::int64_t moves_ = 0;
  std::int64_t poses_ = 0;
};

// The hierarchy of `doc` read from the top: every object's parent is the
// object it is listed under, every object and tag lies in `doc`, every tag
// names the object that lists it, and no object is listed twice. Adds a
// finding of kind `scene` for the first breach; returns the number of
// objects seen.
std::size_t check_hierarchy(host::Host& h, const HostDocument* doc);

// The same breaches, looked for only where the journal's `changes` moved a
// node or began or ended its life: the lists of each such object (or of a
// tag's object), of its parent before and of its parent after. The work is
// bounded by what changed and the lengths of those lists, not by the
// scene's size; a hierarchy that check_hierarchy found sound and that
// changed only as the journal says stays sound unless this finds a breach.
// Each object is looked at once, however many changes name it (the check
// only reads); returns the number of objects looked at.
std::size_t check_changed_hierarchy(host::Host& h, const HostDocument* doc,
                                    const std::vector<host::Change>& changes);

// check_changed_hierarchy with its buffers kept from one check to the next,
// for a caller that checks after every step.
class ChangedHierarchy {
 public:
  std::size_t check(host::Host& h, const HostDocument* doc,
                    const std::vector<host::Change>& changes);

 private:
  std::string breach(const host::Scene& scene, const HostDocument* doc, HostObject* o);
  std::vector<HostObject*> list_;
  std::vector<HostNode*> tags_;
  std::vector<const HostObject*> looked_;
};

}  // namespace tool

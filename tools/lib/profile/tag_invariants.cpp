/*
 * Checks a host scene and reports each breach as a finding of kind `scene`. TagInvariants groups
 * the journal's changes by the module call that caused them, then judges the returned calls in
 * order: an evaluation by its net effect on its object, a capture by the position it stored. It
 * remembers the object of each tag's latest evaluation from one check to the next, because a later
 * capture is compared with that object. The hierarchy checks stand apart from it: one walks a
 * whole document from the top, the other looks only around the nodes that a list of changes names.
 */
#include "profile/tag_invariants.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "abi/host_services.h"
#include "run/run_record.h"

namespace tool {
namespace {

using host::same_bits;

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
  // The host must outlive this object, since the destructor still reaches the journal through the
  // scene reference.
  scene_.journal().start();
}

TagInvariants::~TagInvariants() {
  scene_.journal().stop();
  scene_.journal().clear();
}

void TagInvariants::fault(const std::string& text) {
  h_.add_finding(host::FindingKind::scene, text);
}

// Counts the changes of each call, places pointers to them, then judges the calls. The order of
// calls matters, because evaluation() writes evaluated_ and message() reads it. The pointers lead
// into the journal's own list, so the journal must not change until the last loop ends.
void TagInvariants::check() {
  const host::Journal& journal = scene_.journal();
  const std::vector<host::ModuleCall>& calls = journal.calls();
  if (calls.empty()) return;
  // The changes of each call in one list, call by call (a counting sort):
  // the buffers keep their room from one check to the next.
  call_starts_.assign(calls.size() + 1, 0);
  parameter_sets_.clear();
  for (std::size_t i = 0; i < journal.changes().size(); ++i) {
    const host::Change& c = journal.changes()[i];
    // Noted whatever caused the change, since a set from outside the module makes an evaluation's
    // values just as stale.
    if (c.kind == host::ChangeKind::parameter) parameter_sets_.push_back({c.node, c.parameter, i});
    // Call numbers count from 1 here, and 0 is left out. Counting call n in slot n keeps slot 0 at
    // zero, the start of the first call.
    if (c.cause.kind == host::CauseKind::module && c.cause.call != 0) ++call_starts_[c.cause.call];
  }
  // Running sums turn the counts into starts: calls with 2, 0 and 3 changes give 0, 2, 0, 3 and
  // then 0, 2, 2, 5. The second call has the empty range from 2 to 2, and the last entry is the
  // total.
  for (std::size_t i = 1; i < call_starts_.size(); ++i) call_starts_[i] += call_starts_[i - 1];
  by_call_.resize(call_starts_.back());
  // This copy of the starts advances as the ranges fill, while call_starts_ stays intact for
  // evaluation().
  call_fill_.assign(call_starts_.begin(), call_starts_.end() - 1);
  for (const host::Change& c : journal.changes()) {
    if (c.cause.kind == host::CauseKind::module && c.cause.call != 0) {
      // Journal order survives within each call, and evaluation() relies on it to tell the first
      // change from the last.
      by_call_[call_fill_[c.cause.call - 1]++] = &c;
    }
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A call that did not return is left out entirely, so it does not update evaluated_ either.
    if (!calls[i].returned) continue;
    if (calls[i].kind == host::ModuleCall::Kind::evaluation) {
      evaluation(calls[i], i);
    } else {
      message(calls[i]);
    }
  }
}

// An id of 0 stands for a parameter the module lacks, which nothing can have set. The search runs
// from the newest entry back, and a set at `index` itself does not count as later.
bool TagInvariants::set_after(const HostNode* tag, std::int32_t id, std::size_t index) const {
  if (!id) return false;
  return std::any_of(parameter_sets_.rbegin(), parameter_sets_.rend(), [&](const ParameterSet& p) {
    return p.index > index && p.node == tag && p.id == id;
  });
}

void TagInvariants::evaluation(const host::ModuleCall& call, std::size_t number) {
  HostNode* tag = const_cast<HostNode*>(call.tag);
  HostObject* object = const_cast<HostObject*>(call.object);
  // Recorded before any early return, so that a later capture is compared with this object even if
  // the evaluation is at fault.
  evaluated_[tag] = object;
  ++evaluations_;
  // Named only for a finding: most evaluations have none.
  auto on = [&] { return "the tag on " + quoted(scene_.name(object)); };
  // The object's first and last change in the call, and its parent's.
  const host::Change* first = nullptr;
  const host::Change* last = nullptr;
  const host::Change* first_move = nullptr;
  const host::Change* last_move = nullptr;
  for (std::size_t k = call_starts_[number]; k < call_starts_[number + 1]; ++k) {
    const host::Change* c = by_call_[k];
    const bool of_objects =
        c->kind == host::ChangeKind::parent || c->kind == host::ChangeKind::placement;
    if (!of_objects) continue;
    // Each fault in this method ends it, so one evaluation yields at most one finding.
    if (c->node != object) {
      fault(on() + " changed the parent or placement of " + quoted(scene_.name(c->node)));
      return;
    }
    if (!first) first = c;
    // `last` follows parent and placement changes alike and serves the world matrix; the pair of
    // moves below follows parent changes alone.
    last = c;
    if (c->kind == host::ChangeKind::parent) {
      if (!first_move) first_move = c;
      last_move = c;
    }
  }
  if (!first) return;  // nothing of the object changed
  // Only the final state counts: an object taken out and put back within the call passes.
  if (last_move && !last_move->document_after) {
    fault(on() + " left its object out of the document");
    return;
  }
  const host::Container& parameters = scene_.parameters(static_cast<const HostNode*>(tag));
  const HostNode* parent = last_move ? last_move->parent_after : nullptr;
  // Compares the two ends of the chain: A to B and back to A is no move, while A to B to C is one
  // move, judged against C. A null `parent` alone cannot tell the top level from no parent change,
  // hence the test of `first_move`.
  const bool moved = first_move && first_move->parent_before != parent;
  const host::Change* changes = scene_.journal().changes().data();
  if (moved) {
    ++moves_;
    // A missing id, an absent link and a null link all read as null, so a tag without a target may
    // move its object only to the top level.
    HostNode* target = ids_.target ? parameters.get_link(ids_.target).value_or(nullptr) : nullptr;
    if (parent != target &&
        !set_after(tag, ids_.target, static_cast<std::size_t>(last_move - changes))) {
      fault(on() + " moved it under " + (parent ? quoted(scene_.name(parent)) : "the top level") +
            ", not under its target");
      return;
    }
  }
  // The matrices before the first change and after the last one are compared, so those passed
  // through in between are not judged.
  const Matrix& world = last->world_after;
  const Matrix& before = first->world_before;
  if (same_bits(world, before)) return;
  const std::size_t at = static_cast<std::size_t>(last - changes);
  // Has to come before the switch is read, because a value set later says nothing about this
  // evaluation.
  if (set_after(tag, ids_.pose_switch, at)) return;
  // Only the value 1 means on; an absent switch reads as 0, and other values count as off.
  const bool pose_on = ids_.pose_switch && parameters.get_int(ids_.pose_switch).value_or(0) == 1;
  if (!pose_on) {
    fault(on() + " changed its world matrix " +
          (moved ? "across the move" : "without a move or a pose") + " (by " +
          number_text(host::relative_difference(world, before)) + ")");
    return;
  }
  // Counted before the comparison, so poses() includes those that turn out wrong or can no longer
  // be compared.
  ++poses_;
  if (set_after(tag, ids_.position, at) || set_after(tag, ids_.rotation, at)) return;
  const Matrix pose = profile::pose_placement(profile::stored_pose(parameters, ids_));
  const double off = host::relative_difference(world, pose);
  // Negated so that a NaN difference, for which every ordered comparison is false, is reported
  // too.
  if (!(off <= pose_tolerance)) {
    fault(on() + " put back a pose that differs from its stored placement (by " + number_text(off) +
          ")");
  }
}

void TagInvariants::message(const host::ModuleCall& call) {
  // Without the test of the capture id, a command of 0 would match a module that lacks the button.
  if (call.type != MESSAGE_DESCRIPTION_COMMAND || !ids_.capture || !ids_.position) return;
  if (call.command != ids_.capture) return;
  auto it = evaluated_.find(call.tag);
  // The remembered object may come from an earlier check and have died since, so its life is
  // tested before its matrix is read. A tag with no evaluation on record has nothing to compare
  // with.
  if (it == evaluated_.end() || !scene_.alive(it->second)) return;
  ++captures_;
  const Vector offset = scene_.world_matrix(it->second).off;
  // Both sides are read as they stand now, not from the journal, so the check has to run before
  // either changes again. An absent position is a breach.
  const std::optional<Vector> stored = scene_.parameters(call.tag).get_vector(ids_.position);
  if (!stored || !same_bits(*stored, offset)) {
    fault("the tag on " + quoted(scene_.name(scene_.tag_object(call.tag))) + " captured position " +
          (stored ? vector_text(*stored) : std::string("none")) + ", not the world offset " +
          vector_text(offset) + " of " + quoted(scene_.name(it->second)));
  }
}

namespace {

// The objects a walk has seen: an open-addressed table kept at most half
// full, so that a walk of many objects makes no allocation for each.
class SeenObjects {
 public:
  // False when `o` was seen already.
  bool insert(const HostObject* o) {
    // Grows before it probes: 64 slots take 32 objects, and the 33rd makes it 128, since 66 is
    // more than 64. The empty slots that remain are what ends the probe below for a new object.
    if (2 * (size_ + 1) > slots_.size()) grow();
    // The mask wraps the index only because the slot count is a power of two. Null marks an empty
    // slot, so a null object would be reported as seen.
    for (std::size_t i = slot(o);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == o) return false;
      if (!slots_[i]) {
        slots_[i] = o;
        ++size_;
        return true;
      }
    }
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t slot(const HostObject* o) const {
    // Fibonacci hashing of the address; the low bits of a record's address
    // say little.
    const auto v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(o));
    // The product wraps at 32 bits and its top `bits_` bits are the index: with 6 bits the shift
    // is 26 and the result 0 to 63. `bits_` must not be 0 here, which growing first ensures.
    return static_cast<std::size_t>((v * 2654435769u) >> (32 - bits_));
  }
  void grow() {
    std::vector<const HostObject*> old = std::move(slots_);
    bits_ = old.empty() ? 6 : bits_ + 1;
    slots_.assign(std::size_t{1} << bits_, nullptr);
    size_ = 0;
    // Each object's slot depends on `bits_`, so all are placed anew. The doubled table has room
    // for them, so insert() does not call back into grow().
    for (const HostObject* o : old) {
      if (o) insert(o);
    }
  }

  std::vector<const HostObject*> slots_;
  unsigned bits_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

std::size_t check_hierarchy(host::Host& h, const HostDocument* doc) {
  host::Scene& scene = h.scene();
  SeenObjects seen;
  struct Entry {
    HostObject* object;
    HostObject* parent;
  };
  std::vector<Entry> stack;
  std::vector<HostObject*> list;
  std::vector<HostNode*> tags;
  scene.top_level(doc, list);
  for (HostObject* top : list) stack.push_back({top, nullptr});
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    // Named only for a finding: the walk visits every object.
    auto name = [&] { return quoted(scene.name(e.object)); };
    std::string breach;
    // Tested first, so that a cycle in the lists ends the walk at its first repeated object
    // instead of running forever.
    if (!seen.insert(e.object)) {
      breach = "object " + name() + " is listed twice";
    } else if (scene.parent(e.object) != e.parent) {
      breach = "object " + name() + " is listed under another object than its parent";
    } else if (scene.document_of(e.object) != doc) {
      breach = "object " + name() + " is listed in a document it is not in";
    }
    if (breach.empty()) {
      scene.tags(e.object, tags);
      for (HostNode* tag : tags) {
        if (scene.tag_object(tag) != e.object || scene.document_of(tag) != doc) {
          breach = "a tag listed on " + name() + " belongs elsewhere";
          break;
        }
      }
    }
    if (!breach.empty()) {
      h.add_finding(host::FindingKind::scene, "hierarchy: " + breach);
      return seen.size();
    }
    // `list` is a shared buffer; its entries are copied to the stack before the next object
    // refills it.
    scene.children(e.object, list);
    for (HostObject* child : list) stack.push_back({child, e.object});
  }
  return seen.size();
}

namespace {

// How often `node` is in `list`.
std::size_t times_in(const std::vector<HostObject*>& list, const HostObject* node) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), node));
}

}  // namespace

// The breach of the lists around one object, or "": the list that should
// hold it holds it once, its children name it as their parent, and its
// tags name it as their object and lie in its document.
std::string ChangedHierarchy::breach(const host::Scene& scene, const HostDocument* doc,
                                     HostObject* o) {
  // A dead object has no lists to check; its former parent is looked at separately by check().
  if (!scene.alive(o)) return {};
  const HostDocument* in = scene.document_of(o);
  HostObject* parent = scene.parent(o);
  // Named only for a breach.
  auto object = [&](const HostNode* n) { return "object " + quoted(scene.name(n)); };
  if (parent && in) {
    scene.children(parent, list_);
    // Both a missing entry and a double one are breaches, so the count must be exactly 1.
    if (times_in(list_, o) != 1) {
      return object(o) + " is listed under another object than its parent";
    }
    if (scene.document_of(parent) != in) return object(o) + " is listed in a document it is not in";
  } else if (!parent && in == doc) {
    scene.top_level(doc, list_);
    if (times_in(list_, o) != 1)
      return object(o) + " is listed under another object than its parent";
  }
  scene.children(o, list_);
  for (HostObject* child : list_) {
    if (scene.parent(child) != o) {
      return object(child) + " is listed under another object than its parent";
    }
  }
  scene.tags(o, tags_);
  for (HostNode* tag : tags_) {
    if (scene.tag_object(tag) != o || scene.document_of(tag) != in) {
      return "a tag listed on " + quoted(scene.name(o)) + " belongs elsewhere";
    }
  }
  return {};
}

std::size_t ChangedHierarchy::check(host::Host& h, const HostDocument* doc,
                                    const std::vector<host::Change>& changes) {
  host::Scene& scene = h.scene();
  looked_.clear();
  auto object = [&](const HostNode* n) -> HostObject* {
    return n && scene.alive(n) && scene.kind(n) == host::NodeKind::object
               ? const_cast<HostObject*>(static_cast<const HostObject*>(n))
               : nullptr;
  };
  for (const host::Change& c : changes) {
    if (c.kind != host::ChangeKind::parent && c.kind != host::ChangeKind::life_begun &&
        c.kind != host::ChangeKind::life_ended) {
      continue;
    }
    // The node (a tag's object), and the objects that listed it before and
    // list it after.
    const bool alive = scene.alive(c.node);
    const bool tag = alive && scene.kind(c.node) == host::NodeKind::tag;
    HostObject* node =
        alive && !tag ? const_cast<HostObject*>(static_cast<const HostObject*>(c.node)) : nullptr;
    // A dead node gives null here, but its parents before and after are still looked at if they
    // live.
    HostObject* around[] = {tag ? scene.tag_object(c.node) : node, object(c.parent_before),
                            object(c.parent_after)};
    for (HostObject* o : around) {
      // The check only reads: an object looked at once in this stretch
      // gives the same answer again.
      if (!o || std::find(looked_.begin(), looked_.end(), o) != looked_.end()) continue;
      looked_.push_back(o);
      if (std::string found = breach(scene, doc, o); !found.empty()) {
        h.add_finding(host::FindingKind::scene, "hierarchy: " + found);
        return looked_.size();
      }
    }
    // An object that left the top level is listed there no more.
    if (!c.parent_before && node && scene.document_of(node) != doc) {
      scene.top_level(doc, list_);
      if (times_in(list_, node) != 0) {
        h.add_finding(host::FindingKind::scene, "hierarchy: object " + quoted(scene.name(c.node)) +
                                                    " is listed in a document it is not in");
        return looked_.size();
      }
    }
  }
  return looked_.size();
}

std::size_t check_changed_hierarchy(host::Host& h, const HostDocument* doc,
                                    const std::vector<host::Change>& changes) {
  return ChangedHierarchy().check(h, doc, changes);
}

}  // namespace tool

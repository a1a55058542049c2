/*
 * Keeps the scene graph of a host for plug-in modules: documents hold trees of objects, objects
 * carry tags, and tags may own an instance made by a module. World matrices and owning documents
 * are computed on demand from the parents and cached in the records, so every relinking or
 * placement change here must drop those caches for the whole subtree. Public calls take opaque
 * handles, which are record addresses looked up before use, and refuse dead ones by throwing.
 * Evaluating a document first animates the objects, then calls each listed tag's module code under
 * a guard that can stop the run.
 */
#include "host/scene.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "state.h"

namespace host {

// The offset comes first in a Matrix, then the three axes, so a point maps to off + v1 * x + v2 *
// y + v3 * z.
Matrix identity_matrix() { return Matrix{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }

namespace {
// Matrix work is done in double and rounded to float once at the end by f, so the steps within one
// function add no float rounding of their own.
struct D3 {
  double x, y, z;
};
D3 d(const Vector& v) { return {v.x, v.y, v.z}; }
Vector f(const D3& v) { return {float(v.x), float(v.y), float(v.z)}; }
D3 operator*(const D3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
D3 operator+(const D3& a, const D3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3 cross(const D3& a, const D3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const D3& a, const D3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The axes of `a` applied to `v`, without the offset.
D3 rotate(const Matrix& a, const D3& v) { return d(a.v1) * v.x + d(a.v2) * v.y + d(a.v3) * v.z; }
}  // namespace

// The result applies b first and then a. With a.off.x = 5, a.v1 = (2, 0, 0) and b.off = (1, 0, 0),
// the combined offset is 5 + 2 * 1 = 7 along x. The axes are only rotated and scaled by a, since
// directions take no offset.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix m;
  m.off = f(d(a.off) + rotate(a, d(b.off)));
  m.v1 = f(rotate(a, d(b.v1)));
  m.v2 = f(rotate(a, d(b.v2)));
  m.v3 = f(rotate(a, d(b.v3)));
  return m;
}

// A matrix whose axes span no volume has no inverse and yields the identity instead. The test is
// for exactly zero, so a nearly flat matrix is still inverted and can give very large values.
Matrix inverse(const Matrix& m) {
  D3 a = d(m.v1), b = d(m.v2), c = d(m.v3);
  double det = dot(a, cross(b, c));
  if (det == 0.0) return identity_matrix();
  // Rows of the inverse are the cross products over the determinant.
  D3 r1 = cross(b, c) * (1.0 / det), r2 = cross(c, a) * (1.0 / det), r3 = cross(a, b) * (1.0 / det);
  Matrix inv;
  // r1 to r3 are rows while Matrix stores columns, so each axis gathers one component from all
  // three rows.
  inv.v1 = f({r1.x, r2.x, r3.x});
  inv.v2 = f({r1.y, r2.y, r3.y});
  inv.v3 = f({r1.z, r2.z, r3.z});
  D3 o = d(m.off);
  // The offset must undo the original one after the inverse axes are applied. With v1 = (2, 0, 0),
  // the other axes unit and off.x = 6, r1 is (0.5, 0, 0) and the new offset is -3, which maps back
  // as 6 + 2 * -3 = 0.
  inv.off = f({-dot(r1, o), -dot(r2, o), -dot(r3, o)});
  return inv;
}

// Angles are in radians, with x turning about the y axis, y about the x axis and z about the z
// axis. With only x at a quarter turn, v1 becomes (0, 0, 1), v2 stays (0, 1, 0) and v3 becomes
// (-1, 0, 0). Scale lengthens each axis after the rotation, so a zero scale gives a zero axis,
// which inverse answers with the identity.
Matrix placement(const Vector& position, const Vector& hpb, const Vector& scale) {
  double sh = std::sin(double(hpb.x)), ch = std::cos(double(hpb.x));
  double sp = std::sin(double(hpb.y)), cp = std::cos(double(hpb.y));
  double sb = std::sin(double(hpb.z)), cb = std::cos(double(hpb.z));
  D3 v1{cb * ch - sb * sp * sh, -sb * cp, sb * sp * ch + cb * sh};
  D3 v2{cb * sp * sh + sb * ch, cb * cp, sb * sh - cb * sp * ch};
  D3 v3{-cp * sh, sp, cp * ch};
  return {position, f(v1 * scale.x), f(v2 * scale.y), f(v3 * scale.z)};
}

// The largest component difference is divided by the largest component of b, so the measure is not
// symmetric. A difference of 0.5 against a largest component of 200 gives 0.0025.
double relative_difference(const Matrix& a, const Matrix& b) {
  const Vector Matrix::*parts[] = {&Matrix::off, &Matrix::v1, &Matrix::v2, &Matrix::v3};
  // Starting size at 1 rules out a division by zero and makes the result the plain absolute
  // difference when b holds only small values.
  double diff = 0, size = 1;
  for (const Vector Matrix::*part : parts) {
    D3 x = d(a.*part), y = d(b.*part);
    diff = std::max({diff, std::fabs(x.x - y.x), std::fabs(x.y - y.y), std::fabs(x.z - y.z)});
    size = std::max({size, std::fabs(y.x), std::fabs(y.y), std::fabs(y.z)});
  }
  return diff / size;
}

namespace {
// The channel's value at `frame`, or `fixed` when it has no keys.
Vector channel_at(const std::vector<Key>& keys, const Vector& fixed, double frame) {
  if (keys.empty()) return fixed;
  // Outside the keyed range the nearest end key holds; nothing is extrapolated. The keys must be
  // sorted by frame for this and for the binary search below.
  if (frame <= keys.front().frame) return keys.front().value;
  if (frame >= keys.back().frame) return keys.back().value;
  // The two tests above leave frame strictly between the first and last key, so next is neither
  // begin nor end. It is the first key later than frame, which also makes b.frame - a.frame
  // greater than zero, even where several keys share a frame.
  auto next = std::upper_bound(keys.begin(), keys.end(), frame,
                               [](double t, const Key& k) { return t < k.frame; });
  const Key& a = *(next - 1);
  const Key& b = *next;
  // With keys at frames 10 and 20, frame 15 gives t = 0.5 and the midpoint of both values.
  // Rotations are blended in the same way, angle by angle, so a turn does not take the shorter way
  // round.
  double t = (frame - a.frame) / (b.frame - a.frame);
  return f(d(a.value) * (1.0 - t) + d(b.value) * t);
}
}  // namespace

// The three channels are sampled every time, but the matrix is rebuilt only when one of the
// sampled values differs from those made_ was built from. An animation resting on a key thus costs
// no trigonometry. The call is const yet writes made_.
Matrix Animation::local_at(double frame) const {
  const Vector p = channel_at(position_keys, position, frame);
  const Vector r = channel_at(rotation_keys, rotation, frame);
  const Vector s = channel_at(scale_keys, scale, frame);
  if (!made_.valid || !same_bits(p, made_.position) || !same_bits(r, made_.rotation) ||
      !same_bits(s, made_.scale)) {
    made_ = {true, p, r, s, placement(p, r, s)};
  }
  return made_.matrix;
}

namespace detail {

// The node's old links are overwritten, so it must already be out of any other list. Children,
// top-level objects and tags all use the same prev and next fields, and a record can therefore be
// in one list at a time.
void list_push_front(NodeList& list, NodeRecord* n) {
  n->prev = nullptr;
  n->next = list.first;
  (list.first ? list.first->prev : list.last) = n;
  list.first = n;
}

void list_push_back(NodeList& list, NodeRecord* n) {
  n->next = nullptr;
  n->prev = list.last;
  (list.last ? list.last->next : list.first) = n;
  list.last = n;
}

// The node must be in this very list: when it sits at an end, the list's own first or last pointer
// is what gets changed. Its links are cleared afterwards, so a walk standing on n cannot continue
// from it.
void list_unlink(NodeList& list, NodeRecord* n) {
  (n->prev ? n->prev->next : list.first) = n->next;
  (n->next ? n->next->prev : list.last) = n->prev;
  n->prev = n->next = nullptr;
}

namespace {
// The next object after the subtree of `n` within the subtree of `root`.
NodeRecord* after_subtree(NodeRecord* n, const NodeRecord* root) {
  // Climbs until some ancestor has a next sibling. The comparison with root comes before the look
  // at next, which keeps root's own siblings out of the walk. n must lie within root's subtree, or
  // the climb would run past the top.
  for (; n != root; n = n->parent) {
    if (n->next) return n->next;
  }
  return nullptr;
}
}  // namespace

// Repeated calls give a depth-first walk without recursion or a stack. For a root R with children
// A and B, and A1 under A, the order is R, A, A1, B, then null.
NodeRecord* next_in_subtree(NodeRecord* n, const NodeRecord* root) {
  return n->children.first ? n->children.first : after_subtree(n, root);
}

// Adds the current world matrix of the objects below n to the journal, at most once per epoch for
// each object. n is marked but gets no entry here.
void State::keep_subtree(NodeRecord* n, const ChangeCause& cause) {
  const std::uint32_t epoch = journal.epoch();
  NodeRecord* c = n;
  while (c) {
    // An object already marked in this epoch is passed over together with everything below it, so
    // repeated changes to one branch do not walk it again.
    if (c->journal_epoch == epoch) {
      c = after_subtree(c, n);
      continue;
    }
    c->journal_epoch = epoch;
    if (c != n) {
      Change w;
      w.kind = ChangeKind::world;
      w.node = reinterpret_cast<HostNode*>(c);
      w.cause = cause;
      w.parent_before = w.parent_after = reinterpret_cast<HostNode*>(c->parent);
      // Before and after are equal because the entry states the matrix as it is at this moment,
      // computing it first if it was not cached.
      w.world_before = w.world_after = world_of(c);
      journal.add(std::move(w));
    }
    c = next_in_subtree(c, n);
  }
}

// The answer is null for a dead node and for one that hangs in no document. A tag has no cached
// document of its own and asks its object.
DocumentRecord* State::document_of(const NodeRecord* n) {
  if (!n->alive) return nullptr;
  if (n->kind == NodeKind::tag) n = n->object;
  if (!n) return nullptr;
  // The climb ends at the nearest ancestor with a cached answer, or at the topmost object, whose
  // top_of field names the document directly.
  const NodeRecord* known = n;
  while (!known->doc_valid && known->parent) known = known->parent;
  DocumentRecord* doc = known->doc_valid ? known->doc : known->top_of;
  // The answer is stored on the whole path, so later questions from nearby objects end early. A
  // null answer is cached as well, which is why attaching an object must invalidate its document
  // along with its placement.
  for (const NodeRecord* a = n;; a = a->parent) {
    a->doc = doc;
    a->doc_valid = true;
    if (a == known) break;
  }
  return doc;
}

Matrix State::world_of(NodeRecord* n) {
  if (!n->world_valid) {
    // The object and its ancestors up to the first valid one, computed
    // from the top down.
    std::vector<NodeRecord*>& chain = world_chain;
    // The vector belongs to the State and is reused to save allocations; it has to be emptied
    // because it still holds the previous chain.
    chain.clear();
    for (NodeRecord* a = n; a && !a->world_valid; a = a->parent) chain.push_back(a);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      NodeRecord* a = *it;
      // The parent's matrix is valid at this point: it was either computed in the step before or
      // is the valid ancestor that ended the climb.
      a->world = a->parent ? multiply(a->parent->world, a->local) : a->local;
      a->world_valid = true;
    }
  }
  return n->world;
}

// An object whose world matrix (or document) is not known has only such
// objects below it, since each is computed from the parent's; so the walks
// skip those subtrees, and each object is visited once per computation.
void State::invalidate_world(NodeRecord* n) {
  NodeRecord* c = n;
  while (c) {
    if (c->world_valid) {
      c->world_valid = false;
      c = next_in_subtree(c, n);
    } else {
      c = after_subtree(c, n);
    }
  }
}

// A subtree is skipped only when both caches are already invalid at its top, since one of them
// alone says nothing about the other further down.
void State::invalidate_placement_and_document(NodeRecord* n) {
  NodeRecord* c = n;
  while (c) {
    if (c->world_valid || c->doc_valid) {
      c->world_valid = false;
      c->doc_valid = false;
      c = next_in_subtree(c, n);
    } else {
      c = after_subtree(c, n);
    }
  }
}

// Leaves the object with neither parent nor document, its own subtree still intact beneath it. The
// owning list is found through parent or top_of, so both are cleared only after the unlinking.
void State::detach(NodeRecord* n) {
  change_object(ChangeKind::parent, n, [&] {
    if (n->parent) {
      list_unlink(n->parent->children, n);
    } else if (n->top_of) {
      list_unlink(n->top_of->top, n);
    }
    n->parent = nullptr;
    n->top_of = nullptr;
    invalidate_placement_and_document(n);
  });
}

// Expects a detached object, because the push overwrites its links. Cycles are not checked here;
// user_move refuses them before it gets this far.
void State::attach_under(NodeRecord* n, NodeRecord* parent, bool first) {
  change_object(ChangeKind::parent, n, [&] {
    if (first) {
      list_push_front(parent->children, n);
    } else {
      list_push_back(parent->children, n);
    }
    n->parent = parent;
    n->top_of = nullptr;
    invalidate_placement_and_document(n);
  });
}

void State::attach_top(NodeRecord* n, DocumentRecord* doc) {
  change_object(ChangeKind::parent, n, [&] {
    list_push_back(doc->top, n);
    n->parent = nullptr;
    n->top_of = doc;
    invalidate_placement_and_document(n);
  });
}

// Null means either an unknown plug-in or one that is registered but is not a tag, so callers need
// a single test for both.
const Registration* State::tag_registration(std::int32_t plugin_id) const {
  const Registration* r = host.registered(plugin_id);
  return r && r->tag_record() ? r : nullptr;
}

void State::destroy_instance(NodeRecord* tag) {
  const Registration* r = tag_registration(tag->plugin_id);
  TagInstance* instance = tag->instance;
  // The pointer is cleared before the module is called, so a second call for this tag, even from
  // within the destroy entry, finds nothing to destroy. It is also cleared when there is no
  // registration or no destroy entry to call.
  tag->instance = nullptr;
  if (!r || !instance) return;
  tag_entry::destroy destroy = r->tag_record()->destroy;
  if (!destroy) {
    fault(FindingKind::contract, "tag \"" + tag->name + "\" has no destroy entry");
    return;
  }
  const Word words[] = {reinterpret_cast<Word>(instance)};
  host.guard([&] {
    host.call_module(tag_destroy_site(), reinterpret_cast<const void*>(destroy), nullptr, words);
  });
}

// Ends a tag, or an object with everything below it. Records are marked dead but stay in the node
// table, which lets Scene::name still answer for them. Killing a dead node does nothing.
void State::kill_node(NodeRecord* n) {
  if (!n->alive) return;
  if (n->kind == NodeKind::tag) {
    record_life(ChangeKind::life_ended, n);
    // The instance is destroyed while the tag is still alive and linked to its object, so the
    // module's code runs before the tag leaves the scene.
    destroy_instance(n);
    if (n->object) list_unlink(n->object->tags, n);
    n->alive = false;
    containers.retire(&n->params_storage);
    return;
  }
  // The subtree goes last child first, each object after everything below
  // it and after its own tags (last first): a walk down to the last leaf,
  // repeated, so no depth of the hierarchy needs a deeper stack.
  NodeRecord* c = n;
  // For R with children A and B, and B1 under B, the order is B1, B, A, R. After each death the
  // walk returns to the parent and goes down its new last child, if one is left.
  for (;;) {
    while (c->children.last) c = c->children.last;
    // The parent has to be read before detach clears it.
    NodeRecord* up = c->parent;
    while (!c->tags.empty()) kill_node(c->tags.last);
    record_life(ChangeKind::life_ended, c);
    detach(c);
    c->alive = false;
    containers.retire(&c->params_storage);
    // n may have a parent outside the doomed subtree, so reaching n ends the loop before the climb
    // can go on to it.
    if (c == n || !up) break;
    c = up;
  }
}

}  // namespace detail

// --- Scene ---------------------------------------------------------------------

using detail::DocumentRecord;
using detail::NodeRecord;

namespace {
// The handle is looked up before anything is read through it, so an unknown one causes an
// exception, not a read through a bad pointer. The node lookups below work the same way and add a
// check of the kind.
DocumentRecord& doc_of(Host& host, const HostDocument* doc) {
  DocumentRecord* d = host.state().documents.find(doc);
  if (!d || !d->alive) throw std::invalid_argument("not a live document");
  return *d;
}
NodeRecord& node_of(Host& host, const HostNode* node) {
  NodeRecord* n = host.state().nodes.find(node);
  if (!n || !n->alive) throw std::invalid_argument("not a live node");
  return *n;
}
NodeRecord& object_of(Host& host, const HostNode* node) {
  NodeRecord& n = node_of(host, node);
  if (n.kind != NodeKind::object) throw std::invalid_argument("not an object: " + n.name);
  return n;
}
NodeRecord& tag_of(Host& host, const HostNode* node) {
  NodeRecord& n = node_of(host, node);
  if (n.kind != NodeKind::tag) throw std::invalid_argument("not a tag: " + n.name);
  return n;
}
HostNode* handle(NodeRecord* n) { return reinterpret_cast<HostNode*>(n); }

// Runs `f`, a call into the module, under the Host's guard, with the
// journal's record of it: the changes the module makes in it name it.
// False when the run stopped in it.
template <typename F>
bool journaled_call(Host& host, ModuleCall call, F&& f) {
  detail::State& s = host.state();
  // Index 0 stands for no journal entry, which is why it is tested before returned is called.
  const std::size_t at = s.journal.running() ? s.journal.begin_call(call) : 0;
  // Module code can call back into the host and cause another module call. Saving the outer index
  // and putting it back makes later changes count towards the outer call again.
  const std::size_t outer = s.module_call;
  s.module_call = at;
  const bool stopped = host.guard(std::forward<F>(f)).stopped;
  s.module_call = outer;
  if (at && !stopped) s.journal.returned(at);
  return !stopped;
}

// The node starts alone, with an identity placement and an empty life record: the caller must link
// it to an object or document and then record its birth.
NodeRecord& new_node(Host& host, NodeKind kind, std::string name) {
  detail::State& s = host.state();
  NodeRecord& n = s.nodes.add();
  n.kind = kind;
  n.name = std::move(name);
  n.local = identity_matrix();
  s.containers.construct(&n.params_storage, detail::Owner::host, "host", &n.params)->holder =
      reinterpret_cast<const HostNode*>(&n);
  return n;
}

// Calls f on every object of the document, depth first: each object before
// its children, siblings in order.
template <typename F>
void each_object(DocumentRecord& d, F&& f) {
  // The next object is found from n's links after f has returned, so f must not unlink or kill the
  // object it is given.
  for (NodeRecord* top = d.top.first; top; top = top->next) {
    for (NodeRecord* n = top; n; n = detail::next_in_subtree(n, top)) f(n);
  }
}

void mark_edited(const NodeRecord& n) {
  // A node outside any document has nothing to mark and is passed over.
  if (DocumentRecord* doc = detail::State::document_of(&n)) doc->edited = true;
}

// A node counts as inside its own subtree, so user_move also refuses an object as its own parent.
bool in_subtree(const NodeRecord* n, const NodeRecord* root) {
  for (; n; n = n->parent) {
    if (n == root) return true;
  }
  return false;
}
}  // namespace

HostDocument* Scene::new_document() {
  DocumentRecord& d = host_.state().documents.add();
  // A new document stands at time 0 with 30 frames per second.
  d.data.set_time(entry::DOCUMENT_DATA_TIME, FrameTime{0.0f, 1.0f});
  d.data.set_long(entry::DOCUMENT_DATA_FRAME_RATE, 30);
  return reinterpret_cast<HostDocument*>(&d);
}

// Top-level objects die last first, each with its subtree and tags. The record itself stays,
// marked dead, so later calls with this handle throw and alive returns false.
void Scene::delete_document(HostDocument* doc) {
  DocumentRecord& d = doc_of(host_, doc);
  while (!d.top.empty()) host_.state().kill_node(d.top.last);
  d.alive = false;
}

bool Scene::alive(const HostDocument* doc) const {
  DocumentRecord* d = host_.state().documents.find(doc);
  return d && d->alive;
}

// Handing out a writable container counts as an edit even if the caller only reads, because later
// writes through the reference cannot be noticed. The const overload leaves the mark alone.
Container& Scene::document_data(HostDocument* doc) {
  DocumentRecord& d = doc_of(host_, doc);
  d.edited = true;
  return d.data;
}

const Container& Scene::document_data(const HostDocument* doc) const {
  return doc_of(host_, doc).data;
}

void Scene::set_time(HostDocument* doc, FrameTime time) {
  document_data(doc).set_time(entry::DOCUMENT_DATA_TIME, time);
}

void Scene::set_frame_rate(HostDocument* doc, std::int32_t fps) {
  document_data(doc).set_long(entry::DOCUMENT_DATA_FRAME_RATE, fps);
}

FrameHandover Scene::set_frame(HostDocument* doc, std::int32_t frame) {
  DocumentRecord& d = doc_of(host_, doc);
  const std::int32_t fps = d.data.get_int(entry::DOCUMENT_DATA_FRAME_RATE).value_or(0);
  const FrameHandover handover = document_time_of_frame(frame, fps);
  d.edited = true;
  d.data.set_time(entry::DOCUMENT_DATA_TIME, handover.time);
  // The whole frame number is remembered next to the time and rate it produced, so that
  // current_frame can return it without converting back.
  d.placed = detail::PlacedFrame{frame, handover.time, fps};
  return handover;
}

// A frame placed by set_frame is returned exactly as long as time and rate are still the ones
// stored with it. If either was changed since, the frame is computed from the time: 1/2 second at
// 30 frames per second gives 15.
double Scene::current_frame(const HostDocument* doc) const {
  const DocumentRecord& d = doc_of(host_, doc);
  const Container& data = d.data;
  FrameTime time = data.get_time(entry::DOCUMENT_DATA_TIME).value_or(FrameTime{0.0f, 1.0f});
  std::int32_t fps = data.get_int(entry::DOCUMENT_DATA_FRAME_RATE).value_or(0);
  if (d.placed && d.placed->fps == fps && d.placed->time.numerator == time.numerator &&
      d.placed->time.denominator == time.denominator) {
    return d.placed->frame;
  }
  // A zero denominator is answered with frame 0, which avoids the division below.
  if (time.denominator == 0.0f) return 0.0;
  return double(time.numerator) / double(time.denominator) * fps;
}

bool Scene::edited(const HostDocument* doc) const { return doc_of(host_, doc).edited; }

// A null parent places the object last at the top level of the document; otherwise it becomes the
// parent's last child.
HostObject* Scene::new_object(HostDocument* doc, std::string name, HostObject* parent) {
  DocumentRecord& d = doc_of(host_, doc);
  NodeRecord& n = new_node(host_, NodeKind::object, std::move(name));
  if (parent) {
    NodeRecord& p = object_of(host_, parent);
    if (detail::State::document_of(&p) != &d)
      throw std::invalid_argument("the parent is in another document");
    host_.state().attach_under(&n, &p, false);
  } else {
    host_.state().attach_top(&n, &d);
  }
  host_.state().record_life(ChangeKind::life_begun, &n);
  return handle(&n);
}

HostDocument* Scene::document_of(const HostNode* node) const {
  return reinterpret_cast<HostDocument*>(detail::State::document_of(&node_of(host_, node)));
}

HostObject* Scene::parent(const HostObject* object) const {
  NodeRecord* p = object_of(host_, object).parent;
  return p ? handle(p) : nullptr;
}

std::vector<HostObject*> Scene::children(const HostObject* object) const {
  std::vector<HostObject*> out;
  children(object, out);
  return out;
}

void Scene::children(const HostObject* object, std::vector<HostObject*>& out) const {
  // The caller's vector is reused for its capacity. It is emptied before the handle is checked, so
  // it is empty if the check throws.
  out.clear();
  for (NodeRecord* c = object_of(host_, object).children.first; c; c = c->next) {
    out.push_back(handle(c));
  }
}

std::vector<HostObject*> Scene::top_level(const HostDocument* doc) const {
  std::vector<HostObject*> out;
  top_level(doc, out);
  return out;
}

void Scene::top_level(const HostDocument* doc, std::vector<HostObject*>& out) const {
  out.clear();
  for (NodeRecord* c = doc_of(host_, doc).top.first; c; c = c->next) out.push_back(handle(c));
}

Matrix Scene::local_matrix(const HostObject* object) const {
  return object_of(host_, object).local;
}

void Scene::set_local_matrix(HostObject* object, const Matrix& m) {
  NodeRecord& n = object_of(host_, object);
  detail::State& s = host_.state();
  s.change_object(ChangeKind::placement, &n, [&] {
    n.local = m;
    // The cached world matrices of the object and all its descendants depend on the new local one,
    // so they are dropped within the same change.
    s.invalidate_world(&n);
  });
}

Matrix Scene::world_matrix(const HostObject* object) const {
  return host_.state().world_of(&object_of(host_, object));
}

void Scene::set_world_matrix(HostObject* object, const Matrix& m) {
  detail::State& s = host_.state();
  NodeRecord& n = object_of(host_, object);
  s.change_object(ChangeKind::placement, &n, [&] {
    // Solves parent world * local = m for local. With the parent at x = 10 and m at x = 12, both
    // unrotated, the local offset becomes 2.
    n.local = n.parent ? multiply(inverse(s.world_of(n.parent)), m) : m;
    s.invalidate_world(&n);
    // m is stored as given, so reading it back shows no rounding from the inverse. This must
    // follow the invalidation, which would otherwise drop it. Marking it valid keeps the caching
    // rule, as the parent's matrix was made valid just above.
    n.world = m;
    n.world_valid = true;
  });
}

HostObject* Scene::find_object(const HostDocument* doc, const std::string& name) const {
  NodeRecord* found = nullptr;
  each_object(doc_of(host_, doc), [&](NodeRecord* n) {
    // With duplicate names the first object in depth-first order wins. The walk has no early exit
    // and runs to the end regardless.
    if (!found && n->name == name) found = n;
  });
  return found ? handle(found) : nullptr;
}

// Moves an object below another, or to the top level for a null parent, keeping its place in the
// world. Every check comes before the detaching, so a refused move leaves the hierarchy as it was.
void Scene::user_move(HostObject* object, HostObject* new_parent) {
  detail::State& s = host_.state();
  NodeRecord& n = object_of(host_, object);
  DocumentRecord* doc = detail::State::document_of(&n);
  if (!doc) throw std::invalid_argument("object \"" + n.name + "\" is not in a document");
  NodeRecord* p = new_parent ? &object_of(host_, new_parent) : nullptr;
  if (p && detail::State::document_of(p) != doc)
    throw std::invalid_argument("the new parent is in another document");
  if (p && in_subtree(p, &n)) {
    throw std::invalid_argument("object \"" + n.name + "\" cannot move into its own subtree");
  }
  // The world matrix and the document are taken before detach, after which both would be computed
  // without the old ancestors.
  Matrix world = s.world_of(&n);
  s.detach(&n);
  if (p) {
    s.attach_under(&n, p, false);
  } else {
    s.attach_top(&n, doc);
  }
  set_world_matrix(object, world);
  doc->edited = true;
}

// The object's matrix does not change yet; the animation takes effect at the next evaluate.
// Clearing it likewise leaves the object at its last computed placement.
void Scene::set_animation(HostObject* object, Animation animation) {
  object_of(host_, object).animation = std::move(animation);
}

void Scene::clear_animation(HostObject* object) { object_of(host_, object).animation.reset(); }

const Animation* Scene::animation(const HostObject* object) const {
  const NodeRecord& n = object_of(host_, object);
  // The pointer leads into the object's own record and is no longer usable once the animation is
  // cleared.
  return n.animation ? &*n.animation : nullptr;
}

// Returns null when the plug-in is not a registered tag or when its alloc entry stops the run. An
// alloc that returns null still yields a tag, but one that evaluation and messages pass over.
HostNode* Scene::new_tag(HostObject* object, std::int32_t plugin_id) {
  NodeRecord& o = object_of(host_, object);
  const Registration* r = host_.state().tag_registration(plugin_id);
  if (!r) return nullptr;
  tag_entry::alloc alloc = r->tag_record()->alloc;
  NodeRecord& t = new_node(host_, NodeKind::tag, r->name);
  t.plugin_id = plugin_id;
  t.object = &o;
  detail::list_push_back(o.tags, &t);
  TagInstance* instance = nullptr;
  if (host_
          .guard([&] {
            instance = reinterpret_cast<TagInstance*>(host_.call_module(
                tag_alloc_site(), reinterpret_cast<const void*>(alloc), nullptr, nullptr));
          })
          .stopped) {
    // The instance field is still null here, so kill_node removes the tag without calling the
    // module's destroy entry.
    host_.state().kill_node(&t);
    return nullptr;
  }
  t.instance = instance;
  host_.state().record_life(ChangeKind::life_begun, &t);
  return handle(&t);
}

// A tag without a plug-in behind it: it has a name and parameters but no instance, so evaluating
// it or sending it a message gives no result.
HostNode* Scene::new_plain_tag(HostObject* object, std::string name) {
  NodeRecord& o = object_of(host_, object);
  NodeRecord& t = new_node(host_, NodeKind::tag, std::move(name));
  t.object = &o;
  detail::list_push_back(o.tags, &t);
  host_.state().record_life(ChangeKind::life_begun, &t);
  return handle(&t);
}

std::vector<HostNode*> Scene::tags(const HostObject* object) const {
  std::vector<HostNode*> out;
  tags(object, out);
  return out;
}

void Scene::tags(const HostObject* object, std::vector<HostNode*>& out) const {
  out.clear();
  for (NodeRecord* t = object_of(host_, object).tags.first; t; t = t->next)
    out.push_back(handle(t));
}

HostObject* Scene::tag_object(const HostNode* tag) const {
  return handle(tag_of(host_, tag).object);
}

TagInstance* Scene::instance(const HostNode* tag) const { return tag_of(host_, tag).instance; }

void Scene::move_tag(HostNode* tag, HostObject* object) {
  NodeRecord& t = tag_of(host_, tag);
  NodeRecord& o = object_of(host_, object);
  DocumentRecord* doc = detail::State::document_of(&o);
  // Both must be in the same document, and being in none is refused as well.
  if (!doc || doc != detail::State::document_of(&t)) {
    throw std::invalid_argument("the object is in another document");
  }
  detail::State& s = host_.state();
  // The entry is written before the relinking because it needs the old object as the parent before
  // the move.
  if (s.journal.running()) {
    Change c;
    c.kind = ChangeKind::parent;
    c.node = tag;
    c.cause = s.cause();
    c.parent_before = handle(t.object);
    c.parent_after = handle(&o);
    s.journal.add(std::move(c));
  }
  detail::list_unlink(t.object->tags, &t);
  detail::list_push_back(o.tags, &t);
  // No cache has to be dropped, since a tag finds its document through its object. Moving a tag to
  // the object it is already on puts it last in the list.
  t.object = &o;
  doc->edited = true;
}

// Evaluates one tag alone, without animating the document first. No value means that there was
// nothing to call or that the run stopped inside the call; a result of 0 is a real answer from the
// module.
std::optional<std::int32_t> Scene::evaluate_tag(HostNode* tag) {
  NodeRecord& t = tag_of(host_, tag);
  const Registration* r = host_.state().tag_registration(t.plugin_id);
  DocumentRecord* d = detail::State::document_of(&t);
  if (!r || !t.instance || !d) return std::nullopt;
  const TagRegistrationRecord& record = *r->tag_record();
  if (!record.operation_15) return std::nullopt;
  TagInstance* instance = t.instance;
  HostDocument* doc = reinterpret_cast<HostDocument*>(d);
  HostObject* object = handle(t.object);
  d->evaluated = true;
  std::int32_t result = 0;
  const Word words[] = {reinterpret_cast<Word>(tag),
                        reinterpret_cast<Word>(doc),
                        reinterpret_cast<Word>(object),
                        0,
                        0,
                        0};
  if (!journaled_call(host_, {ModuleCall::Kind::evaluation, tag, object}, [&] {
        // The operations are numbered from 1 while the table starts at 0, hence the subtraction.
        result = host_.call_tag_operation(record, TAG_OPERATIONS[TAG_OPERATION_EVALUATE - 1],
                                          instance, words);
      })) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::int32_t> Scene::message_tag(HostNode* tag, std::int32_t type, void* data) {
  NodeRecord& t = tag_of(host_, tag);
  DocumentRecord* d = detail::State::document_of(&t);
  // A document that was evaluated and then edited is brought up to date before the message, so the
  // module does not answer from old results. One that was never evaluated is left alone. If that
  // pass stops, the message is not sent.
  if (d && d->evaluated && d->edited) {
    if (evaluate(reinterpret_cast<HostDocument*>(d)).stopped) return std::nullopt;
  }
  return message_tag_as_is(tag, type, data);
}

std::optional<std::int32_t> Scene::press_button(HostNode* tag, std::int32_t id) {
  NodeRecord& t = tag_of(host_, tag);
  const Description* description = host_.description(t.plugin_id);
  const DescriptionElement* element = description ? description->find(id) : nullptr;
  if (!element || element->type != DescriptionType::button) {
    throw std::invalid_argument("tag \"" + t.name + "\" has no button " + std::to_string(id) +
                                " in its description");
  }
  // The message carries a pointer obtained from this object, so it has to live until message_tag
  // returns.
  const DescIdScope descid(host_, {id});
  return message_tag(tag, MESSAGE_DESCRIPTION_COMMAND, descid.get());
}

// Sends the message without bringing the document up to date first; message_tag does that and then
// ends here.
std::optional<std::int32_t> Scene::message_tag_as_is(HostNode* tag, std::int32_t type, void* data) {
  NodeRecord& t = tag_of(host_, tag);
  const Registration* r = host_.state().tag_registration(t.plugin_id);
  if (!r || !t.instance) return std::nullopt;
  const TagRegistrationRecord& record = *r->tag_record();
  if (!record.operation_5) return std::nullopt;
  TagInstance* instance = t.instance;
  std::int32_t result = 0;
  ModuleCall call{ModuleCall::Kind::message, tag, nullptr, type};
  // The command's id is needed only for the journal, so it is not read out of the data while no
  // journal runs.
  if (type == MESSAGE_DESCRIPTION_COMMAND && host_.state().journal.running()) {
    const std::vector<std::int32_t> levels = host_.descid_levels(data);
    if (!levels.empty()) call.command = levels.front();
  }
  const Word words[] = {reinterpret_cast<Word>(tag), type, reinterpret_cast<Word>(data)};
  if (!journaled_call(host_, call, [&] {
        result = host_.call_tag_operation(record, TAG_OPERATIONS[TAG_OPERATION_MESSAGE - 1],
                                          instance, words);
      })) {
    return std::nullopt;
  }
  return result;
}

// Runs one pass over the document at its current frame: objects are animated first, so each tag
// sees this frame's placements.
Outcome Scene::evaluate(HostDocument* doc) {
  DocumentRecord& d = doc_of(host_, doc);
  d.evaluated = true;
  // The mark is cleared before the pass, so an edit made by a module during it stays noted and
  // causes a new evaluation before the next message.
  d.edited = false;
  double frame = current_frame(doc);
  if (detail::tracing()) {
    TraceCall marker;
    marker.kind = TraceCall::Kind::frame;
    marker.name = "frame";
    marker.frame = frame;
    host_.trace().record(std::move(marker));
  }
  detail::State& s = host_.state();
  // One walk animates the objects and lists the tags to evaluate (animation
  // moves no object in the hierarchy), into the list of the last pass,
  // kept for reuse.
  std::vector<std::pair<NodeRecord*, NodeRecord*>> pairs = std::move(s.evaluation_list);
  pairs.clear();
  s.animating = true;
  each_object(d, [&](NodeRecord* n) {
    if (n->animation) {
      // All animated placements are set before the first tag runs, whatever the order of objects
      // in the tree.
      s.change_object(ChangeKind::placement, n, [&] {
        n->local = n->animation->local_at(frame);
        s.invalidate_world(n);
      });
    }
    // The tags are listed before the first is called, so one added by a module during the pass
    // waits for the next pass.
    for (NodeRecord* t = n->tags.first; t; t = t->next) pairs.emplace_back(n, t);
  });
  s.animating = false;
  const TagOperation& evaluation = TAG_OPERATIONS[TAG_OPERATION_EVALUATE - 1];
  const ModuleEntrySite& site = tag_operation_site(TAG_OPERATION_EVALUATE);
  const std::size_t outer = s.module_call;
  // Created outside the guard so that its result can still be read after a stop.
  detail::GateCalls gate(site, s.call_environment, s.call_x87_held);
  // One guard for the whole pass: a stop in any evaluation ends the pass
  // there, as it would end a guard of its own, and the calls that returned
  // are the journal's as they were. Each call still goes through the gate.
  const bool stopped =
      host_
          .guard([&] {
            // What the loop reads, as its own: the captures are reached
            // through the closure, read again after every call.
            detail::State& st = s;
            detail::GateCalls& g = gate;
            const std::size_t outer_call = outer;
            HostDocument* const document = doc;
            // The registration of the tags' type, looked up again only when
            // the type changes from one tag to the next or the module
            // registers a plug-in.
            std::int32_t plugin_id = 0;
            std::size_t registrations = 0;
            const void* entry = nullptr;  // the evaluation entry of the type's record, or null
            bool looked_up = false;
            // The words of each call: the tag, the document, the object.
            Word words[] = {0, reinterpret_cast<Word>(document), 0, 0, 0, 0};
            for (auto& [object, tag] : pairs) {
              // An earlier call in this pass may have killed a listed tag. Its record is still
              // there to be read, so the alive flag is enough to pass it over.
              if (!tag->alive || !tag->instance) continue;
              // For tags of types 5, 5 and 7 in a row this looks up twice. looked_up forces the
              // first lookup even if the first tag's id equals the starting value 0. A change in
              // the number of registrations forces a new one, as the entry may no longer be
              // current.
              if (!looked_up || tag->plugin_id != plugin_id ||
                  st.registrations.size() != registrations) [[unlikely]] {
                const Registration* r = st.tag_registration(tag->plugin_id);
                entry = nullptr;
                if (r && r->tag_record()->operation_15) {
                  // The entry is copied as a plain pointer from the offset the operation table
                  // gives, only after operation_15 was found to be set.
                  std::memcpy(&entry,
                              reinterpret_cast<const char*>(r->tag_record()) + evaluation.offset,
                              sizeof entry);
                }
                plugin_id = tag->plugin_id;
                registrations = st.registrations.size();
                looked_up = true;
              }
              if (!entry) continue;
              HostNode* t = handle(tag);
              HostObject* o = handle(object);
              words[0] = reinterpret_cast<Word>(t);
              words[2] = reinterpret_cast<Word>(o);
              const std::size_t at =
                  st.journal.running() ? st.journal.begin_call({ModuleCall::Kind::evaluation, t, o})
                                       : 0;
              // Changes the module makes during the call are tied to this journal entry; the outer
              // index is put back as soon as the call returns.
              st.module_call = at;
              detail::call_module(st, g, site, entry, tag->instance, words);
              st.module_call = outer_call;
              if (at) st.journal.returned(at);
            }
          })
          .stopped;
  // A stop leaves the loop in the middle of a call, before the index was put back there, so it is
  // restored here too.
  s.module_call = outer;
  if (gate.returned()) s.last_gate = gate.result();
  // The list goes back to the State so the next pass can use its capacity. Its old contents are
  // never read, as each pass clears it first.
  s.evaluation_list = std::move(pairs);
  if (stopped) return Outcome{true, s.last_stop};
  return Outcome{};
}

Journal& Scene::journal() { return host_.state().journal; }

NodeKind Scene::kind(const HostNode* node) const { return node_of(host_, node).kind; }

// Dead nodes are accepted, unlike in the other lookups, so a node can still be named after it was
// deleted.
const std::string& Scene::name(const HostNode* node) const {
  NodeRecord* n = host_.state().nodes.find(node);
  if (!n) throw std::invalid_argument("not a node");
  return n->name;
}

bool Scene::alive(const HostNode* node) const {
  NodeRecord* n = host_.state().nodes.find(node);
  return n && n->alive;
}

Container& Scene::parameters(HostNode* node) {
  NodeRecord& n = node_of(host_, node);
  mark_edited(n);
  return n.params;
}

// Like parameters, but also tells the State which parameter is about to change, before the caller
// gets the container to write to.
Container& Scene::edit_parameter(HostNode* node, std::int32_t id) {
  NodeRecord& n = node_of(host_, node);
  mark_edited(n);
  host_.state().record_parameter(node, id);
  return n.params;
}

const Container& Scene::parameters(const HostNode* node) const {
  return node_of(host_, node).params;
}

void Scene::delete_node(HostNode* node) {
  NodeRecord& n = node_of(host_, node);
  // The document must be marked while the node is alive, because a dead node no longer leads to
  // one.
  mark_edited(n);
  host_.state().kill_node(&n);
}

// Destroys the module instances but leaves the tags alive in the scene. Each instance pointer is
// cleared on the way, so a second call finds nothing to do.
void Scene::release_instances() {
  for (NodeRecord& n : host_.state().nodes.all()) {
    if (n.alive && n.kind == NodeKind::tag && n.instance) host_.state().destroy_instance(&n);
  }
}

}  // namespace host

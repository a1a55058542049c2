#include "host/scene.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "state.h"

namespace host {

Matrix identity_matrix() { return Matrix{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }

namespace {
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

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix m;
  m.off = f(d(a.off) + rotate(a, d(b.off)));
  m.v1 = f(rotate(a, d(b.v1)));
  m.v2 = f(rotate(a, d(b.v2)));
  m.v3 = f(rotate(a, d(b.v3)));
  return m;
}

Matrix inverse(const Matrix& m) {
  D3 a = d(m.v1), b = d(m.v2), c = d(m.v3);
  double det = dot(a, cross(b, c));
  if (det == 0.0) return identity_matrix();
  // Rows of the inverse are the cross products over the determinant.
  D3 r1 = cross(b, c) * (1.0 / det), r2 = cross(c, a) * (1.0 / det), r3 = cross(a, b) * (1.0 / det);
  Matrix inv;
  inv.v1 = f({r1.x, r2.x, r3.x});
  inv.v2 = f({r1.y, r2.y, r3.y});
  inv.v3 = f({r1.z, r2.z, r3.z});
  D3 o = d(m.off);
  inv.off = f({-dot(r1, o), -dot(r2, o), -dot(r3, o)});
  return inv;
}

Matrix placement(const Vector& position, const Vector& hpb, const Vector& scale) {
  double sh = std::sin(double(hpb.x)), ch = std::cos(double(hpb.x));
  double sp = std::sin(double(hpb.y)), cp = std::cos(double(hpb.y));
  double sb = std::sin(double(hpb.z)), cb = std::cos(double(hpb.z));
  D3 v1{cb * ch - sb * sp * sh, -sb * cp, sb * sp * ch + cb * sh};
  D3 v2{cb * sp * sh + sb * ch, cb * cp, sb * sh - cb * sp * ch};
  D3 v3{-cp * sh, sp, cp * ch};
  return {position, f(v1 * scale.x), f(v2 * scale.y), f(v3 * scale.z)};
}

double relative_difference(const Matrix& a, const Matrix& b) {
  const Vector Matrix::*parts[] = {&Matrix::off, &Matrix::v1, &Matrix::v2, &Matrix::v3};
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
  if (frame <= keys.front().frame) return keys.front().value;
  if (frame >= keys.back().frame) return keys.back().value;
  auto next = std::upper_bound(keys.begin(), keys.end(), frame,
                               [](double t, const Key& k) { return t < k.frame; });
  const Key& a = *(next - 1);
  const Key& b = *next;
  double t = (frame - a.frame) / (b.frame - a.frame);
  return f(d(a.value) * (1.0 - t) + d(b.value) * t);
}
}  // namespace

Matrix Animation::local_at(double frame) const {
  return placement(channel_at(position_keys, position, frame),
                   channel_at(rotation_keys, rotation, frame),
                   channel_at(scale_keys, scale, frame));
}

namespace detail {

Matrix State::world_of(NodeRecord* n) {
  if (!n->world_valid) {
    n->world = n->parent ? multiply(world_of(n->parent), n->local) : n->local;
    n->world_valid = true;
  }
  return n->world;
}

void State::invalidate_world(NodeRecord* n) {
  n->world_valid = false;
  for (NodeRecord* c : n->children) invalidate_world(c);
}

namespace {
void set_document(NodeRecord* n, DocumentRecord* doc) {
  n->doc = doc;
  for (NodeRecord* t : n->tags) t->doc = doc;
  for (NodeRecord* c : n->children) set_document(c, doc);
}
}  // namespace

void State::detach(NodeRecord* n) {
  if (n->parent) {
    auto& siblings = n->parent->children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), n));
  } else if (n->doc) {
    auto& top = n->doc->top;
    top.erase(std::find(top.begin(), top.end(), n));
  }
  n->parent = nullptr;
  set_document(n, nullptr);
  invalidate_world(n);
}

void State::attach_under(NodeRecord* n, NodeRecord* parent, bool first) {
  auto& siblings = parent->children;
  siblings.insert(first ? siblings.begin() : siblings.end(), n);
  n->parent = parent;
  set_document(n, parent->doc);
  invalidate_world(n);
}

void State::attach_top(NodeRecord* n, DocumentRecord* doc) {
  doc->top.push_back(n);
  n->parent = nullptr;
  set_document(n, doc);
  invalidate_world(n);
}

const Registration* State::tag_registration(std::int32_t plugin_id) const {
  const Registration* r = host.registered(plugin_id);
  return r && r->tag_record() ? r : nullptr;
}

void State::destroy_instance(NodeRecord* tag) {
  const Registration* r = tag_registration(tag->plugin_id);
  TagInstance* instance = tag->instance;
  tag->instance = nullptr;
  if (!r || !instance) return;
  tag_entry::destroy destroy = r->tag_record()->destroy;
  if (!destroy) {
    fault(FindingKind::contract, "tag \"" + tag->name + "\" has no destroy entry");
    return;
  }
  host.guard([&] { destroy(instance); });
}

void State::kill_node(NodeRecord* n) {
  if (!n->alive) return;
  if (n->kind == NodeKind::object) {
    while (!n->children.empty()) kill_node(n->children.back());
    while (!n->tags.empty()) kill_node(n->tags.back());
    detach(n);
  } else {
    destroy_instance(n);
    if (n->object) {
      auto& tags = n->object->tags;
      tags.erase(std::find(tags.begin(), tags.end(), n));
    }
    n->doc = nullptr;
  }
  n->alive = false;
  containers.retire(&n->params_storage);
}

}  // namespace detail

// --- Scene ---------------------------------------------------------------------

using detail::DocumentRecord;
using detail::NodeRecord;

namespace {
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

NodeRecord& new_node(Host& host, NodeKind kind, std::string name) {
  detail::State& s = host.state();
  NodeRecord& n = s.nodes.add();
  n.kind = kind;
  n.name = std::move(name);
  n.local = identity_matrix();
  s.containers.construct(&n.params_storage, detail::Owner::host, "host", &n.params);
  return n;
}

void depth_first(NodeRecord* n, std::vector<std::pair<NodeRecord*, NodeRecord*>>& pairs) {
  for (NodeRecord* t : n->tags) pairs.emplace_back(n, t);
  for (NodeRecord* c : n->children) depth_first(c, pairs);
}

void animate(detail::State& s, NodeRecord* n, double frame) {
  if (n->animation) {
    n->local = n->animation->local_at(frame);
    s.invalidate_world(n);
  }
  for (NodeRecord* c : n->children) animate(s, c, frame);
}

void mark_edited(DocumentRecord* doc) {
  if (doc) doc->edited = true;
}

bool in_subtree(const NodeRecord* n, const NodeRecord* root) {
  for (; n; n = n->parent) {
    if (n == root) return true;
  }
  return false;
}
}  // namespace

HostDocument* Scene::new_document() {
  DocumentRecord& d = host_.state().documents.add();
  d.data.set_time(entry::DOCUMENT_DATA_TIME, FrameTime{0.0f, 1.0f});
  d.data.set_long(entry::DOCUMENT_DATA_FRAME_RATE, 30);
  return reinterpret_cast<HostDocument*>(&d);
}

void Scene::delete_document(HostDocument* doc) {
  DocumentRecord& d = doc_of(host_, doc);
  while (!d.top.empty()) host_.state().kill_node(d.top.back());
  d.alive = false;
}

bool Scene::alive(const HostDocument* doc) const {
  DocumentRecord* d = host_.state().documents.find(doc);
  return d && d->alive;
}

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

double Scene::current_frame(const HostDocument* doc) const {
  const Container& data = doc_of(host_, doc).data;
  FrameTime time = data.get_time(entry::DOCUMENT_DATA_TIME).value_or(FrameTime{0.0f, 1.0f});
  std::int32_t fps = data.get_int(entry::DOCUMENT_DATA_FRAME_RATE).value_or(0);
  if (time.denominator == 0.0f) return 0.0;
  return double(time.numerator) / double(time.denominator) * fps;
}

bool Scene::edited(const HostDocument* doc) const { return doc_of(host_, doc).edited; }

HostObject* Scene::new_object(HostDocument* doc, std::string name, HostObject* parent) {
  DocumentRecord& d = doc_of(host_, doc);
  NodeRecord& n = new_node(host_, NodeKind::object, std::move(name));
  if (parent) {
    NodeRecord& p = object_of(host_, parent);
    if (p.doc != &d) throw std::invalid_argument("the parent is in another document");
    host_.state().attach_under(&n, &p, false);
  } else {
    host_.state().attach_top(&n, &d);
  }
  return handle(&n);
}

HostDocument* Scene::document_of(const HostNode* node) const {
  return reinterpret_cast<HostDocument*>(node_of(host_, node).doc);
}

HostObject* Scene::parent(const HostObject* object) const {
  NodeRecord* p = object_of(host_, object).parent;
  return p ? handle(p) : nullptr;
}

std::vector<HostObject*> Scene::children(const HostObject* object) const {
  std::vector<HostObject*> out;
  for (NodeRecord* c : object_of(host_, object).children) out.push_back(handle(c));
  return out;
}

std::vector<HostObject*> Scene::top_level(const HostDocument* doc) const {
  std::vector<HostObject*> out;
  for (NodeRecord* c : doc_of(host_, doc).top) out.push_back(handle(c));
  return out;
}

Matrix Scene::local_matrix(const HostObject* object) const {
  return object_of(host_, object).local;
}

void Scene::set_local_matrix(HostObject* object, const Matrix& m) {
  NodeRecord& n = object_of(host_, object);
  n.local = m;
  host_.state().invalidate_world(&n);
}

Matrix Scene::world_matrix(const HostObject* object) const {
  return host_.state().world_of(&object_of(host_, object));
}

void Scene::set_world_matrix(HostObject* object, const Matrix& m) {
  detail::State& s = host_.state();
  NodeRecord& n = object_of(host_, object);
  n.local = n.parent ? multiply(inverse(s.world_of(n.parent)), m) : m;
  s.invalidate_world(&n);
  n.world = m;
  n.world_valid = true;
}

HostObject* Scene::find_object(const HostDocument* doc, const std::string& name) const {
  std::vector<NodeRecord*> stack(doc_of(host_, doc).top.rbegin(), doc_of(host_, doc).top.rend());
  while (!stack.empty()) {
    NodeRecord* n = stack.back();
    stack.pop_back();
    if (n->name == name) return handle(n);
    stack.insert(stack.end(), n->children.rbegin(), n->children.rend());
  }
  return nullptr;
}

void Scene::user_move(HostObject* object, HostObject* new_parent) {
  detail::State& s = host_.state();
  NodeRecord& n = object_of(host_, object);
  DocumentRecord* doc = n.doc;
  if (!doc) throw std::invalid_argument("object \"" + n.name + "\" is not in a document");
  NodeRecord* p = new_parent ? &object_of(host_, new_parent) : nullptr;
  if (p && p->doc != doc) throw std::invalid_argument("the new parent is in another document");
  if (p && in_subtree(p, &n)) {
    throw std::invalid_argument("object \"" + n.name + "\" cannot move into its own subtree");
  }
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

void Scene::set_animation(HostObject* object, Animation animation) {
  object_of(host_, object).animation = std::move(animation);
}

void Scene::clear_animation(HostObject* object) { object_of(host_, object).animation.reset(); }

const Animation* Scene::animation(const HostObject* object) const {
  const NodeRecord& n = object_of(host_, object);
  return n.animation ? &*n.animation : nullptr;
}

HostNode* Scene::new_tag(HostObject* object, std::int32_t plugin_id) {
  NodeRecord& o = object_of(host_, object);
  const Registration* r = host_.state().tag_registration(plugin_id);
  if (!r) return nullptr;
  tag_entry::alloc alloc = r->tag_record()->alloc;
  NodeRecord& t = new_node(host_, NodeKind::tag, r->name);
  t.plugin_id = plugin_id;
  t.object = &o;
  t.doc = o.doc;
  o.tags.push_back(&t);
  TagInstance* instance = nullptr;
  if (host_.guard([&] { instance = alloc(); }).stopped) {
    host_.state().kill_node(&t);
    return nullptr;
  }
  t.instance = instance;
  return handle(&t);
}

HostNode* Scene::new_plain_tag(HostObject* object, std::string name) {
  NodeRecord& o = object_of(host_, object);
  NodeRecord& t = new_node(host_, NodeKind::tag, std::move(name));
  t.object = &o;
  t.doc = o.doc;
  o.tags.push_back(&t);
  return handle(&t);
}

std::vector<HostNode*> Scene::tags(const HostObject* object) const {
  std::vector<HostNode*> out;
  for (NodeRecord* t : object_of(host_, object).tags) out.push_back(handle(t));
  return out;
}

HostObject* Scene::tag_object(const HostNode* tag) const {
  return handle(tag_of(host_, tag).object);
}

TagInstance* Scene::instance(const HostNode* tag) const { return tag_of(host_, tag).instance; }

void Scene::move_tag(HostNode* tag, HostObject* object) {
  NodeRecord& t = tag_of(host_, tag);
  NodeRecord& o = object_of(host_, object);
  if (o.doc != t.doc || !o.doc) throw std::invalid_argument("the object is in another document");
  auto& old_tags = t.object->tags;
  old_tags.erase(std::find(old_tags.begin(), old_tags.end(), &t));
  o.tags.push_back(&t);
  t.object = &o;
  o.doc->edited = true;
}

std::optional<std::int32_t> Scene::evaluate_tag(HostNode* tag) {
  NodeRecord& t = tag_of(host_, tag);
  const Registration* r = host_.state().tag_registration(t.plugin_id);
  if (!r || !t.instance || !t.doc) return std::nullopt;
  tag_entry::operation_15 evaluate = r->tag_record()->operation_15;
  if (!evaluate) return std::nullopt;
  TagInstance* instance = t.instance;
  HostDocument* doc = reinterpret_cast<HostDocument*>(t.doc);
  HostObject* object = handle(t.object);
  t.doc->evaluated = true;
  std::int32_t result = 0;
  if (host_.guard([&] { result = evaluate(instance, tag, doc, object, 0, 0, 0); }).stopped) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::int32_t> Scene::message_tag(HostNode* tag, std::int32_t type, void* data) {
  NodeRecord& t = tag_of(host_, tag);
  if (t.doc && t.doc->evaluated && t.doc->edited) {
    if (evaluate(reinterpret_cast<HostDocument*>(t.doc)).stopped) return std::nullopt;
  }
  return message_tag_as_is(tag, type, data);
}

std::optional<std::int32_t> Scene::press_button(HostNode* tag, std::int32_t id) {
  NodeRecord& t = tag_of(host_, tag);
  const Description* description = host_.description(t.plugin_id);
  const DescriptionElement* element = description ? description->find(id) : nullptr;
  if (!element || element->type != DescriptionType::Button) {
    throw std::invalid_argument("tag \"" + t.name + "\" has no button " + std::to_string(id) +
                                " in its description");
  }
  return message_tag(tag, MESSAGE_DESCRIPTION_COMMAND, host_.make_descid({id}));
}

std::optional<std::int32_t> Scene::message_tag_as_is(HostNode* tag, std::int32_t type, void* data) {
  NodeRecord& t = tag_of(host_, tag);
  const Registration* r = host_.state().tag_registration(t.plugin_id);
  if (!r || !t.instance) return std::nullopt;
  tag_entry::operation_5 message = r->tag_record()->operation_5;
  if (!message) return std::nullopt;
  TagInstance* instance = t.instance;
  std::int32_t result = 0;
  if (host_.guard([&] { result = message(instance, tag, type, data); }).stopped) {
    return std::nullopt;
  }
  return result;
}

Outcome Scene::evaluate(HostDocument* doc) {
  DocumentRecord& d = doc_of(host_, doc);
  d.evaluated = true;
  d.edited = false;
  double frame = current_frame(doc);
  if (detail::tracing()) {
    TraceCall marker;
    marker.kind = TraceCall::Kind::frame;
    marker.name = "frame";
    marker.frame = frame;
    host_.trace().record(std::move(marker));
  }
  for (NodeRecord* n : d.top) animate(host_.state(), n, frame);
  std::vector<std::pair<NodeRecord*, NodeRecord*>> pairs;
  for (NodeRecord* n : d.top) depth_first(n, pairs);
  for (auto& [object, tag] : pairs) {
    if (!tag->alive || !tag->instance) continue;
    const Registration* r = host_.state().tag_registration(tag->plugin_id);
    if (!r || !r->tag_record()->operation_15) continue;
    tag_entry::operation_15 evaluate = r->tag_record()->operation_15;
    TagInstance* instance = tag->instance;
    HostNode* t = handle(tag);
    HostObject* o = handle(object);
    Outcome outcome = host_.guard([&] { evaluate(instance, t, doc, o, 0, 0, 0); });
    if (outcome.stopped) return outcome;
  }
  return Outcome{};
}

NodeKind Scene::kind(const HostNode* node) const { return node_of(host_, node).kind; }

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
  mark_edited(n.doc);
  return n.params;
}

const Container& Scene::parameters(const HostNode* node) const {
  return node_of(host_, node).params;
}

void Scene::delete_node(HostNode* node) {
  NodeRecord& n = node_of(host_, node);
  mark_edited(n.doc);
  host_.state().kill_node(&n);
}

void Scene::release_instances() {
  for (NodeRecord& n : host_.state().nodes.all()) {
    if (n.alive && n.kind == NodeKind::tag && n.instance) host_.state().destroy_instance(&n);
  }
}

}  // namespace host

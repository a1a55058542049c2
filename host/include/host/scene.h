// The host's scene: documents, the objects of their hierarchies, and tags.
//
// Every document and node is a handle that the host hands out and checks on
// every service call. A deleted node stays a dead handle for the Host's
// whole life; a service call that reaches it is a finding ("dead object
// reached (list_get_up)"), never a crash, and it resolves to nothing.
//
// Objects keep a local matrix (relative to the parent) as the host stores
// it; the world matrix is the parent's world matrix times the local one. A
// world matrix that is set becomes local = inverse(parent's world) * world,
// with a general inverse, so scale and shear of the parent survive; it is
// returned exactly until the object's parent or an ancestor's placement
// changes.
//
// Tags carry a parameter container. A tag of a registered plug-in has an
// instance created through the registration record's allocator; the Scene
// calls the record's operations on it, each inside Host::guard.
//
// Evaluation. A pass first applies each animated object's keys for the
// document's current frame (current_frame), then calls every tag's
// evaluation on the (object, tag) pairs as they are when the pass starts.
//
// Edits and messages. Like the host, the bench evaluates a document that
// was edited since its last evaluation before it delivers the next message
// to one of its tags (message_tag, press_button), so a tag never receives a
// message while it holds an object from before an edit. Edits are: deleting
// a node, moving a tag, a user's move of an object, changing the document's
// time or frame rate, and any change of a container made through the Scene
// (the mutable parameters() and document_data()). A document that was never
// evaluated is delivered to as it is: none of its tags holds anything yet.
// message_tag_as_is delivers without that rule, for the states a host never
// presents.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "abi/host_services.h"
#include "host/container.h"
#include "host/document_time.h"
#include "host/host.h"
#include "host/journal.h"

namespace host {

// Matrix helpers in the host's convention: off, then the x, y and z axes.
Matrix identity_matrix();
// True when both hold the same bits, as "kept bit for bit" means: -0 is not
// 0, and a NaN equals only the same NaN.
inline bool same_bits(const Matrix& a, const Matrix& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool same_bits(const Vector& a, const Vector& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
// a * b: b's placement expressed in a's frame.
Matrix multiply(const Matrix& a, const Matrix& b);
// The inverse of any matrix whose axes are independent (rotation, scale and
// shear alike), computed in double precision; the identity when they are
// not.
Matrix inverse(const Matrix& m);
// The placement at `position` with the rotation Y(h)·X(p)·Z(b) of `hpb`
// (heading, pitch, bank in radians) and each axis scaled by its component
// of `scale`; computed in double precision, rounded once.
Matrix placement(const Vector& position, const Vector& hpb, const Vector& scale);
// How far `a` is from `b`: the largest difference of their twelve
// components, relative to the larger of b's largest component and 1.
double relative_difference(const Matrix& a, const Matrix& b);

// One key of an animation channel: the value at a frame.
struct Key {
  double frame = 0.0;
  Vector value{};
};

// Linear keys of an object's local placement. Between two keys a channel
// moves linearly (rotation component by component); before its first key
// and after its last it holds; a channel without keys keeps its value here.
struct Animation {
  Vector position{};
  Vector rotation{};  // heading, pitch, bank in radians
  Vector scale{1.0f, 1.0f, 1.0f};
  std::vector<Key> position_keys;  // each in increasing frame order
  std::vector<Key> rotation_keys;
  std::vector<Key> scale_keys;

  // The local matrix at `frame` (fractions interpolate).
  Matrix local_at(double frame) const;

 private:
  // The last matrix made, with the channels' values it was made from: a
  // channel holds past its last key, and the same values give the same
  // matrix without its sines and cosines again.
  struct Made {
    bool valid = false;
    Vector position{}, rotation{}, scale{};
    Matrix matrix{};
  };
  mutable Made made_;
};

enum class NodeKind { object, tag };

class Scene {
 public:
  explicit Scene(Host& host) : host_(host) {}

  // --- documents ---------------------------------------------------------------
  HostDocument* new_document();
  // Deletes the document with all its nodes; their handles stay dead.
  void delete_document(HostDocument* doc);
  bool alive(const HostDocument* doc) const;
  // The document's data container (time under 1000, frame rate under 1001).
  // The mutable form counts as an edit.
  Container& document_data(HostDocument* doc);
  const Container& document_data(const HostDocument* doc) const;
  void set_time(HostDocument* doc, FrameTime time);
  void set_frame_rate(HostDocument* doc, std::int32_t fps);
  // Puts the document at a whole frame of its frame rate: the bench's
  // current frame becomes exactly `frame`, and the document's time the pair
  // of floats document_time_of_frame chooses. Returns that choice, which
  // says the frame a module reads.
  FrameHandover set_frame(HostDocument* doc, std::int32_t frame);
  // The current frame as animation sees it. While the document's time and
  // rate are those set_frame set, exactly its frame; otherwise (a time set
  // as floats) time in seconds times the frame rate, unrounded, and 0 when
  // the time's denominator is 0.
  double current_frame(const HostDocument* doc) const;
  // True when the document was edited since its last evaluation pass.
  bool edited(const HostDocument* doc) const;

  // --- objects -------------------------------------------------------------------
  // A new object, last child of `parent` or last at the top level.
  HostObject* new_object(HostDocument* doc, std::string name, HostObject* parent = nullptr);
  // Null when the object is not in a document (removed) or dead.
  HostDocument* document_of(const HostNode* node) const;
  HostObject* parent(const HostObject* object) const;
  std::vector<HostObject*> children(const HostObject* object) const;
  // Objects at the top level of the document.
  std::vector<HostObject*> top_level(const HostDocument* doc) const;
  // The same lists into `out`, which is cleared first: a caller that reads
  // them after every step keeps one buffer's room.
  void children(const HostObject* object, std::vector<HostObject*>& out) const;
  void top_level(const HostDocument* doc, std::vector<HostObject*>& out) const;
  Matrix local_matrix(const HostObject* object) const;
  void set_local_matrix(HostObject* object, const Matrix& m);
  Matrix world_matrix(const HostObject* object) const;
  void set_world_matrix(HostObject* object, const Matrix& m);
  // Finds a live object of the document by name, depth first; null if none.
  HostObject* find_object(const HostDocument* doc, const std::string& name) const;
  // A user's move of the object under `new_parent` (its last child), or to
  // the top level of its document when null. Like a drag in the host it
  // keeps the object's world placement. The parent must be a live object of
  // the same document outside the object's own subtree.
  void user_move(HostObject* object, HostObject* new_parent);
  // The object's animation, applied at the start of every pass; replaces
  // any earlier one.
  void set_animation(HostObject* object, Animation animation);
  void clear_animation(HostObject* object);
  const Animation* animation(const HostObject* object) const;

  // --- tags ------------------------------------------------------------------------
  // A new tag of the registered plug-in `plugin_id` on `object`, with an
  // instance from the registration's allocator; null when the plug-in is
  // not registered as a tag or the run stopped. The instance may be null
  // when the allocator gave none.
  HostNode* new_tag(HostObject* object, std::int32_t plugin_id);
  // A tag of no plug-in: a parameter container and nothing else.
  HostNode* new_plain_tag(HostObject* object, std::string name);
  std::vector<HostNode*> tags(const HostObject* object) const;
  void tags(const HostObject* object, std::vector<HostNode*>& out) const;  // cleared first
  HostObject* tag_object(const HostNode* tag) const;
  TagInstance* instance(const HostNode* tag) const;
  // Moves the tag, with its instance and parameters, to the end of
  // `object`'s tags; the object must be in the tag's document.
  void move_tag(HostNode* tag, HostObject* object);
  // The record entry +0xA4 (evaluation) on the tag's instance alone, with
  // the tag, its document, its object and three zero words; nothing when
  // the run stopped or the tag has no instance. No animation, and the
  // document stays edited if it was.
  std::optional<std::int32_t> evaluate_tag(HostNode* tag);
  // The record entry +0x4C (message) on the tag's instance, after the
  // pending evaluation of an edited document (see above); nothing when the
  // run stopped or the tag has no instance.
  std::optional<std::int32_t> message_tag(HostNode* tag, std::int32_t type, void* data);
  std::optional<std::int32_t> message_tag_as_is(HostNode* tag, std::int32_t type, void* data);
  // A press of the command button `id` of the tag's registered
  // description: a command message (type 18) whose data is a description
  // id with the one level `id`, through message_tag. Throws
  // std::invalid_argument when the description has no such button.
  std::optional<std::int32_t> press_button(HostNode* tag, std::int32_t id);
  // One evaluation pass: the animation of the document's objects, then
  // every (object, tag) pair of the document as it is at the start of the
  // pass, depth first, each tag evaluated in turn. Stops at a stop.
  Outcome evaluate(HostDocument* doc);

  // The journal of every change to the scene while it runs (journal.h).
  Journal& journal();

  // --- nodes -----------------------------------------------------------------------
  NodeKind kind(const HostNode* node) const;
  const std::string& name(const HostNode* node) const;
  bool alive(const HostNode* node) const;
  // The node's parameter container (node_get_data). The mutable form counts
  // as an edit of the node's document.
  Container& parameters(HostNode* node);
  const Container& parameters(const HostNode* node) const;
  // The node's parameter container for a set of parameter `id`: an edit
  // like parameters(), recorded in the journal as a change of that
  // parameter by the bench, with the edit under way.
  Container& edit_parameter(HostNode* node, std::int32_t id);
  // Deletes a node: an object with its children and tags; a tag's instance
  // goes back through the record's destroy entry. The handles stay dead.
  void delete_node(HostNode* node);
  // Destroys every tag instance (before the module's last end); the tags
  // stay, without instances.
  void release_instances();

 private:
  Host& host_;
};

}  // namespace host

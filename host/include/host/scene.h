// The host's scene: documents, the objects of their hierarchies, and tags.
//
// Every document and node is a handle that the host hands out and checks on
// every service call. A deleted node stays a dead handle for the Host's
// whole life; a service call that reaches it is a finding ("dead object
// reached (list_get_up)"), never a crash, and it resolves to nothing.
//
// Objects keep a local matrix (relative to the parent) as the host stores
// it; the world matrix is the parent's world matrix times the local one. A
// world matrix that was set is returned exactly until the object's parent
// or an ancestor's placement changes.
//
// Tags carry a parameter container. A tag of a registered plug-in has an
// instance created through the registration record's allocator; the Scene
// calls the record's operations on it, each inside Host::guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "abi/host_services.h"
#include "host/container.h"
#include "host/host.h"

namespace host {

// Matrix helpers in the host's convention: off, then the x, y and z axes.
Matrix identity_matrix();
// a * b: b's placement expressed in a's frame.
Matrix multiply(const Matrix& a, const Matrix& b);
// The inverse of a matrix with independent axes.
Matrix inverse(const Matrix& m);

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
  Container& document_data(HostDocument* doc);
  void set_time(HostDocument* doc, FrameTime time);
  void set_frame_rate(HostDocument* doc, std::int32_t fps);

  // --- objects -------------------------------------------------------------------
  // A new object, last child of `parent` or last at the top level.
  HostObject* new_object(HostDocument* doc, std::string name, HostObject* parent = nullptr);
  // Null when the object is not in a document (removed) or dead.
  HostDocument* document_of(const HostNode* node) const;
  HostObject* parent(const HostObject* object) const;
  std::vector<HostObject*> children(const HostObject* object) const;
  // Objects at the top level of the document.
  std::vector<HostObject*> top_level(const HostDocument* doc) const;
  Matrix local_matrix(const HostObject* object) const;
  void set_local_matrix(HostObject* object, const Matrix& m);
  Matrix world_matrix(const HostObject* object) const;
  void set_world_matrix(HostObject* object, const Matrix& m);
  // Finds a live object of the document by name, depth first; null if none.
  HostObject* find_object(const HostDocument* doc, const std::string& name) const;

  // --- tags ------------------------------------------------------------------------
  // A new tag of the registered plug-in `plugin_id` on `object`, with an
  // instance from the registration's allocator; null when the plug-in is
  // not registered as a tag or the run stopped. The instance may be null
  // when the allocator gave none.
  HostNode* new_tag(HostObject* object, std::int32_t plugin_id);
  // A tag of no plug-in: a parameter container and nothing else.
  HostNode* new_plain_tag(HostObject* object, std::string name);
  std::vector<HostNode*> tags(const HostObject* object) const;
  HostObject* tag_object(const HostNode* tag) const;
  TagInstance* instance(const HostNode* tag) const;
  // The record entry +0xA4 (evaluation) on the tag's instance, with the
  // tag, its document, its object and three zero words; nothing when the
  // run stopped or the tag has no instance.
  std::optional<std::int32_t> evaluate_tag(HostNode* tag);
  // The record entry +0x4C (message) on the tag's instance.
  std::optional<std::int32_t> message_tag(HostNode* tag, std::int32_t type, void* data);
  // One evaluation pass: every (object, tag) pair of the document as it is
  // at the start of the pass, depth first, each tag evaluated in turn.
  Outcome evaluate(HostDocument* doc);

  // --- nodes -----------------------------------------------------------------------
  NodeKind kind(const HostNode* node) const;
  const std::string& name(const HostNode* node) const;
  bool alive(const HostNode* node) const;
  // The node's parameter container (node_get_data).
  Container& parameters(HostNode* node);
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

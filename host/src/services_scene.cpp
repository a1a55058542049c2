// Node, object, document and list services.
#include "host/scene.h"
#include "state.h"

namespace host::detail {
namespace {

ContainerStorage* TOLVANE_CDECL node_get_data(HostNode* node) {
  if (tracing()) record<entry::node_get_data>(static_cast<const HostNode*>(node));
  NodeRecord* n = state().node(node, "node_get_data");
  return n ? &n->params_storage : nullptr;
}

const Matrix* TOLVANE_CDECL object_get_world_matrix(Matrix* result, HostObject* object) {
  if (tracing())
    record<entry::object_get_world_matrix>(result, static_cast<const HostNode*>(object));
  State& s = state();
  NodeRecord* n = s.object(object, "object_get_world_matrix");
  if (!result) {
    s.fault(FindingKind::contract, "object_get_world_matrix without result storage");
    return nullptr;
  }
  *result = n ? s.world_of(n) : identity_matrix();
  return result;
}

void TOLVANE_CDECL object_set_world_matrix(HostObject* object, const Matrix* matrix,
                                           std::int32_t flag) {
  if (tracing()) {
    record<entry::object_set_world_matrix>(static_cast<const HostNode*>(object), matrix, flag);
  }
  State& s = state();
  NodeRecord* n = s.object(object, "object_set_world_matrix");
  if (!matrix) {
    s.fault(FindingKind::contract, "object_set_world_matrix with a null matrix");
    return;
  }
  if (n) s.host.scene().set_world_matrix(object, *matrix);
}

std::int32_t TOLVANE_CDECL document_get_data(HostDocument* document, std::int32_t second,
                                             ContainerStorage* data) {
  if (tracing()) {
    record<entry::document_get_data>(static_cast<const HostDocument*>(document), second,
                                     static_cast<const ContainerStorage*>(data));
  }
  State& s = state();
  DocumentRecord* d = s.document(document, "document_get_data");
  auto* e = s.containers.use(data, "document_get_data");
  if (!d || !e) return 0;
  std::int32_t id = e->value->id();
  *e->value = d->data;
  e->value->set_id(id);
  return 1;
}

HostNode* TOLVANE_MEMBER_CALL list_get_up(HostNode* self) {
  if (tracing()) record<entry::list_get_up>(static_cast<const HostNode*>(self));
  NodeRecord* n = state().node(self, "list_get_up");
  if (!n || !n->parent) return nullptr;
  return reinterpret_cast<HostNode*>(n->parent);
}

void TOLVANE_MEMBER_CALL list_insert_under(HostNode* self, HostNode* parent) {
  if (tracing()) {
    record<entry::list_insert_under>(static_cast<const HostNode*>(self),
                                     static_cast<const HostNode*>(parent));
  }
  State& s = state();
  NodeRecord* n = s.object(self, "list_insert_under");
  NodeRecord* p = s.object(parent, "list_insert_under");
  if (!n || !p) return;
  for (NodeRecord* a = p; a; a = a->parent) {
    if (a == n) {
      s.fault(FindingKind::contract,
              "list_insert_under of object \"" + n->name + "\" into its own subtree");
      return;
    }
  }
  if (n->parent || n->top_of) {
    s.fault(FindingKind::contract,
            "list_insert_under of object \"" + n->name + "\" still in the hierarchy");
    s.detach(n);
  }
  s.attach_under(n, p, true);
}

void TOLVANE_MEMBER_CALL list_remove(HostNode* self) {
  if (tracing()) record<entry::list_remove>(static_cast<const HostNode*>(self));
  State& s = state();
  NodeRecord* n = s.object(self, "list_remove");
  if (n) s.detach(n);
}

}  // namespace

void install_scene_services(State& s) {
  install<entry::node_get_data>(s, "node_get_data", &node_get_data);
  install<entry::object_get_world_matrix>(s, "object_get_world_matrix", &object_get_world_matrix);
  install<entry::object_set_world_matrix>(s, "object_set_world_matrix", &object_set_world_matrix);
  install<entry::document_get_data>(s, "document_get_data", &document_get_data);
  install<entry::list_get_up>(s, "list_get_up", &list_get_up);
  install<entry::list_insert_under>(s, "list_insert_under", &list_insert_under);
  install<entry::list_remove>(s, "list_remove", &list_remove);
}

}  // namespace host::detail

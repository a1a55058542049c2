// Node, object, document and list services.
#include "host/scene.h"
#include "state.h"

namespace host::detail {
namespace {

// Returns the address of the record's own params_storage, not of a copy, so the module works on
// the node's container itself.
TOLVANE_HOT_SERVICE ContainerStorage* TOLVANE_CDECL node_get_data(HostNode* node) {
  NodeRecord* n = state().node(node, entry::node_get_data::name);
  return n ? &n->params_storage : nullptr;
}

// The object is looked up before result is tested, so one call can report both faults. An object
// that is not found gives the identity matrix.
const Matrix* TOLVANE_CDECL object_get_world_matrix(Matrix* result, HostObject* object) {
  State& s = state();
  NodeRecord* n = s.object(object, entry::object_get_world_matrix::name);
  if (!result) {
    s.fault(FindingKind::contract,
            named<entry::object_get_world_matrix>(" without result storage"));
    return nullptr;
  }
  return s.host_result(s.matrix_results, result, n ? s.world_of(n) : identity_matrix());
}

void TOLVANE_CDECL object_set_world_matrix(HostObject* object, const Matrix* matrix,
                                           std::int32_t flag) {
  State& s = state();
  s.fixed_argument(entry::object_set_world_matrix::name, "flag", flag, 1);
  NodeRecord* n = s.object(object, entry::object_set_world_matrix::name);
  if (!matrix) {
    s.fault(FindingKind::contract, named<entry::object_set_world_matrix>(" with a null matrix"));
    return;
  }
  if (n) s.host.scene().set_world_matrix(object, *matrix);
}

// Returns 1 after the container has been given the document's entries, and 0 when either handle
// fails; the container then keeps what it had.
TOLVANE_HOT_SERVICE std::int32_t TOLVANE_CDECL document_get_data(HostDocument* document,
                                                                 std::int32_t second,
                                                                 ContainerStorage* data) {
  State& s = state();
  s.fixed_argument(entry::document_get_data::name, "second argument", second, 0);
  DocumentRecord* d = s.document(document, entry::document_get_data::name);
  auto* e = s.containers.use(data, entry::document_get_data::name);
  if (!d || !e) return 0;
  e->value->share_entries(d->data);
  return 1;
}

// A node without a parent gives null, and that is no fault. A record's address doubles as the
// node's handle, hence the plain cast.
TOLVANE_HOT_SERVICE HostNode* TOLVANE_MEMBER_CALL list_get_up(HostNode* self) {
  NodeRecord* n = state().node(self, entry::list_get_up::name);
  if (!n || !n->parent) return nullptr;
  return reinterpret_cast<HostNode*>(n->parent);
}

void TOLVANE_MEMBER_CALL list_insert_under(HostNode* self, HostNode* parent) {
  State& s = state();
  NodeRecord* n = s.object(self, entry::list_insert_under::name);
  NodeRecord* p = s.object(parent, entry::list_insert_under::name);
  if (!n || !p) return;
  // Walks from the new parent up to the root, starting with the parent itself so that an object
  // put under itself is caught too. With B under A, moving A under B visits B, then A, and stops;
  // attaching it would close the parent chain into a loop that a walk like this never leaves.
  for (NodeRecord* a = p; a; a = a->parent) {
    if (a == n) {
      s.fault(FindingKind::contract, named<entry::list_insert_under>(" of object \"") + n->name +
                                         "\" into its own subtree");
      return;
    }
  }
  // An object that is still attached is reported, but the insert is carried out all the same: it
  // is detached first so that it does not end up in two places.
  if (n->parent || n->top_of) {
    s.fault(FindingKind::contract, named<entry::list_insert_under>(" of object \"") + n->name +
                                       "\" still in the hierarchy");
    s.detach(n);
  }
  s.attach_under(n, p, true);
}

void TOLVANE_MEMBER_CALL list_remove(HostNode* self) {
  State& s = state();
  NodeRecord* n = s.object(self, entry::list_remove::name);
  if (n) s.detach(n);
}

}  // namespace

void install_scene_services(State& s) {
  install<entry::node_get_data, &node_get_data>(s);
  install<entry::object_get_world_matrix, &object_get_world_matrix>(s);
  install<entry::object_set_world_matrix, &object_set_world_matrix>(s);
  install<entry::document_get_data, &document_get_data>(s);
  install<entry::list_get_up, &list_get_up>(s);
  install<entry::list_insert_under, &list_insert_under>(s);
  install<entry::list_remove, &list_remove>(s);
}

}  // namespace host::detail

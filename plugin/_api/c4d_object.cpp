/*
 * Forwards node, matrix and hierarchy requests to the host, keeping no state and checking no
 * argument, so null handling is left to the caller and the host.
 */
#include "c4d_object.h"

#include "c4d_general.h"

ContainerStorage* node_get_data(HostNode* node) { return host_entry<entry::node_get_data>()(node); }

Matrix object_get_world_matrix(HostObject* object) {
  Matrix result;
  // Copied through the returned address while the local matrix is still alive.
  return *host_entry<entry::object_get_world_matrix>()(&result, object);
}

void object_set_world_matrix(HostObject* object, const Matrix& matrix, std::int32_t flag) {
  host_entry<entry::object_set_world_matrix>()(object, &matrix, flag);
}

HostNode* list_get_up(HostNode* node) { return host_entry<entry::list_get_up>()(node); }

void list_remove(HostNode* node) { host_entry<entry::list_remove>()(node); }

void list_insert_under(HostNode* node, HostNode* parent) {
  host_entry<entry::list_insert_under>()(node, parent);
}

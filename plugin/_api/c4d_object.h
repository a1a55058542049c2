// Nodes, scene objects and the object hierarchy, as the host offers them.
#pragma once

#include <cstdint>

#include "abi/host_services.h"

// The node's own parameter container: the host's, valid during the call.
ContainerStorage* node_get_data(HostNode* node);

// The object's world matrix, copied out of the host's result.
Matrix object_get_world_matrix(HostObject* object);
// Gives the object `matrix` as its world matrix.
void object_set_world_matrix(HostObject* object, const Matrix& matrix, std::int32_t flag);

// The node's parent; null at the top level.
HostNode* list_get_up(HostNode* node);
// Takes the node out of its hierarchy.
void list_remove(HostNode* node);
// Makes the node a child of `parent`.
void list_insert_under(HostNode* node, HostNode* parent);

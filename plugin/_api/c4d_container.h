// Parameter containers: a container the module constructs for itself
// (HostContainer), and typed reads and writes that work on it as well as on
// a container the host owns (a node's parameters, from node_get_data).
#pragma once

#include <cstdint>

#include "abi/host_services.h"

class HostContainer {
 public:
  HostContainer();
  HostContainer(const HostContainer&) = delete;
  HostContainer& operator=(const HostContainer&) = delete;
  ~HostContainer();

  const ContainerStorage* storage() const { return &storage_; }
  ContainerStorage* storage() { return &storage_; }

 private:
  ContainerStorage storage_;
};

// Typed reads. An id the container lacks gives the default, and costs one
// host call (the presence test); a present id gives the host's value.
std::int32_t read_int(const ContainerStorage* container, std::int32_t id,
                      std::int32_t default_value);
std::int32_t read_long(const ContainerStorage* container, std::int32_t id,
                       std::int32_t default_value);
float read_real(const ContainerStorage* container, std::int32_t id, float default_value);
FrameTime read_time(const ContainerStorage* container, std::int32_t id,
                    const FrameTime* default_value);
Vector read_vector(const ContainerStorage* container, std::int32_t id, const Vector* default_value);

// The object linked under `id`, resolved in `document`; null when there is
// none. No presence test: the host answers null for an absent id.
HostObject* read_link(const ContainerStorage* container, std::int32_t id, HostDocument* document,
                      std::int32_t kind);

// Stores `value` under `id`, present or not. The host's result is passed on.
std::int32_t write_vector(ContainerStorage* container, std::int32_t id, const Vector& value);

/*
 * Gives host parameter containers a lifetime and typed access, all through the stored host service
 * table, which must therefore be set before the first container is built and stay valid until the
 * last one is destroyed. The reads that take a default ask has_id first and fetch the value only
 * when the id is there, so the default itself never reaches the host. Links and writes go straight
 * to the host.
 */
#include "c4d_container.h"

#include "c4d_general.h"

namespace {

constexpr std::int32_t CONTAINER_ID_NONE = -1;
constexpr std::int32_t CONTAINER_FIND_ABSENT = -1;

bool has_id(const ContainerStorage* container, std::int32_t id) {
  // Only -1 means absent. A result of 0 counts as present, so it must not be tested as a truth
  // value.
  return host_entry<entry::container_find>()(container, id) != CONTAINER_FIND_ABSENT;
}

}  // namespace

HostContainer::HostContainer() {
  host_entry<entry::container_init>()(&storage_, CONTAINER_ID_NONE);
}

HostContainer::~HostContainer() { host_entry<entry::container_free>()(&storage_); }

std::int32_t read_int(const ContainerStorage* container, std::int32_t id,
                      std::int32_t default_value) {
  if (!has_id(container, id)) return default_value;
  return host_entry<entry::container_get_int>()(container, id);
}

std::int32_t read_long(const ContainerStorage* container, std::int32_t id,
                       std::int32_t default_value) {
  if (!has_id(container, id)) return default_value;
  return host_entry<entry::container_get_long>()(container, id);
}

float read_real(const ContainerStorage* container, std::int32_t id, float default_value) {
  if (!has_id(container, id)) return default_value;
  return host_entry<entry::container_get_real>()(container, id);
}

FrameTime read_time(const ContainerStorage* container, std::int32_t id,
                    const FrameTime* default_value) {
  // The default is dereferenced on this path alone, so it may be null only if the id is certain to
  // be present.
  if (!has_id(container, id)) return *default_value;
  FrameTime result_storage;
  // The value is read through the address the host returns, and copied out before result_storage
  // goes out of scope.
  return *host_entry<entry::container_get_time>()(&result_storage, container, id);
}

Vector read_vector(const ContainerStorage* container, std::int32_t id,
                   const Vector* default_value) {
  if (!has_id(container, id)) return *default_value;
  Vector result_storage{};
  return *host_entry<entry::container_get_vector>()(&result_storage, container, id);
}

HostObject* read_link(const ContainerStorage* container, std::int32_t id, HostDocument* document,
                      std::int32_t kind) {
  return host_entry<entry::container_get_link>()(container, id, document, kind);
}

std::int32_t write_vector(ContainerStorage* container, std::int32_t id, const Vector& value) {
  return host_entry<entry::container_set_vector>()(container, id, &value);
}

// A parameter container as the host keeps it: typed entries by id.
//
// The module reaches containers through the container services; the scene,
// the tools and the tests fill and read them through this class. Integers
// come as two kinds (int and long), both 32-bit; the services read either
// kind through either getter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abi/host_services.h"

namespace host {

enum class ValueKind { integer, long_integer, real, time, vector, link, string };

std::string_view value_kind_name(ValueKind kind);

struct ContainerValue {
  ValueKind kind = ValueKind::integer;
  std::int32_t integer = 0;  // integer and long_integer
  float real = 0.0f;
  FrameTime time;
  Vector vector{0.0f, 0.0f, 0.0f};
  HostNode* link = nullptr;  // a node handle of the host; may be dead
  std::string text;

  bool operator==(const ContainerValue& other) const;
};

class Container {
 public:
  explicit Container(std::int32_t id = 0) : id_(id) {}

  std::int32_t id() const { return id_; }
  void set_id(std::int32_t id) { id_ = id; }

  void set_int(std::int32_t id, std::int32_t value);
  void set_long(std::int32_t id, std::int32_t value);
  void set_real(std::int32_t id, float value);
  void set_time(std::int32_t id, FrameTime value);
  void set_vector(std::int32_t id, Vector value);
  void set_link(std::int32_t id, HostNode* node);
  void set_string(std::int32_t id, std::string value);
  void set(std::int32_t id, ContainerValue value) { entries_[id] = std::move(value); }

  // The entry under the id, or null.
  const ContainerValue* find(std::int32_t id) const;
  // The entry's position among the ids in ascending order, or -1.
  std::int32_t index_of(std::int32_t id) const;
  bool erase(std::int32_t id) { return entries_.erase(id) != 0; }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  const std::map<std::int32_t, ContainerValue>& entries() const { return entries_; }

  // Typed reads: the value when the id holds that kind (either integer kind
  // for get_int), else nothing.
  std::optional<std::int32_t> get_int(std::int32_t id) const;
  std::optional<float> get_real(std::int32_t id) const;
  std::optional<FrameTime> get_time(std::int32_t id) const;
  std::optional<Vector> get_vector(std::int32_t id) const;
  std::optional<HostNode*> get_link(std::int32_t id) const;
  std::optional<std::string> get_string(std::int32_t id) const;

  bool operator==(const Container& other) const {
    return id_ == other.id_ && entries_ == other.entries_;
  }

 private:
  // The entry under the id, emptied and of the kind.
  ContainerValue& reset(std::int32_t id, ValueKind kind);

  std::int32_t id_;
  std::map<std::int32_t, ContainerValue> entries_;
};

}  // namespace host

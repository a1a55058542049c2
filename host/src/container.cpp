#include "host/container.h"

namespace host {

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::integer:
      return "an integer";
    case ValueKind::long_integer:
      return "a long integer";
    case ValueKind::real:
      return "a real";
    case ValueKind::time:
      return "a time";
    case ValueKind::vector:
      return "a vector";
    case ValueKind::link:
      return "a link";
    case ValueKind::string:
      return "a string";
  }
  return "?";
}

bool ContainerValue::operator==(const ContainerValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case ValueKind::integer:
    case ValueKind::long_integer:
      return integer == o.integer;
    case ValueKind::real:
      return real == o.real;
    case ValueKind::time:
      return time.numerator == o.time.numerator && time.denominator == o.time.denominator;
    case ValueKind::vector:
      return vector.x == o.vector.x && vector.y == o.vector.y && vector.z == o.vector.z;
    case ValueKind::link:
      return link == o.link;
    case ValueKind::string:
      return text == o.text;
  }
  return false;
}

void Container::set_int(std::int32_t id, std::int32_t value) {
  ContainerValue v;
  v.kind = ValueKind::integer;
  v.integer = value;
  entries_[id] = v;
}

void Container::set_long(std::int32_t id, std::int32_t value) {
  ContainerValue v;
  v.kind = ValueKind::long_integer;
  v.integer = value;
  entries_[id] = v;
}

void Container::set_real(std::int32_t id, float value) {
  ContainerValue v;
  v.kind = ValueKind::real;
  v.real = value;
  entries_[id] = v;
}

void Container::set_time(std::int32_t id, FrameTime value) {
  ContainerValue v;
  v.kind = ValueKind::time;
  v.time = value;
  entries_[id] = v;
}

void Container::set_vector(std::int32_t id, Vector value) {
  ContainerValue v;
  v.kind = ValueKind::vector;
  v.vector = value;
  entries_[id] = v;
}

void Container::set_link(std::int32_t id, HostNode* node) {
  ContainerValue v;
  v.kind = ValueKind::link;
  v.link = node;
  entries_[id] = v;
}

void Container::set_string(std::int32_t id, std::string value) {
  ContainerValue v;
  v.kind = ValueKind::string;
  v.text = std::move(value);
  entries_[id] = std::move(v);
}

const ContainerValue* Container::find(std::int32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::int32_t Container::index_of(std::int32_t id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return -1;
  return std::int32_t(std::distance(entries_.begin(), it));
}

std::vector<std::int32_t> Container::ids() const {
  std::vector<std::int32_t> out;
  for (const auto& [id, v] : entries_) out.push_back(id);
  return out;
}

std::optional<std::int32_t> Container::get_int(std::int32_t id) const {
  const ContainerValue* v = find(id);
  if (!v || (v->kind != ValueKind::integer && v->kind != ValueKind::long_integer)) return {};
  return v->integer;
}

std::optional<float> Container::get_real(std::int32_t id) const {
  const ContainerValue* v = find(id);
  if (!v || v->kind != ValueKind::real) return {};
  return v->real;
}

std::optional<FrameTime> Container::get_time(std::int32_t id) const {
  const ContainerValue* v = find(id);
  if (!v || v->kind != ValueKind::time) return {};
  return v->time;
}

std::optional<Vector> Container::get_vector(std::int32_t id) const {
  const ContainerValue* v = find(id);
  if (!v || v->kind != ValueKind::vector) return {};
  return v->vector;
}

std::optional<HostNode*> Container::get_link(std::int32_t id) const {
  const ContainerValue* v = find(id);
  if (!v || v->kind != ValueKind::link) return {};
  return v->link;
}

std::optional<std::string> Container::get_string(std::int32_t id) const {
  const ContainerValue* v = find(id);
  if (!v || v->kind != ValueKind::string) return {};
  return v->text;
}

}  // namespace host

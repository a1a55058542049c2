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

ContainerValue& Container::reset(std::int32_t id, ValueKind kind) {
  ContainerValue& v = entries_[id] = ContainerValue{};
  v.kind = kind;
  return v;
}

void Container::set_int(std::int32_t id, std::int32_t value) {
  reset(id, ValueKind::integer).integer = value;
}
void Container::set_long(std::int32_t id, std::int32_t value) {
  reset(id, ValueKind::long_integer).integer = value;
}
void Container::set_real(std::int32_t id, float value) { reset(id, ValueKind::real).real = value; }
void Container::set_time(std::int32_t id, FrameTime value) {
  reset(id, ValueKind::time).time = value;
}
void Container::set_vector(std::int32_t id, Vector value) {
  reset(id, ValueKind::vector).vector = value;
}
void Container::set_link(std::int32_t id, HostNode* node) {
  reset(id, ValueKind::link).link = node;
}
void Container::set_string(std::int32_t id, std::string value) {
  reset(id, ValueKind::string).text = std::move(value);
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

namespace {
template <typename T>
std::optional<T> member_if(const ContainerValue* v, ValueKind kind, T ContainerValue::*member) {
  if (!v || v->kind != kind) return std::nullopt;
  return v->*member;
}
}  // namespace

std::optional<std::int32_t> Container::get_int(std::int32_t id) const {
  const ContainerValue* v = find(id);
  if (v && v->kind == ValueKind::long_integer) return v->integer;
  return member_if(v, ValueKind::integer, &ContainerValue::integer);
}
std::optional<float> Container::get_real(std::int32_t id) const {
  return member_if(find(id), ValueKind::real, &ContainerValue::real);
}
std::optional<FrameTime> Container::get_time(std::int32_t id) const {
  return member_if(find(id), ValueKind::time, &ContainerValue::time);
}
std::optional<Vector> Container::get_vector(std::int32_t id) const {
  return member_if(find(id), ValueKind::vector, &ContainerValue::vector);
}
std::optional<HostNode*> Container::get_link(std::int32_t id) const {
  return member_if(find(id), ValueKind::link, &ContainerValue::link);
}
std::optional<std::string> Container::get_string(std::int32_t id) const {
  return member_if(find(id), ValueKind::string, &ContainerValue::text);
}

}  // namespace host

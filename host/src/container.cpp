/*
 * Keeps a map from ids to typed values as two parallel vectors, ids in ascending order and each
 * value at the index of its id, inside a block that several containers may share. A change goes
 * through own() first, which clones a block with more than one user, so the other holders keep
 * what they had. The typed setters replace the whole entry through reset() and then write one
 * member; the typed getters give nothing when the id is missing or holds another kind.
 */
#include "host/container.h"

#include <algorithm>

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

// Compares only the member the kind selects, so leftovers in the others do not count. An integer 5
// and a long integer 5 differ by kind, and times compare as pairs: 1/2 is not equal to 2/4.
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

// Must run before any write to the block. With two users the clone starts at one user and the old
// block drops to one, so neither side sees the other's later changes.
Container::Shared& Container::own() {
  if (!shared_) {
    shared_ = new Shared;
  } else if (shared_->users > 1) {
    Shared* copy = new Shared{1, shared_->ids, shared_->values};
    --shared_->users;
    shared_ = copy;
  }
  refresh();
  return *shared_;
}

// Needs a block to be there. With ids 3, 7, 9, a search for 7 gives 1, while 8 stops at the 9 and
// gives -1.
std::int32_t Container::search(std::int32_t id) const {
  const std::vector<std::int32_t>& ids = shared_->ids;
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  return at != ids.end() && *at == id ? std::int32_t(at - ids.begin()) : -1;
}

void Container::set(std::int32_t id, ContainerValue value) {
  Shared& e = own();
  const auto at = std::lower_bound(e.ids.begin(), e.ids.end(), id);
  // Taken as an index because the insertion into ids invalidates the iterator, and values needs
  // the same position.
  const std::size_t i = std::size_t(at - e.ids.begin());
  if (at != e.ids.end() && *at == id) {
    e.values[i] = std::move(value);
  } else {
    e.ids.insert(at, id);
    e.values.insert(e.values.begin() + std::ptrdiff_t(i), std::move(value));
    // own() refreshed before the insertion, which changes the sizes and may move the vectors'
    // storage.
    refresh();
  }
}

bool Container::erase(std::int32_t id) {
  // Looked up before own(), so erasing a missing id does not clone a shared block; the clone keeps
  // the order, so the index still holds.
  const std::int32_t at = index_of(id);
  if (at < 0) return false;
  Shared& e = own();
  e.ids.erase(e.ids.begin() + at);
  e.values.erase(e.values.begin() + at);
  refresh();
  return true;
}

bool Container::operator==(const Container& other) const {
  if (id_ != other.id_ || size() != other.size()) return false;
  // Settles the empty case before the block is dereferenced, since an empty container may have
  // none.
  if (shared_ == other.shared_ || size() == 0) return true;
  return shared_->ids == other.shared_->ids && shared_->values == other.shared_->values;
}

// The reference points into values and holds only until the next change; set() has made the block
// unshared, so writing through it reaches no other container.
ContainerValue& Container::reset(std::int32_t id, ValueKind kind) {
  ContainerValue v;
  v.kind = kind;
  set(id, std::move(v));
  return shared_->values[std::size_t(index_of(id))];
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

namespace {
template <typename T>
std::optional<T> member_if(const ContainerValue* v, ValueKind kind, T ContainerValue::*member) {
  if (!v || v->kind != kind) return std::nullopt;
  return v->*member;
}
}  // namespace

std::optional<std::int32_t> Container::get_int(std::int32_t id) const {
  const ContainerValue* v = find(id);
  // Long integers are stored in the same member and are accepted here too; the other getters
  // insist on one kind.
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
// A stored null link comes back as an optional holding null, distinct from the empty one for a
// missing id.
std::optional<HostNode*> Container::get_link(std::int32_t id) const {
  return member_if(find(id), ValueKind::link, &ContainerValue::link);
}
std::optional<std::string> Container::get_string(std::int32_t id) const {
  return member_if(find(id), ValueKind::string, &ContainerValue::text);
}

}  // namespace host

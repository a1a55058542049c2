// A parameter container as the host keeps it: typed entries by id.
//
// The module reaches containers through the container services; the scene,
// the tools and the tests fill and read them through this class. Integers
// come as two kinds (int and long), both 32-bit; the services read either
// kind through either getter.
#pragma once

#include <cstdint>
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

// Entries are kept sorted by id in one block that copies share until one of
// them changes (a copy costs a count, as the host's reads of a document's
// data must stay cheap). A container and its copies belong to one thread.
class Container {
 public:
  explicit Container(std::int32_t id = 0) : id_(id) {}
  Container(const Container& other)
      : id_(other.id_), count_(other.count_), ids_(other.ids_), shared_(other.shared_) {
    if (shared_) ++shared_->users;
  }
  Container(Container&& other) noexcept
      : id_(other.id_), count_(other.count_), ids_(other.ids_), shared_(other.shared_) {
    other.forget();
  }
  Container& operator=(const Container& other) {
    if (other.shared_) ++other.shared_->users;
    release();
    id_ = other.id_;
    count_ = other.count_;
    ids_ = other.ids_;
    shared_ = other.shared_;
    return *this;
  }
  Container& operator=(Container&& other) noexcept {
    if (this != &other) {
      release();
      id_ = other.id_;
      count_ = other.count_;
      ids_ = other.ids_;
      shared_ = other.shared_;
      other.forget();
    }
    return *this;
  }
  ~Container() { release(); }

  std::int32_t id() const { return id_; }
  void set_id(std::int32_t id) { id_ = id; }
  // The entries of `other`, shared as a copy shares them; the id stays.
  void share_entries(const Container& other) {
    Shared* const from = other.shared_;
    const std::uint32_t count = other.count_;
    const std::int32_t* const ids = other.ids_;
    if (from) ++from->users;
    if (shared_ && --shared_->users == 0) delete shared_;
    shared_ = from;
    count_ = count;
    ids_ = ids;
  }

  void set_int(std::int32_t id, std::int32_t value);
  void set_long(std::int32_t id, std::int32_t value);
  void set_real(std::int32_t id, float value);
  void set_time(std::int32_t id, FrameTime value);
  void set_vector(std::int32_t id, Vector value);
  void set_link(std::int32_t id, HostNode* node);
  void set_string(std::int32_t id, std::string value);
  void set(std::int32_t id, ContainerValue value);

  // The entry under the id, or null.
  const ContainerValue* find(std::int32_t id) const {
    const std::int32_t at = index_of(id);
    if (at < 0) return nullptr;
    const ContainerValue* v = &shared_->values[std::size_t(at)];
    // An entry found is in the block's values: a caller's test falls away.
    if (!v) __builtin_unreachable();
    return v;
  }
  // The entry's position among the ids in ascending order, or -1.
  std::int32_t index_of(std::int32_t id) const {
    const std::uint32_t n = count_;
    if (n > 8) return search(id);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (ids_[i] >= id) return ids_[i] == id ? std::int32_t(i) : -1;
    }
    return -1;
  }
  bool erase(std::int32_t id);
  void clear() { release(); }
  std::size_t size() const { return count_; }

  // Typed reads: the value when the id holds that kind (either integer kind
  // for get_int), else nothing.
  std::optional<std::int32_t> get_int(std::int32_t id) const;
  std::optional<float> get_real(std::int32_t id) const;
  std::optional<FrameTime> get_time(std::int32_t id) const;
  std::optional<Vector> get_vector(std::int32_t id) const;
  std::optional<HostNode*> get_link(std::int32_t id) const;
  std::optional<std::string> get_string(std::int32_t id) const;

  bool operator==(const Container& other) const;

 private:
  // The ids apart from their values, so that a lookup reads a few words.
  struct Shared {
    std::uint32_t users = 1;
    std::vector<std::int32_t> ids;  // ascending
    std::vector<ContainerValue> values;
  };

  void release() {
    if (shared_ && --shared_->users == 0) delete shared_;
    forget();
  }
  void forget() {
    shared_ = nullptr;
    ids_ = nullptr;
    count_ = 0;
  }
  // count_ and ids_ after the shared block's ids changed.
  void refresh() {
    count_ = static_cast<std::uint32_t>(shared_->ids.size());
    ids_ = shared_->ids.data();
  }
  // index_of for many entries: a binary search.
  std::int32_t search(std::int32_t id) const;
  // The entries, this container's own: a shared block is copied first.
  Shared& own();
  // The entry under the id, emptied and of the kind.
  ContainerValue& reset(std::int32_t id, ValueKind kind);

  std::int32_t id_;
  // The shared block's ids, where a lookup reads them without reaching the
  // block: their count and their first.
  std::uint32_t count_ = 0;
  const std::int32_t* ids_ = nullptr;
  Shared* shared_ = nullptr;  // null while empty
};

}  // namespace host

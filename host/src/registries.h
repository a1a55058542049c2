// The registries behind the handles the host hands out: records whose
// addresses are handles, and values that live in storage the module
// provides. Internal to the host library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/findings.h"

namespace host::detail {

// --- handles -------------------------------------------------------------------

// Records whose addresses are the handles the module holds, kept in chunks
// of a fixed number of records. Records are never removed while the table
// lives, so a handle never dangles and is never reused. `find` accepts any
// pointer value and reads no memory through it: a range test over the
// chunks (sorted by address) and the record size place it exactly on a
// record, or it is not one.
template <typename Record, std::size_t ChunkRecords = 256>
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  ~HandleTable() {
    for (Chunk& c : chunks_) {
      for (std::size_t i = c.used; i-- > 0;) c.at(i)->~Record();
      ::operator delete(c.memory, std::align_val_t(alignof(Record)));
    }
  }

  Record& add() {
    if (chunks_.empty() || chunks_.back().used == ChunkRecords) new_chunk();
    Chunk& c = chunks_.back();
    Record* r = new (c.at(c.used)) Record();
    ++c.used;
    ++size_;
    return *r;
  }

  Record* find(const void* handle) const {
    const auto address = reinterpret_cast<std::uintptr_t>(handle);
    // The last chunk that starts at or below the address.
    auto after = std::upper_bound(by_address_.begin(), by_address_.end(), address,
                                  [](std::uintptr_t a, const Start& s) { return a < s.begin; });
    if (after == by_address_.begin()) return nullptr;
    const Start& start = *(after - 1);
    const std::uintptr_t offset = address - start.begin;
    const Chunk& c = chunks_[start.chunk];
    if (offset % sizeof(Record) != 0 || offset / sizeof(Record) >= c.used) return nullptr;
    return c.at(offset / sizeof(Record));
  }

  std::size_t size() const { return size_; }

  // Every record, in the order added.
  template <typename T, typename Table>
  class Iterator {
   public:
    Iterator(Table* t, std::size_t i) : t_(t), i_(i) {}
    T& operator*() const { return *t_->chunks_[i_ / ChunkRecords].at(i_ % ChunkRecords); }
    T* operator->() const { return &**this; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    Table* t_;
    std::size_t i_;
  };
  template <typename T, typename Table>
  struct Range {
    Table* t;
    Iterator<T, Table> begin() const { return {t, 0}; }
    Iterator<T, Table> end() const { return {t, t->size_}; }
  };
  Range<Record, HandleTable> all() { return {this}; }
  Range<const Record, const HandleTable> all() const { return {this}; }

 private:
  struct Chunk {
    void* memory = nullptr;
    std::size_t used = 0;
    Record* at(std::size_t i) const { return static_cast<Record*>(memory) + i; }
  };
  struct Start {
    std::uintptr_t begin;
    std::size_t chunk;
  };

  void new_chunk() {
    Chunk c;
    c.memory = ::operator new(sizeof(Record) * ChunkRecords, std::align_val_t(alignof(Record)));
    chunks_.push_back(c);
    const Start s{reinterpret_cast<std::uintptr_t>(c.memory), chunks_.size() - 1};
    by_address_.insert(
        std::upper_bound(by_address_.begin(), by_address_.end(), s,
                         [](const Start& a, const Start& b) { return a.begin < b.begin; }),
        s);
  }

  std::vector<Chunk> chunks_;
  std::vector<Start> by_address_;
  std::size_t size_ = 0;
};

// --- value objects -------------------------------------------------------------

enum class Owner { module, host };

// Values that live in storage the module provides. The host writes into the
// storage a tag word, the entry's index, the entry's generation and a check
// word over the three; every use compares them with the registry, so an
// unconstructed, destroyed or byte-copied block is named instead of being
// read. The entry of a destroyed value is reused by a later one under the
// next generation, so memory stays flat however many values come and go,
// and storage that still holds an older generation is a value used (or
// destroyed) after its destruction, never the newer value.
template <typename Storage, typename Payload>
class ValueRegistry {
  static_assert(sizeof(Storage) >= 16, "a value's storage holds four words");

 public:
  struct Entry {
    const Storage* storage = nullptr;
    Owner owner = Owner::module;
    bool alive = false;
    std::uint32_t index = 0;  // 1-based, as the storage holds it
    std::uint32_t generation = 0;
    Payload own{};  // the payload unless the host gave one
    Payload* value = nullptr;
    const void* holder = nullptr;  // a host-given payload: what holds it (a node)
  };

  ValueRegistry(Findings& findings, const char* type_name, std::uint32_t tag)
      : findings_(findings), type_(type_name), tag_(tag) {}

  const char* type_name() const { return type_; }

  // What given-back memory a value's storage lies in ("the filename_directory
  // result, given back with filename_delete"), or nothing: the host, which
  // owns the memory blocks, says so. Storage there is never read: a use is a
  // use after free of a host value, named with the entry that made it.
  using FreedMemory = std::string (*)(const void* context, const void* storage, std::size_t size);
  void watch_freed_memory(FreedMemory freed, const void* context) {
    freed_ = freed;
    freed_context_ = context;
  }

  // Constructs a value in `storage`; `external` is a host-owned payload that
  // the entry points at instead of its own.
  Entry* construct(Storage* storage, Owner owner, const char* op, Payload* external = nullptr) {
    if (in_freed_memory(storage, op)) return nullptr;
    if (Entry* old = live_at(storage)) {
      fault(std::string(type_) + " constructed twice without destruction (" + op + ")");
      kill(*old);
    }
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = std::uint32_t(entries_.size() + 1);
      entries_.emplace_back().index = index;
    }
    Entry& e = entries_[index - 1];
    e.storage = storage;
    e.owner = owner;
    e.alive = true;
    e.value = external ? external : &e.own;
    e.holder = nullptr;
    if (owner == Owner::module) ++live_module_;
    storage->words[0] = tag_;
    storage->words[1] = index;
    storage->words[2] = e.generation;
    storage->words[3] = check(index, e.generation);
    for (std::size_t i = 4; i < sizeof(Storage) / 4; ++i) storage->words[i] = 0;
    return &e;
  }

  // The live value in `storage`, or null after naming the fault.
  Entry* use(const Storage* storage, const char* op) {
    if (!storage) {
      fault(std::string(op) + " with a null " + type_);
      return nullptr;
    }
    if (in_freed_memory(storage, op)) return nullptr;
    if (!issued(storage)) {
      if (storage->words[0] == dead_tag()) {
        fault(std::string(type_) + " used after destruction (" + op + ")");
      } else {
        fault(std::string(type_) + " used before construction (" + op + ")");
      }
      return nullptr;
    }
    Entry* e = current(storage);
    if (!e) {
      fault(std::string(type_) + " used after destruction (" + op + ")");
      return nullptr;
    }
    if (e->storage != storage) {
      fault(std::string(type_) + " storage copied byte by byte (" + op + ")");
      return nullptr;
    }
    return e;
  }

  // Like use, and the value must be the module's to change.
  Entry* modify(Storage* storage, const char* op) {
    Entry* e = use(storage, op);
    if (e && e->owner == Owner::host) {
      fault(std::string("host-owned ") + type_ + " changed by the module (" + op + ")");
      return nullptr;
    }
    return e;
  }

  // The module's destruction of the value in `storage`.
  void destroy(Storage* storage, const char* op) {
    if (!storage) {
      fault(std::string(op) + " with a null " + type_);
      return;
    }
    if (in_freed_memory(storage, op)) return;
    Entry* e = issued(storage) ? current(storage) : nullptr;
    if (issued(storage) && !e) {
      fault(std::string(type_) + " destroyed twice (" + op + ")");
      return;
    }
    if (e && e->storage != storage) {
      // The words of a live value, copied into other storage: the copy is
      // no value of its own, and the value it was copied from lives on.
      fault(std::string(type_) + " storage copied byte by byte, and the copy destroyed (" + op +
            ")");
      return;
    }
    if (!e) {
      if (storage->words[0] == dead_tag()) {
        fault(std::string(type_) + " destroyed twice (" + op + ")");
      } else {
        fault(std::string(type_) + " destroyed before construction (" + op + ")");
      }
      return;
    }
    if (e->owner == Owner::host) {
      fault(std::string("host-owned ") + type_ + " destroyed by the module (" + op + ")");
      return;
    }
    kill(*e);
    storage->words[0] = dead_tag();
  }

  // The host's own destruction of a value (a host-owned one, or a heap
  // file name on delete); no findings, the storage is left as it is.
  void retire(const Storage* storage) {
    if (Entry* e = live_at(storage)) kill(*e);
  }

  // The live entry in `storage` without any finding, or null.
  Entry* live_at(const Storage* storage) {
    if (storage && freed_ && !freed_(freed_context_, storage, sizeof(Storage)).empty()) {
      return nullptr;
    }
    Entry* e = storage && issued(storage) ? current(storage) : nullptr;
    return e && e->storage == storage ? e : nullptr;
  }
  const Entry* live_at(const Storage* storage) const {
    return const_cast<ValueRegistry*>(this)->live_at(storage);
  }

  int live_module() const { return live_module_; }
  // Entries ever made: live values plus those kept for reuse.
  std::size_t entries() const { return entries_.size(); }

 private:
  std::uint32_t dead_tag() const { return tag_ ^ 0xDEAD0000u; }
  std::uint32_t check(std::uint32_t index, std::uint32_t generation) const {
    return (index * 0x9E3779B1u) ^ generation ^ tag_ ^ 0x5A5A5A5Au;
  }

  // True when the storage holds words this registry wrote: the tag (live
  // or dead), an index it gave out, and the check word over them.
  bool issued(const Storage* storage) const {
    const std::uint32_t index = storage->words[1];
    return (storage->words[0] == tag_ || storage->words[0] == dead_tag()) && index != 0 &&
           index <= entries_.size() && storage->words[3] == check(index, storage->words[2]);
  }

  // The entry of an issued storage while its value lives: the generation is
  // still the entry's. Null once the value is gone.
  Entry* current(const Storage* storage) {
    Entry& e = entries_[storage->words[1] - 1];
    return e.alive && e.generation == storage->words[2] ? &e : nullptr;
  }

  void kill(Entry& e) {
    e.alive = false;
    if (e.owner == Owner::module) --live_module_;
    e.own = Payload{};
    e.value = nullptr;
    e.storage = nullptr;
    // An entry whose generation would wrap is not reused: no storage of an
    // earlier life can ever match it again.
    if (e.generation == std::numeric_limits<std::uint32_t>::max()) return;
    ++e.generation;
    free_.push_back(e.index);
  }

  void fault(std::string text) { findings_.add(FindingKind::value_object, std::move(text)); }

  bool in_freed_memory(const Storage* storage, const char* op) {
    if (!freed_) return false;
    const std::string where = freed_(freed_context_, storage, sizeof(Storage));
    if (where.empty()) return false;
    fault("use after free of a host value: " + std::string(type_) + " in " + where + ", used by " +
          op);
    return true;
  }

  Findings& findings_;
  const char* type_;
  std::uint32_t tag_;
  std::deque<Entry> entries_;
  std::vector<std::uint32_t> free_;  // indices of dead entries
  int live_module_ = 0;
  FreedMemory freed_ = nullptr;
  const void* freed_context_ = nullptr;
};

}  // namespace host::detail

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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace host::detail {

// --- handles -------------------------------------------------------------------

// Records whose addresses are the handles the module holds, kept in chunks
// of a fixed number of records. Records are never removed while the table
// lives, so a handle never dangles and is never reused. `find` accepts any
// pointer value and reads no memory through it: a directory of the address
// space's 4 KB pages names the (at most two) chunks on the handle's page,
// and the record size places it exactly on a record, or it is not one. A
// lookup costs the same however many records there are.
template <typename Record, std::size_t MinimumChunkRecords = 256>
class HandleTable {
  static_assert(sizeof(std::uintptr_t) == 4, "handles are 32-bit addresses");
  static constexpr std::uintptr_t page_bits = 12;
  static constexpr std::uintptr_t leaf_bits = 10;  // pages per leaf of the directory
  // A chunk spans at least a page, so no page holds parts of more than two.
  static constexpr std::size_t ChunkRecords = std::max<std::size_t>(
      MinimumChunkRecords, ((std::size_t(1) << page_bits) + sizeof(Record) - 1) / sizeof(Record));
  static constexpr std::size_t chunk_bytes = sizeof(Record) * ChunkRecords;

 public:
  HandleTable() {
    for (Leaf*& leaf : directory_) leaf = &no_leaf;
  }
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;
  ~HandleTable() {
    for (Chunk& c : chunks_) {
      for (std::size_t i = c.used; i-- > 0;) c.at(i)->~Record();
      ::operator delete(c.memory, std::align_val_t(alignof(Record)));
    }
    for (const Leaf* leaf : directory_) {
      if (leaf != &no_leaf) delete leaf;
    }
  }

  Record& add() {
    if (chunks_.empty() || chunks_.back().used == ChunkRecords) new_chunk();
    Chunk& c = chunks_.back();
    Record* r = new (c.at(c.used)) Record();
    ++c.used;
    c.used_bytes += sizeof(Record);
    ++size_;
    return *r;
  }

  Record* find(const void* handle) const {
    const auto address = reinterpret_cast<std::uintptr_t>(handle);
    const Leaf* leaf = directory_[address >> (page_bits + leaf_bits)];
    const Page& page = leaf->pages[(address >> page_bits) & ((1u << leaf_bits) - 1)];
    for (const Chunk* c : page.chunks) {
      const std::uintptr_t offset = address - reinterpret_cast<std::uintptr_t>(c->memory);
      if (offset >= chunk_bytes) continue;
      if (offset % sizeof(Record) != 0 || offset >= c->used_bytes) return nullptr;
      Record* record = reinterpret_cast<Record*>(static_cast<char*>(c->memory) + offset);
      // A record inside a chunk is never null: a caller's test falls away here.
      if (!record) __builtin_unreachable();
      return record;
    }
    return nullptr;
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
    std::size_t used_bytes = 0;  // used * sizeof(Record)
    Record* at(std::size_t i) const { return static_cast<Record*>(memory) + i; }
  };
  // What stands where no chunk is: no address is one of its records (it
  // has none), so a lookup needs no test for it.
  static constexpr Chunk no_chunk{};
  // The chunks (no_chunk for none) with memory on one page.
  struct Page {
    const Chunk* chunks[2] = {&no_chunk, &no_chunk};
  };
  struct Leaf {
    Page pages[std::size_t(1) << leaf_bits];
  };
  // The leaf of every part of the address space without a chunk; never
  // written (a chunk's page gets a leaf of its own first).
  static inline Leaf no_leaf{};

  void new_chunk() {
    Chunk c;
    c.memory = ::operator new(chunk_bytes, std::align_val_t(alignof(Record)));
    chunks_.push_back(c);
    const Chunk* added = &chunks_.back();
    const auto begin = reinterpret_cast<std::uintptr_t>(c.memory);
    for (std::uintptr_t p = begin >> page_bits; p <= (begin + chunk_bytes - 1) >> page_bits; ++p) {
      Leaf*& leaf = directory_[p >> leaf_bits];
      if (leaf == &no_leaf) leaf = new Leaf;
      Page& page = leaf->pages[p & ((1u << leaf_bits) - 1)];
      page.chunks[page.chunks[0] != &no_chunk ? 1 : 0] = added;
    }
  }

  std::deque<Chunk> chunks_;  // a chunk stays where it is: pages point at it
  // Each leaf is its own (made with new) but no_leaf.
  Leaf* directory_[std::size_t(1) << (32 - page_bits - leaf_bits)];
  std::size_t size_ = 0;
};

// --- value objects -------------------------------------------------------------

// An allocator that places its elements at their own alignment, whatever
// the heap's default: 32-bit Windows gives 8-byte aligned blocks where the
// compiler counts on 16.
template <typename T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(alignof(T))); }
  template <typename U>
  bool operator==(const AlignedAllocator<U>&) const {
    return true;
  }
};

// The addresses from `begin` up to `end`; empty while they are equal.
struct AddressSpan {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;

  bool overlaps(const void* address, std::size_t size) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    return a < end && (a >= begin || begin - a < size);
  }
  // Grows the span to take in `size` bytes at `address`.
  void take_in(const void* address, std::size_t size) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    if (begin == end) {
      begin = a;
      end = a + size;
      return;
    }
    begin = std::min(begin, a);
    end = std::max(end, a + size);
  }
};

enum class Owner { module, host };

// Values that live in storage the module provides. The host writes into the
// storage a tag word, the entry's index, the entry's generation and a check
// word over the three; every use compares them with the registry, so an
// unconstructed, destroyed or byte-copied block is named instead of being
// read. The entry of a destroyed value is reused by a later one under the
// next generation, so memory stays flat however many values come and go,
// and storage that still holds an older generation is a value used (or
// destroyed) after its destruction, never the newer value.
//
// What a use compares lives in one compact table by index (`Seal`: the
// four words the live value's storage holds, and the storage), apart from
// the payloads, so that checking a value compares the storage's four words
// with the seal's at once and reads one record of 32 bytes.
template <typename Storage, typename Payload>
class ValueRegistry {
  static_assert(sizeof(Storage) >= 16, "a value's storage holds four words");

 public:
  struct Entry {
    Owner owner = Owner::module;
    std::uint32_t index = 0;  // 1-based, as the storage holds it
    Payload own{};            // the payload unless the host gave one
    Payload* value = nullptr;
    const void* holder = nullptr;  // a host-given payload: what holds it (a node)
  };

  ValueRegistry(Findings& findings, const char* type_name, std::uint32_t tag)
      : findings_(findings), type_(type_name), tag_(tag) {}

  const char* type_name() const { return type_; }

  // What given-back memory a value's storage lies in ("the filename_directory
  // result, given back with filename_delete"), or nothing: the host, which
  // owns the memory blocks, says so. Storage there is never read: a use is a
  // use after free of a host value, named with the entry that made it. The
  // host is asked only about storage inside `given_back`, the span of every
  // block given back so far, which the host keeps up to date: a value on
  // the module's stack or in its own memory costs two compares.
  using FreedMemory = std::string (*)(const void* context, const void* storage, std::size_t size);
  void watch_freed_memory(FreedMemory freed, const void* context, const AddressSpan* given_back) {
    freed_ = freed;
    freed_context_ = context;
    given_back_ = given_back;
  }

  // Constructs a value in `storage`; `external` is a host-owned payload that
  // the entry points at instead of its own.
  // Null after naming the fault when the storage lies in freed memory.
  [[gnu::always_inline]] Entry* construct(Storage* storage, Owner owner, const char* op,
                                          Payload* external = nullptr) {
    if (in_freed_memory(storage, op)) [[unlikely]]
      return nullptr;
    if (Entry* old = live_at(storage)) [[unlikely]]
      constructed_twice(*old, op);
    std::uint32_t index = free_;
    if (index) [[likely]] {
      free_ = seals_[index - 1].next_free;
    } else {
      index = new_entry();
    }
    Seal& seal = seals_[index - 1];
    Entry& e = *seal.entry;
    seal.storage = storage;
    seal.words[0] = tag_;
    seal.words[3] = check(index, seal.words[2]);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(storage->words),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(seal.words)));
#else
    for (std::size_t i = 0; i < 4; ++i) storage->words[i] = seal.words[i];
#endif
    for (std::size_t i = 4; i < sizeof(Storage) / 4; ++i) storage->words[i] = 0;
    // The entry after the storage: the caller reads back what is written
    // here without a store between that could reach it.
    e.owner = owner;
    e.value = external ? external : &e.own;
    e.holder = nullptr;
    if (owner == Owner::module) ++live_module_;
    return &e;
  }

  // The live value in `storage`, or null after naming the fault. The
  // common case, a live value in its own storage, costs a few compares.
  Entry* use(const Storage* storage, const char* op) {
    if (storage && readable(storage)) [[likely]] {
      if (const Seal* seal = sealed_live(storage)) [[likely]] {
        // Every seal names its entry from the start: the caller's test of
        // the result falls away on this path.
        if (!seal->entry) __builtin_unreachable();
        return seal->entry;
      }
    }
    return use_or_fault(storage, op);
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
  [[gnu::always_inline]] void destroy(Storage* storage, const char* op) {
    if (storage && readable(storage)) [[likely]] {
      const Seal* seal = sealed_live(storage);
      if (seal && seal->entry->owner == Owner::module) [[likely]] {
        // The seal found is the entry's own: seals_ holds it.
        kill(*seal->entry, const_cast<Seal&>(*seal));
        storage->words[0] = dead_tag();
        return;
      }
    }
    destroy_or_fault(storage, op);
  }

  // What `destroy` does for every storage but a live value of the module's
  // own: names the fault.
  [[gnu::noinline]] void destroy_or_fault(Storage* storage, const char* op) {
    if (!storage) {
      fault(std::string(op) + " with a null " + type_);
      return;
    }
    if (in_freed_memory(storage, op)) return;
    const Seal* seal = issued(storage) ? current(storage) : nullptr;
    if (issued(storage) && !seal) {
      fault(std::string(type_) + " destroyed twice (" + op + ")");
      return;
    }
    Entry* e = seal ? seal->entry : nullptr;
    if (seal && seal->storage != storage) {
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
    if (!storage || !readable(storage)) return nullptr;
    if (storage->words[0] != tag_ && storage->words[0] != dead_tag()) return nullptr;
    const Seal* seal = sealed(storage);
    return seal ? seal->entry : nullptr;
  }
  const Entry* live_at(const Storage* storage) const {
    return const_cast<ValueRegistry*>(this)->live_at(storage);
  }

  int live_module() const { return live_module_; }
  // Entries ever made: live values plus those kept for reuse.
  std::size_t entries() const { return count_; }

 private:
  std::uint32_t dead_tag() const { return tag_ ^ 0xDEAD0000u; }
  std::uint32_t check(std::uint32_t index, std::uint32_t generation) const {
    return (index * 0x9E3779B1u) ^ generation ^ tag_ ^ 0x5A5A5A5Au;
  }

  // What a use of index i + 1 compares, and its entry.
  struct alignas(16) Seal {
    // The words of the live value's storage: the tag (0 while the entry is
    // free), the index, the generation (kept while free: the next life's)
    // and the check word, check(index, generation).
    std::uint32_t words[4] = {};
    const Storage* storage = nullptr;  // the live value's; null while the entry is free
    Entry* entry = nullptr;
    std::uint32_t next_free = 0;  // while free: the next free entry's index, or 0
  };

  // The seal of a live value whose words `storage` holds (the tag aside):
  // its index, and the storage, generation and check word the seal holds.
  // Null for every other storage.
  const Seal* sealed(const Storage* storage) const {
    const std::uint32_t index = storage->words[1];
    if (index - 1 >= count_) return nullptr;
    const Seal& seal = seals_[index - 1];
    if (seal.storage != storage || seal.words[2] != storage->words[2] ||
        seal.words[3] != storage->words[3])
      return nullptr;
    return &seal;
  }
  // The same, and the storage's tag is the live one: its four words are
  // the seal's, compared at once.
  const Seal* sealed_live(const Storage* storage) const {
    const std::uint32_t index = storage->words[1];
    if (index - 1 >= count_) return nullptr;
    const Seal& seal = seals_[index - 1];
#if defined(__SSE2__)
    const __m128i have = _mm_loadu_si128(reinterpret_cast<const __m128i*>(storage->words));
    const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(seal.words));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(have, want)) != 0xFFFF) return nullptr;
#else
    if (storage->words[0] != seal.words[0] || storage->words[2] != seal.words[2] ||
        storage->words[3] != seal.words[3])
      return nullptr;
#endif
    // A free entry's tag word is 0, never the live tag; the storage is the
    // value's own, not a copy of its words.
    return seal.storage == storage ? &seal : nullptr;
  }

  [[gnu::noinline]] void constructed_twice(Entry& old, const char* op) {
    fault(std::string(type_) + " constructed twice without destruction (" + op + ")");
    kill(old);
  }

  // A new entry at the end, and its index.
  [[gnu::noinline]] std::uint32_t new_entry() {
    if (count_ % chunk_entries == 0) chunks_.push_back(std::make_unique<Entry[]>(chunk_entries));
    const std::uint32_t index = ++count_;
    Entry& e = chunks_[(index - 1) / chunk_entries][(index - 1) % chunk_entries];
    e.index = index;
    Seal seal;
    seal.words[1] = index;
    seal.entry = &e;
    seals_.push_back(seal);
    return index;
  }

  static constexpr std::size_t chunk_entries = 256;

  // What `use` does for every storage but a live value's own: the value
  // when the words still name it (a hand-written tag), else null after
  // naming the fault.
  [[gnu::noinline]] Entry* use_or_fault(const Storage* storage, const char* op) {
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
    const Seal* seal = current(storage);
    if (!seal) {
      fault(std::string(type_) + " used after destruction (" + op + ")");
      return nullptr;
    }
    if (seal->storage != storage) {
      fault(std::string(type_) + " storage copied byte by byte (" + op + ")");
      return nullptr;
    }
    return seal->entry;
  }

  // True when the storage holds words this registry wrote: the tag (live
  // or dead), an index it gave out, and the check word over them.
  bool issued(const Storage* storage) const {
    const std::uint32_t index = storage->words[1];
    return (storage->words[0] == tag_ || storage->words[0] == dead_tag()) && index != 0 &&
           index <= count_ && storage->words[3] == check(index, storage->words[2]);
  }

  // The seal of an issued storage while its value lives (wherever it
  // lives): the generation is still the entry's. Null once the value is gone.
  const Seal* current(const Storage* storage) const {
    const Seal& seal = seals_[storage->words[1] - 1];
    return seal.storage && seal.words[2] == storage->words[2] ? &seal : nullptr;
  }

  void kill(Entry& e) { kill(e, seals_[e.index - 1]); }
  // The same with the entry's seal at hand.
  [[gnu::always_inline]] void kill(Entry& e, Seal& seal) {
    if (e.owner == Owner::module) --live_module_;
    e.own = Payload{};
    e.value = nullptr;
    seal.storage = nullptr;
    seal.words[0] = 0;
    // An entry whose generation would wrap is not reused: no storage of an
    // earlier life can ever match it again.
    if (seal.words[2] == std::numeric_limits<std::uint32_t>::max()) return;
    ++seal.words[2];
    seal.next_free = free_;
    free_ = e.index;
  }

  void fault(std::string text) { findings_.add(FindingKind::value_object, std::move(text)); }

  // False for storage a sanitizer knows to be freed or never allocated,
  // which is never read (everywhere else the host's own given-back blocks
  // hold a pattern no value matches).
  static bool readable(const Storage* storage) {
#if defined(__SANITIZE_ADDRESS__)
    return __asan_region_is_poisoned(const_cast<Storage*>(storage), sizeof(Storage)) == nullptr;
#else
    (void)storage;
    return true;
#endif
  }

  // Names a use of storage in memory that was given back: the host's own
  // blocks with what made them and gave them back, any other freed memory
  // as the sanitizer knows it.
  bool in_freed_memory(const Storage* storage, const char* op) {
    if (freed_ && given_back_->overlaps(storage, sizeof(Storage))) [[unlikely]] {
      if (in_given_back_block(storage, op)) return true;
    }
    if (!readable(storage)) [[unlikely]] {
      fault("use after free: " + std::string(type_) + " in memory that is not allocated, used by " +
            op);
      return true;
    }
    return false;
  }
  [[gnu::noinline]] bool in_given_back_block(const Storage* storage, const char* op) {
    const std::string where = freed_(freed_context_, storage, sizeof(Storage));
    if (where.empty()) return false;
    fault("use after free of a host value: " + std::string(type_) + " in " + where + ", used by " +
          op);
    return true;
  }

  Findings& findings_;
  const char* type_;
  std::uint32_t tag_;
  // Entries in chunks that never move: an entry's own payload is where its
  // value points.
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::vector<Seal, AlignedAllocator<Seal>> seals_;  // by index - 1, each on 16 bytes
  std::uint32_t count_ = 0;
  // The dead entries, the one that died last first: the index of the
  // first, each one's seal naming the next (0: none).
  std::uint32_t free_ = 0;
  int live_module_ = 0;
  FreedMemory freed_ = nullptr;
  const void* freed_context_ = nullptr;
  const AddressSpan* given_back_ = nullptr;
};

}  // namespace host::detail

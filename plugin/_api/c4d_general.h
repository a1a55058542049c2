// Access to the host's services, memory, bitmaps, plug-in registration and
// host libraries.
#pragma once

#include <cstdint>

#include "abi/host_services.h"
#include "c4d_main.h"

class HostString;

// The host operation of entry E, read from the stored table at each call.
template <typename E>
inline typename E::type host_entry() {
  return entry_of<E>(host_services);
}

// --- memory ------------------------------------------------------------------

// A block of `size` bytes from the host, tagged with the caller's source
// position; a size of 0 asks for 1. Null when the host has none.
void* mem_alloc(std::uint32_t size, std::int32_t line, const char* file);
// Gives a block from mem_alloc back; null is ignored.
void mem_free(void* block);
// Sets `count` bytes at `destination` to the low 8 bits of `value`.
void fill_memory(void* destination, std::int32_t count, std::int32_t value);

// --- console -------------------------------------------------------------------

// Writes `text` as one line on the host console.
void print(const HostString& text);

// --- bitmaps -------------------------------------------------------------------

// Gives the bitmap back to the host, null included, and clears the variable.
void free_bitmap(HostBitmap*& bitmap);

// --- plug-ins and libraries --------------------------------------------------

// Registers a plug-in with the host under the module's interface version.
std::int32_t register_plugin(std::int32_t kind, std::int32_t id, const HostString& name,
                             void* record, std::int32_t record_size);

// The table of host library `id` when it serves the entry at byte offset
// `needed_offset`, else null. With a cache (the address of a table variable)
// the first successful lookup is kept there and later lookups ask the host
// nothing; the size test is made every time.
const LibraryTable* find_library(std::int32_t id, std::int32_t needed_offset,
                                 const LibraryTable** cache);

// The description library's table, if it serves `needed_offset`; cached for
// the life of the module.
const LibraryTable* description_library(std::int32_t needed_offset);

// Registers description `name` for plug-in `id` from `resource`; 0 when the
// description library or its entry is missing.
std::int32_t register_description(std::int32_t id, const HostString& name, HostResource* resource);

// Level `level` of description id `id`; an all-zero record (id 0) when the
// description library or its entry is missing. The record is never the
// caller's to change.
const LevelRecord* descid_level(const HostDescId* id, std::int32_t level);

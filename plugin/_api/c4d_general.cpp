/*
 * Wraps the host's memory, console, bitmap and registration calls, and looks up tables of host
 * libraries. The two description functions share one path: description_library calls find_library
 * with a module-wide cache, then the entry is fetched from the table at the same offset and
 * called. If the table or the entry is missing, they give a harmless result instead of calling
 * through null.
 */
#include "c4d_general.h"

#include "c4d_string.h"

namespace {

// Kept from the first successful lookup for the rest of the module's life.
const LibraryTable* description_library_cache = nullptr;

// What descid_level gives when it cannot ask the library; its id 0 matches no
// command.
constinit const LevelRecord fallback_level = {0, 0, 0};

}  // namespace

void* mem_alloc(std::uint32_t size, std::int32_t line, const char* file) {
  if (size == 0) size = 1;
  return host_entry<entry::host_alloc>()(size, line, file);
}

void mem_free(void* block) {
  if (block == nullptr) return;
  host_entry<entry::host_free>()(block);
}

// Only the low byte counts: a value of 256 writes 0 and -1 writes 0xFF. A zero or negative count
// writes nothing.
void fill_memory(void* destination, std::int32_t count, std::int32_t value) {
  auto* bytes = static_cast<unsigned char*>(destination);
  const auto byte = static_cast<unsigned char>(value & 0xFF);
  for (std::int32_t i = 0; i < count; ++i) bytes[i] = byte;
}

void print(const HostString& text) { host_entry<entry::host_print>()(text.storage()); }

void free_bitmap(HostBitmap*& bitmap) {
  // Unlike mem_free, this passes null on to the host. Clearing the caller's variable afterwards
  // means that a repeated call hands over null and not the address already given back.
  host_entry<entry::bitmap_free>()(bitmap);
  bitmap = nullptr;
}

std::int32_t register_plugin(std::int32_t kind, std::int32_t id, const HostString& name,
                             void* record, std::int32_t record_size) {
  return host_entry<entry::host_register_plugin>()(INTERFACE_VERSION, kind, id, name.storage(),
                                                   record, record_size);
}

const LibraryTable* find_library(std::int32_t id, std::int32_t needed_offset,
                                 const LibraryTable** cache) {
  // Without a cache the table starts as null here, so the host is asked on every call.
  const LibraryTable* table = cache != nullptr ? *cache : nullptr;
  if (table == nullptr) {
    HostPlugin* plugin = host_entry<entry::host_find_plugin>()(id, PLUGIN_KIND_LIBRARY);
    if (plugin == nullptr) return nullptr;
    std::int32_t first = 0;
    std::int32_t second = 0;
    const LibraryTable* third = nullptr;
    // A query result of 0 means failure. None of the failing returns in this block touches the
    // cache, so a library that is not available yet is looked for again on the next call.
    if (host_entry<entry::host_plugin_query>()(plugin, &first, &second, &third) == 0)
      return nullptr;
    if (third == nullptr) return nullptr;
    table = third;
    // Kept before the size test: a table too small for this request still
    // serves later requests for lower offsets.
    if (cache != nullptr) *cache = table;
  }
  if (table->size < needed_offset) return nullptr;
  return table;
}

const LibraryTable* description_library(std::int32_t needed_offset) {
  return find_library(DESCRIPTION_LIBRARY_ID, needed_offset, &description_library_cache);
}

std::int32_t register_description(std::int32_t id, const HostString& name, HostResource* resource) {
  namespace library_entry_of = description_library_entry;
  // The offset asked for here, the one used to fetch the entry and the type it is cast to must all
  // belong to the same library entry.
  const LibraryTable* library = description_library(library_entry_of::register_description::offset);
  if (library == nullptr) return 0;
  const auto entry = reinterpret_cast<library_entry_of::register_description::type>(
      library_entry(library, library_entry_of::register_description::offset));
  if (entry == nullptr) return 0;
  return entry(id, name.storage(), resource);
}

const LevelRecord* descid_level(const HostDescId* id, std::int32_t level) {
  namespace library_entry_of = description_library_entry;
  const LibraryTable* library = description_library(library_entry_of::descid_level::offset);
  // The fallback has static lifetime, so its address stays valid and the caller can read the
  // record without a null test on this path.
  if (library == nullptr) return &fallback_level;
  const auto entry = reinterpret_cast<library_entry_of::descid_level::type>(
      library_entry(library, library_entry_of::descid_level::offset));
  if (entry == nullptr) return &fallback_level;
  // The library's own address is passed on unchecked, and so are the id and the level.
  return entry(id, level);
}

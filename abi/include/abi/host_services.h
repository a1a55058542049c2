// The host service table: what the host hands to the module with the first
// load action, and every entry of it that the module calls.
//
// HostServices is a record of 32-bit words: the host version, then addresses
// of sub-tables. A sub-table is an array of 4-byte slots; slot N lies at byte
// offset 4*N and holds the address of a host operation (slot 0 of the string
// sub-table is data: the address of the host's empty string).
//
// The module reads the sub-table address from the record at every call and
// keeps no copies. Entries are described by `Entry` types below: sub-table,
// slot and function type in one place, so that the module calls and the host
// fills exactly the same thing.
//
// All integers are 32-bit and signed unless stated. Plain entries are cdecl;
// the list entries are member operations on the node (TOLVANE_MEMBER_CALL),
// the node written as first parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/callconv.h"
#include "abi/types.h"
#include "abi/value_storage.h"

// Opaque host objects. The module only ever holds their addresses.
struct HostNode;              // any node of a document: objects and tags
using HostObject = HostNode;  // a node that is a scene object
struct HostDocument;          // a scene document
struct HostBitmap;            // an image, from bitmap_alloc
struct HostResource;          // a loaded resource directory
struct HostPlugin;            // a registered plug-in, from host_find_plugin
struct HostDescId;            // a description id; never read by the module

using Slot = void (*)();  // the stored form of every slot

// Byte offsets of the sub-table addresses in HostServices.
enum class SubTable : std::uint32_t {
  general = 0x04,
  container = 0x10,
  string = 0x14,
  bitmap = 0x18,
  filename = 0x24,
  resource = 0x3C,
  node = 0x40,
  object = 0x48,
  document = 0x4C,
  list = 0x9C,
};

struct HostServices {
  std::int32_t version;           // +0x00 host version, at least 7500
  const Slot* general;            // +0x04
  std::uint32_t reserved_08[2];   // +0x08
  const Slot* container;          // +0x10
  const Slot* string;             // +0x14
  const Slot* bitmap;             // +0x18
  std::uint32_t reserved_1c[2];   // +0x1C
  const Slot* filename;           // +0x24
  std::uint32_t reserved_28[5];   // +0x28
  const Slot* resource;           // +0x3C
  const Slot* node;               // +0x40
  std::uint32_t reserved_44;      // +0x44
  const Slot* object;             // +0x48
  const Slot* document;           // +0x4C
  std::uint32_t reserved_50[19];  // +0x50
  const Slot* list;               // +0x9C
};

static_assert(sizeof(void*) == 4, "the boundary is 32-bit");
static_assert(offsetof(HostServices, general) == std::size_t(SubTable::general));
static_assert(offsetof(HostServices, container) == std::size_t(SubTable::container));
static_assert(offsetof(HostServices, string) == std::size_t(SubTable::string));
static_assert(offsetof(HostServices, bitmap) == std::size_t(SubTable::bitmap));
static_assert(offsetof(HostServices, filename) == std::size_t(SubTable::filename));
static_assert(offsetof(HostServices, resource) == std::size_t(SubTable::resource));
static_assert(offsetof(HostServices, node) == std::size_t(SubTable::node));
static_assert(offsetof(HostServices, object) == std::size_t(SubTable::object));
static_assert(offsetof(HostServices, document) == std::size_t(SubTable::document));
static_assert(offsetof(HostServices, list) == std::size_t(SubTable::list));
static_assert(sizeof(HostServices) == 0xA0);

// Address of the sub-table at `table` in `services`.
inline const Slot* sub_table(const HostServices* services, SubTable table) {
  const Slot* result;
  __builtin_memcpy(&result, reinterpret_cast<const char*>(services) + std::size_t(table),
                   sizeof result);
  return result;
}

// One entry: where it lives and what it is.
template <SubTable Table, int Index, typename Function>
struct Entry {
  static constexpr SubTable table = Table;
  static constexpr int slot = Index;
  static constexpr std::uint32_t offset = 4u * Index;
  using type = Function;
};

// Declares the entry NAME of sub-table TABLE at SLOT with the function type
// that follows. The type's `name` is the entry's own spelling: the host
// installs, traces and names it in findings from there, so an entry's name
// is written once.
#define TOLVANE_ENTRY(NAME, TABLE, SLOT, ...)               \
  struct NAME : Entry<SubTable::TABLE, SLOT, __VA_ARGS__> { \
    static constexpr const char name[] = #NAME;             \
  }

namespace entry {

// --- general services (+0x04) ---------------------------------------------

// Gives back a block from host_alloc. Never called with null.
TOLVANE_ENTRY(host_free, general, 1, void(TOLVANE_CDECL*)(void* block));
// Writes the string as one line on the host console. The string stays the
// caller's.
TOLVANE_ENTRY(host_print, general, 2, void(TOLVANE_CDECL*)(const StringStorage* text));
// Registers a plug-in. The host copies what it keeps of `name` and `record`
// during the call. Nonzero on success.
TOLVANE_ENTRY(host_register_plugin, general, 59,
              std::int32_t(TOLVANE_CDECL*)(std::int32_t interface_version, std::int32_t kind,
                                           std::int32_t id, const StringStorage* name, void* record,
                                           std::int32_t record_size));
// Finds a registered plug-in by id and kind; null when there is none. The
// handle stays the host's.
TOLVANE_ENTRY(host_find_plugin, general, 75,
              HostPlugin*(TOLVANE_CDECL*)(std::int32_t id, std::int32_t kind));
// Asks a plug-in for its data. On success (nonzero) `third` holds the address
// of the library's function table, owned by the host for its whole life.
TOLVANE_ENTRY(host_plugin_query, general, 81,
              std::int32_t(TOLVANE_CDECL*)(HostPlugin* plugin, std::int32_t* first,
                                           std::int32_t* second, const LibraryTable** third));
// A block of `size` bytes tagged with the caller's source position; null on
// failure. Never asked for 0 bytes. Given back with host_free.
TOLVANE_ENTRY(host_alloc, general, 82,
              void*(TOLVANE_CDECL*)(std::uint32_t size, std::int32_t line, const char* file));

// --- parameter container services (+0x10) ---------------------------------

// Destroys a container that the module constructed with container_init.
TOLVANE_ENTRY(container_free, container, 4, void(TOLVANE_CDECL*)(ContainerStorage* c));
// Stores the vector under the id, present or not. Result ignored.
TOLVANE_ENTRY(container_set_vector, container, 15,
              std::int32_t(TOLVANE_CDECL*)(ContainerStorage* c, std::int32_t id, const Vector* v));
// Typed reads of a present id (the module tests presence first).
TOLVANE_ENTRY(container_get_real, container, 17,
              float(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id));
TOLVANE_ENTRY(container_get_int, container, 18,
              std::int32_t(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id));
TOLVANE_ENTRY(container_get_long, container, 19,
              std::int32_t(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id));
// Writes the time into `result` and returns the address of a FrameTime that
// the caller copies at once.
TOLVANE_ENTRY(container_get_time, container, 22,
              const FrameTime*(TOLVANE_CDECL*)(FrameTime* result, const ContainerStorage* c,
                                               std::int32_t id));
// Same for a Vector.
TOLVANE_ENTRY(container_get_vector, container, 24,
              const Vector*(TOLVANE_CDECL*)(Vector* result, const ContainerStorage* c,
                                            std::int32_t id));
// The presence test: -1 when the id is absent; every other value is present.
TOLVANE_ENTRY(container_find, container, 27,
              std::int32_t(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id));
// The object linked under the id, resolved in `document`; null when there is
// no link or it does not resolve there. The module passes kind 0.
TOLVANE_ENTRY(container_get_link, container, 35,
              HostObject*(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id,
                                          HostDocument* document, std::int32_t kind));
// Constructs an empty container in the module's 20 bytes. The module passes
// id -1. Result ignored.
TOLVANE_ENTRY(container_init, container, 37,
              std::int32_t(TOLVANE_CDECL*)(ContainerStorage* storage, std::int32_t id));

// --- string services (+0x14) ----------------------------------------------

// Slot 0 is data: the address of the host's own empty string, read-only.
inline constexpr int string_empty_slot = 0;
// Length of the text; also the insert position that appends.
TOLVANE_ENTRY(string_length, string, 6, std::int32_t(TOLVANE_CDECL*)(const StringStorage* s));
// Inserts a copy of `other`'s text at `position`. Result ignored.
TOLVANE_ENTRY(string_insert, string, 12,
              std::int32_t(TOLVANE_CDECL*)(StringStorage* s, std::int32_t position,
                                           const StringStorage* other));
// Constructs a string in the module's 16 bytes; followed at once by
// string_set_text or string_copy.
TOLVANE_ENTRY(string_init, string, 24, void(TOLVANE_CDECL*)(StringStorage* storage));
// Sets the text. The module passes NUL-terminated text, count -1 and 0.
TOLVANE_ENTRY(string_set_text, string, 25,
              void(TOLVANE_CDECL*)(StringStorage* s, const char* text, std::int32_t count,
                                   std::int32_t fourth));
TOLVANE_ENTRY(string_free, string, 27, void(TOLVANE_CDECL*)(StringStorage* s));
// Source first: `destination` receives `source`'s text.
TOLVANE_ENTRY(string_copy, string, 28,
              void(TOLVANE_CDECL*)(const StringStorage* source, StringStorage* destination));

// --- bitmap services (+0x18) ----------------------------------------------

// A new, empty bitmap, or null. Given back with bitmap_free.
TOLVANE_ENTRY(bitmap_alloc, bitmap, 0, HostBitmap*(TOLVANE_CDECL*)());
// Accepts null and ignores it.
TOLVANE_ENTRY(bitmap_free, bitmap, 1, void(TOLVANE_CDECL*)(HostBitmap* bitmap));
// Decodes the file into the bitmap. Only 1 is success. The module passes -1
// and 0 as the last two arguments.
TOLVANE_ENTRY(bitmap_load, bitmap, 8,
              std::int32_t(TOLVANE_CDECL*)(HostBitmap* bitmap, const FilenameStorage* file,
                                           std::int32_t third, std::int32_t fourth));

// --- file-name services (+0x24) -------------------------------------------

// Heap storage for one file name (the module asks for 28 bytes), tagged with
// the caller's source position; null on failure.
TOLVANE_ENTRY(filename_alloc, filename, 1,
              FilenameStorage*(TOLVANE_CDECL*)(std::uint32_t size, std::int32_t line,
                                               const char* file));
// Gives a heap file name back: after filename_free for one the module built
// in a filename_alloc block, alone for one from filename_directory.
TOLVANE_ENTRY(filename_delete, filename, 3, void(TOLVANE_CDECL*)(FilenameStorage* f));
// The file name takes the path held by the string.
TOLVANE_ENTRY(filename_set_string, filename, 7,
              void(TOLVANE_CDECL*)(FilenameStorage* f, const StringStorage* path));
// A new heap file name with the directory part of the path, or null. The
// caller owns it and gives it back with filename_delete.
TOLVANE_ENTRY(filename_directory, filename, 8,
              FilenameStorage*(TOLVANE_CDECL*)(const FilenameStorage* f));
// Appends `addition` as a further path element. Result ignored.
TOLVANE_ENTRY(filename_append, filename, 16,
              std::int32_t(TOLVANE_CDECL*)(FilenameStorage* target,
                                           const FilenameStorage* addition));
// Constructs an empty file name in the module's 28 bytes.
TOLVANE_ENTRY(filename_init, filename, 17, void(TOLVANE_CDECL*)(FilenameStorage* storage));
TOLVANE_ENTRY(filename_free, filename, 18, void(TOLVANE_CDECL*)(FilenameStorage* f));
// Source first.
TOLVANE_ENTRY(filename_copy, filename, 19,
              void(TOLVANE_CDECL*)(const FilenameStorage* source, FilenameStorage* destination));

// --- resource services (+0x3C) --------------------------------------------

// Loads the resources of a directory; null on failure. Given back with
// resource_free.
TOLVANE_ENTRY(resource_load, resource, 0,
              HostResource*(TOLVANE_CDECL*)(const FilenameStorage* directory));
TOLVANE_ENTRY(resource_free, resource, 1, void(TOLVANE_CDECL*)(HostResource* resource));
// The host's string for the id; it stays the host's and lives as long as the
// resource.
TOLVANE_ENTRY(resource_get_string, resource, 4,
              const StringStorage*(TOLVANE_CDECL*)(HostResource* resource, std::int32_t id));

// --- node, object, document services --------------------------------------

// The node's own parameter container: host-owned, valid during the call,
// never destroyed by the module.
TOLVANE_ENTRY(node_get_data, node, 26, ContainerStorage*(TOLVANE_CDECL*)(HostNode* node));
// Writes the object's world matrix into `result` and returns the address of
// a Matrix that the caller copies at once.
TOLVANE_ENTRY(object_get_world_matrix, object, 18,
              const Matrix*(TOLVANE_CDECL*)(Matrix* result, HostObject* object));
// Gives the object this world matrix. The module passes flag 1.
TOLVANE_ENTRY(object_set_world_matrix, object, 123,
              void(TOLVANE_CDECL*)(HostObject* object, const Matrix* matrix, std::int32_t flag));
// Fills the module's container with the document's data (current time under
// 1000, frame rate under 1001). The module passes 0. Result ignored.
TOLVANE_ENTRY(document_get_data, document, 6,
              std::int32_t(TOLVANE_CDECL*)(HostDocument* document, std::int32_t second,
                                           ContainerStorage* data));

// Ids of a document's data container.
inline constexpr std::int32_t DOCUMENT_DATA_TIME = 1000;        // FrameTime
inline constexpr std::int32_t DOCUMENT_DATA_FRAME_RATE = 1001;  // integer

// --- list services (+0x9C): member operations on the node -----------------

// The node's parent; null at the top level.
TOLVANE_ENTRY(list_get_up, list, 12, HostNode*(TOLVANE_MEMBER_CALL*)(HostNode* self));
// Makes the node a child of `parent`.
TOLVANE_ENTRY(list_insert_under, list, 17,
              void(TOLVANE_MEMBER_CALL*)(HostNode* self, HostNode* parent));
// Takes the node out of its hierarchy.
TOLVANE_ENTRY(list_remove, list, 19, void(TOLVANE_MEMBER_CALL*)(HostNode* self));

}  // namespace entry

// The slot of entry E in `services`, typed.
template <typename E>
typename E::type entry_of(const HostServices* services) {
  return reinterpret_cast<typename E::type>(sub_table(services, E::table)[E::slot]);
}

// --- host libraries --------------------------------------------------------

inline constexpr std::int32_t PLUGIN_KIND_LIBRARY = 28;
inline constexpr std::int32_t PLUGIN_KIND_TAG = 10;
inline constexpr std::int32_t DESCRIPTION_LIBRARY_ID = 1000467;

// An entry of a host library's LibraryTable: its byte offset and type.
template <std::int32_t Offset, typename Function>
struct LibraryEntry {
  static constexpr std::int32_t offset = Offset;
  using type = Function;
};

// Declares library entry NAME at byte OFFSET; `name` as for TOLVANE_ENTRY.
#define TOLVANE_LIBRARY_ENTRY(NAME, OFFSET, ...)    \
  struct NAME : LibraryEntry<OFFSET, __VA_ARGS__> { \
    static constexpr const char name[] = #NAME;     \
  }

// Entries of the description library's LibraryTable.
namespace description_library_entry {
// Registers the named description for plug-in `id` from `resource`.
// Nonzero on success.
TOLVANE_LIBRARY_ENTRY(register_description, 0x08,
                      std::int32_t(TOLVANE_CDECL*)(std::int32_t id, const StringStorage* name,
                                                   HostResource* resource));
// One level of a description id. The record stays the library's.
TOLVANE_LIBRARY_ENTRY(descid_level, 0x70,
                      const LevelRecord*(TOLVANE_CDECL*)(const HostDescId* id, std::int32_t level));
}  // namespace description_library_entry

// The library entry at byte offset `offset` of `table`, as stored.
inline Slot library_entry(const LibraryTable* table, std::int32_t offset) {
  Slot result;
  __builtin_memcpy(&result, reinterpret_cast<const char*>(table) + offset, sizeof result);
  return result;
}

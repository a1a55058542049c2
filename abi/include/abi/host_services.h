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

namespace entry {

// --- general services (+0x04) ---------------------------------------------

// Gives back a block from host_alloc. Never called with null.
using host_free = Entry<SubTable::general, 1, void(TOLVANE_CDECL*)(void* block)>;
// Writes the string as one line on the host console. The string stays the
// caller's.
using host_print = Entry<SubTable::general, 2, void(TOLVANE_CDECL*)(const StringStorage* text)>;
// Registers a plug-in. The host copies what it keeps of `name` and `record`
// during the call. Nonzero on success.
using host_register_plugin =
    Entry<SubTable::general, 59,
          std::int32_t(TOLVANE_CDECL*)(std::int32_t interface_version, std::int32_t kind,
                                       std::int32_t id, const StringStorage* name, void* record,
                                       std::int32_t record_size)>;
// Finds a registered plug-in by id and kind; null when there is none. The
// handle stays the host's.
using host_find_plugin =
    Entry<SubTable::general, 75, HostPlugin*(TOLVANE_CDECL*)(std::int32_t id, std::int32_t kind)>;
// Asks a plug-in for its data. On success (nonzero) `third` holds the address
// of the library's function table, owned by the host for its whole life.
using host_plugin_query =
    Entry<SubTable::general, 81,
          std::int32_t(TOLVANE_CDECL*)(HostPlugin* plugin, std::int32_t* first,
                                       std::int32_t* second, const LibraryTable** third)>;
// A block of `size` bytes tagged with the caller's source position; null on
// failure. Never asked for 0 bytes. Given back with host_free.
using host_alloc =
    Entry<SubTable::general, 82,
          void*(TOLVANE_CDECL*)(std::uint32_t size, std::int32_t line, const char* file)>;

// --- parameter container services (+0x10) ---------------------------------

// Destroys a container that the module constructed with container_init.
using container_free = Entry<SubTable::container, 4, void(TOLVANE_CDECL*)(ContainerStorage* c)>;
// Stores the vector under the id, present or not. Result ignored.
using container_set_vector =
    Entry<SubTable::container, 15,
          std::int32_t(TOLVANE_CDECL*)(ContainerStorage* c, std::int32_t id, const Vector* v)>;
// Typed reads of a present id (the module tests presence first).
using container_get_real = Entry<SubTable::container, 17,
                                 float(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id)>;
using container_get_int =
    Entry<SubTable::container, 18,
          std::int32_t(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id)>;
using container_get_long =
    Entry<SubTable::container, 19,
          std::int32_t(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id)>;
// Writes the time into `result` and returns the address of a FrameTime that
// the caller copies at once.
using container_get_time =
    Entry<SubTable::container, 22,
          const FrameTime*(TOLVANE_CDECL*)(FrameTime* result, const ContainerStorage* c,
                                           std::int32_t id)>;
// Same for a Vector.
using container_get_vector =
    Entry<SubTable::container, 24,
          const Vector*(TOLVANE_CDECL*)(Vector* result, const ContainerStorage* c,
                                        std::int32_t id)>;
// The presence test: -1 when the id is absent; every other value is present.
using container_find =
    Entry<SubTable::container, 27,
          std::int32_t(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id)>;
// The object linked under the id, resolved in `document`; null when there is
// no link or it does not resolve there. The module passes kind 0.
using container_get_link =
    Entry<SubTable::container, 35,
          HostObject*(TOLVANE_CDECL*)(const ContainerStorage* c, std::int32_t id,
                                      HostDocument* document, std::int32_t kind)>;
// Constructs an empty container in the module's 20 bytes. The module passes
// id -1. Result ignored.
using container_init =
    Entry<SubTable::container, 37,
          std::int32_t(TOLVANE_CDECL*)(ContainerStorage* storage, std::int32_t id)>;

// --- string services (+0x14) ----------------------------------------------

// Slot 0 is data: the address of the host's own empty string, read-only.
inline constexpr int string_empty_slot = 0;
// Length of the text; also the insert position that appends.
using string_length =
    Entry<SubTable::string, 6, std::int32_t(TOLVANE_CDECL*)(const StringStorage* s)>;
// Inserts a copy of `other`'s text at `position`. Result ignored.
using string_insert = Entry<SubTable::string, 12,
                            std::int32_t(TOLVANE_CDECL*)(StringStorage* s, std::int32_t position,
                                                         const StringStorage* other)>;
// Constructs a string in the module's 16 bytes; followed at once by
// string_set_text or string_copy.
using string_init = Entry<SubTable::string, 24, void(TOLVANE_CDECL*)(StringStorage* storage)>;
// Sets the text. The module passes NUL-terminated text, count -1 and 0.
using string_set_text = Entry<SubTable::string, 25,
                              void(TOLVANE_CDECL*)(StringStorage* s, const char* text,
                                                   std::int32_t count, std::int32_t fourth)>;
using string_free = Entry<SubTable::string, 27, void(TOLVANE_CDECL*)(StringStorage* s)>;
// Source first: `destination` receives `source`'s text.
using string_copy =
    Entry<SubTable::string, 28,
          void(TOLVANE_CDECL*)(const StringStorage* source, StringStorage* destination)>;

// --- bitmap services (+0x18) ----------------------------------------------

// A new, empty bitmap, or null. Given back with bitmap_free.
using bitmap_alloc = Entry<SubTable::bitmap, 0, HostBitmap*(TOLVANE_CDECL*)()>;
// Accepts null and ignores it.
using bitmap_free = Entry<SubTable::bitmap, 1, void(TOLVANE_CDECL*)(HostBitmap* bitmap)>;
// Decodes the file into the bitmap. Only 1 is success. The module passes -1
// and 0 as the last two arguments.
using bitmap_load =
    Entry<SubTable::bitmap, 8,
          std::int32_t(TOLVANE_CDECL*)(HostBitmap* bitmap, const FilenameStorage* file,
                                       std::int32_t third, std::int32_t fourth)>;

// --- file-name services (+0x24) -------------------------------------------

// Heap storage for one file name (the module asks for 28 bytes), tagged with
// the caller's source position; null on failure.
using filename_alloc = Entry<SubTable::filename, 1,
                             FilenameStorage*(TOLVANE_CDECL*)(std::uint32_t size, std::int32_t line,
                                                              const char* file)>;
// Gives a heap file name back: after filename_free for one the module built
// in a filename_alloc block, alone for one from filename_directory.
using filename_delete = Entry<SubTable::filename, 3, void(TOLVANE_CDECL*)(FilenameStorage* f)>;
// The file name takes the path held by the string.
using filename_set_string =
    Entry<SubTable::filename, 7,
          void(TOLVANE_CDECL*)(FilenameStorage* f, const StringStorage* path)>;
// A new heap file name with the directory part of the path, or null. The
// caller owns it and gives it back with filename_delete.
using filename_directory =
    Entry<SubTable::filename, 8, FilenameStorage*(TOLVANE_CDECL*)(const FilenameStorage* f)>;
// Appends `addition` as a further path element. Result ignored.
using filename_append =
    Entry<SubTable::filename, 16,
          std::int32_t(TOLVANE_CDECL*)(FilenameStorage* target, const FilenameStorage* addition)>;
// Constructs an empty file name in the module's 28 bytes.
using filename_init = Entry<SubTable::filename, 17, void(TOLVANE_CDECL*)(FilenameStorage* storage)>;
using filename_free = Entry<SubTable::filename, 18, void(TOLVANE_CDECL*)(FilenameStorage* f)>;
// Source first.
using filename_copy =
    Entry<SubTable::filename, 19,
          void(TOLVANE_CDECL*)(const FilenameStorage* source, FilenameStorage* destination)>;

// --- resource services (+0x3C) --------------------------------------------

// Loads the resources of a directory; null on failure. Given back with
// resource_free.
using resource_load =
    Entry<SubTable::resource, 0, HostResource*(TOLVANE_CDECL*)(const FilenameStorage* directory)>;
using resource_free = Entry<SubTable::resource, 1, void(TOLVANE_CDECL*)(HostResource* resource)>;
// The host's string for the id; it stays the host's and lives as long as the
// resource.
using resource_get_string =
    Entry<SubTable::resource, 4,
          const StringStorage*(TOLVANE_CDECL*)(HostResource* resource, std::int32_t id)>;

// --- node, object, document services --------------------------------------

// The node's own parameter container: host-owned, valid during the call,
// never destroyed by the module.
using node_get_data = Entry<SubTable::node, 26, ContainerStorage*(TOLVANE_CDECL*)(HostNode* node)>;
// Writes the object's world matrix into `result` and returns the address of
// a Matrix that the caller copies at once.
using object_get_world_matrix =
    Entry<SubTable::object, 18, const Matrix*(TOLVANE_CDECL*)(Matrix* result, HostObject* object)>;
// Gives the object this world matrix. The module passes flag 1.
using object_set_world_matrix =
    Entry<SubTable::object, 123,
          void(TOLVANE_CDECL*)(HostObject* object, const Matrix* matrix, std::int32_t flag)>;
// Fills the module's container with the document's data (current time under
// 1000, frame rate under 1001). The module passes 0. Result ignored.
using document_get_data =
    Entry<SubTable::document, 6,
          std::int32_t(TOLVANE_CDECL*)(HostDocument* document, std::int32_t second,
                                       ContainerStorage* data)>;

// Ids of a document's data container.
inline constexpr std::int32_t DOCUMENT_DATA_TIME = 1000;        // FrameTime
inline constexpr std::int32_t DOCUMENT_DATA_FRAME_RATE = 1001;  // integer

// --- list services (+0x9C): member operations on the node -----------------

// The node's parent; null at the top level.
using list_get_up = Entry<SubTable::list, 12, HostNode*(TOLVANE_MEMBER_CALL*)(HostNode* self)>;
// Makes the node a child of `parent`.
using list_insert_under =
    Entry<SubTable::list, 17, void(TOLVANE_MEMBER_CALL*)(HostNode* self, HostNode* parent)>;
// Takes the node out of its hierarchy.
using list_remove = Entry<SubTable::list, 19, void(TOLVANE_MEMBER_CALL*)(HostNode* self)>;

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

// Entries of the description library's LibraryTable, by byte offset.
namespace description_library_entry {
// Registers the named description for plug-in `id` from `resource`.
// Nonzero on success.
inline constexpr std::int32_t register_offset = 0x08;
using register_description = std::int32_t(TOLVANE_CDECL*)(std::int32_t id,
                                                          const StringStorage* name,
                                                          HostResource* resource);
// One level of a description id. The record stays the library's.
inline constexpr std::int32_t level_offset = 0x70;
using descid_level = const LevelRecord*(TOLVANE_CDECL*)(const HostDescId* id, std::int32_t level);
}  // namespace description_library_entry

// The library entry at byte offset `offset` of `table`, as stored.
inline Slot library_entry(const LibraryTable* table, std::int32_t offset) {
  Slot result;
  __builtin_memcpy(&result, reinterpret_cast<const char*>(table) + offset, sizeof result);
  return result;
}

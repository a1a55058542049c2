// Bitmaps, resources and the description library.
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "host/paths.h"
#include "state.h"

namespace host::detail {
namespace {

// The reason of a load that a test or a check told the host to refuse.
constexpr const char* refused_on_purpose = "refused on purpose (the bench was told to fail it)";

// --- bitmaps -------------------------------------------------------------------

HostBitmap* TOLVANE_CDECL bitmap_alloc() {
  State& s = state();
  // The refusal is asked for before a record is added, so a refused call leaves no bitmap behind.
  if (s.refuses_call(Refusal::bitmap_alloc)) return nullptr;
  // The handle is the address of the new record, which the other bitmap calls look up again with
  // find, so a record has to stay where add put it for as long as the module may hold the handle.
  return reinterpret_cast<HostBitmap*>(&s.bitmaps.add());
}

// Null is accepted and ignored.
void TOLVANE_CDECL bitmap_free(HostBitmap* bitmap) {
  if (!bitmap) return;
  State& s = state();
  BitmapRecord* b = s.bitmaps.find(bitmap);
  if (!b) {
    s.fault(FindingKind::bitmap, named<entry::bitmap_free>(" of an unknown bitmap ") + hex(bitmap));
  } else if (!b->alive) {
    s.fault(FindingKind::bitmap, "bitmap freed twice");
  } else {
    // The record stays, marked dead, and only the image goes. A second free or a later load then
    // finds it and is reported as such, where an erased record would read as an unknown bitmap.
    b->alive = false;
    b->image = Image{};
  }
}

// Turns a handle into a live record, or names the fault and returns null; op is the calling
// service's name and opens the message.
BitmapRecord* live_bitmap(HostBitmap* bitmap, const char* op) {
  State& s = state();
  BitmapRecord* b = s.bitmaps.find(bitmap);
  if (!b) {
    s.fault(FindingKind::bitmap, std::string(op) + " of an unknown bitmap " + hex(bitmap));
    return nullptr;
  }
  if (!b->alive) {
    s.fault(FindingKind::bitmap, std::string(op) + " of a freed bitmap");
    return nullptr;
  }
  return b;
}

// Returns 1 once the bitmap holds the decoded image, and 0 for a bad bitmap, a bad file name or a
// file that does not decode. A refused load answers with odd.bitmap_load_failure instead. The
// record is written only after decoding, so a failed load leaves the earlier image in place.
std::int32_t TOLVANE_CDECL bitmap_load(HostBitmap* bitmap, const FilenameStorage* file,
                                       std::int32_t third, std::int32_t fourth) {
  State& s = state();
  // Asked before the arguments are checked, so a call with a bad handle counts toward a refusal
  // too.
  const bool refuse = s.refuses_call(Refusal::bitmap_load);
  s.fixed_argument(entry::bitmap_load::name, "third argument", third, -1);
  s.fixed_argument(entry::bitmap_load::name, "fourth argument", fourth, 0);
  BitmapRecord* b = live_bitmap(bitmap, entry::bitmap_load::name);
  auto* f = s.filenames.use(file, entry::bitmap_load::name);
  if (!b || !f) return 0;
  if (refuse) {
    s.failed_loads.add(entry::bitmap_load::name, *f->value + ": " + refused_on_purpose);
    return s.odd.bitmap_load_failure;
  }
  Result<Image> image = decode_image_file(file_path(*f->value));
  if (!image) {
    s.failed_loads.add(entry::bitmap_load::name, image.error().text());
    return 0;
  }
  b->image = std::move(*image);
  return 1;
}

// --- resources -----------------------------------------------------------------

HostResource* TOLVANE_CDECL resource_load(const FilenameStorage* directory) {
  State& s = state();
  const bool refuse = s.refuses_call(Refusal::resource_load);
  auto* d = s.filenames.use(directory, entry::resource_load::name);
  if (!d) return nullptr;
  constexpr const char* name = entry::resource_load::name;
  if (refuse) {
    s.failed_loads.add(name, *d->value + ": " + refused_on_purpose);
    return nullptr;
  }
  // An empty path is no folder, whatever the current one holds.
  if (d->value->empty()) {
    s.failed_loads.add(name, "an empty path names no folder");
    return nullptr;
  }
  Result<ResourceDirectory, ResourceError> loaded = load_resource_directory(file_path(*d->value));
  if (!loaded) {
    s.failed_loads.add(name, loaded.error().text());
    // No folder, or one without resources: nothing to load, and no fault
    // of the module's. A resource file that is not well formed is one.
    if (loaded.error().kind != ResourceError::Kind::no_directory) {
      s.fault(FindingKind::resource,
              "resources of " + *d->value + " not loaded: " + loaded.error().text());
    }
    return nullptr;
  }
  // Only the path and the strings are kept; register_description reads the folder again through
  // description_of.
  ResourceRecord& r = s.resources.add();
  r.directory = *d->value;
  r.strings = loaded->strings();
  return reinterpret_cast<HostResource*>(&r);
}

void TOLVANE_CDECL resource_free(HostResource* resource) {
  State& s = state();
  ResourceRecord* r = s.resources.find(resource);
  if (!r) {
    s.fault(FindingKind::resource,
            named<entry::resource_free>(" of an unknown resource ") + hex(resource));
    return;
  }
  if (!r->alive) {
    s.fault(FindingKind::resource, "resource freed twice: " + r->directory);
    return;
  }
  // Kept with alive false, so that later calls can tell a freed resource from an unknown one.
  r->alive = false;
  // The strings it handed out die with it.
  for (auto& [id, storage] : r->handed_out) s.strings.retire(storage);
}

// Hands out one host string per id and resource: the first request builds it and stores it in
// handed_out, later ones return the same pointer until resource_free retires it. An id the
// resource does not hold gets a string of its own too, without a fault.
const StringStorage* TOLVANE_CDECL resource_get_string(HostResource* resource, std::int32_t id) {
  State& s = state();
  ResourceRecord* r = s.resources.find(resource);
  if (!r || !r->alive) {
    s.fault(FindingKind::resource, named<entry::resource_get_string>(" of ") +
                                       (r ? "a freed" : "an unknown") + " resource");
    return s.empty_string;
  }
  auto it = r->handed_out.find(id);
  if (it != r->handed_out.end()) return it->second;
  auto text = r->strings.find(id);
  StringStorage* string = s.new_host_string(text == r->strings.end() ? "" : text->second);
  r->handed_out[id] = string;
  return string;
}

// --- the description library ---------------------------------------------------

namespace library_entries = description_library_entry;

constexpr int library_words = 64;
// Static, so descid_level can return its address after a fault and the module still reads a valid
// level.
constexpr LevelRecord zero_level{0, 0, 0};

// One function is instantiated per table word, because a call through a slot does not tell the
// host which slot it was. Word 5 gives Offset 20, and the text ends in +0x14.
template <int Offset>
void TOLVANE_CDECL library_trap() {
  char text[64];
  std::snprintf(text, sizeof text, "trap: description library +0x%02x", unsigned(Offset));
  State& s = state();
  record_trap(trace_library_table, Offset);
  s.host.stop(FindingKind::trap, text);
}

template <std::size_t... I>
std::array<Slot, library_words> library_traps(std::index_sequence<I...>) {
  return {reinterpret_cast<Slot>(&library_trap<int(4 * I)>)...};
}

// The description `name` from the resources of `directory`, as read.
Result<std::shared_ptr<const Description>, ResourceError> description_of(
    const std::filesystem::path& directory, const std::string& name) {
  Result<ResourceDirectory, ResourceError> loaded = load_resource_directory(directory);
  if (!loaded) return loaded.error();
  Result<Description, ResourceError> description = loaded->load_description(name);
  if (!description) return description.error();
  return std::make_shared<const Description>(std::move(*description));
}

// A library entry the table's size word does not serve was called: the
// module read past what the table says it holds.
template <typename E>
void check_served(State& s) {
  if (s.library_config.size >= E::offset) return;
  char offset[16];
  std::snprintf(offset, sizeof offset, "+0x%02X", unsigned(E::offset));
  s.fault(FindingKind::contract, named<E>(" called through a library table whose size word ") +
                                     std::to_string(s.library_config.size) + " does not serve " +
                                     offset);
}

// Accepts a registration only with a usable name that is not empty, a live resource and a
// description that loads from its folder; it returns 1 then and 0 otherwise. A null resource is
// turned down without a fault here, while an unknown or freed one is reported.
std::int32_t TOLVANE_CDECL register_description(std::int32_t id, const StringStorage* name,
                                                HostResource* resource) {
  State& s = state();
  check_served<library_entries::register_description>(s);
  DescriptionRegistration d;
  d.id = id;
  auto* n = s.strings.use(name, library_entries::register_description::name);
  if (n) d.name = *n->value;
  ResourceRecord* r = resource ? s.resources.find(resource) : nullptr;
  if (resource && !r) {
    s.fault(
        FindingKind::resource,
        named<library_entries::register_description>(" with an unknown resource ") + hex(resource));
  } else if (r && !r->alive) {
    s.fault(FindingKind::resource,
            named<library_entries::register_description>(" with a freed resource"));
    r = nullptr;
  }
  if (r) d.resource_directory = r->directory;
  d.accepted = n && r && !d.name.empty();
  if (d.accepted) {
    Result<std::shared_ptr<const Description>, ResourceError> description =
        description_of(file_path(r->directory), d.name);
    if (description) {
      d.description = *description;
    } else {
      s.failed_loads.add(library_entries::register_description::name, description.error().text());
      s.fault(FindingKind::resource,
              "description " + d.name + " not registered: " + description.error().text());
      d.accepted = false;
    }
  }
  // Rejected registrations are recorded as well. The push comes after the load, so that the copy
  // carries the final verdict.
  s.descriptions.push_back(d);
  return d.accepted ? 1 : 0;
}

// The result points into the record's levels and is good only while they stay in place. After a
// fault it is zero_level rather than null.
const LevelRecord* TOLVANE_CDECL descid_level(const HostDescId* id, std::int32_t level) {
  State& s = state();
  check_served<library_entries::descid_level>(s);
  DescIdRecord* r = s.descids.find(id);
  if (!r) {
    s.fault(FindingKind::contract,
            named<library_entries::descid_level>(" of an unknown description id ") + hex(id));
    return &zero_level;
  }
  if (!r->alive) {
    s.fault(FindingKind::contract,
            named<library_entries::descid_level>(" of a description id whose message is over ") +
                hex(id));
    return &zero_level;
  }
  // With 3 levels, 0 to 2 pass, while 3 and -1 are reported.
  if (level < 0 || std::size_t(level) >= r->levels.size()) {
    s.fault(FindingKind::contract, named<library_entries::descid_level>(" ") +
                                       std::to_string(level) + " of a description id with " +
                                       std::to_string(r->levels.size()) + " levels");
    return &zero_level;
  }
  return &r->levels[std::size_t(level)];
}

}  // namespace

// Order counts: traps fill the words from 2 on, the real entries then overwrite theirs, and the
// configured null entries come last so that they can blank a real entry as well as a trap. Calling
// it again rewrites the words in place and keeps the plugin record.
void State::install_library_table() {
  using register_entry = library_entries::register_description;
  using level_entry = library_entries::descid_level;
  // Built once at a fixed address: the module keeps the table's address.
  if (library_table.empty()) library_table.resize(library_words);
  std::array<Slot, library_words> traps = library_traps(std::make_index_sequence<library_words>());
  for (int i = 2; i < library_words; ++i) {
    // A table word holds 32 bits, so the functions must lie at addresses that fit in one.
    library_table[i] = std::uint32_t(reinterpret_cast<std::uintptr_t>(traps[i]));
  }
  library_table[0] = 0;
  library_table[1] = std::uint32_t(library_config.size);
  library_table[register_entry::offset / 4] = std::uint32_t(
      reinterpret_cast<std::uintptr_t>(traced_slot<register_entry, &register_description>()));
  library_table[level_entry::offset / 4] =
      std::uint32_t(reinterpret_cast<std::uintptr_t>(traced_slot<level_entry, &descid_level>()));
  for (std::int32_t offset : library_config.null_entries) {
    // Words 0 and 1 are protected, and offsets that are not a multiple of 4 or lie past the 256
    // bytes are ignored: 12 clears word 3, while 4, 10 and 256 change nothing.
    if (offset >= 8 && offset < 4 * library_words && offset % 4 == 0) library_table[offset / 4] = 0;
  }
  if (!library) {
    library = &plugins.add();
    library->id = DESCRIPTION_LIBRARY_ID;
    library->kind = PLUGIN_KIND_LIBRARY;
    library->table = reinterpret_cast<const LibraryTable*>(library_table.data());
  }
}

// The description library's entries are not installed here; they reach the module through the
// table that install_library_table builds.
void install_media_services(State& s) {
  install<entry::bitmap_alloc, &bitmap_alloc>(s);
  install<entry::bitmap_free, &bitmap_free>(s);
  install<entry::bitmap_load, &bitmap_load>(s);
  install<entry::resource_load, &resource_load>(s);
  install<entry::resource_free, &resource_free>(s);
  install<entry::resource_get_string, &resource_get_string>(s);
}

}  // namespace host::detail

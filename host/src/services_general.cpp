// General services: console, memory, plug-in registration and lookup.
#include <cstring>
#include <string>

#include "state.h"

namespace host::detail {
namespace {

// Null is reported as a memory fault, unlike C's free, which ignores it. Other blocks go back
// under the origin host_alloc, the same one host_alloc allocates with.
void TOLVANE_CDECL host_free(void* block) {
  State& s = state();
  if (!block) {
    s.fault(FindingKind::memory, named<entry::host_free>(" with null"));
    return;
  }
  s.give_back(block, entry::host_free::name, BlockOrigin::host_alloc);
}

void TOLVANE_CDECL host_print(const StringStorage* text) {
  State& s = state();
  if (auto* e = s.strings.use(text, entry::host_print::name)) s.console.push_back(*e->value);
}

void* TOLVANE_CDECL host_alloc(std::uint32_t size, std::int32_t line, const char* file) {
  State& s = state();
  // Asked before the size check but acted on after it, so a refused request for 0 bytes still
  // raises its fault.
  const bool refuse = s.refuses_call(Refusal::host_alloc);
  if (size == 0) s.fault(FindingKind::memory, named<entry::host_alloc>(" asked for 0 bytes"));
  if (refuse) return nullptr;
  return s.allocate(size, line, file, BlockOrigin::host_alloc);
}

std::int32_t TOLVANE_CDECL host_register_plugin(std::int32_t interface_version, std::int32_t kind,
                                                std::int32_t id, const StringStorage* name,
                                                void* record_bytes, std::int32_t record_size) {
  State& s = state();
  // Held back until acceptance is decided, so a forced refusal still runs the checks and leaves a
  // registration on record.
  const bool refuse_registration = s.refuses_call(Refusal::register_plugin);
  Registration r;
  r.interface_version = interface_version;
  r.kind = kind;
  r.id = id;
  r.record_size = record_size;
  // Each failed check names itself and refuses the registration.
  bool valid = true;
  // Does not leave the function: later checks still run, and one call can report several faults.
  auto refuse = [&](std::string why) {
    s.fault(FindingKind::contract,
            named<entry::host_register_plugin>(" of id ") + std::to_string(id) + ": " + why);
    valid = false;
  };
  if (interface_version < oldest_interface_version) {
    refuse("interface version " + std::to_string(interface_version) + " below " +
           std::to_string(oldest_interface_version));
  }
  if (kind != PLUGIN_KIND_TAG) refuse("kind " + std::to_string(kind) + " is not taken");
  if (auto* e = s.strings.use(name, entry::host_register_plugin::name)) {
    r.name = *e->value;
    if (r.name.empty()) refuse("an empty name");
  } else {
    valid = false;
  }
  if (!record_bytes || record_size < 0) {
    refuse("no record");
  } else {
    // Copies the caller's bytes into the registration. A size of 0 passes here, but the tag size
    // check below still applies.
    r.record.assign(static_cast<const std::uint8_t*>(record_bytes),
                    static_cast<const std::uint8_t*>(record_bytes) + record_size);
  }
  if (kind == PLUGIN_KIND_TAG && record_size != TAG_REGISTRATION_RECORD_SIZE) {
    refuse("a tag record of " + std::to_string(record_size) + " bytes");
  }
  // Being valid here means the kind is PLUGIN_KIND_TAG and the copied record has exactly
  // TAG_REGISTRATION_RECORD_SIZE bytes, so its fields can be read. A bad icon raises a fault but,
  // unlike a missing allocator, does not refuse the registration.
  if (valid) {
    const TagRegistrationRecord* tag = r.tag_record();
    if (tag->icon) {
      BitmapRecord* b = s.bitmaps.find(tag->icon);
      if (!b || !b->alive) {
        s.fault(FindingKind::bitmap,
                named<entry::host_register_plugin>(" with an icon that is not a live bitmap"));
      } else {
        r.icon = b->image;
      }
    }
    if (!tag->alloc) refuse("a tag without an allocator");
  }
  // Each start registers again: a repeated id is noted, not refused.
  for (const Registration& other : s.registrations) {
    // Only accepted registrations count, and `r` is not in the list yet, so it cannot match
    // itself.
    if (other.accepted && other.id == id) r.repeated = true;
  }
  r.accepted = valid && !refuse_registration;
  // Refused registrations are stored too, but only accepted ones go on to get a plug-in record.
  s.registrations.push_back(std::move(r));
  if (!s.registrations.back().accepted) return 0;
  PluginRecord& p = s.plugins.add();
  p.id = id;
  p.kind = kind;
  // A position counted from 1, taken after the push: the third registration stores 3 and
  // host_find_plugin reads registrations[2]. Zero means no registration, so entries must not be
  // removed or reordered.
  p.registration = s.registrations.size();
  return 1;
}

HostPlugin* TOLVANE_CDECL host_find_plugin(std::int32_t id, std::int32_t kind) {
  State& s = state();
  if (s.refuses_call(Refusal::find_plugin)) return nullptr;
  for (PluginRecord& p : s.plugins.all()) {
    if (p.id != id || p.kind != kind) continue;
    // An absent library is passed over rather than ending the search, so a later record with the
    // same id and kind can still be found.
    if (&p == s.library &&
        s.library_config.presence == DescriptionLibraryConfig::Presence::absent) {
      continue;
    }
    if (p.registration && !s.registrations[p.registration - 1].accepted) continue;
    // The handle is the record's own address, which host_plugin_query looks up again, so a record
    // must not move while a module holds its handle.
    return reinterpret_cast<HostPlugin*>(&p);
  }
  return nullptr;
}

std::int32_t TOLVANE_CDECL host_plugin_query(HostPlugin* plugin, std::int32_t* first,
                                             std::int32_t* second, const LibraryTable** third) {
  State& s = state();
  const bool refuse = s.refuses_call(Refusal::plugin_query);
  PluginRecord* p = s.plugins.find(plugin);
  if (!p) {
    s.fault(FindingKind::contract,
            named<entry::host_plugin_query>(" of an unknown plug-in ") + hex(plugin));
    return 0;
  }
  if (!first || !second || !third) {
    s.fault(FindingKind::contract, named<entry::host_plugin_query>(" with a null out word"));
    return 0;
  }
  *first = p->id;
  *second = p->kind;
  *third = nullptr;
  // The id and kind are already written by now, so a return of 0 from here on still leaves them
  // filled in, with a null table.
  if (!p->table || refuse) return 0;
  using Presence = DescriptionLibraryConfig::Presence;
  if (p == s.library && s.library_config.presence == Presence::query_fails) return 0;
  // Success with `*third` still null: a return of 1 does not promise a table.
  if (p == s.library && s.library_config.presence == Presence::null_table) return 1;
  *third = p->table;
  return 1;
}

}  // namespace

void install_general_services(State& s) {
  install<entry::host_free, &host_free>(s);
  install<entry::host_print, &host_print>(s);
  install<entry::host_register_plugin, &host_register_plugin>(s);
  install<entry::host_find_plugin, &host_find_plugin>(s);
  install<entry::host_plugin_query, &host_plugin_query>(s);
  install<entry::host_alloc, &host_alloc>(s);
}

}  // namespace host::detail

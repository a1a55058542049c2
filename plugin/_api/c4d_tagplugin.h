// Registration of a tag type with the host.
//
// After a successful registration the host creates, drives and deletes the
// tag's instances only through the record: the allocator, the destroy
// entry, and one operation entry per virtual operation of TagData.
#pragma once

#include <cstdint>

#include "abi/registration.h"
#include "c4d_fpu.h"

class HostString;

// A tag type's allocator as its record carries it: `tag_allocator<&f>` is
// the allocation function `f` run in the module's floating-point
// environment, like every other entry of the record.
struct TagAllocator {
  tag_entry::alloc entry;
};
template <TagInstance* (*Allocate)()>
inline constexpr TagAllocator tag_allocator{module_entry<Allocate>};

// Loads the icon `icon` from the module's "res" directory, registers the
// description `description` (when not empty) from the module's resources,
// and hands the host a filled registration record. The host's result, or 0
// when a step before it failed. The bitmap goes back to the host on every
// path; the strings are only read.
std::int32_t register_tag_plugin(std::int32_t id, const HostString& name, std::int32_t info,
                                 TagAllocator allocator, const HostString& description,
                                 const HostString& icon, std::int32_t level);

// Registers `description` for plug-in `id` from `resource`, or from the
// module's own resources when `resource` is null.
std::int32_t register_module_description(std::int32_t id, const HostString& description,
                                         HostResource* resource);

// Deletes an instance through its virtual destructor; null is ignored. The
// record's destroy entry runs it in the module's floating-point environment.
void TOLVANE_CDECL tag_destroy(TagInstance* instance);

// Fills `record` for a tag type: cleared in full, then the given words, the
// destroy entry and every operation entry, each entry running in the
// module's floating-point environment.
void fill_tag_record(TagRegistrationRecord& record, std::int32_t info, std::int32_t level,
                     HostBitmap* icon, TagAllocator allocator);

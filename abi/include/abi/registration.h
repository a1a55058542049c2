// The record that carries a tag type to the host (host_register_plugin with
// kind PLUGIN_KIND_TAG and size 288). The module clears it in full, fills the
// words below and hands it over; the host copies it during the call, since
// the record ceases to exist when registration returns.
//
// The host creates instances with `alloc`, deletes them with `destroy`, and
// calls every operation entry as a member operation of the instance
// (TOLVANE_MEMBER_CALL, the instance first). Entry `operation_N` reaches
// virtual operation N of the instance's class with the same arguments and
// returns its result. Arguments without a stated meaning are words the host
// passes and the operation ignores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/callconv.h"
#include "abi/host_services.h"

struct TagInstance;  // the module's instance behind one tag; opaque to the host

using Word = std::intptr_t;

namespace tag_entry {
// Returns a new instance, or null when the host has no memory for it.
using alloc = TagInstance*(TOLVANE_CDECL*)();
// Deletes an instance; null is ignored.
using destroy = void(TOLVANE_CDECL*)(TagInstance* instance);

using operation_1 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word);
using operation_2 = void(TOLVANE_MEMBER_CALL*)(TagInstance*, Word);
using operation_3 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word);
using operation_4 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word);
// The tag's message: the tag node, the message type, the message data.
// 1 on every path.
using operation_5 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, HostNode* tag,
                                                       std::int32_t type, void* data);
using operation_6 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word, Word, Word);
using operation_7 = void(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word);
using operation_8 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word);
using operation_9 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word);
using operation_10 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word);
using operation_11 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word, Word);
using operation_12 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word, Word, Word);
using operation_13 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word, Word);
using operation_14 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word, Word, Word);
// The tag's evaluation: the tag node, its document, the object that carries
// the tag, three words. 0 is success.
using operation_15 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, HostNode* tag,
                                                        HostDocument* document, HostObject* object,
                                                        Word, Word, Word);
using operation_16 = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, Word, Word);
}  // namespace tag_entry

// Message type of a press of a command in the tag's description; the message
// data begins with the pressed element's description id.
inline constexpr std::int32_t MESSAGE_DESCRIPTION_COMMAND = 18;

struct TagRegistrationRecord {
  std::int32_t info;                     // +0x00
  tag_entry::destroy destroy;            // +0x04
  std::uint32_t reserved_08[6];          // +0x08 .. +0x1C
  std::int32_t level;                    // +0x20
  std::uint32_t reserved_24[3];          // +0x24 .. +0x2C
  HostBitmap* icon;                      // +0x30
  tag_entry::alloc alloc;                // +0x34
  tag_entry::operation_1 operation_1;    // +0x38
  tag_entry::operation_2 operation_2;    // +0x3C
  tag_entry::operation_3 operation_3;    // +0x40
  tag_entry::operation_4 operation_4;    // +0x44
  tag_entry::operation_6 operation_6;    // +0x48
  tag_entry::operation_5 operation_5;    // +0x4C message
  tag_entry::operation_8 operation_8;    // +0x50
  tag_entry::operation_7 operation_7;    // +0x54
  tag_entry::operation_10 operation_10;  // +0x58
  tag_entry::operation_11 operation_11;  // +0x5C
  tag_entry::operation_13 operation_13;  // +0x60
  tag_entry::operation_12 operation_12;  // +0x64
  tag_entry::operation_9 operation_9;    // +0x68
  std::uint32_t reserved_6c[13];         // +0x6C .. +0x9C
  tag_entry::operation_14 operation_14;  // +0xA0
  tag_entry::operation_15 operation_15;  // +0xA4 evaluation
  tag_entry::operation_16 operation_16;  // +0xA8
  std::uint32_t reserved_ac[29];         // +0xAC .. +0x11C
};

inline constexpr std::int32_t TAG_REGISTRATION_RECORD_SIZE = 288;

static_assert(sizeof(TagRegistrationRecord) == TAG_REGISTRATION_RECORD_SIZE);
static_assert(offsetof(TagRegistrationRecord, level) == 0x20);
static_assert(offsetof(TagRegistrationRecord, icon) == 0x30);
static_assert(offsetof(TagRegistrationRecord, alloc) == 0x34);
static_assert(offsetof(TagRegistrationRecord, operation_5) == 0x4C);
static_assert(offsetof(TagRegistrationRecord, operation_9) == 0x68);
static_assert(offsetof(TagRegistrationRecord, operation_14) == 0xA0);
static_assert(offsetof(TagRegistrationRecord, operation_15) == 0xA4);
static_assert(offsetof(TagRegistrationRecord, reserved_ac) == 0xAC);

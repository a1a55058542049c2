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
#include <type_traits>
#include <utility>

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

// --- the operation entries, as one table --------------------------------------
//
// Every operation entry of the record: its number N, its byte offset (taken
// from the record above), how many arguments the host passes after the
// instance (taken from the entry's type), and what TagData's own operation N
// answers when a tag type does not override it. The module's defaults, the
// host, validate and the tests read this table.

// The two operations that carry meaning; every other one answers a constant.
inline constexpr int TAG_OPERATION_MESSAGE = 5;
inline constexpr int TAG_OPERATION_EVALUATE = 15;
inline constexpr int TAG_OPERATION_COUNT = 16;

struct TagOperation {
  int number;            // the entry reaches virtual operation `number`
  std::uint32_t offset;  // of the entry in the record
  int arity;             // arguments after the instance
  bool has_result;
  std::int32_t default_result;  // TagData's answer; 0 for an operation without result
};

namespace tag_operation_detail {

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R(TOLVANE_MEMBER_CALL*)(TagInstance*, A...)> {
  static constexpr int arity = sizeof...(A);
  static constexpr bool has_result = !std::is_void_v<R>;
};

template <typename P>
P from_word(Word w) {
  if constexpr (std::is_pointer_v<P>) {
    return reinterpret_cast<P>(w);
  } else {
    return static_cast<P>(w);
  }
}

template <typename R, typename... A, std::size_t... I>
std::int32_t call_with_words(R(TOLVANE_MEMBER_CALL* entry)(TagInstance*, A...),
                             TagInstance* instance, const Word* words, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    entry(instance, from_word<A>(words[I])...);
    return 0;
  } else {
    return entry(instance, from_word<A>(words[I])...);
  }
}

template <auto Field>
std::int32_t call(const TagRegistrationRecord& record, TagInstance* instance, const Word* words) {
  using F = std::remove_cv_t<std::remove_reference_t<decltype(record.*Field)>>;
  return call_with_words(record.*Field, instance, words,
                         std::make_index_sequence<std::size_t(Signature<F>::arity)>());
}

}  // namespace tag_operation_detail

#define TOLVANE_TAG_OPERATION(N, DEFAULT)                                                       \
  TagOperation {                                                                                \
    N, std::uint32_t(offsetof(TagRegistrationRecord, operation_##N)),                           \
        tag_operation_detail::Signature<decltype(TagRegistrationRecord::operation_##N)>::arity, \
        tag_operation_detail::Signature<                                                        \
            decltype(TagRegistrationRecord::operation_##N)>::has_result,                        \
        DEFAULT                                                                                 \
  }

// By number: TAG_OPERATIONS[N - 1] is operation N.
inline constexpr TagOperation TAG_OPERATIONS[TAG_OPERATION_COUNT] = {
    TOLVANE_TAG_OPERATION(1, 1),  TOLVANE_TAG_OPERATION(2, 0),  TOLVANE_TAG_OPERATION(3, 1),
    TOLVANE_TAG_OPERATION(4, 1),  TOLVANE_TAG_OPERATION(5, 1),  TOLVANE_TAG_OPERATION(6, 1),
    TOLVANE_TAG_OPERATION(7, 0),  TOLVANE_TAG_OPERATION(8, 0),  TOLVANE_TAG_OPERATION(9, 0),
    TOLVANE_TAG_OPERATION(10, 0), TOLVANE_TAG_OPERATION(11, 1), TOLVANE_TAG_OPERATION(12, 1),
    TOLVANE_TAG_OPERATION(13, 1), TOLVANE_TAG_OPERATION(14, 1), TOLVANE_TAG_OPERATION(15, 0),
    TOLVANE_TAG_OPERATION(16, 0),
};

#undef TOLVANE_TAG_OPERATION

// What TagData's operation N answers by default, as a constant.
template <int N>
inline constexpr std::int32_t TAG_OPERATION_DEFAULT = TAG_OPERATIONS[N - 1].default_result;

// Whether the record's word at `offset` holds an entry the host calls: the
// destroy entry, the allocator or an operation entry.
constexpr bool tag_record_entry_at(std::uint32_t offset) {
  if (offset == offsetof(TagRegistrationRecord, destroy)) return true;
  if (offset == offsetof(TagRegistrationRecord, alloc)) return true;
  for (const TagOperation& op : TAG_OPERATIONS) {
    if (op.offset == offset) return true;
  }
  return false;
}

// Calls operation entry `op` of `record` on `instance` with `op.arity` words,
// each handed over as the parameter's type: the operation's result, 0 for one
// without. The entry must be set.
inline std::int32_t call_tag_operation(const TagRegistrationRecord& record, const TagOperation& op,
                                       TagInstance* instance, const Word* words) {
  using tag_operation_detail::call;
  switch (op.number) {
    case 1:
      return call<&TagRegistrationRecord::operation_1>(record, instance, words);
    case 2:
      return call<&TagRegistrationRecord::operation_2>(record, instance, words);
    case 3:
      return call<&TagRegistrationRecord::operation_3>(record, instance, words);
    case 4:
      return call<&TagRegistrationRecord::operation_4>(record, instance, words);
    case 5:
      return call<&TagRegistrationRecord::operation_5>(record, instance, words);
    case 6:
      return call<&TagRegistrationRecord::operation_6>(record, instance, words);
    case 7:
      return call<&TagRegistrationRecord::operation_7>(record, instance, words);
    case 8:
      return call<&TagRegistrationRecord::operation_8>(record, instance, words);
    case 9:
      return call<&TagRegistrationRecord::operation_9>(record, instance, words);
    case 10:
      return call<&TagRegistrationRecord::operation_10>(record, instance, words);
    case 11:
      return call<&TagRegistrationRecord::operation_11>(record, instance, words);
    case 12:
      return call<&TagRegistrationRecord::operation_12>(record, instance, words);
    case 13:
      return call<&TagRegistrationRecord::operation_13>(record, instance, words);
    case 14:
      return call<&TagRegistrationRecord::operation_14>(record, instance, words);
    case 15:
      return call<&TagRegistrationRecord::operation_15>(record, instance, words);
    case 16:
      return call<&TagRegistrationRecord::operation_16>(record, instance, words);
  }
  return 0;
}

// Whether operation entry `op` of `record` is set.
inline bool tag_operation_set(const TagRegistrationRecord& record, const TagOperation& op) {
  std::uint32_t word;
  __builtin_memcpy(&word, reinterpret_cast<const char*>(&record) + op.offset, sizeof word);
  return word != 0;
}

#include "entry_calls.h"

namespace {

using Args = const std::vector<Word>&;
using Record = const TagRegistrationRecord&;

HostNode* node(Word w) { return reinterpret_cast<HostNode*>(w); }
std::int32_t i32(Word w) { return static_cast<std::int32_t>(w); }

}  // namespace

const std::vector<RecordEntry>& record_entries() {
  static const std::vector<RecordEntry> entries = {
      {1, 0x38, 1,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_1(i, a[0]);
       }},
      {2, 0x3C, 1,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         r.operation_2(i, a[0]);
         return std::nullopt;
       }},
      {3, 0x40, 3,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_3(i, a[0], a[1], a[2]);
       }},
      {4, 0x44, 2,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_4(i, a[0], a[1]);
       }},
      {6, 0x48, 5,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_6(i, a[0], a[1], a[2], a[3], a[4]);
       }},
      {5, 0x4C, 3,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_5(i, node(a[0]), i32(a[1]), reinterpret_cast<void*>(a[2]));
       }},
      {8, 0x50, 1,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_8(i, a[0]);
       }},
      {7, 0x54, 2,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         r.operation_7(i, a[0], a[1]);
         return std::nullopt;
       }},
      {10, 0x58, 3,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_10(i, a[0], a[1], a[2]);
       }},
      {11, 0x5C, 4,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_11(i, a[0], a[1], a[2], a[3]);
       }},
      {13, 0x60, 4,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_13(i, a[0], a[1], a[2], a[3]);
       }},
      {12, 0x64, 5,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_12(i, a[0], a[1], a[2], a[3], a[4]);
       }},
      {9, 0x68, 3,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_9(i, a[0], a[1], a[2]);
       }},
      {14, 0xA0, 4,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_14(i, a[0], a[1], a[2], a[3]);
       }},
      {15, 0xA4, 6,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_15(i, node(a[0]), reinterpret_cast<HostDocument*>(a[1]), node(a[2]),
                               a[3], a[4], a[5]);
       }},
      {16, 0xA8, 2,
       [](Record r, TagInstance* i, Args a) -> std::optional<std::int32_t> {
         return r.operation_16(i, a[0], a[1]);
       }},
  };
  return entries;
}

std::vector<Word> distinct_arguments(int operation, int arity) {
  std::vector<Word> words;
  for (int k = 0; k < arity; ++k) {
    // Multiples of an odd constant: distinct modulo 2^32, bits spread.
    const std::uint32_t n = static_cast<std::uint32_t>(operation * 8 + k + 1);
    words.push_back(static_cast<Word>(n * 0x9E3779B9u));
  }
  return words;
}

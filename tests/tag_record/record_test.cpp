// The registration record as fill_tag_record leaves it: its fixed words, its
// zero words, and operation entries that each reach their own operation of
// the instance they are called on, with the host's arguments and result
// passed through untouched.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "c4d_tagdata.h"
#include "c4d_tagplugin.h"
#include "entry_calls.h"
#include "layer_host.h"

namespace {

using ::testing::ElementsAreArray;

// The result each probe operation gives: none of them is a default's.
std::int32_t result_of(int operation) { return 0x7A5E0000 + operation; }

// Records every operation that runs, on which instance, with which words.
class Probe : public TagData {
 public:
  struct Run {
    int operation;
    const Probe* instance;
    std::vector<Word> arguments;
  };
  std::vector<Run> runs;

  std::int32_t operation_1(Word a) override { return ran(1, {a}); }
  void operation_2(Word a) override { ran(2, {a}); }
  std::int32_t operation_3(Word a, Word b, Word c) override { return ran(3, {a, b, c}); }
  std::int32_t operation_4(Word a, Word b) override { return ran(4, {a, b}); }
  std::int32_t tag_message(HostNode* tag, std::int32_t type, void* data) override {
    return ran(5, {word(tag), type, word(data)});
  }
  std::int32_t operation_6(Word a, Word b, Word c, Word d, Word e) override {
    return ran(6, {a, b, c, d, e});
  }
  void operation_7(Word a, Word b) override { ran(7, {a, b}); }
  std::int32_t operation_8(Word a) override { return ran(8, {a}); }
  std::int32_t operation_9(Word a, Word b, Word c) override { return ran(9, {a, b, c}); }
  std::int32_t operation_10(Word a, Word b, Word c) override { return ran(10, {a, b, c}); }
  std::int32_t operation_11(Word a, Word b, Word c, Word d) override {
    return ran(11, {a, b, c, d});
  }
  std::int32_t operation_12(Word a, Word b, Word c, Word d, Word e) override {
    return ran(12, {a, b, c, d, e});
  }
  std::int32_t operation_13(Word a, Word b, Word c, Word d) override {
    return ran(13, {a, b, c, d});
  }
  std::int32_t operation_14(Word a, Word b, Word c, Word d) override {
    return ran(14, {a, b, c, d});
  }
  std::int32_t tag_evaluate(HostNode* tag, HostDocument* document, HostObject* object, Word a,
                            Word b, Word c) override {
    return ran(15, {word(tag), word(document), word(object), a, b, c});
  }
  std::int32_t operation_16(Word a, Word b) override { return ran(16, {a, b}); }

 private:
  static Word word(const void* p) { return reinterpret_cast<Word>(p); }
  std::int32_t ran(int operation, std::vector<Word> arguments) {
    runs.push_back({operation, this, std::move(arguments)});
    return result_of(operation);
  }
};

TagInstance* TOLVANE_CDECL no_alloc() { return nullptr; }

HostBitmap* const some_icon = reinterpret_cast<HostBitmap*>(0x00C0FFEE);

// A record filled over storage that held a pattern, so a word the fill
// forgets to clear shows.
TagRegistrationRecord filled_record(std::int32_t info, std::int32_t level) {
  TagRegistrationRecord record;
  std::memset(&record, 0xA5, sizeof record);
  fill_tag_record(record, info, level, some_icon, tag_allocator<&no_alloc>);
  return record;
}

class RecordTest : public layer::LayerTest {};

TEST_F(RecordTest, EveryEntryReachesItsOwnOperationOfTheInstanceWithTheHostsWords) {
  const TagRegistrationRecord record = filled_record(9, 0);
  // Each entry is called on both, so an entry that reached anything but the
  // instance it is called on shows.
  Probe probes[2];
  for (const TagOperation& op : TAG_OPERATIONS) {
    SCOPED_TRACE(op.number);
    const std::vector<Word> arguments = distinct_arguments(op.number, op.arity);
    for (int called = 0; called < 2; ++called) {
      Probe& probe = probes[called];
      probes[0].runs.clear();
      probes[1].runs.clear();

      const std::int32_t result =
          call_tag_operation(record, op, as_instance(&probe), arguments.data());

      EXPECT_TRUE(probes[1 - called].runs.empty());
      ASSERT_EQ(probe.runs.size(), 1u);
      EXPECT_EQ(probe.runs[0].operation, op.number);
      EXPECT_EQ(probe.runs[0].instance, &probe);
      EXPECT_THAT(probe.runs[0].arguments, ElementsAreArray(arguments));
      if (op.has_result) {
        EXPECT_EQ(result, result_of(op.number));
      }
    }
  }
  // Passing words through needs nothing from the host.
  EXPECT_TRUE(layer::calls().empty());
}

TEST_F(RecordTest, FixedWordsSitAtTheirPlacesAndEveryOtherWordIsZero) {
  const TagRegistrationRecord record = filled_record(0x01020304, -5);
  std::uint32_t words[TAG_REGISTRATION_RECORD_SIZE / 4];
  std::memcpy(words, &record, sizeof words);
  const auto word_of = [](const void* p) {
    std::uint32_t w;
    std::memcpy(&w, &p, sizeof w);
    return w;
  };

  constexpr std::size_t info = offsetof(TagRegistrationRecord, info);
  constexpr std::size_t destroy = offsetof(TagRegistrationRecord, destroy);
  constexpr std::size_t level = offsetof(TagRegistrationRecord, level);
  constexpr std::size_t icon = offsetof(TagRegistrationRecord, icon);
  constexpr std::size_t alloc = offsetof(TagRegistrationRecord, alloc);
  EXPECT_EQ(words[info / 4], 0x01020304u);
  EXPECT_EQ(words[destroy / 4], word_of(reinterpret_cast<const void*>(module_entry<&tag_destroy>)));
  EXPECT_EQ(words[level / 4], static_cast<std::uint32_t>(-5));
  EXPECT_EQ(words[icon / 4], word_of(some_icon));
  EXPECT_EQ(words[alloc / 4],
            word_of(reinterpret_cast<const void*>(tag_allocator<&no_alloc>.entry)));

  std::vector<std::size_t> filled = {info, destroy, level, icon, alloc};
  for (const TagOperation& op : TAG_OPERATIONS) filled.push_back(op.offset);
  for (std::size_t offset = 0; offset < TAG_REGISTRATION_RECORD_SIZE; offset += 4) {
    SCOPED_TRACE(offset);
    const bool is_filled = std::find(filled.begin(), filled.end(), offset) != filled.end();
    if (is_filled) {
      EXPECT_NE(words[offset / 4], 0u);
    } else {
      EXPECT_EQ(words[offset / 4], 0u);
    }
  }
}

}  // namespace

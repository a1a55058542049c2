// Every byte offset and size of the boundary, written out literally, so that
// a change to a header that moves anything fails here in both builds.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "abi/registration.h"

namespace {

// Checks the plain values that cross the boundary. Offsets are tested beside sizes because
// swapping two fields of equal size would leave sizeof unchanged.
TEST(AbiLayout, PlainValueSizes) {
  // The boundary is a 32-bit one: the tables below step by 4 bytes per entry, which holds only
  // while a pointer has 4 bytes.
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(Vector), 12u);
  EXPECT_EQ(offsetof(Vector, x), 0u);
  EXPECT_EQ(offsetof(Vector, y), 4u);
  EXPECT_EQ(offsetof(Vector, z), 8u);
  // Four vectors of 12 bytes make 48, with the offset first and the axes after it at 12, 24 and
  // 36.
  EXPECT_EQ(sizeof(Matrix), 48u);
  EXPECT_EQ(offsetof(Matrix, off), 0u);
  EXPECT_EQ(offsetof(Matrix, v1), 12u);
  EXPECT_EQ(offsetof(Matrix, v2), 24u);
  EXPECT_EQ(offsetof(Matrix, v3), 36u);
  EXPECT_EQ(sizeof(FrameTime), 8u);
  EXPECT_EQ(offsetof(FrameTime, numerator), 0u);
  EXPECT_EQ(offsetof(FrameTime, denominator), 4u);
  // A default FrameTime must be 0 over 1, since document_time passes one as the value to use when
  // the document's data holds no time.
  FrameTime time;
  EXPECT_EQ(time.numerator, 0.0f);
  EXPECT_EQ(time.denominator, 1.0f);
  EXPECT_EQ(sizeof(LevelRecord), 12u);
  EXPECT_EQ(offsetof(LevelRecord, id), 0u);
  EXPECT_EQ(sizeof(LibraryTable), 8u);
  EXPECT_EQ(offsetof(LibraryTable, size), 4u);
}

// These sizes are the room the module sets aside for values that the host builds in place. With
// too small a size the host would write past the end of the object, for instance over a neighbour
// on the stack.
TEST(AbiLayout, ValueObjectStorage) {
  EXPECT_EQ(sizeof(StringStorage), 16u);
  EXPECT_EQ(sizeof(FilenameStorage), 28u);
  EXPECT_EQ(sizeof(ContainerStorage), 20u);
}

// Pins where HostServices keeps each sub-table that the slot test below refers to. The offsets
// have gaps: after `general` at 0x04 comes `container` at 0x10, and the two words between them are
// not checked here.
TEST(AbiLayout, HostServicesSubTables) {
  EXPECT_EQ(offsetof(HostServices, version), 0x00u);
  EXPECT_EQ(offsetof(HostServices, general), 0x04u);
  EXPECT_EQ(offsetof(HostServices, container), 0x10u);
  EXPECT_EQ(offsetof(HostServices, string), 0x14u);
  EXPECT_EQ(offsetof(HostServices, bitmap), 0x18u);
  EXPECT_EQ(offsetof(HostServices, filename), 0x24u);
  EXPECT_EQ(offsetof(HostServices, resource), 0x3Cu);
  EXPECT_EQ(offsetof(HostServices, node), 0x40u);
  EXPECT_EQ(offsetof(HostServices, object), 0x48u);
  EXPECT_EQ(offsetof(HostServices, document), 0x4Cu);
  EXPECT_EQ(offsetof(HostServices, list), 0x9Cu);
}

// One entry of a sub-table. `table_offset` locates the sub-table within HostServices and `offset`
// the entry within that sub-table, so both are needed to find a function.
struct SlotRow {
  const char* name;
  std::uint32_t table_offset;
  int slot;
  std::uint32_t offset;
};

// An entry as declared, under the name it carries.
template <typename E>
constexpr SlotRow actual() {
  // Reads only the constants of the entry type E, so the test needs no running host and calls none
  // of its functions.
  return {E::name, std::uint32_t(E::table), E::slot, E::offset};
}

// Compares the declared entries with a literal list. Slot and byte offset are both written out
// although one follows from the other at 4 bytes a slot: host_register_plugin has slot 59, and 59
// * 4 = 236 = 0xEC. A wrong slot and a wrong offset calculation therefore show up separately.
TEST(AbiLayout, EverySlotTheModuleCalls) {
  // name, sub-table offset in HostServices, slot, byte offset in the sub-table
  const SlotRow expected[] = {
      {"host_free", 0x04, 1, 0x04},
      {"host_print", 0x04, 2, 0x08},
      {"host_register_plugin", 0x04, 59, 0xEC},
      {"host_find_plugin", 0x04, 75, 0x12C},
      {"host_plugin_query", 0x04, 81, 0x144},
      {"host_alloc", 0x04, 82, 0x148},
      {"container_free", 0x10, 4, 0x10},
      {"container_set_vector", 0x10, 15, 0x3C},
      {"container_get_real", 0x10, 17, 0x44},
      {"container_get_int", 0x10, 18, 0x48},
      {"container_get_long", 0x10, 19, 0x4C},
      {"container_get_time", 0x10, 22, 0x58},
      {"container_get_vector", 0x10, 24, 0x60},
      {"container_find", 0x10, 27, 0x6C},
      {"container_get_link", 0x10, 35, 0x8C},
      {"container_init", 0x10, 37, 0x94},
      {"string_length", 0x14, 6, 0x18},
      {"string_insert", 0x14, 12, 0x30},
      {"string_init", 0x14, 24, 0x60},
      {"string_set_text", 0x14, 25, 0x64},
      {"string_free", 0x14, 27, 0x6C},
      {"string_copy", 0x14, 28, 0x70},
      {"bitmap_alloc", 0x18, 0, 0x00},
      {"bitmap_free", 0x18, 1, 0x04},
      {"bitmap_load", 0x18, 8, 0x20},
      {"filename_alloc", 0x24, 1, 0x04},
      {"filename_delete", 0x24, 3, 0x0C},
      {"filename_set_string", 0x24, 7, 0x1C},
      {"filename_directory", 0x24, 8, 0x20},
      {"filename_append", 0x24, 16, 0x40},
      {"filename_init", 0x24, 17, 0x44},
      {"filename_free", 0x24, 18, 0x48},
      {"filename_copy", 0x24, 19, 0x4C},
      {"resource_load", 0x3C, 0, 0x00},
      {"resource_free", 0x3C, 1, 0x04},
      {"resource_get_string", 0x3C, 4, 0x10},
      {"node_get_data", 0x40, 26, 0x68},
      {"object_get_world_matrix", 0x48, 18, 0x48},
      {"object_set_world_matrix", 0x48, 123, 0x1EC},
      {"document_get_data", 0x4C, 6, 0x18},
      {"list_get_up", 0x9C, 12, 0x30},
      {"list_insert_under", 0x9C, 17, 0x44},
      {"list_remove", 0x9C, 19, 0x4C},
  };
  // Must keep the order of `expected`, because the rows are paired by index. A new entry needs a
  // row at the same place in both lists.
  const SlotRow declared[] = {
      actual<entry::host_free>(),
      actual<entry::host_print>(),
      actual<entry::host_register_plugin>(),
      actual<entry::host_find_plugin>(),
      actual<entry::host_plugin_query>(),
      actual<entry::host_alloc>(),
      actual<entry::container_free>(),
      actual<entry::container_set_vector>(),
      actual<entry::container_get_real>(),
      actual<entry::container_get_int>(),
      actual<entry::container_get_long>(),
      actual<entry::container_get_time>(),
      actual<entry::container_get_vector>(),
      actual<entry::container_find>(),
      actual<entry::container_get_link>(),
      actual<entry::container_init>(),
      actual<entry::string_length>(),
      actual<entry::string_insert>(),
      actual<entry::string_init>(),
      actual<entry::string_set_text>(),
      actual<entry::string_free>(),
      actual<entry::string_copy>(),
      actual<entry::bitmap_alloc>(),
      actual<entry::bitmap_free>(),
      actual<entry::bitmap_load>(),
      actual<entry::filename_alloc>(),
      actual<entry::filename_delete>(),
      actual<entry::filename_set_string>(),
      actual<entry::filename_directory>(),
      actual<entry::filename_append>(),
      actual<entry::filename_init>(),
      actual<entry::filename_free>(),
      actual<entry::filename_copy>(),
      actual<entry::resource_load>(),
      actual<entry::resource_free>(),
      actual<entry::resource_get_string>(),
      actual<entry::node_get_data>(),
      actual<entry::object_get_world_matrix>(),
      actual<entry::object_set_world_matrix>(),
      actual<entry::document_get_data>(),
      actual<entry::list_get_up>(),
      actual<entry::list_insert_under>(),
      actual<entry::list_remove>(),
  };
  // ASSERT rather than EXPECT: with lists of different length the loop would read past the shorter
  // one, so the test has to stop here.
  ASSERT_EQ(std::size(expected), std::size(declared));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Adds the entry's name to any failure in this round of the loop; the index alone would not
    // tell which entry moved.
    SCOPED_TRACE(expected[i].name);
    // STREQ compares the characters. EXPECT_EQ on two char pointers would compare addresses, which
    // may differ for equal text.
    EXPECT_STREQ(declared[i].name, expected[i].name);
    EXPECT_EQ(declared[i].table_offset, expected[i].table_offset);
    EXPECT_EQ(declared[i].slot, expected[i].slot);
    EXPECT_EQ(declared[i].offset, expected[i].offset);
  }
  // Checked apart from the rows because it is a bare slot number, with no name or offset of its
  // own to fill a row.
  EXPECT_EQ(entry::string_empty_slot, 0);
}

// Covers the constants and entries of the description library, which has its own table and so does
// not appear among the slots of HostServices.
TEST(AbiLayout, DescriptionLibrary) {
  EXPECT_EQ(DESCRIPTION_LIBRARY_ID, 1000467);
  // The same id in hexadecimal, so that either notation can be searched for: 0xF4413 is 1000467.
  EXPECT_EQ(DESCRIPTION_LIBRARY_ID, 0xF4413);
  EXPECT_EQ(PLUGIN_KIND_LIBRARY, 28);
  EXPECT_EQ(PLUGIN_KIND_TAG, 10);
  // Offset 8 is the first byte after a LibraryTable, whose size PlainValueSizes fixes at 8.
  EXPECT_EQ(description_library_entry::register_description::offset, 8);
  EXPECT_EQ(description_library_entry::descid_level::offset, 112);
  EXPECT_STREQ(description_library_entry::register_description::name, "register_description");
  EXPECT_STREQ(description_library_entry::descid_level::name, "descid_level");
}

// Pins the record that fill_tag_record fills and register_tag_plugin hands over. The size is
// checked twice, as sizeof and as the constant passed to the host, since the two could drift
// apart.
TEST(AbiLayout, TagRegistrationRecord) {
  EXPECT_EQ(sizeof(TagRegistrationRecord), 288u);
  EXPECT_EQ(TAG_REGISTRATION_RECORD_SIZE, 288);
  // Holds the offsets as data, so one loop can check them and name the field that moved. The rows
  // follow the record's layout, where operation_6 at 0x48 precedes operation_5 at 0x4C.
  struct Field {
    const char* name;
    std::size_t actual;
    std::size_t expected;
  };
  const Field fields[] = {
      {"info", offsetof(TagRegistrationRecord, info), 0x00},
      {"destroy", offsetof(TagRegistrationRecord, destroy), 0x04},
      {"reserved_08", offsetof(TagRegistrationRecord, reserved_08), 0x08},
      {"level", offsetof(TagRegistrationRecord, level), 0x20},
      {"reserved_24", offsetof(TagRegistrationRecord, reserved_24), 0x24},
      {"icon", offsetof(TagRegistrationRecord, icon), 0x30},
      {"alloc", offsetof(TagRegistrationRecord, alloc), 0x34},
      {"operation_1", offsetof(TagRegistrationRecord, operation_1), 0x38},
      {"operation_2", offsetof(TagRegistrationRecord, operation_2), 0x3C},
      {"operation_3", offsetof(TagRegistrationRecord, operation_3), 0x40},
      {"operation_4", offsetof(TagRegistrationRecord, operation_4), 0x44},
      {"operation_6", offsetof(TagRegistrationRecord, operation_6), 0x48},
      {"operation_5", offsetof(TagRegistrationRecord, operation_5), 0x4C},
      {"operation_8", offsetof(TagRegistrationRecord, operation_8), 0x50},
      {"operation_7", offsetof(TagRegistrationRecord, operation_7), 0x54},
      {"operation_10", offsetof(TagRegistrationRecord, operation_10), 0x58},
      {"operation_11", offsetof(TagRegistrationRecord, operation_11), 0x5C},
      {"operation_13", offsetof(TagRegistrationRecord, operation_13), 0x60},
      {"operation_12", offsetof(TagRegistrationRecord, operation_12), 0x64},
      {"operation_9", offsetof(TagRegistrationRecord, operation_9), 0x68},
      {"reserved_6c", offsetof(TagRegistrationRecord, reserved_6c), 0x6C},
      {"operation_14", offsetof(TagRegistrationRecord, operation_14), 0xA0},
      {"operation_15", offsetof(TagRegistrationRecord, operation_15), 0xA4},
      {"operation_16", offsetof(TagRegistrationRecord, operation_16), 0xA8},
      {"reserved_ac", offsetof(TagRegistrationRecord, reserved_ac), 0xAC},
  };
  for (const Field& f : fields) {
    // No trace is set in this loop, so the name is streamed into the failure message instead.
    EXPECT_EQ(f.actual, f.expected) << f.name;
  }
  // The reserved stretches must fill the gaps exactly: 0x08 + 24 = 0x20 is `level`, 0x24 + 12 =
  // 0x30 is `icon`, 0x6C + 52 = 0xA0 is operation_14, and 0xAC + 116 = 288 is the end of the
  // record.
  EXPECT_EQ(sizeof(TagRegistrationRecord::reserved_08), 24u);
  EXPECT_EQ(sizeof(TagRegistrationRecord::reserved_24), 12u);
  EXPECT_EQ(sizeof(TagRegistrationRecord::reserved_6c), 52u);
  EXPECT_EQ(sizeof(TagRegistrationRecord::reserved_ac), 116u);
}

// Checks the table that describes the sixteen operations. Its offsets must agree with those of the
// record test above; operation 5, for example, is at 0x4C in both.
TEST(AbiLayout, TagOperationTable) {
  struct Row {
    int number;
    std::uint32_t offset;
    // Counts the arguments after the instance: 6 for operation 15, whose tag_evaluate takes three
    // pointers and three words.
    int arity;
    bool has_result;
    // What TagData returns when a tag type does not override the operation. It is 0 for operations
    // 2 and 7, which have no result.
    std::int32_t default_result;
  };
  // number, byte offset in the record, words after the instance, result, default
  const Row expected[] = {
      {1, 0x38, 1, true, 1},  {2, 0x3C, 1, false, 0}, {3, 0x40, 3, true, 1},
      {4, 0x44, 2, true, 1},  {5, 0x4C, 3, true, 1},  {6, 0x48, 5, true, 1},
      {7, 0x54, 2, false, 0}, {8, 0x50, 1, true, 0},  {9, 0x68, 3, true, 0},
      {10, 0x58, 3, true, 0}, {11, 0x5C, 4, true, 1}, {12, 0x64, 5, true, 1},
      {13, 0x60, 4, true, 1}, {14, 0xA0, 4, true, 1}, {15, 0xA4, 6, true, 0},
      {16, 0xA8, 2, true, 0},
  };
  // Stops on a length mismatch, because the loop indexes TAG_OPERATIONS by the length of
  // `expected`.
  ASSERT_EQ(std::size(TAG_OPERATIONS), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const TagOperation& op = TAG_OPERATIONS[i];
    SCOPED_TRACE(expected[i].number);
    EXPECT_EQ(op.number, expected[i].number);
    EXPECT_EQ(op.offset, expected[i].offset);
    EXPECT_EQ(op.arity, expected[i].arity);
    EXPECT_EQ(op.has_result, expected[i].has_result);
    EXPECT_EQ(op.default_result, expected[i].default_result);
  }
  // TagData uses these two numbers to pick the defaults of tag_message and tag_evaluate, so they
  // must match rows 5 and 15 above.
  EXPECT_EQ(TAG_OPERATION_MESSAGE, 5);
  EXPECT_EQ(TAG_OPERATION_EVALUATE, 15);
  // The words the host calls: destroy, alloc and the operations; not the icon.
  int entries = 0;
  // Visits the 72 words of the record and adds 1 for each that tag_record_entry_at reports as an
  // entry.
  for (std::uint32_t at = 0; at < 288; at += 4) entries += tag_record_entry_at(at);
  // Two entries, destroy and alloc, plus sixteen operations make 18.
  EXPECT_EQ(entries, 18);
  EXPECT_TRUE(tag_record_entry_at(0x04));
  EXPECT_TRUE(tag_record_entry_at(0x34));
  // The icon is a pointer as well, but the host does not call it, so it must not count as an
  // entry.
  EXPECT_FALSE(tag_record_entry_at(0x30));
}

// Pins the numbers exchanged with the host that have no layout of their own: action codes, the
// refusal result, versions, a message type and container ids. In decimal the two versions are 7500
// and 8500.
TEST(AbiLayout, EntryCodes) {
  EXPECT_EQ(ACTION_LOAD, 1);
  EXPECT_EQ(ACTION_START, 2);
  EXPECT_EQ(ACTION_END, 3);
  EXPECT_EQ(ACTION_MESSAGE, 6);
  EXPECT_EQ(RESULT_REFUSED, -3);
  EXPECT_EQ(MINIMUM_HOST_VERSION, 0x1D4C);
  EXPECT_EQ(INTERFACE_VERSION, 0x2134);
  // The message type that TolvaneTag::tag_message waits for; with another value the capture button
  // would do nothing.
  EXPECT_EQ(MESSAGE_DESCRIPTION_COMMAND, 0x12);
  // The ids under which document_time and document_fps look up their values. A wrong id would
  // raise no error there, as the readers would just give their defaults.
  EXPECT_EQ(entry::DOCUMENT_DATA_TIME, 1000);
  EXPECT_EQ(entry::DOCUMENT_DATA_FRAME_RATE, 1001);
}

}  // namespace

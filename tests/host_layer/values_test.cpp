// The module's layer over the host: memory, strings, file names, containers,
// bitmaps and plug-in registration, each checked against what the bench saw.
#include <cstring>
#include <string>
#include <vector>

#include "c4d_container.h"
#include "c4d_file.h"
#include "c4d_general.h"
#include "c4d_string.h"
#include "host/scene.h"
#include "layer_host.h"

namespace {

using layer::calls;
using ::testing::ElementsAre;

// --- memory --------------------------------------------------------------------

class MemoryTest : public layer::LayerTest {};

TEST_F(MemoryTest, AllocPassesSizeAndSourceTagOnAndAZeroSizeBecomesOne) {
  struct Case {
    std::uint32_t size;
    std::uint32_t host_size;
  };
  // A request for 0 bytes reaches the host as 1; other sizes go through unchanged, as 288 does.
  // Each round frees its block, so the next one starts with no live block and blocks[0] is the one
  // just made.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{288, 288}}) {
    SCOPED_TRACE(c.size);
    void* block = mem_alloc(c.size, 42, "tag_source");
    ASSERT_NE(block, nullptr);
    const std::vector<host::BlockInfo> blocks = host_.live_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, block);
    EXPECT_EQ(blocks[0].size, c.host_size);
    EXPECT_EQ(blocks[0].line, 42);
    EXPECT_EQ(blocks[0].file, "tag_source");
    mem_free(block);
    EXPECT_TRUE(host_.live_blocks().empty());
  }
}

TEST_F(MemoryTest, FreeOfNullMakesNoHostCall) {
  mem_free(nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(MemoryTest, AllocPassesTheHostsNullOn) {
  host_.refuse(host::Refusal::host_alloc);
  EXPECT_EQ(mem_alloc(16, 1, "x"), nullptr);
  host_.allow(host::Refusal::host_alloc);
  EXPECT_TRUE(host_.live_blocks().empty());
}

TEST_F(MemoryTest, FillSetsExactlyCountBytesToTheLowByteWithoutTheHost) {
  struct Case {
    std::int32_t count;
    std::int32_t value;
    unsigned char byte;
  };
  // Only the low 8 bits of the value are written: 0x1234 gives 0x34 and -1 gives 0xFF. The last
  // case writes nothing, so its expected byte is not used.
  for (const Case c : {Case{5, 0x1234, 0x34}, Case{6, -1, 0xFF}, Case{3, 0, 0x00}, Case{0, 7, 0}}) {
    SCOPED_TRACE(c.value);
    unsigned char bytes[8];
    // 0xAA surrounds the target, so a write outside it shows. For count 6 the target is bytes 1 to
    // 6, with bytes 0 and 7 as guards.
    std::memset(bytes, 0xAA, sizeof bytes);
    fill_memory(bytes + 1, c.count, c.value);
    EXPECT_EQ(bytes[0], 0xAA);
    for (int i = 1; i <= c.count; ++i) EXPECT_EQ(bytes[i], c.byte) << i;
    for (int i = c.count + 1; i < 8; ++i) EXPECT_EQ(bytes[i], 0xAA) << i;
  }
  EXPECT_TRUE(calls().empty());
}

// --- strings -------------------------------------------------------------------

class StringTest : public layer::LayerTest {
 protected:
  std::string text(const HostString& s) {
    return host_.string_text(s.storage()).value_or("<none>");
  }
};

TEST_F(StringTest, TextIsPassedWholeWithCountMinusOneAlsoWhenEmpty) {
  for (const char* source : {"Tolvane", ""}) {
    SCOPED_TRACE(source);
    trace_.clear();
    {
      HostString s(source);
      EXPECT_EQ(text(s), source);
      const std::vector<host::TraceCall> set = trace_.of<entry::string_set_text>();
      ASSERT_EQ(set.size(), 1u);
      // The arguments are the target, the text, a count and a final 0. A count of -1 stands for
      // the whole text. The target still reads "" because arguments are recorded as they were
      // before the call took effect.
      ASSERT_EQ(set[0].args.size(), 4u);
      EXPECT_EQ(set[0].string(0), "");
      EXPECT_EQ(set[0].string(1), source);
      EXPECT_EQ(set[0].integer(2), -1);
      EXPECT_EQ(set[0].integer(3), 0);
    }
    // Checked after the inner scope, so the list includes the destructor's string_free. An empty
    // source still goes through string_set_text.
    EXPECT_THAT(calls(), ElementsAre(entry::string_init::name, entry::string_set_text::name,
                                     entry::string_free::name));
  }
}

TEST_F(StringTest, CopyConstructionPassesTheSourceFirst) {
  HostString original("abc");
  trace_.clear();
  HostString copy(original);
  // The copy is initialised first and then filled. string_copy takes the source as argument 0 and
  // the target as argument 1; swapped, it would empty the original instead. No string_free
  // appears, as both strings are still alive.
  EXPECT_THAT(calls(), ElementsAre(entry::string_init::name, entry::string_copy::name));
  const host::TraceCall copied = trace_.of<entry::string_copy>()[0];
  EXPECT_EQ(copied.string(0), "abc");
  EXPECT_EQ(copied.string(1), "");
  EXPECT_EQ(text(copy), "abc");
  EXPECT_EQ(text(original), "abc");
}

TEST_F(StringTest, LengthInsertAndAppend) {
  HostString s("ace");
  EXPECT_EQ(s.length(), 3);
  // Position 1 is before the second character, so "ace" becomes "abce"; position 0 puts ">" in
  // front of everything. With "xy" appended the length is 5 + 2 = 7.
  s.insert(1, HostString("b"));
  s.insert(0, HostString(">"));
  EXPECT_EQ(text(s), ">abce");
  HostString tail("xy");
  EXPECT_EQ(&s.append(tail), &s);
  EXPECT_EQ(text(s), ">abcexy");
  EXPECT_EQ(s.length(), 7);
  EXPECT_EQ(text(tail), "xy");
  EXPECT_EQ(HostString("").length(), 0);
}

TEST_F(StringTest, ConcatJoinsWithoutChangingEitherOperand) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  };
  for (const Case c : {Case{"||  Tolvane v", "1.0", "||  Tolvane v1.0"}, Case{"ab", "", "ab"},
                       Case{"", "cd", "cd"}, Case{"", "", ""}}) {
    SCOPED_TRACE(c.joined);
    HostString first(c.first);
    HostString second(c.second);
    {
      HostString joined = concat_strings(first, second);
      EXPECT_EQ(text(joined), c.joined);
      // The temporary is gone; only the operands and the result remain.
      EXPECT_EQ(host_.live_values().strings, 3);
    }
    EXPECT_EQ(text(first), c.first);
    EXPECT_EQ(text(second), c.second);
  }
}

TEST_F(StringTest, PrintWritesOneConsoleLine) {
  const std::size_t before = host_.console().size();
  print(HostString("||  hello"));
  ASSERT_EQ(host_.console().size(), before + 1);
  EXPECT_EQ(host_.console().back(), "||  hello");
}

// --- file names ----------------------------------------------------------------

class FilenameTest : public layer::LayerTest {
 protected:
  std::string path(const HostFilename& f) {
    return host_.filename_path(f.storage()).value_or("<none>");
  }
  // The directory part of `f` as the host's own operation gives it; null
  // when it gives none.
  std::optional<std::string> host_directory(const HostFilename& f) {
    // The host returns a heap-allocated name or null. The caller has to give it back, so its path
    // is read first and the name then goes to filename_delete.
    FilenameStorage* d = entry_of<entry::filename_directory>(host_.services())(f.storage());
    if (d == nullptr) return std::nullopt;
    std::optional<std::string> result = host_.filename_path(d);
    entry_of<entry::filename_delete>(host_.services())(d);
    return result;
  }
};

TEST_F(FilenameTest, ConstructionCopyAndAssign) {
  HostFilename empty;
  EXPECT_EQ(path(empty), "");
  HostFilename from_string(HostString("/plugins/tolvane/tolvane.cdl"));
  EXPECT_EQ(path(from_string), "/plugins/tolvane/tolvane.cdl");

  trace_.clear();
  HostFilename copy(from_string);
  // The copy is still in scope, hence no filename_free in the list. As with strings, the source is
  // argument 0 and the empty target argument 1.
  EXPECT_THAT(calls(), ElementsAre(entry::filename_init::name, entry::filename_copy::name));
  const host::TraceCall copied = trace_.of<entry::filename_copy>()[0];
  EXPECT_EQ(copied.string(0), "/plugins/tolvane/tolvane.cdl");
  EXPECT_EQ(copied.string(1), "");
  EXPECT_EQ(path(copy), "/plugins/tolvane/tolvane.cdl");

  EXPECT_EQ(&empty.assign(copy), &empty);
  EXPECT_EQ(path(empty), "/plugins/tolvane/tolvane.cdl");
  EXPECT_EQ(path(copy), "/plugins/tolvane/tolvane.cdl");
}

TEST_F(FilenameTest, DirectoryIsTheHostsAnswerAndItsHeapNameGoesBack) {
  HostFilename file(HostString(TOLVANE_MODULE_FILE));
  // The expected path comes straight from the host's entry, so the check does not depend on how
  // the host splits a path. The non-empty assertion below matters: an empty expectation would also
  // match a directory() that found nothing.
  const std::optional<std::string> expected = host_directory(file);
  ASSERT_TRUE(expected.has_value());
  ASSERT_NE(*expected, "");
  trace_.clear();
  {
    HostFilename directory = file.directory();
    EXPECT_EQ(path(directory), *expected);
  }
  EXPECT_EQ(trace_.count<entry::filename_directory>(), 1);
  // One filename_directory call is paired with one filename_delete: the returned object keeps the
  // path for itself, and the host's heap name goes back.
  EXPECT_EQ(trace_.count<entry::filename_delete>(), 1);
  EXPECT_EQ(path(file), TOLVANE_MODULE_FILE);
  EXPECT_TRUE(host_.live_blocks().empty());
}

TEST_F(FilenameTest, DirectoryOfANameWithoutOneIsEmptyAndDeletesNothing) {
  HostFilename file;
  // Establishes that the host really returns null for an empty name; without that, the count of 0
  // deletes below would prove nothing.
  ASSERT_FALSE(host_directory(file).has_value()) << "the host finds a directory in an empty name";
  trace_.clear();
  {
    HostFilename directory = file.directory();
    EXPECT_EQ(path(directory), "");
  }
  EXPECT_EQ(trace_.count<entry::filename_directory>(), 1);
  EXPECT_EQ(trace_.count<entry::filename_delete>(), 0);
}

TEST_F(FilenameTest, JoinAppendsTheSecondToACopyOfTheFirst) {
  HostFilename first(HostString("plugins"));
  HostFilename second(HostString("res"));
  // The expected path is built with the host's append on a separate copy, so no path separator is
  // assumed here.
  HostFilename expected(first);
  entry_of<entry::filename_append>(host_.services())(expected.storage(), second.storage());
  {
    HostFilename joined = join_filenames(first, second);
    EXPECT_EQ(path(joined), path(expected));
    // The comparison above would also hold if the append did nothing; this rules that out.
    EXPECT_NE(path(joined), "plugins");
  }
  EXPECT_EQ(path(first), "plugins");
  EXPECT_EQ(path(second), "res");
}

TEST_F(FilenameTest, HeapCopyLivesInAFilenameBlockUntilFreedAndDeleted) {
  HostFilename source(HostString("/a/b"));
  HostFilename* heap = filename_new_copy(source, 77, "holder");
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(path(*heap), "/a/b");
  const std::vector<host::BlockInfo> blocks = host_.live_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // The block comes from the host's file name allocator, not the general one behind mem_alloc, so
  // filename_delete_copy is its counterpart and not mem_free.
  EXPECT_EQ(blocks[0].origin, host::BlockOrigin::filename_alloc);
  EXPECT_EQ(blocks[0].size, 28u);
  EXPECT_EQ(blocks[0].line, 77);
  EXPECT_EQ(blocks[0].file, "holder");

  trace_.clear();
  filename_delete_copy(heap);
  // The order matters: filename_free releases what the name holds while its block still exists,
  // and filename_delete then returns the block.
  EXPECT_THAT(calls(), ElementsAre(entry::filename_free::name, entry::filename_delete::name));
  EXPECT_TRUE(host_.live_blocks().empty());

  trace_.clear();
  filename_delete_copy(nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(FilenameTest, HeapCopyWithoutStorageIsNull) {
  HostFilename source(HostString("/a/b"));
  host_.refuse(host::Refusal::filename_alloc);
  trace_.clear();
  EXPECT_EQ(filename_new_copy(source, 1, "holder"), nullptr);
  host_.allow(host::Refusal::filename_alloc);
  // Only the allocation is attempted: with no block there is nothing to initialise or copy into.
  EXPECT_THAT(calls(), ElementsAre(entry::filename_alloc::name));
}

// --- containers ----------------------------------------------------------------

// A tag's parameter container, host-owned, as node_get_data hands it out.
class ContainerTest : public layer::LayerTest {
 protected:
  void SetUp() override {
    layer::LayerTest::SetUp();
    document_ = host_.scene().new_document();
    object_ = host_.scene().new_object(document_, "Carrier");
    target_ = host_.scene().new_object(document_, "Target");
    tag_ = host_.scene().new_plain_tag(object_, "Parameters");
    // Tests change the parameters through parameters() and read them through this pointer, so both
    // must name the same container. The pointer is fetched once and stays in use after
    // parameters().clear().
    storage_ = entry_of<entry::node_get_data>(host_.services())(tag_);
    trace_.clear();
  }
  void TearDown() override {
    // The document goes before the base class tears down. The objects and the tag were made within
    // it, so the pointers kept here must not be used afterwards.
    host_.scene().delete_document(document_);
    layer::LayerTest::TearDown();
  }
  host::Container& parameters() { return host_.scene().parameters(tag_); }

  HostDocument* document_ = nullptr;
  HostObject* object_ = nullptr;
  HostObject* target_ = nullptr;
  HostNode* tag_ = nullptr;
  ContainerStorage* storage_ = nullptr;
};

TEST_F(ContainerTest, OwnContainerIsMadeWithIdMinusOneAndFreed) {
  {
    HostContainer container;
    EXPECT_NE(host_.container(container.storage()), nullptr);
    // The count of 1 is this container alone; the tag's parameter container, which also exists, is
    // not part of it.
    EXPECT_EQ(host_.live_values().containers, 1);
  }
  EXPECT_THAT(calls(), ElementsAre(entry::container_init::name, entry::container_free::name));
  EXPECT_EQ(trace_.of<entry::container_init>()[0].integer(1), -1);
}

TEST_F(ContainerTest, AbsentIdGivesTheDefaultAfterOnePresenceTest) {
  parameters().set_int(1, 5);  // another id is present
  const FrameTime time_default{3.5f, 7.0f};
  const Vector vector_default{1.5f, -2.0f, 4.25f};
  EXPECT_EQ(read_int(storage_, 1001, -8), -8);
  EXPECT_EQ(read_long(storage_, 1001, 9), 9);
  EXPECT_EQ(read_real(storage_, 1004, 2.5f), 2.5f);
  const FrameTime time = read_time(storage_, 1000, &time_default);
  EXPECT_EQ(time.numerator, 3.5f);
  EXPECT_EQ(time.denominator, 7.0f);
  const Vector vector = read_vector(storage_, 1002, &vector_default);
  EXPECT_EQ(vector.x, 1.5f);
  EXPECT_EQ(vector.y, -2.0f);
  EXPECT_EQ(vector.z, 4.25f);
  // Five reads give five presence tests and no getter call, so a default is returned without
  // asking the host for a value.
  EXPECT_THAT(calls(), ElementsAre(entry::container_find::name, entry::container_find::name,
                                   entry::container_find::name, entry::container_find::name,
                                   entry::container_find::name));
}

// read_time of id 1000 with the default time gives exactly `expected`.
bool reads_time(const ContainerStorage* s, FrameTime expected) {
  const FrameTime default_time{};
  const FrameTime t = read_time(s, 1000, &default_time);
  // Both parts have to match, not just the quotient: 3/2 would not pass for 45/30.
  return t.numerator == expected.numerator && t.denominator == expected.denominator;
}

TEST_F(ContainerTest, PresentIdGivesTheHostsValueThroughItsOwnEntry) {
  // The first id of a container is found at position 0, which is present.
  struct Case {
    const char* name;
    void (*set)(host::Container&);
    bool (*read_matches)(const ContainerStorage*);
    const char* getter;
  };
  // Where the stored value equals the default, the result alone cannot show whether the host was
  // asked. The call list checked in the loop decides that, by expecting the getter after
  // container_find.
  const Case cases[] = {
      {"int", [](host::Container& c) { c.set_int(1001, 7); },
       [](const ContainerStorage* s) { return read_int(s, 1001, 3) == 7; },
       entry::container_get_int::name},
      {"int equal to the default", [](host::Container& c) { c.set_int(1001, 0); },
       [](const ContainerStorage* s) { return read_int(s, 1001, 0) == 0; },
       entry::container_get_int::name},
      {"long", [](host::Container& c) { c.set_long(1001, 30); },
       [](const ContainerStorage* s) { return read_long(s, 1001, 0) == 30; },
       entry::container_get_long::name},
      {"real", [](host::Container& c) { c.set_real(1004, 30.75f); },
       [](const ContainerStorage* s) { return read_real(s, 1004, 0.0f) == 30.75f; },
       entry::container_get_real::name},
      {"time equal to the default", [](host::Container& c) { c.set_time(1000, FrameTime{}); },
       [](const ContainerStorage* s) { return reads_time(s, FrameTime{}); },
       entry::container_get_time::name},
      {"time",
       [](host::Container& c) {
         c.set_time(1000, FrameTime{45.0f, 30.0f});
       },
       [](const ContainerStorage* s) {
         return reads_time(s, FrameTime{45.0f, 30.0f});
       },
       entry::container_get_time::name},
      {"vector",
       [](host::Container& c) {
         c.set_vector(1002, Vector{1.0f, 2.0f, 3.0f});
       },
       [](const ContainerStorage* s) {
         // No component equals a stored one, so a fallback to the default would fail in x, y and
         // z.
         const Vector d{9.0f, 9.0f, 9.0f};
         const Vector v = read_vector(s, 1002, &d);
         return v.x == 1.0f && v.y == 2.0f && v.z == 3.0f;
       },
       entry::container_get_vector::name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the container puts the case's id at position 0 each time. A presence test that took
    // 0 for absent would return the default, so position 0 has to count as found.
    parameters().clear();
    c.set(parameters());
    trace_.clear();
    EXPECT_TRUE(c.read_matches(storage_));
    EXPECT_THAT(calls(), ElementsAre(entry::container_find::name, c.getter));
  }
}

TEST_F(ContainerTest, LinkIsResolvedInTheDocumentWithoutAPresenceTest) {
  parameters().set_link(1000, target_);
  EXPECT_EQ(read_link(storage_, 1000, document_, 0), target_);
  // For an absent id the null comes from container_get_link itself; read_link takes no default and
  // does not call container_find first.
  EXPECT_EQ(read_link(storage_, 1001, document_, 0), nullptr);
  EXPECT_THAT(calls(),
              ElementsAre(entry::container_get_link::name, entry::container_get_link::name));
  EXPECT_EQ(trace_.of<entry::container_get_link>()[0].integer(3), 0);
}

TEST_F(ContainerTest, WrittenVectorIsReadBack) {
  parameters().set_int(1002, 4);  // present with another kind: replaced
  write_vector(storage_, 1002, Vector{0.5f, -1.0f, 2.0f});
  write_vector(storage_, 1003, Vector{-0.25f, 0.0f, 3.0f});
  // The first vector is read with the bench's own accessor, so write_vector is checked without
  // relying on read_vector; the second goes through read_vector.
  const std::optional<Vector> position = parameters().get_vector(1002);
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(position->x, 0.5f);
  EXPECT_EQ(position->y, -1.0f);
  EXPECT_EQ(position->z, 2.0f);
  const Vector zero{};
  const Vector rotation = read_vector(storage_, 1003, &zero);
  EXPECT_EQ(rotation.x, -0.25f);
  EXPECT_EQ(rotation.z, 3.0f);
}

// --- bitmaps and registration ----------------------------------------------------

class HostObjectsTest : public layer::LayerTest {};

TEST_F(HostObjectsTest, FreeBitmapGivesBackWhatItHoldsNullIncludedAndClearsIt) {
  HostBitmap* bitmap = entry_of<entry::bitmap_alloc>(host_.services())();
  ASSERT_NE(bitmap, nullptr);
  // free_bitmap takes the pointer by reference and sets it to null, so the second call below
  // starts from null. Unlike mem_free, it passes that null on: one bitmap_free call is expected,
  // with a null address.
  free_bitmap(bitmap);
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_EQ(host_.live_bitmaps(), 0);
  trace_.clear();
  free_bitmap(bitmap);
  EXPECT_EQ(bitmap, nullptr);
  ASSERT_EQ(trace_.count<entry::bitmap_free>(), 1);
  const host::TraceCall freed = trace_.of<entry::bitmap_free>()[0];
  ASSERT_EQ(freed.args.size(), 1u);
  EXPECT_EQ(freed.address(0), nullptr);
}

// Gives the record's alloc field a non-null pointer, so that the byte comparison below covers one.
TagInstance* TOLVANE_CDECL no_instance() { return nullptr; }

TEST_F(HostObjectsTest, RegisterPluginPutsTheInterfaceVersionInFront) {
  TagRegistrationRecord record{};
  record.info = 9;
  record.alloc = &no_instance;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  const std::size_t before = host_.registrations().size();
  EXPECT_EQ(register_plugin(PLUGIN_KIND_TAG, 4242, HostString("Other"), &record, sizeof record), 1);
  ASSERT_EQ(host_.registrations().size(), before + 1);
  const host::Registration& r = host_.registrations().back();
  EXPECT_EQ(r.interface_version, 8500);
  EXPECT_EQ(r.kind, PLUGIN_KIND_TAG);
  EXPECT_EQ(r.id, 4242);
  EXPECT_EQ(r.name, "Other");
  // The record travels as raw bytes with its size, so the host must see the 288 bytes of sizeof
  // record and an exact image, padding included.
  EXPECT_EQ(r.record_size, 288);
  EXPECT_EQ(r.record, std::vector<std::uint8_t>(bytes, bytes + sizeof record));

  host_.refuse(host::Refusal::register_plugin);
  EXPECT_EQ(register_plugin(PLUGIN_KIND_TAG, 4243, HostString("Refused"), &record, sizeof record),
            0);
  host_.allow(host::Refusal::register_plugin);
}

// --- description library, through the module's cache ------------------------------

class DescriptionLibraryTest : public layer::LayerTest {};

TEST_F(DescriptionLibraryTest, EntriesGetTheirArgumentsInOrderAndTheCacheAsksNothing) {
  HostDescId* id = host_.make_descid({1005, 3});
  // After this call the library is in the module-wide cache, whichever tests ran before. With the
  // trace cleared next, the counts of 0 below cover both a level read and a registration.
  const LevelRecord* first = descid_level(id, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 1005);

  trace_.clear();
  EXPECT_EQ(descid_level(id, 1)->id, 3);
  const std::size_t before = host_.descriptions().size();
  const std::int32_t registered = register_description(4244, HostString("Tother"), nullptr);
  EXPECT_EQ(trace_.count<entry::host_find_plugin>(), 0);
  EXPECT_EQ(trace_.count<entry::host_plugin_query>(), 0);
  ASSERT_EQ(host_.descriptions().size(), before + 1);
  const host::DescriptionRegistration& d = host_.descriptions().back();
  EXPECT_EQ(d.id, 4244);
  EXPECT_EQ(d.name, "Tother");
  // The result follows the host's answer, so this holds whether or not the host accepted the
  // registration.
  EXPECT_EQ(registered, d.accepted ? 1 : 0);
}

}  // namespace

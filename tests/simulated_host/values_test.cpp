/*
 * Checks how the simulated host treats strings, file names and containers, both in proper use and
 * in misuse. Storage belongs to the test: it is filled by an init entry or a make helper, changed
 * through call<entry::...>, read back with text_of or path_of, and ended by the matching free
 * entry. A Host has to exist before the first call, since it keeps the live counts and the
 * findings that the tests compare. Misuse shows up as a finding whose text names the entry
 * involved, so the expected texts are built from the entries' own names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "calls.h"

namespace {

using host::Host;

TEST(Strings, BehaveAsTheModuleExpects) {
  Host h;
  StringStorage a, b, c;
  make_string(a, "Tolvane v");
  make_string(b, "1.0");
  EXPECT_EQ(call<entry::string_length>(&a), 9);
  // The position equals the current length, 9, which is the end of the text and still valid, so
  // the insertion appends.
  call<entry::string_insert>(&a, call<entry::string_length>(&a), &b);
  EXPECT_EQ(text_of(a), "Tolvane v1.0");
  // Target and source are the same string here. The source text has to survive the change to the
  // target: "1.0" put in front of "1.0" gives "1.01.0".
  call<entry::string_insert>(&b, 0, &b);
  EXPECT_EQ(text_of(b), "1.01.0");

  call<entry::string_init>(&c);
  call<entry::string_copy>(&a, &c);  // source first
  EXPECT_EQ(text_of(c), "Tolvane v1.0");
  EXPECT_EQ(text_of(a), "Tolvane v1.0");
  // An empty text leaves the string constructed with length 0, so c still needs its string_free
  // below.
  call<entry::string_set_text>(&c, "", -1, 0);
  EXPECT_EQ(call<entry::string_length>(&c), 0);

  for (StringStorage* s : {&a, &b, &c}) call<entry::string_free>(s);
  EXPECT_EQ(h.live_values().strings, 0);
  // The end check adds a finding for values still alive, so the empty list after it covers leaks
  // as well as misuse in the calls above.
  h.check_end();
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Strings, InsertOutsideTheTextIsNamed) {
  Host h;
  StringStorage a, b;
  make_string(a, "ab");
  make_string(b, "X");
  // The text has length 2, so 2 is the last valid position. For 3 the host records a finding and
  // still inserts, at the end.
  call<entry::string_insert>(&a, 3, &b);
  EXPECT_EQ(text_of(a), "abX");
  EXPECT_TRUE(h.findings().contains(std::string(entry::string_insert::name) +
                                    " at position 3 of a string of length 2"));
  call<entry::string_free>(&a);
  call<entry::string_free>(&b);
}

// One misuse and the finding it must leave. The closure runs under the Host that the loop creates,
// and it has to end with no value alive because the loop checks the counts afterwards.
struct FaultCase {
  const char* name;
  std::function<void()> run;
  std::string finding;
};

TEST(ValueObjects, FaultsAreNamed) {
  const FaultCase cases[] = {
      {"string before construction",
       [] {
         // The braces value-initialise the storage, so the outcome does not depend on what the
         // stack held before.
         StringStorage s{};
         call<entry::string_length>(&s);
       },
       "string used before construction (" + std::string(entry::string_length::name) + ")"},
      {"string destroyed twice",
       [] {
         StringStorage s;
         make_string(s, "x");
         call<entry::string_free>(&s);
         call<entry::string_free>(&s);
       },
       "string destroyed twice (" + std::string(entry::string_free::name) + ")"},
      {"string after destruction",
       [] {
         StringStorage s;
         make_string(s, "x");
         call<entry::string_free>(&s);
         call<entry::host_print>(&s);
       },
       "string used after destruction (" + std::string(entry::host_print::name) + ")"},
      {"string copied byte by byte",
       [] {
         StringStorage a, b;
         make_string(a, "x");
         // The bytes match those of a live string but sit at another address, and that is what the
         // host must notice. Only a was constructed, so only a is freed.
         std::memcpy(&b, &a, sizeof a);
         call<entry::string_length>(&b);
         call<entry::string_free>(&a);
       },
       "string storage copied byte by byte (" + std::string(entry::string_length::name) + ")"},
      {"byte copy of a string destroyed",
       [] {
         StringStorage a, b;
         make_string(a, "x");
         std::memcpy(&b, &a, sizeof a);
         call<entry::string_free>(&b);
         // The original is freed through its own storage after the copy's destruction was
         // reported, and no string may be left alive after that.
         call<entry::string_free>(&a);
       },
       "string storage copied byte by byte, and the copy destroyed (" +
           std::string(entry::string_free::name) + ")"},
      {"string constructed twice",
       [] {
         StringStorage s;
         call<entry::string_init>(&s);
         // The second construction must not leave an extra live value: the single string_free that
         // follows has to bring the count back to zero.
         call<entry::string_init>(&s);
         call<entry::string_free>(&s);
       },
       "string constructed twice without destruction (" + std::string(entry::string_init::name) +
           ")"},
      {"file name destroyed twice",
       [] {
         FilenameStorage f;
         call<entry::filename_init>(&f);
         call<entry::filename_free>(&f);
         call<entry::filename_free>(&f);
       },
       "file name destroyed twice (" + std::string(entry::filename_free::name) + ")"},
      {"file name before construction",
       [] {
         FilenameStorage f{}, g;
         call<entry::filename_init>(&g);
         // The source comes first, so the unconstructed f is the value being read, while g is a
         // proper destination.
         call<entry::filename_copy>(&f, &g);
         call<entry::filename_free>(&g);
       },
       "file name used before construction (" + std::string(entry::filename_copy::name) + ")"},
      // Memory the module gave back is never read: each use names the value
      // and the entry that made the memory.
      {"directory result used after it was given back",
       [] {
         FilenameStorage f, copy;
         make_filename(f, "/plugins/tolvane/tolvane.cdl");
         call<entry::filename_init>(&copy);
         // The result is a heap file name that the caller owns. filename_delete ends both the
         // value and its memory, which leaves the pointer dangling for the copy below.
         FilenameStorage* directory = call<entry::filename_directory>(&f);
         call<entry::filename_delete>(directory);
         call<entry::filename_copy>(directory, &copy);
         call<entry::filename_free>(&copy);
         call<entry::filename_free>(&f);
       },
       "use after free of a host value: file name in the " +
           std::string(entry::filename_directory::name) + " result, given back with " +
           entry::filename_delete::name + ", used by " + entry::filename_copy::name},
      {"string built in a block after the block was given back",
       [] {
         // The line number and file name passed here come back in the finding as "strings.cpp:7",
         // which tells a reader where the block was allocated.
         void* block = call<entry::host_alloc>(sizeof(StringStorage), 7, "strings.cpp");
         auto* s = static_cast<StringStorage*>(block);
         make_string(*s, "x");
         // The string is destroyed before its block is given back, so the construction at the end
         // is the one misuse in this case.
         call<entry::string_free>(s);
         call<entry::host_free>(block);
         call<entry::string_init>(s);
       },
       "use after free of a host value: string in a block of " +
           std::to_string(sizeof(StringStorage)) + " bytes from strings.cpp:7 (" +
           entry::host_alloc::name + "), given back with " + entry::host_free::name + ", used by " +
           entry::string_init::name},
      {"container before construction",
       [] {
         ContainerStorage c{};
         call<entry::container_find>(&c, 1);
       },
       "container used before construction (" + std::string(entry::container_find::name) + ")"},
      {"container destroyed twice",
       [] {
         ContainerStorage c;
         call<entry::container_init>(&c, -1);
         call<entry::container_free>(&c);
         call<entry::container_free>(&c);
       },
       "container destroyed twice (" + std::string(entry::container_free::name) + ")"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Host for each case keeps the findings and counts of one case from satisfying or
    // failing the next.
    Host h;
    c.run();
    EXPECT_TRUE(h.findings().contains(c.finding)) << h.findings().report();
    // Misuse must not upset the counts either: a second destruction that took a count below zero
    // would fail here, as a leaked value would.
    EXPECT_EQ(h.live_values().strings + h.live_values().filenames + h.live_values().containers, 0);
  }
}

// A destroyed value's place in the registry serves a later value; what is
// left of the old one in any storage stays dead.
TEST(ValueObjects, AStaleValueNeverReachesTheOneThatTookItsPlace) {
  Host h;
  StringStorage old_value, copy, fresh;
  make_string(old_value, "old");
  // Taken while the old string is alive, so after the free two storages hold its remains:
  // old_value itself and this copy.
  std::memcpy(&copy, &old_value, sizeof copy);
  call<entry::string_free>(&old_value);
  make_string(fresh, "fresh");

  EXPECT_EQ(call<entry::string_length>(&old_value), 0);
  call<entry::string_set_text>(&copy, "forged", -1, 0);
  // The dead copy is the source and the live string the destination. The refused copy must leave
  // "fresh" as it was.
  call<entry::string_copy>(&copy, &fresh);
  call<entry::string_free>(&old_value);
  call<entry::string_free>(&copy);
  EXPECT_EQ(text_of(fresh), "fresh");
  // Two destructions through stale storage came before this, and neither may have ended the new
  // string.
  EXPECT_EQ(h.live_values().strings, 1);
  EXPECT_TRUE(h.findings().contains("string used after destruction (" +
                                    std::string(entry::string_length::name) + ")"));
  EXPECT_TRUE(h.findings().contains("string used after destruction (" +
                                    std::string(entry::string_set_text::name) + ")"));
  EXPECT_TRUE(h.findings().contains("string used after destruction (" +
                                    std::string(entry::string_copy::name) + ")"));
  EXPECT_TRUE(h.findings().contains("string destroyed twice (" +
                                    std::string(entry::string_free::name) + ")"));

  // A byte copy of the new value is still a copy, not the value.
  std::memcpy(&copy, &fresh, sizeof copy);
  // The copied bytes now belong to a living string, so the finding is about a byte copy and no
  // longer about use after destruction.
  call<entry::string_length>(&copy);
  EXPECT_TRUE(h.findings().contains("string storage copied byte by byte (" +
                                    std::string(entry::string_length::name) + ")"));
  call<entry::string_free>(&fresh);
  EXPECT_EQ(h.live_values().strings, 0);
}

TEST(ValueObjects, LeaksAreCountedPerTypeAtTheEnd) {
  Host h;
  StringStorage a, b;
  FilenameStorage f;
  ContainerStorage c;
  make_string(a, "a");
  make_string(b, "b");
  call<entry::filename_init>(&f);
  call<entry::container_init>(&c, -1);
  EXPECT_EQ(h.live_values().strings, 2);
  // Nothing is freed before this call on purpose. The findings it adds count per type and follow
  // the number: "2 strings" but "1 file name".
  h.check_end();
  EXPECT_TRUE(h.findings().contains("2 strings alive at the end"));
  EXPECT_TRUE(h.findings().contains("1 file name alive at the end"));
  EXPECT_TRUE(h.findings().contains("1 container alive at the end"));
}

// A path and the directory expected for it; no value means that the host returns a null pointer.
struct DirectoryCase {
  const char* path;
  std::optional<std::string> directory;
};

TEST(Filenames, DirectoryIsThePartBeforeTheLastSeparator) {
  // Either slash counts as a separator and the last one decides, so "Z:/work\mixed/tolvane.cdl" is
  // cut before its final slash. A root keeps its separator: "Z:/tolvane.cdl" gives "Z:/", not
  // "Z:".
  const DirectoryCase cases[] = {
      {"/work/build/plugin/tolvane/tolvane.cdl", "/work/build/plugin/tolvane"},
      {"Z:/work/plugin/tolvane/tolvane.cdl", "Z:/work/plugin/tolvane"},
      {"Z:\\work\\plugin\\tolvane.cdl", "Z:\\work\\plugin"},
      {"Z:/work\\mixed/tolvane.cdl", "Z:/work\\mixed"},
      {"Z:/tolvane.cdl", "Z:/"},
      {"/tolvane.cdl", "/"},
      {"tolvane.cdl", std::nullopt},
      {"", std::nullopt},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.path);
    Host h;
    FilenameStorage f;
    make_filename(f, c.path);
    FilenameStorage* directory = call<entry::filename_directory>(&f);
    if (c.directory) {
      // An assertion that stops the test, because the next line dereferences the pointer.
      ASSERT_NE(directory, nullptr);
      EXPECT_EQ(path_of(*directory), *c.directory);
      call<entry::filename_delete>(directory);
    } else {
      EXPECT_EQ(directory, nullptr);
    }
    EXPECT_EQ(path_of(f), c.path);  // the file name asked about stays
    call<entry::filename_free>(&f);
    h.check_end();
    EXPECT_TRUE(h.findings().empty()) << h.findings().report();
  }
}

struct AppendCase {
  const char* base;
  const char* addition;
  const char* joined;
};

TEST(Filenames, AppendJoinsAFurtherPathElement) {
  // Exactly one separator ends up between two non-empty parts, whether the base, the addition or
  // neither brings it. A base written with backslashes is joined with a backslash. An empty side
  // adds no separator, so "/work" plus "" stays "/work".
  const AppendCase cases[] = {
      {"Z:/work/plugin/tolvane", "res", "Z:/work/plugin/tolvane/res"},
      {"Z:\\work\\tolvane", "res", "Z:\\work\\tolvane\\res"},
      {"/work/tolvane/", "res", "/work/tolvane/res"},
      {"/work/tolvane", "/res", "/work/tolvane/res"},
      {"", "tolvane.tif", "tolvane.tif"},
      {"/work", "", "/work"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.addition);
    Host h;
    FilenameStorage base, addition;
    make_filename(base, c.base);
    make_filename(addition, c.addition);
    call<entry::filename_append>(&base, &addition);
    EXPECT_EQ(path_of(base), c.joined);
    EXPECT_EQ(path_of(addition), c.addition);
    call<entry::filename_free>(&base);
    call<entry::filename_free>(&addition);
  }
}

TEST(Filenames, CopyTakesTheSourceFirst) {
  Host h;
  FilenameStorage a, b;
  make_filename(a, "/a/b");
  // Construction alone gives an empty path, and the copy then writes into this existing value.
  call<entry::filename_init>(&b);
  EXPECT_EQ(path_of(b), "");
  call<entry::filename_copy>(&a, &b);
  EXPECT_EQ(path_of(b), "/a/b");
  call<entry::filename_free>(&a);
  call<entry::filename_free>(&b);
}

TEST(Filenames, HeapFileNamesMustBeDeleted) {
  Host h;
  FilenameStorage f;
  make_filename(f, "/work/tolvane.cdl");
  FilenameStorage* directory = call<entry::filename_directory>(&f);
  ASSERT_NE(directory, nullptr);
  // The size, line and source name given here return in the finding as "28 bytes from
  // c4d_resource:59". The directory result has no such origin, so its finding names the entry that
  // made it.
  FilenameStorage* kept = call<entry::filename_alloc>(28u, 59, "c4d_resource");
  ASSERT_NE(kept, nullptr);
  call<entry::filename_init>(kept);
  call<entry::filename_copy>(directory, kept);
  // The stack file name is ended properly, which leaves the two heap ones for the end check to
  // report.
  call<entry::filename_free>(&f);
  h.check_end();
  EXPECT_TRUE(h.findings().contains("heap file name not deleted: 28 bytes from c4d_resource:59"));
  EXPECT_TRUE(h.findings().contains("(" + std::string(entry::filename_directory::name) + ")"));
}

TEST(Filenames, DeletingAHeapFileNameDestroysItOnce) {
  Host h;
  FilenameStorage f;
  make_filename(f, "/work/tolvane.cdl");
  FilenameStorage* directory = call<entry::filename_directory>(&f);
  call<entry::filename_delete>(directory);  // alone: the only call for this one
  FilenameStorage* kept = call<entry::filename_alloc>(28u, 59, "c4d_resource");
  call<entry::filename_init>(kept);
  call<entry::filename_free>(kept);
  // After filename_free the value is already dead, so this call has only the memory to give back
  // and must not count as a second destruction.
  call<entry::filename_delete>(kept);  // after filename_free for this one
  call<entry::filename_free>(&f);
  h.check_end();
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();

  // The memory itself is already returned, so this time the finding speaks of a block given back
  // twice, not of a file name destroyed twice.
  call<entry::filename_delete>(kept);
  EXPECT_TRUE(h.findings().contains(std::string(entry::filename_delete::name) +
                                    " of a block given back twice"));
}

}  // namespace

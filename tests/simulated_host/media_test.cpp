/*
 * Covers what a module loads from disk, resources with their strings and descriptions, and
 * bitmaps, through the service entries. Each handle has to be released once; the host counts the
 * live ones and records a finding for a second free or for one left at the end. A load that fails
 * is no fault: it goes to a separate list of failed loads with its reason, leaving the findings
 * empty. Refusals switched on in the host make a load fail although its file is good.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "calls.h"
#include "description/Ttolvane.h"

namespace {

using host::Host;

const std::string plugin_source_dir = std::string(TOLVANE_SOURCE_DIR) + "/plugin";
// How a failed load's line begins.
const std::string resource_load_line = std::string(entry::resource_load::name) + ": ";
const std::string bitmap_load_line = std::string(entry::bitmap_load::name) + ": ";

// The file name is freed before returning, whether or not the load worked, so callers have only
// the resource to release. Null means that the load failed.
HostResource* load_resources(const std::string& directory) {
  FilenameStorage f;
  make_filename(f, directory.c_str());
  HostResource* r = call<entry::resource_load>(&f);
  call<entry::filename_free>(&f);
  return r;
}

TEST(Resources, ADirectoryWithoutResIsNotLoaded) {
  Host h;
  std::filesystem::path empty = std::filesystem::temp_directory_path() / "tolvane-host-core-empty";
  // Creating a folder that already exists is no error, so leftovers from an earlier run do no
  // harm.
  std::filesystem::create_directories(empty);
  EXPECT_EQ(load_resources(empty.string()), nullptr);
  EXPECT_EQ(load_resources(plugin_source_dir + "/missing"), nullptr);
  // An empty path (a module file path without a folder) is no folder, even
  // where the current folder has a res/ of its own.
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path with_res =
      std::filesystem::temp_directory_path() / "tolvane-host-core-cwd";
  std::filesystem::create_directories(with_res / "res");
  std::filesystem::current_path(with_res);
  // The current folder now holds a res/, so resolving the empty path against it would wrongly
  // succeed. The check is an EXPECT, which lets the test go on to restore the folder even when it
  // fails.
  EXPECT_EQ(load_resources(""), nullptr);
  std::filesystem::current_path(here);
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
  // Each failed load keeps its reason, though none is a fault.
  const std::vector<std::string> failed = h.failed_loads().lines();
  // The size is asserted first because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(failed.size(), 3u) << ::testing::PrintToString(failed);
  // The reasons differ by what is lacking: the first folder exists without a res, so the line
  // names the res path, while the second folder itself does not exist.
  EXPECT_EQ(failed[0], resource_load_line + (empty / "res").string() + ": no resource directory");
  EXPECT_EQ(failed[1], resource_load_line + plugin_source_dir + "/missing: no such directory");
  EXPECT_EQ(failed[2], resource_load_line + "an empty path names no folder");
}

TEST(Resources, StringsAreTheHostsAndLiveAsLongAsTheResource) {
  Host h;
  HostResource* r = load_resources(plugin_source_dir);
  ASSERT_NE(r, nullptr) << h.findings().report();
  const StringStorage* name = call<entry::resource_get_string>(r, 0);
  EXPECT_EQ(text_of(*name), "Tolvane");
  // Asking again gives the same pointer: the string is kept by the resource, not made per call, so
  // the module must not free it.
  EXPECT_EQ(call<entry::resource_get_string>(r, 0), name);
  // An absent id gives an empty string rather than null, and no finding, so the result can be used
  // without a null test.
  const StringStorage* absent = call<entry::resource_get_string>(r, 999);
  EXPECT_EQ(call<entry::string_length>(absent), 0);
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();

  // The getter hands out a const pointer, so the cast is needed to commit this fault. The host
  // reports it, and the resource can still be freed normally afterwards.
  call<entry::string_free>(const_cast<StringStorage*>(name));
  EXPECT_TRUE(h.findings().contains("host-owned string destroyed by the module"));
  call<entry::resource_free>(r);
  // The resource is gone and its strings with it. The host still recognises the address and
  // reports the use.
  call<entry::string_length>(name);
  EXPECT_TRUE(h.findings().contains("string used after destruction (" +
                                    std::string(entry::string_length::name) + ")"));
  call<entry::resource_free>(r);
  EXPECT_TRUE(h.findings().contains("resource freed twice"));
}

TEST(Resources, NotReleasedIsNamedAtTheEnd) {
  Host h;
  ASSERT_NE(load_resources(plugin_source_dir), nullptr);
  EXPECT_EQ(h.live_resources(), 1);
  // The resource was not freed, so the end check names its directory, which tells apart several
  // that might be left.
  h.check_end();
  EXPECT_TRUE(h.findings().contains("resource not released: " + plugin_source_dir));
}

TEST(Resources, RegisteringADescriptionNeedsALiveResourceThatHoldsIt) {
  Host h;
  // Library entries are found by offset and come back untyped, so the cast restores the signature
  // before the call.
  auto register_description =
      reinterpret_cast<description_library_entry::register_description::type>(
          description_entry(description_library_entry::register_description::offset));
  HostResource* r = load_resources(plugin_source_dir);
  StringStorage name, wrong;
  make_string(name, "Ttolvane");
  make_string(wrong, "Tnothing");
  EXPECT_NE(register_description(Ttolvane, &name, r), 0) << h.findings().report();
  // A null resource and a name the resource does not hold are both refused with 0, but each
  // attempt is still recorded. That makes three records below, of which the first is the accepted
  // one.
  EXPECT_EQ(register_description(Ttolvane, &name, nullptr), 0);
  EXPECT_EQ(register_description(Ttolvane, &wrong, r), 0);
  EXPECT_TRUE(h.findings().contains("description Tnothing not registered"));
  ASSERT_EQ(h.descriptions().size(), 3u);
  EXPECT_TRUE(h.descriptions()[0].accepted);
  EXPECT_EQ(h.descriptions()[0].resource_directory, plugin_source_dir);
  // The accepted description is kept with its id, for the checks and the buttons.
  ASSERT_NE(h.description(Ttolvane), nullptr);
  EXPECT_EQ(h.description(Ttolvane)->find(PARAM_CAPTURE_POSE)->type, host::DescriptionType::button);
  // The link element matches and adds nothing; only the button that is expected to be a real gives
  // a line. For an id that was never registered there is a single line saying so, even with no
  // elements to check.
  EXPECT_EQ(h.check_description(Ttolvane, {{PARAM_TARGET, host::DescriptionType::link},
                                           {PARAM_CAPTURE_POSE, host::DescriptionType::real}}),
            std::vector<std::string>{"Ttolvane: element " + std::to_string(PARAM_CAPTURE_POSE) +
                                     " PARAM_CAPTURE_POSE is BUTTON, expected REAL"});
  EXPECT_EQ(h.check_description(42, {}),
            std::vector<std::string>{"no description registered for plug-in 42"});
  call<entry::string_free>(&name);
  call<entry::string_free>(&wrong);
  call<entry::resource_free>(r);
}

TEST(Resources, ARefusedLoadGivesNull) {
  Host h;
  // The directory is the one that loads elsewhere in these tests, so the refusal alone accounts
  // for the null and for the reason kept.
  h.refuse(host::Refusal::resource_load);
  EXPECT_EQ(load_resources(plugin_source_dir), nullptr);
  EXPECT_EQ(h.failed_loads().lines(),
            std::vector<std::string>{resource_load_line + plugin_source_dir +
                                     ": refused on purpose (the bench was told to fail it)"});
}

TEST(Bitmaps, AllocFreeAndTheirFaults) {
  Host h;
  HostBitmap* b = call<entry::bitmap_alloc>();
  ASSERT_NE(b, nullptr);
  // Freeing null leaves no finding and does not touch the count, which stays at 1 for the bitmap
  // still alive.
  call<entry::bitmap_free>(static_cast<HostBitmap*>(nullptr));  // accepted
  EXPECT_TRUE(h.findings().empty());
  EXPECT_EQ(h.live_bitmaps(), 1);
  call<entry::bitmap_free>(b);
  EXPECT_EQ(h.live_bitmaps(), 0);
  call<entry::bitmap_free>(b);
  EXPECT_TRUE(h.findings().contains("bitmap freed twice"));

  // The pointer is dropped on purpose, to leave one bitmap alive for the end check.
  call<entry::bitmap_alloc>();
  h.check_end();
  EXPECT_TRUE(h.findings().contains("1 bitmap not released"));
  h.refuse(host::Refusal::bitmap_alloc);
  EXPECT_EQ(call<entry::bitmap_alloc>(), nullptr);
}

// Only a result of exactly 1 means success, so failures are tested as "not 1" and a module must
// not treat any nonzero value as loaded.
TEST(Bitmaps, LoadDecodesTheFileAndGivesOneOnlyOnSuccess) {
  Host h;
  HostBitmap* b = call<entry::bitmap_alloc>();
  FilenameStorage icon, missing;
  make_filename(icon, (plugin_source_dir + "/res/tolvane.tif").c_str());
  make_filename(missing, (plugin_source_dir + "/res/none.tif").c_str());
  // The failing load goes first, so the image found after the next call can come only from the
  // good file.
  EXPECT_NE(call<entry::bitmap_load>(b, &missing, -1, 0), 1);
  EXPECT_EQ(call<entry::bitmap_load>(b, &icon, -1, 0), 1);
  ASSERT_NE(h.bitmap_image(b), nullptr);
  EXPECT_GT(h.bitmap_image(b)->width, 0);
  // From here the same icon that just loaded is refused, and its line gives the refusal as the
  // reason instead of a missing file.
  h.refuse(host::Refusal::bitmap_load);
  EXPECT_NE(call<entry::bitmap_load>(b, &icon, -1, 0), 1);
  const std::vector<std::string> failed = h.failed_loads().lines();
  ASSERT_EQ(failed.size(), 2u) << ::testing::PrintToString(failed);
  EXPECT_EQ(failed[0], bitmap_load_line + plugin_source_dir + "/res/none.tif: no such file");
  EXPECT_EQ(failed[1], bitmap_load_line + plugin_source_dir +
                           "/res/tolvane.tif: refused on purpose (the bench was told to fail it)");
  call<entry::filename_free>(&icon);
  call<entry::filename_free>(&missing);
  call<entry::bitmap_free>(b);
}

// However often and with however many files a module fails to load, the
// host keeps a bounded list: repeats are counted, and past the kept ones
// only their number.
TEST(Bitmaps, FailedLoadsAreCountedAndBounded) {
  Host h;
  HostBitmap* b = call<entry::bitmap_alloc>();
  FilenameStorage f;
  make_filename(f, "none.tif");
  // Three failures on one path make a single line with a count, not three lines.
  for (int i = 0; i < 3; ++i) EXPECT_NE(call<entry::bitmap_load>(b, &f, -1, 0), 1);
  call<entry::filename_free>(&f);
  // Counting none.tif, this makes max_kept + 5 different files. The first max_kept get a line
  // each, and the five left over, failing twice each, give the 10 in the closing line.
  const std::size_t distinct = host::FailedLoads::max_kept + 5;
  for (std::size_t i = 1; i < distinct; ++i) {
    make_filename(f, ("none" + std::to_string(i) + ".tif").c_str());
    for (int k = 0; k < 2; ++k) EXPECT_NE(call<entry::bitmap_load>(b, &f, -1, 0), 1);
    // The same storage is set up anew in each round, so its file name has to be freed before the
    // next one.
    call<entry::filename_free>(&f);
  }
  const std::vector<std::string> failed = h.failed_loads().lines();
  // One line for each kept file, plus the closing line that only counts the rest.
  ASSERT_EQ(failed.size(), host::FailedLoads::max_kept + 1);
  EXPECT_EQ(failed[0], bitmap_load_line + "none.tif: no such file (3 times)");
  EXPECT_EQ(failed[1], bitmap_load_line + "none1.tif: no such file (2 times)");
  // Five files, twice each, beyond the kept ones.
  EXPECT_EQ(failed.back(), "10 other failed loads");
  call<entry::bitmap_free>(b);
}

}  // namespace

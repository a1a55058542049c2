// The resource holder and the module file's directory, against the plug-in
// folder of this build.
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "c4d_main.h"
#include "c4d_resource.h"
#include "layer_host.h"

namespace {

using layer::calls;

// The line (from 1) of the only line of a source file that holds `statement`;
// 0 when none or more than one does.
int statement_line(const std::string& file, const std::string& statement) {
  // If the file cannot be opened, the first getline fails and the result is 0 as well.
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/" + file);
  std::string line;
  int number = 0, found = 0;
  for (int at = 1; std::getline(in, line); ++at) {
    if (line.find(statement) == std::string::npos) continue;
    if (found++ > 0) return 0;
    number = at;
  }
  return number;
}

class ResourceTest : public layer::LayerTest {
 protected:
  std::string path(const HostFilename& f) {
    return host_.filename_path(f.storage()).value_or("<none>");
  }
  std::string text(const HostString* s) {
    return host_.string_text(s->storage()).value_or("<none>");
  }
  const HostString* host_empty_string() {
    const StringStorage* empty;
    // This slot of the string table holds the address of a string, not a function, so its bytes
    // are copied into a pointer. That adds no call to the trace.
    std::memcpy(&empty, &host_.services()->string[entry::string_empty_slot], sizeof empty);
    return HostString::of_host(empty);
  }
  // The module's directory as the host's own operation reads it.
  std::string module_directory() {
    // Works without plugin_directory, so it can serve as the expected value for it. It sets a
    // string of its own, so a caller that counts string calls must clear the trace afterwards.
    HostFilename file(HostString(TOLVANE_MODULE_FILE));
    HostFilename directory = file.directory();
    return path(directory);
  }
};

TEST_F(ResourceTest, LoadStringBeforeAnyInitIsTheHostsEmptyString) {
  PluginResource holder;
  // Addresses are compared here: a holder without a resource hands out the host's own empty
  // string, not an equal copy.
  EXPECT_EQ(holder.load_string(0), host_empty_string());
  EXPECT_EQ(holder.load_string(7), host_empty_string());
  EXPECT_TRUE(calls().empty());
}

TEST_F(ResourceTest, PluginDirectoryIsTheHostsDirectoryOfTheWholeModulePath) {
  const std::string expected = module_directory();
  // module_directory() has already set one string to the same path; without this the count below
  // would be 2.
  trace_.clear();
  {
    HostFilename directory = plugin_directory();
    EXPECT_EQ(path(directory), expected);
  }
  const std::vector<host::TraceCall> set = trace_.of<entry::string_set_text>();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].string(1), TOLVANE_MODULE_FILE);
}

TEST_F(ResourceTest, InitLoadsTheModulesResourcesAndKeepsADirectoryCopy) {
  PluginResource holder;
  ASSERT_EQ(holder.init(), 1);
  EXPECT_NE(holder.handle, nullptr);
  EXPECT_EQ(holder.loaded, 1);
  ASSERT_NE(holder.directory_copy, nullptr);
  EXPECT_EQ(path(*holder.directory_copy), module_directory());
  EXPECT_EQ(text(holder.load_string(0)), "Tolvane");
  EXPECT_EQ(trace_.count<entry::resource_load>(), 1);

  // The copy's storage is requested with the holder's own source tag.
  const std::vector<host::BlockInfo> blocks = host_.live_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].origin, host::BlockOrigin::filename_alloc);
  EXPECT_EQ(blocks[0].address, holder.directory_copy);
  EXPECT_EQ(blocks[0].size, 28u);
  // Looked up in the source, so the expected line follows the call when code above it moves. If
  // the statement changes or occurs twice, statement_line gives 0 and this fails.
  EXPECT_EQ(blocks[0].line, statement_line("plugin/_api/c4d_resource.cpp",
                                           "filename_new_copy(directory, __LINE__"));
  EXPECT_EQ(blocks[0].file, "c4d_resource");
}

TEST_F(ResourceTest, SecondInitNeitherLoadsNorCopiesAgain) {
  PluginResource holder;
  HostFilename elsewhere(HostString("/nowhere/at/all"));
  ASSERT_EQ(holder.init(), 1);
  HostFilename* copy = holder.directory_copy;
  // The directory passed here has no effect, because the copy exists and the load was already
  // attempted. The copy keeps both its address and its path.
  EXPECT_EQ(holder.init(elsewhere), 1);
  EXPECT_EQ(trace_.count<entry::resource_load>(), 1);
  EXPECT_EQ(trace_.count<entry::filename_alloc>(), 1);
  EXPECT_EQ(holder.directory_copy, copy);
  EXPECT_EQ(path(*holder.directory_copy), module_directory());
}

TEST_F(ResourceTest, FailedLoadIsNotRetried) {
  PluginResource holder;
  // The directory copy is made before the load, so it survives this refusal. loaded records that a
  // load was attempted, not that it succeeded: it is 1 while handle is null.
  host_.refuse(host::Refusal::resource_load);
  EXPECT_EQ(holder.init(), 0);
  host_.allow(host::Refusal::resource_load);
  EXPECT_EQ(holder.handle, nullptr);
  EXPECT_EQ(holder.loaded, 1);
  EXPECT_NE(holder.directory_copy, nullptr);
  // The host would grant the load by now, but loaded is already 1, so init() only reports the null
  // handle as 0.
  EXPECT_EQ(holder.init(), 0);
  EXPECT_EQ(trace_.count<entry::resource_load>(), 1);
  EXPECT_EQ(holder.load_string(0), host_empty_string());
}

TEST_F(ResourceTest, FailedCopyLeavesTheLoadForTheNextInit) {
  PluginResource holder;
  // Without a directory copy init() stops before the load and leaves loaded at 0, so the next call
  // goes through both steps.
  host_.refuse(host::Refusal::filename_alloc);
  EXPECT_EQ(holder.init(), 0);
  host_.allow(host::Refusal::filename_alloc);
  EXPECT_EQ(holder.loaded, 0);
  EXPECT_EQ(holder.handle, nullptr);
  EXPECT_EQ(holder.directory_copy, nullptr);
  EXPECT_EQ(trace_.count<entry::resource_load>(), 0);
  EXPECT_EQ(holder.init(), 1);
  EXPECT_EQ(trace_.count<entry::resource_load>(), 1);
}

TEST_F(ResourceTest, InitAfterReleaseCopiesAgainButDoesNotLoad) {
  PluginResource holder;
  ASSERT_EQ(holder.init(), 1);
  holder.release();
  HostFilename elsewhere(HostString("/other/directory"));
  trace_.clear();
  // release() cleared the copy but left loaded at 1. init() therefore copies the new argument,
  // skips the load and reports the null handle as 0.
  EXPECT_EQ(holder.init(elsewhere), 0);
  EXPECT_EQ(trace_.count<entry::resource_load>(), 0);
  EXPECT_EQ(holder.handle, nullptr);
  ASSERT_NE(holder.directory_copy, nullptr);
  EXPECT_EQ(path(*holder.directory_copy), "/other/directory");
  EXPECT_EQ(holder.load_string(0), host_empty_string());
}

TEST_F(ResourceTest, ReleaseFreesOnceAndAnEmptyHolderCallsNothing) {
  PluginResource holder;
  holder.release();
  EXPECT_TRUE(calls().empty());

  ASSERT_EQ(holder.init(), 1);
  trace_.clear();
  holder.release();
  holder.release();
  // Both release() calls are counted here; the first clears the two pointers, which leaves nothing
  // for the second to free.
  EXPECT_EQ(trace_.count<entry::resource_free>(), 1);
  EXPECT_EQ(trace_.count<entry::filename_free>(), 1);
  EXPECT_EQ(trace_.count<entry::filename_delete>(), 1);
  EXPECT_EQ(holder.handle, nullptr);
  EXPECT_EQ(holder.directory_copy, nullptr);
  EXPECT_EQ(holder.loaded, 1);
  EXPECT_EQ(host_.live_resources(), 0);
  EXPECT_TRUE(host_.live_blocks().empty());
}

TEST_F(ResourceTest, AHolderGoingAwayReleasesWhatItHolds) {
  {
    PluginResource holder;
    ASSERT_EQ(holder.init(), 1);
  }
  EXPECT_EQ(host_.live_resources(), 0);
  EXPECT_TRUE(host_.live_blocks().empty());
}

TEST_F(ResourceTest, EmptyModulePathGivesAnEmptyDirectoryThatInitPassesOn) {
  char saved[MODULE_PATH_CAPACITY];
  // The whole buffer is kept because module_path is shared, and later tests in this process need
  // the real path again.
  std::memcpy(saved, module_path, sizeof saved);
  module_path[0] = '\0';
  {
    HostFilename directory = plugin_directory();
    EXPECT_EQ(path(directory), "");
    PluginResource holder;
    trace_.clear();
    // An empty directory does not stop init(): the load is still requested, with "", and fails in
    // the host.
    EXPECT_EQ(holder.init(), 0);
    const std::vector<host::TraceCall> load = trace_.of<entry::resource_load>();
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0].string(0), "");
  }
  std::memcpy(module_path, saved, sizeof saved);
}

TEST_F(ResourceTest, ModuleWideHolderServesTheModuleLevelLookup) {
  EXPECT_EQ(load_string(0), host_empty_string());
  ASSERT_EQ(module_resource.init(), 1);
  EXPECT_EQ(text(load_string(0)), "Tolvane");
  // loaded stays 1 in this shared holder, so a later init() in the same process would not load
  // again.
  module_resource.release();
  EXPECT_EQ(load_string(0), host_empty_string());
}

}  // namespace

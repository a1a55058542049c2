// Host library lookup. The module keeps the description library for the
// rest of its life once found, so this program starts with that cache empty
// and only its last steps fill it.
#include <string>
#include <vector>

#include "c4d_general.h"
#include "c4d_string.h"
#include "description/Ttolvane.h"
#include "layer_host.h"

namespace {

using Presence = host::DescriptionLibraryConfig::Presence;

class LibraryTest : public layer::LayerTest {
 protected:
  void configure(Presence presence, std::int32_t size = 0xFC,
                 std::vector<std::int32_t> null_entries = {}) {
    host::DescriptionLibraryConfig config;
    config.presence = presence;
    config.size = size;
    config.null_entries = std::move(null_entries);
    host_.set_description_library(config);
    trace_.clear();
  }
  int lookups() { return trace_.count<entry::host_find_plugin>(); }
};

TEST_F(LibraryTest, ASmallTableIsCachedAndServesOnlyUpToItsSize) {
  configure(Presence::installed, 8);
  const LibraryTable* cache = nullptr;
  const LibraryTable* table = find_library(DESCRIPTION_LIBRARY_ID, 8, &cache);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(cache, table);
  EXPECT_EQ(lookups(), 1);
  const host::TraceCall found = trace_.of<entry::host_find_plugin>()[0];
  EXPECT_EQ(found.integer(0), DESCRIPTION_LIBRARY_ID);
  EXPECT_EQ(found.integer(1), PLUGIN_KIND_LIBRARY);

  trace_.clear();
  EXPECT_EQ(find_library(DESCRIPTION_LIBRARY_ID, 112, &cache), nullptr);
  EXPECT_EQ(find_library(DESCRIPTION_LIBRARY_ID, 8, &cache), table);
  EXPECT_TRUE(layer::calls().empty());
}

TEST_F(LibraryTest, ATooSmallTableIsStillCachedForLowerOffsets) {
  configure(Presence::installed, 8);
  const LibraryTable* cache = nullptr;
  EXPECT_EQ(find_library(DESCRIPTION_LIBRARY_ID, 112, &cache), nullptr);
  ASSERT_NE(cache, nullptr);
  trace_.clear();
  EXPECT_EQ(find_library(DESCRIPTION_LIBRARY_ID, 8, &cache), cache);
  EXPECT_TRUE(layer::calls().empty());
}

TEST_F(LibraryTest, WithoutACacheEveryLookupAsksTheHost) {
  configure(Presence::installed);
  EXPECT_NE(find_library(DESCRIPTION_LIBRARY_ID, 112, nullptr), nullptr);
  EXPECT_NE(find_library(DESCRIPTION_LIBRARY_ID, 112, nullptr), nullptr);
  EXPECT_EQ(lookups(), 2);
  EXPECT_EQ(trace_.count<entry::host_plugin_query>(), 2);
}

TEST_F(LibraryTest, AFailedLookupLeavesTheCacheEmpty) {
  for (const Presence presence : {Presence::absent, Presence::query_fails, Presence::null_table}) {
    SCOPED_TRACE(int(presence));
    configure(presence);
    const LibraryTable* cache = nullptr;
    EXPECT_EQ(find_library(DESCRIPTION_LIBRARY_ID, 8, &cache), nullptr);
    EXPECT_EQ(cache, nullptr);
  }
  EXPECT_EQ(find_library(DESCRIPTION_LIBRARY_ID + 1, 8, nullptr), nullptr);
}

// The module-wide cache, in one story: empty while the library cannot be
// had, then kept from the first success on.
TEST_F(LibraryTest, DescriptionLibraryFallbacksAndTheModuleCache) {
  HostDescId* id = host_.make_descid({1005});
  const HostString name("Ttolvane");
  for (const Presence presence : {Presence::absent, Presence::query_fails, Presence::null_table}) {
    SCOPED_TRACE(int(presence));
    configure(presence);
    const LevelRecord* level = descid_level(id, 0);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->id, 0);
    EXPECT_EQ(level->type, 0);
    EXPECT_EQ(level->owner, 0);
    EXPECT_EQ(register_description(Ttolvane, name, nullptr), 0);
    // Nothing was kept: both asked the host.
    EXPECT_EQ(lookups(), 2);
    EXPECT_EQ(trace_.count<description_library_entry::register_description>(), 0);
  }

  // A table whose level entry is missing; the registration entry is there.
  configure(Presence::installed, 0xFC, {0x70});
  const LevelRecord* fallback = descid_level(id, 0);
  EXPECT_EQ(fallback->id, 0);
  EXPECT_EQ(lookups(), 1);
  trace_.clear();
  EXPECT_EQ(descid_level(id, 0), fallback);
  const std::size_t before = host_.descriptions().size();
  register_description(Ttolvane, name, nullptr);
  EXPECT_EQ(host_.descriptions().size(), before + 1);
  EXPECT_EQ(lookups(), 0);
  EXPECT_EQ(trace_.count<entry::host_plugin_query>(), 0);
}

}  // namespace

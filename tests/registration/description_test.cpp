// The general registration routine with what only module code can pass it:
// an empty description, and a resource other than the module's own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneTag.h"
#include "c4d_file.h"
#include "c4d_general.h"
#include "c4d_resource.h"
#include "c4d_string.h"
#include "c4d_tagplugin.h"
#include "layer_host.h"

namespace {

using ::testing::ElementsAre;

class RegistrationTest : public layer::LayerTest {
 protected:
  // The calls that make up a registration, in order.
  std::vector<std::string> registration_calls() {
    std::vector<std::string> kept;
    for (const std::string& name : layer::calls()) {
      if (name.starts_with("bitmap_") ||
          name == description_library_entry::register_description::name ||
          name == entry::host_register_plugin::name)
        kept.push_back(name);
    }
    return kept;
  }
};

TEST_F(RegistrationTest, AnEmptyDescriptionIsNotRegisteredAndTheTagStillIs) {
  constexpr std::int32_t id = 5000001;
  const HostString name("Probe tag");
  const HostString no_description("");
  const HostString icon("tolvane.tif");
  trace_.clear();

  EXPECT_EQ(register_tag_plugin(id, name, 7, tag_allocator<&tag_alloc>, no_description, icon, 3),
            1);

  EXPECT_THAT(registration_calls(),
              ElementsAre(entry::bitmap_alloc::name, entry::bitmap_load::name,
                          entry::host_register_plugin::name, entry::bitmap_free::name));
  const host::Registration* registration = host_.registered(id);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->interface_version, 8500);
  EXPECT_EQ(registration->kind, 10);
  EXPECT_EQ(registration->name, "Probe tag");
  EXPECT_TRUE(registration->icon.has_value());
  const TagRegistrationRecord* record = registration->tag_record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->info, 7);
  EXPECT_EQ(record->level, 3);
  EXPECT_EQ(record->alloc, tag_allocator<&tag_alloc>.entry);
  EXPECT_EQ(host_.live_bitmaps(), 0);
}

TEST_F(RegistrationTest, DescriptionsComeFromTheModulesResourcesUnlessAnotherIsGiven) {
  const HostString description("Ttolvane");
  // The resource the library received, as an address; 0 for null.
  const auto resource_passed = [&]() -> std::optional<std::uintptr_t> {
    const std::vector<host::TraceCall> calls =
        trace_.of<description_library_entry::register_description>();
    if (calls.size() != 1) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(calls[0].address(2));
  };
  const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };

  // Before message 1 the module has no resources: the host gets null.
  trace_.clear();
  EXPECT_EQ(register_module_description(5000002, description, nullptr), 0);
  EXPECT_EQ(resource_passed(), 0u);

  // Once loaded, null stands for the module's own.
  ASSERT_EQ(module_resource.init(), 1);
  trace_.clear();
  EXPECT_EQ(register_module_description(5000003, description, nullptr), 1);
  EXPECT_EQ(resource_passed(), address(module_resource.handle));

  // Another resource goes through as given, though the module has its own.
  HostResource* other = nullptr;
  {
    const HostFilename directory = plugin_directory();
    other = host_entry<entry::resource_load>()(directory.storage());
  }
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other, module_resource.handle);
  trace_.clear();
  EXPECT_EQ(register_module_description(5000004, description, other), 1);
  EXPECT_EQ(resource_passed(), address(other));
  host_entry<entry::resource_free>()(other);
  module_resource.release();
}

}  // namespace

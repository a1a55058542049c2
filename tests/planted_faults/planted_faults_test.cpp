// The table of planted faults: every fault that a check of validate catches
// makes that check fail with the words the table gives, and the module
// without faults passes the same checks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "abi/host_services.h"
#include "host/findings.h"
#include "validate/validate.h"

namespace {

// "name=path,name=path" as CMake lists the modules.
std::map<std::string, std::string> modules_of(const char* listed) {
  std::map<std::string, std::string> out;
  std::stringstream list(listed);
  std::string item;
  while (std::getline(list, item, ',')) {
    const std::size_t eq = item.find('=');
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

nlohmann::json table() {
  std::ifstream in(PLANTED_TABLE);
  return nlohmann::json::parse(in);
}

TEST(PlantedFaults, EachIsCaughtByTheChecksItNames) {
  const auto modules = modules_of(PLANTED_MODULES);
  const nlohmann::json faults = table();
  ASSERT_FALSE(faults.empty());
  for (const nlohmann::json& fault : faults) {
    const std::string name = fault.at("name");
    SCOPED_TRACE(name);
    ASSERT_TRUE(modules.count(name));
    const nlohmann::json& catchers = fault.at("validate");
    if (catchers.empty()) continue;
    tool::ValidateOptions options;
    for (const nlohmann::json& c : catchers) options.only.push_back(c.at("check"));
    const tool::Validation v = tool::validate_module(modules.at(name), options);
    ASSERT_FALSE(v.error) << *v.error;
    for (const nlohmann::json& c : catchers) {
      const std::string check = c.at("check");
      const std::string words = c.at("words");
      const tool::CheckResult* r = v.find(check);
      ASSERT_NE(r, nullptr) << "no check " << check;
      EXPECT_EQ(r->status, tool::CheckStatus::failed) << check << ": " << r->detail;
      EXPECT_NE(r->detail.find(words), std::string::npos) << check << ": " << r->detail;
    }
  }
}

TEST(PlantedFaults, TheModuleWithoutFaultsPassesTheSameChecks) {
  std::map<std::string, bool> checks;
  for (const nlohmann::json& fault : table()) {
    for (const nlohmann::json& c : fault.at("validate")) checks[c.at("check")] = true;
  }
  tool::ValidateOptions options;
  for (const auto& [check, _] : checks) options.only.push_back(check);
  const tool::Validation v = tool::validate_module(TOLVANE_MODULE_FILE, options);
  for (const auto& [check, _] : checks) {
    const tool::CheckResult* r = v.find(check);
    ASSERT_NE(r, nullptr) << check;
    EXPECT_EQ(r->status, tool::CheckStatus::passed) << check << ": " << r->detail;
  }
}

// The module written apart from ours: sound, it passes every check; a fixed
// argument changed, a result variant mishandled, a rounding point moved, a
// call order swapped and a default changed each fail a check, with these
// words. (Its faults for the
// fault-injection checks are rows of the validation tests' table.)
TEST(IndependentModule, ValidateAloneTellsEachFaultFromTheSoundModule) {
  const auto modules = modules_of(INDEPENDENT_MODULES);
  const tool::Validation sound = tool::validate_module(modules.at("none"));
  ASSERT_FALSE(sound.error) << *sound.error;
  for (const tool::CheckResult& c : sound.checks) {
    EXPECT_FALSE(tool::is_failure(c.status)) << c.name << ": " << c.detail;
  }
  struct Case {
    const char* fault;
    const char* check;
    std::string words;
  };
  const Case cases[] = {
      {"fixed_argument", "strict.contract",
       host::named<entry::document_get_data>(" with second argument 1, not 0")},
      {"result_variant", "strict.bitmap_load_failures",
       "when " + host::named<entry::bitmap_load>(" answers 2")},
      {"rounding_point", "tag.frames", "the pose was not put back"},
      {"call_order", "scene.world_kept", "the world matrix moved by"},
      {"default", "scene.world_kept", "the world matrix moved by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    tool::ValidateOptions options;
    options.only = {c.check};
    const tool::Validation v = tool::validate_module(modules.at(c.fault), options);
    const tool::CheckResult* r = v.find(c.check);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, tool::CheckStatus::failed) << r->detail;
    EXPECT_NE(r->detail.find(c.words), std::string::npos) << r->detail;
  }
}

}  // namespace

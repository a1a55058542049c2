// The table of planted faults: every fault that a check of validate catches
// makes that check fail with the words the table gives, and the module
// without faults passes the same checks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "validate.h"

namespace {

// "name=path,name=path" as CMake lists the planted modules.
std::map<std::string, std::string> planted_modules() {
  std::map<std::string, std::string> out;
  std::stringstream list(PLANTED_MODULES);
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
  const auto modules = planted_modules();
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

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>

#include "host/module.h"

namespace {

using host::Host;
using host::Session;

// Messages of the fixture module that each commit one fault.
constexpr std::int32_t call_unused_slot = 100;
constexpr std::int32_t leak_string = 101;
constexpr std::int32_t leak_block = 102;
constexpr std::int32_t free_string_twice = 103;

bool printed(const Host& h, const std::string& line) {
  return std::find(h.console().begin(), h.console().end(), line) != h.console().end();
}

TEST(Lifecycle, DrivesAModuleFromLoadToEnd) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  host::Result<void> opened = s.open();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(s.message(0), 1);
  EXPECT_EQ(s.message(99), -1);
  EXPECT_EQ(s.start(), 1);
  EXPECT_EQ(s.call(5, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(s.end(), 1);
  EXPECT_EQ(h.console(), (std::vector<std::string>{"load 1", "start"}));
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Lifecycle, AReloadStartsWithFreshModuleState) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(s.open());
  s.load();
  s.load();  // nested: the module counts
  EXPECT_TRUE(printed(h, "load 2"));
  s.close();
  ASSERT_TRUE(s.open());
  s.load();
  EXPECT_EQ(h.console().back(), "load 1");

  // A second mapping while the first is still open is a mapping of its own.
  Session other(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(other.open());
  other.load();
  EXPECT_EQ(h.console().back(), "load 1");
}

TEST(Lifecycle, ATrapInTheModuleStopsTheRun) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(s.open());
  s.load();
  EXPECT_EQ(s.message(call_unused_slot), std::nullopt);
  EXPECT_TRUE(h.stopped());
  EXPECT_EQ(h.stop_message(), "trap: general services slot 77 (+0x134)");
  EXPECT_FALSE(printed(h, "after the trap"));
  EXPECT_EQ(s.end(), 1);  // the host can still end the module
}

TEST(Lifecycle, EndChecksComeAfterTheBalancingEnd) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(s.open());
  s.load();
  s.load();
  s.message(leak_string);
  s.message(leak_block);
  s.message(free_string_twice);
  EXPECT_TRUE(h.findings().contains("string destroyed twice (" +
                                    std::string(entry::string_free::name) + ")"));
  s.end();
  EXPECT_FALSE(h.findings().contains("alive at the end"));
  s.end();
  EXPECT_TRUE(h.findings().contains("1 string alive at the end"));
  EXPECT_TRUE(h.findings().contains("memory block not given back: 12 bytes from fixture:7"));
}

TEST(Lifecycle, AMissingModuleFileIsOneClearError) {
  Host h;
  Session s(h, std::string(SIMULATED_HOST_FIXTURE) + ".missing");
  host::Result<void> opened = s.open();
  ASSERT_FALSE(opened);
  const std::string error = opened.error().text();
  EXPECT_NE(error.find(".missing: no such module file"), std::string::npos) << error;
  EXPECT_EQ(s.load(), std::nullopt);
}

}  // namespace

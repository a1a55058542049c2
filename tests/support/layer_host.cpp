/*
 * Creates one host before the first test, loads the linked module into it, and ends the module
 * after the last test. bench() is valid only between those two points, which covers the references
 * each fixture object takes from it. Each case records its own trace and is measured against the
 * findings count at its start.
 */
#include "layer_host.h"

#include <memory>

#include "c4d_main.h"

namespace layer {
namespace {

std::unique_ptr<host::Host> the_host;

class BenchEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    the_host = std::make_unique<host::Host>();
    auto* table = const_cast<HostServices*>(the_host->services());
    ASSERT_EQ(c4d_main(ACTION_LOAD, table, nullptr, const_cast<char*>(TOLVANE_MODULE_FILE)),
              RESULT_OK);
  }
  void TearDown() override {
    EXPECT_EQ(c4d_main(ACTION_END, nullptr, nullptr, nullptr), RESULT_OK);
    the_host->check_end();
    EXPECT_TRUE(the_host->findings().empty()) << the_host->findings().report();
    the_host.reset();
  }
};

}  // namespace

host::Host& bench() { return *the_host; }

std::vector<std::string> calls() { return bench().trace().names(); }

namespace {
// Repeats of a finding raise its count instead of adding a line.
int finding_count() {
  int count = 0;
  // One finding seen twice and another seen once sum to 3, so a repeat during a case is noticed
  // although the list does not grow.
  for (const host::Finding& f : bench().findings().all()) count += f.count;
  return count;
}
}  // namespace

void LayerTest::SetUp() {
  trace_.clear();
  trace_.start();
  findings_before_ = finding_count();
}

void LayerTest::TearDown() {
  trace_.stop();
  const host::LiveValues live = host_.live_values();
  EXPECT_EQ(live.strings, 0);
  EXPECT_EQ(live.filenames, 0);
  EXPECT_EQ(live.containers, 0);
  EXPECT_EQ(finding_count(), findings_before_) << host_.findings().report();
}

}  // namespace layer

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new layer::BenchEnvironment);
  return RUN_ALL_TESTS();
}

// One bench host for the whole test program, installed into the linked
// module code with its own load action, and a fixture that checks after
// every case that the module left nothing behind.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace layer {

host::Host& bench();

// The names of the host calls recorded since the case began.
std::vector<std::string> calls();

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // No value object of the module alive, no new finding of the host.
  void TearDown() override;

  host::Host& host_ = bench();
  host::Trace& trace_ = bench().trace();

 private:
  int findings_before_ = 0;
};

}  // namespace layer

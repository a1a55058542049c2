// The frame number of a time, and the truncation of a real value to a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "c4d_tools.h"

namespace {

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(FrameTime, DefaultIsTimeZero) {
  const FrameTime t;
  EXPECT_EQ(t.numerator, 0.0f);
  EXPECT_EQ(t.denominator, 1.0f);
  EXPECT_EQ(frame_of_time(t, 25.0f), 0);
}

struct FrameCase {
  float numerator;
  float denominator;
  float fps;
  std::int32_t frame;
};

TEST(FrameOfTime, Table) {
  const FrameCase cases[] = {
      // The product is rounded to 32 bits before the floor: 6.99999988 -> 7.
      {0.7f, 1.0f, 10.0f, 7},
      {1.0f, 3.0f, 25.0f, 8},
      // Truncated toward zero after the division, not floored.
      {-1.0f, 3.0f, 25.0f, -8},
      {-0.5f, 1.0f, 25.0f, -13},
      // The denominator is floored before dividing.
      {1.0f, 2.9f, 30.0f, 15},
      // A denominator that floors to 0 gives frame 0 at any rate.
      {2.5f, 0.5f, 25.0f, 0},
      {2.5f, 0.0f, 30.0f, 0},
      {2.5f, 0.999f, 1e6f, 0},
      {30.0f, 1.0f, 0.0f, 0},
      {1.0f, 1.0f, 30.0f, 30},
      {1.0f, -2.0f, 30.0f, -15},
      // The whole frame is floored from the product: 12.5 -> 12.
      {0.5f, 1.0f, 25.0f, 12},
      // Beyond the 32-bit range the frame saturates; NaN gives 0.
      {1e30f, 1.0f, 30.0f, int32_max},
      {-1e30f, 1.0f, 30.0f, int32_min},
      {infinity, 1.0f, 30.0f, int32_max},
      {infinity, infinity, 30.0f, 0},
      {quiet_nan, 1.0f, 30.0f, 0},
      {1.0f, quiet_nan, 30.0f, 0},
      {1.0f, infinity, 30.0f, 0},
  };
  for (const FrameCase& c : cases) {
    EXPECT_EQ(frame_of_time({c.numerator, c.denominator}, c.fps), c.frame)
        << "time (" << c.numerator << ", " << c.denominator << ") at " << c.fps << " fps";
  }
}

struct WholeCase {
  double value;
  std::int32_t frame;
  bool in_range;
};

TEST(WholeFrame, TruncatesTowardZeroAndFlagsWhatDoesNotFit) {
  const WholeCase cases[] = {
      {30.9, 30, true},
      {-0.9, 0, true},
      {-30.9, -30, true},
      {2147483647.9, int32_max, true},
      {-2147483648.9, int32_min, true},
      {2147483648.0, int32_max, false},
      {-2147483649.0, int32_min, false},
      {1e300, int32_max, false},
      {-std::numeric_limits<double>::infinity(), int32_min, false},
      {std::numeric_limits<double>::quiet_NaN(), 0, false},
  };
  for (const WholeCase& c : cases) {
    const WholeFrame got = whole_frame(c.value);
    EXPECT_EQ(got.frame, c.frame) << c.value;
    EXPECT_EQ(got.in_range, c.in_range) << c.value;
  }
}

}  // namespace

/*
 * Checks the exact bytes a progress line writes, under a clock moved by hand. Each test declares
 * its Fixture before the Progress that writes into it. Moving now between updates decides whether
 * a draw is due.
 */
#include "run/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A progress line on a stream with a clock the test moves.
struct Fixture {
  std::ostringstream out;
  double now = 100.0;
  tool::ProgressOutput output(bool terminal) {
    // The lambda reads now through this fixture's address, so the fixture must stay in place and
    // outlive the Progress.
    return {&out, terminal, [this] { return now; }};
  }
};

TEST(Progress, QuietForTheFirstSecondThenDrawnAndCleared) {
  Fixture f;
  {
    tool::Progress p("frames", 90, f.output(true));
    f.now += 0.5;
    p.update(10);
    EXPECT_EQ(f.out.str(), "");
    f.now += 0.6;
    p.update(45);
    EXPECT_EQ(f.out.str(), "\rframes 45/90 (50%)");
    f.now += 0.05;  // too soon to redraw
    p.update(46);
    EXPECT_EQ(f.out.str(), "\rframes 45/90 (50%)");
    f.now += 0.1;
    p.update(9);  // a shorter line blanks the rest of the longer one
    EXPECT_EQ(f.out.str(), "\rframes 45/90 (50%)\rframes 9/90 (10%) ");
    // Emptied so that only what leaving the scope writes is compared below.
    f.out.str("");
  }
  // "frames 45/90 (50%)" is 18 columns wide, and the 17-column redraw was padded to match.
  EXPECT_EQ(f.out.str(), "\r" + std::string(18, ' ') + "\r");
}

TEST(Progress, SilentWhenNotATerminalOrShort) {
  Fixture f;
  {
    tool::Progress p("frames", 10, f.output(false));
    f.now += 5;
    p.update(5);
    p.finish();
  }
  {
    tool::Progress p("frames", 10, f.output(true));
    p.update(10);
  }
  EXPECT_EQ(f.out.str(), "");
}

TEST(Progress, NothingAfterFinish) {
  Fixture f;
  tool::Progress p("frames", 0, f.output(true));
  f.now += 2;
  p.update(0);
  EXPECT_EQ(f.out.str(), "\rframes 0/0 (0%)");
  p.finish();
  const std::string cleared = f.out.str();
  f.now += 2;
  p.update(1);
  p.finish();
  EXPECT_EQ(f.out.str(), cleared);
}

}  // namespace

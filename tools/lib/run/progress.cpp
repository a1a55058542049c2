/*
 * Draws a single status line in place: a carriage return moves the cursor back and the new text
 * covers the old. The constructor takes the start time, `update` decides whether enough time has
 * passed to draw, and `finish`, also run by the destructor, wipes the line. `shown_width_` links
 * the two, as both must cover the widest text drawn so far.
 */
#include "run/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tool {
namespace {

constexpr double quiet_seconds = 1.0;
constexpr double redraw_seconds = 0.1;

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace {
// -1 means nothing was passed and the stream itself is asked; 0 or 1 overrides that answer.
std::atomic<int> passed_error_terminal{-1};
}  // namespace

void set_standard_error_terminal(bool terminal) { passed_error_terminal = terminal ? 1 : 0; }

ProgressOutput standard_error_output() {
#ifdef _WIN32
  bool terminal = _isatty(_fileno(stderr)) != 0;
#else
  bool terminal = isatty(fileno(stderr)) != 0;
#endif
  // In a command's child the bench's standard error is the parent's.
  if (const int passed = passed_error_terminal.load(); passed >= 0) terminal = passed == 1;
  return {&std::cerr, terminal, steady_seconds};
}

Progress::Progress(std::string label, std::int64_t total, ProgressOutput output)
    : label_(std::move(label)), total_(total), output_(std::move(output)) {
  if (!output_.stream) output_.stream = &std::cerr;
  if (!output_.seconds) output_.seconds = steady_seconds;
  start_ = output_.seconds();
}

Progress::~Progress() { finish(); }

void Progress::update(std::int64_t done) {
  if (finished_ || !output_.terminal) return;
  const double now = output_.seconds();
  if (now - start_ <= quiet_seconds) return;
  // `last_draw_` stays at -1 until the first draw, which therefore is not held back.
  if (last_draw_ >= 0.0 && now - last_draw_ < redraw_seconds) return;
  last_draw_ = now;
  // A total of zero would divide by zero, so it shows 0%.
  const int percent = total_ > 0 ? static_cast<int>(done * 100 / total_) : 0;
  std::string line = label_ + " " + std::to_string(done) + "/" + std::to_string(total_) + " (" +
                     std::to_string(percent) + "%)";
  // Blank out what is left of a longer previous line.
  const std::size_t width = line.size();
  if (width < shown_width_) line += std::string(shown_width_ - width, ' ');
  shown_width_ = std::max(shown_width_, width);
  *output_.stream << '\r' << line << std::flush;
}

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  // Zero means no line was drawn, so a short run writes nothing at all.
  if (shown_width_ > 0)
    *output_.stream << '\r' << std::string(shown_width_, ' ') << '\r' << std::flush;
}

}  // namespace tool

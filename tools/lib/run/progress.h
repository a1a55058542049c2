// A progress line for long runs: shown on a terminal once a run has taken
// more than a second, redrawn at most ten times a second, and cleared when
// the run ends. Nothing is written when the output is not a terminal, so
// logs and pipes stay clean.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace tool {

struct ProgressOutput {
  std::ostream* stream = nullptr;  // default: std::cerr
  bool terminal = false;
  std::function<double()> seconds;  // a monotonic clock; default: steady_clock
};

// stderr, as a terminal when it is one.
ProgressOutput standard_error_output();
// Whether stderr is a terminal, said by a command's child process whose
// std::cerr writes to its parent's standard error.
void set_standard_error_terminal(bool terminal);

class Progress {
 public:
  Progress(std::string label, std::int64_t total, ProgressOutput output = standard_error_output());
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of `total` steps are finished.
  void update(std::int64_t done);
  // Clears the line if one is shown; later updates show nothing.
  void finish();

 private:
  std::string label_;
  std::int64_t total_;
  ProgressOutput output_;
  double start_;
  double last_draw_ = -1.0;
  std::size_t shown_width_ = 0;
  bool finished_ = false;
};

}  // namespace tool

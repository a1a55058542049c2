// One soak walk in this process, without the child processes of the
// command: the cost of a step on its own. Prints the steps, the time and
// the steps per second; under callgrind the instructions of the whole
// program over the steps are the instructions a step.
//
//     bench_soak_walk [STEPS [SEED [MODULE]]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "soak/soak.h"

int main(int argc, char** argv) {
  tool::SoakSettings settings;
  settings.module = TOLVANE_MODULE_FILE;
  settings.steps = 20000;
  if (argc > 1) settings.steps = std::strtoll(argv[1], nullptr, 10);
  if (argc > 2) settings.seed = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) settings.module = argv[3];
  if (settings.steps <= 0) {
    std::fprintf(stderr, "bench_soak_walk: the steps must be a whole number above 0\n");
    return 2;
  }
  // A finding's scene goes where the program runs from.
  const auto started = std::chrono::steady_clock::now();
  const tool::SoakResult result = tool::run_soak(settings);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result.error) {
    std::fprintf(stderr, "bench_soak_walk: %s\n", result.error->c_str());
    return 2;
  }
  const tool::SoakCounters& c = result.counters;
  std::printf("seed %llu: %lld steps in %lld rounds, %.3f s, %.0f steps per second\n",
              static_cast<unsigned long long>(settings.seed), static_cast<long long>(c.steps),
              static_cast<long long>(c.rounds), seconds, double(c.steps) / seconds);
  if (result.failure) {
    std::printf("finding: %s\n", result.failure->finding.c_str());
    return 1;
  }
  return 0;
}

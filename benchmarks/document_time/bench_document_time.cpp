// The cost of choosing the document's time for a frame, per frame, and the
// share of frames whose pair reads back as the frame itself, over sets of
// frames where the choice takes different paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/document_time.h"

namespace {

struct FrameSet {
  const char* name;
  std::int64_t first;
  std::int64_t last;
};

// Small frames take the exact pair; up to 2^24 nearly every frame does;
// above 2^25 most take the search over numerators; just below a power of
// two that search cannot succeed and the one over denominators, then the
// walk toward zero, take over; the last 127 frames of the range lie in a
// gap no pair can carry, known without a search.
const FrameSet frame_sets[] = {
    {"small", 0, 1000000},
    {"below_2^24", 1 << 23, (1 << 24) - 1},
    {"above_2^25", std::int64_t{1} << 25, 2147483647},
    {"just_below_2^31", 2147483000, 2147483520},
    {"last_127", 2147483647 - 126, 2147483647},
};

std::vector<std::int32_t> frames_of(const FrameSet& set) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> pick(set.first, set.last);
  std::vector<std::int32_t> frames(4096);
  for (std::int32_t& f : frames) f = static_cast<std::int32_t>(pick(random));
  return frames;
}

void choose(benchmark::State& state, const FrameSet& set, std::int32_t fps) {
  const std::vector<std::int32_t> frames = frames_of(set);
  std::size_t i = 0;
  std::int64_t carried = 0, chosen = 0;
  for (auto _ : state) {
    const std::int32_t frame = frames[i++ % frames.size()];
    const host::FrameHandover h = host::document_time_of_frame(frame, fps);
    benchmark::DoNotOptimize(h);
    carried += h.frame_read == frame;
    ++chosen;
  }
  state.counters["carried"] = static_cast<double>(carried) / static_cast<double>(chosen);
}

}  // namespace

int main(int argc, char** argv) {
  for (const FrameSet& set : frame_sets) {
    for (const std::int32_t fps : {24, 25, 30, 1000, 16777217}) {
      const std::string name = std::string("document_time/") + set.name + "/" + std::to_string(fps);
      benchmark::RegisterBenchmark(name.c_str(), choose, set, fps)->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

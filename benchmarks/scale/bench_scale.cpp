// How the bench grows with the scene: evaluation passes of the real module
// at 1k to 1M tags, and `tolvane-bench run` of a generated scene at 1k to
// 100k objects. The summary at the end prints, per case, the processor and
// the elapsed time per tag (per object for run), the host's heap per tag,
// the heap added per pass, and the process's peak address space; then, per
// kind, the processor time per item at the largest size over the smallest.
//
// Pass kinds, each on N tagged objects in one document:
//   steady        every object already sits under its target: the tag only
//                 reads its parameters and the parent
//   first/shared  every object is re-parented: the tags' target alternates
//                 between two shared objects, so each pass moves all N
//   first/each    every object is re-parented under its own target: the
//                 target of object i alternates between T(i) and T(i+1)
//   floor         no host and no module: the least a steady pass can cost,
//                 the same 17 calls per tag (the evaluation entry and the 16
//                 services a steady evaluation makes) through tables of
//                 function pointers, each checking its handles against the
//                 bounds of flat arrays and reading what it is asked for
// A case runs a fixed number of passes on one scene; `soak` runs 100
// steady passes at 1M tags.
//
//   bench_scale                                 every case
//   bench_scale --benchmark_filter='steady|run' some of them
//   bench_scale --smoke                         1k tags, a few passes each
//   bench_scale --module=FILE                   another module file
//   bench_scale --passes=N                      N passes per case, e.g. under callgrind
//
// Under callgrind with --collect-atstart=no, only the passes are counted:
// each pass turns collection on and off. scripts/steady_pass_instructions.sh
// divides the counts by the evaluations and parts the module's from the host's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "description/Ttolvane.h"
#include "host/host.h"
#include "host/module.h"
#include "host/scene.h"
#include "steady_floor.h"

extern char** environ;

namespace {

constexpr std::int32_t TAG_ID = Ttolvane;

bool smoke = false;
std::int64_t fixed_passes = 0;  // --passes: the passes of every case, when not 0
std::string module_file = TOLVANE_MODULE_FILE;
bool skipped = false;  // some case could not run

void fail(benchmark::State& state, const std::string& why) {
  skipped = true;
  state.SkipWithError(why.c_str());
}

// Bytes the heap holds for the program now.
double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks) + double(m.hblkhd);
}

// A field of /proc/self/status in kB ("VmPeak", "VmHWM"), or 0.
double status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  }
  return 0;
}

// Processor time of this thread: on a shared machine the elapsed time
// also counts other programs' turns.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

enum class Kind { steady, first_shared, first_each };

// One Host with the module started and a document of `tags` tagged
// objects and their targets.
class World {
 public:
  World(Kind kind, std::int64_t tags) : kind_(kind) {
    if (auto opened = session_.open(); !opened) throw std::runtime_error(opened.error().text());
    if (session_.load() != 1 || session_.message(1) != 1 || session_.start() != 1)
      throw std::runtime_error("the module did not start: " + host_.findings().report());
    doc_ = scene_.new_document();
    const std::int64_t targets = kind == Kind::first_each ? tags : 2;
    for (std::int64_t i = 0; i < targets; ++i) {
      targets_.push_back(scene_.new_object(doc_, "target " + std::to_string(i)));
      Matrix m = host::identity_matrix();
      m.off = Vector{float(i % 1000), float(i / 1000), 0.0f};
      scene_.set_local_matrix(targets_.back(), m);
    }
    for (std::int64_t i = 0; i < tags; ++i) {
      HostObject* o = scene_.new_object(doc_, "object " + std::to_string(i));
      Matrix m = host::identity_matrix();
      m.off = Vector{float(i % 1000), 0.0f, float(i / 1000)};
      scene_.set_local_matrix(o, m);
      objects_.push_back(o);
      placements_.push_back(m);
      tags_.push_back(scene_.new_tag(o, TAG_ID));
    }
    // Every case starts settled: each object under its first target.
    aim(0);
    pass();
  }
  ~World() { session_.end(); }

  std::int64_t size() const { return std::int64_t(tags_.size()); }

  // Points every tag at its target of round `round`.
  void aim(std::int64_t round) {
    round_ = round;
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      scene_.parameters(tags_[i]).set_link(PARAM_TARGET, reinterpret_cast<HostNode*>(target(i)));
    }
  }

  void pass() { outcome_ = scene_.evaluate(doc_); }

  // The first of these that went wrong, or empty: the pass stopped, the
  // host found a fault, an object is not under its target or did not keep
  // its world placement.
  std::string fault() const {
    if (outcome_.stopped) return "the pass stopped: " + outcome_.message;
    if (!host_.findings().empty()) return host_.findings().report();
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      if (scene_.parent(objects_[i]) != target(i))
        return "object " + std::to_string(i) + " was not moved";
      if (host::relative_difference(scene_.world_matrix(objects_[i]), placements_[i]) > 1e-4)
        return "the world placement of object " + std::to_string(i) + " was not kept";
    }
    return {};
  }

 private:
  HostObject* target(std::size_t i) const {
    if (kind_ == Kind::first_each) return targets_[(i + std::size_t(round_ % 2)) % targets_.size()];
    return targets_[std::size_t(round_ % 2)];
  }

  Kind kind_;
  host::Host host_;
  host::Session session_{host_, module_file};
  host::Scene& scene_ = host_.scene();
  HostDocument* doc_ = nullptr;
  std::vector<HostObject*> targets_, objects_;
  std::vector<Matrix> placements_;  // each object's world placement, kept by every move
  std::vector<HostNode*> tags_;
  std::int64_t round_ = 0;
  host::Outcome outcome_;
};

// What the summary prints for one case.
struct Figures {
  double cpu_ns = 0;          // processor time per tag, or per object for run
  double wall_ns = 0;         // elapsed time, the same way
  double bytes_per_item = 0;  // the host's heap (for run: the child's peak RSS)
  double bytes_per_pass = 0;  // heap added per pass
  double peak_mb = 0;         // peak address space
};
std::map<std::string, Figures> figures;

void record(benchmark::State& state, const std::string& name, const Figures& f) {
  state.counters["cpu_ns_per_item"] = f.cpu_ns;
  state.counters["wall_ns_per_item"] = f.wall_ns;
  state.counters["bytes_per_item"] = f.bytes_per_item;
  state.counters["bytes_per_pass"] = f.bytes_per_pass;
  state.counters["peak_MB"] = f.peak_mb;
  figures[name + "/" + std::to_string(state.range(0))] = f;
}

// The figures of `state.iterations()` passes over `state.range(0)` tags.
void record_passes(benchmark::State& state, const std::string& name, double seconds,
                   double cpu_seconds, double heap_before, double heap_built) {
  const std::int64_t n = state.range(0);
  const double heap_after = heap_in_use();
  Figures f;
  f.wall_ns = seconds * 1e9 / double(state.iterations()) / double(n);
  f.cpu_ns = cpu_seconds * 1e9 / double(state.iterations()) / double(n);
  f.bytes_per_item = (heap_built - heap_before) / double(n);
  f.bytes_per_pass = (heap_after - heap_built) / double(state.iterations());
  f.peak_mb = status_kb("VmPeak") / 1024.0;
  state.SetItemsProcessed(state.iterations() * n);
  record(state, name, f);
}

void passes(benchmark::State& state, Kind kind, std::string name) {
  const std::int64_t n = state.range(0);
  const double heap_before = heap_in_use();
  std::unique_ptr<World> world;
  try {
    world = std::make_unique<World>(kind, n);
  } catch (const std::exception& e) {
    fail(state, e.what());
    return;
  }
  const double heap_built = heap_in_use();
  std::int64_t round = 0;
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    if (kind != Kind::steady) {
      state.PauseTiming();
      world->aim(++round);
      state.ResumeTiming();
    }
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    CALLGRIND_TOGGLE_COLLECT;
    world->pass();
    CALLGRIND_TOGGLE_COLLECT;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += cpu_now() - cpu_start;
  }
  const std::string fault = world->fault();
  if (!fault.empty()) {
    fail(state, fault);
    return;
  }
  record_passes(state, name, seconds, cpu_seconds, heap_before, heap_built);
}

// The floor of the steady pass, timed and counted as the passes are.
void floor_passes(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const double heap_before = heap_in_use();
  steady_floor::Pass floor(n);
  const double heap_built = heap_in_use();
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    CALLGRIND_TOGGLE_COLLECT;
    floor.run();
    CALLGRIND_TOGGLE_COLLECT;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds += cpu_now() - cpu_start;
  }
  const std::string fault = floor.fault();
  if (!fault.empty()) {
    fail(state, fault);
    return;
  }
  record_passes(state, "passes/floor", seconds, cpu_seconds, heap_before, heap_built);
}

// A scene of `n` objects: an animated carrier and n - 1 boxes whose tags
// take the carrier as their target from the first frame, played over 10
// frames. With `events`, one event for each box, a third of the boxes each:
// its capture button pressed at frame 2, a user's move to the top level at
// frame 4 (the tag takes it back in the same frame's pass), its deletion at
// frame 6.
std::string generated_scene(std::int64_t n, bool events) {
  std::string s =
      "{\"fps\": 30, \"frames\": [0, 9], \"objects\": [\n"
      "{\"name\": \"carrier\", \"keys\": [{\"frame\": 0, \"position\": [0, 0, 0]},"
      " {\"frame\": 9, \"position\": [90, 10, 0], \"rotation\": [90, 0, 0]}]}";
  for (std::int64_t i = 1; i < n; ++i) {
    s += ",\n{\"name\": \"box " + std::to_string(i) + "\", \"position\": [" +
         std::to_string(i % 1000) + ", 0, " + std::to_string(i / 1000) + "]}";
  }
  s += "],\n\"tags\": [";
  for (std::int64_t i = 1; i < n; ++i) {
    s += std::string(i > 1 ? ",\n" : "\n") + "{\"object\": \"box " + std::to_string(i) +
         "\", \"parameters\": {\"PARAM_TARGET\": \"carrier\"}}";
  }
  s += "]";
  if (events) {
    const char* kinds[] = {
        "\"frame\": 2, \"kind\": \"press_button\", \"button\": \"PARAM_CAPTURE_POSE\", \"tag\"",
        "\"frame\": 4, \"kind\": \"reparent\", \"parent\": null, \"object\"",
        "\"frame\": 6, \"kind\": \"delete_object\", \"object\""};
    s += ",\n\"events\": [";
    bool first = true;
    for (std::int64_t k = 0; k < 3; ++k) {
      for (std::int64_t i = 1; i < n; ++i) {
        if (i % 3 != k) continue;
        s +=
            std::string(first ? "\n{" : ",\n{") + kinds[k] + ": \"box " + std::to_string(i) + "\"}";
        first = false;
      }
    }
    s += "]";
  }
  return s + "}\n";
}

// `tolvane-bench run SCENE` as a child process, its output discarded.
void run_program(benchmark::State& state, bool events) {
  const std::int64_t n = state.range(0);
  char dir_template[] = "/tmp/bench_scale.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) {
    fail(state, "no temporary folder");
    return;
  }
  const std::string scene = std::string(dir) + "/scene.json";
  const std::string errors = std::string(dir) + "/stderr";
  std::ofstream(scene) << generated_scene(n, events);
  double seconds = 0, cpu_seconds = 0;
  long peak_kb = 0;
  std::string fault;
  for (auto _ : state) {
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = TOLVANE_BENCH_PROGRAM;
    std::string command = "run";
    std::vector<char*> args{program.data(), command.data(), const_cast<char*>(scene.c_str()),
                            nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    int status = 0;
    struct rusage usage {};
    const int spawned = posix_spawn(&child, program.c_str(), &io, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&io);
    if (spawned != 0 || wait4(child, &status, 0, &usage) != child) {
      fault = "cannot start " + program;
      break;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    cpu_seconds += seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    peak_kb = std::max(peak_kb, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream in(errors);
      std::string line;
      std::getline(in, line);
      fault = "run ended with status " + std::to_string(status) + ": " + line;
      break;
    }
  }
  std::remove(scene.c_str());
  std::remove(errors.c_str());
  rmdir(dir);
  if (!fault.empty()) {
    fail(state, fault);
    return;
  }
  Figures f;
  f.wall_ns = seconds * 1e9 / double(state.iterations()) / double(n);
  f.cpu_ns = cpu_seconds * 1e9 / double(state.iterations()) / double(n);
  f.bytes_per_item = double(peak_kb) * 1024.0 / double(n);
  f.peak_mb = double(peak_kb) / 1024.0;
  record(state, events ? "run/events" : "run", f);
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (figures.empty()) return;
    std::printf("\n%-28s %12s %12s %14s %14s %10s\n", "case", "cpu ns/item", "wall ns/item",
                "bytes/item", "bytes/pass", "peak MB");
    for (const auto& [name, f] : figures) {
      std::printf("%-28s %12.1f %12.1f %14.1f %14.2f %10.1f\n", name.c_str(), f.cpu_ns, f.wall_ns,
                  f.bytes_per_item, f.bytes_per_pass, f.peak_mb);
    }
    std::printf(
        "(item: a tag for passes, an object for run; bytes/item: the host's heap per tag, for "
        "run the child's peak resident memory per object; peak MB: address space, for run "
        "resident)\n");
    print_ratios();
  }

 private:
  // Each kind's time per item at its largest size over its smallest.
  static void print_ratios() {
    std::map<std::string, std::pair<double, double>> ends;  // kind -> (smallest, largest)
    std::map<std::string, std::pair<long, long>> sizes;
    for (const auto& [name, f] : figures) {
      const std::string kind = name.substr(0, name.rfind('/'));
      const long size = std::atol(name.c_str() + name.rfind('/') + 1);
      auto [it, fresh] = sizes.try_emplace(kind, size, size);
      auto& e = ends[kind];
      if (fresh || size <= it->second.first) it->second.first = size, e.first = f.cpu_ns;
      if (fresh || size >= it->second.second) it->second.second = size, e.second = f.cpu_ns;
    }
    for (const auto& [kind, e] : ends) {
      const auto& s = sizes[kind];
      if (s.first == s.second) continue;
      std::printf("%-20s cpu time per item at %ld over %ld: %.2f\n", kind.c_str(), s.second,
                  s.first, e.second / e.first);
    }
  }
};

// About two million evaluations per case, at least 10 passes.
std::int64_t pass_count(std::int64_t tags) {
  if (fixed_passes) return fixed_passes;
  return smoke ? 3 : std::max<std::int64_t>(10, 2000000 / tags);
}

void register_all() {
  // The runs first: a child's peak resident memory counts the parent's at
  // the start, which is smallest before the passes have built their scenes.
  for (std::int64_t n :
       smoke ? std::vector<std::int64_t>{1000} : std::vector<std::int64_t>{1000, 10000, 100000}) {
    for (bool events : {false, true}) {
      benchmark::RegisterBenchmark(events ? "run/events" : "run", run_program, events)
          ->Arg(n)
          ->Iterations(smoke ? 1 : 3)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  const std::vector<std::int64_t> sizes =
      smoke ? std::vector<std::int64_t>{1000}
            : std::vector<std::int64_t>{1000, 10000, 100000, 1000000};
  const struct {
    const char* name;
    Kind kind;
  } kinds[] = {{"steady", Kind::steady},
               {"first/shared", Kind::first_shared},
               {"first/each", Kind::first_each}};
  for (const auto& k : kinds) {
    for (std::int64_t n : sizes) {
      const std::string name = std::string("passes/") + k.name;
      benchmark::RegisterBenchmark(name.c_str(), passes, k.kind, name)
          ->Arg(n)
          ->Iterations(pass_count(n))
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (std::int64_t n : sizes) {
    benchmark::RegisterBenchmark("passes/floor", floor_passes)
        ->Arg(n)
        ->Iterations(pass_count(n))
        ->Unit(benchmark::kMillisecond);
  }
  if (!smoke) {
    benchmark::RegisterBenchmark("soak/steady", passes, Kind::steady, std::string("soak/steady"))
        ->Arg(1000000)
        ->Iterations(100)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg.rfind("--passes=", 0) == 0) {
      fixed_passes = std::max<std::int64_t>(1, std::atoll(arg.c_str() + 9));
    } else if (arg.rfind("--module=", 0) == 0) {
      module_file = arg.substr(9);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A case that could not run (a fault, a failed child) is an error of the
  // whole program, so a smoke run fails.
  return skipped ? 1 : 0;
}

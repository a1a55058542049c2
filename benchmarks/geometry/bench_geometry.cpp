// hpb_to_matrix and matrix_to_hpb beside Eigen and glm, on the same angles,
// each library in double precision (the precision ours computes in) and on
// its own types, in two input sets: "spread" and "near_singular". Beside
// them, "calls" times only the standard library calls that ours makes
// (sin, cos, asin, atan, acos) on the very arguments it gives them, made as
// the module makes them (library_calls.cpp is module code): the floor any
// conversion that rounds as ours does must pay. Every benchmark
// converts a fixed set of inputs; the summary at the end gives the least
// processor time per call over the repetitions and the ratios to the faster
// of the two peers. The machine's load only ever adds time, and the medians
// of 9 repetitions moved by a fifth with it; the least of many short
// interleaved repetitions is what each conversion costs undisturbed.
//
//   bench_geometry                      30 interleaved repetitions of 0.05 s, least
//   bench_geometry --benchmark_repetitions=40 --benchmark_filter=to_hpb
//   bench_geometry --benchmark_color=false > figures.txt
#define GLM_ENABLE_EXPERIMENTAL
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <glm/glm.hpp>
#include <glm/gtx/euler_angles.hpp>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "c4d_tools.h"
#include "library_calls.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 2 * pi;
constexpr double half_pi = pi / 2;
constexpr int calls_per_iteration = 1024;  // conversions per benchmark iteration

struct Triple {
  float h, p, b;
};

// The arguments as matrix_to_hpb computes them, rounding where it rounds.
HpbCalls hpb_calls(const Matrix& m) {
  const double x3 = m.v3.x, z3 = m.v3.z;
  const double len_xz = float(std::sqrt(x3 * x3 + z3 * z3));
  const double x1 = m.v1.x, y1 = m.v1.y, z1 = m.v1.z;
  const double len1 = std::sqrt(x1 * x1 + y1 * y1 + z1 * z1);
  const double nx = len1 == 0 ? 0 : float(x1 / len1), nz = len1 == 0 ? 0 : float(z1 / len1);
  HpbCalls c;
  if (len_xz < 1e-5) {
    c.pole = true;
    c.acos = nx > -1 && nx < 1;
    c.acos_of = nx;
    return c;
  }
  const double q = x3 / len_xz, sine = float(q);
  c.asin = q < 1 && sine > -1;
  c.asin_of = sine;
  c.atan_of = m.v3.y / len_xz;
  c.heading = matrix_to_hpb(m).x;
  const double k = float(std::cos(c.heading) * nx + std::sin(c.heading) * nz);
  c.acos = k > -1 && k < 1;
  c.acos_of = k;
  return c;
}

// One set of inputs in every library's own form.
struct Inputs {
  std::vector<Vector> angles;
  std::vector<Matrix> matrices;
  std::vector<HpbCalls> hpb_calls;
  std::vector<Eigen::Vector3d> eigen_angles;
  std::vector<Eigen::Matrix3d> eigen_matrices;
  std::vector<glm::dvec3> glm_angles;
  std::vector<glm::dmat4> glm_matrices;
};

Inputs make_inputs(const std::vector<Triple>& triples) {
  Inputs in;
  for (const Triple& t : triples) {
    const Vector v{t.h, t.p, t.b};
    const Matrix m = hpb_to_matrix(v);
    in.angles.push_back(v);
    in.matrices.push_back(m);
    in.hpb_calls.push_back(hpb_calls(m));
    in.eigen_angles.emplace_back(t.h, t.p, t.b);
    Eigen::Matrix3d e;
    e << m.v1.x, m.v2.x, m.v3.x, m.v1.y, m.v2.y, m.v3.y, m.v1.z, m.v2.z, m.v3.z;
    in.eigen_matrices.push_back(e);
    in.glm_angles.emplace_back(t.h, t.p, t.b);
    glm::dmat4 g(1.0);
    g[0] = glm::dvec4(m.v1.x, m.v1.y, m.v1.z, 0);
    g[1] = glm::dvec4(m.v2.x, m.v2.y, m.v2.z, 0);
    g[2] = glm::dvec4(m.v3.x, m.v3.y, m.v3.z, 0);
    in.glm_matrices.push_back(g);
  }
  return in;
}

// Angles spread over whole turns, pitch between the poles.
Inputs spread_inputs() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> turn(0, two_pi), pitch(-half_pi + 0.01, half_pi - 0.01);
  std::vector<Triple> t;
  for (int i = 0; i < calls_per_iteration; ++i)
    t.push_back({float(turn(rng)), float(pitch(rng)), float(turn(rng))});
  return make_inputs(t);
}

// Heading within 1e-3 of pi/2 or 3pi/2, bank within 1e-3 of 0 or pi, and
// pitch within 1e-5 of the poles, in turn.
Inputs near_singular_inputs() {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> turn(0, two_pi), pitch(-half_pi + 0.01, half_pi - 0.01),
      near(-1e-3, 1e-3), pole(-1e-5, 1e-5);
  std::vector<Triple> t;
  for (int i = 0; i < calls_per_iteration; ++i) {
    Triple x{float(turn(rng)), float(pitch(rng)), float(turn(rng))};
    switch (i % 3) {
      case 0:
        x.h = float((i % 2 ? half_pi : 3 * half_pi) + near(rng));
        break;
      case 1:
        x.b = float((i % 2 ? pi : two_pi) + near(rng));
        break;
      default:
        x.p = float((i % 2 ? half_pi : -half_pi) + pole(rng));
        break;
    }
    t.push_back(x);
  }
  return make_inputs(t);
}

const Inputs& inputs(bool near) {
  static const Inputs spread = spread_inputs();
  static const Inputs singular = near_singular_inputs();
  return near ? singular : spread;
}

// Converts every input once per iteration.
template <typename In, typename Convert>
void convert_all(benchmark::State& state, const std::vector<In>& inputs, Convert convert) {
  for (auto _ : state)
    for (const In& x : inputs) {
      auto result = convert(x);
      benchmark::DoNotOptimize(result);
    }
}

// --- hpb to matrix ---------------------------------------------------------

void ours_to_matrix(benchmark::State& state, bool near) {
  convert_all(state, inputs(near).angles, [](const Vector& v) { return hpb_to_matrix(v); });
}

// sin and cos of the three angles, as hpb_to_matrix calls them.
void calls_to_matrix(benchmark::State& state, bool near) {
  convert_all(state, inputs(near).angles, hpb_to_matrix_calls);
}

void eigen_to_matrix(benchmark::State& state, bool near) {
  using Eigen::AngleAxisd;
  using Eigen::Vector3d;
  convert_all(state, inputs(near).eigen_angles, [](const Vector3d& a) {
    return Eigen::Matrix3d(
        (AngleAxisd(-a.x(), Vector3d::UnitY()) * AngleAxisd(-a.y(), Vector3d::UnitX()) *
         AngleAxisd(-a.z(), Vector3d::UnitZ()))
            .toRotationMatrix());
  });
}

void glm_to_matrix(benchmark::State& state, bool near) {
  convert_all(state, inputs(near).glm_angles,
              [](const glm::dvec3& a) { return glm::eulerAngleYXZ(-a.x, -a.y, -a.z); });
}

// --- matrix to hpb ---------------------------------------------------------

void ours_to_hpb(benchmark::State& state, bool near) {
  convert_all(state, inputs(near).matrices, [](const Matrix& m) { return matrix_to_hpb(m); });
}

void calls_to_hpb(benchmark::State& state, bool near) {
  convert_all(state, inputs(near).hpb_calls, matrix_to_hpb_calls);
}

void eigen_to_hpb(benchmark::State& state, bool near) {
  convert_all(state, inputs(near).eigen_matrices,
              [](const Eigen::Matrix3d& m) { return Eigen::Vector3d(-m.eulerAngles(1, 0, 2)); });
}

void glm_to_hpb(benchmark::State& state, bool near) {
  convert_all(state, inputs(near).glm_matrices, [](const glm::dmat4& m) {
    double h, p, b;
    glm::extractEulerAngleYXZ(m, h, p, b);
    return glm::dvec3(-h, -p, -b);
  });
}

// --- summary ---------------------------------------------------------------

// The columns of a direction: our conversion, our library calls alone, the
// two peers.
const char* const column_names[] = {"ours", "calls", "eigen", "glm"};
constexpr int column_count = 4;

// The least of the repetitions' times.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Prints every run as the console does, then a table of the least
// processor times: ns per call, ours and our calls alone over the faster
// peer.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool least = r.run_type == Run::RT_Aggregate && r.aggregate_name == "least";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (least || single)
        ns_[r.run_name.function_name] = r.GetAdjustedCPUTime() / calls_per_iteration;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %-14s %9s %9s %9s %9s %8s %8s\n", "direction", "inputs", "ours", "calls",
                "eigen", "glm", "ours/", "calls/");
    for (const char* direction : {"hpb_to_matrix", "matrix_to_hpb"})
      for (const char* set : {"spread", "near_singular"}) {
        double ns[column_count];
        bool complete = true;
        for (int i = 0; i < column_count; ++i) {
          auto it = ns_.find(std::string(direction) + "/" + set + "/" + column_names[i]);
          complete = complete && it != ns_.end();
          ns[i] = complete ? it->second : 0;
        }
        if (!complete) continue;
        const double peer = std::min(ns[2], ns[3]);
        std::printf("%-14s %-14s %9.2f %9.2f %9.2f %9.2f %8.2f %8.2f\n", direction, set, ns[0],
                    ns[1], ns[2], ns[3], ns[0] / peer, ns[1] / peer);
      }
    std::printf(
        "(ns of processor time per call, the least of the repetitions; calls: our library calls "
        "alone; ours/, calls/: over the faster peer)\n");
  }

 private:
  std::map<std::string, double> ns_;
};

using Body = void (*)(benchmark::State&, bool);

void register_all() {
  const struct {
    const char* direction;
    Body bodies[column_count];
  } directions[] = {
      {"hpb_to_matrix", {ours_to_matrix, calls_to_matrix, eigen_to_matrix, glm_to_matrix}},
      {"matrix_to_hpb", {ours_to_hpb, calls_to_hpb, eigen_to_hpb, glm_to_hpb}},
  };
  for (const auto& d : directions)
    for (bool near : {false, true})
      for (int i = 0; i < column_count; ++i) {
        const std::string name =
            std::string(d.direction) + (near ? "/near_singular/" : "/spread/") + column_names[i];
        benchmark::RegisterBenchmark(name.c_str(), d.bodies[i], near)
            ->Unit(benchmark::kNanosecond)
            ->ComputeStatistics("least", least);
      }
}

// Google Benchmark's reading of a flag's truth value.
bool truthy(std::string_view value) {
  if (value.empty()) return true;
  if (value.size() == 1)
    return std::isalnum(static_cast<unsigned char>(value[0])) &&
           std::string_view("0fFnN").find(value[0]) == std::string_view::npos;
  std::string lower(value);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower != "false" && lower != "no" && lower != "off";
}

// The value of the last --NAME=VALUE on the command line, or `otherwise`.
std::string flag_value(int argc, char** argv, std::string_view name, std::string otherwise) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with(prefix)) otherwise = std::string(a.substr(prefix.size()));
  }
  return otherwise;
}

// The console's options as Google Benchmark would choose them for its own
// reporter, which this program replaces: colour by --benchmark_color (auto:
// when stdout is a terminal that shows colour), tabular counters by
// --benchmark_counters_tabular.
benchmark::ConsoleReporter::OutputOptions console_options(int argc, char** argv) {
  const std::string color = flag_value(argc, argv, "benchmark_color", "auto");
  bool coloured;
  if (color == "auto") {
    const char* term = std::getenv("TERM");
    coloured = isatty(STDOUT_FILENO) && term && *term && std::string_view(term) != "dumb";
  } else {
    coloured = truthy(color);
  }
  const bool tabular = truthy(flag_value(argc, argv, "benchmark_counters_tabular", "false"));
  int options = benchmark::ConsoleReporter::OO_None;
  if (coloured) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return benchmark::ConsoleReporter::OutputOptions(options);
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The least of short interleaved repetitions unless the command line says
  // otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=30";
  std::string min_time = "--benchmark_min_time=0.05";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!has_flag(argc, argv, "--benchmark_min_time")) args.push_back(min_time.data());
  if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving"))
    args.push_back(interleave.data());
  if (!has_flag(argc, argv, "--benchmark_report_aggregates_only"))
    args.push_back(aggregates.data());
  int count = int(args.size());
  args.push_back(nullptr);
  const benchmark::ConsoleReporter::OutputOptions options = console_options(argc, argv);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  register_all();
  SummaryReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

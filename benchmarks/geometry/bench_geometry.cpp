// hpb_to_matrix and matrix_to_hpb beside Eigen and glm, on the same angles,
// each library in double precision (the precision ours computes in) and on
// its own types. Every benchmark converts a fixed set of inputs; the summary
// at the end gives the median time per call and the ratio of ours to the
// faster of the two peers.
//
//   bench_geometry                      9 interleaved repetitions, medians
//   bench_geometry --benchmark_repetitions=20 --benchmark_filter=to_hpb
#define GLM_ENABLE_EXPERIMENTAL
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cstdio>
#include <glm/glm.hpp>
#include <glm/gtx/euler_angles.hpp>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "c4d_tools.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 2 * PI;
constexpr double HALF_PI = PI / 2;
constexpr int CALLS = 1024;  // conversions per benchmark iteration

struct Triple {
  float h, p, b;
};

// One set of inputs in every library's own form.
struct Inputs {
  std::vector<Vector> angles;
  std::vector<Matrix> matrices;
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
Inputs regular_inputs() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> turn(0, TWO_PI), pitch(-HALF_PI + 0.01, HALF_PI - 0.01);
  std::vector<Triple> t;
  for (int i = 0; i < CALLS; ++i)
    t.push_back({float(turn(rng)), float(pitch(rng)), float(turn(rng))});
  return make_inputs(t);
}

// Heading within 1e-3 of pi/2 or 3pi/2, bank within 1e-3 of 0 or pi, and
// pitch within 1e-5 of the poles, in turn.
Inputs near_singular_inputs() {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> turn(0, TWO_PI), pitch(-HALF_PI + 0.01, HALF_PI - 0.01),
      near(-1e-3, 1e-3), pole(-1e-5, 1e-5);
  std::vector<Triple> t;
  for (int i = 0; i < CALLS; ++i) {
    Triple x{float(turn(rng)), float(pitch(rng)), float(turn(rng))};
    switch (i % 3) {
      case 0:
        x.h = float((i % 2 ? HALF_PI : 3 * HALF_PI) + near(rng));
        break;
      case 1:
        x.b = float((i % 2 ? PI : TWO_PI) + near(rng));
        break;
      default:
        x.p = float((i % 2 ? HALF_PI : -HALF_PI) + pole(rng));
        break;
    }
    t.push_back(x);
  }
  return make_inputs(t);
}

const Inputs& inputs(bool near) {
  static const Inputs regular = regular_inputs();
  static const Inputs singular = near_singular_inputs();
  return near ? singular : regular;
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

const char* const LIBRARIES[] = {"ours", "eigen", "glm"};

// Prints every run as the console does, then a table of the medians: ns per
// call and ours over the faster peer.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (median || single) ns_[r.run_name.function_name] = r.GetAdjustedRealTime() / CALLS;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %-14s %9s %9s %9s %8s\n", "direction", "inputs", "ours", "eigen", "glm",
                "ratio");
    for (const char* direction : {"hpb_to_matrix", "matrix_to_hpb"})
      for (const char* set : {"regular", "near_singular"}) {
        double ns[3];
        bool complete = true;
        for (int i = 0; i < 3; ++i) {
          auto it = ns_.find(std::string(direction) + "/" + set + "/" + LIBRARIES[i]);
          complete = complete && it != ns_.end();
          ns[i] = complete ? it->second : 0;
        }
        if (!complete) continue;
        std::printf("%-14s %-14s %9.2f %9.2f %9.2f %8.2f\n", direction, set, ns[0], ns[1], ns[2],
                    ns[0] / std::min(ns[1], ns[2]));
      }
    std::printf("(ns per call, medians; ratio = ours / faster peer)\n");
  }

 private:
  std::map<std::string, double> ns_;
};

using Body = void (*)(benchmark::State&, bool);

void register_all() {
  const struct {
    const char* direction;
    Body bodies[3];
  } directions[] = {
      {"hpb_to_matrix", {ours_to_matrix, eigen_to_matrix, glm_to_matrix}},
      {"matrix_to_hpb", {ours_to_hpb, eigen_to_hpb, glm_to_hpb}},
  };
  for (const auto& d : directions)
    for (bool near : {false, true})
      for (int i = 0; i < 3; ++i) {
        const std::string name =
            std::string(d.direction) + (near ? "/near_singular/" : "/regular/") + LIBRARIES[i];
        benchmark::RegisterBenchmark(name.c_str(), d.bodies[i], near)->Unit(benchmark::kNanosecond);
      }
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Medians of interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving"))
    args.push_back(interleave.data());
  if (!has_flag(argc, argv, "--benchmark_report_aggregates_only"))
    args.push_back(aggregates.data());
  int count = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  register_all();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

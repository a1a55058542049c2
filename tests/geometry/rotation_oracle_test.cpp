// The rotation conversions against Eigen in double precision. The matrix of
// (H, P, B) has the axes of Y(H)·X(P)·Z(B) as columns, which in right-handed
// terms is Ry(-H)·Rx(-P)·Rz(-B).
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "c4d_tools.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 2 * pi;
constexpr double half_pi = pi / 2;

Eigen::Matrix3d oracle(double h, double p, double b) {
  using Eigen::AngleAxisd;
  using Eigen::Vector3d;
  return (AngleAxisd(-h, Vector3d::UnitY()) * AngleAxisd(-p, Vector3d::UnitX()) *
          AngleAxisd(-b, Vector3d::UnitZ()))
      .toRotationMatrix();
}

Eigen::Matrix3d columns(const Matrix& m) {
  Eigen::Matrix3d r;
  r << m.v1.x, m.v2.x, m.v3.x, m.v1.y, m.v2.y, m.v3.y, m.v1.z, m.v2.z, m.v3.z;
  return r;
}

Matrix matrix_of(const Eigen::Matrix3d& r) {
  auto column = [&](int c) { return Vector{float(r(0, c)), float(r(1, c)), float(r(2, c))}; };
  return {{0, 0, 0}, column(0), column(1), column(2)};
}

double max_error(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

// Distance between two angles on the circle.
double angle_error(double got, double want) {
  const double d = std::fmod(std::fabs(got - want), two_pi);
  return std::min(d, two_pi - d);
}

double wrapped(double a) {
  const double r = std::fmod(a, two_pi);
  return r < 0 ? r + two_pi : r;
}

// Uniform doubles from a generator whose output the standard fixes, so the
// cases are the same on every build.
class Sampler {
 public:
  explicit Sampler(std::uint64_t seed) : engine_(seed) {}
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * double(engine_() >> 11) * 0x1p-53;
  }
  float angle(double lo, double hi) { return float(uniform(lo, hi)); }

 private:
  std::mt19937_64 engine_;
};

struct Triple {
  float h, p, b;
};

struct RoundTripError {
  double h = 0, p = 0, b = 0;
  void take(const Triple& in, const Vector& out) {
    h = std::max(h, angle_error(out.x, in.h));
    p = std::max(p, angle_error(out.y, in.p));
    b = std::max(b, angle_error(out.z, in.b));
  }
};

Vector round_trip(const Triple& t) { return matrix_to_hpb(hpb_to_matrix({t.h, t.p, t.b})); }

// Pitch in (-pi/2, pi/2) away from the poles.
float regular_pitch(Sampler& s) {
  for (;;) {
    const float p = s.angle(-half_pi, half_pi);
    if (std::fabs(std::cos(double(p))) >= 1e-5) return p;
  }
}

double distance_to(double a, std::initializer_list<double> singular) {
  double d = two_pi;
  for (double x : singular) d = std::min(d, angle_error(a, x));
  return d;
}

bool far_from_singular(const Triple& t) {
  return distance_to(t.h, {half_pi, 3 * half_pi}) >= 0.1 && distance_to(t.b, {0, pi}) >= 0.1;
}

TEST(HpbToMatrixOracle, GridAndRandomAnglesMatchEigen) {
  std::vector<Triple> triples;
  const int steps = 24;
  for (int i = 0; i <= steps; ++i)
    for (int j = 0; j <= steps; ++j)
      for (int k = 0; k <= steps; ++k)
        triples.push_back({float(-two_pi + 2 * two_pi * i / steps),
                           float(-two_pi + 2 * two_pi * j / steps),
                           float(-two_pi + 2 * two_pi * k / steps)});
  Sampler s(1);
  for (int n = 0; n < 20000; ++n)
    triples.push_back({s.angle(-20, 20), s.angle(-20, 20), s.angle(-20, 20)});

  double worst = 0;
  for (const Triple& t : triples) {
    const Matrix m = hpb_to_matrix({t.h, t.p, t.b});
    ASSERT_EQ(m.off.x, 0);
    ASSERT_EQ(m.off.y, 0);
    ASSERT_EQ(m.off.z, 0);
    worst = std::max(worst, max_error(columns(m), oracle(t.h, t.p, t.b)));
  }
  // Three 32-bit roundings on the way to a component of magnitude <= 1.
  EXPECT_LE(worst, 2.5e-7);
}

TEST(RoundTripOracle, AwayFromTheSingularValuesWithin1e6) {
  Sampler s(2);
  RoundTripError err;
  int taken = 0;
  while (taken < 50000) {
    const Triple t{s.angle(0, two_pi), regular_pitch(s), s.angle(0, two_pi)};
    if (!far_from_singular(t)) continue;
    err.take(t, round_trip(t));
    ++taken;
  }
  EXPECT_LE(err.h, 1e-6);
  EXPECT_LE(err.p, 1e-6);
  EXPECT_LE(err.b, 1e-6);
}

// Heading near pi/2 and 3pi/2 and bank near 0 and pi go through an arcsine or
// arccosine of a 32-bit argument close to 1: three roundings of about 3e-8
// each, divided by the sine of the distance. The other angle stays far from
// its own singular values.
TEST(RoundTripOracle, NearTheSingularValuesTheErrorStaysBounded) {
  Sampler s(3);
  double at_milli = 0;  // 0.001 rad from a singular value
  double closest = 0;   // anywhere within 0.001 rad, the singular value included
  int taken = 0;
  while (taken < 40000) {
    const bool heading = taken % 2 == 0;
    const double centre =
        heading ? (taken % 4 == 0 ? half_pi : 3 * half_pi) : (taken % 4 == 1 ? 0 : pi);
    const double side = (taken / 4) % 2 == 0 ? 1 : -1;
    const bool milli = taken % 8 < 4;
    const double offset = milli ? 0.001 : s.uniform(0, 0.001);
    Triple t{s.angle(0, two_pi), regular_pitch(s), s.angle(0, two_pi)};
    (heading ? t.h : t.b) = float(wrapped(centre + side * offset));
    const double other =
        heading ? distance_to(t.b, {0, pi}) : distance_to(t.h, {half_pi, 3 * half_pi});
    if (other < 0.1) continue;
    RoundTripError e;
    e.take(t, round_trip(t));
    double& worst = milli ? at_milli : closest;
    worst = std::max({worst, e.h, e.p, e.b});
    ++taken;
  }
  EXPECT_LE(at_milli, 1e-4);
  EXPECT_LE(closest, 4e-4);
}

// At a pole heading and bank turn about the same axis. Their sum (or
// difference) comes back as bank, with the arccosine's loss of precision when
// that lies near 0 or pi.
TEST(RoundTripOracle, PolesPutTheTurnIntoTheBank) {
  Sampler s(4);
  double bank_far = 0, axes_far = 0, bank_near = 0, axes_near = 0;
  for (int n = 0; n < 40000; ++n) {
    const double sign = n % 2 == 0 ? 1 : -1;
    const Triple t{s.angle(0, two_pi), float(sign * half_pi + s.uniform(-9e-6, 9e-6)),
                   s.angle(0, two_pi)};
    if (std::fabs(std::cos(double(t.p))) >= 1e-5) continue;
    const Matrix m = hpb_to_matrix({t.h, t.p, t.b});
    const Vector got = matrix_to_hpb(m);
    ASSERT_EQ(got.x, 0);
    ASSERT_EQ(got.y, float(sign * half_pi));
    const double turn = wrapped(t.b + sign * t.h);
    const bool far = distance_to(turn, {0, pi}) >= 0.1;
    double& bank = far ? bank_far : bank_near;
    double& axes = far ? axes_far : axes_near;
    bank = std::max(bank, angle_error(got.z, turn));
    axes = std::max(axes, max_error(columns(hpb_to_matrix(got)), columns(m)));
  }
  EXPECT_LE(bank_far, 1e-5);
  EXPECT_LE(axes_far, 1e-5);
  EXPECT_LE(bank_near, 4e-4);
  EXPECT_LE(axes_near, 4e-4);
}

TEST(RoundTripOracle, PitchBeyondAQuarterTurnComesBackAsTheEquivalentTriple) {
  Sampler s(5);
  RoundTripError err;
  double axes_error = 0;
  int taken = 0;
  while (taken < 20000) {
    const bool up = taken % 2 == 0;
    const float p = up ? s.angle(half_pi, 3 * half_pi) : s.angle(-3 * half_pi, -half_pi);
    const Triple in{s.angle(0, two_pi), p, s.angle(0, two_pi)};
    if (std::fabs(std::cos(double(p))) < 1e-5 || !far_from_singular(in)) continue;
    const Matrix m = hpb_to_matrix({in.h, in.p, in.b});
    const Vector got = matrix_to_hpb(m);
    const double want_p = up ? pi - double(p) : -pi - double(p);
    err.h = std::max(err.h, angle_error(got.x, wrapped(in.h + pi)));
    err.p = std::max(err.p, std::fabs(got.y - want_p));
    err.b = std::max(err.b, angle_error(got.z, wrapped(in.b + pi)));
    axes_error = std::max(axes_error, max_error(columns(hpb_to_matrix(got)), columns(m)));
    ++taken;
  }
  EXPECT_LE(err.h, 1e-6);
  EXPECT_LE(err.p, 1e-6);
  EXPECT_LE(err.b, 1e-6);
  EXPECT_LE(axes_error, 1e-6);
}

TEST(RoundTripOracle, AnglesComeBackInTheirRanges) {
  Sampler s(6);
  for (int n = 0; n < 20000; ++n) {
    const Vector got =
        matrix_to_hpb(hpb_to_matrix({s.angle(-30, 30), s.angle(-30, 30), s.angle(-30, 30)}));
    ASSERT_GE(got.x, 0);
    ASSERT_LE(got.x, float(two_pi));
    ASSERT_GE(got.y, -float(half_pi));
    ASSERT_LE(got.y, float(half_pi));
    ASSERT_GE(got.z, 0);
    ASSERT_LE(got.z, float(two_pi));
  }
}

// matrix_to_hpb on rotations that Eigen builds, with axes of any positive
// length: Eigen's product of the angles gives the rotation back.
TEST(MatrixToHpbOracle, EigenRotationsOfAnyScaleAreRebuilt) {
  Sampler s(7);
  double worst_far = 0;
  double worst = 0;
  for (int n = 0; n < 30000; ++n) {
    Eigen::Quaterniond q(s.uniform(-1, 1), s.uniform(-1, 1), s.uniform(-1, 1), s.uniform(-1, 1));
    if (q.norm() < 1e-3) continue;
    const Eigen::Matrix3d r = q.normalized().toRotationMatrix();
    Eigen::Matrix3d scaled = r;
    scaled.col(0) *= s.uniform(1e-3, 1e3);
    scaled.col(1) *= s.uniform(-1e3, 1e3);  // v2 is not read at all
    scaled.col(2) *= s.uniform(1e-3, 1e3);
    const Vector got = matrix_to_hpb(matrix_of(scaled));
    const double error = max_error(oracle(got.x, got.y, got.z), r);
    worst = std::max(worst, error);
    const Triple t{got.x, got.y, got.z};
    if (far_from_singular(t) && std::fabs(std::cos(double(t.p))) >= 0.1)
      worst_far = std::max(worst_far, error);
  }
  EXPECT_LE(worst_far, 1e-6);
  EXPECT_LE(worst, 4e-4);
}

}  // namespace

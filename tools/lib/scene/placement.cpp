/*
 * Turns a matrix's rotation into heading, pitch and bank, and measures how far a placement moved
 * between two matrices. The 32-bit components are widened to double before any arithmetic on them.
 * LatestAngles is a cache of one entry in front of matrix_angles. measured_jump returns its value
 * together with the precision it was judged by, and jump_text needs both to choose the number of
 * decimals.
 */
#include "scene/placement.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "output/number_format.h"

namespace tool {
namespace {

struct D3 {
  double x, y, z;
};

D3 widen(const Vector& v) { return {v.x, v.y, v.z}; }

// An axis of zero length stays zero instead of turning into NaN by a division by 0; atan2 then
// gives an angle for it all the same.
D3 normalised(const D3& v) {
  const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (len == 0.0) return {0.0, 0.0, 0.0};
  return {v.x / len, v.y / len, v.z / len};
}

// fmod keeps the sign of `a`, so negative angles get one turn added. A tiny one such as -1e-20
// rounds to exactly one turn there, which the last line makes 0 to keep the result below 2pi.
double wrap_turn(double a) {
  const double turn = 2.0 * std::numbers::pi;
  a = std::fmod(a, turn);
  if (a < 0.0) a += turn;
  return a >= turn ? 0.0 : a;
}

}  // namespace

Angles matrix_angles(const Matrix& m) {
  const D3 v1 = normalised(widen(m.v1));
  const D3 v2 = normalised(widen(m.v2));
  const D3 v3 = normalised(widen(m.v3));
  const double horizontal = std::hypot(v3.x, v3.z);
  Angles a;
  a.p = std::atan2(v3.y, horizontal);
  // v3 has unit length, so `horizontal` is the cosine of the pitch. This close to 0, atan2 would
  // take a heading from rounding noise.
  if (horizontal < 1e-6) {
    // Heading and bank turn about the same axis here.
    a.h = 0.0;
    a.b = wrap_turn(v3.y > 0.0 ? std::atan2(v1.z, v1.x) : std::atan2(-v1.z, v1.x));
    return a;
  }
  a.h = wrap_turn(std::atan2(-v3.x, v3.z));
  a.b = wrap_turn(std::atan2(-v1.y, v2.y));
  return a;
}

const Angles& LatestAngles::of(const Matrix& m) {
  const Vector axes[3] = {m.v1, m.v2, m.v3};
  // The offset is not compared because matrix_angles does not read it. Comparing bits makes 0.0
  // and -0.0 differ, which costs one more calculation and no wrong answer.
  if (!known_ || std::memcmp(axes, axes_, sizeof axes) != 0) {
    std::memcpy(axes_, axes, sizeof axes);
    angles_ = matrix_angles(m);
    known_ = true;
  }
  return angles_;
}

double placement_jump(const Matrix& before, const Matrix& after) {
  double jump = 0.0;
  for (Vector Matrix::*part : {&Matrix::off, &Matrix::v1, &Matrix::v2, &Matrix::v3}) {
    const Vector& a = after.*part;
    const Vector& b = before.*part;
    jump = std::max({jump, std::fabs(double{a.x} - b.x), std::fabs(double{a.y} - b.y),
                     std::fabs(double{a.z} - b.z)});
  }
  return jump;
}

MeasuredJump measured_jump(const Matrix& before, const Matrix& after) {
  auto largest = [&](std::initializer_list<Vector Matrix::*> parts) {
    double m = 0.0;
    for (const Matrix* matrix : {&before, &after})
      for (Vector Matrix::*part : parts) {
        const Vector& v = matrix->*part;
        m = std::max({m, std::fabs(double{v.x}), std::fabs(double{v.y}), std::fabs(double{v.z})});
      }
    return m;
  };
  // The spacing of floats at magnitude m, kept between that of the normal
  // floats' smallest and largest, so an infinite component still counts.
  auto spacing = [](double m) {
    // For m = 1000, ilogb gives 9 and the spacing is 2^-14, about 0.00006.
    return std::ldexp(1.0, std::ilogb(std::clamp(m, 0x1p-126, 0x1p127)) - 23);
  };
  const double axes = spacing(largest({&Matrix::v1, &Matrix::v2, &Matrix::v3}));
  const double offset = std::max(axes, spacing(largest({&Matrix::off})));

  MeasuredJump jump;
  for (Vector Matrix::*part : {&Matrix::off, &Matrix::v1, &Matrix::v2, &Matrix::v3}) {
    const double precision = part == &Matrix::off ? offset : axes;
    const Vector& a = after.*part;
    const Vector& b = before.*part;
    for (double d : {std::fabs(double{a.x} - b.x), std::fabs(double{a.y} - b.y),
                     std::fabs(double{a.z} - b.z)}) {
      // Returned at once: each comparison with NaN is false, so the test below would pass over it.
      if (std::isnan(d)) return {d, precision};
      if (d > jump_tolerance_ulps * precision && d > jump.value) jump = {d, precision};
    }
  }
  return jump;
}

std::string jump_text(const MeasuredJump& jump) {
  if (jump.value == 0.0) return "0";
  if (!std::isfinite(jump.value)) return std::isnan(jump.value) ? "nan" : "inf";
  // Decimals down to the first place that the precision reaches.
  const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(jump.precision))), 0, 60);
  std::string text;
  append_fixed(text, jump.value, decimals);
  // Zeros are cut only behind a decimal point, so "100" stays whole while "2.500" becomes "2.5"
  // and "3.000" becomes "3".
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace tool

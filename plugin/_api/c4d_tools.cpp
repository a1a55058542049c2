#include "c4d_tools.h"

#include <bit>
#include <cmath>
#include <limits>

// f32 below relies on IEEE binary32: round to nearest, ties to even, and
// infinity for a value beyond the largest float.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

// The 32-bit constants, by their bit patterns.
constexpr double HALF_PI_F32 = std::bit_cast<float>(0x3FC90FDBu);  // 1.5707963705062866
constexpr double PI_F32 = std::bit_cast<float>(0x40490FDBu);       // 3.1415927410125732
constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double POLE_THRESHOLD = 1e-5;

// A rounding point: the value as a 32-bit float.
inline float f32(double x) { return static_cast<float>(x); }

struct Normal {
  float x;
  float z;
};

// v1 normalised; the zero vector stays zero. Only x and z are used.
inline Normal normalised_xz(const Vector& v) {
  const double x = v.x;
  const double y = v.y;
  const double z = v.z;
  const double len = std::sqrt(x * x + y * y + z * z);
  if (len == 0.0) return {0.0f, 0.0f};
  const double inv = 1.0 / len;
  return {f32(x * inv), f32(z * inv)};
}

// acos of a cosine, with the ends taken before acos can see them.
inline double angle_of_cosine(double c) {
  if (c >= 1.0) return 0.0;
  if (c <= -1.0) return PI_F32;
  return std::acos(c);
}

}  // namespace

Vector matrix_to_hpb(const Matrix& m) { return hpb_from_axes(m.v1, m.v2, m.v3); }

Vector hpb_from_axes(const Vector& v1, const Vector& /*v2*/, const Vector& v3) {
  const double x3 = v3.x;
  const double z3 = v3.z;
  const double len_xz = f32(std::sqrt(x3 * x3 + z3 * z3));
  const Normal n = normalised_xz(v1);

  if (len_xz >= POLE_THRESHOLD) {
    // The heading is -asin(sine) when v3 points forward (z > 0), else
    // pi + asin(sine), with the ends of the arcsine clamped to the 32-bit
    // half pi: one arcsine serves both sides.
    const double q = x3 / len_xz;
    const double s = f32(q);
    double a;
    if (q >= 1.0) {
      a = HALF_PI_F32;
    } else if (s <= -1.0) {
      a = -HALF_PI_F32;
    } else {
      a = std::asin(s);
    }
    const float unwrapped = z3 > 0.0 ? f32(-a) : f32(PI + a);
    const float wrapped = f32(unwrapped + TWO_PI);
    const float heading = unwrapped < 0.0f ? wrapped : unwrapped;

    const float pitch = f32(std::atan(static_cast<double>(v3.y) / len_xz));

    const double hd = heading;
    const double k = f32(std::cos(hd) * n.x + std::sin(hd) * n.z);
    const double b = angle_of_cosine(k);
    const float bank_below = f32(b);
    const float bank_above = f32(TWO_PI - b);
    return {heading, pitch, v1.y > 0.0f ? bank_above : bank_below};
  }

  // Pole: v3 is vertical or zero, so the turn about the vertical is all bank.
  const double b = angle_of_cosine(n.x);
  const float bank_below = f32(b);
  const float bank_above = f32(TWO_PI - b);
  if (v3.y > 0.0f) {
    return {0.0f, static_cast<float>(HALF_PI_F32), v1.z < 0.0f ? bank_above : bank_below};
  }
  return {0.0f, static_cast<float>(-HALF_PI_F32), v1.z > 0.0f ? bank_above : bank_below};
}

WholeFrame whole_frame(double value) {
  // Truncation lands in the 32-bit range exactly for values in
  // (-2^31 - 1, 2^31); the conversion is only made there.
  if (value != value) return {0, false};
  if (value >= 2147483648.0) return {std::numeric_limits<std::int32_t>::max(), false};
  if (value <= -2147483649.0) return {std::numeric_limits<std::int32_t>::min(), false};
  return {static_cast<std::int32_t>(value), true};
}

std::int32_t frame_of_time(const FrameTime& time, float fps) {
  const double p = f32(static_cast<double>(fps) * static_cast<double>(time.numerator));
  const double d = std::floor(static_cast<double>(time.denominator));
  if (d == 0.0) return 0;
  return whole_frame(std::floor(p) / d).frame;
}

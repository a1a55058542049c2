/*
 * Converts between an angle triple and a rotation matrix in both directions, computing in double
 * and rounding to float at fixed points. Those points and the mix of 32- and 64-bit constants
 * decide the last bit of a result, so regrouping an expression can change it. The way back has a
 * separate branch near the vertical, where heading and bank turn about the same axis.
 */
#include "validate/checks/rotations.h"

#include <cmath>

namespace tool::checks {
namespace {

float f32(double x) { return static_cast<float>(x); }

// 32-bit constants, used as such.
const float half_pi_32 = 1.5707963705062866f;  // 0x3FC90FDB
const float pi_32 = 3.1415927410125732f;       // 0x40490FDB
constexpr double pi_64 = 3.141592653589793;
constexpr double two_pi_64 = 6.283185307179586;
constexpr double pole = 1e-5;

struct Unit {
  double x, y, z;
};

// v normalised with each component rounded; zero stays zero.
Unit normalised(const Vector& v) {
  const double len = std::sqrt(double{v.x} * v.x + double{v.y} * v.y + double{v.z} * v.z);
  if (len == 0.0) return {0.0, 0.0, 0.0};
  const double inverse = 1.0 / len;
  return {f32(v.x * inverse), f32(v.y * inverse), f32(v.z * inverse)};
}

double clamped_acos(double k) {
  if (k >= 1.0) return 0.0;
  if (k <= -1.0) return pi_32;
  return std::acos(k);
}

}  // namespace

Matrix reference_hpb_to_matrix(const Vector& hpb) {
  const double H = hpb.x, P = hpb.y, B = hpb.z;
  const double sH = f32(std::sin(H)), cH = std::cos(H);
  const double sP = f32(std::sin(P)), cP = std::cos(P);
  const double sB = f32(std::sin(B)), cB = std::cos(B);
  // u takes the unrounded cB, while the other products take cBr; swapping them can change the last
  // bit.
  const double cBr = f32(cB), t = f32(sB * sP), u = cB * sP;
  Matrix m{};
  m.off = {0.0f, 0.0f, 0.0f};
  m.v1 = {f32(cBr * cH - t * sH), f32(-(sB * cP)), f32(t * cH + cBr * sH)};
  m.v2 = {f32(u * sH + sB * cH), f32(cBr * cP), f32(sB * sH - u * cH)};
  m.v3 = {f32(-(cP * sH)), f32(sP), f32(cP * cH)};
  return m;
}

Vector reference_matrix_to_hpb(const Matrix& m) {
  const Vector& v1 = m.v1;
  const Vector& v3 = m.v3;
  const float L = f32(std::sqrt(double{v3.x} * v3.x + double{v3.z} * v3.z));
  // Negated so that a NaN length also lands here and not in the division below.
  if (!(L >= pole)) {
    // Pole case: the whole turn about the vertical goes into bank.
    const Unit n = normalised(v1);
    const double b = clamped_acos(n.x);
    if (v3.y > 0.0f) {
      // acos covers half a turn, and the sign of v1.z picks the half: v1 = (0, 0, -1) gives b =
      // pi/2 and bank 3pi/2.
      return {0.0f, half_pi_32, v1.z < 0.0f ? f32(two_pi_64 - b) : f32(b)};
    }
    return {0.0f, -half_pi_32, v1.z > 0.0f ? f32(two_pi_64 - b) : f32(b)};
  }
  const double q = double{v3.x} / L;
  const float s = f32(q);
  double h;
  if (v3.z > 0.0f) {
    h = q >= 1.0 ? -double{half_pi_32} : s <= -1.0f ? double{half_pi_32} : -std::asin(s);
  } else {
    const double a = q >= 1.0     ? double{half_pi_32}
                     : s <= -1.0f ? -double{half_pi_32}
                                  : std::asin(s);
    // With v3 = (-1, 0, 0), q is -1 and a is -pi/2, so the heading is pi/2.
    h = pi_64 + a;
  }
  float H = f32(h);
  if (H < 0.0f) H = f32(H + two_pi_64);
  const float P = f32(std::atan(double{v3.y} / L));
  const Unit n = normalised(v1);
  // The dot product with (cos H, 0, sin H), the first axis before bank, is the cosine of the bank.
  const float k = f32(std::cos(double{H}) * n.x + std::sin(double{H}) * n.z);
  const double b = clamped_acos(k);
  const float B = v1.y > 0.0f ? f32(two_pi_64 - b) : f32(b);
  return {H, P, B};
}

}  // namespace tool::checks

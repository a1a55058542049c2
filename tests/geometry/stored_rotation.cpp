/*
 * Builds a rotation matrix from three angles in double arithmetic, with f32 marking each value
 * that drops to 32 bits, because the result is compared bit for bit.
 */
#include "stored_rotation.h"

#include <cmath>

namespace {

inline float f32(double x) { return static_cast<float>(x); }

}  // namespace

Matrix stored_hpb_to_matrix(const Vector& hpb) {
  const double h = hpb.x;
  const double p = hpb.y;
  const double b = hpb.z;
  const double sH = f32(std::sin(h));
  const double cH = std::cos(h);
  const double sP = f32(std::sin(p));
  const double cP = std::cos(p);
  const double sB = f32(std::sin(b));
  const double cB = std::cos(b);
  // The bank cosine serves both ways: rounded in v1 and v2.y, unrounded in u.
  const double cBr = f32(cB);
  const double t = f32(sB * sP);
  const double u = cB * sP;

  Matrix m;
  m.off = {0.0f, 0.0f, 0.0f};
  m.v1 = {f32(cBr * cH - t * sH), f32(-(sB * cP)), f32(t * cH + cBr * sH)};
  m.v2 = {f32(u * sH + sB * cH), f32(cBr * cP), f32(sB * sH - u * cH)};
  m.v3 = {f32(-(cP * sH)), static_cast<float>(sP), f32(cP * cH)};
  return m;
}

// hpb_to_matrix, the rotation the tag computes in every evaluation. This
// file is compiled without -ffloat-store: each value is rounded where the
// code says so, by a store, and nowhere else.
//
// In the module's environment (c4d_fpu.h) the x87 unit rounds the result of
// every addition, subtraction and multiplication to 53 bits, and no value
// here can leave the range of a double (the sines are 32-bit floats, nothing
// exceeds 2 in magnitude, and no product of these factors comes near 1e-300),
// so an arithmetic result kept in a register is the double an SSE2 build
// computes. Two kinds of value are not: a maths function's result, which the
// x87 ABI returns with up to 64 bits (Windows' sin and cos are the x87
// instructions), and a value rounded to a 32-bit float, which the unit
// rounds only when it stores it. Those pass through memory.
#include <cmath>

#include "c4d_tools.h"

namespace {

// x rounded to a double.
inline double f64(double x) {
  double stored = x;
  asm("" : "+m"(stored));
  return stored;
}

// x rounded to a 32-bit float, for further arithmetic.
inline double f32(double x) {
  float stored = static_cast<float>(x);
  asm("" : "+m"(stored));
  return stored;
}

}  // namespace

Matrix hpb_to_matrix(const Vector& hpb) {
  // sin and cos of one angle are two calls on Linux (the build forbids
  // merging them into sincos there; see cmake/tolvane.cmake). The cosine of
  // the pitch comes last: the elements that need it are the only work left
  // once the last call returns.
  const double h = hpb.x;
  const double sH = f32(f64(std::sin(h)));
  const double cH = f64(std::cos(h));
  const double b = hpb.z;
  const double sB = f32(f64(std::sin(b)));
  const double cB = f64(std::cos(b));
  const double cBr = f32(cB);
  const double p = hpb.y;
  const double sP = f32(f64(std::sin(p)));
  const double t = f32(sB * sP);
  const double u = cB * sP;

  // Each element is rounded once, by its store into the matrix.
  Matrix m;
  m.off = {0.0f, 0.0f, 0.0f};
  m.v1.x = static_cast<float>(cBr * cH - t * sH);
  m.v1.z = static_cast<float>(t * cH + cBr * sH);
  m.v2.x = static_cast<float>(u * sH + sB * cH);
  m.v2.z = static_cast<float>(sB * sH - u * cH);
  m.v3.y = static_cast<float>(sP);

  const double cP = f64(std::cos(p));
  m.v1.y = static_cast<float>(-(sB * cP));
  m.v2.y = static_cast<float>(cBr * cP);
  m.v3.x = static_cast<float>(-(cP * sH));
  m.v3.z = static_cast<float>(cP * cH);
  return m;
}

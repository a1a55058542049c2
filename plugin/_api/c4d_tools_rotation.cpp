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
// x87 ABI returns in a register that can hold 64 bits (as the x87 fsin and
// fcos give them), and a value rounded to a 32-bit float, which the unit
// rounds only when it stores it. Those pass through memory.
#include <cmath>

#include "c4d_tools.h"

namespace {

// The empty asm may read and write the variable's memory, so the compiler
// stores the value there (the store rounds it) and reads it back.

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
  // sin and cos of one angle are two calls on Linux, where the build keeps
  // the compiler from merging them into sincos (cmake/tolvane.cmake).
  const double h = hpb.x;
  const double p = hpb.y;
  const double b = hpb.z;
  const double sH = f32(f64(std::sin(h)));
  const double cH = f64(std::cos(h));
  const double sP = f32(f64(std::sin(p)));
  const double cP = f64(std::cos(p));
  const double sB = f32(f64(std::sin(b)));
  const double cB = f64(std::cos(b));
  const double cBr = f32(cB);
  const double t = f32(sB * sP);
  const double u = cB * sP;

  // Each element is rounded once, by its store into the matrix.
  Matrix m;
  m.off = {0.0f, 0.0f, 0.0f};
  m.v1 = {static_cast<float>(cBr * cH - t * sH), static_cast<float>(-(sB * cP)),
          static_cast<float>(t * cH + cBr * sH)};
  m.v2 = {static_cast<float>(u * sH + sB * cH), static_cast<float>(cBr * cP),
          static_cast<float>(sB * sH - u * cH)};
  m.v3 = {static_cast<float>(-(cP * sH)), static_cast<float>(sP), static_cast<float>(cP * cH)};
  return m;
}

/*
 * Returns the sum of the library calls' results, so that none can be dropped as unused.
 */
#include "library_calls.h"

#include <cmath>

double hpb_to_matrix_calls(const Vector& hpb) {
  const double h = hpb.x, p = hpb.y, b = hpb.z;
  return std::sin(h) + std::cos(h) + std::sin(p) + std::cos(p) + std::sin(b) + std::cos(b);
}

double matrix_to_hpb_calls(const HpbCalls& c) {
  double sum = c.acos ? std::acos(c.acos_of) : 0.0;
  // At a pole the other arguments were never filled in.
  if (c.pole) return sum;
  if (c.asin) sum += std::asin(c.asin_of);
  return sum + std::atan(c.atan_of) + std::cos(c.heading) + std::sin(c.heading);
}

// The standard library calls that the module's conversions make, alone, on
// the arguments the conversions give them. Compiled as module code (the
// processor floor, sin and cos never merged into sincos), so that each call
// is made and passed its argument as the module makes it.
#pragma once

#include "c4d_tools.h"

// The standard library calls that matrix_to_hpb makes for one matrix, with
// their arguments: away from the poles asin, atan, cos and sin of the
// heading, and acos; at a pole acos alone. A call that the function leaves
// out for an argument at the end of its range is left out here too.
struct HpbCalls {
  bool pole = false;
  bool asin = false;
  double asin_of = 0, atan_of = 0, heading = 0;
  bool acos = false;
  double acos_of = 0;
};

// sin and cos of each of the three angles, as hpb_to_matrix calls them.
double hpb_to_matrix_calls(const Vector& hpb);
// The calls of matrix_to_hpb.
double matrix_to_hpb_calls(const HpbCalls& c);

// Placements of the bench's reports in double precision: the host stores
// 32-bit floats, but the tool reads matrices without adding rounding of its
// own.
#pragma once

#include "abi/types.h"

namespace tool {

// Heading, pitch and bank in radians.
struct Angles {
  double h = 0.0;
  double p = 0.0;
  double b = 0.0;
};

// The angles of a matrix's rotation, undoing host::placement for any
// positive scale. Heading and bank in [0, 2pi), pitch in [-pi/2, pi/2]; when
// the z axis is vertical, heading is 0 and the whole turn goes into bank.
Angles matrix_angles(const Matrix& m);

// How far a placement moved: the largest absolute difference between the
// twelve components of the two matrices (offset and the three axes).
double placement_jump(const Matrix& before, const Matrix& after);

}  // namespace tool

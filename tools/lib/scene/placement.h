// Placements of the bench's reports in double precision: the host stores
// 32-bit floats, but the tool reads matrices without adding rounding of its
// own.
#pragma once

#include <string>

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

// matrix_angles of the latest matrix asked for, kept while the axes that
// follow hold bit for bit: the rows of a table whose objects share one
// rotation work it out once.
class LatestAngles {
 public:
  const Angles& of(const Matrix& m);

 private:
  Vector axes_[3]{};
  Angles angles_{};
  bool known_ = false;
};

// How far a placement moved: the largest absolute difference between the
// twelve components of the two matrices (offset and the three axes).
double placement_jump(const Matrix& before, const Matrix& after);

// A difference of at most this many units in the last place of a 32-bit
// float is rounding of the world matrix, not a move.
inline constexpr double jump_tolerance_ulps = 4.0;

// The jump as far as 32-bit world matrices can tell it. The precision of a
// component is the spacing of floats at the largest magnitude of its part
// in either matrix: of the three axes for an axis component, of the offset
// and the axes for an offset component. A component whose difference is
// within jump_tolerance_ulps of its precision did not move.
struct MeasuredJump {
  double value = 0.0;      // the largest difference of a component that moved; 0: none moved
  double precision = 0.0;  // the precision of that component
};
MeasuredJump measured_jump(const Matrix& before, const Matrix& after);

// A measured jump as text: "0" when nothing moved, else the value rounded
// to its precision's decimal place, without trailing zeros.
std::string jump_text(const MeasuredJump& jump);

}  // namespace tool

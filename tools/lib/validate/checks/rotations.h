// The bench's own reference of the heading/pitch/bank conversions, written
// from the boundary's formulas: the rounding points, constants and clamps
// are those the tag must use, so a module's replayed and captured rotations
// can be compared bit for bit. It shares no code with any module.
#pragma once

#include "abi/types.h"

namespace tool::checks {

// The rotation Y(h)·X(p)·Z(b) of an angle triple (heading in x, pitch in y,
// bank in z), offset zero.
Matrix reference_hpb_to_matrix(const Vector& hpb);
// The angle triple of a matrix's axes (v1 and v3 are read).
Vector reference_matrix_to_hpb(const Matrix& m);

}  // namespace tool::checks

// Rotations, the document's time and frame rate, and frame numbers.
//
// Angles are radians. A rotation is either a Matrix (axes v1, v2, v3 as x, y
// and z) or an angle triple: heading in x (about y), pitch in y (about the
// turned x axis), bank in z (about the twice-turned z axis), so that the
// matrix with the axes as columns is Y(H)·X(P)·Z(B).
//
// Every value these functions store is a 32-bit float; the arithmetic in
// between is double precision and rounds only where the code says `f32`.
// Results are bit-for-bit reproducible only when every value kept in a
// variable is rounded to its type and nothing is contracted (the build
// compiles module code for the x87 unit with -ffloat-store and
// -ffp-contract=off; hpb_to_matrix rounds by explicit stores instead, see
// c4d_tools_rotation.cpp), and when the x87 unit computes in double
// precision, rounding to nearest, as every call from the host sets it
// (c4d_fpu.h).
#pragma once

#include <cstdint>

#include "abi/host_services.h"
#include "abi/types.h"

// The rotation matrix of an angle triple, with a zero offset. Any angle is
// accepted; nothing is wrapped or clamped.
Matrix hpb_to_matrix(const Vector& hpb);

// The angle triple of a rotation matrix: `hpb_from_axes` of its axes. The
// offset is not read.
Vector matrix_to_hpb(const Matrix& m);

// The angle triple of a frame given by its axes. Depends on v1 and v3 only
// (v2 is not read); neither needs unit length. Heading comes back in
// [0, 2pi], pitch in [-pi/2, pi/2] and bank in [0, 2pi]. When v3 has
// (almost) no horizontal part the heading is 0 and the whole turn about the
// vertical goes into the bank.
//
// Non-finite components take the same steps: a NaN fails every comparison
// (so a NaN in v3.x or v3.z takes the pole case) and comes out as NaN in the
// angles computed from it; the all-NaN matrix gives (0, -pi/2, NaN). An
// infinite component is a value like any other: v3 = (0, inf, 0) is a pole,
// an infinite v3.x or v3.z leaves heading and bank NaN. Nothing is converted
// to an integer.
Vector hpb_from_axes(const Vector& v1, const Vector& v2, const Vector& v3);

// A real value truncated toward zero to a frame number. `in_range` is false
// when the value is NaN (frame 0) or its truncation lies outside the signed
// 32-bit range (frame saturated to the nearer end): a caller that compares
// frames must not let such a value match.
struct WholeFrame {
  std::int32_t frame;
  bool in_range;
};
WholeFrame whole_frame(double value);

// The whole frame number at `time` for `fps` frames per second: the product
// rounded to a 32-bit float and floored, divided by the floored denominator,
// truncated toward zero. A denominator that floors to 0 gives frame 0; a
// quotient beyond the 32-bit range saturates, NaN gives 0.
std::int32_t frame_of_time(const FrameTime& time, float fps);

// The document's current time, read afresh from its data (id 1000) through a
// container made and destroyed within the call; time 0 (0 over 1) when the
// data holds none.
FrameTime document_time(HostDocument* document);

// The document's frame rate, read the same way (id 1001); 0 when the data
// holds none.
std::int32_t document_fps(HostDocument* document);

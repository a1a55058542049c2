// Plain value types that cross the boundary by address. The module and the
// host read and write them directly; neither side constructs them through
// the other.
#pragma once

#include <cstddef>
#include <cstdint>

// Three 32-bit floats. Positions, axes, and angle triples (heading in x,
// pitch in y, bank in z, radians).
struct Vector {
  float x;
  float y;
  float z;
};

// An offset and the x, y and z axes, in this order.
struct Matrix {
  Vector off;
  Vector v1;
  Vector v2;
  Vector v3;
};

// A document time: numerator / denominator seconds. The default is time 0.
struct FrameTime {
  float numerator = 0.0f;
  float denominator = 1.0f;
};

// One level of a description id, as the description library hands it out.
// The module reads `id` only.
struct LevelRecord {
  std::int32_t id;
  std::int32_t type;
  std::int32_t owner;
};

// Head of a host library's function table. The table serves an entry at byte
// offset N only when `size` is at least N; a null entry is a missing
// operation. Entries follow the head at fixed byte offsets (from 8 on).
struct LibraryTable {
  std::uint32_t reserved;  // never read by the module
  std::int32_t size;
};

static_assert(sizeof(Vector) == 12);
static_assert(sizeof(Matrix) == 48);
static_assert(sizeof(FrameTime) == 8);
static_assert(sizeof(LevelRecord) == 12);
static_assert(sizeof(LibraryTable) == 8);
static_assert(offsetof(Matrix, v1) == 12 && offsetof(Matrix, v3) == 36);

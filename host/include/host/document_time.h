// How the bench puts a document at a whole frame.
//
// The bench counts frames as 32-bit integers at an integer frame rate, so
// its own frame is always exact. The document's time, as a module reads it,
// is two 32-bit floats (numerator, denominator, in seconds), and a module
// turns it into a frame by the boundary's rule: p = f32(fps * numerator),
// d = floor(denominator), frame = trunc(floor(p) / d), 0 when d is 0. Not
// every frame survives that rule: floor(p) is a float, so from about 2^24
// on some frames have no pair of floats that reads back as them, and the
// 2^(k-24) - 1 frames just below each 2^k from 2^25 on (either sign) have
// none at all.
//
// The pair chosen for a frame F at rate R is, in this order of preference:
//   1. a pair worth exactly F / R seconds that reads back as F;
//   2. a pair (n, d), d a whole number, that reads back as F and whose
//      exact time counted by the same truncation is frame F too (a moment
//      inside the frame, not its start), from a bounded search over
//      numerators whose product with R is a float, then over denominators;
//   3. when neither is found, the pair of the first frame toward zero,
//      within 128 frames, that a shorter search carries, else F / R rounded
//      to floats; the handover then says which frame a module reads.
// A rate of 2^24 or more is rounded in the module's float, so only step 1
// is tried for it, at F and toward zero.
#pragma once

#include <cstdint>
#include <optional>

#include "abi/types.h"

namespace host {

// The frame a module reads from `time` at `fps` frames per second (the
// rate converted to a 32-bit float, as a module does); nullopt when it lies
// outside the 32-bit range.
std::optional<std::int32_t> frame_read(FrameTime time, std::int32_t fps);

struct FrameHandover {
  FrameTime time{0.0f, 1.0f};
  std::int32_t frame_read = 0;  // what a module reads back from `time`
};

// The document time for `frame` at `fps` (above 0), as ordered above.
// Deterministic: the same frame and rate give the same pair everywhere.
FrameHandover document_time_of_frame(std::int32_t frame, std::int32_t fps);

}  // namespace host

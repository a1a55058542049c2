#include "host/document_time.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace host {
namespace {

// Denominators tried for a time inside the frame. The bound keeps a frame
// that cannot be carried at tens of microseconds.
constexpr int max_denominator = 1 << 11;
// Frames tried toward zero for one that can be carried instead.
constexpr int max_fallback = 128;

bool in_range(double frame) { return frame > -2147483649.0 && frame < 2147483648.0; }

// Whether the exact time numerator / d seconds (d whole), counted at `fps`
// by the same truncation, is `frame`. The products need at most 56 bits, so
// the 64-bit significand of long double holds them exactly.
bool inside_frame(FrameTime time, std::int32_t frame, std::int32_t fps) {
  const long double at = static_cast<long double>(fps) * time.numerator;
  const long double d = time.denominator;
  const long double start = static_cast<long double>(frame) * d;
  if (frame >= 0) return at >= start && at < start + d;
  return at <= start && at > start - d;
}

// A pair worth exactly frame / fps seconds that reads back as `frame`:
// frame / g over fps / g (g their greatest common divisor), or the same
// pair halved while the denominator stays 1 or more (halving changes only
// the floor of a denominator that is no longer whole).
std::optional<FrameTime> exact_pair(std::int32_t frame, std::int32_t fps) {
  if (frame == 0) return FrameTime{0.0f, 1.0f};
  const std::int64_t f = frame;
  const std::int64_t g = std::gcd(f < 0 ? -f : f, std::int64_t{fps});
  const double a = static_cast<double>(f / g);
  const double b = static_cast<double>(fps / g);
  if (static_cast<float>(a) != a || static_cast<float>(b) != b) return std::nullopt;
  for (int k = 0; std::ldexp(b, k) >= 1.0; --k) {
    const FrameTime t{static_cast<float>(std::ldexp(a, k)), static_cast<float>(std::ldexp(b, k))};
    if (frame_read(t, fps) == frame) return t;
  }
  return std::nullopt;
}

// A pair (n, d), d whole, that reads back as `frame` and whose exact time
// lies inside the frame. For each d it takes the float p nearest d * frame
// on the frame's side, then the numerators next to p / fps.
std::optional<FrameTime> pair_inside(std::int32_t frame, std::int32_t fps) {
  constexpr float up = std::numeric_limits<float>::infinity();
  for (int d = 1; d <= max_denominator; ++d) {
    const double start = static_cast<double>(frame) * d;  // exact
    float p = static_cast<float>(start);
    if (frame >= 0) {
      if (p < start) p = std::nextafter(p, up);
      if (!(p < start + d)) continue;
    } else {
      if (p > start) p = std::nextafter(p, -up);
      if (!(p > start - d)) continue;
    }
    const float near = static_cast<float>(static_cast<double>(p) / fps);
    const float candidates[] = {near, std::nextafter(near, up), std::nextafter(near, -up)};
    for (float n : candidates) {
      const FrameTime t{n, static_cast<float>(d)};
      if (frame_read(t, fps) == frame && inside_frame(t, frame, fps)) return t;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> frame_read(FrameTime time, std::int32_t fps) {
  const double rate = static_cast<float>(fps);
  const double p = static_cast<float>(rate * static_cast<double>(time.numerator));
  const double d = std::floor(static_cast<double>(time.denominator));
  if (d == 0.0) return 0;
  const double q = std::trunc(std::floor(p) / d);
  if (!in_range(q)) return std::nullopt;
  return static_cast<std::int32_t>(q);
}

FrameHandover document_time_of_frame(std::int32_t frame, std::int32_t fps) {
  if (fps <= 0) return {FrameTime{0.0f, 1.0f}, 0};  // every time reads frame 0
  if (auto t = exact_pair(frame, fps)) return {*t, frame};
  if (auto t = pair_inside(frame, fps)) return {*t, frame};
  // The nearest frame toward zero with an exact pair: cheap to look for,
  // and one is within the bound for nearly every frame (the bound also
  // spans the last 127 frames of the range, which no pair can carry).
  std::int32_t nearer = frame;
  for (int step = 0; step < max_fallback && nearer != 0; ++step) {
    nearer += frame > 0 ? -1 : 1;
    if (auto t = exact_pair(nearer, fps)) return {*t, nearer};
  }
  // Else the time rounded to floats: frame over fps, each to the nearest
  // float, its numerator moved toward zero while the frame it reads lies
  // outside the 32-bit range.
  FrameTime t{static_cast<float>(frame), static_cast<float>(fps)};
  for (;;) {
    if (std::optional<std::int32_t> read = frame_read(t, fps)) return {t, *read};
    t.numerator = std::nextafter(t.numerator, 0.0f);
  }
}

}  // namespace host

#include "host/document_time.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace host {
namespace {

// The module multiplies by its rate as a float: from 2^24 on that rounds,
// and only exact pairs are tried.
constexpr std::int32_t rounded_rates = 1 << 24;
// Numerators tried for a time inside the frame: one is found within a few
// hundred for nearly every frame away from a power of two.
constexpr int max_numerators = 4096;
// ... and for each frame of the walk toward zero.
constexpr int max_numerators_nearer = 64;
// Denominators tried for a time inside the frame, for the frames the
// numerators miss (those just below a power of two).
constexpr int max_denominators = 2048;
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
// the floor of a denominator that is no longer whole). Both magnitudes fit
// 32 bits unsigned, so the divisor takes no 64-bit division, and halving a
// double by a power of two is exact.
std::optional<FrameTime> exact_pair(std::int32_t frame, std::int32_t fps) {
  if (frame == 0) return FrameTime{0.0f, 1.0f};
  const std::uint32_t magnitude =
      frame < 0 ? 0u - static_cast<std::uint32_t>(frame) : static_cast<std::uint32_t>(frame);
  const std::uint32_t g = std::gcd(magnitude, static_cast<std::uint32_t>(fps));
  const double a = (frame < 0 ? -1.0 : 1.0) * static_cast<double>(magnitude / g);
  const double b = static_cast<double>(static_cast<std::uint32_t>(fps) / g);
  if (static_cast<float>(a) != a || static_cast<float>(b) != b) return std::nullopt;
  for (double scale = 1.0; b * scale >= 1.0; scale *= 0.5) {
    const FrameTime t{static_cast<float>(a * scale), static_cast<float>(b * scale)};
    if (frame_read(t, fps) == frame) return t;
  }
  return std::nullopt;
}

// A pair (n, d) whose exact time lies inside the frame and that reads back
// as it. n = m * 2^e with fps * m below 2^24, so the module's product
// p = fps * n is a float without rounding; d = p / |frame| (integer
// division), the largest e keeping d below 2^24. The time p / d frames
// truncates to |frame| when p - |frame| * d < d, which holds for about one
// m in |frame| / 2^23, except just below a power of two, where p's own
// power of two leaves a remainder of m times the distance to it.
std::optional<FrameTime> pair_by_numerator(std::int32_t frame, std::int32_t fps, int tries) {
  if (frame == 0) return std::nullopt;
  const std::int64_t f = frame < 0 ? -std::int64_t{frame} : frame;
  const std::int64_t limit = f << 24;
  const int limit_bits = std::bit_width(static_cast<std::uint64_t>(limit));
  for (std::int64_t m = ((1 << 24) - 1) / fps; m >= 1 && tries > 0; --m, --tries) {
    std::int64_t p = fps * m;
    p <<= limit_bits - std::bit_width(static_cast<std::uint64_t>(p));
    if (p >= limit) p >>= 1;
    // p / f through a double, then put right: a 64-bit division is slow on
    // 32-bit processors.
    std::int64_t d = static_cast<std::int64_t>(static_cast<double>(p) / static_cast<double>(f));
    std::int64_t rest = p - f * d;
    if (rest < 0) {
      --d;
      rest += f;
    } else if (rest >= f) {
      ++d;
      rest -= f;
    }
    if (d < 1 || rest >= d) continue;
    const float n = static_cast<float>(static_cast<double>(p / fps));
    return FrameTime{frame < 0 ? -n : n, static_cast<float>(d)};
  }
  return std::nullopt;
}

// No pair carries a frame whose magnitude lies strictly between
// 2^k - 2^(k-24) and 2^k (k above 24): the float p must lie within
// [|frame| * d, (|frame| + 1) * d), and the float below 2^k * d is at
// least 2^(k-24) * d below it. The nearest magnitude toward zero outside
// such a gap.
std::int64_t outside_gap(std::int64_t magnitude) {
  const int k = std::bit_width(static_cast<std::uint64_t>(magnitude));  // magnitude < 2^k
  if (k <= 24) return magnitude;
  const std::int64_t edge = (std::int64_t{1} << k) - (std::int64_t{1} << (k - 24));
  return magnitude > edge ? edge : magnitude;
}

// A pair (n, d) as above, found from d: for each whole d, the float p
// nearest d * frame on the frame's side, then the numerators next to p / fps.
std::optional<FrameTime> pair_by_denominator(std::int32_t frame, std::int32_t fps) {
  constexpr float up = std::numeric_limits<float>::infinity();
  for (int d = 1; d <= max_denominators; ++d) {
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
  const bool searched = fps < rounded_rates;
  const std::int64_t magnitude = frame < 0 ? -std::int64_t{frame} : frame;
  const std::int64_t possible = outside_gap(magnitude);
  if (possible == magnitude) {
    if (auto t = exact_pair(frame, fps)) return {*t, frame};
    if (searched) {
      if (auto t = pair_by_numerator(frame, fps, max_numerators)) return {*t, frame};
      if (auto t = pair_by_denominator(frame, fps)) return {*t, frame};
    }
  }
  // The first frame toward zero, from the gap's edge, that a shorter
  // search carries (frame 0 always is).
  const std::int32_t toward_zero = frame > 0 ? -1 : 1;
  std::int32_t nearer = static_cast<std::int32_t>(frame < 0 ? -possible : possible);
  if (nearer == frame) nearer += toward_zero;
  for (int step = 0; step < max_fallback; ++step, nearer += toward_zero) {
    if (auto t = exact_pair(nearer, fps)) return {*t, nearer};
    if (!searched) continue;
    if (auto t = pair_by_numerator(nearer, fps, max_numerators_nearer)) return {*t, nearer};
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

#include "output/number_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tool {
namespace {

// The most decimals written through std::to_chars; more go through snprintf.
constexpr int most_decimals = 100;

// Half a unit of the last decimal: below it in magnitude, a value rounds
// to zero. Kept for the counts of decimals used, so that each number costs
// no call of pow.
double half_unit(int decimals) {
  static const std::array<double, 16> table = [] {
    std::array<double, 16> t{};
    for (int d = 0; d < static_cast<int>(t.size()); ++d) t[d] = 0.5 * std::pow(10.0, -d);
    return t;
  }();
  return decimals >= 0 && decimals < static_cast<int>(table.size())
             ? table[static_cast<std::size_t>(decimals)]
             : 0.5 * std::pow(10.0, -decimals);
}

void append_printf_fixed(std::string& out, double value, int decimals) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  std::string longer(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(longer.data(), longer.size(), "%.*f", decimals, value);
  out.append(longer.data(), static_cast<std::size_t>(n));
}

// The longest text of small_fixed: a sign, 19 digits, a point.
constexpr std::size_t small_fixed_size = 24;

// "%.*f" for up to three decimals in integers alone: the value is m * 2^e
// exactly, m * 10^decimals fits 64 bits, and the quotient by 2^-e rounded
// to the nearest, ties to even, is the printed number in units of the last
// decimal. Written at `out` (small_fixed_size bytes); the end, or null for
// a value of 2^53 or more, one not finite, or more decimals.
char* small_fixed(char* out, double value, int decimals) {
  static constexpr std::uint64_t scale[] = {1, 10, 100, 1000};
  if (decimals < 0 || decimals > 3) return nullptr;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return nullptr;
  const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int e = biased == 0 ? -1074 : biased - 1075;
  if (e > 0) return nullptr;
  // Below 2^53 * 1000 < 2^63.
  const std::uint64_t product = m * scale[decimals];
  const int shift = -e;
  std::uint64_t units = 0;
  if (shift == 0) {
    units = product;
  } else if (shift < 64) {
    units = product >> shift;
    const std::uint64_t rest = product & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (units & 1) != 0)) ++units;
  }  // else below half a unit: 0
  // Written backwards into `text`, ending at its middle, and copied out in
  // one move of small_fixed_size bytes: no call per number.
  char text[2 * small_fixed_size];
  char* const end = text + small_fixed_size;
  char* at = end;
  auto places = decimals;
  if (units <= UINT32_MAX) {
    auto u = static_cast<std::uint32_t>(units);
    for (; places > 0; --places, u /= 10) *--at = static_cast<char>('0' + u % 10);
    if (decimals > 0) *--at = '.';
    do {
      *--at = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
  } else {
    for (; places > 0; --places, units /= 10) *--at = static_cast<char>('0' + units % 10);
    if (decimals > 0) *--at = '.';
    do {
      *--at = static_cast<char>('0' + units % 10);
      units /= 10;
    } while (units != 0);
  }
  if (negative) *--at = '-';
  std::memcpy(out, at, small_fixed_size);
  return out + (end - at);
}

template <typename T>
void append_shortest_of(std::string& out, T value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_fixed(std::string& out, double value, int decimals) {
  char small[small_fixed_size];
  if (const char* end = small_fixed(small, value, decimals)) {
    out.append(small, static_cast<std::size_t>(end - small));
    return;
  }
  if (std::isfinite(value) && decimals >= 0 && decimals <= most_decimals) {
    // The longest finite double has 309 digits before the point.
    char buffer[309 + 2 + 1 + most_decimals];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error == std::errc()) {
      out.append(buffer, end);
      return;
    }
  }
  append_printf_fixed(out, value, decimals);
}

void append_rounded(std::string& out, double value, int decimals) {
  if (std::fabs(value) < half_unit(decimals)) value = 0.0;
  append_fixed(out, value, decimals);
}

char* write_rounded(char* first, char* last, double value, int decimals) {
  if (std::fabs(value) < half_unit(decimals)) value = 0.0;
  const auto room = static_cast<std::size_t>(last - first);
  if (room >= small_fixed_size) {
    if (char* end = small_fixed(first, value, decimals)) return end;
  }
  if (std::isfinite(value) && decimals >= 0 && decimals <= most_decimals) {
    const auto [end, error] = std::to_chars(first, last, value, std::chars_format::fixed, decimals);
    return error == std::errc() ? end : nullptr;
  }
  const int n = std::snprintf(first, room, "%.*f", decimals, value);
  return n >= 0 && static_cast<std::size_t>(n) < room ? first + n : nullptr;
}

std::string rounded_text(double value, int decimals) {
  std::string out;
  append_rounded(out, value, decimals);
  return out;
}

void append_shortest(std::string& out, float value) { append_shortest_of(out, value); }
void append_shortest(std::string& out, double value) { append_shortest_of(out, value); }

}  // namespace tool

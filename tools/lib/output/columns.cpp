/*
 * Measures UTF-8 text in terminal columns and pads it with spaces. display_width decodes the
 * characters itself and looks those beyond ASCII up in two range tables; padded measures once and
 * passes the width on to append_padded, which trusts the number it is given.
 */
#include "output/columns.h"

#include <algorithm>
#include <iterator>

namespace tool {
namespace {

// Both ends are included. The tables must stay in ascending order without overlaps, because in()
// searches them by halves.
struct Range {
  char32_t first, last;
};

// Ranges of characters that take no column: combining marks, zero-width
// spaces and joiners, variation selectors.
constexpr Range zero_width_ranges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Ranges of wide characters (East Asian Wide and Fullwidth, emoji).
constexpr Range wide_ranges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26F2, 0x26F3},   {0x2705, 0x2705},
    {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x2B1B, 0x2B1C},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t c) {
  // Finds the first range that starts after c, so only the one before it can hold c. For 0x4E2D
  // that is 0x4E00 to 0x9FFF, a hit.
  const Range* r = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                    [](char32_t v, const Range& x) { return v < x.first; });
  return r != std::begin(ranges) && c <= std::prev(r)->last;
}

std::size_t columns_of(char32_t c) {
  if (in(zero_width_ranges, c)) return 0;
  return in(wide_ranges, c) ? 2 : 1;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // ASCII takes one column a byte: the tables' text is mostly that.
    if (lead < 0x80) {
      ++width;
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 could only start overlong forms, 0xF5 and up would pass 0x10FFFF, and 0x80 to
    // 0xBF never start a character; all get length 0.
    std::size_t length = lead >= 0xC2 && lead < 0xE0   ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and the loop makes it (3 << 6)
    // | 0x29 = 0xE9.
    char32_t c = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      // Past the end a zero stands in, which is no continuation byte, so a sequence cut short
      // counts as invalid.
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not valid.
    const bool valid = length != 0 && !(length == 3 && c < 0x800) &&
                       !(length == 4 && c < 0x10000) && !(c >= 0xD800 && c <= 0xDFFF) &&
                       c <= 0x10FFFF;
    // Only the lead byte is skipped and the next byte is judged afresh: E4 B8 followed by "a"
    // takes three columns.
    if (!valid) {
      width += 1;
      i += 1;
      continue;
    }
    width += columns_of(c);
    i += length;
  }
  return width;
}

std::string padded(std::string text, std::size_t width, Align align) {
  const std::size_t shown = display_width(text);
  if (shown >= width) return text;
  std::string out;
  out.reserve(text.size() + width - shown);
  append_padded(out, text, shown, width, align);
  return out;
}

void append_padded(std::string& out, std::string_view text, std::size_t shown, std::size_t width,
                   Align align) {
  // The test keeps the unsigned difference from wrapping when the text is wider than the column.
  const std::size_t fill = shown < width ? width - shown : 0;
  if (align == Align::right) out.append(fill, ' ');
  out.append(text);
  if (align == Align::left) out.append(fill, ' ');
}

}  // namespace tool

/*
 * Turns text of unknown origin into something that can be shown or stored. Both outputs rest on
 * one strict decoder that walks the bytes sequence by sequence: append_printable escapes controls
 * and bad bytes for a terminal, while valid_utf8 only replaces bad bytes. Text that is already
 * ASCII skips the decoding.
 */
#include "output/safe_text.h"

#include <algorithm>
#include <cstdint>

namespace tool {
namespace {

// The length of the UTF-8 sequence at `i` and its code point, or 0 when the
// bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) {
    code = b;
    return 1;
  }
  std::size_t length;
  std::uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    length = 2, code = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, code = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, code = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and the loop below never reads
  // past the end.
  if (s.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Without the minimum an overlong form would pass: C0 80 decodes to 0, below the 0x80 that two
  // bytes must reach.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Appends `prefix` and `value` in `digits` upper-case hexadecimal digits.
void append_hex_escape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += "0123456789ABCDEF"[(value >> shift) & 0xF];
  }
}

// The text rebuilt sequence by sequence: `invalid` writes what stands for a
// byte that starts no UTF-8 sequence, `valid` what stands for a sequence.
template <typename Invalid, typename Valid>
std::string rewrite_utf8(std::string_view text, Invalid invalid, Valid valid) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = 0;
    const std::size_t n = utf8_sequence(text, i, code);
    if (n == 0) {
      invalid(out, static_cast<unsigned char>(text[i]));
      // Stepping one byte, not the length the lead byte claims, keeps what follows: E2 41 gives
      // one invalid byte and then a plain A.
      ++i;
    } else {
      valid(out, code, text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return false;
    }
  }
  return true;
}

std::string printable(std::string_view text) {
  std::string out;
  append_printable(out, text);
  return out;
}

void append_printable(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out.append(text);
    return;
  }
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = 0;
    const std::size_t n = utf8_sequence(text, i, code);
    if (n == 0) {
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (code < 0x20 || code == 0x7F) {
      append_hex_escape(out, "\\x", code, 2);
    } else if (code >= 0x80 && code <= 0x9F) {
      append_hex_escape(out, "\\u", code, 4);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
}

std::string valid_utf8(std::string_view text) {
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(text.begin(), text.end(), ascii)) return std::string(text);
  // Each bad byte gets its own U+FFFD, so a truncated E2 82 becomes two of them.
  return rewrite_utf8(
      text, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; },
      [](std::string& out, std::uint32_t, std::string_view sequence) { out.append(sequence); });
}

}  // namespace tool

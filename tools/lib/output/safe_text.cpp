#include "output/safe_text.h"

#include <cstdint>
#include <cstdio>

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
  if (s.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string hex_escape(const char* form, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, form, value);
  return buffer;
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
      ++i;
    } else {
      valid(out, code, text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) {
  return rewrite_utf8(
      text, [](std::string& out, unsigned char byte) { out += hex_escape("\\x%02X", byte); },
      [](std::string& out, std::uint32_t code, std::string_view sequence) {
        if (code < 0x20 || code == 0x7F) {
          out += hex_escape("\\x%02X", code);
        } else if (code >= 0x80 && code <= 0x9F) {
          out += hex_escape("\\u%04X", code);
        } else {
          out.append(sequence);
        }
      });
}

std::string printable_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    out += printable(text.substr(start, end - start)) + "\n";
  }
  return out + printable(text.substr(start));
}

std::string valid_utf8(std::string_view text) {
  return rewrite_utf8(
      text, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; },
      [](std::string& out, std::uint32_t, std::string_view sequence) { out.append(sequence); });
}

}  // namespace tool

/*
 * Parses a JSON text in one recursive pass into a flat table. Values stand in text order, a
 * container before its contents, and each finished entry holds the index just past its subtree, so
 * a walk over siblings can jump over nested values. A string without escapes is kept as an offset
 * and size in the text, which must therefore outlive its readers; one with escapes is decoded into
 * a side table. A repeated key does not fail the parse but is noted with its place. When read
 * returns false the tables may be partly filled.
 */
#include "scene/json_values.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace tool {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lead bits tell the length and each later byte carries six bits: U+20AC becomes E2 82 AC. The
// caller has already ruled out surrogates, and a pair cannot exceed U+10FFFF.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The lines a table can hold: the kind takes 3 of 32 bits.
constexpr int most_lines = 1 << 28;

}  // namespace

bool JsonValues::read(std::string_view text, int max_depth) {
  text_ = text;
  pos_ = 0;
  line_ = 1;
  max_depth_ = max_depth;
  values_.clear();
  keys_.clear();
  decoded_.clear();
  duplicate_found_ = false;
  // The text is addressed with 32-bit offsets.
  if (text.size() >= decoded_bit) return false;
  // A UTF-8 byte order mark is stepped over; it is not JSON white space and value() would refuse
  // it.
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  if (!value(0)) return false;
  skip_space();
  // Anything but space after the value fails the read, so "{} x" is refused.
  return pos_ == text_.size();
}

std::string_view JsonValues::text_of(Span s) const {
  // For a decoded string the offset without the mark is an index into decoded_, and the size is
  // not used.
  if (s.at & decoded_bit) return decoded_[s.at & ~decoded_bit];
  return text_.substr(s.at, s.size);
}

std::string_view JsonValues::string(std::size_t i) const {
  // Undoes the packing in value(): offset in the low 32 bits, size in the high 32.
  const std::uint64_t bits = values_[i].bits();
  return text_of({static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)});
}

std::int64_t JsonValues::integer(std::size_t i) const {
  // Also reads the bits of an unsigned_integer, but one above INT64_MAX would come out negative.
  return std::bit_cast<std::int64_t>(values_[i].bits());
}

// Holds for values of kind real alone: a whole number such as 5 is stored as integer bits, not as
// 5.0, so the caller must look at the kind first.
double JsonValues::real(std::size_t i) const { return std::bit_cast<double>(values_[i].bits()); }

std::size_t JsonValues::count(std::size_t i) const {
  std::size_t n = 0;
  // Steps from sibling to sibling by `end`. In [1,[2,3],4] the array is entry 0, and the walk
  // visits 1, 2 and 5 before it reaches 6, giving 3. A scalar ends right after itself and gives 0.
  for (std::size_t j = i + 1; j < values_[i].end; j = values_[j].end) ++n;
  return n;
}

void JsonValues::skip_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Lines are counted here alone, which suffices because a raw newline inside a string is
    // refused.
    if (c == '\n') {
      ++line_;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++pos_;
  }
}

bool JsonValues::value(int depth) {
  skip_space();
  if (pos_ >= text_.size() || line_ >= most_lines) return false;
  // The entry is taken before its contents are parsed, which puts a parent ahead of its children.
  // It is reached by index afterwards, since the children append to the same table.
  const std::size_t at = values_.size();
  values_.emplace_back();
  JsonKind kind;
  const char c = text_[pos_];
  if (c == '{' || c == '[') {
    // Bounds the recursion. The top container has depth 1, so a max_depth of 1 accepts [] and
    // refuses [[]].
    if (++depth > max_depth_) return false;
    const bool object = c == '{';
    kind = object ? JsonKind::object : JsonKind::array;
    const char close = object ? '}' : ']';
    // Packed before the contents are read, so the line is that of the opening bracket and not of
    // the closing one.
    values_[at].kind_line =
        static_cast<std::uint32_t>(line_) << 3 | static_cast<std::uint32_t>(kind);
    ++pos_;
    skip_space();
    // The empty container is settled here, so the loop can demand a value after each comma and
    // [1,] fails.
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
    } else {
      for (;;) {
        if (object) {
          skip_space();
          if (pos_ >= text_.size() || text_[pos_] != '"') return false;
          const int key_line = line_;
          Span key;
          if (!string_token(key)) return false;
          skip_space();
          if (pos_ >= text_.size() || text_[pos_] != ':') return false;
          ++pos_;
          const std::size_t member = values_.size();
          if (!value(depth)) return false;
          // The key's index is taken after the value, because nested objects push their keys
          // first: in {"a":{"b":1}} "b" gets 0 and "a" gets 1.
          values_[member].key = static_cast<std::uint32_t>(keys_.size());
          keys_.push_back(key);
          // A member is placed at the line of its key, even when its value starts on a later one;
          // the low three bits keep the kind.
          values_[member].kind_line =
              static_cast<std::uint32_t>(key_line) << 3 | (values_[member].kind_line & 7u);
        } else if (!value(depth)) {
          return false;
        }
        skip_space();
        if (pos_ >= text_.size()) return false;
        const char next = text_[pos_++];
        if (next == close) break;
        if (next != ',') return false;
      }
    }
    // Has to be set before the key check, which walks the members up to it.
    values_[at].end = static_cast<std::uint32_t>(values_.size());
    if (object) check_keys_once(at);
    return true;
  }
  Entry& e = values_[at];
  if (c == '"') {
    kind = JsonKind::string;
    Span s;
    if (!string_token(s)) return false;
    values_[at].set_bits(std::uint64_t{s.size} << 32 | s.at);
  } else if (c == '-' || is_digit(c)) {
    if (!number_token(e)) return false;
    // number_token left the bare kind in this field; the line is packed in below.
    kind = static_cast<JsonKind>(e.kind_line);
  } else if (c == 't' || c == 'f') {
    kind = JsonKind::boolean;
    // Just the word is matched. In "truex" the x is refused by the caller, which expects a comma,
    // a closing bracket or the end.
    if (!literal(c == 't' ? "true" : "false")) return false;
    e.set_bits(c == 't');
  } else if (c == 'n') {
    kind = JsonKind::null;
    if (!literal("null")) return false;
  } else {
    return false;
  }
  Entry& done = values_[at];
  done.kind_line = static_cast<std::uint32_t>(line_) << 3 | static_cast<std::uint32_t>(kind);
  done.end = static_cast<std::uint32_t>(at + 1);
  return true;
}

bool JsonValues::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonValues::string_token(Span& out) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  std::string* decoded = nullptr;
  std::size_t copied = start;  // the bytes before this are in `decoded`
  for (;;) {
    if (pos_ >= text_.size()) return false;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    // Raw control characters must be written as escapes in JSON.
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!decoded) {
        // Made at the first backslash, so a string without escapes costs no copy. The pointer
        // holds because no other string is added before this one ends.
        decoded = &decoded_.emplace_back();
        if (decoded_.size() >= decoded_bit) return false;
      }
      // Copies the plain run before the escape. For ab\ncd this appends "ab", escape() adds the
      // newline, and "cd" follows at the closing quote.
      decoded->append(text_.substr(copied, pos_ - copied));
      if (!escape(*decoded)) return false;
      copied = pos_;
    } else if (c < 0x80) {
      ++pos_;
    } else if (!utf8_sequence()) {
      return false;
    }
  }
  if (decoded) {
    decoded->append(text_.substr(copied, pos_ - copied));
    out = {static_cast<std::uint32_t>(decoded_.size() - 1) | decoded_bit, 0};
  } else {
    out = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_ - start)};
  }
  ++pos_;  // the closing quote
  return true;
}

// One escape at the backslash, appended decoded; \u escapes of a surrogate
// pair make one code point, and a lone surrogate is refused.
bool JsonValues::escape(std::string& out) {
  if (pos_ + 1 >= text_.size()) return false;
  const char c = text_[pos_ + 1];
  pos_ += 2;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  auto code_unit = [&]() -> int {
    // The position moves on after four good digits, not before; -1 stands for a short or malformed
    // group.
    if (pos_ + 4 > text_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(text_[pos_ + static_cast<std::size_t>(k)]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  };
  const int first = code_unit();
  if (first < 0) return false;
  std::uint32_t code = static_cast<std::uint32_t>(first);
  // A high surrogate needs a low one right behind it. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
  // 0x1F600.
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return false;
    pos_ += 2;
    const int second = code_unit();
    // The -1 of a malformed group is below 0xDC00 and is refused by the same test.
    if (second < 0xDC00 || second > 0xDFFF) return false;
    code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
  } else if (first >= 0xDC00 && first <= 0xDFFF) {
    return false;
  }
  append_utf8(out, code);
  return true;
}

// A UTF-8 sequence of two to four bytes at the position, as RFC 3629 allows
// them (no overlong forms, no surrogates, nothing above U+10FFFF).
bool JsonValues::utf8_sequence() {
  const auto byte = [&](std::size_t k) {
    // Past the end a byte reads as 0, which lies outside all the ranges below, so a cut-off
    // sequence fails without a length test.
    return pos_ + k < text_.size() ? static_cast<unsigned char>(text_[pos_ + k]) : 0u;
  };
  const unsigned lead = byte(0);
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  std::size_t length;
  // C0 and C1 are left out because they could lead only overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would be overlong, and after ED one above 9F would be a
    // surrogate. F0 and F4 narrow the range likewise, against overlong forms and values above
    // U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (byte(1) < low || byte(1) > high) return false;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return false;
  }
  pos_ += length;
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; an integer that fits 64
// bits (signed when negative) is kept whole, anything else is a double.
// The kind goes into e.kind_line for value() to take.
bool JsonValues::number_token(Entry& e) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return false;
  const std::size_t whole_start = pos_;
  // A leading zero stands alone: in 01 the token ends after the 0, and the caller refuses the 1.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  const std::size_t whole_end = pos_;
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return false;
    // A fraction or exponent makes the value a real even when it is whole, as in 1.0 or 1e2.
    integral = false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return false;
    integral = false;
  }
  if (integral) {
    std::uint64_t v = 0;
    bool fits = true;
    for (std::size_t k = whole_start; k < whole_end && fits; ++k) {
      const auto d = static_cast<std::uint64_t>(text_[k] - '0');
      // Tested before multiplying, as v * 10 + d could wrap. At 1844674407370955161 a further 5
      // just fits and a further 6 does not, so that number becomes a double.
      fits = v <= (UINT64_MAX - d) / 10;
      v = v * 10 + d;
    }
    if (fits && !negative) {
      e.kind_line = static_cast<std::uint32_t>(JsonKind::unsigned_integer);
      e.set_bits(v);
      return true;
    }
    // The magnitude 2^63 is allowed, being that of INT64_MIN; one more falls through to the
    // double.
    if (fits && v <= std::uint64_t{1} << 63) {
      e.kind_line = static_cast<std::uint32_t>(JsonKind::integer);
      // Negated while unsigned, where wrapping is defined, so INT64_MIN needs no special case.
      // "-0" is kept as the integer 0 and loses its sign, unlike "-0.0".
      e.set_bits(std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(0 - v)));
      return true;
    }
  }
  // strtod needs a terminated string, which a piece of the text is not.
  number_buffer_.assign(text_.substr(start, pos_ - start));
  const double d = std::strtod(number_buffer_.c_str(), nullptr);
  // Refuses a number too large for a double, such as 1e999; one too small, such as 1e-999, is
  // accepted as 0.
  if (!std::isfinite(d)) return false;
  e.kind_line = static_cast<std::uint32_t>(JsonKind::real);
  e.set_bits(std::bit_cast<std::uint64_t>(d));
  return true;
}

// Notes the first key of the object given before in it, by the place of
// the second occurrence; kept when it comes before every other one found.
// The members' values stand in text order, as their keys do.
void JsonValues::check_keys_once(std::size_t object) {
  // The list is shared by all objects. That works because an object is checked after its nested
  // ones are done.
  members_.clear();
  for (std::size_t j = object + 1; j < values_[object].end; j = values_[j].end) {
    members_.push_back(static_cast<std::uint32_t>(j));
  }
  if (members_.size() < 2) return;
  auto note = [&](std::uint32_t second, std::uint32_t first) {
    // Inner objects are checked first, yet an outer repeat may stand earlier. In
    // {"a":1,"a":{"b":1,"b":2}} entry 4 is noted first, then replaced by entry 2.
    if (duplicate_found_ && duplicate_.member < second) return;
    duplicate_found_ = true;
    duplicate_ = {second, line(second), line(first), key(second)};
  };
  // A few members, as most objects of a scene have: each against those
  // before it. The first member that repeats an earlier key is the first
  // repeat in the text, and the earlier one with its key is the first.
  constexpr std::size_t few = 16;
  if (members_.size() <= few) {
    for (std::size_t b = 1; b < members_.size(); ++b) {
      for (std::size_t a = 0; a < b; ++a) {
        if (key(members_[a]) != key(members_[b])) continue;
        note(members_[b], members_[a]);
        return;
      }
    }
    return;
  }
  // Equal keys become neighbours, and the stable sort keeps them in text order, so the earlier
  // occurrence comes first.
  std::stable_sort(members_.begin(), members_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  for (std::size_t i = 1; i < members_.size(); ++i) {
    if (key(members_[i]) != key(members_[i - 1])) continue;
    // members_[i - 1] is the first of this name when members_[i] is its second.
    if (i >= 2 && key(members_[i - 2]) == key(members_[i])) continue;
    // Repeats turn up in key order here, not text order; note() keeps the one that stands first in
    // the text.
    note(members_[i], members_[i - 1]);
  }
}

}  // namespace tool

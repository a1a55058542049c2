// The values of a JSON text in one flat table, read in one pass without a
// tree of allocated nodes: what the scene reader walks. Each value keeps the
// line it starts on (an object member's line is the line of its key) and
// where the values inside it end, so a member or an item is found by
// skipping, and nothing but escaped strings is copied out of the text.
//
// It accepts exactly the texts that nlohmann's parser accepts and reads the
// same values from them: the same grammar, the same UTF-8 checks in
// strings, a leading UTF-8 byte order mark skipped, integers as signed or
// unsigned 64-bit where they fit and as doubles (strtod) where they do not,
// a double that overflows refused. It gives no message of its own: a text
// it refuses is handed to that parser for the words (scene_file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

enum class JsonKind : std::uint8_t {
  null,
  boolean,
  integer,           // negative, in int64_t
  unsigned_integer,  // not negative, in uint64_t
  real,              // a double
  string,
  array,
  object
};

class JsonValues {
 public:
  // Reads `text`, which must outlive the table (unescaped strings point
  // into it). False when the text is not JSON, or when it nests deeper
  // than `max_depth` arrays and objects; the table is then incomplete.
  bool read(std::string_view text, int max_depth);
  // Room for `values` values, so that the table is not moved as it grows.
  void reserve(std::size_t values) { values_.reserve(values); }

  // A key given twice in one object: the first such key in the text (by
  // where its second occurrence is), with the lines of both.
  struct Duplicate {
    std::size_t member = 0;  // the value of the second occurrence
    int line = 0;
    int first_line = 0;
    std::string_view key;
  };
  const Duplicate* duplicate() const { return duplicate_found_ ? &duplicate_ : nullptr; }

  std::size_t size() const { return values_.size(); }
  JsonKind kind(std::size_t i) const { return static_cast<JsonKind>(values_[i].kind_line & 7u); }
  int line(std::size_t i) const { return static_cast<int>(values_[i].kind_line >> 3); }
  // Past the values inside value i: its next sibling.
  std::size_t end(std::size_t i) const { return values_[i].end; }
  // The key of an object's member.
  std::string_view key(std::size_t i) const { return text_of(keys_[values_[i].key]); }
  std::string_view string(std::size_t i) const;
  bool boolean(std::size_t i) const { return values_[i].bits() != 0; }
  std::int64_t integer(std::size_t i) const;
  std::uint64_t unsigned_integer(std::size_t i) const { return values_[i].bits(); }
  double real(std::size_t i) const;
  // The items of an array or the members of an object.
  std::size_t count(std::size_t i) const;

 private:
  // Where a string's bytes are: in the text, or (the top bit of `at` set)
  // in `decoded_`, for a string with escapes.
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  // 20 bytes a value: a scene of 64 MiB holds up to 33 million.
  struct Entry {
    std::uint32_t end = 0;
    std::uint32_t kind_line = 0;  // the kind in the low 3 bits, the line above
    std::uint32_t key = 0;        // an object member's key, in keys_
    // The number's bits, the boolean, or the string's Span, in two words:
    // a 64-bit member would be aligned to 8 bytes on Windows.
    std::uint32_t words[2] = {0, 0};

    std::uint64_t bits() const { return std::uint64_t{words[1]} << 32 | words[0]; }
    void set_bits(std::uint64_t b) {
      words[0] = static_cast<std::uint32_t>(b);
      words[1] = static_cast<std::uint32_t>(b >> 32);
    }
  };
  static_assert(sizeof(Entry) == 20);
  static constexpr std::uint32_t decoded_bit = 0x80000000u;

  std::string_view text_of(Span s) const;
  bool value(int depth);
  bool string_token(Span& out);
  bool escape(std::string& out);
  bool utf8_sequence();
  bool number_token(Entry& e);
  bool literal(std::string_view word);
  void skip_space();
  void check_keys_once(std::size_t object);

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int max_depth_ = 0;
  std::vector<Entry> values_;
  std::vector<Span> keys_;  // the members' keys, in text order
  // Strings with escapes, decoded; a deque, so each stays where it is.
  std::deque<std::string> decoded_;
  std::vector<std::uint32_t> members_;  // check_keys_once's buffer
  bool duplicate_found_ = false;
  Duplicate duplicate_;
  std::string number_buffer_;  // a number's token for strtod, NUL-terminated
};

}  // namespace tool

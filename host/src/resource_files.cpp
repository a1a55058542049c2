/*
 * Reads a module's resource text files and turns them into string tables and descriptions. Text
 * takes one path: Lexer cuts a whole file into tokens, Cursor walks them with lookahead, and
 * recursive-descent code builds maps or a Description from them. A header's map of symbols to ids
 * has to be parsed first, because string tables and descriptions are checked against it. Errors
 * leave the descent as a thrown ParseFailure, which guarded turns into the error side of a Result.
 * The two loaders keep their last successful parse per thread and give it again while the texts
 * read from disk match.
 */
#include "host/resource_files.h"

#include "host/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace host {

namespace {

// Thrown inside this file only and turned into a Result at each
// public entry, so the recursive descent needs no error plumbing.
struct ParseFailure {
  // Carries the complete error, file and line included, so the catching side needs no knowledge of
  // where the parser stood.
  ResourceError error;
};

[[noreturn]] void fail(ResourceError::Kind kind, const std::string& file, int line,
                       std::string message) {
  throw ParseFailure{ResourceError{kind, file, line, std::move(message)}};
}

[[noreturn]] void malformed(const std::string& file, int line, std::string message) {
  fail(ResourceError::Kind::malformed, file, line, std::move(message));
}

// T cannot be deduced and is named at each call. Only ParseFailure is caught: any other exception,
// such as std::bad_alloc, passes through to the caller of the public function.
template <typename T, typename F>
Result<T, ResourceError> guarded(F&& parse) {
  try {
    return parse();
  } catch (ParseFailure& failure) {
    return std::move(failure.error);
  }
}

// ---- tokens ---------------------------------------------------------------

enum class Tok {
  identifier,
  number,
  string,
  left_brace,
  right_brace,
  semicolon,
  comma,
  equals,
  directive,
  // Lexer::run appends exactly one of these, as the last token. Cursor relies on it to stop there.
  end
};

struct Token {
  Tok kind = Tok::end;
  std::string text;  // identifier, number as written, decoded string, directive name
  // The line the token starts on, counted from 1. Error messages are placed by it.
  int line = 0;
};

constexpr struct {
  char c;
  Tok kind;
} punctuation_marks[] = {
    {'{', Tok::left_brace}, {'}', Tok::right_brace}, {';', Tok::semicolon},
    {',', Tok::comma},      {'=', Tok::equals},
};

// Gives nothing for a character that is no mark, which the lexer then reports as unexpected.
std::optional<Tok> punctuation(char c) {
  for (const auto& mark : punctuation_marks) {
    if (mark.c == c) return mark.kind;
  }
  return std::nullopt;
}

// Words a token for an "expected X, found Y" message. A string is named without its contents.
std::string describe_token(const Token& t) {
  switch (t.kind) {
    case Tok::identifier:
    case Tok::number:
      return "'" + t.text + "'";
    case Tok::string:
      return "a string";
    case Tok::directive:
      return "'#" + t.text + "'";
    case Tok::end:
      return "the end of the file";
    default:
      return "'" + t.text + "'";  // punctuation
  }
}

// Plain ASCII range tests. The isalpha family depends on the locale and is undefined for negative
// char values, which bytes from 0x80 up can be.
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string printable(char c) {
  // The cast keeps the shift and the index below non-negative where char is signed. Byte 0xe9
  // gives hex[14] and hex[9], so the text is "byte 0xe9".
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

// Writes one code point as one to four bytes. For example 0xe9 becomes c3 a9, and 0x1f600 becomes
// f0 9f 98 80. The caller has to keep lone surrogates out, because the three-byte branch would
// encode them without complaint.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// Makes a single pass over the text. Each token gets its own copy of its characters, so the tokens
// outlive the text; the lexer itself only refers to the text and the file name, and both must live
// while run is working.
class Lexer {
 public:
  Lexer(std::string_view text, const std::string& file) : s_(text), file_(file) {}

  std::vector<Token> run() {
    // The size is tested here as well as in read_text_file, because text can also arrive through
    // the public parse functions without having been read from a file.
    if (s_.size() > max_resource_file_bytes) {
      malformed(file_, 0,
                "the file has " + std::to_string(s_.size()) + " bytes, more than the " +
                    std::to_string(max_resource_file_bytes) + " a resource file may have");
    }
    std::vector<Token> out;
    // Comments leave this flag alone, so a '#' after a comment at the start of a line still opens
    // a directive, while one after a token is an unexpected character.
    bool line_start = true;  // only blanks so far on this line
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        line_start = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
        continue;
      }
      if (c == '/' && peek(1) == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        skip_block_comment();
        continue;
      }
      // Tested after blanks and comments are skipped, so only real tokens count. A file with
      // exactly the permitted number passes, and the end token comes on top.
      if (out.size() >= max_resource_tokens) {
        malformed(file_, line_,
                  "more than " + std::to_string(max_resource_tokens) +
                      " tokens, more than a resource file may have");
      }
      if (c == '#' && line_start) {
        out.push_back(directive());
        continue;
      }
      line_start = false;
      if (is_ident_start(c)) {
        size_t start = pos_;
        while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
        out.push_back({Tok::identifier, std::string(s_.substr(start, pos_ - start)), line_});
      } else if (is_digit(c) || ((c == '-' || c == '.') && starts_number())) {
        out.push_back(number());
      } else if (c == '"') {
        out.push_back(string());
      } else {
        std::optional<Tok> kind = punctuation(c);
        if (!kind) malformed(file_, line_, "unexpected " + printable(c));
        out.push_back({*kind, std::string(1, c), line_});
        ++pos_;
      }
    }
    out.push_back({Tok::end, "", line_});
    return out;
  }

 private:
  // Looking beyond the text yields a NUL character, so callers can compare without a bounds test
  // of their own.
  char peek(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // Accepts the starts "-5", ".5" and "-.5". The caller has already seen that the current position
  // is inside the text.
  bool starts_number() const {
    size_t i = pos_;
    if (s_[i] == '-') ++i;
    if (i < s_.size() && s_[i] == '.') ++i;
    return i < s_.size() && is_digit(s_[i]);
  }

  void skip_block_comment() {
    // Kept because line_ moves on while the comment is skipped. An unterminated comment is
    // reported where it was opened and not at the end of the file.
    int opened = line_;
    pos_ += 2;
    while (pos_ < s_.size()) {
      if (s_[pos_] == '*' && peek(1) == '/') {
        pos_ += 2;
        return;
      }
      if (s_[pos_] == '\n') ++line_;
      ++pos_;
    }
    malformed(file_, opened, "unterminated comment: '/*' without '*/'");
  }

  // A preprocessor line: the token carries the directive's name; the rest of
  // the line (an include guard's name, say) is not the host's business.
  Token directive() {
    // Saved before the rest of the line is skipped, since a block comment in it can span lines and
    // advance line_.
    int line = line_;
    ++pos_;
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    size_t start = pos_;
    while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
    Token t{Tok::directive, std::string(s_.substr(start, pos_ - start)), line};
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      // A block comment has to be skipped as a whole even here. Stopping at the newline inside it
      // would leave the remainder of the comment to be read as tokens.
      if (s_[pos_] == '/' && peek(1) == '*') {
        skip_block_comment();
        continue;
      }
      if (s_[pos_] == '/' && peek(1) == '/') break;
      ++pos_;
    }
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    return t;
  }

  // Keeps the number as written, sign included, and converts nothing: ids go through to_int32
  // later, while option values stay text. The caller guarantees a digit, or a '.' with a digit
  // after it, behind an optional '-'.
  Token number() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (s_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      size_t digits = pos_;
      while (pos_ < s_.size() && is_hex_digit(s_[pos_])) ++pos_;
      if (pos_ == digits) malformed(file_, line_, "malformed number: '0x' without digits");
    } else {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        // Remembers the 'e' so that an exponent without digits can be given back. For "1e;" the
        // position returns to the 'e', and the test after the number then reports "1e" as
        // malformed.
        size_t mark = pos_++;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (pos_ >= s_.size() || !is_digit(s_[pos_])) {
          pos_ = mark;
        } else {
          while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        }
      }
    }
    std::string text(s_.substr(start, pos_ - start));
    // A number has to end at something that cannot continue it. Without this test "12abc" would
    // become a number followed by an identifier, and "1.2.3" would become two numbers.
    if (pos_ < s_.size() && (is_ident_char(s_[pos_]) || s_[pos_] == '.')) {
      malformed(file_, line_, "malformed number '" + text + s_[pos_] + "'");
    }
    return {Tok::number, std::move(text), line_};
  }

  Token string() {
    int opened = line_;
    ++pos_;
    std::string text;
    while (true) {
      // Strings cannot span lines, so the line of the opening quote is the line of the whole
      // token.
      if (pos_ >= s_.size() || s_[pos_] == '\n') {
        malformed(file_, opened, "unterminated string: no closing '\"' on this line");
      }
      char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (pos_ >= s_.size()) continue;  // reported as unterminated above
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '\'':
          text += e;
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        case 'r':
          text += '\r';
          break;
        case 'u': {
          unsigned code = hex4();
          // UTF-16 escapes: a character beyond U+FFFF is a high and a low
          // surrogate; either on its own is no character.
          if (code >= 0xdc00 && code <= 0xdfff) {
            malformed(file_, line_,
                      "'\\u" + std::string(s_.substr(pos_ - 4, 4)) +
                          "' is a low surrogate without a high one before it");
          }
          if (code >= 0xd800 && code <= 0xdbff) {
            // Copied now, because hex4 for the second half moves pos_ and the messages still have
            // to name the first half.
            std::string high(s_.substr(pos_ - 4, 4));
            if (peek(0) != '\\' || peek(1) != 'u') {
              malformed(file_, line_, "'\\u" + high + "' is a high surrogate without a low one");
            }
            pos_ += 2;
            unsigned low = hex4();
            if (low < 0xdc00 || low > 0xdfff) {
              malformed(file_, line_, "'\\u" + high + "' is a high surrogate without a low one");
            }
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(text, code);
          break;
        }
        default:
          malformed(file_, line_, std::string("unknown escape '\\") + e + "' in a string");
      }
    }
    return {Tok::string, std::move(text), opened};
  }

  // Four hexadecimal digits of a '\\u' escape.
  unsigned hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      char h = pos_ < s_.size() ? s_[pos_] : '\0';
      if (!is_hex_digit(h)) malformed(file_, line_, "'\\u' needs four hexadecimal digits");
      // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f' both
      // give 15. Four digits keep the result at or below 0xffff.
      code = code * 16 + static_cast<unsigned>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      ++pos_;
    }
    return code;
  }

  std::string_view s_;
  const std::string& file_;
  size_t pos_ = 0;
  int line_ = 1;
};

// A read position over the finished token list. The list does not change after construction, so
// token references from peek, next and expect stay valid as long as the cursor does, and the
// parsers hold on to them while moving ahead.
class Cursor {
 public:
  Cursor(std::string_view text, const std::string& file)
      : file_(file), tokens_(Lexer(text, file).run()) {}

  const std::string& file() const { return file_; }
  const Token& peek(size_t ahead = 0) const {
    size_t i = pos_ + ahead;
    // Any position past the end reads as the end token, so lookahead needs no bounds test. The
    // list is never empty, since the lexer always adds that token.
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  bool at(Tok kind, size_t ahead = 0) const { return peek(ahead).kind == kind; }
  const Token& next() {
    const Token& t = peek();
    // Does not step past the end token: repeated calls at the end return it again, and pos_ stays
    // a valid index.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  // The line of the token consumed last: where a missing ';' belongs.
  int last_line() const { return pos_ > 0 ? tokens_[pos_ - 1].line : 1; }

  [[noreturn]] void error(int line, std::string message) const {
    malformed(file_, line, std::move(message));
  }
  [[noreturn]] void unexpected(const std::string& expected) const {
    error(peek().line, "expected " + expected + ", found " + describe_token(peek()));
  }

  // Consumes the token only when its kind matches. Otherwise the error is placed at the token that
  // was found instead.
  const Token& expect(Tok kind, const std::string& what) {
    if (!at(kind)) unexpected(what);
    return next();
  }
  void expect_semicolon(const std::string& after) {
    if (!at(Tok::semicolon)) {
      error(last_line(), "missing ';' after " + after + " (found " + describe_token(peek()) + ")");
    }
    next();
  }
  void expect_end() {
    if (!at(Tok::end)) error(peek().line, describe_token(peek()) + " after the closing '}'");
  }
  // At the end of the file inside a block: the block is reported where it
  // was opened, which is where its '}' is missing.
  [[noreturn]] void unclosed(int opened, const std::string& what) const {
    error(opened, "missing '}': " + what + " is not closed");
  }

 private:
  // An own copy, because callers pass temporaries such as the result of path_text, which are gone
  // before parsing starts.
  std::string file_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

using SymbolMap = std::map<std::string, std::int32_t>;
struct TableEntry {
  std::string text;
  int line = 0;
};
using TextMap = std::map<std::string, TableEntry>;

// Takes only text that is wholly an integer in the 32-bit range. Base 0 follows C notation: "0x10"
// is 16 and "010" is 8, while "1.5" is refused because the conversion stops at the '.'.
// "0xFFFFFFFF" is refused and does not wrap to -1.
std::optional<std::int32_t> to_int32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older value would look
  // like a failure.
  errno = 0;
  long long value = std::strtoll(begin, &end, 0);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// ---- symbol headers -------------------------------------------------------

SymbolMap parse_header_tokens(Cursor& in) {
  static const std::set<std::string> ignored = {"ifndef", "ifdef", "define", "endif", "pragma"};
  // One map for all enums of the header: a later enum may refer to symbols of an earlier one, and
  // may not declare them again.
  SymbolMap symbols;
  while (!in.at(Tok::end)) {
    const Token& t = in.next();
    if (t.kind == Tok::directive) {
      if (!ignored.count(t.text)) in.error(t.line, "unsupported directive '#" + t.text + "'");
      continue;
    }
    if (t.kind != Tok::identifier || t.text != "enum") {
      in.error(t.line, "expected an enum of ids, found " + describe_token(t));
    }
    if (in.at(Tok::identifier)) in.next();  // the enum's own name
    int opened = in.expect(Tok::left_brace, "'{' after 'enum'").line;
    // Counting starts at 0 in each enum and goes on from the last value given: `A = 5, B, C = A,
    // D` yields 5, 6, 5, 6. Equal ids are accepted here. The type is 64 bits wide so that the step
    // beyond INT32_MAX can be seen instead of overflowing.
    std::int64_t value = 0;  // of the next implicit member
    while (true) {
      if (in.at(Tok::end)) in.unclosed(opened, "the enum");
      if (in.at(Tok::right_brace)) break;
      const Token& name = in.expect(Tok::identifier, "a symbol");
      if (symbols.count(name.text)) in.error(name.line, "'" + name.text + "' is declared twice");
      if (in.at(Tok::equals)) {
        in.next();
        const Token& v = in.next();
        std::optional<std::int32_t> given;
        if (v.kind == Tok::number) {
          given = to_int32(v.text);
          if (!given) in.error(v.line, "'" + v.text + "' is not a 32-bit integer id");
        } else if (v.kind == Tok::identifier) {
          auto it = symbols.find(v.text);
          // Only symbols declared earlier are known, so a forward reference is an error.
          if (it == symbols.end()) in.error(v.line, "unknown symbol '" + v.text + "'");
          given = it->second;
        } else {
          in.error(v.line, "expected an id after '=', found " + describe_token(v));
        }
        value = *given;
      }
      // Only a counted value can get here too large, since a given one has passed to_int32. A
      // member that follows one with the id 2147483647 is refused.
      if (value > INT32_MAX) in.error(name.line, "the id of '" + name.text + "' overflows");
      symbols[name.text] = static_cast<std::int32_t>(value);
      ++value;
      // A comma may also stand before the '}', because the loop then finds the brace and ends. At
      // the end of the file the loop reports the enum as unclosed, which is why a missing comma is
      // not reported for that case.
      if (in.at(Tok::comma)) {
        in.next();
      } else if (!in.at(Tok::right_brace) && !in.at(Tok::end)) {
        in.error(in.last_line(),
                 "missing ',' after '" + name.text + "' (found " + describe_token(in.peek()) + ")");
      }
    }
    in.next();
    in.expect_semicolon("the enum's '}'");
  }
  return symbols;
}

// ---- string tables --------------------------------------------------------

TextMap parse_string_tokens(Cursor& in, const std::string& name, const SymbolMap& symbols) {
  const Token& keyword = in.next();
  if (keyword.kind != Tok::identifier || keyword.text != "STRINGTABLE") {
    in.error(keyword.line, "expected 'STRINGTABLE', found " + describe_token(keyword));
  }
  // An empty name stands for the module's own table, which must not carry one. A description's
  // table has to repeat the description's name.
  if (!name.empty()) {
    const Token& given = in.expect(Tok::identifier, "the table's name '" + name + "'");
    if (given.text != name) {
      in.error(given.line, "STRINGTABLE '" + given.text + "' in the file of '" + name + "'");
    }
  } else if (in.at(Tok::identifier)) {
    in.error(in.peek().line, "the module's STRINGTABLE takes no name");
  }
  int opened = in.expect(Tok::left_brace, "'{'").line;
  TextMap texts;
  while (true) {
    if (in.at(Tok::end)) in.unclosed(opened, "the STRINGTABLE");
    if (in.at(Tok::right_brace)) break;
    const Token& symbol = in.expect(Tok::identifier, "a symbol or '}'");
    if (!symbols.count(symbol.text)) {
      in.error(symbol.line, "unknown symbol '" + symbol.text + "'");
    }
    if (texts.count(symbol.text)) {
      in.error(symbol.line, "'" + symbol.text + "' has a second string");
    }
    const Token& text = in.expect(Tok::string, "the string of '" + symbol.text + "'");
    // Keeps the symbol's line, so that two symbols sharing an id can still be reported by line
    // after parsing.
    texts[symbol.text] = {text.text, symbol.line};
    in.expect_semicolon("the string of '" + symbol.text + "'");
  }
  in.next();
  // A table file holds a single table, so whatever follows the '}' is refused.
  in.expect_end();
  return texts;
}

// ---- descriptions ---------------------------------------------------------

struct ElementKind {
  const char* keyword;
  DescriptionType type;
};

// Element keywords, in the order of DescriptionType.
constexpr ElementKind element_kinds[] = {
    {"LINK", DescriptionType::link},
    {"LONG", DescriptionType::long_integer},
    {"REAL", DescriptionType::real},
    {"VECTOR", DescriptionType::vector},
    {"BOOL", DescriptionType::boolean},
    {"STRING", DescriptionType::string},
    {"TIME", DescriptionType::time},
    {"COLOR", DescriptionType::color},
    {"FILENAME", DescriptionType::filename},
    {"BUTTON", DescriptionType::button},
    {"STATICTEXT", DescriptionType::static_text},
    {"SEPARATOR", DescriptionType::separator},
};

// Evaluated at compile time: swapping two entries of the table stops the build instead of giving
// types the wrong names.
constexpr bool element_kinds_in_order() {
  for (std::size_t i = 0; i < std::size(element_kinds); ++i) {
    if (static_cast<std::size_t>(element_kinds[i].type) != i) return false;
  }
  return true;
}
static_assert(element_kinds_in_order(), "description_type_name indexes element_kinds by type");

std::optional<DescriptionType> element_type(const std::string& keyword) {
  for (const auto& kind : element_kinds) {
    if (keyword == kind.keyword) return kind.type;
  }
  return std::nullopt;
}

bool is_element_keyword(const std::string& word) {
  return word == "GROUP" || element_type(word).has_value();
}

// The host's own descriptions that INCLUDE may name, with the group symbols
// they bring along.
const std::map<std::string, std::set<std::string>>& base_descriptions() {
  static const std::map<std::string, std::set<std::string>> bases = {
      {"Tbase", {"ID_TAGPROPERTIES"}},
      {"Obase", {"ID_OBJECTPROPERTIES"}},
  };
  return bases;
}

// The node types a link may ACCEPT.
const std::set<std::string> accept_types = {"Obase", "Tbase", "Mbase"};
// The UNIT error message spells out this list and has to change along with it.
const std::set<std::string> units = {"METER", "DEGREE", "PERCENT", "REAL", "LONG", "TIME"};

// Parses one description file into a Description. Recursion runs from body to element and back to
// body for each nested GROUP. It keeps references to the cursor, the name and the symbols, which
// all have to outlive it. Any error throws, so a half-filled parser is simply dropped.
class DescriptionParser {
 public:
  DescriptionParser(Cursor& in, const std::string& name, const SymbolMap& symbols)
      : in_(in), name_(name), symbols_(symbols) {}

  Description run() {
    const Token& keyword = in_.next();
    if (keyword.kind != Tok::identifier || keyword.text != "CONTAINER") {
      in_.error(keyword.line, "expected 'CONTAINER', found " + describe_token(keyword));
    }
    const Token& container = in_.expect(Tok::identifier, "the description's name");
    if (container.text != name_) {
      in_.error(container.line,
                "CONTAINER '" + container.text + "' in the file of description '" + name_ + "'");
    }
    description_.name = name_;
    description_.id = symbol_id(container);
    int opened = in_.expect(Tok::left_brace, "'{' after CONTAINER " + name_).line;
    body(opened, "CONTAINER " + name_, "");
    in_.expect_end();
    // Moves the result out, so run can be called once per parser. The symbol and line of NAME stay
    // behind for the caller, who needs them to look up the label.
    return std::move(description_);
  }

  // NAME's symbol and its line; empty and 0 without NAME.
  const std::string& name_symbol() const { return name_symbol_; }
  int name_line() const { return name_line_; }

 private:
  std::int32_t symbol_id(const Token& symbol) const {
    auto it = symbols_.find(symbol.text);
    if (it == symbols_.end()) {
      in_.error(symbol.line,
                "unknown symbol '" + symbol.text + "': not declared in " + name_ + ".h");
    }
    return it->second;
  }

  // A group's or container's contents, after its '{'.
  void body(int opened, const std::string& what, const std::string& group) {
    while (true) {
      if (in_.at(Tok::end)) in_.unclosed(opened, what);
      if (in_.at(Tok::right_brace)) {
        in_.next();
        return;
      }
      if (!in_.at(Tok::identifier)) in_.unexpected("an element, an option or '}'");
      const std::string& word = in_.peek().text;
      // Three tokens decide the case. `LONG X {` is an element and `INCLUDE Tbase;` an option. A
      // word directly before '{' is an option with a block, as in `ACCEPT { Obase; }`, except for
      // GROUP and SEPARATOR, which may go without a symbol.
      bool named = in_.at(Tok::identifier, 1) && in_.at(Tok::left_brace, 2);
      bool unnamed = (word == "GROUP" || word == "SEPARATOR") && in_.at(Tok::left_brace, 1);
      if (named || unnamed) {
        element(group);
      } else {
        container_option(in_.peek().line);
      }
    }
  }

  // Handles options outside an element, including those directly inside a GROUP. NAME and INCLUDE
  // have an effect; any other option has to be well formed but is not stored.
  void container_option(int line) {
    DescriptionOption option = this->option();
    if (option.name == "NAME") {
      if (option.values.size() != 1 || !symbols_.count(option.values[0])) {
        in_.error(line, "NAME needs one symbol of " + name_ + ".h");
      }
      name_symbol_ = option.values[0];
      name_line_ = line;
    } else if (option.name == "INCLUDE") {
      if (option.values.size() != 1 || !base_descriptions().count(option.values[0])) {
        in_.error(line,
                  "INCLUDE of an unknown description" +
                      (option.values.empty() ? std::string() : " '" + option.values[0] + "'"));
      }
      description_.includes.push_back(option.values[0]);
    }
  }

  // Looks at the includes read so far, so an INCLUDE has to stand before the GROUP that uses a
  // symbol it brings.
  bool group_symbol_known(const std::string& symbol) const {
    if (symbols_.count(symbol)) return true;
    for (const auto& base : description_.includes) {
      if (base_descriptions().at(base).count(symbol)) return true;
    }
    return false;
  }

  void element(const std::string& group) {
    const Token& keyword = in_.next();
    std::string symbol;
    int line = keyword.line;
    if (in_.at(Tok::identifier)) symbol = in_.next().text;
    int opened = in_.expect(Tok::left_brace, "'{'").line;
    std::string what = keyword.text + (symbol.empty() ? "" : " " + symbol);

    if (keyword.text == "GROUP") {
      // A group needs only a known symbol and not an id, so symbols of included descriptions will
      // do. An element's symbol has to come from the description's own header, as symbol_id
      // requires.
      if (!symbol.empty() && !group_symbol_known(symbol)) {
        in_.error(line, "unknown symbol '" + symbol + "': not declared in " + name_ +
                            ".h nor in an included description");
      }
      // Bounds the recursion, and with it the stack, however deeply a file nests its groups.
      // Exactly max_group_depth levels are accepted.
      if (group_depth_ >= max_group_depth) {
        in_.error(line, "GROUPs nested more than " + std::to_string(max_group_depth) + " deep");
      }
      ++group_depth_;
      // Groups do not become elements; they survive as the group name on the elements inside them.
      // A group without a symbol passes on the enclosing one, so X in `GROUP A { GROUP { LONG X {
      // } } }` belongs to A.
      body(opened, what, symbol.empty() ? group : symbol);
      --group_depth_;
      return;
    }
    std::optional<DescriptionType> type = element_type(keyword.text);
    if (!type) in_.error(line, "unknown element type '" + keyword.text + "'");

    DescriptionElement e;
    e.type = *type;
    e.symbol = symbol;
    e.group = group;
    e.line = line;
    if (!symbol.empty()) {
      // symbol_id takes a token because it reports an unknown symbol by line, so one is made from
      // the parts already consumed.
      Token symbol_token{Tok::identifier, symbol, line};
      e.id = symbol_id(symbol_token);
    }
    while (true) {
      if (in_.at(Tok::end)) in_.unclosed(opened, what);
      if (in_.at(Tok::right_brace)) {
        in_.next();
        break;
      }
      // Another element here means this one's '}' is missing.
      if (in_.at(Tok::identifier) && is_element_keyword(in_.peek().text) &&
          in_.at(Tok::identifier, 1) && in_.at(Tok::left_brace, 2)) {
        in_.unclosed(opened, what);
      }
      if (!in_.at(Tok::identifier)) in_.unexpected("an option or '}' in " + what);
      int option_line = in_.peek().line;
      DescriptionOption option = this->option();
      if (option.name == "UNIT") {
        if (option.values.size() != 1 || !units.count(option.values[0])) {
          in_.error(option_line, "UNIT needs one of METER, DEGREE, PERCENT, REAL, LONG, TIME");
        }
        e.unit = option.values[0];
      } else if (option.name == "ACCEPT") {
        for (const auto& accepted : option.values) {
          if (!accept_types.count(accepted)) {
            in_.error(option_line, "ACCEPT of an unknown type '" + accepted + "'");
          }
        }
        e.accept = option.values;
      }
      // UNIT and ACCEPT are checked and copied into fields of their own above, and they stay in
      // the general list as well, in file order.
      e.options.push_back(std::move(option));
    }
    if (symbol.empty()) {
      if (e.type != DescriptionType::separator) in_.error(line, keyword.text + " needs a symbol");
      // Its contents have been parsed and checked by now, but nothing is stored, so it appears in
      // neither the elements nor the label lookup.
      return;  // a plain separator has no id of its own
    }
    // Two symbols may carry the same number in the header, so comparing symbol names would not be
    // enough. This check keeps ids unique, which lets Description::find stop at the first match.
    if (const DescriptionElement* twin = description_.find(e.id)) {
      in_.error(line, symbol + " has the id " + std::to_string(e.id) + " of " + twin->symbol);
    }
    description_.elements.push_back(std::move(e));
  }

  // `NAME value ... ;` or `NAME { value; ... }`.
  DescriptionOption option() {
    const Token& name = in_.expect(Tok::identifier, "an option");
    DescriptionOption option{name.text, {}, name.line};
    if (in_.at(Tok::left_brace)) {
      int opened = in_.next().line;
      while (true) {
        if (in_.at(Tok::end)) in_.unclosed(opened, option.name);
        if (in_.at(Tok::right_brace)) break;
        option.values.push_back(value("a value or '}' in " + option.name));
        in_.expect_semicolon("'" + option.values.back() + "' in " + option.name);
      }
      in_.next();
      return option;
    }
    // Values are stored as text without their kind, so a quoted word and a bare one end up the
    // same. An option may have no values at all; those that need one check the count themselves.
    while (in_.at(Tok::identifier) || in_.at(Tok::number) || in_.at(Tok::string)) {
      option.values.push_back(in_.next().text);
    }
    in_.expect_semicolon("option " + option.name);
    return option;
  }

  std::string value(const std::string& expected) {
    if (in_.at(Tok::identifier) || in_.at(Tok::number) || in_.at(Tok::string))
      return in_.next().text;
    in_.unexpected(expected);
  }

  Cursor& in_;
  int group_depth_ = 0;  // GROUPs open around the current element
  const std::string& name_;
  const SymbolMap& symbols_;
  Description description_;
  std::string name_symbol_;
  int name_line_ = 0;
};

// ---- files ----------------------------------------------------------------

std::string read_text_file(const std::filesystem::path& path) {
  // With an error code the query does not throw. A path that cannot be examined counts as a
  // missing file, just like a directory.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    fail(ResourceError::Kind::missing_file, path_text(path), 0, "file not found");
  }
  std::ifstream in(path, std::ios::binary);
  // Read one byte beyond the bound, so a file that grows while it is read is
  // refused all the same; in pieces, so a small file costs what it holds.
  std::string text;
  char piece[65536];
  while (in && text.size() <= max_resource_file_bytes) {
    const std::size_t wanted = std::min(sizeof piece, max_resource_file_bytes + 1 - text.size());
    in.read(piece, static_cast<std::streamsize>(wanted));
    text.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end of the file sets the eof and fail bits, which is normal here, so only bad
  // signals a failed read. A failed open sets fail and not bad, and therefore needs the is_open
  // test.
  if (in.bad() || !in.is_open()) {
    fail(ResourceError::Kind::missing_file, path_text(path), 0, "cannot read the file");
  }
  if (text.size() > max_resource_file_bytes) {
    malformed(path_text(path), 0,
              "the file has more than the " + std::to_string(max_resource_file_bytes) +
                  " bytes a resource file may have");
  }
  // Drops a UTF-8 byte order mark, which the lexer would otherwise report as the unexpected byte
  // 0xef. The comparison also holds for texts shorter than three bytes.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

// Description names become parts of file paths. Without '/', '\\' or '.' in them, a name cannot
// lead out of the description directory.
bool is_identifier(const std::string& name) {
  if (name.empty() || !is_ident_start(name[0])) return false;
  for (char c : name) {
    if (!is_ident_char(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view description_type_name(DescriptionType type) {
  // The type is used directly as an index, so each DescriptionType needs its entry in
  // element_kinds. The view refers to a string literal and stays valid for the whole run of the
  // program.
  return element_kinds[static_cast<int>(type)].keyword;
}

// The returned pointer leads into elements and is invalid once that vector changes. Groups and
// separators without a symbol are not found, as they are not stored.
const DescriptionElement* Description::find(std::int32_t id) const {
  for (const auto& e : elements) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

Result<std::map<std::string, std::int32_t>, ResourceError> parse_symbol_header(
    std::string_view text, const std::string& file) {
  return guarded<SymbolMap>([&] {
    Cursor in(text, file);
    return parse_header_tokens(in);
  });
}

Result<Description, ResourceError> parse_description(const std::string& name,
                                                     const DescriptionSources& sources) {
  return guarded<Description>([&] {
    Cursor header(sources.header_text, sources.header_file);
    // The description and the string table both need these symbols, so a broken header is reported
    // before the other two texts are looked at.
    SymbolMap symbols = parse_header_tokens(header);
    if (!symbols.count(name)) {
      malformed(sources.header_file, 0, "declares no id for the description '" + name + "'");
    }
    Cursor res(sources.res_text, sources.res_file);
    DescriptionParser parser(res, name, symbols);
    Description description = parser.run();

    Cursor str(sources.str_text, sources.str_file);
    TextMap labels = parse_string_tokens(str, name, symbols);
    std::string str_name = path_text(file_path(sources.str_file).filename());
    auto label_of = [&](const std::string& symbol, int line) {
      auto it = labels.find(symbol);
      if (it == labels.end()) {
        // Reported at the line in the description that needs the label, because the string table
        // has no line to point to.
        malformed(sources.res_file, line, "no label for '" + symbol + "' in " + str_name);
      }
      return it->second.text;
    };
    if (!parser.name_symbol().empty()) {
      description.label = label_of(parser.name_symbol(), parser.name_line());
    }
    // Every stored element needs a label, separators with a symbol included. A string that belongs
    // to no element, such as one for a group, is accepted.
    for (auto& e : description.elements) e.label = label_of(e.symbol, e.line);
    return description;
  });
}

ResourceDirectory::ResourceDirectory(std::filesystem::path directory,
                                     std::map<std::int32_t, std::string> strings)
    : directory_(std::move(directory)), strings_(std::move(strings)) {}

const std::string* ResourceDirectory::string(std::int32_t id) const {
  auto it = strings_.find(id);
  // The pointer leads into this object's own map, so it lasts no longer than the object. Null
  // means the table has no string for the id.
  return it == strings_.end() ? nullptr : &it->second;
}

Result<Description, ResourceError> ResourceDirectory::load_description(
    const std::string& name) const {
  if (!is_identifier(name)) {
    return ResourceError{ResourceError::Kind::missing_file,
                         path_text(directory_ / "res" / "description"), 0,
                         "no description can be named '" + name + "'"};
  }
  std::filesystem::path res = directory_ / "res";
  std::filesystem::path header = res / "description" / (name + ".h");
  std::filesystem::path body = res / "description" / (name + ".res");
  std::filesystem::path labels = res / "strings_us" / "description" / (name + ".str");
  auto sources = guarded<DescriptionSources>([&] {
    // A braced list is evaluated from left to right, so with several files missing it is the
    // header that gets reported, then the .res file, then the .str file.
    return DescriptionSources{read_text_file(header), path_text(header),      read_text_file(body),
                              path_text(body),        read_text_file(labels), path_text(labels)};
  });
  if (!sources) return sources.error();
  // A module registers the same descriptions at every load, and parsing is
  // most of a load's reading: the last description parsed on this thread is
  // kept with its name and sources, and given again for the same bytes.
  struct Parsed {
    std::string name;
    DescriptionSources sources;
    Description description;
  };
  thread_local std::optional<Parsed> last;
  // The files are read on every call and only the parsing is saved, so an edited file takes effect
  // at the next load. The caller gets a copy, and being per thread the kept value needs no lock.
  if (last && last->name == name && last->sources == *sources) return last->description;
  Result<Description, ResourceError> parsed = parse_description(name, *sources);
  // Only a description: an error may be the memory running out.
  if (parsed) {
    // Releases the old entry before the new one is built, so the two are not in memory together.
    last.reset();
    last.emplace(Parsed{name, std::move(*sources), *parsed});
  }
  return parsed;
}

Result<ResourceDirectory, ResourceError> load_resource_directory(
    const std::filesystem::path& directory) {
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    return ResourceError{ResourceError::Kind::no_directory, path_text(directory), 0,
                         "no such directory"};
  }
  std::filesystem::path res = directory / "res";
  if (!std::filesystem::is_directory(res, ec)) {
    return ResourceError{ResourceError::Kind::no_directory, path_text(res), 0,
                         "no resource directory"};
  }
  return guarded<ResourceDirectory>([&] {
    std::filesystem::path header = res / "c4d_symbols.h";
    std::filesystem::path table = res / "strings_us" / "c4d_strings.str";
    std::string header_text = read_text_file(header);
    std::string table_text = read_text_file(table);
    // Each load of a module reads the same table: the last one parsed on
    // this thread is kept with its two texts, as descriptions are.
    struct Parsed {
      std::string header_text, table_text;
      std::map<std::int32_t, std::string> strings;
    };
    thread_local std::optional<Parsed> last;
    if (last && last->header_text == header_text && last->table_text == table_text) {
      // The strings depend on the two texts alone, so a hit may come from another directory with
      // equal files. The result is therefore built with the directory of this call.
      return ResourceDirectory(directory, last->strings);
    }
    Cursor header_in(header_text, path_text(header));
    SymbolMap symbols = parse_header_tokens(header_in);
    Cursor table_in(table_text, path_text(table));
    TextMap texts = parse_string_tokens(table_in, "", symbols);

    std::map<std::int32_t, std::string> strings;
    // The symbols arrive in alphabetical order from the map and not in file order. If A and B
    // share the id 1, the error stands at B's line and names A as the holder, whichever comes
    // first in the file.
    std::map<std::int32_t, std::string> owner;  // id -> symbol, to name a clash
    for (const auto& [symbol, entry] : texts) {
      // Cannot fail, because parse_string_tokens has refused every symbol missing from this map.
      std::int32_t id = symbols.at(symbol);
      if (owner.count(id)) {
        malformed(path_text(table), entry.line,
                  "'" + symbol + "' has the id " + std::to_string(id) + " of '" + owner[id] + "'");
      }
      owner[id] = symbol;
      strings[id] = entry.text;
    }
    last.reset();
    // The strings are copied into the kept entry, since the result below takes the originals. The
    // texts can be moved, as the cursors hold their own copies of the tokens.
    last.emplace(Parsed{std::move(header_text), std::move(table_text), strings});
    return ResourceDirectory(directory, std::move(strings));
  });
}

// Compares in one direction: each expected element has to exist with the right type, while further
// elements in the description are not reported. An empty result means that all expectations are
// met.
std::vector<std::string> check_description(const Description& description,
                                           const std::vector<ExpectedElement>& expected) {
  std::vector<std::string> differences;
  for (const auto& want : expected) {
    std::string type(description_type_name(want.type));
    const DescriptionElement* e = description.find(want.id);
    if (!e) {
      differences.push_back(description.name + ": no element with id " + std::to_string(want.id) +
                            " (expected " + type + ")");
    } else if (e->type != want.type) {
      differences.push_back(description.name + ": element " + std::to_string(want.id) + " " +
                            e->symbol + " is " + std::string(description_type_name(e->type)) +
                            ", expected " + type);
    }
  }
  return differences;
}

}  // namespace host

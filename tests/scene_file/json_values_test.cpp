// The scene reader's own JSON reader against nlohmann's parser: both accept
// the same texts and read the same values from them, on a table of the
// grammar's corners and on seeded mutations of the examples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scene/json_values.h"
#include "scene/scene_file.h"

namespace {

using Json = nlohmann::ordered_json;
using tool::JsonKind;
using tool::JsonValues;

// Value i of the table as the library holds it.
Json library_value(const JsonValues& v, std::size_t i) {
  // The values lie flat in the order of the text, a container directly before its contents, and
  // end(i) is the index just past everything inside value i.
  switch (v.kind(i)) {
    case JsonKind::null:
      return Json(nullptr);
    case JsonKind::boolean:
      return Json(v.boolean(i));
    case JsonKind::integer:
      return Json(v.integer(i));
    case JsonKind::unsigned_integer:
      return Json(v.unsigned_integer(i));
    case JsonKind::real:
      return Json(v.real(i));
    case JsonKind::string:
      return Json(std::string(v.string(i)));
    case JsonKind::array: {
      Json a = Json::array();
      // Stepping by end(j) skips what is nested in an element. For [1,[2],3] the indices are 0 to
      // 4, and j visits 1, 2 and 4, while the recursive call takes index 3.
      for (std::size_t j = i + 1; j < v.end(i); j = v.end(j)) a.push_back(library_value(v, j));
      return a;
    }
    case JsonKind::object: {
      Json o = Json::object();
      // Appended, so that a key given twice stays twice as in the text.
      for (std::size_t j = i + 1; j < v.end(i); j = v.end(j)) {
        o.get_ref<Json::object_t&>().emplace_back(std::string(v.key(j)), library_value(v, j));
      }
      return o;
    }
  }
  return Json();
}

// The same values of the same types (1 and 1.0 and -1 differ), bit for bit.
bool same(const Json& a, const Json& b) {
  // The type is compared first because the library's own == finds 1 and 1.0 equal.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    // Comparing bytes tells -0.0 from 0.0, which == would not.
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_ref<const Json::object_t&>();
    const auto& y = b.get_ref<const Json::object_t&>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Reached through the iterator because the ordered object's operator[] looks up a key, not a
      // position. Members must therefore also agree in order.
      const auto& [xk, xv] = *(x.begin() + static_cast<std::ptrdiff_t>(i));
      const auto& [yk, yv] = *(y.begin() + static_cast<std::ptrdiff_t>(i));
      if (xk != yk || !same(xv, yv)) return false;
    }
    return true;
  }
  return a == b;
}

// Keeps every member, a key given twice included, in file order.
struct Builder {
  Json root;
  // The open containers, outermost first, as pointers into root. They stay valid because values
  // are added to the innermost one alone: growing it may move its elements, but those are closed
  // by then, and neither it nor its ancestors move.
  std::vector<Json*> stack;
  std::string pending_key;
  // Puts a value where the parser stands: as the root, at the end of the open array, or under the
  // pending key of the open object. The returned address is what the start calls push on the
  // stack.
  Json* place(Json v) {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    auto& o = top.get_ref<Json::object_t&>();
    // The parser reports a key directly before its value, so the pending key belongs to this value
    // and can be moved out.
    o.emplace_back(std::move(pending_key), std::move(v));
    return &o.back().second;
  }
  bool null() { return place(nullptr), true; }
  bool boolean(bool v) { return place(v), true; }
  bool number_integer(std::int64_t v) { return place(v), true; }
  bool number_unsigned(std::uint64_t v) { return place(v), true; }
  bool number_float(double v, const std::string&) { return place(v), true; }
  bool string(std::string& v) { return place(v), true; }
  // JSON text has no binary values, so this refuses instead of storing.
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return stack.push_back(place(Json::object())), true; }
  bool key(std::string& k) { return pending_key = k, true; }
  bool end_object() { return stack.pop_back(), true; }
  bool start_array(std::size_t) { return stack.push_back(place(Json::array())), true; }
  bool end_array() { return stack.pop_back(), true; }
  // Returning false makes sax_parse return false instead of throwing, which gives the yes or no
  // that the comparison needs.
  template <typename E>
  bool parse_error(std::size_t, const std::string&, const E&) {
    return false;
  }
};

// Checks one text: accepted by both or by neither, and the same values.
void expect_same_reading(const std::string& text, const std::string& what) {
  JsonValues values;
  // The depth limit of 1000 is far above the nesting of the texts used here, so it is not what
  // makes the two readers differ.
  const bool ours = values.read(text, 1000);
  Builder library;
  const bool theirs = Json::sax_parse(text, &library);
  // A fatal failure leaves this function alone, not the test that called it, so a caller with a
  // loop has to ask for it.
  ASSERT_EQ(ours, theirs) << what << ": " << testing::PrintToString(text);
  if (ours) {
    EXPECT_TRUE(same(library_value(values, 0), library.root))
        << what << ": " << testing::PrintToString(text);
  }
}

TEST(JsonValues, AcceptsAndReadsWhatTheLibraryDoes) {
  // The numbers sit on both sides of the limits: 18446744073709551615 is the largest unsigned
  // 64-bit integer and the next one no longer fits, and 1e309 is beyond a double. The raw bytes do
  // the same for UTF-8: C0 80 is an overlong form, ED A0 80 a surrogate and F4 90 80 80 lies past
  // the last code point. These are C strings, so a zero byte can appear as an escape only.
  const char* texts[] = {
      "0",
      "-0",
      "1",
      "-1",
      "01",
      "-",
      "--1",
      "+1",
      "1.",
      ".5",
      "1.5",
      "1e5",
      "1E+5",
      "1e-5",
      "1e",
      "1e+",
      "0.0e0",
      "-0.0",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "1e308",
      "1e309",
      "-1e309",
      "1e-400",
      "4.9e-324",
      "0.1",
      "2.2250738585072014e-308",
      "99999999999999999999999999.5",
      "true",
      "false",
      "null",
      "tru",
      "nul",
      "truex",
      "True",
      "\"\"",
      "\"a\"",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\x\"",
      "\"\\u0041\"",
      "\"\\u00e9\"",
      "\"\\u0000\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\uD83D\"",
      "\"\\uDE00\"",
      "\"\\uD83Dx\"",
      "\"\\uD83D\\u0041\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"a\tb\"",
      "\"a\nb\"",
      "\"\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xc0\x80\"",
      "\"\xe0\x80\x80\"",
      "\"\xe0\xa0\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xed\x9f\xbf\"",
      "\"\xf0\x90\x80\x80\"",
      "\"\xf0\x80\x80\x80\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "\"abc",
      "[]",
      "[ ]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1,2]",
      "[[[]]]",
      "[",
      "]",
      "{}",
      "{ }",
      "{\"a\":1}",
      "{\"a\" : 1 , \"b\":[true,null]}",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1,\"a\":2}",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      " \r\n\t{} \n",
      "{} {}",
      "{}x",
      "",
      " ",
      "\xEF\xBB\xBF",
      "/* */ {}",
      "{\"\\u0041\":\"\\u0042\"}",
      "[\"a\\\"]\", 1]",
  };
  for (const char* t : texts) expect_same_reading(t, "table");
}

TEST(JsonValues, ReadsLinesAndDuplicateKeys) {
  JsonValues v;
  ASSERT_TRUE(v.read("{\"a\":\n [1,\n  2],\n \"b\": {\"c\": 3,\n \"c\": 4}}", 64));
  // The root, "a" (its key's line), 1, 2, "b", the first "c", the second.
  ASSERT_EQ(v.size(), 7u);
  const int lines[] = {1, 1, 2, 3, 4, 4, 5};
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v.line(i), lines[i]) << i;
  // A repeated key does not make the read fail; it is kept as a value and reported here, with the
  // line of its first use.
  ASSERT_NE(v.duplicate(), nullptr);
  EXPECT_EQ(v.duplicate()->key, "c");
  EXPECT_EQ(v.duplicate()->line, 5);
  EXPECT_EQ(v.duplicate()->first_line, 4);
  // Too deep is refused at the limit.
  EXPECT_TRUE(v.read(std::string(64, '[') + std::string(64, ']'), 64));
  // The outermost bracket counts as level one, so 64 brackets fit a limit of 64 and 65 do not.
  EXPECT_FALSE(v.read(std::string(65, '[') + std::string(65, ']'), 64));
}

// Seeded mutations of the example scenes: bytes replaced, inserted and
// removed, drawn from the bytes that matter to the grammar.
TEST(JsonValues, MutatedScenesReadAsTheLibraryReadsThem) {
  std::vector<std::string> seeds;
  for (const char* name : {"default.json", "deletion.json", "drag_and_repick.json"}) {
    std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // A file that cannot be opened reads as empty text, and without this check its rounds would
    // test nothing.
    ASSERT_FALSE(s.str().empty()) << name;
    seeds.push_back(s.str());
  }
  // Adds escapes, a two-byte character and several number forms, so that edits can land inside
  // them whatever the examples hold.
  seeds.push_back("{\"s\": \"\\u00e9\\n\xc3\xa9\", \"n\": [-0, 1e3, 0.5, -12, 1e-2]}");
  // The last bytes are UTF-8 lead and continuation bytes. One edit inserts a single byte, so
  // sequences get cut short or wrongly joined.
  const std::string alphabet = "{}[],:\"\\ \n0123456789-+.eEtrufalsn/u\xc3\xa9\xed\xf4\x80\xbf";
  // The seed is fixed and the raw output is reduced with %, so every platform with the same size
  // types draws the same edits, and a round number in a failure message finds its text again.
  std::mt19937 random(22);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // Erasing can leave the text empty, and then the remainder by its size would be a division by
    // zero.
    for (int k = 0; k < edits && !text.empty(); ++k) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    expect_same_reading(text, "mutation " + std::to_string(round));
    // Stops at the first text that one reader accepts and the other refuses. Differing values are
    // not fatal, so those rounds go on.
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace

/*
 * Reads a scene's JSON text from disk and turns it into a SceneDescription, or into one Error with
 * a file, a line and a message. load_scene_file gets the text from read_scene_text and passes it
 * to parse_scene, which fills a flat JsonValues table and lets SceneReader walk it through Node.
 * Objects are read before tags and tags before events, because the later sections look names up in
 * the earlier ones. A check that fails throws a Fault, which parse_scene catches, so the first
 * mistake ends the reading. event_text goes the other way and prints an event as JSON.
 */
#include "scene/scene_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <utility>

#include "commands/nearest_name.h"
#include "host/paths.h"
#include "scene/json_values.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tool {
namespace {

using Json = nlohmann::ordered_json;

// A problem found while reading; parse_scene turns the first one into the
// error.
struct Fault {
  int line;
  std::string message;
};

// Never returns, and the callers lean on that: `require` dereferences its optional right after the
// check, and known_parameter has no return after its last line.
[[noreturn]] void fail(int line, std::string message) { throw Fault{line, std::move(message)}; }

// Only adds the quotes and escapes nothing, so the result suits a message, not JSON output.
std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// What follows "unknown object "x"": the nearest known name when one is
// close, else the known names (the first few of a long list), or that the
// scene has none of that `kind`.
std::string known_names(std::string_view name, const std::vector<std::string>& known,
                        std::string_view kind) {
  // Tested first, since an empty list would otherwise end in "(known: )".
  if (known.empty()) return " (the scene has no " + std::string(kind) + ")";
  if (std::string nearest = nearest_name(name, known); !nearest.empty()) {
    return " (did you mean " + in_quotes(nearest) + "?)";
  }
  // With 11 known names the message lists the first 8 in quotes and ends in " and 3 more".
  constexpr std::size_t listed = 8;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < known.size() && i < listed; ++i) shown.push_back(in_quotes(known[i]));
  const std::string more =
      known.size() > listed ? " and " + std::to_string(known.size() - listed) + " more" : "";
  return " (known: " + joined(shown) + more + ")";
}

// --- where each value is ---------------------------------------------------

// What one pass over the raw text finds before it is read: how deep it
// nests (the line past the limit, or 0), and at most how many values it
// holds, so that the table of values is made once at its size. Strings are
// skipped, so brackets and commas inside them do not count.
struct TextShape {
  // Lines count from 1, so 0 is free to mean that the limit was kept.
  int too_deep_line = 0;
  // Starts at 1 for the outermost value; each comma and each opening bracket adds one. `[1, 2]`
  // counts 3, which is exact, while `[]` counts 2 for a single value, so the count can be too high
  // for valid JSON but not too low.
  std::size_t values = 1;
};

// Checks no grammar, since parse_scene also runs it on texts that the reader has refused. It has
// to give an answer for any bytes.
TextShape shape_of(std::string_view text) {
  TextShape shape;
  int depth = 0, line = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in `\"` does not end the string and the
        // second backslash in `\\` does not escape what follows it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      ++shape.values;
    } else if (c == ']' || c == '}') {
      // A closing bracket with none open is ignored. A depth below 0 would let the text after it
      // nest deeper than the limit without being noticed.
      if (depth > 0) --depth;
    } else if (c == '[' || c == '{') {
      ++shape.values;
      // Exactly max_scene_depth levels are allowed. On the first level past it the scan stops with
      // `values` counted only so far, which matters little: the table's read refuses such a text
      // anyway.
      if (++depth > max_scene_depth) {
        shape.too_deep_line = line;
        return shape;
      }
    }
  }
  return shape;
}

// Gives the parser's own error, as Json::parse would throw it, and builds
// nothing.
struct ErrorFinder {
  // Each event handler answers true, which tells the parser to go on; false would end the parse
  // without an exception to take the words from.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // `Exception` is the concrete type the parser raised, so the throw keeps it. Taken as the
    // common base class, a syntax error would no longer reach parse_scene's catch for parse_error.
    throw e;
  }
};

// A value of the file: its kind, its line and what it holds, asked as of
// a JSON value.
class Node {
 public:
  // A node is a pointer to the table and an index, cheap to copy and pass by value. It owns
  // nothing, so it must not outlive the table.
  Node(const JsonValues& values, std::size_t at) : values_(&values), at_(at) {}

  std::size_t at() const { return at_; }
  int line() const { return values_->line(at_); }
  JsonKind kind() const { return values_->kind(at_); }
  bool is_null() const { return kind() == JsonKind::null; }
  bool is_string() const { return kind() == JsonKind::string; }
  bool is_array() const { return kind() == JsonKind::array; }
  bool is_object() const { return kind() == JsonKind::object; }
  bool is_number_unsigned() const { return kind() == JsonKind::unsigned_integer; }
  // Integers come in two kinds by sign: 5 is an unsigned_integer and -5 an integer. A test for
  // whole numbers has to accept both.
  bool is_number_integer() const {
    return kind() == JsonKind::integer || kind() == JsonKind::unsigned_integer;
  }
  bool is_number_float() const { return kind() == JsonKind::real; }
  bool is_number() const { return is_number_integer() || is_number_float(); }
  std::string_view text() const { return values_->string(at_); }
  // A number as a double, as a signed integer (an unsigned one converted).
  double number() const {
    // The default branch reads the bits as a double, so ask is_number() first; a string or an
    // array would give a meaningless number here.
    switch (kind()) {
      case JsonKind::integer:
        return static_cast<double>(values_->integer(at_));
      case JsonKind::unsigned_integer:
        return static_cast<double>(values_->unsigned_integer(at_));
      default:
        return values_->real(at_);
    }
  }
  // An unsigned value above INT64_MAX turns negative in the conversion. whole_value therefore
  // checks the range on the unsigned value before it calls this.
  std::int64_t integer() const {
    return kind() == JsonKind::integer ? values_->integer(at_)
                                       : static_cast<std::int64_t>(values_->unsigned_integer(at_));
  }
  std::uint64_t unsigned_integer() const { return values_->unsigned_integer(at_); }
  // The items of an array or the members of an object.
  std::size_t size() const { return values_->count(at_); }

  // The member `key` of an object, if present.
  std::optional<Node> member(std::string_view key) const {
    // The values inside a node follow it directly in the table, and end(j) jumps over whatever
    // member j contains, so only direct members are compared. An empty object has its end at at_ +
    // 1 and the loop does not run. Call it on objects only, as the items of an array have no keys.
    for (std::size_t j = at_ + 1; j < values_->end(at_); j = values_->end(j)) {
      if (values_->key(j) == key) return Node(*values_, j);
    }
    return std::nullopt;
  }
  // Calls `f(key, value)` for every member of an object in file order,
  // while it returns true.
  template <typename F>
  void for_each_member(F f) const {
    // A callback that returns false ends the walk; the callbacks in this file return true or leave
    // by throwing.
    for (std::size_t j = at_ + 1; j < values_->end(at_); j = values_->end(j)) {
      if (!f(values_->key(j), Node(*values_, j))) return;
    }
  }
  // Calls `f(value)` for every item of an array in order.
  template <typename F>
  void for_each_element(F f) const {
    for (std::size_t j = at_ + 1; j < values_->end(at_); j = values_->end(j)) {
      f(Node(*values_, j));
    }
  }
  // Item i of an array.
  Node element(std::size_t i) const {
    std::size_t j = at_ + 1;
    // Skips i siblings one by one, with no check against the end, so i must be below size(). The
    // cost grows with i, which is why longer arrays are walked with for_each_element.
    for (std::size_t k = 0; k < i; ++k) j = values_->end(j);
    return Node(*values_, j);
  }

  // The value as the JSON library holds it, to print it as the file wrote
  // it. Nodes nest at most max_scene_depth levels.
  Json to_json() const {
    switch (kind()) {
      case JsonKind::null:
        return Json(nullptr);
      case JsonKind::boolean:
        return Json(values_->boolean(at_));
      case JsonKind::integer:
        return Json(values_->integer(at_));
      case JsonKind::unsigned_integer:
        return Json(values_->unsigned_integer(at_));
      case JsonKind::real:
        return Json(values_->real(at_));
      case JsonKind::string:
        return Json(std::string(text()));
      case JsonKind::array: {
        Json a = Json::array();
        for_each_element([&](const Node& v) { a.push_back(v.to_json()); });
        return a;
      }
      case JsonKind::object: {
        Json o = Json::object();
        for_each_member([&](std::string_view k, const Node& v) {
          // The ordered JSON type keeps members in the order they are inserted, so the printed
          // value has its keys in file order.
          o[std::string(k)] = v.to_json();
          return true;
        });
        return o;
      }
    }
    return Json();
  }

 private:
  const JsonValues* values_;
  std::size_t at_;
};

// --- values ----------------------------------------------------------------

void check_keys(const Node& node, std::initializer_list<std::string_view> known,
                std::string_view what) {
  // A key that is not known never returns from the callback, because `fail` throws. The error
  // therefore names the first unknown key in file order, at that key's own line.
  node.for_each_member([&](std::string_view key, const Node& member) {
    if (std::find(known.begin(), known.end(), key) != known.end()) return true;
    std::vector<std::string> names(known.begin(), known.end());
    fail(member.line(), "unknown key " + in_quotes(key) + " in " + std::string(what) +
                            " (known: " + joined(names) + ")");
  });
}

Node object_node(const Node& node, std::string_view what) {
  if (!node.is_object()) fail(node.line(), std::string(what) + " must be a JSON object");
  return node;
}

// A missing key has no line of its own, so the error is told at the line where the enclosing
// object starts.
Node require(const Node& node, std::string_view key, std::string_view what) {
  std::optional<Node> m = node.member(key);
  if (!m) fail(node.line(), std::string(what) + " has no " + in_quotes(key));
  return *m;
}

std::string text_value(const Node& node, std::string_view key) {
  if (!node.is_string()) fail(node.line(), in_quotes(key) + " must be a text");
  return std::string(node.text());
}

std::string name_value(const Node& node, std::string_view key) {
  std::string name = text_value(node, key);
  if (name.empty()) fail(node.line(), in_quotes(key) + " must not be empty");
  return name;
}

std::optional<std::string> name_or_null(const Node& node, std::string_view key) {
  // null is the one way to write "no object": it gives an empty optional, while an empty text is
  // refused, so callers need not treat "" as a second form of none.
  if (node.is_null()) return std::nullopt;
  if (!node.is_string() || node.text().empty()) {
    fail(node.line(), in_quotes(key) + " must be an object's name or null");
  }
  return std::string(node.text());
}

// A refused value as the file wrote it, cut short when long.
std::string shown_value(const Node& node) {
  constexpr std::size_t most = 32;
  // The `replace` handler puts a substitute for bytes that are not UTF-8, where the default one
  // would throw and the message about the value would be lost.
  std::string text = node.to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
  // The limit counts bytes of the printed JSON: a value that prints as 40 bytes shows its first 32
  // and then "...".
  if (text.size() > most) text = text.substr(0, most) + "...";
  return text;
}

std::int32_t whole_value(const Node& node, std::string_view key) {
  // Unsigned values are compared as unsigned: 18446744073709551615 read through integer() would be
  // -1 and pass. -1 itself goes through the signed branch, 3000000000 fails the first one, and 5.0
  // fails both because it is stored as a real.
  const bool in_range = (node.is_number_unsigned() && node.unsigned_integer() <= INT32_MAX) ||
                        (node.is_number_integer() && !node.is_number_unsigned() &&
                         node.integer() >= INT32_MIN && node.integer() <= INT32_MAX);
  if (!in_range) {
    fail(node.line(),
         in_quotes(key) + " must be a whole number (32-bit), not " + shown_value(node));
  }
  return static_cast<std::int32_t>(node.integer());
}

double number_value(const Node& node, std::string_view key) {
  if (!node.is_number() || !std::isfinite(node.number())) {
    fail(node.line(), in_quotes(key) + " must be a number");
  }
  return node.number();
}

// [x, y, z] as the file writes it.
std::array<double, 3> vector_numbers(const Node& node, std::string_view key) {
  bool ok = node.is_array() && node.size() == 3;
  std::array<double, 3> v{};
  if (ok) {
    std::size_t i = 0;
    node.for_each_element([&](const Node& n) {
      // The numbers are narrowed to float later, so 4e38, a fine double, is refused here. Once
      // `ok` is false it stays false and no later item is read as a number.
      ok = ok && n.is_number() && std::fabs(n.number()) <= FLT_MAX;
      if (ok) v[i] = n.number();
      ++i;
    });
  }
  if (!ok) fail(node.line(), in_quotes(key) + " must be [x, y, z]: three numbers");
  return v;
}

// [x, y, z]; angles are converted from degrees to radians.
Vector vector_value(const Node& node, std::string_view key, bool degrees) {
  const std::array<double, 3> v = vector_numbers(node, key);
  return file_vector({v[0], v[1], v[2]}, degrees);
}

// --- the scene ---------------------------------------------------------------

std::string_view type_name(ParameterType type) {
  // These phrases follow "must be" in the error for a wrong parameter value and are also given out
  // by parameter_value_text, so each has to read as a noun phrase.
  switch (type) {
    case ParameterType::link:
      return "an object's name, {\"tag\": a tag's name} or null";
    case ParameterType::integer:
      return "a whole number";
    case ParameterType::real:
      return "a number";
    case ParameterType::vector:
      return "[x, y, z]";
    case ParameterType::angles:
      return "[heading, pitch, bank] in degrees";
    case ParameterType::button:
      return "a button";
  }
  return "";
}

class SceneReader {
 public:
  SceneReader(const SceneVocabulary& vocabulary, std::string_view file) : vocabulary_(vocabulary) {
    scene_.file = std::string(file);
  }

  // The keys are taken in this order whatever order the file has them in. `frames` must come
  // before `events`, since read_event checks each event's frame against the range; without the key
  // the default range of SceneDescription stands.
  SceneDescription read(const Node& root) {
    object_node(root, "a scene");
    check_keys(root, {"description", "fps", "frames", "objects", "tags", "events"}, "the scene");
    if (auto n = root.member("description")) scene_.description = text_value(*n, "description");
    if (auto n = root.member("fps")) {
      // The bench counts frames and rates as whole numbers.
      if (n->is_number_float() && std::isfinite(n->number()) && n->number() >= 0.5 &&
          n->number() < 1e9) {
        // For 29.97 the message advises 30. Reals below 0.5, which would round to 0, and those
        // from 1e9 up skip this advice and get whole_value's message instead.
        fail(n->line(), "\"fps\" must be a whole number, not " + shown_value(*n) +
                            ": round it to " + std::to_string(std::llround(n->number())));
      }
      scene_.fps = whole_value(*n, "fps");
      // whole_value lets zero and negative numbers through, so the sign is checked separately.
      if (scene_.fps <= 0) fail(n->line(), "\"fps\" must be above 0, not " + shown_value(*n));
    }
    if (auto n = root.member("frames")) read_frames(*n);
    // The only key a scene must have. An empty array is accepted.
    read_objects(require(root, "objects", "the scene"));
    if (auto n = root.member("tags")) read_tags(*n);
    if (auto n = root.member("events")) read_events(*n);
    // Checked last because a parameter may link to a tag that stands further down in the list. The
    // links were recorded as they were read, so the first unknown one met in reading is the one
    // reported.
    for (const auto& [name, line] : tag_links_) {
      if (!scene_.find_tag(name)) fail(line, "unknown tag " + in_quotes(name) + tag_names(name));
    }
    // The result is moved out, which leaves the reader empty: use one SceneReader for one root.
    return std::move(scene_);
  }

 private:
  void read_frames(const Node& n) {
    if (!n.is_array() || n.size() != 2) fail(n.line(), "\"frames\" must be [first, last]");
    scene_.frames.first = whole_value(n.element(0), "frames");
    scene_.frames.last = whole_value(n.element(1), "frames");
    // Equal ends are allowed: [5, 5] is a scene of one frame.
    if (scene_.frames.first > scene_.frames.last) {
      fail(n.line(), "\"frames\" must not end before they start");
    }
    // Both ends belong to the range, so [0, 99] is 100 frames. The subtraction is done in 64 bits
    // because the ends may lie up to 2^32 - 1 apart, which a 32-bit int cannot hold.
    const std::int64_t count = std::int64_t{scene_.frames.last} - scene_.frames.first + 1;
    if (count > max_scene_frames) {
      fail(n.line(), "\"frames\" span " + std::to_string(count) + " frames; a scene has at most " +
                         std::to_string(max_scene_frames));
    }
  }

  static Node array_node(const Node& n, std::string_view key) {
    if (!n.is_array()) fail(n.line(), in_quotes(key) + " must be an array");
    return n;
  }

  void read_objects(const Node& list) {
    array_node(list, "objects");
    // Runs parallel to scene_.objects: one entry for each object, pushed before the object is
    // added, with 0 for an object that has no "parent" key. The checks after the loop use the same
    // index for both.
    std::vector<int> parent_lines;
    list.for_each_element([&](const Node& item) {
      const Node n = object_node(item, "an object");
      check_keys(n, {"name", "parent", "position", "rotation", "scale", "keys"}, "an object");
      ObjectDescription o;
      o.line = n.line();
      const Node name = require(n, "name", "an object");
      o.name = name_value(name, "name");
      // Looked up before the object is added, so it cannot find itself.
      if (const ObjectDescription* first = scene_.find_object(o.name)) {
        fail(name.line(), "duplicate object name " + in_quotes(o.name) + " (first at line " +
                              std::to_string(first->line) + ")");
      }
      parent_lines.push_back(0);
      if (auto p = n.member("parent")) {
        o.parent = name_or_null(*p, "parent");
        parent_lines.back() = p->line();
      }
      // Refers into `o`, so it must not be used once `o` has been moved into the scene. Keys that
      // the file leaves out keep the defaults of host::Animation.
      host::Animation& a = o.animation;
      if (auto v = n.member("position")) a.position = vector_value(*v, "position", false);
      if (auto v = n.member("rotation")) a.rotation = vector_value(*v, "rotation", true);
      if (auto v = n.member("scale")) a.scale = vector_value(*v, "scale", false);
      if (auto k = n.member("keys")) read_keys(array_node(*k, "keys"), o);
      scene_.add_object(std::move(o));
    });
    // Parents are looked up only when the whole list is read, so a child may stand before its
    // parent in the file.
    for (std::size_t i = 0; i < scene_.objects.size(); ++i) {
      const ObjectDescription& o = scene_.objects[i];
      if (o.parent) known_object(*o.parent, parent_lines[i]);
    }
    // A parent cycle: each object's chain of parents is followed until it
    // meets one already seen, so each object is visited once. The error
    // names the cycle from its first object in file order.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const std::size_t count = scene_.objects.size();
    // `parent` holds indices in place of names, or `none`. `position` is an object's place on the
    // walk that reached it and has a meaning only while the object is marked on_this_walk.
    std::vector<std::size_t> parent(count, none), position(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (const auto& p = scene_.objects[i].parent) {
        // find_object points into the objects vector, so the difference is an index. It cannot be
        // null here, as the loop above has refused unknown parents.
        parent[i] = static_cast<std::size_t>(scene_.find_object(*p) - scene_.objects.data());
      }
    }
    // Three states are needed to tell a walk that runs into itself, which is a cycle, from one
    // that joins a chain already finished, which is not.
    enum Seen : char { not_yet, on_this_walk, done };
    std::vector<Seen> seen(count, not_yet);
    std::vector<std::size_t> walk;
    std::size_t first_on_cycle = none;
    for (std::size_t i = 0; i < count; ++i) {
      walk.clear();
      std::size_t j = i;
      for (; j != none && seen[j] == not_yet; j = parent[j]) {
        seen[j] = on_this_walk;
        position[j] = walk.size();
        walk.push_back(j);
      }
      // With A's parent B, B's parent C and C's parent B, the walk from A is A, B, C and stops at
      // B again, whose position is 1. Only B and C are on the cycle; A merely leads into it and is
      // left out.
      if (j != none && seen[j] == on_this_walk) {
        for (std::size_t k = position[j]; k < walk.size(); ++k) {
          first_on_cycle = std::min(first_on_cycle, walk[k]);
        }
      }
      // Must happen after the cycle test, which relies on this walk's marks. From here on a later
      // walk that meets these objects stops at them.
      for (std::size_t k : walk) seen[k] = done;
    }
    if (first_on_cycle != none) {
      std::string path = in_quotes(scene_.objects[first_on_cycle].name);
      std::size_t j = first_on_cycle;
      // The test comes after the step because the path starts and ends at the same object. An
      // object that is its own parent prints as "A" -> "A".
      do {
        j = parent[j];
        path += " -> " + in_quotes(scene_.objects[j].name);
      } while (j != first_on_cycle);
      fail(parent_lines[first_on_cycle], "parent cycle: " + path);
    }
  }

  void read_keys(const Node& list, ObjectDescription& o) {
    std::optional<std::int32_t> previous;
    list.for_each_element([&](const Node& item) {
      const Node n = object_node(item, "a key");
      check_keys(n, {"frame", "position", "rotation", "scale"}, "a key");
      const Node frame_node = require(n, "frame", "a key");
      const std::int32_t frame = whole_value(frame_node, "frame");
      // Equal frames are refused too, so each of the three key lists comes out strictly ascending
      // without a sort. A key's frame is not compared with the scene's range, only with the key
      // before it.
      if (previous && frame <= *previous) {
        fail(frame_node.line(), "key frame " + std::to_string(frame) +
                                    " is not after the previous key's frame " +
                                    std::to_string(*previous));
      }
      previous = frame;
      // Position, rotation and scale go to separate lists, so a key with only "position" adds
      // nothing to the other two. A key with none of them would vanish silently; this flag turns
      // it into an error.
      bool any = false;
      if (auto v = n.member("position")) {
        o.animation.position_keys.push_back({double(frame), vector_value(*v, "position", false)});
        any = true;
      }
      if (auto v = n.member("rotation")) {
        o.animation.rotation_keys.push_back({double(frame), vector_value(*v, "rotation", true)});
        any = true;
      }
      if (auto v = n.member("scale")) {
        o.animation.scale_keys.push_back({double(frame), vector_value(*v, "scale", false)});
        any = true;
      }
      if (!any) fail(n.line(), "a key needs \"position\", \"rotation\" or \"scale\"");
    });
  }

  void read_tags(const Node& list) {
    array_node(list, "tags");
    list.for_each_element([&](const Node& item) {
      const Node n = object_node(item, "a tag");
      check_keys(n, {"name", "object", "type", "parameters"}, "a tag");
      TagDescription t;
      t.line = n.line();
      const Node object = require(n, "object", "a tag");
      t.object = name_value(object, "object");
      // Objects are complete by now, so an unknown name is a mistake and not merely a forward
      // reference.
      known_object(t.object, object.line());
      if (auto type = n.member("type")) {
        t.type = name_value(*type, "type");
        const auto& types = vocabulary_.tag_types;
        if (std::find(types.begin(), types.end(), t.type) == types.end()) {
          fail(type->line(),
               "unknown tag type " + in_quotes(t.type) + " (known: " + joined(types) + ")");
        }
      } else if (vocabulary_.tag_types.size() == 1) {
        // With exactly one tag type in the vocabulary the key may be left out; with none or
        // several it has to be given.
        t.type = vocabulary_.tag_types.front();
      } else {
        fail(n.line(), "a tag has no \"type\"");
      }
      // A tag without a name takes its object's name, and a clash is then told at the line of
      // "object". Two unnamed tags on one object clash this way, which is why the message asks for
      // a "name".
      int name_line = object.line();
      t.name = t.object;
      if (auto name = n.member("name")) {
        t.name = name_value(*name, "name");
        name_line = name->line();
      }
      if (const TagDescription* first = scene_.find_tag(t.name)) {
        fail(name_line, "duplicate tag name " + in_quotes(t.name) + " (first at line " +
                            std::to_string(first->line) + "); give the tag a \"name\"");
      }
      if (auto params = n.member("parameters")) {
        object_node(*params, "\"parameters\"");
        params->for_each_member([&](std::string_view symbol, const Node& value) {
          const ParameterInfo& info = known_parameter(std::string(symbol), value.line());
          if (info.type == ParameterType::button) {
            fail(value.line(),
                 in_quotes(symbol) + " is a button: press it with a press_button event");
          }
          t.parameters.push_back(parameter_value(info, value));
          return true;
        });
      }
      scene_.add_tag(std::move(t));
    });
  }

  void read_events(const Node& list) {
    array_node(list, "events");
    std::vector<ReadEvent> events;
    list.for_each_element(
        [&](const Node& item) { events.push_back(read_event(object_node(item, "an event"))); });
    // The sort is stable, so events of one frame keep their file order: a move_tag written before
    // a delete_object at frame 10 still happens first. Sorting after all events are read also
    // means that mistakes within single events are reported in file order.
    std::stable_sort(events.begin(), events.end(), [](const ReadEvent& a, const ReadEvent& b) {
      return a.plan.frame < b.plan.frame;
    });
    // Needs the sorted list, because whether an object still exists depends on what happened
    // earlier in time, not earlier in the file.
    check_liveness(events);
    for (ReadEvent& e : events) scene_.events.push_back(std::move(e.plan));
  }

  // An event with the lines of the keys that name a tag or an object.
  struct ReadEvent {
    Edit plan;
    // Each of these lines stays 0 when the event has no such key. check_liveness uses a line only
    // together with the name it belongs to.
    int tag_line = 0;
    int object_line = 0;
    int parent_line = 0;
    int value_line = 0;
  };

  ReadEvent read_event(const Node& n) {
    ReadEvent read;
    Edit& e = read.plan;
    e.line = n.line();
    const Node frame = require(n, "frame", "an event");
    e.frame = whole_value(frame, "frame");
    // Both ends count as inside. This needs scene_.frames to be final, so read_frames has run
    // before.
    if (e.frame < scene_.frames.first || e.frame > scene_.frames.last) {
      fail(frame.line(), "event frame " + std::to_string(e.frame) + " is outside the frames " +
                             std::to_string(scene_.frames.first) + ":" +
                             std::to_string(scene_.frames.last));
    }
    const Node kind = require(n, "kind", "an event");
    const std::string kind_name = text_value(kind, "kind");
    // In the order the error lists them.
    constexpr EditKind kinds[] = {EditKind::set_parameter, EditKind::press_button,
                                  EditKind::reparent, EditKind::delete_object, EditKind::move_tag};
    // Kinds are matched by the word that edit_info gives for them. `advance` and `link` are
    // missing from the list on purpose of the lookup: the first has no form in a file, and the
    // second is derived from set_parameter below.
    auto found = std::find_if(std::begin(kinds), std::end(kinds),
                              [&](EditKind k) { return edit_info(k).event == kind_name; });
    if (found == std::end(kinds)) {
      std::vector<std::string> names;
      for (EditKind k : kinds) names.emplace_back(edit_info(k).event);
      fail(kind.line(),
           "unknown event kind " + in_quotes(kind_name) + " (known: " + joined(names) + ")");
    }
    e.kind = *found;
    const std::string what = std::string("a ") + kind_name + " event";
    switch (e.kind) {
      case EditKind::set_parameter: {
        // The allowed keys are checked for each kind separately, so a "button" in a set_parameter
        // event is refused although it is a valid key elsewhere.
        check_keys(n, {"frame", "kind", "tag", "parameter", "value"}, what);
        e.tag = event_tag(n, what, read.tag_line);
        const Node param = require(n, "parameter", what);
        // The parameter is resolved before the value is read, because its type decides what the
        // value may look like.
        const ParameterInfo& info = known_parameter(name_value(param, "parameter"), param.line());
        if (info.type == ParameterType::button) {
          fail(param.line(),
               in_quotes(info.symbol) + " is a button: press it with a press_button event");
        }
        const Node value = require(n, "value", what);
        read.value_line = value.line();
        e.parameter = parameter_value(info, value);
        // From here on the event is a `link`, though the file says set_parameter. check_liveness
        // depends on this to find the links to objects, and event_text prints both kinds with the
        // same keys.
        if (info.type == ParameterType::link) e.kind = EditKind::link;
        break;
      }
      case EditKind::press_button: {
        check_keys(n, {"frame", "kind", "tag", "button"}, what);
        e.tag = event_tag(n, what, read.tag_line);
        const Node button = require(n, "button", what);
        const ParameterInfo& info = known_parameter(name_value(button, "button"), button.line());
        if (info.type != ParameterType::button) {
          fail(button.line(), in_quotes(info.symbol) + " is not a button");
        }
        // A press carries no value, so only the parameter's identity is filled in.
        e.parameter.symbol = info.symbol;
        e.parameter.id = info.id;
        e.parameter.type = info.type;
        break;
      }
      case EditKind::reparent: {
        check_keys(n, {"frame", "kind", "object", "parent"}, what);
        e.object = event_object(n, what, read.object_line);
        const Node parent = require(n, "parent", what);
        read.parent_line = parent.line();
        e.parent = name_or_null(parent, "parent");
        // A null parent skips the lookup, and it cannot equal the object's name in the next check
        // either, as an empty optional differs from any string.
        if (e.parent) known_object(*e.parent, parent.line());
        if (e.parent == e.object) fail(parent.line(), "an object cannot be its own parent");
        break;
      }
      case EditKind::delete_object:
        check_keys(n, {"frame", "kind", "object"}, what);
        e.object = event_object(n, what, read.object_line);
        break;
      case EditKind::move_tag:
        check_keys(n, {"frame", "kind", "tag", "object"}, what);
        e.tag = event_tag(n, what, read.tag_line);
        e.object = event_object(n, what, read.object_line);
        break;
      case EditKind::advance:
      case EditKind::link:
        break;  // not among the file's kinds
    }
    return read;
  }

  std::string event_tag(const Node& n, std::string_view what, int& line) {
    const Node tag = require(n, "tag", what);
    std::string name = name_value(tag, "tag");
    if (!scene_.find_tag(name)) {
      fail(tag.line(), "unknown tag " + in_quotes(name) + tag_names(name));
    }
    // Set only after the name was found. The caller keeps the line for check_liveness, which may
    // still refuse the event once all of them are in order.
    line = tag.line();
    return name;
  }

  std::string event_object(const Node& n, std::string_view what, int& line) {
    const Node object = require(n, "object", what);
    std::string name = name_value(object, "object");
    known_object(name, object.line());
    line = object.line();
    return name;
  }

  // Events in the order they happen must not reach an object that an
  // earlier one deleted, nor a tag that went with it.
  void check_liveness(const std::vector<ReadEvent>& events) {
    std::map<std::string, std::string> deleted;            // object -> where
    // `carrier` and `carried` are the same relation seen from both ends and must change together:
    // move_tag needs to know which object to take the tag from, delete_object which tags go with
    // the object.
    std::map<std::string, std::string> carrier;            // tag -> object
    std::map<std::string, std::set<std::string>> carried;  // object -> its tags
    std::map<std::string, std::string> gone;               // tag -> where
    for (const TagDescription& t : scene_.tags) {
      carrier[t.name] = t.object;
      carried[t.object].insert(t.name);
    }
    for (const ReadEvent& read : events) {
      const Edit& e = read.plan;
      auto check_object = [&](const std::optional<std::string>& name, int line) {
        // An empty name means a null parent or a null link, which no deletion can affect.
        if (!name) return;
        if (auto d = deleted.find(*name); d != deleted.end()) {
          fail(line, "object " + in_quotes(*name) + " is deleted " + d->second);
        }
      };
      // The tag's name is empty for the kinds that act on objects only.
      if (!e.tag.empty()) {
        if (auto g = gone.find(e.tag); g != gone.end()) {
          fail(read.tag_line, "tag " + in_quotes(e.tag) + " is deleted " + g->second);
        }
      }
      if (!e.object.empty()) check_object(e.object, read.object_line);
      check_object(e.parent, read.parent_line);
      // Links to tags are left out because their text is a tag's name. A tag is named after its
      // object by default, so looking it up among the objects could match one by accident.
      if (e.kind == EditKind::link && !e.parameter.link_to_tag) {
        check_object(e.parameter.link, read.value_line);
      }
      // Recorded after the checks above, so an object's first deletion passes and a second one
      // fails, naming the frame and line of the first.
      if (e.kind == EditKind::delete_object) {
        const std::string where =
            "at frame " + std::to_string(e.frame) + " (line " + std::to_string(e.line) + ")";
        deleted[e.object] = where;
        if (auto tags = carried.find(e.object); tags != carried.end()) {
          for (const std::string& tag : tags->second) {
            gone.emplace(tag, "with object " + in_quotes(e.object) + " " + where);
          }
        }
      }
      if (e.kind == EditKind::move_tag) {
        // A reference into `carrier`: the tag has to leave the old object's set before the name is
        // overwritten. If T moves from A to B at frame 5, deleting A at frame 9 leaves T usable,
        // while deleting B takes it along.
        std::string& object = carrier[e.tag];
        carried[object].erase(e.tag);
        object = e.object;
        carried[object].insert(e.tag);
      }
    }
  }

  void known_object(const std::string& name, int line) {
    if (scene_.find_object(name)) return;
    // The list of names is built only on the way to the error, so a successful lookup costs
    // nothing extra.
    std::vector<std::string> known;
    for (const ObjectDescription& o : scene_.objects) known.push_back(o.name);
    fail(line, "unknown object " + in_quotes(name) + known_names(name, known, "objects"));
  }

  std::string tag_names(const std::string& name) const {
    std::vector<std::string> known;
    for (const TagDescription& t : scene_.tags) known.push_back(t.name);
    return known_names(name, known, "tags");
  }

  // The reference points into the vocabulary, not into the scene, so it stays good while scenes
  // grow; it must not be kept longer than the vocabulary lives.
  const ParameterInfo& known_parameter(const std::string& symbol, int line) {
    for (const ParameterInfo& p : vocabulary_.parameters) {
      if (p.symbol == symbol) return p;
    }
    std::vector<std::string> names;
    for (const ParameterInfo& p : vocabulary_.parameters) names.push_back(p.symbol);
    fail(line, "unknown parameter " + in_quotes(symbol) + " (known: " + joined(names) + ")");
  }

  // Fills only the field that matches info.type and leaves the others at their defaults, so
  // readers of the result must go by `type`. Both tag parameters and set_parameter events come
  // through here.
  ParameterValue parameter_value(const ParameterInfo& info, const Node& n) {
    ParameterValue v;
    v.symbol = info.symbol;
    v.id = info.id;
    v.type = info.type;
    const Node& j = n;
    // Made only for the error.
    const auto wrong = [&] {
      fail(n.line(), in_quotes(info.symbol) + " must be " + std::string(type_name(info.type)));
    };
    switch (info.type) {
      case ParameterType::link:
        // Only an object with the single member "tag" holding a non-empty text is a link to a tag.
        // Any other object, such as {"tag": ""}, falls through to the check below and is refused
        // there.
        if (const std::optional<Node> tag =
                j.is_object() && j.size() == 1 ? j.member("tag") : std::nullopt;
            tag && tag->is_string() && !tag->text().empty()) {
          // A link to a tag: the host hands the module whatever the link
          // holds. Known tags are checked once all are read.
          v.link = std::string(tag->text());
          v.link_to_tag = true;
          tag_links_.emplace_back(*v.link, n.line());
          break;
        }
        // null passes and leaves v.link empty, which event_text prints as null again.
        if (!j.is_null() && !(j.is_string() && !j.text().empty())) wrong();
        if (j.is_string()) {
          v.link = std::string(j.text());
          known_object(*v.link, n.line());
        }
        break;
      case ParameterType::integer:
        // Two checks with different words: 2.5 is the wrong kind of value, while 3000000000 is
        // whole but does not fit 32 bits and gets whole_value's message.
        if (!j.is_number_integer()) wrong();
        v.integer = whole_value(n, info.symbol);
        break;
      case ParameterType::real:
        if (!j.is_number()) wrong();
        v.real = number_value(n, info.symbol);
        break;
      case ParameterType::vector:
      case ParameterType::angles: {
        const bool degrees = info.type == ParameterType::angles;
        if (!j.is_array() || j.size() != 3) wrong();
        // The values are kept twice. `numbers` holds them as the file wrote them, angles in
        // degrees, for event_text to print; `vector` holds them as floats, with angles in radians.
        v.numbers = vector_numbers(n, info.symbol);
        v.vector = file_vector({v.numbers[0], v.numbers[1], v.numbers[2]}, degrees);
        break;
      }
      // Callers refuse buttons before they ask for a value, so there is nothing to read.
      case ParameterType::button:
        break;
    }
    return v;
  }

  const SceneVocabulary& vocabulary_;
  SceneDescription scene_;
  std::vector<std::pair<std::string, int>> tag_links_;  // linked tags, with their lines
};

// The line of a syntax error as the JSON parser counts it ("at line N").
int syntax_error_line(const std::string& what) {
  const std::size_t at = what.find(" at line ");
  if (at == std::string::npos) return 1;
  // 9 is the length of " at line ". atoi stops at the first character that is not a digit, so "3,
  // column 5" gives 3.
  return std::atoi(what.c_str() + at + 9);
}

std::string syntax_error_message(const std::string& what) {
  const std::size_t column = what.find(", column ");
  const std::size_t colon = what.find(": ", column == std::string::npos ? 0 : column);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// The line and words of a syntax error. The parser stops at the token after
// the mistake, which for a comma before a closing bracket or a comma left
// out between two items is often on a later line; those two are told at the
// line of the mistake (the comma, or the item that wants one after it), the
// rest as the parser tells them.
std::pair<int, std::string> syntax_error(std::string_view text, const Json::parse_error& e) {
  const std::string what = e.what();
  const int stopped = syntax_error_line(what);
  const std::string message = syntax_error_message(what);
  // Only an unexpected token can come from the two mistakes looked for below, and the token must
  // lie inside the text to be examined. An error at the end of the text keeps the parser's words.
  if (message.find("unexpected") == std::string::npos || e.byte == 0 || e.byte > text.size()) {
    return {stopped, message};
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto in_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '+' || c == '.';
  };
  // The token the parser stopped at ends at byte e.byte (counted from 1).
  std::size_t start = e.byte - 1;
  if (text[start] == '"') {
    // A string: back to the quote that opens it, past escaped quotes.
    while (start > 0) {
      --start;
      std::size_t backslashes = 0;
      while (backslashes < start && text[start - 1 - backslashes] == '\\') ++backslashes;
      // Backslashes escape in pairs: after two of them the quote is a real one and opens the
      // string, after one or three it belongs to the string and the search goes on.
      if (text[start] == '"' && backslashes % 2 == 0) break;
    }
  } else {
    while (start > 0 && in_word(text[start - 1]) && in_word(text[start])) --start;
  }
  // Ends up one past the last character before the token that is not white space, so text[before -
  // 1] is the end of whatever came before.
  std::size_t before = start;
  while (before > 0 && is_space(text[before - 1])) --before;
  if (before == 0) return {stopped, message};
  const char previous = text[before - 1], next = text[start];
  // Counts the line breaks ahead of the previous character, which gives that character's line and
  // not the token's.
  const int line =
      1 + static_cast<int>(std::count(text.begin(), text.begin() + (before - 1), '\n'));
  if (previous == ',' && (next == '}' || next == ']')) {
    return {line, std::string("a comma before the closing '") + next +
                      "': JSON takes no comma after the last item"};
  }
  // in_word covers the ends of numbers and of true, false and null, which have no closing mark of
  // their own.
  const bool ends_item = previous == '"' || previous == '}' || previous == ']' || in_word(previous);
  const bool starts_item = next == '"' || next == '{' || next == '[' || in_word(next);
  // The parser wanted the closing bracket (or a comma) there.
  const bool wanted_close = message.find("expected '}'") != std::string::npos ||
                            message.find("expected ']'") != std::string::npos;
  if (wanted_close && ends_item && starts_item) {
    return {line, line == stopped ? std::string("a comma is missing between two items")
                                  : "a comma is missing after this line's last item (the next "
                                    "item is on line " +
                                        std::to_string(stopped) + ")"};
  }
  return {stopped, message};
}

// The JSON library's message without its "[json.exception...] " prefix.
std::string library_message(const std::string& what) {
  const std::size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

// The line of the value a message quotes ("... '1e400'"), or 1.
int value_error_line(std::string_view text, const std::string& what) {
  const std::size_t open = what.find('\'');
  const std::size_t close = what.rfind('\'');
  // The second test also covers a message with a single quote mark, where both searches find the
  // same place, and one with nothing between its quotes.
  if (open == std::string::npos || close <= open + 1) return 1;
  // The first place in the text with the same characters gives the line.
  const std::size_t at = text.find(std::string_view(what).substr(open + 1, close - open - 1));
  if (at == std::string_view::npos) return 1;
  return 1 + static_cast<int>(
                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

}  // namespace

Vector file_vector(const double (&v)[3], bool degrees) {
  // The conversion is done in double and the result rounded to float once: 90 degrees becomes
  // about 1.5708.
  const double unit = degrees ? std::numbers::pi / 180.0 : 1.0;
  return {static_cast<float>(v[0] * unit), static_cast<float>(v[1] * unit),
          static_cast<float>(v[2] * unit)};
}

// One key in any of the three lists is enough. A position, rotation or scale set on the object
// itself does not count.
bool ObjectDescription::animated() const {
  return !animation.position_keys.empty() || !animation.rotation_keys.empty() ||
         !animation.scale_keys.empty();
}

std::string_view parameter_value_text(ParameterType type) { return type_name(type); }

std::string frame_range_text(const FrameRange& range) {
  return std::to_string(range.first) + ":" + std::to_string(range.last);
}

std::string event_text(const Edit& e) {
  // An advance has no form in a scene file, so it gives an empty text rather than JSON.
  if (e.kind == EditKind::advance) return "";
  const ParameterValue& p = e.parameter;
  // Filled in the order the keys should appear, since the ordered type prints them as inserted.
  Json j;
  j["frame"] = e.frame;
  j["kind"] = edit_info(e.kind).event;
  switch (e.kind) {
    case EditKind::advance:
      break;
    case EditKind::link:
    case EditKind::set_parameter:
      j["tag"] = e.tag;
      j["parameter"] = p.symbol;
      switch (p.type) {
        case ParameterType::link:
          // A link has three written forms: null, {"tag": name} and a plain object name. The
          // doubled braces make a JSON object with one member.
          j["value"] = !p.link         ? Json(nullptr)
                       : p.link_to_tag ? Json({{"tag", *p.link}})
                                       : Json(*p.link);
          break;
        case ParameterType::integer:
          j["value"] = p.integer;
          break;
        case ParameterType::real:
          j["value"] = p.real;
          break;
        case ParameterType::vector:
        case ParameterType::angles:
          // Uses the file's own numbers, so angles come out in degrees and without the rounding to
          // float.
          j["value"] = Json::array({p.numbers[0], p.numbers[1], p.numbers[2]});
          break;
        case ParameterType::button:
          break;
      }
      break;
    case EditKind::press_button:
      j["tag"] = e.tag;
      j["button"] = p.symbol;
      break;
    case EditKind::reparent:
      j["object"] = e.object;
      j["parent"] = e.parent ? Json(*e.parent) : Json(nullptr);
      break;
    case EditKind::move_tag:
      j["tag"] = e.tag;
      j["object"] = e.object;
      break;
    case EditKind::delete_object:
      j["object"] = e.object;
      break;
  }
  return j.dump();
}

void SceneDescription::add_object(ObjectDescription o) {
  // The index entry comes first: objects.size() is the place the object is about to take, and
  // o.name is still intact before the move. For a name already present the first entry stays.
  object_index_.try_emplace(o.name, objects.size());
  objects.push_back(std::move(o));
}

void SceneDescription::add_tag(TagDescription t) {
  tag_index_.try_emplace(t.name, tags.size());
  tags.push_back(std::move(t));
}

// The pointer goes into the `objects` vector, so the next add_object may invalidate it.
const ObjectDescription* SceneDescription::find_object(std::string_view name) const {
  auto it = object_index_.find(name);
  return it == object_index_.end() ? nullptr : &objects[it->second];
}

const TagDescription* SceneDescription::find_tag(std::string_view name) const {
  auto it = tag_index_.find(name);
  return it == tag_index_.end() ? nullptr : &tags[it->second];
}

std::vector<std::size_t> SceneDescription::parents_first() const {
  // Each object after the chain of its parents not placed yet, the chain
  // followed without recursion.
  std::vector<std::size_t> order, chain;
  order.reserve(objects.size());
  std::vector<bool> placed(objects.size(), false);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    chain.clear();
    // Climbs from object i to the first one without a parent or to one already placed. If A's
    // parent is B and B's parent is C, the chain from A is A, B, C and is appended as C, B, A; the
    // turns for B and C then add nothing.
    for (std::size_t j = i; !placed[j];) {
      // Marked as soon as it joins the chain, so the loop ends even if the parents formed a cycle.
      placed[j] = true;
      chain.push_back(j);
      const auto& p = objects[j].parent;
      if (!p) break;
      // Every parent's name must be in the scene, which read_objects has checked for a parsed one;
      // the result of the lookup is used without a test for null.
      j = static_cast<std::size_t>(find_object(*p) - objects.data());
    }
    order.insert(order.end(), chain.rbegin(), chain.rend());
  }
  return order;
}

Result<SceneDescription> parse_scene(std::string_view text, std::string_view file_name,
                                     const SceneVocabulary& vocabulary) {
  const std::string file(file_name);
  // The JSON parser takes a NUL byte for the end of the text and would
  // accept whatever follows it.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const auto line = 1 + std::count(text.begin(), text.begin() + nul, '\n');
    return Error{file, static_cast<int>(line),
                 "a NUL byte (byte " + std::to_string(nul + 1) + "): a scene is text"};
  }
  // A big text is measured first, so that its table of values is made once
  // at its size rather than moved as it grows.
  constexpr std::size_t big_text = std::size_t{4} << 20;
  JsonValues values;
  // Only a saving in moves of the table. A text that nests too deep is not refused here but by the
  // read that follows.
  if (text.size() > big_text) values.reserve(shape_of(text).values);
  // A text the bench's reader refuses is not JSON, or nests too deep. The
  // depth is told first, wherever it is; then the JSON parser's own words
  // for the mistake. (A text that reads nests no deeper than the limit.)
  if (!values.read(text, max_scene_depth)) {
    if (const int line = shape_of(text).too_deep_line) {
      return Error{
          file, line,
          "arrays and objects nested deeper than " + std::to_string(max_scene_depth) + " levels"};
    }
    try {
      ErrorFinder finder;
      // The returned flag is not needed, because a refusal leaves this call as an exception thrown
      // by ErrorFinder.
      Json::sax_parse(text, &finder);
    } catch (const Json::parse_error& e) {
      // parse_error derives from Json::exception, so it has to be caught before the general case.
      const auto [line, message] = syntax_error(text, e);
      return Error{file, line, message};
    } catch (const Json::exception& e) {
      // A number out of range ("1e400") or another value the parser refuses.
      return Error{file, value_error_line(text, e.what()), library_message(e.what())};
    }
    // Both read the same texts (a test holds them to it).
    return Error{file, 1, "the JSON text could not be read"};
  }
  try {
    // Checked before anything is read from the table: Node::member returns the first match, so the
    // second value of a repeated key would otherwise be dropped without a word.
    if (const JsonValues::Duplicate* d = values.duplicate()) {
      fail(d->line, "duplicate key " + in_quotes(d->key) + " (first at line " +
                        std::to_string(d->first_line) + ")");
    }
    // Entry 0 is the outermost value. The scene copies each string it keeps, so it does not depend
    // on the table or the text afterwards.
    return SceneReader(vocabulary, file_name).read(Node(values, 0));
  } catch (const Fault& f) {
    return Error{file, f.line, f.message};
  } catch (const Json::exception& e) {
    return Error{file, 0, library_message(e.what())};
  }
}

namespace {

Error too_large_error(const std::string& path) {
  return Error{
      path, 0,
      "larger than " + std::to_string(max_scene_bytes >> 20) + " MiB, the limit of a scene file"};
}

// `failure` is an errno value saved right after the call that failed, before closing the file
// could change it.
Error unreadable_error(const std::string& path, int failure) {
  return Error{
      path, 0,
      std::string("cannot read the file: ") + std::strerror(failure) + host::separator_hint(path)};
}

}  // namespace

#if defined(_WIN32)
Result<std::string> read_scene_text(const std::string& path) {
  std::string text;
  std::FILE* f = host::open_file(path, "rb");
  int failure = f ? 0 : errno;
  bool too_large = false;
  if (f) {
    char buffer[65536];
    std::size_t n;
    while (!too_large && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
      // Tested before appending, so the text in memory never exceeds the limit. A file of exactly
      // max_scene_bytes is accepted.
      too_large = text.size() + n > max_scene_bytes;
      if (!too_large) text.append(buffer, n);
    }
    // fread returns 0 both at the end and on an error, and ferror tells them apart. If errno was
    // left at 0, EIO takes its place, since a failure of 0 would count as success below.
    if (!too_large && std::ferror(f)) failure = errno ? errno : EIO;
    std::fclose(f);
  }
  if (too_large) return too_large_error(path);
  if (failure != 0) return unreadable_error(path, failure);
  return text;
}
#else
Result<std::string> read_scene_text(const std::string& path) {
  // Opened without waiting: opening a FIFO would otherwise wait for a
  // writer, with no limit.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unreadable_error(path, errno);
  struct stat st {};
  // If fstat fails the descriptor counts as a stream, so the waits below have a limit for it too.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  if (regular && st.st_size > 0) {
    // The size is only a hint for the reservation, capped so that a huge file does not claim its
    // whole size in memory. The loop below reads to the real end.
    text.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size, max_scene_bytes + 1)));
  }
  int failure = 0;
  bool too_large = false, waited_out = false;
  char buffer[65536];
  for (;;) {
    if (!regular) {
      // A stream: wait for its next bytes or its end, a while at most.
      pollfd p{fd, POLLIN, 0};
      // Also returns a positive number when the writer has hung up; the read after it then gives 0
      // and ends the loop. The time limit is for each wait, not for the whole text, so a slow but
      // steady writer is not cut off.
      const int ready = ::poll(&p, 1, max_scene_wait_seconds * 1000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        failure = errno;
        break;
      }
      if (ready == 0) {
        waited_out = true;
        break;
      }
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // EAGAIN can occur because the descriptor was opened with O_NONBLOCK: nothing is there yet, so
    // a stream goes back to poll and waits again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    // A FIFO reads as ended while no writer has opened it: that is an end
    // only once poll has seen the writer come and go.
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_scene_bytes) {
      too_large = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (too_large) return too_large_error(path);
  if (waited_out) {
    return Error{
        path, 0,
        text.empty()
            ? "nothing came to read within " + std::to_string(max_scene_wait_seconds) +
                  " s (a FIFO without a writer?)"
            : "the text stopped coming for " + std::to_string(max_scene_wait_seconds) + " s"};
  }
  if (failure != 0) return unreadable_error(path, failure);
  return text;
}
#endif

Result<SceneDescription> load_scene_file(const std::string& path,
                                         const SceneVocabulary& vocabulary) {
  const Result<std::string> text = read_scene_text(path);
  if (!text) return text.error();
  // The path doubles as the file name in parse errors and in the scene's `file`.
  return parse_scene(*text, path, vocabulary);
}

}  // namespace tool

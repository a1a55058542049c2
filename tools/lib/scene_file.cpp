/*
 * Turns the JSON text of a scene into a SceneSpec, or into an Error with the file, a line and a
 * message. parse_scene first bounds the nesting, then lets the JSON library parse the text, then
 * has LineScanner walk the same text again to record where its values stand. Node pairs a parsed
 * value with its recorded line, and SceneReader goes through the Nodes in a fixed order: objects,
 * then tags, then events, since later parts refer to earlier ones by name. Helpers report a
 * problem by throwing Fault, which parse_scene catches, so reading stops at the first one.
 * event_text goes the other way and writes an edit as JSON.
 */
#include "scene_file.h"

#include <algorithm>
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

#include "host/paths.h"

namespace tool {
namespace {

using Json = nlohmann::ordered_json;

// A problem found while reading; parse_scene turns the first one into the
// error.
struct Fault {
  // A line in the scene text, counted from 1.
  int line;
  std::string message;
};

// Being noreturn, it lets known_parameter end without a return statement and lets require
// dereference its optional right after the check.
[[noreturn]] void fail(int line, std::string message) { throw Fault{line, std::move(message)}; }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Puts ", " before a name when something is already in the output, so an empty list gives an empty
// text and one name stands alone.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// --- where each value is ---------------------------------------------------

// The lines of a JSON value and of everything in it, one entry per value:
// an object member's line is the line of its key, an array element's the
// line where it starts. Members and elements are indices into the table.
struct LineEntry {
  // The scanner fills this with the line where the value starts; for an object member the
  // enclosing object then replaces it with the key's line.
  int line = 1;
  // In file order, with decoded keys, so they can be looked up in the parsed JSON. Indices stay
  // valid while the table grows, where pointers to entries would not.
  std::vector<std::pair<std::string, std::size_t>> members;
  std::vector<std::size_t> elements;
};
using Lines = std::vector<LineEntry>;

// Where the text nests deeper than that: the line, or 0. Strings are
// skipped, so brackets inside them do not count.
int too_deep_at(std::string_view text) {
  // This runs before the parser, on text that may not be JSON at all. Unmatched closing brackets
  // can take the depth below zero; that does no harm, because the parser rejects such text
  // afterwards.
  int depth = 0, line = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly max_scene_depth open brackets pass; the next one opened inside them is reported at
      // its own line.
      if (++depth > max_scene_depth) return line;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return 0;
}

// Walks text that the JSON parser has accepted, so it only needs to know
// where tokens end. Also refuses a key given twice in one object, which the
// parser would silently overwrite.
class LineScanner {
 public:
  // A UTF-8 byte order mark is stepped over, as the JSON parser does too; otherwise the first
  // character looked at would not be the start of a value.
  explicit LineScanner(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  // The table; entry 0 is the whole text's value. The nesting is bounded
  // (too_deep_at) before the scan.
  Lines scan() {
    // The text must hold a value here, which the parser has already ensured. The table is moved
    // out, so a scanner serves for one scan.
    skip_space();
    value();
    return std::move(lines_);
  }

 private:
  // Records the value at the current position, leaves the position just past it and returns its
  // index in the table. Objects and arrays call it again for their contents, so its recursion goes
  // as deep as the text nests. A number, true, false or null runs up to whitespace, a comma or a
  // closing bracket.
  std::size_t value() {
    // The entry is addressed by index throughout, because nested calls append to lines_ and may
    // move its storage; a reference taken here could dangle. Appending before descending also
    // gives the outermost value entry 0, where Node starts by default.
    const std::size_t at = lines_.size();
    lines_.emplace_back();
    lines_[at].line = line_;
    const char c = text_[pos_];
    if (c == '{') {
      std::map<std::string, int, std::less<>> seen;  // key -> its line
      items('}', [&] {
        // items has just skipped the whitespace, so line_ is the line of the key itself.
        const int key_line = line_;
        std::string key = string_token();
        if (auto first = seen.find(key); first != seen.end()) {
          fail(key_line, "duplicate key " + in_quotes(key) + " (first at line " +
                             std::to_string(first->second) + ")");
        }
        seen.emplace(key, key_line);
        // Moves to the colon, which may stand after spaces or on a later line.
        next();
        ++pos_;  // ':'
        skip_space();
        const std::size_t member = value();
        lines_[member].line = key_line;
        lines_[at].members.emplace_back(std::move(key), member);
      });
      return at;
    }
    if (c == '[') {
      items(']', [&] {
        const std::size_t element = value();
        lines_[at].elements.push_back(element);
      });
      return at;
    }
    if (c == '"') {
      string_token();
      return at;
    }
    while (pos_ < text_.size() && !is_space(text_[pos_]) && !is_one_of(text_[pos_], ",]}")) ++pos_;
    return at;
  }

  // The comma-separated items of an object or array, up to `close`.
  template <typename Item>
  void items(char close, Item item) {
    // Starts on the opening bracket and ends just past the closing one. The callback must consume
    // exactly one item. An empty list is handled first, because the loop expects an item before it
    // looks for a comma.
    ++pos_;
    if (next() == close) {
      ++pos_;
      return;
    }
    for (;;) {
      // Line breaks before the item are counted here, so line_ is right when the item records it.
      skip_space();
      item();
      const bool more = next() == ',';
      ++pos_;  // ',' or the closing bracket
      if (!more) return;
    }
  }

  // The decoded text of the string token at the current position.
  std::string string_token() {
    // The position is on the opening quote and ends up after the closing one. A backslash moves
    // two characters on, so an escaped quote is not taken for the end.
    const std::size_t start = pos_++;
    bool escaped = false;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? (escaped = true, 2) : 1;
    ++pos_;
    const std::string_view token = text_.substr(start, pos_ - start);
    // Without escapes the text between the quotes is already the decoded key. With them the JSON
    // library decodes the token, so the result equals the key it stored and Node can find it by
    // that name.
    if (!escaped) return std::string(token.substr(1, token.size() - 2));
    return Json::parse(token).get<std::string>();
  }

  // Skips whitespace and looks at the next character without consuming it. The end of the text
  // gives '\0', which items treats as neither a comma nor a bracket.
  char next() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      // The scanner counts lines nowhere else; that is enough, since valid JSON has no raw line
      // break inside a string or another token.
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  static bool is_one_of(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
  }
  static bool is_space(char c) { return is_one_of(c, " \t\r\n"); }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Lines lines_;
};

// A value of the file together with its lines.
class Node {
 public:
  // Keeps pointers to both the JSON and the table, so both must outlive the Node and its copies.
  // The entry index must belong to this same JSON value.
  Node(const Json& json, const Lines& lines, std::size_t at = 0)
      : json_(&json), lines_(&lines), at_(at) {}

  const Json& json() const { return *json_; }
  int line() const { return entry().line; }

  // The member `key` of an object, if present.
  std::optional<Node> member(std::string_view key) const {
    // Searches the scanned keys one by one. A member whose value is null still counts as present,
    // so callers must tell null from missing themselves.
    for (const auto& [name, at] : entry().members) {
      if (name == key) return Node(json_->at(name), *lines_, at);
    }
    return std::nullopt;
  }
  // Every member of an object in file order, with its key.
  std::vector<std::pair<std::string, Node>> members() const {
    // Empty for a value that is not an object, because the scanner records members for objects
    // alone.
    std::vector<std::pair<std::string, Node>> out;
    for (const auto& [name, at] : entry().members) {
      out.emplace_back(name, Node(json_->at(name), *lines_, at));
    }
    return out;
  }
  // The number of array elements, and 0 for anything that is not an array, unlike the JSON
  // library's own size(), which counts object members as well.
  std::size_t size() const { return entry().elements.size(); }
  Node element(std::size_t i) const { return Node(json_->at(i), *lines_, entry().elements[i]); }

 private:
  const LineEntry& entry() const { return (*lines_)[at_]; }
  const Json* json_;
  const Lines* lines_;
  std::size_t at_;
};

// --- values ----------------------------------------------------------------

void check_keys(const Node& node, std::initializer_list<std::string_view> known,
                std::string_view what) {
  // Goes through the members in file order and stops at the first one not in the list, naming the
  // accepted keys in the message. A value that is not an object has no members and passes, so
  // object_node has to come first.
  for (const auto& [key, member] : node.members()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::vector<std::string> names(known.begin(), known.end());
    fail(member.line(), "unknown key " + in_quotes(key) + " in " + std::string(what) +
                            " (known: " + joined(names) + ")");
  }
}

// Returns the node it was given, so a check can wrap the expression that fetches the value.
Node object_node(const Node& node, std::string_view what) {
  if (!node.json().is_object()) fail(node.line(), std::string(what) + " must be a JSON object");
  return node;
}

// A missing key has no line of its own, so the error points to the object that lacks it.
Node require(const Node& node, std::string_view key, std::string_view what) {
  std::optional<Node> m = node.member(key);
  if (!m) fail(node.line(), std::string(what) + " has no " + in_quotes(key));
  return *m;
}

// Accepts an empty text, which is fine for a description; names go through name_value.
std::string text_value(const Node& node, std::string_view key) {
  if (!node.json().is_string()) fail(node.line(), in_quotes(key) + " must be a text");
  return node.json().get<std::string>();
}

// Refusing empty names matters beyond the message: check_liveness takes an empty tag or object in
// an Edit to mean that the event names none.
std::string name_value(const Node& node, std::string_view key) {
  std::string name = text_value(node, key);
  if (name.empty()) fail(node.line(), in_quotes(key) + " must not be empty");
  return name;
}

// Null becomes an empty optional, meaning no parent. An empty text is an error rather than another
// way to write null.
std::optional<std::string> name_or_null(const Node& node, std::string_view key) {
  if (node.json().is_null()) return std::nullopt;
  if (!node.json().is_string() || node.json().get<std::string>().empty()) {
    fail(node.line(), in_quotes(key) + " must be an object's name or null");
  }
  return node.json().get<std::string>();
}

// Accepts integers from -2147483648 to 2147483647; 3.0 is refused, as the parser stores it as
// floating point.
std::int32_t whole_value(const Node& node, std::string_view key) {
  // The parser stores integers without a minus sign as unsigned, and these are compared as
  // unsigned. Read as signed, 18446744073709551615 would become -1 and pass the range test.
  const Json& j = node.json();
  const bool in_range = (j.is_number_unsigned() && j.get<std::uint64_t>() <= INT32_MAX) ||
                        (j.is_number_integer() && !j.is_number_unsigned() &&
                         j.get<std::int64_t>() >= INT32_MIN && j.get<std::int64_t>() <= INT32_MAX);
  if (!in_range) fail(node.line(), in_quotes(key) + " must be a whole number (32-bit)");
  return static_cast<std::int32_t>(j.get<std::int64_t>());
}

// Takes integers as well as fractions and returns them as double.
double number_value(const Node& node, std::string_view key) {
  if (!node.json().is_number() || !std::isfinite(node.json().get<double>())) {
    fail(node.line(), in_quotes(key) + " must be a number");
  }
  return node.json().get<double>();
}

// [x, y, z] as the file writes it.
std::array<double, 3> vector_numbers(const Node& node, std::string_view key) {
  // Keeps the three numbers as doubles, so event_text can later write them as the file had them.
  // The loop stops at the first bad element.
  const Json& j = node.json();
  bool ok = j.is_array() && j.size() == 3;
  std::array<double, 3> v{};
  for (std::size_t i = 0; ok && i < 3; ++i) {
    // file_vector narrows to float, and converting a double beyond the float range is undefined
    // behaviour, so the bound is checked here. Turning degrees into radians makes a number
    // smaller, so the check covers angles too.
    ok = j[i].is_number() && std::fabs(j[i].get<double>()) <= FLT_MAX;
    if (ok) v[i] = j[i].get<double>();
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
  // Each text completes the sentence "... must be ..." that parameter_value builds for its errors.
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

// Builds one SceneSpec from the root Node. It keeps a reference to the vocabulary, which must
// outlive it, and read() moves the finished scene out, so a reader is used once.
class SceneReader {
 public:
  SceneReader(const SceneVocabulary& vocabulary, std::string_view file) : vocabulary_(vocabulary) {
    scene_.file = std::string(file);
  }

  // The order of the steps matters: events are checked against the frame range, the objects and
  // the tags, and tags against the objects. Optional parts that are missing keep the defaults of
  // SceneSpec.
  SceneSpec read(const Node& root) {
    object_node(root, "a scene");
    check_keys(root, {"description", "fps", "frames", "objects", "tags", "events"}, "the scene");
    if (auto n = root.member("description")) scene_.description = text_value(*n, "description");
    if (auto n = root.member("fps")) {
      scene_.fps = whole_value(*n, "fps");
      if (scene_.fps <= 0) fail(n->line(), "\"fps\" must be above 0");
    }
    if (auto n = root.member("frames")) read_frames(*n);
    read_objects(require(root, "objects", "the scene"));
    if (auto n = root.member("tags")) read_tags(*n);
    if (auto n = root.member("events")) read_events(*n);
    // Links to tags are checked last, because a tag's parameter may name a tag further down the
    // list. Links set by events are in the same list.
    for (const auto& [name, line] : tag_links_) {
      if (!scene_.find_tag(name)) fail(line, "unknown tag " + in_quotes(name));
    }
    return std::move(scene_);
  }

 private:
  void read_frames(const Node& n) {
    const Json& j = n.json();
    // The length test comes first, as the two elements are then fetched by index without a further
    // check.
    if (!j.is_array() || j.size() != 2) fail(n.line(), "\"frames\" must be [first, last]");
    scene_.frames.first = whole_value(n.element(0), "frames");
    scene_.frames.last = whole_value(n.element(1), "frames");
    if (scene_.frames.first > scene_.frames.last) {
      fail(n.line(), "\"frames\" must not end before they start");
    }
    // Both ends count, so 0 to 99 is 100 frames. The sum is done in 64 bits: from -2147483648 to
    // 2147483647 it gives 4294967296, which would overflow 32.
    const std::int64_t count = std::int64_t{scene_.frames.last} - scene_.frames.first + 1;
    if (count > max_scene_frames) {
      fail(n.line(), "\"frames\" span " + std::to_string(count) + " frames; a scene has at most " +
                         std::to_string(max_scene_frames));
    }
  }

  static Node array_node(const Node& n, std::string_view key) {
    if (!n.json().is_array()) fail(n.line(), in_quotes(key) + " must be an array");
    return n;
  }

  void read_objects(const Node& list) {
    array_node(list, "objects");
    // Runs parallel to scene_.objects, one entry per object. 0 stands for an object without a
    // "parent" key, and such an entry is not used in an error.
    std::vector<int> parent_lines;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Node n = object_node(list.element(i), "an object");
      check_keys(n, {"name", "parent", "position", "rotation", "scale", "keys"}, "an object");
      ObjectSpec o;
      o.line = n.line();
      const Node name = require(n, "name", "an object");
      o.name = name_value(name, "name");
      // Must come before add_object, whose index would otherwise find the object itself.
      if (const ObjectSpec* first = scene_.find_object(o.name)) {
        fail(name.line(), "duplicate object name " + in_quotes(o.name) + " (first at line " +
                              std::to_string(first->line) + ")");
      }
      parent_lines.push_back(0);
      if (auto p = n.member("parent")) {
        o.parent = name_or_null(*p, "parent");
        parent_lines.back() = p->line();
      }
      host::Animation& a = o.animation;
      if (auto v = n.member("position")) a.position = vector_value(*v, "position", false);
      if (auto v = n.member("rotation")) a.rotation = vector_value(*v, "rotation", true);
      if (auto v = n.member("scale")) a.scale = vector_value(*v, "scale", false);
      if (auto k = n.member("keys")) read_keys(array_node(*k, "keys"), o);
      scene_.add_object(std::move(o));
    }
    // Parents are looked up after the whole list is read, so a child may stand before its parent
    // in the file. The cycle search below relies on this check: it uses the result of find_object
    // without testing for null.
    for (std::size_t i = 0; i < scene_.objects.size(); ++i) {
      const ObjectSpec& o = scene_.objects[i];
      if (o.parent) known_object(*o.parent, parent_lines[i]);
    }
    // A parent cycle: each object's chain of parents is followed until it
    // meets one already seen, so each object is visited once. The error
    // names the cycle from its first object in file order.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const std::size_t count = scene_.objects.size();
    std::vector<std::size_t> parent(count, none), position(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      if (const auto& p = scene_.objects[i].parent) {
        // find_object returns a pointer into the objects vector, so subtracting the start of the
        // vector gives the object's index.
        parent[i] = static_cast<std::size_t>(scene_.find_object(*p) - scene_.objects.data());
      }
    }
    // The two marks for visited objects tell a walk that has run into itself, which is a cycle,
    // from one that has reached a chain settled earlier, which is not.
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
      // The cycle starts where the walk met itself; what comes before merely leads to it. With A
      // under B, B under C and C under B, the walk is 0, 1, 2 and stops at 1, so B and C form the
      // cycle and A is left out.
      if (j != none && seen[j] == on_this_walk) {
        for (std::size_t k = position[j]; k < walk.size(); ++k) {
          first_on_cycle = std::min(first_on_cycle, walk[k]);
        }
      }
      for (std::size_t k : walk) seen[k] = done;
    }
    // With several cycles the smallest index wins, whichever walk found it. The path starts and
    // ends with the same name, as in "B" -> "C" -> "B"; an object that is its own parent gives "A"
    // -> "A", which is why the loop tests at its end.
    if (first_on_cycle != none) {
      std::string path = in_quotes(scene_.objects[first_on_cycle].name);
      std::size_t j = first_on_cycle;
      do {
        j = parent[j];
        path += " -> " + in_quotes(scene_.objects[j].name);
      } while (j != first_on_cycle);
      fail(parent_lines[first_on_cycle], "parent cycle: " + path);
    }
  }

  // Spreads the keys over three separate tracks. A key at frame 0 with a position and one at frame
  // 10 with a rotation give one position key and one rotation key, and no entry for what a key
  // leaves out.
  void read_keys(const Node& list, ObjectSpec& o) {
    std::optional<std::int32_t> previous;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Node n = object_node(list.element(i), "a key");
      check_keys(n, {"frame", "position", "rotation", "scale"}, "a key");
      const Node frame_node = require(n, "frame", "a key");
      const std::int32_t frame = whole_value(frame_node, "frame");
      // Frames must rise strictly over the whole list, so each of the three tracks is sorted and
      // has no frame twice.
      if (previous && frame <= *previous) {
        fail(frame_node.line(), "key frame " + std::to_string(frame) +
                                    " is not after the previous key's frame " +
                                    std::to_string(*previous));
      }
      previous = frame;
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
      // A key with nothing but a frame would add to no track, so it is refused instead of being
      // dropped unnoticed.
      if (!any) fail(n.line(), "a key needs \"position\", \"rotation\" or \"scale\"");
    }
  }

  // Objects must have been read already, as a tag has to name an existing one.
  void read_tags(const Node& list) {
    array_node(list, "tags");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Node n = object_node(list.element(i), "a tag");
      check_keys(n, {"name", "object", "type", "parameters"}, "a tag");
      TagSpec t;
      t.line = n.line();
      const Node object = require(n, "object", "a tag");
      t.object = name_value(object, "object");
      known_object(t.object, object.line());
      if (auto type = n.member("type")) {
        t.type = name_value(*type, "type");
        const auto& types = vocabulary_.tag_types;
        if (std::find(types.begin(), types.end(), t.type) == types.end()) {
          fail(type->line(),
               "unknown tag type " + in_quotes(t.type) + " (known: " + joined(types) + ")");
        }
      } else if (vocabulary_.tag_types.size() == 1) {
        // With a single tag type in the vocabulary there is nothing to choose, so "type" may be
        // left out; with none or several it is required.
        t.type = vocabulary_.tag_types.front();
      } else {
        fail(n.line(), "a tag has no \"type\"");
      }
      // A tag without a name takes its object's name. Two unnamed tags on one object therefore
      // clash, which is why the error below asks for a "name" and points to the "object" key in
      // that case.
      int name_line = object.line();
      t.name = t.object;
      if (auto name = n.member("name")) {
        t.name = name_value(*name, "name");
        name_line = name->line();
      }
      if (const TagSpec* first = scene_.find_tag(t.name)) {
        fail(name_line, "duplicate tag name " + in_quotes(t.name) + " (first at line " +
                            std::to_string(first->line) + "); give the tag a \"name\"");
      }
      if (auto params = n.member("parameters")) {
        object_node(*params, "\"parameters\"");
        for (const auto& [symbol, value] : params->members()) {
          const ParameterInfo& info = known_parameter(symbol, value.line());
          // A button has no value that a tag could start with; it can be pressed by an event
          // alone.
          if (info.type == ParameterType::button) {
            fail(value.line(),
                 in_quotes(symbol) + " is a button: press it with a press_button event");
          }
          // A symbol occurs at most once in the list, since the scanner has already refused
          // duplicate keys.
          t.parameters.push_back(parameter_value(info, value));
        }
      }
      scene_.add_tag(std::move(t));
    }
  }

  void read_events(const Node& list) {
    array_node(list, "events");
    std::vector<ReadEvent> events;
    for (std::size_t i = 0; i < list.size(); ++i) {
      events.push_back(read_event(object_node(list.element(i), "an event")));
    }
    // The file may list events in any order. The sort is stable, so events on the same frame keep
    // their file order, and that is the order check_liveness judges them in.
    std::stable_sort(events.begin(), events.end(), [](const ReadEvent& a, const ReadEvent& b) {
      return a.plan.frame < b.plan.frame;
    });
    // Has to follow the sort, because whether an object still exists depends on what happened
    // before. The lines are needed until here; after that the plain edits are kept.
    check_liveness(events);
    for (ReadEvent& e : events) scene_.events.push_back(std::move(e.plan));
  }

  // An event with the lines of the keys that name a tag or an object.
  struct ReadEvent {
    // Edit holds the line of the event as a whole. The lines beside it let check_liveness point to
    // the exact key; one stays 0 when the event has no such key.
    Edit plan;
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
    // Both ends of the range are allowed. This needs scene_.frames to be final, so read() handles
    // "frames" before the events.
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
    // Compares with the names edit_info gives, the same ones event_text writes, so reading and
    // writing agree on the spelling.
    auto found = std::find_if(std::begin(kinds), std::end(kinds),
                              [&](EditKind k) { return edit_info(k).event == kind_name; });
    if (found == std::end(kinds)) {
      std::vector<std::string> names;
      for (EditKind k : kinds) names.emplace_back(edit_info(k).event);
      fail(kind.line(),
           "unknown event kind " + in_quotes(kind_name) + " (known: " + joined(names) + ")");
    }
    e.kind = *found;
    // Used in messages such as "a reparent event has no ...". The accepted keys depend on the
    // kind, so they are checked in the cases below and not before.
    const std::string what = std::string("a ") + kind_name + " event";
    switch (e.kind) {
      case EditKind::set_parameter: {
        check_keys(n, {"frame", "kind", "tag", "parameter", "value"}, what);
        e.tag = event_tag(n, what, read.tag_line);
        const Node param = require(n, "parameter", what);
        const ParameterInfo& info = known_parameter(name_value(param, "parameter"), param.line());
        if (info.type == ParameterType::button) {
          fail(param.line(),
               in_quotes(info.symbol) + " is a button: press it with a press_button event");
        }
        const Node value = require(n, "value", what);
        read.value_line = value.line();
        e.parameter = parameter_value(info, value);
        // The file has no separate kind for links. A set_parameter event on a link parameter
        // changes its kind here, and check_liveness relies on that to find the events that link to
        // an object.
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
        // Copies what identifies the button and nothing else, as a press carries no value.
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
        if (e.parent) known_object(*e.parent, parent.line());
        // A null parent is an empty optional and equals no name, so detaching an object passes
        // this test.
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

  // Returns the tag's name and hands back the line of its key through `line`, which the liveness
  // check needs later.
  std::string event_tag(const Node& n, std::string_view what, int& line) {
    const Node tag = require(n, "tag", what);
    std::string name = name_value(tag, "tag");
    if (!scene_.find_tag(name)) fail(tag.line(), "unknown tag " + in_quotes(name));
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
    std::map<std::string, std::string> carrier;            // tag -> object
    std::map<std::string, std::set<std::string>> carried;  // object -> its tags
    std::map<std::string, std::string> gone;               // tag -> where
    // The starting state is what the tags list says, before any event has moved a tag.
    for (const TagSpec& t : scene_.tags) {
      carrier[t.name] = t.object;
      carried[t.object].insert(t.name);
    }
    for (const ReadEvent& read : events) {
      const Edit& e = read.plan;
      auto check_object = [&](const std::optional<std::string>& name, int line) {
        if (!name) return;
        if (auto d = deleted.find(*name); d != deleted.end()) {
          fail(line, "object " + in_quotes(*name) + " is deleted " + d->second);
        }
      };
      if (!e.tag.empty()) {
        if (auto g = gone.find(e.tag); g != gone.end()) {
          fail(read.tag_line, "tag " + in_quotes(e.tag) + " is deleted " + g->second);
        }
      }
      if (!e.object.empty()) check_object(e.object, read.object_line);
      check_object(e.parent, read.parent_line);
      // When link_to_tag is set, the link holds a tag's name, which must not be compared with the
      // names of deleted objects.
      if (e.kind == EditKind::link && !e.parameter.link_to_tag) {
        check_object(e.parameter.link, read.value_line);
      }
      // Comes after the checks, so a second deletion of the same object has already failed above.
      // The tags lost are those the object carries at this moment: a tag moved from A to B at
      // frame 5 survives the deletion of A at frame 10.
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
        // This is a reference into carrier, so the tag must leave the old object's set before the
        // assignment changes which object it names.
        std::string& object = carrier[e.tag];
        carried[object].erase(e.tag);
        object = e.object;
        carried[object].insert(e.tag);
      }
    }
  }

  void known_object(const std::string& name, int line) {
    if (!scene_.find_object(name)) fail(line, "unknown object " + in_quotes(name));
  }

  // Returns a reference into the vocabulary, and the error lists the known symbols in vocabulary
  // order.
  const ParameterInfo& known_parameter(const std::string& symbol, int line) {
    for (const ParameterInfo& p : vocabulary_.parameters) {
      if (p.symbol == symbol) return p;
    }
    std::vector<std::string> names;
    for (const ParameterInfo& p : vocabulary_.parameters) names.push_back(p.symbol);
    fail(line, "unknown parameter " + in_quotes(symbol) + " (known: " + joined(names) + ")");
  }

  // Turns the JSON value into the form the parameter's type asks for. A value of the wrong type
  // gets the `expected` message here; helpers such as whole_value and vector_numbers then report
  // what is wrong inside a value of the right type, such as a number out of range.
  ParameterValue parameter_value(const ParameterInfo& info, const Node& n) {
    ParameterValue v;
    v.symbol = info.symbol;
    v.id = info.id;
    v.type = info.type;
    const Json& j = n.json();
    const std::string expected =
        in_quotes(info.symbol) + " must be " + std::string(type_name(info.type));
    switch (info.type) {
      case ParameterType::link:
        // The test for the key must come before j["tag"], because reading a missing key of a
        // constant JSON object is undefined in this library. An object with further members is
        // refused, not partly used.
        if (j.is_object() && j.size() == 1 && j.contains("tag") && j["tag"].is_string() &&
            !j["tag"].get<std::string>().empty()) {
          // A link to a tag: the host hands the module whatever the link
          // holds. Known tags are checked once all are read.
          v.link = j["tag"].get<std::string>();
          v.link_to_tag = true;
          tag_links_.emplace_back(*v.link, n.line());
          break;
        }
        // Null is valid and leaves v.link empty. A name must not be empty, and since all objects
        // have been read by now it can be checked at once.
        if (!j.is_null() && !(j.is_string() && !j.get<std::string>().empty()))
          fail(n.line(), expected);
        if (j.is_string()) {
          v.link = j.get<std::string>();
          known_object(*v.link, n.line());
        }
        break;
      case ParameterType::integer:
        // Tests the type alone, so 2.5 gets "must be a whole number" while 3000000000 goes on to
        // whole_value and its 32-bit message.
        if (!j.is_number_integer()) fail(n.line(), expected);
        v.integer = whole_value(n, info.symbol);
        break;
      case ParameterType::real:
        if (!j.is_number()) fail(n.line(), expected);
        v.real = number_value(n, info.symbol);
        break;
      case ParameterType::vector:
      case ParameterType::angles: {
        const bool degrees = info.type == ParameterType::angles;
        if (!j.is_array() || j.size() != 3) fail(n.line(), expected);
        // Both forms are kept: the numbers as written, angles in degrees, and the float vector
        // with angles in radians.
        v.numbers = vector_numbers(n, info.symbol);
        v.vector = file_vector({v.numbers[0], v.numbers[1], v.numbers[2]}, degrees);
        break;
      }
      case ParameterType::button:
        // Both callers deal with buttons before they call this.
        break;
    }
    return v;
  }

  const SceneVocabulary& vocabulary_;
  SceneSpec scene_;
  std::vector<std::pair<std::string, int>> tag_links_;  // linked tags, with their lines
};

// The line of a syntax error as the JSON parser counts it ("at line N").
int syntax_error_line(const std::string& what) {
  const std::size_t at = what.find(" at line ");
  if (at == std::string::npos) return 1;
  return std::atoi(what.c_str() + at + 9);
}

std::string syntax_error_message(const std::string& what) {
  // Keeps what follows the first ": " after the column, since the line is reported separately. A
  // message of another shape is returned whole.
  const std::size_t column = what.find(", column ");
  const std::size_t colon = what.find(": ", column == std::string::npos ? 0 : column);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// The JSON library's message without its "[json.exception...] " prefix.
std::string library_message(const std::string& what) {
  const std::size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

// The line of the value a message quotes ("... '1e400'"), or 1.
int value_error_line(std::string_view text, const std::string& what) {
  // Takes the text between the first and the last quote of the message and looks for it in the
  // scene. If '1e400' is first found after two line breaks, the result is 3. A lone quote, empty
  // quotes or a text not found gives 1.
  const std::size_t open = what.find('\'');
  const std::size_t close = what.rfind('\'');
  if (open == std::string::npos || close <= open + 1) return 1;
  const std::size_t at = text.find(std::string_view(what).substr(open + 1, close - open - 1));
  if (at == std::string_view::npos) return 1;
  return 1 + static_cast<int>(
                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

}  // namespace

// The conversion is done in double and narrowed last, so 90 degrees gives about 1.5707964. The
// caller must make sure the results fit a float, as vector_numbers does.
Vector file_vector(const double (&v)[3], bool degrees) {
  const double unit = degrees ? std::numbers::pi / 180.0 : 1.0;
  return {static_cast<float>(v[0] * unit), static_cast<float>(v[1] * unit),
          static_cast<float>(v[2] * unit)};
}

// One key on any of the three tracks is enough.
bool ObjectSpec::animated() const {
  return !animation.position_keys.empty() || !animation.rotation_keys.empty() ||
         !animation.scale_keys.empty();
}

std::string frame_range_text(const FrameRange& range) {
  return std::to_string(range.first) + ":" + std::to_string(range.last);
}

// Writes an edit as compact JSON with "frame" and "kind" first, since ordered_json keeps the order
// of insertion. An advance edit is not a file event and gives an empty text.
std::string event_text(const Edit& e) {
  if (e.kind == EditKind::advance) return "";
  const ParameterValue& p = e.parameter;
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
          // The same three forms that parameter_value reads: null, an object with "tag", or an
          // object's name.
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
          // Takes the numbers as the file wrote them and not p.vector, so angles come out in
          // degrees again.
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

void SceneSpec::add_object(ObjectSpec o) {
  // The size before the push is the new object's index, and the name is needed before `o` is moved
  // from, so the order of these two lines matters. Should a name occur twice, the index keeps the
  // first.
  object_index_.try_emplace(o.name, objects.size());
  objects.push_back(std::move(o));
}

void SceneSpec::add_tag(TagSpec t) {
  // Works as add_object does; the tag has to go in through here for find_tag to see it.
  tag_index_.try_emplace(t.name, tags.size());
  tags.push_back(std::move(t));
}

// Null for an unknown name. The pointer leads into the objects vector and can become invalid when
// another object is added.
const ObjectSpec* SceneSpec::find_object(std::string_view name) const {
  auto it = object_index_.find(name);
  return it == object_index_.end() ? nullptr : &objects[it->second];
}

const TagSpec* SceneSpec::find_tag(std::string_view name) const {
  auto it = tag_index_.find(name);
  return it == tag_index_.end() ? nullptr : &tags[it->second];
}

// Returns indices into objects, parents before their children. With C under B, B under A and the
// file order C, B, A, the first chain is 0, 1, 2 and goes in reversed as 2, 1, 0. Needs parents
// that exist and have no cycles, which parse_scene has checked.
std::vector<std::size_t> SceneSpec::parents_first() const {
  // Each object after the chain of its parents not placed yet, the chain
  // followed without recursion.
  std::vector<std::size_t> order, chain;
  order.reserve(objects.size());
  std::vector<bool> placed(objects.size(), false);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    chain.clear();
    // Stops at an object already placed: it and its parents are in the order, so the chain above
    // can simply follow them.
    for (std::size_t j = i; !placed[j];) {
      placed[j] = true;
      chain.push_back(j);
      const auto& p = objects[j].parent;
      if (!p) break;
      j = static_cast<std::size_t>(find_object(*p) - objects.data());
    }
    order.insert(order.end(), chain.rbegin(), chain.rend());
  }
  return order;
}

Result<SceneSpec> parse_scene(std::string_view text, std::string_view file_name,
                              const SceneVocabulary& vocabulary) {
  const std::string file(file_name);
  // Comes before the parse because LineScanner later recurses once per level; the limit keeps that
  // recursion bounded.
  if (const int line = too_deep_at(text)) {
    return Error{
        file, line,
        "arrays and objects nested deeper than " + std::to_string(max_scene_depth) + " levels"};
  }
  Json root;
  try {
    // Must succeed before the line scan, which assumes valid JSON and does not check the syntax
    // again.
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Error{file, syntax_error_line(e.what()), syntax_error_message(e.what())};
  } catch (const Json::exception& e) {
    // A number out of range ("1e400") or another value the parser refuses.
    return Error{file, value_error_line(text, e.what()), library_message(e.what())};
  }
  try {
    // The Node passed on points into both `lines` and `root`, so the two have to live until read()
    // returns. The scan itself can throw a Fault for a duplicate key, so it stands inside the try.
    const Lines lines = LineScanner(text).scan();
    return SceneReader(vocabulary, file_name).read(Node(root, lines));
  } catch (const Fault& f) {
    return Error{file, f.line, f.message};
  } catch (const Json::exception& e) {
    return Error{file, 0, library_message(e.what())};
  }
}

Result<std::string> read_scene_text(const std::string& path) {
  std::string text;
  std::FILE* f = host::open_file(path, "rb");
  // errno is saved at once, before a later call can change it.
  int failure = f ? 0 : errno;
  bool too_large = false;
  if (f) {
    char buffer[65536];
    std::size_t n;
    while (!too_large && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
      // Tested before appending, so the text never grows past the limit, and a file of exactly
      // max_scene_bytes is accepted.
      too_large = text.size() + n > max_scene_bytes;
      if (!too_large) text.append(buffer, n);
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart. EIO stands in when
    // errno is 0, so that a failed read is still reported. This comes before fclose, which may
    // change errno.
    if (!too_large && std::ferror(f)) failure = errno ? errno : EIO;
    std::fclose(f);
  }
  if (too_large) {
    return Error{
        path, 0,
        "larger than " + std::to_string(max_scene_bytes >> 20) + " MiB, the limit of a scene file"};
  }
  if (failure != 0)
    return Error{path, 0, std::string("cannot read the file: ") + std::strerror(failure)};
  return text;
}

// The path is also the file name in errors and in the resulting scene. A read error is passed on
// as it is, without parsing.
Result<SceneSpec> load_scene_file(const std::string& path, const SceneVocabulary& vocabulary) {
  const Result<std::string> text = read_scene_text(path);
  if (!text) return text.error();
  return parse_scene(*text, path, vocabulary);
}

}  // namespace tool

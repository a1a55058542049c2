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

[[noreturn]] void fail(int line, std::string message) { throw Fault{line, std::move(message)}; }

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
  if (known.empty()) return " (the scene has no " + std::string(kind) + ")";
  if (std::string nearest = nearest_name(name, known); !nearest.empty()) {
    return " (did you mean " + in_quotes(nearest) + "?)";
  }
  constexpr std::size_t listed = 8;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < known.size() && i < listed; ++i) shown.push_back(in_quotes(known[i]));
  const std::string more =
      known.size() > listed ? " and " + std::to_string(known.size() - listed) + " more" : "";
  return " (known: " + joined(shown) + more + ")";
}

// --- where each value is ---------------------------------------------------

// The line of every value of a JSON text, in the order the values start
// (an object member's line is the line of its key), with where each
// value's own values end: the values inside value i are i + 1 up to
// lines[i].end, and its first item is i + 1, the next lines[i + 1].end.
// Eight bytes a value, whatever it holds.
struct LineEntry {
  int line = 1;
  std::uint32_t end = 0;
};
using Lines = std::vector<LineEntry>;

// What one pass over the raw text finds before the parser reads it: how
// deep it nests (the line past the limit, or 0), and the items of each
// array and object in the order they open, so that the values are stored
// without spare room. Strings are skipped, so brackets and commas inside
// them do not count.
struct TextShape {
  int too_deep_line = 0;
  std::vector<std::uint32_t> items;  // per array or object, in opening order
  std::size_t values = 1;            // at most this many values
};

TextShape shape_of(std::string_view text) {
  TextShape shape;
  // The open containers' entries in `items`, and whether each has an item.
  std::size_t open[max_scene_depth + 1];
  bool filled[max_scene_depth + 1];
  int depth = 0, line = 1;
  bool in_string = false;
  auto item_starts = [&] {
    if (depth > 0 && !filled[depth]) {
      filled[depth] = true;
      shape.items[open[depth]] = 1;
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      continue;
    }
    if (c == ',') {
      ++shape.values;
      if (depth > 0 && filled[depth]) ++shape.items[open[depth]];
      continue;
    }
    if (c == ':') continue;
    item_starts();
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_scene_depth) {
        shape.too_deep_line = line;
        return shape;
      }
      ++shape.values;
      open[depth] = shape.items.size();
      filled[depth] = false;
      shape.items.push_back(0);
    }
  }
  return shape;
}

// Empties `j` from its innermost values out. A value's own destructor
// first moves everything inside it to a new list as long as its largest
// array or object (to destroy deep values without recursion), which would
// double the memory of a big scene at its end, and fail, in a destructor,
// once memory has run out. Scenes nest at most max_scene_depth levels.
void release(Json& j) {
  if (j.is_array()) {
    auto& items = j.get_ref<Json::array_t&>();
    for (Json& item : items) release(item);
    items.clear();
  } else if (j.is_object()) {
    auto& members = j.get_ref<Json::object_t&>();
    for (auto& member : members) release(member.second);
    members.clear();
  }
}

// A parsed value, emptied by release() before it goes.
struct Parsed {
  Json value;
  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() { release(value); }
};

// Builds the parsed value with nlohmann's SAX interface: arrays and objects
// are sized from the text's shape before their items come, and an object's
// members are appended in file order without a search for the key (an
// ordered object looks a key up one member at a time, which would take a
// member count squared; keys given twice are refused by the line scan).
class ValueBuilder {
 public:
  ValueBuilder(const std::vector<std::uint32_t>& items, Json& root) : items_(items), root_(root) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return add(Json(v)); }
  bool string(std::string& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json(std::move(v))); }
  bool start_object(std::size_t) {
    Json* o = open(Json::object());
    o->get_ref<Json::object_t&>().reserve(next_items());
    return true;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* a = open(Json::array());
    a->get_ref<Json::array_t&>().reserve(next_items());
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // The parser's own error, as Json::parse would throw it.
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  std::size_t next_items() { return containers_ < items_.size() ? items_[containers_++] : 0; }

  // Adds `v` where the parser is: the whole value, an array's next item or
  // the member of the latest key. The containers open above it never grow
  // while it is open, so the pointers kept to them hold.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& a = top.get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& o = top.get_ref<Json::object_t&>();
    o.emplace_back(std::move(key_), std::move(v));
    return &o.back().second;
  }
  bool add(Json v) {
    place(std::move(v));
    return true;
  }
  Json* open(Json v) {
    Json* at = place(std::move(v));
    stack_.push_back(at);
    return at;
  }

  const std::vector<std::uint32_t>& items_;
  std::size_t containers_ = 0;
  std::vector<Json*> stack_;
  std::string key_;
  Json& root_;
};

// Walks text that the JSON parser has accepted beside the value it built,
// so it only needs to know where tokens end. Also refuses a key given twice
// in one object, which would be two members of one name: the first such
// key in the text, with the line of its first.
class LineScanner {
 public:
  LineScanner(std::string_view text, std::size_t values) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    lines_.reserve(values);
  }

  // The table; entry 0 is the whole text's value. The nesting is bounded
  // (shape_of) before the scan.
  Lines scan(const Json& root) {
    skip_space();
    value(root);
    if (duplicate_) fail(duplicate_->line, duplicate_->message);
    return std::move(lines_);
  }

 private:
  struct Duplicate {
    std::size_t pos;
    int line;
    std::string message;
  };

  void value(const Json& j) {
    const std::size_t at = lines_.size();
    lines_.push_back({line_, 0});
    const char c = text_[pos_];
    if (c == '{') {
      const auto& members = j.get_ref<const Json::object_t&>();
      // Where each key is and its line, on a stack that the objects inside
      // this one leave as they found it.
      const std::size_t first_key = keys_.size();
      std::size_t k = 0;
      items('}', [&] {
        keys_.emplace_back(pos_, line_);
        const int key_line = line_;
        skip_string();
        next();
        ++pos_;  // ':'
        skip_space();
        const std::size_t member = lines_.size();
        value((members.begin() + static_cast<std::ptrdiff_t>(k++))->second);
        lines_[member].line = key_line;
      });
      check_keys_once(members, first_key);
      keys_.resize(first_key);
    } else if (c == '[') {
      const auto& elements = j.get_ref<const Json::array_t&>();
      std::size_t k = 0;
      items(']', [&] { value(elements[k++]); });
    } else if (c == '"') {
      skip_string();
    } else {
      while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' &&
             text_[pos_] != ']' && text_[pos_] != '}') {
        ++pos_;
      }
    }
    lines_[at].end = static_cast<std::uint32_t>(lines_.size());
  }

  // The first key of `members` given before in the same object, by its
  // place in the text; kept when it comes before every other one found.
  void check_keys_once(const Json::object_t& members, std::size_t first_key) {
    if (members.size() < 2) return;
    const auto keys = keys_.begin() + static_cast<std::ptrdiff_t>(first_key);
    auto key = [&](std::uint32_t i) -> const std::string& { return (members.begin() + i)->first; };
    // A few members, as most objects of a scene have: each against those
    // before it. The first member that repeats an earlier key is the first
    // repeat in the text, and the earlier one with its key is the first.
    constexpr std::size_t few = 16;
    if (members.size() <= few) {
      const auto count = static_cast<std::uint32_t>(members.size());
      for (std::uint32_t b = 1; b < count; ++b) {
        for (std::uint32_t a = 0; a < b; ++a) {
          if (key(a) != key(b)) continue;
          note_duplicate(key(b), keys[b], keys[a].second);
          return;
        }
      }
      return;
    }
    std::vector<std::uint32_t> order(members.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (key(order[i]) != key(order[i - 1])) continue;
      // order[i - 1] is the first of this name when order[i] is its second.
      if (i >= 2 && key(order[i - 2]) == key(order[i])) continue;
      note_duplicate(key(order[i]), keys[order[i]], keys[order[i - 1]].second);
    }
  }

  // A key given a second time at `at`, the first time on `first_line`;
  // kept when it comes before every other one found.
  void note_duplicate(const std::string& key, const std::pair<std::size_t, int>& at,
                      int first_line) {
    const auto& [pos, line] = at;
    if (duplicate_ && duplicate_->pos < pos) return;
    duplicate_ = Duplicate{
        pos, line,
        "duplicate key " + in_quotes(key) + " (first at line " + std::to_string(first_line) + ")"};
  }

  // The comma-separated items of an object or array, up to `close`.
  template <typename Item>
  void items(char close, Item item) {
    ++pos_;
    if (next() == close) {
      ++pos_;
      return;
    }
    for (;;) {
      skip_space();
      item();
      const bool more = next() == ',';
      ++pos_;  // ',' or the closing bracket
      if (!more) return;
    }
  }

  // Past the string token at the current position.
  void skip_string() {
    ++pos_;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  char next() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Lines lines_;
  std::vector<std::pair<std::size_t, int>> keys_;  // the open objects' keys: place, line
  std::optional<Duplicate> duplicate_;
};

// A value of the file together with its lines.
class Node {
 public:
  Node(const Json& json, const Lines& lines, std::size_t at = 0)
      : json_(&json), lines_(&lines), at_(at) {}

  const Json& json() const { return *json_; }
  int line() const { return (*lines_)[at_].line; }

  // The member `key` of an object, if present.
  std::optional<Node> member(std::string_view key) const {
    std::optional<Node> found;
    for_each_member([&](std::string_view name, const Node& n) {
      if (name != key) return true;
      found = n;
      return false;
    });
    return found;
  }
  // Calls `f(key, node)` for every member of an object in file order, while
  // it returns true.
  template <typename F>
  void for_each_member(F f) const {
    std::size_t at = at_ + 1;
    for (const auto& [name, value] : json_->get_ref<const Json::object_t&>()) {
      if (!f(std::string_view(name), Node(value, *lines_, at))) return;
      at = (*lines_)[at].end;
    }
  }
  std::size_t size() const { return json_->size(); }
  // Item i of an array; in order, each item is found from the one before.
  Node element(std::size_t i) const {
    if (i == 0 || i != last_index_ + 1) {
      last_at_ = at_ + 1;
      for (std::size_t k = 0; k < i; ++k) last_at_ = (*lines_)[last_at_].end;
    } else {
      last_at_ = (*lines_)[last_at_].end;
    }
    last_index_ = i;
    return Node((*json_)[i], *lines_, last_at_);
  }

 private:
  const Json* json_;
  const Lines* lines_;
  std::size_t at_;
  mutable std::size_t last_index_ = 0, last_at_ = 0;
};

// --- values ----------------------------------------------------------------

void check_keys(const Node& node, std::initializer_list<std::string_view> known,
                std::string_view what) {
  node.for_each_member([&](std::string_view key, const Node& member) {
    if (std::find(known.begin(), known.end(), key) != known.end()) return true;
    std::vector<std::string> names(known.begin(), known.end());
    fail(member.line(), "unknown key " + in_quotes(key) + " in " + std::string(what) +
                            " (known: " + joined(names) + ")");
  });
}

Node object_node(const Node& node, std::string_view what) {
  if (!node.json().is_object()) fail(node.line(), std::string(what) + " must be a JSON object");
  return node;
}

Node require(const Node& node, std::string_view key, std::string_view what) {
  std::optional<Node> m = node.member(key);
  if (!m) fail(node.line(), std::string(what) + " has no " + in_quotes(key));
  return *m;
}

std::string text_value(const Node& node, std::string_view key) {
  if (!node.json().is_string()) fail(node.line(), in_quotes(key) + " must be a text");
  return node.json().get<std::string>();
}

std::string name_value(const Node& node, std::string_view key) {
  std::string name = text_value(node, key);
  if (name.empty()) fail(node.line(), in_quotes(key) + " must not be empty");
  return name;
}

std::optional<std::string> name_or_null(const Node& node, std::string_view key) {
  if (node.json().is_null()) return std::nullopt;
  if (!node.json().is_string() || node.json().get<std::string>().empty()) {
    fail(node.line(), in_quotes(key) + " must be an object's name or null");
  }
  return node.json().get<std::string>();
}

// A refused value as the file wrote it, cut short when long.
std::string shown_value(const Json& j) {
  constexpr std::size_t most = 32;
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > most) text = text.substr(0, most) + "...";
  return text;
}

std::int32_t whole_value(const Node& node, std::string_view key) {
  const Json& j = node.json();
  const bool in_range = (j.is_number_unsigned() && j.get<std::uint64_t>() <= INT32_MAX) ||
                        (j.is_number_integer() && !j.is_number_unsigned() &&
                         j.get<std::int64_t>() >= INT32_MIN && j.get<std::int64_t>() <= INT32_MAX);
  if (!in_range) {
    fail(node.line(), in_quotes(key) + " must be a whole number (32-bit), not " + shown_value(j));
  }
  return static_cast<std::int32_t>(j.get<std::int64_t>());
}

double number_value(const Node& node, std::string_view key) {
  if (!node.json().is_number() || !std::isfinite(node.json().get<double>())) {
    fail(node.line(), in_quotes(key) + " must be a number");
  }
  return node.json().get<double>();
}

// [x, y, z] as the file writes it.
std::array<double, 3> vector_numbers(const Node& node, std::string_view key) {
  const Json& j = node.json();
  bool ok = j.is_array() && j.size() == 3;
  std::array<double, 3> v{};
  for (std::size_t i = 0; ok && i < 3; ++i) {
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

  SceneDescription read(const Node& root) {
    object_node(root, "a scene");
    check_keys(root, {"description", "fps", "frames", "objects", "tags", "events"}, "the scene");
    if (auto n = root.member("description")) scene_.description = text_value(*n, "description");
    if (auto n = root.member("fps")) {
      // The bench counts frames and rates as whole numbers.
      const Json& j = n->json();
      if (j.is_number_float() && std::isfinite(j.get<double>()) && j.get<double>() >= 0.5 &&
          j.get<double>() < 1e9) {
        fail(n->line(), "\"fps\" must be a whole number, not " + shown_value(j) + ": round it to " +
                            std::to_string(std::llround(j.get<double>())));
      }
      scene_.fps = whole_value(*n, "fps");
      if (scene_.fps <= 0) fail(n->line(), "\"fps\" must be above 0, not " + shown_value(j));
    }
    if (auto n = root.member("frames")) read_frames(*n);
    read_objects(require(root, "objects", "the scene"));
    if (auto n = root.member("tags")) read_tags(*n);
    if (auto n = root.member("events")) read_events(*n);
    for (const auto& [name, line] : tag_links_) {
      if (!scene_.find_tag(name)) fail(line, "unknown tag " + in_quotes(name) + tag_names(name));
    }
    return std::move(scene_);
  }

 private:
  void read_frames(const Node& n) {
    const Json& j = n.json();
    if (!j.is_array() || j.size() != 2) fail(n.line(), "\"frames\" must be [first, last]");
    scene_.frames.first = whole_value(n.element(0), "frames");
    scene_.frames.last = whole_value(n.element(1), "frames");
    if (scene_.frames.first > scene_.frames.last) {
      fail(n.line(), "\"frames\" must not end before they start");
    }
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
    std::vector<int> parent_lines;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Node n = object_node(list.element(i), "an object");
      check_keys(n, {"name", "parent", "position", "rotation", "scale", "keys"}, "an object");
      ObjectDescription o;
      o.line = n.line();
      const Node name = require(n, "name", "an object");
      o.name = name_value(name, "name");
      if (const ObjectDescription* first = scene_.find_object(o.name)) {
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
    for (std::size_t i = 0; i < scene_.objects.size(); ++i) {
      const ObjectDescription& o = scene_.objects[i];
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
        parent[i] = static_cast<std::size_t>(scene_.find_object(*p) - scene_.objects.data());
      }
    }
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
      if (j != none && seen[j] == on_this_walk) {
        for (std::size_t k = position[j]; k < walk.size(); ++k) {
          first_on_cycle = std::min(first_on_cycle, walk[k]);
        }
      }
      for (std::size_t k : walk) seen[k] = done;
    }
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

  void read_keys(const Node& list, ObjectDescription& o) {
    std::optional<std::int32_t> previous;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Node n = object_node(list.element(i), "a key");
      check_keys(n, {"frame", "position", "rotation", "scale"}, "a key");
      const Node frame_node = require(n, "frame", "a key");
      const std::int32_t frame = whole_value(frame_node, "frame");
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
      if (!any) fail(n.line(), "a key needs \"position\", \"rotation\" or \"scale\"");
    }
  }

  void read_tags(const Node& list) {
    array_node(list, "tags");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Node n = object_node(list.element(i), "a tag");
      check_keys(n, {"name", "object", "type", "parameters"}, "a tag");
      TagDescription t;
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
        t.type = vocabulary_.tag_types.front();
      } else {
        fail(n.line(), "a tag has no \"type\"");
      }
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
    }
  }

  void read_events(const Node& list) {
    array_node(list, "events");
    std::vector<ReadEvent> events;
    for (std::size_t i = 0; i < list.size(); ++i) {
      events.push_back(read_event(object_node(list.element(i), "an event")));
    }
    std::stable_sort(events.begin(), events.end(), [](const ReadEvent& a, const ReadEvent& b) {
      return a.plan.frame < b.plan.frame;
    });
    check_liveness(events);
    for (ReadEvent& e : events) scene_.events.push_back(std::move(e.plan));
  }

  // An event with the lines of the keys that name a tag or an object.
  struct ReadEvent {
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
    for (const TagDescription& t : scene_.tags) {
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
      if (e.kind == EditKind::link && !e.parameter.link_to_tag) {
        check_object(e.parameter.link, read.value_line);
      }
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
        std::string& object = carrier[e.tag];
        carried[object].erase(e.tag);
        object = e.object;
        carried[object].insert(e.tag);
      }
    }
  }

  void known_object(const std::string& name, int line) {
    if (scene_.find_object(name)) return;
    std::vector<std::string> known;
    for (const ObjectDescription& o : scene_.objects) known.push_back(o.name);
    fail(line, "unknown object " + in_quotes(name) + known_names(name, known, "objects"));
  }

  std::string tag_names(const std::string& name) const {
    std::vector<std::string> known;
    for (const TagDescription& t : scene_.tags) known.push_back(t.name);
    return known_names(name, known, "tags");
  }

  const ParameterInfo& known_parameter(const std::string& symbol, int line) {
    for (const ParameterInfo& p : vocabulary_.parameters) {
      if (p.symbol == symbol) return p;
    }
    std::vector<std::string> names;
    for (const ParameterInfo& p : vocabulary_.parameters) names.push_back(p.symbol);
    fail(line, "unknown parameter " + in_quotes(symbol) + " (known: " + joined(names) + ")");
  }

  ParameterValue parameter_value(const ParameterInfo& info, const Node& n) {
    ParameterValue v;
    v.symbol = info.symbol;
    v.id = info.id;
    v.type = info.type;
    const Json& j = n.json();
    // Made only for the error.
    const auto wrong = [&] {
      fail(n.line(), in_quotes(info.symbol) + " must be " + std::string(type_name(info.type)));
    };
    switch (info.type) {
      case ParameterType::link:
        if (j.is_object() && j.size() == 1 && j.contains("tag") && j["tag"].is_string() &&
            !j["tag"].get<std::string>().empty()) {
          // A link to a tag: the host hands the module whatever the link
          // holds. Known tags are checked once all are read.
          v.link = j["tag"].get<std::string>();
          v.link_to_tag = true;
          tag_links_.emplace_back(*v.link, n.line());
          break;
        }
        if (!j.is_null() && !(j.is_string() && !j.get<std::string>().empty())) wrong();
        if (j.is_string()) {
          v.link = j.get<std::string>();
          known_object(*v.link, n.line());
        }
        break;
      case ParameterType::integer:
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
        v.numbers = vector_numbers(n, info.symbol);
        v.vector = file_vector({v.numbers[0], v.numbers[1], v.numbers[2]}, degrees);
        break;
      }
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
      if (text[start] == '"' && backslashes % 2 == 0) break;
    }
  } else {
    while (start > 0 && in_word(text[start - 1]) && in_word(text[start])) --start;
  }
  std::size_t before = start;
  while (before > 0 && is_space(text[before - 1])) --before;
  if (before == 0) return {stopped, message};
  const char previous = text[before - 1], next = text[start];
  const int line =
      1 + static_cast<int>(std::count(text.begin(), text.begin() + (before - 1), '\n'));
  if (previous == ',' && (next == '}' || next == ']')) {
    return {line, std::string("a comma before the closing '") + next +
                      "': JSON takes no comma after the last item"};
  }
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
  if (open == std::string::npos || close <= open + 1) return 1;
  const std::size_t at = text.find(std::string_view(what).substr(open + 1, close - open - 1));
  if (at == std::string_view::npos) return 1;
  return 1 + static_cast<int>(
                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

}  // namespace

Vector file_vector(const double (&v)[3], bool degrees) {
  const double unit = degrees ? std::numbers::pi / 180.0 : 1.0;
  return {static_cast<float>(v[0] * unit), static_cast<float>(v[1] * unit),
          static_cast<float>(v[2] * unit)};
}

bool ObjectDescription::animated() const {
  return !animation.position_keys.empty() || !animation.rotation_keys.empty() ||
         !animation.scale_keys.empty();
}

std::string_view parameter_value_text(ParameterType type) { return type_name(type); }

std::string frame_range_text(const FrameRange& range) {
  return std::to_string(range.first) + ":" + std::to_string(range.last);
}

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
  object_index_.try_emplace(o.name, objects.size());
  objects.push_back(std::move(o));
}

void SceneDescription::add_tag(TagDescription t) {
  tag_index_.try_emplace(t.name, tags.size());
  tags.push_back(std::move(t));
}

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
  const TextShape shape = shape_of(text);
  if (const int line = shape.too_deep_line) {
    return Error{
        file, line,
        "arrays and objects nested deeper than " + std::to_string(max_scene_depth) + " levels"};
  }
  Parsed parsed;
  Json& root = parsed.value;
  try {
    ValueBuilder builder(shape.items, root);
    Json::sax_parse(text, &builder);
  } catch (const Json::parse_error& e) {
    const auto [line, message] = syntax_error(text, e);
    return Error{file, line, message};
  } catch (const Json::exception& e) {
    // A number out of range ("1e400") or another value the parser refuses.
    return Error{file, value_error_line(text, e.what()), library_message(e.what())};
  }
  try {
    const Lines lines = LineScanner(text, shape.values).scan(root);
    return SceneReader(vocabulary, file_name).read(Node(root, lines));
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
      too_large = text.size() + n > max_scene_bytes;
      if (!too_large) text.append(buffer, n);
    }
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
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  if (regular && st.st_size > 0) {
    text.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size, max_scene_bytes + 1)));
  }
  int failure = 0;
  bool too_large = false, waited_out = false;
  char buffer[65536];
  for (;;) {
    if (!regular) {
      // A stream: wait for its next bytes or its end, a while at most.
      pollfd p{fd, POLLIN, 0};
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
  return parse_scene(*text, path, vocabulary);
}

}  // namespace tool

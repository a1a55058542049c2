/*
 * Turns host calls into readable lines and answers questions about the calls a trace has kept.
 * Text comes from two sources that meet in TraceCall::text: the calls held by a Trace, and the raw
 * words of a CallWords record, which are first rebuilt into a temporary TraceCall. A traced call
 * passes through Trace in order: wants decides whether it is kept, and returned later fills in its
 * result under the index it was recorded at. The rendered line holds the name and arguments, not
 * that result.
 */
#include "host/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

std::string hex_text(const void* address) {
  if (!address) return "null";
  char text[16];
  // The address is cut to its low 32 bits, so the text takes at most 11 of the 16 bytes,
  // terminator included.
  std::snprintf(text, sizeof text, "0x%08x", unsigned(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

std::string float_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string vector_text(const Vector& v) {
  return "(" + float_text(v.x) + ", " + float_text(v.y) + ", " + float_text(v.z) + ")";
}

// Quotes and line breaks inside the text are not escaped.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

struct ValueText {
  std::string operator()(std::monostate) const { return ""; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(float v) const { return float_text(v); }
  // An absent text reads as null without quotes, an empty one as a pair of quotes.
  std::string operator()(const TraceText& t) const { return t.text ? quoted(*t.text) : "null"; }
  std::string operator()(const TraceHostText& t) const {
    // Without a text the storage address stands in, so the argument can still be told from others.
    return t.text ? quoted(*t.text) : hex_text(t.storage);
  }
  std::string operator()(const Vector& v) const { return vector_text(v); }
  std::string operator()(const Matrix& m) const {
    return "[" + vector_text(m.off) + " " + vector_text(m.v1) + " " + vector_text(m.v2) + " " +
           vector_text(m.v3) + "]";
  }
  std::string operator()(const FrameTime& t) const {
    return "(" + float_text(t.numerator) + " / " + float_text(t.denominator) + ")";
  }
  // A null handle and an unknown one are settled first, because the flags and name mean something
  // only for a known node; a known dead tag named Spin reads as dead tag "Spin".
  std::string operator()(const TraceNode& n) const {
    if (!n.handle) return "null";
    if (!n.known) return hex_text(n.handle);
    return std::string(n.alive ? "" : "dead ") + (n.object ? "object " : "tag ") + quoted(n.name);
  }
  std::string operator()(const TraceDocument& d) const {
    if (!d.handle) return "null";
    if (!d.known) return hex_text(d.handle);
    return d.alive ? "document" : "dead document";
  }
  std::string operator()(const TraceAddress& a) const { return hex_text(a.value); }
};

struct TableName {
  SubTable table;
  const char* name;
};

// An offset not listed here is reported by trace_table_name as an unused sub-table.
constexpr TableName table_names[] = {
    {SubTable::general, "general services"},    {SubTable::container, "container services"},
    {SubTable::string, "string services"},      {SubTable::bitmap, "bitmap services"},
    {SubTable::filename, "file-name services"}, {SubTable::resource, "resource services"},
    {SubTable::node, "node services"},          {SubTable::object, "object services"},
    {SubTable::document, "document services"},  {SubTable::list, "list services"},
};

// A whole frame in all its digits (a 32-bit frame is exact in a double); a
// fraction of one, from a time set as floats, as %g gives it.
std::string frame_text(double frame) {
  // The bound keeps the cast to 64 bits in range and sends infinity to %g; NaN fails the first
  // comparison. Frame 1234567 prints in full, where %g would give 1.23457e+06.
  if (frame == std::trunc(frame) && std::fabs(frame) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(frame));
  }
  return float_text(frame);
}

}  // namespace

std::string trace_text(const TraceValue& value) { return std::visit(ValueText{}, value); }

std::string trace_table_name(std::uint32_t offset) {
  if (offset == trace_library_table) return "description library";
  for (const TableName& t : table_names) {
    if (std::uint32_t(t.table) == offset) return t.name;
  }
  char text[40];
  std::snprintf(text, sizeof text, "unused sub-table +0x%02x", unsigned(offset));
  return text;
}

std::string TraceCall::text() const {
  if (kind == Kind::frame) return "frame " + frame_text(frame);
  std::string out = std::string(name) + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += trace_text(args[i]);
  }
  return out + ")";
}

// Empty both for an argument that is not text and for a text that was null, so the two cannot be
// told apart here.
std::optional<std::string> TraceCall::string(std::size_t i) const {
  if (const TraceText* t = arg<TraceText>(i)) return t->text;
  if (const TraceHostText* t = arg<TraceHostText>(i)) return t->text;
  return std::nullopt;
}

// A TraceText argument gives null here, since no address is looked up for it.
const void* TraceCall::address(std::size_t i) const {
  if (const TraceAddress* a = arg<TraceAddress>(i)) return a->value;
  if (const TraceHostText* t = arg<TraceHostText>(i)) return t->storage;
  if (const TraceNode* n = arg<TraceNode>(i)) return n->handle;
  if (const TraceDocument* d = arg<TraceDocument>(i)) return d->handle;
  return nullptr;
}

// The none_ flag wins over the list; an empty list without it means every entry is wanted.
bool Trace::wants(std::uint32_t table, int slot) const {
  if (none_) return false;
  if (only_.empty()) return true;
  for (const Key& k : only_) {
    if (k.table == table && k.slot == slot) return true;
  }
  return false;
}

std::vector<std::string> Trace::names() const {
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const TraceCall& c : calls_) {
    // Frame marks are left out but traps stay in, so positions here can differ from indices into
    // calls_.
    if (c.kind != TraceCall::Kind::frame) out.push_back(c.name);
  }
  return out;
}

int Trace::traps() const {
  int n = 0;
  for (const TraceCall& c : calls_) n += c.kind == TraceCall::Kind::trap;
  return n;
}

std::string Trace::report() const {
  std::string out;
  for (const TraceCall& c : calls_) out += c.text() + "\n";
  return out;
}

namespace {

// The low word comes first: words 1 and 1 give 0x100000001, and two words of all ones become -1
// once cast to signed.
std::uint64_t wide_word(const std::uint32_t* w) { return w[0] | std::uint64_t{w[1]} << 32; }

float real_word(std::uint32_t w) {
  float f;
  // Copies the bits unchanged; a cast would convert the number instead.
  std::memcpy(&f, &w, sizeof f);
  return f;
}

Vector vector_words(const std::uint32_t* w) {
  return {real_word(w[0]), real_word(w[1]), real_word(w[2])};
}

const void* address_word(std::uint32_t w) {
  return reinterpret_cast<const void*>(std::uintptr_t{w});
}

}  // namespace

std::string CallWords::text() const {
  // The mask keeps the index at 0 or 1 whatever `current` holds. watch_call fills the other record
  // before switching, so this one is the latest complete call.
  const Record& r = records[current & 1];
  if (r.kind == Kind::none) return "";
  TraceCall call;
  call.kind = r.kind == Kind::trap ? TraceCall::Kind::trap : TraceCall::Kind::call;
  call.table = r.table;
  call.slot = r.slot;
  // Every size is read as far as the record holds: storage another process
  // shares may hold anything.
  std::size_t at = std::min<std::size_t>(r.name_size, text_capacity);
  // The record's name has no terminator, as watch_call copies it without one. This copy adds it
  // and lives until the function returns, so the pointer put into `call` holds through
  // call.text().
  const std::string name(r.text, at);
  call.name = name.c_str();
  // Takes the next text from the bytes packed behind the name, in argument order: after an 8-byte
  // name, a 5-byte text starts at 8 and the next one at 13. As `at` never passes text_capacity,
  // the subtraction cannot wrap, and an oversized length is cut to what remains.
  auto next_text = [&](std::size_t size) {
    const std::size_t n = std::min(size, text_capacity - at);
    std::string t(r.text + at, n);
    at += n;
    return t;
  };
  const std::size_t count = std::min<std::size_t>(r.count, max_args);
  for (std::size_t i = 0; i < count; ++i) {
    const Argument& a = r.args[i];
    const bool present = a.flags & Flag::present;
    switch (a.value) {
      case Value::integer:
        call.args.emplace_back(static_cast<std::int64_t>(wide_word(a.words)));
        break;
      case Value::real:
        call.args.emplace_back(real_word(a.words[0]));
        break;
      case Value::text: {
        // Taken even when the text is not present, so that `at` stays in step with the recorded
        // sizes for later arguments.
        std::string t = next_text(a.text_size);
        call.args.emplace_back(present ? TraceText{std::move(t)} : TraceText{});
        break;
      }
      case Value::host_text: {
        TraceHostText t{address_word(a.words[0]), {}};
        std::string bytes = next_text(a.text_size);
        if (present) t.text = std::move(bytes);
        call.args.emplace_back(std::move(t));
        break;
      }
      case Value::vector:
        call.args.emplace_back(vector_words(a.words));
        break;
      case Value::matrix:
        // Twelve words, three to a vector, starting at words 0, 3, 6 and 9.
        call.args.emplace_back(Matrix{vector_words(a.words), vector_words(a.words + 3),
                                      vector_words(a.words + 6), vector_words(a.words + 9)});
        break;
      case Value::time:
        call.args.emplace_back(FrameTime{real_word(a.words[0]), real_word(a.words[1])});
        break;
      case Value::node: {
        TraceNode n;
        n.handle = static_cast<const HostNode*>(address_word(a.words[0]));
        n.known = a.flags & Flag::known;
        n.alive = a.flags & Flag::alive;
        n.object = a.flags & Flag::object;
        n.name = next_text(a.text_size);
        call.args.emplace_back(std::move(n));
        break;
      }
      case Value::document:
        call.args.emplace_back(
            TraceDocument{static_cast<const HostDocument*>(address_word(a.words[0])),
                          bool(a.flags & Flag::known), bool(a.flags & Flag::alive)});
        break;
      // An unrecognised kind is shown as an address too, so every argument adds one entry and the
      // positions hold.
      default:
        call.args.emplace_back(TraceAddress{address_word(a.words[0])});
        break;
    }
  }
  std::string out = call.text();
  // The copied bytes may contain a zero, so the line ends at the first one or at line_capacity,
  // whichever comes sooner.
  out.resize(std::min({out.size(), line_capacity, std::strlen(out.c_str())}));
  return out;
}

void Trace::returned(std::size_t index, TraceValue result) {
  // Also ignores `untraced`, the largest index there is.
  if (index >= calls_.size()) return;
  // Set apart from the result because a void service passes an empty value. A call that a stop
  // jumps out of never gets here.
  calls_[index].returned = true;
  calls_[index].result = std::move(result);
}

}  // namespace host

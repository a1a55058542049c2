// The record of host calls that a test or the bench switches on.
//
// Every service call and every description-library call is recorded while
// the trace runs, as data: the sub-table, the slot (the byte offset for a
// library), the entry's name as its Entry type carries it, the arguments as
// values and the result once the call returns. A trap is a record of its
// own, and each evaluation pass of a document begins with a frame marker.
// Off, a call costs one branch. Text is made only when a record is printed.
//
// Printed, arguments read: integers in decimal, floats as %g, a C string or
// a live host string or file name as its quoted text, a vector or matrix
// handed in as its values, a node as kind and name (`object "Cube"`), other
// addresses in hex, and null as `null`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "abi/host_services.h"

namespace host {

// A C string handed in; no text for null.
struct TraceText {
  std::optional<std::string> text;
  bool operator==(const TraceText&) const = default;
};

// A host string or file name: its storage, and its text when the storage
// held a live one at the time of the call.
struct TraceHostText {
  const void* storage = nullptr;
  std::optional<std::string> text;
  bool operator==(const TraceHostText&) const = default;
};

// A node as the host knew it at the time of the call.
struct TraceNode {
  const HostNode* handle = nullptr;
  bool known = false;  // a node the host handed out
  bool alive = false;
  bool object = false;  // an object, not a tag
  std::string name;
  bool operator==(const TraceNode&) const = default;
};

struct TraceDocument {
  const HostDocument* handle = nullptr;
  bool known = false;
  bool alive = false;
  bool operator==(const TraceDocument&) const = default;
};

// Any other address, result storage among them; also a null value pointer.
struct TraceAddress {
  const void* value = nullptr;
  bool operator==(const TraceAddress&) const = default;
};

// One argument or result. Empty (monostate) for no value: a void result or
// a call that has not returned.
using TraceValue = std::variant<std::monostate, std::int64_t, float, TraceText, TraceHostText,
                                Vector, Matrix, FrameTime, TraceNode, TraceDocument, TraceAddress>;

std::string trace_text(const TraceValue& value);

// Where a record's table field points when the call went to a host library.
inline constexpr std::uint32_t trace_library_table = 0xFFFFFFFFu;

// The printed name of the sub-table at `offset` ("general services", "unused
// sub-table +0x08", "description library").
std::string trace_table_name(std::uint32_t offset);

struct TraceCall {
  enum class Kind : std::uint8_t { call, trap, frame };
  Kind kind = Kind::call;
  std::uint32_t table = 0;  // the sub-table's offset in HostServices, or trace_library_table
  int slot = 0;             // the slot number; for a library, the byte offset
  const char* name = "";    // the entry's name; "trap", "frame"
  // A call's number in the Host's life, counted from 1: a journal's change
  // that the call made names it (journal.h). 0 for traps and frame markers.
  std::uint32_t number = 0;
  std::vector<TraceValue> args;
  TraceValue result;      // set when the call returned a value
  bool returned = false;  // the call came back (a stopped call does not)
  double frame = 0;       // frame markers: the document's current frame

  // Whether this is a call of entry E.
  template <typename E>
  bool is() const {
    if (kind != Kind::call) return false;
    if constexpr (requires { E::table; }) {
      return table == std::uint32_t(E::table) && slot == E::slot;
    } else {
      return table == trace_library_table && slot == E::offset;
    }
  }

  // The argument at `i` as a T; null when it is of another kind or absent.
  template <typename T>
  const T* arg(std::size_t i) const {
    return i < args.size() ? std::get_if<T>(&args[i]) : nullptr;
  }
  // The node argument at `i`, or null.
  const HostNode* node(std::size_t i) const {
    const TraceNode* n = arg<TraceNode>(i);
    return n ? n->handle : nullptr;
  }
  // The integer argument at `i`.
  std::optional<std::int64_t> integer(std::size_t i) const {
    const std::int64_t* v = arg<std::int64_t>(i);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
  }
  // The text of the C string, host string or file name at `i`; none for
  // null, a dead value or another kind.
  std::optional<std::string> string(std::size_t i) const;
  // The address behind the argument at `i`: an address, a value's storage,
  // a node or document handle; null for other kinds.
  const void* address(std::size_t i) const;

  std::string table_name() const { return trace_table_name(table); }
  // `name(arg, arg)`; a frame marker reads `frame 30`.
  std::string text() const;
};

// The latest host call as raw words, for a watcher that must still know it
// after the module crashed: the host writes it as each call starts while a
// watcher gives it storage (Host::watch_calls), and formats nothing. A
// record holds the entry (sub-table and slot), the call into the module it
// came in, each argument as numbers, and the bytes of what its text quotes
// (the entry's name, a C string, a host string, a node's name) as far as a
// line of `line_capacity` can show them. Two records alternate: `current`
// moves to a record only once it is whole, so a crash in the middle of one
// leaves the call before it.
//
// The storage may be shared with another process (the crash watcher's
// parent), which reads it back with text(): every count in it is bounded
// there, whatever bytes it holds.
struct CallWords {
  static constexpr std::size_t max_args = 8;
  static constexpr std::size_t line_capacity = 1023;
  static constexpr std::size_t text_capacity = line_capacity + 1;
  enum class Kind : std::uint8_t { none, call, trap };
  // What an argument holds, as TraceValue's alternatives do.
  enum class Value : std::uint8_t {
    integer,    // words[0..1]: the value's 64 bits, low word first
    real,       // words[0]: the float's bits
    text,       // a C string; flag `present`
    host_text,  // words[0]: the storage; flag `present`: its text
    vector,     // words[0..2]
    matrix,     // words[0..11]
    time,       // words[0..1]
    node,       // words[0]: the handle; flags known, alive, object; its name
    document,   // words[0]: the handle; flags known, alive
    address,    // words[0]
  };
  enum Flag : std::uint8_t { present = 1, known = 2, alive = 4, object = 8 };
  struct Argument {
    Value value = Value::address;
    std::uint8_t flags = 0;
    std::uint16_t text_size = 0;  // its bytes in the record's text, after the ones before it
    std::uint32_t words[12] = {};
  };
  struct Record {
    Kind kind = Kind::none;
    std::uint8_t count = 0;       // arguments
    std::uint16_t name_size = 0;  // the entry's name, first in `text`
    std::uint32_t table = 0;      // as TraceCall's
    std::int32_t slot = 0;
    std::uint32_t module_call = 0;  // the journal's call into the module + 1; 0: none
    Argument args[max_args];
    char text[text_capacity];
  };
  std::uint32_t current = 0;  // the record written last: 0 or 1
  Record records[2];
  // Calls into the module in progress (Host::call_module), so that a
  // watcher knows whether the module or the bench was running when the
  // process ended: an exception out of a call leaves it counted, a stop
  // puts it back as it was at the guard.
  std::uint32_t in_module = 0;

  // The latest call as a trace record would print it (TraceCall::text), cut
  // at `line_capacity` bytes and at a NUL byte; empty before any call.
  std::string text() const;
};

class Trace {
 public:
  // Records every call.
  void start() {
    on_ = true;
    none_ = false;
    only_.clear();
    busy_ = true;
  }
  // Records only the calls of the entries E..., traps and frame markers.
  template <typename... E>
  void start_only() {
    on_ = true;
    none_ = sizeof...(E) == 0;
    only_ = {Key{std::uint32_t(E::table), E::slot}...};
    busy_ = true;
  }
  void stop() {
    on_ = false;
    busy_ = watched_;
  }
  bool running() const { return on_; }
  // Whether a host call does more than count itself: the trace runs, or a
  // watcher keeps the words of every call (Host::watch_calls). One test on
  // the path of every call.
  bool busy() const { return busy_; }
  void set_watched(bool watched) {
    watched_ = watched;
    busy_ = on_ || watched_;
  }
  // Whether a running trace keeps calls of this slot.
  bool wants(std::uint32_t table, int slot) const;

  const std::vector<TraceCall>& calls() const { return calls_; }
  // The operation names in call order (frame markers left out).
  std::vector<std::string> names() const;
  // How many calls of entry E were recorded.
  template <typename E>
  int count() const {
    int n = 0;
    for (const TraceCall& c : calls_) n += c.is<E>();
    return n;
  }
  // The calls of entry E, in order.
  template <typename E>
  std::vector<TraceCall> of() const {
    std::vector<TraceCall> out;
    for (const TraceCall& c : calls_) {
      if (c.is<E>()) out.push_back(c);
    }
    return out;
  }
  // How many traps were recorded.
  int traps() const;
  // One record per line, as TraceCall::text.
  std::string report() const;
  void clear() { calls_.clear(); }

  // The index of the new record.
  std::size_t record(TraceCall call) {
    calls_.push_back(std::move(call));
    return calls_.size() - 1;
  }
  // The call at `index` came back with `result` (empty for void).
  void returned(std::size_t index, TraceValue result);

 private:
  struct Key {
    std::uint32_t table;
    int slot;
  };
  bool on_ = false;
  bool watched_ = false;
  bool busy_ = false;      // on_ || watched_
  bool none_ = false;      // no call is kept
  std::vector<Key> only_;  // empty: everything, unless none_
  std::vector<TraceCall> calls_;
};

}  // namespace host

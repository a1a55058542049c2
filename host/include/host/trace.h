// The record of host calls that a test or the bench switches on.
//
// Every service call and every description-library call is recorded while
// the trace runs: the sub-table, the slot (the byte offset for a library),
// the operation's name and its arguments as text. Off, a call costs one
// branch. Arguments read: integers in decimal, floats as %g, a host string
// or file name as its quoted text, a vector or matrix handed in as its
// values, a node as kind and name (`object "Cube"`), other addresses in hex,
// and null as `null`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

struct TraceCall {
  std::string table;  // "string services", "description library", ...
  int slot = 0;       // the slot number; for a library, the byte offset
  std::string name;   // "string_length"
  std::vector<std::string> args;

  // `name(arg, arg)`.
  std::string text() const;
};

class Trace {
 public:
  void start() { on_ = true; }
  void stop() { on_ = false; }
  bool running() const { return on_; }

  const std::vector<TraceCall>& calls() const { return calls_; }
  // The operation names in call order.
  std::vector<std::string> names() const;
  // How many calls of the named operation were recorded.
  int count(std::string_view name) const;
  // The calls of the named operation, in order.
  std::vector<TraceCall> of(std::string_view name) const;
  // One call per line, as TraceCall::text.
  std::string report() const;
  void clear() { calls_.clear(); }

  void record(TraceCall call) {
    calls_.push_back(std::move(call));
    if (listener_) listener_(calls_.back(), listener_context_);
  }
  // Called with each call as it is recorded, while the trace runs: a watcher
  // that keeps the latest call where the module's crash cannot erase it.
  using Listener = void (*)(const TraceCall& call, void* context);
  void listen(Listener listener, void* context) {
    listener_ = listener;
    listener_context_ = context;
  }

 private:
  bool on_ = false;
  std::vector<TraceCall> calls_;
  Listener listener_ = nullptr;
  void* listener_context_ = nullptr;
};

}  // namespace host

// Faults the simulated host saw, each named by one line of text; and the
// loads it could not serve, each with its reason.
//
// A service that meets a fault (a value object used before construction, a
// block freed twice, a dead node reached, a trap) adds a finding and carries
// on with a safe result, or, for a trap, stops the run (see host.h). The same
// text seen again raises the finding's count instead of adding a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace host {

// A text about host entry E, a service or a library entry: its name as the
// entry type carries it, then `rest`. Findings name entries this way, and so
// does every message or expectation that mentions one.
template <typename E>
std::string named(std::string_view rest) {
  return E::name + std::string(rest);
}

// What a finding is about.
enum class FindingKind {
  trap,          // a service slot the host does not implement was called
  value_object,  // strings, file names and containers in the module's storage
  memory,        // host_alloc, filename_alloc and their blocks
  resource,      // resource handles
  bitmap,        // bitmap handles
  node,          // documents, objects and tags
  contract,      // any other call outside what the boundary allows
  scene,         // a tag left the scene in a state its evaluation or command may not
  stack,         // a call into the module left the stack pointer otherwise than its
                 // calling convention says
  registers,     // a call into the module changed a callee-saved register
  fpu_state,     // a call into the module returned with the caller's x87 control
                 // word or MXCSR changed
};

struct Finding {
  FindingKind kind;
  std::string text;
  int count = 1;

  // "text", or "text (3 times)".
  std::string line() const;
};

class Findings {
 public:
  void add(FindingKind kind, std::string text);
  const std::vector<Finding>& all() const { return list_; }
  bool empty() const { return list_.empty(); }
  // The first finding, or null.
  const Finding* first() const { return list_.empty() ? nullptr : &list_.front(); }
  // True when the text of some finding contains `text`.
  bool contains(std::string_view text) const;
  // One line per finding; "no findings" when there is none.
  std::string report() const;

 private:
  std::vector<Finding> list_;
  // The position in list_ of each finding, by its kind and text.
  std::unordered_map<std::string, std::size_t> index_;
};

// A load the module asked of the host that gave it nothing, with the
// reason: its icon (bitmap_load), the resources of its folder
// (resource_load), a description (register_description). A failed load is
// an answer the host may give, not a fault of the module; a malformed
// resource file is a finding as well.
struct FailedLoad {
  std::string service;  // the host call, e.g. "bitmap_load"
  std::string reason;   // "FILE: what is wrong", as the reader or decoder said it
  int count = 1;

  // "bitmap_load: FILE: reason", or the same with " (3 times)".
  std::string line() const;
};

// The failed loads of one host, bounded whatever the module asks: the same
// service and reason again raise its count, and beyond `max_kept` different
// ones only their number is kept.
class FailedLoads {
 public:
  static constexpr std::size_t max_kept = 16;

  void add(std::string service, std::string reason);
  const std::vector<FailedLoad>& kept() const { return kept_; }
  // Failed loads beyond the kept ones.
  int others() const { return others_; }
  bool empty() const { return kept_.empty(); }
  // A line per kept load, then "N other failed loads" when there are others.
  std::vector<std::string> lines() const;

 private:
  std::vector<FailedLoad> kept_;
  int others_ = 0;
};

}  // namespace host

// Faults the simulated host saw, each named by one line of text.
//
// A service that meets a fault (a value object used before construction, a
// block freed twice, a dead node reached, a trap) adds a finding and carries
// on with a safe result, or, for a trap, stops the run (see host.h). The same
// text seen again raises the finding's count instead of adding a line.
#pragma once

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

}  // namespace host

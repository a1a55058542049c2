#include "host/findings.h"

namespace host {

std::string Finding::line() const {
  if (count == 1) return text;
  return text + " (" + std::to_string(count) + " times)";
}

void Findings::add(FindingKind kind, std::string text) {
  std::string key = char('0' + int(kind)) + text;
  auto [it, fresh] = index_.try_emplace(std::move(key), list_.size());
  if (!fresh) {
    ++list_[it->second].count;
    return;
  }
  list_.push_back(Finding{kind, std::move(text), 1});
}

bool Findings::contains(std::string_view text) const {
  for (const Finding& f : list_) {
    if (f.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Findings::report() const {
  if (list_.empty()) return "no findings\n";
  std::string out;
  for (const Finding& f : list_) out += f.line() + "\n";
  return out;
}

}  // namespace host

/*
 * Collects findings and failed loads for a report, folding repeats into a count. Both keep the
 * order of first occurrence; failed loads are kept only up to max_kept, and the rest become one
 * number.
 */
#include "host/findings.h"

namespace host {

std::string Finding::line() const {
  if (count == 1) return text;
  return text + " (" + std::to_string(count) + " times)";
}

void Findings::add(FindingKind kind, std::string text) {
  // The kind leads the key, so one text under two kinds makes two findings.
  std::string key = char('0' + int(kind)) + text;
  // The list's size is the position the new finding is about to take; a known key keeps its old
  // position.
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

std::string FailedLoad::line() const {
  std::string out = service + ": " + reason;
  if (count != 1) out += " (" + std::to_string(count) + " times)";
  return out;
}

void FailedLoads::add(std::string service, std::string reason) {
  for (FailedLoad& f : kept_) {
    if (f.service == service && f.reason == reason) {
      ++f.count;
      return;
    }
  }
  // A pair already kept is still counted when the list is full.
  if (kept_.size() == max_kept) {
    ++others_;
    return;
  }
  kept_.push_back(FailedLoad{std::move(service), std::move(reason), 1});
}

std::vector<std::string> FailedLoads::lines() const {
  std::vector<std::string> out;
  for (const FailedLoad& f : kept_) out.push_back(f.line());
  if (others_ == 1) out.push_back("1 other failed load");
  if (others_ > 1) out.push_back(std::to_string(others_) + " other failed loads");
  return out;
}

}  // namespace host

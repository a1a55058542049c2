#include "host/trace.h"

namespace host {

std::string TraceCall::text() const {
  std::string out = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i];
  }
  return out + ")";
}

std::vector<std::string> Trace::names() const {
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const TraceCall& c : calls_) out.push_back(c.name);
  return out;
}

int Trace::count(std::string_view name) const {
  int n = 0;
  for (const TraceCall& c : calls_) n += c.name == name;
  return n;
}

std::vector<TraceCall> Trace::of(std::string_view name) const {
  std::vector<TraceCall> out;
  for (const TraceCall& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

std::string Trace::report() const {
  std::string out;
  for (const TraceCall& c : calls_) out += c.text() + "\n";
  return out;
}

}  // namespace host

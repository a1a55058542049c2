// Text written out as it is made, in pieces of a bounded size: a long
// output (the frame table, the JSON, the report of a big run) never stands
// whole in memory. Each full piece goes to the writer; the first write that
// fails ends the writing, and what comes after it is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/result.h"

namespace tool {

class TextSink {
 public:
  using Writer = std::function<host::Result<void>(std::string_view)>;

  // The size of a piece, well above any one line the writers make.
  static constexpr std::size_t piece_size = 1 << 16;

  explicit TextSink(Writer writer);
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  TextSink& operator<<(std::string_view text);
  TextSink& operator<<(char c);
  TextSink& operator<<(const std::string& text) { return *this << std::string_view(text); }
  TextSink& operator<<(const char* text) { return *this << std::string_view(text); }

  // Writes what is left; the first failure of any write, or success.
  host::Result<void> finish();

 private:
  void drain();
  Writer writer_;
  std::string piece_;
  std::optional<host::Error> error_;
};

// Collects what `write` puts into a sink as one string, for text that is
// small by its nature and for tests.
std::string collected(const std::function<void(TextSink&)>& write);

}  // namespace tool

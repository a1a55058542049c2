/*
 * Gathers small texts into one buffer and hands it to the writer when the next text would not fit.
 * The first error is kept and stops further writes, and finish must be called to send the last
 * piece and learn of it.
 */
#include "output/text_sink.h"

#include <utility>

namespace tool {

TextSink::TextSink(Writer writer) : writer_(std::move(writer)) { piece_.reserve(piece_size); }

void TextSink::drain() {
  if (!error_ && !piece_.empty()) {
    if (host::Result<void> written = writer_(piece_); !written) error_ = written.error();
  }
  // Cleared even after a failure, so dropped text does not pile up in memory.
  piece_.clear();
}

TextSink& TextSink::operator<<(std::string_view text) {
  if (piece_.size() + text.size() > piece_size) {
    // What is buffered goes first, which keeps the order.
    drain();
    // A text longer than a piece goes out as it is.
    if (text.size() > piece_size) {
      if (!error_) {
        if (host::Result<void> written = writer_(text); !written) error_ = written.error();
      }
      return *this;
    }
  }
  piece_.append(text);
  return *this;
}

TextSink& TextSink::operator<<(char c) {
  if (piece_.size() >= piece_size) drain();
  piece_.push_back(c);
  return *this;
}

host::Result<void> TextSink::finish() {
  drain();
  if (error_) return *error_;
  return {};
}

std::string collected(const std::function<void(TextSink&)>& write) {
  std::string out;
  TextSink sink([&](std::string_view piece) -> host::Result<void> {
    out.append(piece);
    return {};
  });
  write(sink);
  (void)sink.finish();
  return out;
}

}  // namespace tool

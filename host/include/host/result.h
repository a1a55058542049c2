// The result of every parser and loader of the bench: a value, or the error
// that kept it from being made.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace host {

// What went wrong, and where: the file (empty when no file is at fault),
// the line (1-based; 0 when no line applies) and one line of text.
struct Error {
  std::string file;
  int line = 0;
  std::string message;

  // "file:line: message", "file: message" without a line, the message alone
  // without a file.
  std::string text() const {
    if (file.empty()) return message;
    if (line == 0) return file + ": " + message;
    return file + ":" + std::to_string(line) + ": " + message;
  }
};

// A value of T, or an error of E (an Error, or a kind of it with more to
// say). Converts to true exactly when it holds a value.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(E error) : error_(std::move(error)) {}

  explicit operator bool() const { return value_.has_value(); }

  // The value; only when there is one.
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The error; only when there is no value.
  const E& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<E> error_;
};

// Success without a value, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  explicit operator bool() const { return !error_.has_value(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace host

// Host strings as value objects: the module holds the 16 bytes, the host
// constructs, changes and destroys the string inside them.
#pragma once

#include <cstdint>

#include "abi/value_storage.h"

class HostString {
 public:
  // A string holding `text` (NUL-terminated, taken whole).
  explicit HostString(const char* text);
  HostString(const HostString& other);
  HostString& operator=(const HostString&) = delete;
  ~HostString();

  std::int32_t length() const;
  // Inserts a copy of `other`'s text at `position`.
  void insert(std::int32_t position, const HostString& other);
  // Inserts `other` at the end; returns this string.
  HostString& append(const HostString& other);

  const StringStorage* storage() const { return &storage_; }
  StringStorage* storage() { return &storage_; }

  // A string that the host owns (a resource string, its empty string), seen
  // as a HostString; never to be destroyed by the module.
  static const HostString* of_host(const StringStorage* host_string) {
    return reinterpret_cast<const HostString*>(host_string);
  }

 private:
  StringStorage storage_;
};

// The text of `first` followed by that of `second`; neither changes.
HostString concat_strings(const HostString& first, const HostString& second);

/*
 * Forwards every string operation to the host's string entries. Each constructor initialises the
 * storage before it fills it, and the destructor gives back what the host keeps there.
 */
#include "c4d_string.h"

#include "c4d_general.h"

HostString::HostString(const char* text) {
  host_entry<entry::string_init>()(&storage_);
  host_entry<entry::string_set_text>()(&storage_, text, -1, 0);
}

// The host's copy takes the source first and the destination second.
HostString::HostString(const HostString& other) {
  host_entry<entry::string_init>()(&storage_);
  host_entry<entry::string_copy>()(&other.storage_, &storage_);
}

HostString::~HostString() { host_entry<entry::string_free>()(&storage_); }

std::int32_t HostString::length() const { return host_entry<entry::string_length>()(&storage_); }

void HostString::insert(std::int32_t position, const HostString& other) {
  host_entry<entry::string_insert>()(&storage_, position, &other.storage_);
}

// The length is read before the insert, so `other` lands at the old end: position 3 for a string
// of length 3.
HostString& HostString::append(const HostString& other) {
  insert(length(), other);
  return *this;
}

HostString concat_strings(const HostString& first, const HostString& second) {
  HostString joined(first);
  joined.append(second);
  return HostString(joined);
}

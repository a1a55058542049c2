// Host file names as value objects: the module holds the 28 bytes, the host
// keeps the path inside them.
#pragma once

#include <cstdint>

#include "abi/value_storage.h"

class HostString;

class HostFilename {
 public:
  // An empty file name.
  HostFilename();
  // The path held by `path`.
  explicit HostFilename(const HostString& path);
  HostFilename(const HostFilename& other);
  HostFilename& operator=(const HostFilename&) = delete;
  ~HostFilename();

  // Takes `other`'s path; returns this file name.
  HostFilename& assign(const HostFilename& other);
  // The directory part of the path; empty when the host finds none.
  HostFilename directory() const;

  const FilenameStorage* storage() const { return &storage_; }
  FilenameStorage* storage() { return &storage_; }

 private:
  FilenameStorage storage_;
};

// `first` with `second` appended as a further path element; neither changes.
HostFilename join_filenames(const HostFilename& first, const HostFilename& second);

// A copy of `source` in heap storage from the host's file-name allocator,
// for a file name that outlives the call; null when the host gives no
// storage. `line` and `file` tag the request with the caller's position.
HostFilename* filename_new_copy(const HostFilename& source, std::int32_t line, const char* file);
// Destroys a file name from filename_new_copy and gives its storage back;
// null is ignored.
void filename_delete_copy(HostFilename* heap_name);

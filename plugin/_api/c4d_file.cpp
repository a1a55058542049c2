/*
 * Manages host file names by passing the host the address of the storage inside each object. Each
 * constructor has the host initialise that storage before a path is set or copied into it, and the
 * destructor hands it back to be freed. Heap copies take their block from the host's allocator, so
 * they must end in filename_delete_copy and not in a plain delete.
 */
#include "c4d_file.h"

#include <new>

#include "c4d_general.h"
#include "c4d_string.h"

HostFilename::HostFilename() { host_entry<entry::filename_init>()(&storage_); }

HostFilename::HostFilename(const HostString& path) {
  host_entry<entry::filename_init>()(&storage_);
  host_entry<entry::filename_set_string>()(&storage_, path.storage());
}

HostFilename::HostFilename(const HostFilename& other) {
  host_entry<entry::filename_init>()(&storage_);
  // The host's copy call takes the source first and the destination second, the reverse of memcpy.
  host_entry<entry::filename_copy>()(&other.storage_, &storage_);
}

HostFilename::~HostFilename() { host_entry<entry::filename_free>()(&storage_); }

HostFilename& HostFilename::assign(const HostFilename& other) {
  host_entry<entry::filename_copy>()(&other.storage_, &storage_);
  return *this;
}

HostFilename HostFilename::directory() const {
  HostFilename result;
  FilenameStorage* host_directory = host_entry<entry::filename_directory>()(&storage_);
  if (host_directory != nullptr) {
    // The host's directory is a heap file name of its own: copy it out and
    // give it straight back.
    host_entry<entry::filename_copy>()(host_directory, &result.storage_);
    host_entry<entry::filename_delete>()(host_directory);
  }
  return HostFilename(result);
}

HostFilename join_filenames(const HostFilename& first, const HostFilename& second) {
  HostFilename joined(first);
  host_entry<entry::filename_append>()(joined.storage(), second.storage());
  return HostFilename(joined);
}

HostFilename* filename_new_copy(const HostFilename& source, std::int32_t line, const char* file) {
  FilenameStorage* block = host_entry<entry::filename_alloc>()(sizeof(FilenameStorage), line, file);
  if (block == nullptr) return nullptr;
  static_assert(sizeof(HostFilename) == sizeof(FilenameStorage));
  // The block arrives as raw storage, so the copy constructor is run in place to initialise it;
  // the size check above ensures that the object fits it exactly.
  return ::new (static_cast<void*>(block)) HostFilename(source);
}

void filename_delete_copy(HostFilename* heap_name) {
  if (heap_name == nullptr) return;
  // The address is taken while the object still exists, because storage() must not be called once
  // the destructor has run.
  FilenameStorage* block = heap_name->storage();
  heap_name->~HostFilename();
  host_entry<entry::filename_delete>()(block);
}

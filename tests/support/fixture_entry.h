// What the fixture modules of the tests share, written against the boundary
// alone: the host's service table as the entry received it, host strings and
// paths that free themselves, the tag instance that remembers an object, and
// the module's resources and the lookup of the description library. Each fixture keeps its own
// entry function and its own faults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "abi/registration.h"

namespace fixture {

// The service table the load action received.
extern const HostServices* services;
// The module file's path the load action received ("" before it).
extern char module_path[1024];

template <typename E>
typename E::type host() {
  return entry_of<E>(services);
}

// A host string holding `text` while it lives.
struct Text {
  explicit Text(const char* text);
  ~Text();
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  StringStorage s;
};

// A host file name holding `text` while it lives.
struct Path {
  explicit Path(const char* text);
  ~Path();
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  FilenameStorage f;
};

// Keeps the path the load action passed (cut to fit module_path).
void keep_module_path(const char* path);

// The module's directory with `tail` after it ("" for the directory), the
// tail's '/' written as the module path's own separator.
void beside_module(const char* tail, char* out, std::size_t size);

// The resources beside the module once load_resources found them, else null.
extern HostResource* resources;

// Loads the resources of the module's directory, unless they are loaded.
void load_resources();
// Gives the resources back, if any.
void release_resources();

// A tag instance: the object of an evaluation.
struct Instance {
  HostObject* object;
};

TagInstance* TOLVANE_CDECL tag_alloc();
void TOLVANE_CDECL tag_destroy(TagInstance* instance);

// The description library's table when it holds `offset`, else null; looked
// up once.
const LibraryTable* description_library(std::int32_t offset);

}  // namespace fixture

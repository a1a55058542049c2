/*
 * Gives fixture modules their shared state and their wrappers around host calls. Host calls go
 * through the table in services, so that pointer must be set before anything here reaches the
 * host, and the module path must be kept before resources are loaded from its directory. Text and
 * Path pair the host's init with its free in their destructors.
 */
#include "fixture_entry.h"

#include <cstring>

namespace fixture {

const HostServices* services = nullptr;
char module_path[1024];
HostResource* resources = nullptr;

Text::Text(const char* text) {
  host<entry::string_init>()(&s);
  host<entry::string_set_text>()(&s, text, -1, 0);
}

Text::~Text() { host<entry::string_free>()(&s); }

Path::Path(const char* text) {
  Text t(text);
  host<entry::filename_init>()(&f);
  host<entry::filename_set_string>()(&f, &t.s);
}

Path::~Path() { host<entry::filename_free>()(&f); }

void keep_module_path(const char* path) {
  std::strncpy(module_path, path, sizeof module_path - 1);
  module_path[sizeof module_path - 1] = '\0';
}

void beside_module(const char* tail, char* out, std::size_t size) {
  // cut ends at the last separator, which is not copied, so a tail brings its own '/': for
  // C:\p\m.cdl cut is 4, and "/res" gives C:\p\res.
  std::size_t cut = 0;
  for (std::size_t i = 0; module_path[i]; ++i) {
    if (module_path[i] == '/' || module_path[i] == '\\') cut = i;
  }
  const char separator = module_path[cut] == '\\' ? '\\' : '/';
  std::size_t n = 0;
  for (; n < cut && n + 1 < size; ++n) out[n] = module_path[n];
  for (const char* t = tail; *t && n + 1 < size; ++t, ++n) out[n] = *t == '/' ? separator : *t;
  out[n] = '\0';
}

void load_resources() {
  if (resources) return;
  char directory[1100];
  beside_module("", directory, sizeof directory);
  Path path(directory);
  resources = host<entry::resource_load>()(&path.f);
}

void release_resources() {
  if (resources) host<entry::resource_free>()(resources);
  // Null lets a later load_resources load again and keeps a second release from freeing twice.
  resources = nullptr;
}

TagInstance* TOLVANE_CDECL tag_alloc() {
  void* block = host<entry::host_alloc>()(sizeof(Instance), __LINE__, "fixture");
  if (!block) return nullptr;
  static_cast<Instance*>(block)->object = nullptr;
  return static_cast<TagInstance*>(block);
}

void TOLVANE_CDECL tag_destroy(TagInstance* instance) {
  if (instance) host<entry::host_free>()(instance);
}

const LibraryTable* description_library(std::int32_t offset) {
  static const LibraryTable* table = nullptr;
  if (!table) {
    HostPlugin* plugin =
        host<entry::host_find_plugin>()(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_LIBRARY);
    if (!plugin) return nullptr;
    std::int32_t first = 0, second = 0;
    const LibraryTable* found = nullptr;
    if (!host<entry::host_plugin_query>()(plugin, &first, &second, &found) || !found) {
      return nullptr;
    }
    // Only a successful lookup is cached; after a failed one the next call tries again.
    table = found;
  }
  return table->size < offset ? nullptr : table;
}

}  // namespace fixture

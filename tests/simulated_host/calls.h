// Calls into the active host's service table, exactly as a module makes them.
#pragma once

#include <string>

#include "abi/host_services.h"
#include "host/host.h"

template <typename E, typename... A>
auto call(A... args) {
  return entry_of<E>(host::Host::active()->services())(args...);
}

// A string constructed the way the module constructs one from text.
inline void make_string(StringStorage& s, const char* text) {
  call<entry::string_init>(&s);
  call<entry::string_set_text>(&s, text, -1, 0);
}

// A file name holding `path`, built through a string as the module does.
inline void make_filename(FilenameStorage& f, const char* path) {
  StringStorage s;
  make_string(s, path);
  call<entry::filename_init>(&f);
  call<entry::filename_set_string>(&f, &s);
  call<entry::string_free>(&s);
}

// The description library's entry at `offset`, found as the module finds it.
inline Slot description_entry(std::int32_t offset) {
  HostPlugin* p = call<entry::host_find_plugin>(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_LIBRARY);
  std::int32_t first = 0, second = 0;
  const LibraryTable* table = nullptr;
  if (!p || !call<entry::host_plugin_query>(p, &first, &second, &table) || !table) return nullptr;
  return library_entry(table, offset);
}

inline std::string text_of(const StringStorage& s) {
  return host::Host::active()->string_text(&s).value_or("<not a live string>");
}

inline std::string path_of(const FilenameStorage& f) {
  return host::Host::active()->filename_path(&f).value_or("<not a live file name>");
}

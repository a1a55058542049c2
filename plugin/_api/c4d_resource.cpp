#include "c4d_resource.h"

#include "c4d_general.h"

// Zeroed before any code of the module runs; its destructor is the release
// at unmapping.
constinit PluginResource module_resource;

const HostString* load_string(std::int32_t id) { return module_resource.load_string(id); }

HostFilename plugin_directory() {
  HostString path(module_path);
  HostFilename file(path);
  return file.directory();
}

namespace {

// The host's own empty string: data, not an operation, in slot 0 of the
// string services.
const HostString* host_empty_string() {
  const Slot* strings = sub_table(host_services, SubTable::string);
  const StringStorage* empty;
  __builtin_memcpy(&empty, &strings[entry::string_empty_slot], sizeof empty);
  return HostString::of_host(empty);
}

}  // namespace

const HostString* PluginResource::load_string(std::int32_t id) const {
  if (handle == nullptr) return host_empty_string();
  return HostString::of_host(host_entry<entry::resource_get_string>()(handle, id));
}

void PluginResource::release() {
  if (handle != nullptr) {
    host_entry<entry::resource_free>()(handle);
    handle = nullptr;
  }
  if (directory_copy != nullptr) {
    filename_delete_copy(directory_copy);
    directory_copy = nullptr;
  }
}

std::int32_t PluginResource::init() {
  HostFilename directory = plugin_directory();
  return init(directory);
}

// The host sees the directory copy's request tagged with the position of
// the allocating statement below, its line in c4d_resource; the host names
// it when the copy is never given back. The module's layer tests read it.
//
// The copy is made once, by the first init whose allocation succeeds; the
// load is attempted once, by the first init that gets that far.
std::int32_t PluginResource::init(const HostFilename& directory) {
  if (directory_copy == nullptr) {
    directory_copy = filename_new_copy(directory, __LINE__, "c4d_resource");
    if (directory_copy == nullptr) return 0;
  }
  if (loaded == 0) {
    handle = host_entry<entry::resource_load>()(directory.storage());
    loaded = 1;
  }
  return handle != nullptr ? 1 : 0;
}

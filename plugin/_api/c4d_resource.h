// The module's resources: the holder of the host's resource handle, the
// module-wide instance, and the module file's directory.
#pragma once

#include <cstdint>

#include "abi/host_services.h"
#include "c4d_file.h"
#include "c4d_string.h"

class PluginResource {
 public:
  constexpr PluginResource() = default;
  PluginResource(const PluginResource&) = delete;
  PluginResource& operator=(const PluginResource&) = delete;
  // Releases what the holder still owns.
  ~PluginResource() { release(); }

  // Loads the resources of `directory` once: 1 when they are loaded. Later
  // calls return the outcome of that one load and do not ask the host again.
  std::int32_t init(const HostFilename& directory);
  // The same for the module file's directory.
  std::int32_t init();
  // The host's string `id`, or the host's empty string while no resources
  // are loaded. The string stays the host's.
  const HostString* load_string(std::int32_t id) const;
  // Gives back the resources and the directory copy; a second call, or one
  // on an empty holder, does nothing.
  void release();

  // The host's handle of the loaded resources; null while none is loaded.
  HostResource* handle = nullptr;
  // 1 once a load has been attempted, whatever came of it.
  std::int32_t loaded = 0;
  // The holder's own copy of the directory of the first init.
  HostFilename* directory_copy = nullptr;
};

// The module's one holder; released by the end that balances the first load
// and once more when the library is unmapped.
extern PluginResource module_resource;

// module_resource.load_string(id).
const HostString* load_string(std::int32_t id);

// The directory that holds the module file, as the host reads it from
// module_path; empty when the host finds none.
HostFilename plugin_directory();

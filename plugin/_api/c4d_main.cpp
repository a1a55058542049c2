#include "c4d_main.h"

#include "c4d_fpu.h"
#include "c4d_resource.h"

HostServices* host_services = nullptr;
char module_path[MODULE_PATH_CAPACITY] = {};
std::int32_t load_count = 0;

std::int32_t store_host_services(HostServices* table) {
  host_services = table;
  return table != nullptr ? table->version : 0;
}

namespace {

// Copies `path` into module_path when it fits with its NUL; a cut path would
// name another directory, so a longer one is refused and nothing is written.
bool store_module_path(const char* path) {
  std::int32_t length = 0;
  while (path[length] != '\0') {
    if (length == MODULE_PATH_CAPACITY - 1) return false;
    ++length;
  }
  for (std::int32_t i = 0; i <= length; ++i) module_path[i] = path[i];
  return true;
}

std::int32_t load(HostServices* table, const char* path) {
  ++load_count;
  if (load_count != 1) return RESULT_OK;  // a nested load only counts
  // A refused first load leaves no path behind, not even one of an earlier
  // load that has since been ended.
  module_path[0] = '\0';
  if (store_host_services(table) < MINIMUM_HOST_VERSION) return RESULT_REFUSED;
  if (path == nullptr) return RESULT_REFUSED;
  if (!store_module_path(path)) return RESULT_REFUSED;
  return RESULT_OK;
}

std::int32_t end() {
  // An end without an outstanding load is ignored, so that the next load
  // still initialises.
  if (load_count == 0) return RESULT_OK;
  --load_count;
  if (load_count == 0) {
    plugin_end();
    module_resource.release();
  }
  return RESULT_OK;
}

std::int32_t dispatch(std::int32_t action, void* p1, void* p2, void* p3) {
  switch (action) {
    case ACTION_LOAD:
      return load(static_cast<HostServices*>(p1), static_cast<const char*>(p3));
    case ACTION_START:
      return plugin_start();
    case ACTION_END:
      return end();
    case ACTION_FOUR:
      return RESULT_ACTION_FOUR;
    case ACTION_MESSAGE: {
      const auto id = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p1));
      return plugin_message(id, p2) != 0 ? RESULT_OK : RESULT_FAILED;
    }
    default:
      return RESULT_FAILED;
  }
}

}  // namespace

// Every action runs in the module's floating-point environment.
extern "C" std::int32_t TOLVANE_CDECL c4d_main(std::int32_t action, void* p1, void* p2, void* p3) {
  return in_module_environment([=] { return dispatch(action, p1, p2, p3); });
}

#if defined(_WIN32)
// The library's own entry point: mapping and unmapping need nothing from the
// module beyond what the runtime does for static objects.
extern "C" int __stdcall DllMain(void*, unsigned long, void*) { return 1; }
#endif

// The module's entry point, its module-wide values, and the hooks that the
// entry point calls into the module's own code.
#pragma once

#include <cstdint>

#include "abi/host_services.h"
#include "abi/module_entry.h"

// The host's service table, kept by the first load. Every host call goes
// through it.
extern HostServices* host_services;
// The module file's path as the first accepted load gave it, NUL-terminated.
extern char module_path[MODULE_PATH_CAPACITY];
// Loads minus ends received so far; never below 0.
extern std::int32_t load_count;

// Keeps `table` in host_services and returns the host's version, the table's
// first word (0 for a null table, which no host version can be).
std::int32_t store_host_services(HostServices* table);

extern "C" TOLVANE_EXPORT std::int32_t TOLVANE_CDECL c4d_main(std::int32_t action, void* p1,
                                                              void* p2, void* p3);

// Hooks of the module's own code (source/Tolvane.cpp).
// Start action: registers what the module offers; its truth value goes to
// the host unchanged.
std::int32_t plugin_start();
// The end that balances the first load, before the resources are released.
void plugin_end();
// Message action: nonzero when the message was handled.
std::int32_t plugin_message(std::int32_t id, void* data);

// The module's one exported function and the codes that cross it.
//
//   int32_t c4d_main(int32_t action, void* p1, void* p2, void* p3)   (cdecl)
//
// The host calls it from one thread at a time: load first, then messages and
// start, end last. Loads nest; only the first initialises and only the end
// that balances it finalises.
#pragma once

#include <cstdint>

#include "abi/callconv.h"

inline constexpr const char* MODULE_ENTRY_NAME = "c4d_main";

// Marks the module's one exported function; every other symbol stays hidden.
#if defined(_WIN32)
#define TOLVANE_EXPORT __attribute__((dllexport))
#else
#define TOLVANE_EXPORT __attribute__((visibility("default")))
#endif

using ModuleEntry = std::int32_t(TOLVANE_CDECL*)(std::int32_t action, void* p1, void* p2, void* p3);

enum ModuleAction : std::int32_t {
  // p1: HostServices*, p3: the module file's path (NUL-terminated 8-bit text).
  // 1 accepted or repeated; -3 refused (host below 7500, no path, no table,
  // or a path of 1024 characters or more).
  ACTION_LOAD = 1,
  // Registers what the module offers. The start hook's truth value, unmapped.
  ACTION_START = 2,
  // Balances a load. Always 1.
  ACTION_END = 3,
  // Always 2.
  ACTION_FOUR = 4,
  // p1: message id, p2: message data. 1 handled, -1 not.
  ACTION_MESSAGE = 6,
};

enum ModuleResult : std::int32_t {
  RESULT_OK = 1,
  RESULT_FAILED = -1,
  RESULT_REFUSED = -3,
  RESULT_ACTION_FOUR = 2,
};

// Message ids of ACTION_MESSAGE that the module answers.
inline constexpr std::int32_t MODULE_MESSAGE_NONE = 0;
inline constexpr std::int32_t MODULE_MESSAGE_LOAD_RESOURCES = 1;

// The lowest host version a module accepts, and the interface version that
// the module registers with.
inline constexpr std::int32_t MINIMUM_HOST_VERSION = 7500;
inline constexpr std::int32_t INTERFACE_VERSION = 8500;

// The size of the module path buffer: paths of at most 1023 characters and
// their NUL fit.
inline constexpr int MODULE_PATH_CAPACITY = 1024;

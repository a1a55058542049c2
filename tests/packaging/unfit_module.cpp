// A module file the release checks must refuse on every count: built with
// debug information, larger than the limit, a second export, an import from
// USER32 and a version resource of another version (unfit_module.rc).
#include <windows.h>

#include <cstdint>

#include "abi/module_entry.h"

namespace {
// Kept by the second export, so the file is larger than the limit even
// without its debug sections.
volatile const char padding[40000] = {1};
}  // namespace

extern "C" TOLVANE_EXPORT std::int32_t TOLVANE_CDECL c4d_main(std::int32_t, void*, void*, void*) {
  return -1;
}

extern "C" TOLVANE_EXPORT int unfit_extra(int i) {
  if (i < 0) MessageBoxA(nullptr, "unfit", "unfit", MB_OK);
  return padding[i % sizeof padding];
}

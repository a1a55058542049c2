// A module file built for the module's processor floor but for two
// instructions: an SSE2 addition, and a read of MXCSR outside the
// floating-point guard. The instruction floor check must name both
// functions and both instructions, and nothing else.
#include <cstdint>

#include "abi/module_entry.h"

[[gnu::noinline]] void sse2_addition() { asm volatile("addsd %xmm1, %xmm0"); }

[[gnu::noinline]] void reads_mxcsr() {
  std::uint32_t mxcsr;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
}

extern "C" TOLVANE_EXPORT std::int32_t TOLVANE_CDECL c4d_main(std::int32_t action, void*, void*,
                                                              void*) {
  if (action == 100) sse2_addition();
  if (action == 101) reads_mxcsr();
  return -1;
}

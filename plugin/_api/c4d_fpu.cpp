#include "c4d_fpu.h"

#include <cpuid.h>

namespace {

// 0 not yet asked, 1 without SSE, 2 with. The processor's answer does not
// change while the module is mapped, so it is asked once.
std::int32_t sse_known = 0;

// Whether MXCSR exists: CPUID leaf 1 reports SSE (EDX bit 25). A processor
// without CPUID has no SSE either. Every system the module runs on saves the
// SSE state for its programs when the processor has it.
bool has_mxcsr() {
  if (sse_known == 0) {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    sse_known = __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE) != 0 ? 2 : 1;
  }
  return sse_known == 2;
}

}  // namespace

[[gnu::noinline]] void enter_module_environment(CallerFloatingPoint& caller) {
  // FNSTENV stores control, status and tag words (and masks every
  // exception); FLDCW then installs the module's control word.
  const std::uint16_t control = MODULE_X87_CONTROL;
  asm volatile("fnstenv %0\n\tfldcw %1" : "=m"(caller.x87) : "m"(control) : "memory");
  caller.has_mxcsr = has_mxcsr();
  if (caller.has_mxcsr) {
    const std::uint32_t mxcsr = MODULE_MXCSR;
    asm volatile("stmxcsr %0\n\tldmxcsr %1" : "=m"(caller.mxcsr) : "m"(mxcsr) : "memory");
  } else {
    caller.mxcsr = 0;
  }
}

[[gnu::noinline]] void leave_module_environment(const CallerFloatingPoint& caller) {
  if (caller.has_mxcsr) asm volatile("ldmxcsr %0" : : "m"(caller.mxcsr) : "memory");
  asm volatile("fldenv %0" : : "m"(caller.x87) : "memory");
}

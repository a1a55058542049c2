#include "c4d_fpu.h"

#include <cpuid.h>

namespace {

// 0 not yet asked, 1 without SSE, 2 with. The processor's answer does not
// change while the module is mapped, so it is asked once.
std::int32_t sse_known = 0;

// Whether MXCSR exists: CPUID leaf 1 reports SSE (EDX bit 25). A processor
// without CPUID has no SSE either. Every system the module runs on saves the
// SSE state of its programs when the processor has it.
bool has_mxcsr() {
  if (sse_known == 0) {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    sse_known = __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE) != 0 ? 2 : 1;
  }
  return sse_known == 2;
}

}  // namespace

[[gnu::noinline]] std::intptr_t run_in_module_environment(std::intptr_t (*body)(void*),
                                                          void* context) {
  // FNSTENV stores the caller's environment (and masks every exception);
  // FLDCW installs the module's control word.
  std::uint8_t caller_x87[28];
  const std::uint16_t control = MODULE_X87_CONTROL;
  asm volatile("fnstenv %0\n\tfldcw %1" : "=m"(caller_x87) : "m"(control) : "memory");
  const bool mxcsr = has_mxcsr();
  std::uint32_t caller_mxcsr = 0;
  if (mxcsr) {
    const std::uint32_t module_mxcsr = MODULE_MXCSR;
    asm volatile("stmxcsr %0\n\tldmxcsr %1" : "=m"(caller_mxcsr) : "m"(module_mxcsr) : "memory");
  }

  const std::intptr_t result = body(context);

  if (mxcsr) asm volatile("ldmxcsr %0" : : "m"(caller_mxcsr) : "memory");
  asm volatile("fldenv %0" : : "m"(caller_x87) : "memory");
  return result;
}

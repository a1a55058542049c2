// The floating-point environment of a fixture module's entry: on the way in
// it keeps the caller's x87 control word and MXCSR and installs the ones its
// arithmetic assumes (53-bit precision, round to nearest, all masked; MXCSR
// at its default); on the way out it puts the caller's back. An entry holds
// one for its whole body, and the body's work happens in a function that is
// not inlined, so no floating-point operation moves across the guard.
//
// Fixture faults turn parts of it off: a guard that leaves MXCSR as the
// caller had it, or one that does not give the control word back.
#pragma once

#include <cstdint>

namespace fixture {

struct FpuGuardSettings {
  bool sets_mxcsr = true;
  bool gives_back_x87 = true;
};

class FpuGuard {
 public:
  explicit FpuGuard(FpuGuardSettings settings = {}) : settings_(settings) {
    asm volatile("fnstcw %0" : "=m"(x87_) : : "memory");
    if (settings_.sets_mxcsr) {
      asm volatile("stmxcsr %0" : "=m"(mxcsr_) : : "memory");
      const std::uint32_t mxcsr = 0x1F80;
      asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    }
    const std::uint16_t x87 = 0x027F;
    asm volatile("fldcw %0" : : "m"(x87) : "memory");
  }
  ~FpuGuard() {
    if (settings_.gives_back_x87) asm volatile("fldcw %0" : : "m"(x87_) : "memory");
    if (settings_.sets_mxcsr) asm volatile("ldmxcsr %0" : : "m"(mxcsr_) : "memory");
  }
  FpuGuard(const FpuGuard&) = delete;
  FpuGuard& operator=(const FpuGuard&) = delete;

 private:
  FpuGuardSettings settings_;
  std::uint16_t x87_ = 0;
  std::uint32_t mxcsr_ = 0;
};

}  // namespace fixture

// Floating-point environments a host may leave when it calls the module,
// and the test's own access to the x87 control word and MXCSR.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace fp {

struct Environment {
  const char* name;
  std::uint16_t x87;  // control word
  std::uint32_t mxcsr;
};

// What a Windows host thread starts with: 53-bit precision, round to
// nearest, every exception masked; MXCSR at its default.
inline constexpr Environment windows_default{"Windows default", 0x027F, 0x1F80};

// The environments that gave other bits before the module guarded its
// entries: x87 precision and rounding, SSE rounding, flush-to-zero with
// denormals-are-zero.
inline constexpr Environment others[] = {
    {"x87 precision 24", 0x007F, 0x1F80},
    {"x87 precision 64", 0x037F, 0x1F80},
    {"x87 rounding down", 0x067F, 0x1F80},
    {"x87 rounding toward zero", 0x0E7F, 0x1F80},
    {"MXCSR rounding down", 0x027F, 0x3F80},
    {"MXCSR rounding toward zero", 0x027F, 0x7F80},
    {"MXCSR flush-to-zero, denormals-are-zero", 0x027F, 0x9FC0},
};

// MXCSR's six exception flags; the rest are its controls.
inline constexpr std::uint32_t mxcsr_flags = 0x3F;

inline std::uint16_t x87_control() {
  std::uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw) : : "memory");
  return cw;
}
inline std::uint32_t mxcsr() {
  std::uint32_t v;
  asm volatile("stmxcsr %0" : "=m"(v) : : "memory");
  return v;
}
inline void install(const Environment& e) {
  asm volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(e.x87), "m"(e.mxcsr) : "memory");
}

inline std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
  return text;
}

}  // namespace fp

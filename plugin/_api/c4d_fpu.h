// The floating-point environment of every call from the host into the module.
//
// The rotation and frame rules round where their code says and nowhere else,
// and the system's maths functions give their usual bits, only in one
// environment: the x87 unit at double precision, rounding to nearest, every
// exception masked, and, where the processor has SSE, MXCSR at its default
// (the maths functions of the system may use SSE). The host, or a library it
// loaded, may leave the unit otherwise: Direct3D sets single precision unless
// asked not to. So every entry that the host calls (c4d_main and every entry
// of a registration record) runs through `in_module_environment`, which
// saves the caller's x87 environment and MXCSR, installs the module's, runs
// the entry and gives the caller back exactly what it had, on every path out.
#pragma once

#include <cstdint>
#include <type_traits>

#include "abi/callconv.h"

// x87 control word: all six exceptions masked, 53-bit precision, round to
// nearest.
inline constexpr std::uint16_t MODULE_X87_CONTROL = 0x027F;
// MXCSR: all six exceptions masked, round to nearest, no flush-to-zero, no
// denormals-are-zero, no flags.
inline constexpr std::uint32_t MODULE_MXCSR = 0x1F80;

// What a call found on entry.
struct CallerFloatingPoint {
  // The x87 environment as FNSTENV stores it (control, status and tag
  // words among it), so that the flags the module's work raises do not
  // reach the caller either.
  std::uint8_t x87[28];
  std::uint32_t mxcsr;
  bool has_mxcsr;
};

// Save the caller's state into `caller` and install the module's; give the
// caller's back. Out of line, so that no floating-point work of the module
// can be moved across them.
void enter_module_environment(CallerFloatingPoint& caller);
void leave_module_environment(const CallerFloatingPoint& caller);

namespace module_environment_detail {

// The entry's own work, never inlined into the guard.
template <typename Body>
[[gnu::noinline]] decltype(auto) run(Body& body) {
  return body();
}

}  // namespace module_environment_detail

// Runs `body` in the module's environment and returns its result. An x87
// result would come back on the register stack, which the caller's
// environment marks empty again, so entries return integers and addresses.
template <typename Body>
decltype(auto) in_module_environment(Body body) {
  using Result = decltype(body());
  static_assert(!std::is_floating_point_v<Result>,
                "an entry may not return a floating-point value");
  CallerFloatingPoint caller;
  enter_module_environment(caller);
  if constexpr (std::is_void_v<Result>) {
    module_environment_detail::run(body);
    leave_module_environment(caller);
  } else {
    Result result = module_environment_detail::run(body);
    leave_module_environment(caller);
    return result;
  }
}

// A plain (cdecl) entry that the host calls: `module_entry<&f>` is `f` run
// in the module's environment.
template <auto F>
struct GuardedEntry;

template <typename R, typename... A, R (*F)(A...)>
struct GuardedEntry<F> {
  static R TOLVANE_CDECL call(A... arguments) {
    return in_module_environment([&] { return F(arguments...); });
  }
};

template <auto F>
inline constexpr auto module_entry = &GuardedEntry<F>::call;

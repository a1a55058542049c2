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

// Calls `body(context)` in the module's environment and returns its
// result: saves the caller's x87 environment (control, status and tag
// words, so that the flags the module's work raises do not reach the
// caller either) and its MXCSR, installs the module's, and gives the
// caller's back. The one place that does so; out of line, and the body is
// reached through its address, so no floating-point work of the module can
// be moved across the switch.
std::intptr_t run_in_module_environment(std::intptr_t (*body)(void*), void* context);

namespace module_environment_detail {

template <typename T>
std::intptr_t to_word(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<std::intptr_t>(value);
  } else {
    return static_cast<std::intptr_t>(value);
  }
}

template <typename T>
T from_word(std::intptr_t word) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(word);
  } else {
    return static_cast<T>(word);
  }
}

}  // namespace module_environment_detail

// Runs `body` in the module's environment and returns its result: an
// integer or an address. An x87 result would come back on the register
// stack, which the caller's environment marks empty again.
template <typename Body>
decltype(auto) in_module_environment(Body body) {
  using Result = decltype(body());
  using Word = std::conditional_t<std::is_void_v<Result>, std::intptr_t, Result>;
  static_assert(std::is_integral_v<Word> || std::is_pointer_v<Word>,
                "an entry returns nothing, an integer or an address");
  static_assert(sizeof(Word) <= sizeof(std::intptr_t), "an entry's result fits in a word");
  using namespace module_environment_detail;
  if constexpr (std::is_void_v<Result>) {
    run_in_module_environment(
        [](void* c) -> std::intptr_t {
          (*static_cast<Body*>(c))();
          return 0;
        },
        &body);
  } else {
    return from_word<Result>(run_in_module_environment(
        [](void* c) { return to_word((*static_cast<Body*>(c))()); }, &body));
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

// The one way the host calls into the module: c4d_main and every entry of a
// tag's registration record go through the call gate.
//
// The gate is a few instructions of assembly around the call. Before it, the
// gate keeps the host's stack pointer and callee-saved registers, puts known
// values into ebx, esi and edi, saves the host's x87 control word and MXCSR
// and installs the call's floating-point environment. After it, the gate
// reads what the entry left (the stack pointer, ebx, esi, edi, ebp, the
// control word and MXCSR) and puts the host's back, so a host survives an
// entry that breaks its calling convention and can say so. The host compares
// what was read with what the entry's convention requires:
//  - cdecl (c4d_main, the allocator, the destroy entry): the caller pops the
//    arguments, so the stack pointer comes back where it was;
//  - thiscall (the operation entries): the instance travels in ECX and the
//    entry pops its arguments, 4 bytes each;
//  - both give back ebx, esi, edi and ebp, and the caller's floating-point
//    control state (the x87 control word, MXCSR's control bits).
// Each difference is a finding naming the entry. The gate takes no memory of
// its own: it is cheap enough for every evaluation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "abi/registration.h"

namespace host {

// The floating-point environment a call into the module is made in.
struct FpuEnvironment {
  std::uint16_t x87 = 0x027F;    // the x87 control word
  std::uint32_t mxcsr = 0x1F80;  // MXCSR; only where the processor has SSE

  bool operator==(const FpuEnvironment&) const = default;
};

// What a thread of a Windows host starts with: 53-bit precision, round to
// nearest, every exception masked; MXCSR at its power-on default.
inline constexpr FpuEnvironment windows_thread_default{0x027F, 0x1F80};

// The bits of the control state that an entry must give back: the x87
// control word but its reserved bits; MXCSR but its exception flags, which
// any arithmetic raises.
inline constexpr std::uint16_t x87_control_bits = 0x1F3F;
inline constexpr std::uint32_t mxcsr_control_bits = 0xFFC0;

// The x87 control word the unit holds once `cw` is loaded: `cw` on every
// processor. An emulator that computes at one precision only (valgrind's
// x87 keeps 64 bits) holds its own precision bits instead, and an entry that
// gives the caller's environment back returns with those.
std::uint16_t x87_as_held(std::uint16_t cw);

// Whether the processor has SSE (asked once), and so MXCSR.
bool processor_has_sse();
// Whether MXCSR takes denormals-are-zero (bit 6) on this processor.
bool processor_has_daz();

// The environment as words: "x87 0x027F, MXCSR 0x1F80" (no MXCSR without SSE).
std::string fpu_environment_text(const FpuEnvironment& env);

enum class CallConvention { caller_pops, member };

// An entry of the module as the host calls it.
struct ModuleEntrySite {
  std::string_view name;  // "c4d_main", "the evaluation entry +0xA4"
  CallConvention convention;
  int arguments;  // the words on the stack (after the instance, for a member call)
};

// The sites the host calls: c4d_main, the allocator, the destroy entry and
// operation entry N (1 to 16).
const ModuleEntrySite& c4d_main_site();
const ModuleEntrySite& tag_alloc_site();
const ModuleEntrySite& tag_destroy_site();
const ModuleEntrySite& tag_operation_site(int number);

// What one call through the gate saw.
struct GateResult {
  std::uint32_t eax = 0;
  std::int32_t popped = 0;              // bytes the entry took off the stack
  std::uint32_t changed_registers = 0;  // bit 0 ebx, 1 esi, 2 edi, 3 ebp
  std::uint16_t x87_left = 0;           // the control word the entry returned with
  std::uint32_t mxcsr_left = 0;         // MXCSR it returned with (SSE only)
};

// Calls `target` through the gate in `env`: `self` in ECX for a member call,
// then `site.arguments` words. The host's own environment is back afterwards.
GateResult call_through_gate(const ModuleEntrySite& site, const void* target, void* self,
                             const Word* words, const FpuEnvironment& env);
// The same call, with what it saw written to `seen`: true when the entry
// kept the convention of `site` (the stack pointer, ebx, esi, edi and ebp)
// and gave back `env`'s control state, of which the x87 unit holds the
// control word `x87_held` (x87_as_held of env's).
bool call_through_gate(const ModuleEntrySite& site, const void* target, void* self,
                       const Word* words, const FpuEnvironment& env, std::uint16_t x87_held,
                       GateResult& seen);

// The gate's own state for a guard that a stop jumps out of (host.cpp):
// the innermost call's frame and the host's environment.
struct GateMark {
  void* frame;
  std::uint16_t x87;
  std::uint32_t mxcsr;
};
GateMark gate_mark();
// Back to `mark` after a jump out of calls through the gate.
void gate_return_to(const GateMark& mark);

}  // namespace host

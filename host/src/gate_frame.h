// The call gate's frame, and calls of one entry site made one after another
// with the frame filled once. Internal to the host library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/call_gate.h"

namespace host::detail {

// What the assembly reads and writes; the offsets are spelled out in it.
struct GateFrame {
  const void* target;          // +0
  std::uint32_t self;          // +4   ECX for a member call
  std::uint32_t count;         // +8   words to pass
  const Word* words;           // +12
  std::uint32_t x87_call;      // +16  installed for the call
  std::uint32_t mxcsr_call;    // +20
  std::uint32_t sse;           // +24  MXCSR is touched only when this is not 0
  std::uint32_t x87_host;      // +28  the host's, saved and put back
  std::uint32_t mxcsr_host;    // +32
  std::uint32_t x87_left;      // +36  what the entry returned with
  std::uint32_t mxcsr_left;    // +40
  std::uint32_t eax;           // +44
  std::uint32_t esp_before;    // +48  at the call, the arguments pushed
  std::uint32_t esp_after;     // +52  right after the entry returned
  std::uint32_t before[4];     // +56  ebx esi edi ebp at the call
  std::uint32_t after[4];      // +72  the same after it
  std::uint32_t host_regs[5];  // +88  the host's esp ebx esi edi ebp
};
static_assert(offsetof(GateFrame, x87_call) == 16 && offsetof(GateFrame, x87_left) == 36 &&
              offsetof(GateFrame, eax) == 44 && offsetof(GateFrame, before) == 56 &&
              offsetof(GateFrame, after) == 72 && offsetof(GateFrame, host_regs) == 88 &&
              sizeof(GateFrame) == 108);

}  // namespace host::detail

// The frame of the innermost call through the gate: after the entry returns
// no register can be trusted, so the gate finds its frame here. The host
// calls the module from one thread.
extern "C" {
#if !defined(_WIN32)
__attribute__((visibility("hidden")))
#endif
extern host::detail::GateFrame* tolvane_gate_frame;
void tolvane_call_gate(host::detail::GateFrame* frame);
}

namespace host::detail {

// What the gate puts into ebx, esi and edi for the call (the assembly
// spells them out).
inline constexpr std::uint32_t gate_ebx = 0xB1B1B1B1u;
inline constexpr std::uint32_t gate_esi = 0x51515151u;
inline constexpr std::uint32_t gate_edi = 0xD1D1D1D1u;

// Fills `seen` from a frame the gate returned with.
void read_gate_frame(const GateFrame& f, GateResult& seen);

// Calls of one site in one floating-point environment, one after another
// (the evaluations of a pass): the frame's fixed part is written once, and
// each call writes its target, its instance and its words. Each call is
// checked as call_through_gate checks it: the stack pointer, ebx, esi, edi
// and ebp, the x87 control word and MXCSR's control bits.
class GateCalls {
 public:
  GateCalls(const ModuleEntrySite& site, const FpuEnvironment& env, std::uint16_t x87_held)
      : x87_held_(x87_held),
        mxcsr_(env.mxcsr),
        owed_(site.convention == CallConvention::member ? 4u * std::uint32_t(site.arguments) : 0u) {
    f_.count = static_cast<std::uint32_t>(site.arguments);
    f_.x87_call = env.x87;
    f_.mxcsr_call = env.mxcsr;
    f_.sse = processor_has_sse();
    mxcsr_bits_ = f_.sse ? mxcsr_control_bits : 0;
  }

  // Calls `target` with `self` in ECX and the site's words; true when the
  // entry kept the site's convention and gave the environment back. What
  // the call saw is in result() until the next call.
  bool call(const void* target, void* self, const Word* words) {
    f_.target = target;
    f_.self = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(self));
    f_.words = words;
    GateFrame* previous = tolvane_gate_frame;
    tolvane_gate_frame = &f_;
    tolvane_call_gate(&f_);
    tolvane_gate_frame = previous;
    // ebx, esi and edi go in with the gate's known values, ebp with its
    // frame pointer.
    // Every difference in one word: the registers, the bytes popped, the
    // control bits of the x87 control word and of MXCSR (none without SSE).
    const std::uint32_t differences =
        (f_.after[0] ^ gate_ebx) | (f_.after[1] ^ gate_esi) | (f_.after[2] ^ gate_edi) |
        (f_.before[3] ^ f_.after[3]) | (f_.esp_after - f_.esp_before - owed_) |
        ((f_.x87_left ^ x87_held_) & x87_control_bits) | ((f_.mxcsr_left ^ mxcsr_) & mxcsr_bits_);
    return differences == 0;
  }
  // Whether a call came back through the gate (the gate writes the stack
  // pointer of every call it makes, never 0).
  bool returned() const { return f_.esp_after != 0; }
  // What the latest call that came back saw.
  GateResult result() const {
    GateResult r;
    read_gate_frame(f_, r);
    return r;
  }

 private:
  GateFrame f_{};  // without SSE the gate leaves MXCSR's words as they are: 0
  std::uint32_t x87_held_;
  std::uint32_t mxcsr_;
  std::uint32_t owed_;
  std::uint32_t mxcsr_bits_;  // the bits of MXCSR compared: none without SSE
};

}  // namespace host::detail

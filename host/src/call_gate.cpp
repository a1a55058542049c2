/*
 * Calls an entry of the module through a short piece of 32-bit x86 assembly and measures how well
 * the entry kept its calling convention. call_through_gate fills a GateFrame from the
 * ModuleEntrySite, the target and the FPU words; the gate runs the entry and writes down what it
 * left, and read_gate_frame turns that into a GateResult. The shared state is
 * `tolvane_gate_frame`, the frame of the innermost call. Calls can nest, so each puts back its
 * predecessor's frame, and gate_mark with gate_return_to does the same for a return that skips the
 * gate's own ending.
 */
#include "host/call_gate.h"

#include "abi/module_entry.h"
#include "gate_frame.h"

#include <cpuid.h>

#include <array>
#include <cstddef>
#include <cstdio>

// A global because nothing else can be relied on when the entry returns: it may have changed ebp
// or popped the wrong number of bytes, so neither a register nor a stack slot surely leads back to
// the frame.
host::detail::GateFrame* tolvane_gate_frame = nullptr;

// The gate. It keeps the host's registers in the frame, installs the call's
// control word and MXCSR, leaves 256 bytes below its own frame (an entry
// that pops too much lands there), copies the words onto a 16-byte aligned
// stack (one string move: the direction flag is clear at every call),
// puts known values into ebx, esi and edi and calls. After the call
// it reaches the frame through `tolvane_gate_frame` alone, records what the
// entry left, and puts back the host's stack pointer, registers, control
// word and MXCSR.
#define TOLVANE_GATE_PREPARE   \
  "  pushl %ebp\n"             \
  "  movl %esp, %ebp\n"        \
  "  movl 8(%ebp), %eax\n"     \
  "  movl %esp, 88(%eax)\n"    \
  "  movl %ebx, 92(%eax)\n"    \
  "  movl %esi, 96(%eax)\n"    \
  "  movl %edi, 100(%eax)\n"   \
  "  movl (%ebp), %edx\n"      \
  "  movl %edx, 104(%eax)\n"   \
  "  fnstcw 28(%eax)\n"        \
  "  cmpl $0, 24(%eax)\n"      \
  "  je 1f\n"                  \
  "  stmxcsr 32(%eax)\n"       \
  "  ldmxcsr 20(%eax)\n"       \
  "1:\n"                       \
  "  fldcw 16(%eax)\n"         \
  "  subl $256, %esp\n"        \
  "  movl 8(%eax), %ecx\n"     \
  "  leal 0(,%ecx,4), %edx\n"  \
  "  subl %edx, %esp\n"        \
  "  andl $-16, %esp\n"        \
  "  movl 12(%eax), %esi\n"    \
  "  movl %esp, %edi\n"        \
  "  rep movsl\n"              \
  "  movl $0xB1B1B1B1, %ebx\n" \
  "  movl $0x51515151, %esi\n" \
  "  movl $0xD1D1D1D1, %edi\n" \
  "  movl %ebx, 56(%eax)\n"    \
  "  movl %esi, 60(%eax)\n"    \
  "  movl %edi, 64(%eax)\n"    \
  "  movl %ebp, 68(%eax)\n"    \
  "  movl %esp, 48(%eax)\n"    \
  "  movl 4(%eax), %ecx\n"     \
  "  call *0(%eax)\n"          \
  "  movl %esp, %edx\n"

// On arrival eax holds the entry's result and edx its stack pointer, so ecx carries the frame.
// What the entry left is stored before the host's values overwrite it. The saved stack pointer was
// taken after the push of ebp; ebp comes back from the frame, so the addl skips that pushed word
// and ret finds the return address.
#define TOLVANE_GATE_FINISH  \
  "  movl %eax, 44(%ecx)\n"  \
  "  movl %edx, 52(%ecx)\n"  \
  "  movl %ebx, 72(%ecx)\n"  \
  "  movl %esi, 76(%ecx)\n"  \
  "  movl %edi, 80(%ecx)\n"  \
  "  movl %ebp, 84(%ecx)\n"  \
  "  fnstcw 36(%ecx)\n"      \
  "  cmpl $0, 24(%ecx)\n"    \
  "  je 5f\n"                \
  "  stmxcsr 40(%ecx)\n"     \
  "  ldmxcsr 32(%ecx)\n"     \
  "5:\n"                     \
  "  fldcw 28(%ecx)\n"       \
  "  movl 88(%ecx), %esp\n"  \
  "  movl 92(%ecx), %ebx\n"  \
  "  movl 96(%ecx), %esi\n"  \
  "  movl 100(%ecx), %edi\n" \
  "  movl 104(%ecx), %ebp\n" \
  "  addl $4, %esp\n"        \
  "  ret\n"

#if defined(_WIN32)
// C symbols carry a leading underscore on 32-bit Windows, hence the other spelling of both names.
asm(".text\n"
    ".globl _tolvane_call_gate\n"
    ".p2align 4\n"
    "_tolvane_call_gate:\n" TOLVANE_GATE_PREPARE
    "  movl _tolvane_gate_frame, %ecx\n" TOLVANE_GATE_FINISH);
#elif defined(__PIC__)
// Position independent code (the fuzz build) finds the frame's address
// through the GOT. The call that finds the GOT pushes onto whatever stack
// the entry left, which lies inside the gate's 256 spare bytes or below.
asm(".text\n"
    ".globl tolvane_call_gate\n"
    ".hidden tolvane_call_gate\n"
    ".type tolvane_call_gate, @function\n"
    ".p2align 4\n"
    "tolvane_call_gate:\n" TOLVANE_GATE_PREPARE
    "  call 4f\n"
    "4:\n"
    "  popl %ecx\n"
    "  addl $_GLOBAL_OFFSET_TABLE_+(.-4b), %ecx\n"
    "  movl tolvane_gate_frame@GOTOFF(%ecx), %ecx\n" TOLVANE_GATE_FINISH
    ".size tolvane_call_gate, .-tolvane_call_gate\n");
#else
// The bench at its fixed address reads the frame's address directly.
asm(".text\n"
    ".globl tolvane_call_gate\n"
    ".hidden tolvane_call_gate\n"
    ".type tolvane_call_gate, @function\n"
    ".p2align 4\n"
    "tolvane_call_gate:\n" TOLVANE_GATE_PREPARE
    "  movl tolvane_gate_frame, %ecx\n" TOLVANE_GATE_FINISH
    ".size tolvane_call_gate, .-tolvane_call_gate\n");
#endif

#undef TOLVANE_GATE_PREPARE
#undef TOLVANE_GATE_FINISH

namespace host {
namespace {

using detail::GateFrame;

bool detect_sse() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid returns 0 when the processor lacks leaf 1, which counts as no SSE.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (d & bit_SSE) != 0;
}

// The processor's MXCSR mask, from FXSAVE; bit 6 is denormals-are-zero.
bool detect_daz() {
  if (!detect_sse()) return false;
  // FXSAVE writes 512 bytes and faults unless the area is 16-byte aligned; the mask is the four
  // bytes at offset 28.
  alignas(16) std::array<unsigned char, 512> area{};
  asm volatile("fxsave %0" : "=m"(area));
  std::uint32_t mask = 0;
  __builtin_memcpy(&mask, area.data() + 28, sizeof mask);
  if (mask == 0) mask = 0xFFBF;  // processors that leave it 0 have no DAZ
  return (mask & 0x40) != 0;
}

// detect_daz asks detect_sse itself instead of reading this constant, so the two do not depend on
// their order.
const bool has_sse = detect_sse();
const bool has_daz = detect_daz();

std::uint16_t read_x87() {
  std::uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw;
}
void write_x87(std::uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }
// Without SSE this gives 0 and write_mxcsr does nothing, so saving and restoring stays a valid
// pair on such a processor.
std::uint32_t read_mxcsr() {
  std::uint32_t v = 0;
  if (has_sse) asm volatile("stmxcsr %0" : "=m"(v));
  return v;
}
void write_mxcsr(std::uint32_t v) {
  if (has_sse) asm volatile("ldmxcsr %0" : : "m"(v));
}

// Offset 0x4C with "the message entry" gives "the message entry +0x4C"; text beyond 63 characters
// is cut.
std::string entry_name(const char* words, std::uint32_t offset) {
  char text[64];
  std::snprintf(text, sizeof text, "%s +0x%02X", words, offset);
  return text;
}

struct Sites {
  // Operation n has its name at n - 1; the last two places belong to the allocator and the destroy
  // entry.
  std::string names[TAG_OPERATION_COUNT + 2];
  ModuleEntrySite operations[TAG_OPERATION_COUNT];
  ModuleEntrySite alloc, destroy;

  Sites() {
    for (const TagOperation& op : TAG_OPERATIONS) {
      std::string& name = names[op.number - 1];
      name = entry_name(op.number == TAG_OPERATION_MESSAGE    ? "the message entry"
                        : op.number == TAG_OPERATION_EVALUATE ? "the evaluation entry"
                                                              : "the entry",
                        op.offset);
      // The arity counts stack words only: the instance travels in ecx. An arity of 6 obliges the
      // entry to pop 24 bytes.
      operations[op.number - 1] = {name, CallConvention::member, op.arity};
    }
    names[TAG_OPERATION_COUNT] =
        entry_name("the allocator", offsetof(TagRegistrationRecord, alloc));
    names[TAG_OPERATION_COUNT + 1] =
        entry_name("the destroy entry", offsetof(TagRegistrationRecord, destroy));
    alloc = {names[TAG_OPERATION_COUNT], CallConvention::caller_pops, 0};
    destroy = {names[TAG_OPERATION_COUNT + 1], CallConvention::caller_pops, 1};
  }
};

const Sites& sites() {
  static const Sites s;
  return s;
}

}  // namespace

// The control word as the processor reads it back after loading `cw`, which can differ from `cw`
// in bits it does not let software choose. The last answer is kept, so repeated calls with one
// word skip the probe; `known` is needed because 0 is itself a word that could be asked for.
std::uint16_t x87_as_held(std::uint16_t cw) {
  static std::uint16_t asked = 0, held = 0;
  static bool known = false;
  if (!known || asked != cw) {
    const std::uint16_t saved = read_x87();
    write_x87(cw);
    held = read_x87();
    write_x87(saved);
    asked = cw;
    known = true;
  }
  return held;
}

bool processor_has_sse() { return has_sse; }
bool processor_has_daz() { return has_daz; }

std::string fpu_environment_text(const FpuEnvironment& env) {
  char text[64];
  if (has_sse) {
    std::snprintf(text, sizeof text, "x87 0x%04X, MXCSR 0x%04X", unsigned(env.x87),
                  unsigned(env.mxcsr));
  } else {
    std::snprintf(text, sizeof text, "x87 0x%04X", unsigned(env.x87));
  }
  return text;
}

const ModuleEntrySite& c4d_main_site() {
  static const ModuleEntrySite site{MODULE_ENTRY_NAME, CallConvention::caller_pops, 4};
  return site;
}
const ModuleEntrySite& tag_alloc_site() { return sites().alloc; }
const ModuleEntrySite& tag_destroy_site() { return sites().destroy; }
// `number` counts from 1 and must not exceed TAG_OPERATION_COUNT; it is not checked here.
const ModuleEntrySite& tag_operation_site(int number) { return sites().operations[number - 1]; }

// True when the entry popped what its convention owes, kept ebx, esi, edi and ebp, and left the
// control bits of x87 and MXCSR as they were. `seen` is filled either way, so a caller can tell
// which rule was broken. `words` must hold site.arguments words.
bool call_through_gate(const ModuleEntrySite& site, const void* target, void* self,
                       const Word* words, const FpuEnvironment& env, std::uint16_t x87_held,
                       GateResult& seen) {
  GateFrame f;  // the gate writes every output but MXCSR's without SSE
  f.target = target;
  f.self = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(self));
  f.count = static_cast<std::uint32_t>(site.arguments);
  f.words = words;
  f.x87_call = env.x87;
  f.mxcsr_call = env.mxcsr;
  f.sse = has_sse;
  // The gate skips its MXCSR steps when `sse` is 0, and read_gate_frame still copies `mxcsr_left`.
  f.mxcsr_host = f.mxcsr_left = 0;
  // Non-null when the module, itself called through the gate, has called back into the host; that
  // outer call needs its frame again when its entry returns.
  GateFrame* previous = tolvane_gate_frame;
  tolvane_gate_frame = &f;
  tolvane_call_gate(&f);
  tolvane_gate_frame = previous;
  detail::read_gate_frame(f, seen);
  const std::int32_t owed = site.convention == CallConvention::member ? 4 * site.arguments : 0;
  // The x87 word is compared with what the processor really held, not with env.x87, or a bit it
  // refuses to take would count as the entry's change.
  return seen.popped == owed && !seen.changed_registers &&
         ((seen.x87_left ^ x87_held) & x87_control_bits) == 0 &&
         (!has_sse || ((seen.mxcsr_left ^ env.mxcsr) & mxcsr_control_bits) == 0);
}

namespace detail {

void read_gate_frame(const GateFrame& f, GateResult& seen) {
  seen.eax = f.eax;
  // The return address cancels out, so a caller-pops entry gives 0 and a member entry with three
  // words gives 12; one that leaves extra words on the stack gives a negative number.
  seen.popped = static_cast<std::int32_t>(f.esp_after - f.esp_before);
  seen.changed_registers = 0;
  // One combined test keeps the usual case to a single branch. Bits 0 to 3 stand for ebx, esi, edi
  // and ebp, so a changed edi alone gives 4.
  if ((f.before[0] ^ f.after[0]) | (f.before[1] ^ f.after[1]) | (f.before[2] ^ f.after[2]) |
      (f.before[3] ^ f.after[3])) [[unlikely]] {
    for (unsigned i = 0; i < 4; ++i) {
      if (f.before[i] != f.after[i]) seen.changed_registers |= 1u << i;
    }
  }
  // fnstcw stores two bytes, so only the low 16 bits of the field carry the control word.
  seen.x87_left = static_cast<std::uint16_t>(f.x87_left);
  seen.mxcsr_left = f.mxcsr_left;
}

}  // namespace detail

// Drops the verdict and returns the measurements alone, for a caller that judges them itself.
GateResult call_through_gate(const ModuleEntrySite& site, const void* target, void* self,
                             const Word* words, const FpuEnvironment& env) {
  GateResult r;
  call_through_gate(site, target, self, words, env, x87_as_held(env.x87), r);
  return r;
}

GateMark gate_mark() { return {tolvane_gate_frame, read_x87(), read_mxcsr()}; }

// Frames of calls abandoned since the mark lie on stack that is no longer in use. Without this
// reset the pointer would still name one of them, and an outer gate would restore its registers
// from it.
void gate_return_to(const GateMark& mark) {
  tolvane_gate_frame = static_cast<GateFrame*>(mark.frame);
  write_x87(mark.x87);
  write_mxcsr(mark.mxcsr);
}

}  // namespace host

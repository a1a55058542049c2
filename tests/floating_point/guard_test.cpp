// The module's floating-point guard, linked directly: inside it the module's
// environment holds whatever the caller had, the conversions give the bits
// of the default environment, and the caller gets back its control word,
// its x87 flags and its MXCSR exactly, flags included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "c4d_fpu.h"
#include "c4d_tools.h"
#include "environments.h"

namespace {

std::uint16_t x87_status() {
  std::uint16_t sw;
  asm volatile("fnstsw %0" : "=m"(sw) : : "memory");
  return sw;
}

// The bits of conversions over angles, matrices, tiny axes and times, the
// module's own computations through the guard.
std::vector<std::uint32_t> conversions() {
  std::vector<std::uint32_t> bits;
  const auto keep = [&](const void* p, std::size_t n) {
    const std::size_t at = bits.size();
    bits.resize(at + n / 4);
    std::memcpy(bits.data() + at, p, n);
  };
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> angle(-7, 7), axis(-1.2f, 1.2f);
  for (int i = 0; i < 2000; ++i) {
    const Vector hpb{angle(rng), angle(rng), angle(rng)};
    const Matrix m = hpb_to_matrix(hpb);
    const Vector back = matrix_to_hpb(m);
    // An axis with a denormal part: flush-to-zero or denormals-are-zero
    // would change the heading.
    const Vector v1{axis(rng), axis(rng), axis(rng)};
    const Vector v3{1e-40f * float(i % 7 - 3), axis(rng), axis(rng)};
    const Vector tiny = hpb_from_axes(v1, v1, v3);
    const std::int32_t frame = frame_of_time(FrameTime{0.1f * float(i % 50), 1.0f}, 10.0f);
    keep(&m, sizeof m);
    keep(&back, sizeof back);
    keep(&tiny, sizeof tiny);
    keep(&frame, sizeof frame);
  }
  return bits;
}

TEST(ModuleEnvironment, InsideItIsTheModulesAndTheCallerGetsItsOwnBackExactly) {
  fp::install(fp::windows_default);
  std::vector<std::uint32_t> reference;
  in_module_environment([&] { reference = conversions(); });

  for (const fp::Environment& e : fp::others) {
    SCOPED_TRACE(e.name);
    // The caller's own flags: x87 precision (PE) from rounding pi to a
    // float, and MXCSR's underflow flag, which the module's work would not
    // raise.
    fp::install(e);
    float pi;
    asm volatile("fldpi\n\tfstps %0" : "=m"(pi) : : "memory");
    const std::uint32_t caller_mxcsr = e.mxcsr | 0x10;
    asm volatile("ldmxcsr %0" : : "m"(caller_mxcsr) : "memory");
    const std::uint16_t caller_status = x87_status();

    std::uint16_t inside_x87 = 0;
    std::uint32_t inside_mxcsr = 0;
    std::vector<std::uint32_t> got;
    in_module_environment([&] {
      inside_x87 = fp::x87_control();
      inside_mxcsr = fp::mxcsr();
      got = conversions();
    });
    const std::uint16_t after_x87 = fp::x87_control();
    const std::uint16_t after_status = x87_status();
    const std::uint32_t after_mxcsr = fp::mxcsr();
    fp::install(fp::windows_default);

    EXPECT_EQ(fp::hex(inside_x87), fp::hex(MODULE_X87_CONTROL));
    EXPECT_EQ(fp::hex(inside_mxcsr), fp::hex(MODULE_MXCSR));
    EXPECT_EQ(fp::hex(after_x87), fp::hex(e.x87));
    EXPECT_EQ(fp::hex(after_status), fp::hex(caller_status));
    EXPECT_EQ(fp::hex(after_mxcsr), fp::hex(caller_mxcsr));
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size() && i < reference.size(); ++i) {
      differ += got[i] != reference[i];
    }
    EXPECT_EQ(got.size(), reference.size());
    EXPECT_EQ(differ, 0u) << "of " << reference.size() << " words";
  }
}

}  // namespace

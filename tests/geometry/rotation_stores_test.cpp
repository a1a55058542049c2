// hpb_to_matrix rounds each value it must by a store of its own and keeps
// the rest in the x87 unit's registers. Here it meets the formulation that
// stored every variable, bit for bit, in the module's environment, over
// random angles, random bit patterns (huge, tiny, denormal, infinite, NaN
// with payloads and signs) and angles next to the multiples of pi/2 where a
// cosine is tiny.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "c4d_fpu.h"
#include "c4d_tools.h"
#include "stored_rotation.h"

namespace {

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// The angle triples of every kind, the same on every build.
std::vector<Vector> angle_triples() {
  std::mt19937_64 engine(22);
  const auto uniform = [&](double lo, double hi) {
    return float(lo + (hi - lo) * double(engine() >> 11) * 0x1p-53);
  };
  const auto any_bits = [&] { return from_bits(std::uint32_t(engine() >> 32)); };
  std::vector<Vector> out;
  for (int i = 0; i < 300000; ++i) out.push_back({uniform(-7, 7), uniform(-7, 7), uniform(-7, 7)});
  for (int i = 0; i < 300000; ++i) out.push_back({any_bits(), any_bits(), any_bits()});
  // Next to k pi/2, a few units in the last place either side.
  for (int i = 0; i < 100000; ++i) {
    Vector v;
    for (float* a : {&v.x, &v.y, &v.z}) {
      const float near = float(double(int(engine() % 41) - 20) * (3.141592653589793 / 2));
      *a = from_bits(std::bit_cast<std::uint32_t>(near) + std::uint32_t(engine() % 9) - 4u);
    }
    out.push_back(v);
  }
  const float specials[] = {0.0f,
                            -0.0f,
                            from_bits(0x00000001u),
                            from_bits(0x80000001u),
                            std::numeric_limits<float>::min(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            from_bits(0x7FC00000u),
                            from_bits(0xFFC00000u),
                            from_bits(0x7FC12345u),
                            from_bits(0xFFE54321u),
                            1e-20f,
                            1e20f};
  for (float h : specials)
    for (float p : specials)
      for (float b : specials) out.push_back({h, p, b});
  return out;
}

std::string hex(float x) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(std::bit_cast<std::uint32_t>(x)));
  return text;
}

TEST(HpbToMatrix, SameBitsAsTheFormulationThatStoredEveryVariable) {
  const std::vector<Vector> triples = angle_triples();
  std::vector<Matrix> got(triples.size()), want(triples.size());
  in_module_environment([&] {
    for (std::size_t i = 0; i < triples.size(); ++i) {
      got[i] = hpb_to_matrix(triples[i]);
      want[i] = stored_hpb_to_matrix(triples[i]);
    }
  });
  int differ = 0;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(Matrix)) == 0) continue;
    if (++differ <= 5)
      ADD_FAILURE() << "angles " << hex(triples[i].x) << " " << hex(triples[i].y) << " "
                    << hex(triples[i].z) << " give other bits";
  }
  EXPECT_EQ(differ, 0) << "of " << triples.size();
}

}  // namespace

// Writes the bits of many conversions, computed by the module's code in the
// module's floating-point environment, so that two builds (Linux and Wine,
// or two compilers) can be compared bit for bit:
//
//   geometry_bits FILE [COUNT]
//
// Each of COUNT rounds (default 70000) converts random angles to a matrix
// and back, a random matrix and one with a nearly vertical z axis to
// angles, and two times to frames: 23 words a round, in one fixed order.
// scripts/compare_geometry_bits.sh runs the Linux and the Windows build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "c4d_fpu.h"
#include "c4d_tools.h"

namespace {

// The generator's output is fixed by the standard; the floats are made
// from it by hand, since the distributions are not.
class Sampler {
 public:
  float in(double lo, double hi) { return float(lo + (hi - lo) * double(rng_() >> 11) * 0x1p-53); }
  std::uint32_t below(std::uint32_t n) { return std::uint32_t(rng_() % n); }

 private:
  std::mt19937_64 rng_{7};
};

void keep(std::vector<std::uint32_t>& out, const void* p, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + size / 4);
  std::memcpy(out.data() + at, p, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: geometry_bits FILE [COUNT]\n");
    return 2;
  }
  const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 70000;
  if (count <= 0 || count > 10000000) {
    std::fprintf(stderr, "geometry_bits: COUNT must be 1 to 10000000\n");
    return 2;
  }
  std::vector<std::uint32_t> out;
  in_module_environment([&] {
    Sampler s;
    for (long i = 0; i < count; ++i) {
      const Vector angles{s.in(-7, 7), s.in(-7, 7), s.in(-7, 7)};
      const Matrix m = hpb_to_matrix(angles);
      const Vector back = matrix_to_hpb(m);
      Matrix r{{0, 0, 0},
               {s.in(-1.2, 1.2), s.in(-1.2, 1.2), s.in(-1.2, 1.2)},
               {0, 0, 0},
               {s.in(-1.2, 1.2), s.in(-1.2, 1.2), s.in(-1.2, 1.2)}};
      const Vector of_random = matrix_to_hpb(r);
      r.v3.x = s.in(-1e-4, 1e-4);
      r.v3.z = s.in(-1e-4, 1e-4);
      const Vector of_near_pole = matrix_to_hpb(r);
      const std::int32_t frames[2] = {
          frame_of_time(FrameTime{s.in(-700, 700), float(1 + s.below(4))}, float(s.below(121))),
          frame_of_time(FrameTime{float(i) / float(1 + s.below(200)), 1.0f},
                        float(1 + s.below(120)))};
      keep(out, &m, sizeof m);
      keep(out, &back, sizeof back);
      keep(out, &of_random, sizeof of_random);
      keep(out, &of_near_pole, sizeof of_near_pole);
      keep(out, frames, sizeof frames);
    }
  });
  std::FILE* f = std::fopen(argv[1], "wb");
  bool written = f && std::fwrite(out.data(), 4, out.size(), f) == out.size();
  if (f && std::fclose(f) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "geometry_bits: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%zu words\n", out.size());
  return 0;
}

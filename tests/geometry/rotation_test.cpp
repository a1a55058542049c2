// Exact results of the rotation conversions: the documented examples, and a
// table of bit patterns that tells the right rounding points from wrong ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "c4d_tools.h"

namespace {

constexpr float half_pi_f32 = std::bit_cast<float>(0x3FC90FDBu);
constexpr float two_pi_f32 = std::bit_cast<float>(0x40C90FDBu);  // 6.2831854820251465
constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

Matrix axes(Vector v1, Vector v2, Vector v3) { return {{0, 0, 0}, v1, v2, v3}; }

// Equal values; a zero's sign is left to the formulas (the identity gives -0
// in places), and NaN never equals.
void expect_equal(const Vector& got, const Vector& want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.z, want.z);
}

void expect_same_bits(const Vector& got, const Vector& want) {
  EXPECT_EQ(bits(got.x), bits(want.x)) << got.x << " vs " << want.x;
  EXPECT_EQ(bits(got.y), bits(want.y)) << got.y << " vs " << want.y;
  EXPECT_EQ(bits(got.z), bits(want.z)) << got.z << " vs " << want.z;
}

struct MatrixCase {
  std::uint32_t hpb[3];
  std::uint32_t axes[9];
};
struct HpbCase {
  std::uint32_t v1[3];
  std::uint32_t v3[3];
  std::uint32_t hpb[3];
};
#include "rounding_cases.inc"

Vector vector_of(const std::uint32_t* b) {
  return {std::bit_cast<float>(b[0]), std::bit_cast<float>(b[1]), std::bit_cast<float>(b[2])};
}

TEST(HpbToMatrix, RoundsExactlyWhereTheFormulasSay) {
  for (const MatrixCase& c : MATRIX_CASES) {
    SCOPED_TRACE(::testing::Message()
                 << "angles " << std::hex << c.hpb[0] << " " << c.hpb[1] << " " << c.hpb[2]);
    const Matrix m = hpb_to_matrix(vector_of(c.hpb));
    expect_same_bits(m.off, {0, 0, 0});
    expect_same_bits(m.v1, vector_of(c.axes));
    expect_same_bits(m.v2, vector_of(c.axes + 3));
    expect_same_bits(m.v3, vector_of(c.axes + 6));
  }
}

TEST(HpbToMatrix, ZeroAndQuarterTurnHeading) {
  const Matrix identity = hpb_to_matrix({0, 0, 0});
  expect_same_bits(identity.off, {0, 0, 0});
  expect_equal(identity.v1, {1, 0, 0});
  expect_equal(identity.v2, {0, 1, 0});
  expect_equal(identity.v3, {0, 0, 1});

  const Matrix quarter = hpb_to_matrix({half_pi_f32, 0, 0});
  const float eps = std::numeric_limits<float>::epsilon();
  EXPECT_NEAR(quarter.v1.x, 0, eps);
  EXPECT_EQ(quarter.v1.y, 0);
  EXPECT_EQ(quarter.v1.z, 1);
  EXPECT_EQ(quarter.v3.x, -1);
  EXPECT_EQ(quarter.v3.y, 0);
  EXPECT_NEAR(quarter.v3.z, 0, eps);
  expect_equal(quarter.v2, {0, 1, 0});
}

TEST(MatrixToHpb, RoundsExactlyWhereTheFormulasSay) {
  for (const HpbCase& c : HPB_CASES) {
    SCOPED_TRACE(::testing::Message()
                 << "v1 " << std::hex << c.v1[0] << " " << c.v1[1] << " " << c.v1[2] << ", v3 "
                 << c.v3[0] << " " << c.v3[1] << " " << c.v3[2]);
    const Vector got = matrix_to_hpb(axes(vector_of(c.v1), {0, 1, 0}, vector_of(c.v3)));
    expect_same_bits(got, vector_of(c.hpb));
  }
}

struct HpbExample {
  const char* what;
  Matrix m;
  Vector want;
};

TEST(MatrixToHpb, DocumentedExamples) {
  const float tiny = 5e-6f;  // v3's horizontal length below the pole threshold
  const HpbExample examples[] = {
      {"identity", axes({1, 0, 0}, {0, 1, 0}, {0, 0, 1}), {0, 0, 0}},
      {"identity scaled up", axes({3, 0, 0}, {0, 3, 0}, {0, 0, 3}), {0, 0, 0}},
      {"identity scaled to 2e-5", axes({2e-5f, 0, 0}, {0, 2e-5f, 0}, {0, 0, 2e-5f}), {0, 0, 0}},
      // The threshold applies to v3 as it is, not normalised: a pole.
      {"identity scaled below the threshold",
       axes({tiny, 0, 0}, {0, tiny, 0}, {0, 0, tiny}),
       {0, -half_pi_f32, 0}},
      {"straight up", axes({1, 0, 0}, {0, 0, -1}, {0, 1, 0}), {0, half_pi_f32, 0}},
      {"straight down", axes({1, 0, 0}, {0, 0, 1}, {0, -1, 0}), {0, -half_pi_f32, 0}},
      {"all zero", axes({0, 0, 0}, {0, 0, 0}, {0, 0, 0}), {0, -half_pi_f32, half_pi_f32}},
      {"zero v1, regular v3", axes({0, 0, 0}, {0, 1, 0}, {0, 0, 1}), {0, 0, half_pi_f32}},
      // A heading just below 0 wraps and rounds up to the 32-bit two pi.
      {"heading -1e-8", hpb_to_matrix({-1e-8f, 0, 0}), {two_pi_f32, 0, 0}},
  };
  for (const HpbExample& e : examples) {
    SCOPED_TRACE(e.what);
    expect_equal(matrix_to_hpb(e.m), e.want);
  }
  EXPECT_EQ(bits(matrix_to_hpb(hpb_to_matrix({-1e-8f, 0, 0})).x), 0x40C90FDBu);
}

// The ends of the arccosine take the 32-bit pi (0 at the other end), and the
// bank of a positive v1.y is two pi minus that; the pole threshold applies to
// the 32-bit length of v3. A heading of -asin(0) keeps its negative zero.
TEST(MatrixToHpb, ClampedEndsAndThresholdToTheBit) {
  const float threshold_f32 = 1e-5f;  // just below the 64-bit 1e-5: a pole
  const float above = std::nextafter(threshold_f32, 1.0f);
  const HpbExample examples[] = {
      {"bank pi",
       axes({-1, 0, 0}, {0, 1, 0}, {0, 0, 1}),
       {-0.0f, 0, std::bit_cast<float>(0x40490FDBu)}},
      {"bank two pi minus pi",
       axes({-1, 1e-4f, 0}, {0, 1, 0}, {0, 0, 1}),
       {-0.0f, 0, std::bit_cast<float>(0x40490FDAu)}},
      {"bank two pi", axes({1, 1e-4f, 0}, {0, 1, 0}, {0, 0, 1}), {-0.0f, 0, two_pi_f32}},
      {"pole, bank two pi minus pi",
       axes({-1, 0, -1e-4f}, {0, 0, -1}, {0, 1, 0}),
       {0, half_pi_f32, std::bit_cast<float>(0x40490FDAu)}},
      // v3.z = 0 counts as behind: pi plus the clamped arcsine, rounded.
      {"heading a quarter turn",
       axes({0, 0, 1}, {0, 1, 0}, {-1, 0, 0}),
       {std::bit_cast<float>(0x3FC90FDAu), 0, 0}},
      {"heading three quarter turns",
       axes({0, 0, -1}, {0, 1, 0}, {1, 0, 0}),
       {std::bit_cast<float>(0x4096CBE4u), 0, 0}},
      {"v3 just at the threshold",
       axes({1, 0, 0}, {0, 1, 0}, {0, 0, threshold_f32}),
       {0, -half_pi_f32, 0}},
      {"v3 just above the threshold", axes({1, 0, 0}, {0, 1, 0}, {0, 0, above}), {-0.0f, 0, 0}},
  };
  for (const HpbExample& e : examples) {
    SCOPED_TRACE(e.what);
    const Vector got = matrix_to_hpb(e.m);
    expect_equal(got, e.want);
    EXPECT_EQ(bits(got.x), bits(e.want.x));
    EXPECT_EQ(bits(got.z), bits(e.want.z));
  }
}

TEST(MatrixToHpb, IgnoresOffsetAndSecondAxis) {
  const Matrix base = hpb_to_matrix({0.4f, -0.3f, 2.0f});
  const Vector want = matrix_to_hpb(base);
  Matrix changed = base;
  changed.off = {100, -7, 3};
  changed.v2 = {quiet_nan, infinity, -5};
  expect_same_bits(matrix_to_hpb(changed), want);
  expect_same_bits(hpb_from_axes(base.v1, {1e30f, 0, quiet_nan}, base.v3), want);
}

TEST(MatrixToHpb, HeadingAndBankOutsideOneTurnComeBackWrapped) {
  const Vector got = matrix_to_hpb(hpb_to_matrix({-0.5f, 0.2f, 8.0f}));
  EXPECT_NEAR(got.x, 6.283185307179586 - 0.5, 1e-6);
  EXPECT_NEAR(got.y, 0.2, 1e-6);
  EXPECT_NEAR(got.z, 8.0 - 6.283185307179586, 1e-6);
}

// Non-finite components: every comparison with NaN is false, so the steps fall
// through the same way on every build, and nothing reaches an integer.
TEST(MatrixToHpb, NonFiniteComponentsGiveADefinedResult) {
  const Vector all_nan =
      matrix_to_hpb(axes({quiet_nan, quiet_nan, quiet_nan}, {quiet_nan, quiet_nan, quiet_nan},
                         {quiet_nan, quiet_nan, quiet_nan}));
  EXPECT_EQ(all_nan.x, 0);
  EXPECT_EQ(all_nan.y, -half_pi_f32);
  EXPECT_TRUE(std::isnan(all_nan.z));

  // A NaN horizontal length fails the threshold test: a pole.
  expect_equal(matrix_to_hpb(axes({1, 0, 0}, {0, 1, 0}, {quiet_nan, 1, 0})), {0, half_pi_f32, 0});

  // An infinite vertical v3 has no horizontal part: an ordinary pole.
  expect_equal(matrix_to_hpb(axes({1, 0, 0}, {0, 1, 0}, {0, infinity, 0})), {0, half_pi_f32, 0});

  // An infinite horizontal part leaves heading and bank undetermined, pitch 0.
  const Vector inf_x = matrix_to_hpb(axes({1, 0, 0}, {0, 1, 0}, {infinity, 0, 1}));
  EXPECT_TRUE(std::isnan(inf_x.x));
  EXPECT_EQ(inf_x.y, 0);
  EXPECT_TRUE(std::isnan(inf_x.z));

  // A finite v1 with a NaN in y only: bank from x and z, the y test false.
  const Vector nan_y = matrix_to_hpb(axes({0, quiet_nan, 1}, {0, 1, 0}, {0, 0, 1}));
  EXPECT_EQ(nan_y.x, 0);
  EXPECT_TRUE(std::isnan(nan_y.z));  // the length of v1 is NaN
}

TEST(HpbToMatrix, NonFiniteAnglesGiveNaNAxes) {
  const Matrix m = hpb_to_matrix({infinity, 0, 0});
  EXPECT_TRUE(std::isnan(m.v1.x));
  EXPECT_TRUE(std::isnan(m.v3.z));
  EXPECT_EQ(m.v1.y, 0);  // heading reaches neither v1.y nor v2.y
  EXPECT_EQ(m.v2.y, 1);
  EXPECT_TRUE(std::isnan(m.v2.x));
}

}  // namespace

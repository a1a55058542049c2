// The table's and the records' numbers and text cells, written without
// printf or temporaries, against what printf and the plain definitions give.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "output/number_format.h"
#include "output/safe_text.h"

namespace {

std::string printf_fixed(double value, int decimals) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string fixed(double value, int decimals) {
  std::string out = "prefix ";
  tool::append_fixed(out, value, decimals);
  return out.substr(7);
}

double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Ties of the last decimal (exact in binary: printf rounds them to even),
// values beside a tie, zeros of both signs, subnormals, the ends of the
// integer path (2^53) and of the types, values that are not finite.
const double edges[] = {
    0.0,
    -0.0,
    0.5,
    1.5,
    2.5,
    -2.5,
    0.125,
    0.375,
    -0.625,
    0.0625,
    0.0005,
    -0.0005,
    0.00049,
    0.0015,
    0.0025,
    1.0005,
    2.675,
    0.1,
    0.7,
    359.995,
    99999.9995,
    123456.789,
    1e7,
    16777217.0,
    4503599627370495.5,
    4503599627370496.5,
    9007199254740991.0,
    9007199254740992.0,
    9007199254740994.0,
    1e22,
    1e23,
    FLT_MAX,
    -FLT_MAX,
    DBL_MAX,
    -DBL_MAX,
    1e-300,
    DBL_MIN,
    DBL_MIN / 2,
    4.9e-324,
    -4.9e-324,
    FLT_MIN,
    inf,
    -inf,
    nan,
    -nan,
    from_bits(0x7FF0000000000001),
    from_bits(0xFFF8000000000123),
};

TEST(NumberFormat, FixedIsPrintfsTextOnEdgeValues) {
  for (const double v : edges) {
    for (const int decimals : {0, 1, 2, 3, 4, 6, 17, 60, 100, 120}) {
      EXPECT_EQ(fixed(v, decimals), printf_fixed(v, decimals)) << "%." << decimals << "f";
    }
  }
}

// Seeded: any bit pattern (every exponent, NaNs with payloads), floats
// widened as the table's positions are, and values around the ties of the
// table's decimals.
TEST(NumberFormat, FixedIsPrintfsTextOnASweep) {
  std::mt19937_64 random(20261225);
  int differing = 0;
  for (int i = 0; i < 60000 && differing < 10; ++i) {
    double v;
    switch (i % 3) {
      case 0:
        v = from_bits(random());
        break;
      case 1: {
        const auto bits = static_cast<std::uint32_t>(random());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        v = f;
        break;
      }
      default:
        // Near the ties of three decimals: within the doubles' rounding of
        // them, and a little further.
        v = (static_cast<double>(random() % 2000001) - 1000000.0) / 2000.0 +
            std::ldexp(static_cast<double>(random() % 5) - 2.0, i % 2 ? -40 : -31);
    }
    const int decimals = static_cast<int>(random() % 5);
    if (fixed(v, decimals) != printf_fixed(v, decimals)) {
      ++differing;
      ADD_FAILURE() << std::hexfloat << v << " %." << decimals << "f: " << fixed(v, decimals)
                    << " against " << printf_fixed(v, decimals);
    }
  }
}

// Rounded numbers never show a negative zero; else they are printf's.
TEST(NumberFormat, RoundedDropsTheSignOfZeroOnly) {
  for (const double v : edges) {
    for (const int decimals : {0, 2, 3, 20}) {
      const double shown = std::fabs(v) < 0.5 * std::pow(10.0, -decimals) ? 0.0 : v;
      EXPECT_EQ(tool::rounded_text(v, decimals), printf_fixed(shown, decimals)) << v;
    }
  }
  // Into a buffer: the same text, or null when it does not fit.
  for (const double v : edges) {
    char buffer[512];
    const char* end = tool::write_rounded(buffer, buffer + sizeof buffer, v, 3);
    ASSERT_NE(end, nullptr) << v;
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), end), tool::rounded_text(v, 3));
  }
  char small[8];
  EXPECT_EQ(tool::write_rounded(small, small + sizeof small, 123456.789, 3), nullptr);
  EXPECT_EQ(tool::write_rounded(small, small + sizeof small, -FLT_MAX, 3), nullptr);
  EXPECT_EQ(tool::write_rounded(small, small + sizeof small, nan, 3), small + 3);
  EXPECT_EQ(tool::rounded_text(-0.0004, 3), "0.000");
  EXPECT_EQ(tool::rounded_text(-0.0006, 3), "-0.001");
  EXPECT_EQ(tool::rounded_text(-0.0, 2), "0.00");
}

TEST(NumberFormat, ShortestReadsBack) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.1, "0.1"},   {-0.0, "-0"}, {1e22, "1e+22"}, {inf, "inf"},
               {-inf, "-inf"}, {nan, "nan"}, {-nan, "nan"}};
  for (const auto& c : cases) {
    std::string out;
    tool::append_shortest(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  tool::append_shortest(out, 0.1f);
  EXPECT_EQ(out, "0.1");  // the float's shortest, not the double's 0.10000000149011612
}

// The cells' escapes, on text that takes the plain path and text that
// does not; appending keeps what the string held.
TEST(SafeText, PrintableEscapesControlsAndBytesThatAreNotUtf8) {
  const struct {
    const char* text;
    const char* shown;
    bool plain;
  } cases[] = {
      {"box 1", "box 1", true},
      {"", "", true},
      {"~ !", "~ !", true},
      {"a\tb", "a\\x09b", false},
      {"line\nend", "line\\x0Aend", false},
      {"esc\x1b[2J", "esc\\x1B[2J", false},
      {"del\x7f", "del\\x7F", false},
      {"c1\xc2\x85", "c1\\u0085", false},
      {"W\xc3\xbcrfel", "W\xc3\xbcrfel", false},
      {"bad\xff\xfe", "bad\\xFF\\xFE", false},
      {"cut\xe2\x82", "cut\\xE2\\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::printable(c.text), c.shown) << c.text;
    EXPECT_EQ(tool::plain_ascii(c.text), c.plain) << c.text;
    std::string out = "head ";
    tool::append_printable(out, c.text);
    EXPECT_EQ(out, std::string("head ") + c.shown);
  }
}

}  // namespace

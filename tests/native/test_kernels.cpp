// Unit tests of the exported scalar kernels. Results are compared bit for
// bit: the kernels are defined one rounding at a time, and the sign of a
// zero is part of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "vorn.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

::testing::AssertionResult SameBits(double got, double want) {
  if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << std::hexfloat << "got " << got << ", want " << want;
}

struct Case1 {
  double x, want;
};
struct Case2 {
  double a, b, want;
};
struct Case3 {
  double a, b, c, want;
};

}  // namespace

TEST(Sgn, SignsAndZeros) {
  const Case1 cases[] = {
      {1.0, 1.0},       {-1.0, -1.0},   {2.5e300, 1.0},
      {-1e-300, -1.0},  {4.9e-324, 1.0}, {-4.9e-324, -1.0},
      {kInf, 1.0},      {-kInf, -1.0},
      // Both zeros and NaN (of either sign bit) give +0.0.
      {0.0, 0.0},       {-0.0, 0.0},    {kNaN, 0.0},
      {-kNaN, 0.0},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(SameBits(Sgn(c.x), c.want)) << std::hexfloat << "x=" << c.x;
  }
  EXPECT_FALSE(std::signbit(Sgn(-0.0)));
  EXPECT_FALSE(std::signbit(Sgn(-kNaN)));
}

TEST(SFunc, StrictThresholdAndSigns) {
  const Case2 cases[] = {
      {3.0, 1.0, 2.0},
      {-3.0, 1.0, -2.0},
      // |z| == t is not past the threshold.
      {3.0, 3.0, 0.0},
      {-3.0, 3.0, 0.0},
      // Inside the threshold the result is +0.0 on both sides.
      {0.5, 1.0, 0.0},
      {-0.5, 1.0, 0.0},
      {0.0, 1.0, 0.0},
      {-0.0, 1.0, 0.0},
      // A negative t moves z away from zero; a zero z still gives +0.0.
      {2.0, -1.0, 3.0},
      {-2.0, -1.0, -3.0},
      {0.0, -1.0, 0.0},
      {-0.0, -1.0, 0.0},
      // NaN in either argument fails both tests.
      {kNaN, 1.0, 0.0},
      {1.0, kNaN, 0.0},
      {-1.0, kNaN, 0.0},
      // One rounding: 0.3 - 0.1 in double.
      {0.3, 0.1, 0x1.9999999999999p-3},
      {-0.3, 0.1, -0x1.9999999999999p-3},
      {kInf, 1.0, kInf},
      {-kInf, 1.0, -kInf},
      // With |z| == t == inf, z - t would be NaN: the strict test keeps
      // the subtraction from running at all.
      {kInf, kInf, 0.0},
      {-kInf, kInf, 0.0},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(SameBits(S_func(c.a, c.b), c.want))
        << std::hexfloat << "z=" << c.a << " t=" << c.b;
  }
}

TEST(SolveEq, ShrinkPushAndZeroTies) {
  const Case3 cases[] = {
      // C > 0 soft-thresholds -B/(2A) by C/(2A).
      {1.0, -4.0, 2.0, 1.0},
      {1.0, 4.0, 2.0, -1.0},
      {1.0, -4.0, 8.0, 0.0},
      {1.0, 4.0, 8.0, 0.0},
      // A negative A gives a negative d, hence a negative threshold.
      {-1.0, -4.0, 2.0, -3.0},
      // C <= 0 pushes the minimiser outwards on the side of -B.
      {1.0, -4.0, 0.0, 2.0},
      {1.0, -4.0, -0.0, 2.0},
      {1.0, -4.0, -2.0, 3.0},
      {1.0, 4.0, -2.0, -3.0},
      // B == 0: Sgn gives +0.0, then (-2*+0)/2 + (-0)/2 = -0 + -0 and
      // (-2*+0)/2 + (+0)/2 = -0 + +0.
      {1.0, 0.0, -2.0, -0.0},
      {1.0, -0.0, -2.0, 0.0},
      {1.0, 0.0, 0.0, 0.0},
      // A NaN C gives +0.0 whatever A and B are.
      {1.0, -4.0, kNaN, 0.0},
      {kNaN, kNaN, kNaN, 0.0},
      // Two quotients rounded apart, then added: -1/3 + -4/3 is not -5/3.
      {1.5, 4.0, -1.0, -0x1.aaaaaaaaaaaaap+0},
      // (-B)/d and C/d rounded apart, then subtracted.
      {3.0, 1.0, 0.5, -0x1.5555555555555p-4},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(SameBits(Solve_eq(c.a, c.b, c.c), c.want))
        << std::hexfloat << "A=" << c.a << " B=" << c.b << " C=" << c.c;
  }
  // A zero A divides by zero; the IEEE result is returned as is.
  EXPECT_TRUE(std::isnan(Solve_eq(0.0, 0.0, -1.0)));
  EXPECT_TRUE(SameBits(Solve_eq(0.0, -1.0, -1.0), kInf));
}

TEST(Norm2, SumsSquaredDifferencesInOrder) {
  // n <= 0 reads nothing and returns +0.0.
  EXPECT_TRUE(SameBits(Norm2(nullptr, nullptr, 0), 0.0));
  EXPECT_TRUE(SameBits(Norm2(nullptr, nullptr, -3), 0.0));

  struct Case {
    std::vector<double> a, b;
    double want;
  };
  const double s = 0x1p-27;  // s * s is a quarter of an ulp of 1
  const std::vector<Case> cases = {
      {{1.0, 2.0}, {0.0, 0.0}, 5.0},
      {{-0.0, 0.0}, {0.0, -0.0}, 0.0},
      // The difference is taken before squaring.
      {{1e8 + 1.0, -3e8}, {1e8, -3e8 + 2.0}, 5.0},
      // Left to right from 1.0 every small term is lost; summed in any
      // other order they would add up to at least one ulp.
      {{1.0, s, s, s, s, s, s, s}, std::vector<double>(8, 0.0), 1.0},
      // fl(fl(0.09) + fl(0.01)), not 0.09 + 0.1 * 0.1 rounded once. The
      // zero padding moves the last term to where a vectorised loop keeps
      // its scalar remainder.
      {{0.3, 0.1}, {0.0, 0.0}, 0x1.999999999999ap-4},
      {{0.3, 0.0, 0.1}, {0.0, 0.0, 0.0}, 0x1.999999999999ap-4},
      {{0.3, 0.0, 0.0, 0.0, 0.1}, std::vector<double>(5, 0.0),
       0x1.999999999999ap-4},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(SameBits(Norm2(c.a.data(), c.b.data(),
                               static_cast<int>(c.a.size())),
                         c.want));
  }
  const double a[] = {1.0, kNaN}, b[] = {0.0, 0.0};
  EXPECT_TRUE(std::isnan(Norm2(a, b, 2)));
  EXPECT_TRUE(SameBits(Norm2(a, b, 1), 1.0));  // stops at n
}

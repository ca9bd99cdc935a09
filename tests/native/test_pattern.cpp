// Unit tests of the pattern step of the fits (src/fits/pattern.h) at the
// edges the R tests do not reach: no markers, one marker (no pair weights
// at all), and a chain whose two ends are one run, solved by hand.
#include <gtest/gtest.h>

#include "pattern.h"

namespace {

using vorn_fits::pattern_step;

TEST(Pattern, NoMarkers) {
  EXPECT_EQ(pattern_step(0, nullptr, nullptr, nullptr, nullptr, 0.1, 1.0, 3.0,
                         nullptr, nullptr),
            0.0);
}

TEST(Pattern, OneMarkerStopsAtTheEdgeOfTheInnerRegion) {
  const double y[1] = {0.5}, w[1] = {2.0}, a[1] = {1.0};
  double out[1] = {-7};
  // inner: (2 - 1/3) m = 1 - 0.1 gives m = 0.54, beyond gamma lambda1 = 0.3
  const double inner[1] = {0.2};
  const double t = pattern_step(1, y, w, a, nullptr, 0.1, 1.0, 3.0, inner, out);
  EXPECT_DOUBLE_EQ(t, 0.1 / 0.34);
  EXPECT_DOUBLE_EQ(out[0], 3.0 * 0.1);
  // outer: 2 m = 1, the minimiser itself
  const double outer[1] = {0.5};
  EXPECT_EQ(pattern_step(1, y, w, a, nullptr, 0.1, 1.0, 3.0, outer, out), 1.0);
  EXPECT_EQ(out[0], 0.5);
}

TEST(Pattern, TwoUnpenalisedMarkersOfOppositeSign) {
  // [2 -1; -1 2] m = [1; 1]: magnitudes 1 and 1, signs kept
  const double y[2] = {1.0, -1.0}, w[2] = {1.0, 1.0}, a[2] = {0.0, 0.0};
  const double b[1] = {1.0};
  const double beta[2] = {0.5, -0.25};
  double out[2] = {0, 0};
  EXPECT_EQ(pattern_step(2, y, w, a, b, 0.1, 1.0, 3.0, beta, out), 1.0);
  EXPECT_DOUBLE_EQ(out[0], 1.0);
  EXPECT_DOUBLE_EQ(out[1], -1.0);
}

}  // namespace

// Unit tests of the screening helpers of the fits (src/fits/screen.h) at the
// edges the R tests do not reach: no markers, one marker, lists longer
// than their room, and the ends of the chain.
#include <gtest/gtest.h>

#include <vector>

#include "screen.h"

namespace {

using vorn_fits::strong_set;
using vorn_fits::subset_problem;
using vorn_fits::violators;

TEST(Screen, NoMarkersAndOneMarker) {
  int out[1] = {-7};
  EXPECT_EQ(strong_set(0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0.1,
                       0.1, 1.0, 1, out),
            0);
  EXPECT_EQ(violators(0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0.1,
                      1.0, 1, out),
            0);
  EXPECT_EQ(out[0], -7);
  // one marker has no pairs: b is never read
  const double lin[1] = {-0.5};
  const double a[1] = {1.0};
  EXPECT_EQ(strong_set(1, lin, a, nullptr, 0, nullptr, nullptr, 0.4, 0.4, 1.0,
                       1, out),
            1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(
      violators(1, lin, a, nullptr, 0, nullptr, nullptr, 0.6, 1.0, 1, out), 0);
  const double y[1] = {0.25};
  const double w[1] = {2.0};
  const int keep[1] = {0};
  double yo = 0, wo = 0, ao = 0, bo = -1, beta = -1;
  subset_problem(1, y, w, lin, a, nullptr, 1, keep, 0, nullptr, nullptr, 1.0,
                 &yo, &wo, &ao, &bo, &beta);
  EXPECT_EQ(yo, 0.25);
  EXPECT_EQ(wo, 2.0);
  EXPECT_EQ(beta, 0.0);
  EXPECT_EQ(bo, -1.0);  // no pair among one marker: nothing written
}

TEST(Screen, CountsPastTheRoomAndWritesOnlyIt) {
  const int q = 10;
  std::vector<double> lin(q, 1.0), a(q, 1.0), b(q - 1, 1.0);
  std::vector<int> out(q + 1, -1);
  EXPECT_EQ(violators(q, lin.data(), a.data(), b.data(), 0, nullptr, nullptr,
                      0.5, 1.0, 3, out.data()),
            q);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[3], -1);
  EXPECT_EQ(strong_set(q, lin.data(), a.data(), b.data(), 0, nullptr, nullptr,
                       0.5, 0.5, 1.0, 4, out.data()),
            q);
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(out[4], -1);
}

TEST(Screen, EndsOfTheChainAndHeldNeighbours) {
  // markers 0 and 4 at the ends carry slopes; the pull reaches 1 and 3
  const int q = 5;
  const double lin[q] = {0, 0.3, 0, 0.3, 0};
  const double a[q] = {1, 1, 1, 1, 1};
  const double b[q - 1] = {1, 0.5, 0.5, 2};
  const int at[2] = {0, 4};
  const double beta[2] = {-0.2, 0.1};
  int out[q];
  // zero given neighbours when 0.3 <= 0.45 - lambda2 b |beta|
  ASSERT_EQ(violators(q, lin, a, b, 2, at, beta, 0.45, 1.0, q, out), 2);
  EXPECT_EQ(out[0], 1);  // 0.45 - 1 * 0.2 < 0.3
  EXPECT_EQ(out[1], 3);  // 0.45 - 2 * 0.1 < 0.3
  EXPECT_EQ(violators(q, lin, a, b, 2, at, beta, 0.45, 0.0, q, out), 0);
  // markers 0, 1 and 4 swept: 1 has 2 held on its right, 4 has 3 on its left
  const double y[q] = {1, 2, 3, 4, 5};
  const double w[q] = {1, 1, 1, 1, 1};
  const int keep[3] = {0, 1, 4};
  double yo[3], wo[3], ao[3], bo[2], bs[3];
  subset_problem(q, y, w, lin, a, b, 3, keep, 2, at, beta, 2.0, yo, wo, ao, bo,
                 bs);
  EXPECT_EQ(wo[0], 1.0);
  EXPECT_EQ(yo[0], 1.0);
  EXPECT_EQ(wo[1], 1.0 + 2.0 * 0.5);
  EXPECT_EQ(yo[1], -0.3 / 2.0);
  EXPECT_EQ(wo[2], 1.0 + 2.0 * 2.0);
  EXPECT_EQ(bo[0], 1.0);
  EXPECT_EQ(bo[1], 0.0);
  EXPECT_EQ(bs[0], -0.2);
  EXPECT_EQ(bs[1], 0.0);
  EXPECT_EQ(bs[2], 0.1);
}

}  // namespace

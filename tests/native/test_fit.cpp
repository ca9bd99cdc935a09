// Tests of Coordinate_MCP. Expected coefficients come from hand-worked
// fixtures, from values worked out once in exact double arithmetic outside
// C++, and from a plain scalar re-implementation of the update (Reference
// below) for larger random problems. Coefficients are compared bit for bit;
// any NaN matches any NaN, since the payload is not part of the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "reference.h"
#include "vorn.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

::testing::AssertionResult SameVector(const std::vector<double> &got,
                                      const std::vector<double> &want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " vs "
                                         << want.size();
  for (size_t i = 0; i < got.size(); i++) {
    if (!same(got[i], want[i]))
      return ::testing::AssertionFailure()
             << std::hexfloat << "beta[" << i << "] = " << got[i]
             << ", want " << want[i];
  }
  return ::testing::AssertionSuccess();
}

// All inputs of one call. p is nobs.size().
struct Problem {
  std::vector<double> y, x, w;
  std::vector<int> nobs;
  std::vector<double> a, b;  // mcp weights (p), smooth weights (p - 1)
  double lambda1 = 0.0, lambda2 = 0.0, gamma = 3.0;
  std::vector<double> beta;  // start values
  int maxit = 100;
  double eps = 1e-12;
  int iter = 0;

  int p() const { return static_cast<int>(nobs.size()); }
};

struct Result {
  std::vector<double> beta;
  int iter;
  double ret;
};

template <class T>
const T *ptr_or_null(const std::vector<T> &v) {
  return v.empty() ? nullptr : v.data();
}

Result run(const Problem &pr) {
  Result r;
  r.beta = pr.beta;
  r.iter = pr.iter;
  const double lambda[2] = {pr.lambda1, pr.lambda2};
  const int dims[2] = {pr.p(), pr.maxit};
  r.ret = Coordinate_MCP(ptr_or_null(pr.y), ptr_or_null(pr.x),
                         ptr_or_null(pr.nobs), ptr_or_null(pr.w),
                         ptr_or_null(pr.a), ptr_or_null(pr.b), lambda,
                         r.beta.empty() ? nullptr : r.beta.data(), &pr.gamma,
                         dims, &pr.eps, &r.iter);
  return r;
}

// The update of reference.h, over a whole Problem.
class Reference {
 public:
  explicit Reference(const Problem &pr)
      : pr_(pr), quad_(pr.p(), 0.0), lin_(pr.p(), 0.0) {
    reference::block_sums(pr.y.data(), pr.x.data(), pr.w.data(),
                          pr.nobs.data(), pr.p(), quad_.data(), lin_.data());
  }

  // One Gauss-Seidel sweep over beta; counts inner and outer solutions.
  void sweep(std::vector<double> &beta) {
    const int p = pr_.p();
    for (int i = 0; i < p; i++) {
      const bool in = reference::update(beta.data(), pr_.b.data(), p, i,
                                        quad_[i], lin_[i], pr_.a[i],
                                        pr_.lambda1, pr_.lambda2, pr_.gamma);
      (in ? inner : outer)++;
    }
  }

  static double change(const std::vector<double> &a,
                       const std::vector<double> &b) {
    return reference::norm2(a.data(), b.data(), static_cast<int>(a.size()));
  }

  Result fit() {
    Result r{pr_.beta, pr_.iter, 0.0};
    std::vector<double> old(pr_.p(), 0.0);
    for (;;) {
      sweep(r.beta);
      r.iter++;
      const double d = change(r.beta, old);
      old = r.beta;
      if (r.iter > pr_.maxit || !(d > pr_.eps)) return r;
    }
  }

  std::vector<double> sweeps(int k) {
    std::vector<double> beta = pr_.beta;
    for (int s = 0; s < k; s++) sweep(beta);
    return beta;
  }

  long inner = 0, outer = 0;

 private:
  const Problem &pr_;
  std::vector<double> quad_, lin_;
};

// A random problem with blocks of 0 to 6 (or max_block) observations, signals of mixed
// size (so that coordinates land at zero, inside the MCP region and past
// its edge) and all weights distinct.
Problem random_problem(unsigned seed, int p, double lambda1, double lambda2,
                       double gamma, int max_block = 6) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  std::uniform_int_distribution<int> size(0, max_block);
  const double signal[] = {0.0, 0.0, 0.15, -0.4, 1.2, -2.5};
  Problem pr;
  pr.lambda1 = lambda1;
  pr.lambda2 = lambda2;
  pr.gamma = gamma;
  for (int j = 0; j < p; j++) {
    const int nj = (j % 5 == 2) ? 0 : size(rng);
    const double s = signal[rng() % 6];
    pr.nobs.push_back(nj);
    for (int k = 0; k < nj; k++) {
      const double xv = unif(rng) * 1.7;
      pr.x.push_back(xv);
      pr.w.push_back(1.0 + 0.8 * unif(rng));
      pr.y.push_back(xv * s + 0.3 * unif(rng));
    }
    pr.a.push_back(1.0 + 0.5 * unif(rng));
    if (j > 0) pr.b.push_back(0.9 + 0.6 * unif(rng));
    pr.beta.push_back(0.0);
  }
  return pr;
}

void expect_matches_reference(const Problem &pr) {
  const Result got = run(pr);
  const Result want = Reference(pr).fit();
  EXPECT_TRUE(SameVector(got.beta, want.beta));
  EXPECT_EQ(got.iter, want.iter);
  EXPECT_TRUE(bits(got.ret) == bits(0.0));
}

// p blocks of one observation with W = X = 1, so quad = 0.5, lin = -Y.
Problem unit_blocks(const std::vector<double> &ys) {
  Problem pr;
  for (double yv : ys) {
    pr.y.push_back(yv);
    pr.x.push_back(1.0);
    pr.w.push_back(1.0);
    pr.nobs.push_back(1);
    pr.beta.push_back(0.0);
  }
  return pr;
}

}  // namespace

TEST(CoordinateMcp, MatchesReferenceOnRandomProblems) {
  struct Config {
    unsigned seed;
    int p;
    double lambda1, lambda2, gamma, eps;
    int maxit;
  };
  const Config configs[] = {
      {1, 2, 0.2, 0.5, 3.0, 1e-12, 200},
      {2, 3, 0.25, 0.3, 3.7, 1e-12, 200},
      {3, 7, 0.15, 1.1, 2.5, 0.0, 500},
      {4, 60, 0.2, 0.4, 3.0, 1e-10, 200},
      {5, 60, 0.3, 0.0, 3.0, 1e-10, 200},   // no smoothing
      {6, 60, 0.05, 2.0, 1.5, -1.0, 6},     // runs to maxit
      {7, 200, 0.2, 0.6, 3.0, 1e-14, 300},
  };
  for (const auto &c : configs) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", p " << c.p);
    Problem pr = random_problem(c.seed, c.p, c.lambda1, c.lambda2, c.gamma);
    pr.eps = c.eps;
    pr.maxit = c.maxit;
    expect_matches_reference(pr);
    // Signed start values: neighbours enter through their magnitude.
    for (int j = 0; j < pr.p(); j++) pr.beta[j] = (j % 3 - 1) * 0.7;
    pr.iter = 2;
    expect_matches_reference(pr);
  }
  // The fixtures exercise both branches of the update.
  Problem pr = random_problem(4, 60, 0.2, 0.4, 3.0);
  Reference ref(pr);
  ref.sweeps(5);
  EXPECT_GT(ref.inner, 20);
  EXPECT_GT(ref.outer, 20);
}

// Worked out in exact double arithmetic, one rounding per operation, from
// the decimal inputs below; block 1 has no observations.
TEST(CoordinateMcp, GoldenFixture) {
  Problem pr;
  pr.y = {0.8, -1.3, 2.1, 0.4, -0.6, 1.7};
  pr.x = {1.2, 0.7, -0.9, 1.1, 0.5, -1.4};
  pr.w = {1.0, 0.5, 2.0, 1.5, 0.75, 1.25};
  pr.nobs = {3, 0, 2, 1};
  pr.a = {1.0, 0.6, 1.4, 0.9};
  pr.b = {0.8, 1.3, 0.45};
  pr.lambda1 = 0.3;
  pr.lambda2 = 0.7;
  pr.gamma = 3.0;
  pr.beta = {0.0, 0.0, 0.0, 0.0};
  pr.maxit = 50;
  pr.eps = 1e-12;
  const Result r = run(pr);
  EXPECT_TRUE(SameVector(r.beta, {-0x1.3124f042cf7f8p-1, -0.0,
                                  0x1.442ec4d0085aep-4, -0x1.15c0553fdc69fp+0}));
  EXPECT_EQ(r.iter, 5);
}

// Without smoothing each coordinate is the one-dimensional MCP solution.
// Here quad = 0.5, lin = -Y, a = 1, gamma = 2, lambda1 = 1: h = 0.25,
// A1 = 0.25, u = S(2Y, 2), and past the edge |u| >= 2 the outer solve gives
// the unpenalised Y.
TEST(CoordinateMcp, OneDimensionalMcp) {
  const std::vector<double> ys = {0.75, -0.75, 1.0, 1.5, -1.5, 3.0, -3.0};
  const std::vector<double> want = {0.0, 0.0, 0.0, 1.0, -1.0, 3.0, -3.0};

  // p = 1 reads no smooth weight (nullptr here) and no second coefficient;
  // the word after beta is a sentinel that must stay untouched.
  for (size_t c = 0; c < ys.size(); c++) {
    Problem pr = unit_blocks({ys[c]});
    pr.a = {1.0};
    pr.lambda1 = 1.0;
    pr.lambda2 = 0.7;  // multiplies S = M = 0 only
    pr.gamma = 2.0;
    pr.maxit = 0;
    double beta[2] = {0.0, kNaN};
    int iter = 0;
    const double lambda[2] = {pr.lambda1, pr.lambda2};
    const int dims[2] = {1, 0};
    Coordinate_MCP(pr.y.data(), pr.x.data(), pr.nobs.data(), pr.w.data(),
                   pr.a.data(), nullptr, lambda, beta, &pr.gamma, dims,
                   &pr.eps, &iter);
    EXPECT_EQ(bits(beta[0]), bits(want[c]))
        << "Y=" << ys[c] << " beta=" << beta[0];
    EXPECT_TRUE(std::isnan(beta[1]));
    EXPECT_EQ(iter, 1);
  }

  // The same values with all coordinates side by side and lambda2 = 0.
  Problem pr = unit_blocks(ys);
  pr.a.assign(ys.size(), 1.0);
  pr.b = {0.3, 1.7, 0.9, 2.2, 0.4, 1.1};
  pr.lambda1 = 1.0;
  pr.lambda2 = 0.0;
  pr.gamma = 2.0;
  pr.beta = {5.0, -4.0, 3.0, -2.0, 1.0, 7.0, -6.0};
  pr.maxit = 0;
  const Result r = run(pr);
  EXPECT_TRUE(SameVector(r.beta, want));
}

// |u| equal to gamma * lambda1 is not inside the region. gamma = 3,
// lambda1 = 0.9, a = 0.98, quad = 0.5: u rounds to exactly fl(2.7), and the
// outer solve lands one ulp below it.
TEST(CoordinateMcp, EdgeOfInnerRegionUsesOuterSolve) {
  for (double sign : {1.0, -1.0}) {
    Problem pr = unit_blocks({sign * 0x1.5999999999999p+1});
    pr.a = {0.98};
    pr.lambda1 = 0.9;
    pr.gamma = 3.0;
    pr.maxit = 0;
    ASSERT_EQ(bits(pr.gamma * pr.lambda1), bits(0x1.599999999999ap+1));
    const Result r = run(pr);
    EXPECT_TRUE(SameVector(r.beta, {sign * 0x1.5999999999999p+1}));
    // One ulp further in, the inner solution is kept.
    pr.y[0] = sign * 0x1.5999999999998p+1;
    EXPECT_TRUE(SameVector(run(pr).beta, Reference(pr).sweeps(1)));
    EXPECT_TRUE(std::fabs(run(pr).beta[0]) < pr.gamma * pr.lambda1);
  }
}

// Coordinate 0 sees the start value of beta[1]; coordinate 1 sees the new
// beta[0]. quad = 0.5, a = 1, gamma = 2, lambda = (1, 0.5), b = 1:
// A1 = 0.5. Coordinate 0: M = 1, C1 = 0.5, u = S(1.5, 0.5) = 1 (inside).
// Coordinate 1: M = 1, C1 = 0.5, u = S(3, 0.5) = 2.5 (outside), then
// Solve_eq(0.75, -3, -0.5) = 0.5/1.5 + 3/1.5.
TEST(CoordinateMcp, SweepUsesLatestNeighbours) {
  Problem pr = unit_blocks({1.5, 3.0});
  pr.a = {1.0, 1.0};
  pr.b = {1.0};
  pr.lambda1 = 1.0;
  pr.lambda2 = 0.5;
  pr.gamma = 2.0;
  pr.beta = {5.0, -1.0};
  pr.maxit = 0;
  const Result r = run(pr);
  EXPECT_TRUE(SameVector(r.beta, {1.0, 0x1.2aaaaaaaaaaabp+1}));
  EXPECT_EQ(r.iter, 1);
}

TEST(CoordinateMcp, StopRules) {
  struct Case {
    int iter0, maxit;
    double eps;
    int want_iter;
  };
  const Case cases[] = {
      {0, 0, -1.0, 1},      // maxit 0: exactly one sweep
      {5, 3, -1.0, 6},      // already past maxit: still one sweep
      {0, 7, -1.0, 8},      // eps < 0 runs until iter > maxit
      {2, 4, -1.0, 5},
      {-3, 0, -1.0, 1},
      {0, 100, 1e300, 1},   // first change is below eps
  };
  const Problem base = random_problem(11, 40, 0.1, 0.8, 2.0);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "iter " << c.iter0 << ", maxit "
                                    << c.maxit << ", eps " << c.eps);
    Problem pr = base;
    pr.iter = c.iter0;
    pr.maxit = c.maxit;
    pr.eps = c.eps;
    const Result r = run(pr);
    EXPECT_EQ(r.iter, c.want_iter);
    EXPECT_TRUE(SameVector(r.beta, Reference(pr).sweeps(c.want_iter - c.iter0)));
  }
}

// The first change is measured from zeros, not from the start values: a
// fixed point given as start stops after the second sweep, unless eps is at
// least the sum of its squares.
TEST(CoordinateMcp, FixedPointStartTakesTwoSweeps) {
  Problem pr = random_problem(12, 30, 0.15, 0.5, 3.0);
  pr.eps = 0.0;
  pr.maxit = 100000;
  const Result conv = run(pr);
  ASSERT_LT(conv.iter, pr.maxit);

  pr.beta = conv.beta;
  ASSERT_TRUE(SameVector(Reference(pr).sweeps(1), conv.beta));
  const double ss = Reference::change(conv.beta, std::vector<double>(30, 0.0));
  ASSERT_GT(ss, 0.0);
  const struct {
    double eps;
    int want_iter;
  } cases[] = {{0.0, 2}, {std::nextafter(ss, 0.0), 2}, {ss, 1}};
  for (const auto &c : cases) {
    pr.eps = c.eps;
    const Result r = run(pr);
    EXPECT_EQ(r.iter, c.want_iter) << "eps " << c.eps;
    EXPECT_TRUE(SameVector(r.beta, conv.beta));
  }
}

TEST(CoordinateMcp, NoCoefficients) {
  Problem pr;  // p = 0: every array pointer is null
  pr.eps = 0.0;
  pr.maxit = 10;
  Result r = run(pr);
  EXPECT_EQ(r.iter, 1);
  EXPECT_TRUE(bits(r.ret) == bits(0.0));
  pr.eps = -1.0;
  pr.maxit = 4;
  pr.iter = 1;
  EXPECT_EQ(run(pr).iter, 5);
}

// Degenerate inputs give whatever IEEE arithmetic gives, and a NaN change
// ends the fit even when eps < 0.
TEST(CoordinateMcp, NonFiniteAndDegenerateInputs) {
  {
    SCOPED_TRACE("gamma = 0");
    Problem pr = random_problem(21, 9, 0.2, 0.5, 0.0);
    pr.eps = -1.0;
    pr.maxit = 50;
    const Result r = run(pr);
    EXPECT_EQ(r.iter, 1);
    EXPECT_TRUE(std::isnan(r.beta[0]));
    EXPECT_TRUE(SameVector(r.beta, Reference(pr).sweeps(1)));
  }
  {
    SCOPED_TRACE("A1 <= 0");
    Problem pr = random_problem(22, 9, 0.2, 0.5, 3.0);
    pr.a.assign(9, 40.0);
    pr.eps = -1.0;
    pr.maxit = 3;
    expect_matches_reference(pr);
  }
  {
    SCOPED_TRACE("NaN start value of a neighbour");
    Problem pr = random_problem(23, 9, 0.2, 0.5, 3.0);
    pr.beta[4] = kNaN;
    pr.maxit = 0;
    expect_matches_reference(pr);
  }
  {
    SCOPED_TRACE("NaN observation");
    Problem pr = random_problem(24, 9, 0.2, 0.5, 3.0);
    pr.y[3] = kNaN;
    pr.eps = -1.0;
    pr.maxit = 4;
    expect_matches_reference(pr);
  }
}

// Long blocks take the set-up's multi-term divisions and their remainder
// loop; a NaN inside a block must reach only that block's sums.
TEST(CoordinateMcp, LongBlocksMatchReference) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    Problem pr = random_problem(seed, 9, 0.05, 0.3, 4.0, 41);
    if (seed % 4 == 0 && !pr.x.empty()) {
      pr.x[pr.x.size() / 2] = std::numeric_limits<double>::quiet_NaN();
    }
    expect_matches_reference(pr);
  }
}

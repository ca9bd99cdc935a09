#include "fp_order.h"

#include <cmath>
#include <cstdlib>

#include "kernels.h"
#include "vorn.h"

// The set-up pass takes one of three paths, all giving the same bits: four
// terms per division with AVX (x86-64, chosen at run time), two terms per
// division with the compiler's vector extensions, or one at a time. The
// macros VORN_SETUP_NO_AVX and VORN_SETUP_SCALAR select the others for
// testing.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(VORN_SETUP_SCALAR)
#define VORN_VECTOR_SETUP 1
#if defined(__x86_64__) && !defined(VORN_SETUP_NO_AVX)
#include <immintrin.h>
#define VORN_AVX_SETUP 1
#endif
#endif

namespace {

// The set-up pass is bound by the divider: every observation contributes
// two terms, each divided by n_j before it is added. The terms do not
// depend on one another, so they are divided several at a time; only the
// additions run in order. Each term is rounded exactly as if computed on
// its own.

#ifdef VORN_VECTOR_SETUP
typedef double v2d __attribute__((vector_size(16)));

// Sums of one block, both terms of an observation in one two-lane
// division. The lin lane is scaled by -1.0 where the quad lane takes 0.5:
// (-t)/n is -(t/n) exactly, and l + (-(t/n)) is l - t/n by definition.
void block_sums(const double *y, const double *x, const double *w, int nj,
                double *quad, double *lin) {
  const double n = static_cast<double>(nj);
  const v2d nn = {n, n};
  const v2d scale = {0.5, -1.0};
  v2d acc = {0.0, 0.0};
  for (int k = 0; k < nj; k++) {
    const v2d wy = {w[k], y[k]};
    const v2d xw = {x[k], w[k]};
    const v2d xx = {x[k], x[k]};
    acc = acc + (((wy * xw) * xx) * scale) / nn;
  }
  *quad = acc[0];
  *lin = acc[1];
}
#else
void block_sums(const double *y, const double *x, const double *w, int nj,
                double *quad, double *lin) {
  const double n = static_cast<double>(nj);
  double q = 0.0;
  double l = 0.0;
  for (int k = 0; k < nj; k++) {
    q = q + (((w[k] * x[k]) * x[k]) * 0.5) / n;
    l = l - ((y[k] * w[k]) * x[k]) / n;
  }
  *quad = q;
  *lin = l;
}
#endif

#ifdef VORN_AVX_SETUP
// Four observations' terms per 256-bit division, then added one by one in
// observation order. Chosen at run time; AVX only, so nothing is fused.
__attribute__((target("avx"))) void block_sums_avx(const double *y,
                                                   const double *x,
                                                   const double *w, int nj,
                                                   double *quad, double *lin) {
  const __m256d n = _mm256_set1_pd(static_cast<double>(nj));
  const __m256d half = _mm256_set1_pd(0.5);
  double q = 0.0;
  double l = 0.0;
  int k = 0;
  for (; k + 4 <= nj; k += 4) {
    const __m256d W = _mm256_loadu_pd(w + k);
    const __m256d X = _mm256_loadu_pd(x + k);
    const __m256d Y = _mm256_loadu_pd(y + k);
    const __m256d tq = _mm256_div_pd(
        _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(W, X), X), half), n);
    const __m256d tl = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(Y, W), X), n);
    alignas(32) double dq[4];
    alignas(32) double dl[4];
    _mm256_store_pd(dq, tq);
    _mm256_store_pd(dl, tl);
    for (int i = 0; i < 4; i++) {
      q = q + dq[i];
      l = l - dl[i];
    }
  }
  const double nd = static_cast<double>(nj);
  for (; k < nj; k++) {
    q = q + (((w[k] * x[k]) * x[k]) * 0.5) / nd;
    l = l - ((y[k] * w[k]) * x[k]) / nd;
  }
  *quad = q;
  *lin = l;
}
#endif

// Neighbour terms of coordinate i: S, the total weight of its pairs, and
// M, its neighbours' magnitudes weighted by their pairs, from the current
// beta (the left neighbour already holds this sweep's value). A single
// coefficient has no pairs; neither smooth_weight nor a second beta is read.
inline double pair_weight(const double *b, int p, int i) {
  if (p == 1) return 0.0;
  if (i == 0) return b[0];
  if (i == p - 1) return b[p - 2];
  return b[i - 1] + b[i];
}

inline double neighbour_pull(const double *beta, const double *b, int p,
                             int i) {
  if (p == 1) return 0.0;
  if (i == 0) return std::fabs(beta[1]) * b[0];
  if (i == p - 1) return std::fabs(beta[p - 2]) * b[p - 2];
  return std::fabs(beta[i + 1]) * b[i] + std::fabs(beta[i - 1]) * b[i - 1];
}

}  // namespace

double Coordinate_MCP(const double *y, const double *x, const int *nobs,
                      const double *w, const double *mcp_weight,
                      const double *smooth_weight, const double *lambda,
                      double *beta, const double *gamma, const int *dims,
                      const double *eps, int *iter) {
  const double lambda1 = lambda[0];
  const double lambda2 = lambda[1];
  const double g = gamma[0];
  const int p = dims[0];
  const int maxit = dims[1];
  const double outer_edge = g * lambda1;

  // quad, lin and beta_old share one block. If it cannot be had, nothing is
  // written: iter comes back unchanged, which no completed call does.
  double *work = nullptr;
  if (p > 0) {
    work = static_cast<double *>(std::malloc(3 * static_cast<size_t>(p) *
                                             sizeof(double)));
    if (work == nullptr) return 0.0;
  }
  double *quad = work;
  double *lin = work + p;
  double *beta_old = work + 2 * static_cast<size_t>(p);

#ifdef VORN_AVX_SETUP
  const bool avx = __builtin_cpu_supports("avx");
#endif
  // One pass over the data. A1, the inner-region curvature of coordinate
  // j, depends on nothing that changes between sweeps, so it replaces
  // quad[j] as soon as the block is summed.
  int offset = 0;
  for (int j = 0; j < p; j++) {
    beta_old[j] = 0.0;
    double q = 0.0;
    double l = 0.0;
    const int nj = nobs[j];
    if (nj > 0) {
#ifdef VORN_AVX_SETUP
      if (avx) {
        block_sums_avx(y + offset, x + offset, w + offset, nj, &q, &l);
      } else {
        block_sums(y + offset, x + offset, w + offset, nj, &q, &l);
      }
#else
      block_sums(y + offset, x + offset, w + offset, nj, &q, &l);
#endif
      offset += nj;
    }
    const double h = (mcp_weight[j] / g) * 0.5;
    quad[j] = ((pair_weight(smooth_weight, p, j) * lambda2) * 0.5 + q) - h;
    lin[j] = l;
  }
  double *A1 = quad;

  int it = *iter;
  for (;;) {
    for (int i = 0; i < p; i++) {
      const double M = neighbour_pull(beta, smooth_weight, p, i);
      const double a = mcp_weight[i];
      const double C1 = a * lambda1 - M * lambda2;
      double b = vorn::solve_eq(A1[i], lin[i], C1);
      // Outside the MCP's inner region (or NaN) the penalty is flat.
      if (!(outer_edge > std::fabs(b))) {
        const double h = (a / g) * 0.5;
        b = vorn::solve_eq(h + A1[i], lin[i], M * (-lambda2));
      }
      beta[i] = b;
    }
    it = it + 1;
    *iter = it;
    const double change = vorn::norm2(beta, beta_old, p);
    for (int j = 0; j < p; j++) beta_old[j] = beta[j];
    if (it > maxit) break;
    if (!(change > *eps)) break;  // also stops on a NaN change
  }

  std::free(work);
  return 0.0;
}

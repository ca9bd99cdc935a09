// The sums below are rounded one by one as R rounds them, so that the
// helpers agree with R arithmetic to the bit whatever the target offers.
#include "../fp_order.h"

#include "screen.h"

#include <cmath>

namespace vorn_engine {

// Each b[j] links positions j and j + 1, so b has q - 1 entries in use. A listed position passes
// lambda2 * |beta| times the link to each side: with q = 4, at = {1}, beta = -2, lambda2 = 0.5 and
// b = {1, 3, 1}, pull becomes {1, 0, 3, 0}.
void neighbour_pull(std::int64_t q, const double* b, const std::int64_t n,
                    const int* at, const double* beta, double lambda2,
                    double* pull) {
  for (std::int64_t j = 0; j < q; ++j) pull[j] = 0.0;
  // Written as a negation so that a NaN lambda2 also leaves pull all zero.
  if (!(lambda2 > 0.0)) return;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t j = at[k];
    if (j > 0)
      pull[j - 1] = pull[j - 1] + b[j - 1] * (lambda2 * std::fabs(beta[k]));
  }
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t j = at[k];
    if (j < q - 1)
      pull[j + 1] = pull[j + 1] + b[j] * (lambda2 * std::fabs(beta[k]));
  }
}

std::int64_t strong_set(std::int64_t q, const double* lin, const double* a,
                        const double* b, std::int64_t n, const int* at,
                        const double* beta, double lambda1, double prev,
                        double lambda2, double* pull, int* out) {
  neighbour_pull(q, b, n, at, beta, lambda2, pull);
  // With lambda1 = 0.4 and prev = 0.5 the edge is 0.3: a position with a = 1, |lin| = 0.25 and
  // pull = 0.06 reaches 0.31 and is kept.
  const double edge = 2.0 * lambda1 - prev;
  std::int64_t m = 0;
  std::int64_t k = 0;
  for (std::int64_t j = 0; j < q; ++j) {
    while (k < n && at[k] < j) ++k;
    // The single cursor k relies on `at` ascending. A listed beta of exactly zero does not keep
    // its position; the test below decides.
    const bool nonzero = k < n && at[k] == j && beta[k] != 0.0;
    if (nonzero || a[j] == 0.0 || std::fabs(lin[j]) + pull[j] >= a[j] * edge) {
      out[m++] = static_cast<int>(j);
    }
  }
  return m;
}

void subset_problem(std::int64_t q, const double* y, const double* w,
                    const double* lin, const double* a, const double* b,
                    std::int64_t m, const int* keep, std::int64_t n,
                    const int* at, const double* beta, double lambda2,
                    double* y_out, double* w_out, double* a_out, double* b_out,
                    double* beta_out) {
  std::int64_t k = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t j = keep[i];
    // A neighbour outside `keep` is held at zero, so its link turns into weight on this position.
    // For q = 9 and keep = {2, 3, 7}, position 3 takes b[3] and position 7 takes b[6] and b[7].
    const bool left_held = j > 0 && (i == 0 || keep[i - 1] != j - 1);
    const bool right_held = j < q - 1 && (i == m - 1 || keep[i + 1] != j + 1);
    const double added =
        (left_held ? b[j - 1] : 0.0) + (right_held ? b[j] : 0.0);
    if (added > 0.0 && lambda2 > 0.0) {
      w_out[i] = w[j] + lambda2 * added;
      // Dividing by the raised weight keeps w_out * y_out at -lin[j].
      y_out[i] = -lin[j] / w_out[i];
    } else {
      w_out[i] = w[j];
      y_out[i] = y[j];
    }
    a_out[i] = a[j];
    if (i < m - 1) b_out[i] = right_held ? 0.0 : b[j];
    while (k < n && at[k] < j) ++k;
    beta_out[i] = k < n && at[k] == j ? beta[k] : 0.0;
  }
}

std::int64_t violators(std::int64_t q, const double* lin, const double* a,
                       const double* b, std::int64_t n, const int* at,
                       const double* beta, double lambda1, double lambda2,
                       double* pull, int* out) {
  neighbour_pull(q, b, n, at, beta, lambda2, pull);
  std::int64_t m = 0;
  std::int64_t k = 0;
  for (std::int64_t j = 0; j < q; ++j) {
    while (k < n && at[k] < j) ++k;
    // Listed positions are skipped even where their beta is zero.
    if (k < n && at[k] == j) continue;
    if (std::fabs(lin[j]) > a[j] * lambda1 - pull[j])
      out[m++] = static_cast<int>(j);
  }
  return m;
}

}  // namespace vorn_engine

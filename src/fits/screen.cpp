// The sums below are rounded one by one as R rounds them, so that the
// helpers agree with R arithmetic to the bit whatever the target offers.
#include "../fp_order.h"

#include "screen.h"

#include <cmath>

namespace vorn_fits {

namespace {

// Walks the markers 0 .. q-1 in order beside a sparse solution: at marker
// j, `k` is the first entry at j - 1 or later.
struct Cursor {
  std::int64_t n;
  const int* at;
  const double* beta;
  // Only moves forward, so one cursor serves a single pass over markers in increasing order; going
  // back to an earlier marker would miss entries already passed.
  std::int64_t k = 0;

  void move_to(std::int64_t j) {
    while (k < n && at[k] < j - 1) ++k;
  }
  // The entry at marker i (j - 1, j or j + 1), or -1.
  std::int64_t find(std::int64_t i) const {
    // Three entries are enough: positions increase strictly from j - 1 on, so j - 1, j and j + 1
    // fill at most k, k + 1 and k + 2.
    for (std::int64_t e = k; e < n && e < k + 3; ++e) {
      if (at[e] == i) return e;
      if (at[e] > i) break;
    }
    return -1;
  }
};

double pull_at(const Cursor& c, std::int64_t q, const double* b,
               std::int64_t j, double lambda2) {
  double pull = 0.0;
  if (!(lambda2 > 0.0)) return pull;
  const std::int64_t right = j < q - 1 ? c.find(j + 1) : -1;
  if (right >= 0) pull = pull + b[j] * (lambda2 * std::fabs(c.beta[right]));
  const std::int64_t left = j > 0 ? c.find(j - 1) : -1;
  if (left >= 0) pull = pull + b[j - 1] * (lambda2 * std::fabs(c.beta[left]));
  return pull;
}

}  // namespace

std::int64_t strong_set(std::int64_t q, const double* lin, const double* a,
                        const double* b, std::int64_t n, const int* at,
                        const double* beta, double lambda1, double prev,
                        double lambda2, std::int64_t room, int* out) {
  // With lambda1 = 0.9 after prev = 1.0 the edge is 0.8. Once lambda1 falls to half of prev or
  // less, the edge is at most zero and every marker with a positive penalty factor is kept.
  const double edge = 2.0 * lambda1 - prev;
  Cursor c{n, at, beta};
  std::int64_t m = 0;
  for (std::int64_t j = 0; j < q; ++j) {
    c.move_to(j);
    bool kept = a[j] == 0.0;
    // An entry beyond j + 1 means that neither j nor a neighbour is listed, so the pull is zero
    // and the last branch compares |lin| alone.
    if (!kept && c.k < n && c.at[c.k] <= j + 1) {
      const std::int64_t self = c.find(j);
      kept = (self >= 0 && beta[self] != 0.0) ||
             std::fabs(lin[j]) + pull_at(c, q, b, j, lambda2) >= a[j] * edge;
    } else if (!kept) {
      kept = std::fabs(lin[j]) >= a[j] * edge;
    }
    if (kept) {
      // Counting goes on past `room`, so a result above `room` tells the caller that `out` holds
      // only the first part of the set.
      if (m < room) out[m] = static_cast<int>(j);
      ++m;
    }
  }
  return m;
}

void subset_problem(std::int64_t q, const double* y, const double* w,
                    const double* lin, const double* a, const double* b,
                    std::int64_t m, const int* keep, std::int64_t n,
                    const int* at, const double* beta, double lambda2,
                    double* y_out, double* w_out, double* a_out,
                    double* b_out, double* beta_out) {
  std::int64_t k = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t j = keep[i];
    // `keep` increases, so a neighbour is kept only if it is the adjacent entry. For keep = {2, 3,
    // 6}, marker 3 has its right side held: b[3] goes into its weight and b_out[1] is 0.
    const bool left_held = j > 0 && (i == 0 || keep[i - 1] != j - 1);
    const bool right_held = j < q - 1 && (i == m - 1 || keep[i + 1] != j + 1);
    const double added =
        (left_held ? b[j - 1] : 0.0) + (right_held ? b[j] : 0.0);
    if (added > 0.0 && lambda2 > 0.0) {
      // With w = 2, lin = -5, lambda2 = 0.5 and added = 1, the weight becomes 2.5 and the response
      // 2, whose product is still 5.
      w_out[i] = w[j] + lambda2 * added;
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
                       std::int64_t room, int* out) {
  Cursor c{n, at, beta};
  std::int64_t m = 0;
  for (std::int64_t j = 0; j < q; ++j) {
    c.move_to(j);
    double pull = 0.0;
    if (c.k < n && c.at[c.k] <= j + 1) {
      // Listed markers are passed over even when their slope is zero, unlike in strong_set(),
      // where a stored zero must still pass the rule.
      if (c.find(j) >= 0) continue;
      pull = pull_at(c, q, b, j, lambda2);
    }
    // The test is strict, so a marker exactly on its bound stays at zero. With a = 1, lambda1 =
    // 0.6 and pull = 0.2, |lin| = 0.5 exceeds 0.4 and is reported, though it would not be without
    // the pull.
    if (std::fabs(lin[j]) > a[j] * lambda1 - pull) {
      if (m < room) out[m] = static_cast<int>(j);
      ++m;
    }
  }
  return m;
}

}  // namespace vorn_fits

// Covariate-adjusted sums: for each marker j, the second moments of x_j and
// y residualised on an intercept and covariates Z over the marker's own
// samples (Frisch-Waugh), and with folds the same for every training set
// together with the held-out fold's residuals under that training set's
// adjustment. Internal to the engine; registration.cpp calls it.
#ifndef VORN_ENGINE_COVARIATES_H
#define VORN_ENGINE_COVARIATES_H

#include <cstdint>
#include <string>

#include "engine.h"

namespace vorn_engine {

// Where covariate_sums() writes, arrays of ld rows (marker first + r in row
// r), the fold arrays only with folds (K > 1), else null:
//   n          ld           samples present
//   sums       ld x 6       sw, 0, 0, x'Mx, x'My, y'My over them
//   center     ld x 2       intercepts of x and y on Z (at z = 0)
//   coef       ld x q x 2   coefficients of x (slab 0) and y (slab 1) on Z
//   rank       ld           the rank of Z over the marker's samples
//   fold_n     ld x K       samples present per fold
//   train      ld x 6 x K   the adjusted sums of each training set
//   held       ld x 6 x K   fold k's sums of w, rx, ry, rx^2, rx ry, ry^2,
//                           rx and ry the residuals of x and y on Z under
//                           the coefficients of training set k
//   range      ld x 2       min and max of x over the samples of positive
//                           weight (+Inf, -Inf where there are none), only
//                           when covariate_sums() is given no base sums
struct CovariateOut {
  std::int64_t ld = 0;
  double* n = nullptr;
  double* sums = nullptr;
  double* center = nullptr;
  double* coef = nullptr;
  double* rank = nullptr;
  double* fold_n = nullptr;
  double* train = nullptr;
  double* held = nullptr;
  double* range = nullptr;
};

// The sums of x and y about their centre that chunk_sums() gives for the
// same markers and samples (with weight 0 for the samples not in use),
// arrays of ld rows: n (ld x K), sums (ld x 6 x K) and center (ld x 2).
// All null for a .bed without folds and with one response per sample
// (covariate_codes()): the pass then forms them itself, with the range.
struct BaseSums {
  std::int64_t ld = 0;
  const double* n = nullptr;
  const double* sums = nullptr;
  const double* center = nullptr;
};

// The sums of markers first .. last - 1 with covariates z (nrow x q, column
// major), which R has centred and orthogonalised over the samples in use:
// a sample whose weight is NaN takes part in no marker. Weights are per
// sample; responses per sample or per cell. `base` holds the sums of the
// same markers, row 0 for marker `first`. Each marker is summed by one
// thread in a fixed order, so the results do not depend on `threads`.
// Returns false with `error` set as chunk_sums() does.
// Whether covariate_sums() forms the sums of x and y itself (and must be
// given no base sums): for a .bed without folds, responses per sample and
// q <= 61.
bool covariate_codes(const Source& source, const Samples& samples, int q);

bool covariate_sums(const Source& source, const Samples& samples,
                    const double* z, int q, std::int64_t first,
                    std::int64_t last, int threads, const BaseSums& base,
                    const CovariateOut& out,
                    std::string* error, std::int64_t* bad_row,
                    std::int64_t* bad_col);

}  // namespace vorn_engine

#endif

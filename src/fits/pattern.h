// A step to the exact minimiser of a path's objective on a fixed pattern.
// The markers are the q pseudo-observations the fitting routine takes (one
// observation each, covariate 1): responses y, weights w, penalty factors
// a and pair weights b[0 .. q-2] (0 between markers that are not
// neighbours). The routine's loss coefficients follow from them: quad_j =
// w_j / 2 and lin_j = -y_j w_j.
//
// The pattern of slopes beta is which of them are zero, the sign of each
// other one, and the region of the minimax concave penalty it lies in
// (inner while |beta_j| < gamma lambda1). With the pattern fixed, the
// objective is a quadratic in the magnitudes m_j = |beta_j| of the
// non-zero slopes,
//   quad_j m^2 + lin_j s_j m + a_j (lambda1 m - m^2 / (2 gamma))  [inner]
//   + lambda2 / 2 sum b_j (m_j - m_{j+1})^2,
// a zero neighbour counting as m = 0; its Hessian is tridiagonal along
// each run of non-zero neighbours, so its minimiser solves one such
// system per run.
//
// Coordinate descent needs many sweeps where lambda2 couples long runs of
// markers, while the pattern settles in a few: a step to that minimiser
// shortens the rest to a sweep or two. The step goes from beta toward the
// minimiser as far as the pattern holds: where a magnitude would cross
// zero or a region boundary on the way, it stops there (that slope set to
// zero when it reaches it).
#ifndef VORN_FITS_PATTERN_H
#define VORN_FITS_PATTERN_H

#include <cstdint>

namespace vorn_fits {

// Writes the slopes after the step to `out` and returns the share of the
// step taken: 1 when the minimiser is reached, 0 when no step was taken
// (every slope zero, or a run whose system is not positive definite or
// gives values that are not finite; `out` is then beta).
double pattern_step(std::int64_t q, const double* y, const double* w,
                    const double* a, const double* b, double lambda1,
                    double lambda2, double gamma, const double* beta,
                    double* out);

}  // namespace vorn_fits

#endif

// Screening of a grid point: which markers a fit must sweep, what the
// markers swept see of those held at zero, and which held markers break
// their condition for zero. Plain arithmetic on vectors; no sweep of the
// fit runs here. Markers are the q pseudo-observations of one path, with
// pair weights b[0 .. q-2] between markers j and j + 1 (0 where the pair
// is broken), linear loss coefficients lin and penalty factors a.
//
// A solution is given sparsely: `n` positions `at` (0-based, increasing)
// with slopes `beta`; every other slope is zero. Zeros among `beta` are
// allowed. The neighbour pull of marker j is lambda2 times the sum over
// its neighbours of b |beta|, the right neighbour's term added first.
//
// The functions that list markers write at most `room` of them to `out`
// (in increasing order) and return how many there are, also when that is
// more than `room`.
#ifndef VORN_FITS_SCREEN_H
#define VORN_FITS_SCREEN_H

#include <cstdint>

namespace vorn_fits {

// The sequential strong rule from the solution at the previous lambda1
// `prev`: marker j is kept when it is non-zero there, unpenalised, or
// |lin_j| + pull_j >= a_j (2 lambda1 - prev).
std::int64_t strong_set(std::int64_t q, const double* lin, const double* a,
                        const double* b, std::int64_t n, const int* at,
                        const double* beta, double lambda1, double prev,
                        double lambda2, std::int64_t room, int* out);

// The fit of the m markers `keep` (increasing) with all others held at
// zero. A pair with one side held at zero adds lambda2 b / 2 to the other
// side's quadratic term: that marker's pseudo-observation weight w grows
// by lambda2 b and its response becomes -lin / w, so that it carries the
// same linear term. Writes y, w, a and the start slopes (from the sparse
// solution) of the m markers and the m - 1 pair weights among them (0
// between markers that are not neighbours).
void subset_problem(std::int64_t q, const double* y, const double* w,
                    const double* lin, const double* a, const double* b,
                    std::int64_t m, const int* keep, std::int64_t n,
                    const int* at, const double* beta, double lambda2,
                    double* y_out, double* w_out, double* a_out,
                    double* b_out, double* beta_out);

// The markers held at zero (not among `at`) whose one-dimensional problem
// given their neighbours has a non-zero solution:
// |lin_j| > a_j lambda1 - pull_j.
std::int64_t violators(std::int64_t q, const double* lin, const double* a,
                       const double* b, std::int64_t n, const int* at,
                       const double* beta, double lambda1, double lambda2,
                       std::int64_t room, int* out);

}  // namespace vorn_fits

#endif

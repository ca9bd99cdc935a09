/*
 * Forwards each exported kernel to the inline one the fit uses, so both share one formula.
 */
#include "fp_order.h"

#include "kernels.h"
#include "vorn.h"

double Sgn(double x) { return vorn::sgn(x); }

double S_func(double z, double t) { return vorn::soft_threshold(z, t); }

// A=1, B=-4, C=2 gives 2 - 1 = 1.
double Solve_eq(double A, double B, double C) {
  return vorn::solve_eq(A, B, C);
}

// With n <= 0 neither array is read and the result is +0.0.
double Norm2(const double *a, const double *b, int n) {
  return vorn::norm2(a, b, n);
}

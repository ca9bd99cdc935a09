// The four scalar kernels, defined inline so that the coordinate sweep can
// use them without a call across translation units; kernels.cpp exports
// them under their C names. Include fp_order.h before this header.
#ifndef VORN_KERNELS_H
#define VORN_KERNELS_H

#include <cmath>

namespace vorn {

inline double sgn(double x) {
  if (x > 0.0) return 1.0;
  if (x < 0.0) return -1.0;
  return 0.0;  // +0.0 for both zeros and for NaN
}

// Both tests are strict, so |z| == t gives +0.0; a NaN fails them both.
inline double soft_threshold(double z, double t) {
  if (z > 0.0 && std::fabs(z) > t) return z - t;
  if (z < 0.0 && std::fabs(z) > t) return z + t;
  return 0.0;
}

// C > 0 shrinks towards zero; C <= 0 pushes the quadratic minimiser -B/(2A)
// further out on its own side, and the tie at B == 0 gives zero.
inline double solve_eq(double A, double B, double C) {
  const double d = A + A;
  if (C > 0.0) return soft_threshold((-B) / d, C / d);
  if (std::isnan(C)) return 0.0;
  const double s = sgn(B);
  return (C * s) / d + (-B) / d;
}

// Accumulates left to right from +0.0; no square root.
inline double norm2(const double *a, const double *b, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; i++) {
    const double diff = a[i] - b[i];
    sum = sum + diff * diff;
  }
  return sum;
}

}  // namespace vorn

#endif

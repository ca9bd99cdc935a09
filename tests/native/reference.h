// The fit written out once more, as plainly as possible, for the unit
// tests and the fuzz harness to compare Coordinate_MCP with. Every
// operation is written in the documented order; the files that include
// this header are compiled with -ffp-contract=off, so each one is rounded
// by itself.
#ifndef VORN_TESTS_REFERENCE_H
#define VORN_TESTS_REFERENCE_H

#include <cmath>

namespace reference {

inline double sgn(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

inline double soft(double z, double t) {
  if (z > 0 && std::fabs(z) > t) return z - t;
  if (z < 0 && std::fabs(z) > t) return z + t;
  return 0.0;
}

inline double solve(double A, double B, double C) {
  const double d = A + A;
  if (C > 0) return soft((-B) / d, C / d);
  if (std::isnan(C)) return 0.0;
  return (C * sgn(B)) / d + (-B) / d;
}

inline double norm2(const double *a, const double *b, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; i++) sum = sum + (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

// quad[j] and lin[j] of every block, one observation at a time.
inline void block_sums(const double *y, const double *x, const double *w,
                       const int *nobs, int p, double *quad, double *lin) {
  int o = 0;
  for (int j = 0; j < p; j++) {
    const int nj = nobs[j];
    const double n = nj;
    quad[j] = 0.0;
    lin[j] = 0.0;
    for (int k = 0; k < nj; k++, o++) {
      quad[j] = quad[j] + (((w[o] * x[o]) * x[o]) * 0.5) / n;
      lin[j] = lin[j] - ((y[o] * w[o]) * x[o]) / n;
    }
  }
}

// Sets beta[i] from the current beta; true when the inner-region solution
// was kept. A single coefficient (p = 1) has no pairs: S = M = 0.
inline bool update(double *beta, const double *b, int p, int i, double quad,
                   double lin, double a, double lambda1, double lambda2,
                   double gamma) {
  double S = 0.0, M = 0.0;
  if (p > 1) {
    if (i == 0) {
      S = b[0];
      M = std::fabs(beta[1]) * b[0];
    } else if (i == p - 1) {
      S = b[p - 2];
      M = std::fabs(beta[p - 2]) * b[p - 2];
    } else {
      S = b[i - 1] + b[i];
      M = std::fabs(beta[i + 1]) * b[i] + std::fabs(beta[i - 1]) * b[i - 1];
    }
  }
  const double h = (a / gamma) * 0.5;
  const double A1 = ((S * lambda2) * 0.5 + quad) - h;
  const double C1 = a * lambda1 - M * lambda2;
  const double u = solve(A1, lin, C1);
  if (gamma * lambda1 > std::fabs(u)) {
    beta[i] = u;
    return true;
  }
  beta[i] = solve(h + A1, lin, M * (-lambda2));
  return false;
}

}  // namespace reference

#endif

#include "../fp_order.h"

#include "pattern.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorn_fits {

double pattern_step(std::int64_t q, const double* y, const double* w,
                    const double* a, const double* b, double lambda1,
                    double lambda2, double gamma, const double* beta,
                    double* out) {
  std::copy(beta, beta + q, out);
  const double edge = gamma * lambda1;
  // The minimiser's magnitudes, run by run (Thomas' algorithm: `c` the
  // eliminated upper diagonal, `m` the right-hand side, then the solution).
  std::vector<double> c(static_cast<std::size_t>(q)),
      m(static_cast<std::size_t>(q));
  bool any = false;
  for (std::int64_t j = 0; j < q;) {
    if (beta[j] == 0.0) {
      ++j;
      continue;
    }
    std::int64_t end = j;  // the run is j .. end - 1
    while (end < q && beta[end] != 0.0) ++end;
    for (std::int64_t i = j; i < end; ++i) {
      const double s = beta[i] > 0 ? 1.0 : -1.0;
      const bool inner = a[i] != 0.0 && edge > std::fabs(beta[i]);
      const double left = i > 0 ? b[i - 1] : 0.0;
      const double right = i < q - 1 ? b[i] : 0.0;
      double diag = w[i] + lambda2 * (left + right);
      double rhs = y[i] * w[i] * s;
      if (inner) {
        diag -= a[i] / gamma;
        rhs -= a[i] * lambda1;
      }
      // the pair with the previous marker of the run
      const double sub = i > j ? -lambda2 * left : 0.0;
      const double piv = diag - (i > j ? sub * c[i - 1] : 0.0);
      if (!(piv > 0.0) || !std::isfinite(piv)) return 0.0;
      const double sup = i < end - 1 ? -lambda2 * right : 0.0;
      c[i] = sup / piv;
      m[i] = (rhs - (i > j ? sub * m[i - 1] : 0.0)) / piv;
    }
    for (std::int64_t i = end - 2; i >= j; --i) m[i] -= c[i] * m[i + 1];
    for (std::int64_t i = j; i < end; ++i) {
      if (!std::isfinite(m[i])) return 0.0;
    }
    any = true;
    j = end;
  }
  if (!any) return 0.0;
  // How far the pattern holds on the way.
  double t = 1.0;
  for (std::int64_t j = 0; j < q; ++j) {
    if (beta[j] == 0.0) continue;
    const double now = std::fabs(beta[j]);
    const double move = m[j] - now;
    if (move < 0.0) t = std::min(t, now / -move);
    if (a[j] != 0.0) {
      if (edge > now && move > 0.0) t = std::min(t, (edge - now) / move);
      if (!(edge > now) && move < 0.0) {
        t = std::min(t, (now - edge) / -move);
      }
    }
  }
  // The slopes that end the step land exactly on zero or on the edge.
  for (std::int64_t j = 0; j < q; ++j) {
    if (beta[j] == 0.0) continue;
    const double now = std::fabs(beta[j]);
    const double move = m[j] - now;
    double next = m[j];
    if (t < 1.0) {
      next = now + t * move;
      if (move < 0.0 && now / -move <= t) {
        next = 0.0;
      } else if (a[j] != 0.0 &&
                 ((edge > now && move > 0.0 && (edge - now) / move <= t) ||
                  (!(edge > now) && move < 0.0 &&
                   (now - edge) / -move <= t))) {
        next = edge;
      }
    }
    const double s = beta[j] > 0 ? 1.0 : -1.0;
    out[j] = next > 0.0 ? s * next : 0.0;
  }
  return t;
}

}  // namespace vorn_fits

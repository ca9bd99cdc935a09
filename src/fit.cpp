#include "fp_order.h"

#include <cmath>
#include <cstdlib>

#include "kernels.h"
#include "vorn.h"

namespace {

// Neighbour terms of coordinate i from the current beta: S is the total
// weight of its pairs, M the weighted magnitudes of its neighbours. The
// left neighbour already holds this sweep's value. A single coefficient
// has no pairs, and neither smooth_weight nor a second beta is read.
inline void neighbour_terms(const double *beta, const double *b, int p, int i,
                            double *S, double *M) {
  if (i == 0) {
    if (p == 1) {
      *S = 0.0;
      *M = 0.0;
    } else {
      *S = b[0];
      *M = std::fabs(beta[1]) * b[0];
    }
  } else if (i == p - 1) {
    *S = b[p - 2];
    *M = std::fabs(beta[p - 2]) * b[p - 2];
  } else {
    *S = b[i - 1] + b[i];
    *M = std::fabs(beta[i + 1]) * b[i] + std::fabs(beta[i - 1]) * b[i - 1];
  }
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

  // One pass over the data. Each term is divided by n_j before it is added,
  // and the sums run from 0.0 in observation order.
  int offset = 0;
  for (int j = 0; j < p; j++) {
    beta_old[j] = 0.0;
    double q = 0.0;
    double l = 0.0;
    const int nj = nobs[j];
    if (nj > 0) {
      const double n = static_cast<double>(nj);
      const double *yj = y + offset;
      const double *xj = x + offset;
      const double *wj = w + offset;
      for (int k = 0; k < nj; k++) {
        const double W = wj[k];
        const double X = xj[k];
        const double Y = yj[k];
        q = q + (((W * X) * X) * 0.5) / n;
        l = l - ((Y * W) * X) / n;
      }
      offset += nj;
    }
    quad[j] = q;
    lin[j] = l;
  }

  int it = *iter;
  for (;;) {
    for (int i = 0; i < p; i++) {
      double S, M;
      neighbour_terms(beta, smooth_weight, p, i, &S, &M);
      const double a = mcp_weight[i];
      const double h = (a / g) * 0.5;
      const double A1 = ((S * lambda2) * 0.5 + quad[i]) - h;
      const double C1 = a * lambda1 - M * lambda2;
      double b = vorn::solve_eq(A1, lin[i], C1);
      // Outside the MCP's inner region (or NaN) the penalty is flat.
      if (!(outer_edge > std::fabs(b))) {
        b = vorn::solve_eq(h + A1, lin[i], M * (-lambda2));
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

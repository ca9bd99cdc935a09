// The six functions the VORN library exports. Every file that defines or
// registers one of them includes this header, so the compiler checks each
// definition and the method table against these declarations.
#ifndef VORN_H
#define VORN_H

// The package is built with hidden default visibility; these six are the
// only symbols made visible.
#if defined(_WIN32)
#define VORN_EXPORT
#elif defined(__GNUC__)
#define VORN_EXPORT __attribute__((visibility("default")))
#else
#define VORN_EXPORT
#endif

struct _DllInfo;  // R's DllInfo; only init.cpp needs its definition

extern "C" {

// Sign of x: 1.0, -1.0, or +0.0 for +0.0, -0.0 and NaN.
VORN_EXPORT double Sgn(double x);

// z soft-thresholded by t; +0.0 unless |z| > t strictly.
VORN_EXPORT double S_func(double z, double t);

// Minimiser over v of A*v^2 + B*v + C*|v| (for A > 0).
VORN_EXPORT double Solve_eq(double A, double B, double C);

// Squared Euclidean distance between a[0..n-1] and b[0..n-1].
VORN_EXPORT double Norm2(const double *a, const double *b, int n);

// Coordinate-descent fit of the MCP + magnitude-smoothing model, called
// from R through .C under the name "VORN". Writes beta and iter; returns 0.
VORN_EXPORT double Coordinate_MCP(const double *y, const double *x,
                                  const int *nobs, const double *w,
                                  const double *mcp_weight,
                                  const double *smooth_weight,
                                  const double *lambda, double *beta,
                                  const double *gamma, const int *dims,
                                  const double *eps, int *iter);

VORN_EXPORT void R_init_VORN(struct _DllInfo *dll);

}

#endif

// Covariate adjustment in the data pass. For each marker, the moments of
// u = (z, x - cx, y - cy) over the marker's samples, fold by fold: the
// sums of x and y about their centre as chunk_sums() forms them (given),
// the cross-products of z with x (and with y given per cell) from one pass
// over the column (x - cx, so that a large offset of x costs no digits),
// and z'Wz, z'W and z'Wy as the fold's totals over all samples minus the
// terms of the marker's missing ones (their cost grows with the missing
// cells times q^2). Partialling z out of these moments (Frisch-Waugh)
// gives the residual sums of x and y, per marker and per training set.
#include "covariates.h"
#include "sources.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

// On x86-64 the cross-products come compiled for AVX2 with fused
// multiply-adds, chosen at run time, several markers per pass over the
// covariates: each product is then one instruction, the same for a marker
// whatever the markers beside it, so the sums do not depend on the threads.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(VORN_ENGINE_NO_AVX)
#define VORN_COVARIATES_FMA 1
#include <immintrin.h>
#endif

namespace vorn_engine {

namespace {

// Markers handed to a thread at a time: the covariates pass over the
// samples once per block.
const std::int64_t block = 32;
// At most this many bytes of a file are read into a thread's window.
const std::size_t window_bytes = std::size_t(1) << 20;
// Over a marker's samples, a covariate whose squared distance from the
// span of the ones before it is below this share of its own sum of squares
// is left out of that marker's adjustment, as lm() leaves out an aliased
// column (a batch none of whose samples has the marker).
const double alias_tol = 1e-10;

// What every marker of a call shares, prepared once per call.
struct Shared {
  std::int64_t n = 0;
  int K = 1;
  int q = 0;
  int d = 2;                 // q + 2: the coordinates z, x, y
  std::size_t stride = 0;    // q rounded up to a multiple of 4
  bool y_cells = false;
  bool fma = false;          // the cross-products' loops for AVX2 and FMA
  bool codes = false;        // z'x summed from a .bed's codes (subset_sums)
  std::vector<unsigned char> low, high;  // per byte: its codes' two bits
  std::vector<double> table;  // subset_table() of all samples, if not large
  double y0 = 0;             // per-sample responses are taken about y0
  std::vector<double> w;     // per sample; NaN for a sample not in use
  std::vector<double> yc;    // y - y0, per sample
  std::vector<int> order;    // samples by fold, in their order within each
  std::vector<int> unused;   // the samples not in use
  std::vector<std::int64_t> at;  // where each sample is in `order`
  std::vector<std::int64_t> start;  // fold k is order[start[k] .. start[k+1])
  const int* fold = nullptr;
  std::vector<double> z;     // z, `stride` per sample (zero padded)
  std::vector<double> wz;    // w z, `stride` per sample, in fold order
  // per fold over its samples in use: z'Wz (q x stride), z'W 1 and z'W yc
  std::vector<double> G, Tz, Tzy;
};

void subset_table(const Shared& sh, std::int64_t g0, std::int64_t g1,
                  double* table);

// Above this many bytes the subset sums are formed per tile of samples.
const std::size_t table_bytes = std::size_t(1) << 27;

void prepare(const Source& s, const Samples& smp, const double* z, int q,
             Shared* sh) {
  const std::int64_t n = s.nrow;
  sh->n = n;
  sh->K = smp.fold != nullptr ? smp.K : 1;
  sh->q = q;
  sh->d = q + 2;
  sh->stride = (static_cast<std::size_t>(q) + 3) / 4 * 4;
  sh->y_cells = smp.y_cells;
  sh->codes = s.kind == Kind::PLINK && !smp.y_cells && smp.fold == nullptr &&
              sh->stride <= 64;
  sh->low.assign(256, 0);
  sh->high.assign(256, 0);
  for (int v = 0; v < 256; ++v) {
    for (int k = 0; k < 4; ++k) {
      sh->low[v] |= ((v >> (2 * k)) & 1) << k;
      sh->high[v] |= ((v >> (2 * k + 1)) & 1) << k;
    }
  }
#ifdef VORN_COVARIATES_FMA
  sh->fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  sh->w.assign(static_cast<std::size_t>(n), 1.0);
  if (smp.w != nullptr) std::copy(smp.w, smp.w + n, sh->w.begin());
  if (!smp.y_cells) {
    double sw = 0, swy = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      if (std::isnan(sh->w[i])) continue;
      sw += sh->w[i];
      swy += sh->w[i] * smp.y[i];
    }
    sh->y0 = swy / (sw > 0 ? sw : 1);
    sh->yc.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) sh->yc[i] = smp.y[i] - sh->y0;
  }
  const int K = sh->K;
  sh->start.assign(static_cast<std::size_t>(K) + 1, 0);
  sh->order.resize(static_cast<std::size_t>(n));
  if (smp.fold == nullptr) {
    for (std::int64_t i = 0; i < n; ++i) sh->order[i] = static_cast<int>(i);
    sh->start[1] = n;
  } else {
    for (std::int64_t i = 0; i < n; ++i) ++sh->start[smp.fold[i] + 1];
    for (int k = 0; k < K; ++k) sh->start[k + 1] += sh->start[k];
    std::vector<std::int64_t> next(sh->start.begin(), sh->start.end() - 1);
    for (std::int64_t i = 0; i < n; ++i) {
      sh->order[next[smp.fold[i]]++] = static_cast<int>(i);
    }
  }
  sh->fold = smp.fold;
  sh->at.resize(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) sh->at[sh->order[r]] = r;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(sh->w[i])) sh->unused.push_back(static_cast<int>(i));
  }
  const std::size_t qq = static_cast<std::size_t>(q), st = sh->stride;
  sh->z.assign(static_cast<std::size_t>(n) * st, 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    for (int a = 0; a < q; ++a) sh->z[i * st + a] = z[i + n * a];
  }
  sh->wz.assign(static_cast<std::size_t>(n) * st, 0.0);
  sh->G.assign(K * qq * st, 0.0);
  sh->Tz.assign(K * st, 0.0);
  sh->Tzy.assign(K * st, 0.0);
  for (int k = 0; k < K; ++k) {
    double* G = sh->G.data() + k * qq * st;
    double* Tz = sh->Tz.data() + k * st;
    double* Tzy = sh->Tzy.data() + k * st;
    for (std::int64_t r = sh->start[k]; r < sh->start[k + 1]; ++r) {
      const int i = sh->order[r];
      const double wi = sh->w[i];
      if (std::isnan(wi)) continue;
      const double* zi = sh->z.data() + i * st;
      double* row = sh->wz.data() + r * st;
      for (std::size_t c = 0; c < st; ++c) row[c] = wi * zi[c];
      for (std::size_t c = 0; c < st; ++c) {
        Tz[c] += row[c];
        if (!smp.y_cells) Tzy[c] += row[c] * sh->yc[i];
      }
      for (int a = 0; a < q; ++a) {
        for (std::size_t c = 0; c < st; ++c) G[a * st + c] += row[a] * zi[c];
      }
    }
  }
  const std::int64_t groups = (n + 3) / 4;
  if (sh->codes && static_cast<std::size_t>(groups) * 16 * st *
                           sizeof(double) <= table_bytes) {
    sh->table.resize(static_cast<std::size_t>(groups) * 16 * st);
    subset_table(*sh, 0, groups, sh->table.data());
  }
}

// acc[g][c] += sum of cols[g][r] wz[r][c] over r in r0 .. r1 - 1, for g <
// `count` columns, c < width <= stride; one chain of additions per (g, c)
// in the order of r.
void products_plain(const double* const* cols, int count, const double* wz,
                    std::size_t stride, std::size_t width, std::int64_t r0,
                    std::int64_t r1, double* const* acc) {
  for (int g = 0; g < count; ++g) {
    const double* x = cols[g];
    double* a = acc[g];
    for (std::int64_t r = r0; r < r1; ++r) {
      const double* row = wz + r * stride;
      const double xr = x[r];
      for (std::size_t c = 0; c < width; ++c) a[c] += xr * row[c];
    }
  }
}

#ifdef VORN_COVARIATES_FMA
// products_plain() for G columns at once and width 4 NV, each product
// one fused multiply-add.
template <int G, int NV>
__attribute__((target("avx2,fma"))) void products_fma(
    const double* const* cols, const double* wz, std::size_t stride,
    std::int64_t r0, std::int64_t r1, double* const* acc) {
  // the loops unrolled, so that the accumulators stay in registers
  __m256d a[G][NV];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) a[g][v] = _mm256_loadu_pd(acc[g] + 4 * v);
  }
  const double* x[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) x[g] = cols[g];
  for (std::int64_t r = r0; r < r1; ++r) {
    const double* row = wz + r * stride;
    __m256d zr[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) zr[v] = _mm256_loadu_pd(row + 4 * v);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m256d xg = _mm256_broadcast_sd(x[g] + r);
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        a[g][v] = _mm256_fmadd_pd(xg, zr[v], a[g][v]);
      }
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) _mm256_storeu_pd(acc[g] + 4 * v, a[g][v]);
  }
}

// Any width, one column.
__attribute__((target("avx2,fma"))) void products_fma_any(
    const double* x, const double* wz, std::size_t stride, std::size_t width,
    std::int64_t r0, std::int64_t r1, double* acc) {
  for (std::size_t v = 0; v < width; v += 4) {
    __m256d a = _mm256_loadu_pd(acc + v);
    for (std::int64_t r = r0; r < r1; ++r) {
      a = _mm256_fmadd_pd(_mm256_broadcast_sd(x + r),
                          _mm256_loadu_pd(wz + r * stride + v), a);
    }
    _mm256_storeu_pd(acc + v, a);
  }
}

template <int NV>
void products_group(const double* const* cols, int count, const double* wz,
                    std::size_t stride, std::int64_t r0, std::int64_t r1,
                    double* const* acc) {
  // as many columns at a time as keep about 12 accumulators in registers
  const int G = NV <= 3 ? 4 : 2;
  int g = 0;
  for (; g + G <= count; g += G) {
    products_fma<G, NV>(cols + g, wz, stride, r0, r1, acc + g);
  }
  for (; g < count; ++g) {
    products_fma<1, NV>(cols + g, wz, stride, r0, r1, acc + g);
  }
}
#endif

// For a .bed without folds, z'W x of a block of markers from the 2-bit
// codes, four samples (one byte) at a time: per byte of the samples, the
// sums of their rows w z over each of the 16 subsets, `table`; per marker,
// the byte's low bits and high bits pick two subsets. Codes 00, 10, 11
// (2, 1, 0 copies) and 01 (missing) have low + high = 0, 1, 2 and 1, so
// sum of w z (low + high) = 2 z'W 1 - z'W x - (missing terms).

// table[g][m] for the groups g0 .. g1 - 1 of 4 samples, stride values each
// (samples past n are 0).
void subset_table(const Shared& sh, std::int64_t g0, std::int64_t g1,
                  double* table) {
  const std::size_t st = sh.stride;
  for (std::int64_t g = g0; g < g1; ++g) {
    double* t = table + (g - g0) * 16 * st;
    std::fill(t, t + st, 0.0);
    for (int m = 1; m < 16; ++m) {
      const int low = __builtin_ctz(static_cast<unsigned>(m));
      const std::int64_t i = 4 * g + low;
      const double* from = t + (m & (m - 1)) * st;
      double* to = t + m * st;
      if (i < sh.n) {
        const double* row = sh.wz.data() + i * st;
        for (std::size_t c = 0; c < st; ++c) to[c] = from[c] + row[c];
      } else {
        std::copy(from, from + st, to);
      }
    }
  }
}

// acc[c] += sum over groups g0 .. g1 - 1 of table[low] + table[high] of
// the marker's byte g, in two chains (even and odd g) added at the end.
void subset_sums_plain(const Shared& sh, const unsigned char* bytes,
                       std::int64_t g0, std::int64_t g1, const double* table,
                       double* acc) {
  const std::size_t st = sh.stride;
  double a0[64], a1[64];
  std::fill(a0, a0 + st, 0.0);
  std::fill(a1, a1 + st, 0.0);
  for (std::int64_t g = g0; g < g1; ++g) {
    const unsigned v = bytes[g];
    const double* t = table + (g - g0) * 16 * st;
    const double* lo = t + sh.low[v] * st;
    const double* hi = t + sh.high[v] * st;
    double* a = (g - g0) % 2 == 0 ? a0 : a1;
    for (std::size_t c = 0; c < st; ++c) a[c] += lo[c] + hi[c];
  }
  for (std::size_t c = 0; c < st; ++c) acc[c] += a0[c] + a1[c];
}

#ifdef VORN_COVARIATES_FMA
// subset_sums_plain() for stride 4 NV: the same additions in the same
// order.
template <int NV>
__attribute__((target("avx2,fma"))) void subset_sums_avx(
    const Shared& sh, const unsigned char* bytes, std::int64_t g0,
    std::int64_t g1, const double* table, double* acc) {
  const std::size_t st = 4 * NV;
  __m256d a0[NV], a1[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) a0[v] = a1[v] = _mm256_setzero_pd();
  const unsigned char* low = sh.low.data();
  const unsigned char* high = sh.high.data();
  std::int64_t g = g0;
  for (; g + 2 <= g1; g += 2) {
    const double* t0 = table + (g - g0) * 16 * st;
    const double* t1 = t0 + 16 * st;
    const double* l0 = t0 + low[bytes[g]] * st;
    const double* h0 = t0 + high[bytes[g]] * st;
    const double* l1 = t1 + low[bytes[g + 1]] * st;
    const double* h1 = t1 + high[bytes[g + 1]] * st;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      a0[v] = _mm256_add_pd(a0[v], _mm256_add_pd(_mm256_loadu_pd(l0 + 4 * v),
                                                 _mm256_loadu_pd(h0 + 4 * v)));
      a1[v] = _mm256_add_pd(a1[v], _mm256_add_pd(_mm256_loadu_pd(l1 + 4 * v),
                                                 _mm256_loadu_pd(h1 + 4 * v)));
    }
  }
  if (g < g1) {
    const double* t0 = table + (g - g0) * 16 * st;
    const double* l0 = t0 + low[bytes[g]] * st;
    const double* h0 = t0 + high[bytes[g]] * st;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      a0[v] = _mm256_add_pd(a0[v], _mm256_add_pd(_mm256_loadu_pd(l0 + 4 * v),
                                                 _mm256_loadu_pd(h0 + 4 * v)));
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) {
    _mm256_storeu_pd(acc + 4 * v, _mm256_add_pd(_mm256_loadu_pd(acc + 4 * v),
                                                _mm256_add_pd(a0[v], a1[v])));
  }
}
#endif

// subset_sums_plain() (or its vector form) for the m markers of a block,
// bytes[b] the codes of marker b and acc + b * stride its sums, in tiles
// of groups whose table stays in the first-level cache.
void subset_sums(const Shared& sh, const unsigned char* const* bytes, int m,
                 std::vector<double>* table, double* acc) {
  const std::size_t st = sh.stride;
  const std::int64_t groups = (sh.n + 3) / 4;
  const std::int64_t tile =
      std::max<std::int64_t>(2, 256 / static_cast<std::int64_t>(st));
  const bool whole = !sh.table.empty();
  if (!whole) table->resize(static_cast<std::size_t>(tile) * 16 * st);
  for (std::int64_t g0 = 0; g0 < groups; g0 += tile) {
    const std::int64_t g1 = std::min(groups, g0 + tile);
    const double* t = whole ? sh.table.data() + g0 * 16 * st : table->data();
    if (!whole) subset_table(sh, g0, g1, table->data());
    for (int b = 0; b < m; ++b) {
      double* a = acc + b * st;
#ifdef VORN_COVARIATES_FMA
      if (sh.fma) {
        switch (st / 4) {
          case 1: subset_sums_avx<1>(sh, bytes[b], g0, g1, t, a); continue;
          case 2: subset_sums_avx<2>(sh, bytes[b], g0, g1, t, a); continue;
          case 3: subset_sums_avx<3>(sh, bytes[b], g0, g1, t, a); continue;
          case 4: subset_sums_avx<4>(sh, bytes[b], g0, g1, t, a); continue;
          case 5: subset_sums_avx<5>(sh, bytes[b], g0, g1, t, a); continue;
          case 6: subset_sums_avx<6>(sh, bytes[b], g0, g1, t, a); continue;
          default: break;
        }
      }
#endif
      subset_sums_plain(sh, bytes[b], g0, g1, t, a);
    }
  }
}

// products_plain() (or its fused form) for rows `wz` of sh.stride
// values, the first `width` of each (a multiple of 4; all by default), in
// tiles of samples that stay in the first-level cache while every column
// of the call passes over them. Each sum is the same whatever the width.
void products(const Shared& sh, const double* wz, const double* const* cols,
              int count, std::int64_t r0, std::int64_t r1,
              double* const* acc, std::size_t width = 0) {
  if (width == 0) width = sh.stride;
  const std::int64_t tile = 256;
  for (std::int64_t t0 = r0; t0 < r1; t0 += tile) {
    const std::int64_t t1 = std::min(r1, t0 + tile);
#ifdef VORN_COVARIATES_FMA
    if (sh.fma) {
      switch (width / 4) {
        case 1: products_group<1>(cols, count, wz, sh.stride, t0, t1, acc); continue;
        case 2: products_group<2>(cols, count, wz, sh.stride, t0, t1, acc); continue;
        case 3: products_group<3>(cols, count, wz, sh.stride, t0, t1, acc); continue;
        case 4: products_group<4>(cols, count, wz, sh.stride, t0, t1, acc); continue;
        case 5: products_group<5>(cols, count, wz, sh.stride, t0, t1, acc); continue;
        case 6: products_group<6>(cols, count, wz, sh.stride, t0, t1, acc); continue;
        default:
          for (int g = 0; g < count; ++g) {
            products_fma_any(cols[g], wz, sh.stride, width, t0, t1, acc[g]);
          }
          continue;
      }
    }
#endif
    products_plain(cols, count, wz, sh.stride, width, t0, t1, acc);
  }
}

// z partialled out of the moments of a set of samples: S (d x d) and s
// (d) the sums of w u u' and of w u, sw that of w, u = (z, x, y) about
// some origin.
struct Adjusted {
  double rxx = 0, rxy = 0, ryy = 0;  // residual sums of squares and products
  std::vector<double> m;   // the set's weighted means of u
  std::vector<double> bx;  // coefficients of x and y on z
  std::vector<double> by;
  int rank = 0;
};

// Scratch of one partialling.
struct Solver {
  std::vector<double> C, L, u, v;
  std::vector<char> kept;
};

void adjust(const double* S, const double* s, double sw, int q,
            Solver* sv, Adjusted* out) {
  const int d = q + 2;
  out->m.assign(d, 0.0);
  out->bx.assign(q, 0.0);
  out->by.assign(q, 0.0);
  out->rxx = out->rxy = out->ryy = 0;
  out->rank = 0;
  if (!(sw > 0)) return;
  for (int a = 0; a < d; ++a) out->m[a] = s[a] / sw;
  sv->C.resize(static_cast<std::size_t>(d) * d);
  double* C = sv->C.data();
  for (int a = 0; a < d; ++a) {
    for (int b = 0; b < d; ++b) C[a * d + b] = S[a * d + b] - s[a] * out->m[b];
  }
  // Cholesky of the centred z'Wz, lower, leaving out aliased columns
  sv->L.assign(static_cast<std::size_t>(q) * q, 0.0);
  sv->kept.assign(q, 0);
  double* L = sv->L.data();
  for (int c = 0; c < q; ++c) {
    double v = C[c * d + c];
    for (int k = 0; k < c; ++k) v -= L[c * q + k] * L[c * q + k];
    if (!(v > alias_tol * C[c * d + c])) continue;
    sv->kept[c] = 1;
    ++out->rank;
    const double root = std::sqrt(v);
    L[c * q + c] = root;
    for (int r = c + 1; r < q; ++r) {
      double e = C[r * d + c];
      for (int k = 0; k < c; ++k) e -= L[r * q + k] * L[c * q + k];
      L[r * q + c] = e / root;
    }
  }
  // u = L^-1 z'Wx, v = L^-1 z'Wy (centred)
  sv->u.assign(q, 0.0);
  sv->v.assign(q, 0.0);
  double* u = sv->u.data();
  double* v = sv->v.data();
  for (int c = 0; c < q; ++c) {
    if (!sv->kept[c]) continue;
    double eu = C[c * d + q], ev = C[c * d + q + 1];
    for (int k = 0; k < c; ++k) {
      eu -= L[c * q + k] * u[k];
      ev -= L[c * q + k] * v[k];
    }
    u[c] = eu / L[c * q + c];
    v[c] = ev / L[c * q + c];
  }
  const double cxx = C[q * d + q], cxy = C[q * d + q + 1],
               cyy = C[(q + 1) * d + q + 1];
  double rxx = cxx, rxy = cxy, ryy = cyy;
  for (int c = 0; c < q; ++c) {
    rxx -= u[c] * u[c];
    rxy -= u[c] * v[c];
    ryy -= v[c] * v[c];
  }
  // x within rounding of the span of z: nothing left to fit
  const double eps = std::numeric_limits<double>::epsilon();
  if (!(rxx > 64 * eps * (q + 1) * cxx)) rxx = rxy = 0;
  out->rxx = rxx;
  out->rxy = rxy;
  out->ryy = std::max(ryy, 0.0);
  // the coefficients: L' b = u
  for (int c = q - 1; c >= 0; --c) {
    if (!sv->kept[c]) continue;
    double ex = u[c], ey = v[c];
    for (int r = c + 1; r < q; ++r) {
      ex -= L[r * q + c] * out->bx[r];
      ey -= L[r * q + c] * out->by[r];
    }
    out->bx[c] = ex / L[c * q + c];
    out->by[c] = ey / L[c * q + c];
  }
}

// The sums of w, rx, ry, rx^2, rx ry and ry^2 over a fold whose moments
// (about the same origin) are S, s and sw, where rx and ry are x and y
// less their fit on z of the training set `t`: r = A (u - m) with the rows
// of A (-bx, 1, 0) and (-by, 0, 1).
void held_out(const double* S, const double* s, double sw, int q,
              const Adjusted& t, double* h) {
  const int d = q + 2;
  const std::vector<double>& m = t.m;
  std::vector<double> ax(d), ay(d), ex(d, 0.0), ey(d, 0.0);
  for (int c = 0; c < q; ++c) {
    ax[c] = -t.bx[c];
    ay[c] = -t.by[c];
  }
  ax[q] = 1;
  ax[q + 1] = 0;
  ay[q] = 0;
  ay[q + 1] = 1;
  double fx = 0, fy = 0;
  for (int a = 0; a < d; ++a) {
    const double fa = s[a] - sw * m[a];
    fx += ax[a] * fa;
    fy += ay[a] * fa;
    for (int b = 0; b < d; ++b) {
      const double e = S[a * d + b] - s[a] * m[b] - m[a] * s[b] +
                       sw * m[a] * m[b];
      ex[a] += e * ax[b];
      ey[a] += e * ay[b];
    }
  }
  double hxx = 0, hxy = 0, hyy = 0;
  for (int a = 0; a < d; ++a) {
    hxx += ax[a] * ex[a];
    hxy += ax[a] * ey[a];
    hyy += ay[a] * ey[a];
  }
  h[0] = sw;
  h[1] = fx;
  h[2] = fy;
  h[3] = std::max(hxx, 0.0);
  h[4] = hxy;
  h[5] = std::max(hyy, 0.0);
}

// Scratch of one thread: a block's columns in fold order, x - cx (and y -
// cy given per cell), 0 where the sample takes no part, and what each
// marker adds up.
struct Work {
  std::vector<double> x;
  std::vector<signed char> codes;
  std::vector<int> seen;
  std::vector<double> cols;                // (block or 2 block) x n
  std::vector<double> acc;                 // per column and fold: stride
  std::vector<std::vector<int>> missing;   // per marker of the block
  std::vector<double> unused;              // per marker and fold
  std::vector<unsigned char> bytes;        // a block's codes: block x n / 4
  std::vector<double> table;               // subset_sums()
  // the missing samples of a marker, in fold order: their z rows, the
  // columns w z_a, w and w yc over them, where each fold's start, and per
  // fold the sums of their products (q + 2 rows of stride)
  std::vector<double> zm, wm;
  std::vector<std::int64_t> mstart, mnext;
  std::vector<double> M;
  std::vector<double> S, s, sw, cnt;       // per fold
  std::vector<double> St, st, T, t;        // a total or a training set
  Solver solver;
  Adjusted full, train;
};

// Writes a row of six sums into column-major arrays of ld rows.
void put6(double* to, std::int64_t ld, std::int64_t row, const double* v) {
  for (int c = 0; c < 6; ++c) to[row + ld * c] = v[c];
}

// The 2-bit codes of n samples as value[code] into `to`, and the samples
// of code 01 (missing) listed in `seen`, whose length is returned. Every
// sample is written to the list, which only grows at a missing one: no
// branch on the codes.
std::int64_t decode_codes(const unsigned char* __restrict bytes,
                          std::int64_t n, const double* value,
                          double* __restrict to, int* __restrict seen) {
  const double table[4] = {value[0], value[1], value[2], value[3]};
  std::int64_t count = 0;
  const std::int64_t full = n / 4;
  for (std::int64_t b = 0; b < full; ++b) {
    const unsigned v = bytes[b];
    const int i = static_cast<int>(4 * b);
    const unsigned c0 = v & 3u, c1 = (v >> 2) & 3u, c2 = (v >> 4) & 3u,
                   c3 = v >> 6;
    to[i] = table[c0];
    to[i + 1] = table[c1];
    to[i + 2] = table[c2];
    to[i + 3] = table[c3];
    seen[count] = i;
    count += c0 == 1u;
    seen[count] = i + 1;
    count += c1 == 1u;
    seen[count] = i + 2;
    count += c2 == 1u;
    seen[count] = i + 3;
    count += c3 == 1u;
  }
  for (std::int64_t i = 4 * full; i < n; ++i) {
    const unsigned code = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
    to[i] = table[code];
    seen[count] = static_cast<int>(i);
    count += code == 1u;
  }
  return count;
}

// Marker j of a .bed in slot b, without folds: its codes copied, its
// missing samples listed and its samples not in use that x has counted.
void load_codes(const Source& src, const Shared& sh, const Window* win,
                std::int64_t j, int b, Work* wk) {
  const std::int64_t n = sh.n, nb = (n + 3) / 4;
  const unsigned char* bytes = column_pointer(src, win, j);
  std::copy(bytes, bytes + nb, wk->bytes.data() + b * nb);
  std::vector<int>& missing = wk->missing[b];
  missing.clear();
  // code 01: low bit set, high bit clear; 32 samples at a time, the first
  // two of a word listed without a branch (bit 63, never set in `miss`,
  // stands in for an empty word), a loop only for a third
  const std::int64_t words = n / 32;
  const std::uint64_t lo = 0x5555555555555555ull, top = 1ull << 63;
  int* seen = wk->seen.data();
  std::int64_t count = 0;
  for (std::int64_t w = 0; w < words; ++w) {
    // byte k of the word holds samples 4 k .. 4 k + 3, whatever the
    // machine's byte order
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) {
      v |= static_cast<std::uint64_t>(bytes[8 * w + k]) << (8 * k);
    }
    const std::uint64_t miss = v & lo & ~(v >> 1);
    const std::uint64_t rest = miss & (miss - 1);
    const int base = static_cast<int>(32 * w);
    seen[count] = base + __builtin_ctzll(miss | top) / 2;
    count += miss != 0;
    seen[count] = base + __builtin_ctzll(rest | top) / 2;
    count += rest != 0;
    for (std::uint64_t more = rest & (rest - 1); more != 0;
         more &= more - 1) {
      seen[count++] = base + __builtin_ctzll(more) / 2;
    }
  }
  for (std::int64_t i = 32 * words; i < n; ++i) {
    const unsigned code = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
    seen[count] = static_cast<int>(i);
    count += code == 1u;
  }
  for (std::int64_t t = 0; t < count; ++t) {
    if (!std::isnan(sh.w[seen[t]])) missing.push_back(seen[t]);
  }
  double* unused = wk->unused.data() + b * sh.K;
  unused[0] = 0;
  for (const int i : sh.unused) {
    const unsigned code = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
    if (code != 1u) ++unused[0];
  }
}

// Column j into slot b of the block: x - cx in fold order (and y - cy per
// cell), the marker's missing samples (in use, without x or y) and, per
// fold, the samples not in use that x has, which the given counts hold.
// Returns the first row holding an infinite value, or -1.
std::int64_t load_marker(const Source& src, const Samples& smp,
                         const Shared& sh, const Window* win, std::int64_t j,
                         double cx, double cy, int b, Work* wk) {
  const std::int64_t n = sh.n;
  double* x = wk->x.data();
  const double* yv = smp.y + (sh.y_cells ? j * n : 0);
  double* dx = wk->cols.data() + b * n;
  double* dy = sh.y_cells ? wk->cols.data() + (block + b) * n : nullptr;
  std::vector<int>& missing = wk->missing[b];
  missing.clear();
  double* unused = wk->unused.data() + b * sh.K;
  std::fill(unused, unused + sh.K, 0.0);
  if (src.kind == Kind::PLINK && !sh.y_cells) {
    // straight from the 2-bit codes: 00, 10, 11 are 2, 1, 0 copies of the
    // first allele, 01 is missing
    const unsigned char* bytes = column_pointer(src, win, j);
    const double value[4] = {2 - cx, 0, 1 - cx, 0 - cx};
    double* to = sh.fold == nullptr ? dx : x;
    // every sample is written to the list of missing ones, which only
    // grows at a missing one: no branch on the codes
    int* seen = wk->seen.data();
    const std::int64_t count = decode_codes(bytes, n, value, to, seen);
    for (std::int64_t t = 0; t < count; ++t) {
      if (!std::isnan(sh.w[seen[t]])) missing.push_back(seen[t]);
    }
    if (sh.fold != nullptr) {
      for (std::int64_t r = 0; r < n; ++r) dx[r] = x[sh.order[r]];
    }
    for (const int i : sh.unused) {
      const unsigned code = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
      if (code != 1u) ++unused[sh.fold != nullptr ? sh.fold[i] : 0];
      dx[sh.at[i]] = 0;
    }
    return -1;
  }
  const std::int64_t bad = read_column(src, win, j, x, wk->codes.data());
  for (std::int64_t r = 0; r < n; ++r) {
    const int i = sh.order[r];
    const double v = x[i];
    const bool absent = std::isnan(v) || (dy != nullptr && std::isnan(yv[i]));
    dx[r] = absent ? 0.0 : v - cx;
    if (dy != nullptr) dy[r] = absent ? 0.0 : yv[i] - cy;
    if (absent && !std::isnan(sh.w[i])) missing.push_back(i);
  }
  // samples not in use take no part; the given counts hold those x has
  for (const int i : sh.unused) {
    const std::int64_t r = sh.at[i];
    if (!std::isnan(x[i]) && !(dy != nullptr && std::isnan(yv[i]))) {
      ++unused[sh.fold != nullptr ? sh.fold[i] : 0];
    }
    dx[r] = 0;
    if (dy != nullptr) dy[r] = 0;
  }
  return bad;
}

// Marker first + jj, loaded in slot b, its cross-products summed, into row
// jj of the outputs; `base` the sums of x and y about their centre.
void finish_marker(const Shared& sh, const BaseSums& base, std::int64_t jj,
                   int b, const CovariateOut& out, Work* wk) {
  const std::int64_t n = sh.n;
  const int K = sh.K, q = sh.q, d = sh.d;
  const std::size_t qq = static_cast<std::size_t>(q), st = sh.stride,
                    dd = static_cast<std::size_t>(d) * d;
  const double cx = base.center[jj], cy = base.center[jj + base.ld];
  // the missing samples' terms of z'Wz, z'W and z'Wy, per fold, as the
  // cross-products of their columns w z_a, w, w yc with their z rows
  const std::vector<int>& miss = wk->missing[b];
  const std::size_t nm = miss.size();
  wk->zm.resize(nm * st);
  wk->wm.resize(nm * (qq + 2));
  wk->mstart.assign(K + 1, 0);
  for (const int i : miss) {
    ++wk->mstart[(sh.fold != nullptr ? sh.fold[i] : 0) + 1];
  }
  for (int k = 0; k < K; ++k) wk->mstart[k + 1] += wk->mstart[k];
  // grouped by fold, in the list's order within each
  wk->mnext.assign(wk->mstart.begin(), wk->mstart.end() - 1);
  for (const int i : miss) {
    const std::int64_t t = wk->mnext[sh.fold != nullptr ? sh.fold[i] : 0]++;
    const double wi = sh.w[i];
    const double* zi = sh.z.data() + i * st;
    std::copy(zi, zi + st, wk->zm.data() + t * st);
    for (int a = 0; a < q; ++a) wk->wm[a * nm + t] = wi * zi[a];
    wk->wm[qq * nm + t] = wi;
    wk->wm[(qq + 1) * nm + t] = sh.y_cells ? 0 : wi * sh.yc[i];
  }
  std::fill(wk->M.begin(), wk->M.end(), 0.0);
  {
    const double* cols[64];
    double* acc[64];
    // z'Wz is symmetric: for columns a0 .. a0 + 3 of z the products with
    // z_c, c < a0 + 4, suffice; w and w yc take every c
    for (int k = 0; k < K; ++k) {
      for (int a0 = 0; a0 < q + 2; a0 += 4) {
        const int count = a0 < q ? std::min(4, q - a0) : q + 2 - a0;
        const std::size_t width =
            a0 < q ? static_cast<std::size_t>(a0) + 4 : st;
        for (int g = 0; g < count; ++g) {
          cols[g] = wk->wm.data() + (a0 + g) * nm;
          acc[g] = wk->M.data() + (k * (qq + 2) + a0 + g) * st;
        }
        products(sh, wk->zm.data(), cols, count, wk->mstart[k],
                 wk->mstart[k + 1], acc, width);
        if (a0 + count >= q && a0 < q) a0 = q - 4;
      }
    }
  }
  const double* unused = wk->unused.data() + b * K;
  const std::size_t ncol = sh.y_cells ? 2 * block : block;
  for (int k = 0; k < K; ++k) {
    const double* G = sh.G.data() + k * qq * st;
    const double* M = wk->M.data() + k * (qq + 2) * st;
    const double* Mz = M + qq * st;
    const double* Mzy = M + (qq + 1) * st;
    double* S = wk->S.data() + k * dd;
    double* s = wk->s.data() + k * d;
    double* ax = wk->acc.data() + (k * ncol + b) * st;
    if (sh.codes) {
      // ax holds the sums of w z (low + high), see subset_sums()
      for (int a = 0; a < q; ++a) {
        ax[a] = (sh.Tz[k * st + a] - Mz[a]) * (2 - cx) - ax[a] + Mz[a];
      }
    }
    const double* ay = wk->acc.data() + (k * ncol + block + b) * st;
    double v[6];
    for (int c = 0; c < 6; ++c) v[c] = base.sums[jj + base.ld * (c + 6 * k)];
    wk->cnt[k] = base.n[jj + base.ld * k] - unused[k];
    wk->sw[k] = v[0];
    s[q] = v[1];
    s[q + 1] = v[2];
    S[q * d + q] = v[3];
    S[q * d + q + 1] = S[(q + 1) * d + q] = v[4];
    S[(q + 1) * d + q + 1] = v[5];
    for (int a = 0; a < q; ++a) {
      for (int c = 0; c <= a; ++c) {
        S[a * d + c] = S[c * d + a] = G[a * st + c] - M[a * st + c];
      }
      const double sz = sh.Tz[k * st + a] - Mz[a];
      s[a] = sz;
      S[a * d + q] = S[q * d + a] = ax[a];
      S[a * d + q + 1] = S[(q + 1) * d + a] =
          sh.y_cells ? ay[a]
                     : (sh.Tzy[k * st + a] - Mzy[a]) -
                           (cy - sh.y0) * sz;
    }
  }
  (void)n;

  // the whole set: the folds' moments summed in their order
  double* St = wk->St.data();
  double* stt = wk->st.data();
  std::copy(wk->S.begin(), wk->S.begin() + dd, St);
  std::copy(wk->s.begin(), wk->s.begin() + d, stt);
  double swt = wk->sw[0], nt = wk->cnt[0];
  for (int k = 1; k < K; ++k) {
    for (std::size_t e = 0; e < dd; ++e) St[e] += wk->S[k * dd + e];
    for (int e = 0; e < d; ++e) stt[e] += wk->s[k * d + e];
    swt += wk->sw[k];
    nt += wk->cnt[k];
  }
  Adjusted& full = wk->full;
  adjust(St, stt, swt, q, &wk->solver, &full);
  const std::int64_t ld = out.ld;
  out.n[jj] = nt;
  const double sums[6] = {swt, 0, 0, full.rxx, full.rxy, full.ryy};
  put6(out.sums, ld, jj, sums);
  double ix = cx + full.m[q], iy = cy + full.m[q + 1];
  for (int c = 0; c < q; ++c) {
    ix -= full.m[c] * full.bx[c];
    iy -= full.m[c] * full.by[c];
    out.coef[jj + ld * c] = full.bx[c];
    out.coef[jj + ld * (q + c)] = full.by[c];
  }
  out.center[jj] = swt > 0 ? ix : 0;
  out.center[jj + ld] = swt > 0 ? iy : 0;
  out.rank[jj] = full.rank;
  if (K == 1) return;

  Adjusted& train = wk->train;
  double* T = wk->T.data();
  double* t = wk->t.data();
  for (int k = 0; k < K; ++k) {
    const double* S = wk->S.data() + k * dd;
    const double* s = wk->s.data() + k * d;
    for (std::size_t e = 0; e < dd; ++e) T[e] = St[e] - S[e];
    for (int e = 0; e < d; ++e) t[e] = stt[e] - s[e];
    const double swk = swt - wk->sw[k];
    adjust(T, t, swk, q, &wk->solver, &train);
    const double tr[6] = {swk, 0, 0, train.rxx, train.rxy, train.ryy};
    double h[6];
    held_out(S, s, wk->sw[k], q, train, h);
    for (int c = 0; c < 6; ++c) {
      out.train[jj + ld * (c + 6 * k)] = tr[c];
      out.held[jj + ld * (c + 6 * k)] = h[c];
    }
    out.fold_n[jj + ld * k] = wk->cnt[k];
  }
}

}  // namespace

bool covariate_sums(const Source& source, const Samples& samples,
                    const double* z, int q, std::int64_t first,
                    std::int64_t last, int threads, const BaseSums& base,
                    const CovariateOut& out, std::string* error,
                    std::int64_t* bad_row, std::int64_t* bad_col) {
  *bad_row = *bad_col = -1;
  const bool file = file_layout(source);
  File opened;
  if (file && !opened.open(source, error)) return false;
  Shared sh;
  try {
    prepare(source, samples, z, q, &sh);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  std::atomic<std::int64_t> next(first);
  std::mutex mutex;
  bool failed = false;
  std::string read_error;
  std::int64_t bad_j = -1, bad_i = -1;
  auto run = [&]() {
    try {
      Work wk;
      const std::size_t nn = static_cast<std::size_t>(sh.n);
      const std::size_t K = static_cast<std::size_t>(sh.K);
      const std::size_t st = sh.stride, qq = static_cast<std::size_t>(q);
      const std::size_t d = static_cast<std::size_t>(sh.d);
      const std::size_t ncol = sh.y_cells ? 2 * block : block;
      wk.x.resize(nn);
      wk.codes.resize(nn);
      wk.seen.resize(nn + 2);
      wk.cols.assign(ncol * nn, 0.0);
      wk.acc.resize(K * ncol * st);
      wk.missing.resize(block);
      if (sh.codes) wk.bytes.resize(block * ((nn + 3) / 4));
      wk.unused.resize(block * K);
      wk.M.resize(K * (qq + 2) * st);
      wk.S.resize(K * d * d);
      wk.s.resize(K * d);
      wk.sw.resize(K);
      wk.cnt.resize(K);
      wk.St.resize(d * d);
      wk.st.resize(d);
      wk.T.resize(d * d);
      wk.t.resize(d);
      Window win;
      const Window* mp = file ? &win : nullptr;
      std::int64_t my_j = -1, my_i = -1;
      std::vector<const double*> cols(ncol);
      std::vector<double*> acc(ncol);
      for (;;) {
        std::fill(wk.acc.begin(), wk.acc.end(), 0.0);
        const std::int64_t b = next.fetch_add(block);
        if (b >= last) break;
        const std::int64_t e = std::min(last, b + block);
        const int m = static_cast<int>(e - b);
        for (std::int64_t j = b; j < e; ++j) {
          if (file && !win.holds(j, j + 1)) {
            std::string e_read;
            if (!win.load(source, opened, j, e - j, last, window_bytes,
                          &e_read)) {
              std::lock_guard<std::mutex> lock(mutex);
              if (read_error.empty()) read_error = e_read;
              next.store(last);
              return;
            }
          }
          const std::int64_t jj = j - first;
          if (sh.codes) {
            load_codes(source, sh, mp, j, static_cast<int>(j - b), &wk);
            continue;
          }
          const std::int64_t row = load_marker(
              source, samples, sh, mp, j, base.center[jj],
              base.center[jj + base.ld], static_cast<int>(j - b), &wk);
          if (row >= 0 && my_j < 0) {
            my_j = j;
            my_i = row;
          }
        }
        if (sh.codes) {
          const unsigned char* bytes[block];
          for (int g = 0; g < m; ++g) {
            bytes[g] = wk.bytes.data() + g * ((nn + 3) / 4);
          }
          subset_sums(sh, bytes, m, &wk.table, wk.acc.data());
        }
        for (std::size_t k = 0; k < K && !sh.codes; ++k) {
          int count = 0;
          for (int g = 0; g < m; ++g) {
            cols[count] = wk.cols.data() + g * nn;
            acc[count++] = wk.acc.data() + (k * ncol + g) * st;
          }
          if (sh.y_cells) {
            for (int g = 0; g < m; ++g) {
              cols[count] = wk.cols.data() + (block + g) * nn;
              acc[count++] = wk.acc.data() + (k * ncol + block + g) * st;
            }
          }
          products(sh, sh.wz.data(), cols.data(), count, sh.start[k],
                   sh.start[k + 1], acc.data());
        }
        for (int g = 0; g < m; ++g) {
          finish_marker(sh, base, b + g - first, g, out, &wk);
        }
      }
      if (my_j >= 0) {
        std::lock_guard<std::mutex> lock(mutex);
        if (bad_j < 0 || my_j < bad_j) {
          bad_j = my_j;
          bad_i = my_i;
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      failed = true;
    }
  };
  const std::int64_t blocks = (last - first + block - 1) / block;
  const int nthreads = static_cast<int>(
      std::max<std::int64_t>(1, std::min<std::int64_t>(threads, blocks)));
  run_threads(nthreads, run, &failed);
  return pass_outcome(read_error, failed, bad_i, bad_j, bad_row, bad_col,
                      error);
}

}  // namespace vorn_engine

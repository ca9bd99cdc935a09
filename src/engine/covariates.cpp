// Covariate adjustment in the data pass. For each marker, the moments of
// u = (z, x - cx, y - cy) over the marker's samples, fold by fold: the
// sums of x and y about their centre as chunk_sums() forms them (given),
// the cross-products of z with x (and with y given per cell) from one pass
// over the column (x - cx, so that a large offset of x costs no digits),
// and z'Wz, z'W and z'Wy as the fold's totals over all samples minus the
// terms of the marker's missing ones (their cost grows with the missing
// cells times q^2). Partialling z out of these moments (Frisch-Waugh)
// gives the residual sums of x and y, per marker and per training set.
// From a .bed with one response per sample the cross-products come from
// the 2-bit codes through tables (digit_sums()), and without folds so do
// the sums of x and y, which then need no pass of their own.
#include "covariates.h"
#include "sources.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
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
  bool avx512 = false;       // digit_sums() for AVX-512
  bool codes = false;        // z'x summed from a .bed's codes (digit_sums)
  bool own = false;          // and the sums of x and y too (no folds)
  // digit_table()'s rows are those of samples in fold order, each fold
  // starting a group of 4 (gstart[k] its first group, npos the rows), the
  // rest of its last group empty; src[p] the sample of row p (n if none)
  std::int64_t npos = 0;
  std::vector<std::int64_t> gstart;
  std::vector<int> src;
  std::vector<std::uint32_t> entry;  // per byte: its entry in digit_table()
  std::uint32_t spread[256];  // per byte: its four codes, one per byte
  std::int64_t tile = 0;     // groups of 4 samples per digit_table()
  // digit_table()'s columns: w z (q), then w of a heterozygote, w of a
  // homozygote of the first allele and w yc, rounded up to a multiple of 4;
  // its rows per sample for 1 and 2 copies, and the samples not in use or
  // of weight 0, whose x enters no range
  std::size_t tstride = 0;
  std::vector<double> one, two;
  std::vector<int> weightless;
  // per fold over its samples in use: their number, the sums of w, w yc
  // and w yc^2, and the number of those of positive weight (K x 5)
  std::vector<double> total;
  // per byte: its samples of codes 00 and 10 (fold_counts())
  unsigned char count2[256], count1[256];
  std::int64_t block = 0;    // markers handed to a thread at a time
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

// Copies of the first allele of the 2-bit codes 00, 01 (missing), 10 and
// 11 of a .bed, a missing one counted as 0.
const std::uint32_t copies[4] = {2, 0, 1, 0};
// digit_table() of a tile of samples takes about this many bytes, so that
// it stays in the second-level cache while a block's markers pass over it.
const std::size_t tile_bytes = std::size_t(1) << 18;
// From a .bed, up to this many markers at a time (whose codes take at most
// about codes_window bytes), over which each tile's table is shared.
const std::int64_t codes_block = 2048;
const std::int64_t codes_window = std::int64_t(2) << 20;

void prepare(const Source& s, const Samples& smp, const double* z, int q,
             bool own, Shared* sh) {
  const std::int64_t n = s.nrow;
  sh->n = n;
  sh->K = smp.fold != nullptr ? smp.K : 1;
  sh->q = q;
  sh->d = q + 2;
  sh->stride = (static_cast<std::size_t>(q) + 3) / 4 * 4;
  sh->y_cells = smp.y_cells;
  sh->codes = s.kind == Kind::PLINK && !smp.y_cells && q + 3 <= 64;
  sh->own = own;
  const bool codes = sh->codes;
  // a byte's four codes as the digits (copies of the first allele, 0 for
  // a missing one) of its entry's number in base 3
  sh->entry.assign(256, 0);
  for (int v = 0; v < 256; ++v) {
    unsigned char four_codes[4];
    sh->count2[v] = sh->count1[v] = 0;
    for (int k = 0; k < 4; ++k) {
      four_codes[k] = (v >> (2 * k)) & 3;
      sh->count2[v] += four_codes[k] == 0;
      sh->count1[v] += four_codes[k] == 2;
    }
    std::memcpy(&sh->spread[v], four_codes, 4);
    std::uint32_t e = 0;
    for (int k = 3; k >= 0; --k) e = 3 * e + copies[(v >> (2 * k)) & 3];
    sh->entry[v] = e * static_cast<std::uint32_t>(
                           (static_cast<std::size_t>(q) + 3 + 3) / 4 * 4);
  }
  sh->tstride = sh->stride;
  if (sh->codes) sh->tstride = (static_cast<std::size_t>(q) + 3 + 3) / 4 * 4;
  sh->tile = std::max<std::int64_t>(
      2, static_cast<std::int64_t>(tile_bytes /
                                   (81 * sh->tstride * sizeof(double))));
  sh->block = block;
  if (sh->codes) {
    const std::int64_t nb = (n + 3) / 4;
    sh->block = std::max<std::int64_t>(
        block, std::min<std::int64_t>(codes_block,
                                      codes_window / std::max<std::int64_t>(
                                                         nb, 1)));
  }
#ifdef VORN_COVARIATES_FMA
  // VORN_COVARIATES_VECTORS = "avx2" leaves AVX-512 out and "none" both,
  // so that the tests reach the paths of other CPUs on this one
  const char* limit = std::getenv("VORN_COVARIATES_VECTORS");
  const std::string level = limit == nullptr ? "" : limit;
  sh->fma = level != "none" && __builtin_cpu_supports("avx2") &&
            __builtin_cpu_supports("fma");
  sh->avx512 =
      sh->fma && level != "avx2" && __builtin_cpu_supports("avx512f");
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
  fold_order(smp.fold, n, K, &sh->start, &sh->order);
  sh->fold = smp.fold;
  sh->at.resize(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) sh->at[sh->order[r]] = r;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(sh->w[i])) sh->unused.push_back(static_cast<int>(i));
  }
  if (sh->codes) {
    const std::size_t ts = sh->tstride;
    sh->gstart.assign(K + 1, 0);
    for (int k = 0; k < K; ++k) {
      sh->gstart[k + 1] =
          sh->gstart[k] + (sh->start[k + 1] - sh->start[k] + 3) / 4;
    }
    sh->npos = K == 1 ? n : 4 * sh->gstart[K];
    sh->src.assign(static_cast<std::size_t>(sh->npos), static_cast<int>(n));
    for (int k = 0; k < K; ++k) {
      for (std::int64_t r = sh->start[k]; r < sh->start[k + 1]; ++r) {
        sh->src[4 * sh->gstart[k] + r - sh->start[k]] = sh->order[r];
      }
    }
    sh->total.assign(5 * static_cast<std::size_t>(K), 0.0);
    sh->one.assign(static_cast<std::size_t>(sh->npos) * ts, 0.0);
    sh->two.assign(static_cast<std::size_t>(sh->npos) * ts, 0.0);
    for (std::int64_t p = 0; p < sh->npos; ++p) {
      const int i = sh->src[p];
      if (i >= n) continue;
      const double wi = sh->w[i];
      if (!(wi > 0)) sh->weightless.push_back(i);
      if (std::isnan(wi)) continue;
      double* tk = sh->total.data() + 5 * (K > 1 ? sh->fold[i] : 0);
      tk[0] += 1;
      tk[1] += wi;
      tk[2] += wi * sh->yc[i];
      tk[3] += wi * sh->yc[i] * sh->yc[i];
      tk[4] += wi > 0;
      double* o = sh->one.data() + p * ts;
      double* t = sh->two.data() + p * ts;
      for (int a = 0; a < q; ++a) {
        o[a] = wi * z[i + n * a];
        t[a] = 2 * o[a];
      }
      o[q] = wi;
      t[q + 1] = wi;
      o[q + 2] = wi * sh->yc[i];
      t[q + 2] = 2 * o[q + 2];
    }
  }
  const std::size_t qq = static_cast<std::size_t>(q), st = sh->stride;
  sh->z.assign(static_cast<std::size_t>(n) * st, 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    for (int a = 0; a < q; ++a) sh->z[i * st + a] = z[i + n * a];
  }
  // w z in fold order, for the cross-products of the columns
  if (!codes) {
    sh->wz.assign(static_cast<std::size_t>(n) * st, 0.0);
    for (std::int64_t r = 0; r < n; ++r) {
      const int i = sh->order[r];
      const double wi = sh->w[i];
      if (std::isnan(wi)) continue;
      const double* zi = sh->z.data() + i * st;
      double* row = sh->wz.data() + r * st;
      for (std::size_t c = 0; c < st; ++c) row[c] = wi * zi[c];
    }
  }
  (void)qq;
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

// For a .bed with one response per sample, z'W x of a block of markers
// from the 2-bit codes, four samples (one byte) at a time: per group of
// four samples a table of the 81 sums d0 w0 z0 + d1 w1 z1 + d2 w2 z2 + d3
// w3 z3 over the copies d of the first allele (0, 1 or 2; 0 for a missing
// code), so that each byte of a marker picks one entry (Shared::entry);
// beside z the columns of Shared::tstride, whose rows for 1 and 2 copies
// differ (Shared::one, two). The tables of a tile of groups are formed
// once per block of markers and stay in the second-level cache while the
// block's markers pass over them; each marker's sum runs over the tiles in
// their order, in two chains (even and odd groups) per tile and fold,
// whatever the markers beside it. With folds the groups are of samples in
// fold order, each fold starting a group, and each marker's codes are put
// in that order first (fold_codes()).

// The tables of groups g0 .. g1 - 1, 81 entries of `tstride` values each
// (rows past npos count as 0): entry e + 3^k d holds entry e plus the row
// of sample k for d copies, for e < 3^k.
// Four doubles, as one register where the machine has one.
typedef double four __attribute__((vector_size(32)));

template <int NV>
inline __attribute__((always_inline)) void digit_table_body(
    const Shared& sh, std::int64_t g0, std::int64_t g1, double* table) {
  const std::size_t st = 4 * NV;
  const four none = {0, 0, 0, 0};
  for (std::int64_t g = g0; g < g1; ++g) {
    four* t = reinterpret_cast<four*>(table + (g - g0) * 81 * st);
    for (int v = 0; v < NV; ++v) t[v] = none;
    int p3 = 1;
    for (int k = 0; k < 4; ++k, p3 *= 3) {
      const std::int64_t i = 4 * g + k;
      four r1[NV], r2[NV];
      for (int v = 0; v < NV; ++v) {
        if (i < sh.npos) {
          std::memcpy(&r1[v], sh.one.data() + i * st + 4 * v, sizeof(four));
          std::memcpy(&r2[v], sh.two.data() + i * st + 4 * v, sizeof(four));
        } else {
          r1[v] = r2[v] = none;
        }
      }
      for (int e = 0; e < p3; ++e) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
          const four from = t[e * NV + v];
          t[(e + p3) * NV + v] = from + r1[v];
          t[(e + 2 * p3) * NV + v] = from + r2[v];
        }
      }
    }
  }
}

template <int NV>
void digit_table_fixed(const Shared& sh, std::int64_t g0, std::int64_t g1,
                       double* table) {
  digit_table_body<NV>(sh, g0, g1, table);
}

#ifdef VORN_COVARIATES_FMA
template <int NV>
__attribute__((target("avx2"))) void digit_table_avx(
    const Shared& sh, std::int64_t g0, std::int64_t g1, double* table) {
  digit_table_body<NV>(sh, g0, g1, table);
}
#endif

void digit_table_any(const Shared& sh, std::int64_t g0, std::int64_t g1,
                     double* table) {
  const std::size_t st = sh.tstride;
  for (std::int64_t g = g0; g < g1; ++g) {
    double* t = table + (g - g0) * 81 * st;
    std::fill(t, t + st, 0.0);
    int p3 = 1;
    for (int k = 0; k < 4; ++k, p3 *= 3) {
      const std::int64_t i = 4 * g + k;
      for (int e = 0; e < p3; ++e) {
        const double* from = t + e * st;
        double* one = t + (e + p3) * st;
        double* two = t + (e + 2 * p3) * st;
        for (std::size_t c = 0; c < st; ++c) {
          one[c] = from[c] + (i < sh.npos ? sh.one[i * st + c] : 0.0);
          two[c] = from[c] + (i < sh.npos ? sh.two[i * st + c] : 0.0);
        }
      }
    }
  }
}

void digit_table(const Shared& sh, std::int64_t g0, std::int64_t g1,
                 double* table) {
#ifdef VORN_COVARIATES_FMA
  if (sh.fma) {
    switch (sh.tstride / 4) {
      case 1: digit_table_avx<1>(sh, g0, g1, table); return;
      case 2: digit_table_avx<2>(sh, g0, g1, table); return;
      case 3: digit_table_avx<3>(sh, g0, g1, table); return;
      case 4: digit_table_avx<4>(sh, g0, g1, table); return;
      case 5: digit_table_avx<5>(sh, g0, g1, table); return;
      case 6: digit_table_avx<6>(sh, g0, g1, table); return;
      default: break;
    }
  }
#endif
  switch (sh.tstride / 4) {
    case 1: digit_table_fixed<1>(sh, g0, g1, table); return;
    case 2: digit_table_fixed<2>(sh, g0, g1, table); return;
    case 3: digit_table_fixed<3>(sh, g0, g1, table); return;
    case 4: digit_table_fixed<4>(sh, g0, g1, table); return;
    case 5: digit_table_fixed<5>(sh, g0, g1, table); return;
    case 6: digit_table_fixed<6>(sh, g0, g1, table); return;
    default: digit_table_any(sh, g0, g1, table); return;
  }
}

// acc[c] += the sum over the `count` groups of a tile of the entries
// picked by the marker's bytes, in two chains (even and odd groups) added
// at the end.
void digit_sums_plain(const std::uint32_t* entry, const unsigned char* bytes,
                      std::int64_t count, const double* table,
                      std::size_t st, double* acc) {
  double a0[64], a1[64];
  std::fill(a0, a0 + st, 0.0);
  std::fill(a1, a1 + st, 0.0);
  for (std::int64_t g = 0; g < count; ++g) {
    const double* t = table + g * 81 * st + entry[bytes[g]];
    double* a = g % 2 == 0 ? a0 : a1;
    for (std::size_t c = 0; c < st; ++c) a[c] += t[c];
  }
  for (std::size_t c = 0; c < st; ++c) acc[c] += a0[c] + a1[c];
}

#ifdef VORN_COVARIATES_FMA
// digit_sums_plain() for stride 4 NV: the same additions in the same
// order.
template <int NV>
__attribute__((target("avx2,fma"))) void digit_sums_avx(
    const std::uint32_t* entry, const unsigned char* bytes,
    std::int64_t count, const double* table, double* acc) {
  const std::size_t st = 4 * NV, gs = 81 * st;
  __m256d a0[NV], a1[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) a0[v] = a1[v] = _mm256_setzero_pd();
  std::int64_t g = 0;
  for (; g + 2 <= count; g += 2) {
    const double* t0 = table + g * gs + entry[bytes[g]];
    const double* t1 = table + (g + 1) * gs + entry[bytes[g + 1]];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      a0[v] = _mm256_add_pd(a0[v], _mm256_loadu_pd(t0 + 4 * v));
      a1[v] = _mm256_add_pd(a1[v], _mm256_loadu_pd(t1 + 4 * v));
    }
  }
  if (g < count) {
    const double* t0 = table + g * gs + entry[bytes[g]];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      a0[v] = _mm256_add_pd(a0[v], _mm256_loadu_pd(t0 + 4 * v));
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) {
    _mm256_storeu_pd(acc + 4 * v, _mm256_add_pd(_mm256_loadu_pd(acc + 4 * v),
                                                _mm256_add_pd(a0[v], a1[v])));
  }
}

// The same for AVX-512: each entry as 512-bit loads and, for an odd NV,
// one of 256 bits.
template <int NV>
__attribute__((target("avx512f"))) void digit_sums_avx512(
    const std::uint32_t* entry, const unsigned char* bytes,
    std::int64_t count, std::size_t gs, const double* table, double* acc) {
  const int NZ = NV / 2;
  __m512d a0[NZ + 1], a1[NZ + 1];
  __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
#pragma GCC unroll 8
  for (int v = 0; v < NZ; ++v) a0[v] = a1[v] = _mm512_setzero_pd();
  std::int64_t g = 0;
  for (; g + 2 <= count; g += 2) {
    const double* t0 = table + g * gs + entry[bytes[g]];
    const double* t1 = table + (g + 1) * gs + entry[bytes[g + 1]];
#pragma GCC unroll 8
    for (int v = 0; v < NZ; ++v) {
      a0[v] = _mm512_add_pd(a0[v], _mm512_loadu_pd(t0 + 8 * v));
      a1[v] = _mm512_add_pd(a1[v], _mm512_loadu_pd(t1 + 8 * v));
    }
    if (NV % 2 == 1) {
      b0 = _mm256_add_pd(b0, _mm256_loadu_pd(t0 + 8 * NZ));
      b1 = _mm256_add_pd(b1, _mm256_loadu_pd(t1 + 8 * NZ));
    }
  }
  if (g < count) {
    const double* t0 = table + g * gs + entry[bytes[g]];
#pragma GCC unroll 8
    for (int v = 0; v < NZ; ++v) {
      a0[v] = _mm512_add_pd(a0[v], _mm512_loadu_pd(t0 + 8 * v));
    }
    if (NV % 2 == 1) b0 = _mm256_add_pd(b0, _mm256_loadu_pd(t0 + 8 * NZ));
  }
#pragma GCC unroll 8
  for (int v = 0; v < NZ; ++v) {
    _mm512_storeu_pd(acc + 8 * v, _mm512_add_pd(_mm512_loadu_pd(acc + 8 * v),
                                                _mm512_add_pd(a0[v], a1[v])));
  }
  if (NV % 2 == 1) {
    _mm256_storeu_pd(acc + 8 * NZ,
                     _mm256_add_pd(_mm256_loadu_pd(acc + 8 * NZ),
                                   _mm256_add_pd(b0, b1)));
  }
}
#endif

// The sums of one run of groups, digit_sums_plain() or its vector form.
void digit_run(const Shared& sh, const unsigned char* x, std::int64_t count,
               const double* t, double* a) {
  const std::size_t st = sh.tstride;
  const std::uint32_t* entry = sh.entry.data();
#ifdef VORN_COVARIATES_FMA
  if (sh.avx512) {
    const std::size_t gs = 81 * st;
    switch (st / 4) {
      case 2: digit_sums_avx512<2>(entry, x, count, gs, t, a); return;
      case 3: digit_sums_avx512<3>(entry, x, count, gs, t, a); return;
      case 4: digit_sums_avx512<4>(entry, x, count, gs, t, a); return;
      case 5: digit_sums_avx512<5>(entry, x, count, gs, t, a); return;
      case 6: digit_sums_avx512<6>(entry, x, count, gs, t, a); return;
      default: break;
    }
  }
  if (sh.fma) {
    switch (st / 4) {
      case 1: digit_sums_avx<1>(entry, x, count, t, a); return;
      case 2: digit_sums_avx<2>(entry, x, count, t, a); return;
      case 3: digit_sums_avx<3>(entry, x, count, t, a); return;
      case 4: digit_sums_avx<4>(entry, x, count, t, a); return;
      case 5: digit_sums_avx<5>(entry, x, count, t, a); return;
      case 6: digit_sums_avx<6>(entry, x, count, t, a); return;
      default: break;
    }
  }
#endif
  digit_sums_plain(entry, x, count, t, st, a);
}

// digit_sums_plain() (or its vector form) for the m markers of a block,
// bytes[b] the codes of marker b (in the rows' order) and acc + (k ncol +
// b) tstride its sums over fold k, tile by tile, each tile's groups split
// where a fold starts; `table` is the thread's scratch for a tile's
// tables.
void digit_sums(const Shared& sh, const unsigned char* const* bytes, int m,
                std::size_t ncol, std::vector<double>* table, double* acc) {
  const std::size_t st = sh.tstride;
  const std::int64_t groups = (sh.npos + 3) / 4;
  const std::int64_t tile = sh.tile;
  table->resize(static_cast<std::size_t>(std::min(tile, groups)) * 81 * st +
                8);
  // on a line of the cache
  double* t = table->data();
  t += (64 - reinterpret_cast<std::uintptr_t>(t) % 64) % 64 / sizeof(double);
  int k0 = 0;
  for (std::int64_t g0 = 0; g0 < groups; g0 += tile) {
    const std::int64_t g1 = std::min(groups, g0 + tile);
    digit_table(sh, g0, g1, t);
    while (sh.gstart[k0 + 1] <= g0) ++k0;
    for (int b = 0; b < m; ++b) {
      for (int k = k0; k < sh.K && sh.gstart[k] < g1; ++k) {
        const std::int64_t lo = std::max(g0, sh.gstart[k]);
        const std::int64_t hi = std::min(g1, sh.gstart[k + 1]);
        if (hi <= lo) continue;
        digit_run(sh, bytes[b] + lo, hi - lo, t + (lo - g0) * 81 * st,
                  acc + (k * ncol + b) * st);
      }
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
              const Adjusted& t, std::vector<double>* scratch, double* h) {
  const int d = q + 2;
  const std::vector<double>& m = t.m;
  scratch->assign(4 * static_cast<std::size_t>(d), 0.0);
  double* ax = scratch->data();
  double* ay = ax + d;
  double* ex = ay + d;
  double* ey = ex + d;
  for (int c = 0; c < q; ++c) {
    ax[c] = -t.bx[c];
    ay[c] = -t.by[c];
  }
  ax[q] = 1;
  ax[q + 1] = 0;
  ay[q] = 0;
  ay[q + 1] = 1;
  // the moments about m, S - s m' - m s' + sw m m', applied to ax and ay
  // as S ax - s (m'ax) - m (s'ax) + sw m (m'ax)
  double mx = 0, my = 0, sx = 0, sy = 0;
  for (int a = 0; a < d; ++a) {
    mx += m[a] * ax[a];
    my += m[a] * ay[a];
    sx += s[a] * ax[a];
    sy += s[a] * ay[a];
  }
  for (int a = 0; a < d; ++a) {
    const double* row = S + a * d;
    double px = 0, py = 0;
    for (int b = 0; b < d; ++b) {
      px += row[b] * ax[b];
      py += row[b] * ay[b];
    }
    ex[a] = px - s[a] * mx - m[a] * sx + sw * m[a] * mx;
    ey[a] = py - s[a] * my - m[a] * sy + sw * m[a] * my;
  }
  const double fx = sx - sw * mx, fy = sy - sw * my;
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
  std::vector<const unsigned char*> pointers;  // a block's codes
  std::vector<unsigned char> folded, seen_codes;  // fold_codes()
  std::vector<double> held;                // held_out()
  std::vector<double> own;  // finish_marker(): per fold 5 terms, 6 sums
  std::vector<double> table;               // digit_sums()
  // the missing samples of a marker, in fold order: their z rows, the
  // columns w z_a, w and w yc over them, where each fold's start, and per
  // fold the sums of their products (q + 2 rows of stride)
  std::vector<int> mfold;
  std::vector<double> pad;                 // missing_terms()
  std::vector<double> counts;  // per marker: 2 and 1 copies (load_codes())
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

// With folds, a marker's codes in the order of digit_table()'s rows into
// `to` (npos / 4 bytes), code 01 (missing) for the empty rows; `codes` is
// scratch of n + 1 bytes.
void fold_codes(const Shared& sh, const unsigned char* bytes,
                unsigned char* codes, unsigned char* to) {
  const std::int64_t n = sh.n;
  for (std::int64_t b = 0; b < n / 4; ++b) {
    std::memcpy(codes + 4 * b, &sh.spread[bytes[b]], 4);
  }
  for (std::int64_t i = n / 4 * 4; i < n; ++i) {
    codes[i] = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
  }
  codes[n] = 1;
  const int* src = sh.src.data();
  for (std::int64_t g = 0; g < sh.npos / 4; ++g) {
    to[g] = static_cast<unsigned char>(
        codes[src[4 * g]] | codes[src[4 * g + 1]] << 2 |
        codes[src[4 * g + 2]] << 4 | codes[src[4 * g + 3]] << 6);
  }
}

// With folds, the samples of 2 and 1 copies of positive weight of each
// fold into counts (K x 2), from the codes in fold order (`folded`) and in
// the file's (`bytes`), for the samples of no weight.
void fold_counts(const Shared& sh, const unsigned char* folded,
                 const unsigned char* bytes, double* counts) {
  for (int k = 0; k < sh.K; ++k) {
    std::int64_t c2 = 0, c1 = 0;
    for (std::int64_t g = sh.gstart[k]; g < sh.gstart[k + 1]; ++g) {
      c2 += sh.count2[folded[g]];
      c1 += sh.count1[folded[g]];
    }
    counts[2 * k] = static_cast<double>(c2);
    counts[2 * k + 1] = static_cast<double>(c1);
  }
  for (const int i : sh.weightless) {
    const unsigned code = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
    counts[2 * sh.fold[i]] -= code == 0u;
    counts[2 * sh.fold[i] + 1] -= code == 2u;
  }
}

// Marker j of a .bed in slot b: its missing samples in use
// listed, and its samples of 2 and 1 copies among those of positive weight
// counted.
inline __attribute__((always_inline)) void load_codes_body(
    const Shared& sh, const unsigned char* bytes, int b, Work* wk) {
  const std::int64_t n = sh.n;
  std::vector<int>& missing = wk->missing[b];
  missing.clear();
  // code 01: low bit set, high bit clear; 32 samples at a time, the first
  // two of a word listed without a branch (bit 63, never set in `miss`,
  // stands in for an empty word), a loop only for a third
  const std::int64_t words = n / 32;
  const std::uint64_t lo = 0x5555555555555555ull, top = 1ull << 63;
  int* seen = wk->seen.data();
  std::int64_t count = 0, c2 = 0, c1 = 0;
  for (std::int64_t w = 0; w < words; ++w) {
    // byte k of the word holds samples 4 k .. 4 k + 3, whatever the
    // machine's byte order
    std::uint64_t v;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(&v, bytes + 8 * w, 8);
#else
    v = 0;
    for (int k = 0; k < 8; ++k) {
      v |= static_cast<std::uint64_t>(bytes[8 * w + k]) << (8 * k);
    }
#endif
    const std::uint64_t miss = v & lo & ~(v >> 1);
    const std::uint64_t rest = miss & (miss - 1);
    const int base = static_cast<int>(32 * w);
    // codes 00 and 10
    c2 += __builtin_popcountll(~v & ~(v >> 1) & lo);
    c1 += __builtin_popcountll(~v & (v >> 1) & lo);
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
    c2 += code == 0u;
    c1 += code == 2u;
  }
  for (const int i : sh.weightless) {
    const unsigned code = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
    c2 -= code == 0u;
    c1 -= code == 2u;
  }
  if (sh.K == 1) {
    wk->counts[2 * b] = static_cast<double>(c2);
    wk->counts[2 * b + 1] = static_cast<double>(c1);
  }
  if (sh.unused.empty()) {
    missing.assign(seen, seen + count);
  } else {
    for (std::int64_t t = 0; t < count; ++t) {
      if (!std::isnan(sh.w[seen[t]])) missing.push_back(seen[t]);
    }
  }
  double* unused = wk->unused.data() + b * sh.K;
  std::fill(unused, unused + sh.K, 0.0);
  for (const int i : sh.unused) {
    const unsigned code = (bytes[i >> 2] >> (2 * (i & 3))) & 3u;
    if (code != 1u) ++unused[sh.fold != nullptr ? sh.fold[i] : 0];
  }
}

void load_codes_plain(const Shared& sh, const unsigned char* bytes, int b,
                      Work* wk) {
  load_codes_body(sh, bytes, b, wk);
}

#ifdef VORN_COVARIATES_FMA
// with the instruction that counts bits
__attribute__((target("popcnt"))) void load_codes_popcnt(
    const Shared& sh, const unsigned char* bytes, int b, Work* wk) {
  load_codes_body(sh, bytes, b, wk);
}
#endif

void load_codes(const Shared& sh, const unsigned char* bytes, int b,
                Work* wk) {
#ifdef VORN_COVARIATES_FMA
  if (sh.fma) {
    load_codes_popcnt(sh, bytes, b, wk);
    return;
  }
#endif
  load_codes_plain(sh, bytes, b, wk);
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

// The terms of the missing samples idx[0 .. count - 1] of one fold, added
// into M ((q + 2) rows of stride): row a < q the sums of w z_a z_c (c <= a
// suffice, z'Wz being symmetric), row q those of w z_c and row q + 1 those
// of w yc z_c. Each sum runs over the samples in the list's order.
void missing_terms_plain(const Shared& sh, const int* idx, std::int64_t count,
                         double* M) {
  const int q = sh.q;
  const std::size_t st = sh.stride;
  for (std::int64_t t = 0; t < count; ++t) {
    const int i = idx[t];
    const double* z = sh.z.data() + i * st;
    const double w = sh.w[i];
    const double yc = sh.y_cells ? 0.0 : sh.yc[i];
    for (int a = 0; a < q; ++a) {
      double* row = M + a * st;
      const double f = w * z[a];
      for (int c = 0; c <= a; ++c) row[c] += f * z[c];
    }
    double* mz = M + q * st;
    double* my = M + (q + 1) * st;
    for (std::size_t c = 0; c < st; ++c) {
      mz[c] += w * z[c];
      my[c] += yc * (w * z[c]);
    }
  }
}

#ifdef VORN_COVARIATES_FMA
// missing_terms_plain() in 512-bit pieces of 8 values (the last masked to
// the stride), four samples at a time, each product a fused multiply-add.
// The sums are kept in `pad`, rows of 8 NC values on lines of the cache
// (so that each is read back whole from where it was written), and copied
// to M at the end.
template <int NC>
__attribute__((target("avx512f"))) void missing_terms_avx512(
    const Shared& sh, const int* idx, std::int64_t count, double* M,
    std::vector<double>* scratch) {
  const int q = sh.q;
  const std::size_t st = sh.stride, sp = 8 * NC;
  const __mmask8 tail =
      st % 8 == 0 ? __mmask8(0xFF) : __mmask8((1u << (st % 8)) - 1);
  alignas(64) static const double zero[64] = {0};
  scratch->assign((q + 2) * sp + 8, 0.0);
  double* pad = scratch->data();
  pad += (64 - reinterpret_cast<std::uintptr_t>(pad) % 64) % 64 /
         sizeof(double);
  for (std::int64_t t = 0; t < count; t += 4) {
    const double* z[4];
    double w[4], yc[4];
    for (int s = 0; s < 4; ++s) {
      if (t + s < count) {
        const int i = idx[t + s];
        z[s] = sh.z.data() + i * st;
        w[s] = sh.w[i];
        yc[s] = sh.y_cells ? 0.0 : sh.yc[i];
      } else {
        z[s] = zero;
        w[s] = yc[s] = 0;
      }
      if (t + s + 8 < count) {
        const char* ahead = reinterpret_cast<const char*>(
            sh.z.data() + idx[t + s + 8] * st);
        for (std::size_t b = 0; b < st * sizeof(double); b += 64) {
          _mm_prefetch(ahead + b, _MM_HINT_T0);
        }
      }
    }
    // w z, as in sh.wz
    __m512d zr[4][NC], wr[4][NC];
#pragma GCC unroll 8
    for (int s = 0; s < 4; ++s) {
      const __m512d ws = _mm512_set1_pd(w[s]);
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        const __mmask8 m = c == NC - 1 ? tail : __mmask8(0xFF);
        zr[s][c] = _mm512_maskz_loadu_pd(m, z[s] + 8 * c);
        wr[s][c] = _mm512_mul_pd(ws, zr[s][c]);
      }
    }
    for (int a = 0; a < q; ++a) {
      double* row = pad + a * sp;
      const __m512d f0 = _mm512_set1_pd(w[0] * z[0][a]);
      const __m512d f1 = _mm512_set1_pd(w[1] * z[1][a]);
      const __m512d f2 = _mm512_set1_pd(w[2] * z[2][a]);
      const __m512d f3 = _mm512_set1_pd(w[3] * z[3][a]);
      const int upto = a / 8;
#pragma GCC unroll 8
      for (int c = 0; c < NC; ++c) {
        if (c > upto) break;
        __m512d v = _mm512_load_pd(row + 8 * c);
        v = _mm512_fmadd_pd(f0, zr[0][c], v);
        v = _mm512_fmadd_pd(f1, zr[1][c], v);
        v = _mm512_fmadd_pd(f2, zr[2][c], v);
        v = _mm512_fmadd_pd(f3, zr[3][c], v);
        _mm512_store_pd(row + 8 * c, v);
      }
    }
    double* mz = pad + q * sp;
    double* my = pad + (q + 1) * sp;
#pragma GCC unroll 8
    for (int c = 0; c < NC; ++c) {
      __m512d u = _mm512_load_pd(mz + 8 * c);
      __m512d v = _mm512_load_pd(my + 8 * c);
#pragma GCC unroll 4
      for (int s = 0; s < 4; ++s) {
        u = _mm512_add_pd(u, wr[s][c]);
        v = _mm512_fmadd_pd(_mm512_set1_pd(yc[s]), wr[s][c], v);
      }
      _mm512_store_pd(mz + 8 * c, u);
      _mm512_store_pd(my + 8 * c, v);
    }
  }
  for (int a = 0; a < q + 2; ++a) {
    for (std::size_t c = 0; c < st; ++c) M[a * st + c] += pad[a * sp + c];
  }
}
#endif

void missing_terms(const Shared& sh, const int* idx, std::int64_t count,
                   double* M, std::vector<double>* scratch) {
#ifdef VORN_COVARIATES_FMA
  if (sh.avx512) {
    switch ((sh.stride + 7) / 8) {
      case 1: missing_terms_avx512<1>(sh, idx, count, M, scratch); return;
      case 2: missing_terms_avx512<2>(sh, idx, count, M, scratch); return;
      case 3: missing_terms_avx512<3>(sh, idx, count, M, scratch); return;
      case 4: missing_terms_avx512<4>(sh, idx, count, M, scratch); return;
      case 5: missing_terms_avx512<5>(sh, idx, count, M, scratch); return;
      case 6: missing_terms_avx512<6>(sh, idx, count, M, scratch); return;
      case 7: missing_terms_avx512<7>(sh, idx, count, M, scratch); return;
      case 8: missing_terms_avx512<8>(sh, idx, count, M, scratch); return;
      default: break;
    }
  }
#endif
  missing_terms_plain(sh, idx, count, M);
}

// Per fold over its samples in use, z'Wz (lower triangle), z'W 1 and
// z'W yc, as missing_terms() forms a marker's missing samples' terms.
void fold_totals(Shared* sh) {
  const std::size_t qq = static_cast<std::size_t>(sh->q), st = sh->stride;
  const int K = sh->K;
  sh->G.assign(K * qq * st, 0.0);
  sh->Tz.assign(K * st, 0.0);
  sh->Tzy.assign(K * st, 0.0);
  std::vector<int> idx;
  std::vector<double> M((qq + 2) * st), scratch;
  for (int k = 0; k < K; ++k) {
    idx.clear();
    for (std::int64_t r = sh->start[k]; r < sh->start[k + 1]; ++r) {
      const int i = sh->order[r];
      if (!std::isnan(sh->w[i])) idx.push_back(i);
    }
    std::fill(M.begin(), M.end(), 0.0);
    missing_terms(*sh, idx.data(), static_cast<std::int64_t>(idx.size()),
                  M.data(), &scratch);
    std::copy(M.begin(), M.begin() + qq * st, sh->G.begin() + k * qq * st);
    std::copy(M.begin() + qq * st, M.begin() + (qq + 1) * st,
              sh->Tz.begin() + k * st);
    std::copy(M.begin() + (qq + 1) * st, M.end(), sh->Tzy.begin() + k * st);
  }
}

// Marker first + jj, loaded in slot b, its cross-products summed, into row
// jj of the outputs; `base` the sums of x and y about their centre.
void finish_marker(const Shared& sh, const BaseSums& base, std::int64_t jj,
                   int b, const CovariateOut& out, Work* wk) {
  const std::int64_t n = sh.n;
  const int K = sh.K, q = sh.q, d = sh.d;
  const std::size_t qq = static_cast<std::size_t>(q), st = sh.stride,
                    dd = static_cast<std::size_t>(d) * d;
  // the missing samples' terms of z'Wz, z'W and z'Wy, per fold
  const std::vector<int>& miss = wk->missing[b];
  std::fill(wk->M.begin(), wk->M.end(), 0.0);
  if (K == 1) {
    missing_terms(sh, miss.data(), static_cast<std::int64_t>(miss.size()),
                  wk->M.data(), &wk->pad);
  } else {
    // grouped by fold, in the list's order within each
    wk->mstart.assign(K + 1, 0);
    for (const int i : miss) ++wk->mstart[sh.fold[i] + 1];
    for (int k = 0; k < K; ++k) wk->mstart[k + 1] += wk->mstart[k];
    wk->mnext.assign(wk->mstart.begin(), wk->mstart.end() - 1);
    wk->mfold.resize(miss.size());
    for (const int i : miss) wk->mfold[wk->mnext[sh.fold[i]]++] = i;
    for (int k = 0; k < K; ++k) {
      missing_terms(sh, wk->mfold.data() + wk->mstart[k],
                    wk->mstart[k + 1] - wk->mstart[k],
                    wk->M.data() + k * (qq + 2) * st, &wk->pad);
    }
  }
  const double* unused = wk->unused.data() + b * K;
  const std::size_t ncol = sh.y_cells ? 2 * block : sh.block;
  const std::size_t as = sh.codes ? sh.tstride : st;
  double cx, cy;
  double v[6];
  if (sh.own) {
    // the sums of x and y about their centre from the table's last columns
    // (see Shared::tstride), per fold, the missing samples' terms taken
    // from the totals over the samples in use; x about its mean over all
    // the marker's samples, y about y0
    double* f = wk->own.data();  // per fold: mw, my, myy, positive, count
    std::fill(f, f + 5 * K, 0.0);
    if (K == 1) {
      // in registers: the list is long
      double mw = 0, my = 0, myy = 0, positive = 0;
      for (const int i : miss) {
        const double wi = sh.w[i], yi = sh.yc[i];
        mw += wi;
        my += wi * yi;
        myy += wi * yi * yi;
        positive += wi > 0;
      }
      f[0] = mw;
      f[1] = my;
      f[2] = myy;
      f[3] = positive;
      f[4] = static_cast<double>(miss.size());
    } else {
      // fold by fold, as missing_terms() had them
      for (int k = 0; k < K; ++k) {
        double mw = 0, my = 0, myy = 0, positive = 0;
        for (std::int64_t t = wk->mstart[k]; t < wk->mstart[k + 1]; ++t) {
          const int i = wk->mfold[t];
          const double wi = sh.w[i], yi = sh.yc[i];
          mw += wi;
          my += wi * yi;
          myy += wi * yi * yi;
          positive += wi > 0;
        }
        double* fk = f + 5 * k;
        fk[0] = mw;
        fk[1] = my;
        fk[2] = myy;
        fk[3] = positive;
        fk[4] = static_cast<double>(wk->mstart[k + 1] - wk->mstart[k]);
      }
    }
    double sw = 0, sx = 0;
    for (int k = 0; k < K; ++k) {
      const double* ak = wk->acc.data() + (k * ncol + b) * as;
      sw += sh.total[5 * k + 1] - f[5 * k];
      sx += 2 * ak[q + 1] + ak[q];
    }
    cx = sw > 0 ? sx / sw : 0;
    cy = sh.y0;
    const double inf = std::numeric_limits<double>::infinity();
    for (int k = 0; k < K; ++k) {
      const double* ak = wk->acc.data() + (k * ncol + b) * as;
      const double* tk = sh.total.data() + 5 * k;
      const double* fk = f + 5 * k;
      double* vk = wk->own.data() + 5 * K + 6 * k;
      const double w1 = ak[q], w2 = ak[q + 1], xy = ak[q + 2];
      const double swk = tk[1] - fk[0], w0 = swk - w1 - w2;
      const double sy = tk[2] - fk[1];
      vk[0] = swk;
      vk[1] = 2 * w2 + w1 - cx * swk;
      vk[2] = sy;
      vk[3] = w2 * (2 - cx) * (2 - cx) + w1 * (1 - cx) * (1 - cx) +
              w0 * cx * cx;
      vk[4] = xy - cx * sy;
      vk[5] = tk[3] - fk[2];
      wk->cnt[k] = tk[0] - fk[4];
      // the range of x over the samples of positive weight: the counts of
      // 2 and 1 copies among them, and of 0 copies what is left
      const double c2 = wk->counts[2 * (b * K + k)];
      const double c1 = wk->counts[2 * (b * K + k) + 1];
      const double c0 = tk[4] - c1 - c2 - fk[3];
      out.range[jj + out.ld * (2 * k)] =
          c0 > 0 ? 0 : c1 > 0 ? 1 : c2 > 0 ? 2 : inf;
      out.range[jj + out.ld * (2 * k + 1)] =
          c2 > 0 ? 2 : c1 > 0 ? 1 : c0 > 0 ? 0 : -inf;
    }
  } else {
    cx = base.center[jj];
    cy = base.center[jj + base.ld];
  }
  for (int k = 0; k < K; ++k) {
    const double* G = sh.G.data() + k * qq * st;
    const double* M = wk->M.data() + k * (qq + 2) * st;
    const double* Mz = M + qq * st;
    const double* Mzy = M + (qq + 1) * st;
    double* S = wk->S.data() + k * dd;
    double* s = wk->s.data() + k * d;
    double* ax = wk->acc.data() + (k * ncol + b) * as;
    if (sh.codes) {
      // ax holds the sums of w z x, see digit_sums()
      for (int a = 0; a < q; ++a) ax[a] -= cx * (sh.Tz[k * st + a] - Mz[a]);
    }
    const double* ay = wk->acc.data() + (k * ncol + block + b) * st;
    if (sh.own) {
      std::copy_n(wk->own.data() + 5 * K + 6 * k, 6, v);
    } else {
      for (int c = 0; c < 6; ++c) {
        v[c] = base.sums[jj + base.ld * (c + 6 * k)];
      }
      wk->cnt[k] = base.n[jj + base.ld * k] - unused[k];
    }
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
    held_out(S, s, wk->sw[k], q, train, &wk->held, h);
    for (int c = 0; c < 6; ++c) {
      out.train[jj + ld * (c + 6 * k)] = tr[c];
      out.held[jj + ld * (c + 6 * k)] = h[c];
    }
    out.fold_n[jj + ld * k] = wk->cnt[k];
  }
}

}  // namespace

bool covariate_codes(const Source& source, const Samples& samples, int q) {
  return source.kind == Kind::PLINK && !samples.y_cells && q + 3 <= 64;
}

bool covariate_sums(const Source& source, const Samples& samples,
                    const double* z, int q, std::int64_t first,
                    std::int64_t last, int threads, const BaseSums& base,
                    const CovariateOut& out, std::string* error,
                    std::int64_t* bad_row, std::int64_t* bad_col) {
  *bad_row = *bad_col = -1;
  const bool file = file_layout(source);
  File opened;
  if (file && !opened.open(source, error)) return false;
  if ((base.sums == nullptr) != covariate_codes(source, samples, q) ||
      (base.sums == nullptr && out.range == nullptr)) {
    *error = "the base sums do not fit the pass";
    return false;
  }
  Shared sh;
  try {
    prepare(source, samples, z, q, base.sums == nullptr, &sh);
    fold_totals(&sh);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  if (sh.codes) {
    // blocks of about equal size, so that none shares a tile's tables
    // among only a few markers; at least one per thread
    const std::int64_t len = last - first;
    const std::int64_t count = std::max<std::int64_t>(
        std::min<std::int64_t>(threads, (len + block - 1) / block),
        (len + sh.block - 1) / sh.block);
    sh.block = std::max<std::int64_t>(1, (len + count - 1) / count);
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
      const std::size_t ncol = sh.y_cells ? 2 * block : sh.block;
      wk.seen.resize(nn + 2);
      if (!sh.codes) {
        wk.x.resize(nn);
        wk.codes.resize(nn);
        wk.cols.assign(ncol * nn, 0.0);
      }
      wk.acc.resize(K * ncol * (sh.codes ? sh.tstride : st));
      wk.counts.resize(2 * sh.block * K);
      wk.own.resize(11 * K);
      if (sh.codes && K > 1) wk.seen_codes.resize(nn + 1);
      wk.missing.resize(sh.block);
      wk.unused.resize(sh.block * K);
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
        const std::int64_t b = next.fetch_add(sh.block);
        if (b >= last) break;
        const std::int64_t e = std::min(last, b + sh.block);
        const int m = static_cast<int>(e - b);
        if (sh.codes) {
          // the whole block in the window, whose codes digit_sums() reads
          // tile by tile
          if (file) {
            std::string e_read;
            const std::size_t cb =
                static_cast<std::size_t>(column_bytes(source));
            if (!win.load(source, opened, b, m, last,
                          std::max(window_bytes, m * cb), &e_read)) {
              std::lock_guard<std::mutex> lock(mutex);
              if (read_error.empty()) read_error = e_read;
              next.store(last);
              return;
            }
          }
          wk.pointers.resize(m);
          const std::size_t gb = static_cast<std::size_t>(sh.npos / 4);
          if (K > 1) wk.folded.resize(m * gb);
          for (int g = 0; g < m; ++g) {
            const unsigned char* bytes = column_pointer(source, mp, b + g);
            load_codes(sh, bytes, g, &wk);
            wk.pointers[g] = bytes;
            if (K > 1) {
              fold_codes(sh, bytes, wk.seen_codes.data(),
                         wk.folded.data() + g * gb);
              wk.pointers[g] = wk.folded.data() + g * gb;
              fold_counts(sh, wk.pointers[g], bytes,
                          wk.counts.data() + 2 * g * K);
            }
          }
          digit_sums(sh, wk.pointers.data(), m, ncol, &wk.table,
                     wk.acc.data());
        }
        for (std::int64_t j = b; j < e && !sh.codes; ++j) {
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
          const std::int64_t row = load_marker(
              source, samples, sh, mp, j, base.center[jj],
              base.center[jj + base.ld], static_cast<int>(j - b), &wk);
          if (row >= 0 && my_j < 0) {
            my_j = j;
            my_i = row;
          }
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
  const std::int64_t blocks = (last - first + sh.block - 1) / sh.block;
  const int nthreads = static_cast<int>(
      std::max<std::int64_t>(1, std::min<std::int64_t>(threads, blocks)));
  run_threads(nthreads, run, &failed);
  return pass_outcome(read_error, failed, bad_i, bad_j, bad_row, bad_col,
                      error);
}

}  // namespace vorn_engine

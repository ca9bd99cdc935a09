// Reductions: each marker's counts and sums about its centre, per fold, and
// the correlations of neighbouring markers; markers are shared out among
// threads, and each marker is summed by one thread in a fixed order.
#include "engine.h"
#include "sources.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

// On x86-64 the loops of the categorical pass also come compiled for AVX,
// chosen at run time (Shared::avx): a sample's four terms are then one
// addition. AVX has no fused multiply-add, and the loops only add.
// VORN_ENGINE_NO_AVX leaves them out, so that the tests reach the other
// path on any CPU.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(VORN_ENGINE_NO_AVX)
#define VORN_ENGINE_AVX 1
#endif
// The loops are inlined into each of their compiled copies.
#if defined(__GNUC__)
#define VORN_INLINE inline __attribute__((always_inline))
#else
#define VORN_INLINE inline
#endif

namespace vorn_engine {

namespace {

// Markers handed to a thread at a time.
const std::int64_t block = 8;
// At most this many bytes of a file are read into a thread's window at a
// time (one column at least): a block of genotypes at once, a few columns
// of doubles of many samples.
const std::size_t window_bytes = std::size_t(1) << 20;
// Interleaved tables of the categorical pass, so that consecutive samples
// with the same code add to different memory.
const int lanes = 4;
const signed char na_code = -128;

// What every marker of a call shares, prepared once per call.
struct Shared {
  std::int64_t n = 0;
  int K = 1;
  bool cells = false;        // weights or responses per cell
  double y0 = 0;             // responses are taken about y0 (per sample)
  std::vector<double> yc;    // y - y0, per sample
  std::vector<double> w;     // weights, per sample
  std::vector<int> order;    // samples by fold, in their order within each
  std::vector<std::int64_t> start;  // fold k is order[start[k] .. start[k+1])
  const int* fold = nullptr;  // 0-based fold of each sample, or none
  // per sample: 1, w, w yc, w yc^2 (the categorical pass), and with folds
  // where its fold's tables of four codes start
  std::vector<double> terms;
  std::vector<std::uint32_t> fold_at;
  bool avx = false;  // the categorical pass's loops compiled for AVX
  // code of each byte in the genotype tables: 0, 1, 2 for 0, 1, 2, 3 for
  // missing, 4 + 3 for any other value
  unsigned char genotype_slot[256];
};

bool categorical(const Source& s, const Shared& sh) {
  return !sh.cells && (s.kind == Kind::INT8 || s.kind == Kind::PLINK);
}

void prepare(const Source& s, const Samples& smp, Shared* sh) {
  const std::int64_t n = s.nrow;
  sh->n = n;
  sh->K = smp.fold != nullptr ? smp.K : 1;
  sh->cells = smp.w_cells || smp.y_cells;
  if (!smp.w_cells) {
    sh->w.assign(static_cast<std::size_t>(n), 1.0);
    if (smp.w != nullptr) std::copy(smp.w, smp.w + n, sh->w.begin());
  }
  if (!smp.y_cells) {
    double sw = 0, swy = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double wi = smp.w_cells ? 1.0 : sh->w[i];
      sw += wi;
      swy += wi * smp.y[i];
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
  if (categorical(s, *sh)) {
#ifdef VORN_ENGINE_AVX
    sh->avx = __builtin_cpu_supports("avx");
#endif
    for (int v = 0; v < 256; ++v) sh->genotype_slot[v] = 7;
    for (int v = 0; v < 3; ++v) {
      sh->genotype_slot[v] = static_cast<unsigned char>(v);
    }
    sh->genotype_slot[static_cast<unsigned char>(na_code)] = 3;
    if (smp.fold != nullptr) {
      sh->fold_at.resize(static_cast<std::size_t>(n));
      // (tables of more than 2^32 doubles could not be allocated)
      for (std::int64_t i = 0; i < n; ++i) {
        sh->fold_at[i] = static_cast<std::uint32_t>(smp.fold[i]) * lanes * 16;
      }
    }
    sh->terms.resize(4 * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      const double wi = sh->w[i], yi = sh->yc[i];
      sh->terms[4 * i] = 1.0;
      sh->terms[4 * i + 1] = wi;
      sh->terms[4 * i + 2] = wi * yi;
      sh->terms[4 * i + 3] = wi * yi * yi;
    }
  }
}

// Scratch of one thread.
struct Work {
  std::vector<double> x, x2, wcol, ycol;
  std::vector<signed char> codes;
  std::vector<double> table;  // K x lanes x range x 4
  std::vector<double> fold;   // K x range x 4
  // the outputs of one block of markers, written out when it is done, so
  // that threads summing neighbouring blocks do not write to the same
  // cache lines marker by marker
  std::vector<double> n, sums, center;
};

// Where the outputs of marker jj go: row jj of arrays with m rows.
struct Out {
  std::int64_t m;
  int K;
  double* n;
  double* sums;
  double* center;
  double* total_n = nullptr;  // with folds, the totals over them, or none
  double* total = nullptr;
  void put(std::int64_t jj, int k, const double* v) const {
    n[jj + m * k] = v[0];
    for (int s = 0; s < 6; ++s) sums[jj + m * (s + 6 * k)] = v[s + 1];
  }
  // Rows 0 .. rows - 1 of `from` (arrays of the same shape) into rows
  // at .. at + rows - 1 of these.
  void copy(const Out& from, std::int64_t at, std::int64_t rows) const {
    for (int q = 0; q < K; ++q) {
      for (std::int64_t r = 0; r < rows; ++r) {
        n[at + r + m * q] = from.n[r + from.m * q];
      }
    }
    for (int q = 0; q < 6 * K; ++q) {
      for (std::int64_t r = 0; r < rows; ++r) {
        sums[at + r + m * q] = from.sums[r + from.m * q];
      }
    }
    for (int q = 0; q < 2; ++q) {
      for (std::int64_t r = 0; r < rows; ++r) {
        center[at + r + m * q] = from.center[r + from.m * q];
      }
    }
    if (total == nullptr) return;
    // fold by fold in long double, rounded once: rowSums() of the arrays
    for (std::int64_t r = 0; r < rows; ++r) {
      long double a = 0;
      for (int k = 0; k < K; ++k) a += from.n[r + from.m * k];
      total_n[at + r] = static_cast<double>(a);
    }
    for (int q = 0; q < 6; ++q) {
      for (std::int64_t r = 0; r < rows; ++r) {
        long double a = 0;
        for (int k = 0; k < K; ++k) a += from.sums[r + from.m * (q + 6 * k)];
        total[at + r + m * q] = static_cast<double>(a);
      }
    }
  }
};

// Weight and response of sample i in marker j, NaN where missing. The
// response is as given, not about y0: a marker whose samples' mean is far
// from the overall one (an outlier it lacks) keeps its precision.
inline void cell(const Samples& smp, const Shared& sh, std::int64_t j,
                 std::int64_t i, double* wi, double* yi) {
  const std::int64_t at = j * sh.n + i;
  *wi = smp.w_cells ? smp.w[at] : sh.w[i];
  *yi = smp.y[smp.y_cells ? at : i];
}

// Any source: two passes over the column as doubles, the first for the
// centre, the second for the sums about it.
void marker_general(const Source& s, const Samples& smp, const Shared& sh,
                    const Window* win, std::int64_t j, const Out& out,
                    std::int64_t jj, Work* wk, std::int64_t* bad_row) {
  const std::int64_t n = sh.n;
  double* x = wk->x.data();
  *bad_row = read_column(s, win, j, x, wk->codes.data());
  double* wv = wk->wcol.data();
  double* yv = wk->ycol.data();
  double sw = 0, swx = 0, swy = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    double wi, yi;
    cell(smp, sh, j, i, &wi, &yi);
    if (std::isnan(x[i]) || std::isnan(wi) || std::isnan(yi)) {
      x[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    wv[i] = wi;
    yv[i] = yi;
    sw += wi;
    swx += wi * x[i];
    swy += wi * yi;
  }
  const double safe = sw > 0 ? sw : 1;
  const double cx = swx / safe, cy = swy / safe;
  out.center[jj] = cx;
  out.center[jj + out.m] = sw > 0 ? cy : 0;
  for (int k = 0; k < sh.K; ++k) {
    double a[7] = {0, 0, 0, 0, 0, 0, 0};
    for (std::int64_t r = sh.start[k]; r < sh.start[k + 1]; ++r) {
      const int i = sh.order[r];
      if (std::isnan(x[i])) continue;
      const double wi = wv[i], dx = x[i] - cx, dy = yv[i] - cy;
      a[0] += 1;
      a[1] += wi;
      a[2] += wi * dx;
      a[3] += wi * dy;
      a[4] += wi * dx * dx;
      a[5] += wi * dx * dy;
      a[6] += wi * dy * dy;
    }
    out.put(jj, k, a);
  }
}

// e[0..3] += a[0..3] in packed additions of V (two or four doubles) where
// the compiler has vector types: the same four IEEE additions as one at a
// time, so the sums do not change. Scalar additions elsewhere.
#if defined(__GNUC__)
typedef double pair_t __attribute__((vector_size(16)));
typedef double quad_t __attribute__((vector_size(32)));
template <typename V>
VORN_INLINE void add4(double* e, const double* a) {
  for (std::size_t h = 0; h < 4; h += sizeof(V) / sizeof(double)) {
    V x, y;
    std::memcpy(&x, e + h, sizeof x);
    std::memcpy(&y, a + h, sizeof y);
    x += y;
    std::memcpy(e + h, &x, sizeof x);
  }
}
#else
typedef double pair_t;
template <typename V>
inline void add4(double* e, const double* a) {
  e[0] += a[0];
  e[1] += a[1];
  e[2] += a[2];
  e[3] += a[3];
}
#endif

// Adds each sample's terms to the table of its fold, lane and code, codes
// lo .. lo + range - 1; tables [fold][lane][code][4], sample i in lane
// i % lanes, so that the order of the additions is fixed by i alone.
// Returns false at the first code outside the range that is not `na`.
template <bool folds, typename V>
VORN_INLINE bool lanes_loop(
    const signed char* c, signed char na, int lo, int range, const Shared& sh,
    double* t) {
  const std::int64_t n = sh.n;
  const std::size_t per_fold = static_cast<std::size_t>(lanes) * range * 4;
  const double* terms = sh.terms.data();
  const int* fold = sh.fold;
  const unsigned urange = static_cast<unsigned>(range);
  for (std::int64_t i = 0; i < n; ++i) {
    const unsigned v = static_cast<unsigned>(c[i] - lo);
    if (v >= urange) {
      if (c[i] == na) continue;
      return false;
    }
    double* e = t + (folds ? fold[i] * per_fold : 0) +
                ((i & (lanes - 1)) * urange + v) * 4;
    add4<V>(e, terms + 4 * i);
  }
  return true;
}

// The same for the 2-bit codes of a .bed column, straight from its bytes:
// four codes per lane, the missing code 01 summed like the others and left
// out afterwards, so that the loop has no branch. A byte holds one sample
// of each lane.
template <bool folds, typename V>
VORN_INLINE void bed_loop(
    const unsigned char* bytes, const Shared& sh, double* t) {
  const std::int64_t n = sh.n;
  const double* terms = sh.terms.data();
  const std::uint32_t* fold_at = sh.fold_at.data();
  const std::int64_t full = n / 4;
  for (std::int64_t b = 0; b < full; ++b) {
    const unsigned v = bytes[b];
    const std::int64_t i = 4 * b;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned code = (v >> (2 * lane)) & 3u;
      double* e =
          t + (folds ? fold_at[i + lane] : 0) + (lane * 4 + code) * 4;
      add4<V>(e, terms + 4 * (i + lane));
    }
  }
  for (std::int64_t i = 4 * full; i < n; ++i) {
    const unsigned lane = static_cast<unsigned>(i & 3);
    const unsigned code = (bytes[i >> 2] >> (2 * lane)) & 3u;
    double* e = t + (folds ? fold_at[i] : 0) + (lane * 4 + code) * 4;
    add4<V>(e, terms + 4 * i);
  }
}

// Genotypes 0, 1 and 2 of a byte-coded column into codes 0, 1 and 2 of
// tables of four codes, without a branch: the missing code goes to code 3,
// which is left out afterwards, and so does any other value, which makes
// the result false.
template <bool folds, typename V>
VORN_INLINE bool genotype_loop(
    const signed char* c, const Shared& sh, double* t) {
  const std::int64_t n = sh.n;
  const double* terms = sh.terms.data();
  const std::uint32_t* fold_at = sh.fold_at.data();
  const unsigned char* slot = sh.genotype_slot;
  unsigned other = 0;
  const std::int64_t full = n / 4;
  for (std::int64_t b = 0; b < full; ++b) {
    const std::int64_t i = 4 * b;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned v = slot[static_cast<unsigned char>(c[i + lane])];
      other |= v;
      double* e = t + (folds ? fold_at[i + lane] : 0) +
                  (lane * 4 + (v & 3u)) * 4;
      add4<V>(e, terms + 4 * (i + lane));
    }
  }
  for (std::int64_t i = 4 * full; i < n; ++i) {
    const unsigned v = slot[static_cast<unsigned char>(c[i])];
    other |= v;
    double* e = t + (folds ? fold_at[i] : 0) + ((i & 3) * 4 + (v & 3u)) * 4;
    add4<V>(e, terms + 4 * i);
  }
  return (other & 4u) == 0;
}

template <bool folds>
bool lanes_plain(const signed char* c, signed char na, int lo, int range,
                 const Shared& sh, double* t) {
  return lanes_loop<folds, pair_t>(c, na, lo, range, sh, t);
}

template <bool folds>
void bed_plain(const unsigned char* bytes, const Shared& sh, double* t) {
  bed_loop<folds, pair_t>(bytes, sh, t);
}

template <bool folds>
bool genotype_plain(const signed char* c, const Shared& sh, double* t) {
  return genotype_loop<folds, pair_t>(c, sh, t);
}

#ifdef VORN_ENGINE_AVX
template <bool folds>
__attribute__((target("avx"))) bool genotype_avx(const signed char* c,
                                                 const Shared& sh,
                                                 double* t) {
  return genotype_loop<folds, quad_t>(c, sh, t);
}

template <bool folds>
__attribute__((target("avx"))) bool lanes_avx(const signed char* c,
                                              signed char na, int lo,
                                              int range, const Shared& sh,
                                              double* t) {
  return lanes_loop<folds, quad_t>(c, na, lo, range, sh, t);
}

template <bool folds>
__attribute__((target("avx"))) void bed_avx(const unsigned char* bytes,
                                            const Shared& sh, double* t) {
  bed_loop<folds, quad_t>(bytes, sh, t);
}
#endif

// The tables of a byte-coded column, zeroed first.
bool accumulate(const signed char* c, signed char na, int lo, int range,
                const Shared& sh, Work* wk) {
  wk->table.assign(sh.K * static_cast<std::size_t>(lanes) * range * 4, 0.0);
  double* t = wk->table.data();
  const bool folds = sh.fold != nullptr;
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    return folds ? lanes_avx<true>(c, na, lo, range, sh, t)
                 : lanes_avx<false>(c, na, lo, range, sh, t);
  }
#endif
  return folds ? lanes_plain<true>(c, na, lo, range, sh, t)
               : lanes_plain<false>(c, na, lo, range, sh, t);
}

// The tables of a genotype column (four codes), zeroed first; false if it
// has other codes.
bool accumulate_genotypes(const signed char* c, const Shared& sh,
                          Work* wk) {
  wk->table.assign(sh.K * static_cast<std::size_t>(lanes) * 4 * 4, 0.0);
  double* t = wk->table.data();
  const bool folds = sh.fold != nullptr;
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    return folds ? genotype_avx<true>(c, sh, t) : genotype_avx<false>(c, sh, t);
  }
#endif
  return folds ? genotype_plain<true>(c, sh, t)
               : genotype_plain<false>(c, sh, t);
}

// The tables of a .bed column, zeroed first.
void accumulate_bed(const unsigned char* bytes, const Shared& sh, Work* wk) {
  wk->table.assign(sh.K * static_cast<std::size_t>(lanes) * 4 * 4, 0.0);
  double* t = wk->table.data();
  const bool folds = sh.fold != nullptr;
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    if (folds) {
      bed_avx<true>(bytes, sh, t);
    } else {
      bed_avx<false>(bytes, sh, t);
    }
    return;
  }
#endif
  if (folds) {
    bed_plain<true>(bytes, sh, t);
  } else {
    bed_plain<false>(bytes, sh, t);
  }
}

// Small integer codes with one weight and response per sample: per fold,
// the count, sum(w), sum(w yc) and sum(w yc^2) of each code, from which the
// sums about the centre follow without a second pass over the samples.
// Returns false, having written nothing, for a marker whose mean of yc is
// so far from 0 against the spread of y that sum(w (y - cy)^2) formed from
// sums about y0 would lose digits (its samples lack an outlier): that
// marker is summed by marker_general().
bool marker_categorical(const Source& s, const Shared& sh, const Window* win,
                        std::int64_t j, const Out& out, std::int64_t jj,
                        Work* wk) {
  const int K = sh.K;
  // The tables hold `stride` codes per lane; value v (lo + v) is code
  // slot[v] of each.
  int lo = 0, range = 3, stride = 3;
  int slot[256];
  if (s.kind == Kind::PLINK) {
    const unsigned char* bytes = column_pointer(s, win, j);
    accumulate_bed(bytes, sh, wk);
    // codes 00, 10, 11 are 2, 1 and 0 copies of the first allele
    stride = 4;
    slot[0] = 3;
    slot[1] = 2;
    slot[2] = 0;
  } else {
    const signed char* c =
        reinterpret_cast<const signed char*>(column_pointer(s, win, j));
    // Genotypes are 0, 1 and 2: the tables cover those, and a marker with
    // other codes is summed again over the range it has.
    if (accumulate_genotypes(c, sh, wk)) {
      stride = 4;
      for (int v = 0; v < range; ++v) slot[v] = v;
    } else {
      int hi = -127;
      lo = 127;
      for (std::int64_t i = 0; i < sh.n; ++i) {
        if (c[i] == na_code) continue;
        lo = std::min(lo, static_cast<int>(c[i]));
        hi = std::max(hi, static_cast<int>(c[i]));
      }
      range = hi - lo + 1;
      accumulate(c, na_code, lo, range, sh, wk);
      stride = range;
      for (int v = 0; v < range; ++v) slot[v] = v;
    }
  }
  const std::size_t per_fold = static_cast<std::size_t>(lanes) * stride * 4;
  const double* t = wk->table.data();
  // each code's four sums over the lanes, lane by lane (every entry of
  // the fold's table is written)
  wk->fold.resize(static_cast<std::size_t>(K) * range * 4);
  for (int k = 0; k < K; ++k) {
    const double* tk = t + k * per_fold;
    double* f = wk->fold.data() + static_cast<std::size_t>(k) * range * 4;
    for (int v = 0; v < range; ++v) {
      std::memcpy(f + v * 4, tk + slot[v] * 4, 4 * sizeof(double));
      for (int l = 1; l < lanes; ++l) {
        add4<pair_t>(f + v * 4, tk + (l * stride + slot[v]) * 4);
      }
    }
  }
  const double* f = wk->fold.data();
  double sw = 0, swx = 0, swy = 0;
  for (int k = 0; k < K; ++k) {
    for (int v = 0; v < range; ++v) {
      const double* e = f + (static_cast<std::size_t>(k) * range + v) * 4;
      sw += e[1];
      swx += (v + lo) * e[1];
      swy += e[2];
    }
  }
  const double safe = sw > 0 ? sw : 1;
  const double cx = swx / safe, cy = swy / safe;
  double syy = 0;
  for (int q = 0; q < K * range; ++q) {
    const double* e = f + static_cast<std::size_t>(q) * 4;
    syy += e[3] - 2 * cy * e[2] + cy * cy * e[1];
  }
  // the terms cancel to about eps (syy + cy^2 sw): within 100 eps of syy
  if (cy * cy * sw > 100 * syy) return false;
  out.center[jj] = cx;
  out.center[jj + out.m] = sw > 0 ? cy + sh.y0 : 0;
  for (int k = 0; k < K; ++k) {
    double a[7] = {0, 0, 0, 0, 0, 0, 0};
    for (int v = 0; v < range; ++v) {
      const double* e = f + (static_cast<std::size_t>(k) * range + v) * 4;
      const double dx = (v + lo) - cx;
      const double dsy = e[2] - cy * e[1];  // sum of w (y - cy) over code v
      a[0] += e[0];
      a[1] += e[1];
      a[2] += dx * e[1];
      a[3] += dsy;
      a[4] += dx * dx * e[1];
      a[5] += dx * dsy;
      a[6] += e[3] - 2 * cy * e[2] + cy * cy * e[1];
    }
    out.put(jj, k, a);
  }
  return true;
}

// Column j centred at its own weighted mean, NaN where missing, into x.
void centred_column(const Source& s, const Samples& smp, const Shared& sh,
                    const Window* win, std::int64_t j, double* x,
                    double* wcol, Work* wk) {
  const std::int64_t n = sh.n;
  read_column(s, win, j, x, wk->codes.data());
  double sw = 0, swx = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    double wi, yi;
    cell(smp, sh, j, i, &wi, &yi);
    if (std::isnan(x[i]) || std::isnan(wi) || std::isnan(yi)) {
      x[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    wcol[i] = wi;
    sw += wi;
    swx += wi * x[i];
  }
  const double cx = swx / (sw > 0 ? sw : 1);
  for (std::int64_t i = 0; i < n; ++i) x[i] -= cx;
}

// |weighted correlation| of markers j - 1 and j over the samples both
// have, 0 where it is undefined. With weights per cell a sample weighs the
// geometric mean of its two cells' weights.
double pair_cor(const Source& s, const Samples& smp, const Shared& sh,
                const Window* win, std::int64_t j, Work* wk) {
  const std::int64_t n = sh.n;
  double* L = wk->x.data();
  double* R = wk->x2.data();
  double* wl = wk->wcol.data();
  double* wr = wk->ycol.data();
  centred_column(s, smp, sh, win, j - 1, L, wl, wk);
  centred_column(s, smp, sh, win, j, R, wr, wk);
  double swc = 0, sl = 0, sr = 0, sll = 0, srr = 0, slr = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(L[i]) || std::isnan(R[i])) continue;
    const double wi = smp.w_cells ? std::sqrt(wl[i] * wr[i]) : sh.w[i];
    swc += wi;
    sl += wi * L[i];
    sr += wi * R[i];
    sll += wi * L[i] * L[i];
    srr += wi * R[i] * R[i];
    slr += wi * L[i] * R[i];
  }
  const double safe = swc > 0 ? swc : 1;
  sll -= sl * sl / safe;
  srr -= sr * sr / safe;
  slr -= sl * sr / safe;
  const double r = std::fabs(slr) / std::sqrt(sll * srr);
  if (!std::isfinite(r) || !(sll > 0) || !(srr > 0)) return 0;
  return std::min(r, 1.0);
}

}  // namespace

bool chunk_sums(const Source& source, const Samples& samples,
                std::int64_t first, std::int64_t last, std::int64_t cor_first,
                int threads, double* n, double* sums, double* center,
                double* cor, std::string* error, std::int64_t* bad_row,
                std::int64_t* bad_col, std::int64_t ld, double* total_n,
                double* total) {
  *bad_row = *bad_col = -1;
  const bool file = file_layout(source);
  File opened;
  if (file && !opened.open(source, error)) return false;
  Shared sh;
  try {
    prepare(source, samples, &sh);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  const bool totals = sh.K > 1 && total != nullptr && total_n != nullptr;
  const Out out{ld > 0 ? ld : last - first, sh.K, n, sums, center,
                totals ? total_n : nullptr, totals ? total : nullptr};
  const bool cat = categorical(source, sh);

  std::atomic<std::int64_t> next(first);
  std::mutex mutex;
  bool failed = false;
  std::string read_error;
  std::int64_t bad_j = -1, bad_i = -1;
  auto run = [&]() {
    try {
      Work wk;
      const std::size_t nn = static_cast<std::size_t>(sh.n);
      wk.codes.resize(nn);
      wk.x.resize(nn);
      wk.wcol.resize(nn);
      wk.ycol.resize(nn);
      if (cor != nullptr) wk.x2.resize(nn);
      wk.n.resize(block * sh.K);
      wk.sums.resize(block * 6 * sh.K);
      wk.center.resize(block * 2);
      const Out mine{block, sh.K, wk.n.data(), wk.sums.data(),
                     wk.center.data()};
      Window win;
      const Window* mp = file ? &win : nullptr;
      std::int64_t my_j = -1, my_i = -1;
      for (;;) {
        const std::int64_t b = next.fetch_add(block);
        if (b >= last) break;
        const std::int64_t e = std::min(last, b + block);
        for (std::int64_t j = b; j < e; ++j) {
          // marker j, and the one before it for its correlation
          const std::int64_t lo =
              cor != nullptr && j >= cor_first ? j - 1 : j;
          if (file && !win.holds(lo, j + 1)) {
            std::string e_read;
            if (!win.load(source, opened, lo, e - lo, last, window_bytes,
                          &e_read)) {
              std::lock_guard<std::mutex> lock(mutex);
              if (read_error.empty()) read_error = e_read;
              next.store(last);
              return;
            }
          }
          if (!cat ||
              !marker_categorical(source, sh, mp, j, mine, j - b, &wk)) {
            std::int64_t row = -1;
            marker_general(source, samples, sh, mp, j, mine, j - b, &wk,
                           &row);
            if (row >= 0 && my_j < 0) {
              my_j = j;
              my_i = row;
            }
          }
          if (cor != nullptr && j >= cor_first) {
            cor[j - cor_first] = pair_cor(source, samples, sh, mp, j, &wk);
          }
        }
        out.copy(mine, b - first, e - b);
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
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < nthreads; ++t) pool.emplace_back(run);
  } catch (...) {
    failed = true;  // the threads started still run; this one joins them
  }
  run();
  for (auto& t : pool) t.join();
  if (!read_error.empty()) {
    *error = read_error;
    return false;
  }
  if (failed) {
    *error = "out of memory or threads";
    return false;
  }
  if (bad_j >= 0) {
    *bad_row = bad_i;
    *bad_col = bad_j;
    *error = "infinite value";
    return false;
  }
  return true;
}

}  // namespace vorn_engine

// Reductions: each marker's counts and sums about its centre, per fold, and
// the correlations of neighbouring markers; markers are shared out among
// threads, and each marker is summed by one thread in a fixed order.
#include "engine.h"
#include "planes.h"
#include "sources.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <climits>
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
// path on any CPU. Not on Windows: there gcc keeps the stack 16-byte
// aligned but spills 32-byte vectors with aligned moves (gcc bug 54412).
// Elsewhere (aarch64, ...) the two-double vector loops serve.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && \
    !defined(VORN_ENGINE_NO_AVX)
#define VORN_ENGINE_AVX 1
#endif
// Markers of numbers are summed four at a time in vectors of the
// compiler's (dense_markers()).
#if defined(__GNUC__)
#define VORN_ENGINE_GROUPS 1
#endif
// The loops are inlined into each of their compiled copies.
#if defined(__GNUC__)
#define VORN_INLINE inline __attribute__((always_inline))
#else
#define VORN_INLINE inline
#endif

namespace vorn_engine {

void fold_order(const int* fold, std::int64_t n, int K,
                std::vector<std::int64_t>* start, std::vector<int>* order) {
  start->assign(static_cast<std::size_t>(K) + 1, 0);
  order->resize(static_cast<std::size_t>(n));
  if (fold == nullptr) {
    for (std::int64_t i = 0; i < n; ++i) (*order)[i] = static_cast<int>(i);
    (*start)[1] = n;
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) ++(*start)[fold[i] + 1];
  for (int k = 0; k < K; ++k) (*start)[k + 1] += (*start)[k];
  std::vector<std::int64_t> next(start->begin(), start->end() - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    (*order)[next[fold[i]]++] = static_cast<int>(i);
  }
}

namespace {

// Markers handed to a thread at a time.
const std::int64_t block = 8;
// The range of x over no samples: min +Inf, max -Inf.
const double inf = std::numeric_limits<double>::infinity();
// At most this many bytes of a file are read into a thread's window at a
// time (one column at least): a block of genotypes at once, a few columns
// of doubles of many samples.
const std::size_t window_bytes = std::size_t(1) << 20;
// Interleaved tables of the categorical pass, so that consecutive samples
// with the same code add to different memory.
const int lanes = 4;
// The genotype and .bed loops sum two markers at a time into shared tables
// [fold][lane][code][marker][4] of four codes: both markers' entries for a
// sample are at one address, 4 doubles apart.
const std::size_t code_entry = 2 * 4;
const std::size_t lane_table = 4 * code_entry;
const std::size_t fold_table = lanes * lane_table;
const signed char na_code = -128;
// A sparse column with at most 1 / sparse_share of its cells listed is
// summed in the time of those (sparse_marker()).
const std::int64_t sparse_share = 8;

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
  // per sample: 1, w, w yc, w yc^2 (the categorical pass)
  std::vector<double> terms;
  // sparse matrices with one weight and response per sample: each fold's
  // count, sum(w), sum(w yc) and sum(w yc^2) over all its samples
  bool sparse = false;
  std::vector<double> fold_totals;  // K x 4
  std::vector<std::int64_t> fold_positive;  // K: samples of positive weight
  bool avx = false;  // the categorical pass's loops compiled for AVX
  bool grouped = false;  // markers summed four at a time (dense_markers())
  bool cor_grouped = false;  // neighbours' correlations four at a time
  // offset of each byte's entry in a lane's genotype table: code 0, 1, 2
  // for 0, 1, 2 and 3 for missing, times code_entry; any other value has
  // code 3 and bit 0x80 set
  unsigned char genotype_entry[256];
  // neighbours' correlations of a genotype source from bit planes (planes.h):
  // where every sample weighs 1 or is left out (weight 0 or NaN, or a NaN
  // response), keep_planes holding the samples that count (empty: all)
  bool cor_planes = false;
  bool planes_fast = false;
  std::vector<std::uint64_t> keep_planes;
  // else from the same planes (of all samples) and the weights of the
  // joint codes of each pair (planes_weighted_cors()), each sample weighing
  // joint_w (0 where it is left out), through its tables weight_tab
  bool cor_joint = false;
  std::vector<double> joint_w;
  std::vector<double> weight_tab;
};

bool categorical(const Source& s, const Shared& sh) {
  return !sh.cells && (s.kind == Kind::INT8 || s.kind == Kind::PLINK);
}

void prepare(const Source& s, const Samples& smp, bool cor, Shared* sh) {
  const std::int64_t n = s.nrow;
  sh->n = n;
  sh->K = smp.fold != nullptr ? smp.K : 1;
  sh->cells = smp.w_cells || smp.y_cells;
  if (!smp.w_cells) {
    sh->w.assign(static_cast<std::size_t>(n), 1.0);
    if (smp.w != nullptr) std::copy(smp.w, smp.w + n, sh->w.begin());
  }
  if (!smp.y_cells) {
    // a sample whose response or weight is NaN is in no marker
    double sw = 0, swy = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double wi = smp.w_cells ? 1.0 : sh->w[i];
      if (std::isnan(wi) || std::isnan(smp.y[i])) continue;
      sw += wi;
      swy += wi * smp.y[i];
    }
    sh->y0 = swy / (sw > 0 ? sw : 1);
    sh->yc.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) sh->yc[i] = smp.y[i] - sh->y0;
  }
  const int K = sh->K;
  fold_order(smp.fold, n, K, &sh->start, &sh->order);
  sh->fold = smp.fold;
  // (weights and responses per sample are never missing, R refuses them;
  // the check keeps the grouped and sparse loops to what they assume)
  bool complete = true;
  for (std::int64_t i = 0; i < n; ++i) {
    if ((!smp.w_cells && std::isnan(sh->w[i])) ||
        (!smp.y_cells && std::isnan(smp.y[i]))) {
      complete = false;
    }
  }
#ifdef VORN_ENGINE_GROUPS
  sh->grouped = complete && !categorical(s, *sh) && s.kind != Kind::SPARSE;
  sh->cor_grouped = complete && !sh->cells;
#ifdef VORN_ENGINE_AVX
  if (sh->grouped || sh->cor_grouped) {
    sh->avx = __builtin_cpu_supports("avx");
  }
#endif
#endif
  if (complete && !sh->cells && s.kind == Kind::SPARSE) {
    sh->sparse = true;
    std::vector<long double> t(4 * static_cast<std::size_t>(K), 0.0L);
    sh->fold_positive.assign(static_cast<std::size_t>(K), 0);
    for (std::int64_t i = 0; i < n; ++i) {
      const int k = smp.fold != nullptr ? smp.fold[i] : 0;
      long double* e = t.data() + 4 * k;
      const long double wi = sh->w[i], yi = sh->yc[i];
      if (sh->w[i] > 0) ++sh->fold_positive[k];
      e[0] += 1;
      e[1] += wi;
      e[2] += wi * yi;
      e[3] += wi * yi * yi;
    }
    sh->fold_totals.assign(t.begin(), t.end());
  }
  if (categorical(s, *sh)) {
#ifdef VORN_ENGINE_AVX
    sh->avx = __builtin_cpu_supports("avx");
#endif
    for (int v = 0; v < 256; ++v) {
      sh->genotype_entry[v] = 0x80 | (3 * code_entry);
    }
    for (int v = 0; v < 3; ++v) {
      sh->genotype_entry[v] = static_cast<unsigned char>(v * code_entry);
    }
    sh->genotype_entry[static_cast<unsigned char>(na_code)] = 3 * code_entry;
    std::vector<unsigned char> keep(static_cast<std::size_t>(n));
    bool unit = true, all = true;
    for (std::int64_t i = 0; i < n; ++i) {
      const double wi = sh->w[i], yi = smp.y[i];
      keep[i] = wi == 1 && !std::isnan(yi);
      unit = unit && (keep[i] || wi == 0 || std::isnan(wi) || std::isnan(yi));
      all = all && keep[i];
    }
    sh->cor_planes = unit;
    sh->cor_joint = !unit;
    if (!unit) {
      sh->joint_w.resize(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) {
        const double wi = sh->w[i];
        sh->joint_w[i] = std::isnan(wi) || std::isnan(smp.y[i]) ? 0 : wi;
      }
    }
    sh->planes_fast = planes_fast();
    if (!unit && cor) {
      sh->weight_tab.resize(static_cast<std::size_t>(weight_table_size(n)));
      weight_tables(s.kind, sh->joint_w.data(), n, sh->planes_fast,
                    sh->weight_tab.data());
    }
    if (unit) {
      if (!all) {
        sh->keep_planes.resize(static_cast<std::size_t>(plane_words(n)));
        sample_planes(s.kind, keep.data(), n, sh->planes_fast,
                      sh->keep_planes.data());
      }
    }
    sh->terms.resize(4 * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      const double wi = sh->w[i], yi = sh->yc[i];
      if (std::isnan(wi) || std::isnan(yi)) {
        // left out of every marker: its terms add nothing, not even a count
        std::fill(&sh->terms[4 * i], &sh->terms[4 * i] + 4, 0.0);
        continue;
      }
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
  std::vector<double> group, group_cells, group_acc;  // dense_markers()
  std::vector<double> sparse_range;       // sparse_marker()
  std::vector<double> cor_cols;           // group_cor()
  std::vector<double> prev_col;           // group_cor_dense()
  std::int64_t prev_j = -1;
  double prev_cx = 0;
  std::vector<signed char> cor_codes;
  // plane_cor(): the planes of the last columns, column plane_col[s] in
  // slot s, plane_ok[s] false where it holds other values than genotypes
  std::vector<std::uint64_t> planes;
  std::int64_t plane_col[5] = {-1, -1, -1, -1, -1};
  bool plane_ok[5] = {false, false, false, false, false};
  std::vector<double> fold;   // K x range x 4
  // the tables of the genotype and .bed loops: K x fold_table doubles from
  // `pair`, which starts a cache line, and with folds where each sample's
  // fold and lane start in them
  std::vector<double> pair_store;
  double* pair = nullptr;
  std::vector<double*> sample_table;
  double* pair_tables(const Shared& sh) {
    const std::size_t size = sh.K * fold_table;
    if (pair == nullptr) {
      pair_store.resize(size + 8);
      const std::uintptr_t a =
          reinterpret_cast<std::uintptr_t>(pair_store.data());
      pair = pair_store.data() + (64 - a % 64) % 64 / sizeof(double);
      if (sh.fold != nullptr) {
        sample_table.resize(static_cast<std::size_t>(sh.n));
        for (std::int64_t i = 0; i < sh.n; ++i) {
          sample_table[i] =
              pair + sh.fold[i] * fold_table + (i & (lanes - 1)) * lane_table;
        }
      }
    }
    std::fill(pair, pair + size, 0.0);
    return pair;
  }
  // the outputs of one block of markers, written out when it is done, so
  // that threads summing neighbouring blocks do not write to the same
  // cache lines marker by marker
  std::vector<double> n, sums, center, range;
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
  double* range = nullptr;  // min and max of x per fold, or none
  void put(std::int64_t jj, int k, const double* v) const {
    n[jj + m * k] = v[0];
    for (int s = 0; s < 6; ++s) sums[jj + m * (s + 6 * k)] = v[s + 1];
  }
  void put_range(std::int64_t jj, int k, double lo, double hi) const {
    if (range == nullptr) return;
    range[jj + m * (2 * k)] = lo;
    range[jj + m * (2 * k + 1)] = hi;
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
    if (range != nullptr) {
      for (int q = 0; q < 2 * K; ++q) {
        for (std::int64_t r = 0; r < rows; ++r) {
          range[at + r + m * q] = from.range[r + from.m * q];
        }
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
    double lo = inf, hi = -inf;
    for (std::int64_t r = sh.start[k]; r < sh.start[k + 1]; ++r) {
      const int i = sh.order[r];
      if (std::isnan(x[i])) continue;
      const double wi = wv[i], dx = x[i] - cx, dy = yv[i] - cy;
      if (wi > 0) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
      }
      a[0] += 1;
      a[1] += wi;
      a[2] += wi * dx;
      a[3] += wi * dy;
      a[4] += wi * dx * dx;
      a[5] += wi * dx * dy;
      a[6] += wi * dy * dy;
    }
    out.put(jj, k, a);
    out.put_range(jj, k, lo, hi);
  }
}

// A sparse column with one weight and response per sample, in time of
// its listed cells: the unlisted cells (x = 0) of fold k are its samples
// less the listed ones, with count, sum(w), sum(w yc) and sum(w yc^2) the
// fold's totals less the listed cells' (Shared::fold_totals), and their
// terms of the sums about the centre follow from those as a categorical
// code's do (categorical_sums()). The sums agree with marker_general()'s
// to rounding, not to the bit, so only sparse columns are summed so (at
// most n / sparse_share cells listed): denser ones keep the dense sums to
// the bit. Returns false, having written nothing, for a denser column and
// for one whose sum(w (y - cy)^2) formed so would lose digits; *bad_row
// is the first listed row holding an infinite value, or -1.
bool sparse_marker(const Source& s, const Shared& sh, std::int64_t j,
                   const Out& out, std::int64_t jj, Work* wk,
                   std::int64_t* bad_row) {
  const int K = sh.K;
  const int* fold = sh.fold;
  const double* w = sh.w.data();
  const double* yc = sh.yc.data();
  const int lo = s.sp_p[j], hi = s.sp_p[j + 1];
  if (hi - lo > sh.n / sparse_share) return false;
  // per fold: the listed cells' count, sum(w), sum(w yc), sum(w yc^2)
  wk->fold.assign(4 * static_cast<std::size_t>(K), 0.0);
  double* listed = wk->fold.data();
  double sw = 0, swx = 0, swy = 0;
  *bad_row = -1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto value = [&](int k) {
    if (s.sp_x != nullptr) return s.sp_x[k];
    if (s.sp_xi != nullptr) {
      return s.sp_xi[k] == INT_MIN ? nan : static_cast<double>(s.sp_xi[k]);
    }
    return 1.0;
  };
  // per fold: the listed cells of positive weight, and the range of their
  // values; the unlisted cells of positive weight add x = 0 to the range
  wk->sparse_range.assign(3 * static_cast<std::size_t>(K), 0.0);
  double* rng = wk->sparse_range.data();
  for (int q = 0; q < K; ++q) {
    rng[3 * q + 1] = inf;
    rng[3 * q + 2] = -inf;
  }
  for (int k = lo; k < hi; ++k) {
    const int i = s.sp_i[k];
    const double v = value(k), wi = w[i], yi = yc[i];
    double* e = listed + 4 * (fold != nullptr ? fold[i] : 0);
    if (wi > 0) {
      double* r = rng + 3 * (fold != nullptr ? fold[i] : 0);
      r[0] += 1;
      if (!std::isnan(v)) {
        r[1] = std::min(r[1], v);
        r[2] = std::max(r[2], v);
      }
    }
    e[0] += 1;
    e[1] += wi;
    e[2] += wi * yi;
    e[3] += wi * yi * yi;
    if (std::isnan(v)) continue;
    if (std::isinf(v) && *bad_row < 0) *bad_row = i;
    sw += wi;
    swx += wi * v;
    swy += wi * yi;
  }
  // the unlisted cells of each fold, in place of the listed ones' sums
  for (int q = 0; q < K; ++q) {
    const double* t = sh.fold_totals.data() + 4 * q;
    double* e = listed + 4 * q;
    const bool none = t[0] - e[0] == 0;
    for (int v = 0; v < 4; ++v) e[v] = none ? 0.0 : t[v] - e[v];
    sw += e[1];
    swy += e[2];
  }
  const double safe = sw > 0 ? sw : 1;
  const double cx = swx / safe, cy = swy / safe;
  wk->group_acc.assign(7 * static_cast<std::size_t>(K), 0.0);
  double* a = wk->group_acc.data();
  double syy = 0;
  for (int q = 0; q < K; ++q) {
    const double* e = listed + 4 * q;
    double* f = a + 7 * q;
    const double dsy = e[2] - cy * e[1];
    f[0] = e[0];
    f[1] = e[1];
    f[2] = -cx * e[1];
    f[3] = dsy;
    f[4] = cx * cx * e[1];
    f[5] = -cx * dsy;
    f[6] = e[3] - 2 * cy * e[2] + cy * cy * e[1];
    syy += f[6];
  }
  for (int k = lo; k < hi; ++k) {
    const double v = value(k);
    if (std::isnan(v)) continue;
    const int i = s.sp_i[k];
    const double wi = w[i], dx = v - cx, dy = yc[i] - cy;
    double* f = a + 7 * (fold != nullptr ? fold[i] : 0);
    f[0] += 1;
    f[1] += wi;
    f[2] += wi * dx;
    f[3] += wi * dy;
    f[4] += wi * dx * dx;
    f[5] += wi * dx * dy;
    f[6] += wi * dy * dy;
    syy += wi * dy * dy;
  }
  // as in categorical_sums(): the terms cancel to about eps (syy + cy^2 sw)
  if (cy * cy * sw > 100 * syy) return false;
  out.center[jj] = cx;
  out.center[jj + out.m] = sw > 0 ? cy + sh.y0 : 0;
  for (int q = 0; q < K; ++q) {
    out.put(jj, q, a + 7 * q);
    const double* r = rng + 3 * q;
    const bool zeros = static_cast<double>(sh.fold_positive[q]) > r[0];
    out.put_range(jj, q, zeros ? std::min(r[1], 0.0) : r[1],
                  zeros ? std::max(r[2], 0.0) : r[2]);
  }
  return true;
}

// e[0..3] += a[0..3] in packed additions of V (two or four doubles) where
// the compiler has vector types: the same four IEEE additions as one at a
// time, so the sums do not change. Scalar additions elsewhere.
#if defined(__GNUC__)
typedef double pair_t __attribute__((vector_size(16)));
typedef double quad_t __attribute__((vector_size(32)));
#else
typedef double pair_t;
#endif

// A sample's four terms, loaded once and added to the entries of both
// markers of a pair.
template <typename V>
struct Terms {
  static const int parts = 4 * sizeof(double) / sizeof(V);
  static const int width = 4 / parts;
  V part[parts];
  explicit Terms(const double* a) {
    for (int h = 0; h < parts; ++h) {
      std::memcpy(&part[h], a + h * width, sizeof(V));
    }
  }
  VORN_INLINE void add_to(double* e) const {
    for (int h = 0; h < parts; ++h) {
      V x;
      std::memcpy(&x, e + h * width, sizeof x);
      x += part[h];
      std::memcpy(e + h * width, &x, sizeof x);
    }
  }
};

template <typename V>
VORN_INLINE void add4(double* e, const double* a) {
  Terms<V>(a).add_to(e);
}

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

// Sample i's tables of four codes (fold and lane) in the pair tables t.
template <bool folds>
VORN_INLINE double* lane_tables(double* t, double* const* sample_table,
                                std::int64_t i, unsigned lane) {
  return folds ? sample_table[i] : t + lane * lane_table;
}

// The 2-bit codes of one or two .bed columns (`two`: b1 too, the second
// marker of the pair), straight from their bytes: the missing code 01 is
// summed like the others and left out afterwards, so that the loop has no
// branch. A byte holds one sample of each lane, lane l in bits 2l, 2l + 1.
template <bool folds, bool two, typename V>
VORN_INLINE void bed_loop(const unsigned char* b0, const unsigned char* b1,
                          const Shared& sh, double* t,
                          double* const* sample_table) {
  const std::int64_t n = sh.n;
  const double* terms = sh.terms.data();
  const std::int64_t full = n / 4;
  // code * code_entry of lane l, from the byte
  const unsigned m = 3 * code_entry;
  for (std::int64_t b = 0; b < full; ++b) {
    const unsigned v = b0[b];
    const unsigned u = two ? b1[b] : 0;
    const std::int64_t i = 4 * b;
    const double* a = terms + 4 * i;
    double* p = lane_tables<folds>(t, sample_table, i, 0);
    const Terms<V> a0(a);
    a0.add_to(p + ((v << 3) & m));
    if (two) a0.add_to(p + ((u << 3) & m) + 4);
    p = lane_tables<folds>(t, sample_table, i + 1, 1);
    const Terms<V> a1(a + 4);
    a1.add_to(p + ((v << 1) & m));
    if (two) a1.add_to(p + ((u << 1) & m) + 4);
    p = lane_tables<folds>(t, sample_table, i + 2, 2);
    const Terms<V> a2(a + 8);
    a2.add_to(p + ((v >> 1) & m));
    if (two) a2.add_to(p + ((u >> 1) & m) + 4);
    p = lane_tables<folds>(t, sample_table, i + 3, 3);
    const Terms<V> a3(a + 12);
    a3.add_to(p + ((v >> 3) & m));
    if (two) a3.add_to(p + ((u >> 3) & m) + 4);
  }
  for (std::int64_t i = 4 * full; i < n; ++i) {
    const unsigned lane = static_cast<unsigned>(i & 3);
    double* p = lane_tables<folds>(t, sample_table, i, lane);
    const Terms<V> a(terms + 4 * i);
    a.add_to(p + ((b0[i >> 2] >> (2 * lane)) & 3u) * code_entry);
    if (two) a.add_to(p + ((b1[i >> 2] >> (2 * lane)) & 3u) * code_entry + 4);
  }
}

// Genotypes 0, 1 and 2 of one or two byte-coded columns into codes 0, 1
// and 2 of the pair tables, without a branch: the missing code goes to
// code 3, which is left out afterwards, and so does any other value, which
// sets bit 0x80 of o0 or o1.
template <bool folds, bool two, typename V>
VORN_INLINE void genotype_step(const signed char* c0, const signed char* c1,
                               const unsigned char* entry,
                               const double* terms, double* t,
                               double* const* sample_table, std::int64_t i,
                               unsigned lane, unsigned& o0, unsigned& o1) {
  double* p = lane_tables<folds>(t, sample_table, i, lane);
  const Terms<V> a(terms + 4 * i);
  const unsigned v = entry[static_cast<unsigned char>(c0[i])];
  o0 |= v;
  a.add_to(p + (v & 0x7fu));
  if (two) {
    const unsigned u = entry[static_cast<unsigned char>(c1[i])];
    o1 |= u;
    a.add_to(p + 4 + (u & 0x7fu));
  }
}

// Eight genotype bytes read as one word (byte k in bits 8k .. 8k + 7):
// their codes, 0, 1, 2 and 3 for missing, in the low two bits of each
// byte, and in *bad a bit set for any byte that is not 0, 1, 2 or missing
// (one of bits 2-6, both low bits, or the sign bit with a low bit).
VORN_INLINE std::uint64_t genotype_word(const signed char* c,
                                        std::uint64_t* bad) {
  const std::uint64_t ones = 0x0101010101010101ull;
  std::uint64_t w;
  std::memcpy(&w, c, sizeof w);
  *bad |= (w & (0x7c * ones)) | (w & (w >> 1) & ones) |
          ((w >> 7) & (w | (w >> 1)) & ones);
  return (w & (3 * ones)) | (((w >> 7) & ones) * 3);
}

// Sample i + L of a word: its terms into its tables at the codes of byte
// L of v (and of u, the second marker's).
template <bool folds, bool two, typename V, unsigned L>
VORN_INLINE void genotype_word_step(std::uint64_t v, std::uint64_t u,
                                    const double* terms, double* t,
                                    double* const* sample_table,
                                    std::int64_t i) {
  const unsigned m = 3 * code_entry;
  double* p = lane_tables<folds>(t, sample_table, i + L, L % lanes);
  const Terms<V> a(terms + 4 * (i + L));
  a.add_to(p + ((v >> (8 * L) << 3) & m));
  if (two) a.add_to(p + 4 + ((u >> (8 * L) << 3) & m));
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const bool little_endian = true;
#else
const bool little_endian = false;
#endif

// Eight samples at a time from words where bytes are stored little-end
// first, the rest one at a time.
template <bool folds, bool two, typename V>
VORN_INLINE void genotype_loop(const signed char* c0, const signed char* c1,
                               const Shared& sh, double* t,
                               double* const* sample_table,
                               unsigned* other) {
  const std::int64_t n = sh.n;
  const unsigned char* entry = sh.genotype_entry;
  const double* terms = sh.terms.data();
  unsigned o0 = 0, o1 = 0;
  std::uint64_t bad0 = 0, bad1 = 0;
  const std::int64_t words = little_endian ? n / 8 : 0;
  for (std::int64_t b = 0; b < words; ++b) {
    const std::int64_t i = 8 * b;
    const std::uint64_t v = genotype_word(c0 + i, &bad0);
    const std::uint64_t u = two ? genotype_word(c1 + i, &bad1) : 0;
    genotype_word_step<folds, two, V, 0>(v, u, terms, t, sample_table, i);
    genotype_word_step<folds, two, V, 1>(v, u, terms, t, sample_table, i);
    genotype_word_step<folds, two, V, 2>(v, u, terms, t, sample_table, i);
    genotype_word_step<folds, two, V, 3>(v, u, terms, t, sample_table, i);
    genotype_word_step<folds, two, V, 4>(v, u, terms, t, sample_table, i);
    genotype_word_step<folds, two, V, 5>(v, u, terms, t, sample_table, i);
    genotype_word_step<folds, two, V, 6>(v, u, terms, t, sample_table, i);
    genotype_word_step<folds, two, V, 7>(v, u, terms, t, sample_table, i);
  }
  for (std::int64_t i = 8 * words; i < n; ++i) {
    genotype_step<folds, two, V>(c0, c1, entry, terms, t, sample_table, i,
                                 static_cast<unsigned>(i & 3), o0, o1);
  }
  other[0] = o0 | (bad0 != 0 ? 0x80u : 0u);
  other[1] = o1 | (bad1 != 0 ? 0x80u : 0u);
}

#ifdef VORN_ENGINE_AVX
template <bool folds>
__attribute__((target("avx"))) bool lanes_avx(const signed char* c,
                                              signed char na, int lo,
                                              int range, const Shared& sh,
                                              double* t) {
  return lanes_loop<folds, quad_t>(c, na, lo, range, sh, t);
}

template <bool folds, bool two>
__attribute__((target("avx"))) void bed_avx(const unsigned char* b0,
                                            const unsigned char* b1,
                                            const Shared& sh, double* t,
                                            double* const* sample_table) {
  bed_loop<folds, two, quad_t>(b0, b1, sh, t, sample_table);
}

template <bool folds, bool two>
__attribute__((target("avx"))) void genotype_avx(
    const signed char* c0, const signed char* c1, const Shared& sh,
    double* t, double* const* sample_table, unsigned* other) {
  genotype_loop<folds, two, quad_t>(c0, c1, sh, t, sample_table, other);
}
#endif

template <bool folds>
bool lanes_tables(const signed char* c, signed char na, int lo, int range,
                  const Shared& sh, double* t) {
#ifdef VORN_ENGINE_AVX
  if (sh.avx) return lanes_avx<folds>(c, na, lo, range, sh, t);
#endif
  return lanes_loop<folds, pair_t>(c, na, lo, range, sh, t);
}

template <bool folds, bool two>
void bed_tables(const unsigned char* b0, const unsigned char* b1,
                const Shared& sh, double* t, double* const* sample_table) {
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    bed_avx<folds, two>(b0, b1, sh, t, sample_table);
    return;
  }
#endif
  bed_loop<folds, two, pair_t>(b0, b1, sh, t, sample_table);
}

template <bool folds, bool two>
void genotype_tables(const signed char* c0, const signed char* c1,
                     const Shared& sh, double* t,
                     double* const* sample_table, unsigned* other) {
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    genotype_avx<folds, two>(c0, c1, sh, t, sample_table, other);
    return;
  }
#endif
  genotype_loop<folds, two, pair_t>(c0, c1, sh, t, sample_table, other);
}

// The tables of a byte-coded column over codes lo .. lo + range - 1,
// zeroed first.
void accumulate(const signed char* c, signed char na, int lo, int range,
                const Shared& sh, Work* wk) {
  wk->table.assign(sh.K * static_cast<std::size_t>(lanes) * range * 4, 0.0);
  double* t = wk->table.data();
  if (sh.fold != nullptr) {
    lanes_tables<true>(c, na, lo, range, sh, t);
  } else {
    lanes_tables<false>(c, na, lo, range, sh, t);
  }
}

// The pair tables of .bed columns b0 and, unless it is null, b1, zeroed
// first.
double* accumulate_bed(const unsigned char* b0, const unsigned char* b1,
                       const Shared& sh, Work* wk) {
  double* t = wk->pair_tables(sh);
  double* const* at = wk->sample_table.data();
  if (sh.fold != nullptr) {
    if (b1 != nullptr) {
      bed_tables<true, true>(b0, b1, sh, t, at);
    } else {
      bed_tables<true, false>(b0, b1, sh, t, at);
    }
  } else if (b1 != nullptr) {
    bed_tables<false, true>(b0, b1, sh, t, at);
  } else {
    bed_tables<false, false>(b0, b1, sh, t, at);
  }
  return t;
}

// The pair tables of genotype columns c0 and, unless it is null, c1,
// zeroed first; fits[m] false for a column with codes other than 0, 1, 2
// and missing.
double* accumulate_genotypes(const signed char* c0, const signed char* c1,
                             const Shared& sh, Work* wk, bool* fits) {
  double* t = wk->pair_tables(sh);
  double* const* at = wk->sample_table.data();
  unsigned other[2];
  if (sh.fold != nullptr) {
    if (c1 != nullptr) {
      genotype_tables<true, true>(c0, c1, sh, t, at, other);
    } else {
      genotype_tables<true, false>(c0, c1, sh, t, at, other);
    }
  } else if (c1 != nullptr) {
    genotype_tables<false, true>(c0, c1, sh, t, at, other);
  } else {
    genotype_tables<false, false>(c0, c1, sh, t, at, other);
  }
  fits[0] = (other[0] & 0x80u) == 0;
  fits[1] = (other[1] & 0x80u) == 0;
  return t;
}

// Where a marker's tables are: the entry of fold k, lane l and code c
// starts at t + k * fold + l * lane + c * code.
struct Tables {
  const double* t;
  std::size_t fold, lane, code;
  const double* entry(int k, int l, int c) const {
    return t + k * fold + l * lane + c * code;
  }
};

// Small integer codes with one weight and response per sample: per fold,
// the count, sum(w), sum(w yc) and sum(w yc^2) of each code, from which the
// sums about the centre follow without a second pass over the samples.
// Value v (lo + v, v < range) is code slot[v] of the tables. Returns false,
// having written nothing, for a marker whose mean of yc is so far from 0
// against the spread of y that sum(w (y - cy)^2) formed from sums about y0
// would lose digits (its samples lack an outlier): that marker is summed
// by marker_general().
bool categorical_sums(const Shared& sh, const Tables& tab, int lo, int range,
                      const int* slot, const Out& out, std::int64_t jj,
                      Work* wk) {
  const int K = sh.K;
  // each code's four sums over the lanes, lane by lane (every entry of
  // the fold's table is written)
  wk->fold.resize(static_cast<std::size_t>(K) * range * 4);
  for (int k = 0; k < K; ++k) {
    double* f = wk->fold.data() + static_cast<std::size_t>(k) * range * 4;
    for (int v = 0; v < range; ++v) {
      std::memcpy(f + v * 4, tab.entry(k, 0, slot[v]), 4 * sizeof(double));
      for (int l = 1; l < lanes; ++l) {
        add4<pair_t>(f + v * 4, tab.entry(k, l, slot[v]));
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
    double first = inf, last = -inf;
    for (int v = 0; v < range; ++v) {
      const double* e = f + (static_cast<std::size_t>(k) * range + v) * 4;
      const double dx = (v + lo) - cx;
      if (e[1] > 0) {
        first = std::min(first, static_cast<double>(v + lo));
        last = std::max(last, static_cast<double>(v + lo));
      }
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
    out.put_range(jj, k, first, last);
  }
  return true;
}

// Marker j and, when `two`, marker j + 1 of a byte-coded or .bed source,
// summed together, into rows jj and jj + 1 of out; done[m] is false for a
// marker that marker_general() must sum instead (see categorical_sums()).
void categorical_markers(const Source& s, const Shared& sh, const Window* win,
                         std::int64_t j, bool two, const Out& out,
                         std::int64_t jj, Work* wk, bool* done) {
  const int count = two ? 2 : 1;
  const double* t;
  bool fits[2] = {true, true};
  int slot[3] = {0, 1, 2};
  if (s.kind == Kind::PLINK) {
    t = accumulate_bed(column_pointer(s, win, j),
                       two ? column_pointer(s, win, j + 1) : nullptr, sh, wk);
    // codes 00, 10, 11 are 2, 1 and 0 copies of the first allele
    slot[0] = 3;
    slot[1] = 2;
    slot[2] = 0;
  } else {
    const signed char* c0 =
        reinterpret_cast<const signed char*>(column_pointer(s, win, j));
    const signed char* c1 =
        two ? reinterpret_cast<const signed char*>(
                  column_pointer(s, win, j + 1))
            : nullptr;
    t = accumulate_genotypes(c0, c1, sh, wk, fits);
  }
  for (int q = 0; q < count; ++q) {
    if (fits[q]) {
      const Tables tab{t + 4 * q, fold_table, lane_table, code_entry};
      done[q] = categorical_sums(sh, tab, 0, 3, slot, out, jj + q, wk);
      continue;
    }
    // Genotypes are 0, 1 and 2: a marker with other codes is summed again
    // over the range it has.
    const signed char* c =
        reinterpret_cast<const signed char*>(column_pointer(s, win, j + q));
    int hi = -127, lo = 127;
    for (std::int64_t i = 0; i < sh.n; ++i) {
      if (c[i] == na_code) continue;
      lo = std::min(lo, static_cast<int>(c[i]));
      hi = std::max(hi, static_cast<int>(c[i]));
    }
    const int range = hi - lo + 1;
    accumulate(c, na_code, lo, range, sh, wk);
    int identity[256];
    for (int v = 0; v < range; ++v) identity[v] = v;
    const std::size_t lane = static_cast<std::size_t>(range) * 4;
    const Tables tab{wk->table.data(), lanes * lane, lane, 4};
    done[q] = categorical_sums(sh, tab, lo, range, identity, out, jj + q, wk);
  }
}

// Markers read as numbers (every source but the categorical ones and
// sparse matrices) are summed four at a time: marker q of a group in
// element q of vectors of four doubles, each element added to in the
// order of marker_general(), with the same products, so that every
// marker's sums are the same to the bit. A missing
// cell adds +0 where marker_general() skips it, which changes nothing: a
// sum that starts at +0 never becomes -0.
const int group = 4;

#ifdef VORN_ENGINE_GROUPS
// what comparing two quad_t gives: a lane of all ones where true
typedef decltype(quad_t{} == quad_t{}) quad_mask;

// (helpers take and give quad_t through pointers: a vector of four doubles
// passed by value is passed differently with AVX and without)
VORN_INLINE void load_quad(quad_t* v, const double* a) {
  std::memcpy(v, a, sizeof *v);
}

// *v where m is set, else +0.
VORN_INLINE void mask_quad(quad_t* v, const quad_mask& m) {
  quad_mask b;
  std::memcpy(&b, v, sizeof b);
  b &= m;
  std::memcpy(v, &b, sizeof *v);
}

// a += b where m is set (+0 elsewhere).
VORN_INLINE void add_masked(quad_t* a, const quad_t& b, const quad_mask& m) {
  quad_t c = b;
  mask_quad(&c, m);
  *a += c;
}

// *a = b where m is set.
VORN_INLINE void put_masked(quad_t* a, const quad_t& b, const quad_mask& m) {
  quad_mask x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  x = (x & ~m) | (y & m);
  std::memcpy(a, &x, sizeof x);
}

// The weight and response of sample i in the four markers: from wq and
// yq (interleaved like xi) where they are per cell (wc, yc), else w[i]
// and y[i]; ok is cleared where one of them is missing.
template <bool wc, bool yc>
VORN_INLINE void cells_at(const double* wq, const double* yq, const double* w,
                          const double* y, std::int64_t i, quad_t* wv,
                          quad_t* yv, quad_mask* ok) {
  if (wc) {
    load_quad(wv, wq + 4 * i);
    *ok &= *wv == *wv;
  } else {
    *wv = quad_t{w[i], w[i], w[i], w[i]};
  }
  if (yc) {
    load_quad(yv, yq + 4 * i);
    *ok &= *yv == *yv;
  } else {
    *yv = quad_t{y[i], y[i], y[i], y[i]};
  }
}

// The two passes of marker_general() over the interleaved columns xi
// (sample i's four cells at xi + 4 i), with weights and responses per
// sample (w, y) or per cell (wq, yq; see cells_at()): the centres into
// center[0..3] (x) and center[4..7] (y; 0 for a marker without weight),
// and fold k's seven sums of marker q at acc[(7 k + s) * 4 + q]. With
// `ranged`, the second pass also takes fold k's range of x of marker q
// over its samples present with a positive weight, min at rng[8 k + q],
// max at rng[8 k + 4 + q]: a sample whose x is smaller (larger) than the
// least (largest) so far replaces it, as std::min (std::max) would in
// the samples' order.
// One sample of the range of x (see group_loop()): x where it enters the
// range, else NaN, which no comparison takes (a NaN x, or a NaN response
// per cell, does not enter; a NaN weight is not positive).
template <bool yc>
VORN_INLINE void range_step(const quad_t* v, const quad_t* wv,
                            const quad_mask* ok, quad_t* lo, quad_t* hi) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const quad_t nan4 = {nan, nan, nan, nan};
  const quad_t zero = {0, 0, 0, 0};
  quad_t in = *v;
  const quad_mask pos = *wv > zero;
  put_masked(&in, nan4, ~(yc ? *ok & pos : pos));
  put_masked(lo, in, in < *lo);
  put_masked(hi, in, in > *hi);
}

// group_loop() from the first pass's sums (sw, swx, swy) on: the centres
// and the second pass, which takes the ranges where `ranged`.
template <bool folds, bool wc, bool yc, bool ranged>
VORN_INLINE void group_second(const quad_t* sw, const quad_t* swx,
                              const quad_t* swy, const double* xi,
                              const double* wq, const double* yq,
                              const double* y, const Shared& sh,
                              double* center, double* acc, double* rng) {
  const double* w = sh.w.data();
  double s[4], sx[4], sy[4];
  std::memcpy(s, sw, sizeof s);
  std::memcpy(sx, swx, sizeof sx);
  std::memcpy(sy, swy, sizeof sy);
  for (int q = 0; q < group; ++q) {
    const double safe = s[q] > 0 ? s[q] : 1;
    center[q] = sx[q] / safe;
    center[q + 4] = sy[q] / safe;
  }
  quad_t cx, cy;
  load_quad(&cx, center);
  load_quad(&cy, center + 4);
  for (int q = 0; q < group; ++q) {
    if (!(s[q] > 0)) center[q + 4] = 0;
  }
  const quad_t one = {1, 1, 1, 1};
  for (int k = 0; k < sh.K; ++k) {
    quad_t a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0,
           a6 = a0;
    quad_t lo = {inf, inf, inf, inf}, hi = -lo;
    const std::int64_t end = sh.start[k + 1];
    for (std::int64_t r = sh.start[k]; r < end; ++r) {
      const std::int64_t i = folds ? sh.order[r] : r;
      quad_t v, wv, yv;
      load_quad(&v, xi + 4 * i);
      quad_mask ok = v == v;
      cells_at<wc, yc>(wq, yq, w, y, i, &wv, &yv, &ok);
      if (ranged) range_step<yc>(&v, &wv, &ok, &lo, &hi);
      // a missing cell adds +0 or -0 to each sum, which changes none: its
      // weight and deviations are +0 where they would be NaN
      quad_t wm = wv, dx = v - cx, dy = yv - cy, n1 = one;
      mask_quad(&wm, ok);
      mask_quad(&dx, ok);
      if (yc) mask_quad(&dy, ok);
      mask_quad(&n1, ok);
      const quad_t t = wm * dx, u = wm * dy;
      a0 += n1;
      a1 += wm;
      a2 += t;
      a3 += u;
      a4 += t * dx;
      a5 += t * dy;
      a6 += u * dy;
    }
    double* o = acc + 28 * k;
    std::memcpy(o, &a0, sizeof a0);
    std::memcpy(o + 4, &a1, sizeof a1);
    std::memcpy(o + 8, &a2, sizeof a2);
    std::memcpy(o + 12, &a3, sizeof a3);
    std::memcpy(o + 16, &a4, sizeof a4);
    std::memcpy(o + 20, &a5, sizeof a5);
    std::memcpy(o + 24, &a6, sizeof a6);
    if (ranged) {
      std::memcpy(rng + 8 * k, &lo, sizeof lo);
      std::memcpy(rng + 8 * k + 4, &hi, sizeof hi);
    }
  }
}

template <bool folds, bool wc, bool yc, bool ranged>
VORN_INLINE void group_loop(const double* xi, const double* wq,
                            const double* yq, const double* y,
                            const Shared& sh, double* center, double* acc,
                            double* rng) {
  const std::int64_t n = sh.n;
  const double* w = sh.w.data();
  quad_t sw = {0, 0, 0, 0}, swx = sw, swy = sw;
  // without folds the first pass takes the range: the second has no
  // registers to spare for it
  quad_t lo = {inf, inf, inf, inf}, hi = -lo;
  for (std::int64_t i = 0; i < n; ++i) {
    quad_t v, wv, yv;
    load_quad(&v, xi + 4 * i);
    quad_mask ok = v == v;
    cells_at<wc, yc>(wq, yq, w, y, i, &wv, &yv, &ok);
    if (ranged && !folds) range_step<yc>(&v, &wv, &ok, &lo, &hi);
    add_masked(&sw, wv, ok);
    add_masked(&swx, wv * v, ok);
    add_masked(&swy, wv * yv, ok);
  }
  if (ranged && !folds) {
    std::memcpy(rng, &lo, sizeof lo);
    std::memcpy(rng + 4, &hi, sizeof hi);
  }
  group_second<folds, wc, yc, ranged && folds>(&sw, &swx, &swy, xi, wq, yq,
                                               y, sh, center, acc, rng);
}

#ifdef VORN_ENGINE_AVX
template <bool folds, bool wc, bool yc, bool ranged>
__attribute__((target("avx"))) void group_avx(
    const double* xi, const double* wq, const double* yq, const double* y,
    const Shared& sh, double* center, double* acc, double* rng) {
  group_loop<folds, wc, yc, ranged>(xi, wq, yq, y, sh, center, acc, rng);
}
#endif

template <bool folds, bool wc, bool yc, bool ranged>
void group_sums(const double* xi, const double* wq, const double* yq,
                const double* y, const Shared& sh, double* center,
                double* acc, double* rng) {
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    group_avx<folds, wc, yc, ranged>(xi, wq, yq, y, sh, center, acc, rng);
    return;
  }
#endif
  group_loop<folds, wc, yc, ranged>(xi, wq, yq, y, sh, center, acc, rng);
}

template <bool folds, bool ranged>
void group_cells(const double* xi, const double* wq, const double* yq,
                 const double* y, const Shared& sh, double* center,
                 double* acc, double* rng) {
  if (wq != nullptr && yq != nullptr) {
    group_sums<folds, true, true, ranged>(xi, wq, yq, y, sh, center, acc,
                                          rng);
  } else if (wq != nullptr) {
    group_sums<folds, true, false, ranged>(xi, wq, yq, y, sh, center, acc,
                                           rng);
  } else if (yq != nullptr) {
    group_sums<folds, false, true, ranged>(xi, wq, yq, y, sh, center, acc,
                                           rng);
  } else {
    group_sums<folds, false, false, ranged>(xi, wq, yq, y, sh, center, acc,
                                            rng);
  }
}

// Value i of column c (T stored unaligned from byte 0) as a double, NaN
// where it is `na`; doubles are their own missing value.
template <typename T>
VORN_INLINE double value_at(const unsigned char* c, std::int64_t i, T na) {
  T a;
  std::memcpy(&a, c + sizeof(T) * i, sizeof a);
  return a == na ? std::numeric_limits<double>::quiet_NaN()
                 : static_cast<double>(a);
}

template <>
VORN_INLINE double value_at<double>(const unsigned char* c, std::int64_t i,
                                    double) {
  double a;
  std::memcpy(&a, c + sizeof(double) * i, sizeof a);
  return a;
}

// Four columns c[0..3] into xi as doubles. Returns false when a value is
// infinite.
template <typename T>
VORN_INLINE bool interleave_loop(const unsigned char* const* c,
                                 std::int64_t n, T na, double* xi) {
  quad_mask inf = {0, 0, 0, 0};
  const double h = std::numeric_limits<double>::infinity();
  const quad_t big = {h, h, h, h};
  for (std::int64_t i = 0; i < n; ++i) {
    const quad_t x = {value_at<T>(c[0], i, na), value_at<T>(c[1], i, na),
                      value_at<T>(c[2], i, na), value_at<T>(c[3], i, na)};
    inf |= (x == big) | (x == -big);
    std::memcpy(xi + 4 * i, &x, sizeof x);
  }
  return (inf[0] | inf[1] | inf[2] | inf[3]) == 0;
}

#ifdef VORN_ENGINE_AVX
template <typename T>
__attribute__((target("avx"))) bool interleave_avx(
    const unsigned char* const* c, std::int64_t n, T na, double* xi) {
  return interleave_loop<T>(c, n, na, xi);
}
#endif

template <typename T>
bool interleave(const unsigned char* const* c, std::int64_t n, T na,
                double* xi, const Shared& sh) {
#ifdef VORN_ENGINE_AVX
  if (sh.avx) return interleave_avx<T>(c, n, na, xi);
#endif
  return interleave_loop<T>(c, n, na, xi);
}

// interleave_loop() and group_loop() in one: the first pass of the sums
// taken as the columns c[0..3] are interleaved into xi, and their weights
// and responses per cell (columns wc[0..3], yc[0..3], where they are) into
// wq and yq, with the same operations in the same order.
template <typename T, bool folds, bool wc, bool yc, bool ranged>
VORN_INLINE bool interleave_group_loop(const unsigned char* const* c, T na,
                                       const double* const* wcol,
                                       const double* const* ycol,
                                       const double* y, const Shared& sh,
                                       double* xi, double* wq, double* yq,
                                       double* center, double* acc,
                                       double* rng) {
  const std::int64_t n = sh.n;
  const double* w = sh.w.data();
  quad_mask infinite = {0, 0, 0, 0};
  const double h = std::numeric_limits<double>::infinity();
  const quad_t big = {h, h, h, h};
  quad_t sw = {0, 0, 0, 0}, swx = sw, swy = sw;
  quad_t lo = {inf, inf, inf, inf}, hi = -lo;
  for (std::int64_t i = 0; i < n; ++i) {
    const quad_t v = {value_at<T>(c[0], i, na), value_at<T>(c[1], i, na),
                      value_at<T>(c[2], i, na), value_at<T>(c[3], i, na)};
    infinite |= (v == big) | (v == -big);
    std::memcpy(xi + 4 * i, &v, sizeof v);
    quad_mask ok = v == v;
    quad_t wv, yv;
    if (wc) {
      wv = quad_t{wcol[0][i], wcol[1][i], wcol[2][i], wcol[3][i]};
      std::memcpy(wq + 4 * i, &wv, sizeof wv);
      ok &= wv == wv;
    } else {
      wv = quad_t{w[i], w[i], w[i], w[i]};
    }
    if (yc) {
      yv = quad_t{ycol[0][i], ycol[1][i], ycol[2][i], ycol[3][i]};
      std::memcpy(yq + 4 * i, &yv, sizeof yv);
      ok &= yv == yv;
    } else {
      yv = quad_t{y[i], y[i], y[i], y[i]};
    }
    if (ranged && !folds) range_step<yc>(&v, &wv, &ok, &lo, &hi);
    add_masked(&sw, wv, ok);
    add_masked(&swx, wv * v, ok);
    add_masked(&swy, wv * yv, ok);
  }
  if (ranged && !folds) {
    std::memcpy(rng, &lo, sizeof lo);
    std::memcpy(rng + 4, &hi, sizeof hi);
  }
  group_second<folds, wc, yc, ranged && folds>(&sw, &swx, &swy, xi, wq, yq,
                                               y, sh, center, acc, rng);
  return (infinite[0] | infinite[1] | infinite[2] | infinite[3]) == 0;
}

// The columns and cells of interleave_group_loop() and where they go.
template <typename T>
struct GroupIn {
  const unsigned char* const* c;
  T na;
  const double* const* wcol;  // null: weights per sample
  const double* const* ycol;  // null: responses per sample
  const double* y;
  double* xi;
  double* wq;
  double* yq;
  double* center;
  double* acc;
  double* rng;  // null: no ranges
};

template <typename T, bool folds, bool wc, bool yc, bool ranged>
VORN_INLINE bool interleave_group_in(const GroupIn<T>& g, const Shared& sh) {
  return interleave_group_loop<T, folds, wc, yc, ranged>(
      g.c, g.na, g.wcol, g.ycol, g.y, sh, g.xi, g.wq, g.yq, g.center, g.acc,
      g.rng);
}

#ifdef VORN_ENGINE_AVX
template <typename T, bool folds, bool wc, bool yc, bool ranged>
__attribute__((target("avx"))) bool interleave_group_avx(
    const GroupIn<T>& g, const Shared& sh) {
  return interleave_group_in<T, folds, wc, yc, ranged>(g, sh);
}
#endif

template <typename T, bool folds, bool wc, bool yc, bool ranged>
bool interleave_group_at(const GroupIn<T>& g, const Shared& sh) {
#ifdef VORN_ENGINE_AVX
  if (sh.avx) return interleave_group_avx<T, folds, wc, yc, ranged>(g, sh);
#endif
  return interleave_group_in<T, folds, wc, yc, ranged>(g, sh);
}

template <typename T, bool folds, bool wc, bool yc>
bool interleave_group_ranged(const GroupIn<T>& g, const Shared& sh) {
  return g.rng != nullptr ? interleave_group_at<T, folds, wc, yc, true>(g, sh)
                          : interleave_group_at<T, folds, wc, yc, false>(g, sh);
}

template <typename T, bool folds>
bool interleave_group_cells(const GroupIn<T>& g, const Shared& sh) {
  if (g.wcol != nullptr && g.ycol != nullptr) {
    return interleave_group_ranged<T, folds, true, true>(g, sh);
  }
  if (g.wcol != nullptr) {
    return interleave_group_ranged<T, folds, true, false>(g, sh);
  }
  if (g.ycol != nullptr) {
    return interleave_group_ranged<T, folds, false, true>(g, sh);
  }
  return interleave_group_ranged<T, folds, false, false>(g, sh);
}

// Columns c[0..3] of markers j .. j + count - 1 interleaved and summed
// (interleave_group_loop()), with their cells where weights or responses
// are per cell; false where a value is infinite.
template <typename T>
bool interleave_group(const unsigned char* const* c, T na,
                      const Samples& smp, const Shared& sh, std::int64_t j,
                      int count, Work* wk, double* xi, double* center,
                      double* acc, double* rng) {
  const std::int64_t n = sh.n;
  const double* wcol[group];
  const double* ycol[group];
  for (int q = 0; q < group; ++q) {
    const std::int64_t at = (j + (q < count ? q : 0)) * n;
    wcol[q] = smp.w_cells ? smp.w + at : nullptr;
    ycol[q] = smp.y_cells ? smp.y + at : nullptr;
  }
  wk->group_cells.resize(static_cast<std::size_t>(
      (smp.w_cells ? group * n : 0) + (smp.y_cells ? group * n : 0)));
  double* wq = smp.w_cells ? wk->group_cells.data() : nullptr;
  double* yq = smp.y_cells ? wk->group_cells.data() +
                                 (smp.w_cells ? group * n : 0)
                           : nullptr;
  const GroupIn<T> g{c,  na, smp.w_cells ? wcol : nullptr,
                     smp.y_cells ? ycol : nullptr,
                     smp.y, xi, wq, yq, center, acc, rng};
  return sh.fold != nullptr ? interleave_group_cells<T, true>(g, sh)
                            : interleave_group_cells<T, false>(g, sh);
}

// The sums of group_loop() of the interleaved columns xi of markers j ..
// j + count - 1, their weights and responses per cell (where they are)
// interleaved like the columns.
void group_cells_of(const Samples& smp, const Shared& sh, std::int64_t j,
                    int count, const double* xi, Work* wk, double* center,
                    double* acc, double* rng) {
  const std::int64_t n = sh.n;
  const double* wq = nullptr;
  const double* yq = nullptr;
  wk->group_cells.resize(static_cast<std::size_t>(
      (smp.w_cells ? group * n : 0) + (smp.y_cells ? group * n : 0)));
  double* store = wk->group_cells.data();
  for (int v = 0; v < 2; ++v) {
    if (!(v == 0 ? smp.w_cells : smp.y_cells)) continue;
    const double* cells = v == 0 ? smp.w : smp.y;
    const unsigned char* cc[group];
    for (int q = 0; q < group; ++q) {
      cc[q] = reinterpret_cast<const unsigned char*>(
          cells + (j + (q < count ? q : 0)) * n);
    }
    interleave<double>(cc, n, 0.0, store, sh);
    (v == 0 ? wq : yq) = store;
    store += group * n;
  }
  if (sh.fold != nullptr) {
    if (rng != nullptr) {
      group_cells<true, true>(xi, wq, yq, smp.y, sh, center, acc, rng);
    } else {
      group_cells<true, false>(xi, wq, yq, smp.y, sh, center, acc, rng);
    }
  } else if (rng != nullptr) {
    group_cells<false, true>(xi, wq, yq, smp.y, sh, center, acc, rng);
  } else {
    group_cells<false, false>(xi, wq, yq, smp.y, sh, center, acc, rng);
  }
}

// Markers j .. j + count - 1 (count <= group) of a source of numbers,
// into rows jj .. of out; bad[q] is the first row of marker j + q holding
// an infinite value, or -1.
void dense_markers(const Source& s, const Samples& smp, const Shared& sh,
                   const Window* win, std::int64_t j, int count,
                   const Out& out, std::int64_t jj, Work* wk,
                   std::int64_t* bad) {
  const std::int64_t n = sh.n;
  wk->group.resize(static_cast<std::size_t>(group * n));
  double* xi = wk->group.data();
  // a group short of four repeats its first column in the others
  const unsigned char* c[group];
  for (int q = 0; q < group; ++q) {
    c[q] = column_pointer(s, win, j + (q < count ? q : 0));
  }
  double center[8];
  wk->group_acc.resize(static_cast<std::size_t>(36 * sh.K));
  double* acc = wk->group_acc.data();
  // each fold's range of x, taken in the sums' pass
  double* rng = out.range != nullptr ? acc + 28 * sh.K : nullptr;
  // columns of numbers are summed as they are interleaved, the others
  // read as doubles first
  const bool fused = s.kind == Kind::DOUBLE || s.kind == Kind::INT32 ||
                     s.kind == Kind::INT8 || s.kind == Kind::PLINK;
  bool finite;
  if (s.kind == Kind::DOUBLE) {
    finite = interleave_group<double>(c, 0.0, smp, sh, j, count, wk, xi,
                                      center, acc, rng);
  } else if (s.kind == Kind::INT32) {
    finite = interleave_group<std::int32_t>(c, INT_MIN, smp, sh, j, count,
                                            wk, xi, center, acc, rng);
  } else if (s.kind == Kind::INT8) {
    finite = interleave_group<signed char>(c, na_code, smp, sh, j, count, wk,
                                           xi, center, acc, rng);
  } else if (s.kind == Kind::PLINK) {
    // each column's counts, -1 where missing
    wk->cor_codes.resize(static_cast<std::size_t>(group * n));
    const unsigned char* cc[group];
    for (int q = 0; q < group; ++q) {
      signed char* codes = wk->cor_codes.data() + q * n;
      decode_bed_column(c[q], n, codes);
      cc[q] = reinterpret_cast<const unsigned char*>(codes);
    }
    finite = interleave_group<signed char>(cc, -1, smp, sh, j, count, wk, xi,
                                           center, acc, rng);
  } else {
    // other storage through read_column(), a column at a time
    finite = true;
    for (int q = 0; q < group; ++q) {
      double* x = wk->x.data();
      if (read_column(s, win, j + (q < count ? q : 0), x,
                      wk->codes.data()) >= 0) {
        finite = false;
      }
      for (std::int64_t i = 0; i < n; ++i) xi[4 * i + q] = x[i];
    }
  }
  for (int q = 0; q < group; ++q) bad[q] = -1;
  if (!finite) {
    for (int q = 0; q < count; ++q) {
      for (std::int64_t i = 0; i < n; ++i) {
        if (std::isinf(xi[4 * i + q])) {
          bad[q] = i;
          break;
        }
      }
    }
  }
  if (!fused) {
    group_cells_of(smp, sh, j, count, xi, wk, center, acc, rng);
  }
  for (int q = 0; q < count; ++q) {
    out.center[jj + q] = center[q];
    out.center[jj + q + out.m] = center[q + 4];
    for (int k = 0; k < sh.K; ++k) {
      double a[7];
      for (int v = 0; v < 7; ++v) a[v] = acc[28 * k + 4 * v + q];
      out.put(jj + q, k, a);
      if (rng != nullptr) {
        out.put_range(jj + q, k, rng[8 * k + q], rng[8 * k + 4 + q]);
      }
    }
  }
}
#endif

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

// The correlation from the weighted sums of a pair about the markers'
// centres, 0 where it is undefined.
double cor_from(double swc, double sl, double sr, double sll, double srr,
                double slr) {
  const double safe = swc > 0 ? swc : 1;
  sll -= sl * sl / safe;
  srr -= sr * sr / safe;
  slr -= sl * sr / safe;
  const double r = std::fabs(slr) / std::sqrt(sll * srr);
  if (!std::isfinite(r) || !(sll > 0) || !(srr > 0)) return 0;
  return std::min(r, 1.0);
}

#ifdef VORN_ENGINE_GROUPS
// The sums of a pair's second pass, four pairs at a time: over the
// samples both columns have, the weights, the weighted deviations from
// each column's centre, their squares and their product. A sample that
// either column lacks adds +0 to each (its weight and deviations are made
// +0, where they would be NaN), which changes no sum.
struct PairSums {
  quad_t swc = {0, 0, 0, 0}, sl = {0, 0, 0, 0}, sr = {0, 0, 0, 0},
         sll = {0, 0, 0, 0}, srr = {0, 0, 0, 0}, slr = {0, 0, 0, 0};
  VORN_INLINE void add(const quad_t* a, const quad_t* b, const quad_t* wv,
                       const quad_t* ca, const quad_t* cb) {
    const quad_mask ok = (*a == *a) & (*b == *b);
    quad_t wm = *wv, l = *a - *ca, r = *b - *cb;
    mask_quad(&wm, ok);
    mask_quad(&l, ok);
    mask_quad(&r, ok);
    const quad_t wl = wm * l, wr = wm * r;
    swc += wm;
    sl += wl;
    sr += wr;
    sll += wl * l;
    srr += wr * r;
    slr += wl * r;
  }
  // pair q's sums at sums[q], [4 + q], ... [20 + q]
  void store(double* sums) const {
    std::memcpy(sums, &swc, sizeof swc);
    std::memcpy(sums + 4, &sl, sizeof sl);
    std::memcpy(sums + 8, &sr, sizeof sr);
    std::memcpy(sums + 12, &sll, sizeof sll);
    std::memcpy(sums + 16, &srr, sizeof srr);
    std::memcpy(sums + 20, &slr, sizeof slr);
  }
};

// The correlations of four pairs at once, pair q of columns c[q] and
// c[q + 1] (values of T, missing where `na`; see value_at()) in element
// q, with the sums of pair_cor() in its order: each column's centre
// (centred_column()), then the pair's sums about the centres over the
// samples both have.
template <typename T>
VORN_INLINE void cor_loop(const unsigned char* const* c, T na,
                          const Shared& sh, double* sums) {
  const std::int64_t n = sh.n;
  const double* w = sh.w.data();
  quad_t swa = {0, 0, 0, 0}, sxa = swa, swb = swa, sxb = swa;
  for (std::int64_t i = 0; i < n; ++i) {
    const double v1 = value_at<T>(c[1], i, na), v2 = value_at<T>(c[2], i, na),
                 v3 = value_at<T>(c[3], i, na);
    const quad_t a = {value_at<T>(c[0], i, na), v1, v2, v3};
    const quad_t b = {v1, v2, v3, value_at<T>(c[4], i, na)};
    const quad_t wv = {w[i], w[i], w[i], w[i]};
    const quad_mask oka = a == a, okb = b == b;
    add_masked(&swa, wv, oka);
    add_masked(&sxa, wv * a, oka);
    add_masked(&swb, wv, okb);
    add_masked(&sxb, wv * b, okb);
  }
  double centre[8], part[4];
  std::memcpy(centre, &sxa, sizeof sxa);
  std::memcpy(part, &swa, sizeof swa);
  for (int q = 0; q < group; ++q) centre[q] /= part[q] > 0 ? part[q] : 1;
  std::memcpy(centre + 4, &sxb, sizeof sxb);
  std::memcpy(part, &swb, sizeof swb);
  for (int q = 0; q < group; ++q) {
    centre[q + 4] /= part[q] > 0 ? part[q] : 1;
  }
  quad_t ca, cb;
  load_quad(&ca, centre);
  load_quad(&cb, centre + 4);
  PairSums ps;
  for (std::int64_t i = 0; i < n; ++i) {
    const double v1 = value_at<T>(c[1], i, na), v2 = value_at<T>(c[2], i, na),
                 v3 = value_at<T>(c[3], i, na);
    const quad_t a = {value_at<T>(c[0], i, na), v1, v2, v3};
    const quad_t b = {v1, v2, v3, value_at<T>(c[4], i, na)};
    const quad_t wv = {w[i], w[i], w[i], w[i]};
    ps.add(&a, &b, &wv, &ca, &cb);
  }
  ps.store(sums);
}

#ifdef VORN_ENGINE_AVX
template <typename T>
__attribute__((target("avx"))) void cor_avx(const unsigned char* const* c,
                                            T na, const Shared& sh,
                                            double* sums) {
  cor_loop<T>(c, na, sh, sums);
}
#endif

template <typename T>
void cor_sums(const unsigned char* const* c, T na, const Shared& sh,
              double* sums) {
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    cor_avx<T>(c, na, sh, sums);
    return;
  }
#endif
  cor_loop<T>(c, na, sh, sums);
}

// The sums of cor_loop() for the pairs ending at the four columns of xi
// (interleaved by dense_markers(), centred at cb), the first pair's other
// column in prev (centred at its own centre, the first of ca).
VORN_INLINE void cor_group_loop(const double* xi, const double* prev,
                                const double* ca, const double* cb,
                                const Shared& sh, double* sums) {
  const std::int64_t n = sh.n;
  const double* w = sh.w.data();
  quad_t cav, cbv;
  load_quad(&cav, ca);
  load_quad(&cbv, cb);
  PairSums ps;
  for (std::int64_t i = 0; i < n; ++i) {
    quad_t b;
    load_quad(&b, xi + 4 * i);
    const quad_t a = {prev[i], b[0], b[1], b[2]};
    const quad_t wv = {w[i], w[i], w[i], w[i]};
    ps.add(&a, &b, &wv, &cav, &cbv);
  }
  ps.store(sums);
}

#ifdef VORN_ENGINE_AVX
__attribute__((target("avx"))) void cor_group_avx(
    const double* xi, const double* prev, const double* ca, const double* cb,
    const Shared& sh, double* sums) {
  cor_group_loop(xi, prev, ca, cb, sh, sums);
}
#endif

// Right after dense_markers() summed markers j .. j + count - 1 (their
// columns still in wk->group, their centres of x in cx): the correlations
// of the pairs ending at them, as pair_cor() gives them, the pair ending
// at j + q into cor[j + q - cor_first] where j + q >= cor_first. The
// column before j is the last one of the thread's previous group, kept,
// or read again.
void group_cor_dense(const Source& s, const Shared& sh, const Window* win,
                     std::int64_t j, int count, const double* cx,
                     std::int64_t cor_first, Work* wk, double* cor) {
  const std::int64_t n = sh.n;
  const double* xi = wk->group.data();
  wk->prev_col.resize(static_cast<std::size_t>(n));
  double* prev = wk->prev_col.data();
  if (wk->prev_j != j - 1 && j >= 1) {
    // centred_column()'s centre
    read_column(s, win, j - 1, prev, wk->codes.data());
    double sw = 0, swx = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      if (std::isnan(prev[i])) continue;
      sw += sh.w[i];
      swx += sh.w[i] * prev[i];
    }
    wk->prev_cx = swx / (sw > 0 ? sw : 1);
  } else if (j == 0) {
    for (std::int64_t i = 0; i < n; ++i) prev[i] = xi[4 * i];
    wk->prev_cx = cx[0];
  }
  double ca[4], cb[4];
  for (int q = 0; q < group; ++q) {
    cb[q] = cx[q < count ? q : 0];
    ca[q] = q == 0 ? wk->prev_cx : cb[q - 1];
  }
  double sums[24];
#ifdef VORN_ENGINE_AVX
  if (sh.avx) {
    cor_group_avx(xi, prev, ca, cb, sh, sums);
  } else {
    cor_group_loop(xi, prev, ca, cb, sh, sums);
  }
#else
  cor_group_loop(xi, prev, ca, cb, sh, sums);
#endif
  for (int q = 0; q < count; ++q) {
    if (j + q < cor_first) continue;
    cor[j + q - cor_first] =
        cor_from(sums[q], sums[4 + q], sums[8 + q], sums[12 + q],
                 sums[16 + q], sums[20 + q]);
  }
  // the group's last column is the next group's first neighbour
  for (std::int64_t i = 0; i < n; ++i) prev[i] = xi[4 * i + count - 1];
  wk->prev_cx = cx[count - 1];
  wk->prev_j = j + count - 1;
}

// The correlations of the pairs ending at j .. j + count - 1 (count <=
// group, j >= 1), as pair_cor() gives them, into cor[0 .. count - 1]:
// for sources with one weight per sample.
void group_cor(const Source& s, const Shared& sh, const Window* win,
               std::int64_t j, int count, Work* wk, double* cor) {
  const std::int64_t n = sh.n;
  // columns j - 1 .. j + count - 1, the last repeated to make five
  const unsigned char* c[group + 1];
  // read in place where the cells are numbers or bytes, else as doubles
  // (a .bed column as its counts, -1 where missing)
  const bool direct = s.kind == Kind::DOUBLE || s.kind == Kind::INT32 ||
                      s.kind == Kind::INT8;
  if (s.kind == Kind::PLINK) {
    wk->cor_codes.resize(static_cast<std::size_t>((group + 1) * n));
  } else if (!direct) {
    wk->cor_cols.resize(static_cast<std::size_t>((group + 1) * n));
  }
  for (int q = 0; q <= group; ++q) {
    const std::int64_t col = j - 1 + std::min(q, count);
    if (q > count) {
      c[q] = c[count];
    } else if (direct) {
      c[q] = column_pointer(s, win, col);
    } else if (s.kind == Kind::PLINK) {
      signed char* codes = wk->cor_codes.data() + q * n;
      decode_bed_column(column_pointer(s, win, col), n, codes);
      c[q] = reinterpret_cast<const unsigned char*>(codes);
    } else {
      double* x = wk->cor_cols.data() + q * n;
      read_column(s, win, col, x, wk->codes.data());
      c[q] = reinterpret_cast<const unsigned char*>(x);
    }
  }
  double sums[24];
  if (s.kind == Kind::INT32) {
    cor_sums<std::int32_t>(c, INT_MIN, sh, sums);
  } else if (s.kind == Kind::INT8) {
    cor_sums<signed char>(c, -128, sh, sums);
  } else if (s.kind == Kind::PLINK) {
    cor_sums<signed char>(c, -1, sh, sums);
  } else {
    cor_sums<double>(c, 0.0, sh, sums);
  }
  for (int q = 0; q < count; ++q) {
    cor[q] = cor_from(sums[q], sums[4 + q], sums[8 + q], sums[12 + q],
                      sums[16 + q], sums[20 + q]);
  }
}
#endif

// The correlations of the pairs ending at j .. j + count - 1 (count <=
// group, j >= 1) of a genotype source (Shared::cor_planes or cor_joint),
// into cor[0 .. count - 1], from the columns' bit planes; each column's
// planes serve the next group's first pair too.
// Returns false, having written nothing, where a byte column holds values
// other than genotypes.
bool plane_cor(const Source& s, const Shared& sh, const Window* win,
               std::int64_t j, int count, Work* wk, double* cor) {
  const std::int64_t n = sh.n, words = plane_words(n);
  const int slots = group + 1;
  if (wk->planes.empty()) {
    wk->planes.resize(static_cast<std::size_t>(slots * words));
  }
  const std::uint64_t* in =
      sh.keep_planes.empty() ? nullptr : sh.keep_planes.data();
  const std::uint64_t* p[group + 1];
  for (int q = 0; q <= count; ++q) {
    const std::int64_t col = j - 1 + q;
    const int slot = static_cast<int>(col % slots);
    std::uint64_t* to = wk->planes.data() + slot * words;
    if (wk->plane_col[slot] != col) {
      wk->plane_ok[slot] = genotype_planes(s.kind, column_pointer(s, win, col),
                                           n, in, sh.planes_fast, to);
      wk->plane_col[slot] = col;
    }
    if (!wk->plane_ok[slot]) return false;
    p[q] = to;
  }
  if (sh.cor_joint) {
    planes_weighted_cors(p, count, n, sh.weight_tab.data(), sh.planes_fast,
                         cor);
    return true;
  }
  for (int q = 0; q < count; ++q) {
    cor[q] = planes_cor(p[q], p[q + 1], n, sh.planes_fast);
  }
  return true;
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
  return cor_from(swc, sl, sr, sll, srr, slr);
}

}  // namespace

bool chunk_sums(const Source& source, const Samples& samples,
                std::int64_t first, std::int64_t last, std::int64_t cor_first,
                int threads, double* n, double* sums, double* center,
                double* cor, std::string* error, std::int64_t* bad_row,
                std::int64_t* bad_col, std::int64_t ld, double* total_n,
                double* total, double* range, Aside* aside) {
  *bad_row = *bad_col = -1;
  const bool file = file_layout(source);
  File opened;
  if (file && !opened.open(source, error)) return false;
  Shared sh;
  try {
    prepare(source, samples, cor != nullptr, &sh);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  const bool totals = sh.K > 1 && total != nullptr && total_n != nullptr;
  const Out out{ld > 0 ? ld : last - first, sh.K, n, sums, center,
                totals ? total_n : nullptr, totals ? total : nullptr, range};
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
      if (range != nullptr) wk.range.resize(block * 2 * sh.K);
      const Out mine{block, sh.K, wk.n.data(), wk.sums.data(),
                     wk.center.data(), nullptr, nullptr,
                     range != nullptr ? wk.range.data() : nullptr};
      Window win;
      const Window* mp = file ? &win : nullptr;
      std::int64_t my_j = -1, my_i = -1;
      for (;;) {
        const std::int64_t b = next.fetch_add(block);
        if (b >= last) break;
        const std::int64_t e = std::min(last, b + block);
        for (std::int64_t j = b; j < e;) {
          // marker j, and the one before it for its correlation; markers of
          // a categorical source are summed two at a time
          const std::int64_t lo =
              cor != nullptr && j >= cor_first ? j - 1 : j;
          const std::int64_t hi = cat          ? std::min(e, j + 2)
                                  : sh.grouped ? std::min(e, j + group)
                                               : j + 1;
          if (file && !win.holds(lo, hi)) {
            std::string e_read;
            // a group of numbers at a time, which stays in the cache
            // with its interleaved copy
            const std::int64_t want =
                sh.grouped ? std::min<std::int64_t>(e - lo, hi - lo) : e - lo;
            if (!win.load(source, opened, lo, want, last, window_bytes,
                          &e_read)) {
              std::lock_guard<std::mutex> lock(mutex);
              if (read_error.empty()) read_error = e_read;
              next.store(last);
              return;
            }
          }
#ifdef VORN_ENGINE_GROUPS
          if (sh.grouped) {
            int count = static_cast<int>(hi - j);
            while (count > 1 && file && !win.holds(lo, j + count)) --count;
            std::int64_t bad[group];
            dense_markers(source, samples, sh, mp, j, count, mine, j - b,
                          &wk, bad);
            if (cor != nullptr && sh.cor_grouped) {
              group_cor_dense(source, sh, mp, j, count, mine.center + (j - b),
                              cor_first, &wk, cor);
            }
            for (int q = 0; q < count; ++q) {
              const std::int64_t jq = j + q;
              if (bad[q] >= 0 && my_j < 0) {
                my_j = jq;
                my_i = bad[q];
              }
              if (cor != nullptr && jq >= cor_first && !sh.cor_grouped) {
                cor[jq - cor_first] =
                    pair_cor(source, samples, sh, mp, jq, &wk);
              }
            }
            j += count;
            continue;
          }
#endif
          const bool two = hi == j + 2 && (!file || win.holds(lo, hi));
          bool done[2] = {false, false};
          if (cat) {
            categorical_markers(source, sh, mp, j, two, mine, j - b, &wk,
                                done);
          }
          if (sh.sparse) {
            std::int64_t row = -1;
            done[0] = sparse_marker(source, sh, j, mine, j - b, &wk, &row);
            if (row >= 0 && my_j < 0) {
              my_j = j;
              my_i = row;
            }
          }
          for (int q = 0; q < (two ? 2 : 1); ++q) {
            const std::int64_t jq = j + q;
            if (!done[q]) {
              std::int64_t row = -1;
              marker_general(source, samples, sh, mp, jq, mine, jq - b, &wk,
                             &row);
              if (row >= 0 && my_j < 0) {
                my_j = jq;
                my_i = row;
              }
            }
            if (cor != nullptr && jq >= cor_first && !sh.cor_grouped &&
                !sh.cor_planes && !sh.cor_joint) {
              cor[jq - cor_first] =
                  pair_cor(source, samples, sh, mp, jq, &wk);
            }
          }
          j += two ? 2 : 1;
        }
        // the block's correlations, four pairs at a time
        for (std::int64_t j = std::max(b, cor_first);
             cor != nullptr &&
             (sh.cor_grouped || sh.cor_planes || sh.cor_joint) &&
             !sh.grouped && j < e;) {
          int count = static_cast<int>(std::min<std::int64_t>(group, e - j));
          if (file && !win.holds(j - 1, j + count)) {
            std::string e_read;
            if (!win.load(source, opened, j - 1, e - j + 1, last,
                          window_bytes, &e_read)) {
              std::lock_guard<std::mutex> lock(mutex);
              if (read_error.empty()) read_error = e_read;
              next.store(last);
              return;
            }
          }
          while (count > 1 && file && !win.holds(j - 1, j + count)) --count;
          double* to = cor + (j - cor_first);
          const bool done =
              (sh.cor_planes || sh.cor_joint) &&
              plane_cor(source, sh, mp, j, count, &wk, to);
          if (!done) {
#ifdef VORN_ENGINE_GROUPS
            if (sh.cor_grouped) {
              group_cor(source, sh, mp, j, count, &wk, to);
              j += count;
              continue;
            }
#endif
            for (int q = 0; q < count; ++q) {
              to[q] = pair_cor(source, samples, sh, mp, j + q, &wk);
            }
          }
          j += count;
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
  run_threads(nthreads, run, &failed, aside, &next, last);
  return pass_outcome(read_error, failed, bad_i, bad_j, bad_row, bad_col,
                      error);
}

}  // namespace vorn_engine

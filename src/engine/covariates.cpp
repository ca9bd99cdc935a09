// Covariate adjustment in the data pass. For each marker, the moments of
// u = (z, x - cx, y - cy) over the marker's samples, fold by fold: the
// cross-products of z with x and with y from one pass over the column
// (x - cx, so that a large offset of x costs no digits), and z'Wz, z'W and
// z'Wy as the fold's totals over all samples minus the terms of the
// marker's missing ones (their cost grows with the missing cells times
// q^2). Partialling z out of these moments (Frisch-Waugh) gives the
// residual sums of x and y, per marker and per training set.
#include "covariates.h"
#include "sources.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn_engine {

namespace {

// Markers handed to a thread at a time.
const std::int64_t block = 8;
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
  int d = 2;  // q + 2: the coordinates z, x, y
  bool y_cells = false;
  double y0 = 0;            // per-sample responses are taken about y0
  std::vector<double> w;    // per sample; NaN for a sample not in use
  std::vector<double> yc;   // y - y0, per sample
  std::vector<int> order;   // samples by fold, in their order within each
  std::vector<std::int64_t> start;  // fold k is order[start[k] .. start[k+1])
  const int* fold = nullptr;
  const double* z = nullptr;  // n x q, column major
  std::vector<double> wz;     // w z, q per sample, in fold order
  // per fold over its samples in use: z'Wz (q x q), z'W 1 and z'W yc
  std::vector<double> G, Tz, Tzy;
};

void prepare(const Source& s, const Samples& smp, const double* z, int q,
             Shared* sh) {
  const std::int64_t n = s.nrow;
  sh->n = n;
  sh->K = smp.fold != nullptr ? smp.K : 1;
  sh->q = q;
  sh->d = q + 2;
  sh->z = z;
  sh->y_cells = smp.y_cells;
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
  const std::size_t qq = static_cast<std::size_t>(q);
  sh->wz.assign(static_cast<std::size_t>(n) * qq, 0.0);
  sh->G.assign(K * qq * qq, 0.0);
  sh->Tz.assign(K * qq, 0.0);
  sh->Tzy.assign(K * qq, 0.0);
  for (int k = 0; k < K; ++k) {
    double* G = sh->G.data() + k * qq * qq;
    double* Tz = sh->Tz.data() + k * qq;
    double* Tzy = sh->Tzy.data() + k * qq;
    for (std::int64_t r = sh->start[k]; r < sh->start[k + 1]; ++r) {
      const int i = sh->order[r];
      const double wi = sh->w[i];
      if (std::isnan(wi)) continue;
      double* row = sh->wz.data() + r * qq;
      for (int a = 0; a < q; ++a) row[a] = wi * z[i + n * a];
      for (int a = 0; a < q; ++a) {
        Tz[a] += row[a];
        if (!smp.y_cells) Tzy[a] += row[a] * sh->yc[i];
        for (int b = 0; b <= a; ++b) G[a * qq + b] += row[a] * z[i + n * b];
      }
    }
    for (int a = 0; a < q; ++a) {
      for (int b = 0; b < a; ++b) G[b * qq + a] = G[a * qq + b];
    }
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

// Scratch of one thread.
struct Work {
  std::vector<double> x;
  std::vector<signed char> codes;
  std::vector<int> missing;
  std::vector<double> ax, ay, M, Mz, Mzy;  // per fold
  std::vector<double> S, s, sw, cnt;       // per fold
  std::vector<double> St, st;              // a total or a training set
  Solver solver;
  Adjusted full, train;
};

// Writes a row of six sums into column-major arrays of ld rows.
void put6(double* to, std::int64_t ld, std::int64_t row, const double* v) {
  for (int c = 0; c < 6; ++c) to[row + ld * c] = v[c];
}

// Marker j into row jj of the outputs; the first row holding an infinite
// value in *bad_row, or -1.
void marker(const Source& src, const Samples& smp, const Shared& sh,
            const Window* win, std::int64_t j, std::int64_t jj,
            const CovariateOut& out, Work* wk, std::int64_t* bad_row) {
  const std::int64_t n = sh.n;
  const int K = sh.K, q = sh.q, d = sh.d;
  const std::size_t qq = static_cast<std::size_t>(q), dd = d * d;
  double* x = wk->x.data();
  *bad_row = read_column(src, win, j, x, wk->codes.data());
  const double* yv = smp.y + (sh.y_cells ? j * n : 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  wk->missing.clear();
  double sw = 0, swx = 0, swy = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double wi = sh.w[i];
    if (std::isnan(wi)) {
      x[i] = nan;
      continue;
    }
    if (std::isnan(x[i]) || std::isnan(yv[i])) {
      x[i] = nan;
      wk->missing.push_back(static_cast<int>(i));
      continue;
    }
    sw += wi;
    swx += wi * x[i];
    swy += wi * yv[i];
  }
  const double safe = sw > 0 ? sw : 1;
  const double cx = swx / safe, cy = sw > 0 ? swy / safe : 0;

  std::fill(wk->ax.begin(), wk->ax.end(), 0.0);
  std::fill(wk->ay.begin(), wk->ay.end(), 0.0);
  for (int k = 0; k < K; ++k) {
    double a[7] = {0, 0, 0, 0, 0, 0, 0};
    double* axk = wk->ax.data() + k * qq;
    double* ayk = wk->ay.data() + k * qq;
    for (std::int64_t r = sh.start[k]; r < sh.start[k + 1]; ++r) {
      const int i = sh.order[r];
      if (std::isnan(x[i])) continue;
      const double wi = sh.w[i], dx = x[i] - cx, dy = yv[i] - cy;
      a[0] += 1;
      a[1] += wi;
      a[2] += wi * dx;
      a[3] += wi * dy;
      a[4] += wi * dx * dx;
      a[5] += wi * dx * dy;
      a[6] += wi * dy * dy;
      const double* row = sh.wz.data() + r * qq;
      for (int c = 0; c < q; ++c) axk[c] += dx * row[c];
      if (sh.y_cells) {
        for (int c = 0; c < q; ++c) ayk[c] += dy * row[c];
      }
    }
    wk->cnt[k] = a[0];
    wk->sw[k] = a[1];
    double* S = wk->S.data() + k * dd;
    double* s = wk->s.data() + k * d;
    s[q] = a[2];
    s[q + 1] = a[3];
    S[q * d + q] = a[4];
    S[q * d + q + 1] = S[(q + 1) * d + q] = a[5];
    S[(q + 1) * d + q + 1] = a[6];
  }

  // the missing samples' terms of z'Wz, z'W and z'Wy, per fold
  std::fill(wk->M.begin(), wk->M.end(), 0.0);
  std::fill(wk->Mz.begin(), wk->Mz.end(), 0.0);
  std::fill(wk->Mzy.begin(), wk->Mzy.end(), 0.0);
  for (const int i : wk->missing) {
    const int k = sh.fold != nullptr ? sh.fold[i] : 0;
    double* M = wk->M.data() + k * qq * qq;
    double* Mz = wk->Mz.data() + k * qq;
    double* Mzy = wk->Mzy.data() + k * qq;
    const double wi = sh.w[i];
    for (int a = 0; a < q; ++a) {
      const double wza = wi * sh.z[i + n * a];
      Mz[a] += wza;
      if (!sh.y_cells) Mzy[a] += wza * sh.yc[i];
      for (int b = 0; b <= a; ++b) M[a * qq + b] += wza * sh.z[i + n * b];
    }
  }
  for (int k = 0; k < K; ++k) {
    const double* G = sh.G.data() + k * qq * qq;
    const double* M = wk->M.data() + k * qq * qq;
    double* S = wk->S.data() + k * dd;
    double* s = wk->s.data() + k * d;
    const double* axk = wk->ax.data() + k * qq;
    const double* ayk = wk->ay.data() + k * qq;
    for (int a = 0; a < q; ++a) {
      for (int b = 0; b <= a; ++b) {
        S[a * d + b] = S[b * d + a] = G[a * qq + b] - M[a * qq + b];
      }
      const double sz = sh.Tz[k * qq + a] - wk->Mz[k * qq + a];
      s[a] = sz;
      S[a * d + q] = S[q * d + a] = axk[a];
      S[a * d + q + 1] = S[(q + 1) * d + a] =
          sh.y_cells ? ayk[a]
                     : (sh.Tzy[k * qq + a] - wk->Mzy[k * qq + a]) -
                           (cy - sh.y0) * sz;
    }
  }

  // the whole set: the folds' moments summed in their order
  double* St = wk->St.data();
  double* st = wk->st.data();
  std::copy(wk->S.begin(), wk->S.begin() + dd, St);
  std::copy(wk->s.begin(), wk->s.begin() + d, st);
  double swt = wk->sw[0], nt = wk->cnt[0];
  for (int k = 1; k < K; ++k) {
    for (std::size_t e = 0; e < dd; ++e) St[e] += wk->S[k * dd + e];
    for (int e = 0; e < d; ++e) st[e] += wk->s[k * d + e];
    swt += wk->sw[k];
    nt += wk->cnt[k];
  }
  Adjusted& full = wk->full;
  adjust(St, st, swt, q, &wk->solver, &full);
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
  for (int k = 0; k < K; ++k) {
    const double* S = wk->S.data() + k * dd;
    const double* s = wk->s.data() + k * d;
    std::vector<double> T(dd), t(d);
    for (std::size_t e = 0; e < dd; ++e) T[e] = St[e] - S[e];
    for (int e = 0; e < d; ++e) t[e] = st[e] - s[e];
    const double swk = swt - wk->sw[k];
    adjust(T.data(), t.data(), swk, q, &wk->solver, &train);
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
                    std::int64_t last, int threads, const CovariateOut& out,
                    std::string* error, std::int64_t* bad_row,
                    std::int64_t* bad_col) {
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
      const std::size_t qq = static_cast<std::size_t>(q);
      const std::size_t d = static_cast<std::size_t>(sh.d);
      wk.x.resize(nn);
      wk.codes.resize(nn);
      wk.ax.resize(K * qq);
      wk.ay.resize(K * qq);
      wk.M.resize(K * qq * qq);
      wk.Mz.resize(K * qq);
      wk.Mzy.resize(K * qq);
      wk.S.resize(K * d * d);
      wk.s.resize(K * d);
      wk.sw.resize(K);
      wk.cnt.resize(K);
      wk.St.resize(d * d);
      wk.st.resize(d);
      Window win;
      const Window* mp = file ? &win : nullptr;
      std::int64_t my_j = -1, my_i = -1;
      for (;;) {
        const std::int64_t b = next.fetch_add(block);
        if (b >= last) break;
        const std::int64_t e = std::min(last, b + block);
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
          std::int64_t row = -1;
          marker(source, samples, sh, mp, j, j - first, out, &wk, &row);
          if (row >= 0 && my_j < 0) {
            my_j = j;
            my_i = row;
          }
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
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < nthreads; ++t) pool.emplace_back(run);
  } catch (...) {
    failed = true;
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

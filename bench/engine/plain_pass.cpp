// The baseline of bench/engine.R: a plain single-threaded C++ pass that
// computes the seven per-marker sums (n, sw, sx, sy, sxx, sxy, syy about
// the marker's weighted means, per fold when folds are given) over the
// same bytes the engine reads, written the straightforward way: each chunk
// of columns read with fread(), each column decoded to doubles, a pass for
// the centre and a pass for the sums, fold by fold through an index.
//
// It also writes the benchmark's data files, fast:
//   plain_pass gen-char FILE n p seed   genotypes 0/1/2 as bytes, 1% -128
//                                       (bigmemory's NA), column-major,
//                                       written over FILE's first n p bytes
//   plain_pass gen-bed FILE n p seed    the same as a SNP-major .bed
//   plain_pass char FILE n p K          the pass over a char file
//   plain_pass bed FILE n p K           the pass over a .bed file
//   plain_pass gen-double FILE n p seed the same genotypes as doubles (NaN
//   plain_pass gen-int FILE n p seed    missing) or 32-bit integers
//                                       (INT_MIN missing), written anew
//   plain_pass double FILE n p 1        the pass over such a file, read
//   plain_pass int FILE n p 1           whole before it is timed (as a
//                                       matrix in memory): a column at a
//                                       time, each of its two passes four
//                                       samples at a time in vectors
//                                       (AVX2 and FMA where the CPU has
//                                       them), missing cells masked
//   plain_pass bed-tuned FILE n p 1     the same sums from a .bed, tuned:
//                                       each byte's four counts looked up
//                                       in a table as doubles, the sums of
//                                       x w, x w y and x^2 w taken four
//                                       samples at a time (AVX2 and FMA
//                                       where the CPU has them), those
//                                       about the centre from the raw ones
//   plain_pass char-ycells FILE n p CELLS
//   plain_pass char-wcells FILE n p CELLS
//                                       the pass over a char file with a
//                                       response (ycells) or a weight
//                                       (wcells) per cell, from CELLS (n x
//                                       p doubles, column-major); both
//                                       files read whole before it is
//                                       timed, each column's bytes decoded
//                                       to doubles and summed as `double`
//                                       sums them, the cells' column in
//                                       place of y or w: the bytes a
//                                       per-cell pass must read, 9 per cell
//   plain_pass spin - T units 0         T threads, each doing the same
//                                       fixed work that shares nothing
//                                       (sums over a table in its L1
//                                       cache): how much faster T threads
//                                       can be than one on this machine
//                                       at this moment
// K = 1 means no folds; sample i is in fold i % K. The pass keeps what
// the engine's result holds, in arrays of the same shapes filled marker by
// marker: the counts (p x K), the sums (p x 6 x K) and the centres (p x
// 2), and with folds also the totals over the folds (p x 6, p). It prints
// the seconds of the pass, a checksum of the sums (so that nothing is
// optimised away), its private resident memory (RssAnon of
// /proc/self/status, kB) before it allocates anything and after the pass
// (when it holds the most: the results and its read buffer of 64 MB), and
// the bytes of the results and of the buffer.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint64_t next(std::uint64_t* s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

// 0/1/2 with 1% missing (-1), from a fixed generator.
signed char genotype(std::uint64_t* s) {
  const std::uint64_t r = next(s) % 300;
  return r < 3 ? -1 : static_cast<signed char>(r % 3);
}

int generate(bool bed, const char* path, std::int64_t n, std::int64_t p,
             std::uint64_t seed) {
  FILE* f = std::fopen(path, bed ? "wb" : "r+b");
  if (f == nullptr) return 1;
  std::uint64_t s = seed * 2654435761u + 1;
  if (bed) {
    const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
    std::fwrite(magic, 1, 3, f);
  }
  const std::int64_t per = bed ? (n + 3) / 4 : n;
  std::vector<unsigned char> col(per);
  for (std::int64_t j = 0; j < p; ++j) {
    std::fill(col.begin(), col.end(), 0);
    for (std::int64_t i = 0; i < n; ++i) {
      const signed char g = genotype(&s);
      if (bed) {
        const unsigned code = g < 0 ? 1u : g == 2 ? 0u : g == 1 ? 2u : 3u;
        col[i / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
      } else {
        col[i] = static_cast<unsigned char>(g < 0 ? -128 : g);
      }
    }
    std::fwrite(col.data(), 1, per, f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

// This process's private resident memory in kB (RssAnon), -1 where
// /proc/self/status does not show it.
long private_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "RssAnon:") == 0) {
      return std::atol(line.c_str() + 8);
    }
  }
  return -1;
}

int pass(bool bed, const char* path, std::int64_t n, std::int64_t p, int K) {
  const long before = private_kb();
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 1;
  const std::int64_t per = bed ? (n + 3) / 4 : n;
  if (bed) std::fseek(f, 3, SEEK_SET);
  std::vector<double> w(n, 1.0), y(n);
  std::uint64_t s = 7;
  for (std::int64_t i = 0; i < n; ++i) {
    y[i] = static_cast<double>(next(&s) % 1000) / 100.0;
  }
  std::vector<int> fold(n);
  for (std::int64_t i = 0; i < n; ++i) fold[i] = static_cast<int>(i % K);
  const std::int64_t chunk =
      std::min(p, std::max<std::int64_t>(1, (64 << 20) / per));
  std::vector<unsigned char> buf(chunk * per);
  std::vector<double> x(n), acc(7 * K);
  // the result: counts, sums and centres per marker, as the engine lays
  // them out (marker j in row j), and the totals over the folds
  std::vector<double> count(p * K), sums(p * 6 * K), center(p * 2);
  std::vector<double> total_count, total;
  if (K > 1) {
    total_count.resize(p);
    total.resize(p * 6);
  }
  // .bed codes 00, 01, 10, 11: two, missing, one, no copies of allele 1
  const double value[4] = {2.0, NAN, 1.0, 0.0};
  double check = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t j0 = 0; j0 < p; j0 += chunk) {
    const std::int64_t m = std::min(chunk, p - j0);
    if (std::fread(buf.data(), 1, m * per, f) != static_cast<size_t>(m * per)) {
      return 1;
    }
    for (std::int64_t jj = 0; jj < m; ++jj) {
      const unsigned char* col = buf.data() + jj * per;
      for (std::int64_t i = 0; i < n; ++i) {
        if (bed) {
          x[i] = value[(col[i / 4] >> (2 * (i % 4))) & 3];
        } else {
          const signed char v = static_cast<signed char>(col[i]);
          x[i] = v == -128 ? NAN : static_cast<double>(v);
        }
      }
      double sw = 0, swx = 0, swy = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        sw += w[i];
        swx += w[i] * x[i];
        swy += w[i] * y[i];
      }
      const double cx = sw > 0 ? swx / sw : 0, cy = sw > 0 ? swy / sw : 0;
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::int64_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        double* a = acc.data() + 7 * fold[i];
        const double dx = x[i] - cx, dy = y[i] - cy;
        a[0] += 1;
        a[1] += w[i];
        a[2] += w[i] * dx;
        a[3] += w[i] * dy;
        a[4] += w[i] * dx * dx;
        a[5] += w[i] * dx * dy;
        a[6] += w[i] * dy * dy;
      }
      const std::int64_t j = j0 + jj;
      center[j] = cx;
      center[j + p] = cy;
      for (int k = 0; k < K; ++k) {
        count[j + p * k] = acc[7 * k];
        for (int q = 0; q < 6; ++q) sums[j + p * (q + 6 * k)] = acc[7 * k + 1 + q];
      }
    }
  }
  if (K > 1) {
    for (std::int64_t j = 0; j < p; ++j) {
      for (int k = 0; k < K; ++k) total_count[j] += count[j + p * k];
      for (int q = 0; q < 6; ++q) {
        for (int k = 0; k < K; ++k) total[j + p * q] += sums[j + p * (q + 6 * k)];
      }
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  for (double v : sums) check += v;
  for (double v : total) check += v;
  for (double v : center) check += v;
  const long after = private_kb();
  const double result_bytes =
      8.0 * (count.size() + sums.size() + center.size() + total_count.size() +
             total.size());
  std::fclose(f);
  std::printf("%.6f %.17g %ld %ld %.0f %.0f\n", secs, check, before, after,
              result_bytes, static_cast<double>(buf.size()));
  return 0;
}

int generate_numbers(bool ints, const char* path, std::int64_t n,
                     std::int64_t p, std::uint64_t seed) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 1;
  std::uint64_t s = seed * 2654435761u + 1;
  std::vector<double> d(n);
  std::vector<std::int32_t> v(n);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < n; ++i) {
      const signed char g = genotype(&s);
      d[i] = g < 0 ? NAN : g;
      v[i] = g < 0 ? INT32_MIN : g;
    }
    if (ints) {
      std::fwrite(v.data(), sizeof(std::int32_t), n, f);
    } else {
      std::fwrite(d.data(), sizeof(double), n, f);
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

// The responses and weights of every pass.
void pass_samples(std::int64_t n, std::vector<double>* w,
                  std::vector<double>* y) {
  w->assign(n, 1.0);
  y->resize(n);
  std::uint64_t s = 7;
  for (std::int64_t i = 0; i < n; ++i) {
    (*y)[i] = static_cast<double>(next(&s) % 1000) / 100.0;
  }
}

// (always inlined into the AVX2 copies, where vectors are passed whole)
#define PLAIN_INLINE inline __attribute__((always_inline))
typedef double quad __attribute__((vector_size(32)));
typedef decltype(quad{} == quad{}) quad_mask;

PLAIN_INLINE quad load4(const double* a) {
  quad v;
  std::memcpy(&v, a, sizeof v);
  return v;
}

PLAIN_INLINE quad keep(quad v, quad_mask m) {
  quad_mask b;
  std::memcpy(&b, &v, sizeof b);
  b &= m;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

PLAIN_INLINE double total(quad v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The six sums about the centre of one column of doubles (NaN missing),
// each pass four samples at a time in vectors (n a multiple of 4 here).
template <int unused>
PLAIN_INLINE void column_sums_loop(const double* x, const double* w,
                             const double* y, std::int64_t n, double* out) {
  quad sw = {0, 0, 0, 0}, sx = sw, sy = sw;
  for (std::int64_t i = 0; i < n; i += 4) {
    const quad v = load4(x + i), wv = load4(w + i), yv = load4(y + i);
    const quad_mask ok = v == v;
    sw += keep(wv, ok);
    sx += keep(wv * v, ok);
    sy += keep(wv * yv, ok);
  }
  const double W = total(sw);
  const double safe = W > 0 ? W : 1;
  const double cx = total(sx) / safe, cy = total(sy) / safe;
  const quad cxv = {cx, cx, cx, cx}, cyv = {cy, cy, cy, cy};
  quad a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
  for (std::int64_t i = 0; i < n; i += 4) {
    const quad v = load4(x + i), wv = load4(w + i), yv = load4(y + i);
    const quad_mask ok = v == v;
    const quad dx = keep(v - cxv, ok), dy = yv - cyv;
    const quad t = keep(wv * dx, ok), u = keep(wv * dy, ok);
    a0 += keep(wv, ok);
    a1 += t;
    a2 += u;
    a3 += t * dx;
    a4 += t * dy;
    a5 += u * dy;
  }
  out[0] = total(a0);
  out[1] = total(a1);
  out[2] = total(a2);
  out[3] = total(a3);
  out[4] = total(a4);
  out[5] = total(a5);
  out[6] = cx;
  out[7] = cy;
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"))) void column_sums_avx2(
    const double* x, const double* w, const double* y, std::int64_t n,
    double* out) {
  column_sums_loop<0>(x, w, y, n, out);
}
#endif

void column_sums(const double* x, const double* w, const double* y,
                 std::int64_t n, double* out) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    column_sums_avx2(x, w, y, n, out);
    return;
  }
#endif
  column_sums_loop<0>(x, w, y, n, out);
}

// Column j's sums `out` (column_sums()) and its count of values present
// put where the engine keeps them.
void store_column(std::int64_t j, const double* x, std::int64_t n,
                  std::int64_t p, const double* out,
                  std::vector<double>* count, std::vector<double>* sums,
                  std::vector<double>* center) {
  std::int64_t present = 0;
  for (std::int64_t i = 0; i < n; ++i) present += x[i] == x[i];
  (*count)[j] = static_cast<double>(present);
  for (int q = 0; q < 6; ++q) (*sums)[j + p * q] = out[q];
  (*center)[j] = out[6];
  (*center)[j + p] = out[7];
}

// Prints the seconds since t0 and a checksum of the results.
int report(std::chrono::steady_clock::time_point t0,
           const std::vector<double>& sums,
           const std::vector<double>& center) {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  double check = 0;
  for (double v : sums) check += v;
  for (double v : center) check += v;
  std::printf("%.6f %.17g\n", secs, check);
  return 0;
}

// The whole file is read first, outside the time: the pass over numbers
// is compared with matrices in memory.
int pass_numbers(bool ints, const char* path, std::int64_t n,
                 std::int64_t p) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 1;
  const std::int64_t per = n * (ints ? 4 : 8);
  std::vector<unsigned char> data(p * per);
  if (std::fread(data.data(), 1, p * per, f) != static_cast<size_t>(p * per)) {
    return 1;
  }
  std::fclose(f);
  const std::int64_t n4 = (n + 3) / 4 * 4;
  std::vector<double> w, y;
  pass_samples(n, &w, &y);
  w.resize(n4, 0.0);
  y.resize(n4, 0.0);
  std::vector<double> x(n4, NAN), sums(p * 6), center(p * 2), count(p);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t j = 0; j < p; ++j) {
    const unsigned char* c = data.data() + j * per;
    if (ints) {
      const std::int32_t* v = reinterpret_cast<const std::int32_t*>(c);
      for (std::int64_t i = 0; i < n; ++i) {
        x[i] = v[i] == INT32_MIN ? NAN : v[i];
      }
    } else {
      std::memcpy(x.data(), c, n * sizeof(double));
    }
    double out[8];
    column_sums(x.data(), w.data(), y.data(), n4, out);
    store_column(j, x.data(), n, p, out, &count, &sums, &center);
  }
  return report(t0, sums, center);
}

// The pass over a char file (-128 missing) with a response or a weight
// per cell from a file of doubles, both read whole first, outside the
// time.
int pass_cells(bool weights, const char* path, std::int64_t n,
               std::int64_t p, const char* cells_path) {
  std::vector<signed char> data(p * n);
  std::vector<double> cells(p * n);
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 1;
  const bool got = std::fread(data.data(), 1, p * n, f) ==
                   static_cast<size_t>(p * n);
  std::fclose(f);
  f = std::fopen(cells_path, "rb");
  if (!got || f == nullptr) return 1;
  const bool got_cells = std::fread(cells.data(), sizeof(double), p * n, f) ==
                         static_cast<size_t>(p * n);
  std::fclose(f);
  if (!got_cells) return 1;
  const std::int64_t n4 = (n + 3) / 4 * 4;
  std::vector<double> w, y;
  pass_samples(n, &w, &y);
  w.resize(n4, 0.0);
  y.resize(n4, 0.0);
  // a cells' column read in place where n is a multiple of 4, else
  // through a padded copy
  std::vector<double> x(n4, NAN), pad(n4, 0.0), sums(p * 6), center(p * 2),
      count(p);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t j = 0; j < p; ++j) {
    const signed char* c = data.data() + j * n;
    for (std::int64_t i = 0; i < n; ++i) x[i] = c[i] == -128 ? NAN : c[i];
    const double* cell = cells.data() + j * n;
    if (n4 != n) {
      std::memcpy(pad.data(), cell, n * sizeof(double));
      cell = pad.data();
    }
    double out[8];
    column_sums(x.data(), weights ? cell : w.data(),
                weights ? y.data() : cell, n4, out);
    store_column(j, x.data(), n, p, out, &count, &sums, &center);
  }
  return report(t0, sums, center);
}

// Sums of x w, x w y and x^2 w over the bytes of one .bed column, four
// samples (a byte) at a time: dose[b] holds the four counts of byte b (0
// where missing), dose2 their squares; w and wy the samples' w and w y,
// padded to whole bytes with 0.
template <int unused>
PLAIN_INLINE void bed_dot(const unsigned char* col, std::int64_t bytes,
                    const double (*dose)[4], const double (*dose2)[4],
                    const double* w, const double* wy, double* out) {
  // four bytes at a time into four sets of sums, so that the additions
  // do not wait for each other
  quad a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, b0 = a0, b1 = a0, b2 = a0,
       c0 = a0, c1 = a0, c2 = a0, e0 = a0, e1 = a0, e2 = a0;
#define PLAIN_BYTE(k, s0, s1, s2)                                   \
  {                                                                 \
    const quad d = load4(dose[col[b + k]]);                         \
    const quad wv = load4(w + 4 * (b + k));                         \
    s0 += d * wv;                                                   \
    s1 += d * load4(wy + 4 * (b + k));                              \
    s2 += load4(dose2[col[b + k]]) * wv;                            \
  }
  std::int64_t b = 0;
  for (; b + 4 <= bytes; b += 4) {
    PLAIN_BYTE(0, a0, a1, a2)
    PLAIN_BYTE(1, b0, b1, b2)
    PLAIN_BYTE(2, c0, c1, c2)
    PLAIN_BYTE(3, e0, e1, e2)
  }
  for (; b < bytes; ++b) PLAIN_BYTE(0, a0, a1, a2)
#undef PLAIN_BYTE
  out[0] = total((a0 + b0) + (c0 + e0));
  out[1] = total((a1 + b1) + (c1 + e1));
  out[2] = total((a2 + b2) + (c2 + e2));
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"))) void bed_dot_avx2(
    const unsigned char* col, std::int64_t bytes, const double (*dose)[4],
    const double (*dose2)[4], const double* w, const double* wy,
    double* out) {
  bed_dot<0>(col, bytes, dose, dose2, w, wy, out);
}
#endif

int pass_bed_tuned(const char* path, std::int64_t n, std::int64_t p) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 1;
  std::fseek(f, 3, SEEK_SET);
  std::vector<double> w, y;
  pass_samples(n, &w, &y);
  const std::int64_t per = (n + 3) / 4;
  // samples padded to whole bytes with weight 0
  std::vector<double> wp(4 * per, 0.0), wyp(4 * per, 0.0), yyp(4 * per, 0.0);
  double W = 0, WY = 0, WYY = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    wp[i] = w[i];
    wyp[i] = w[i] * y[i];
    W += w[i];
    WY += w[i] * y[i];
    WYY += w[i] * y[i] * y[i];
  }
  // the counts of each byte's four samples (code 01, missing, as 0), and
  // how many of them are missing
  double dose[256][4], dose2[256][4];
  unsigned char missing[256];
  const double value[4] = {2.0, 0.0, 1.0, 0.0};
  for (int v = 0; v < 256; ++v) {
    missing[v] = 0;
    for (int l = 0; l < 4; ++l) {
      const int code = (v >> (2 * l)) & 3;
      dose[v][l] = value[code];
      dose2[v][l] = value[code] * value[code];
      missing[v] += code == 1;
    }
  }
  const bool avx2 = __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("fma");
  const std::int64_t chunk =
      std::min(p, std::max<std::int64_t>(1, (64 << 20) / per));
  std::vector<unsigned char> buf(chunk * per);
  std::vector<double> count(p), sums(p * 6), center(p * 2);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t j0 = 0; j0 < p; j0 += chunk) {
    const std::int64_t m = std::min(chunk, p - j0);
    if (std::fread(buf.data(), 1, m * per, f) != static_cast<size_t>(m * per)) {
      return 1;
    }
    for (std::int64_t jj = 0; jj < m; ++jj) {
      const unsigned char* col = buf.data() + jj * per;
      double d[3];
#if defined(__GNUC__) && defined(__x86_64__)
      if (avx2) {
        bed_dot_avx2(col, per, dose, dose2, wp.data(), wyp.data(), d);
      } else {
        bed_dot<0>(col, per, dose, dose2, wp.data(), wyp.data(), d);
      }
#else
      bed_dot<0>(col, per, dose, dose2, wp.data(), wyp.data(), d);
#endif
      // the missing samples, few, taken out of the totals one by one
      double sw = W, swy = WY, swyy = WYY, present = static_cast<double>(n);
      for (std::int64_t b = 0; b < per; ++b) {
        if (missing[col[b]] == 0) continue;
        for (int l = 0; l < 4; ++l) {
          const std::int64_t i = 4 * b + l;
          if (i >= n || ((col[b] >> (2 * l)) & 3) != 1) continue;
          sw -= w[i];
          swy -= w[i] * y[i];
          swyy -= w[i] * y[i] * y[i];
          present -= 1;
        }
      }
      const double safe = sw > 0 ? sw : 1;
      const double cx = d[0] / safe, cy = swy / safe;
      const std::int64_t j = j0 + jj;
      count[j] = present;
      center[j] = cx;
      center[j + p] = cy;
      sums[j] = sw;
      sums[j + p] = 0;
      sums[j + 2 * p] = 0;
      sums[j + 3 * p] = d[2] - cx * d[0];
      sums[j + 4 * p] = d[1] - cx * swy;
      sums[j + 5 * p] = swyy - cy * swy;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  double check = 0;
  for (double v : sums) check += v;
  for (double v : center) check += v;
  std::fclose(f);
  std::printf("%.6f %.17g\n", secs, check);
  return 0;
}

// `units` x 10^6 rounds of eight independent sums over a small table.
double spin_work(long units) {
  double t[512];
  for (int i = 0; i < 512; ++i) t[i] = i * 1e-9;
  double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const long rounds = units * 1000000L;
  for (long i = 0; i < rounds; ++i) {
    for (int k = 0; k < 8; ++k) a[k] += t[(i * 8 + k) & 511];
  }
  double s = 0;
  for (double v : a) s += v;
  return s;
}

int spin(int threads, long units) {
  std::vector<double> out(static_cast<std::size_t>(threads));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&out, t, units] { out[t] = spin_work(units); });
  }
  for (auto& th : pool) th.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  double check = 0;
  for (double v : out) check += v;
  std::printf("%.6f %.17g\n", secs, check);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s gen-char|gen-bed|gen-double|gen-int|char|bed|"
                 "double|int|bed-tuned|spin FILE n p K\n"
                 "       %s char-ycells|char-wcells FILE n p CELLS\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "char-ycells" || mode == "char-wcells") {
    return pass_cells(mode == "char-wcells", argv[2], std::atoll(argv[3]),
                      std::atoll(argv[4]), argv[5]);
  }
  const std::int64_t n = std::atoll(argv[3]), p = std::atoll(argv[4]);
  const long k = std::atol(argv[5]);
  if (mode == "gen-char" || mode == "gen-bed") {
    return generate(mode == "gen-bed", argv[2], n, p,
                    static_cast<std::uint64_t>(k));
  }
  if (mode == "gen-double" || mode == "gen-int") {
    return generate_numbers(mode == "gen-int", argv[2], n, p,
                            static_cast<std::uint64_t>(k));
  }
  if (mode == "double" || mode == "int") {
    return pass_numbers(mode == "int", argv[2], n, p);
  }
  if (mode == "bed-tuned") return pass_bed_tuned(argv[2], n, p);
  if (mode == "char" || mode == "bed") {
    return pass(mode == "bed", argv[2], n, p, static_cast<int>(k));
  }
  if (mode == "spin") return spin(static_cast<int>(n), static_cast<long>(p));
  return 2;
}

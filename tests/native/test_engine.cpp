// Unit tests of the data engine (src/engine) without R: its sums against a
// plain two-pass reference in long double, every reader against the same
// values in memory, thread counts bit for bit, and the checks of files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine.h"

namespace {

using vorn_engine::Kind;
using vorn_engine::Samples;
using vorn_engine::Source;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What one chunk_sums() call returns for m markers and K folds, each array with the marker index
// running fastest: count j + m * k, sum s at j + m * (s + 6 * k), and center with the m centres of
// x followed by the m centres of y. An entry of cor belongs to a column and its left neighbour.
struct Result {
  std::vector<double> n, sums, center, cor;
  bool ok = false;
  std::string error;
  std::int64_t row = -1, col = -1;
};

// Sizes the output arrays for columns first to last - 1 and makes the call; a negative last stands
// for the end of the matrix. The arrays start at -1, not 0, so a count or a sum of squares that
// was never written cannot pass for a real zero. With cor false, r.cor keeps its -1 entries.
Result run(const Source& s, const Samples& smp, int threads,
           bool cor = true, std::int64_t first = 0, std::int64_t last = -1) {
  if (last < 0) last = s.ncol;
  const std::int64_t m = last - first;
  Result r;
  r.n.assign(m * smp.K, -1);
  r.sums.assign(m * 6 * smp.K, -1);
  r.center.assign(m * 2, -1);
  // Column 0 has no left neighbour, so its correlation is left out. Columns 0 to 60 give 60
  // entries, with cor[0] for the pair (0, 1); columns 20 to 40 give 21, with cor[0] for the pair
  // (19, 20), which reaches back one column before the chunk.
  const std::int64_t cor_first = std::max<std::int64_t>(first, 1);
  r.cor.assign(std::max<std::int64_t>(last - cor_first, 0), -1);
  r.ok = vorn_engine::chunk_sums(s, smp, first, last, cor_first, threads,
                                 r.n.data(), r.sums.data(), r.center.data(),
                                 cor && !r.cor.empty() ? r.cor.data()
                                                       : nullptr,
                                 &r.error, &r.row, &r.col);
  return r;
}

// The per-marker sums of a dense column-major matrix (NaN missing), in
// long double, two passes, about the marker's weighted means.
Result reference(const std::vector<double>& X, std::int64_t n, std::int64_t p,
                 const std::vector<double>& w, const std::vector<double>& y,
                 const std::vector<int>& fold, int K) {
  Result r;
  r.n.assign(p * K, 0);
  r.sums.assign(p * 6 * K, 0);
  r.center.assign(p * 2, 0);
  for (std::int64_t j = 0; j < p; ++j) {
    // First pass: the weighted totals over the samples where this marker is present, so the centre
    // of y also differs from marker to marker with the missing cells.
    long double sw = 0, swx = 0, swy = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double x = X[j * n + i];
      if (std::isnan(x)) continue;
      sw += w[i];
      swx += static_cast<long double>(w[i]) * x;
      swy += static_cast<long double>(w[i]) * y[i];
    }
    // A marker with no weight present gets centre 0 instead of the NaN of 0 / 0.
    const long double cx = sw > 0 ? swx / sw : 0, cy = sw > 0 ? swy / sw : 0;
    r.center[j] = static_cast<double>(cx);
    r.center[j + p] = static_cast<double>(cy);
    for (std::int64_t i = 0; i < n; ++i) {
      const double x = X[j * n + i];
      if (std::isnan(x)) continue;
      // The centres are those of all folds together, so within a single fold the sums of w * dx
      // and w * dy are in general not zero.
      const int k = fold.empty() ? 0 : fold[i];
      const long double dx = x - cx, dy = y[i] - cy, wi = w[i];
      // This order fixes the index s used throughout the tests: 0 weight, 1 x, 2 y, 3 xx, 4 xy, 5
      // yy.
      const long double v[6] = {wi, wi * dx, wi * dy, wi * dx * dx,
                                wi * dx * dy, wi * dy * dy};
      r.n[j + p * k] += 1;
      for (int s = 0; s < 6; ++s) {
        r.sums[j + p * (s + 6 * k)] += static_cast<double>(v[s]);
      }
    }
  }
  return r;
}

// Sums agree when each differs by at most tol of its natural scale.
void expect_close(const Result& a, const Result& b, std::int64_t p, int K,
                  double tol) {
  // A failed ASSERT leaves this helper only, not the test that called it; it keeps the loops below
  // from comparing the arrays of a refused call.
  ASSERT_TRUE(a.ok) << a.error;
  for (std::int64_t j = 0; j < p; ++j) {
    for (int k = 0; k < K; ++k) {
      // Counts are whole numbers and must agree exactly; the tolerance is for the sums alone.
      EXPECT_EQ(a.n[j + p * k], b.n[j + p * k]) << "marker " << j;
      auto at = [&](const Result& r, int s) {
        return r.sums[j + p * (s + 6 * k)];
      };
      const double sw = at(b, 0), xx = at(b, 3), yy = at(b, 4 + 1);
      const double ax = std::fabs(b.center[j]), ay = std::fabs(b.center[j + p]);
      // By Cauchy-Schwarz, sqrt(sw * xx) bounds the sum of w * dx, and likewise for y. The
      // first-order sums may cancel to almost nothing, so an error relative to their own value
      // would mean little; the bound, plus the weight times the size of the centre, gives the
      // error something to be measured against. With y near 1e4 the terms in ay dominate.
      const double rx = std::sqrt(sw * xx), ry = std::sqrt(sw * yy);
      const double scale[6] = {sw, rx + sw * ax, ry + sw * ay, xx + ax * rx,
                               std::sqrt(xx * yy) + ay * rx + ax * ry,
                               yy + ay * ry};
      for (int s = 0; s < 6; ++s) {
        // The 1e-300 matters only where the scale is 0, as in a fold with no sample present: there
        // both sums have to be zero in effect.
        EXPECT_LE(std::fabs(at(a, s) - at(b, s)), tol * scale[s] + 1e-300)
            << "marker " << j << " fold " << k << " sum " << s;
      }
    }
  }
}

// Compares bytes, so 0.0 and -0.0 differ and two NaNs agree only with equal payloads. The error
// text, row and col are not compared. Empty vectors are settled by size, since their data() may be
// null.
bool same_bits(const Result& a, const Result& b) {
  auto eq = [](const std::vector<double>& u, const std::vector<double>& v) {
    return u.size() == v.size() &&
           (u.empty() ||
            std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
  };
  return a.ok == b.ok && eq(a.n, b.n) && eq(a.sums, b.sums) &&
         eq(a.center, b.center) && eq(a.cor, b.cor);
}

// Genotypes 0/1/2 with missing cells, responses far from zero, folds.
struct Data {
  std::int64_t n, p;
  std::vector<double> X, w, y;
  std::vector<int> fold;
  std::vector<signed char> codes;  // -1 missing
};

// A fixed seed makes the data repeatable with a given standard library. The genotype is drawn only
// for a cell that is present, so changing the rate of 0.05 shifts the random stream, and with it
// all later values.
Data make_data(std::int64_t n, std::int64_t p, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> g(0, 2);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> z(0, 1);
  Data d{n, p, {}, {}, {}, {}, {}};
  d.X.resize(n * p);
  d.codes.resize(n * p);
  for (std::int64_t c = 0; c < n * p; ++c) {
    const bool miss = u(gen) < 0.05;
    d.codes[c] = miss ? -1 : static_cast<signed char>(g(gen));
    d.X[c] = miss ? kNaN : d.codes[c];
  }
  for (std::int64_t i = 0; i < n; ++i) {
    d.w.push_back(0.5 + u(gen));
    // Around 1e4 a raw square is 1e8 while the spread is about 1, so sums that are not taken about
    // a centre lose digits here.
    d.y.push_back(1e4 + z(gen));
    d.fold.push_back(static_cast<int>(i % 5));
  }
  return d;
}

// The file lasts as long as this object, and a Source keeps just the path, so the TempFile has to
// outlive the runs that read it.
class TempFile {
 public:
  explicit TempFile(const std::vector<unsigned char>& bytes) {
    char name[] = "/tmp/vorn-engine-test-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      if (!bytes.empty()) {
        const ssize_t w = write(fd, bytes.data(), bytes.size());
        (void)w;
      }
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Packs the codes as a marker-major .bed image, the inverse of decode_bed_column().
std::vector<unsigned char> bed_bytes(const Data& d) {
  std::vector<unsigned char> b = {0x6c, 0x1b, 0x01};
  // Each marker starts on a fresh byte: 101 samples take 26 bytes, the last of them holding a
  // single sample.
  const std::int64_t per = (d.n + 3) / 4;
  // count of the first allele 2, 1, 0, missing as 00, 10, 11, 01
  for (std::int64_t j = 0; j < d.p; ++j) {
    std::vector<unsigned char> col(per, 0);
    for (std::int64_t i = 0; i < d.n; ++i) {
      const signed char c = d.codes[j * d.n + i];
      const unsigned code = c < 0 ? 1u : c == 2 ? 0u : c == 1 ? 2u : 3u;
      // The first sample goes into the lowest two bits. Codes 2, 1, -1, 0 become 0, 2, 1, 3 and
      // give 0 + 8 + 16 + 192 = 0xd8. Unused places of the last byte stay 00, which would decode
      // as genotype 2, so a reader that ran past n would count extra carriers.
      col[i / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
    }
    b.insert(b.end(), col.begin(), col.end());
  }
  return b;
}

// The Source borrows the values of X, so the vector must stay alive and must not be resized while
// it is in use.
Source dense(const std::vector<double>& X, std::int64_t n, std::int64_t p) {
  Source s;
  s.kind = Kind::DOUBLE;
  s.nrow = n;
  s.ncol = p;
  s.data = X.data();
  return s;
}

// A .bed file of n samples x p markers at `path`, data after the 3 magic
// bytes.
Source plink(const std::string& path, std::int64_t n, std::int64_t p) {
  Source s;
  s.kind = Kind::PLINK;
  s.nrow = n;
  s.ncol = p;
  s.path = path;
  s.offset = 3;
  return s;
}

// Borrows w, y and fold from d. K = 5 matches the i % 5 of make_data(); without folds both fields
// keep their defaults, which the callers count as one fold.
Samples samples(const Data& d, bool folds) {
  Samples smp;
  smp.w = d.w.data();
  smp.y = d.y.data();
  if (folds) {
    smp.fold = d.fold.data();
    smp.K = 5;
  }
  return smp;
}

// Ties the pass over doubles to a computation that shares no code with the engine. Other tests
// take that pass as their expected result, so they lean on this one.
TEST(EngineSums, DenseMatchesLongDoubleReference) {
  const Data d = make_data(203, 17, 1);
  for (bool folds : {false, true}) {
    const int K = folds ? 5 : 1;
    const Result want = reference(d.X, d.n, d.p, d.w, d.y,
                                  folds ? d.fold : std::vector<int>(), K);
    expect_close(run(dense(d.X, d.n, d.p), samples(d, folds), 1), want, d.p,
                 K, 1e-13);
  }
}

TEST(EngineSums, EveryReaderGivesTheSameSums) {
  const Data d = make_data(101, 13, 2);
  const Samples smp = samples(d, true);
  const Result want = run(dense(d.X, d.n, d.p), smp, 1);
  // PLINK and a char file take the categorical pass, the others the general
  TempFile bed(bed_bytes(d));
  Source s = plink(bed.path(), d.n, d.p);
  expect_close(run(s, smp, 2), want, d.p, 5, 1e-13);
  // its bytes as an image in memory read exactly as the file
  const std::vector<unsigned char> image = bed_bytes(d);
  Source im = s;
  im.path = "image.bed";
  im.image = image.data();
  im.image_size = static_cast<std::int64_t>(image.size());
  // No file is made under the name image.bed, so the run has to take its bytes from the image. The
  // thread counts differ on purpose: neither they nor the origin of the bytes may change a bit.
  EXPECT_TRUE(same_bits(run(im, smp, 3), run(s, smp, 1)));

  std::vector<unsigned char> chars, shorts, ints, floats;
  std::vector<int> rint(d.X.size());
  for (std::size_t c = 0; c < d.X.size(); ++c) {
    const bool miss = std::isnan(d.X[c]);
    // Each type has its own mark for a missing cell: the lowest value for the integers, but for
    // float the smallest positive normal number, not the lowest one. None of them collides with 0,
    // 1 or 2.
    const signed char v8 = miss ? -128 : static_cast<signed char>(d.X[c]);
    const std::int16_t v16 = miss ? INT16_MIN : static_cast<std::int16_t>(d.X[c]);
    const std::int32_t v32 = miss ? INT32_MIN : static_cast<std::int32_t>(d.X[c]);
    const float vf = miss ? std::numeric_limits<float>::min()
                          : static_cast<float>(d.X[c]);
    chars.push_back(static_cast<unsigned char>(v8));
    const unsigned char* b16 = reinterpret_cast<const unsigned char*>(&v16);
    shorts.insert(shorts.end(), b16, b16 + 2);
    const unsigned char* b32 = reinterpret_cast<const unsigned char*>(&v32);
    ints.insert(ints.end(), b32, b32 + 4);
    const unsigned char* bf = reinterpret_cast<const unsigned char*>(&vf);
    floats.insert(floats.end(), bf, bf + 4);
    rint[c] = v32;
  }
  const struct {
    Kind kind;
    const std::vector<unsigned char>* bytes;
  } files[] = {{Kind::INT8, &chars}, {Kind::INT16, &shorts},
               {Kind::INT32, &ints}, {Kind::FLOAT, &floats}};
  for (const auto& f : files) {
    TempFile file(*f.bytes);
    // These files have no header; their cells start at the first byte, so offset is not set.
    Source fs;
    fs.kind = f.kind;
    fs.nrow = d.n;
    fs.ncol = d.p;
    fs.path = file.path();
    expect_close(run(fs, smp, 3), want, d.p, 5, 1e-13);
  }
  Source mem;
  mem.kind = Kind::INT32;
  mem.nrow = d.n;
  mem.ncol = d.p;
  mem.data = rint.data();
  // Bits, not a tolerance: integers in memory convert to the same doubles and must then be summed
  // in the same order.
  EXPECT_TRUE(same_bits(run(mem, smp, 1), want));

  // compressed columns: listed NaN is missing, unlisted cells are 0
  std::vector<int> si, sp(1, 0);
  std::vector<double> sx, Xz(d.X);
  for (std::int64_t j = 0; j < d.p; ++j) {
    for (std::int64_t i = 0; i < d.n; ++i) {
      const double v = d.X[j * d.n + i];
      // NaN != 0 is true, so missing cells are listed along with the nonzero ones. A column 0, 2,
      // NaN lists rows 1 and 2, and the entries of column j run from sp[j] to sp[j + 1] - 1.
      if (v != 0) {
        si.push_back(static_cast<int>(i));
        sx.push_back(v);
      }
    }
    sp.push_back(static_cast<int>(si.size()));
  }
  Source sparse;
  sparse.kind = Kind::SPARSE;
  sparse.nrow = d.n;
  sparse.ncol = d.p;
  sparse.sp_i = si.data();
  sparse.sp_p = sp.data();
  sparse.sp_x = sx.data();
  EXPECT_TRUE(same_bits(run(sparse, smp, 2), want));
}

// Each fold's smallest and largest x over the samples present with a
// positive weight, from the general pass (doubles) and the categorical one
// (.bed), with one marker constant but for a sample of weight 0 and one
// whose only carrier is in fold 2.
TEST(EngineSums, RangesPerFoldOverWeightedSamples) {
  Data d = make_data(53, 6, 7);
  d.w[0] = 0;
  for (std::int64_t i = 0; i < d.n; ++i) {
    d.codes[1 * d.n + i] = 0;
    d.X[1 * d.n + i] = 0;
    d.codes[3 * d.n + i] = 1;
    d.X[3 * d.n + i] = 1;
  }
  d.codes[1 * d.n + 2] = 2;  // sample 2 is in fold 2
  d.X[1 * d.n + 2] = 2;
  d.codes[3 * d.n + 0] = 2;  // weight 0
  d.X[3 * d.n + 0] = 2;
  const Samples smp = samples(d, true);
  const int K = smp.K;
  std::vector<double> want(d.p * 2 * K);
  for (std::int64_t j = 0; j < d.p; ++j) {
    for (int k = 0; k < K; ++k) {
      // Infinite starting values leave lo above hi for a fold without a weighted sample, so that
      // would be the expected answer there.
      double lo = INFINITY, hi = -INFINITY;
      for (std::int64_t i = 0; i < d.n; ++i) {
        const double x = d.X[j * d.n + i];
        if (d.fold[i] != k || std::isnan(x) || !(d.w[i] > 0)) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
      want[j + d.p * (2 * k)] = lo;
      want[j + d.p * (2 * k + 1)] = hi;
    }
  }
  // Guards the expectation itself. The low of fold k is at 2 * k and its high at 2 * k + 1, so for
  // marker 1 columns 4 and 5 are fold 2, with 0 and the carrier's 2. For marker 3 column 1 is the
  // high of fold 0, which stays 1 because the 2 has no weight.
  EXPECT_EQ(want[1 + d.p * 4], 0);
  EXPECT_EQ(want[1 + d.p * 5], 2);
  EXPECT_EQ(want[3 + d.p * 1], 1);
  TempFile bed(bed_bytes(d));
  const Source sources[] = {dense(d.X, d.n, d.p), plink(bed.path(), d.n, d.p)};
  for (const Source& s : sources) {
    for (int threads : {1, 3}) {
      std::vector<double> n(d.p * K), sums(d.p * 6 * K), center(d.p * 2);
      std::vector<double> range(d.p * 2 * K, -1);
      std::string error;
      std::int64_t row, col;
      ASSERT_TRUE(vorn_engine::chunk_sums(
          s, smp, 0, d.p, 0, threads, n.data(), sums.data(), center.data(),
          nullptr, &error, &row, &col, 0, nullptr, nullptr, range.data()));
      // A range holds values taken from the data, not sums, so equality is exact.
      EXPECT_EQ(range, want) << "threads " << threads;
    }
  }
}

// Byte codes beyond the genotypes 0, 1, 2 (a marker holding them is
// summed again over its own range) in the first sample, in the last ones
// (past the samples taken eight at a time) and in every sample, beside
// genotype markers in the same block; then every byte value, each in a
// marker of its own at every place of the words the bytes are read in;
// against the same values as doubles.
TEST(EngineSums, ByteCodesBeyondGenotypes) {
  // Writes codes and X together, as the file and the expected result must describe the same
  // values.
  auto set = [](Data* d, std::int64_t j, std::int64_t i, signed char v) {
    d->codes[j * d->n + i] = v;
    d->X[j * d->n + i] = v;
  };
  auto check = [](const Data& d) {
    std::vector<unsigned char> chars;
    for (std::size_t c = 0; c < d.X.size(); ++c) {
      chars.push_back(static_cast<unsigned char>(
          std::isnan(d.X[c]) ? -128 : static_cast<signed char>(d.X[c])));
    }
    TempFile file(chars);
    Source fs;
    fs.kind = Kind::INT8;
    fs.nrow = d.n;
    fs.ncol = d.p;
    fs.path = file.path();
    for (bool folds : {false, true}) {
      const int K = folds ? 5 : 1;
      const Result want = run(dense(d.X, d.n, d.p), samples(d, folds), 1);
      const Result got = run(fs, samples(d, folds), 2);
      expect_close(got, want, d.p, K, 1e-13);
      EXPECT_TRUE(same_bits(run(fs, samples(d, folds), 3), got));
    }
  };
  // 103 is 12 * 8 + 7, so samples 96 to 102 are left after the groups of eight, and the values set
  // at n - 1 to n - 3 fall among them.
  Data d = make_data(103, 11, 4);
  set(&d, 1, 0, -3);
  set(&d, 4, d.n - 1, 5);
  set(&d, 6, d.n - 2, 127);
  set(&d, 6, d.n - 3, -127);
  for (std::int64_t i = 0; i < d.n; ++i) {
    set(&d, 9, i, static_cast<signed char>(3 + i % 4));
  }
  check(d);
  Data every = make_data(103, 256, 5);
  for (int v = 0; v < 256; ++v) {
    const signed char c = static_cast<signed char>(v);
    // Byte 128 is -128, the mark for missing, so marker 128 keeps its plain genotypes. The row is
    // at most 7 + 80 = 87, inside the 103 samples; v = 13, for instance, goes to row 5 + 16 = 21,
    // place 5 of the third word.
    if (c != -128) set(&every, v, v % 8 + 8 * (v % 11), c);
  }
  check(every);
}

TEST(EngineSums, BitIdenticalForEveryThreadCountAndChunking) {
  const Data d = make_data(150, 61, 3);
  TempFile bed(bed_bytes(d));
  Source s = plink(bed.path(), d.n, d.p);
  for (bool folds : {false, true}) {
    for (const Source& src : {dense(d.X, d.n, d.p), s}) {
      const Result one = run(src, samples(d, folds), 1);
      ASSERT_TRUE(one.ok) << one.error;
      // 64 threads are more than the 61 markers, so some can have no marker of their own.
      for (int t : {2, 3, 8, 64}) {
        EXPECT_TRUE(same_bits(run(src, samples(d, folds), t), one)) << t;
      }
      // a chunk of markers 20 .. 40 holds the same values
      const Result part = run(src, samples(d, folds), 3, true, 20, 41);
      ASSERT_TRUE(part.ok);
      EXPECT_EQ(part.center[0], one.center[20]);
      EXPECT_EQ(part.cor[0], one.cor[19]);
      // In the chunk's arrays the marker stride is 21, in the full ones 61; both indices mean sum
      // 5 (yy) of fold 0 for marker 20.
      EXPECT_EQ(part.sums[21 * 5], one.sums[d.p * 5 + 20]);
      // chunks of 16 written into the rows of arrays of all markers (ld p)
      Result whole = one;
      for (std::vector<double>* v :
           {&whole.n, &whole.sums, &whole.center, &whole.cor}) {
        v->assign(v->size(), -1);
      }
      for (std::int64_t first = 0; first < d.p; first += 16) {
        const std::int64_t last = std::min<std::int64_t>(d.p, first + 16);
        // The chunk starting at 16 also owns the pair (15, 16) and writes it to cor[15], so the
        // chunks join without a gap. The last chunk has 13 markers, 48 to 60.
        const std::int64_t cor_first = std::max<std::int64_t>(first, 1);
        std::string e;
        std::int64_t row, col;
        ASSERT_TRUE(vorn_engine::chunk_sums(
            src, samples(d, folds), first, last, cor_first, 2,
            whole.n.data() + first, whole.sums.data() + first,
            whole.center.data() + first, whole.cor.data() + cor_first - 1,
            &e, &row, &col, d.p))
            << e;
      }
      EXPECT_TRUE(same_bits(whole, one));
    }
  }
}

TEST(EngineSums, FarOffCentreKeepsItsDigits) {
  // the marker lacks the outlier: its y is far from the overall mean
  const std::int64_t n = 40;
  std::vector<double> X(n), y(n), w(n, 1.0);
  std::vector<signed char> c(n);
  for (std::int64_t i = 0; i < n; ++i) {
    c[i] = static_cast<signed char>(i % 3);
    X[i] = c[i];
    y[i] = std::sin(static_cast<double>(i));
  }
  // The overall mean of y is now about 2.5e7, while the 39 samples the marker has average less
  // than 1. Squares about the overall mean would add up to about 2.4e16, where neighbouring
  // doubles are 4 apart, yet the wanted yy is only about 20.
  y[0] = 1e9;
  c[0] = -128;
  X[0] = kNaN;
  TempFile file(std::vector<unsigned char>(c.begin(), c.end()));
  Source s;
  s.kind = Kind::INT8;
  s.nrow = n;
  s.ncol = 1;
  s.path = file.path();
  Samples smp;
  smp.w = w.data();
  smp.y = y.data();
  const Result want = reference(X, n, 1, w, y, {}, 1);
  expect_close(run(s, smp, 1, false), want, 1, 1, 1e-13);
}

TEST(EngineSums, CellsAndCorrelations) {
  const Data d = make_data(80, 6, 4);
  std::vector<double> Y(d.X.size()), W(d.X.size());
  std::mt19937_64 gen(5);
  std::normal_distribution<double> z(0, 1);
  for (std::size_t c = 0; c < Y.size(); ++c) {
    Y[c] = c % 17 == 0 ? kNaN : 3 + z(gen);
    W[c] = c % 13 == 0 ? kNaN : 1 + (c % 4);
  }
  Samples smp;
  smp.w = W.data();
  // Weights and responses are now n x p like X, one per cell, so each marker has its own set of
  // complete samples.
  smp.w_cells = true;
  smp.y = Y.data();
  smp.y_cells = true;
  const Result got = run(dense(d.X, d.n, d.p), smp, 2);
  ASSERT_TRUE(got.ok);
  for (std::int64_t j = 0; j < d.p; ++j) {
    // Keeps the samples where x, y and w are all present and sums them as a matrix of one column,
    // so the reference needs no notion of cells.
    std::vector<double> x, y, w;
    for (std::int64_t i = 0; i < d.n; ++i) {
      const std::int64_t at = j * d.n + i;
      if (std::isnan(d.X[at]) || std::isnan(Y[at]) || std::isnan(W[at])) {
        continue;
      }
      x.push_back(d.X[at]);
      y.push_back(Y[at]);
      w.push_back(W[at]);
    }
    const Result one = reference(x, static_cast<std::int64_t>(x.size()), 1, w,
                                 y, {}, 1);
    EXPECT_EQ(got.n[j], one.n[0]);
    // xx is a sum of terms that are not negative, so its own size can serve as the scale; xy can
    // cancel and is measured against sqrt(xx * yy).
    EXPECT_NEAR(got.sums[j + d.p * 3], one.sums[3], 1e-12 * one.sums[3]);
    EXPECT_NEAR(got.sums[j + d.p * 4], one.sums[4],
                1e-12 * std::sqrt(one.sums[3] * one.sums[5]));
  }
  // correlations lie in [0, 1]; constant columns give 0
  for (double r : got.cor) {
    EXPECT_GE(r, 0);
    EXPECT_LE(r, 1);
  }
  std::vector<double> flat(d.X);
  // Column 2 becomes constant, its missing cells included. It takes part in the pairs (1, 2) and
  // (2, 3), which are cor[1] and cor[2].
  for (std::int64_t i = 0; i < d.n; ++i) flat[2 * d.n + i] = 7;
  const Result f = run(dense(flat, d.n, d.p), samples(d, false), 1);
  EXPECT_EQ(f.cor[1], 0);
  EXPECT_EQ(f.cor[2], 0);
}

TEST(EngineSums, InfiniteCellIsNamedAtTheFirstColumn) {
  const Data d = make_data(30, 40, 6);
  std::vector<double> X(d.X);
  // Unlike NaN, an infinite cell makes the call fail. The bad cells are set out of column order,
  // and the one in column 12 has the largest row, so neither the smallest row nor the thread that
  // finishes first may decide which is named.
  X[33 * d.n + 4] = -INFINITY;
  X[35 * d.n + 2] = INFINITY;
  X[12 * d.n + 29] = INFINITY;
  for (int t : {1, 4}) {
    const Result r = run(dense(X, d.n, d.p), samples(d, false), t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.col, 12);
    EXPECT_EQ(r.row, 29);
  }
}

TEST(EngineBed, DecodesEveryByte) {
  // Indexed by the two-bit code: 00 is 2, 01 missing, 10 is 1 and 11 is 0.
  const signed char value[4] = {2, -1, 1, 0};
  std::vector<unsigned char> bytes(256);
  for (int b = 0; b < 256; ++b) bytes[b] = static_cast<unsigned char>(b);
  // 1021 samples: the last byte holds one sample and three padding codes
  std::vector<signed char> out(1021);
  vorn_engine::decode_bed_column(bytes.data(), 1021, out.data());
  for (int i = 0; i < 1021; ++i) {
    EXPECT_EQ(out[i], value[(bytes[i / 4] >> (2 * (i % 4))) & 3]) << i;
  }
}

TEST(EngineBed, HeaderAndLengthChecks) {
  // (10 + 3) / 4 = 3 bytes for each of 4 markers, after 3 bytes of header, make the 15 that the
  // cases below vary.
  Source s = plink("x.bed", 10, 4);  // 3 bytes per marker
  const unsigned char good[3] = {0x6c, 0x1b, 0x01};
  const unsigned char magic[3] = {0x6c, 0x1c, 0x01};
  const unsigned char ind[3] = {0x6c, 0x1b, 0x00};
  const unsigned char mode[3] = {0x6c, 0x1b, 0x02};
  std::string e;
  EXPECT_TRUE(vorn_engine::check_file_header(s, good, 3, 15, &e)) << e;
  // Each case spoils one thing: a byte too few, a byte too many, the magic, the mode, or a header
  // cut to two bytes, which is reported as a wrong format and not as a wrong length.
  const struct {
    const unsigned char* head;
    std::size_t len;
    std::int64_t size;
    const char* says;
  } bad[] = {{good, 3, 14, "14 bytes long"},  {good, 3, 16, "need 15"},
             {magic, 3, 15, "not a PLINK"},   {ind, 3, 15, "individual-major"},
             {mode, 3, 15, "unknown .bed mode"}, {good, 2, 2, "not a PLINK"}};
  for (const auto& b : bad) {
    e.clear();
    EXPECT_FALSE(vorn_engine::check_file_header(s, b.head, b.len, b.size, &e));
    EXPECT_NE(e.find(b.says), std::string::npos) << e;
    EXPECT_NE(e.find("x.bed"), std::string::npos) << e;
  }
  // dimensions no file can hold are refused before they overflow
  s.nrow = std::numeric_limits<std::int64_t>::max() / 2;
  s.ncol = 1000;
  EXPECT_FALSE(vorn_engine::check_file_header(s, good, 3, 15, &e));
  EXPECT_NE(e.find("cannot hold"), std::string::npos) << e;
}

TEST(EngineBed, FilesAreCheckedBeforeAnyRead) {
  const Data d = make_data(9, 5, 7);
  std::vector<unsigned char> bytes = bed_bytes(d);
  // A complete file has 3 + 5 * 3 = 18 bytes; this one has 17 with an intact header, so the length
  // alone gives it away.
  bytes.pop_back();
  TempFile cut(bytes);
  Source s = plink(cut.path(), d.n, d.p);
  Result r = run(s, samples(d, false), 2);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(cut.path()), std::string::npos);
  std::string e;
  EXPECT_FALSE(vorn_engine::check_bed(cut.path(), d.n, d.p, &e));
  s.path = "/nonexistent/x.bed";
  r = run(s, samples(d, false), 1);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot be opened"), std::string::npos);
  TempFile empty(std::vector<unsigned char>{});
  EXPECT_FALSE(vorn_engine::check_bed(empty.path(), d.n, d.p, &e));
  // an image is checked as the file is, and named by its path
  s.path = "cut.bed";
  s.image = bytes.data();
  s.image_size = static_cast<std::int64_t>(bytes.size());
  r = run(s, samples(d, false), 2);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cut.bed is"), std::string::npos) << r.error;
}

}  // namespace

// A sample whose response (or weight) is NaN is in no marker: the .bed
// and byte passes give the sums of the other samples, as the general
// pass does with the same samples missing from every column.
TEST(EngineSums, SamplesWithoutResponseAreInNoMarker) {
  Data d = make_data(57, 9, 7);
  // Covers the edges of the packed bytes: the first sample, two neighbours in one byte, the last
  // place of a byte (31), and sample 56, alone in the final byte.
  for (std::int64_t i : {0, 5, 6, 31, 56}) d.y[i] = kNaN;
  d.w[12] = kNaN;
  std::vector<double> X(d.X);
  for (std::int64_t j = 0; j < d.p; ++j) {
    for (std::int64_t i = 0; i < d.n; ++i) {
      // Blanking the same samples in X gives the general pass an equivalent input, so counts as
      // well as sums must match.
      if (std::isnan(d.y[i]) || std::isnan(d.w[i])) X[j * d.n + i] = kNaN;
    }
  }
  for (bool folds : {false, true}) {
    const Samples smp = samples(d, folds);
    const int K = folds ? 5 : 1;
    const Result want = run(dense(X, d.n, d.p), smp, 1);
    TempFile bed(bed_bytes(d));
    expect_close(run(plink(bed.path(), d.n, d.p), smp, 2), want, d.p, K,
                 1e-13);
    std::vector<unsigned char> chars;
    for (signed char c : d.codes) {
      // The -1 that marks a missing code would be an ordinary value in a char file, so it is
      // rewritten as -128.
      chars.push_back(static_cast<unsigned char>(c < 0 ? -128 : c));
    }
    TempFile file(chars);
    Source fs;
    fs.kind = Kind::INT8;
    fs.nrow = d.n;
    fs.ncol = d.p;
    fs.path = file.path();
    expect_close(run(fs, smp, 3), want, d.p, K, 1e-13);
  }
}

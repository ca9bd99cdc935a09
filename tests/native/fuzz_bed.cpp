// libFuzzer harness for the PLINK reader of the data engine.
//
// An input is a .bed file behind three bytes that choose the call: the
// number of samples (1 to 64), of markers (0 to 11), and the folds (none or
// three), the thread count (1 to 4) and whether neighbour correlations are
// asked for. The reader takes the file's bytes as an image in memory, which
// it checks and reads as it does a file on disk (the path only names it),
// so its magic bytes, mode and length are whatever the fuzzer makes them,
// and no input is written anywhere. The harness aborts, which
// libFuzzer reports as a crash, when
//   - the reader accepts a file that check_file_header() refuses, or the
//     other way round, or an error names another file;
//   - an accepted file gives counts above the samples, sums that are not
//     finite, correlations outside [0, 1], or results that change with
//     the thread count;
//   - its sums differ from those of the same genotypes decoded with
//     decode_bed_column() and summed from memory as doubles, or its
//     correlations from the decoded genotypes' (pair_cor()).
// AddressSanitizer sees any read past the image (libFuzzer's buffer holds
// exactly the input) or the other buffers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace {

using vorn_engine::Kind;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_bed: %s\n", what);
    std::abort();
  }
}

struct Out {
  std::vector<double> n, sums, center, cor;
  bool ok;
  std::string error;
};

Out run(const vorn_engine::Source& s, const vorn_engine::Samples& smp,
        int threads, bool cor) {
  Out o;
  const std::int64_t p = s.ncol;
  o.n.assign(p * smp.K, 0);
  o.sums.assign(p * 6 * smp.K, 0);
  o.center.assign(p * 2, 0);
  o.cor.assign(p > 1 ? p - 1 : 0, 0);
  std::int64_t row, col;
  o.ok = vorn_engine::chunk_sums(s, smp, 0, p, 1, threads, o.n.data(),
                                 o.sums.data(), o.center.data(),
                                 cor && p > 1 ? o.cor.data() : nullptr,
                                 &o.error, &row, &col);
  return o;
}

// The weighted correlation of columns x and x + n over the samples where
// both are present, centred in two passes in long double: 0 where either
// is constant there. A reference of its own: the pass over doubles forms
// it from sums about each column's own centre, which leaves rounding
// where one column is constant over the pair's samples but not over its
// own, and the genotype passes count codes exactly.
double pair_cor(const double* x, const double* w, std::int64_t n) {
  const double* z = x + n;
  long double sw = 0, sx = 0, sz = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i]) || std::isnan(z[i])) continue;
    sw += w[i];
    sx += w[i] * static_cast<long double>(x[i]);
    sz += w[i] * static_cast<long double>(z[i]);
  }
  if (!(sw > 0)) return 0;
  const long double mx = sx / sw, mz = sz / sw;
  long double sxx = 0, szz = 0, sxz = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i]) || std::isnan(z[i])) continue;
    const long double dx = x[i] - mx, dz = z[i] - mz;
    sxx += w[i] * dx * dx;
    szz += w[i] * dz * dz;
    sxz += w[i] * dx * dz;
  }
  if (!(sxx > 0) || !(szz > 0)) return 0;
  const long double r = std::fabs(sxz) / std::sqrt(sxx * szz);
  return static_cast<double>(r < 1 ? r : 1);
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t n = 1 + data[0] % 64;
  const std::int64_t p = data[1] % 12;
  const bool folds = data[2] & 1;
  const bool cor = data[2] & 2;
  const int threads = 1 + ((data[2] >> 2) & 3);
  const std::uint8_t* file = data + 3;
  const std::size_t len = size - 3;

  const std::string path = "fuzz-input.bed";
  vorn_engine::Source s;
  s.kind = Kind::PLINK;
  s.nrow = n;
  s.ncol = p;
  s.path = path;
  s.offset = 3;
  s.image = file;
  s.image_size = static_cast<std::int64_t>(len);
  std::vector<double> w(n), y(n);
  std::vector<int> fold(n);
  for (std::int64_t i = 0; i < n; ++i) {
    w[i] = 0.25 * static_cast<double>(1 + i % 7);
    y[i] = 100.0 + static_cast<double>((i * 37) % 11) - 0.5 * static_cast<double>(i % 3);
    fold[i] = static_cast<int>(i % 3);
  }
  vorn_engine::Samples smp;
  smp.w = w.data();
  smp.y = y.data();
  if (folds) {
    smp.fold = fold.data();
    smp.K = 3;
  }

  std::string header_error;
  const bool header_ok = vorn_engine::check_file_header(
      s, file, len, static_cast<std::int64_t>(len), &header_error);
  const Out got = run(s, smp, threads, cor);
  check(got.ok == header_ok, "reader and header check disagree");
  if (!got.ok) {
    check(got.error.find(path) != std::string::npos,
          "the error does not name the file");
    return 0;
  }
  const Out one = run(s, smp, 1, cor);
  check(same(got.n, one.n) && same(got.sums, one.sums) &&
            same(got.center, one.center) && same(got.cor, one.cor),
        "results depend on the thread count");

  const std::int64_t per = (n + 3) / 4;
  std::vector<double> X(n * p);
  std::vector<signed char> codes(n);
  for (std::int64_t j = 0; j < p; ++j) {
    vorn_engine::decode_bed_column(file + 3 + j * per, n, codes.data());
    for (std::int64_t i = 0; i < n; ++i) {
      X[j * n + i] = codes[i] < 0 ? NAN : codes[i];
    }
  }
  vorn_engine::Source mem;
  mem.kind = Kind::DOUBLE;
  mem.nrow = n;
  mem.ncol = p;
  mem.data = X.data();
  const Out ref = run(mem, smp, 1, cor);
  check(ref.ok, "the decoded genotypes are refused");
  check(same(got.n, ref.n), "counts differ from the decoded genotypes");
  const int K = smp.K;
  for (std::int64_t j = 0; j < p; ++j) {
    for (int k = 0; k < K; ++k) {
      check(got.n[j + p * k] <= n, "more samples than there are");
      for (int q = 0; q < 6; ++q) {
        const double a = got.sums[j + p * (q + 6 * k)];
        const double b = ref.sums[j + p * (q + 6 * k)];
        check(std::isfinite(a), "a sum is not finite");
        // values are at most 2, weights at most 1.75, y within 100 +- 11
        check(std::fabs(a - b) <= 1e-9 * (1 + std::fabs(b)),
              "sums differ from the decoded genotypes");
      }
    }
    check(std::fabs(got.center[j] - ref.center[j]) <= 1e-12,
          "centre differs from the decoded genotypes");
  }
  for (std::size_t j = 0; cor && j < got.cor.size(); ++j) {
    check(got.cor[j] >= 0 && got.cor[j] <= 1, "correlation outside [0, 1]");
    check(std::fabs(got.cor[j] - pair_cor(X.data() + j * n, w.data(), n)) <=
              1e-9,
          "correlation differs from the decoded genotypes");
  }
  return 0;
}

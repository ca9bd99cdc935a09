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
    std::fprintf(stderr, "usage: %s gen-char|gen-bed|char|bed|spin FILE n p K\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::int64_t n = std::atoll(argv[3]), p = std::atoll(argv[4]);
  const long k = std::atol(argv[5]);
  if (mode == "gen-char" || mode == "gen-bed") {
    return generate(mode == "gen-bed", argv[2], n, p,
                    static_cast<std::uint64_t>(k));
  }
  if (mode == "char" || mode == "bed") {
    return pass(mode == "bed", argv[2], n, p, static_cast<int>(k));
  }
  if (mode == "spin") return spin(static_cast<int>(n), static_cast<long>(p));
  return 2;
}

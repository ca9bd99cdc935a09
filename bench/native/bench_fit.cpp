// Cost of Coordinate_MCP on p = 10^4 blocks of 10^3 observations
// (N = 10^7), in one run:
//
//   Stream      a plain pass summing y, x and w with independent
//               accumulators: what reading the three arrays costs.
//   Fit/0       one call with maxit = 0: the set-up pass plus one sweep.
//   Fit/K       one call with eps < 0 and maxit = K - 1: set-up plus K
//               sweeps, so (Fit/K - Fit/0) / ((K - 1) p) is one coordinate.
//   Latency/*   dependent chains of one double operation, for the cycle
//               counts of the sweep's critical path.
//
// After the runs a summary gives set-up per observation against the
// streaming pass, sweep cost per coordinate in ns and cycles, and the
// length of the sweep's serial dependence as estimated from the measured
// latencies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn.h"

namespace {

constexpr int kBlocks = 10000;
constexpr int kPerBlock = 1000;
constexpr long kObs = static_cast<long>(kBlocks) * kPerBlock;
constexpr int kSweeps = 401;  // Fit/K with K = kSweeps

// Regression-like data: a fifth of the blocks carry a signal, split
// between effects inside the MCP region (|beta| < gamma lambda1) and
// beyond it, so that the sweep takes both solves and the zero.
struct Data {
  std::vector<double> y, x, w, a, b;
  std::vector<int> nobs;
  double lambda[2] = {0.1, 0.05};
  double gamma = 3.0;

  Data() : y(kObs), x(kObs), w(kObs), a(kBlocks), b(kBlocks - 1),
           nobs(kBlocks, kPerBlock) {
    std::mt19937_64 rng(20240611);
    std::normal_distribution<double> norm(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    for (int j = 0; j < kBlocks; j++) {
      const double r = unif(rng);
      double effect = 0.0;
      if (r < 0.1) effect = (unif(rng) < 0.5 ? -1 : 1) * (0.15 + 0.1 * unif(rng));
      else if (r < 0.2) effect = (unif(rng) < 0.5 ? -1 : 1) * (0.5 + unif(rng));
      for (int k = 0; k < kPerBlock; k++) {
        const long o = static_cast<long>(j) * kPerBlock + k;
        x[o] = norm(rng);
        w[o] = 0.5 + unif(rng);
        y[o] = effect * x[o] + norm(rng);
      }
      a[j] = 1.0;
      if (j > 0) b[j - 1] = 0.5 + unif(rng);
    }
  }
};

Data &data() {
  static Data d;
  return d;
}

bool g_failed = false;

struct FitOutcome {
  std::vector<double> beta;
  int iter;
};

FitOutcome fit(int maxit) {
  Data &d = data();
  FitOutcome r{std::vector<double>(kBlocks, 0.0), 0};
  const int dims[2] = {kBlocks, maxit};
  const double eps = -1.0;  // stop only at maxit
  Coordinate_MCP(d.y.data(), d.x.data(), d.nobs.data(), d.w.data(),
                 d.a.data(), d.b.data(), d.lambda, r.beta.data(), &d.gamma,
                 dims, &eps, &r.iter);
  return r;
}

void BM_Stream(benchmark::State &state) {
  Data &d = data();
  const double *y = d.y.data(), *x = d.x.data(), *w = d.w.data();
  for (auto _ : state) {
    // Twelve independent chains: far more additions in flight than the
    // memory system can feed, so the pass is bound by bandwidth.
    double s[12] = {0};
    for (long i = 0; i + 4 <= kObs; i += 4) {
      s[0] += y[i];     s[1] += y[i + 1];  s[2] += y[i + 2];  s[3] += y[i + 3];
      s[4] += x[i];     s[5] += x[i + 1];  s[6] += x[i + 2];  s[7] += x[i + 3];
      s[8] += w[i];     s[9] += w[i + 1];  s[10] += w[i + 2]; s[11] += w[i + 3];
    }
    double total = 0.0;
    for (double v : s) total += v;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * 3 * kObs * sizeof(double));
  state.counters["ns_per_obs"] = benchmark::Counter(
      static_cast<double>(kObs), benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}

void BM_Fit(benchmark::State &state) {
  const int sweeps = static_cast<int>(state.range(0));
  FitOutcome r;
  for (auto _ : state) {
    r = fit(sweeps - 1);
    benchmark::DoNotOptimize(r.beta.data());
    benchmark::ClobberMemory();
  }
  if (r.iter != sweeps) {
    state.SkipWithError("unexpected number of sweeps");
    g_failed = true;
  }
  // Where the coordinates end up: zero, inside the MCP region, beyond it.
  const Data &d = data();
  const double edge = d.gamma * d.lambda[0];
  long zero = 0, inner = 0;
  for (double v : r.beta) {
    if (v == 0.0) zero++;
    else if (std::fabs(v) < edge) inner++;
  }
  state.counters["zero"] = static_cast<double>(zero);
  state.counters["inside"] = static_cast<double>(inner);
  state.counters["beyond"] = static_cast<double>(kBlocks - zero - inner);
}

// Dependent chains of one operation, 100 per iteration. The compiler may
// not reassociate doubles, so each result waits for the previous one.
template <class Op>
void BM_Latency(benchmark::State &state) {
  // Read through a volatile so that c is not a compile-time constant; v
  // stays near 1 for 10^12 steps.
  volatile double c_source = 1.0 + 0x1p-40;
  const double c = c_source;
  double v = 1.0;
  for (auto _ : state) {
    for (int k = 0; k < 100; k++) v = Op()(v, c);
    benchmark::DoNotOptimize(v);
  }
  state.counters["ns_per_op"] = benchmark::Counter(
      100.0, benchmark::Counter::kIsIterationInvariantRate |
                 benchmark::Counter::kInvert);
}
struct Add {
  double operator()(double a, double b) const { return a + b; }
};
struct Mul {
  double operator()(double a, double b) const { return a * b; }
};
struct Div {
  double operator()(double a, double b) const { return a / b; }
};

// The clock, from a chain of dependent integer additions (one cycle each).
double measure_ghz() {
#if defined(__x86_64__) || defined(__i386__)
  const long reps = 20000000;
  long v = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < reps; i++) {
    __asm__ volatile(
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
        : "+r"(v));
  }
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  benchmark::DoNotOptimize(v);
  return 16.0 * reps / s / 1e9;
#else
  return 0.0;
#endif
}

double cpuinfo_ghz() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu MHz", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos)
        return std::atof(line.c_str() + colon + 1) / 1000.0;
    }
  }
  return 0.0;
}

// Keeps the console output and the mean real time of every run.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      // With --benchmark_repetitions the fastest repetition is kept: on a
      // shared machine the others mostly measure the neighbours.
      const double t =
          r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      const std::string name = base_name(r.benchmark_name());
      const auto it = ns_.find(name);
      if (it == ns_.end() || t < it->second) ns_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "BM_Fit/1/min_time:2.000" is kept as "BM_Fit/1".
  static std::string base_name(const std::string &name) {
    const auto cut = name.find("/min_time:");
    return cut == std::string::npos ? name : name.substr(0, cut);
  }
  double ns(const std::string &name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? NAN : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Fit)->Arg(1)->Arg(kSweeps)->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_TEMPLATE(BM_Latency, Add);
BENCHMARK_TEMPLATE(BM_Latency, Mul);
BENCHMARK_TEMPLATE(BM_Latency, Div);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  data();  // generate outside the timings
  const double ghz = measure_ghz();
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  const double stream = rec.ns("BM_Stream");
  const double fit1 = rec.ns("BM_Fit/" + std::to_string(1));
  const double fitk = rec.ns("BM_Fit/" + std::to_string(kSweeps));
  const double l_add = rec.ns("BM_Latency<Add>") / 100.0;
  const double l_mul = rec.ns("BM_Latency<Mul>") / 100.0;
  const double l_div = rec.ns("BM_Latency<Div>") / 100.0;
  if (g_failed) return 1;

  // Whatever the filter left out comes out as NaN and is not printed.
  std::printf("\nclock: %.2f GHz measured (cpuinfo says %.2f GHz)\n", ghz,
              cpuinfo_ghz());
  const double sweep = (fitk - fit1) / (kSweeps - 1);  // ns per sweep
  const double per_coord = sweep / kBlocks;
  const double setup = fit1 - sweep;
  if (!std::isnan(setup))
    std::printf("set-up:   %.3f ns/obs (%.1f ms)\n", setup / kObs,
                setup / 1e6);
  if (!std::isnan(stream))
    std::printf("stream:   %.3f ns/obs (%.1f ms, %.1f GB/s)\n",
                stream / kObs, stream / 1e6, 3.0 * 8 * kObs / stream);
  if (!std::isnan(setup) && !std::isnan(stream))
    std::printf("set-up / stream = %.2f\n", setup / stream);
  if (!std::isnan(per_coord))
    std::printf("sweep:    %.2f ns/coordinate = %.1f cycles\n", per_coord,
                per_coord * ghz);
  if (!std::isnan(l_add + l_mul + l_div)) {
    // Serial path of one coordinate: |beta[i-1]| (1 cycle), * b, + the
    // other neighbour's term (M), * lambda2, a*lambda1 - that (C1), C1 / d,
    // z -/+ t; the outer solve from M is as long: * -lambda2, * Sgn(B), / d,
    // + (-B)/d. The comparisons only steer branches.
    const double chain = 1.0 / ghz + 2 * l_mul + 3 * l_add + l_div;
    std::printf(
        "latency:  add %.2f, mul %.2f, div %.2f ns (%.1f, %.1f, %.1f cycles)\n",
        l_add, l_mul, l_div, l_add * ghz, l_mul * ghz, l_div * ghz);
    std::printf("chain:    %.2f ns = %.1f cycles", chain, chain * ghz);
    if (!std::isnan(per_coord))
      std::printf("; sweep / chain = %.2f", per_coord / chain);
    std::printf("\n");
  }
  return 0;
}

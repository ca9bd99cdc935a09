// libFuzzer harness for Coordinate_MCP and the four exported kernels.
//
// Every input decodes into one well-formed call of the fit: p from 0 to
// kMaxP (1 included), blocks of 0 to 279 observations (kMaxObs in all),
// doubles of every kind (NaN, +-Inf, +-0, subnormals, any bit pattern), and
// a start counter and maxit anywhere below INT_MAX, placed so that at most
// kMaxSweeps sweeps can run. Each vector is allocated at exactly its length,
// so AddressSanitizer sees any access past either end. The harness aborts,
// which libFuzzer reports as a crash, when a call breaks what must always
// hold:
//   - the counter advances by 1 to max(1, maxit + 1 - start) sweeps;
//   - nothing but beta and iter changes (every input compared bytewise);
//   - beta and the counter equal a plain re-implementation of the update,
//     run in the documented order, and a second call gives the same bits;
//   - the kernels give their defining formulas bit for bit, and the sign,
//     threshold, ordering and symmetry properties that follow from them.
// The kernels are called on the doubles of the same input.
//
// Input layout, read front to back; past the end of the input the bytes
// come from a fixed generator, so a short input still makes a whole call:
//   p, start counter, maxit, eps, lambda1, lambda2, gamma,
//   nobs[0..p-1], mcp_weight[0..p-1], smooth_weight[0..p-2],
//   beta[0..p-1], then (y, x, w) for each observation in turn.
// make_corpus.R writes the seed corpus in this layout.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "reference.h"
#include "vorn.h"

namespace {

const int kMaxP = 40;
const int kMaxSweeps = 256;
const int kMaxObs = 4096;

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

double from_bits(std::uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Equal bits, or both NaN: the payload of a NaN is not part of a result.
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

bool is_pos_zero(double v) { return bits(v) == 0; }

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_fit: violated: %s\n", what);
  std::abort();
}

void require(bool ok, const char *what) {
  if (!ok) fail(what);
}

// A heap array of exactly n elements (n may be 0), so that an access past
// its end lands in AddressSanitizer's red zone.
template <class T>
class Exact {
 public:
  explicit Exact(size_t n)
      : n_(n), p_(static_cast<T *>(std::malloc(n * sizeof(T)))) {
    if (p_ == nullptr && n > 0) std::abort();
  }
  ~Exact() { std::free(p_); }
  Exact(const Exact &) = delete;
  Exact &operator=(const Exact &) = delete;
  T *data() { return p_; }
  const T *data() const { return p_; }
  T &operator[](size_t i) { return p_[i]; }
  const T &operator[](size_t i) const { return p_[i]; }
  size_t size() const { return n_; }
  std::vector<unsigned char> bytes() const {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p_);
    return std::vector<unsigned char>(b, b + n_ * sizeof(T));
  }
  bool has_bytes(const std::vector<unsigned char> &b) const {
    return b.size() == n_ * sizeof(T) &&
           (n_ == 0 || std::memcmp(p_, b.data(), b.size()) == 0);
  }

 private:
  size_t n_;
  T *p_;
};

class Input {
 public:
  Input(const std::uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool exhausted() const { return pos_ >= size_; }

  std::uint8_t byte() {
    if (pos_ < size_) return data_[pos_++];
    return static_cast<std::uint8_t>(next() >> 56);
  }

  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    }
    return v;
  }

  // One tag byte: 0-31 a value from the table of special doubles, 32-223
  // the grid (tag - 128) / 16, 224-255 the next 8 bytes as raw bits
  // (little-endian). Past the end, grid values only.
  double real() {
    if (exhausted()) {
      return (static_cast<double>(next() >> 56) - 128.0) / 16.0;
    }
    const std::uint8_t tag = byte();
    if (tag < 32) return special(tag);
    if (tag < 224) return (static_cast<double>(tag) - 128.0) / 16.0;
    std::uint64_t u = 0;
    for (int i = 0; i < 8; i++) {
      u |= static_cast<std::uint64_t>(byte()) << (8 * i);
    }
    return from_bits(u);
  }

 private:
  static double special(int i) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double dmin = std::numeric_limits<double>::min();
    const double dmax = std::numeric_limits<double>::max();
    const double top_sub = from_bits(0x000fffffffffffffULL);
    const double table[32] = {
        0.0,     -0.0,     1.0,      -1.0,     nan,     -nan,   inf,
        -inf,    tiny,     -tiny,    dmin,     -dmin,   top_sub, -top_sub,
        dmax,    -dmax,    0.5,      2.0,      3.0,     0.1,    0.3,
        0.7,     1e-12,    -1e-12,   1e154,    -1e154,  1e-160, 1e300,
        -1e300,  2.7,      0x1.5999999999999p+1,
        from_bits(0x7ff0000000000001ULL),  // signalling NaN
    };
    return table[i];
  }

  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
  }

  const std::uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Zero, one of the values near the ends of the int range, a small signed
// value, or any int below INT_MAX.
int decode_start(Input &in) {
  static const int near[] = {INT_MAX - 1, INT_MAX - 2,   INT_MAX - 3,
                             INT_MAX - 64, INT_MAX - 300, INT_MIN,
                             INT_MIN + 1, -1,            1};
  const std::uint8_t tag = in.byte();
  switch (tag & 3) {
    case 0:
      return 0;
    case 1:
      return near[(tag >> 2) % (sizeof near / sizeof near[0])];
    case 2:
      return static_cast<std::int8_t>(in.byte());
    default: {
      const std::int32_t v = static_cast<std::int32_t>(in.u32());
      return v == INT_MAX ? INT_MAX - 1 : v;
    }
  }
}

// maxit below INT_MAX and at most start - 1 + kMaxSweeps: either start - 4
// plus 0 to 127, or any int, brought down into that bound when above it.
int decode_maxit(Input &in, int start) {
  const std::uint8_t tag = in.byte();
  std::int64_t m;
  if (tag & 1) {
    m = static_cast<std::int32_t>(in.u32());
    if (m + 1 - start > kMaxSweeps) {
      m = static_cast<std::int64_t>(start) - 1 +
          static_cast<std::uint32_t>(m) % (kMaxSweeps + 1);
    }
  } else {
    m = static_cast<std::int64_t>(start) - 4 + (tag >> 1);
  }
  if (m > INT_MAX - 1) m = INT_MAX - 1;
  if (m < INT_MIN) m = INT_MIN;
  return static_cast<int>(m);
}

// Mostly short blocks (0 to 23), sometimes long ones (24 to 279).
int decode_block(Input &in) {
  const std::uint8_t tag = in.byte();
  if (tag < 240) return tag % 24;
  return 24 + in.byte();
}

// All twelve arguments of one call, each at exactly its length.
struct Call {
  int p, start, maxit, n_total;
  Exact<double> y, x, w, mcp_weight, smooth_weight, lambda, beta, gamma, eps;
  Exact<int> nobs, dims, iter;

  Call(int p_, const std::vector<int> &n, int total)
      : p(p_), start(0), maxit(0), n_total(total), y(total), x(total),
        w(total), mcp_weight(p_), smooth_weight(p_ > 0 ? p_ - 1 : 0),
        lambda(2), beta(p_), gamma(1), eps(1), nobs(p_), dims(2), iter(1) {
    for (int j = 0; j < p_; j++) nobs[j] = n[j];
  }

  double run() {
    return Coordinate_MCP(y.data(), x.data(), nobs.data(), w.data(),
                          mcp_weight.data(), smooth_weight.data(),
                          lambda.data(), beta.data(), gamma.data(),
                          dims.data(), eps.data(), iter.data());
  }
};

// The fit of reference.h with a 64-bit counter. Returns the number of
// sweeps.
std::int64_t ref_fit(const Call &c, std::vector<double> &beta) {
  const int p = c.p;
  const double l1 = c.lambda[0], l2 = c.lambda[1], g = c.gamma[0];
  std::vector<double> quad(p, 0.0), lin(p, 0.0), old(p, 0.0);
  reference::block_sums(c.y.data(), c.x.data(), c.w.data(), c.nobs.data(), p,
                        quad.data(), lin.data());
  std::int64_t it = c.start;
  for (;;) {
    for (int i = 0; i < p; i++) {
      reference::update(beta.data(), c.smooth_weight.data(), p, i, quad[i],
                        lin[i], c.mcp_weight[i], l1, l2, g);
    }
    it++;
    const double d = reference::norm2(beta.data(), old.data(), p);
    old = beta;
    if (it > c.maxit) break;
    if (!(d > c.eps[0])) break;
  }
  return it - c.start;
}

void check_fit(Call &c) {
  const std::vector<double> start_beta(c.beta.data(), c.beta.data() + c.p);
  const auto y = c.y.bytes(), x = c.x.bytes(), w = c.w.bytes(),
             a = c.mcp_weight.bytes(), b = c.smooth_weight.bytes(),
             lambda = c.lambda.bytes(), gamma = c.gamma.bytes(),
             eps = c.eps.bytes(), nobs = c.nobs.bytes(), dims = c.dims.bytes();

  const double ret = c.run();
  require(is_pos_zero(ret), "Coordinate_MCP returns +0.0");

  require(c.y.has_bytes(y) && c.x.has_bytes(x) && c.w.has_bytes(w),
          "y, x and w unchanged");
  require(c.nobs.has_bytes(nobs) && c.dims.has_bytes(dims),
          "nobs and dims unchanged");
  require(c.mcp_weight.has_bytes(a) && c.smooth_weight.has_bytes(b),
          "mcp_weight and smooth_weight unchanged");
  require(c.lambda.has_bytes(lambda) && c.gamma.has_bytes(gamma) &&
              c.eps.has_bytes(eps),
          "lambda, gamma and eps unchanged");

  // The work vectors are a few hundred bytes here, so the call cannot have
  // taken its allocation-failure exit (which leaves iter unchanged).
  const std::int64_t swept = static_cast<std::int64_t>(c.iter[0]) - c.start;
  std::int64_t limit = static_cast<std::int64_t>(c.maxit) + 1 - c.start;
  if (limit < 1) limit = 1;
  require(swept >= 1, "the counter advances by at least one sweep");
  require(swept <= limit,
          "the counter advances by at most max(1, maxit + 1 - start)");

  std::vector<double> want = start_beta;
  const std::int64_t want_swept = ref_fit(c, want);
  require(swept == want_swept, "sweep count equals the reference's");
  for (int j = 0; j < c.p; j++) {
    require(same(c.beta[j], want[j]), "beta equals the reference's");
  }

  // No state between calls: the same inputs give the same bits again.
  const std::vector<double> got(c.beta.data(), c.beta.data() + c.p);
  const int got_iter = c.iter[0];
  for (int j = 0; j < c.p; j++) c.beta[j] = start_beta[j];
  c.iter[0] = c.start;
  c.run();
  require(c.iter[0] == got_iter, "a second call gives the same counter");
  for (int j = 0; j < c.p; j++) {
    require(bits(c.beta[j]) == bits(got[j]),
            "a second call gives the same beta");
  }
}

void check_sgn(double x) {
  require(bits(Sgn(x)) == bits(reference::sgn(x)), "Sgn: 1.0, -1.0 or +0.0");
}

void check_soft(double z, double t, double z2) {
  const double r = S_func(z, t);
  require(same(r, reference::soft(z, t)),
          "S_func(z, t) = z - t, z + t or +0.0");
  if (std::isnan(z) || std::isnan(t)) {
    require(is_pos_zero(r), "S_func with a NaN argument gives +0.0");
    return;
  }
  // Odd in z, with +0.0 for every zero result.
  const double rm = S_func(-z, t);
  if (r == 0.0) {
    require(is_pos_zero(r) && is_pos_zero(rm), "S_func zeros are +0.0");
  } else {
    require(bits(rm) == bits(-r), "S_func(-z, t) = -S_func(z, t)");
  }
  if (t >= 0.0) {
    require((r == 0.0) == (std::fabs(z) <= t), "S_func is zero iff |z| <= t");
    require(std::fabs(r) <= std::fabs(z), "S_func shrinks for t >= 0");
    require(!(r * z < 0.0), "S_func keeps the sign of z");
  } else {
    require(std::fabs(r) >= std::fabs(z),
            "S_func moves away from zero for t < 0");
  }
  if (!std::isnan(z2)) {
    const double r2 = S_func(z2, t);
    require((z <= z2) == (r <= r2) || r == r2, "S_func is monotone in z");
  }
}

void check_solve(double A, double B, double C) {
  const double r = Solve_eq(A, B, C);
  require(same(r, reference::solve(A, B, C)), "Solve_eq formula and order");
  if (std::isnan(C)) {
    require(is_pos_zero(r), "Solve_eq with a NaN C gives +0.0");
    return;
  }
  const double d = A + A;
  if (!(A > 0.0) || !std::isfinite(d) || !std::isfinite(B) ||
      !std::isfinite(C)) {
    return;
  }
  const double q = (-B) / d;  // the plain quadratic minimiser
  if (C > 0.0) {
    require(std::fabs(r) <= std::fabs(q), "Solve_eq with C > 0 shrinks");
    require(!(r * q < 0.0), "Solve_eq with C > 0 keeps the side of -B");
    require((r == 0.0) == (std::fabs(q) <= C / d),
            "Solve_eq with C > 0 is zero iff |B| / 2A <= C / 2A");
  } else {
    require(std::fabs(r) >= std::fabs(q), "Solve_eq with C <= 0 pushes out");
    require(!(r * q < 0.0), "Solve_eq with C <= 0 keeps the side of -B");
    if (B == 0.0) require(r == 0.0, "Solve_eq tie at B = 0 gives a zero");
    if (C == 0.0) require(r == q, "Solve_eq with C = 0 is -B / 2A");
  }
}

void check_norm2(const Exact<double> &a, const Exact<double> &b, int n) {
  const double r = Norm2(a.data(), b.data(), n);
  require(same(r, reference::norm2(a.data(), b.data(), n)),
          "Norm2 sums left to right from +0.0");
  require(same(r, Norm2(b.data(), a.data(), n)), "Norm2 is symmetric");
  require(std::isnan(r) || r >= 0.0, "Norm2 is not negative");
  if (n == 0) require(is_pos_zero(r), "Norm2 of no elements is +0.0");
}

void check_kernels(const Call &c) {
  const double head[] = {c.eps[0], c.lambda[0], c.lambda[1], c.gamma[0]};
  for (int i = 0; i < 4; i++) {
    check_sgn(head[i]);
    check_soft(head[i], head[(i + 1) % 4], head[(i + 2) % 4]);
    check_solve(head[i], head[(i + 1) % 4], head[(i + 2) % 4]);
  }
  for (int j = 0; j < c.p; j++) {
    const double s = j + 1 < c.p ? c.smooth_weight[j] : c.lambda[0];
    check_sgn(c.beta[j]);
    check_soft(c.beta[j], c.mcp_weight[j], s);
    check_solve(c.mcp_weight[j], c.beta[j], s);
  }
  for (int k = 0; k < c.n_total; k++) {
    const double y = c.y[k], x = c.x[k], w = c.w[k];
    const double next = k + 1 < c.n_total ? c.y[k + 1] : w;
    check_sgn(y);
    check_soft(y, x, next);
    check_solve(w, y, x);
    check_solve(x, y, w);
  }
  check_norm2(c.y, c.x, c.n_total);
  check_norm2(c.mcp_weight, c.beta, c.p);
  // n <= 0 reads nothing: the arrays have no elements at all.
  const Exact<double> none_a(0), none_b(0);
  for (int n : {0, -1, INT_MIN}) {
    require(is_pos_zero(Norm2(none_a.data(), none_b.data(), n)),
            "Norm2 with n <= 0 is +0.0");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  Input in(data, size);
  const int p = in.byte() % (kMaxP + 1);
  const int start = decode_start(in);
  const int maxit = decode_maxit(in, start);
  const double eps = in.real(), lambda1 = in.real(), lambda2 = in.real(),
               gamma = in.real();
  std::vector<int> nobs(p);
  int total = 0;
  for (int j = 0; j < p; j++) {
    int nj = decode_block(in);
    if (nj > kMaxObs - total) nj = kMaxObs - total;
    nobs[j] = nj;
    total += nj;
  }

  Call c(p, nobs, total);
  c.start = start;
  c.maxit = maxit;
  c.lambda[0] = lambda1;
  c.lambda[1] = lambda2;
  c.gamma[0] = gamma;
  c.eps[0] = eps;
  c.dims[0] = p;
  c.dims[1] = maxit;
  c.iter[0] = start;
  for (int j = 0; j < p; j++) c.mcp_weight[j] = in.real();
  for (int j = 0; j + 1 < p; j++) c.smooth_weight[j] = in.real();
  for (int j = 0; j < p; j++) c.beta[j] = in.real();
  for (int k = 0; k < total; k++) {
    c.y[k] = in.real();
    c.x[k] = in.real();
    c.w[k] = in.real();
  }

  check_kernels(c);
  check_fit(c);
  return 0;
}

// The neighbour correlations of genotype columns (planes.h): from the
// columns' bit planes, or from the weights of a pair's joint codes.
#include "planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// On x86-64 the builders of byte columns take 32 bytes at a time with
// AVX2 (their signs, and those of their low bits shifted up, as masks),
// and the counts use POPCNT; both are chosen at run time. Not on Windows,
// where gcc spills 32-byte vectors with aligned moves to a stack it keeps
// 16-byte aligned (gcc bug 54412). VORN_ENGINE_NO_AVX leaves them out, so
// that the tests reach the portable path.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && \
    !defined(VORN_ENGINE_NO_AVX)
#define VORN_PLANES_X86 1
#include <immintrin.h>
#endif

#if defined(__GNUC__)
#define VORN_PLANES_INLINE inline __attribute__((always_inline))
#else
#define VORN_PLANES_INLINE inline
#endif

// Loops unrolled where the compiler takes the hint (the shifts of the
// weighted loop become constants).
#if defined(__clang__)
#define VORN_UNROLL_8 _Pragma("unroll 8")
#define VORN_UNROLL_9 _Pragma("unroll 9")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define VORN_UNROLL_8 _Pragma("GCC unroll 8")
#define VORN_UNROLL_9 _Pragma("GCC unroll 9")
#else
#define VORN_UNROLL_8
#define VORN_UNROLL_9
#endif

namespace vorn_engine {

namespace {

const std::uint64_t ones = 0x0101010101010101ull;
const std::uint64_t evens = 0x5555555555555555ull;

VORN_PLANES_INLINE int popcount(std::uint64_t v) {
#if defined(__GNUC__)
  return __builtin_popcountll(v);
#else
  v = v - ((v >> 1) & evens);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int>((v * ones) >> 56);
#endif
}

VORN_PLANES_INLINE std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// 32 samples of .bed codes (a word of 32 2-bit codes, whatever the byte
// order: each code keeps its two bits) into their planes at even bits:
// 00 two copies, 10 one, 11 none, 01 missing.
VORN_PLANES_INLINE void bed_half(std::uint64_t u, std::uint64_t* one,
                                 std::uint64_t* two, std::uint64_t* pres) {
  const std::uint64_t l = u & evens, h = (u >> 1) & evens;
  *one = h & ~l;
  *two = ~(h | l) & evens;
  *pres = (h | ~l) & evens;
}

// 64 samples from 16 bytes of a .bed: the first 8 bytes' in the even bits,
// the next 8 bytes' in the odd bits.
VORN_PLANES_INLINE void bed_word(const unsigned char* b, std::uint64_t* o) {
  std::uint64_t a1, a2, ap, b1, b2, bp;
  bed_half(load64(b), &a1, &a2, &ap);
  bed_half(load64(b + 8), &b1, &b2, &bp);
  o[0] = a1 | (b1 << 1);
  o[1] = a2 | (b2 << 1);
  o[2] = ap | (bp << 1);
}

// 64 genotype bytes: byte 8 k + m at bit 8 m + k of each plane (a byte
// of a word of eight keeps its place, whatever the byte order). Returns
// true for a byte other than 0, 1, 2 and -128.
VORN_PLANES_INLINE bool byte_word(const unsigned char* c, std::uint64_t* o) {
  std::uint64_t one = 0, two = 0, miss = 0, high = 0;
  for (int k = 0; k < 8; ++k) {
    const std::uint64_t w = load64(c + 8 * k);
    one |= (w & ones) << k;
    two |= ((w >> 1) & ones) << k;
    miss |= ((w >> 7) & ones) << k;
    high |= w & (0x7c * ones);
  }
  o[0] = one;
  o[1] = two;
  o[2] = ~miss;
  return (high | (one & two) | (miss & (one | two))) != 0;
}

#ifdef VORN_PLANES_X86
// The sign bits of 32 bytes.
__attribute__((target("avx2"))) inline std::uint64_t mask(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// The same from the masks of AVX2: byte k at bit k.
__attribute__((target("avx2"))) inline bool byte_word_avx2(
    const unsigned char* c, std::uint64_t* o) {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  const __m256i v1 =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
  const std::uint64_t one =
      mask(_mm256_slli_epi16(v0, 7)) | mask(_mm256_slli_epi16(v1, 7)) << 32;
  const std::uint64_t two =
      mask(_mm256_slli_epi16(v0, 6)) | mask(_mm256_slli_epi16(v1, 6)) << 32;
  const std::uint64_t miss = mask(v0) | mask(v1) << 32;
  const __m256i mid = _mm256_set1_epi8(0x7c);
  const __m256i zero = _mm256_setzero_si256();
  const std::uint64_t clear =
      mask(_mm256_cmpeq_epi8(_mm256_and_si256(v0, mid), zero)) |
      mask(_mm256_cmpeq_epi8(_mm256_and_si256(v1, mid), zero)) << 32;
  o[0] = one;
  o[1] = two;
  o[2] = ~miss;
  return (~clear | (one & two) | (miss & (one | two))) != 0;
}
#endif

template <bool fast>
VORN_PLANES_INLINE bool byte_word_of(const unsigned char* c,
                                     std::uint64_t* o) {
#ifdef VORN_PLANES_X86
  if (fast) return byte_word_avx2(c, o);
#endif
  return byte_word(c, o);
}

// genotype_planes(); the last word from a copy whose samples past n are
// missing.
template <bool fast>
VORN_PLANES_INLINE bool planes_loop(Kind kind, const unsigned char* bytes,
                                    std::int64_t n, const std::uint64_t* in,
                                    std::uint64_t* out) {
  const std::int64_t full = n / 64;
  bool bad = false;
  if (kind == Kind::PLINK) {
    for (std::int64_t q = 0; q < full; ++q) {
      bed_word(bytes + 16 * q, out + 3 * q);
    }
  } else {
    for (std::int64_t q = 0; q < full; ++q) {
      bad |= byte_word_of<fast>(bytes + 64 * q, out + 3 * q);
    }
  }
  const std::int64_t rest = n - 64 * full;
  if (rest > 0) {
    unsigned char tail[64];
    if (kind == Kind::PLINK) {
      const std::int64_t have = (rest + 3) / 4;
      std::memset(tail, 0x55, 16);
      std::memcpy(tail, bytes + 16 * full, static_cast<std::size_t>(have));
      if (rest % 4 != 0) {
        const unsigned keep = (1u << (2 * (rest % 4))) - 1;
        tail[have - 1] = static_cast<unsigned char>((tail[have - 1] & keep) |
                                                    (0x55 & ~keep));
      }
      bed_word(tail, out + 3 * full);
    } else {
      std::memset(tail, 0x80, 64);
      std::memcpy(tail, bytes + 64 * full, static_cast<std::size_t>(rest));
      bad |= byte_word_of<fast>(tail, out + 3 * full);
    }
  }
  if (in != nullptr) {
    const std::int64_t words = full + (rest > 0);
    for (std::int64_t q = 0; q < words; ++q) {
      const std::uint64_t keep = in[3 * q + 2];
      out[3 * q] &= keep;
      out[3 * q + 1] &= keep;
      out[3 * q + 2] &= keep;
    }
  }
  return !bad;
}

// The wide integers of the correlation's terms: n sum(ab) and the like
// reach 4 n^2.
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 wide_t;
#else
typedef long double wide_t;
#endif

template <bool fast>
VORN_PLANES_INLINE double cor_loop(const std::uint64_t* a,
                                   const std::uint64_t* b,
                                   std::int64_t words) {
  std::int64_t n = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0, c11 = 0, cx = 0,
               c22 = 0;
  for (std::int64_t q = 0; q < words; ++q) {
    const std::uint64_t A1 = a[3 * q], A2 = a[3 * q + 1], AP = a[3 * q + 2];
    const std::uint64_t B1 = b[3 * q], B2 = b[3 * q + 1], BP = b[3 * q + 2];
    n += popcount(AP & BP);
    a1 += popcount(A1 & BP);
    a2 += popcount(A2 & BP);
    b1 += popcount(B1 & AP);
    b2 += popcount(B2 & AP);
    c11 += popcount(A1 & B1);
    // 1 x 2 and 2 x 1, disjoint
    cx += popcount((A1 & B2) | (A2 & B1));
    c22 += popcount(A2 & B2);
  }
  const wide_t sa = a1 + 2 * a2, saa = a1 + 4 * a2;
  const wide_t sb = b1 + 2 * b2, sbb = b1 + 4 * b2;
  const wide_t sab = c11 + 2 * cx + 4 * c22;
  const wide_t wn = n;
  const wide_t num = wn * sab - sa * sb;
  const wide_t da = wn * saa - sa * sa, db = wn * sbb - sb * sb;
  if (!(da > 0) || !(db > 0)) return 0;
  const double r = std::fabs(static_cast<double>(num)) /
                   std::sqrt(static_cast<double>(da) *
                             static_cast<double>(db));
  return std::min(r, 1.0);
}

#ifdef VORN_PLANES_X86
__attribute__((target("avx2,popcnt"))) bool planes_fast_loop(
    Kind kind, const unsigned char* bytes, std::int64_t n,
    const std::uint64_t* in, std::uint64_t* out) {
  return planes_loop<true>(kind, bytes, n, in, out);
}

__attribute__((target("avx2,popcnt"))) double cor_fast(
    const std::uint64_t* a, const std::uint64_t* b, std::int64_t words) {
  return cor_loop<true>(a, b, words);
}
#endif

// The 9 complete joint codes' weights (acc[c], c = 3 a + b, a and b the
// genotypes) of words lo .. hi - 1 of a pair's planes added to acc, four
// samples of each word at a time, from tables of the weights of every
// subset of each four.
template <bool fast>
VORN_PLANES_INLINE void weighted_loop(const std::uint64_t* a,
                                      const std::uint64_t* b,
                                      std::int64_t lo, std::int64_t hi,
                                      const double* tables, double* sums) {
  double acc[9];
  for (int c = 0; c < 9; ++c) acc[c] = sums[c];
  for (std::int64_t q = lo; q < hi; ++q) {
    const std::uint64_t A1 = a[3 * q], A2 = a[3 * q + 1], AP = a[3 * q + 2];
    const std::uint64_t B1 = b[3 * q], B2 = b[3 * q + 1], BP = b[3 * q + 2];
    const std::uint64_t A0 = AP & ~(A1 | A2), B0 = BP & ~(B1 | B2);
    const std::uint64_t m[9] = {A0 & B0, A0 & B1, A0 & B2,
                                A1 & B0, A1 & B1, A1 & B2,
                                A2 & B0, A2 & B1, A2 & B2};
    const double* t = tables + 256 * q;
    // two lookups added before they join the bin's sum, which halves the
    // additions that wait for each other
VORN_UNROLL_8
    for (int g = 0; g < 16; g += 2) {
VORN_UNROLL_9
      for (int c = 0; c < 9; ++c) {
        acc[c] += t[16 * g + ((m[c] >> (4 * g)) & 15u)] +
                  t[16 * g + 16 + ((m[c] >> (4 * g + 4)) & 15u)];
      }
    }
  }
  for (int c = 0; c < 9; ++c) sums[c] = acc[c];
}

// The bins of `count` pairs of columns (pair k: cols[k], cols[k + 1]),
// the words taken a stretch at a time for every pair, so that the stretch's
// tables are read from memory once for all of them; each bin summed in the
// order of the words.
template <bool fast>
VORN_PLANES_INLINE void weighted_pairs(const std::uint64_t* const* cols,
                                       int count, std::int64_t words,
                                       const double* tables, double* sums) {
  const std::int64_t stretch = 32;  // 64 kB of tables
  for (int k = 0; k < 9 * count; ++k) sums[k] = 0;
  for (std::int64_t lo = 0; lo < words; lo += stretch) {
    const std::int64_t hi = std::min(words, lo + stretch);
    for (int k = 0; k < count; ++k) {
      weighted_loop<fast>(cols[k], cols[k + 1], lo, hi, tables, sums + 9 * k);
    }
  }
}

#ifdef VORN_PLANES_X86
__attribute__((target("avx2,popcnt"))) void weighted_fast(
    const std::uint64_t* const* cols, int count, std::int64_t words,
    const double* tables, double* sums) {
  weighted_pairs<true>(cols, count, words, tables, sums);
}
#endif

const int lanes = 8;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const bool little_endian = true;
#else
const bool little_endian = false;
#endif

// Eight genotype bytes (byte k in bits 8 k .. 8 k + 7): their codes 0, 1,
// 2 and 3 for missing in the low two bits of each byte, and in *bad a bit
// set for a byte that is not 0, 1, 2 or -128 (one of bits 2-6, both low
// bits, or the sign bit with a low bit).
VORN_PLANES_INLINE std::uint64_t byte_codes(std::uint64_t w,
                                            std::uint64_t* bad) {
  *bad |= (w & (0x7c * ones)) | (w & (w >> 1) & ones) |
          ((w >> 7) & (w | (w >> 1)) & ones);
  return (w & (3 * ones)) | (((w >> 7) & ones) * 3);
}

// The correlation from the weights of the 16 joint codes 4 a + b (codes
// 0, 1, 2 the genotypes of `value`, 3 missing), centred in two passes.
double joint_from(const double* bins, const int* value) {
  double sw = 0, sa = 0, sb = 0;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const double v = bins[4 * a + b];
      sw += v;
      sa += v * value[a];
      sb += v * value[b];
    }
  }
  if (!(sw > 0)) return 0;
  const double ma = sa / sw, mb = sb / sw;
  double sll = 0, srr = 0, slr = 0;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const double v = bins[4 * a + b], da = value[a] - ma,
                   db = value[b] - mb;
      sll += v * da * da;
      srr += v * db * db;
      slr += v * da * db;
    }
  }
  const double r = std::fabs(slr) / std::sqrt(sll * srr);
  if (!std::isfinite(r) || !(sll > 0) || !(srr > 0)) return 0;
  return std::min(r, 1.0);
}

// Each .bed byte's four samples as codes of joint_from(), one to a
// nibble (sample l of the byte in nibble l): 00 two copies, 10 one and 11
// none are codes 0, 1 and 2 (values bed_value), 01 missing is code 3; so
// that a byte of each column gives the four joint codes 4 a + b as the
// nibbles of spread[a] << 2 | spread[b].
struct Spread {
  unsigned short at[256];
  Spread() {
    const unsigned slot[4] = {0, 3, 1, 2};
    for (unsigned v = 0; v < 256; ++v) {
      unsigned s = 0;
      for (unsigned l = 0; l < 4; ++l) {
        s |= slot[(v >> (2 * l)) & 3u] << (4 * l);
      }
      at[v] = static_cast<unsigned short>(s);
    }
  }
};
const int bed_value[3] = {2, 1, 0};

// Genotype bytes 0, 1, 2 and -128 as codes 0, 1, 2 and 3; any other value
// sets bit 4.
struct ByteCode {
  unsigned char at[256];
  ByteCode() {
    for (int v = 0; v < 256; ++v) at[v] = 16;
    at[0] = 0;
    at[1] = 1;
    at[2] = 2;
    at[0x80] = 3;
  }
};
const int byte_value[3] = {0, 1, 2};

}  // namespace

bool joint_cor(Kind kind, const unsigned char* a, const unsigned char* b,
               std::int64_t n, const double* w, double* r) {
  // eight lanes of 16 bins, sample i in lane i % 8, so that the additions
  // to a bin seldom wait for the one before
  double bins[lanes * 16] = {0};
  if (kind == Kind::PLINK) {
    static const Spread spread;
    const std::int64_t pairs = n / 8;
    for (std::int64_t k = 0; k < pairs; ++k) {
      const unsigned s0 = spread.at[a[2 * k]] << 2 | spread.at[b[2 * k]];
      const unsigned s1 =
          spread.at[a[2 * k + 1]] << 2 | spread.at[b[2 * k + 1]];
      const double* wk = w + 8 * k;
      for (int l = 0; l < 4; ++l) {
        bins[16 * l + ((s0 >> (4 * l)) & 15)] += wk[l];
      }
      for (int l = 0; l < 4; ++l) {
        bins[16 * (4 + l) + ((s1 >> (4 * l)) & 15)] += wk[4 + l];
      }
    }
    for (std::int64_t i = 8 * pairs; i < n; ++i) {
      const unsigned l = static_cast<unsigned>(i & 3);
      const unsigned s = spread.at[a[i >> 2]] << 2 | spread.at[b[i >> 2]];
      bins[16 * (i % lanes) + ((s >> (4 * l)) & 15)] += w[i];
    }
  } else {
    static const ByteCode byte_code;
    const unsigned char* code = byte_code.at;
    unsigned other = 0;
    // eight samples a word where bytes are stored little-end first: each
    // byte's code (0, 1, 2, 3 missing) in its low two bits, as the joint
    // code 4 a + b in its low four
    std::uint64_t bad = 0;
    const std::int64_t words = little_endian ? n / 8 : 0;
    for (std::int64_t k = 0; k < words; ++k) {
      const std::uint64_t j =
          byte_codes(load64(a + 8 * k), &bad) << 2 |
          byte_codes(load64(b + 8 * k), &bad);
      const double* wk = w + 8 * k;
      for (int l = 0; l < 8; ++l) {
        bins[16 * l + ((j >> (8 * l)) & 15)] += wk[l];
      }
    }
    for (std::int64_t i = 8 * words; i < n; ++i) {
      const unsigned ca = code[a[i]], cb = code[b[i]];
      other |= ca | cb;
      bins[16 * (i % lanes) + ((4 * ca + cb) & 15)] += w[i];
    }
    if ((other & 16u) != 0 || bad != 0) return false;
  }
  double total[16];
  for (int c = 0; c < 16; ++c) {
    double t = bins[c];
    for (int l = 1; l < lanes; ++l) t += bins[16 * l + c];
    total[c] = t;
  }
  *r = joint_from(total, kind == Kind::PLINK ? bed_value : byte_value);
  return true;
}

std::int64_t plane_words(std::int64_t n) { return 3 * ((n + 63) / 64); }

bool planes_fast() {
#ifdef VORN_PLANES_X86
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

bool genotype_planes(Kind kind, const unsigned char* bytes, std::int64_t n,
                     const std::uint64_t* in, bool fast, std::uint64_t* out) {
#ifdef VORN_PLANES_X86
  if (fast) return planes_fast_loop(kind, bytes, n, in, out);
#endif
  (void)fast;
  return planes_loop<false>(kind, bytes, n, in, out);
}

void sample_planes(Kind kind, const unsigned char* keep, std::int64_t n,
                   bool fast, std::uint64_t* out) {
  // a column in which the samples that count have a genotype and the
  // others are missing
  if (kind == Kind::PLINK) {
    std::vector<unsigned char> codes(static_cast<std::size_t>((n + 3) / 4),
                                     0);
    for (std::int64_t i = 0; i < n; ++i) {
      if (!keep[i]) {
        codes[i / 4] |= static_cast<unsigned char>(1u << (2 * (i % 4)));
      }
    }
    genotype_planes(kind, codes.data(), n, nullptr, fast, out);
  } else {
    std::vector<unsigned char> codes(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) codes[i] = keep[i] ? 0 : 0x80;
    genotype_planes(kind, codes.data(), n, nullptr, fast, out);
  }
}

std::int64_t weight_table_size(std::int64_t n) {
  return 256 * ((n + 63) / 64);
}

void weight_tables(Kind kind, const double* w, std::int64_t n, bool fast,
                   double* out) {
  // the sample of each bit of a word, as the builder places it: a column
  // of 64 samples with only sample s present shows it in its present plane
  int sample_at[64];
  for (int s = 0; s < 64; ++s) {
    unsigned char col[64];
    if (kind == Kind::PLINK) {
      std::memset(col, 0x55, 16);
      col[s / 4] = static_cast<unsigned char>(0x55 & ~(3u << (2 * (s % 4))));
    } else {
      std::memset(col, 0x80, 64);
      col[s] = 0;
    }
    std::uint64_t p[3];
    genotype_planes(kind, col, 64, nullptr, fast, p);
    for (int bit = 0; bit < 64; ++bit) {
      if ((p[2] >> bit) & 1u) sample_at[bit] = s;
    }
  }
  const std::int64_t words = (n + 63) / 64;
  for (std::int64_t q = 0; q < words; ++q) {
    for (int g = 0; g < 16; ++g) {
      double wt[4];
      for (int l = 0; l < 4; ++l) {
        const std::int64_t i = 64 * q + sample_at[4 * g + l];
        wt[l] = i < n ? w[i] : 0.0;
      }
      double* t = out + 256 * q + 16 * g;
      t[0] = 0;
      // each subset's sum adds its highest bit's weight to the sum of the
      // rest, so the weights are added in the order of the bits
      for (unsigned s = 1; s < 16; ++s) {
        const int high = s >= 8 ? 3 : s >= 4 ? 2 : s >= 2 ? 1 : 0;
        t[s] = t[s & ~(1u << high)] + wt[high];
      }
    }
  }
}

void planes_weighted_cors(const std::uint64_t* const* cols, int count,
                          std::int64_t n, const double* tables, bool fast,
                          double* cor) {
  const std::int64_t words = (n + 63) / 64;
  const int most = 8;
  for (int k0 = 0; k0 < count; k0 += most) {
    const int c = std::min(most, count - k0);
    double sums[9 * most];
#ifdef VORN_PLANES_X86
    if (fast) {
      weighted_fast(cols + k0, c, words, tables, sums);
    } else {
      weighted_pairs<false>(cols + k0, c, words, tables, sums);
    }
#else
    (void)fast;
    weighted_pairs<false>(cols + k0, c, words, tables, sums);
#endif
    static const int value[3] = {0, 1, 2};
    for (int k = 0; k < c; ++k) {
      double bins[16] = {0};
      for (int v = 0; v < 9; ++v) bins[4 * (v / 3) + v % 3] = sums[9 * k + v];
      cor[k0 + k] = joint_from(bins, value);
    }
  }
}

double planes_cor(const std::uint64_t* a, const std::uint64_t* b,
                  std::int64_t n, bool fast) {
  const std::int64_t words = (n + 63) / 64;
#ifdef VORN_PLANES_X86
  if (fast) return cor_fast(a, b, words);
#endif
  (void)fast;
  return cor_loop<false>(a, b, words);
}

}  // namespace vorn_engine

// The neighbour correlations of genotype columns (src/engine/planes.cpp)
// against sums taken sample by sample: from bit planes, every length
// around a word's 64 samples, missing genotypes, samples left out, both
// builders where the CPU has the fast one; from the weights of the joint
// codes, every length around a word's 8 samples, and from the planes with
// tables of the weights of each four samples; byte columns holding other
// values refused by both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "planes.h"

namespace {

using vorn_engine::Kind;

// |Pearson correlation| over the samples both columns have and `keep`
// holds, from sums in long double; 0 where it is undefined.
double reference_cor(const std::vector<int>& a, const std::vector<int>& b,
                     const std::vector<unsigned char>& keep) {
  // The sums hold small whole numbers (products at most 4, at most 700 samples), so long double
  // keeps them exact and nothing is rounded before the final root and quotient.
  long double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] < 0 || b[i] < 0 || !keep[i]) continue;
    n += 1;
    sa += a[i];
    sb += b[i];
    saa += a[i] * a[i];
    sbb += b[i] * b[i];
    sab += a[i] * b[i];
  }
  // da is n squared times the variance, kept free of division: genotypes 0, 1, 2 give n = 3, sa =
  // 3, saa = 5 and da = 15 - 9 = 6.
  const long double da = n * saa - sa * sa, db = n * sbb - sb * sb;
  // A column constant over the counted samples gives exactly 0 here, and so does a pair with no
  // sample in common, where all sums are 0. A single shared sample is also constant, so n = 1
  // always ends here.
  if (!(da > 0) || !(db > 0)) return 0;
  return static_cast<double>(std::fabs(n * sab - sa * sb) /
                             std::sqrt(da * db));
}

// Genotypes 0, 1, 2 (-1 missing) as one column of `kind`.
std::vector<unsigned char> encode(Kind kind, const std::vector<int>& g) {
  const std::size_t n = g.size();
  // INT8 holds one sample per byte, the copy count itself, with 0x80 for a missing one.
  if (kind == Kind::INT8) {
    std::vector<unsigned char> c(n);
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = g[i] < 0 ? 0x80 : static_cast<unsigned char>(g[i]);
    }
    return c;
  }
  // .bed: 00 two copies, 10 one, 11 none, 01 missing; the padding of the
  // last byte set to codes that count, which must be ignored
  std::vector<unsigned char> c((n + 3) / 4, 0xff);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned code = g[i] < 0 ? 1u : g[i] == 2 ? 0u : g[i] == 1 ? 2u : 3u;
    // Sample i sits in bits 2 * (i % 4) of byte i / 4. Those two bits start as 11, so they are
    // cleared before the code is or-ed in. Genotypes {2, 1} turn 0xff into 0xfc and then 0xf8; the
    // upper four bits stay set as padding.
    c[i / 4] = static_cast<unsigned char>(
        (c[i / 4] & ~(3u << (2 * (i % 4)))) | (code << (2 * (i % 4))));
  }
  return c;
}

// Each column goes from random genotypes through encode() into planes, and the correlation of the
// planes is held against reference_cor() on the same genotypes. The generator has a fixed seed, so
// a failure comes back on the next run.
TEST(EnginePlanes, CorrelationsMatchCountsSampleBySample) {
  std::mt19937 rng(24);
  std::vector<bool> paths = {false};
  // The fast builder is tried only where the CPU has it; elsewhere the test still covers the plain
  // one.
  if (vorn_engine::planes_fast()) paths.push_back(true);
  for (Kind kind : {Kind::PLINK, Kind::INT8}) {
    for (bool fast : paths) {
      for (std::int64_t n : {1, 2, 3, 4, 5, 63, 64, 65, 127, 128, 129, 700}) {
        // Trials 0 and 1 use every sample, 2 and 3 leave some out. Trial 3 also copies a into b,
        // so the correlation is 1 wherever it is defined.
        for (int trial = 0; trial < 4; ++trial) {
          std::vector<int> a(n), b(n);
          std::vector<unsigned char> keep(n, 1);
          for (std::int64_t i = 0; i < n; ++i) {
            a[i] = static_cast<int>(rng() % 3);
            b[i] = trial == 3 ? a[i] : static_cast<int>(rng() % 3);
            // Missing samples are drawn for each column separately, after the copy, so even equal
            // columns differ in which samples they have and the pair must drop a sample missing in
            // either.
            if (rng() % 10 == 0) a[i] = -1;
            if (rng() % 10 == 0) b[i] = -1;
            if (trial >= 2 && rng() % 4 == 0) keep[i] = 0;
          }
          std::vector<std::uint64_t> pa(vorn_engine::plane_words(n)),
              pb(pa.size()), in(pa.size());
          vorn_engine::sample_planes(kind, keep.data(), n, fast, in.data());
          // A null mask stands for no sample left out, so trials 0 and 1 cover the call without a
          // mask although one was built.
          const std::uint64_t* use = trial >= 2 ? in.data() : nullptr;
          const std::vector<unsigned char> ca = encode(kind, a),
                                           cb = encode(kind, b);
          ASSERT_TRUE(vorn_engine::genotype_planes(kind, ca.data(), n, use,
                                                   fast, pa.data()));
          ASSERT_TRUE(vorn_engine::genotype_planes(kind, cb.data(), n, use,
                                                   fast, pb.data()));
          const std::vector<unsigned char> all(n, 1);
          const double want = reference_cor(a, b, trial >= 2 ? keep : all);
          // Short or constant columns have a reference of 0, and EXPECT_NEAR fails on NaN, so
          // planes_cor() must deal with the undefined case itself.
          EXPECT_NEAR(vorn_engine::planes_cor(pa.data(), pb.data(), n, fast),
                      want, 1e-14)
              << "kind " << static_cast<int>(kind) << " fast " << fast
              << " n " << n << " trial " << trial;
        }
      }
    }
  }
}

TEST(EnginePlanes, ByteColumnsWithOtherValuesAreRefused) {
  std::vector<bool> paths = {false};
  if (vorn_engine::planes_fast()) paths.push_back(true);
  for (bool fast : paths) {
    // The casts below turn these into bytes next to the accepted ones: 3 follows the largest
    // count, -1 is 0xff, and 0x81 and 0x82 follow the missing code 0x80.
    for (int bad : {3, 4, 127, -1, -127, 0x81 - 256, 0x82 - 256}) {
      // With 71 samples, 0 and 40 fall in the first word of 64, while 64 and 70 fall in the
      // partial second one, 70 being the last sample.
      for (std::int64_t at : {0, 40, 64, 70}) {
        std::vector<unsigned char> c(71, 1);
        c[at] = static_cast<unsigned char>(bad);
        std::vector<std::uint64_t> p(vorn_engine::plane_words(71));
        EXPECT_FALSE(vorn_engine::genotype_planes(Kind::INT8, c.data(), 71,
                                                  nullptr, fast, p.data()))
            << bad << " at " << at;
      }
    }
    // All four accepted byte values together must pass, so a builder that refused everything would
    // fail here.
    std::vector<unsigned char> c = {0, 1, 2, 0x80, 2};
    std::vector<std::uint64_t> p(vorn_engine::plane_words(5));
    EXPECT_TRUE(vorn_engine::genotype_planes(Kind::INT8, c.data(), 5, nullptr,
                                             fast, p.data()));
  }
}

// |weighted correlation| from sums in long double, two passes.
double reference_weighted(const std::vector<int>& a, const std::vector<int>& b,
                          const std::vector<double>& w) {
  // The first pass finds the weighted means over the samples both columns have; the second sums
  // products of centred values, which loses less to cancellation than raw sums.
  long double sw = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] < 0 || b[i] < 0) continue;
    sw += w[i];
    sa += w[i] * a[i];
    sb += w[i] * b[i];
  }
  // Guards the divisions below when no sample is shared or all shared weights are 0.
  if (!(sw > 0)) return 0;
  const long double ma = sa / sw, mb = sb / sw;
  long double sll = 0, srr = 0, slr = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] < 0 || b[i] < 0) continue;
    sll += w[i] * (a[i] - ma) * (a[i] - ma);
    srr += w[i] * (b[i] - mb) * (b[i] - mb);
    slr += w[i] * (a[i] - ma) * (b[i] - mb);
  }
  // For a column constant over the samples with positive weight, the mean comes out as exactly
  // that value, so its sum is exactly 0 and the result is 0 instead of a quotient of rounding
  // errors.
  if (!(sll > 0) || !(srr > 0)) return 0;
  return static_cast<double>(std::fabs(slr) / std::sqrt(sll * srr));
}

// joint_cor() works on the encoded bytes directly, without planes, and is compared with
// reference_weighted() for lengths just below, at and above multiples of 8.
TEST(EnginePlanes, WeightedCorrelationsFromJointCodes) {
  std::mt19937 rng(25);
  std::uniform_real_distribution<double> unit(0.1, 3);
  for (Kind kind : {Kind::PLINK, Kind::INT8}) {
    for (std::int64_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 64, 65, 333}) {
      for (int trial = 0; trial < 4; ++trial) {
        std::vector<int> a(n), b(n);
        std::vector<double> w(n);
        for (std::int64_t i = 0; i < n; ++i) {
          a[i] = static_cast<int>(rng() % 3);
          // Trial 3 mirrors a, for example 0, 1, 2 against 2, 1, 0. The signed correlation is -1,
          // so the result has to be its absolute value, 1.
          b[i] = trial == 3 ? 2 - a[i] : static_cast<int>(rng() % 3);
          if (rng() % 10 == 0) a[i] = -1;
          if (rng() % 10 == 0) b[i] = -1;
          // About one weight in six is 0; the others are at least 0.1, so no tiny weight makes the
          // tolerance meaningless.
          w[i] = rng() % 6 == 0 ? 0 : unit(rng);
        }
        const std::vector<unsigned char> ca = encode(kind, a),
                                         cb = encode(kind, b);
        // An absolute correlation cannot be -1, so a result that was not written shows up in the
        // comparison.
        double r = -1;
        ASSERT_TRUE(vorn_engine::joint_cor(kind, ca.data(), cb.data(), n,
                                           w.data(), &r));
        EXPECT_NEAR(r, reference_weighted(a, b, w), 1e-13)
            << "kind " << static_cast<int>(kind) << " n " << n << " trial "
            << trial;
      }
    }
  }
  // a byte column with other values is refused, wherever the value is
  for (std::int64_t at : {0, 7, 8, 20}) {
    // 21 samples are two groups of 8 and five over: 0 and 7 are the ends of the first group, 8
    // starts the second, and 20 is the last of the remainder.
    std::vector<unsigned char> c(21, 1), d(21, 2);
    c[at] = 3;
    const std::vector<double> w(21, 1.0);
    double r = -1;
    EXPECT_FALSE(vorn_engine::joint_cor(Kind::INT8, c.data(), d.data(), 21,
                                        w.data(), &r));
    // The same pair swapped, so the bad value is looked for in the second column as well as the
    // first.
    EXPECT_FALSE(vorn_engine::joint_cor(Kind::INT8, d.data(), c.data(), 21,
                                        w.data(), &r));
    // A refused pair leaves the output as it was.
    EXPECT_EQ(r, -1);
  }
}

TEST(EnginePlanes, WeightedCorrelationsFromPlanesAndTables) {
  // every length around a word and its four-sample groups, both builders,
  // weights 0 among others, missing genotypes, and columns equal or
  // mirrored; the same as from the joint codes and as sample by sample
  std::mt19937 rng(26);
  std::uniform_real_distribution<double> unit(0.1, 3);
  std::vector<bool> paths = {false};
  if (vorn_engine::planes_fast()) paths.push_back(true);
  for (Kind kind : {Kind::PLINK, Kind::INT8}) {
    for (bool fast : paths) {
      for (std::int64_t n : {1, 2, 3, 4, 5, 7, 63, 64, 65, 127, 129, 333}) {
        std::vector<double> w(n);
        for (std::int64_t i = 0; i < n; ++i) {
          w[i] = rng() % 6 == 0 ? 0 : unit(rng);
        }
        // The tables depend on the weights and not on the genotypes, so one set serves all five
        // trials. They are built with the same kind and builder choice as the planes they are used
        // with.
        std::vector<double> tables(vorn_engine::weight_table_size(n));
        vorn_engine::weight_tables(kind, w.data(), n, fast, tables.data());
        for (int trial = 0; trial < 5; ++trial) {
          std::vector<int> a(n), b(n);
          for (std::int64_t i = 0; i < n; ++i) {
            // trial 4: all but a few samples 2, where centring matters
            a[i] = trial == 4 ? (rng() % 50 == 0 ? 1 : 2)
                              : static_cast<int>(rng() % 3);
            // Trial 2 makes the columns equal and trial 3 mirrors them, both with an absolute
            // correlation of 1; in the other trials b is independent of a.
            b[i] = trial == 3 ? 2 - a[i]
                   : trial == 2 ? a[i]
                                : static_cast<int>(rng() % 3);
            if (rng() % 10 == 0) a[i] = -1;
            if (rng() % 10 == 0) b[i] = -1;
          }
          const std::vector<unsigned char> ca = encode(kind, a),
                                           cb = encode(kind, b);
          std::vector<std::uint64_t> pa(vorn_engine::plane_words(n)),
              pb(pa.size());
          ASSERT_TRUE(vorn_engine::genotype_planes(kind, ca.data(), n,
                                                   nullptr, fast, pa.data()));
          ASSERT_TRUE(vorn_engine::genotype_planes(kind, cb.data(), n,
                                                   nullptr, fast, pb.data()));
          // One pair takes two column pointers; in general pair k is cols[k] with cols[k + 1].
          const std::uint64_t* cols[2] = {pa.data(), pb.data()};
          double r = -1;
          vorn_engine::planes_weighted_cors(cols, 1, n, tables.data(), fast,
                                            &r);
          double joint = -1;
          ASSERT_TRUE(vorn_engine::joint_cor(kind, ca.data(), cb.data(), n,
                                             w.data(), &joint));
          const std::string at = "kind " +
                                 std::to_string(static_cast<int>(kind)) +
                                 " fast " + std::to_string(fast) + " n " +
                                 std::to_string(n) + " trial " +
                                 std::to_string(trial);
          EXPECT_NEAR(r, reference_weighted(a, b, w), 1e-13) << at;
          // The two routes through the library must agree ten times more closely with each other
          // than either is asked to agree with the reference.
          EXPECT_NEAR(r, joint, 1e-14) << at;
        }
      }
    }
  }
}

TEST(EnginePlanes, WeightedCorrelationsOfSeveralPairsAtOnce) {
  // a chain of columns longer than a stretch of words: each pair as alone,
  // bit for bit, and as sample by sample
  std::mt19937 rng(27);
  std::uniform_real_distribution<double> unit(0.1, 3);
  std::vector<bool> paths = {false};
  if (vorn_engine::planes_fast()) paths.push_back(true);
  for (bool fast : paths) {
    // 333 samples are 5 words and 13 samples over; 64 * 33 + 5 = 2117 are 33 full words and 5
    // over.
    for (std::int64_t n : {333, 64 * 33 + 5}) {
      std::vector<double> w(n);
      for (double& v : w) v = rng() % 6 == 0 ? 0 : unit(rng);
      std::vector<double> tables(vorn_engine::weight_table_size(n));
      vorn_engine::weight_tables(Kind::PLINK, w.data(), n, fast,
                                 tables.data());
      const int count = 10;
      // Ten pairs need eleven columns, since neighbouring pairs share one.
      std::vector<std::vector<int>> g(count + 1, std::vector<int>(n));
      std::vector<std::vector<std::uint64_t>> planes(count + 1);
      std::vector<const std::uint64_t*> cols(count + 1);
      for (int k = 0; k <= count; ++k) {
        for (std::int64_t i = 0; i < n; ++i) {
          g[k][i] = rng() % 12 == 0 ? -1 : static_cast<int>(rng() % 3);
        }
        planes[k].resize(vorn_engine::plane_words(n));
        const std::vector<unsigned char> c = encode(Kind::PLINK, g[k]);
        ASSERT_TRUE(vorn_engine::genotype_planes(Kind::PLINK, c.data(), n,
                                                 nullptr, fast,
                                                 planes[k].data()));
        // The pointer is taken after the column has its final size, and the outer vector does not
        // grow, so it stays valid for the calls below.
        cols[k] = planes[k].data();
      }
      std::vector<double> all(count);
      vorn_engine::planes_weighted_cors(cols.data(), count, n, tables.data(),
                                        fast, all.data());
      for (int k = 0; k < count; ++k) {
        double one = -1;
        vorn_engine::planes_weighted_cors(cols.data() + k, 1, n,
                                          tables.data(), fast, &one);
        // Exact equality on purpose: the result of a pair may not depend on how many pairs are
        // computed in the same call, so the order of its additions has to stay the same.
        EXPECT_EQ(all[k], one) << "n " << n << " pair " << k;
        EXPECT_NEAR(all[k], reference_weighted(g[k], g[k + 1], w), 1e-13)
            << "n " << n << " pair " << k;
      }
    }
  }
}

}  // namespace

// Neighbour correlations of genotype columns (0, 1, 2 or missing: a byte
// per sample, or the 2-bit codes of a .bed). Where every sample that
// counts weighs 1: each column as bit planes, 64 samples a word, and each
// pair's counts from the ANDs of its planes, exact in integers; with other
// weights, the weights of the pair's joint codes from the same ANDs and
// tables of the summed weights of each four samples (or, joint_cor(), from
// the codes sample by sample). Free of R's headers.
#ifndef VORN_ENGINE_PLANES_H
#define VORN_ENGINE_PLANES_H

#include <cstdint>

#include "engine.h"

namespace vorn_engine {

// Words of the planes of a column of n samples: for each 64 samples, the
// planes of x == 1, of x == 2 and of the samples present, in that order.
// The samples of a word are in an order of the builder's own, the same for
// every column built with the same `fast`.
std::int64_t plane_words(std::int64_t n);

// True where the CPU has the instructions of the fast builders (AVX2 and
// POPCNT on x86-64); `fast` must be false elsewhere.
bool planes_fast();

// The planes of one column into out (plane_words(n) words): `bytes` holds
// (n + 3) / 4 bytes of .bed codes (kind PLINK) or n bytes of genotypes,
// -128 missing (INT8). A sample whose bit is clear in the present plane of
// `in` (planes of the samples that count, or null for all) is missing.
// Returns false for an INT8 column holding any other value (out is then
// of no use).
bool genotype_planes(Kind kind, const unsigned char* bytes, std::int64_t n,
                     const std::uint64_t* in, bool fast, std::uint64_t* out);

// The samples that count, keep[i] != 0, as the present plane of planes
// laid out for `kind` (the other planes hold them too).
void sample_planes(Kind kind, const unsigned char* keep, std::int64_t n,
                   bool fast, std::uint64_t* out);

// |correlation| of two columns of n samples over the samples present in
// both, from their planes; 0 where it is undefined (a column constant
// there, or no such samples).
double planes_cor(const std::uint64_t* a, const std::uint64_t* b,
                  std::int64_t n, bool fast);

// |weighted correlation| of two genotype columns (as in genotype_planes())
// of n samples over the samples both have, each weighing w[i] (0 for a
// sample that does not count), from the weights of their 16 joint codes,
// each summed over the samples in their order in four lanes (sample i in
// lane i % 4); 0 where it is undefined. Into *r; false, with *r unset,
// for an INT8 column holding other values than genotypes.
bool joint_cor(Kind kind, const unsigned char* a, const unsigned char* b,
               std::int64_t n, const double* w, double* r);

// Doubles of weight_tables() for n samples: for each word of planes, 16
// tables of 16, one for each four bits of the word.
std::int64_t weight_table_size(std::int64_t n);

// For the planes of `kind` built with `fast`: for each four bits of each
// word, the summed weights w[i] (>= 0; 0 for a sample that does not
// count) of every subset of their samples, added in the order of the bits,
// a sample past n weighing 0. Into out (weight_table_size(n) doubles).
void weight_tables(Kind kind, const double* w, std::int64_t n, bool fast,
                   double* out);

// |weighted correlation| of the pairs of genotype columns cols[k],
// cols[k + 1] (k < count), from their planes (built with in null), over
// the samples both have, each weighing what `tables` (weight_tables())
// gives it, into cor[k]: the weights of the 9 complete joint codes looked
// up four samples at a time and summed in the order of the words, the
// correlation then as joint_cor() takes it; 0 where it is undefined. The
// bits of a pair's correlation do not depend on the other pairs.
void planes_weighted_cors(const std::uint64_t* const* cols, int count,
                          std::int64_t n, const double* tables, bool fast,
                          double* cor);

}  // namespace vorn_engine

#endif

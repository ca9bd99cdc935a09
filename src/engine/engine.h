// The data engine: reduces a samples x markers source to the per-marker
// sums that the fit needs, in one pass per chunk of markers, on several
// threads. Nothing here includes R's headers; registration.cpp is the only
// file that does, and it includes this header so that the compiler checks
// its calls against these declarations.
#ifndef VORN_ENGINE_H
#define VORN_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn_engine {

// How the cells of a source are stored. Missing cells: NaN for DOUBLE and
// FLOAT (and bigmemory's FLT_MIN for FLOAT), INT_MIN for INT32 (R's
// integers and logicals), -128 for INT8, -32768 for INT16, code 01 for
// PLINK; UINT8 has none. SPARSE is a compressed-column matrix whose
// unlisted cells are 0 and whose listed NaN are missing.
enum class Kind { DOUBLE, FLOAT, INT32, INT16, INT8, UINT8, SPARSE, PLINK };

struct Source {
  Kind kind = Kind::DOUBLE;
  std::int64_t nrow = 0;  // samples
  std::int64_t ncol = 0;  // markers
  // In memory: column j starts at data + j * nrow * element size (DOUBLE,
  // INT32; other kinds only in files).
  const void* data = nullptr;
  // SPARSE: column j holds rows i[p[j]] .. i[p[j+1]-1], values x (double),
  // xi (int, R logicals) or none of both (a pattern matrix: all 1).
  const int* sp_i = nullptr;
  const int* sp_p = nullptr;
  const double* sp_x = nullptr;
  const int* sp_xi = nullptr;
  // In a file: column j's bytes start at offset + j * column_bytes; the file
  // must be exactly offset + ncol * column_bytes long. PLINK files also
  // start with the three bytes 6c 1b 01.
  std::string path;
  std::int64_t offset = 0;
  // The bytes of such a file already in memory (image_size of them), read
  // and checked as the file would be; `path` then only names it in
  // messages.
  const unsigned char* image = nullptr;
  std::int64_t image_size = 0;
};

// True for a source laid out as a file: on disk (path) or as an image.
inline bool file_layout(const Source& s) {
  return s.image != nullptr || !s.path.empty();
}

// What every marker shares: the samples' weights, responses and folds.
// Weights and responses are either one per sample or one per cell (a
// samples x markers matrix for the same markers as the source, column j at
// j * nrow); a cell whose weight or response is NaN is missing.
struct Samples {
  const double* w = nullptr;  // nullptr: every weight 1
  bool w_cells = false;
  const double* y = nullptr;
  bool y_cells = false;
  const int* fold = nullptr;  // 0-based, one per sample; nullptr: one group
  int K = 1;
};

// Sums of the markers first .. last - 1 (0-based, of the whole source).
// For m = last - first markers the outputs are laid out as R arrays with
// ld rows (ld >= m; 0 means m), marker first + r in row r:
//   n       ld x K       samples present per fold
//   sums    ld x 6 x K   sw, sx, sy, sxx, sxy, syy per fold, about center
//   center  ld x 2       each marker's weighted means of x and y over its
//                        present samples (0 where it has no weight)
// and, when cor is not null, the absolute weighted correlation of each pair
// (j - 1, j) for j in cor_first .. last - 1 (cor_first >= 1), written to
// cor[j - cor_first]. With folds (K > 1) and total not null, also the
// totals over the folds of each marker, laid out the same way:
//   total_n ld        the counts
//   total   ld x 6    the sums
// each summed over k = 0 .. K - 1 in long double and rounded once, as R's
// rowSums() forms them. Each marker's sums are taken in a fixed order, so
// the results do not depend on `threads`. Returns false with `error` set
// when a file cannot be read as described or a cell is infinite (then
// bad_row and bad_col give the 0-based cell). When range is not null, the
// smallest and largest x of each marker over the samples of each fold that
// are present with a positive weight are written too:
//   range   ld x 2 x K   min, max per fold (+Inf, -Inf where there are none)
// so that a fit can tell from the data whether a marker is constant on any
// union of folds. `aside` is work for the calling thread while the others
// sum (see run_threads()).
struct Aside;
bool chunk_sums(const Source& source, const Samples& samples,
                std::int64_t first, std::int64_t last, std::int64_t cor_first,
                int threads, double* n, double* sums, double* center,
                double* cor, std::string* error, std::int64_t* bad_row,
                std::int64_t* bad_col, std::int64_t ld = 0,
                double* total_n = nullptr, double* total = nullptr,
                double* range = nullptr, Aside* aside = nullptr);

// Checks a PLINK .bed file: its magic bytes, SNP-major mode and its length
// for nrow samples and ncol markers. Returns false with `error` set.
bool check_bed(const std::string& path, std::int64_t nrow, std::int64_t ncol,
               std::string* error);

// The checks that chunk_sums() makes of a file before it reads any of it,
// on a header already read: `head` holds the file's first `head_len` bytes
// and `size` is its length. Exposed for the fuzz harness.
bool check_file_header(const Source& source, const unsigned char* head,
                       std::size_t head_len, std::int64_t size,
                       std::string* error);

// The samples 0 .. n - 1 grouped by fold (0-based, K folds; nullptr: one
// group), in their order within each: fold k is (*order)[(*start)[k] ..
// (*start)[k + 1]).
void fold_order(const int* fold, std::int64_t n, int K,
                std::vector<std::int64_t>* start, std::vector<int>* order);

// One PLINK column: the 2-bit codes of `nrow` samples in `bytes` decoded
// to the count of the first allele (2, 1, 0) or -1 where missing.
void decode_bed_column(const unsigned char* bytes, std::int64_t nrow,
                       signed char* out);

}  // namespace vorn_engine

#endif

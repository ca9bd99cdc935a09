// A reader of PLINK's text tables (.bim, .fam): whitespace-separated
// fields, a fixed number per line. The file is read whole and split in one
// pass that hands each kept field to a visitor, so that the registration
// layer writes R's vectors directly, without a table of offsets between.
#ifndef VORN_ENGINE_TEXT_H
#define VORN_ENGINE_TEXT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn_engine {

// Called for field `slot` (its place in `keep`) of the row-th line with
// fields (0-based), len bytes at s; `ctx` is the caller's.
typedef void (*FieldVisitor)(void* ctx, std::int64_t row, int slot,
                             const char* s, std::int32_t len);

// The whole file at `path` into `bytes`; false with `error` set.
bool read_file(const std::string& path, std::string* bytes,
               std::string* error);

// An upper bound on the number of lines of `bytes` with fields.
std::int64_t count_lines(const std::string& bytes);

// Splits `bytes` into lines of exactly `ncol` fields separated by spaces,
// tabs or "\r" (empty lines are skipped) and visits fields
// keep[0 .. nkeep - 1] (0-based) of each line. Returns the number of lines
// with fields, or -1 with `error` set and *bad_line the 1-based line
// where a line has another number of fields.
std::int64_t split_fields(std::string* bytes, int ncol, const int* keep,
                          int nkeep, FieldVisitor visit, void* ctx,
                          std::string* error, std::int64_t* bad_line);

// A field of a table: len bytes at offset `at` of the file.
struct Span {
  std::int64_t at;
  std::int32_t len;
};

// How parse_table() keeps a field: as a number (NaN where it is not one,
// see field_number()), as a code into the piece's distinct values (for
// columns whose values repeat), or as its span with a hash of its bytes.
enum class FieldAs { NUMBER, CODE, SPAN };

// One piece of a table (a run of whole lines) parsed by one thread: per
// kept field its numbers, codes (with the distinct values they index) or
// spans and hashes, and whether a span field is ever ".".
struct TablePiece {
  std::int64_t rows = 0;
  std::int64_t lines = 0;  // lines of the piece, those without fields too
  std::int64_t bad_line = 0;  // 1-based within the piece, 0 for none
  int bad_fields = 0;
  struct Field {
    std::vector<double> number;
    std::vector<std::uint32_t> code;
    std::vector<Span> distinct;
    std::vector<Span> span;
    std::vector<std::uint64_t> hash;
    bool dot = false;
  };
  std::vector<Field> fields;
};

// A file's bytes, with room for one more after them.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// The whole file at `path` into `bytes`, read in pieces on up to
// `threads` threads; false with `error` set. Also false, with `error`
// "it holds a NUL byte", for a file that holds one.
bool read_text_file(const std::string& path, int threads, FileBytes* bytes,
                    std::string* error);

// Splits `bytes` as split_fields() does, in pieces of whole lines parsed on
// up to `threads` threads, each field keep[k] kept as as[k] says. Returns
// the number of lines with fields, or -1 with `error` and *bad_line set as
// split_fields() sets them. The pieces hold the rows in file order.
std::int64_t parse_table(FileBytes* bytes, int ncol, const int* keep,
                         const FieldAs* as, int nkeep, int threads,
                         std::vector<TablePiece>* pieces, std::string* error,
                         std::int64_t* bad_line);

// Whether the span field `k` of the pieces holds a value twice, found on
// up to `threads` threads (two equal hashes count as a repeat).
bool spans_repeat(const std::vector<TablePiece>& pieces, int k, int threads);

// The field as a number, as R's as.numeric() reads a plain decimal (or
// its exponent form); false where it is not one.
bool field_number(const char* s, std::int32_t len, double* value);

}  // namespace vorn_engine

#endif

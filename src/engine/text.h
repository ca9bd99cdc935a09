// A reader of PLINK's text tables (.bim, .fam): whitespace-separated
// fields, a fixed number per line. The file is read whole and split in one
// pass that hands each kept field to a visitor, so that the registration
// layer writes R's vectors directly, without a table of offsets between.
#ifndef VORN_ENGINE_TEXT_H
#define VORN_ENGINE_TEXT_H

#include <cstdint>
#include <string>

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

// The field as a number, as R's as.numeric() reads a plain decimal (or
// its exponent form); false where it is not one.
bool field_number(const char* s, std::int32_t len, double* value);

}  // namespace vorn_engine

#endif

// A reader of PLINK's text tables (.bim, .fam): whitespace-separated
// fields, a fixed number per line. The file is read whole and split in one
// pass; the fields are left in place as offsets into its bytes, for the
// registration layer to turn into R's strings.
#ifndef VORN_ENGINE_TEXT_H
#define VORN_ENGINE_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_engine {

struct TextTable {
  std::string bytes;  // the file
  std::int64_t lines = 0;
  // field k of `keep` on line i: bytes[start[i * nkeep + k]], len[...]
  std::vector<std::int64_t> start;
  std::vector<std::int32_t> len;
};

// Reads `path` as lines of exactly `ncol` fields separated by spaces or
// tabs (a final "\r" of a line is not part of its last field; empty lines
// are skipped), keeping fields keep[0 .. nkeep - 1] (0-based). Returns
// false with `error` set, and *bad_line the 1-based line, for a line with
// another number of fields or a file that cannot be read.
bool read_fields(const std::string& path, int ncol, const int* keep,
                 int nkeep, TextTable* out, std::string* error,
                 std::int64_t* bad_line);

// The field as a number, as R's as.numeric() reads a plain decimal (or
// its exponent form); false where it is not one.
bool field_number(const char* s, std::int32_t len, double* value);

}  // namespace vorn_engine

#endif

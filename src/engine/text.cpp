#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn_engine {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The whole file into `bytes`.
bool slurp(const std::string& path, std::string* bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    bytes->append(buffer, got);
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) *error = "cannot read " + path;
  return !failed;
}

}  // namespace

bool read_fields(const std::string& path, int ncol, const int* keep,
                 int nkeep, TextTable* out, std::string* error,
                 std::int64_t* bad_line) {
  *bad_line = 0;
  if (!slurp(path, &out->bytes, error)) return false;
  const char* b = out->bytes.data();
  const std::int64_t size = static_cast<std::int64_t>(out->bytes.size());
  // which kept slot each field goes to, -1 for none
  std::vector<int> slot(static_cast<std::size_t>(ncol), -1);
  for (int k = 0; k < nkeep; ++k) slot[keep[k]] = k;
  std::int64_t lines_guess = 1;
  for (std::int64_t i = 0; i < size; ++i) lines_guess += b[i] == '\n';
  out->start.reserve(static_cast<std::size_t>(lines_guess) * nkeep);
  out->len.reserve(static_cast<std::size_t>(lines_guess) * nkeep);
  std::int64_t line = 0, at = 0;
  while (at < size) {
    ++line;
    std::int64_t end = at;
    while (end < size && b[end] != '\n') ++end;
    std::int64_t stop = end;
    if (stop > at && b[stop - 1] == '\r') --stop;
    int fields = 0;
    std::int64_t i = at;
    const std::size_t row = static_cast<std::size_t>(out->lines) * nkeep;
    out->start.resize(row + nkeep);
    out->len.resize(row + nkeep);
    while (true) {
      while (i < stop && blank(b[i])) ++i;
      if (i >= stop) break;
      const std::int64_t s = i;
      while (i < stop && !blank(b[i])) ++i;
      if (fields < ncol && slot[fields] >= 0) {
        out->start[row + slot[fields]] = s;
        out->len[row + slot[fields]] = static_cast<std::int32_t>(i - s);
      }
      ++fields;
    }
    if (fields == 0) {
      out->start.resize(row);
      out->len.resize(row);
      at = end + 1;
      continue;
    }
    if (fields != ncol) {
      *bad_line = line;
      *error = "line " + std::to_string(line) + " has " +
               std::to_string(fields) + " fields, not " +
               std::to_string(ncol);
      return false;
    }
    ++out->lines;
    at = end + 1;
  }
  return true;
}

bool field_number(const char* s, std::int32_t len, double* value) {
  char buf[64];
  if (len <= 0 || len >= static_cast<std::int32_t>(sizeof buf)) return false;
  std::memcpy(buf, s, static_cast<std::size_t>(len));
  buf[len] = '\0';
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(buf, &end);
  if (end != buf + len) return false;
  // hexadecimal, infinities and NaN are not positions
  for (std::int32_t k = 0; k < len; ++k) {
    const char c = buf[k];
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return false;
    }
  }
  *value = v;
  return true;
}

}  // namespace vorn_engine

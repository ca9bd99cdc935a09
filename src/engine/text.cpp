#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorn_engine {

bool read_file(const std::string& path, std::string* bytes,
               std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::rewind(f);
  std::size_t got = 0;
  if (size > 0) {
    // room for the sentinel split_fields() appends
    bytes->reserve(static_cast<std::size_t>(size) + 1);
    bytes->resize(static_cast<std::size_t>(size));
    got = std::fread(&(*bytes)[0], 1, bytes->size(), f);
    bytes->resize(got);
  }
  // whatever the size said, read on to the end
  char buffer[1 << 16];
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    bytes->append(buffer, got);
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) *error = "cannot read " + path;
  return !failed;
}

std::int64_t count_lines(const std::string& bytes) {
  // a last line without its newline counts too
  std::int64_t lines = !bytes.empty() && bytes.back() != '\n' ? 1 : 0;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while ((p = static_cast<const char*>(
              std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
         nullptr) {
    ++lines;
    ++p;
  }
  return lines;
}

std::int64_t split_fields(std::string* bytes, int ncol, const int* keep,
                          int nkeep, FieldVisitor visit, void* ctx,
                          std::string* error, std::int64_t* bad_line) {
  *bad_line = 0;
  const std::size_t size = bytes->size();
  // which kept slot each field goes to, -1 for none
  std::vector<int> slot(static_cast<std::size_t>(ncol), -1);
  for (int k = 0; k < nkeep; ++k) slot[keep[k]] = k;
  // a final newline as sentinel: every scan below stops at one
  bytes->push_back('\n');
  const char* const b = bytes->data();
  const char* const end_of_file = b + size;
  // 0 inside a field, 1 between fields, 2 at the end of a line; "\r" is
  // a blank, so that a "\r\n" line ends as a "\n" one
  unsigned char kind[256] = {0};
  kind[static_cast<unsigned char>(' ')] = 1;
  kind[static_cast<unsigned char>('\t')] = 1;
  kind[static_cast<unsigned char>('\r')] = 1;
  kind[static_cast<unsigned char>('\n')] = 2;
  std::int64_t line = 0, rows = 0;
  const char* q = b;
  while (q < end_of_file) {
    ++line;
    int fields = 0;
    while (true) {
      while (kind[static_cast<unsigned char>(*q)] == 1) ++q;
      if (*q == '\n') break;
      const char* f = q;
      while (kind[static_cast<unsigned char>(*q)] == 0) ++q;
      if (fields < ncol && slot[fields] >= 0) {
        visit(ctx, rows, slot[fields], f, static_cast<std::int32_t>(q - f));
      }
      ++fields;
    }
    ++q;
    if (fields == 0) continue;
    if (fields != ncol) {
      *bad_line = line;
      *error = "line " + std::to_string(line) + " has " +
               std::to_string(fields) + " fields, not " +
               std::to_string(ncol);
      return -1;
    }
    ++rows;
  }
  return rows;
}

bool field_number(const char* s, std::int32_t len, double* value) {
  if (len <= 0) return false;
  // plain whole numbers, as positions are, without strtod()
  if (len <= 15) {
    std::int32_t k = 0;
    const bool minus = s[0] == '-';
    if (minus || s[0] == '+') k = 1;
    if (k < len) {
      std::int64_t v = 0;
      std::int32_t q = k;
      while (q < len && s[q] >= '0' && s[q] <= '9') v = 10 * v + (s[q++] - '0');
      if (q == len) {
        *value = static_cast<double>(minus ? -v : v);
        return true;
      }
    }
  }
  // anything else but decimals and exponents (hexadecimal, infinities,
  // NaN) is not a position
  for (std::int32_t k = 0; k < len; ++k) {
    const char c = s[k];
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return false;
    }
  }
  char buf[64];
  if (len >= static_cast<std::int32_t>(sizeof buf)) return false;
  std::memcpy(buf, s, static_cast<std::size_t>(len));
  buf[len] = '\0';
  char* end = nullptr;
  const double v = std::strtod(buf, &end);
  if (end != buf + len) return false;
  *value = v;
  return true;
}

}  // namespace vorn_engine

// What the reductions need of the readers; internal to the engine.
#ifndef VORN_ENGINE_SOURCES_H
#define VORN_ENGINE_SOURCES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"
#include "file_io.h"

namespace vorn_engine {

// Bytes of one column of a source kept in a file (0 for SPARSE).
std::int64_t column_bytes(const Source& s);

// A file source opened for reading once its header and length have been
// checked; closed when it goes out of scope. An image needs no opening:
// it is checked the same way.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool open(const Source& source, std::string* error);
  const ReadOnlyFile& file() const { return file_; }

 private:
  ReadOnlyFile file_;
};

// Columns lo .. hi - 1 of a file source as one thread reads them: copied
// with ReadOnlyFile::read_at() into the thread's own buffer, or pointed at in an image.
// The process maps none of the file (so it does not keep the file's pages
// as the pass moves on), and threads do not wait for each other's page
// faults.
class Window {
 public:
  // Loads the columns from `from` on, `want` of them but not past `end`
  // and at most about `max_bytes` (but two where `want` has them: a
  // marker and its neighbour). False with `error` set when the file no
  // longer holds them.
  bool load(const Source& source, const File& file, std::int64_t from,
            std::int64_t want, std::int64_t end, std::size_t max_bytes,
            std::string* error);
  bool holds(std::int64_t lo, std::int64_t hi) const {
    return lo >= lo_ && hi <= hi_;
  }
  // The first byte of column j, lo <= j < hi.
  const unsigned char* column(std::int64_t j) const {
    return base_ + (j - lo_) * cb_;
  }

 private:
  std::vector<unsigned char> buf_;
  const unsigned char* base_ = nullptr;
  std::int64_t lo_ = 0;
  std::int64_t hi_ = 0;
  std::int64_t cb_ = 0;
};

// The bytes of column j, in memory or in the window.
const unsigned char* column_pointer(const Source& s, const Window* win,
                                    std::int64_t j);

// Column j as doubles, NaN where missing; `codes` (nrow bytes) is scratch
// for PLINK. Returns the first row holding an infinite value, or -1.
std::int64_t read_column(const Source& s, const Window* win, std::int64_t j,
                         double* x, signed char* codes);

}  // namespace vorn_engine

#endif

// What the reductions need of the readers; internal to the engine.
#ifndef VORN_ENGINE_SOURCES_H
#define VORN_ENGINE_SOURCES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine.h"

namespace vorn_engine {

// Bytes of one column of a source kept in a file (0 for SPARSE).
std::int64_t column_bytes(const Source& s);

// A read-only mapping of columns lo .. hi - 1 of a file source, made after
// the file's header and length have been checked; unmapped when it goes
// out of scope, so that the pages of one chunk do not stay with the
// process. A file image is checked the same way and read in place.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  bool open(const Source& source, std::int64_t lo, std::int64_t hi,
            std::string* error);
  // The first byte of column j, lo <= j < hi.
  const unsigned char* column(std::int64_t j) const {
    return base_ + (j - lo_) * cb_;
  }

 private:
  int fd_ = -1;
  void* addr_ = nullptr;
  std::size_t len_ = 0;
  const unsigned char* base_ = nullptr;
  std::int64_t lo_ = 0;
  std::int64_t cb_ = 0;
};

// The bytes of column j, in memory or in the mapping.
const unsigned char* column_pointer(const Source& s, const Mapping* map,
                                    std::int64_t j);

// Column j as doubles, NaN where missing; `codes` (nrow bytes) is scratch
// for PLINK. Returns the first row holding an infinite value, or -1.
std::int64_t read_column(const Source& s, const Mapping* map, std::int64_t j,
                         double* x, signed char* codes);

}  // namespace vorn_engine

#endif

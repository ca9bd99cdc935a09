// Readers: where each kind of source keeps a column, the checks of a file
// before any of it is read, and the reading of a thread's columns.
#include "engine.h"
#include "sources.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace vorn_engine {

namespace {

const unsigned char bed_magic[3] = {0x6c, 0x1b, 0x01};

std::string size_text(std::int64_t v) { return std::to_string(v); }

}  // namespace

// A .bed column packs four samples to a byte and starts on a new one, hence the rounding up: 5
// samples take 2 bytes.
std::int64_t column_bytes(const Source& s) {
  switch (s.kind) {
    case Kind::DOUBLE: return s.nrow * 8;
    case Kind::FLOAT:
    case Kind::INT32: return s.nrow * 4;
    case Kind::INT16: return s.nrow * 2;
    case Kind::INT8:
    case Kind::UINT8: return s.nrow;
    case Kind::PLINK: return (s.nrow + 3) / 4;
    case Kind::SPARSE: return 0;
  }
  return 0;
}

// The checks run in a fixed order: dimensions first, so that the expected size further down cannot
// overflow, then the .bed bytes, then the length. The first failure sets `error` and ends the
// check.
bool check_file_header(const Source& source, const unsigned char* head,
                       std::size_t head_len, std::int64_t size,
                       std::string* error) {
  const std::int64_t cb = column_bytes(source);
  // Dimensions that no file could hold are refused before they overflow.
  if (source.nrow < 0 || source.ncol < 0 || source.offset < 0 ||
      (source.ncol > 0 &&
       cb > (std::numeric_limits<std::int64_t>::max() - source.offset) /
                source.ncol)) {
    *error = "the file " + source.path + " cannot hold " +
             size_text(source.nrow) + " x " + size_text(source.ncol) +
             " values";
    return false;
  }
  if (source.kind == Kind::PLINK) {
    if (size < 3 || head_len < 3 || head[0] != bed_magic[0] ||
        head[1] != bed_magic[1]) {
      *error = "the file " + source.path +
               " is not a PLINK .bed file (its first bytes are not 6c 1b)";
      return false;
    }
    // Tested ahead of the unknown-mode check so that this known but unsupported layout gets its
    // own message.
    if (head[2] == 0x00) {
      *error = "the file " + source.path +
               " is in individual-major mode; only SNP-major .bed files "
               "(PLINK 1.9 and later write them) can be read";
      return false;
    }
    if (head[2] != bed_magic[2]) {
      *error = "the file " + source.path +
               " has an unknown .bed mode byte (neither 00 nor 01)";
      return false;
    }
  }
  // The length must match exactly, so a longer file is refused as well as a shorter one. A .bed of
  // 5 samples and 10 markers with offset 3 needs 3 + 10 * 2 = 23 bytes.
  const std::int64_t expected = source.offset + source.ncol * cb;
  if (size != expected) {
    *error = "the file " + source.path + " is " + size_text(size) +
             " bytes long, but " + size_text(source.nrow) + " samples x " +
             size_text(source.ncol) + " markers need " +
             size_text(expected) + " bytes";
    return false;
  }
  return true;
}

// Runs the same checks as a real pass by opening the file through File; the local File closes it
// again on return, so nothing stays open.
bool check_bed(const std::string& path, std::int64_t nrow, std::int64_t ncol,
               std::string* error) {
  Source s;
  s.kind = Kind::PLINK;
  s.nrow = nrow;
  s.ncol = ncol;
  s.path = path;
  // The columns start after the three header bytes.
  s.offset = 3;
  File f;
  return f.open(s, error);
}

// Samples sit in a byte from the lowest bits up: 0xE4 holds the codes 00, 01, 10, 11 in sample
// order and decodes to 2, -1, 1, 0.
void decode_bed_column(const unsigned char* bytes, std::int64_t nrow,
                       signed char* out) {
  // 00: two copies of the first allele, 01: missing, 10: one, 11: none
  static const signed char value[4] = {2, -1, 1, 0};
  const std::int64_t full = nrow / 4;
  for (std::int64_t b = 0; b < full; ++b) {
    const unsigned v = bytes[b];
    out[4 * b] = value[v & 3u];
    out[4 * b + 1] = value[(v >> 2) & 3u];
    out[4 * b + 2] = value[(v >> 4) & 3u];
    out[4 * b + 3] = value[(v >> 6) & 3u];
  }
  // The last byte may be partly padding. With nrow = 6, samples 4 and 5 come from the low four
  // bits of byte 1, and the rest must not be written since `out` holds only nrow entries.
  for (std::int64_t i = 4 * full; i < nrow; ++i) {
    out[i] = value[(bytes[i / 4] >> (2 * (i % 4))) & 3u];
  }
}

// An image is checked in place and file_ stays unopened; Window::load() likewise never reads
// through the File for an image.
bool File::open(const Source& source, std::string* error) {
  if (source.image != nullptr) {
    return check_file_header(source, source.image,
                             static_cast<std::size_t>(source.image_size),
                             source.image_size, error);
  }
  std::string reason;
  if (!file_.open(source.path, &reason)) {
    *error = "the file " + source.path + " cannot be opened (" + reason +
             ")";
    return false;
  }
  bool regular = false;
  std::int64_t size = 0;
  if (!file_.describe(&regular, &size, &reason) || !regular) {
    *error = "the file " + source.path + " is not a regular file";
    return false;
  }
  unsigned char head[3] = {0, 0, 0};
  std::size_t got = 0;
  if (source.kind == Kind::PLINK) {
    const std::int64_t r = file_.read_at(head, sizeof head, 0, &reason);
    // A failed read counts as no bytes, which the header check then refuses.
    got = r > 0 ? static_cast<std::size_t>(r) : 0;
  }
  if (!check_file_header(source, head, got, size, error)) return false;
  file_.advise_sequential();
  return true;
}

bool Window::load(const Source& source, const File& file, std::int64_t from,
                  std::int64_t want, std::int64_t end, std::size_t max_bytes,
                  std::string* error) {
  const std::int64_t cb = column_bytes(source);
  // At least two columns fit whatever max_bytes says, so that a marker and its neighbour can share
  // a window. With 1 MiB and columns of 800000 bytes the division gives 1, raised to 2.
  const std::int64_t fit = std::max<std::int64_t>(
      2, cb > 0 ? static_cast<std::int64_t>(max_bytes) / cb : want);
  const std::int64_t count =
      std::max<std::int64_t>(1, std::min({want, fit, end - from}));
  lo_ = from;
  hi_ = from + count;
  cb_ = cb;
  if (source.image != nullptr) {
    // No copy is made here, so the image must outlive the use of this window.
    base_ = source.image + source.offset + from * cb;
    return true;
  }
  const std::size_t len = static_cast<std::size_t>(count * cb);
  // Resizing may move the buffer: pointers taken from column() before this load must not be used
  // after it.
  buf_.resize(len);
  std::size_t done = 0;
  // One read may return fewer bytes than asked for, so the loop goes on from `done` until the
  // whole range is in.
  while (done < len) {
    std::string reason;
    const std::int64_t r = file.file().read_at(
        buf_.data() + done, len - done,
        source.offset + from * cb + static_cast<std::int64_t>(done),
        &reason);
    if (r <= 0) {
      // The range was set before reading; emptying it makes holds() refuse every non-empty range
      // after a failure, so that a half-filled buffer is not taken for loaded columns.
      lo_ = hi_ = 0;
      *error = "the file " + source.path + " could not be read" +
               (r < 0 ? " (" + reason + ")"
                      : std::string(": it is shorter than when it was "
                                    "checked"));
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  base_ = buf_.data();
  return true;
}

// Without a window the columns lie one after another from s.data. With one, column j must already
// be loaded: nothing here checks it.
const unsigned char* column_pointer(const Source& s, const Window* win,
                                    std::int64_t j) {
  if (win != nullptr) return win->column(j);
  return static_cast<const unsigned char*>(s.data) + j * column_bytes(s);
}

// n values of type T stored unaligned from `col`, as doubles into x, NaN
// where a value equals the type's missing-value code `na_code`.
template <typename T>
void widen_column(const unsigned char* col, std::int64_t n, T na_code,
                  double* x) {
  for (std::int64_t i = 0; i < n; ++i) {
    T v;
    // Copied rather than dereferenced, because a column in a file may start at an address not
    // aligned for T.
    std::memcpy(&v, col + sizeof(T) * i, sizeof v);
    x[i] = v == na_code ? std::numeric_limits<double>::quiet_NaN()
                        : static_cast<double>(v);
  }
}

// Missing cells become NaN in x, whatever the storage. The infinity scan at the end covers all
// kinds alike, and x is filled completely even when a bad row is reported.
std::int64_t read_column(const Source& s, const Window* win, std::int64_t j,
                         double* x, signed char* codes) {
  const std::int64_t n = s.nrow;
  const double na = std::numeric_limits<double>::quiet_NaN();
  std::int64_t bad = -1;
  if (s.kind == Kind::SPARSE) {
    for (std::int64_t i = 0; i < n; ++i) x[i] = 0.0;
    // Only listed cells are visited, the others keep the zero set above. Without a value array
    // each listed cell counts as 1.
    for (int k = s.sp_p[j]; k < s.sp_p[j + 1]; ++k) {
      double v = 1.0;
      if (s.sp_x != nullptr) {
        v = s.sp_x[k];
      } else if (s.sp_xi != nullptr) {
        v = s.sp_xi[k] == INT_MIN ? na : static_cast<double>(s.sp_xi[k]);
      }
      x[s.sp_i[k]] = v;
    }
  } else {
    const unsigned char* col = column_pointer(s, win, j);
    switch (s.kind) {
      case Kind::DOUBLE: {
        // Doubles need no missing code: a NaN in the column is carried over as it is.
        std::memcpy(x, col, static_cast<std::size_t>(n) * sizeof(double));
        break;
      }
      case Kind::FLOAT:
        widen_column<float>(col, n, FLT_MIN, x);
        break;
      case Kind::INT32:
        widen_column<std::int32_t>(col, n, INT_MIN, x);
        break;
      case Kind::INT16:
        widen_column<std::int16_t>(col, n, SHRT_MIN, x);
        break;
      case Kind::INT8: {
        const signed char* c = reinterpret_cast<const signed char*>(col);
        for (std::int64_t i = 0; i < n; ++i) {
          x[i] = c[i] == -128 ? na : static_cast<double>(c[i]);
        }
        break;
      }
      case Kind::UINT8: {
        // Unsigned bytes have no missing code here; all of 0 to 255 are values.
        for (std::int64_t i = 0; i < n; ++i) x[i] = col[i];
        break;
      }
      case Kind::PLINK: {
        decode_bed_column(col, n, codes);
        for (std::int64_t i = 0; i < n; ++i) {
          x[i] = codes[i] < 0 ? na : static_cast<double>(codes[i]);
        }
        break;
      }
      case Kind::SPARSE: break;
    }
  }
  for (std::int64_t i = 0; i < n; ++i) {
    // NaN is not infinite, so missing cells pass; only +Inf or -Inf stops the scan.
    if (std::isinf(x[i])) {
      bad = i;
      break;
    }
  }
  return bad;
}

}  // namespace vorn_engine

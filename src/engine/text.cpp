/*
 * Turns files of whitespace-separated fields into rows, by two routes that accept the same lines.
 * One loads a file into a string and walks it once, handing each kept field to a callback. The
 * other reads and parses in pieces on several threads, which draw piece numbers from an atomic
 * counter and write only to their own piece. Both put a newline just past the last byte, so the
 * inner scans need no bounds check; the buffer must have room for it. Spans and distinct values
 * are offsets into the file's bytes, so those bytes must outlive the parsed pieces wherever the
 * text itself is wanted.
 */
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "file_io.h"
#include "threads.h"

namespace vorn_engine {

namespace {

// Mixes eight bytes per round, then a zero-padded tail: 12 bytes take one full round and one tail
// of 4. The length goes into the seed, so that values differing only in the padding start from
// different states. Words are read in the machine's byte order, so the hashes are for use within
// one run, not for storing.
std::uint64_t hash_bytes(const char* s, std::int32_t len) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(len);
  std::int32_t q = 0;
  for (; q + 8 <= len; q += 8) {
    std::uint64_t v;
    std::memcpy(&v, s + q, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (q < len) {
    std::uint64_t v = 0;
    // Copies only the bytes left, since a full 8-byte read would run past the field.
    std::memcpy(&v, s + q, static_cast<std::size_t>(len - q));
    h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 31);
}

// The distinct values of a field within one piece, each given a code in
// the order first seen.
class Interner {
 public:
  // The table's size stays a power of two, so that `& mask` can stand for a remainder. A slot
  // holds code + 1, which leaves 0 to mean empty.
  explicit Interner(std::vector<Span>* values) : values_(values) {
    slot_.assign(64, 0);
  }
  // Probes linearly from the hash until it meets the value or an empty slot; a new value gets the
  // next index of values_ as its code. `base` must be the same on every call, as the stored spans
  // are offsets from it.
  std::uint32_t code(const char* base, const char* s, std::int32_t len) {
    // A run of equal values skips the hash. The initial last_len_ of -1 matches no length, so
    // memcmp() never gets the null last_.
    if (len == last_len_ && std::memcmp(s, last_, len) == 0) return last_code_;
    std::size_t mask = slot_.size() - 1;
    std::size_t at = hash_bytes(s, len) & mask;
    while (slot_[at] != 0) {
      const Span& v = (*values_)[slot_[at] - 1];
      if (v.len == len && std::memcmp(base + v.at, s, len) == 0) break;
      at = (at + 1) & mask;
    }
    std::uint32_t c;
    if (slot_[at] != 0) {
      c = slot_[at] - 1;
    } else {
      c = static_cast<std::uint32_t>(values_->size());
      values_->push_back(Span{s - base, len});
      slot_[at] = c + 1;
      // Keeps the table at most half full, so that every probe finds an empty slot: the 33rd value
      // makes 66 > 64 and doubles it to 128. The code c stays valid, being an index into values_
      // and not a slot.
      if (2 * values_->size() > slot_.size()) grow(base);
    }
    last_ = s;
    last_len_ = len;
    last_code_ = c;
    return c;
  }

 private:
  // Refills the table from values_, whose entries are distinct, so a free slot is enough and no
  // bytes are compared.
  void grow(const char* base) {
    slot_.assign(2 * slot_.size(), 0);
    const std::size_t mask = slot_.size() - 1;
    for (std::size_t c = 0; c < values_->size(); ++c) {
      const Span& v = (*values_)[c];
      std::size_t at = hash_bytes(base + v.at, v.len) & mask;
      while (slot_[at] != 0) at = (at + 1) & mask;
      slot_[at] = static_cast<std::uint32_t>(c + 1);
    }
  }
  // Not owned: it must neither move nor go while the interner is in use.
  std::vector<Span>* values_;
  std::vector<std::uint32_t> slot_;
  // The last value seen, as a pointer into the caller's bytes and not a copy.
  const char* last_ = nullptr;
  std::int32_t last_len_ = -1;
  std::uint32_t last_code_ = 0;
};

// Lines [from, to) of b, which end with a newline at or before `to`.
void parse_piece(const char* b, const char* from, const char* to, int ncol,
                 const std::vector<int>& slot, const FieldAs* as, int nkeep,
                 TablePiece* out) {
  // The same classes as in split_fields(). The casts to unsigned char keep bytes above 127 from
  // becoming negative indices.
  unsigned char kind[256] = {0};
  kind[static_cast<unsigned char>(' ')] = 1;
  kind[static_cast<unsigned char>('\t')] = 1;
  kind[static_cast<unsigned char>('\r')] = 1;
  kind[static_cast<unsigned char>('\n')] = 2;
  // Sized before the interners take the addresses of the fields' `distinct` vectors, which a later
  // resize could move.
  out->fields.resize(static_cast<std::size_t>(nkeep));
  // a guess at the number of lines, from the first one's length
  const char* nl = static_cast<const char*>(
      std::memchr(from, '\n', static_cast<std::size_t>(to - from)));
  // Only used to reserve, so a poor guess costs time or memory, not correctness. A piece of 1000
  // bytes whose first line takes 25 with its newline gives 40 + 16 = 56.
  const std::size_t guess =
      nl == nullptr ? 1
                    : static_cast<std::size_t>((to - from) / (nl - from + 1)) +
                          16;
  // One for each kept field, coded or not, so that interners[k] belongs to field k.
  std::vector<Interner> interners;
  interners.reserve(static_cast<std::size_t>(nkeep));
  for (int k = 0; k < nkeep; ++k) {
    TablePiece::Field& f = out->fields[k];
    if (as[k] == FieldAs::NUMBER) f.number.reserve(guess);
    if (as[k] == FieldAs::CODE) f.code.reserve(guess);
    if (as[k] == FieldAs::SPAN) {
      f.span.reserve(guess);
      f.hash.reserve(guess);
    }
    interners.emplace_back(&f.distinct);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::int64_t line = 0, rows = 0;
  const char* q = from;
  // The test is `<` because q can end one past `to`: a last line without its own newline stops at
  // the sentinel, which is then stepped over.
  while (q < to) {
    ++line;
    int fields = 0;
    while (true) {
      while (kind[static_cast<unsigned char>(*q)] == 1) ++q;
      if (*q == '\n') break;
      const char* s = q;
      while (kind[static_cast<unsigned char>(*q)] == 0) ++q;
      // Fields past ncol are counted for the error message but never looked up in `slot`, which
      // has only ncol entries.
      if (fields < ncol && slot[fields] >= 0) {
        const int k = slot[fields];
        const std::int32_t len = static_cast<std::int32_t>(q - s);
        TablePiece::Field& f = out->fields[k];
        switch (as[k]) {
          case FieldAs::NUMBER: {
            double v;
            // A field that is no number still takes its place as NaN, so that entry i of each kept
            // field belongs to row i.
            f.number.push_back(field_number(s, len, &v) ? v : nan);
            break;
          }
          case FieldAs::CODE:
            // Offsets count from b, the start of the file and not of the piece, so spans from
            // different pieces share one origin.
            f.code.push_back(interners[k].code(b, s, len));
            break;
          case FieldAs::SPAN:
            f.span.push_back(Span{s - b, len});
            f.hash.push_back(hash_bytes(s, len));
            if (len == 1 && *s == '.') f.dot = true;
            break;
        }
      }
      ++fields;
    }
    ++q;
    if (fields == 0) continue;
    // Fields of this line may already be stored, so the vectors can be longer than `rows` here;
    // parse_table() turns the whole result into an error.
    if (fields != ncol) {
      out->bad_line = line;
      out->bad_fields = fields;
      break;
    }
    ++rows;
  }
  out->rows = rows;
  out->lines = line;
}

}  // namespace

// The size found by seeking is only a hint. Where there is none, the bytes are appended to what
// the string already holds, so callers pass an empty one.
bool read_file(const std::string& path, std::string* bytes,
               std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path;
    return false;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // Also clears the stream's error flag, so that a failed seek is not taken for a read error by
  // ferror() below.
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
  // Asked before fclose(), after which f may not be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) *error = "cannot read " + path;
  return !failed;
}

// Blank lines count as well, which makes this an upper bound on rows: "a\n\nb" gives 3, though
// only 2 lines have fields.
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

// Leaves the added newline in `bytes`. A line's fields are visited before their number is checked,
// so on -1 the visitor may have seen part of the bad line.
std::int64_t split_fields(std::string* bytes, int ncol, const int* keep,
                          int nkeep, FieldVisitor visit, void* ctx,
                          std::string* error, std::int64_t* bad_line) {
  *bad_line = 0;
  // Taken before the sentinel is added, so that the sentinel is not read as a line of its own.
  const std::size_t size = bytes->size();
  // which kept slot each field goes to, -1 for none
  std::vector<int> slot(static_cast<std::size_t>(ncol), -1);
  // Each keep[k] must lie in 0 .. ncol - 1. A column named twice goes to its last place only.
  for (int k = 0; k < nkeep; ++k) slot[keep[k]] = k;
  // a final newline as sentinel: every scan below stops at one
  bytes->push_back('\n');
  // Taken after push_back(), which may move the string's buffer.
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

namespace {

// `whole` (read by read_file()) as FileBytes.
bool keep_whole(const std::string& whole, FileBytes* bytes,
                std::string* error) {
  try {
    // One byte more than the content, for the sentinel parse_table() writes.
    bytes->data.reset(new char[whole.size() + 1]);
  } catch (...) {
    *error = "out of memory";
    return false;
  }
  std::memcpy(bytes->data.get(), whole.data(), whole.size());
  bytes->size = whole.size();
  if (std::memchr(bytes->data.get(), '\0', bytes->size) != nullptr) {
    *error = "it holds a NUL byte";
    return false;
  }
  return true;
}

}  // namespace

bool read_text_file(const std::string& path, int threads, FileBytes* bytes,
                    std::string* error) {
  ReadOnlyFile file;
  std::string reason;
  bool regular = false;
  std::int64_t size = 0;
  // `reason` is dropped: read_file() tries the path again and sets its own error. A file of
  // reported size 0 goes that way too.
  if (!file.open(path, &reason) || !file.describe(&regular, &size, &reason) ||
      !regular || size <= 0) {
    // read_file() reads what is not a regular file, and says why not
    std::string whole;
    return read_file(path, &whole, error) && keep_whole(whole, bytes, error);
  }
  const std::size_t n = static_cast<std::size_t>(size);
  try {
    // Left uninitialised, so that the reading threads are the first to touch the pages.
    bytes->data.reset(new char[n + 1]);
  } catch (...) {
    *error = "out of memory";
    return false;
  }
  bytes->size = n;
  // pieces of at least 1 MB, each read (its pages touched) and searched
  // for a NUL byte by one thread
  const std::size_t least = std::size_t(1) << 20;
  int npieces = threads < 1 ? 1 : threads;
  // A 10 MB file on 16 threads is cut into 10 + 1 = 11 pieces; one under 1 MB stays whole and is
  // read by the calling thread alone.
  if (static_cast<std::size_t>(npieces) > n / least + 1) {
    npieces = static_cast<int>(n / least + 1);
  }
  std::atomic<int> next(0);
  std::atomic<bool> short_read(false), nul(false);
  bool failed = false;
  char* const b = bytes->data.get();
  // Each started thread runs a copy of this lambda, but the captures are references, so all draw
  // from the one counter.
  auto run = [&]() {
    for (;;) {
      const int t = next.fetch_add(1);
      if (t >= npieces) return;
      // Neighbouring pieces meet exactly, since one's end is computed as the next one's start: 10
      // bytes in 3 pieces are cut at 0, 3, 6 and 10.
      const std::size_t from = n * static_cast<std::size_t>(t) / npieces;
      const std::size_t to = n * static_cast<std::size_t>(t + 1) / npieces;
      std::string why;
      for (std::size_t at = from; at < to;) {
        // A read may return less than was asked for, so the loop goes on from where it stopped.
        const std::int64_t got = file.read_at(
            b + at, to - at, static_cast<std::int64_t>(at), &why);
        if (got <= 0) {
          short_read = true;
          break;
        }
        at += static_cast<std::size_t>(got);
      }
      if (std::memchr(b + from, '\0', to - from) != nullptr) nul = true;
    }
  };
  run_threads(npieces, run, &failed);
  if (failed) {
    *error = "out of memory or threads";
    return false;
  }
  // Tested before `nul`: after a short read the NUL search also ran over bytes that were never
  // filled, so its answer means nothing.
  if (short_read) {
    // the file changed as it was read, or cannot be: read it whole
    std::string whole;
    return read_file(path, &whole, error) && keep_whole(whole, bytes, error);
  }
  if (nul) {
    *error = "it holds a NUL byte";
    return false;
  }
  return true;
}

// Cuts the bytes at line starts, parses the pieces independently and then adds up their counts in
// file order. It writes to bytes->data[size], so the buffer must hold size + 1 bytes.
std::int64_t parse_table(FileBytes* bytes, int ncol, const int* keep,
                         const FieldAs* as, int nkeep, int threads,
                         std::vector<TablePiece>* pieces, std::string* error,
                         std::int64_t* bad_line) {
  *bad_line = 0;
  const std::size_t size = bytes->size;
  std::vector<int> slot(static_cast<std::size_t>(ncol), -1);
  for (int k = 0; k < nkeep; ++k) slot[keep[k]] = k;
  // a final newline as sentinel, as in split_fields()
  bytes->data[size] = '\n';
  const char* const b = bytes->data.get();
  // pieces of at least 256 KB, each starting after a newline
  const std::size_t least = std::size_t(1) << 18;
  int npieces = threads < 1 ? 1 : threads;
  if (static_cast<std::size_t>(npieces) > size / least + 1) {
    npieces = static_cast<int>(size / least + 1);
  }
  std::vector<const char*> cut(static_cast<std::size_t>(npieces) + 1);
  cut[0] = b;
  cut[npieces] = b + size;
  for (int t = 1; t < npieces; ++t) {
    // An even share is only a target; the cut moves on to the next line start. With 1,000,000
    // bytes in 4 pieces, the first target is 250,000, and a newline at 250,020 puts the cut at
    // 250,021.
    const char* at = b + size * static_cast<std::size_t>(t) / npieces;
    // A long line can carry the last cut past this target; starting from that cut keeps the cuts
    // in order.
    if (at < cut[t - 1]) at = cut[t - 1];
    const char* nl = static_cast<const char*>(
        std::memchr(at, '\n', static_cast<std::size_t>(b + size - at)));
    // With no newline left, this piece and those after it are empty or end at the file's end; an
    // empty piece parses to no lines and no rows.
    cut[t] = nl == nullptr ? b + size : nl + 1;
  }
  pieces->assign(static_cast<std::size_t>(npieces), TablePiece());
  std::atomic<int> next(0);
  bool failed = false;
  std::atomic<bool> threw(false);
  auto run = [&]() {
    for (;;) {
      const int t = next.fetch_add(1);
      if (t >= npieces) return;
      // An exception leaving a thread's function would end the process, so it is turned into a
      // flag and reported after the join.
      try {
        parse_piece(b, cut[t], cut[t + 1], ncol, slot, as, nkeep,
                    &(*pieces)[t]);
      } catch (...) {
        threw = true;
      }
    }
  };
  run_threads(npieces, run, &failed);
  if (failed || threw) {
    *error = "out of memory or threads";
    return -1;
  }
  std::int64_t lines = 0, rows = 0;
  for (const TablePiece& piece : *pieces) {
    if (piece.bad_line > 0) {
      *bad_line = lines + piece.bad_line;
      *error = "line " + std::to_string(*bad_line) + " has " +
               std::to_string(piece.bad_fields) + " fields, not " +
               std::to_string(ncol);
      return -1;
    }
    lines += piece.lines;
    rows += piece.rows;
  }
  return rows;
}

// Splits the hashes among the threads by value, not by position, so equal hashes meet in the same
// thread's table and no table is shared.
bool spans_repeat(const std::vector<TablePiece>& pieces, int k, int threads) {
  std::size_t rows = 0;
  for (const TablePiece& piece : pieces) rows += piece.fields[k].hash.size();
  if (rows < 2) return false;
  // thread t holds the hashes whose top bits say t, in a table of its own;
  // two equal hashes count as a repeat (one in 2^64 is not, and only sends
  // R the slower way, which compares the values themselves)
  // each thread reads every hash: one per 32768 values at most
  int nthreads = threads < 1 ? 1 : threads;
  // 100,000 values allow 100,000 >> 15 = 3 threads; fewer than 32768 leave one.
  if (static_cast<std::size_t>(nthreads) > (rows >> 15)) {
    nthreads = static_cast<int>(std::max<std::size_t>(1, rows >> 15));
  }
  std::atomic<int> next(0);
  std::atomic<bool> repeat(false);
  bool failed = false;
  auto run = [&]() {
    // Each call takes a single share, without a loop. The share of a thread that did not start
    // goes unchecked, which `failed` covers in the result.
    const int t = next.fetch_add(1);
    if (t >= nthreads) return;
    std::size_t cap = 64;
    // A power of two at least 1.5 times an even share, plus 64: 100,000 values on 3 threads ask
    // for 50,064 and get 65,536 slots, about half of them filled.
    while (cap < 3 * rows / (2 * static_cast<std::size_t>(nthreads)) + 64) {
      cap *= 2;
    }
    std::vector<std::uint64_t> table;
    try {
      table.assign(cap, 0);
    } catch (...) {
      // Without memory the question stays open, so the answer is the cautious one, "repeat".
      repeat = true;
      return;
    }
    const std::size_t mask = cap - 1;
    const std::uint64_t T = static_cast<std::uint64_t>(nthreads);
    bool zero = false;  // 0 marks an empty slot: the hash 0 is kept apart
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      const std::vector<std::uint64_t>& hash = pieces[p].fields[k].hash;
      for (std::uint64_t h : hash) {
        // Scales the top 32 bits to 0 .. T - 1 without a division. With T = 3, top bits 0x80000000
        // give 0x180000000 >> 32 = 1, so thread 1 takes the hash.
        if (((h >> 32) * T) >> 32 != static_cast<std::uint64_t>(t)) continue;
        if (h == 0) {
          if (zero) {
            repeat = true;
            return;
          }
          zero = true;
          continue;
        }
        // The slot comes from the low bits, as the top bits are alike within one thread's share.
        std::size_t at = h & mask;
        while (table[at] != 0) {
          if (table[at] == h) {
            repeat = true;
            return;
          }
          at = (at + 1) & mask;
        }
        table[at] = h;
      }
      // Lets the other threads stop at the end of a piece once one has found a repeat.
      if (repeat) return;
    }
  };
  run_threads(nthreads, run, &failed);
  return repeat || failed;
}

bool field_number(const char* s, std::int32_t len, double* value) {
  if (len <= 0) return false;
  // plain whole numbers, as positions are, without strtod()
  if (len <= 15) {
    std::int32_t k = 0;
    const bool minus = s[0] == '-';
    if (minus || s[0] == '+') k = 1;
    // A lone sign has no digits left and falls through to strtod(), which reads nothing, so it is
    // refused below.
    if (k < len) {
      std::int64_t v = 0;
      std::int32_t q = k;
      while (q < len && s[q] >= '0' && s[q] <= '9') v = 10 * v + (s[q++] - '0');
      // "12.5" stops at the point, with q = 2 of 4, and goes on to strtod().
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
  // The field is not NUL-terminated where it lies, so strtod() gets a copy; one byte is kept for
  // the NUL, so 63 characters are the most accepted.
  if (len >= static_cast<std::int32_t>(sizeof buf)) return false;
  std::memcpy(buf, s, static_cast<std::size_t>(len));
  buf[len] = '\0';
  char* end = nullptr;
  const double v = std::strtod(buf, &end);
  // The whole field must be used up: "1-2" passes the character test, but strtod() stops after the
  // 1.
  if (end != buf + len) return false;
  *value = v;
  return true;
}

}  // namespace vorn_engine

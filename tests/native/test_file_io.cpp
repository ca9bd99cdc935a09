// ReadOnlyFile (src/engine/file_io.h), the POSIX implementation: reads at
// offsets, alone and from several threads at once, the end of the file,
// and what is not a regular file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"

namespace {

using vorn_engine::ReadOnlyFile;

// A temporary file of n bytes, byte k being k * 7 + 3 (mod 256).
class Bytes {
 public:
  explicit Bytes(std::size_t n) {
    // mkstemp replaces the X's in place, so the template has to be a writable array, and path_ can
    // take the name only after the call.
    char name[] = "/tmp/vorn-file-io-test-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    std::vector<unsigned char> b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = byte(k);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, b.data(), n), static_cast<ssize_t>(n));
      close(fd);
    }
  }
  ~Bytes() { std::remove(path_.c_str()); }
  // The cast keeps the low 8 bits: k = 36 gives 255, k = 37 gives 262 - 256 = 6. As 7 is odd, the
  // pattern repeats only every 256 bytes, so a read from a wrong offset shows up unless it is off
  // by a multiple of 256.
  static unsigned char byte(std::size_t k) {
    return static_cast<unsigned char>(k * 7 + 3);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FileIo, ReadsAtOffsetsAndStopsAtTheEnd) {
  const std::size_t n = 100000;
  Bytes f(n);
  ReadOnlyFile file;
  std::string reason;
  ASSERT_TRUE(file.open(f.path(), &reason)) << reason;
  // Both start at values the checks below reject, so a describe() that succeeds without filling
  // them in still fails the test.
  bool regular = false;
  std::int64_t size = -1;
  ASSERT_TRUE(file.describe(&regular, &size, &reason)) << reason;
  EXPECT_TRUE(regular);
  EXPECT_EQ(size, static_cast<std::int64_t>(n));
  struct Case {
    std::int64_t offset;
    std::size_t len;
    std::int64_t got;
  };
  const std::int64_t all = static_cast<std::int64_t>(n);
  // At 99990 only 10 of the 100 bytes asked for exist, so the read is short; at or past the end it
  // gives 0, not an error.
  const Case cases[] = {{0, 10, 10},     {12345, 4096, 4096}, {99990, 100, 10},
                        {100000, 5, 0},  {200000, 5, 0},      {0, n, all}};
  for (const Case& c : cases) {
    std::vector<unsigned char> buf(c.len, 0);
    const std::int64_t r = file.read_at(buf.data(), c.len, c.offset, &reason);
    // Stopping here on a mismatch also keeps r within c.len, which the loop below relies on to
    // index buf.
    ASSERT_EQ(r, c.got) << "offset " << c.offset;
    for (std::int64_t k = 0; k < r; ++k) {
      ASSERT_EQ(buf[k], Bytes::byte(static_cast<std::size_t>(c.offset + k)))
          << "offset " << c.offset << " + " << k;
    }
  }
}

TEST(FileIo, ThreadsReadThroughOneFileAtOnce) {
  // 4093 is 15 * 256 + 253, so neighbouring pieces start at different points of the pattern and a
  // thread that gets another's piece notices. 256 whole pieces fit, 64 per thread; the last 768
  // bytes are not read.
  const std::size_t n = 1 << 20, piece = 4093;
  Bytes f(n);
  ReadOnlyFile file;
  std::string reason;
  ASSERT_TRUE(file.open(f.path(), &reason)) << reason;
  const int threads = 4;
  // Each thread writes only its own element, so no lock is needed.
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    pool.emplace_back([&, t]() {
      std::vector<unsigned char> buf(piece);
      std::string why;
      // interleaved pieces, so that the threads' reads alternate
      for (std::size_t at = t * piece; at + piece <= n; at += threads * piece) {
        if (file.read_at(buf.data(), piece, static_cast<std::int64_t>(at),
                         &why) != static_cast<std::int64_t>(piece)) {
          ++wrong[t];
          continue;
        }
        for (std::size_t k = 0; k < piece; ++k) {
          if (buf[k] != Bytes::byte(at + k)) {
            ++wrong[t];
            break;
          }
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(FileIo, RefusesWhatCannotBeOpenedAndTellsWhatIsNotRegular) {
  ReadOnlyFile missing;
  std::string reason;
  EXPECT_FALSE(missing.open("/tmp/vorn-file-io-test-no-such-file", &reason));
  EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;

  struct Entry {
    std::string path;
    bool regular;
  };
  char dir[] = "/tmp/vorn-file-io-dir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // a FIFO without a writer: open() must not wait for one
  for (const Entry& e : {Entry{dir, false}, Entry{fifo, false},
                         Entry{"/dev/null", false}}) {
    ReadOnlyFile file;
    ASSERT_TRUE(file.open(e.path, &reason)) << e.path << ": " << reason;
    // Starts as the opposite of what is expected, so an untouched value fails.
    bool regular = true;
    std::int64_t size = -1;
    ASSERT_TRUE(file.describe(&regular, &size, &reason)) << reason;
    EXPECT_EQ(regular, e.regular) << e.path;
  }
  // rmdir removes only an empty directory, so the FIFO goes first.
  std::remove(fifo.c_str());
  rmdir(dir);
}

}  // namespace

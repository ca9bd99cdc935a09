// Reading a file at given offsets from several threads at once, the one
// part of the engine that differs between operating systems: file_io.cpp
// holds a POSIX implementation (open, fstat, pread) and a Windows one
// (CreateFileW, ReadFile at an OVERLAPPED offset).
#ifndef VORN_ENGINE_FILE_IO_H
#define VORN_ENGINE_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn_engine {

// A file opened read-only, not inherited by child processes; closed when
// it goes out of scope. Reads do not move a shared position, so threads
// may read through one ReadOnlyFile at the same time.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Opens `path` (in the native encoding, as R passes file names). False
  // with `reason` set (the system's message) when it cannot be opened.
  bool open(const std::string& path, std::string* reason);
  // After open(): whether it is a regular file (not a directory, pipe or
  // device), and its length in bytes. False with `reason` set when the
  // system cannot say.
  bool describe(bool* regular, std::int64_t* size, std::string* reason) const;
  // Reads up to `len` bytes at `offset` into `buf`, retrying interrupted
  // calls. Returns the bytes read (0 past the end), or -1 with `reason`
  // set.
  std::int64_t read_at(void* buf, std::size_t len, std::int64_t offset,
                       std::string* reason) const;
  // Tells the system that the file is read from start to end (where it
  // takes such advice).
  void advise_sequential() const;

 private:
  // a file descriptor on POSIX, a HANDLE on Windows; -1 when closed
  std::intptr_t handle_ = -1;
};

}  // namespace vorn_engine

#endif

// The operating system's side of ReadOnlyFile (file_io.h).
#include "file_io.h"

#include <limits>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace vorn_engine {

namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string system_message(DWORD code) {
  char* text = nullptr;
  const DWORD len = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = len > 0 && text != nullptr
                        ? std::string(text, len)
                        : "Windows error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' ||
                          out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

bool ReadOnlyFile::open(const std::string& path, std::string* reason) {
  // R's file names are in the native code page (UTF-8 from R 4.2 on);
  // the wide-character call has no MAX_PATH limit on such names.
  const int wlen = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1,
                                       nullptr, 0);
  if (wlen <= 0) {
    *reason = system_message(GetLastError());
    return false;
  }
  std::vector<wchar_t> wide(static_cast<std::size_t>(wlen));
  MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), wlen);
  // Not inherited (no SECURITY_ATTRIBUTES); others may read, write or
  // delete the file meanwhile, as on POSIX.
  const HANDLE h = CreateFileW(
      wide.data(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *reason = system_message(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool ReadOnlyFile::describe(bool* regular, std::int64_t* size,
                            std::string* reason) const {
  const HANDLE h = handle_of(handle_);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    *regular = false;
    *size = 0;
    return true;
  }
  if (!GetFileInformationByHandle(h, &info)) {
    *reason = system_message(GetLastError());
    return false;
  }
  *regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  *size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) |
          static_cast<std::int64_t>(info.nFileSizeLow);
  return true;
}

std::int64_t ReadOnlyFile::read_at(void* buf, std::size_t len,
                                   std::int64_t offset,
                                   std::string* reason) const {
  // ReadFile takes a 32-bit count; a read at an OVERLAPPED offset on a
  // handle opened for synchronous I/O waits for its bytes and leaves other
  // threads' reads alone.
  const DWORD want = static_cast<DWORD>(
      len < (std::size_t(1) << 30) ? len : (std::size_t(1) << 30));
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(handle_of(handle_), buf, want, &got, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    *reason = system_message(code);
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

void ReadOnlyFile::advise_sequential() const {
  // FILE_FLAG_SEQUENTIAL_SCAN, given when the file was opened, says it.
}

}  // namespace vorn_engine

#else  // POSIX

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vorn_engine {

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != -1) close(static_cast<int>(handle_));
}

// O_NONBLOCK: opening a FIFO does not wait for a writer (describe() then
// tells that it is no regular file); reads of regular files ignore it.
bool ReadOnlyFile::open(const std::string& path, std::string* reason) {
#ifdef O_CLOEXEC
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

bool ReadOnlyFile::describe(bool* regular, std::int64_t* size,
                            std::string* reason) const {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  *regular = S_ISREG(st.st_mode);
  *size = static_cast<std::int64_t>(st.st_size);
  return true;
}

std::int64_t ReadOnlyFile::read_at(void* buf, std::size_t len,
                                   std::int64_t offset,
                                   std::string* reason) const {
  if (offset > static_cast<std::int64_t>(std::numeric_limits<off_t>::max())) {
    return 0;
  }
  for (;;) {
    const ssize_t r = pread(static_cast<int>(handle_), buf, len,
                            static_cast<off_t>(offset));
    if (r >= 0) return static_cast<std::int64_t>(r);
    if (errno == EINTR) continue;
    *reason = std::strerror(errno);
    return -1;
  }
}

void ReadOnlyFile::advise_sequential() const {
#ifdef POSIX_FADV_SEQUENTIAL
  posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

}  // namespace vorn_engine

#endif

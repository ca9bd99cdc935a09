#include "reap.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <cstring>
#endif

namespace vorn_engine {

#ifndef _WIN32
namespace {

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void pause_briefly() {
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

// True where `fn` is code of a shared library whose file is named
// parallel.so (or .dylib): parallel's.
bool in_parallel_library(void* fn) {
  Dl_info info;
  if (fn == nullptr || dladdr(fn, &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  const char* base = std::strrchr(info.dli_fname, '/');
  base = base ? base + 1 : info.dli_fname;
  return std::strncmp(base, "parallel.", 9) == 0;
}

}  // namespace

std::size_t sigchld_action_size() { return sizeof(struct sigaction); }

bool sigchld_current(unsigned char* out) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigaction(SIGCHLD, nullptr, &sa);
  std::memcpy(out, &sa, sizeof sa);
  void* fn = (sa.sa_flags & SA_SIGINFO)
                 ? reinterpret_cast<void*>(sa.sa_sigaction)
                 : reinterpret_cast<void*>(sa.sa_handler);
  if (fn == reinterpret_cast<void*>(SIG_DFL) ||
      fn == reinterpret_cast<void*>(SIG_IGN)) {
    return false;
  }
  return in_parallel_library(fn);
}

void sigchld_install(const unsigned char* action) {
  struct sigaction sa;
  std::memcpy(&sa, action, sizeof sa);
  sigaction(SIGCHLD, &sa, nullptr);
  // A child that ended while another action was in place was signalled to
  // that one, which does not reap children it does not know: processx's
  // process would stay a zombie, and process$wait() (which polls for the
  // pid to vanish) would never return. Raising SIGCHLD once more lets the
  // action now installed look at its children; every SIGCHLD handler
  // polls with WNOHANG, so one signal too many is harmless.
  raise(SIGCHLD);
}

std::int64_t reap_children(const int* pids, std::int64_t n, double timeout,
                           double grace) {
  const double deadline = seconds_now() + timeout;
  std::int64_t running = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const pid_t pid = static_cast<pid_t>(pids[i]);
    if (pid <= 0) continue;
    double ended = -1;
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      // looks without reaping, so that the installed handler can
      if (waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        break;  // reaped already, or not a child of ours
      }
      const double now = seconds_now();
      if (info.si_pid == pid) {
        if (ended < 0) ended = now;
        if (now - ended >= grace) {
          int status = 0;
          while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
      } else if (now >= deadline) {
        ++running;
        break;
      }
      pause_briefly();
    }
  }
  return running;
}
#else
std::size_t sigchld_action_size() { return 0; }
bool sigchld_current(unsigned char*) { return false; }
void sigchld_install(const unsigned char*) {}
std::int64_t reap_children(const int*, std::int64_t, double, double) {
  return 0;
}
#endif

}  // namespace vorn_engine

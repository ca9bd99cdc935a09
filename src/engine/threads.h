// The threads of a pass over markers, and what the pass reports when they
// end. Free of R's headers.
#ifndef VORN_ENGINE_THREADS_H
#define VORN_ENGINE_THREADS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vorn_engine {

// Work that this thread (R's main thread) does beside a pass while the
// others run it, a piece at a time: step() does one piece and returns
// whether any is left. It must not throw.
struct Aside {
  virtual bool step() = 0;

 protected:
  ~Aside() {}
};

// Runs `run` on `nthreads` threads, this one among them, and joins them. A
// thread that cannot be started sets *failed; the threads started still
// run, and this one joins them. With `aside`, this thread first does its
// pieces for as long as the others have work left to take (*next below
// `last`), then joins the run.
template <class Run>
void run_threads(int nthreads, Run& run, bool* failed, Aside* aside = nullptr,
                 const std::atomic<std::int64_t>* next = nullptr,
                 std::int64_t last = 0) {
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < nthreads; ++t) pool.emplace_back(run);
  } catch (...) {
    *failed = true;
  }
  if (aside != nullptr) {
    while ((next == nullptr || next->load(std::memory_order_relaxed) < last) &&
           aside->step()) {
    }
  }
  run();
  for (auto& t : pool) t.join();
}

// The outcome of a pass once its threads have ended: its first read error,
// a failure to allocate or to start a thread, or the first infinite value
// (row bad_i of column bad_j, -1 for none) into *bad_row and *bad_col, as
// *error; true where there is none.
inline bool pass_outcome(const std::string& read_error, bool failed,
                         std::int64_t bad_i, std::int64_t bad_j,
                         std::int64_t* bad_row, std::int64_t* bad_col,
                         std::string* error) {
  if (!read_error.empty()) {
    *error = read_error;
    return false;
  }
  if (failed) {
    *error = "out of memory or threads";
    return false;
  }
  if (bad_j >= 0) {
    *bad_row = bad_i;
    *bad_col = bad_j;
    *error = "infinite value";
    return false;
  }
  return true;
}

}  // namespace vorn_engine

#endif

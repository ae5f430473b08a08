#pragma once
// The OpenMP team size of one calculation.
//
// omp_set_num_threads changes the calling thread's own setting only, so a
// calculation may run with its own count while calls on other threads keep
// theirs. Everything that sizes itself from omp_get_max_threads() while the
// guard lives (parallel regions, FFTW plans made then) follows it; the
// previous setting comes back when the guard ends. A count of 0 changes
// nothing.

#include <omp.h>

namespace velmora {

class ScopedThreadCount {
 public:
  explicit ScopedThreadCount(int threads) : previous_(omp_get_max_threads()), active_(threads > 0) {
    if (active_) omp_set_num_threads(threads);
  }
  ~ScopedThreadCount() {
    if (active_) omp_set_num_threads(previous_);
  }
  ScopedThreadCount(const ScopedThreadCount&) = delete;
  ScopedThreadCount& operator=(const ScopedThreadCount&) = delete;

 private:
  int previous_;
  bool active_;
};

}  // namespace velmora

#pragma once
// The one way parallel loops are written in this code base.
//
// Work over n items is split into the static block schedule: with p threads,
// q = n / p and r = n % p, thread t takes q + 1 consecutive items from
// t·(q + 1) when t < r, else q items from t·q + r. Each thread writes only its
// own items. Scalars are accumulated per thread and merged into one shared
// double by a compare-and-swap loop, so their last bits may depend on the
// order in which threads arrive.
//
// An exception thrown by a loop body never unwinds through the OpenMP region
// (that would terminate the process): the first one is recorded, the region
// completes, and it is rethrown on the calling thread.

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <mutex>

namespace velmora {

struct BlockRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Items [begin, end) of thread `thread` out of `nthreads` for n items.
BlockRange static_block(std::size_t n, std::size_t thread, std::size_t nthreads);

// Keeps the first exception raised inside a parallel region.
class FirstError {
 public:
  template <class F>
  void run(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
  }
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Calls body(begin, end, thread) once per thread of the default team with that
// thread's static block of [0, n). Skips the region entirely when n = 0.
template <class Body>
void parallel_blocks(std::size_t n, Body&& body) {
  if (n == 0) return;
  FirstError error;
#pragma omp parallel
  {
    const auto t = static_cast<std::size_t>(omp_get_thread_num());
    const auto p = static_cast<std::size_t>(omp_get_num_threads());
    const BlockRange r = static_block(n, t, p);
    if (r.begin < r.end) error.run([&] { body(r.begin, r.end, t); });
  }
  error.rethrow();
}

// Calls body(i) for every i in [0, n) under the static block schedule.
template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  parallel_blocks(n, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// cell += value, atomically.
void atomic_add(std::atomic<double>& cell, double value);

// cell = max(cell, value), atomically; a NaN on either side makes the cell NaN,
// so a non-number is never hidden by a larger finite value.
void atomic_max_nan(std::atomic<double>& cell, double value);

// Sum over [0, n) of body(begin, end) per thread block, merged by CAS.
template <class Body>
double parallel_sum(std::size_t n, Body&& body) {
  std::atomic<double> total{0.0};
  parallel_blocks(n, [&](std::size_t begin, std::size_t end, std::size_t) {
    atomic_add(total, body(begin, end));
  });
  return total.load();
}

// Maximum over [0, n) of body(begin, end) per thread block; 0 for n = 0.
// NaN-propagating as atomic_max_nan.
template <class Body>
double parallel_max(std::size_t n, Body&& body) {
  std::atomic<double> result{0.0};
  parallel_blocks(n, [&](std::size_t begin, std::size_t end, std::size_t) {
    atomic_max_nan(result, body(begin, end));
  });
  return result.load();
}

// Number of threads the next parallel region will use.
std::size_t team_size();

}  // namespace velmora

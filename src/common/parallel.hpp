#pragma once
// The one way parallel loops are written in this code base.
//
// Work over n items is split into the static block schedule: with p threads,
// q = n / p and r = n % p, thread t takes q + 1 consecutive items from
// t·(q + 1) when t < r, else q items from t·q + r. Each thread writes only its
// own items.
//
// Sums are made in a fixed order: [0, n) is cut into reduction_chunks(n,
// cost) chunks, a number that depends on the loop's size and stated cost
// alone, never on the team; each thread takes whole chunks
// (a static block of them), each chunk's partial goes into a slot of its own,
// and the slots are added in chunk order after the region. A sum therefore
// has the same bits whatever the team size and whatever the order in which
// threads finish, in every run. (Combining per-thread partials as they
// arrive, by compare-and-swap, made the last bits depend on that order with
// three threads or more, and on the team size always.) Maxima are exact in
// any order and are still merged by compare-and-swap.
//
// Every region is sized by its work. Each one costs a fork and a join, and
// threads that sleep while they wait (what a library inside someone else's
// process should ask of them) take tens of microseconds to wake: a region
// whose work gives a thread less than kGrainNs runs on fewer threads, down to
// the calling thread alone with no region at all. The caller states the work
// per item in nanoseconds of one core (rough figures of the kind below are
// enough: the grain is about orders of magnitude).
//
// An exception thrown by a loop body never unwinds through the OpenMP region
// (that would terminate the process): the first one is recorded, the region
// completes, and it is rethrown on the calling thread.

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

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

// Work per item, in nanoseconds of one core, for sizing a region.
struct Cost {
  double ns_per_item = 1.0;
};

// Rough per-item costs measured on the loops that use them: a pass over one
// complex value of a field, and the dense operations on one d×d block.
inline Cost per_entry() { return Cost{1.0}; }
inline Cost per_block(std::size_t d) { return Cost{static_cast<double>(d * d)}; }
inline Cost per_block_product(std::size_t d) { return Cost{static_cast<double>(d * d * d) + 50.0}; }
// A Hermitian eigen-decomposition with vectors: 14 d³ ns at d = 8, 3.5 d³ at
// d = 32; the 2×2 closed form takes 0.1 µs.
inline Cost per_eigensolve(std::size_t d) {
  return Cost{d <= 2 ? 100.0 : 8.0 * static_cast<double>(d * d * d) + 100.0};
}

// Below this much work per thread a region gains less than waking a thread
// costs: 0.15 ms. A sleeping thread took 20-45 µs to wake on the benchmark
// machines, and a region of 0.23 ms split in two (the 2×2 eigenproblems of
// a 48×48 grid) still made the iteration 8% slower than one thread.
inline constexpr double kGrainNs = 1.5e5;

// Number of threads the next parallel region may use: the team's size.
std::size_t team_size();

// Threads worth waking for `work_ns` of work in a region whose threads meet
// `syncs` times (its end and its barriers): each thread should get a grain
// per meeting. Between 1 and team_size().
std::size_t threads_for(double work_ns, std::size_t syncs = 1);

// Runs body(thread, nthreads, error) on `nthreads` threads: inline on the
// caller when that is 1. The body may contain `#pragma omp barrier`, which
// every thread of the region must reach: a body wraps each phase in
// error.run, so that a phase that throws still lets its thread through the
// barriers, and the first exception is rethrown here after the region.
template <class Body>
void parallel_region(std::size_t nthreads, Body&& body) {
  FirstError error;
  if (nthreads <= 1) {
    error.run([&] { body(std::size_t(0), std::size_t(1), error); });
  } else {
#pragma omp parallel num_threads(static_cast<int>(nthreads))
    {
      const auto t = static_cast<std::size_t>(omp_get_thread_num());
      const auto p = static_cast<std::size_t>(omp_get_num_threads());
      body(t, p, error);
    }
  }
  error.rethrow();
}

// Calls body(begin, end, thread) once per thread with that thread's static
// block of [0, n), on as many threads as n items of `cost` are worth. Skips
// the region entirely when n = 0.
template <class Body>
void parallel_blocks(std::size_t n, Cost cost, Body&& body) {
  if (n == 0) return;
  const std::size_t threads = std::min(n, threads_for(cost.ns_per_item * static_cast<double>(n)));
  parallel_region(threads, [&](std::size_t t, std::size_t p, FirstError& error) {
    const BlockRange r = static_block(n, t, p);
    if (r.begin < r.end) error.run([&] { body(r.begin, r.end, t); });
  });
}

// Calls body(i) for every i in [0, n) under the static block schedule.
template <class Body>
void parallel_for(std::size_t n, Cost cost, Body&& body) {
  parallel_blocks(n, cost, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// cell = max(cell, value), atomically; a NaN on either side makes the cell NaN,
// so a non-number is never hidden by a larger finite value.
void atomic_max_nan(std::atomic<double>& cell, double value);

// Chunks of a sum over n items of `cost` each: one per kChunkNs of work, at
// least one, at most n and kReductionChunks. Some 9 µs of work per chunk
// keep the call per chunk negligible, make a small sum one chunk (on one
// thread the plain loop), and give a thread that takes a grain 16 chunks,
// which keeps the split even. 240 splits
// evenly among teams of 1 to 6, 8, 10, 12, 15 and 16 threads, and leaves any
// team of up to 48 within 20% of an even split.
inline constexpr double kChunkNs = kGrainNs / 16.0;
inline constexpr std::size_t kReductionChunks = 240;
std::size_t reduction_chunks(std::size_t n, Cost cost);

// m zeroed doubles for one chunk's partial sums: on the stack for the few
// sums most loops make, so that a sum on one thread allocates nothing.
class ChunkPartial {
 public:
  explicit ChunkPartial(std::size_t m) : m_(m), data_(small_) {
    if (m > kSmall) {
      large_.resize(m);
      data_ = large_.data();
    }
  }
  ChunkPartial(const ChunkPartial&) = delete;
  ChunkPartial& operator=(const ChunkPartial&) = delete;
  double* zeroed() {
    std::fill(data_, data_ + m_, 0.0);
    return data_;
  }

 private:
  static constexpr std::size_t kSmall = 16;
  std::size_t m_;
  double small_[kSmall];
  std::vector<double> large_;
  double* data_;
};

// sums[0..m) = Σ over the chunks of [0, n), in chunk order, of the m values
// body(begin, end, partial) adds into partial (m zeros on entry) for the
// items [begin, end) of one chunk. Every chunk is visited, in increasing
// order on each thread, even with m = 0. Sized by n items of `cost`. On one
// thread each chunk's partial is added as it is made: the same additions in
// the same order as from the slots of a team.
template <class Body>
void parallel_sums(std::size_t n, Cost cost, std::size_t m, double* sums, Body&& body) {
  std::fill(sums, sums + m, 0.0);
  if (n == 0) return;
  const std::size_t chunks = reduction_chunks(n, cost);
  const std::size_t threads = std::min(chunks, threads_for(cost.ns_per_item * static_cast<double>(n)));
  if (threads <= 1) {
    ChunkPartial partial(m);
    for (std::size_t c = 0; c < chunks; ++c) {
      double* p = partial.zeroed();
      const BlockRange r = static_block(n, c, chunks);
      body(r.begin, r.end, p);
      for (std::size_t j = 0; j < m; ++j) sums[j] += p[j];
    }
    return;
  }
  std::vector<double> slots(chunks * m, 0.0);
  parallel_region(threads, [&](std::size_t t, std::size_t p, FirstError& error) {
    const BlockRange mine = static_block(chunks, t, p);
    if (mine.begin == mine.end) return;
    error.run([&] {
      // Summed here, then stored: no cache line shared with another
      // thread's slots while the sum is being made.
      ChunkPartial partial(m);
      for (std::size_t c = mine.begin; c < mine.end; ++c) {
        double* q = partial.zeroed();
        const BlockRange r = static_block(n, c, chunks);
        body(r.begin, r.end, q);
        std::copy(q, q + m, slots.begin() + static_cast<std::ptrdiff_t>(c * m));
      }
    });
  });
  for (std::size_t c = 0; c < chunks; ++c) {
    for (std::size_t j = 0; j < m; ++j) sums[j] += slots[c * m + j];
  }
}

// Σ over [0, n) of body(begin, end), one call per chunk, in chunk order.
template <class Body>
double parallel_sum(std::size_t n, Cost cost, Body&& body) {
  double total = 0.0;
  parallel_sums(n, cost, 1, &total, [&](std::size_t begin, std::size_t end, double* partial) {
    partial[0] = body(begin, end);
  });
  return total;
}

// Maximum over [0, n) of body(begin, end) per thread block; 0 for n = 0.
// NaN-propagating as atomic_max_nan.
template <class Body>
double parallel_max(std::size_t n, Cost cost, Body&& body) {
  std::atomic<double> result{0.0};
  parallel_blocks(n, cost, [&](std::size_t begin, std::size_t end, std::size_t) {
    atomic_max_nan(result, body(begin, end));
  });
  return result.load();
}

}  // namespace velmora

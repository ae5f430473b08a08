/*
 * Does the arithmetic behind the parallel loops: how many threads and chunks some work deserves,
 * and which items each gets. Thread and chunk counts both come from estimated nanoseconds, but
 * only the thread count looks at the team.
 */
#include "common/parallel.hpp"

#include <limits>

namespace velmora {

// For n = 10 and four threads, q = 2 and r = 2: the blocks are [0,3), [3,6), [6,8), [8,10).
// nthreads must not be zero.
BlockRange static_block(std::size_t n, std::size_t thread, std::size_t nthreads) {
  const std::size_t q = n / nthreads;
  const std::size_t r = n % nthreads;
  if (thread < r) return {thread * (q + 1), thread * (q + 1) + q + 1};
  const std::size_t begin = thread * q + r;
  return {begin, begin + q};
}

std::size_t reduction_chunks(std::size_t n, Cost cost) {
  if (n == 0) return 0;
  const double chunks = std::floor(cost.ns_per_item * static_cast<double>(n) / kChunkNs);
  // NaN and negative work: one chunk, like a region that never forks.
  if (!(chunks >= 2.0)) return 1;
  const std::size_t most = std::min(n, kReductionChunks);
  // Compared as doubles first, since casting an infinite or oversized value to an integer is
  // undefined.
  return chunks >= static_cast<double>(most) ? most : static_cast<std::size_t>(chunks);
}

void atomic_max_nan(std::atomic<double>& cell, double value) {
  double current = cell.load(std::memory_order_relaxed);
  for (;;) {
    if (std::isnan(current)) return;
    const double next = (std::isnan(value) || value > current) ? value : current;
    if (next == current) return;
    // A failed exchange reloads current, so the NaN test and the maximum are redone.
    if (cell.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

std::size_t team_size() {
  const int n = omp_get_max_threads();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

std::size_t threads_for(double work_ns, std::size_t syncs) {
  const std::size_t team = team_size();
  const double grain = kGrainNs * static_cast<double>(syncs < 1 ? 1 : syncs);
  // NaN and negative work run serially; floor so each thread gets its grains.
  if (!(work_ns >= 2.0 * grain)) return 1;
  // 400000 ns with one sync is worth two threads.
  const double worth = std::floor(work_ns / grain);
  return worth >= static_cast<double>(team) ? team : static_cast<std::size_t>(worth);
}

}  // namespace velmora

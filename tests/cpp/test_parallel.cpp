#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/parallel.hpp"

namespace velmora {
namespace {

TEST(StaticBlock, CoversTheRangeInOrderWithTheLargerBlocksFirst) {
  struct Case {
    std::size_t n, p;
  };
  for (const Case c : {Case{10, 3}, Case{3, 8}, Case{0, 2}, Case{7, 7}, Case{1000003, 4}}) {
    std::size_t next = 0;
    const std::size_t q = c.n / c.p;
    for (std::size_t t = 0; t < c.p; ++t) {
      const BlockRange r = static_block(c.n, t, c.p);
      EXPECT_EQ(r.begin, next) << c.n << "/" << c.p << " thread " << t;
      EXPECT_EQ(r.end - r.begin, t < c.n % c.p ? q + 1 : q);
      next = r.end;
    }
    EXPECT_EQ(next, c.n);
  }
}

TEST(ParallelReductions, SumAndMaxMatchSerialValues) {
  std::vector<double> x(10007);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1 * static_cast<double>(i));
  double serial_sum = 0.0, serial_max = 0.0;
  for (double v : x) {
    serial_sum += v;
    serial_max = std::max(serial_max, v);
  }
  // Costly enough per item that every thread of the team takes part.
  const Cost heavy{1e5};
  const double sum = parallel_sum(x.size(), heavy, [&](std::size_t b, std::size_t e) {
    double s = 0.0;
    for (std::size_t i = b; i < e; ++i) s += x[i];
    return s;
  });
  const double max = parallel_max(x.size(), heavy, [&](std::size_t b, std::size_t e) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t i = b; i < e; ++i) m = std::max(m, x[i]);
    return m;
  });
  EXPECT_NEAR(sum, serial_sum, 1e-10);
  EXPECT_EQ(max, serial_max);
}

TEST(ParallelReductions, NanWinsTheMaximumFromEitherSide) {
  std::atomic<double> cell{1.0};
  atomic_max_nan(cell, std::nan(""));
  EXPECT_TRUE(std::isnan(cell.load()));
  atomic_max_nan(cell, 5.0);
  EXPECT_TRUE(std::isnan(cell.load()));
}

TEST(ParallelLoops, ExceptionReachesTheCallerAfterTheLoopCompletes) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(2);
  std::vector<int> done(64, 0);
  EXPECT_THROW(parallel_for(done.size(), Cost{1e6},
                            [&](std::size_t i) {
                              done[i] = 1;
                              if (i == 5) throw std::runtime_error("boom");
                            }),
               std::runtime_error);
  // Items of other threads' blocks still ran: the region was not abandoned.
  EXPECT_EQ(done.back(), 1);
  omp_set_num_threads(saved);
}

struct TeamOf {
  explicit TeamOf(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~TeamOf() { omp_set_num_threads(saved); }
  int saved;
};

// A region is worth a thread per grain of work, never more than the team,
// and work that is not a number runs on the caller.
TEST(RegionSize, OneThreadPerGrainUpToTheTeam) {
  const TeamOf team(4);
  struct Case {
    double work;
    std::size_t threads;
  };
  for (const Case c : {Case{0.0, 1}, Case{1.9 * kGrainNs, 1}, Case{2.0 * kGrainNs, 2}, Case{3.7 * kGrainNs, 3},
                       Case{1e12, 4}, Case{-1.0, 1}, Case{std::nan(""), 1}}) {
    EXPECT_EQ(threads_for(c.work), c.threads) << c.work;
  }
  // A region whose threads meet three times needs three grains per thread.
  EXPECT_EQ(threads_for(5.9 * kGrainNs, 3), 1u);
  EXPECT_EQ(threads_for(6.0 * kGrainNs, 3), 2u);
  // A loop too small to share never forks: every item on the calling thread.
  std::vector<int> thread_of(100, -1);
  parallel_for(thread_of.size(), per_entry(), [&](std::size_t i) { thread_of[i] = omp_get_thread_num(); });
  for (int t : thread_of) EXPECT_EQ(t, 0);
  EXPECT_EQ(omp_in_parallel(), 0);
}

// Phases of one region separated by barriers see each other's writes, and
// an exception in an early phase still lets every thread through the later
// barriers (no deadlock) before it reaches the caller.
TEST(RegionSize, BarriersOrderThePhasesOfOneRegion) {
  const TeamOf team(3);
  const std::size_t n = 3000;
  std::vector<double> a(n, 0.0), b(n, 0.0);
  parallel_region(3, [&](std::size_t t, std::size_t p, FirstError& error) {
    const BlockRange r = static_block(n, t, p);
    error.run([&] {
      for (std::size_t i = r.begin; i < r.end; ++i) a[i] = static_cast<double>(i);
    });
#pragma omp barrier
    // Reads the items another thread wrote before the barrier.
    error.run([&] {
      for (std::size_t i = r.begin; i < r.end; ++i) b[i] = a[n - 1 - i];
    });
  });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], static_cast<double>(n - 1 - i));
  std::vector<int> second(3, 0);
  const auto early_throw = [&](std::size_t t, std::size_t, FirstError& error) {
    error.run([&] {
      if (t == 1) throw std::runtime_error("early");
    });
#pragma omp barrier
    error.run([&] { second[t] = 1; });
  };
  EXPECT_THROW(parallel_region(3, early_throw), std::runtime_error);
  EXPECT_EQ(second, std::vector<int>(3, 1));
}

}  // namespace
}  // namespace velmora

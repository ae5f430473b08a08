#include <gtest/gtest.h>

#include <algorithm>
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
      // For n = 10, p = 3 the sizes are 4, 3, 3; for n = 3, p = 8 three blocks of one item precede
      // five empty ones.
      const BlockRange r = static_block(c.n, t, c.p);
      EXPECT_EQ(r.begin, next) << c.n << "/" << c.p << " thread " << t;
      EXPECT_EQ(r.end - r.begin, t < c.n % c.p ? q + 1 : q);
      next = r.end;
    }
    EXPECT_EQ(next, c.n);
  }
}

struct TeamOf {
  explicit TeamOf(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~TeamOf() { omp_set_num_threads(saved); }
  int saved;
};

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

// Terms of many magnitudes, so that every grouping of the sum rounds
// differently: a reduction whose order followed the team or the threads'
// arrival would show it in the last bits.
std::vector<double> wide_terms(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.7 * static_cast<double>(i)) * std::pow(10.0, static_cast<double>(i % 9) - 4.0);
  return x;
}

TEST(ParallelReductions, SumsHaveTheSameBitsForEveryTeamAndEveryRun) {
  // 10007 terms: more than the chunks, not a multiple of them; 100: fewer.
  for (const std::size_t n : {std::size_t(10007), std::size_t(100)}) {
    const std::vector<double> x = wide_terms(n);
    const Cost heavy{1e5};  // every thread of the team takes part
    const auto sum = [&] {
      return parallel_sum(n, heavy, [&](std::size_t b, std::size_t e) {
        double s = 0.0;
        for (std::size_t i = b; i < e; ++i) s += x[i];
        return s;
      });
    };
    // Two sums at once: the terms and their squares.
    const auto sums = [&] {
      std::vector<double> out(2);
      parallel_sums(n, heavy, 2, out.data(), [&](std::size_t b, std::size_t e, double* partial) {
        for (std::size_t i = b; i < e; ++i) {
          partial[0] += x[i];
          partial[1] += x[i] * x[i];
        }
      });
      return out;
    };
    double one_sum = 0.0;
    std::vector<double> one_sums;
    {
      const TeamOf team(1);
      one_sum = sum();
      one_sums = sums();
    }
    long double exact = 0.0L;
    for (double v : x) exact += v;
    EXPECT_NEAR(one_sum, static_cast<double>(exact), 1e-9) << n;
    EXPECT_EQ(one_sums[0], one_sum) << n;
    for (const int threads : {2, 3, 7, 16}) {
      const TeamOf team(threads);
      // Repeated: with three threads or more, partials merged as they
      // arrive came in different orders from run to run.
      for (int run = 0; run < 20; ++run) {
        ASSERT_EQ(sum(), one_sum) << n << " items, " << threads << " threads, run " << run;
        ASSERT_EQ(sums(), one_sums) << n << " items, " << threads << " threads, run " << run;
      }
    }
  }
}

TEST(ParallelReductions, EveryChunkIsVisitedOnceWithZeroedPartials) {
  const TeamOf team(3);
  for (const std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(239), std::size_t(241), std::size_t(5000)}) {
    std::vector<int> seen(n, 0);
    double out[3] = {-1.0, -1.0, -1.0};
    // Integers below 2^53: exact in any order.
    parallel_sums(n, Cost{1e5}, 3, out, [&](std::size_t b, std::size_t e, double* partial) {
      EXPECT_EQ(partial[0], 0.0);
      EXPECT_EQ(partial[2], 0.0);
      for (std::size_t i = b; i < e; ++i) {
        ++seen[i];
        partial[0] += static_cast<double>(i);
        partial[1] += 1.0;
      }
    });
    EXPECT_EQ(out[0], static_cast<double>(n) * (static_cast<double>(n) - 1.0) / 2.0) << n;
    EXPECT_EQ(out[1], static_cast<double>(n)) << n;
    EXPECT_EQ(out[2], 0.0) << n;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n)) << n;
  }
  // No sums at all still runs the body over every item (a loop that copies
  // as it sums may have nothing to sum yet).
  std::vector<int> seen(1000, 0);
  parallel_sums(seen.size(), Cost{1e5}, 0, nullptr, [&](std::size_t b, std::size_t e, double*) {
    for (std::size_t i = b; i < e; ++i) ++seen[i];
  });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
}

TEST(ParallelReductions, NanWinsTheMaximumFromEitherSide) {
  std::atomic<double> cell{1.0};
  atomic_max_nan(cell, std::nan(""));
  EXPECT_TRUE(std::isnan(cell.load()));
  // Comparisons with NaN are false, so a plain maximum could let 5.0 replace it.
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

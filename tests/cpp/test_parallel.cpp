/*
 * Checks how an index range is cut into blocks, then compares block-wise parallel reductions with
 * serial loops, and finally covers NaN and exceptions. The reductions receive callbacks that fold
 * a half-open range [b, e) into one partial result. The tests share no data, but the last changes
 * OpenMP's thread setting and must put it back.
 */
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

TEST(ParallelReductions, SumAndMaxMatchSerialValues) {
  std::vector<double> x(10007);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1 * static_cast<double>(i));
  double serial_sum = 0.0, serial_max = 0.0;
  for (double v : x) {
    serial_sum += v;
    serial_max = std::max(serial_max, v);
  }
  const double sum = parallel_sum(x.size(), [&](std::size_t b, std::size_t e) {
    double s = 0.0;
    for (std::size_t i = b; i < e; ++i) s += x[i];
    return s;
  });
  const double max = parallel_max(x.size(), [&](std::size_t b, std::size_t e) {
    // Minus infinity is the identity of max, so an empty range cannot raise the result.
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t i = b; i < e; ++i) m = std::max(m, x[i]);
    return m;
  });
  // Adding by blocks changes the rounding, hence a tolerance; the maximum does not depend on
  // grouping and must match exactly.
  EXPECT_NEAR(sum, serial_sum, 1e-10);
  EXPECT_EQ(max, serial_max);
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
  // Ints, not bools: vector<bool> packs bits, and concurrent writes to neighbours would race.
  std::vector<int> done(64, 0);
  EXPECT_THROW(parallel_for(done.size(),
                            [&](std::size_t i) {
                              done[i] = 1;
                              if (i == 5) throw std::runtime_error("boom");
                            }),
               std::runtime_error);
  // Items of other threads' blocks still ran: the region was not abandoned.
  EXPECT_EQ(done.back(), 1);
  // EXPECT failures do not return early, so the restore still runs after one.
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace velmora

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/hermitian.hpp"
#include "common/parallel.hpp"

namespace velmora {
namespace {

// The fast modulus against hypot's, where the squared modulus is exact and
// where it overflows or underflows; NaN and infinity pass through.
TEST(Modulus, MatchesHypotAcrossTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const cplx z : {cplx(3.0, 4.0), cplx(0.0, 0.0), cplx(-1e200, 1e200), cplx(3e-200, -4e-200), cplx(1e-310, 0.0), cplx(0.0, -2e-170),
                       cplx(inf, 1.0), cplx(1.7e308, 1.7e308)}) {
    // One rounding of the square root beyond hypot's own: an ulp.
    const auto close = [](double got, double want) {
      return std::isinf(want) ? got == want : std::fabs(got - want) <= 2.3e-16 * want;
    };
    EXPECT_TRUE(close(modulus(z), std::abs(z))) << z << ": " << modulus(z) << " against " << std::abs(z);
    const std::vector<cplx> one{cplx(0.5e-300, 0.0), z, cplx(0.0, -0.25e-300)};
    const double got = max_modulus(one.data(), one.size());
    EXPECT_TRUE(close(got, std::max(0.5e-300, std::abs(z)))) << z << ": " << got;
  }
  EXPECT_TRUE(std::isnan(modulus(cplx(std::nan(""), 1.0))));
  const std::vector<cplx> with_nan{cplx(9.0, 0.0), cplx(1.0, std::nan("")), cplx(2.0, 0.0)};
  EXPECT_TRUE(std::isnan(max_modulus(with_nan.data(), with_nan.size())));
  EXPECT_EQ(max_modulus(with_nan.data(), 0), 0.0);
}

// Blocks scanned by several threads name the entry the serial scan names:
// the first of two equal largest asymmetries, wherever the split falls.
TEST(HermitianExcess, NamesTheSerialScansEntryOnAnyThreadCount) {
  const std::size_t d = 3, blocks = 20000;
  std::vector<cplx> x(blocks * d * d, cplx(1.0, 0.0));
  x[(7 * d + 2) * d + 0] = cplx(1.0, 0.5);      // block 7, entry (2, 0): asymmetry 0.5
  x[(15000 * d + 1) * d + 0] = cplx(1.0, 0.5);  // the same excess, later
  x[(19999 * d + 0) * d + 2] = cplx(4.0, 0.0);  // the largest modulus, in the last block,
  x[(19999 * d + 2) * d + 0] = cplx(4.0, 0.0);  // Hermitian
  const int saved = omp_get_max_threads();
  for (const int threads : {1, 2, 3}) {
    omp_set_num_threads(threads);
    const HermitianExcess e = hermitian_excess(x.data(), blocks, d);
    EXPECT_EQ(e.block, 7u) << threads << " threads";
    EXPECT_EQ(e.row, 2u);
    EXPECT_EQ(e.col, 0u);
    EXPECT_DOUBLE_EQ(e.asymmetry, 0.5);
    EXPECT_DOUBLE_EQ(e.largest, 4.0);
  }
  omp_set_num_threads(saved);
  // Work enough for every thread: the merge is what is tested.
  EXPECT_GE(threads_for(3.0 * static_cast<double>(d * d * blocks)), std::min<std::size_t>(3, team_size()));
}

}  // namespace
}  // namespace velmora

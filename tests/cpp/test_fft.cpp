#include <gtest/gtest.h>

#include <cmath>

#include "fft/fftw_batched_2d.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using test::kFft;

// Direct 2D DFT of every (a, b) entry, sign −1 or +1.
KMatrixField direct_dft(const KMatrixField& x, const GridShape& g, int sign) {
  KMatrixField y(x.size());
  const std::size_t s = g.block();
  for (std::size_t m1 = 0; m1 < g.nk1; ++m1)
    for (std::size_t m2 = 0; m2 < g.nk2; ++m2)
      for (std::size_t i1 = 0; i1 < g.nk1; ++i1)
        for (std::size_t i2 = 0; i2 < g.nk2; ++i2) {
          const double phase = sign * 2.0 * test::kPi *
                               (static_cast<double>(i1 * m1) / static_cast<double>(g.nk1) +
                                static_cast<double>(i2 * m2) / static_cast<double>(g.nk2));
          const cplx w(std::cos(phase), std::sin(phase));
          for (std::size_t e = 0; e < s; ++e) y[(m1 * g.nk2 + m2) * s + e] += x[(i1 * g.nk2 + i2) * s + e] * w;
        }
  return y;
}

class FftGeometry : public ::testing::TestWithParam<GridShape> {};

TEST_P(FftGeometry, BothDirectionsMatchTheDirectTransform) {
  const GridShape g = GetParam();
  FftwBatched2D engine(g.nk1, g.nk2, g.d);
  const KMatrixField x = test::random_field(g.total(), 7);
  FftwArray a(g.total());
  for (int sign : {-1, +1}) {
    std::copy(x.begin(), x.end(), a.data());
    sign < 0 ? engine.forward(a.data()) : engine.backward(a.data());
    const KMatrixField got(a.data(), a.data() + g.total());
    EXPECT_LT(test::max_abs_diff(got, direct_dft(x, g, sign)), kFft * static_cast<double>(g.kpoints()));
  }
}

TEST_P(FftGeometry, ForwardThenBackwardScalesByTheGridSize) {
  const GridShape g = GetParam();
  FftwBatched2D engine(g.nk1, g.nk2, g.d);
  const KMatrixField x = test::random_field(g.total(), 11);
  FftwArray a(g.total());
  std::copy(x.begin(), x.end(), a.data());
  engine.forward(a.data());
  engine.backward(a.data());
  const double n = static_cast<double>(g.kpoints());
  for (std::size_t i = 0; i < g.total(); ++i) EXPECT_LT(std::abs(a[i] / n - x[i]), kFft);
}

// d = 1 is a plain 2D transform; nk1 = 1 or nk2 = 1 a 1D one.
INSTANTIATE_TEST_SUITE_P(Grids, FftGeometry,
                         ::testing::Values(GridShape{4, 4, 2}, GridShape{5, 3, 3}, GridShape{6, 4, 1},
                                           GridShape{1, 7, 2}, GridShape{7, 1, 2}));

TEST(Fft, ConstantFieldGoesToTheOriginOnly) {
  const GridShape g{4, 6, 2};
  FftwBatched2D engine(g.nk1, g.nk2, g.d);
  FftwArray a(g.total());
  for (std::size_t i = 0; i < g.total(); ++i) a[i] = 1.0;
  engine.forward(a.data());
  for (std::size_t k = 0; k < g.kpoints(); ++k)
    for (std::size_t e = 0; e < g.block(); ++e)
      EXPECT_LT(std::abs(a[k * g.block() + e] - (k == 0 ? 24.0 : 0.0)), kFft);
}

TEST(Fft, ThreadCountIsAtLeastOne) {
  FftwBatched2D engine(2, 2, 1);
  EXPECT_GE(engine.nthreads(), 1);
}

}  // namespace
}  // namespace velmora

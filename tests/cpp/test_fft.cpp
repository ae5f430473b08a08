#include <gtest/gtest.h>

#include "fft/fftw_batched_2d.hpp"

TEST(Fft, Builds) {
  velmora::FftwBatched2D e(4, 4, 2);
  EXPECT_EQ(e.total(), 64u);
}

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "bands/density.hpp"
#include "bands/diagonalize.hpp"
#include "common/eigen_maps.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

TEST(Diagonalize, EigenpairsOfTheLowerTriangleInAscendingOrder) {
  const GridShape g{3, 4, 4};
  const KMatrixField F = test::random_hermitian_field(g, 21);
  BandData bands(g);
  diagonalize_fock(F, g, bands);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const auto a = const_block(F, k, g.d);
    const auto v = const_block(bands.eigenvectors, k, g.d);
    for (std::size_t n = 0; n < g.d; ++n) {
      const double e = bands.eigenvalues[k * g.d + n];
      if (n > 0) {
        EXPECT_LE(bands.eigenvalues[k * g.d + n - 1], e);
      }
      EXPECT_LT((a * v.col(n) - e * v.col(n)).norm(), test::kTight * 10);
    }
    EXPECT_LT((v.adjoint() * v - RowMajorMatrix::Identity(4, 4)).norm(), test::kTight * 10);
  }
}

TEST(Diagonalize, UpperTriangleIsNeverRead) {
  const GridShape g{2, 2, 3};
  KMatrixField F = test::random_hermitian_field(g, 5);
  BandData clean(g), dirty(g);
  diagonalize_fock(F, g, clean);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    F[k * 9 + 1] = cplx(100.0, -3.0);
    F[k * 9 + 5] = std::numeric_limits<double>::quiet_NaN();
  }
  diagonalize_fock(F, g, dirty);
  EXPECT_EQ(clean.eigenvalues, dirty.eigenvalues);
  EXPECT_EQ(clean.eigenvectors, dirty.eigenvectors);
}

TEST(Diagonalize, FailuresNameThePass) {
  const GridShape g{2, 1, 2};
  KMatrixField F = test::random_hermitian_field(g, 8);
  F[1 * 4 + 2] = std::numeric_limits<double>::quiet_NaN();  // lower triangle of k = 1
  BandData bands(g);
  std::vector<double> ev(g.kpoints() * g.d);
  try {
    diagonalize_fock(F, g, bands);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EVD failed");
  }
  try {
    fock_eigenvalues(F, g, ev);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EVD failed (final mu)");
  }
}

TEST(Occupation, CutoffsAndTemperatureRules) {
  EXPECT_EQ(fermi_occupation(40.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(fermi_occupation(-40.0, 0.0, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(fermi_occupation(0.0, 0.0, 1.0), 0.5);
  EXPECT_DOUBLE_EQ(fermi_occupation(1.0, 0.0, -2.0), fermi_occupation(1.0, 0.0, 2.0));
  // T = 0 and NaN T both act as 1e-12: a level 4e-11 away (x = 40) is decided.
  EXPECT_EQ(fermi_occupation(4e-11, 0.0, 0.0), 0.0);
  EXPECT_EQ(fermi_occupation(-4e-11, 0.0, std::nan("")), 1.0);
}

struct MuCase {
  std::vector<double> levels;  // one k-point of weight 1
  double T, target;
  double expected_count;
};

class ChemicalPotential : public ::testing::TestWithParam<MuCase> {};

TEST_P(ChemicalPotential, PlacesTheTargetCount) {
  const MuCase c = GetParam();
  const GridShape g{1, 1, c.levels.size()};
  const std::vector<double> w{1.0};
  const double mu = find_mu(c.levels, w, g, c.T, c.target);
  EXPECT_NEAR(electron_count(c.levels, w, g, mu, c.T), c.expected_count, 1e-9) << "mu = " << mu;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChemicalPotential,
    ::testing::Values(MuCase{{-1.0, 1.0}, 0.0, 0.0, 0.0},   // exact zero at the lower end: must stay empty
                      MuCase{{-1.0, 1.0}, 0.0, 1.0, 1.0},   // inside the gap
                      MuCase{{-1.0, 1.0}, 0.0, 2.0, 2.0},   // full
                      MuCase{{-1.0, 0.0, 0.5, 1.0}, 0.1, 1.7, 1.7},
                      MuCase{{0.3, 0.3, 0.3}, 0.05, 1.5, 1.5},   // degenerate levels
                      MuCase{{-1.0, 1.0}, 0.0, -1.0, 0.0},       // unreachable below: lower end
                      MuCase{{-1.0, 1.0}, 0.0, 5.0, 2.0}));      // unreachable above: upper end

TEST(ChemicalPotential, CountIsWeightedSumOfBandSums) {
  const GridShape g{2, 3, 2};
  std::vector<double> ev(12), w(6);
  for (std::size_t i = 0; i < 12; ++i) ev[i] = std::sin(static_cast<double>(i));
  double expected = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    w[k] = 0.5 + 0.1 * static_cast<double>(k);
    for (std::size_t n = 0; n < 2; ++n) expected += w[k] * fermi_occupation(ev[k * 2 + n], 0.1, 0.3);
  }
  EXPECT_NEAR(electron_count(ev, w, g, 0.1, 0.3), expected, test::kTight);
}

TEST(Density, IsTheFermiFunctionOfTheFockMatrix) {
  const GridShape g{2, 3, 3};
  const KMatrixField F = test::random_hermitian_field(g, 31);
  BandData bands(g);
  diagonalize_fock(F, g, bands);
  KMatrixField P(g.total());
  const double mu = 0.2, T = 0.3;
  build_density(bands, g, mu, T, P);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const auto p = const_block(P, k, g.d);
    const auto f = const_block(F, k, g.d);
    EXPECT_LT((p - p.adjoint()).norm(), test::kTight);
    EXPECT_LT((p * f - f * p).norm(), test::kTight * 10);  // shares F's eigenvectors
    double trace = 0.0;
    for (std::size_t n = 0; n < g.d; ++n) trace += fermi_occupation(bands.eigenvalues[k * g.d + n], mu, T);
    EXPECT_NEAR(p.trace().real(), trace, test::kTight);
  }
}

TEST(Density, ZeroTemperatureGivesProjectors) {
  const GridShape g{2, 2, 4};
  const KMatrixField F = test::random_hermitian_field(g, 41);
  BandData bands(g);
  diagonalize_fock(F, g, bands);
  KMatrixField P(g.total());
  build_density(bands, g, 0.0, 0.0, P);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const auto p = const_block(P, k, g.d);
    EXPECT_LT((p * p - p).norm(), test::kTight * 10);
  }
}

}  // namespace
}  // namespace velmora

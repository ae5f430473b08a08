#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "bands/density.hpp"
#include "bands/diagonalize.hpp"
#include "bands/sectors.hpp"
#include "common/eigen_maps.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// d = 2 takes the closed form, 3 to 7 the solver of that size fixed at
// compile time, 8 and 9 the general one. The eigenvalue pass must give the
// same bits (the final μ is placed on them).
class Eigenpairs : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Eigenpairs, OfTheLowerTriangleInAscendingOrder) {
  const GridShape g{3, 4, GetParam()};
  const KMatrixField F = test::random_hermitian_field(g, 21);
  BandData bands(g);
  diagonalize_fock(F, g, bands);
  const auto n = static_cast<Eigen::Index>(g.d);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const auto a = const_block(F, k, g.d);
    const auto v = const_block(bands.eigenvectors, k, g.d);
    for (std::size_t i = 0; i < g.d; ++i) {
      const double e = bands.eigenvalues[k * g.d + i];
      if (i > 0) {
        EXPECT_LE(bands.eigenvalues[k * g.d + i - 1], e);
      }
      EXPECT_LT((a * v.col(i) - e * v.col(i)).norm(), test::kTight * 10);
    }
    EXPECT_LT((v.adjoint() * v - RowMajorMatrix::Identity(n, n)).norm(), test::kTight * 10);
  }
  std::vector<double> values(g.kpoints() * g.d);
  fock_eigenvalues(F, g, values);
  EXPECT_EQ(values, bands.eigenvalues);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Eigenpairs, ::testing::Values(2, 3, 4, 5, 6, 7, 8, 9));

// The 2×2 closed form against the iterative solver where a closed form can
// lose accuracy: equal diagonals, a vanishing or tiny coupling, either sign of
// a − c, and entries near the ends of the double range. Eigenvalues agree to
// a few ulps of the matrix norm; eigenvectors satisfy F·v = λ·v to the same
// relative accuracy and are orthonormal.
TEST(Diagonalize, TwoByTwoClosedFormOnHardCases) {
  struct Case {
    double a, c;
    cplx b;
  };
  const Case cases[] = {
      {1.0, 1.0, 0.0},          {1.0, 1.0, {0.0, 1e-300}}, {2.0, -1.0, {0.3, -0.4}}, {-1.0, 2.0, {0.3, -0.4}},
      {1.0, 1.0 + 1e-15, 1e-9}, {0.0, 0.0, {1e-200, 0.0}}, {1e300, -1e300, {1e300, 1e300}},
      {3.0, 1.0, 0.0},          {1.0, 3.0, 0.0},           {1e-310, 2e-310, {1e-310, 0.0}},
  };
  for (const Case& t : cases) {
    const GridShape g{1, 1, 2};
    // The upper entry is deliberately wrong: only the lower triangle counts.
    KMatrixField F = {t.a, cplx(7.0, 7.0), t.b, t.c};
    BandData bands(g);
    diagonalize_fock(F, g, bands);
    RowMajorMatrix h(2, 2);
    h << t.a, std::conj(t.b), t.b, t.c;
    Eigen::SelfAdjointEigenSolver<ComplexMatrix> reference(h);
    // Residuals in units of the largest entry, so that none overflows; an
    // ulp of a subnormal is the floor of any tolerance.
    const double scale = std::max({std::fabs(t.a), std::fabs(t.c), std::abs(t.b)});
    const double eps = std::numeric_limits<double>::epsilon();
    const double tol = std::max(8 * eps * scale, 4 * std::numeric_limits<double>::denorm_min());
    const auto v = const_block(bands.eigenvectors, 0, 2);
    const RowMajorMatrix unit = h / scale;
    for (Eigen::Index i = 0; i < 2; ++i) {
      EXPECT_NEAR(bands.eigenvalues[i], reference.eigenvalues()[i], tol) << t.a << " " << t.c << " " << t.b;
      EXPECT_LE((unit * v.col(i) - bands.eigenvalues[i] / scale * v.col(i)).norm(), 8 * eps + tol / scale)
          << t.a << " " << t.c << " " << t.b;
    }
    EXPECT_LT((v.adjoint() * v - RowMajorMatrix::Identity(2, 2)).norm(), 1e-15);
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
  // The closed form, a fixed-size solver and the general one.
  for (const std::size_t d : {2u, 4u, 9u}) {
    const GridShape g{2, 1, d};
    KMatrixField F = test::random_hermitian_field(g, 8);
    F[(1 * d + 1) * d] = std::numeric_limits<double>::quiet_NaN();  // lower triangle of k = 1
    BandData bands(g);
    std::vector<double> ev(g.kpoints() * g.d);
    try {
      diagonalize_fock(F, g, bands);
      FAIL() << "d = " << d;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "EVD failed");
    }
    try {
      fock_eigenvalues(F, g, ev);
      FAIL() << "d = " << d;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "EVD failed (final mu)");
    }
  }
}

// A field that couples only orbitals of the same sector (interleaved spin
// labels, blocks of 2 and of 3): the sector pass gives the spectrum of the
// whole matrix, vectors inside their sector, and the same density — also
// where up and down levels are degenerate, which the whole-matrix solver may
// mix.
TEST(Diagonalize, SectorByBlocksEqualsTheWholeMatrix) {
  for (const std::size_t d : {4u, 6u}) {
    const GridShape g{3, 2, d};
    std::vector<long long> labels(d);
    for (std::size_t a = 0; a < d; ++a) labels[a] = static_cast<long long>(a % 2);
    const Sectors sectors(labels, d);
    KMatrixField F = test::random_hermitian_field(g, 5);
    zero_between_sectors(F, g, sectors);
    // Degenerate levels across the sectors at k = 0: the same block twice.
    for (std::size_t a = 0; a < d; a += 2) {
      for (std::size_t b = 0; b < d; b += 2) F[(a + 1) * d + b + 1] = F[a * d + b];
    }
    BandData whole(g), split(g);
    diagonalize_fock(F, g, whole);
    diagonalize_fock(F, g, sectors, split);
    KMatrixField p_whole(g.total()), p_split(g.total());
    const FermiLevel level{0.1, 0.3};
    build_density(whole, g, level, p_whole);
    build_density(split, g, std::vector<FermiLevel>{level, level}, sectors.sector_of_column(), p_split);
    EXPECT_LT(test::max_abs_diff(p_whole, p_split), 1e-13);
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      std::vector<double> a(whole.eigenvalues.begin() + k * d, whole.eigenvalues.begin() + (k + 1) * d);
      std::vector<double> b(split.eigenvalues.begin() + k * d, split.eigenvalues.begin() + (k + 1) * d);
      std::sort(b.begin(), b.end());
      for (std::size_t n = 0; n < d; ++n) EXPECT_NEAR(a[n], b[n], 1e-13) << "k " << k << " level " << n;
      for (std::size_t r = 0; r < d; ++r) {
        for (std::size_t c = 0; c < d; ++c) {
          if (labels[r] != static_cast<long long>(sectors.sector_of_column()[c])) {
            EXPECT_EQ(split.eigenvectors[(k * d + r) * d + c], cplx(0.0));
          }
        }
      }
    }
    std::vector<double> values(g.kpoints() * d);
    fock_eigenvalues(F, g, sectors, values);
    EXPECT_EQ(values, split.eigenvalues);
  }
  // Different counts per sector: sector 1 empty, sector 0 full.
  const GridShape g{2, 2, 4};
  const Sectors sectors({0, 1, 0, 1}, 4);
  KMatrixField F = test::random_hermitian_field(g, 9);
  zero_between_sectors(F, g, sectors);
  BandData split(g);
  diagonalize_fock(F, g, sectors, split);
  KMatrixField P(g.total());
  build_density(split, g, std::vector<FermiLevel>{FermiLevel{1e3, 0.1}, FermiLevel{-1e3, 0.1}},
                sectors.sector_of_column(), P);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    for (std::size_t a = 0; a < 4; ++a) {
      for (std::size_t b = 0; b < 4; ++b) {
        const cplx want = (a == b && a % 2 == 0) ? cplx(1.0) : cplx(0.0);
        EXPECT_NEAR(std::abs(P[(k * 4 + a) * 4 + b] - want), 0.0, 1e-14);
      }
    }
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

// Against the direct V·diag(f)·Vᴴ, at μ low in the spectrum (summed over the
// occupied bands) and high in it (1 minus the holes), for the plain loop over
// the triangle (d = 3), the whole product (d = 8) and the blocked rank-k
// update (d = 12). The output must be
// Hermitian to the last bit, with a real diagonal.
TEST(Density, IsTheFermiFunctionOfTheFockMatrix) {
  for (const std::size_t d : {3, 8, 12}) {
    for (const double mu : {-0.8, 0.1, 0.9}) {
      const GridShape g{2, 3, d};
      const KMatrixField F = test::random_hermitian_field(g, 31);
      BandData bands(g);
      diagonalize_fock(F, g, bands);
      KMatrixField P(g.total());
      const double T = 0.05;
      build_density(bands, g, mu, T, P);
      for (std::size_t k = 0; k < g.kpoints(); ++k) {
        const auto p = const_block(P, k, g.d);
        const auto v = const_block(bands.eigenvectors, k, g.d);
        Eigen::VectorXd f(static_cast<Eigen::Index>(d));
        for (std::size_t n = 0; n < d; ++n) f[n] = fermi_occupation(bands.eigenvalues[k * d + n], mu, T);
        const RowMajorMatrix direct = v * f.asDiagonal() * v.adjoint();
        EXPECT_LT((p - direct).norm(), test::kTight * 10) << "d " << d << " mu " << mu;
        EXPECT_TRUE(p == p.adjoint()) << "d " << d << " mu " << mu;
      }
    }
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

// ---- chemical potential to full precision, entropy, μ resolution ------------

// Random levels in [−2, 2], ascending per k-point, with unequal positive
// weights summing to 1 (so that counts are per k-point and not dyadic).
struct Levels {
  GridShape g;
  std::vector<double> eigenvalues;
  std::vector<double> weights;
};

Levels random_levels(std::size_t nk1, std::size_t nk2, std::size_t d, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> level(-2.0, 2.0), weight(0.5, 1.5);
  Levels l{{nk1, nk2, d}, std::vector<double>(nk1 * nk2 * d), std::vector<double>(nk1 * nk2)};
  double sum = 0.0;
  for (auto& w : l.weights) sum += (w = weight(rng));
  for (auto& w : l.weights) w /= sum;
  for (std::size_t k = 0; k < l.g.kpoints(); ++k) {
    for (std::size_t n = 0; n < d; ++n) l.eigenvalues[k * d + n] = level(rng);
    std::sort(l.eigenvalues.begin() + static_cast<std::ptrdiff_t>(k * d),
              l.eigenvalues.begin() + static_cast<std::ptrdiff_t>((k + 1) * d));
  }
  return l;
}

struct ExactMuCase {
  double T;
  double filling;  // target as a fraction of d·Σw
};

class ExactChemicalPotential : public ::testing::TestWithParam<ExactMuCase> {};

TEST_P(ExactChemicalPotential, HitsTheTargetToRoundingAndAgreesWithTheTolerantSearch) {
  const ExactMuCase c = GetParam();
  const auto l = random_levels(5, 4, 3, 7);
  const double target = c.filling * 3.0;
  const double mu = find_mu_exact(l.eigenvalues, l.weights, l.g, c.T, target);
  const double count = electron_count(l.eigenvalues, l.weights, l.g, mu, c.T);
  const double dos = occupation_sums(l.eigenvalues, l.weights, l.g, mu, c.T).dos;
  ASSERT_GT(dos, 0.0);
  // The search and electron_count form each occupation differently
  // (1/(a·s + 1) against 1/(e^x + 1)) and sum in different orders: a few ulps
  // of the count (at most 4 seen). μ itself moves in steps of one ulp, which
  // change the count by N'(μ)·ulp(μ) — the larger term at T = 0.
  const double ulp_mu = std::nextafter(mu, INFINITY) - mu;
  EXPECT_NEAR(count, target, 32 * std::numeric_limits<double>::epsilon() * target + dos * ulp_mu) << "mu = " << mu;

  // find_mu stops within 1e-10 of the count or with a bracket narrower than
  // 1e-10: |Δμ| ≤ 1e-10/N'(μ) (to first order, hence the factor 2) or 1e-10.
  const double mu_tolerant = find_mu(l.eigenvalues, l.weights, l.g, c.T, target);
  EXPECT_LE(std::fabs(mu_tolerant - mu), 2.0 * std::max(1e-10 / dos, 1e-10));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExactChemicalPotential,
                         ::testing::Values(ExactMuCase{0.0, 0.37},    // one level partly occupied, N' ~ 1e11
                                           ExactMuCase{1e-3, 0.37},   // most levels decided by the 40·T cut-off
                                           ExactMuCase{0.02, 0.5},
                                           ExactMuCase{0.3, 0.81},
                                           ExactMuCase{1.0, 0.1},     // bracket below 64·T from the start
                                           ExactMuCase{-0.3, 0.81}));  // T acts as |T|

// Two bands on a 3×3 grid: the lower in [−2, −0.5], the upper in [0.5, 2].
std::vector<double> gapped_levels() {
  std::vector<double> ev(18);
  for (std::size_t k = 0; k < 9; ++k) {
    ev[2 * k] = -2.0 + 1.5 * static_cast<double>(k) / 8.0;
    ev[2 * k + 1] = 0.5 + 1.5 * static_cast<double>(8 - k) / 8.0;
  }
  return ev;
}

TEST(ExactChemicalPotential, ZeroTemperatureTargetInAGapLandsInTheGap) {
  // Lower band in [−2, −0.5], upper band in [0.5, 2]. With weights 1/9 the
  // count of the filled lower band is a rounded sum: both it and 1 must land
  // in the gap, not on a band edge.
  const GridShape g{3, 3, 2};
  const std::vector<double> w(9, 1.0 / 9.0);
  std::vector<double> ev = gapped_levels();
  for (double target : {1.0, electron_count(ev, w, g, 0.0, 0.0)}) {
    for (double T : {0.0, 1e-12}) {
      const double mu = find_mu_exact(ev, w, g, T, target);
      EXPECT_GT(mu, -0.5) << "target " << target << ", T " << T;
      EXPECT_LT(mu, 0.5) << "target " << target << ", T " << T;
      for (std::size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(fermi_occupation(ev[2 * k], mu, T), 1.0);
        EXPECT_EQ(fermi_occupation(ev[2 * k + 1], mu, T), 0.0);
      }
    }
  }
}

TEST(FermiLevel, AnInsulatorsMuIsTheMiddleOfItsGap) {
  // The bands of the test above, at temperatures where the count is flat
  // across the gap of 1 to rounding (its edges at least 40·T from the
  // middle): μ is the middle, −0.5 + 0.5·(0.5 + 0.5) = 0, whatever the
  // target's rounding.
  const GridShape g{3, 3, 2};
  const std::vector<double> w(9, 1.0 / 9.0);
  std::vector<double> ev = gapped_levels();
  for (double T : {0.0, 1e-3, 0.0125}) {
    const FermiLevel level = place_fermi_level(ev, w, g, T, 1.0);
    EXPECT_EQ(level.mu, 0.0) << "T " << T;
    EXPECT_TRUE(std::isnan(level.pinned));
  }
  // At T = 0.1 the gap is only 5 T: the count moves with μ there, and μ is
  // its root (the bands' different widths put it off the middle).
  ev[0] = -0.6;  // a narrower lower band near the gap
  const FermiLevel warm = place_fermi_level(ev, w, g, 0.1, 1.0);
  EXPECT_NEAR(electron_count(ev, w, g, warm.mu, 0.1), 1.0, 1e-14);
  EXPECT_NE(warm.mu, 0.0);
}

TEST(FermiLevel, ZeroTemperatureFillsADegenerateLevelAtMuEqually) {
  // A level at −2·t held 8 times (4 k-points × 2) and split by rounding,
  // below it 2 states at −4·t, and 6 of the 8 degenerate states to fill: at
  // T = 0 no μ places the count, so the level is filled to 3/4 throughout.
  // For t = 1000 one ulp of μ moved the count by ~1e-3 before.
  const GridShape g{1, 5, 2};
  const std::vector<double> w(5, 1.0);
  for (double t : {1.0, 1000.0, 1e15}) {
    const double eps = std::numeric_limits<double>::epsilon();
    const std::vector<double> ev{-4 * t, -4 * t,  -2 * t * (1 + eps), -2 * t, -2 * t, -2 * t * (1 - eps),
                                 -2 * t, -2 * t * (1 + 2 * eps), -2 * t, -2 * t, 0.0, 0.0};
    const std::vector<double> levels(ev.begin(), ev.begin() + 10);
    const FermiLevel level = place_fermi_level(levels, w, g, 0.0, 8.0);
    ASSERT_FALSE(std::isnan(level.pinned)) << "t " << t;
    EXPECT_DOUBLE_EQ(level.pinned, 0.75);
    double count = 0.0;
    for (double e : levels) count += level.occupation(e);
    EXPECT_NEAR(count, 8.0, 1e-14) << "t " << t;
    EXPECT_EQ(level.occupation(-4 * t), 1.0);
    EXPECT_EQ(level.occupation(0.0), 0.0);
  }
}

TEST(FermiLevel, AboveTheFloorTheOccupationsAreTheFermiFunction) {
  // The degenerate level of the test above at T = 1e-9 and t = 1e15: the
  // doubles near μ are 0.25 apart, far beyond 40·T, so no μ holds the
  // count; the Fermi function at the nearer end stands and says by how
  // much the count misses. And two distinct levels 1e-11 apart at the
  // floor are no degenerate level: no pinning either.
  const GridShape g{1, 5, 2};
  const std::vector<double> w(5, 1.0);
  const double t = 1e15;
  const std::vector<double> ev{-4 * t, -4 * t, -2 * t, -2 * t, -2 * t, -2 * t, -2 * t, -2 * t, -2 * t, -2 * t};
  const FermiLevel warm = place_fermi_level(ev, w, g, 1e-9, 8.0);
  EXPECT_TRUE(std::isnan(warm.pinned));
  double count = 0.0;
  for (double e : ev) count += warm.occupation(e);
  EXPECT_EQ(count - 8.0, warm.excess);
  EXPECT_GT(std::fabs(warm.excess), 1.0);
  const std::vector<double> split{-1.0, -1.0, 0.0, 1e-11, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  const FermiLevel cold = place_fermi_level(split, w, g, 0.0, 2.5);
  EXPECT_TRUE(std::isnan(cold.pinned));
}

TEST(FermiLevel, TheCountIsHeldToItsOwnRoundingOnAFlatCount) {
  // Half filling of levels symmetric about 0: the count is flat to rounding
  // over a range of μ about 0 on a large grid, which the old acceptance
  // (8 ulps) took for a degenerate level. Now μ stops there, unpinned.
  const std::size_t nk = 96 * 96;
  const GridShape g{96, 96, 2};
  const std::vector<double> w(nk, 1.0 / static_cast<double>(nk));
  std::vector<double> ev(2 * nk);
  for (std::size_t k = 0; k < nk; ++k) {
    const double e = std::cos(0.37 * static_cast<double>(k)) * 2.0;
    ev[2 * k] = -std::fabs(e);
    ev[2 * k + 1] = std::fabs(e);
  }
  for (double T : {0.01, 0.05, 0.2}) {
    const FermiLevel level = place_fermi_level(ev, w, g, T, 1.0);
    EXPECT_TRUE(std::isnan(level.pinned)) << "T " << T;
    EXPECT_LE(std::fabs(level.excess), count_rounding(g, 1.0)) << "T " << T;
    EXPECT_LT(std::fabs(level.mu), 1e-12) << "T " << T;
  }
}

TEST(ExactChemicalPotential, UnreachableAndUndefinedTargets) {
  const auto l = random_levels(2, 3, 2, 3);
  for (double T : {0.0, 0.1}) {
    // Beyond [0, d·Σw]: the bracket end whose count is closer, as find_mu.
    for (double target : {-0.5, 2.5}) {
      const double mu = find_mu_exact(l.eigenvalues, l.weights, l.g, T, target);
      EXPECT_EQ(mu, find_mu(l.eigenvalues, l.weights, l.g, T, target));
      EXPECT_TRUE(std::isfinite(mu));
      EXPECT_EQ(mu < 0.0, target < 0.0);
    }
    for (double target : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
      EXPECT_TRUE(std::isnan(find_mu_exact(l.eigenvalues, l.weights, l.g, T, target))) << target;
    }
  }
  const GridShape empty{2, 3, 0};
  EXPECT_TRUE(std::isnan(find_mu_exact({}, l.weights, empty, 0.1, 0.0)));
}

TEST(ExactChemicalPotential, FollowsARigidShiftOfTheLevels) {
  // μ(ε + δ) = μ(ε) + δ. The shifted levels and μ are each rounded to an ulp
  // (2.2e-16 near 1), and the count's rounding moves μ by a few ε/N'(μ) with
  // N' of order 1 here: 1e-15 in all. find_mu promises only a count within
  // 1e-10; the fixed-point iteration needs this continuity below it.
  const auto l = random_levels(4, 4, 3, 11);
  for (double T : {0.01, 0.05, 0.5}) {
    const double target = 1.3;
    const double mu0 = find_mu_exact(l.eigenvalues, l.weights, l.g, T, target);
    for (int step = 1; step <= 3; ++step) {
      const double delta = 1e-13 * step;
      std::vector<double> shifted = l.eigenvalues;
      for (double& e : shifted) e += delta;
      const double mu = find_mu_exact(shifted, l.weights, l.g, T, target);
      EXPECT_NEAR(mu - mu0, delta, 1e-15) << "T = " << T << ", shift " << delta;
    }
  }
}

struct SumsCase {
  double T, mu;
};

class OccupationSumsTest : public ::testing::TestWithParam<SumsCase> {};

TEST_P(OccupationSumsTest, MatchDirectFormulasAndAFiniteDifference) {
  const SumsCase c = GetParam();
  const auto l = random_levels(4, 3, 4, 19);
  const double t = std::fabs(c.T);
  const OccupationSums s = occupation_sums(l.eigenvalues, l.weights, l.g, c.mu, c.T);

  double entropy = 0.0, response = 0.0;
  for (std::size_t k = 0; k < l.g.kpoints(); ++k) {
    for (std::size_t n = 0; n < l.g.d; ++n) {
      const double f = fermi_occupation(l.eigenvalues[k * l.g.d + n], c.mu, c.T);
      if (f > 0.0 && f < 1.0) entropy -= l.weights[k] * (f * std::log(f) + (1.0 - f) * std::log(1.0 - f));
      response = std::max(response, f * (1.0 - f) / t);
    }
  }
  // The direct formula loses (1 − f)'s relative precision for f near 1, an
  // absolute ~|ln(1 − f)|·ε ≤ 40ε per level; 4 bands of total weight 1.
  EXPECT_NEAR(s.entropy, entropy, 160 * std::numeric_limits<double>::epsilon());
  EXPECT_NEAR(s.max_response, response, 1e-12 * response);

  // Central difference with h = 1e-3·T: truncation (h/T)²·O(1) ~ 1e-6
  // relative, rounding ε·N/h ~ 1e-10 relative at most.
  const double h = 1e-3 * t;
  const double dos = (electron_count(l.eigenvalues, l.weights, l.g, c.mu + h, c.T) -
                      electron_count(l.eigenvalues, l.weights, l.g, c.mu - h, c.T)) /
                     (2.0 * h);
  EXPECT_NEAR(s.dos, dos, 1e-6 * dos);
}

INSTANTIATE_TEST_SUITE_P(Cases, OccupationSumsTest,
                         ::testing::Values(SumsCase{0.01, 0.1}, SumsCase{0.1, -0.4}, SumsCase{1.0, 0.0},
                                           SumsCase{-0.1, -0.4}));

TEST(OccupationSumsTest, LevelsBeyondTheCutoffCarryNothing) {
  // μ = 0, T = 0.5: levels at ±20 sit exactly at |x| = 40, where
  // fermi_occupation is exactly 0 or 1; one level at μ carries ln 2, 1/(4T).
  const GridShape g{1, 1, 5};
  const std::vector<double> w{0.75};
  const OccupationSums far = occupation_sums({-1e3, -20.0, 20.0, 35.0, 1e3}, w, g, 0.0, 0.5);
  EXPECT_EQ(far.entropy, 0.0);
  EXPECT_EQ(far.dos, 0.0);
  EXPECT_EQ(far.max_response, 0.0);
  EXPECT_EQ(mu_resolution(far), 0.0);

  const OccupationSums one = occupation_sums({-1e3, -20.0, 0.0, 20.0, 1e3}, w, g, 0.0, 0.5);
  EXPECT_NEAR(one.entropy, 0.75 * std::log(2.0), test::kTight);
  EXPECT_NEAR(one.dos, 0.75 * 0.5, test::kTight);
  EXPECT_NEAR(one.max_response, 0.5, test::kTight);
}

TEST(MuResolution, BoundsTheOccupationJitterOfTheTolerantSearch) {
  for (double T : {1e-3, 0.01, 0.1, 1.0}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      const auto l = random_levels(6, 5, 3, 100 + seed);
      const double target = 0.3 + 0.7 * seed;
      const double mu_a = find_mu(l.eigenvalues, l.weights, l.g, T, target);
      const double mu_b = find_mu_exact(l.eigenvalues, l.weights, l.g, T, target);
      double jitter = 0.0;
      for (double e : l.eigenvalues) jitter = std::max(jitter, std::fabs(fermi_occupation(e, mu_a, T) - fermi_occupation(e, mu_b, T)));
      const double bound = mu_resolution(occupation_sums(l.eigenvalues, l.weights, l.g, mu_b, T));
      EXPECT_GT(bound, 0.0);
      EXPECT_LE(jitter, bound) << "T = " << T << ", seed " << seed;
    }
  }
}

TEST(MuResolution, ZeroWhenNoLevelIsPartlyOccupied) {
  // Gapped levels at T = 0: both searches land in the gap.
  const GridShape g{2, 2, 2};
  const std::vector<double> ev{-1.0, 1.0, -0.8, 0.9, -1.2, 1.1, -0.6, 0.7}, w(4, 0.25);
  const double mu_a = find_mu(ev, w, g, 0.0, 1.0), mu_b = find_mu_exact(ev, w, g, 0.0, 1.0);
  for (double e : ev) EXPECT_EQ(fermi_occupation(e, mu_a, 0.0), fermi_occupation(e, mu_b, 0.0));
  EXPECT_EQ(mu_resolution(occupation_sums(ev, w, g, mu_b, 0.0)), 0.0);
}

}  // namespace
}  // namespace velmora

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "common/eigen_maps.hpp"
#include "convergence/commutator_residual.hpp"
#include "convergence/diis.hpp"
#include "convergence/lbfgs.hpp"
#include "convergence/preconditioner.hpp"
#include "convergence/diis_quasi_newton.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

const cplx I(0.0, 1.0);

// ---- commutator residual -------------------------------------------------

// The plain block loops (d < 8) and Eigen's products (d ≥ 8), for general
// operands (F·P − P·F) and Hermitian ones (F·P − (F·P)ᴴ).
TEST(CommutatorResidual, MatchesDenseProductsAndTheirLargestEntry) {
  for (const std::size_t d : {2u, 4u, 7u, 8u, 9u}) {
    for (const Operands operands : {Operands::General, Operands::Hermitian}) {
      const GridShape g{3, 2, d};
      const KMatrixField F = test::random_hermitian_field(g, 1), P = test::random_hermitian_field(g, 2);
      KMatrixField R(g.total(), cplx(99.0));
      const double r = commutator_residual(F, P, g, R, operands);
      double expected = 0.0;
      for (std::size_t k = 0; k < g.kpoints(); ++k) {
        const RowMajorMatrix c =
            const_block(F, k, d) * const_block(P, k, d) - const_block(P, k, d) * const_block(F, k, d);
        EXPECT_LT((const_block(R, k, d) - c).norm(), test::kTight) << "d " << d;
        expected = std::max(expected, c.cwiseAbs().maxCoeff());
      }
      EXPECT_NEAR(r, expected, test::kTight) << "d " << d;
    }
  }
}

TEST(CommutatorResidual, DiagonalFockAndOffDiagonalDensity) {
  const GridShape g{1, 1, 2};
  const KMatrixField F{1.0, 0.0, 0.0, 2.0}, P{0.0, 1.0, 0.0, 0.0};
  KMatrixField R(4);
  EXPECT_DOUBLE_EQ(commutator_residual(F, P, g, R), 1.0);
  EXPECT_EQ(R, (KMatrixField{0.0, -1.0, 0.0, 0.0}));
}

TEST(CommutatorResidual, NanIsReportedNotHidden) {
  const GridShape g{2, 1, 2};
  KMatrixField F = test::random_hermitian_field(g, 3), P = test::random_hermitian_field(g, 4);
  F[5] = std::numeric_limits<double>::quiet_NaN();
  KMatrixField R(g.total());
  EXPECT_TRUE(std::isnan(commutator_residual(F, P, g, R)));
  EXPECT_TRUE(std::isnan(max_abs_difference(F, P)));
}

TEST(CommutatorResidual, HugeEntriesDoNotOverflowTheModulus) {
  const KMatrixField a{cplx(3e200, 4e200)}, b{0.0};
  EXPECT_DOUBLE_EQ(max_abs_difference(a, b), 5e200);
}

// ---- DIIS ----------------------------------------------------------------

TEST(Diis, CapacityBelowTwoRecordsNothing) {
  for (std::uint64_t cap : {0u, 1u}) {
    DiisHistory h(cap);
    const KMatrixField p = test::random_field(8, 1);
    EXPECT_EQ(diis_extrapolate(h, p, p, 1.0), p);
    EXPECT_EQ(h.pushed, 0u);
    EXPECT_TRUE(h.densities.empty());
  }
}

TEST(Diis, ZeroFockFieldsPickTheLowerEnergy) {
  DiisHistory h(4);
  const KMatrixField older = test::random_field(6, 1), newer = test::random_field(6, 2), zero(6);
  EXPECT_EQ(diis_extrapolate(h, older, zero, 0.0), older);  // first record: returned unchanged
  EXPECT_EQ(diis_extrapolate(h, newer, zero, 1.0), older);  // M = 0, step 1: all weight on E = 0
}

TEST(Diis, EqualEnergiesGiveTheMean) {
  DiisHistory h(3);
  const KMatrixField a = test::random_field(6, 1), b = test::random_field(6, 2), zero(6);
  diis_extrapolate(h, a, zero, 0.0);
  const KMatrixField x = diis_extrapolate(h, b, zero, 0.0);
  for (std::size_t m = 0; m < 6; ++m) EXPECT_EQ(x[m], 0.5 * a[m] + 0.5 * b[m]);
}

TEST(Diis, ResultIsAConvexCombination) {
  // Equal densities with different Fock fields: any simplex weights return the same density.
  DiisHistory h(5);
  const KMatrixField p = test::random_field(10, 3);
  KMatrixField x;
  for (unsigned i = 0; i < 4; ++i) x = diis_extrapolate(h, p, test::random_field(10, 10 + i), 0.3 * i);
  EXPECT_LT(test::max_abs_diff(x, p), test::kTight);
}

TEST(Diis, RingKeepsTheLastRecordsInOrder) {
  DiisHistory h(3);
  const KMatrixField zero(2);
  for (int t = 0; t < 5; ++t) diis_extrapolate(h, KMatrixField{double(t), 0.0}, zero, double(t));
  EXPECT_EQ(h.pushed, 5u);
  // Record t sits in slot t mod 3: records 3, 4 overwrote 0, 1.
  EXPECT_EQ(h.energies, (std::vector<double>{3.0, 4.0, 2.0}));
  EXPECT_EQ(h.densities[0][0], cplx(3.0));
  // Only records 2, 3, 4 take part; with M = 0 the lowest energy (record 2) wins.
  EXPECT_EQ(diis_extrapolate(h, KMatrixField{5.0, 0.0}, zero, 5.0)[0], cplx(3.0));
}

// The Gram matrix is kept up to date one record at a time: after the ring has
// wrapped twice, extrapolating must give what a fresh history holding only
// the surviving records gives (stale products of overwritten slots would
// change the weights).
TEST(Diis, UpdatedGramMatchesAFreshHistory) {
  const std::size_t n = 40;
  std::vector<KMatrixField> p, f;
  for (unsigned t = 0; t < 9; ++t) {
    p.push_back(test::random_field(n, 100 + t, 0.3));
    f.push_back(test::random_field(n, 200 + t, 0.3));
  }
  DiisHistory long_run(3);
  KMatrixField x;
  for (unsigned t = 0; t < 9; ++t) x = diis_extrapolate(long_run, p[t], f[t], 0.1 * t);
  DiisHistory fresh(3);
  KMatrixField y;
  for (unsigned t = 6; t < 9; ++t) y = diis_extrapolate(fresh, p[t], f[t], 0.1 * t);
  EXPECT_LT(test::max_abs_diff(x, y), test::kTight);
  EXPECT_GT(test::max_abs_diff(x, p[8]), 1e-3);  // the weights are not trivially on the newest record
}

TEST(Diis, SimplexProjectionIsTheNearestPoint) {
  std::vector<double> c{0.9, 0.6, -0.2};
  project_to_simplex(c);
  EXPECT_NEAR(c[0], 0.65, test::kTight);
  EXPECT_NEAR(c[1], 0.35, test::kTight);
  EXPECT_EQ(c[2], 0.0);
  std::vector<double> inside{0.2, 0.3, 0.5};
  project_to_simplex(inside);
  EXPECT_NEAR(inside[0], 0.2, test::kTight);
  EXPECT_NEAR(std::accumulate(inside.begin(), inside.end(), 0.0), 1.0, test::kTight);
}

// ---- L-BFGS ----------------------------------------------------------------

TEST(Lbfgs, ProductsCarryNoConjugation) {
  const KMatrixField a{I};
  EXPECT_EQ(bilinear(a, a), cplx(-1.0));
}

TEST(Lbfgs, FirstCallAndEmptyHistoryReturnTheIterate) {
  const KMatrixField x = test::random_field(5, 1), g = test::random_field(5, 2);
  LbfgsHistory empty(0, 5);
  EXPECT_EQ(lbfgs_step(empty, x, g, 0.7), x);
  LbfgsHistory h(3, 5);
  EXPECT_EQ(lbfgs_step(h, x, g, 0.7), x);
  EXPECT_EQ(h.updates, 1u);
  for (const auto& s : h.steps) EXPECT_TRUE(s.empty());  // nothing written, nothing allocated
}

TEST(Lbfgs, AStepCostsWhatIsStoredNotWhatIsAllowed) {
  // A history allowed a million pairs that holds two steps exactly as one
  // allowed three (slots never written drop out of the recursion exactly),
  // and holds memory for two pairs only.
  const std::size_t n = 5000;
  LbfgsHistory big(1000000, n), small(3, n);
  for (unsigned call = 0; call < 3; ++call) {
    const KMatrixField x = test::random_field(n, 30 + call), g = test::random_field(n, 40 + call);
    EXPECT_EQ(lbfgs_step(big, x, g, -0.7), lbfgs_step(small, x, g, -0.7)) << "call " << call;
  }
  std::size_t held = 0;
  for (const auto& s : big.steps) held += s.size();
  for (const auto& y : big.gradient_changes) held += y.size();
  EXPECT_EQ(held, 4 * n);
  EXPECT_LE(big.steps.size(), 3u);
}

TEST(Lbfgs, IdentityCurvatureStepsAlongTheGradient) {
  // With g = x every pair has s = y, so γ = 1, the recursion is the identity
  // and x_new = x + step·g.
  LbfgsHistory h(4, 3);
  KMatrixField x = test::random_field(3, 1), out;
  for (int call = 0; call < 6; ++call) {
    x = test::random_field(3, 10 + call);
    out = lbfgs_step(h, x, x, 0.25);
  }
  for (std::size_t m = 0; m < 3; ++m) EXPECT_LT(std::abs(out[m] - (x[m] + 0.25 * x[m])), test::kTight);
  EXPECT_EQ(h.updates, 6u);
}

TEST(Lbfgs, ConjugationFreeCurvatureOfAnImaginaryPair) {
  // s = y = i: σ = s·y = −1, ρ = −1, γ = (y·s)/(y·y) = 1. With g = q:
  // α = ρ·(s·g), q' = g − α·y, r = q' + (α − ρ·(y·q'))·s, which for a
  // one-entry field reduces to r = g: the curvature is the identity.
  LbfgsHistory h(1, 1);
  lbfgs_step(h, KMatrixField{0.0}, KMatrixField{0.0}, 1.0);
  const KMatrixField out = lbfgs_step(h, KMatrixField{I}, KMatrixField{I}, 2.0);
  EXPECT_LT(std::abs(out[0] - 3.0 * I), test::kTight);
  EXPECT_EQ(bilinear(h.steps[0], h.gradient_changes[0]), cplx(-1.0));
}

TEST(Lbfgs, TinyNewestPairGivesZeroScaling) {
  // y = 0 makes |y·y| ≤ 1e-18: γ = 0 and, with no slot passing the σ guard, r = 0.
  LbfgsHistory h(2, 2);
  const KMatrixField g{1.0, 2.0};
  lbfgs_step(h, KMatrixField{0.0, 0.0}, g, 1.0);
  const KMatrixField x{1.0, 1.0};
  EXPECT_EQ(lbfgs_step(h, x, g, 1.0), x);
}

// The fused sweeps against the two-loop recursion written out pass by pass,
// over fields longer than one summation chunk, while the ring fills (empty
// slots take part with ρ = 0) and after it wraps.
TEST(Lbfgs, FusedSweepsFollowTheTwoLoopRecursion) {
  const std::size_t n = 10000, cap = 3;
  LbfgsHistory h(cap, n);
  std::vector<KMatrixField> s(cap, KMatrixField(n)), y(cap, KMatrixField(n));
  KMatrixField px, pg;
  const auto dot = [n](const KMatrixField& a, const KMatrixField& b) {
    cplx t = 0.0;
    for (std::size_t m = 0; m < n; ++m) t += a[m] * b[m];
    return t;
  };
  const auto rho = [](cplx sigma) { return std::abs(sigma) > 1e-18 ? 1.0 / sigma : cplx(0.0); };
  for (unsigned call = 0; call < 7; ++call) {
    const KMatrixField x = test::random_field(n, 50 + call), g = test::random_field(n, 80 + call);
    const KMatrixField got = lbfgs_step(h, x, g, -0.7);
    if (call == 0) {
      px = x;
      pg = g;
      continue;
    }
    const std::size_t slot = call % cap;
    for (std::size_t m = 0; m < n; ++m) {
      s[slot][m] = x[m] - px[m];
      y[slot][m] = g[m] - pg[m];
    }
    px = x;
    pg = g;
    KMatrixField q = g;
    std::vector<cplx> alpha(cap);
    for (std::size_t i = cap; i-- > 0;) {
      alpha[i] = rho(dot(s[i], y[i])) * dot(s[i], q);
      for (std::size_t m = 0; m < n; ++m) q[m] -= alpha[i] * y[i][m];
    }
    const cplx yy = dot(y[slot], y[slot]);
    const cplx gamma = std::abs(yy) > 1e-18 ? dot(y[slot], s[slot]) / yy : cplx(0.0);
    KMatrixField r(n), expected(n);
    for (std::size_t m = 0; m < n; ++m) r[m] = gamma * q[m];
    for (std::size_t i = 0; i < cap; ++i) {
      const cplx beta = rho(dot(s[i], y[i])) * dot(y[i], r);
      for (std::size_t m = 0; m < n; ++m) r[m] += (alpha[i] - beta) * s[i][m];
    }
    for (std::size_t m = 0; m < n; ++m) expected[m] = x[m] - 0.7 * r[m];
    double scale = 0.0;
    for (const cplx& v : expected) scale = std::max(scale, std::abs(v));
    // Products over 10⁴ entries of O(1) values, summed in another order.
    EXPECT_LT(test::max_abs_diff(got, expected), 1e-10 * scale) << "call " << call;
  }
}

TEST(Lbfgs, StepZeroLeavesTheIterate) {
  LbfgsHistory h(2, 4);
  lbfgs_step(h, test::random_field(4, 1), test::random_field(4, 2), 0.0);
  const KMatrixField x = test::random_field(4, 3);
  EXPECT_EQ(lbfgs_step(h, x, test::random_field(4, 4), 0.0), x);
}

// ---- preconditioner ------------------------------------------------------

TEST(Preconditioner, DividesByTheSignedLevelDifference) {
  const GridShape g{1, 1, 2};
  const KMatrixField F{1.0, 0.0, 0.0, 2.0};
  KMatrixField X(4, cplx(7.0));
  precondition_commutator(F, KMatrixField{0.0, 1.0, 0.0, 0.0}, g, 0.001, X);
  EXPECT_NEAR(std::abs(X[1] - 1.0 / (1.0 - 2.0 + 0.001)), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(X[0]) + std::abs(X[2]) + std::abs(X[3]), 0.0, 1e-12);

  precondition_commutator(F, KMatrixField{0.0, 0.0, 1.0, 0.0}, g, 0.001, X);
  EXPECT_NEAR(std::abs(X[2] - 1.0 / (2.0 - 1.0 + 0.001)), 0.0, 1e-9);

  precondition_commutator(F, KMatrixField{0.5, 0.0, 0.0, -0.25}, g, 0.001, X);
  EXPECT_NEAR(std::abs(X[0] - 500.0), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(X[3] + 250.0), 0.0, 1e-9);
}

TEST(Preconditioner, ReadsOnlyTheLowerTriangleAndIsBasisFree) {
  const GridShape g{2, 2, 3};
  KMatrixField F = test::random_hermitian_field(g, 5);
  const KMatrixField R = test::random_field(g.total(), 6);
  KMatrixField a(g.total()), b(g.total());
  precondition_commutator(F, R, g, 0.001, a);
  for (std::size_t k = 0; k < 4; ++k) F[k * 9 + 2] = cplx(-50.0, 8.0);
  precondition_commutator(F, R, g, 0.001, b);
  EXPECT_EQ(a, b);
}

// Against the formula with Eigen's general solver, at sizes the fixed-size
// paths take (2, 4, 7) and the general one (8, 10). X is independent of the
// phases of the eigenvectors, so the two agree to rounding, amplified by at
// most 1/min|ε_i − ε_j + δ| (checked to be O(1) on these seeds).
TEST(Preconditioner, MatchesTheFormulaAtEverySize) {
  for (const std::size_t d : {2u, 4u, 7u, 8u, 10u}) {
    const GridShape g{2, 3, d};
    const KMatrixField F = test::random_hermitian_field(g, static_cast<unsigned>(40 + d));
    const KMatrixField R = test::random_field(g.total(), static_cast<unsigned>(60 + d));
    const double delta = 0.01;
    KMatrixField X(g.total());
    precondition_commutator(F, R, g, delta, X);
    const auto n = static_cast<Eigen::Index>(d);
    double worst = 0.0, smallest = 1e300;
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      Eigen::SelfAdjointEigenSolver<ComplexMatrix> eig(const_block(F, k, d));
      const ComplexMatrix& u = eig.eigenvectors();
      ComplexMatrix y = u.adjoint() * const_block(R, k, d) * u;
      for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
          const double denom = eig.eigenvalues()[i] - eig.eigenvalues()[j] + delta;
          smallest = std::min(smallest, std::fabs(denom));
          y(i, j) /= denom;
        }
      }
      const ComplexMatrix expected = u * y * u.adjoint();
      worst = std::max(worst, (const_block(X, k, d) - expected).cwiseAbs().maxCoeff());
    }
    ASSERT_GT(smallest, 1e-3) << "d = " << d;
    EXPECT_LT(worst, 1e-12 / smallest) << "d = " << d;
  }
}

TEST(Preconditioner, LevelsExactlyDeltaApartDoNotPoisonTheField) {
  const GridShape g{1, 1, 2};
  const KMatrixField F{1.0, 0.0, 0.0, 1.5};
  KMatrixField X(4);
  precondition_commutator(F, KMatrixField{1.0, 1.0, 1.0, 1.0}, g, 0.5, X);  // ε_0 − ε_1 + δ = 0
  for (const cplx& z : X) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
  EXPECT_EQ(X[1], cplx(0.0));
}

TEST(Preconditioner, FailureMessage) {
  const GridShape g{1, 1, 2};
  const KMatrixField F{std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0, 1.0};
  KMatrixField X(4);
  try {
    precondition_commutator(F, KMatrixField(4), g, 0.001, X);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "EVD failed (precond)");
  }
}

// ---- next-density choice -------------------------------------------------

struct BranchCase {
  std::vector<double> residuals;
  std::vector<char> branches;  // 'D' DIIS, 'Q' quasi-Newton
};

class NextDensityBranches : public ::testing::TestWithParam<BranchCase> {};

TEST_P(NextDensityBranches, FollowTheResidualAndTheFlag) {
  const BranchCase c = GetParam();
  const GridShape g{2, 2, 2};
  DiisHistory diis(4);
  LbfgsHistory lbfgs(4, g.total());
  NextDensity next{diis, lbfgs, 0.5};
  const KMatrixField F = test::random_hermitian_field(g, 1), R = test::random_field(g.total(), 2);
  for (std::size_t i = 0; i < c.residuals.size(); ++i) {
    const auto pushed = diis.pushed, updates = lbfgs.updates;
    next(test::random_hermitian_field(g, 10 + static_cast<unsigned>(i)), F, 0.0, R, c.residuals[i], g);
    const char took = diis.pushed > pushed ? 'D' : (lbfgs.updates > updates ? 'Q' : '?');
    EXPECT_EQ(took, c.branches[i]) << "iteration " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, NextDensityBranches,
    ::testing::Values(BranchCase{{0.5, 0.2, 0.2, 0.2}, {'D', 'D', 'Q', 'Q'}},
                      BranchCase{{0.2, 0.2}, {'D', 'Q'}},
                      BranchCase{{0.3, 0.3}, {'D', 'Q'}},  // exactly 0.3 counts as small
                      BranchCase{{0.2, 0.2, 0.4, 0.1, 0.1}, {'D', 'Q', 'D', 'D', 'Q'}}));

TEST(NextDensity, ZeroHistoryReturnsTheOutputDensity) {
  const GridShape g{2, 2, 2};
  DiisHistory diis(0);
  LbfgsHistory lbfgs(0, g.total());
  NextDensity next{diis, lbfgs, 0.5};
  const KMatrixField F = test::random_hermitian_field(g, 1), R = test::random_field(g.total(), 2);
  for (double r : {0.5, 0.1, 0.1}) {
    const KMatrixField p = test::random_hermitian_field(g, 7);
    EXPECT_EQ(next(p, F, 0.0, R, r, g), p);
  }
}

}  // namespace
}  // namespace velmora

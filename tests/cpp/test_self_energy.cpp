#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <stdexcept>

#include "scf/scf_workspace.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// Σ[(i + o) mod nk] = −w̄ Σ_j P[j]·K[(i − j) mod nk], summed directly.
KMatrixField direct_exchange(const test::Problem& pr) {
  const GridShape& g = pr.g;
  const std::size_t s = g.block();
  double wsum = 0.0;
  for (double w : pr.weights) wsum += w;
  const double wmean = wsum / static_cast<double>(g.kpoints());
  KMatrixField sigma(g.total());
  for (std::size_t i1 = 0; i1 < g.nk1; ++i1)
    for (std::size_t i2 = 0; i2 < g.nk2; ++i2) {
      const std::size_t target = ((i1 + g.nk1 / 2) % g.nk1) * g.nk2 + (i2 + g.nk2 / 2) % g.nk2;
      for (std::size_t j1 = 0; j1 < g.nk1; ++j1)
        for (std::size_t j2 = 0; j2 < g.nk2; ++j2) {
          const std::size_t q = ((i1 + g.nk1 - j1) % g.nk1) * g.nk2 + (i2 + g.nk2 - j2) % g.nk2;
          const std::size_t j = j1 * g.nk2 + j2;
          for (std::size_t e = 0; e < s; ++e) {
            const cplx kern = pr.dv == 1 ? pr.kernel[q] : pr.kernel[q * s + e];
            sigma[target * s + e] -= wmean * pr.p0[j * s + e] * kern;
          }
        }
    }
  return sigma;
}

struct Case {
  std::size_t nk1, nk2, d, dv;
};

class ExchangeAgainstDirectSum : public ::testing::TestWithParam<Case> {};

TEST_P(ExchangeAgainstDirectSum, FftConvolutionEqualsTheDirectSum) {
  const Case c = GetParam();
  test::Problem pr(c.nk1, c.nk2, c.d, c.dv, 3);
  pr.weights[1] = 0.7;  // unequal weights: only their mean may enter
  ScfWorkspace ws(pr.inputs());
  KMatrixField sigma(ws.total), fock(ws.total), sigma2(ws.total);
  build_exchange_self_energy(ws, pr.p0, sigma);
  EXPECT_LT(test::max_abs_diff(sigma, direct_exchange(pr)), test::kFft);

  // The fused Fock build gives H + Σ and the same Σ.
  build_fock(ws, pr.p0, fock, &sigma2);
  EXPECT_EQ(sigma, sigma2);
  for (std::size_t i = 0; i < ws.total; ++i) EXPECT_EQ(fock[i], pr.hamiltonian[i] + sigma[i]);
}

// Odd and even extents (the half-grid shift differs), scalar and matrix
// kernels, d = 1 where both kernel shapes coincide.
INSTANTIATE_TEST_SUITE_P(Shapes, ExchangeAgainstDirectSum,
                         ::testing::Values(Case{4, 4, 2, 1}, Case{4, 4, 2, 2}, Case{5, 3, 3, 1}, Case{5, 3, 3, 3},
                                           Case{2, 3, 1, 1}, Case{1, 6, 2, 2}, Case{3, 1, 2, 1}));

// A kernel with K_ba(q) = conj K_ab(q) (real, for a scalar kernel) transforms
// only the lower triangle of a Hermitian density; a density that is not
// Hermitian takes one triangle build per triangle. Both against the direct
// sum, in either order, and the fused Fock build on both paths.
TEST_P(ExchangeAgainstDirectSum, HermitianKernelTransformsTheTriangleOrTheHermitianParts) {
  const Case c = GetParam();
  test::Problem pr(c.nk1, c.nk2, c.d, c.dv, 4);
  const std::size_t dv = c.dv;
  for (std::size_t q = 0; q < c.nk1 * c.nk2; ++q) {
    cplx* k = pr.kernel.data() + q * dv * dv;
    for (std::size_t a = 0; a < dv; ++a) {
      k[a * dv + a] = k[a * dv + a].real();
      for (std::size_t b = 0; b < a; ++b) k[b * dv + a] = std::conj(k[a * dv + b]);
    }
  }
  ScfWorkspace ws(pr.inputs());
  ASSERT_TRUE(ws.exchange.hermitian_kernel());
  const KMatrixField hermitian = pr.p0;
  const KMatrixField general = test::random_field(ws.total, 17, 0.2);
  for (const KMatrixField* p : {&hermitian, &general, &hermitian}) {
    pr.p0 = *p;
    KMatrixField sigma(ws.total);
    build_exchange_self_energy(ws, pr.p0, sigma);
    EXPECT_LT(test::max_abs_diff(sigma, direct_exchange(pr)), test::kFft) << (p == &general ? "general" : "hermitian");
    KMatrixField fock(ws.total), sigma2(ws.total);
    build_fock(ws, pr.p0, fock, &sigma2);
    EXPECT_EQ(sigma, sigma2);
    for (std::size_t i = 0; i < ws.total; ++i) EXPECT_EQ(fock[i], pr.hamiltonian[i] + sigma[i]);
  }
}

// A build is one parallel region; on a grid large enough for the team to
// split it, the rows, tiles and the local sum M are shared among threads.
// Σ is the same bits on any team (each row and tile has one plan, whoever
// runs it), and M, merged from per-thread partial sums, the direct sum to
// rounding: for a Hermitian density (one region) and a general one (two).
TEST(Exchange, OneRegionBuildIsTheSameOnAnyTeam) {
  const GridShape g{64, 64, 4};
  const std::size_t d = g.d, block = g.block();
  KMatrixField kernel = test::random_field(g.total(), 31);
  for (std::size_t q = 0; q < g.kpoints(); ++q) {
    cplx* k = kernel.data() + q * block;
    for (std::size_t a = 0; a < d; ++a) {
      k[a * d + a] = k[a * d + a].real();
      for (std::size_t b = 0; b < a; ++b) k[b * d + a] = std::conj(k[a * d + b]);
    }
  }
  const KMatrixField H = test::random_hermitian_field(g, 32);
  const KMatrixField hermitian = test::random_hermitian_field(g, 33, 0.2);
  const KMatrixField general = test::random_field(g.total(), 34, 0.2);
  const int saved = omp_get_max_threads();
  for (const KMatrixField* p : {&hermitian, &general}) {
    std::vector<cplx> m_direct(block, cplx(0.0));
    for (std::size_t k = 0; k < g.kpoints(); ++k)
      for (std::size_t e = 0; e < block; ++e) m_direct[e] += (*p)[k * block + e];
    std::vector<KMatrixField> sigma, fock;
    for (const int threads : {1, 3}) {
      omp_set_num_threads(threads);
      ExchangeOperator op(g);
      op.set_kernel(kernel.data(), d, d, 1.0 / static_cast<double>(g.kpoints()));
      ASSERT_TRUE(op.hermitian_kernel());
      int team = 0;
      std::vector<cplx> m_seen;
      // S = M, and the team that ran the build, seen from inside it.
      const ExchangeOperator::LocalTerm local = [&](const std::vector<cplx>& M, std::vector<cplx>& S) {
        team = omp_get_num_threads();
        m_seen = M;
        S = M;
      };
      sigma.emplace_back(g.total());
      fock.emplace_back(g.total());
      KMatrixField plain(g.total());
      op.self_energy(*p, plain);
      op.fock(H, *p, fock.back(), &sigma.back(), &local);
      EXPECT_EQ(team, threads) << (p == &general ? "general" : "hermitian");
      double m_error = 0.0;
      for (std::size_t e = 0; e < block; ++e) m_error = std::max(m_error, std::abs(m_seen[e] - m_direct[e]));
      // 4096 terms of size 0.2 summed in another grouping: a few hundred ulps of their sum at most.
      EXPECT_LT(m_error, 1e-12);
      for (std::size_t i = 0; i < g.total(); ++i) {
        ASSERT_LT(std::abs(sigma.back()[i] - (plain[i] + m_seen[i % block])), 1e-15) << i;
      }
      if (threads > 1) {
        ASSERT_EQ(sigma.size(), 2u);
        // Σ of the two teams without the local term: identical.
        KMatrixField serial(g.total());
        omp_set_num_threads(1);
        op.self_energy(*p, serial);
        EXPECT_EQ(serial, plain) << (p == &general ? "general" : "hermitian");
      }
    }
  }
  omp_set_num_threads(saved);
}

TEST(Exchange, WorkedTwoByTwoCase) {
  test::Problem pr(2, 2, 1, 1, 5);
  pr.weights.assign(4, 0.25);
  pr.kernel = {2.0, 3.0, 5.0, 7.0};  // α, β, γ, δ at (0,0), (0,1), (1,0), (1,1)
  pr.p0 = {1.0, 0.0, 0.0, 0.0};
  ScfWorkspace ws(pr.inputs());
  KMatrixField sigma(4);
  build_exchange_self_energy(ws, pr.p0, sigma);
  // Σ at (1,1) = −¼α, (1,0) = −¼β, (0,1) = −¼γ, (0,0) = −¼δ.
  EXPECT_NEAR(std::abs(sigma[3] - (-0.5)), 0.0, test::kFft);
  EXPECT_NEAR(std::abs(sigma[2] - (-0.75)), 0.0, test::kFft);
  EXPECT_NEAR(std::abs(sigma[1] - (-1.25)), 0.0, test::kFft);
  EXPECT_NEAR(std::abs(sigma[0] - (-1.75)), 0.0, test::kFft);
}

TEST(Exchange, ZeroWeightsGiveZeroSelfEnergy) {
  test::Problem pr(3, 4, 2, 2, 9);
  pr.weights.assign(12, 0.0);
  ScfWorkspace ws(pr.inputs());
  KMatrixField sigma(ws.total, cplx(1.0));
  build_exchange_self_energy(ws, pr.p0, sigma);
  for (const cplx& z : sigma) EXPECT_EQ(std::abs(z), 0.0);
}

TEST(Workspace, KernelTrailingShapeIsCheckedAfterPlanning) {
  test::Problem pr(4, 4, 2, 1, 1);
  pr.kernel.resize(4 * 4 * 2);
  ScfInputs in = pr.inputs();
  in.v_coulomb.shape = {4, 4, 2, 1};
  try {
    ScfWorkspace ws(in);
    FAIL() << "a (2,1) kernel was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "V last dims must be (1,1) or (d,d)");
  }
}

TEST(Workspace, MeanWeightAndCopies) {
  test::Problem pr(3, 5, 2, 1, 4);
  for (std::size_t k = 0; k < pr.weights.size(); ++k) pr.weights[k] = 0.1 * static_cast<double>(k);
  ScfWorkspace ws(pr.inputs());
  EXPECT_NEAR(ws.weight_sum, 10.5, test::kTight);
  EXPECT_NEAR(ws.weight_mean, 10.5 / 15.0, test::kTight);
  EXPECT_TRUE(ws.exchange.scalar_kernel());
  EXPECT_EQ(ws.hamiltonian, pr.hamiltonian);
}

}  // namespace
}  // namespace velmora

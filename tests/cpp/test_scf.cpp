/*
 * Tests the energy, the input shape checks and the self-consistent loop. The energy is compared
 * with a hand-worked trace and with dense products. The loop tests share one small problem and a
 * helper that validates the inputs, builds a workspace and mixer, and lets the loop update a copy
 * of the starting density in place. They then rebuild the Fock field from that density in a fresh
 * workspace, or compare two runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/eigen_maps.hpp"
#include "convergence/commutator_residual.hpp"
#include "scf/scf_workspace.hpp"
#include "scf/energy.hpp"
#include "scf/scf_inputs.hpp"
#include "convergence/diis_quasi_newton.hpp"
#include "scf/scf_loop.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

const cplx I(0.0, 1.0);

TEST(Energy, IsTheTraceOfPTimesX) {
  // X = F − Σ/2 = P = [[0, i], [−i, 0]]: tr(P·X) = 2, whatever the basis.
  const GridShape g{1, 1, 2};
  // The sign checks the index order: the sum of P_ab·X_ba is i·(−i) + (−i)·i = 2, while an
  // elementwise sum of P_ab·X_ab would give −2.
  const KMatrixField P{0.0, I, -I, 0.0};
  EXPECT_DOUBLE_EQ(compute_energy(P, P, KMatrixField(4), {1.0}, g), 2.0);
}

TEST(Energy, MatchesTheDenseTraceWithRawWeights) {
  const GridShape g{2, 3, 3};
  const KMatrixField P = test::random_hermitian_field(g, 1), F = test::random_hermitian_field(g, 2),
                     S = test::random_hermitian_field(g, 3);
  std::vector<double> w(6);
  double expected = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    // The weights run from 1 to 6 and sum to 21, so normalising them or pairing one with the wrong
    // k point changes the result.
    w[k] = 1.0 + static_cast<double>(k);
    // With F = H + Σ this is H + Σ/2; the half keeps the interaction energy from being counted
    // twice.
    const RowMajorMatrix x = const_block(F, k, 3) - 0.5 * const_block(S, k, 3);
    expected += w[k] * (const_block(P, k, 3) * x).trace().real();
  }
  EXPECT_NEAR(compute_energy(P, F, S, w, g), expected, test::kTight * 100);
  EXPECT_EQ(compute_energy(KMatrixField(g.total()), F, S, w, g), 0.0);
}

struct ShapeCase {
  std::vector<std::size_t> h, w, p, v;
  // Empty when the shapes must be accepted.
  std::string message;
};

class Validation : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Validation, FirstFailingCheckWins) {
  const ShapeCase c = GetParam();
  ScfInputs in;
  in.hamiltonian.shape = c.h;
  in.weights.shape = c.w;
  in.p0.shape = c.p;
  in.v_coulomb.shape = c.v;
  try {
    validate_inputs(in);
    // Reached only when nothing was thrown, so a case that expects a message fails here.
    EXPECT_EQ(c.message, "") << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), c.message);
  }
}

// Several cases are wrong in more than one shape to pin the order of the checks: the first has
// four bad shapes and must report H.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Validation,
    ::testing::Values(ShapeCase{{4, 4, 2}, {1}, {1}, {1}, "H must be (nk1,nk2,d,d)"},
                      ShapeCase{{4, 4, 2, 3}, {4, 4}, {4, 4, 2, 2}, {4, 4, 1, 1}, "H last two dims must be equal (d,d)"},
                      ShapeCase{{4, 4, 2, 2}, {4, 4, 1}, {1}, {1}, "weights must be (nk1,nk2)"},
                      ShapeCase{{4, 4, 2, 2}, {4, 5}, {1}, {1}, "weights must be (nk1,nk2)"},
                      ShapeCase{{4, 4, 2, 2}, {4, 4}, {4, 4, 2, 2, 1}, {1}, "p0 must be (nk1,nk2,d,d)"},
                      ShapeCase{{4, 4, 2, 2}, {4, 4}, {4, 4, 2, 2}, {4, 5, 1, 1}, "V must be (nk1,nk2,dv1,dv2)"},
                      // the kernel's trailing dimensions too, before anything is planned
                      ShapeCase{{4, 4, 2, 2}, {4, 4}, {4, 4, 2, 2}, {4, 4, 2, 1}, "V last dims must be (1,1) or (d,d)"},
                      ShapeCase{{4, 4, 2, 2}, {4, 4}, {4, 4, 2, 2}, {4, 4, 1, 1}, ""},
                      ShapeCase{{4, 4, 2, 2}, {4, 4}, {4, 4, 2, 2}, {4, 4, 2, 2}, ""}));

// Runs the whole calculation through the core, as the binding does.
struct Solution {
  // Holds the starting density on entry to the loop and the final one afterwards.
  KMatrixField density;
  ScfResult out;
};

// A diis_size of 0 gives the plain iteration that the accelerated one is compared with.
Solution solve(const test::Problem& pr, std::uint64_t max_iter, double comm_tol, std::uint64_t diis_size,
          double alpha = 0.5) {
  const ScfInputs in = pr.inputs();
  validate_inputs(in);
  ScfWorkspace ws(in);
  Solution run{pr.p0, {}};
  DiisQuasiNewtonMixer next(ws.shape, diis_size, alpha);
  run.out = run_scf(ws, target_of(in), run.density, next, commutator_controls(max_iter, comm_tol));
  return run;
}

test::Problem small_problem() {
  test::Problem pr(4, 4, 2, 1, 17);
  for (auto& v : pr.kernel) v = 0.5 + 0.1 * v.real();  // smooth, positive
  pr.electron_density0 = 0.8;
  return pr;
}

TEST(ScfLoop, NoIterationsReturnsTheStartingDensityAndItsFock) {
  const test::Problem pr = small_problem();
  const Solution run = solve(pr, 0, 1e-8, 4);
  EXPECT_EQ(run.density, pr.p0);
  // The energy stays at 0.0 without an iteration, although the Fock field is still built.
  EXPECT_EQ(run.out.energy, 0.0);
  EXPECT_EQ(run.out.iterations, 0u);
  ScfWorkspace ws(pr.inputs());
  KMatrixField fock(ws.total);
  build_fock(ws, pr.p0, fock, nullptr);
  EXPECT_LT(test::max_abs_diff(run.out.fock, fock), test::kTight);
}

TEST(ScfLoop, NonPositiveToleranceRunsEveryIteration) {
  const test::Problem pr = small_problem();
  // With a tolerance of zero or below, the cap of 7 alone ends the run.
  for (double tol : {0.0, -1.0}) EXPECT_EQ(solve(pr, 7, tol, 4).out.iterations, 7u);
}

TEST(ScfLoop, ConvergedResultIsSelfConsistent) {
  const test::Problem pr = small_problem();
  const Solution run = solve(pr, 200, 1e-9, 6);
  // Stopping short of the cap shows that the tolerance ended the run; otherwise the checks below
  // would mean nothing.
  ASSERT_LT(run.out.iterations, 200u);
  ScfWorkspace ws(pr.inputs());
  KMatrixField fock(ws.total), R(ws.total);
  build_fock(ws, run.density, fock, nullptr);
  // Exact equality requires the returned Fock field to belong to the returned density, not to an
  // earlier iterate.
  EXPECT_EQ(fock, run.out.fock);
  EXPECT_LT(commutator_residual(fock, run.density, ws.shape, R), 1e-8);
  double count = 0.0;
  for (std::size_t k = 0; k < ws.shape.kpoints(); ++k) count += pr.weights[k] * const_block(run.density, k, 2).trace().real();
  EXPECT_NEAR(count, pr.electron_density0, 1e-8);
}

TEST(ScfLoop, AcceleratedAndPlainIterationReachTheSameFixedPoint) {
  const test::Problem pr = small_problem();
  const Solution plain = solve(pr, 500, 1e-9, 0);
  const Solution fast = solve(pr, 500, 1e-9, 6);
  ASSERT_LT(plain.out.iterations, 500u);
  ASSERT_LT(fast.out.iterations, 500u);
  // The tolerance bounds the commutator, not the distance to the fixed point, so the densities are
  // allowed 100 times its value.
  EXPECT_LT(test::max_abs_diff(plain.density, fast.density), 1e-7);
  EXPECT_NEAR(plain.out.energy, fast.out.energy, 1e-9);
}

}  // namespace
}  // namespace velmora

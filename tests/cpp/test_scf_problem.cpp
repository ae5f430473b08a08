#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "bands/density.hpp"
#include "bands/diagonalize.hpp"
#include "common/eigen_maps.hpp"
#include "scf/constraint_check.hpp"
#include "scf/entry_points.hpp"
#include "scf/scf_inputs.hpp"
#include "scf/scf_workspace.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// A real scalar kernel, smooth and positive, and even in q about the grid's
// q = 0 at index (nk1/2, nk2/2), as the transform of a real, even interaction
// is. Only then is Σ[P] the gradient of the energy ½·tr PΣ[P], and the
// fixed point a stationary point of the free energy, which the Anderson
// mixer's line search relies on.
test::Problem small_problem(double T = 0.05) {
  test::Problem pr(4, 4, 2, 1, 17);
  const KMatrixField raw = pr.kernel;
  const std::size_t n1 = pr.g.nk1, n2 = pr.g.nk2;
  for (std::size_t i1 = 0; i1 < n1; ++i1) {
    for (std::size_t i2 = 0; i2 < n2; ++i2) {
      const std::size_t j1 = (2 * (n1 / 2) + n1 - i1) % n1, j2 = (2 * (n2 / 2) + n2 - i2) % n2;
      pr.kernel[i1 * n2 + i2] = 0.5 + 0.05 * (raw[i1 * n2 + i2].real() + raw[j1 * n2 + j2].real());
    }
  }
  pr.electron_density0 = 0.8;
  pr.T = T;
  return pr;
}

SolveOptions solve_settings(Mixing mixing, double tol = 1e-10) {
  SolveOptions s;
  s.max_iter = 500;
  s.tol = tol;
  s.mixing = mixing;
  return s;
}

ScfResult solve(const test::Problem& pr, const SolveOptions& s, const IterationObserver& observer = {}) {
  ScfProblem problem(pr.inputs(), Messages::Described, true);
  return problem.run(pr.p0.data(), solve_setup(s), observer);
}

// One application of the map with μ to full precision: P → f(H + Σ[P] − μ).
struct MapImage {
  KMatrixField fock, density;
  double mu;
};

MapImage apply_map(const test::Problem& pr, const KMatrixField& P) {
  ScfWorkspace ws(pr.inputs());
  MapImage m{KMatrixField(ws.total), KMatrixField(ws.total), 0.0};
  build_fock(ws, P, m.fock, nullptr);
  BandData bands(ws.shape);
  diagonalize_fock(m.fock, ws.shape, bands);
  const FermiLevel level = place_fermi_level(bands.eigenvalues, ws.weights, ws.shape, pr.T, pr.electron_density0);
  m.mu = level.mu;
  build_density(bands, ws.shape, level, m.density);
  return m;
}

double count(const test::Problem& pr, const KMatrixField& P) {
  double n = 0.0;
  for (std::size_t k = 0; k < pr.g.kpoints(); ++k) n += pr.weights[k] * const_block(P, k, pr.g.d).trace().real();
  return n;
}

class SolveSetup : public ::testing::TestWithParam<Mixing> {};

TEST_P(SolveSetup, ConvergesToAFixedPointOfTheExactMap) {
  const test::Problem pr = small_problem();
  const SolveOptions s = solve_settings(GetParam());
  const ScfResult r = solve(pr, s);
  ASSERT_TRUE(r.converged);
  ASSERT_LT(r.iterations, s.max_iter);
  EXPECT_LT(r.residual, s.tol);

  const MapImage m = apply_map(pr, r.density);
  // The returned P_out is within tol of its own input; one more map moves it
  // by at most about as much again (the map contracts here).
  EXPECT_LT(test::max_abs_diff(m.density, r.density), 10 * s.tol);
  EXPECT_LT(test::max_abs_diff(m.fock, r.fock), test::kFft);   // fock = H + Σ[density]
  EXPECT_NEAR(r.mu, m.mu, 1e-12);                               // same levels up to rounding
  EXPECT_NEAR(count(pr, r.density), pr.electron_density0, 1e-12);

  // Histories: one entry per iteration, the last one the reported values.
  EXPECT_EQ(r.history.residual.size(), r.iterations);
  EXPECT_EQ(r.history.free_energy.size(), r.iterations);
  EXPECT_EQ(r.history.mu.size(), r.iterations);
  EXPECT_EQ(r.history.step.size(), r.iterations);
  EXPECT_EQ(r.history.residual.back(), r.residual);
  EXPECT_EQ(r.history.free_energy.back(), r.free_energy);
  EXPECT_EQ(r.history.step.front(), 0.0);
  if (GetParam() == Mixing::Plain) {
    for (std::size_t i = 1; i < r.iterations; ++i) EXPECT_EQ(r.history.step[i], s.damping) << "iteration " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Mixings, SolveSetup, ::testing::Values(Mixing::Anderson, Mixing::Plain),
                         [](const ::testing::TestParamInfo<Mixing>& param) {
                           return std::string(param.param == Mixing::Anderson ? "Anderson" : "Plain");
                         });

TEST(SolveSetup, PlainAndAndersonMixingReachTheSameDensity) {
  const test::Problem pr = small_problem();
  const ScfResult anderson = solve(pr, solve_settings(Mixing::Anderson));
  const ScfResult plain = solve(pr, solve_settings(Mixing::Plain));
  ASSERT_TRUE(anderson.converged);
  ASSERT_TRUE(plain.converged);
  // On this benign problem the free-energy line search never rejects, and
  // the extrapolation must beat plain damping (10 against 19 iterations here).
  EXPECT_LT(anderson.iterations, plain.iterations);
  // Each stops within tol = 1e-10 of its own input; with the map's
  // contraction the distance to the fixed point is a small multiple of that.
  EXPECT_LT(test::max_abs_diff(anderson.density, plain.density), 1e-9);
  EXPECT_NEAR(anderson.free_energy, plain.free_energy, 1e-9);
}

TEST(SolveSetup, FreeEnergyIsEnergyMinusAbsTTimesTheDensityEntropy) {
  for (double T : {0.05, -0.05}) {
    const test::Problem pr = small_problem(T);
    const ScfResult r = solve(pr, solve_settings(Mixing::Anderson));
    ASSERT_TRUE(r.converged);
    EXPECT_NEAR(r.free_energy, r.energy - std::fabs(T) * r.entropy, test::kTight);

    // Entropy from the eigenvalues of the returned density itself, and the
    // energy Σ w tr P(H + ½Σ[P]) by dense products.
    ScfWorkspace ws(pr.inputs());
    KMatrixField sigma(ws.total);
    build_exchange_self_energy(ws, r.density, sigma);
    double entropy = 0.0, energy = 0.0;
    for (std::size_t k = 0; k < pr.g.kpoints(); ++k) {
      const RowMajorMatrix p = const_block(r.density, k, pr.g.d);
      Eigen::SelfAdjointEigenSolver<ComplexMatrix> eig(p);
      for (Eigen::Index n = 0; n < eig.eigenvalues().size(); ++n) {
        const double f = std::min(1.0, std::max(0.0, eig.eigenvalues()[n]));
        if (f > 0.0 && f < 1.0) entropy -= pr.weights[k] * (f * std::log(f) + (1.0 - f) * std::log(1.0 - f));
      }
      const RowMajorMatrix x = const_block(pr.hamiltonian, k, pr.g.d) + 0.5 * const_block(sigma, k, pr.g.d);
      energy += pr.weights[k] * (p * x).trace().real();
    }
    // Occupations from a dense eigen-solver carry ~1e-15 absolute error;
    // near f = 0 or 1 the entropy's slope |ln f| ≤ 40 makes that ~1e-13.
    EXPECT_NEAR(r.entropy, entropy, 1e-12) << "T = " << T;
    EXPECT_NEAR(r.energy, energy, test::kFft) << "T = " << T;
  }
}

TEST(SolveSetup, ObserverStopsTheRunWithTheLastOutput) {
  const test::Problem pr = small_problem();
  std::vector<std::uint64_t> seen;
  const ScfResult r = solve(pr, solve_settings(Mixing::Anderson), [&](const IterationInfo& info) {
    seen.push_back(info.iteration);
    return info.iteration == 2;
  });
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 3u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(r.history.residual.size(), 3u);
  // A physical density (the last P_out), with its own Fock field.
  EXPECT_NEAR(count(pr, r.density), pr.electron_density0, 1e-12);
  EXPECT_LT(test::max_abs_diff(apply_map(pr, r.density).fock, r.fock), test::kFft);
}

TEST(SolveSetup, FullBandsGiveTheIdentity) {
  // Target d·Σw: every level below μ by more than 40·T, P(k) = 1.
  test::Problem pr = small_problem();
  pr.electron_density0 = 2.0;
  const ScfResult r = solve(pr, solve_settings(Mixing::Anderson));
  ASSERT_TRUE(r.converged);
  for (std::size_t k = 0; k < pr.g.kpoints(); ++k) {
    EXPECT_LT((const_block(r.density, k, 2) - RowMajorMatrix::Identity(2, 2)).norm(), test::kTight);
  }
  EXPECT_EQ(r.entropy, 0.0);
}

// Runs of one problem reuse the working fields of the runs before them
// (the loop's, the mixer's, the history's), which hold those runs' values:
// each run must still be the run of a fresh problem, bit for bit.
TEST(SolveSetup, RunsOfOneProblemEqualRunsOfFreshOnes) {
  const test::Problem pr = small_problem();
  test::Problem other = small_problem();
  other.p0 = test::random_hermitian_field(pr.g, 99, 0.3);
  SolveOptions shorter = solve_settings(Mixing::Anderson);
  shorter.history = 3;
  struct Run {
    const test::Problem* start;
    SolveOptions options;
  };
  const std::vector<Run> runs{{&pr, solve_settings(Mixing::Anderson)},
                              {&other, shorter},
                              {&other, solve_settings(Mixing::Plain)},
                              {&pr, solve_settings(Mixing::Anderson)}};
  ScfProblem problem(pr.inputs(), Messages::Described, true);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ScfResult fresh = solve(*runs[i].start, runs[i].options);
    const ScfResult again = problem.run(runs[i].start->p0.data(), solve_setup(runs[i].options));
    ASSERT_TRUE(fresh.converged) << "run " << i;
    EXPECT_EQ(again.iterations, fresh.iterations) << "run " << i;
    EXPECT_EQ(again.density, fresh.density) << "run " << i;
    EXPECT_EQ(again.fock, fresh.fock) << "run " << i;
    EXPECT_EQ(again.free_energy, fresh.free_energy) << "run " << i;
    EXPECT_EQ(again.commutator, fresh.commutator) << "run " << i;
    EXPECT_EQ(again.history.residual, fresh.history.residual) << "run " << i;
    // A self-energy build in between draws on the same fields.
    KMatrixField sigma;
    problem.self_energy(other.p0.data(), sigma);
    ScfWorkspace ws(pr.inputs());
    KMatrixField expected(ws.total);
    build_exchange_self_energy(ws, other.p0, expected);
    EXPECT_EQ(sigma, expected) << "run " << i;
  }
}

// A run's observer that uses its own problem would wait for its own lock:
// both kinds of use throw at once, and the problem serves the next run.
TEST(ProblemLock, UseFromTheRunningThreadThrowsInsteadOfWaiting) {
  const test::Problem pr = small_problem();
  ScfProblem problem(pr.inputs(), Messages::Described, true);
  const ScfSetup setup = solve_setup(solve_settings(Mixing::Anderson));
  std::vector<std::string> refused;
  const ScfResult r = problem.run(pr.p0.data(), setup, [&](const IterationInfo&) {
    KMatrixField sigma;
    for (int use = 0; use < 2; ++use) {
      try {
        if (use == 0) problem.self_energy(pr.p0.data(), sigma);
        if (use == 1) problem.run(pr.p0.data(), setup);
      } catch (const std::runtime_error& e) {
        refused.push_back(e.what());
      }
    }
    return true;
  });
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(refused, std::vector<std::string>(2, "a run's callback cannot use the problem that is running"));
  EXPECT_TRUE(problem.run(pr.p0.data(), setup).converged);
}

// Another thread waits while a run holds the problem: its LockWait is
// called between tries and may end the wait by throwing; a wait that goes
// on takes the problem as soon as the run releases it.
TEST(ProblemLock, AWaitingThreadPollsAndTakesTheProblemWhenReleased) {
  const test::Problem pr = small_problem();
  ScfProblem problem(pr.inputs(), Messages::Described, true);
  std::atomic<bool> holding{false}, release{false};
  std::thread run([&] {
    problem.run(pr.p0.data(), solve_setup(solve_settings(Mixing::Anderson)), [&](const IterationInfo&) {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  KMatrixField sigma;
  int tries = 0;
  const auto give_up = [&] {
    if (++tries == 3) throw std::length_error("given up");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(problem.self_energy(pr.p0.data(), sigma, give_up), std::length_error);
  // Three tries of kLockPoll each (two at least, whatever a clock's
  // rounding), then the throw: the waiter tried and was not stuck.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kLockPoll);
  EXPECT_TRUE(sigma.empty());
  tries = 0;
  std::chrono::steady_clock::time_point released;
  problem.self_energy(pr.p0.data(), sigma, [&] {
    if (++tries == 2) {
      released = std::chrono::steady_clock::now();
      release = true;
    }
  });
  const auto taken = std::chrono::steady_clock::now();
  run.join();
  EXPECT_GE(tries, 2);
  EXPECT_EQ(sigma.size(), pr.hamiltonian.size());
  // The release wakes the waiter: it takes the problem within a try or so
  // (the run's last pass after its observer is microseconds here).
  EXPECT_LT(taken - released, 10 * kLockPoll);
}

struct RefusalCase {
  std::string name;
  std::function<void(test::Problem&)> spoil;
  std::string fragment;  // empty: accepted
};

class SolveInputs : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SolveInputs, RefusedWithTheOffendingEntry) {
  const RefusalCase c = GetParam();
  test::Problem pr = small_problem();
  // Weights 0.1: d·Σw = 3.2 only up to the rounding of the sum's order.
  for (auto& w : pr.weights) w = 0.1;
  c.spoil(pr);
  const ScfInputs in = pr.inputs();
  const GridShape g = validate_inputs(in);
  if (c.fragment.empty()) {
    EXPECT_NO_THROW(check_solve_inputs(in, g));
    return;
  }
  try {
    check_solve_inputs(in, g);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
  }
  EXPECT_THROW(ScfProblem(in, Messages::Described, true), std::invalid_argument);
}

double reversed_full_count(const test::Problem& pr) {
  double sum = 0.0;
  for (auto it = pr.weights.rbegin(); it != pr.weights.rend(); ++it) sum += *it;
  return static_cast<double>(pr.g.d) * sum;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolveInputs,
    ::testing::Values(
        RefusalCase{"negative_weight", [](test::Problem& p) { p.weights[6] = -0.1; },
                    "weights must be finite and non-negative: weights[1, 2] = -0.1"},
        RefusalCase{"non_hermitian_h", [](test::Problem& p) { p.hamiltonian[5 * 4 + 1] += cplx(0.0, 0.3); },
                    "hamiltonian is not Hermitian: |hamiltonian[1, 1, 0, 1] - conj(hamiltonian[1, 1, 1, 0])|"},
        RefusalCase{"complex_scalar_kernel", [](test::Problem& p) { p.kernel[3] = cplx(0.5, 1e-3); },
                    "v_coulomb is not Hermitian"},
        RefusalCase{"target_above_full", [](test::Problem& p) { p.electron_density0 = 3.3; },
                    "electron_density0 = 3.2999999999999998 is outside [0, d*sum(weights)]"},
        RefusalCase{"target_exactly_full", [](test::Problem& p) { p.electron_density0 = reversed_full_count(p); },
                    ""},
        RefusalCase{"target_zero", [](test::Problem& p) { p.electron_density0 = 0.0; }, ""},
        RefusalCase{"huge_temperature", [](test::Problem& p) { p.T = -1e308; },
                    "|T| must be at most 1e+250, not -1e+308"},
        RefusalCase{"largest_temperature", [](test::Problem& p) { p.T = 1e250; }, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// The raw kernel of the shared problem, 0.5 + 0.1·Re(random), is Hermitian
// but not even in q: Σ is then not the gradient of the energy and the free
// energy does not single out the fixed point. The mixer must notice and be
// guided by the residual, or its line search rejects good steps (measured:
// 105 Anderson iterations against 19 plain ones before it did).
TEST(SolveSetup, KernelWithoutPairSymmetryIsDetectedAndStillConvergesFast) {
  test::Problem pr = small_problem();
  const test::Problem raw(4, 4, 2, 1, 17);
  for (std::size_t i = 0; i < pr.kernel.size(); ++i) pr.kernel[i] = 0.5 + 0.1 * raw.kernel[i].real();
  EXPECT_FALSE(kernel_is_variational(pr.inputs().v_coulomb, pr.g));
  EXPECT_TRUE(kernel_is_variational(small_problem().inputs().v_coulomb, pr.g));
  const ScfResult anderson = solve(pr, solve_settings(Mixing::Anderson));
  const ScfResult plain = solve(pr, solve_settings(Mixing::Plain));
  ASSERT_TRUE(anderson.converged);
  ASSERT_TRUE(plain.converged);
  EXPECT_LE(anderson.iterations, plain.iterations);
}

// Two sites of two spin orbitals each (index 2·site + spin): a problem whose
// every term is symmetric under the exchange of the sites and keeps the
// spins apart, held to the class by that exchange or by spin sectors, and one
// term at a time spoiled. The loop holds the density in the class, so a term
// that leaves it would converge to a density that is no fixed point of
// f(F − μ).
struct ConstrainedProblem {
  GridShape g{4, 4, 4};
  std::vector<double> weights = std::vector<double>(16, 1.0 / 16.0);
  KMatrixField hamiltonian = KMatrixField(g.total(), cplx(0.0));
  KMatrixField kernel = KMatrixField(g.total(), cplx(0.0));
  KMatrixField reference = KMatrixField(g.total(), cplx(0.0));
  KMatrixField local = KMatrixField(256, cplx(0.0));
  KMatrixField swap = KMatrixField(2 * g.total(), cplx(0.0));
  bool symmetric = true;  // else sectors by spin

  static std::size_t at(std::size_t a, std::size_t b, std::size_t c, std::size_t e) {
    return ((a * 4 + b) * 4 + c) * 4 + e;
  }

  explicit ConstrainedProblem(bool symmetric_) : symmetric(symmetric_) {
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      const double e = -std::cos(2.0 * test::kPi * static_cast<double>(k) / 16.0);
      for (std::size_t a = 0; a < 4; ++a) {
        const std::size_t other = a ^ 2;  // the same spin on the other site
        hamiltonian[k * 16 + a * 4 + a] = e;
        hamiltonian[k * 16 + a * 4 + other] = 0.3;
        reference[k * 16 + a * 4 + a] = 0.25;
        swap[k * 16 + a * 4 + a] = 1.0;
        swap[(g.kpoints() + k) * 16 + a * 4 + other] = 1.0;
        for (std::size_t b = 0; b < 4; ++b) {
          // real and symmetric in the orbitals: a Hermitian kernel
          kernel[k * 16 + a * 4 + b] = (a >> 1) == (b >> 1) ? 1.0 + 0.1 * e : 0.4;
          if (a != b) local[at(a, b, a, b)] = 0.5;  // density-density
        }
      }
    }
  }

  ScfInputs inputs() const {
    ScfInputs in;
    in.weights = {weights.data(), {4, 4}};
    in.hamiltonian = {hamiltonian.data(), {4, 4, 4, 4}};
    in.v_coulomb = {kernel.data(), {4, 4, 4, 4}};
    in.electron_density0 = 1.6;
    in.T = 0.1;
    in.hartree = true;
    in.reference_density = {reference.data(), {4, 4, 4, 4}};
    in.local_interaction = {local.data(), {4, 4, 4, 4}};
    if (symmetric) {
      in.symmetry = {swap.data(), {2, 4, 4, 4, 4}};
    } else {
      in.sectors = {0, 1, 0, 1};
    }
    return in;
  }
};

struct ConstraintCase {
  const char* name;
  bool symmetric;
  std::function<void(ConstrainedProblem&)> spoil;
  std::string message;  // empty: accepted
};

class FockTerms : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(FockTerms, EveryTermMustKeepTheClass) {
  const ConstraintCase c = GetParam();
  ConstrainedProblem pr(c.symmetric);
  if (c.spoil) c.spoil(pr);
  const ScfInputs in = pr.inputs();
  if (c.message.empty()) {
    EXPECT_NO_THROW(ScfProblem(in, Messages::Described, true));
    return;
  }
  try {
    ScfProblem problem(in, Messages::Described, true);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FockTerms,
    ::testing::Values(
        ConstraintCase{"swap_kept", true, nullptr, ""},
        ConstraintCase{"swap_exchange", true,
                       [](ConstrainedProblem& p) {
                         // site 0's on-site interaction stronger than site 1's
                         for (std::size_t q = 0; q < 16; ++q) {
                           for (std::size_t i : {0, 1, 4, 5}) p.kernel[q * 16 + i] *= 1.5;
                         }
                       },
                       "v_coulomb's exchange term breaks symmetry[1]: max |U S U^H - S| = "},
        ConstraintCase{"swap_local", true,
                       [](ConstrainedProblem& p) {
                         p.local[ConstrainedProblem::at(0, 1, 0, 1)] = p.local[ConstrainedProblem::at(1, 0, 1, 0)] = 2.0;
                       },
                       "local_interaction breaks symmetry[1]: max |U S U^H - S| = "},
        ConstraintCase{"swap_reference", true,
                       [](ConstrainedProblem& p) {
                         for (std::size_t k = 0; k < 16; ++k) p.reference[k * 16] = 0.5;
                       },
                       "reference_density's shift breaks symmetry[1]: max |U S U^H - S| = "},
        ConstraintCase{"sectors_kept", false, nullptr, ""},
        ConstraintCase{"sectors_local", false,
                       [](ConstrainedProblem& p) {
                         // U_0212 and its partners: Σ_01 ∝ n_22, a spin flip driven by a spin-up density
                         for (auto i : {ConstrainedProblem::at(0, 2, 1, 2), ConstrainedProblem::at(2, 0, 2, 1),
                                        ConstrainedProblem::at(1, 2, 0, 2), ConstrainedProblem::at(2, 1, 2, 0)}) {
                           p.local[i] = 0.2;
                         }
                       },
                       "local_interaction couples sectors: max |S_ab| over a, b in different sectors = "},
        ConstraintCase{"sectors_reference", false,
                       [](ConstrainedProblem& p) {
                         for (std::size_t k = 0; k < 16; ++k) p.reference[k * 16 + 1] = p.reference[k * 16 + 4] = 0.1;
                       },
                       "reference_density's shift couples sectors: max |S_ab| over a, b in different sectors = "}),
    [](const ::testing::TestParamInfo<ConstraintCase>& param) { return param.param.name; });

}  // namespace
}  // namespace velmora

#pragma once
// The self-consistent-field iteration and its final pass.
//
// Each iteration applies the Hartree–Fock map once to the current density P:
// F_in = H + Σ[P] → bands → μ at the target count (the controls' μ search)
// → P_out = f(F_in − μ) (sector by sector, each with its own μ when the
// sectors hold counts of their own), averaged over the workspace's symmetry
// when it has one; then evaluates P_out: F_out = H + Σ[P_out], its
// energy (and, when asked, the entropy of its occupations and the free
// energy), and what the stop rule needs: the commutator residual
// max |[F_out, P_out]| and the density change max |P_out − P|. It stops when
// the stop rule says so; otherwise the mixer chooses the next P. After the
// loop the Fock field of the returned density is built and μ placed on its
// eigenvalues.
//
// Runs without touching Python; call outside parallel regions. `density` holds
// p0 on entry and the returned density on exit. The observer, when set, is
// called once per iteration on this thread and may stop the loop by returning
// true; whatever it throws propagates after the mixer's working state is
// released. Throws std::runtime_error for eigen-decomposition failures and
// std::bad_alloc when out of memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/k_matrix_field.hpp"
#include "convergence/mixer.hpp"
#include "convergence/mu_search.hpp"
#include "convergence/stop_rule.hpp"
#include "scf/run_target.hpp"
#include "scf/scf_workspace.hpp"

namespace velmora {

// What one iteration reports to an observer.
struct IterationInfo {
  std::uint64_t iteration = 0;  // zero-based
  double residual = 0.0;        // max |P_out − P_in| (see ScfResult::residual)
  double energy = 0.0;
  double free_energy = 0.0;
  double mu = 0.0;
  double step = 0.0;            // the step that produced this iteration's input (0 for p0)
  const KMatrixField* density = nullptr;  // this iteration's P_out; valid during the call only
};

using IterationObserver = std::function<bool(const IterationInfo&)>;

// What differs between runs of the one loop: the stop rule, the μ search,
// what an unconverged run returns, and whether the free energy is evaluated.
struct ScfControls {
  std::uint64_t max_iter = 0;
  std::shared_ptr<const StopRule> stop;
  std::shared_ptr<const MuSearch> mu_search;
  // Return the last P_out (a physical density) rather than the mixer's next
  // density when the loop ends unconverged.
  bool return_output = false;
  // Evaluate the entropy and free energy of every P_out.
  bool free_energy = false;
  IterationObserver observer;
};

// The controls of the commutator-stopped loop with μ to a count within 1e-10.
inline ScfControls commutator_controls(std::uint64_t max_iter, double tol) {
  ScfControls c;
  c.max_iter = max_iter;
  c.stop = std::make_shared<CommutatorStop>(tol);
  c.mu_search = std::make_shared<TolerantMuSearch>();
  return c;
}

struct ScfHistory {
  std::vector<double> residual;
  std::vector<double> free_energy;
  std::vector<double> mu;
  std::vector<double> step;
};

// The record of one calculation, the same for both entry points (each takes
// what it reports). run_scf fills all but `shape`, `density` (left in the
// caller's field) and `commutator`, which the calculation adds.
struct ScfResult {
  GridShape shape;
  KMatrixField density;           // the returned density
  KMatrixField fock;              // H + Σ[returned density]
  double energy = 0.0;            // energy of the last iteration's P_out; 0 when none ran
  double entropy = 0.0;           // of the last P_out (with free_energy)
  double free_energy = 0.0;       // energy − |T|·entropy (with free_energy)
  double mu = 0.0;                // chemical potential on the eigenvalues of `fock`
                                  // (the mean of sector_mu with sector counts)
  std::vector<double> sector_mu;  // each sector's μ, with sector counts (else empty)
  std::uint64_t iterations = 0;   // iterations run
  bool converged = false;
  bool stopped = false;           // by the observer
  double residual = 0.0;          // max |P_out − P_in| of the last iteration (NaN when
                                  // the stop rule did not need it)
  double commutator = 0.0;        // max |F·P − P·F| of the returned pair, when reported
  ScfHistory history;
};

// `target`: the run's T, count and sector counts (one count per sector of
// ws.sectors, or none for one chemical potential).
ScfResult run_scf(ScfWorkspace& ws, const RunTarget& target, KMatrixField& density, Mixer& mixer,
                  const ScfControls& controls);

}  // namespace velmora

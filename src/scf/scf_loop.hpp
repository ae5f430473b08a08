#pragma once
// The self-consistent-field iteration and its final pass.
//
// Each iteration applies the Hartree–Fock map once to the current density P:
// F_in = H + Σ[P] → bands → μ at the target count → P_out = f(F_in − μ); then
// evaluates P_out: F_out = H + Σ[P_out], its energy (and, when asked, the
// entropy of its occupations and the free energy), the density change
// max |P_out − P| and, when asked, the commutator residual max |[F_out, P_out]|.
// It stops by one of two rules:
//   StopRule::Commutator — tol > r and tol > max |P_out − P|, the second test
//     relaxed to the largest change the 1e-10 count tolerance of find_mu can
//     cause at a fixed point (mu_resolution). The density test is there
//     because a density and Fock matrix that are both diagonal in the orbital
//     basis (collinear spin, for one) commute whether or not they are
//     self-consistent.
//   StopRule::Residual — tol > max |P_out − P|.
// Otherwise the mixer chooses the next P. After the loop the Fock field of
// the returned density is built and μ placed on its eigenvalues.
//
// Runs without touching Python; call outside parallel regions. `density` holds
// p0 on entry and the returned density on exit. The observer, when set, is
// called once per iteration on this thread and may stop the loop by returning
// true; whatever it throws propagates after the mixer's working state is
// released. Throws std::runtime_error for eigen-decomposition failures and
// std::bad_alloc when out of memory.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/k_matrix_field.hpp"
#include "convergence/mixer.hpp"
#include "scf/scf_workspace.hpp"

namespace velmora {

enum class StopRule { Commutator, Residual };
enum class MuSearch { Tolerance, FullPrecision };

// What one iteration reports to an observer.
struct IterationInfo {
  std::uint64_t iteration = 0;  // zero-based
  double residual = 0.0;        // max |P_out − P_in| (see ScfOutcome::residual)
  double energy = 0.0;
  double free_energy = 0.0;
  double mu = 0.0;
  double step = 0.0;            // the step that produced this iteration's input (0 for p0)
};

using IterationObserver = std::function<bool(const IterationInfo&)>;

struct ScfControls {
  std::uint64_t max_iter = 0;
  double tol = 0.0;
  StopRule stop = StopRule::Commutator;
  MuSearch mu_search = MuSearch::Tolerance;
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
  c.tol = tol;
  return c;
}

struct ScfHistory {
  std::vector<double> residual;
  std::vector<double> free_energy;
  std::vector<double> mu;
  std::vector<double> step;
};

struct ScfOutcome {
  KMatrixField fock;              // H + Σ[returned density]
  double energy = 0.0;            // energy of the last iteration's P_out; 0 when none ran
  double entropy = 0.0;           // of the last P_out (with free_energy)
  double free_energy = 0.0;       // energy − |T|·entropy (with free_energy)
  double mu = 0.0;                // chemical potential on the eigenvalues of `fock`
  std::uint64_t iterations = 0;   // iterations run
  bool converged = false;
  bool stopped = false;           // by the observer
  double residual = 0.0;          // max |P_out − P_in| of the last iteration (commutator
                                  // rule: NaN while the commutator was not below tol)
  ScfHistory history;
};

ScfOutcome run_scf(ScfWorkspace& ws, KMatrixField& density, Mixer& mixer, const ScfControls& controls);

}  // namespace velmora

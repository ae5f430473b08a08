#pragma once
// The one core entry point: a whole Hartree–Fock calculation, inputs and
// settings in, a result record out. Both Python entry points are thin layers
// over it.
//
// Construction validates, copies what the loop needs and plans every FFT (the
// binding does this with the interpreter lock held, so planning is serialised
// with other calls); run() is the loop and its final pass, which touch no
// Python object; destruction releases the plans (again with the lock held).
//
// Two flavours share every stage:
//   Flavour::Tuple — commutator stop rule, μ to a count within 1e-10, energy
//     DIIS far from convergence and the preconditioned quasi-Newton step near
//     it; an unconverged run returns the accelerator's next density.
//   Flavour::Solve — stop on max |P_out − P_in| < tol, μ to full precision,
//     free energy of every output, Anderson mixing with a free-energy line
//     search (or damped plain mixing); always returns the last P_out. Inputs
//     that would give nonsense are refused first (check_solve_inputs).
//
// Throws what validation, the workspace and the loop throw (see scf_inputs.hpp,
// scf_workspace.hpp, scf_loop.hpp).

#include <cstdint>
#include <memory>

#include "common/k_matrix_field.hpp"
#include "convergence/mixer.hpp"
#include "scf/scf_inputs.hpp"
#include "scf/scf_loop.hpp"
#include "scf/scf_workspace.hpp"

namespace velmora {

enum class Flavour { Tuple, Solve };
enum class Mixing { Anderson, Plain };

struct ScfSettings {
  Flavour flavour = Flavour::Tuple;
  std::uint64_t max_iter = 0;
  double tol = 0.0;  // comm_tol of the tuple flavour
  // Tuple flavour.
  std::uint64_t diis_size = 0;
  double mixing_alpha = 0.0;
  // Solve flavour.
  Mixing mixing = Mixing::Anderson;
  std::size_t history = 10;
  double damping = 1.0;
};

struct ScfResult {
  GridShape shape;
  KMatrixField density;
  KMatrixField fock;
  double energy = 0.0;
  double entropy = 0.0;
  double free_energy = 0.0;
  double mu = 0.0;
  std::uint64_t iterations = 0;  // iterations run
  bool converged = false;
  double residual = 0.0;         // max |P_out − P_in| of the last iteration
  double commutator = 0.0;       // max |F·P − P·F| of the returned pair (solve flavour)
  ScfHistory history;
};

class ScfCalculation {
 public:
  ScfCalculation(const ScfInputs& in, const ScfSettings& settings);
  ~ScfCalculation();
  ScfCalculation(const ScfCalculation&) = delete;
  ScfCalculation& operator=(const ScfCalculation&) = delete;

  const GridShape& shape() const { return workspace_.shape; }

  // Runs the loop once; the calculation is spent afterwards.
  ScfResult run(const IterationObserver& observer = {});

 private:
  ScfSettings settings_;
  ScfWorkspace workspace_;
  KMatrixField density_;
  std::unique_ptr<Mixer> mixer_;
};

}  // namespace velmora

/*
 * Fills in the two loop configurations and runs nothing itself. Each function sets the controls at
 * once but stores the mixer as a callable, because a mixer is built from a workspace that does not
 * exist yet. The callable captures its options by value, so it stays valid after the arguments are
 * gone.
 */
#include "scf/entry_points.hpp"

#include <memory>

#include "convergence/anderson_mixer.hpp"
#include "convergence/diis_quasi_newton.hpp"

namespace velmora {

ScfSetup tuple_function_setup(std::uint64_t max_iter, double comm_tol, std::uint64_t diis_size,
                              double mixing_alpha) {
  ScfSetup s;
  s.controls = commutator_controls(max_iter, comm_tol);
  s.mixer = [diis_size, mixing_alpha](const ScfWorkspace& ws) -> std::unique_ptr<Mixer> {
    return std::make_unique<DiisQuasiNewtonMixer>(ws.shape, diis_size, mixing_alpha);
  };
  return s;
}

ScfSetup solve_setup(const SolveOptions& o) {
  ScfSetup s;
  s.controls.max_iter = o.max_iter;
  s.controls.stop = std::make_shared<ResidualStop>(o.tol);
  s.controls.mu_search = std::make_shared<ExactMuSearch>();
  // run_scf then swaps the last P_out into P and reuses its Fock field instead of building
  // another.
  s.controls.return_output = true;
  s.controls.free_energy = true;
  s.report_commutator = true;
  s.mixer = [o](const ScfWorkspace& ws) -> std::unique_ptr<Mixer> {
    if (o.mixing == Mixing::Plain) return std::make_unique<PlainMixer>(o.damping);
    // The free-energy line search only where the self-energy is the
    // gradient of the energy functional.
    return std::make_unique<AndersonMixer>(ws.shape, ws.weights, o.history, o.damping, ws.variational,
                                           ws.pool.get());
  };
  return s;
}

}  // namespace velmora

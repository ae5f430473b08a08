#include "scf/scf_calculation.hpp"

#include <utility>

#include "convergence/anderson_mixer.hpp"
#include "convergence/commutator_residual.hpp"
#include "scf/next_density.hpp"

namespace velmora {
namespace {

const ScfInputs& checked(const ScfInputs& in, const ScfSettings& s) {
  const GridShape g = validate_inputs(in);
  if (s.flavour == Flavour::Solve) check_solve_inputs(in, g);
  return in;
}

std::unique_ptr<Mixer> make_mixer(const ScfSettings& s, const ScfWorkspace& ws, bool variational) {
  if (s.flavour == Flavour::Tuple) return std::make_unique<DiisQuasiNewtonMixer>(ws.shape, s.diis_size, s.mixing_alpha);
  if (s.mixing == Mixing::Plain) return std::make_unique<PlainMixer>(s.damping);
  return std::make_unique<AndersonMixer>(ws.shape, ws.weights, s.history, s.damping, variational);
}

}  // namespace

ScfCalculation::ScfCalculation(const ScfInputs& in, const ScfSettings& settings)
    : settings_(settings),
      workspace_(checked(in, settings)),
      density_(in.p0.data, in.p0.data + workspace_.total),
      mixer_(make_mixer(settings, workspace_,
                        settings.flavour == Flavour::Solve && kernel_is_variational(in.v_coulomb, workspace_.shape))) {}

ScfCalculation::~ScfCalculation() = default;

ScfResult ScfCalculation::run(const IterationObserver& observer) {
  const bool solve = settings_.flavour == Flavour::Solve;
  ScfControls controls;
  controls.max_iter = settings_.max_iter;
  controls.tol = settings_.tol;
  controls.stop = solve ? StopRule::Residual : StopRule::Commutator;
  controls.mu_search = solve ? MuSearch::FullPrecision : MuSearch::Tolerance;
  controls.return_output = solve;
  controls.free_energy = solve;
  controls.observer = observer;

  ScfOutcome out = run_scf(workspace_, density_, *mixer_, controls);

  ScfResult r;
  r.shape = workspace_.shape;
  r.density = std::move(density_);
  r.fock = std::move(out.fock);
  r.energy = out.energy;
  r.entropy = out.entropy;
  r.free_energy = out.free_energy;
  r.mu = out.mu;
  r.iterations = out.iterations;
  r.converged = out.converged;
  r.residual = out.residual;
  r.history = std::move(out.history);
  if (solve) {
    KMatrixField work(workspace_.total);
    r.commutator = commutator_residual(r.fock, r.density, r.shape, work);
  }
  return r;
}

}  // namespace velmora

#include "scf/scf_loop.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "bands/density.hpp"
#include "bands/diagonalize.hpp"
#include "convergence/commutator_residual.hpp"
#include "scf/energy.hpp"

namespace velmora {
namespace {

// Releases the mixer's loop-time state on every exit path.
class MixerSession {
 public:
  explicit MixerSession(Mixer& m) : mixer_(m) { mixer_.begin(); }
  ~MixerSession() { mixer_.end(); }
  MixerSession(const MixerSession&) = delete;
  MixerSession& operator=(const MixerSession&) = delete;

 private:
  Mixer& mixer_;
};

}  // namespace

ScfResult run_scf(ScfWorkspace& ws, KMatrixField& P, Mixer& mixer, const ScfControls& controls) {
  const GridShape& g = ws.shape;
  ScfResult out;
  // Whether out.fock already holds H + Σ[P] when the loop ends.
  bool fock_ready = false;

  if (controls.max_iter > 0) {
    // Every step overwrites its whole field, so the per-iteration fields are
    // allocated once and reused.
    KMatrixField fock_in(ws.total);
    KMatrixField p_out(ws.total);
    KMatrixField fock_out(ws.total);
    KMatrixField sigma_out(ws.total);
    const StopRule& stop = *controls.stop;
    const MuSearch& mu_search = *controls.mu_search;
    const bool commutator_needed = mixer.needs_commutator() || stop.needs_commutator();
    KMatrixField commutator(commutator_needed ? ws.total : 0);
    // A mixer that never reads the spent input density writes the next one
    // straight into its storage.
    const bool in_place = !mixer.reads_input();
    KMatrixField next(in_place ? 0 : ws.total);
    BandData bands(g);
    const double t_abs = std::fabs(ws.T);
    // P_out is Hermitian by construction; F_out then is whenever the
    // workspace's operators are.
    const Operands operands = ws.hermitian ? Operands::Hermitian : Operands::General;
    double step = 0.0;

    MixerSession session(mixer);
    for (std::uint64_t i = 0;; ++i) {
      build_fock(ws, P, fock_in, nullptr);
      diagonalize_fock(fock_in, g, bands);
      const FermiLevel level = mu_search.place(bands.eigenvalues, ws.weights, g, ws.T, ws.electron_density0);
      const double mu_i = level.mu;
      build_density(bands, g, level, p_out);
      ws.symmetry.average(p_out, g);

      build_fock(ws, p_out, fock_out, &sigma_out);
      out.energy = ws.has_reference() ? compute_energy_with_reference(p_out, ws.hamiltonian, sigma_out, ws.reference,
                                                                      ws.reference_sigma, ws.weights, g)
                                      : compute_energy(p_out, fock_out, sigma_out, ws.weights, g);
      if (controls.free_energy) {
        out.entropy = occupation_sums(bands.eigenvalues, ws.weights, g, level).entropy;
        out.free_energy = out.energy - t_abs * out.entropy;
      }
      const double r_comm = commutator_needed ? commutator_residual(fock_out, p_out, g, commutator, operands)
                                              : std::numeric_limits<double>::quiet_NaN();
      out.residual = stop.needs_change(r_comm) ? max_abs_difference(p_out, P) : std::numeric_limits<double>::quiet_NaN();
      out.iterations = i + 1;
      out.history.residual.push_back(out.residual);
      out.history.free_energy.push_back(out.free_energy);
      out.history.mu.push_back(mu_i);
      out.history.step.push_back(step);
      out.converged = stop.converged(StopMeasures{r_comm, out.residual, out.energy, out.free_energy}, [&] {
        return mu_resolution(occupation_sums(bands.eigenvalues, ws.weights, g, level));
      });
      if (controls.observer) {
        out.stopped = controls.observer(IterationInfo{i, out.residual, out.energy, out.free_energy, mu_i, step, &p_out});
      }
      if (out.converged || (out.stopped && controls.return_output)) {
        P.swap(p_out);
        break;
      }
      const bool last = out.stopped || i + 1 == controls.max_iter;
      if (last && controls.return_output) {
        P.swap(p_out);
        break;
      }
      const IterationFields fields{P, fock_in, p_out, fock_out, commutator, out.energy, out.free_energy,
                                   r_comm, out.residual};
      mixer.next(fields, in_place ? P : next);
      if (!in_place) P.swap(next);
      if (last) break;
      step = mixer.last_step();
    }
    if (controls.return_output) {
      // P is the last P_out, whose Fock field the iteration already built.
      out.fock.swap(fock_out);
      fock_ready = true;
    }
  }

  if (!fock_ready) {
    out.fock.resize(ws.total);
    build_fock(ws, P, out.fock, nullptr);
  }
  std::vector<double> eigenvalues(g.kpoints() * g.d);
  fock_eigenvalues(out.fock, g, eigenvalues);
  out.mu = controls.mu_search->place(eigenvalues, ws.weights, g, ws.T, ws.electron_density0).mu;
  return out;
}

}  // namespace velmora

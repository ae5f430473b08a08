#include "scf/scf_loop.hpp"

#include <utility>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "bands/density.hpp"
#include "bands/diagonalize.hpp"
#include "convergence/commutator_residual.hpp"
#include "fft/exchange_self_energy.hpp"
#include "scf/energy.hpp"

namespace velmora {

ScfOutcome run_scf(ScfWorkspace& ws, KMatrixField& P, NextDensity& next, const ScfControls& controls) {
  const GridShape& g = ws.shape;
  ScfOutcome out;

  if (controls.max_iter > 0) {
    // Every step overwrites its whole field, so the per-iteration fields are
    // allocated once and reused.
    KMatrixField fock(ws.total);
    KMatrixField p_out(ws.total);
    KMatrixField fock_out(ws.total);
    KMatrixField sigma_out(ws.total);
    KMatrixField commutator(ws.total);
    BandData bands(g);

    for (std::uint64_t i = 0;; ++i) {
      build_fock(ws, P, fock, nullptr);
      diagonalize_fock(fock, g, bands);
      const double mu_i = find_mu(bands.eigenvalues, ws.weights, g, ws.T, ws.electron_density0);
      build_density(bands, g, mu_i, ws.T, p_out);

      build_fock(ws, p_out, fock_out, &sigma_out);
      out.energy = compute_energy(p_out, fock_out, sigma_out, ws.weights, g);
      const double r = commutator_residual(fock_out, p_out, g, commutator);

      out.iterations = i;
      if (controls.comm_tol > r && controls.comm_tol > max_abs_difference(p_out, P)) {
        P.swap(p_out);
        break;
      }
      // The density this iteration started from is spent: its storage takes the next one.
      next(p_out, fock_out, out.energy, commutator, r, g, P);
      if (i + 1 == controls.max_iter) break;
    }
  }

  out.fock.resize(ws.total);
  build_fock(ws, P, out.fock, nullptr);
  std::vector<double> eigenvalues(g.kpoints() * g.d);
  fock_eigenvalues(out.fock, g, eigenvalues);
  out.mu = find_mu(eigenvalues, ws.weights, g, ws.T, ws.electron_density0);
  return out;
}

}  // namespace velmora

#include "scf/scf_loop.hpp"

#include <algorithm>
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
  // If begin() throws, the object was not constructed and end() is not called; a mixer's begin()
  // has to clean up after its own failure.
  explicit MixerSession(Mixer& m) : mixer_(m) { mixer_.begin(); }
  ~MixerSession() { mixer_.end(); }
  MixerSession(const MixerSession&) = delete;
  MixerSession& operator=(const MixerSession&) = delete;

 private:
  Mixer& mixer_;
};

// The occupations of one iteration's levels: one Fermi level for all, or
// one per sector holding that sector's count.
struct Occupations {
  std::vector<FermiLevel> levels;
  double mu = 0.0;  // the one μ, or the mean of the sectors'
  // max |N(μ) − target| / Σw over the levels; NaN where the search does
  // not measure it (the tuple function's tolerant search).
  double count_error = 0.0;
};

Occupations place_levels(const MuSearch& search, const std::vector<double>& eigenvalues, const ScfWorkspace& ws,
                         const RunTarget& target, std::vector<double>& scratch) {
  const GridShape& g = ws.shape;
  Occupations o;
  if (target.sector_counts.empty()) {
    o.levels.push_back(search.place(eigenvalues, ws.weights, g, target.T, target.electron_density0));
    o.mu = o.levels[0].mu;
  } else {
    for (std::size_t s = 0; s < ws.sectors.count(); ++s) {
      ws.sectors.gather(eigenvalues, g, s, scratch);
      const GridShape gs{g.nk1, g.nk2, ws.sectors.size(s)};
      o.levels.push_back(search.place(scratch, ws.weights, gs, target.T, target.sector_counts[s]));
      o.mu += o.levels.back().mu / static_cast<double>(ws.sectors.count());
    }
  }
  for (const FermiLevel& level : o.levels) {
    // NaN (no count measured, or no μ placed) wins and fails ResidualStop's
    // test; the tuple function's CommutatorStop does not read it.
    const double miss = std::fabs(level.excess) / ws.weight_sum;
    if (std::isnan(miss) || miss > o.count_error) o.count_error = miss;
  }
  return o;
}

void occupy(const BandData& bands, const ScfWorkspace& ws, const Occupations& o, KMatrixField& P) {
  if (o.levels.size() == 1) {
    build_density(bands, ws.shape, o.levels[0], P);
  } else {
    build_density(bands, ws.shape, o.levels, ws.sectors.sector_of_column(), P);
  }
}

// The entropy of the occupations and the μ resolution of the stop rule
// (the largest of the sectors').
struct LevelSums {
  double entropy = 0.0;
  double resolution = 0.0;
};

LevelSums level_sums(const std::vector<double>& eigenvalues, const ScfWorkspace& ws, const Occupations& o,
                     std::vector<double>& scratch) {
  const GridShape& g = ws.shape;
  if (o.levels.size() == 1) {
    const OccupationSums sums = occupation_sums(eigenvalues, ws.weights, g, o.levels[0]);
    return {sums.entropy, mu_resolution(sums)};
  }
  LevelSums out;
  for (std::size_t s = 0; s < o.levels.size(); ++s) {
    ws.sectors.gather(eigenvalues, g, s, scratch);
    const OccupationSums sums =
        occupation_sums(scratch, ws.weights, GridShape{g.nk1, g.nk2, ws.sectors.size(s)}, o.levels[s]);
    // Entropies add up over sectors, while the resolution keeps the worst one, so the stop rule
    // sees the least well determined μ.
    out.entropy += sums.entropy;
    out.resolution = std::max(out.resolution, mu_resolution(sums));
  }
  return out;
}

}  // namespace

ScfResult run_scf(ScfWorkspace& ws, const RunTarget& target, KMatrixField& P, Mixer& mixer,
                  const ScfControls& controls) {
  const GridShape& g = ws.shape;
  ScfResult out;
  // Whether out.fock already holds H + Σ[P] when the loop ends.
  bool fock_ready = false;

  if (controls.max_iter > 0) {
    // Every step overwrites its whole field, so the per-iteration fields are
    // taken once, from what earlier runs of the workspace left in its pool,
    // and given back to it at the end.
    KMatrixField fock_in = ws.pool->field(ws.total);
    KMatrixField p_out = ws.pool->field(ws.total);
    KMatrixField fock_out = ws.pool->field(ws.total);
    KMatrixField sigma_out = ws.pool->field(ws.total);
    const StopRule& stop = *controls.stop;
    const MuSearch& mu_search = *controls.mu_search;
    const bool commutator_needed = mixer.needs_commutator() || stop.needs_commutator();
    KMatrixField commutator = ws.pool->field(commutator_needed ? ws.total : 0);
    // A mixer that never reads the spent input density writes the next one
    // straight into its storage.
    const bool in_place = !mixer.reads_input();
    KMatrixField next = ws.pool->field(in_place ? 0 : ws.total);
    BandData bands;
    bands.d = g.d;
    bands.eigenvalues.resize(g.kpoints() * g.d);
    bands.eigenvectors = ws.pool->field(ws.total);
    const KeepOnExit keep(*ws.pool, {&fock_in, &p_out, &fock_out, &sigma_out, &commutator, &next, &bands.eigenvectors});
    std::vector<double> scratch;  // one sector's levels
    const double t_abs = std::fabs(target.T);
    // P_out is Hermitian by construction; F_out then is whenever the
    // workspace's operators are.
    const Operands operands = ws.hermitian ? Operands::Hermitian : Operands::General;
    double step = 0.0;

    MixerSession session(mixer);
    for (std::uint64_t i = 0;; ++i) {
      build_fock(ws, P, fock_in, nullptr);
      diagonalize_fock(fock_in, g, ws.sectors, bands);
      const Occupations occupations = place_levels(mu_search, bands.eigenvalues, ws, target, scratch);
      const double mu_i = occupations.mu;
      occupy(bands, ws, occupations, p_out);
      if (!ws.symmetry.empty()) {
        ws.symmetry.average(p_out, g);
        zero_between_sectors(p_out, g, ws.sectors);
      }

      build_fock(ws, p_out, fock_out, &sigma_out);
      out.energy = ws.has_reference() ? compute_energy_with_reference(p_out, ws.hamiltonian, sigma_out, ws.reference,
                                                                      ws.reference_sigma, ws.weights, g)
                                      : compute_energy(p_out, fock_out, sigma_out, ws.weights, g);
      if (controls.free_energy) {
        out.entropy = level_sums(bands.eigenvalues, ws, occupations, scratch).entropy;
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
      out.converged = stop.converged(StopMeasures{r_comm, out.residual, out.energy, out.free_energy,
                                                  occupations.count_error}, [&] {
        return level_sums(bands.eigenvalues, ws, occupations, scratch).resolution;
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
    // Leaves with the result; from the pool, so that the fields the loop
    // has just given back do not raise the peak.
    out.fock = ws.pool->field(ws.total);
    build_fock(ws, P, out.fock, nullptr);
  }
  std::vector<double> eigenvalues(g.kpoints() * g.d);
  fock_eigenvalues(out.fock, g, ws.sectors, eigenvalues);
  std::vector<double> scratch;
  const Occupations final_levels = place_levels(*controls.mu_search, eigenvalues, ws, target, scratch);
  out.mu = final_levels.mu;
  if (final_levels.levels.size() > 1) {
    for (const FermiLevel& level : final_levels.levels) out.sector_mu.push_back(level.mu);
  }
  return out;
}

}  // namespace velmora

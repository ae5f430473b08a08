#pragma once
// Per-call problem data and FFT machinery of one Hartree–Fock calculation.
//
// Built once per call before the loop (the untimed FFT plans are made here;
// a shape's timed plans replace them in a self-energy build once the shape
// has run its timing budget, FftwBatched2D::ran) and destroyed after it (a
// prepared problem keeps one for all its runs). Owns copies of the weights
// and of H and the exchange operator (FFT engine, transformed kernel, work
// array). Nothing in it changes after construction except the operator's
// work array and the engine's plans; one self-energy build at a time per
// workspace.
//
// Construction order: every shape (validate_inputs, before anything is
// allocated), engine (planning), scalars, weights, H, kernel; then, when
// asked for, the direct term's V(q = 0) and the reference's self-energy.
// Throws std::invalid_argument for shape errors,
// std::runtime_error for FFTW planning failures, std::bad_alloc when out of
// memory. Sets Eigen's global thread count to 1: every Eigen operation then
// runs on the thread that calls it, inside our own parallel loops.

#include <cstddef>
#include <memory>
#include <vector>

#include "common/field_pool.hpp"
#include "common/k_matrix_field.hpp"
#include "fft/exchange_operator.hpp"
#include "bands/sectors.hpp"
#include "scf/density_symmetry.hpp"
#include "scf/scf_inputs.hpp"

namespace velmora {

struct ScfWorkspace {
  // `pool`: the store of working fields to draw on (a new one when null);
  // the copy of H and the exchange operator's arrays come from it too, and
  // go back to it on destruction.
  explicit ScfWorkspace(const ScfInputs& in, std::shared_ptr<FieldPool> pool = nullptr);
  ~ScfWorkspace();
  ScfWorkspace(const ScfWorkspace&) = delete;
  ScfWorkspace& operator=(const ScfWorkspace&) = delete;

  // The working fields of one run kept for the next; a cache with its own
  // lock, which prepared variants of one problem share.
  std::shared_ptr<FieldPool> pool;
  GridShape shape;
  std::size_t total;
  ExchangeOperator exchange;
  std::vector<double> weights;  // flat k order, unnormalised
  double weight_sum = 0.0;
  double weight_mean = 0.0;
  KMatrixField hamiltonian;

  // The direct term Σᴴ_aa = w̄ Σ_j Σ_b V_ab(q = 0) P_bb(k_j), the same at every
  // k (off unless asked for): V(q = 0) as a d×d matrix, w̄ folded in.
  bool hartree = false;
  std::vector<cplx> hartree_kernel;
  // The local interaction's mean field Σ_ac = Σ_be W_ac,be·M_eb with
  // M = Σ_k P(k): W_ac,be = w̄·(U_abce − U_abec) at (a·d + c)·d² + b·d + e,
  // so that n_be = ⟨c†_b c_e⟩ = w̄·M_eb (empty without a local interaction).
  std::vector<cplx> local_kernel;
  // With a reference density the self-energy acts on P − P_ref:
  // F = H + Σ[P] − Σ[P_ref]. fock_base holds H − Σ[P_ref] (empty without a
  // reference, when H itself is the base) and reference/reference_sigma keep
  // P_ref and Σ[P_ref] for the energy.
  KMatrixField fock_base;
  KMatrixField reference;
  KMatrixField reference_sigma;

  // Whether the kernel is variational (kernel_is_variational): the
  // self-energy is then the gradient of the energy functional.
  bool variational = false;

  // The group the density is averaged over (empty: none).
  DensitySymmetry symmetry;
  // Sectors decomposed on their own (empty: one chemical potential for
  // all; each sector's count is a run's, like T: see run_target.hpp).
  Sectors sectors;

  // Whether F = H + Σ[P] is Hermitian (to rounding) for every Hermitian P:
  // H, the kernel, the reference density and the direct term's V(q = 0) all
  // tested once here. The cheaper Hermitian forms of later steps need it.
  bool hermitian = false;

  const KMatrixField& base() const { return fock_base.empty() ? hamiltonian : fock_base; }
  bool has_reference() const { return !reference.empty(); }
};

// Adds Σᴴ[P] to the diagonal of fock (and of sigma when not null).
void add_hartree(const ScfWorkspace& ws, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma);

// The local interaction's Σ_ac = Σ_be W_ac,be·M_eb from M = Σ_k P(k):
// O(d⁴), independent of the grid (the exchange operator sums M while it
// packs P).
void local_self_energy(const ScfWorkspace& ws, const std::vector<cplx>& M, std::vector<cplx>& S);

// fock ← H + Σ[P] − Σ[P_ref] (and sigma ← Σ[P] when not null), Σ the
// exchange term plus, when enabled, the direct term and the local interaction.
inline void build_fock(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma) {
  if (ws.local_kernel.empty()) {
    ws.exchange.fock(ws.base(), P, fock, sigma);
  } else {
    const ExchangeOperator::LocalTerm local = [&ws](const std::vector<cplx>& M, std::vector<cplx>& S) {
      local_self_energy(ws, M, S);
    };
    ws.exchange.fock(ws.base(), P, fock, sigma, &local);
  }
  if (ws.hartree) add_hartree(ws, P, fock, sigma);
}

// sigma ← Σ[P] (exchange only).
inline void build_exchange_self_energy(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& sigma) {
  ws.exchange.self_energy(P, sigma);
}

}  // namespace velmora

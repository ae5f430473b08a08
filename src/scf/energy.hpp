#pragma once
// Hartree–Fock energy of a density and its Fock field:
//   E = Σ_k w_k Re tr(P(k)·(F(k) − ½Σ(k))) = Σ_k w_k Σ_ab Re(P[a][b]·X[b][a]),
// with the raw (unnormalised) weights and no spin factor. The trace form is
// invariant under a unitary change of orbital basis and real for Hermitian
// P and X. Parallel over k-points with a fixed-order sum; 0 for an empty grid.

#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

double compute_energy(const KMatrixField& P, const KMatrixField& F, const KMatrixField& sigma,
                      const std::vector<double>& weights, const GridShape& g);

// The functional that matches a self-energy acting on P − P_ref:
//   E = Σ_k w_k Re tr[P H] + ½ Σ_k w_k Re tr[(P − P_ref)(Σ[P] − Σ[P_ref])],
// whose derivative in P is F = H + Σ[P] − Σ[P_ref] for a Hermitian kernel
// and uniform weights. Same reduction as compute_energy.
double compute_energy_with_reference(const KMatrixField& P, const KMatrixField& H, const KMatrixField& sigma,
                                     const KMatrixField& p_ref, const KMatrixField& sigma_ref,
                                     const std::vector<double>& weights, const GridShape& g);

}  // namespace velmora

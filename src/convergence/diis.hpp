#pragma once
// Energy-based DIIS over recent output densities.
//
// The next density is the convex combination Σ_i c_i P_i of stored densities
// whose coefficients lower the quadratic model
//   f(c) = Σ_i c_i e_i + ½ Σ_ij c_i M_ij c_j,  e_i = E_i − ½⟨P_i, F_i⟩,  M_ij = ⟨P_i, F_j⟩,
// found by 40 fixed-step projected-gradient steps on the probability simplex.
// ⟨A, B⟩ = Re Σ_m A_m·conj(B_m), unweighted over all k-points and entries.
// (Energy DIIS: Kudin, Scuseria & Cancès, J. Chem. Phys. 116, 8255 (2002);
// simplex projection: Duchi et al., ICML 2008.)

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

// Ring of up to `capacity` records; record t lives in slot t mod capacity of
// all three sequences, which always have length min(pushed, capacity).
// `gram` keeps ⟨P_i, F_j⟩ by slot (row i, column j, of the slots in use): a
// new record adds one row and one column, read in the same sweep that copies
// it into its slot, instead of all n² products every iteration.
struct DiisHistory {
  explicit DiisHistory(std::uint64_t capacity);

  std::vector<KMatrixField> densities;
  std::vector<KMatrixField> fock_matrices;
  std::vector<double> energies;
  std::vector<double> gram;
  std::uint64_t pushed = 0;
  std::uint64_t capacity = 0;
};

// Records (P_out, F_out, E) unless capacity ≤ 1 and writes the extrapolated
// density into `next` (P_out itself while fewer than two records exist);
// `next` is resized as needed and must not alias the inputs. Inputs are only
// read. Runs its own parallel loops; call outside parallel regions.
void diis_extrapolate(DiisHistory& history, const KMatrixField& p_out, const KMatrixField& f_out, double energy,
                      KMatrixField& next);

// The same, returning a new field.
KMatrixField diis_extrapolate(DiisHistory& history, const KMatrixField& p_out, const KMatrixField& f_out,
                              double energy);

// Euclidean projection of c onto {c_i ≥ 0, Σ c_i = 1}, in place.
void project_to_simplex(std::vector<double>& c);

}  // namespace velmora

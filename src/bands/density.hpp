#pragma once
// Occupied density matrices P(k) = V(k)·diag(f)·V(k)ᴴ from one pass of bands.
//
// P(k) is the Fermi function of F(k) as a matrix function, in the orientation
// of the Fock array: Hermitian, trace Σ_n f_n, no weight or spin factor.
// Overwrites every element of P (sized total). Parallel over k-points.
//
// Only bands that contribute are summed: P = Σ_{f_n > 0} f_n v_n v_nᴴ, or,
// when fewer bands are below full occupation than above zero, the
// complement P = 1 − Σ_{f_n < 1} (1 − f_n) v_n v_nᴴ (the eigenvectors are
// orthonormal, so the two agree to rounding). Only the lower triangle is
// computed; the upper one is its exact conjugate, so P is Hermitian to the
// last bit, and its diagonal is real.

#include <cstddef>
#include <vector>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

void build_density(const BandData& bands, const GridShape& g, const FermiLevel& level, KMatrixField& P);
// Band column n of every k-point occupied about levels[column_level[n]]:
// one chemical potential per sector (sectors.hpp).
void build_density(const BandData& bands, const GridShape& g, const std::vector<FermiLevel>& levels,
                   const std::vector<std::size_t>& column_level, KMatrixField& P);
inline void build_density(const BandData& bands, const GridShape& g, double mu, double T, KMatrixField& P) {
  build_density(bands, g, FermiLevel{mu, T}, P);
}

}  // namespace velmora

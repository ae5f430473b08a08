#pragma once
// Occupied density matrices P(k) = V(k)·diag(f)·V(k)ᴴ from one pass of bands.
//
// P(k) is the Fermi function of F(k) as a matrix function, in the orientation
// of the Fock array: Hermitian, trace Σ_n f_n, no weight or spin factor.
// Overwrites every element of P (sized total). Parallel over k-points.

#include "bands/band_data.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

void build_density(const BandData& bands, const GridShape& g, double mu, double T, KMatrixField& P);

}  // namespace velmora

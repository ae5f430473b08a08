#pragma once
// Preconditioned gradient for the quasi-Newton step.
//
// In the eigenbasis U of each F(k) (lower triangle read, as for the bands) the
// commutator G = Uᴴ·R(k)·U is divided entrywise by ε_i − ε_j + δ and brought
// back: X(k) = U·Y·Uᴴ. For R = [F, P] this gives Y_ij ≈ P̃_ij off the diagonal,
// i.e. roughly the part of P that F does not yet share eigenvectors with. An
// entry whose denominator is exactly 0 is set to 0, so a coincidence of
// levels cannot poison the whole field. Every block of X is overwritten.
// Parallel over k-points; throws std::runtime_error("EVD failed (precond)").

#include "common/k_matrix_field.hpp"

namespace velmora {

void precondition_commutator(const KMatrixField& F, const KMatrixField& R, const GridShape& g, double delta,
                             KMatrixField& X);

}  // namespace velmora

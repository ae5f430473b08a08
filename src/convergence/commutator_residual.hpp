#pragma once
// Distance from self-consistency: at convergence P(k) commutes with F(k).
//
// commutator_residual fills R(k) = F(k)·P(k) − P(k)·F(k) for every k-point
// (R sized total; every block overwritten) and returns the largest entry
// modulus over all k, 0 when there is nothing to measure, and NaN when any
// entry's modulus is NaN, so a non-number can never pass a `tol > r` test.
// One parallel loop over k-points with a CAS maximum.
//
// For Hermitian F and P, P·F = (F·P)ᴴ, and the commutator takes one matrix
// product instead of two: R = F·P − (F·P)ᴴ. Callers that know both operands
// are Hermitian (to rounding) ask for that form; it then differs from the
// general one by rounding alone.

#include "common/k_matrix_field.hpp"

namespace velmora {

enum class Operands { General, Hermitian };

double commutator_residual(const KMatrixField& F, const KMatrixField& P, const GridShape& g, KMatrixField& R,
                           Operands operands = Operands::General);

// Largest |a_m − b_m| over all entries (NaN-propagating as above); 0 for empty
// fields. Measures how far an iteration moved the density.
double max_abs_difference(const KMatrixField& a, const KMatrixField& b);

}  // namespace velmora

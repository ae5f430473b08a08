#pragma once
// Per-k-point Hermitian eigen-decomposition of a Fock field.
//
// Each block F(k) is read in place as a row-major matrix and handed to Eigen's
// self-adjoint solver (Householder tridiagonalisation + implicit QR), which
// reads only the lower triangle (a ≥ b) and the real part of the diagonal: the
// strict upper triangle never enters. 2×2 blocks take a closed form that
// reads the same entries; the others go to common/hermitian_solver.hpp (of a
// size fixed at compile time up to 7); the eigenvalue passes give the bits of
// the full ones. Runs one OpenMP loop over k-points (static schedule), each
// thread reusing its solvers; must not be called from inside a parallel
// region. A solver that does not converge at any k-point
// fails the whole pass, after the loop, with std::runtime_error carrying the
// given message.

#include <vector>

#include "bands/band_data.hpp"
#include "bands/sectors.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

// Fills every entry of `bands`; throws std::runtime_error("EVD failed").
void diagonalize_fock(const KMatrixField& F, const GridShape& g, BandData& bands);

// Eigenvalues only (k·d + n layout); throws std::runtime_error("EVD failed (final mu)").
void fock_eigenvalues(const KMatrixField& F, const GridShape& g, std::vector<double>& eigenvalues);

// The same, sector by sector (sectors.hpp): each sector's block
// F[orbitals, orbitals] decomposed on its own, its values ascending in its
// own columns, its vectors zero outside its orbitals; entries of F between
// sectors never read. Without a split, the plain passes above.
void diagonalize_fock(const KMatrixField& F, const GridShape& g, const Sectors& sectors, BandData& bands);
void fock_eigenvalues(const KMatrixField& F, const GridShape& g, const Sectors& sectors,
                      std::vector<double>& eigenvalues);

}  // namespace velmora

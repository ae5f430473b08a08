#pragma once
// Keeping a density in a symmetry class: the average over a finite group of
// k-local unitary operations,
//   P(k) ← (1/|G|) Σ_g U_g(k) P(k) U_g(k)†,
// the projection onto the densities that every U_g leaves invariant (for a
// group: idempotent, Hermiticity and the count tr P(k) kept). Translations of
// a supercell act this way (orbital permutations with k-dependent phases), as
// do spin rotations and their products; the collinear class is the average
// over {1, a rotation by π about z}.
//
// A mean-field iteration maps a symmetric density to a symmetric one when H
// and the interaction share the symmetry, but only up to rounding, which
// grows where the symmetric state is a saddle point of the free energy: the
// loop averages p0 and every output density so that rounding never grows.

#include <cstddef>
#include <vector>

#include "common/array_ref.hpp"
#include "common/eigen_maps.hpp"
#include "common/k_matrix_field.hpp"
#include "common/parallel.hpp"

namespace velmora {

class DensitySymmetry {
 public:
  DensitySymmetry() = default;
  // Copies the operations, shape (count, nk1, nk2, d, d) (shapes checked by
  // validate_shapes); an empty view gives no symmetry.
  DensitySymmetry(const ArrayRef<cplx>& operations, const GridShape& g);

  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }

  // P ← the group average of P, in parallel over k.
  void average(KMatrixField& P, const GridShape& g) const;

  // How far a field is from the class: for each operation g,
  // max over k of |U_g(k) A(k) U_g(k)† − A(k)| (entrywise), in parallel
  // over k.
  std::vector<double> deviation(const KMatrixField& A, const GridShape& g) const;

 private:
  // The identity, a permutation with phases (one nonzero entry per row at
  // every k), or any unitary.
  enum class Kind { Identity, Monomial, Dense };
  // out ← U_op(k) A U_op(k)† for the d×d block A.
  void move(std::size_t op, std::size_t k, const cplx* a, RowMajorMatrix& out, RowMajorMatrix& work,
            const GridShape& g) const;
  Cost cost_per_k(const GridShape& g) const;

  std::size_t count_ = 0;
  KMatrixField operations_;  // operation g at k: offset (g·nk + k)·d²
  std::vector<Kind> kinds_;
  std::vector<std::size_t> entry_;  // monomial: the column of row a at (g·nk + k)·d + a
};

// The operations' values, refused with std::invalid_argument naming the
// operation, the k-point and by how much: non-finite entries, a U_g(k) that is
// not unitary (max |U U† − 1| above kUnitaryTolerance) and an H(k) that an
// operation does not leave invariant (max |U H U† − H| above
// kHermitianTolerance·max |H|, the tolerance of H's Hermiticity).
inline constexpr double kUnitaryTolerance = 1e-10;
void check_symmetry(const ArrayRef<cplx>& operations, const ArrayRef<cplx>& hamiltonian, const GridShape& g);

}  // namespace velmora

#pragma once
// Read-only views of the caller's arrays and the shape checks that run before
// anything is allocated.
//
// Arrays arrive C-contiguous with their target dtype; `data` is read as a flat
// array in the (nk1, nk2, ...) layout of KMatrixField. The views never own and
// are never written through.

#include <cstddef>
#include <vector>

#include "common/array_ref.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

struct ScfInputs {
  ArrayRef<double> weights;
  ArrayRef<cplx> hamiltonian;
  ArrayRef<cplx> v_coulomb;
  ArrayRef<cplx> p0;
  double electron_density0 = 0.0;
  double T = 0.0;
  // Self-energy options (solve only; the tuple function is exchange-only):
  // the direct (Hartree) term, and a reference density P_ref that the whole
  // self-energy acts on the difference from (data null when absent).
  bool hartree = false;
  ArrayRef<cplx> reference_density;
};

// Grid and orbital sizes from H; throws std::invalid_argument
// "H must be (nk1,nk2,d,d)" / "H last two dims must be equal (d,d)".
GridShape hamiltonian_shape(const std::vector<std::size_t>& h_shape);

// Throws std::invalid_argument "weights must be (nk1,nk2)".
void check_weights_shape(const std::vector<std::size_t>& shape, const GridShape& g);

// Throws std::invalid_argument "p0 must be (nk1,nk2,d,d)".
void check_density_shape(const std::vector<std::size_t>& shape, const GridShape& g);

// Rank and grid dimensions of V only; the trailing dimensions are checked when
// the kernel is prepared. Throws std::invalid_argument
// "V must be (nk1,nk2,dv1,dv2)".
void check_kernel_grid(const std::vector<std::size_t>& shape, const GridShape& g);

// All shape checks, in the order callers rely on (the first failure wins):
// H rank, H square, weights, p0, V grid. Returns the sizes.
GridShape validate_inputs(const ScfInputs& in);

// Throws std::invalid_argument "reference_density must be (nk1,nk2,d,d)"
// unless the reference is absent or shaped like H.
void check_reference_shape(const ScfInputs& in, const GridShape& g);

// Values that a calculation with fixed electron count cannot make sense of,
// refused with std::invalid_argument naming the argument, the offending entry
// and by how much: an empty grid or no orbitals; weights that are negative or
// not finite; non-finite entries of H, V or p0; an H(k) or V(q) that is not
// Hermitian beyond rounding (max |A − Aᴴ| above kHermitianTolerance·max |A|;
// a scalar kernel must be real); a target count that is not finite or lies
// outside [0, d·Σw]; a T that is not a number or beyond kMaxTemperature in
// magnitude. Call after validate_inputs.
inline constexpr double kHermitianTolerance = 1e-10;
// Largest |T| accepted: 10·|T| widened 3^60-fold by the μ search stays finite.
inline constexpr double kMaxTemperature = 1e250;
void check_solve_inputs(const ScfInputs& in, const GridShape& g);

// Whether the self-energy is the gradient of the energy functional: the
// kernel must treat a pair of orbitals the same from either end,
// V_ab(q) = V_ba(−q) (−q about q = 0 at index ⌈n/2⌉ mod n), as every
// density–density interaction V_ab(R) = V_ba(−R) does. Without it the map
// has no free energy that it lowers. Same tolerance as the Hermiticity check.
bool kernel_is_variational(const ArrayRef<cplx>& v, const GridShape& g);

}  // namespace velmora

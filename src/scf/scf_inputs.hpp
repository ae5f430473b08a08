#pragma once
// Read-only views of the caller's arrays and the shape checks that run before
// anything is allocated.
//
// Arrays arrive C-contiguous with their target dtype; `data` is read as a flat
// array in the (nk1, nk2, ...) layout of KMatrixField. The views never own and
// are never written through.

#include <cstddef>
#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

template <class T>
struct ArrayRef {
  const T* data = nullptr;
  std::vector<std::size_t> shape;
};

struct ScfInputs {
  ArrayRef<double> weights;
  ArrayRef<cplx> hamiltonian;
  ArrayRef<cplx> v_coulomb;
  ArrayRef<cplx> p0;
  double electron_density0 = 0.0;
  double T = 0.0;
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

}  // namespace velmora

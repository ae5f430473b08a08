#pragma once
// Products of the d×d row-major blocks of a field, one block at a time.
//
// Eigen's product of dynamic-size blocks runs its general kernel, whose
// set-up dominates below 8×8: a plain loop over the block is 2-2.5x faster at
// d = 4 to 6 (1.6x at d = 2). From d = 8 on Eigen's kernel is faster, and
// takes over.

#include <cstddef>

#include "common/eigen_maps.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

inline constexpr std::size_t kPlainProductBelow = 8;

// C = A·B, or C −= A·B with `subtract`. C must not overlap A or B.
inline void block_product(const cplx* a, const cplx* b, cplx* c, std::size_t d, bool subtract = false) {
  if (d >= kPlainProductBelow) {
    const auto n = static_cast<Eigen::Index>(d);
    Eigen::Map<RowMajorMatrix> cm(c, n, n);
    const Eigen::Map<const RowMajorMatrix> am(a, n, n), bm(b, n, n);
    if (subtract) {
      cm.noalias() -= am * bm;
    } else {
      cm.noalias() = am * bm;
    }
    return;
  }
  for (std::size_t i = 0; i < d; ++i) {
    cplx* row = c + i * d;
    if (!subtract) {
      for (std::size_t j = 0; j < d; ++j) row[j] = 0.0;
    }
    for (std::size_t l = 0; l < d; ++l) {
      const cplx x = subtract ? -a[i * d + l] : a[i * d + l];
      const cplx* bl = b + l * d;
      for (std::size_t j = 0; j < d; ++j) row[j] += x * bl[j];
    }
  }
}

}  // namespace velmora

/*
 * Points Eigen maps at a field's own storage, so a view is valid only until the vector reallocates
 * or dies.
 */
#pragma once
// Row-major Eigen views of the d×d blocks of a KMatrixField, without copying.

#include <Eigen/Core>

#include <cstddef>

#include "common/k_matrix_field.hpp"

namespace velmora {

using ComplexMatrix = Eigen::Matrix<cplx, Eigen::Dynamic, Eigen::Dynamic>;
using RowMajorMatrix = Eigen::Matrix<cplx, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using BlockMap = Eigen::Map<RowMajorMatrix>;
using ConstBlockMap = Eigen::Map<const RowMajorMatrix>;

inline BlockMap block(KMatrixField& field, std::size_t k, std::size_t d) {
  const auto n = static_cast<Eigen::Index>(d);
  // With d = 2, block 3 starts at entry 12. Writes reach the field, and k is not range-checked.
  return BlockMap(field.data() + k * d * d, n, n);
}

inline ConstBlockMap const_block(const KMatrixField& field, std::size_t k, std::size_t d) {
  const auto n = static_cast<Eigen::Index>(d);
  return ConstBlockMap(field.data() + k * d * d, n, n);
}

}  // namespace velmora

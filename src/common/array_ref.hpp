#pragma once
// Read-only view of a caller's C-contiguous array: a flat pointer in the
// (nk1, nk2, ...) layout of KMatrixField and the shape it was given with.
// Never owns and is never written through.

#include <cstddef>
#include <vector>

namespace velmora {

template <class T>
struct ArrayRef {
  const T* data = nullptr;
  std::vector<std::size_t> shape;
};

}  // namespace velmora

#pragma once
// Conversions between the caller's NumPy arrays and the core's fields.

#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "binding/argument_casters.hpp"
#include "common/array_ref.hpp"
#include "common/field_pool.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

// A view of a converted argument; valid while the argument lives.
template <class T>
ArrayRef<T> view(const ArrayArg<T>& a) {
  ArrayRef<T> ref;
  ref.data = a.array.data();
  ref.shape.assign(a.array.shape(), a.array.shape() + a.array.ndim());
  return ref;
}

// A new, owning, writeable C-contiguous (nk1, nk2, d, d) array holding a copy
// of the field.
inline pybind11::array_t<cplx> copy_to_numpy(const KMatrixField& field, const GridShape& g) {
  pybind11::array_t<cplx> out({g.nk1, g.nk2, g.d, g.d});
  std::copy(field.begin(), field.end(), out.mutable_data());
  return out;
}

// The field itself as a (nk1, nk2, d, d) array, without a copy: the array
// keeps the storage alive through a capsule. With a pool, the storage goes
// back to it when the array is freed, if the pool still exists (a prepared
// problem's: the next run reuses it); otherwise it is freed.
inline pybind11::array_t<cplx> move_to_numpy(KMatrixField&& field, const GridShape& g,
                                             const std::shared_ptr<FieldPool>& pool = nullptr) {
  struct Owner {
    KMatrixField field;
    std::weak_ptr<FieldPool> pool;
    ~Owner() {
      if (const std::shared_ptr<FieldPool> p = pool.lock()) p->keep(std::move(field));
    }
  };
  auto owner = std::make_unique<Owner>(Owner{std::move(field), pool});
  cplx* data = owner->field.data();
  pybind11::capsule base(owner.get(), [](void* p) { std::unique_ptr<Owner>(static_cast<Owner*>(p)); });
  owner.release();
  return pybind11::array_t<cplx>({g.nk1, g.nk2, g.d, g.d}, data, base);
}

// A 1-D float64 array copy of a vector.
inline pybind11::array_t<double> vector_to_numpy(const std::vector<double>& v) {
  pybind11::array_t<double> out(static_cast<pybind11::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

}  // namespace velmora

#pragma once
// Argument types of the entry function with the annotations Python shows.
//
// Each wrapper converts exactly as pybind11's own caster for the wrapped type
// (implicit conversion allowed) and only renames it in the signature:
//   arrays  -> typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.<dtype>]]
//   floats  -> typing.SupportsFloat   (Python floats, ints, NumPy scalars; not str/None)
//   counts  -> typing.SupportsInt     (integers and __index__ objects, 0 … 2^64−1; floats refused)

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

namespace velmora {

// A C-contiguous, aligned array of dtype T: the caller's own array when it
// already is one, else NumPy's forced cast (or an aligned copy) of it.
template <class T>
struct ArrayArg {
  pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> array;
};

struct RealArg {
  double value = 0.0;
};

struct CountArg {
  std::uint64_t value = 0;
};

}  // namespace velmora

namespace pybind11 {
namespace detail {

template <class T>
struct type_caster<velmora::ArrayArg<T>> {
  using Array = decltype(velmora::ArrayArg<T>::array);
  PYBIND11_TYPE_CASTER(velmora::ArrayArg<T>,
                       const_name("typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[") +
                           npy_format_descriptor<T>::name + const_name("]]"));
  bool load(handle src, bool convert) {
    make_caster<Array> inner;
    if (!inner.load(src, convert)) return false;
    value.array = cast_op<Array&&>(std::move(inner));
    // NumPy calls a C-contiguous array of the right dtype acceptable even at
    // an odd address (a buffer read at an offset, a memmap); the core reads
    // whole elements, so such data is read through an aligned copy.
    if (reinterpret_cast<std::uintptr_t>(value.array.data()) % alignof(T) != 0) {
      value.array = Array::ensure(value.array.attr("copy")());
      if (!value.array) throw error_already_set();
    }
    return true;
  }
};

template <>
struct type_caster<velmora::RealArg> {
  PYBIND11_TYPE_CASTER(velmora::RealArg, const_name("typing.SupportsFloat"));
  bool load(handle src, bool convert) {
    make_caster<double> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<double>(inner);
    return true;
  }
};

template <>
struct type_caster<velmora::CountArg> {
  PYBIND11_TYPE_CASTER(velmora::CountArg, const_name("typing.SupportsInt"));
  bool load(handle src, bool convert) {
    make_caster<std::uint64_t> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<std::uint64_t>(inner);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

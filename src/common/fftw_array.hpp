#pragma once
// Owning, FFTW-aligned array of complex doubles.
//
// Every array a plan executes on must share the alignment of the array the
// plan was made on; fftw_malloc guarantees the SIMD alignment FFTW plans for.
// Throws std::bad_alloc when the allocation fails (including a size whose
// byte count overflows).

#include <cstddef>
#include <memory>
#include <utility>

#include "common/k_matrix_field.hpp"

namespace velmora {

class FftwArray {
 public:
  FftwArray() = default;
  explicit FftwArray(std::size_t size);
  FftwArray(FftwArray&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  FftwArray& operator=(FftwArray&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }

  cplx* data() { return data_.get(); }
  const cplx* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  cplx& operator[](std::size_t i) { return data_[i]; }
  const cplx& operator[](std::size_t i) const { return data_[i]; }

 private:
  struct Free {
    void operator()(cplx* p) const;
  };
  std::unique_ptr<cplx[], Free> data_;
  std::size_t size_ = 0;
};

}  // namespace velmora

#include "common/fftw_array.hpp"

#include <fftw3.h>

#include <limits>
#include <new>

namespace velmora {

void FftwArray::Free::operator()(cplx* p) const { fftw_free(p); }

FftwArray::FftwArray(std::size_t size) : size_(size) {
  if (size > std::numeric_limits<std::size_t>::max() / sizeof(cplx)) throw std::bad_alloc();
  // fftw_malloc(0) may legitimately return null; a zero-size array stays empty.
  if (size == 0) return;
  void* p = fftw_malloc(size * sizeof(cplx));
  if (p == nullptr) throw std::bad_alloc();
  data_.reset(static_cast<cplx*>(p));
}

}  // namespace velmora

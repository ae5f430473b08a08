#pragma once
// Field of one d×d complex matrix per k-point.
//
// Layout: entry (a, b) of k-point k = i1·nk2 + i2 sits at flat index
// (k·d + a)·d + b — exactly the data of a C-contiguous (nk1, nk2, d, d)
// complex128 NumPy array. Every routine reads a block as a row-major d×d
// matrix, without transposition.

#include <complex>
#include <cstddef>
#include <vector>

namespace velmora {

using cplx = std::complex<double>;
using KMatrixField = std::vector<cplx>;

// Grid and orbital extents shared by every field of one calculation.
struct GridShape {
  std::size_t nk1 = 0;
  std::size_t nk2 = 0;
  std::size_t d = 0;

  std::size_t kpoints() const { return nk1 * nk2; }
  std::size_t block() const { return d * d; }
  std::size_t total() const { return nk1 * nk2 * d * d; }
};

// Index of q = 0 on an axis of n points of the kernel V(q): ⌈n/2⌉ mod n, the
// half-grid shift of the exchange convolution (NumPy's ifftshift of an
// FFT-ordered axis). −q of index i is 2·q0 − i mod n.
inline std::size_t q_zero_index(std::size_t n) { return (n + 1) / 2 % n; }

}  // namespace velmora

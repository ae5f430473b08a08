#pragma once
// Whether a field of d×d blocks is Hermitian, or a set of values real, to
// rounding.
//
// Several steps have a cheaper form for Hermitian operands (a commutator from
// one product, a self-energy from the lower triangle). They are taken only
// when the operands are Hermitian to within kHermitianRounding of the
// largest modulus involved, so that the cheaper form differs from the general
// one by rounding alone. A NaN or infinite entry is never Hermitian or real.

#include <cmath>
#include <cstddef>

#include "common/k_matrix_field.hpp"

namespace velmora {

// |z|. std::abs calls hypot, some 15 ns an entry, which made the scans of a
// solve's inputs a tenth of a short call; the square root of the squared
// modulus is as exact (to an ulp) wherever that square neither overflows nor
// underflows, and hypot takes the rest.
inline double modulus(cplx z) {
  const double n = z.real() * z.real() + z.imag() * z.imag();
  if (n >= 0x1p-1000 && n <= 0x1p+1000) return std::sqrt(n);
  if (z.real() == 0.0 && z.imag() == 0.0) return 0.0;
  return std::abs(z);
}

// max_i |x_i| (0 for n = 0); NaN when an entry is NaN.
double max_modulus(const cplx* x, std::size_t n);

// 64 ulps of 1: a few operations' worth of rounding on the largest entry.
inline constexpr double kHermitianRounding = 64.0 * 2.220446049250313e-16;

// How far a field of d×d blocks is from Hermitian: the largest
// |X_ab(k) − conj X_ba(k)| (`asymmetry`, at block `block`, entry (row, col)
// with row ≥ col) and the largest |X| (`largest`). NaN in either when an
// entry is NaN. The one measure behind every Hermiticity test of the
// package: the fast paths' (to rounding), the refusal of a non-Hermitian
// input (to kHermitianTolerance), and the lattice helpers' (through the
// extension).
struct HermitianExcess {
  double asymmetry = 0.0;
  double largest = 0.0;
  std::size_t block = 0;
  std::size_t row = 0;
  std::size_t col = 0;
  // asymmetry ≤ tolerance · largest, with both finite.
  bool within(double tolerance) const;
};
HermitianExcess hermitian_excess(const cplx* x, std::size_t blocks, std::size_t d);

// hermitian_excess(x).within(kHermitianRounding).
bool field_is_hermitian(const cplx* x, std::size_t blocks, std::size_t d);

// max |Im x_i| ≤ kHermitianRounding · max |x_i|.
bool values_are_real(const cplx* x, std::size_t n);

// Block-wise Hermitian test of one d×d block, relative to the block's own
// largest modulus; copies its lower triangle, row by row, to `lower`
// (d(d+1)/2 values) on the way, so a caller that needs both reads it once.
bool pack_lower_if_hermitian(const cplx* block, std::size_t d, cplx* lower);

}  // namespace velmora

#pragma once
// Exchange self-energy of a density field by FFT convolution on the k-grid.
//
// For every entry (a, b):
//   Σ[(i1+o1) mod nk1, (i2+o2) mod nk2, a, b]
//     = −w̄ · Σ_j P[j1, j2, a, b] · K[(i1−j1) mod nk1, (i2−j2) mod nk2, a, b],
// with o = ⌊nk/2⌋, w̄ the mean k-point weight and K the kernel (the same scalar
// kernel for every entry, or entry by entry). The half-grid shift places the
// result so that a kernel whose q = 0 sits at grid index (o1, o2) gives the
// usual Σ(k) = −w̄ Σ_k' V(k − k') P(k').
//
// ExchangeOperator owns the batched FFT engine, the transformed kernel (with w̄
// folded in) and the FFT work array; it knows nothing of the SCF driver. One
// build at a time per operator, called outside OpenMP parallel regions. P is
// only read; every element of the outputs is written.
//
// Construction plans (std::runtime_error when FFTW cannot); set_kernel takes
// the kernel in (nk1, nk2, dv1, dv2) layout and throws std::invalid_argument
// "V last dims must be (1,1) or (d,d)" for other trailing dimensions. Both
// throw std::bad_alloc when out of memory.

#include <cstddef>

#include "common/fftw_array.hpp"
#include "common/k_matrix_field.hpp"
#include "fft/fftw_batched_2d.hpp"

namespace velmora {

class ExchangeOperator {
 public:
  explicit ExchangeOperator(const GridShape& g);

  // Transforms weight_mean·V once; V is read, never kept.
  void set_kernel(const cplx* v, std::size_t dv1, std::size_t dv2, double weight_mean);

  // sigma ← Σ[P].
  void self_energy(const KMatrixField& P, KMatrixField& sigma);

  // fock ← H + Σ[P], and sigma ← Σ[P] when sigma is not null; one pass writes
  // both, so Σ costs nothing extra when it is needed too.
  void fock(const KMatrixField& H, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma);

  const GridShape& shape() const { return shape_; }
  bool scalar_kernel() const { return scalar_kernel_; }
  int nthreads() const { return engine_.nthreads(); }

 private:
  void convolve_into_scratch(const KMatrixField& P);
  template <class Body>
  void for_each_shifted_block(Body&& body) const;

  GridShape shape_;
  FftwBatched2D engine_;
  FftwArray scratch_;
  // Exactly one of the two kernels is filled: kernel_hat_ (total entries,
  // KMatrixField layout) for a (d,d) kernel, kernel_hat_scalar_ (one value per
  // k-point) for a (1,1) kernel. Both are forward transforms of w̄·V.
  bool scalar_kernel_ = false;
  FftwArray kernel_hat_;
  FftwArray kernel_hat_scalar_;
};

}  // namespace velmora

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
// Hermitian short cut. When K_ba(q) = conj K_ab(q) at every q (a real scalar
// kernel, or a matrix kernel Hermitian entry by entry; tested once in
// set_kernel, to rounding, see common/hermitian.hpp) and P is Hermitian,
// Σ_ba = conj Σ_ab: only the d(d+1)/2 entries of the lower triangle are
// transformed and the upper triangle is their conjugate. The density is
// tested at every build, block by block while its lower triangle is copied
// out. One that is not Hermitian (a quasi-Newton step leaves the Hermitian
// matrices) takes two triangle builds with the same engine: its lower
// triangle as it is gives Σ's lower triangle, and conj of its upper triangle,
// convolved with the same K_ab, gives conj of Σ's upper triangle. Each
// triangle of Σ then depends on the same triangle of P only, as in the
// entry-by-entry convolution. Other kernels transform all d² entries.
//
// ExchangeOperator owns the batched FFT engine, the transformed kernel (with
// w̄ folded in) and the FFT work array; it knows nothing of the SCF driver.
// One build at a time per operator, called outside OpenMP parallel regions;
// each build is one region (two for a density that is not Hermitian). Every
// value it produces has the same bits for every team size: the transforms
// are split by rows and tiles (fft/fftw_batched_2d.hpp), and the sum M of a
// local term is made of one partial per grid row, added in row order.
// P is only read; every element of the outputs is written.
//
// Construction takes the triangle engine's plans from the process's cache
// (planning them on a first use; std::runtime_error when FFTW cannot); each
// build counts its two transforms towards the shape's timing budget and may
// take timed plans before its region (FftwBatched2D::ran), so a build can
// throw what planning throws; a
// kernel that is not Hermitian replaces it, in set_kernel, by one over all d²
// entries, and a scalar kernel is transformed once with estimated one-entry
// plans of its own. set_kernel takes the kernel in (nk1, nk2, dv1, dv2) layout and throws
// std::invalid_argument "V last dims must be (1,1) or (d,d)" for other
// trailing dimensions. All throw std::bad_alloc when out of memory.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/fftw_array.hpp"
#include "common/field_pool.hpp"
#include "common/k_matrix_field.hpp"
#include "fft/fftw_batched_2d.hpp"

namespace velmora {

class ExchangeOperator {
 public:
  // With a pool, the work array and the kernel's transform come from it and
  // go back to it on destruction.
  explicit ExchangeOperator(const GridShape& g, std::shared_ptr<FieldPool> pool = nullptr);
  ~ExchangeOperator();
  ExchangeOperator(const ExchangeOperator&) = delete;
  ExchangeOperator& operator=(const ExchangeOperator&) = delete;

  // Transforms weight_mean·V once; V is read, never kept.
  void set_kernel(const cplx* v, std::size_t dv1, std::size_t dv2, double weight_mean);

  // sigma ← Σ[P].
  void self_energy(const KMatrixField& P, KMatrixField& sigma);

  // A term of the self-energy that is one d×d matrix S at every k and
  // depends on P only through M = Σ_k P(k) (a local interaction's mean
  // field): local(M, S) writes S from M, both d×d row-major.
  using LocalTerm = std::function<void(const std::vector<cplx>& M, std::vector<cplx>& S)>;

  // fock ← H + Σ[P] + S, and sigma ← Σ[P] + S when sigma is not null, S from
  // `local` (none when it is null). M is summed while P is packed for the
  // transforms, and S added in the pass that writes fock and sigma, so
  // neither Σ nor the local term costs a pass over a field of its own.
  void fock(const KMatrixField& H, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma,
            const LocalTerm* local = nullptr);

  const GridShape& shape() const { return shape_; }
  bool scalar_kernel() const { return scalar_kernel_; }
  // Whether Σ[P] is Hermitian for every Hermitian P.
  bool hermitian_kernel() const { return hermitian_kernel_; }

 private:
  // Which entries of Σ an unpacked triangle fills.
  enum class Fill { Both, Lower, Upper };
  // scratch ← scratch · kernel on the columns of the given tiles (per_point
  // values per grid point).
  void multiply_by_kernel(std::size_t per_point, BlockRange tiles);
  // One convolution of per_point values per grid point as one parallel
  // region: pack(k_begin, k_end) fills scratch for a thread's grid points,
  // between() runs once when all are packed, unpack(k_begin, k_end) reads
  // the thread's points of the result.
  template <class Pack, class Between, class Unpack>
  void convolve(std::size_t per_point, Pack&& pack, Between&& between, Unpack&& unpack);
  // Hands Σ = scale·scratch at grid points [k_begin, k_end), shifted by half
  // the grid, to emit(i, e, x) for every flat index i of the output field
  // they reach (e = i mod d², its entry in the block).
  template <class Emit>
  void unpack(Fill fill, std::size_t k_begin, std::size_t k_end, Emit&& emit) const;
  // Σ[P] to emit; with `sum`, M = Σ_k P(k) is complete in it when
  // before_unpack() runs, before the first value is emitted.
  template <class Emit, class Ready>
  void build(const KMatrixField& P, Emit&& emit, std::vector<cplx>* sum, Ready&& before_unpack);

  // sum += the rows' partial sums of M, in row order.
  void add_rows(std::vector<cplx>& sum) const;

  FftwArray take(std::size_t n) const { return pool_ != nullptr ? pool_->aligned(n) : FftwArray(n); }

  std::shared_ptr<FieldPool> pool_;
  GridShape shape_;
  std::size_t lower_;      // d(d+1)/2
  bool triangle_ = true;   // the engine transforms lower triangles
  std::optional<FftwBatched2D> engine_;
  FftwArray scratch_;
  bool scalar_kernel_ = false;
  bool hermitian_kernel_ = false;
  // Forward transforms of w̄·V: one value per k-point (scalar kernel), or per
  // k-point the lower triangle (Hermitian matrix kernel) or all d² entries.
  FftwArray kernel_hat_scalar_;
  FftwArray kernel_hat_;
  // M = Σ_k P(k) of a build with a local term, one d×d partial per grid row
  // (nk1·d² values): fixed partials, so M does not depend on the team.
  std::vector<cplx> row_sums_;
};

}  // namespace velmora

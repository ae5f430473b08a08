/*
 * Decomposes one Hermitian block by running Eigen's internal steps directly on a copy scaled by a
 * power of two, or by handing the block to Eigen's public solver. The constructor sizes the work
 * storage once. Each compute() call overwrites the previous result and sets own_, which tells the
 * accessors whose storage to read.
 */
#include "common/hermitian_solver.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

// The steps of SelfAdjointEigenSolver::compute past its scaling, from
// Eigen 3.4's internals; another version takes the solver whole.
#if EIGEN_WORLD_VERSION == 3 && EIGEN_MAJOR_VERSION == 4
#define VELMORA_OWN_SCALING 1
#else
#define VELMORA_OWN_SCALING 0
#endif

template <int D>
HermitianSolver<D>::HermitianSolver(Eigen::Index n)
    : n_(n), work_(n, n), values_(n), subdiagonal_(std::max<Eigen::Index>(n - 1, 0)),
      householder_(std::max<Eigen::Index>(n - 1, 0)), fallback_(n) {}

template <int D>
bool HermitianSolver<D>::compute(const cplx* block) {
  const Eigen::Index n = n_;
  using Rows = Eigen::Matrix<cplx, D, D, Eigen::RowMajor>;
#if VELMORA_OWN_SCALING
  double largest = 0.0;
  bool finite = true;
  for (Eigen::Index r = 0; r < n; ++r) {
    for (Eigen::Index c = 0; c <= r; ++c) {
      const cplx x = block[r * n + c];
      finite = finite && std::isfinite(x.real()) && std::isfinite(x.imag());
      // std::max can drop a NaN, so finite records it separately.
      largest = std::max({largest, std::fabs(x.real()), std::fabs(x.imag())});
    }
  }
  if (n > 1 && finite && largest >= 0x1p-1000 && largest <= 0x1p1000) {
    int e = 0;
    // For largest = 3, frexp gives 0.75·2^2, so e = 2, down = 0.25 and the scaled part is 0.75.
    std::frexp(largest, &e);  // largest < 2^e
    const double down = std::ldexp(1.0, -e);
    for (Eigen::Index c = 0; c < n; ++c) {
      // work_ still holds the last call's eigenvectors, so the upper triangle is cleared too.
      for (Eigen::Index r = 0; r < c; ++r) work_(r, c) = 0.0;
      for (Eigen::Index r = c; r < n; ++r) work_(r, c) = block[r * n + c] * down;
    }
    Eigen::internal::tridiagonalization_inplace(work_, values_, subdiagonal_, householder_, true);
    const Eigen::ComputationInfo info = Eigen::internal::computeFromTridiagonal_impl(
        values_, subdiagonal_, Eigen::SelfAdjointEigenSolver<Matrix>::m_maxIterations, true, work_);
    // Scaling changes the eigenvalues but not the eigenvectors, so only the values are scaled
    // back.
    values_ *= std::ldexp(1.0, e);
    own_ = true;
    return info == Eigen::Success;
  }
#endif
  // Without the row-major map, Eigen would take the block's upper triangle for its lower one.
  fallback_.compute(Eigen::Map<const Rows>(block, n, n), Eigen::ComputeEigenvectors);
  own_ = false;
  return fallback_.info() == Eigen::Success;
}

template class HermitianSolver<2>;
template class HermitianSolver<3>;
template class HermitianSolver<4>;
template class HermitianSolver<5>;
template class HermitianSolver<6>;
template class HermitianSolver<7>;
template class HermitianSolver<Eigen::Dynamic>;

}  // namespace velmora

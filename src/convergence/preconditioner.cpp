/*
 * Turns a commutator field into a preconditioned gradient, one k-point block at a time. Threads
 * share out the k-points; each rotates its blocks into the eigenbasis of F, divides by shifted
 * level differences and rotates back. A failed decomposition is only flagged inside the parallel
 * loop and thrown after it ends.
 */
#include "convergence/preconditioner.hpp"

#include <Eigen/Core>

#include <atomic>
#include <stdexcept>

#include "common/hermitian_solver.hpp"
#include "common/parallel.hpp"

namespace velmora {
namespace {

// One thread's blocks [begin, end), with D×D matrices throughout (D fixed at
// compile time for small d: the decomposition and the four products are then
// unrolled). Returns false if a decomposition failed.
template <int D>
bool precondition_range(const KMatrixField& F, const KMatrixField& R, std::size_t d, double delta, KMatrixField& X,
                        std::size_t begin, std::size_t end) {
  using Matrix = Eigen::Matrix<cplx, D, D>;
  using Rows = Eigen::Matrix<cplx, D, D, Eigen::RowMajor>;
  const auto n = static_cast<Eigen::Index>(d);
  HermitianSolver<D> solver(n);
  Matrix tmp(n, n);
  Matrix y(n, n);
  bool ok = true;
  for (std::size_t k = begin; k < end; ++k) {
    if (!solver.compute(F.data() + k * d * d)) {
      ok = false;
      continue;
    }
    const Matrix& u = solver.eigenvectors();
    const double* eps = solver.eigenvalues();
    // Field blocks are read and written row by row, while Matrix is column-major, hence the Rows
    // maps.
    tmp.noalias() = Eigen::Map<const Rows>(R.data() + k * d * d, n, n) * u;
    y.noalias() = u.adjoint() * tmp;
    for (Eigen::Index j = 0; j < n; ++j) {
      for (Eigen::Index i = 0; i < n; ++i) {
        // With delta 0.001 and levels 0.2 and 0.5, entry (0, 1) is divided by −0.299 and entry (1,
        // 0) by 0.301; diagonal entries are divided by delta itself.
        const double denom = eps[i] - eps[j] + delta;
        y(i, j) = denom == 0.0 ? cplx(0.0) : y(i, j) / denom;
      }
    }
    tmp.noalias() = u * y;
    Eigen::Map<Rows>(X.data() + k * d * d, n, n).noalias() = tmp * u.adjoint();
  }
  return ok;
}

}  // namespace

// X must already hold d² entries per k-point, as nothing here resizes it.
void precondition_commutator(const KMatrixField& F, const KMatrixField& R, const GridShape& g, double delta,
                             KMatrixField& X) {
  const std::size_t d = g.d;
  if (d == 0) return;
  std::atomic<bool> failed{false};
  const Cost cost{per_eigensolve(d).ns_per_item + 4.0 * per_block_product(d).ns_per_item};
  parallel_blocks(g.kpoints(), cost, [&](std::size_t begin, std::size_t end, std::size_t) {
    const bool ok = with_block_size(d, [&](auto size) {
      return precondition_range<decltype(size)::value>(F, R, d, delta, X, begin, end);
    });
    if (!ok) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) throw std::runtime_error("EVD failed (precond)");
}

}  // namespace velmora

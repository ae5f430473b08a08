#include "convergence/preconditioner.hpp"

#include <Eigen/Eigenvalues>

#include <atomic>
#include <stdexcept>

#include "common/eigen_maps.hpp"
#include "common/parallel.hpp"

namespace velmora {

void precondition_commutator(const KMatrixField& F, const KMatrixField& R, const GridShape& g, double delta,
                             KMatrixField& X) {
  const std::size_t d = g.d;
  if (d == 0) return;
  const auto n = static_cast<Eigen::Index>(d);
  std::atomic<bool> failed{false};
  parallel_blocks(g.kpoints(), Cost{per_eigensolve(d).ns_per_item + 4.0 * per_block_product(d).ns_per_item}, [&](std::size_t begin, std::size_t end, std::size_t) {
    Eigen::SelfAdjointEigenSolver<ComplexMatrix> solver(n);
    ComplexMatrix tmp(n, n);
    ComplexMatrix y(n, n);
    for (std::size_t k = begin; k < end; ++k) {
      solver.compute(const_block(F, k, d), Eigen::ComputeEigenvectors);
      if (solver.info() != Eigen::Success) {
        failed.store(true, std::memory_order_relaxed);
        continue;
      }
      const ComplexMatrix& u = solver.eigenvectors();
      const auto& eps = solver.eigenvalues();
      tmp.noalias() = const_block(R, k, d) * u;
      y.noalias() = u.adjoint() * tmp;
      for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
          const double denom = eps[i] - eps[j] + delta;
          y(i, j) = denom == 0.0 ? cplx(0.0) : y(i, j) / denom;
        }
      }
      tmp.noalias() = u * y;
      block(X, k, d).noalias() = tmp * u.adjoint();
    }
  });
  if (failed.load()) throw std::runtime_error("EVD failed (precond)");
}

}  // namespace velmora

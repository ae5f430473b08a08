#include "bands/diagonalize.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "common/eigen_maps.hpp"
#include "common/parallel.hpp"

namespace velmora {
namespace {

// Runs the solver on every block; store(k, solver) keeps what the pass needs.
template <class Store>
void decompose_all(const KMatrixField& F, const GridShape& g, const char* failure, Store&& store) {
  // A 0×0 matrix has nothing to decompose (and Eigen's solver must not see one).
  if (g.d == 0) return;
  const auto d = static_cast<Eigen::Index>(g.d);
  std::atomic<bool> failed{false};
  parallel_blocks(g.kpoints(), [&](std::size_t begin, std::size_t end, std::size_t) {
    Eigen::SelfAdjointEigenSolver<ComplexMatrix> solver(d);
    for (std::size_t k = begin; k < end; ++k) {
      solver.compute(const_block(F, k, g.d), Eigen::ComputeEigenvectors);
      if (solver.info() != Eigen::Success) {
        failed.store(true, std::memory_order_relaxed);
        continue;
      }
      store(k, solver);
    }
  });
  if (failed.load()) throw std::runtime_error(failure);
}

}  // namespace

void diagonalize_fock(const KMatrixField& F, const GridShape& g, BandData& bands) {
  const std::size_t d = g.d;
  decompose_all(F, g, "EVD failed", [&](std::size_t k, const auto& solver) {
    const auto& ev = solver.eigenvalues();
    std::copy(ev.data(), ev.data() + d, bands.eigenvalues.data() + k * d);
    block(bands.eigenvectors, k, d) = solver.eigenvectors();
  });
}

void fock_eigenvalues(const KMatrixField& F, const GridShape& g, std::vector<double>& eigenvalues) {
  const std::size_t d = g.d;
  decompose_all(F, g, "EVD failed (final mu)", [&](std::size_t k, const auto& solver) {
    const auto& ev = solver.eigenvalues();
    std::copy(ev.data(), ev.data() + d, eigenvalues.data() + k * d);
  });
}

}  // namespace velmora

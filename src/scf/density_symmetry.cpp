#include "scf/density_symmetry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/eigen_maps.hpp"
#include "common/hermitian.hpp"
#include "common/parallel.hpp"
#include "scf/scf_inputs.hpp"

namespace velmora {
namespace {

using ConstMap = Eigen::Map<const RowMajorMatrix>;

ConstMap operation(const cplx* data, std::size_t op, std::size_t k, const GridShape& g) {
  const auto n = static_cast<Eigen::Index>(g.d);
  return ConstMap(data + (op * g.kpoints() + k) * g.block(), n, n);
}

std::string at(std::size_t op, std::size_t k, const GridShape& g) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "symmetry[%zu] at k = (%zu, %zu)", op, k / g.nk2, k % g.nk2);
  return buffer;
}

}  // namespace

DensitySymmetry::DensitySymmetry(const ArrayRef<cplx>& operations, const GridShape& g) {
  if (operations.data == nullptr) return;
  count_ = operations.shape.at(0);
  operations_.assign(operations.data, operations.data + count_ * g.total());
}

void DensitySymmetry::average(KMatrixField& P, const GridShape& g) const {
  if (count_ == 0) return;
  const auto n = static_cast<Eigen::Index>(g.d);
  const double scale = 1.0 / static_cast<double>(count_);
  parallel_blocks(g.kpoints(), Cost{2.0 * static_cast<double>(count_) * per_block_product(g.d).ns_per_item}, [&](std::size_t begin, std::size_t end, std::size_t) {
    RowMajorMatrix sum(n, n);
    RowMajorMatrix up(n, n);
    for (std::size_t k = begin; k < end; ++k) {
      BlockMap p = block(P, k, g.d);
      sum.setZero();
      for (std::size_t op = 0; op < count_; ++op) {
        const ConstMap u = operation(operations_.data(), op, k, g);
        up.noalias() = u * p;
        sum.noalias() += up * u.adjoint();
      }
      p = scale * sum;
    }
  });
}

void check_symmetry(const ArrayRef<cplx>& operations, const ArrayRef<cplx>& hamiltonian, const GridShape& g) {
  if (operations.data == nullptr) return;
  const std::size_t count = operations.shape.at(0);
  const auto n = static_cast<Eigen::Index>(g.d);
  const std::size_t size = count * g.total();
  for (std::size_t i = 0; i < size; ++i) {
    if (!std::isfinite(operations.data[i].real()) || !std::isfinite(operations.data[i].imag())) {
      const std::size_t op = i / g.total();
      throw std::invalid_argument("symmetry must be finite: " + at(op, (i % g.total()) / g.block(), g) +
                                  " has a non-finite entry");
    }
  }
  const double largest = max_modulus(hamiltonian.data, g.total());
  const double h_tolerance = kHermitianTolerance * largest;
  const RowMajorMatrix one = RowMajorMatrix::Identity(n, n);
  RowMajorMatrix work(n, n);
  for (std::size_t op = 0; op < count; ++op) {
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      const ConstMap u = operation(operations.data, op, k, g);
      work.noalias() = u * u.adjoint();
      const double unitary = (work - one).cwiseAbs().maxCoeff();
      if (!(unitary <= kUnitaryTolerance)) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, " is not unitary: max |U U^H - 1| = %.3g, more than %g", unitary,
                      kUnitaryTolerance);
        throw std::invalid_argument(at(op, k, g) + buffer);
      }
      const ConstMap h(hamiltonian.data + k * g.block(), n, n);
      work.noalias() = u * h * u.adjoint();
      const double change = (work - h).cwiseAbs().maxCoeff();
      if (!(change <= h_tolerance)) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer,
                      " does not leave the hamiltonian invariant: max |U H U^H - H| = %.3g, more than %g x "
                      "max|H| = %.3g",
                      change, kHermitianTolerance, h_tolerance);
        throw std::invalid_argument(at(op, k, g) + buffer);
      }
    }
  }
}

}  // namespace velmora

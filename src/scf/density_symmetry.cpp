/*
 * Holds a field to the densities that a set of k-local unitary operations leaves unchanged, and
 * measures how far one strays from them. The constructor copies the operations and sorts each into
 * a kind. Both average and deviation then send each block they transform through move, which picks
 * the cheapest route for that kind. The members change nothing in the object after construction,
 * so threads share it and keep their scratch matrices to themselves. check_symmetry works on the
 * raw input arrays and needs no object.
 */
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

// A view into the caller's array, not a copy: it is valid only while that array lives. Operations
// are the outer index and k-points the inner one.
ConstMap operation(const cplx* data, std::size_t op, std::size_t k, const GridShape& g) {
  const auto n = static_cast<Eigen::Index>(g.d);
  return ConstMap(data + (op * g.kpoints() + k) * g.block(), n, n);
}

// The flat k-index runs fastest along the second grid axis: with nk2 = 4, k = 6 is reported as (1,
// 2).
std::string at(std::size_t op, std::size_t k, const GridShape& g) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "symmetry[%zu] at k = (%zu, %zu)", op, k / g.nk2, k % g.nk2);
  return buffer;
}

}  // namespace

DensitySymmetry::DensitySymmetry(const ArrayRef<cplx>& operations, const GridShape& g) {
  // count_ stays 0, which is what empty() reports and what makes average a no-op.
  if (operations.data == nullptr) return;
  count_ = operations.shape.at(0);
  operations_.assign(operations.data, operations.data + count_ * g.total());
  // Translations and the collinear class are permutations with phases (one
  // entry per row): U A U† is then a gather, O(d²) instead of two products.
  const std::size_t d = g.d;
  // Each operation starts as Identity and can only be demoted, to Monomial or Dense, so one
  // unsuitable row at one k-point decides for the whole grid.
  kinds_.assign(count_, Kind::Identity);
  entry_.assign(count_ * g.kpoints() * d, 0);
  for (std::size_t op = 0; op < count_; ++op) {
    for (std::size_t k = 0; k < g.kpoints() && kinds_[op] != Kind::Dense; ++k) {
      const cplx* u = operations_.data() + (op * g.kpoints() + k) * g.block();
      for (std::size_t a = 0; a < d && kinds_[op] != Kind::Dense; ++a) {
        std::size_t nonzero = 0;
        for (std::size_t b = 0; b < d; ++b) {
          // The comparison is exact: an entry of 1e-17 counts as nonzero and can make the
          // operation Dense, which costs time but drops nothing from the product.
          if (u[a * d + b] == cplx(0.0)) continue;
          ++nonzero;
          entry_[(op * g.kpoints() + k) * d + a] = b;
          if (b != a || u[a * d + b] != cplx(1.0)) kinds_[op] = Kind::Monomial;
        }
        // A row without any nonzero entry lands here too. The loops then stop, leaving entry_
        // partly filled, which is harmless because move reads it for Monomial operations only.
        if (nonzero != 1) kinds_[op] = Kind::Dense;
      }
    }
  }
}

// out must not share storage with a, since the Monomial case still reads a after writing entries
// of out. work is touched only by the Dense case.
void DensitySymmetry::move(std::size_t op, std::size_t k, const cplx* a, RowMajorMatrix& out, RowMajorMatrix& work,
                           const GridShape& g) const {
  const std::size_t d = g.d;
  const auto n = static_cast<Eigen::Index>(d);
  const cplx* u = operations_.data() + (op * g.kpoints() + k) * g.block();
  const Eigen::Map<const RowMajorMatrix> am(a, n, n);
  switch (kinds_[op]) {
    case Kind::Identity:
      out = am;
      return;
    case Kind::Monomial: {
      // (U A U†)_xy = u_x,j(x) A_j(x)j(y) conj(u_y,j(y))
      const std::size_t* j = entry_.data() + (op * g.kpoints() + k) * d;
      // For d = 2 and a swap, j = {1, 0}, so out(0, 0) is u01 · a11 · conj(u01): the phases cancel
      // on the diagonal and remain off it.
      for (std::size_t x = 0; x < d; ++x) {
        const cplx ux = u[x * d + j[x]];
        for (std::size_t y = 0; y < d; ++y) {
          out(static_cast<Eigen::Index>(x), static_cast<Eigen::Index>(y)) =
              ux * a[j[x] * d + j[y]] * std::conj(u[y * d + j[y]]);
        }
      }
      return;
    }
    case Kind::Dense: {
      const ConstMap um(u, n, n);
      work.noalias() = um * am;
      out.noalias() = work * um.adjoint();
      return;
    }
  }
}

// Adds up all operations at one k-point: two matrix products for a Dense one, a single pass over
// the block for the others.
Cost DensitySymmetry::cost_per_k(const GridShape& g) const {
  double ns = 0.0;
  for (Kind kind : kinds_) {
    ns += kind == Kind::Dense ? 2.0 * per_block_product(g.d).ns_per_item : per_block(g.d).ns_per_item;
  }
  return Cost{ns};
}

void DensitySymmetry::average(KMatrixField& P, const GridShape& g) const {
  if (count_ == 0) return;
  const auto n = static_cast<Eigen::Index>(g.d);
  const double scale = 1.0 / static_cast<double>(count_);
  parallel_blocks(g.kpoints(), cost_per_k(g), [&](std::size_t begin, std::size_t end, std::size_t) {
    RowMajorMatrix sum(n, n);
    RowMajorMatrix moved(n, n);
    RowMajorMatrix work(n, n);
    for (std::size_t k = begin; k < end; ++k) {
      BlockMap p = block(P, k, g.d);
      sum.setZero();
      for (std::size_t op = 0; op < count_; ++op) {
        move(op, k, p.data(), moved, work, g);
        sum += moved;
      }
      // Written back only after the last operation, because every move in the loop reads the
      // original block through p.
      p = scale * sum;
    }
  });
}

std::vector<double> DensitySymmetry::deviation(const KMatrixField& A, const GridShape& g) const {
  const auto n = static_cast<Eigen::Index>(g.d);
  std::vector<double> out(count_, 0.0);
  for (std::size_t op = 0; op < count_; ++op) {
    // The entry keeps its initial 0, which is exact for the identity.
    if (kinds_[op] == Kind::Identity) continue;
    out[op] = parallel_max(g.kpoints(), cost_per_k(g), [&](std::size_t begin, std::size_t end) {
      RowMajorMatrix moved(n, n);
      RowMajorMatrix work(n, n);
      double largest = 0.0;
      for (std::size_t k = begin; k < end; ++k) {
        const cplx* a = A.data() + k * g.block();
        move(op, k, a, moved, work, g);
        // squared moduli: no hypot per entry, one square root at the end
        largest = std::max(largest, (moved - Eigen::Map<const RowMajorMatrix>(a, n, n)).cwiseAbs2().maxCoeff());
      }
      return std::sqrt(largest);
    });
  }
  return out;
}

void check_symmetry(const ArrayRef<cplx>& operations, const ArrayRef<cplx>& hamiltonian, const GridShape& g) {
  if (operations.data == nullptr) return;
  const std::size_t count = operations.shape.at(0);
  const auto n = static_cast<Eigen::Index>(g.d);
  const std::size_t size = count * g.total();
  // Finiteness comes first, over the whole array, so the products below start from finite
  // operations. With 4 k-points and d = 2, total is 16, and i = 37 gives operation 2, remainder 5,
  // k-point 1.
  for (std::size_t i = 0; i < size; ++i) {
    if (!std::isfinite(operations.data[i].real()) || !std::isfinite(operations.data[i].imag())) {
      const std::size_t op = i / g.total();
      throw std::invalid_argument("symmetry must be finite: " + at(op, (i % g.total()) / g.block(), g) +
                                  " has a non-finite entry");
    }
  }
  const double largest = max_modulus(hamiltonian.data, g.total());
  // Relative to the largest entry over the whole grid, so a k-point where H is small is not held
  // to a tighter limit.
  const double h_tolerance = kHermitianTolerance * largest;
  const RowMajorMatrix one = RowMajorMatrix::Identity(n, n);
  RowMajorMatrix work(n, n);
  for (std::size_t op = 0; op < count; ++op) {
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      const ConstMap u = operation(operations.data, op, k, g);
      work.noalias() = u * u.adjoint();
      const double unitary = (work - one).cwiseAbs().maxCoeff();
      // Negated so that a NaN, for which every comparison is false, is refused as well.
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

#pragma once
// Eigen-decomposition of one n×n Hermitian block, as Eigen's self-adjoint
// solver does it (Householder tridiagonalisation, implicit symmetric QR),
// less the cost of its input scaling.
//
// The solver divides the block by its largest modulus before it starts, so
// that no square over- or underflows; that takes a hypot per entry, about a
// tenth of a decomposition at every size (glibc's hypot is correctly rounded,
// and slow). Here the block is multiplied by the power of two just above its
// largest real or imaginary part instead: exact, and no hypot. Every scaled
// entry is then below √2 in modulus where Eigen's are below 1, as far from
// over- and underflow. Blocks whose largest part lies outside
// [2^-1000, 2^1000], 1×1 blocks, and blocks with a non-finite entry go to
// Eigen's own compute(), whose failure report is the same.
//
// Reads the lower triangle (r ≥ c) of a row-major block and the real part of
// its diagonal. D is the size fixed at compile time, or Eigen::Dynamic;
// compute() allocates nothing once constructed.

#include <Eigen/Eigenvalues>

#include <cstddef>
#include <type_traits>

#include "common/k_matrix_field.hpp"

namespace velmora {

// Aligned to a cache line: Eigen's vectorised loops peel their first entries
// by the address of each column, so the bits of a decomposition would depend
// on where the solver happens to sit on the stack.
template <int D>
class alignas(64) HermitianSolver {
 public:
  using Matrix = Eigen::Matrix<cplx, D, D>;

  explicit HermitianSolver(Eigen::Index n);

  // Decomposes the block at `block` (n×n, row-major). Returns false if the
  // iterations did not converge. Always with the eigenvectors: the passes
  // that keep only eigenvalues must give the bits of those that keep both,
  // so both take one code path (the eigenvalue passes run once per call).
  bool compute(const cplx* block);

  // Ascending.
  const double* eigenvalues() const { return own_ ? values_.data() : fallback_.eigenvalues().data(); }
  // Column i for eigenvalue i.
  const Matrix& eigenvectors() const { return own_ ? work_ : fallback_.eigenvectors(); }

 private:
  using Values = Eigen::Matrix<double, D, 1>;
  static constexpr int kOff = D == Eigen::Dynamic ? Eigen::Dynamic : D - 1;

  Eigen::Index n_;
  Matrix work_;  // the scaled block, then Q, then the eigenvectors
  Values values_;
  Eigen::Matrix<double, kOff, 1> subdiagonal_;
  Eigen::Matrix<cplx, kOff, 1> householder_;
  Eigen::SelfAdjointEigenSolver<Matrix> fallback_;
  bool own_ = true;  // whether the last result is in work_ and values_
};

// Calls f(std::integral_constant<int, D>{}) with D = n for n from 2 to 7 and
// D = Eigen::Dynamic otherwise. A size fixed at compile time keeps Eigen's
// work matrices on the stack and unrolls its loops: the solver is 1.2-1.25x
// faster for n = 3 to 7 on one thread, and gains nothing from n = 8 on.
template <class F>
decltype(auto) with_block_size(std::size_t n, F&& f) {
  switch (n) {
    case 2: return f(std::integral_constant<int, 2>{});
    case 3: return f(std::integral_constant<int, 3>{});
    case 4: return f(std::integral_constant<int, 4>{});
    case 5: return f(std::integral_constant<int, 5>{});
    case 6: return f(std::integral_constant<int, 6>{});
    case 7: return f(std::integral_constant<int, 7>{});
    default: return f(std::integral_constant<int, Eigen::Dynamic>{});
  }
}

}  // namespace velmora

#pragma once
// Eigen-decomposition of every F(k) of a Fock field.
//
// `eigenvalues`: d values per k-point, value n of k-point k at k·d + n;
// ascending (within each sector when decomposed by sectors, sectors.hpp).
// `eigenvectors`: one row-major d×d matrix per k-point in KMatrixField layout;
// column n (element (a, n) at (k·d + a)·d + n) is the unit eigenvector of
// eigenvalue n, oriented so that Σ_b F[k][a][b]·V(b, n) = ε_n·V(a, n) for the
// Hermitian matrix defined by the lower triangle of F(k).

#include <cstddef>
#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

struct BandData {
  std::size_t d = 0;
  std::vector<double> eigenvalues;
  KMatrixField eigenvectors;

  BandData() = default;
  explicit BandData(const GridShape& g) : d(g.d), eigenvalues(g.kpoints() * g.d), eigenvectors(g.total()) {}
};

}  // namespace velmora

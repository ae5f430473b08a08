#include "bands/diagonalize.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "common/eigen_maps.hpp"
#include "common/hermitian_solver.hpp"
#include "common/parallel.hpp"

namespace velmora {
namespace {

// Closed form for a 2×2 block [[a, b̄], [b, c]] (lower triangle and real
// diagonal, as the general solver reads it): λ = m ∓ r with m = (a + c)/2,
// h = (a − c)/2, r = hypot(h, |b|). The upper eigenvector is taken from the
// row of F − λ₊ whose pivot is largest in modulus, (h + r, b) for h ≥ 0 and
// (b̄, r − h) otherwise, so no cancellation enters it; the lower one is its
// orthogonal complement. Several times faster than the iterative solver.
// Returns false for non-finite input, which goes to the general solver (so
// its failure report is the same).
bool decompose_2x2(const cplx* f, double* values, cplx* vectors) {
  const double a0 = f[0].real();
  const double c0 = f[3].real();
  const cplx b0 = f[2];
  if (!(std::isfinite(a0) && std::isfinite(c0) && std::isfinite(b0.real()) && std::isfinite(b0.imag()))) return false;
  // Work on the block divided by its largest entry, as the iterative solver
  // does: neither squares of huge entries nor subnormal ones lose digits.
  const double scale = std::max({std::fabs(a0), std::fabs(c0), std::fabs(b0.real()), std::fabs(b0.imag())});
  const double a = scale > 0.0 ? a0 / scale : 0.0;
  const double c = scale > 0.0 ? c0 / scale : 0.0;
  const cplx b = scale > 0.0 ? b0 / scale : cplx(0.0);
  const double m = 0.5 * (a + c);
  const double h = 0.5 * (a - c);
  const double r = std::hypot(h, std::abs(b));
  values[0] = (m - r) * scale;
  values[1] = (m + r) * scale;
  if (r == 0.0) {  // a multiple of 1: any basis
    vectors[0] = 1.0;
    vectors[1] = 0.0;
    vectors[2] = 0.0;
    vectors[3] = 1.0;
    return true;
  }
  cplx x;
  cplx y;
  if (h >= 0.0) {
    x = h + r;
    y = b;
  } else {
    x = std::conj(b);
    y = r - h;
  }
  const double norm = std::hypot(std::abs(x), std::abs(y));
  x /= norm;
  y /= norm;
  // Row-major: column n is eigenvector n.
  vectors[0] = -std::conj(y);
  vectors[2] = std::conj(x);
  vectors[1] = x;
  vectors[3] = y;
  return true;
}

// One thread's blocks k in [begin, end) of size n×n, with the solver for
// D×D blocks (D = Eigen::Dynamic for any n; with_block_size picks D);
// load(k, scratch) returns the row-major block, in place or gathered into
// scratch. Returns false if the solver failed at some block.
template <int D, class Load, class Keep>
bool decompose_range(std::size_t n, std::size_t begin, std::size_t end, Load& load, Keep& keep) {
  using Rows = Eigen::Matrix<cplx, D, D, Eigen::RowMajor>;
  const auto size = static_cast<Eigen::Index>(n);
  HermitianSolver<D> solver(size);
  Rows scratch(size, size);
  Rows vectors(size, size);  // the 2×2 closed form's
  bool ok = true;
  for (std::size_t k = begin; k < end; ++k) {
    const cplx* f = load(k, scratch.data());
    double values[2];
    if (D == 2 && decompose_2x2(f, values, vectors.data())) {
      keep(k, values, vectors);
      continue;
    }
    if (!solver.compute(f)) {
      ok = false;
      continue;
    }
    keep(k, solver.eigenvalues(), solver.eigenvectors());
  }
  return ok;
}

template <class Load, class Keep>
bool decompose_sized(std::size_t n, std::size_t begin, std::size_t end, Load&& load, Keep&& keep) {
  return with_block_size(n, [&](auto size) {
    return decompose_range<decltype(size)::value>(n, begin, end, load, keep);
  });
}

// Decomposes every block; keep(k, values, vectors) takes what the pass needs
// (vectors column n for value n).
template <class Keep>
void decompose_all(const KMatrixField& F, const GridShape& g, const char* failure, Keep&& keep) {
  // A 0×0 matrix has nothing to decompose (and Eigen's solver must not see one).
  if (g.d == 0) return;
  const std::size_t d = g.d;
  std::atomic<bool> failed{false};
  parallel_blocks(g.kpoints(), per_eigensolve(d), [&](std::size_t begin, std::size_t end, std::size_t) {
    const auto in_place = [&](std::size_t k, cplx*) { return F.data() + k * d * d; };
    if (!decompose_sized(d, begin, end, in_place, keep)) failed.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) throw std::runtime_error(failure);
}

// Decomposes every sector's block of every F(k); keep(k, s, values, vectors)
// as for decompose_all, with the sector's d_s×d_s vectors.
template <class Keep>
void decompose_sectors(const KMatrixField& F, const GridShape& g, const Sectors& sectors, const char* failure,
                       Keep&& keep) {
  if (g.d == 0) return;
  const std::size_t d = g.d;
  std::atomic<bool> failed{false};
  parallel_blocks(g.kpoints(), per_eigensolve(d), [&](std::size_t begin, std::size_t end, std::size_t) {
    // Sector by sector over the thread's k-points, each with a solver of its size.
    for (std::size_t s = 0; s < sectors.count(); ++s) {
      const auto& idx = sectors.orbitals(s);
      const std::size_t n = idx.size();
      const auto gather = [&](std::size_t k, cplx* b) {
        const cplx* f = F.data() + k * d * d;
        for (std::size_t r = 0; r < n; ++r) {
          for (std::size_t c = 0; c < n; ++c) b[r * n + c] = f[idx[r] * d + idx[c]];
        }
        return static_cast<const cplx*>(b);
      };
      const auto keep_s = [&](std::size_t k, const double* values, const auto& vectors) {
        keep(k, s, values, vectors);
      };
      if (!decompose_sized(n, begin, end, gather, keep_s)) failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) throw std::runtime_error(failure);
}

}  // namespace

void diagonalize_fock(const KMatrixField& F, const GridShape& g, const Sectors& sectors, BandData& bands) {
  if (!sectors.split()) {
    diagonalize_fock(F, g, bands);
    return;
  }
  const std::size_t d = g.d;
  // Columns of other sectors are written by their own sector; rows outside
  // the sector stay zero.
  parallel_for(g.kpoints(), per_block(d), [&](std::size_t k) { block(bands.eigenvectors, k, d).setZero(); });
  decompose_sectors(F, g, sectors, "EVD failed", [&](std::size_t k, std::size_t s, const double* values,
                                                             const auto& vectors) {
    const auto& idx = sectors.orbitals(s);
    const std::size_t first = sectors.begin(s);
    std::copy(values, values + idx.size(), bands.eigenvalues.data() + k * d + first);
    cplx* v = bands.eigenvectors.data() + k * d * d;
    for (std::size_t r = 0; r < idx.size(); ++r) {
      for (std::size_t c = 0; c < idx.size(); ++c) {
        v[idx[r] * d + first + c] = vectors(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
      }
    }
  });
}

void fock_eigenvalues(const KMatrixField& F, const GridShape& g, const Sectors& sectors,
                      std::vector<double>& eigenvalues) {
  if (!sectors.split()) {
    fock_eigenvalues(F, g, eigenvalues);
    return;
  }
  const std::size_t d = g.d;
  const auto keep = [&](std::size_t k, std::size_t s, const double* values, const auto&) {
    std::copy(values, values + sectors.size(s), eigenvalues.data() + k * d + sectors.begin(s));
  };
  decompose_sectors(F, g, sectors, "EVD failed (final mu)", keep);
}

void diagonalize_fock(const KMatrixField& F, const GridShape& g, BandData& bands) {
  const std::size_t d = g.d;
  decompose_all(F, g, "EVD failed", [&](std::size_t k, const double* values, const auto& vectors) {
    std::copy(values, values + d, bands.eigenvalues.data() + k * d);
    block(bands.eigenvectors, k, d) = vectors;
  });
}

void fock_eigenvalues(const KMatrixField& F, const GridShape& g, std::vector<double>& eigenvalues) {
  const std::size_t d = g.d;
  decompose_all(F, g, "EVD failed (final mu)", [&](std::size_t k, const double* values, const auto&) {
    std::copy(values, values + d, eigenvalues.data() + k * d);
  });
}

}  // namespace velmora

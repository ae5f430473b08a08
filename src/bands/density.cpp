#include "bands/density.hpp"

#include <cmath>

#include "bands/chemical_potential.hpp"
#include "common/block_product.hpp"
#include "common/eigen_maps.hpp"
#include "common/parallel.hpp"

namespace velmora {
namespace {

// Up to this size the whole product beats the rank-k update of the triangle,
// whose set-up (selecting and scaling bands) costs more than it saves.
constexpr std::size_t kSmallBlock = 8;

// occupation(n, ε): the occupation of band column n at level ε.
template <class Occupation>
void build(const BandData& bands, const GridShape& g, Occupation&& occupation, KMatrixField& P) {
  const std::size_t d = g.d;
  const auto n = static_cast<Eigen::Index>(d);
  parallel_blocks(g.kpoints(), per_block_product(d), [&](std::size_t begin, std::size_t end, std::size_t) {
    ComplexMatrix w(n, n);  // contributing eigenvectors, each scaled by √weight
    RowMajorMatrix rw(n, n);
    Eigen::VectorXd fw(n);
    std::vector<double> f(d);
    for (std::size_t k = begin; k < end; ++k) {
      for (std::size_t i = 0; i < d; ++i) f[i] = occupation(i, bands.eigenvalues[k * d + i]);
      const ConstBlockMap v = const_block(bands.eigenvectors, k, d);
      cplx* p = P.data() + k * d * d;
      BlockMap pm = block(P, k, d);
      if (d < kPlainProductBelow) {
        // Below Eigen's product kernel's break-even (block_product.hpp):
        // P_rc = Σ_i f_i V_ri conj(V_ci) for r ≥ c, rows of V contiguous in i.
        const cplx* vp = v.data();
        for (std::size_t r = 0; r < d; ++r) {
          for (std::size_t c = 0; c <= r; ++c) {
            cplx sum = 0.0;
            for (std::size_t i = 0; i < d; ++i) sum += f[i] * vp[r * d + i] * std::conj(vp[c * d + i]);
            p[r * d + c] = sum;
          }
        }
      } else if (d <= kSmallBlock) {
        // Small blocks: the whole product V·diag(f)·Vᴴ, whose fixed cost is
        // lower than selecting bands; the triangle is mirrored below.
        for (std::size_t i = 0; i < d; ++i) fw[static_cast<Eigen::Index>(i)] = f[i];
        rw.noalias() = v * fw.asDiagonal();
        pm.noalias() = rw * v.adjoint();
      } else {
        // Sum over the occupied bands, or subtract the holes from 1:
        // whichever has fewer terms.
        std::size_t filled = 0;
        std::size_t empty = 0;
        for (std::size_t i = 0; i < d; ++i) {
          filled += f[i] == 1.0;
          empty += f[i] == 0.0;
        }
        const bool holes = filled > empty;
        Eigen::Index m = 0;
        for (std::size_t i = 0; i < d; ++i) {
          const double weight = holes ? 1.0 - f[i] : f[i];
          if (weight == 0.0) continue;
          w.col(m++) = std::sqrt(weight) * v.col(static_cast<Eigen::Index>(i));
        }
        if (holes) {
          pm.setIdentity();
        } else {
          pm.setZero();
        }
        pm.selfadjointView<Eigen::Lower>().rankUpdate(w.leftCols(m), holes ? -1.0 : 1.0);
      }
      for (std::size_t r = 0; r < d; ++r) {
        p[r * d + r] = p[r * d + r].real();
        for (std::size_t c = 0; c < r; ++c) p[c * d + r] = std::conj(p[r * d + c]);
      }
    }
  });
}

}  // namespace

void build_density(const BandData& bands, const GridShape& g, const FermiLevel& level, KMatrixField& P) {
  build(bands, g, [&level](std::size_t, double e) { return level.occupation(e); }, P);
}

void build_density(const BandData& bands, const GridShape& g, const std::vector<FermiLevel>& levels,
                   const std::vector<std::size_t>& column_level, KMatrixField& P) {
  build(bands, g, [&](std::size_t n, double e) { return levels[column_level[n]].occupation(e); }, P);
}

}  // namespace velmora

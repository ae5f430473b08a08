#include "bands/density.hpp"

#include "bands/chemical_potential.hpp"
#include "common/eigen_maps.hpp"
#include "common/parallel.hpp"

namespace velmora {

void build_density(const BandData& bands, const GridShape& g, double mu, double T, KMatrixField& P) {
  const std::size_t d = g.d;
  const auto n = static_cast<Eigen::Index>(d);
  parallel_blocks(g.kpoints(), [&](std::size_t begin, std::size_t end, std::size_t) {
    RowMajorMatrix w(n, n);
    Eigen::VectorXd f(n);
    for (std::size_t k = begin; k < end; ++k) {
      for (Eigen::Index i = 0; i < n; ++i) f[i] = fermi_occupation(bands.eigenvalues[k * d + i], mu, T);
      const ConstBlockMap v = const_block(bands.eigenvectors, k, d);
      w.noalias() = v * f.asDiagonal();
      block(P, k, d).noalias() = w * v.adjoint();
    }
  });
}

}  // namespace velmora

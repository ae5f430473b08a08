#include "scf/energy.hpp"

#include "common/parallel.hpp"

namespace velmora {

double compute_energy(const KMatrixField& P, const KMatrixField& F, const KMatrixField& sigma,
                      const std::vector<double>& weights, const GridShape& g) {
  const std::size_t d = g.d;
  return parallel_sum(g.kpoints(), [&](std::size_t begin, std::size_t end) {
    double partial = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t base = k * d * d;
      double t = 0.0;
      for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < d; ++b) {
          const std::size_t ab = base + a * d + b;
          const std::size_t ba = base + b * d + a;
          const cplx x = F[ba] - 0.5 * sigma[ba];
          t += (P[ab] * x).real();
        }
      }
      partial += weights[k] * t;
    }
    return partial;
  });
}

double compute_energy_with_reference(const KMatrixField& P, const KMatrixField& H, const KMatrixField& sigma,
                                     const KMatrixField& p_ref, const KMatrixField& sigma_ref,
                                     const std::vector<double>& weights, const GridShape& g) {
  const std::size_t d = g.d;
  return parallel_sum(g.kpoints(), [&](std::size_t begin, std::size_t end) {
    double partial = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t base = k * d * d;
      double t = 0.0;
      for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < d; ++b) {
          const std::size_t ab = base + a * d + b;
          const std::size_t ba = base + b * d + a;
          t += (P[ab] * H[ba]).real() + 0.5 * ((P[ab] - p_ref[ab]) * (sigma[ba] - sigma_ref[ba])).real();
        }
      }
      partial += weights[k] * t;
    }
    return partial;
  });
}

}  // namespace velmora

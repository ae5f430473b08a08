#include "scf/energy.hpp"

#include "common/parallel.hpp"

namespace velmora {
namespace {

// Σ_k w_k Σ_ab term(ab, ba), the entries of a k-point in memory order (a
// outer, b inner), ba the transposed position: tr(A B) = Σ_ab A_ab B_ba.
// Parallel over k-points with a fixed-order sum.
template <class Term>
double weighted_trace_sum(const std::vector<double>& weights, const GridShape& g, Term&& term) {
  const std::size_t d = g.d;
  return parallel_sum(g.kpoints(), per_block(d), [&](std::size_t begin, std::size_t end) {
    double partial = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t base = k * d * d;
      double t = 0.0;
      for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < d; ++b) t += term(base + a * d + b, base + b * d + a);
      }
      partial += weights[k] * t;
    }
    return partial;
  });
}

}  // namespace

double compute_energy(const KMatrixField& P, const KMatrixField& F, const KMatrixField& sigma,
                      const std::vector<double>& weights, const GridShape& g) {
  return weighted_trace_sum(weights, g, [&](std::size_t ab, std::size_t ba) {
    return (P[ab] * (F[ba] - 0.5 * sigma[ba])).real();
  });
}

double compute_energy_with_reference(const KMatrixField& P, const KMatrixField& H, const KMatrixField& sigma,
                                     const KMatrixField& p_ref, const KMatrixField& sigma_ref,
                                     const std::vector<double>& weights, const GridShape& g) {
  return weighted_trace_sum(weights, g, [&](std::size_t ab, std::size_t ba) {
    return (P[ab] * H[ba]).real() + 0.5 * ((P[ab] - p_ref[ab]) * (sigma[ba] - sigma_ref[ba])).real();
  });
}

}  // namespace velmora

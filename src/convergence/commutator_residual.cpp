/*
 * Reduces two matrix fields to one number, the largest entry modulus of their commutator or of
 * their difference. Both public functions give index ranges to parallel_max and scan each range
 * with max_modulus. The commutator first writes its range's k-point blocks of R, then scans only
 * those.
 */
#include "convergence/commutator_residual.hpp"

#include <cmath>
#include <limits>

#include "common/block_product.hpp"
#include "common/parallel.hpp"

namespace velmora {
namespace {

// Largest modulus in [begin, end) of diff(m). Compares squared moduli, which
// is monotone in the modulus and needs no square root per entry; only when a
// square overflows is the block redone with the overflow-safe modulus.
template <class Diff>
double max_modulus(std::size_t begin, std::size_t end, Diff&& diff) {
  double best = 0.0;
  bool nan = false;
  for (std::size_t m = begin; m < end; ++m) {
    const double n = std::norm(diff(m));
    // Comparisons with NaN are false, so the maximum alone would skip such an entry.
    nan |= std::isnan(n);
    best = n > best ? n : best;
  }
  if (nan) return std::numeric_limits<double>::quiet_NaN();
  // Infinity here may come from a finite entry: modulus 1e200 squares to 1e400, beyond double
  // range.
  if (!std::isinf(best)) return std::sqrt(best);
  double safe = 0.0;
  for (std::size_t m = begin; m < end; ++m) {
    const double a = std::abs(diff(m));
    safe = a > safe ? a : safe;
  }
  return safe;
}

}  // namespace

double commutator_residual(const KMatrixField& F, const KMatrixField& P, const GridShape& g, KMatrixField& R,
                           Operands operands) {
  const std::size_t d = g.d;
  const bool hermitian = operands == Operands::Hermitian;
  return parallel_max(g.kpoints(), per_block_product(d), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const cplx* f = F.data() + k * d * d;
      const cplx* p = P.data() + k * d * d;
      cplx* x = R.data() + k * d * d;
      block_product(f, p, x, d);
      if (!hermitian) {
        block_product(p, f, x, d, true);
        continue;
      }
      for (std::size_t a = 0; a < d; ++a) {
        // Each pair is visited once because both entries are overwritten. On the diagonal, 3+2i
        // becomes 4i, and the second write stores 4i again.
        for (std::size_t b = 0; b <= a; ++b) {
          const cplx v = x[a * d + b] - std::conj(x[b * d + a]);
          x[a * d + b] = v;
          x[b * d + a] = -std::conj(v);
        }
      }
    }
    const cplx* c = R.data();
    return max_modulus(begin * d * d, end * d * d, [c](std::size_t m) { return c[m]; });
  });
}

// The range comes from a alone, so b needs at least as many entries.
double max_abs_difference(const KMatrixField& a, const KMatrixField& b) {
  return parallel_max(a.size(), per_entry(), [&](std::size_t begin, std::size_t end) {
    return max_modulus(begin, end, [&](std::size_t m) { return a[m] - b[m]; });
  });
}

}  // namespace velmora

#include "bands/chemical_potential.hpp"

#include <cmath>
#include <limits>

#include "common/parallel.hpp"

namespace velmora {

double fermi_occupation(double energy, double mu, double T) {
  const double t_abs = std::fabs(T);
  const double t_eff = t_abs > 1e-12 ? t_abs : 1e-12;
  const double x = (energy - mu) / t_eff;
  if (x >= 40.0) return 0.0;
  if (x <= -40.0) return 1.0;
  return 1.0 / (std::exp(x) + 1.0);
}

double electron_count(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                      const GridShape& g, double mu, double T) {
  const std::size_t nk2 = g.nk2;
  const std::size_t d = g.d;
  return parallel_sum(g.nk1, [&](std::size_t row_begin, std::size_t row_end) {
    double partial = 0.0;
    for (std::size_t k = row_begin * nk2; k < row_end * nk2; ++k) {
      double bands = 0.0;
      for (std::size_t n = 0; n < d; ++n) bands += fermi_occupation(eigenvalues[k * d + n], mu, T);
      partial += weights[k] * bands;
    }
    return partial;
  });
}

double find_mu(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
               const GridShape& g, double T, double target) {
  // No levels at all (d = 0): every μ holds zero electrons; none is singled out.
  if (eigenvalues.empty()) return std::numeric_limits<double>::quiet_NaN();
  // A target that is not a finite number places no μ. For NaN the bracket never
  // closes (every comparison with NaN is false), and for ±inf both ends are
  // infinitely far off, so the search would hand back an end of a 3^60-fold
  // widened bracket — for either sign the upper one, filling every band: a
  // finite-looking state that the loop then reports as converged. NaN instead
  // makes the occupations, the density and the residual NaN, so the call can
  // only end unconverged, with a NaN μ, or in an eigen-decomposition failure.
  if (!std::isfinite(target)) return std::numeric_limits<double>::quiet_NaN();
  double e_min = std::numeric_limits<double>::infinity();
  double e_max = -std::numeric_limits<double>::infinity();
  for (double e : eigenvalues) {
    if (std::isnan(e)) continue;
    if (e < e_min) e_min = e;
    if (e > e_max) e_max = e;
  }
  const double width = T > 1e-6 ? 10.0 * T : 10.0 * 1e-6;
  const auto g_of = [&](double mu) { return electron_count(eigenvalues, weights, g, mu, T) - target; };

  double lo = e_min - width;
  double hi = e_max + width;
  double g_lo = g_of(lo);
  double g_hi = g_of(hi);
  // The count is non-decreasing in μ for non-negative weights; widen the
  // bracket about its centre until it straddles the target.
  for (int expansions = 0; !(g_lo <= 0.0 && g_hi >= 0.0); ++expansions) {
    if (expansions == 60) return std::fabs(g_lo) < std::fabs(g_hi) ? lo : hi;
    const double w = hi - lo;
    lo -= w;
    hi += w;
    g_lo = g_of(lo);
    g_hi = g_of(hi);
  }
  for (int evaluation = 0; evaluation < 200; ++evaluation) {
    const double mid = (lo + hi) * 0.5;
    const double g_mid = g_of(mid);
    if (std::fabs(g_mid) < 1e-10) return mid;
    if (hi - lo < 1e-10) return mid;
    // A midpoint above the target bounds the root from above; anything else
    // (including an exact zero at lo, where the count may still be a plateau)
    // moves the lower end, so the bracket never collapses onto a wrong end.
    if (g_mid > 0.0) {
      hi = mid;
    } else {
      lo = mid;
      g_lo = g_mid;
    }
  }
  return 0.5 * (lo + hi);
}

}  // namespace velmora

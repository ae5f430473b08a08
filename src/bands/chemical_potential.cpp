#include "bands/chemical_potential.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "common/parallel.hpp"

namespace velmora {

namespace {

// Below this many levels a count over the whole spectrum (not a window)
// costs less than waking a thread team.
constexpr std::size_t kSerialLevels = 1 << 15;

// One level's Fermi function: an exponential and a division.
constexpr Cost kPerLevel{10.0};

double effective_temperature(double T) {
  const double t_abs = std::fabs(T);
  return t_abs > kTemperatureFloor ? t_abs : kTemperatureFloor;
}

struct Spectrum {
  double e_min = std::numeric_limits<double>::infinity();
  double e_max = -std::numeric_limits<double>::infinity();
};

Spectrum spectrum_range(const std::vector<double>& eigenvalues) {
  Spectrum s;
  for (double e : eigenvalues) {
    if (std::isnan(e)) continue;
    if (e < s.e_min) s.e_min = e;
    if (e > s.e_max) s.e_max = e;
  }
  return s;
}

// Bracket [lo, hi] with g(lo) ≤ 0 ≤ g(hi), widened about its centre from
// [ε_min − w, ε_max + w]; on failure after 60 expansions `done` holds the end
// whose count is closer.
struct Bracket {
  double lo = 0.0;
  double hi = 0.0;
  double g_lo = 0.0;
  bool valid = false;
  double fallback = 0.0;
};

template <class G>
Bracket bracket_target(const Spectrum& s, double T, G&& g_of) {
  const double width = T > kBracketMinT ? kBracketMargin * T : kBracketMargin * kBracketMinT;
  Bracket b;
  b.lo = s.e_min - width;
  b.hi = s.e_max + width;
  b.g_lo = g_of(b.lo);
  double g_hi = g_of(b.hi);
  // The count is non-decreasing in μ for non-negative weights; widen the
  // bracket about its centre until it straddles the target.
  for (int expansions = 0; !(b.g_lo <= 0.0 && g_hi >= 0.0); ++expansions) {
    if (expansions == kMaxExpansions) {
      b.fallback = std::fabs(b.g_lo) < std::fabs(g_hi) ? b.lo : b.hi;
      return b;
    }
    const double w = b.hi - b.lo;
    b.lo -= w;
    b.hi += w;
    b.g_lo = g_of(b.lo);
    g_hi = g_of(b.hi);
  }
  b.valid = true;
  return b;
}

// Electron count for trial μ inside a narrow bracket [lo, hi]: the levels that
// are fully occupied (or empty) for every μ in it are summed once; the rest
// keep a = e^{(ε−c)/T} about the bracket's centre c, so that a trial costs one
// exponential in all.
class WindowCount {
 public:
  WindowCount(const std::vector<double>& eigenvalues, const std::vector<double>& weights, std::size_t d,
              double lo, double hi, double t_eff)
      : centre_(0.5 * (lo + hi)), t_eff_(t_eff) {
    const std::size_t nk = weights.size();
    for (std::size_t k = 0; k < nk; ++k) {
      const double w = weights[k];
      // Band sum first, then the weight, as electron_count forms it: the
      // rounding of the count stays within count_rounding.
      std::size_t filled = 0;
      for (std::size_t n = 0; n < d; ++n) {
        const double e = eigenvalues[k * d + n];
        // fermi_occupation's cut-offs, tested at the bracket ends: x is
        // monotone in μ also in floating point.
        if ((e - hi) / t_eff >= kOccupationCutoff) continue;
        if ((e - lo) / t_eff <= -kOccupationCutoff) {
          ++filled;
          continue;
        }
        a_.push_back(std::exp((e - centre_) / t_eff));
        w_.push_back(w);
      }
      filled_ += w * static_cast<double>(filled);
    }
  }

  double operator()(double mu) const {
    const double s = std::exp((centre_ - mu) / t_eff_);
    const std::size_t n = a_.size();
    const auto partial = [&](std::size_t begin, std::size_t end) {
      double sum = 0.0;
      for (std::size_t i = begin; i < end; ++i) sum += w_[i] / (a_[i] * s + 1.0);
      return sum;
    };
    // Sized by its work: a window of a few thousand levels stays on this thread.
    return filled_ + parallel_sum(n, kPerLevel, partial);
  }

  // The count at μ and its slope dN/dμ = Σ w f (1 − f) / T, in one pass;
  // on the team, like the count, for spectra too large for one thread.
  struct Slope {
    double count;
    double slope;
  };
  Slope with_slope(double mu) const {
    const double s = std::exp((centre_ - mu) / t_eff_);
    const std::size_t n = a_.size();
    double sums[2];
    parallel_sums(n, kPerLevel, 2, sums, [&](std::size_t begin, std::size_t end, double* partial) {
      // In registers: the partial may alias the levels for all the compiler knows.
      double c = 0.0;
      double dc = 0.0;
      for (std::size_t i = begin; i < end; ++i) {
        const double f = 1.0 / (a_[i] * s + 1.0);
        c += w_[i] * f;
        dc += w_[i] * (f - f * f);
      }
      partial[0] = c;
      partial[1] = dc;
    });
    return {filled_ + sums[0], sums[1] / t_eff_};
  }

 private:
  double centre_;
  double t_eff_;
  double filled_ = 0.0;
  std::vector<double> a_;
  std::vector<double> w_;
};

// Electron count minus the target at μ; a search makes dozens of counts, so
// small spectra are counted on the calling thread.
double count_minus(const std::vector<double>& eigenvalues, const std::vector<double>& weights, const GridShape& g,
                   double mu, double T, double target) {
  if (eigenvalues.size() >= kSerialLevels) return electron_count(eigenvalues, weights, g, mu, T) - target;
  double n = 0.0;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    double bands = 0.0;
    for (std::size_t i = 0; i < g.d; ++i) bands += fermi_occupation(eigenvalues[k * g.d + i], mu, T);
    n += weights[k] * bands;
  }
  return n - target;
}

// Per-level entropy s(x) = −[f ln f + (1 − f) ln(1 − f)] of f = 1/(e^x + 1),
// written with |x| so that neither term loses precision or overflows.
double level_entropy(double x) {
  const double a = std::fabs(x);
  const double e = std::exp(-a);
  return a * e / (1.0 + e) + std::log1p(e);
}

// −[f ln f + (1 − f) ln(1 − f)] of an occupation given directly.
double pinned_entropy(double f) {
  if (!(f > 0.0 && f < 1.0)) return 0.0;
  return -(f * std::log(f) + (1.0 - f) * std::log1p(-f));
}

}  // namespace

double fermi_occupation(double energy, double mu, double T) {
  const double t_eff = effective_temperature(T);
  const double x = (energy - mu) / t_eff;
  if (x >= kOccupationCutoff) return 0.0;
  if (x <= -kOccupationCutoff) return 1.0;
  return 1.0 / (std::exp(x) + 1.0);
}

double electron_count(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                      const GridShape& g, double mu, double T) {
  const std::size_t nk2 = g.nk2;
  const std::size_t d = g.d;
  return parallel_sum(g.nk1, Cost{kPerLevel.ns_per_item * static_cast<double>(nk2 * d)}, [&](std::size_t row_begin, std::size_t row_end) {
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
  const auto g_of = [&](double mu) { return count_minus(eigenvalues, weights, g, mu, T, target); };
  const Bracket b = bracket_target(spectrum_range(eigenvalues), T, g_of);
  if (!b.valid) return b.fallback;
  double lo = b.lo;
  double hi = b.hi;
  // Once the bracket is narrow, the partly occupied levels keep their
  // exponentials and a trial costs one exponential in all; counts change by
  // rounding only, the bisection's decisions not at all.
  const double t_eff = effective_temperature(T);
  std::optional<WindowCount> window;
  for (int evaluation = 0; evaluation < kMaxBisections; ++evaluation) {
    const double mid = (lo + hi) * 0.5;
    if (!window && hi - lo <= 64.0 * t_eff) window.emplace(eigenvalues, weights, g.d, lo, hi, t_eff);
    const double g_mid = window ? (*window)(mid) - target : g_of(mid);
    if (std::fabs(g_mid) < kCountTolerance) return mid;
    if (hi - lo < kCountTolerance) return mid;
    // A midpoint above the target bounds the root from above; anything else
    // (including an exact zero at lo, where the count may still be a plateau)
    // moves the lower end, so the bracket never collapses onto a wrong end.
    if (g_mid > 0.0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return 0.5 * (lo + hi);
}

double count_rounding(const GridShape& g, double count) {
  return 2.0 * static_cast<double>(g.nk1 * g.nk2 + g.d + kCountRoundingUlps) *
         std::numeric_limits<double>::epsilon() * std::fabs(count);
}

namespace {

// find_mu_exact's search. `collapsed` when it ended because no double lies
// strictly inside the bracket rather than on a count within rounding;
// `excess` is N(μ) − target at the μ returned.
struct ExactSearch {
  double mu = std::numeric_limits<double>::quiet_NaN();
  bool collapsed = false;
  double excess = std::numeric_limits<double>::quiet_NaN();
};

ExactSearch exact_search(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                         const GridShape& g, double T, double target) {
  if (eigenvalues.empty() || !std::isfinite(target)) return {};
  const double t_eff = effective_temperature(T);
  const auto g_full = [&](double mu) { return count_minus(eigenvalues, weights, g, mu, T, target); };
  const Bracket b = bracket_target(spectrum_range(eigenvalues), T, g_full);
  if (!b.valid) return {b.fallback, false, g_full(b.fallback)};
  double lo = b.lo;
  double hi = b.hi;
  // A count within the rounding of its own sum is the target: in a gap at
  // low T the count of the filled bands may miss the target by that much for
  // every μ, and near a flat count (a Dirac point, a large grid) it may miss
  // it by that much over a range of μ; μ must then stop, not walk to a band
  // edge or down to adjacent doubles. Off a plateau this moves μ by
  // rounding/N'(μ), which moves no occupation beyond rounding.
  const double exact = count_rounding(g, target);
  // When the bracket has closed onto adjacent doubles the count cannot come
  // nearer: μ is the end whose count is nearer the target (the count is
  // then held to N'(μ)·ulp(μ), levels far from the zero of energy or a
  // temperature far below their spacing of doubles).
  const auto closed = [&](double lo_end, double hi_end) {
    const double g_lo = g_full(lo_end);
    const double g_hi = g_full(hi_end);
    return std::fabs(g_lo) <= std::fabs(g_hi) ? ExactSearch{lo_end, true, g_lo} : ExactSearch{hi_end, true, g_hi};
  };
  // Wide bracket: every level counted directly, until the cached form's
  // exponents (at most 40 + 32 in units of T) are safe.
  while (hi - lo > 64.0 * t_eff) {
    const double mid = 0.5 * (lo + hi);
    if (!(lo < mid && mid < hi)) return closed(lo, hi);
    const double g_mid = g_full(mid);
    if (std::fabs(g_mid) <= exact) return {mid, false, g_mid};
    if (g_mid > 0.0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  const WindowCount count(eigenvalues, weights, g.d, lo, hi, t_eff);
  // Narrow bracket: Newton steps on the count, which is smooth and increasing
  // here, kept inside the bracket; a step that would leave it, or would not
  // be half the one before, takes the midpoint instead, so the search never
  // does worse than bisection. From 64 T to full precision bisection takes
  // some fifty counts, Newton five to ten. An accepted μ gets one more Newton
  // correction from the slope in hand when that is far below T: the root to
  // rounding, so that μ follows the levels continuously (a rigid shift of
  // the levels shifts μ by as much), wherever in the acceptance window the
  // steps happened to land.
  double x = 0.5 * (lo + hi);
  double step = hi - lo;
  double previous_step = step;
  for (;;) {
    if (!(lo < x && x < hi)) return closed(lo, hi);
    const WindowCount::Slope at = count.with_slope(x);
    const double g_x = at.count - target;
    const double newton = x - g_x / at.slope;
    if (std::fabs(g_x) <= exact) {
      const bool polish = std::fabs(newton - x) <= 1e-3 * t_eff && lo < newton && newton < hi;
      return {polish ? newton : x, false, g_x};
    }
    // NaN counts move the lower end, so the search still ends.
    if (g_x > 0.0) {
      hi = x;
    } else {
      lo = x;
    }
    const double mid = 0.5 * (lo + hi);
    if (!(lo < mid && mid < hi)) return closed(lo, hi);
    previous_step = step;
    if (lo < newton && newton < hi && 2.0 * std::fabs(newton - x) < std::fabs(previous_step)) {
      step = newton - x;
      x = newton;
    } else {
      step = mid - x;
      x = mid;
    }
  }
}

double largest_level(const std::vector<double>& eigenvalues) {
  double largest = 0.0;
  for (double e : eigenvalues) largest = std::max(largest, std::fabs(e));
  return largest;
}

// The zero-temperature limit of a degenerate level at μ: with T at its
// floor, no double μ may put the target count on a level that rounding
// alone splits, and the T → 0 limit fills it fractionally and equally.
// Applies only when every level that the Fermi function leaves partly
// occupied lies within the rounding of one value; anything else is a
// spectrum whose Fermi function is well defined at the μ found.
void pin_degenerate_level(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                          const GridShape& g, double target, FermiLevel& level) {
  const double mu = level.mu;
  const double t_eff = effective_temperature(level.T);
  const double split = kDegenerateUlps * std::numeric_limits<double>::epsilon() * largest_level(eigenvalues);
  const double window = std::max(kOccupationCutoff * t_eff, split);
  double full = 0.0;
  double partial = 0.0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < weights.size(); ++k) {
    for (std::size_t n = 0; n < g.d; ++n) {
      const double e = eigenvalues[k * g.d + n];
      if (std::fabs(e - mu) < window) {
        partial += weights[k];
        low = std::min(low, e);
        high = std::max(high, e);
      } else if (e < mu) {
        full += weights[k];
      }
    }
  }
  if (!(partial > 0.0) || high - low > split) return;
  level.window = window;
  level.pinned = std::clamp((target - full) / partial, 0.0, 1.0);
  level.excess = full + partial * level.pinned - target;
}

}  // namespace

double find_mu_exact(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                     const GridShape& g, double T, double target) {
  return exact_search(eigenvalues, weights, g, T, target).mu;
}

double FermiLevel::occupation(double energy) const {
  if (std::isnan(pinned)) return fermi_occupation(energy, mu, T);
  return std::fabs(energy - mu) < window ? pinned : fermi_occupation(energy, mu, T);
}

FermiLevel place_fermi_level(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                             const GridShape& g, double T, double target) {
  const ExactSearch search = exact_search(eigenvalues, weights, g, T, target);
  FermiLevel level{search.mu, T};
  level.excess = search.excess;
  if (!std::isfinite(level.mu)) return level;
  const double mu = level.mu;
  const double exact = count_rounding(g, target);
  const double t_eff = effective_temperature(T);
  if (search.collapsed && !(std::fabs(search.excess) <= exact)) {
    if (t_eff <= kTemperatureFloor) pin_degenerate_level(eigenvalues, weights, g, target, level);
    return level;
  }
  // The gap about μ. For an insulator at this T the count is flat across the
  // gap up to the rounding of its own sum, and the search may have stopped
  // anywhere in it (with many levels, where a thermal tail of ~1e-11 happens
  // to cancel that rounding, near a band edge). When the count at the middle
  // of the gap is the target to within that rounding, μ is the middle, where
  // an insulator's Fermi level belongs. A level within T of μ is partly
  // occupied beyond doubt (a metal): μ stays the count's root, and no count
  // is spent.
  double below = -std::numeric_limits<double>::infinity();
  double above = std::numeric_limits<double>::infinity();
  for (double e : eigenvalues) {
    if (e < mu) {
      below = std::max(below, e);
    } else if (e > mu) {
      above = std::min(above, e);
    } else {
      return level;  // a level at μ itself, half filled (or NaN)
    }
  }
  if (!std::isfinite(below) || !std::isfinite(above)) return level;
  if ((below - mu) / t_eff > -1.0 || (above - mu) / t_eff < 1.0) return level;
  const double middle = below + 0.5 * (above - below);
  const double at_middle = count_minus(eigenvalues, weights, g, middle, T, target);
  if (std::fabs(at_middle) <= exact) {
    level.mu = middle;
    level.excess = at_middle;
  }
  return level;
}

OccupationSums occupation_sums(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                               const GridShape& g, const FermiLevel& level) {
  const double T = level.T;
  const double mu = level.mu;
  const bool pinned = !std::isnan(level.pinned);
  const double t_eff = effective_temperature(T);
  const std::size_t d = g.d;
  // Entropy and density of states in fixed order; the maximum is exact in any.
  double sums[2];
  std::atomic<double> max_response{0.0};
  parallel_sums(g.kpoints(), Cost{3.0 * kPerLevel.ns_per_item * static_cast<double>(g.d)}, 2, sums, [&](std::size_t begin, std::size_t end, double* partial) {
    double s_sum = 0.0;
    double n_sum = 0.0;
    double r_max = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      double s_k = 0.0;
      double n_k = 0.0;
      for (std::size_t n = 0; n < d; ++n) {
        const double x = (eigenvalues[k * d + n] - mu) / t_eff;
        const bool at_mu = pinned && std::fabs(eigenvalues[k * d + n] - mu) < level.window;
        // Levels fermi_occupation fills or empties exactly carry nothing.
        if (!at_mu && !(std::fabs(x) < kOccupationCutoff)) continue;
        const double f = at_mu ? level.pinned : 1.0 / (std::exp(x) + 1.0);
        const double r = f * (1.0 - f) / t_eff;
        s_k += at_mu ? pinned_entropy(f) : level_entropy(x);
        n_k += r;
        r_max = std::max(r_max, r);
      }
      s_sum += weights[k] * s_k;
      n_sum += weights[k] * n_k;
    }
    partial[0] = s_sum;
    partial[1] = n_sum;
    atomic_max_nan(max_response, r_max);
  });
  return {sums[0], sums[1], max_response.load()};
}

double mu_resolution(const OccupationSums& sums) {
  // No partly occupied level, or none that carries weight: μ moves nothing
  // that the count would notice, and no allowance is made.
  if (!(sums.max_response > 0.0) || !(sums.dos > 0.0)) return 0.0;
  const double delta_mu = kCountTolerance / std::min(sums.dos, 1.0);
  return 2.0 * delta_mu * sums.max_response;
}

}  // namespace velmora

#pragma once
// Fermi–Dirac occupations at fixed electron count.
//
// There is no spin factor: each band at each k-point holds at most one
// electron times the k-point's weight, and the weights are used as given (all
// 1/(nk1·nk2) makes the target a count per k-point, all 1 a count over the
// grid). T is in the units of the eigenvalues.

#include <cstddef>
#include <limits>
#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

// The occupation rule's and the searches' constants (the NumPy reference
// reads them from the extension).
inline constexpr double kTemperatureFloor = 1e-12;  // |T| at or below this (and NaN) acts as this
inline constexpr double kOccupationCutoff = 40.0;   // |ε − μ|/T at or beyond this: exactly 0 or 1
inline constexpr double kBracketMinT = 1e-6;        // below this T the bracket margin is fixed
inline constexpr double kBracketMargin = 10.0;      // margin = this × max(T, kBracketMinT)
inline constexpr int kMaxExpansions = 60;           // triplings of the bracket
inline constexpr int kMaxBisections = 200;          // find_mu's count evaluations
inline constexpr double kCountTolerance = 1e-10;    // find_mu: count and bracket tolerance
inline constexpr std::size_t kCountRoundingUlps = 8;  // a count's own ulps (each f to a few) in count_rounding

// 1/(exp((ε−μ)/T_eff)+1) with T_eff = |T| (at least 1e-12, also for a NaN T),
// exactly 0 for x ≥ 40 and exactly 1 for x ≤ −40.
double fermi_occupation(double energy, double mu, double T);

// N(μ) = Σ_k w_k Σ_n f(ε_kn). Parallel over rows i1, summed in a fixed order
// (common/parallel.hpp): the same bits for every thread count.
double electron_count(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                      const GridShape& g, double mu, double T);

// μ with N(μ) = target by bracket expansion (at most 60 triplings about the
// centre of [ε_min − w, ε_max + w], w = 10·T for T > 1e-6 else 1e-5) and
// bisection (at most 200 evaluations, stopping at |N − target| < 1e-10 or a
// bracket narrower than 1e-10). An unreachable target returns the bracket end
// whose count is closer; an empty spectrum or a target that is not finite
// gives NaN. Never throws. Counts are those of electron_count up to rounding:
// small spectra are summed on the calling thread, and once the bracket is
// narrower than 64·T each trial costs one exponential (as in find_mu_exact).
double find_mu(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
               const GridShape& g, double T, double target);

// The rounding of a count Σ_k w_k Σ_n f_kn of d levels per k-point: d terms
// per k-point, then nk weighted sums, each occupation to a few ulps, so at
// most (nk + d + 8) ulps of the count; twice that. A count within this of
// the target is the target to its own precision.
double count_rounding(const GridShape& g, double count);

// μ to full double precision: the same bracket, then bisection (Newton in a
// narrow bracket) until the count is the target to count_rounding, or until
// the bracket has closed onto adjacent doubles, which returns the end whose
// count is nearer. The density is then a continuous function of the levels,
// which a fixed-point iteration needs to converge below the 1e-10 count
// tolerance of find_mu. Once the bracket is narrower than 64·T, levels more
// than 40·T outside it are fixed at 0 or 1 and each remaining level is
// counted as 1/(a·s + 1) with a = e^{(ε−c)/T} formed once per search and
// s = e^{(c−μ)/T} once per trial: no exponential per level per trial.
// Returns NaN for an empty spectrum or a target that is not finite; never
// throws except std::bad_alloc.
double find_mu_exact(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                     const GridShape& g, double T, double target);

// The occupations of one spectrum: Fermi–Dirac about μ, except for the
// zero-temperature limit of a degenerate level at μ. With |T| at its 1e-12
// floor, no double μ may put the target count on a level that rounding alone
// splits (a level at −2 or at −2000 degenerate but for rounding): then, and
// only when every level that fermi_occupation would leave partly occupied
// (|ε − μ| < 40·T_eff) lies within the rounding of one value
// (kDegenerateUlps of the largest |ε|), those levels take the same
// occupation `pinned`, chosen so that the count is the target: the T → 0
// limit fills a degenerate level at μ fractionally and equally. NaN when not
// pinned. At any T above the floor the occupations are the Fermi function
// at μ.
struct FermiLevel {
  double mu = 0.0;
  double T = 0.0;
  double pinned = std::numeric_limits<double>::quiet_NaN();
  // Levels with |ε − μ| < window take `pinned`: at least the 40·T_eff in
  // which fermi_occupation is fractional, widened to kDegenerateUlps of the
  // largest |ε| (the rounding that splits a degenerate level).
  double window = 0.0;
  // N(μ) − target of these occupations, as the search measured it (NaN when
  // no μ was placed). Within count_rounding except where the levels leave
  // no double μ closer (see place_fermi_level).
  double excess = std::numeric_limits<double>::quiet_NaN();
  double occupation(double energy) const;
};
inline constexpr double kDegenerateUlps = 256.0;

// μ for velmora.solve: find_mu_exact, then
//  - when the bracket has closed onto adjacent doubles with the count still
//    off by more than count_rounding and |T| is at its floor, a level at μ
//    degenerate to rounding is pinned (FermiLevel::pinned); at any higher T
//    the Fermi function at the nearer end stands, its count off by at most
//    N'(μ)·ulp(μ) (`excess` says by how much);
//  - when no level lies within T_eff of μ and the count at the middle of the
//    gap between the highest level below μ and the lowest level above it is
//    the target to count_rounding (an insulator at this T), μ is placed at
//    that middle, where the Fermi level of an insulator belongs, rather than
//    wherever the search stopped.
// NaN μ for an empty spectrum or a target that is not finite.
FermiLevel place_fermi_level(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                             const GridShape& g, double T, double target);

// Weighted sums over the occupations f = fermi_occupation(ε, μ, T):
//   entropy  S = −Σ_k w_k Σ_n [f ln f + (1 − f) ln(1 − f)]  (0 for f ∈ {0, 1}),
//   dos      N'(μ) = Σ_k w_k Σ_n f(1 − f)/T_eff,
//   max_response = max_{k,n} f(1 − f)/T_eff (the largest dP/dμ of one level).
// Evaluated in the form s(x) = |x|·f(|x|) + log1p(e^{−|x|}), stable for every x.
struct OccupationSums {
  double entropy = 0.0;
  double dos = 0.0;
  double max_response = 0.0;
};
OccupationSums occupation_sums(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                               const GridShape& g, const FermiLevel& level);
inline OccupationSums occupation_sums(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                                      const GridShape& g, double mu, double T) {
  return occupation_sums(eigenvalues, weights, g, FermiLevel{mu, T});
}

// Largest change of a density entry that find_mu's stopping tests (count
// within 1e-10, bracket narrower than 1e-10) can cause between two searches
// on the same levels: 2·δμ·max_response with δμ = 1e-10/min(N'(μ), 1);
// 0 when no level is partly occupied.
double mu_resolution(const OccupationSums& sums);

}  // namespace velmora

#pragma once
// Fermi–Dirac occupations at fixed electron count.
//
// There is no spin factor: each band at each k-point holds at most one
// electron times the k-point's weight, and the weights are used as given (all
// 1/(nk1·nk2) makes the target a count per k-point, all 1 a count over the
// grid). T is in the units of the eigenvalues.

#include <cstddef>
#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

// 1/(exp((ε−μ)/T_eff)+1) with T_eff = |T| (at least 1e-12, also for a NaN T),
// exactly 0 for x ≥ 40 and exactly 1 for x ≤ −40.
double fermi_occupation(double energy, double mu, double T);

// N(μ) = Σ_k w_k Σ_n f(ε_kn). Parallel over rows i1 (static schedule); the
// partial sums merge by CAS, so the last bits may vary with the thread count.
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

// μ to full double precision: the same bracket, then bisection until the
// midpoint is no longer strictly inside the bracket or the count equals the
// target to rounding (8 ulps of |target| + 1). The density is then a continuous function of the levels,
// which a fixed-point iteration needs to converge below the 1e-10 count
// tolerance of find_mu. Once the bracket is narrower than 64·T, levels more
// than 40·T outside it are fixed at 0 or 1 and each remaining level is
// counted as 1/(a·s + 1) with a = e^{(ε−c)/T} formed once per search and
// s = e^{(c−μ)/T} once per trial: no exponential per level per trial.
// Returns NaN for an empty spectrum or a target that is not finite; never
// throws except std::bad_alloc.
double find_mu_exact(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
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
                               const GridShape& g, double mu, double T);

// Largest change of a density entry that find_mu's stopping tests (count
// within 1e-10, bracket narrower than 1e-10) can cause between two searches
// on the same levels: 2·δμ·max_response with δμ = 1e-10/min(N'(μ), 1);
// 0 when no level is partly occupied.
double mu_resolution(const OccupationSums& sums);

}  // namespace velmora

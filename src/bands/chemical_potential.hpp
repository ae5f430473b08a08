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
// gives NaN. Never throws.
double find_mu(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
               const GridShape& g, double T, double target);

}  // namespace velmora

#pragma once
// The self-consistent-field iteration and its final pass.
//
// Each iteration applies the Hartree–Fock map once to the current density P:
// F = H + Σ[P] → bands → μ at the target count → P_out = f(F); then evaluates
// P_out: F_out = H + Σ[P_out], its energy, and the commutator residual
// r = max |[F_out, P_out]|. The loop stops when comm_tol > r and comm_tol >
// max |P_out − P| — the second test because a density and Fock matrix that
// are both diagonal in the orbital basis (collinear spin, for one) commute
// whether or not they are self-consistent. Otherwise the next density comes
// from `next`. After the loop a final pass builds the Fock field of the final
// density and places μ on its eigenvalues.
//
// Runs without touching Python; call outside parallel regions. `density` holds
// p0 on entry and the final density on return. Throws std::runtime_error for
// eigen-decomposition failures and std::bad_alloc when out of memory.

#include <cstdint>

#include "common/k_matrix_field.hpp"
#include "scf/next_density.hpp"
#include "scf/scf_workspace.hpp"

namespace velmora {

struct ScfControls {
  std::uint64_t max_iter = 0;
  double comm_tol = 0.0;
};

struct ScfOutcome {
  KMatrixField fock;        // H + Σ[final density]
  double energy = 0.0;      // energy of the last iteration's P_out; 0 when none ran
  double mu = 0.0;          // chemical potential on the eigenvalues of `fock`
  std::uint64_t iterations = 0;  // zero-based index of the last iteration run
};

ScfOutcome run_scf(ScfWorkspace& ws, KMatrixField& density, NextDensity& next, const ScfControls& controls);

}  // namespace velmora

#pragma once
// The setups of the two Python entry points over the one calculation.
//
// tuple_function_setup — hartreefock_iteration_zentho: shape errors with its
//   fixed messages and no value checks; stop when max |[F, P]| < comm_tol
//   (with the density test of CommutatorStop); μ to a count within 1e-10;
//   energy DIIS far from convergence and the preconditioned quasi-Newton
//   step of length mixing_alpha near it (DiisQuasiNewtonMixer); an
//   unconverged run returns the accelerator's next density.
// solve_setup — velmora.solve: shape errors that name the shapes, then the
//   values that would give nonsense refused (check_solve_inputs); stop when
//   max |P_out − P_in| < tol at a finite energy; μ to full precision
//   (ExactMuSearch); the free energy of every output; Anderson mixing with a
//   free-energy line search, or damped plain mixing; always returns the last
//   P_out, with its commutator.

#include <cstddef>
#include <cstdint>

#include "scf/scf_problem.hpp"

namespace velmora {

ScfSetup tuple_function_setup(std::uint64_t max_iter, double comm_tol, std::uint64_t diis_size,
                              double mixing_alpha);

enum class Mixing { Anderson, Plain };

struct SolveOptions {
  std::uint64_t max_iter = 1000;
  double tol = 1e-10;
  Mixing mixing = Mixing::Anderson;
  std::size_t history = 10;
  double damping = 1.0;
};

ScfSetup solve_setup(const SolveOptions& options);

}  // namespace velmora

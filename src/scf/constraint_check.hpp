#pragma once
// Whether the Fock operator keeps a density in the class the loop holds it
// to: the symmetry group's invariant densities (density_symmetry.hpp) and
// the densities that are block-diagonal in the sectors (bands/sectors.hpp).
//
// The loop averages (or zeroes between sectors) every density it makes, so
// a Fock operator that leaves the class would still reach a "fixed point"
// of the projected map, which is no fixed point of f(F − μ). H is checked
// by check_solve_inputs; this checks the other terms of F = H + Σ[P] −
// Σ[P_ref].
//
// Each term of Σ is linear in P, so one seeded random density of the class
// (entries of order 1) decides: a term that maps some density of the class
// out of it does so for a generic probe (the densities it keeps in form a
// proper subspace, of measure zero).
//   Symmetry: the group average of a random Hermitian field; its whole
//   Σ[P] (exchange, direct and local terms: one Fock build) must be
//   invariant, and when it is not each term is built alone to name the one
//   that breaks it.
//   Sectors: the exchange term is a convolution entry by entry and the
//   direct term diagonal, so both keep a block-diagonal density
//   block-diagonal exactly; the local term sees P only through
//   M = Σ_k P(k), and is probed with a random block-diagonal M (O(d⁴)).
//   The reference's shift Σ[P_ref] is a fixed field, tested as it is.
//
// Tolerance: kConstraintTolerance × max|S| of the field S tested. The
// operations are accepted as unitary to kUnitaryTolerance (1e-10), and a
// probe averaged with them and moved by U S U† carries a few d such errors
// (d up to some tens): 1e-8 leaves them room, while the FFT's rounding is
// ~1e-16·log N. A genuine break below it moves the fixed point by a
// relative 1e-8, under any convergence tolerance one would ask for.
//
// Cost, with symmetry: one group average, one Fock build and one pass of
// the group over Σ (and over Σ[P_ref]); with sectors, O(d⁴) and a pass over
// Σ[P_ref]. No FFT plans. Runs on the calling thread, its loops in
// parallel.
//
// Throws std::invalid_argument naming the term (v_coulomb's exchange or
// direct term, local_interaction, reference_density's shift), the operation
// or the sectors, and the amount. Call once on a workspace built from
// checked inputs, before any run.

#include "scf/scf_workspace.hpp"

namespace velmora {

inline constexpr double kConstraintTolerance = 1e-8;

void check_constraints(ScfWorkspace& ws);

}  // namespace velmora

#pragma once
// Limited-memory quasi-Newton (L-BFGS two-loop recursion) on complex fields.
//
// x is the iteration's output density, g its preconditioned gradient. Every
// product in the recursion is the bilinear a·b = Σ_m a_m·b_m WITHOUT complex
// conjugation, and all scalars (σ, ρ, α, β, γ) are complex. The step taken is
// x_new = x + step·r (r the recursion's result), so callers wanting the other
// direction pass a negative step. Products are summed in fixed chunks of
// entries whose partial sums are added in chunk order, so results are
// reproducible and independent of the thread count. Each update of q and r
// shares its sweep with the product that follows it, and the new pair with
// the copies of x and g: a step with c pairs stored reads 6c + 5 fields and writes
// 2c + 5 (8c + 15 and 2c + 7 as separate passes).
// (Nocedal, Math. Comp. 35, 773 (1980); Nocedal & Wright, Numerical
// Optimization, Alg. 7.4.)

#include <cstdint>
#include <vector>

#include "common/k_matrix_field.hpp"

namespace velmora {

// Curvature pairs (s, y) in up to `capacity` slots; the slot table grows and
// each slot is allocated when first written, and the recursion visits only
// written slots (a slot never written would drop out of it exactly), so a
// step costs, in time and memory, what is stored rather than what is allowed.
// The previous iterate and gradient are held apart from the slots, so every
// slot holds a true pair of differences. The pair made by the call that raised
// `updates` to u (u ≥ 2) sits in slot (u − 1) mod capacity.
struct LbfgsHistory {
  LbfgsHistory(std::uint64_t capacity, std::uint64_t length);

  std::vector<KMatrixField> steps;
  std::vector<KMatrixField> gradient_changes;
  // σ_i = s_i·y_i of every slot, formed when the slot is written: both loops
  // of the recursion need it and the slot does not change in between.
  std::vector<cplx> curvatures;
  KMatrixField previous_x;
  KMatrixField previous_g;
  // Work fields of the recursion, kept so that a step allocates nothing.
  KMatrixField q;
  KMatrixField r;
  std::uint64_t updates = 0;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
};

// Σ_m a_m·b_m, no conjugation. Parallel over fixed chunks; call outside
// parallel regions.
cplx bilinear(const KMatrixField& a, const KMatrixField& b);

// One quasi-Newton step; updates `history` in place and writes the new iterate
// into `x_new` (resized as needed; must not alias x or g). The first call only
// remembers x and g and returns x.
void lbfgs_step(LbfgsHistory& history, const KMatrixField& x, const KMatrixField& g, double step,
                KMatrixField& x_new);

// The same, returning a new field.
KMatrixField lbfgs_step(LbfgsHistory& history, const KMatrixField& x, const KMatrixField& g, double step);

}  // namespace velmora

#pragma once
// Anderson mixing of the density, made safe by a line search on the free
// energy.
//
// Each proposal starts from the last accepted iteration a (input x_a, residual
// R_a = P_out,a − x_a, output free energy 𝓕_a). The first trial is the whole
// Anderson step x_A (see anderson.hpp); a trial whose output free energy rises
// above 𝓕_a is rejected, and the next trial follows a quadratic model of
// 𝓕 along the step, fitted to 𝓕_a, the trial's value and the slope estimate
//   d𝓕/dα ≈ ⟨Σ[R_a], P_out,trial − P_out,a⟩ / α,
// where Σ[R_a] = F_out,a − F_in,a is the gradient of the free energy at the
// state P_out,a (Σ is linear in P, so it costs no transform). When the model
// finds the extrapolated direction uphill, or a shortened step is rejected
// too, the search falls back to convex damped steps x_a + λ R_a: along R_a
// the free energy of the output falls for small enough λ (its slope is
// ⟨Σ R_a, χ₀ Σ R_a⟩ ≤ 0 with χ₀ the non-interacting response), so the
// search always ends. Accepted iterations enter the Anderson history; a
// rejected trial enters it too when its residual is smaller than the accepted
// one's (it still describes the map), and otherwise the history restarts from
// the accepted iteration (the map is strongly non-linear there). The history
// also restarts when the residual has not reached a new low for a whole
// history length. Where the free energy cannot tell (a change within
// rounding) the residual decides: a trial whose residual grew more than
// tenfold is rejected, and a rise up to kEnergyFlat is accepted when the
// residual falls (steps near a flat minimum).
// (Adaptive damping: Herbst & Levitt, J. Comput. Phys. 459, 111127 (2022);
// optimal damping: Cancès & Le Bris, Int. J. Quantum Chem. 79, 82 (2000).)

#include <array>
#include <cstddef>
#include <vector>

#include "common/k_matrix_field.hpp"
#include "convergence/anderson.hpp"
#include "convergence/mixer.hpp"

namespace velmora {

class AndersonMixer final : public Mixer {
 public:
  // Rejected trials in a row after which the next one is taken whatever its
  // free energy (and the history restarts): a state where no step lowers the
  // free energy within rounding is at its minimum along every tried line.
  static constexpr int kMaxRejections = 8;
  // Free-energy rises below this fraction of |𝓕| + Σw are rounding; rises
  // below kEnergyFlat are accepted when the residual falls.
  static constexpr double kEnergyRoundoff = 1e-14;
  static constexpr double kEnergyFlat = 1e-11;
  // Within rounding of the free energy, a trial whose residual norm grew by
  // more than this factor is rejected.
  static constexpr double kResidualGrowth = 10.0;

  // With `variational` false (a kernel for which Σ is not the gradient of
  // the energy) the free energy says nothing about a step, and the search
  // judges by the residual alone (the rule of the rounding band below).
  // With a pool, the mixer's fields and its history's come from it and go
  // back to it when the mixer is destroyed.
  AndersonMixer(const GridShape& g, const std::vector<double>& weights, std::size_t history, double damping,
                bool variational = true, FieldPool* pool = nullptr);
  ~AndersonMixer() override;

  void next(const IterationFields& it, KMatrixField& next) override;
  double last_step() const override { return step_; }

  std::size_t rejections() const { return total_rejections_; }
  const AndersonHistory& history() const { return history_; }

 private:
  enum class Direction { Extrapolated, Damped };

  // Takes `it` as the accepted iteration; residual_ must hold P_out − P_in
  // of `it` (it is taken over, not copied).
  void accept(const IterationFields& it);
  void propose_trial(KMatrixField& next) const;
  // The fields below, for the pool.
  std::array<KMatrixField*, 5> fields();

  GridShape shape_;
  const std::vector<double>& weights_;
  double weight_sum_ = 0.0;
  double damping_;
  bool variational_;
  FieldPool* pool_;
  AndersonHistory history_;

  bool have_accepted_ = false;
  double accepted_free_energy_ = 0.0;
  KMatrixField accepted_x_;
  KMatrixField accepted_r_;
  KMatrixField accepted_gradient_;      // Σ[R_a] = F_out,a − F_in,a
  double gradient_dot_output_ = 0.0;    // ⟨Σ[R_a], P_out,a⟩
  KMatrixField extrapolated_;            // x_A
  KMatrixField residual_;                // work field: R of the trial

  Direction direction_ = Direction::Extrapolated;
  double step_ = 0.0;
  int rejections_in_row_ = 0;
  std::size_t total_rejections_ = 0;
  double best_norm2_ = 0.0;
  std::size_t since_best_ = 0;
};

}  // namespace velmora

#include "convergence/anderson_mixer.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel.hpp"

namespace velmora {
namespace {

// out ← a − b.
void difference(const KMatrixField& a, const KMatrixField& b, KMatrixField& out) {
  out.resize(a.size());
  parallel_blocks(a.size(), per_entry(), [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) out[i] = a[i] - b[i];
  });
}

}  // namespace

AndersonMixer::AndersonMixer(const GridShape& g, const std::vector<double>& weights, std::size_t history,
                             double damping, bool variational, FieldPool* pool)
    : shape_(g),
      weights_(weights),
      damping_(damping),
      variational_(variational),
      pool_(pool),
      history_(history, weights, g, pool) {
  for (double w : weights) weight_sum_ += std::fabs(w);
  if (pool_ == nullptr) return;
  // Every one of them reaches the problem's size at the first iteration.
  for (KMatrixField* f : fields()) *f = pool_->field(g.total());
}

AndersonMixer::~AndersonMixer() {
  if (pool_ == nullptr) return;
  for (KMatrixField* f : fields()) pool_->keep(std::move(*f));
}

std::array<KMatrixField*, 5> AndersonMixer::fields() {
  return {&accepted_x_, &accepted_r_, &accepted_gradient_, &extrapolated_, &residual_};
}

void AndersonMixer::accept(const IterationFields& it) {
  have_accepted_ = true;
  rejections_in_row_ = 0;
  accepted_free_energy_ = it.free_energy;
  accepted_x_ = it.p_in;
  // next() has just formed this iteration's residual.
  accepted_r_.swap(residual_);
  difference(it.fock_out, it.fock_in, accepted_gradient_);
  gradient_dot_output_ = weighted_inner(accepted_gradient_, it.p_out, weights_, shape_.block());
  history_.push(accepted_x_, accepted_r_);

  const double norm2 = history_.newest_norm2();
  if (history_.size() == 1 || norm2 < best_norm2_) {
    best_norm2_ = norm2;
    since_best_ = 0;
  } else if (++since_best_ >= history_.capacity() && history_.size() > 1) {
    // The residual has stalled for a whole history: what the history
    // describes no longer helps.
    history_.restart();
    best_norm2_ = norm2;
    since_best_ = 0;
  }
  history_.extrapolate(damping_, extrapolated_);
  // An extrapolated step against the residual heads for a fixed point that
  // the linear model finds unstable along some direction (a paramagnet past
  // its instability, a saddle): the step from a stable one has ⟨δ, R⟩ > 0.
  // Such a step would cross the barrier to another state (the opposite
  // moment, say); start the history afresh and take the damped step instead.
  const std::size_t block = shape_.block();
  if (history_.size() > 1 && weighted_inner(extrapolated_, accepted_r_, weights_, block) -
                                     weighted_inner(accepted_x_, accepted_r_, weights_, block) <=
                                 0.0) {
    history_.restart();
    history_.extrapolate(damping_, extrapolated_);
  }
  direction_ = Direction::Extrapolated;
  step_ = 1.0;
}

void AndersonMixer::propose_trial(KMatrixField& next) const {
  next.resize(accepted_x_.size());
  const double s = step_;
  if (direction_ == Direction::Extrapolated) {
    const cplx* x = accepted_x_.data();
    const cplx* y = extrapolated_.data();
    parallel_blocks(next.size(), per_entry(), [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) next[i] = x[i] + s * (y[i] - x[i]);
    });
  } else {
    const cplx* x = accepted_x_.data();
    const cplx* r = accepted_r_.data();
    parallel_blocks(next.size(), per_entry(), [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) next[i] = x[i] + s * r[i];
    });
  }
}

void AndersonMixer::next(const IterationFields& it, KMatrixField& next) {
  difference(it.p_out, it.p_in, residual_);
  const double scale = std::fabs(accepted_free_energy_) + weight_sum_;
  const double trial_norm2 = weighted_inner(residual_, residual_, weights_, shape_.block());
  const double rise = it.free_energy - accepted_free_energy_;
  bool acceptable = false;
  if (have_accepted_) {
    const double accepted_norm2 = history_.newest_norm2();
    if (!variational_) {
      acceptable = trial_norm2 <= kResidualGrowth * kResidualGrowth * accepted_norm2;
    } else if (rise < -kEnergyRoundoff * scale) {
      acceptable = true;
    } else if (rise <= kEnergyRoundoff * scale) {
      // Within rounding the free energy cannot judge the step (a critical
      // point is flat to fourth order): the residual must not blow up.
      acceptable = trial_norm2 <= kResidualGrowth * kResidualGrowth * accepted_norm2;
    } else if (rise <= kEnergyFlat * scale) {
      // Slightly uphill, as steps near a flat minimum are: only when the
      // residual falls.
      acceptable = trial_norm2 < accepted_norm2;
    }
  }
  if (!have_accepted_ || acceptable || rejections_in_row_ >= kMaxRejections) {
    if (rejections_in_row_ >= kMaxRejections) history_.restart();
    accept(it);
    propose_trial(next);
    return;
  }

  // Rejected: model 𝓕(α) = 𝓕_a + s·α + ½c·α² along the current direction.
  if (trial_norm2 > history_.newest_norm2()) {
    // Worse in the residual too: the history describes a neighbourhood the
    // map has left (it is strongly non-linear here), so start it afresh.
    history_.restart();
  } else {
    // Otherwise the trial still describes the map: it joins the history, so
    // that the next extrapolation knows what this one did.
    history_.push(it.p_in, residual_);
  }
  ++rejections_in_row_;
  ++total_rejections_;
  const double alpha = step_;
  const double slope =
      (weighted_inner(accepted_gradient_, it.p_out, weights_, shape_.block()) - gradient_dot_output_) / alpha;
  const double curvature = 2.0 * (rise - slope * alpha) / (alpha * alpha);
  double model = 0.5 * alpha;
  if (slope < 0.0 && curvature > 0.0) model = -slope / curvature;
  // Shrink by at least half, at most tenfold, so that the search neither
  // stalls on a poor model nor collapses onto zero.
  const double shorter = std::clamp(model, 0.1 * alpha, 0.5 * alpha);

  if (direction_ == Direction::Extrapolated && slope < 0.0 && rejections_in_row_ == 1) {
    step_ = shorter;
  } else if (direction_ == Direction::Extrapolated) {
    direction_ = Direction::Damped;
    step_ = damping_;
  } else {
    step_ = shorter;
  }
  propose_trial(next);
}

}  // namespace velmora

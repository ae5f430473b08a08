/*
 * Switches between DIIS and a preconditioned L-BFGS step according to the commutator residual, and
 * ties the life of the L-BFGS history to begin() and end().
 */
#include "convergence/diis_quasi_newton.hpp"

#include "convergence/preconditioner.hpp"

namespace velmora {

KMatrixField NextDensity::operator()(const KMatrixField& p_out, const KMatrixField& f_out, double energy,
                                     const KMatrixField& R, double r, const GridShape& g) {
  KMatrixField next;
  (*this)(p_out, f_out, energy, R, r, g, next);
  return next;
}

void NextDensity::operator()(const KMatrixField& p_out, const KMatrixField& f_out, double energy,
                             const KMatrixField& R, double r, const GridShape& g, KMatrixField& next) {
  // The flag delays leaving DIIS by one iteration: residuals 0.5, 0.2, 0.1 give DIIS, DIIS,
  // quasi-Newton. A later 0.4 returns to DIIS at once.
  if (use_diis || r > kDiisThreshold) {
    diis_extrapolate(diis, p_out, f_out, energy, next);
    use_diis = r > kDiisThreshold;
    return;
  }
  gradient.resize(p_out.size());
  precondition_commutator(f_out, R, g, kPreconditionShift, gradient);
  lbfgs_step(lbfgs, p_out, gradient, mixing_alpha, next);
}

void DiisQuasiNewtonMixer::begin() {
  // The history must exist before the rule, which holds a reference to it; end() releases them in
  // reverse. A new rule starts with DIIS again, while diis_ keeps its records.
  lbfgs_.emplace(diis_size_, shape_.total());
  rule_.emplace(diis_, *lbfgs_, mixing_alpha_);
}

void DiisQuasiNewtonMixer::end() noexcept {
  rule_.reset();
  lbfgs_.reset();
}

// Valid only between begin() and end(), as rule_ is empty otherwise.
void DiisQuasiNewtonMixer::next(const IterationFields& it, KMatrixField& next) {
  (*rule_)(it.p_out, it.fock_out, it.energy, it.commutator, it.commutator_residual, shape_, next);
}

}  // namespace velmora

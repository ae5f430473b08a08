/*
 * Turns one iteration's output density, Fock field and energy into the next density, by DIIS
 * extrapolation while the residual is large and by a preconditioned L-BFGS step afterwards.
 */
#include "scf/next_density.hpp"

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
  if (use_diis || r > kDiisThreshold) {
    diis_extrapolate(diis, p_out, f_out, energy, next);
    // Updated after the step, so the first call at or below the threshold still extrapolates and
    // L-BFGS takes over one call later.
    use_diis = r > kDiisThreshold;
    return;
  }
  gradient.resize(p_out.size());
  precondition_commutator(f_out, R, g, kPreconditionShift, gradient);
  lbfgs_step(lbfgs, p_out, gradient, mixing_alpha, next);
}

}  // namespace velmora

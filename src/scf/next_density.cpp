#include "scf/next_density.hpp"

#include "convergence/preconditioner.hpp"

namespace velmora {

KMatrixField NextDensity::operator()(const KMatrixField& p_out, const KMatrixField& f_out, double energy,
                                     const KMatrixField& R, double r, const GridShape& g) {
  if (use_diis || r > kDiisThreshold) {
    KMatrixField next = diis_extrapolate(diis, p_out, f_out, energy);
    use_diis = r > kDiisThreshold;
    return next;
  }
  KMatrixField gradient(p_out.size());
  precondition_commutator(f_out, R, g, kPreconditionShift, gradient);
  return lbfgs_step(lbfgs, p_out, gradient, mixing_alpha);
}

}  // namespace velmora

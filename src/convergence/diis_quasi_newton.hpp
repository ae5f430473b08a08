#pragma once
// Choice of the density the next SCF iteration starts from.
//
// Far from self-consistency (residual above 0.3, or the previous choice was
// DIIS with a large residual) the energy DIIS extrapolation is used; close to
// it, a preconditioned quasi-Newton step of length `mixing_alpha`. Both
// histories persist for the whole calculation and resume where they left off
// when their branch is taken again. The histories are owned by the caller so
// that their lifetimes can follow the interpreter lock (DIIS is created and
// destroyed with it held, the quasi-Newton history without).

#include <optional>

#include "common/k_matrix_field.hpp"
#include "convergence/diis.hpp"
#include "convergence/lbfgs.hpp"
#include "convergence/mixer.hpp"

namespace velmora {

// Residual above which DIIS is used.
inline constexpr double kDiisThreshold = 0.3;
// Level shift of the preconditioner's denominators.
inline constexpr double kPreconditionShift = 0.001;

struct NextDensity {
  NextDensity(DiisHistory& diis_history, LbfgsHistory& lbfgs_history, double alpha)
      : diis(diis_history), lbfgs(lbfgs_history), mixing_alpha(alpha) {}

  DiisHistory& diis;
  LbfgsHistory& lbfgs;
  double mixing_alpha;
  bool use_diis = true;
  KMatrixField gradient;  // preconditioned commutator, reused by every quasi-Newton step

  // Writes the density for the next iteration into `next` (resized as needed,
  // must not alias the inputs) from this iteration's output density, its Fock
  // field, energy, commutator field R and residual r. Throws
  // std::runtime_error("EVD failed (precond)").
  void operator()(const KMatrixField& p_out, const KMatrixField& f_out, double energy, const KMatrixField& R,
                  double r, const GridShape& g, KMatrixField& next);

  // The same, returning a new field.
  KMatrixField operator()(const KMatrixField& p_out, const KMatrixField& f_out, double energy,
                          const KMatrixField& R, double r, const GridShape& g);
};

// The rule above behind the mixer interface, owning both histories: the DIIS
// history lives as long as the object (created and destroyed where the caller
// holds the interpreter lock), the quasi-Newton history only between begin()
// and end() (inside the loop, without the lock).
class DiisQuasiNewtonMixer final : public Mixer {
 public:
  DiisQuasiNewtonMixer(const GridShape& g, std::uint64_t diis_size, double mixing_alpha)
      : shape_(g), diis_(diis_size), diis_size_(diis_size), mixing_alpha_(mixing_alpha) {}

  void begin() override;
  void end() noexcept override;
  void next(const IterationFields& it, KMatrixField& next) override;
  double last_step() const override { return mixing_alpha_; }
  bool needs_commutator() const override { return true; }
  bool reads_input() const override { return false; }

 private:
  GridShape shape_;
  DiisHistory diis_;
  std::uint64_t diis_size_;
  double mixing_alpha_;
  std::optional<LbfgsHistory> lbfgs_;
  std::optional<NextDensity> rule_;
};

}  // namespace velmora

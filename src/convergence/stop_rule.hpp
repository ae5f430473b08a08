#pragma once
// When the SCF loop ends.
//
// After every iteration the loop asks its stop rule which measures it needs
// (each costs a pass over one or two fields) and then whether the run has
// converged. Two rules:
//   CommutatorStop(tol) — tol > max |[F_out, P_out]| and tol > max |P_out − P|,
//     the second test relaxed to the largest change that the μ search's own
//     tolerance can cause at a fixed point (`resolution`). The density test is
//     there because a density and Fock matrix that are both diagonal in the
//     orbital basis (collinear spin, for one) commute whether or not they are
//     self-consistent.
//   ResidualStop(tol) — tol > max |P_out − P| with a finite energy and free
//     energy, and P_out's count off its target by less than tol per unit
//     weight: converged means a finite fixed point that holds its count.
//     (The count can miss only where no double μ comes closer: levels whose
//     spacing of doubles is far above T.)
// NaN never passes a test.

#include <functional>

namespace velmora {

// What one iteration measured; NaN for what was not measured.
struct StopMeasures {
  double commutator = 0.0;   // max |F_out·P_out − P_out·F_out|
  double change = 0.0;       // max |P_out − P_in|
  double energy = 0.0;
  double free_energy = 0.0;  // 0 when the loop does not evaluate it
  // max over the Fermi levels of |N(μ) − target| / Σ_k w_k, the count's
  // miss per unit weight (comparable with a density entry's change).
  double count_error = 0.0;
};

class StopRule {
 public:
  virtual ~StopRule() = default;
  StopRule() = default;
  StopRule(const StopRule&) = delete;
  StopRule& operator=(const StopRule&) = delete;

  // Whether the loop must measure the commutator.
  virtual bool needs_commutator() const = 0;
  // Whether, given the commutator (NaN when not measured), the loop must
  // measure the density change.
  virtual bool needs_change(double commutator) const = 0;
  // Whether the run has converged. `resolution()` is the largest density
  // change the μ search alone can cause; called only when the rule needs it.
  virtual bool converged(const StopMeasures& m, const std::function<double()>& resolution) const = 0;
};

class CommutatorStop final : public StopRule {
 public:
  explicit CommutatorStop(double tol) : tol_(tol) {}
  bool needs_commutator() const override { return true; }
  // The change is read only once the commutator is small: no pass over two
  // fields is spent on it before then.
  bool needs_change(double commutator) const override { return tol_ > commutator; }
  bool converged(const StopMeasures& m, const std::function<double()>& resolution) const override;

 private:
  double tol_;
};

class ResidualStop final : public StopRule {
 public:
  explicit ResidualStop(double tol) : tol_(tol) {}
  bool needs_commutator() const override { return false; }
  bool needs_change(double) const override { return true; }
  bool converged(const StopMeasures& m, const std::function<double()>& resolution) const override;

 private:
  double tol_;
};

}  // namespace velmora

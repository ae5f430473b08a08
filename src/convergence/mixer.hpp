#pragma once
// The one interface between the SCF loop and the rules that choose the density
// of the next iteration.
//
// After every iteration the loop hands the mixer what that iteration computed
// (IterationFields) and receives the next input density. A mixer owns its
// history and its constants; the loop knows nothing else about it. Calls come
// from the driver's thread, outside parallel regions, one at a time; mixers run
// their own parallel loops.

#include <cstddef>

#include "common/k_matrix_field.hpp"

namespace velmora {

// One evaluation of the Hartree–Fock map P_in → P_out = f(H + Σ[P_in] − μ).
// Fields are views valid for the duration of the call; `commutator` is empty
// when the loop did not compute it.
struct IterationFields {
  const KMatrixField& p_in;
  const KMatrixField& fock_in;    // H + Σ[P_in]
  const KMatrixField& p_out;
  const KMatrixField& fock_out;   // H + Σ[P_out]
  const KMatrixField& commutator; // F_out·P_out − P_out·F_out
  double energy;                  // E[P_out]
  double free_energy;             // E[P_out] − |T|·S[P_out]
  double commutator_residual;     // max |commutator|
  double residual;                // max |P_out − P_in|
};

class Mixer {
 public:
  virtual ~Mixer() = default;
  Mixer() = default;
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Writes the next input density into `next` (resized as needed). `next`
  // never aliases a field the mixer reads (see reads_input).
  virtual void next(const IterationFields& it, KMatrixField& next) = 0;

  // Length of the step that produced the density last written by next(), in
  // the mixer's own units (the damping of a plain step, the fraction of an
  // extrapolated step taken); for reporting only.
  virtual double last_step() const = 0;

  // Whether the loop must fill IterationFields::commutator.
  virtual bool needs_commutator() const { return false; }

  // Whether next() reads IterationFields::p_in. A mixer that does not may be
  // handed p_in's own storage as `next`, which saves a field.
  virtual bool reads_input() const { return true; }

  // Working state that lives only while the loop runs (allocated at the first
  // iteration, freed when the loop ends, on every path).
  virtual void begin() {}
  virtual void end() noexcept {}
};

// Damped fixed-point iteration P ← P_in + damping·(P_out − P_in).
class PlainMixer final : public Mixer {
 public:
  explicit PlainMixer(double damping) : damping_(damping) {}
  void next(const IterationFields& it, KMatrixField& next) override;
  double last_step() const override { return damping_; }

 private:
  double damping_;
};

}  // namespace velmora

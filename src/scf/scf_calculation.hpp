#pragma once
// The one core entry point: a whole Hartree–Fock calculation, inputs and a
// setup in, a result record out. Both Python entry points are thin adapters
// over it (their setups are in entry_points.hpp).
//
// Construction validates (every shape first, then, when the setup asks for
// it, the values), copies what the loop needs and plans every FFT (the
// binding does this with the interpreter lock held, so planning is
// serialised with other calls); run() is the loop and its final pass, which
// touch no Python object; destruction releases the plans (again with the
// lock held).
//
// Throws what validation, the workspace and the loop throw (see scf_inputs.hpp,
// scf_workspace.hpp, scf_loop.hpp).

#include <functional>
#include <memory>

#include "common/k_matrix_field.hpp"
#include "convergence/mixer.hpp"
#include "scf/scf_inputs.hpp"
#include "scf/scf_loop.hpp"
#include "scf/scf_workspace.hpp"

namespace velmora {

// Everything in which one calculation differs from another besides its
// inputs: how inputs are checked, the loop's controls, the mixer, and what
// the result reports.
struct ScfSetup {
  Messages messages = Messages::Fixed;
  // Refuse values that a calculation at fixed count cannot make sense of
  // (check_solve_inputs).
  bool check_values = false;
  ScfControls controls;
  // The mixer, made once the workspace exists (with the interpreter lock
  // held, like the workspace).
  std::function<std::unique_ptr<Mixer>(const ScfWorkspace&, const ScfInputs&)> mixer;
  // Measure max |F·P − P·F| of the returned pair.
  bool report_commutator = false;
};

class ScfCalculation {
 public:
  ScfCalculation(const ScfInputs& in, ScfSetup setup);
  ~ScfCalculation();
  ScfCalculation(const ScfCalculation&) = delete;
  ScfCalculation& operator=(const ScfCalculation&) = delete;

  const GridShape& shape() const { return workspace_.shape; }

  // Runs the loop once; the calculation is spent afterwards. The observer,
  // when set, replaces the setup's.
  ScfResult run(const IterationObserver& observer = {});

 private:
  ScfSetup setup_;
  ScfWorkspace workspace_;
  KMatrixField density_;
  std::unique_ptr<Mixer> mixer_;
};

}  // namespace velmora

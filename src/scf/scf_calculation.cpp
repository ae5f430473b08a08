/*
 * Carries one calculation from checked inputs to a result record: construction builds the
 * workspace, the starting density and the mixer, and run() iterates on them and moves the density
 * out.
 */
#include "scf/scf_calculation.hpp"

#include <utility>

#include "convergence/commutator_residual.hpp"

namespace velmora {
namespace {

const ScfInputs& checked(const ScfInputs& in, const ScfSetup& s) {
  const GridShape g = validate_shapes(in, s.messages);
  if (s.check_values) check_solve_inputs(in, g);
  return in;
}

}  // namespace

// Members initialise in declaration order: setup_ must come first because checked() reads it, and
// workspace_ must precede density_ and mixer_, which are built from it.
ScfCalculation::ScfCalculation(const ScfInputs& in, ScfSetup setup)
    : setup_(std::move(setup)),
      workspace_(checked(in, setup_)),
      density_(in.p0.data, in.p0.data + workspace_.total),
      mixer_(setup_.mixer(workspace_, in)) {
  // The start is put in the symmetry class too: the loop only keeps it there.
  workspace_.symmetry.average(density_, workspace_.shape);
}

ScfCalculation::~ScfCalculation() = default;

ScfResult ScfCalculation::run(const IterationObserver& observer) {
  ScfControls controls = setup_.controls;
  if (observer) controls.observer = observer;
  ScfResult r = run_scf(workspace_, density_, *mixer_, controls);
  r.shape = workspace_.shape;
  // This empties density_, so the commutator below has to read r.density.
  r.density = std::move(density_);
  if (setup_.report_commutator) {
    KMatrixField work(workspace_.total);
    r.commutator = commutator_residual(r.fock, r.density, r.shape, work);
  }
  return r;
}

}  // namespace velmora

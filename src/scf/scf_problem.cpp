/*
 * Prepares one Hartree–Fock problem and serves runs and self-energy builds from it. Construction
 * validates the inputs, fills the workspace and records sizes and target. run() turns a start into
 * a symmetrised density without entries between sectors, passes it to run_scf with a new mixer and
 * completes the record; self_energy() goes straight to build_fock. Both take a Hold first, because
 * they share the workspace's FFT state.
 */
#include "scf/scf_problem.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "convergence/commutator_residual.hpp"
#include "scf/constraint_check.hpp"

namespace velmora {
namespace {

// Returns its argument so that validation can sit in the initialiser of ws_ and finish before the
// workspace allocates anything. The value checks need the shape, hence the order.
const ScfInputs& checked(const ScfInputs& in, Messages messages, bool check_values) {
  const GridShape g = validate_shapes(in, messages);
  if (check_values) check_solve_inputs(in, g);
  return in;
}

}  // namespace

class ScfProblem::Hold {
 public:
  Hold(ScfProblem& problem, const LockWait& wait) : problem_(problem) {
    // Only this thread can have set its own id: then it holds the lock, and
    // waiting would never end.
    if (problem.holder_.load() == std::this_thread::get_id()) {
      throw std::runtime_error("a run's callback cannot use the problem that is running");
    }
    if (wait) {
      while (!problem.mutex_.try_lock_for(kLockPoll)) wait();
    } else {
      problem.mutex_.lock();
    }
    problem.holder_.store(std::this_thread::get_id());
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    // Cleared while the mutex is still held: after the unlock, this store could erase the id of
    // the next holder, whose nested call would then wait for itself.
    problem_.holder_.store(std::thread::id());
    problem_.mutex_.unlock();
  }

 private:
  ScfProblem& problem_;
};

// scale_ reads ws_.shape and ws_.weight_sum, so ws_ must stay declared before it.
ScfProblem::ScfProblem(const ScfInputs& in, Messages messages, bool check_values,
                       std::shared_ptr<FieldPool> fields)
    : ws_(checked(in, messages, check_values), std::move(fields)),
      check_values_(check_values),
      scale_(check_values ? problem_scale(in, ws_.shape, ws_.weight_sum) : ProblemScale{}),
      target_(target_of(in)) {
  if (check_values) check_constraints(ws_);
}

ScfResult ScfProblem::run(const cplx* start, const RunTarget& target, const ScfSetup& setup,
                          const IterationObserver& observer, const LockWait& wait) {
  const Hold hold(*this, wait);
  check_run(target);
  if (check_values_) {
    // A copy, so that a large start does not count in later runs: with a stored density size of 1
    // and a start reaching 5, this run is checked with 5 and scale_ keeps 1.
    ProblemScale with_start = scale_;
    with_start.density = std::max(with_start.density, max_abs(start, ws_.total));
    check_scale(with_start, ws_.shape);
  }
  // The returned density: it leaves with the result (whose array may give it
  // back to the pool when it is freed).
  KMatrixField density = ws_.pool->field(ws_.total);
  std::copy(start, start + ws_.total, density.begin());
  // The start is put in the symmetry class too: the loop only keeps it there.
  ws_.symmetry.average(density, ws_.shape);
  zero_between_sectors(density, ws_.shape, ws_.sectors);
  const std::unique_ptr<Mixer> mixer = setup.mixer(ws_);
  ScfControls controls = setup.controls;
  if (observer) controls.observer = observer;
  ScfResult r = run_scf(ws_, target, density, *mixer, controls);
  r.shape = ws_.shape;
  r.density = std::move(density);
  if (setup.report_commutator) {
    KMatrixField work = ws_.pool->field(ws_.total);
    const KeepOnExit keep(*ws_.pool, {&work});
    r.commutator = commutator_residual(r.fock, r.density, r.shape, work);
  }
  return r;
}

// Takes no lock, since it reads members that are fixed at construction.
void ScfProblem::check_run(const RunTarget& target) const {
  if (!check_values_) return;
  check_temperature(target.T);
  check_count(target.electron_density0, ws_.shape, ws_.weight_sum);
  if (!target.sector_counts.empty() && ws_.sectors.count() == 0) {
    throw std::invalid_argument("sector_counts need sectors");
  }
  check_sector_counts(target.sector_counts, ws_.sectors, ws_.shape, ws_.weight_sum, target.electron_density0);
}

// The Fock field is built and discarded; the reference shift enters through the base of F, so
// sigma stays linear in P. Unlike run(), P is neither symmetrised nor zeroed between sectors.
void ScfProblem::self_energy(const cplx* P, KMatrixField& sigma, const LockWait& wait) {
  const Hold hold(*this, wait);
  KMatrixField density = ws_.pool->field(ws_.total);
  KMatrixField fock = ws_.pool->field(ws_.total);
  const KeepOnExit keep(*ws_.pool, {&density, &fock});
  std::copy(P, P + ws_.total, density.begin());
  sigma.resize(ws_.total);
  build_fock(ws_, density, fock, &sigma);
}

}  // namespace velmora

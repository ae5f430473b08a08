#pragma once
// The one core entry point: a prepared Hartree–Fock problem, inputs in,
// result records out. The Python entry points are thin adapters over it
// (their setups are in entry_points.hpp).
//
// Construction validates (every shape first, then, when asked, the values),
// copies what the loop needs, transforms the kernel and plans every FFT
// (untimed; timed later if the runs' transforms repay it, FftwBatched2D). A
// problem then runs the loop any number of times, from any start, with any
// setup and with its own temperature and target count per run (a sweep
// prepares once), and builds self-energies of any density (linear
// response). Runs and self-energy builds on one problem are serialised by
// its own lock: they share the workspace's FFT work array. The working
// fields of a run stay with the problem for its next run (FieldPool).
//
// The lock. A thread that finds the problem busy waits for it; with a
// LockWait, in tries of kLockPoll, calling the LockWait between tries (it
// may throw to give up: the binding answers Ctrl-C there, with the
// interpreter lock held). The holder's release wakes a waiter at once. A
// run or build asked for on the thread that holds the lock (a run's
// observer using its own problem) throws std::runtime_error instead of
// waiting for itself: the run's workspace and target are in use.
//
// Throws what validation, the workspace and the loop throw (see scf_inputs.hpp,
// scf_workspace.hpp, scf_loop.hpp).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/k_matrix_field.hpp"
#include "convergence/mixer.hpp"
#include "scf/scf_inputs.hpp"
#include "scf/run_target.hpp"
#include "scf/scf_loop.hpp"
#include "scf/scf_workspace.hpp"

namespace velmora {

// Everything in which one run differs from another besides its start: the
// loop's controls, the mixer, and what the result reports.
struct ScfSetup {
  ScfControls controls;
  // The mixer, made for each run.
  std::function<std::unique_ptr<Mixer>(const ScfWorkspace&)> mixer;
  // Measure max |F·P − P·F| of the returned pair.
  bool report_commutator = false;
};


// Called between the tries of a wait for a busy problem; throws to give up.
using LockWait = std::function<void()>;

// How long one try of such a wait lasts: how soon a LockWait can answer.
inline constexpr std::chrono::milliseconds kLockPoll{20};

class ScfProblem {
 public:
  // `check_values`: refuse values that a calculation at fixed count cannot
  // make sense of (check_solve_inputs), and check each run's T and count
  // likewise. in.p0 may be absent (its shape is then not checked here).
  // `fields`: the pool of working fields to share (another problem's, so
  // that a sweep's variants of one problem reuse each other's memory; both
  // then keep within its one budget); a new one when null.
  ScfProblem(const ScfInputs& in, Messages messages, bool check_values, std::shared_ptr<FieldPool> fields = nullptr);
  ScfProblem(const ScfProblem&) = delete;
  ScfProblem& operator=(const ScfProblem&) = delete;

  const GridShape& shape() const { return ws_.shape; }
  // The target the problem was made with.
  const RunTarget& target() const { return target_; }

  // Runs the loop from `start` (a field of the problem's shape, read before
  // the loop; put in the symmetry class and zeroed between sectors first)
  // towards `target`. The observer, when set, replaces the setup's. Throws
  // std::invalid_argument for a target that construction would refuse (when
  // values are checked). `wait`: see the lock, above.
  ScfResult run(const cplx* start, const RunTarget& target, const ScfSetup& setup,
                const IterationObserver& observer = {}, const LockWait& wait = {});
  ScfResult run(const cplx* start, const ScfSetup& setup, const IterationObserver& observer = {}) {
    return run(start, target_, setup, observer);
  }

  // What run() checks of a target (when values are checked).
  void check_run(const RunTarget& target) const;

  // The pool the problem draws its working fields from (its results may
  // give theirs back to it).
  const std::shared_ptr<FieldPool>& fields() const { return ws_.pool; }

  // sigma ← Σ[P]: exchange, plus the direct term and the local interaction
  // when the problem has them; linear in P (the reference density's shift
  // is not included). `wait`: see the lock, above.
  void self_energy(const cplx* P, KMatrixField& sigma, const LockWait& wait = {});

 private:
  // The lock held for one run or build.
  class Hold;
  std::timed_mutex mutex_;
  // The thread holding mutex_ (none when it is free).
  std::atomic<std::thread::id> holder_{};
  ScfWorkspace ws_;
  bool check_values_;
  // The sizes of the problem without a start: a run's start joins them.
  ProblemScale scale_;
  RunTarget target_;
};

}  // namespace velmora

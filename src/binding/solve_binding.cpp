#include "binding/solve_binding.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/arrays.hpp"
#include "binding/prepare.hpp"
#include "common/thread_count.hpp"
#include "scf/scf_inputs.hpp"
#include "scf/entry_points.hpp"

namespace py = pybind11;

namespace velmora {
namespace {

// The match is exact and case-sensitive, so 'Anderson' is refused. pybind11 turns the
// invalid_argument into a ValueError.
Mixing mixing_of(const std::string& name) {
  if (name == "anderson") return Mixing::Anderson;
  if (name == "plain") return Mixing::Plain;
  throw std::invalid_argument("mixing must be 'anderson' or 'plain', not '" + name + "'");
}

// An array argument that may be None.
std::optional<ArrayArg<cplx>> optional_array(const py::object& value) {
  // None skips the cast, which keeps a missing array distinct from an empty one.
  if (value.is_none()) return std::nullopt;
  return value.cast<ArrayArg<cplx>>();
}

// Invalidates an iteration's density accessor when the callback returns or
// throws: the field it reads is overwritten by the next iteration.
struct Expire {
  // Shared with the density function, which Python may keep after the callback: the flag has to
  // outlive this guard so that a late call still finds it, set to false.
  std::shared_ptr<bool> alive;
  ~Expire() { *alive = false; }
};

SolveOptions solve_options(double tol, std::uint64_t max_iter, const std::string& mixing, std::size_t history,
                           double damping) {
  SolveOptions options;
  options.max_iter = max_iter;
  options.tol = tol;
  // An unknown name throws here. Both callers build the options before the costly work, so a typo
  // fails at once.
  options.mixing = mixing_of(mixing);
  options.history = history;
  options.damping = damping;
  return options;
}

// How a thread waits for a problem that another thread's run holds: Ctrl-C
// ends the wait with KeyboardInterrupt (signals are handled on the main
// thread, with the interpreter lock held; another thread waits on).
void answer_signals() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// None, or a sequence of numbers.
template <class T>
std::vector<T> optional_list(const py::object& value) {
  // None and an empty sequence give the same empty vector.
  if (value.is_none()) return {};
  return value.cast<std::vector<T>>();
}

// Gathers views, not copies: the returned struct is usable only while the arrays passed here live.
// The optionals come in by reference because the caller has to keep owning them. p0 is not set
// here; the one-shot solve adds it afterwards.
ScfInputs problem_inputs(const ArrayArg<double>& weights, const ArrayArg<cplx>& hamiltonian,
                         const ArrayArg<cplx>& v_coulomb, double electron_density0, double T, bool hartree,
                         const std::optional<ArrayArg<cplx>>& reference, const std::optional<ArrayArg<cplx>>& local,
                         const std::optional<ArrayArg<cplx>>& operations, const py::object& sectors,
                         const py::object& sector_counts) {
  ScfInputs in;
  in.sectors = optional_list<long long>(sectors);
  in.sector_counts = optional_list<double>(sector_counts);
  in.hartree = hartree;
  // An absent array leaves its field as ScfInputs initialises it.
  if (reference) in.reference_density = view(*reference);
  if (local) in.local_interaction = view(*local);
  if (operations) in.symmetry = view(*operations);
  in.weights = view(weights);
  in.hamiltonian = view(hamiltonian);
  in.v_coulomb = view(v_coulomb);
  in.electron_density0 = electron_density0;
  in.T = T;
  return in;
}

// Runs solve's loop on a prepared problem; `observe(iteration, residual,
// energy, free_energy, mu, step, density)` is called once per iteration with
// the interpreter lock held and returns whether to stop; `density()` gives a
// read-only copy of that iteration's output density while the call lasts.
// Pending signals (Ctrl-C) are checked at the same point, so an interrupt
// arrives within one iteration; and while the run waits for a problem that
// another thread's run holds.
//
// Returns the record that ScfResult takes by name: its computed fields, with
// the history as a dict of ScfHistory's fields.
py::dict run_solve(ScfProblem& problem, const cplx* start, const RunTarget& target, const SolveOptions& options,
                   const py::object& observe) {
  const GridShape g = problem.shape();
  const IterationObserver observer = [&observe, g](const IterationInfo& info) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (observe.is_none()) return false;
    const Expire expire{std::make_shared<bool>(true)};
    const py::cpp_function density([field = info.density, alive = expire.alive, g]() {
      if (!*alive) {
        throw std::runtime_error("an iteration's density can be read only while the callback runs");
      }
      py::array_t<cplx> copy = copy_to_numpy(*field, g);
      copy.attr("flags").attr("writeable") = false;
      return copy;
    });
    const py::object stop =
        observe(info.iteration, info.residual, info.energy, info.free_energy, info.mu, info.step, density);
    const int truth = PyObject_IsTrue(stop.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  };
  std::optional<ScfResult> r;
  {
    py::gil_scoped_release nogil;
    r.emplace(problem.run(start, target, solve_setup(options), observer, answer_signals));
  }
  py::dict out;
  out["density"] = move_to_numpy(std::move(r->density), g, problem.fields());
  out["fock"] = move_to_numpy(std::move(r->fock), g, problem.fields());
  out["energy"] = r->energy;
  out["entropy"] = r->entropy;
  out["free_energy"] = r->free_energy;
  out["mu"] = r->mu;
  out["sector_mu"] = r->sector_mu.empty() ? py::object(py::none()) : py::object(vector_to_numpy(r->sector_mu));
  out["iterations"] = r->iterations;
  out["converged"] = r->converged;
  out["residual"] = r->residual;
  out["commutator"] = r->commutator;
  py::dict h;
  h["residual"] = vector_to_numpy(r->history.residual);
  h["free_energy"] = vector_to_numpy(r->history.free_energy);
  h["mu"] = vector_to_numpy(r->history.mu);
  h["step"] = vector_to_numpy(r->history.step);
  out["history"] = h;
  return out;
}

py::dict solve(const ArrayArg<double>& weights, const ArrayArg<cplx>& hamiltonian, const ArrayArg<cplx>& v_coulomb,
               const ArrayArg<cplx>& p0, double electron_density0, double T, double tol, std::uint64_t max_iter,
               const std::string& mixing, std::size_t history, double damping, bool hartree,
               const py::object& reference_density, const py::object& local_interaction,
               const py::object& symmetry, const py::object& sectors, const py::object& sector_counts, int threads,
               const py::object& observe) {
  // The views built below point into these three, so they stay in scope until the run has ended.
  const std::optional<ArrayArg<cplx>> reference = optional_array(reference_density);
  const std::optional<ArrayArg<cplx>> local = optional_array(local_interaction);
  const std::optional<ArrayArg<cplx>> operations = optional_array(symmetry);
  ScfInputs in = problem_inputs(weights, hamiltonian, v_coulomb, electron_density0, T, hartree, reference, local,
                                operations, sectors, sector_counts);
  in.p0 = view(p0);
  const SolveOptions options = solve_options(tol, max_iter, mixing, history, damping);
  // The call's own OpenMP team: its parallel regions and the FFT plans made
  // for it use `threads` (0: the process-wide setting).
  const ScopedThreadCount team(threads);
  // Made after the team guard, so planning sees the requested thread count; the guard then also
  // covers the run.
  const std::unique_ptr<ScfProblem> problem = prepare_problem(in, Messages::Described, true);
  return run_solve(*problem, in.p0.data, problem->target(), options, observe);
}

// A prepared problem as Python holds it: the core problem and the team size
// its plans were made for, which every run and build then uses.
class BoundProblem {
 public:
  BoundProblem(const ArrayArg<double>& weights, const ArrayArg<cplx>& hamiltonian, const ArrayArg<cplx>& v_coulomb,
               double electron_density0, double T, bool hartree, const py::object& reference_density,
               const py::object& local_interaction, const py::object& symmetry, const py::object& sectors,
               const py::object& sector_counts, int threads, const py::object& fields_of) {
    // A variant of another problem shares its pool of working fields.
    std::shared_ptr<FieldPool> fields;
    if (!fields_of.is_none()) fields = fields_of.cast<const BoundProblem&>().problem_->fields();
    const std::optional<ArrayArg<cplx>> reference = optional_array(reference_density);
    const std::optional<ArrayArg<cplx>> local = optional_array(local_interaction);
    const std::optional<ArrayArg<cplx>> operations = optional_array(symmetry);
    const ScfInputs in = problem_inputs(weights, hamiltonian, v_coulomb, electron_density0, T, hartree, reference,
                                        local, operations, sectors, sector_counts);
    const ScopedThreadCount team(threads);
    threads_ = omp_get_max_threads();
    problem_ = prepare_problem(in, Messages::Described, true, std::move(fields));
  }

  py::dict solve(const ArrayArg<cplx>& p0, double electron_density0, double T, const py::object& sector_counts,
                 double tol, std::uint64_t max_iter, const std::string& mixing, std::size_t history, double damping,
                 const py::object& observe) {
    const GridShape g = problem_->shape();
    // p0 was not among the inputs at preparation, so it is checked against the prepared grid
    // before its bare pointer is passed on.
    check_density("p0", view(p0), g);
    const SolveOptions options = solve_options(tol, max_iter, mixing, history, damping);
    const ScopedThreadCount team(threads_);
    // The target comes from this call's arguments, not from the values the problem was prepared
    // with, so one problem can serve several targets.
    return run_solve(*problem_, p0.array.data(), RunTarget{T, electron_density0, optional_list<double>(sector_counts)},
                     options, observe);
  }

  py::array_t<cplx> self_energy(const ArrayArg<cplx>& density) {
    const GridShape g = problem_->shape();
    check_density("density", view(density), g);
    KMatrixField sigma;
    {
      const ScopedThreadCount team(threads_);
      py::gil_scoped_release nogil;
      problem_->self_energy(density.array.data(), sigma, answer_signals);
    }
    return move_to_numpy(std::move(sigma), g, problem_->fields());
  }

  py::tuple shape() const {
    const GridShape& g = problem_->shape();
    return py::make_tuple(g.nk1, g.nk2, g.d);
  }
  int threads() const { return threads_; }

  // Builds the same target as solve and hands it to the problem's own check, without starting a
  // run.
  void check_run(double electron_density0, double T, const py::object& sector_counts) const {
    problem_->check_run(RunTarget{T, electron_density0, optional_list<double>(sector_counts)});
  }

 private:
  std::unique_ptr<ScfProblem> problem_;
  int threads_ = 1;
};

}  // namespace

void register_solve(py::module_& m) {
  m.def("_solve", &solve, py::arg("weights"), py::arg("hamiltonian"), py::arg("v_coulomb"), py::arg("p0"),
        py::arg("electron_density0"), py::arg("T"), py::arg("tol"), py::arg("max_iter"), py::arg("mixing"),
        py::arg("history"), py::arg("damping"), py::arg("hartree"), py::arg("reference_density"),
        py::arg("local_interaction"), py::arg("symmetry"), py::arg("sectors"), py::arg("sector_counts"),
        py::arg("threads"), py::arg("observe"));
  py::class_<BoundProblem>(m, "_Problem")
      .def(py::init<const ArrayArg<double>&, const ArrayArg<cplx>&, const ArrayArg<cplx>&, double, double, bool,
                    const py::object&, const py::object&, const py::object&, const py::object&, const py::object&,
                    int, const py::object&>(),
           py::arg("weights"), py::arg("hamiltonian"), py::arg("v_coulomb"), py::arg("electron_density0"),
           py::arg("T"), py::arg("hartree"), py::arg("reference_density"), py::arg("local_interaction"),
           py::arg("symmetry"), py::arg("sectors"), py::arg("sector_counts"), py::arg("threads"),
           py::arg("fields_of"))
      .def("solve", &BoundProblem::solve, py::arg("p0"), py::arg("electron_density0"), py::arg("T"),
           py::arg("sector_counts"), py::arg("tol"), py::arg("max_iter"), py::arg("mixing"), py::arg("history"),
           py::arg("damping"), py::arg("observe"))
      .def("self_energy", &BoundProblem::self_energy, py::arg("density"))
      .def("check_run", &BoundProblem::check_run, py::arg("electron_density0"), py::arg("T"),
           py::arg("sector_counts"))
      .def_property_readonly("shape", &BoundProblem::shape)
      .def_property_readonly("threads", &BoundProblem::threads);
}

}  // namespace velmora

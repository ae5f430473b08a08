#include "binding/solve_binding.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "binding/arrays.hpp"
#include "common/thread_count.hpp"
#include "scf/entry_points.hpp"

namespace py = pybind11;

namespace velmora {
namespace {

Mixing mixing_of(const std::string& name) {
  if (name == "anderson") return Mixing::Anderson;
  if (name == "plain") return Mixing::Plain;
  throw std::invalid_argument("mixing must be 'anderson' or 'plain', not '" + name + "'");
}

// An array argument that may be None.
std::optional<ArrayArg<cplx>> optional_array(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<ArrayArg<cplx>>();
}

// Invalidates an iteration's density accessor when the callback returns or
// throws: the field it reads is overwritten by the next iteration.
struct Expire {
  std::shared_ptr<bool> alive;
  ~Expire() { *alive = false; }
};

// Runs the calculation; `observe(iteration, residual, energy, free_energy, mu,
// step, density)` is called once per iteration with the interpreter lock held
// and returns whether to stop; `density()` gives a read-only copy of that
// iteration's output density while the call lasts. Pending signals (Ctrl-C)
// are checked at the same point, so an interrupt arrives within one iteration.
//
// Returns the record that ScfResult takes by name: its computed fields, with
// the history as a dict of ScfHistory's fields.
py::dict solve(const ArrayArg<double>& weights, const ArrayArg<cplx>& hamiltonian, const ArrayArg<cplx>& v_coulomb,
               const ArrayArg<cplx>& p0, double electron_density0, double T, double tol, std::uint64_t max_iter,
               const std::string& mixing, std::size_t history, double damping, bool hartree,
               const py::object& reference_density, const py::object& local_interaction,
               const py::object& symmetry, int threads,
               const py::object& observe) {
  const std::optional<ArrayArg<cplx>> reference = optional_array(reference_density);
  const std::optional<ArrayArg<cplx>> local = optional_array(local_interaction);
  const std::optional<ArrayArg<cplx>> operations = optional_array(symmetry);
  ScfInputs in;
  in.hartree = hartree;
  if (reference) in.reference_density = view(*reference);
  if (local) in.local_interaction = view(*local);
  if (operations) in.symmetry = view(*operations);
  in.weights = view(weights);
  in.hamiltonian = view(hamiltonian);
  in.v_coulomb = view(v_coulomb);
  in.p0 = view(p0);
  in.electron_density0 = electron_density0;
  in.T = T;
  SolveOptions options;
  options.max_iter = max_iter;
  options.tol = tol;
  options.mixing = mixing_of(mixing);
  options.history = history;
  options.damping = damping;

  // The call's own OpenMP team: its parallel regions and the FFTW plans made
  // for it use `threads` (0: the process-wide setting).
  const ScopedThreadCount team(threads);
  ScfCalculation calculation(in, solve_setup(options));
  const GridShape g = calculation.shape();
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
    r.emplace(calculation.run(observer));
  }
  py::dict out;
  out["density"] = move_to_numpy(std::move(r->density), g);
  out["fock"] = move_to_numpy(std::move(r->fock), g);
  out["energy"] = r->energy;
  out["entropy"] = r->entropy;
  out["free_energy"] = r->free_energy;
  out["mu"] = r->mu;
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

}  // namespace

void register_solve(py::module_& m) {
  m.def("_solve", &solve, py::arg("weights"), py::arg("hamiltonian"), py::arg("v_coulomb"), py::arg("p0"),
        py::arg("electron_density0"), py::arg("T"), py::arg("tol"), py::arg("max_iter"), py::arg("mixing"),
        py::arg("history"), py::arg("damping"), py::arg("hartree"), py::arg("reference_density"),
        py::arg("local_interaction"), py::arg("symmetry"), py::arg("threads"), py::arg("observe"));
}

}  // namespace velmora

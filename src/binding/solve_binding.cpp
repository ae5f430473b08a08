#include "binding/solve_binding.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "binding/arrays.hpp"
#include "common/thread_count.hpp"
#include "scf/scf_calculation.hpp"

namespace py = pybind11;

namespace velmora {
namespace {

Mixing mixing_of(const std::string& name) {
  if (name == "anderson") return Mixing::Anderson;
  if (name == "plain") return Mixing::Plain;
  throw std::invalid_argument("mixing must be 'anderson' or 'plain', not '" + name + "'");
}

// Runs the calculation; `observe(iteration, residual, energy, free_energy, mu,
// step)` is called once per iteration with the interpreter lock held and
// returns whether to stop. Pending signals (Ctrl-C) are checked at the same
// point, so an interrupt arrives within one iteration.
py::dict solve(const ArrayArg<double>& weights, const ArrayArg<cplx>& hamiltonian, const ArrayArg<cplx>& v_coulomb,
               const ArrayArg<cplx>& p0, double electron_density0, double T, double tol, std::uint64_t max_iter,
               const std::string& mixing, std::size_t history, double damping, bool hartree,
               const py::object& reference_density, int threads, const py::object& observe) {
  using ComplexArray = py::array_t<cplx, py::array::c_style | py::array::forcecast>;
  ComplexArray reference;
  ScfInputs in;
  in.hartree = hartree;
  if (!reference_density.is_none()) {
    reference = ComplexArray::ensure(reference_density);
    if (!reference) throw py::error_already_set();
    in.reference_density.data = reference.data();
    in.reference_density.shape.assign(reference.shape(), reference.shape() + reference.ndim());
  }
  in.weights = view(weights);
  in.hamiltonian = view(hamiltonian);
  in.v_coulomb = view(v_coulomb);
  in.p0 = view(p0);
  in.electron_density0 = electron_density0;
  in.T = T;
  ScfSettings settings;
  settings.flavour = Flavour::Solve;
  settings.max_iter = max_iter;
  settings.tol = tol;
  settings.mixing = mixing_of(mixing);
  settings.history = history;
  settings.damping = damping;

  // The call's own OpenMP team: its parallel regions and the FFTW plans made
  // for it use `threads` (0: the process-wide setting).
  const ScopedThreadCount team(threads);
  ScfCalculation calculation(in, settings);
  const IterationObserver observer = [&observe](const IterationInfo& info) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (observe.is_none()) return false;
    const py::object stop =
        observe(info.iteration, info.residual, info.energy, info.free_energy, info.mu, info.step);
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
  const GridShape g = r->shape;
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
  out["history_residual"] = vector_to_numpy(r->history.residual);
  out["history_free_energy"] = vector_to_numpy(r->history.free_energy);
  out["history_mu"] = vector_to_numpy(r->history.mu);
  out["history_step"] = vector_to_numpy(r->history.step);
  return out;
}

}  // namespace

void register_solve(py::module_& m) {
  m.def("_solve", &solve, py::arg("weights"), py::arg("hamiltonian"), py::arg("v_coulomb"), py::arg("p0"),
        py::arg("electron_density0"), py::arg("T"), py::arg("tol"), py::arg("max_iter"), py::arg("mixing"),
        py::arg("history"), py::arg("damping"), py::arg("hartree"), py::arg("reference_density"),
        py::arg("threads"), py::arg("observe"));
}

}  // namespace velmora

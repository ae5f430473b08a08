#include "binding/hartreefock_binding.hpp"

#include <optional>

#include "binding/arrays.hpp"
#include "scf/scf_calculation.hpp"

namespace py = pybind11;

namespace velmora {
namespace {

py::tuple hartreefock_iteration_zentho(const ArrayArg<double>& weights, const ArrayArg<cplx>& hamiltonian,
                                       const ArrayArg<cplx>& v_coulomb, const ArrayArg<cplx>& p0,
                                       RealArg electron_density0, RealArg T, CountArg max_iter, RealArg comm_tol,
                                       CountArg diis_size, RealArg mixing_alpha) {
  ScfInputs in;
  in.weights = view(weights);
  in.hamiltonian = view(hamiltonian);
  in.v_coulomb = view(v_coulomb);
  in.p0 = view(p0);
  in.electron_density0 = electron_density0.value;
  in.T = T.value;
  ScfSettings settings;
  settings.flavour = Flavour::Tuple;
  settings.max_iter = max_iter.value;
  settings.tol = comm_tol.value;
  settings.diis_size = diis_size.value;
  settings.mixing_alpha = mixing_alpha.value;

  // Validation, planning and the DIIS history happen with the interpreter
  // lock held, which also serialises planning against other Python threads;
  // the plans are destroyed with it held too.
  ScfCalculation calculation(in, settings);
  std::optional<ScfResult> r;
  {
    py::gil_scoped_release nogil;
    r.emplace(calculation.run());
  }
  const std::uint64_t last = r->iterations == 0 ? 0 : r->iterations - 1;
  return py::make_tuple(copy_to_numpy(r->density, r->shape), copy_to_numpy(r->fock, r->shape), r->energy, r->mu,
                        last);
}

}  // namespace

void register_hartreefock(py::module_& m) {
  m.def("hartreefock_iteration_zentho", &hartreefock_iteration_zentho, py::arg("weights"), py::arg("hamiltonian"),
        py::arg("v_coulomb"), py::arg("p0"), py::arg("electron_density0"), py::arg("T"), py::arg("max_iter"),
        py::arg("comm_tol"), py::arg("diis_size"), py::arg("mixing_alpha"));
  // The function belongs to the public package, where callers find it.
  m.attr("hartreefock_iteration_zentho").attr("__module__") = "velmora";
}

}  // namespace velmora

#include "binding/hartreefock_binding.hpp"

#include <pybind11/numpy.h>

#include "binding/argument_casters.hpp"

#include <algorithm>

#include "convergence/diis.hpp"
#include "convergence/lbfgs.hpp"
#include "scf/next_density.hpp"
#include "scf/scf_inputs.hpp"
#include "scf/scf_loop.hpp"
#include "scf/scf_workspace.hpp"

namespace py = pybind11;

namespace velmora {
namespace {

template <class T>
ArrayRef<T> view(const ArrayArg<T>& a) {
  ArrayRef<T> ref;
  ref.data = a.array.data();
  ref.shape.assign(a.array.shape(), a.array.shape() + a.array.ndim());
  return ref;
}

// A new, owning, writeable C-contiguous array holding a copy of the field.
py::array_t<cplx> to_numpy(const KMatrixField& field, const GridShape& g) {
  py::array_t<cplx> out({g.nk1, g.nk2, g.d, g.d});
  std::copy(field.begin(), field.end(), out.mutable_data());
  return out;
}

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

  // Planning and every other FFTW planner call happen with the interpreter
  // lock held, which also serialises them against other Python threads.
  const GridShape g = validate_inputs(in);
  ScfWorkspace ws(in);
  KMatrixField density(in.p0.data, in.p0.data + g.total());
  DiisHistory diis(diis_size.value);

  py::tuple result;
  {
    py::gil_scoped_release nogil;
    LbfgsHistory lbfgs(diis_size.value, g.total());
    NextDensity next{diis, lbfgs, mixing_alpha.value};
    const ScfOutcome out = run_scf(ws, density, next, ScfControls{max_iter.value, comm_tol.value});

    py::gil_scoped_acquire gil;
    result = py::make_tuple(to_numpy(density, g), to_numpy(out.fock, g), out.energy, out.mu, out.iterations);
  }
  return result;
}

}  // namespace

void register_hartreefock(py::module_& m) {
  m.def("hartreefock_iteration_zentho", &hartreefock_iteration_zentho, py::arg("weights"), py::arg("hamiltonian"),
        py::arg("v_coulomb"), py::arg("p0"), py::arg("electron_density0"), py::arg("T"), py::arg("max_iter"),
        py::arg("comm_tol"), py::arg("diis_size"), py::arg("mixing_alpha"));
}

}  // namespace velmora

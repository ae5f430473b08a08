// The compiled half of the velmora package. PYBIND11_MODULE refuses to load
// under an interpreter other than the one it was compiled for, with an
// ImportError naming both versions, before anything else runs.

#include <pybind11/pybind11.h>

#include "binding/hartreefock_binding.hpp"
#include "binding/solve_binding.hpp"
#include "scf/next_density.hpp"

PYBIND11_MODULE(_velmora, m) {
  m.doc() = "Hartree–Fock (k-grid) with FFTW + Eigen + OpenMP + optional Boost toms748";
  velmora::register_hartreefock(m);
  velmora::register_solve(m);
  // The tuple function's switch between its two next-density rules and the
  // preconditioner's level shift, for the NumPy reference that mirrors them.
  m.attr("DIIS_THRESHOLD") = velmora::kDiisThreshold;
  m.attr("PRECONDITION_SHIFT") = velmora::kPreconditionShift;
}

// The compiled half of the velmora package. PYBIND11_MODULE refuses to load
// under an interpreter other than the one it was compiled for, with an
// ImportError naming both versions, before anything else runs.

#include <pybind11/pybind11.h>

#include "binding/hartreefock_binding.hpp"
#include "binding/solve_binding.hpp"

PYBIND11_MODULE(_velmora, m) {
  m.doc() = "Hartree–Fock (k-grid) with FFTW + Eigen + OpenMP + optional Boost toms748";
  velmora::register_hartreefock(m);
  velmora::register_solve(m);
}

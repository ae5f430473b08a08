#pragma once
// Registration of the compiled half of velmora.solve (`_solve`), which the
// package's Python layer wraps with its documentation and result record.

#include <pybind11/pybind11.h>

namespace velmora {

void register_solve(pybind11::module_& m);

}  // namespace velmora

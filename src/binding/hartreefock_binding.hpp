#pragma once
// Registration of hartreefock_iteration_zentho on the extension module.

#include <pybind11/pybind11.h>

namespace velmora {

void register_hartreefock(pybind11::module_& m);

}  // namespace velmora

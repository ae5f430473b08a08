#pragma once
// Making a problem without holding the interpreter.
//
// Checking the arrays, transforming the kernel and planning the transforms
// touch no Python object: they run with the interpreter lock released, so
// other Python threads go on meanwhile (the arrays stay alive: the caller's
// arguments hold them). Planning cannot be cut short, but its effort is
// bounded (fft/fftw_batched_2d.hpp); a Ctrl-C that arrives meanwhile is
// raised as soon as the problem is made.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "scf/scf_problem.hpp"

namespace velmora {

inline std::unique_ptr<ScfProblem> prepare_problem(const ScfInputs& in, Messages messages, bool check_values,
                                                   std::shared_ptr<FieldPool> fields = nullptr) {
  std::unique_ptr<ScfProblem> problem;
  {
    pybind11::gil_scoped_release nogil;
    problem = std::make_unique<ScfProblem>(in, messages, check_values, std::move(fields));
  }
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  return problem;
}

}  // namespace velmora

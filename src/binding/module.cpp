// The compiled half of the velmora package. PYBIND11_MODULE refuses to load
// under an interpreter other than the one it was compiled for, with an
// ImportError naming both versions, before anything else runs.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "binding/hartreefock_binding.hpp"
#include "binding/solve_binding.hpp"
#include "bands/chemical_potential.hpp"
#include "binding/argument_casters.hpp"
#include "common/hermitian.hpp"
#include "common/k_matrix_field.hpp"
#include "convergence/diis_quasi_newton.hpp"
#include "fft/fftw_batched_2d.hpp"
#include "scf/scf_inputs.hpp"

PYBIND11_MODULE(_velmora, m) {
  m.doc() = "Hartree–Fock (k-grid) with FFTW + Eigen + OpenMP + optional Boost toms748";
  velmora::register_hartreefock(m);
  velmora::register_solve(m);
  // The tuple function's switch between its two next-density rules and the
  // preconditioner's level shift, for the NumPy reference that mirrors them.
  m.attr("DIIS_THRESHOLD") = velmora::kDiisThreshold;
  m.attr("PRECONDITION_SHIFT") = velmora::kPreconditionShift;
  // The occupation rule and the chemical-potential searches, likewise.
  m.attr("T_FLOOR") = velmora::kTemperatureFloor;
  m.attr("X_CUTOFF") = velmora::kOccupationCutoff;
  m.attr("WIDTH_T_MIN") = velmora::kBracketMinT;
  m.attr("WIDTH_FIXED") = velmora::kBracketMargin * velmora::kBracketMinT;
  m.attr("WIDTH_FACTOR") = velmora::kBracketMargin;
  m.attr("MAX_EXPANSIONS") = velmora::kMaxExpansions;
  m.attr("MAX_BISECTIONS") = velmora::kMaxBisections;
  m.attr("MU_TOL") = velmora::kCountTolerance;
  m.attr("COUNT_ROUNDING_ULPS") = velmora::kCountRoundingUlps;
  m.attr("DEGENERATE_ULPS") = velmora::kDegenerateUlps;
  m.attr("HERMITIAN_TOLERANCE") = velmora::kHermitianTolerance;
  m.def(
      "hermitian_excess",
      [](const velmora::ArrayArg<velmora::cplx>& field) {
        // (max |A - A^H|, max |A|, index of the worst matrix) over a field of
        // (..., d, d) matrices: the package's one Hermiticity measure.
        const auto& a = field.array;
        if (a.ndim() < 2 || a.shape(a.ndim() - 1) != a.shape(a.ndim() - 2)) {
          throw std::invalid_argument("hermitian_excess needs an array of square matrices (..., d, d)");
        }
        const auto d = static_cast<std::size_t>(a.shape(a.ndim() - 1));
        const std::size_t blocks = d == 0 ? 0 : static_cast<std::size_t>(a.size()) / (d * d);
        const velmora::HermitianExcess e = velmora::hermitian_excess(a.data(), blocks, d);
        pybind11::tuple index(a.ndim() - 2);
        std::size_t rest = e.block;
        for (auto i = a.ndim() - 2; i-- > 0;) {
          const auto n = static_cast<std::size_t>(a.shape(i));
          index[static_cast<std::size_t>(i)] = n == 0 ? 0 : rest % n;
          rest = n == 0 ? 0 : rest / n;
        }
        return pybind11::make_tuple(e.asymmetry, e.largest, index);
      },
      pybind11::arg("field"));
  // The process-wide FFT planning setting (fft/fftw_batched_2d.hpp), by name;
  // returns the previous one. velmora.set_fft_planning checks the name first.
  m.def(
      "_set_fft_planning",
      [](const std::string& mode) {
        using Planning = velmora::FftwBatched2D::Planning;
        if (mode != "measure" && mode != "estimate") {
          throw std::invalid_argument("mode must be 'measure' or 'estimate', not '" + mode + "'");
        }
        const Planning previous = velmora::FftwBatched2D::planning();
        velmora::FftwBatched2D::set_planning(mode == "estimate" ? Planning::Estimate : Planning::Measure);
        return std::string(previous == Planning::Estimate ? "estimate" : "measure");
      },
      pybind11::arg("mode"));
  m.def("q_zero_index", &velmora::q_zero_index, pybind11::arg("n"),
        "Index of q = 0 on a kernel axis of n points: ceil(n/2) mod n.");
}

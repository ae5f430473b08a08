#pragma once
// Per-call problem data and FFT machinery of one Hartree–Fock calculation.
//
// Built once per call before the loop (all FFTW planning happens here) and
// destroyed after it. Owns copies of the weights and of H, the transformed
// interaction kernel with the mean k-point weight folded in, the batched FFT
// engine and the FFT work array `scratch`. Nothing in it changes after
// construction except the contents of `scratch`, which are meaningless between
// uses; one self-energy build at a time per workspace.
//
// Construction order: engine (planning), scalars, weights, H, scratch, kernel.
// Throws std::invalid_argument for shape errors (the kernel's trailing
// dimensions: "V last dims must be (1,1) or (d,d)", reported after planning),
// std::runtime_error for FFTW planning failures, std::bad_alloc when out of
// memory. Sets Eigen's global thread count to 1: every Eigen operation then
// runs on the thread that calls it, inside our own parallel loops.

#include <cstddef>
#include <vector>

#include "common/fftw_array.hpp"
#include "common/k_matrix_field.hpp"
#include "fft/fftw_batched_2d.hpp"
#include "scf/scf_inputs.hpp"

namespace velmora {

struct ScfWorkspace {
  explicit ScfWorkspace(const ScfInputs& in);

  GridShape shape;
  std::size_t total;
  FftwBatched2D engine;
  double T;
  double electron_density0;
  std::vector<double> weights;  // flat k order, unnormalised
  double weight_sum = 0.0;
  double weight_mean = 0.0;
  KMatrixField hamiltonian;
  FftwArray scratch;
  // Exactly one of the two kernels is filled: kernel_hat (total entries,
  // KMatrixField layout) for a (d,d) kernel, kernel_hat_scalar (one value per
  // k-point) for a (1,1) kernel. Both are forward transforms of weight_mean·V.
  bool scalar_kernel = false;
  FftwArray kernel_hat;
  FftwArray kernel_hat_scalar;

 private:
  void prepare_kernel(const ArrayRef<cplx>& v);
};

}  // namespace velmora

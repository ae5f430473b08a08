#pragma once
// Per-call problem data and FFT machinery of one Hartree–Fock calculation.
//
// Built once per call before the loop (all FFTW planning happens here) and
// destroyed after it. Owns copies of the weights and of H and the exchange
// operator (FFT engine, transformed kernel, work array). Nothing in it changes
// after construction except the operator's work array; one self-energy build
// at a time per workspace.
//
// Construction order: engine (planning), scalars, weights, H, kernel.
// Throws std::invalid_argument for shape errors (the kernel's trailing
// dimensions: "V last dims must be (1,1) or (d,d)", reported after planning),
// std::runtime_error for FFTW planning failures, std::bad_alloc when out of
// memory. Sets Eigen's global thread count to 1: every Eigen operation then
// runs on the thread that calls it, inside our own parallel loops.

#include <cstddef>
#include <vector>

#include "common/k_matrix_field.hpp"
#include "fft/exchange_operator.hpp"
#include "scf/scf_inputs.hpp"

namespace velmora {

struct ScfWorkspace {
  explicit ScfWorkspace(const ScfInputs& in);

  GridShape shape;
  std::size_t total;
  ExchangeOperator exchange;
  double T;
  double electron_density0;
  std::vector<double> weights;  // flat k order, unnormalised
  double weight_sum = 0.0;
  double weight_mean = 0.0;
  KMatrixField hamiltonian;
};

// fock ← H + Σ[P] (and sigma ← Σ[P] when not null) with the workspace's H.
inline void build_fock(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma) {
  ws.exchange.fock(ws.hamiltonian, P, fock, sigma);
}

// sigma ← Σ[P].
inline void build_exchange_self_energy(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& sigma) {
  ws.exchange.self_energy(P, sigma);
}

}  // namespace velmora

#pragma once
// Shared fixtures for the core's unit tests: seeded random fields, direct
// (slow, obviously correct) reference computations and tolerances.

#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

#include "common/k_matrix_field.hpp"
#include "scf/scf_inputs.hpp"

namespace velmora::test {

inline constexpr double kPi = 3.14159265358979323846;

// Round-off of O(n) double sums with n up to a few thousand terms of size ~1.
inline constexpr double kTight = 1e-12;
// FFT-based results against direct sums: the transform's error grows like
// ε·log N times the field's magnitude.
inline constexpr double kFft = 1e-10;

inline KMatrixField random_field(std::size_t n, unsigned seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, scale);
  KMatrixField f(n);
  for (auto& z : f) z = cplx(gauss(rng), gauss(rng));
  return f;
}

// Random field whose every d×d block is Hermitian.
inline KMatrixField random_hermitian_field(const GridShape& g, unsigned seed, double scale = 1.0) {
  KMatrixField f = random_field(g.total(), seed, scale);
  const std::size_t d = g.d;
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    cplx* b = f.data() + k * d * d;
    for (std::size_t a = 0; a < d; ++a) {
      b[a * d + a] = b[a * d + a].real();
      for (std::size_t c = 0; c < a; ++c) b[c * d + a] = std::conj(b[a * d + c]);
    }
  }
  return f;
}

inline double max_abs_diff(const KMatrixField& a, const KMatrixField& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Owns the arrays behind an ScfInputs, so tests can build a workspace.
struct Problem {
  GridShape g;
  std::vector<double> weights;
  KMatrixField hamiltonian;
  KMatrixField kernel;
  std::size_t dv = 1;
  KMatrixField p0;
  double electron_density0 = 1.0;
  double T = 0.05;

  Problem(std::size_t nk1, std::size_t nk2, std::size_t d, std::size_t dv_, unsigned seed)
      : g{nk1, nk2, d},
        weights(nk1 * nk2, 1.0 / static_cast<double>(nk1 * nk2)),
        hamiltonian(random_hermitian_field(g, seed)),
        kernel(random_field(nk1 * nk2 * dv_ * dv_, seed + 1)),
        dv(dv_),
        p0(random_hermitian_field(g, seed + 2, 0.2)) {}

  ScfInputs inputs() const {
    ScfInputs in;
    in.weights = {weights.data(), {g.nk1, g.nk2}};
    in.hamiltonian = {hamiltonian.data(), {g.nk1, g.nk2, g.d, g.d}};
    in.v_coulomb = {kernel.data(), {g.nk1, g.nk2, dv, dv}};
    in.p0 = {p0.data(), {g.nk1, g.nk2, g.d, g.d}};
    in.electron_density0 = electron_density0;
    in.T = T;
    return in;
  }
};

}  // namespace velmora::test

#include "scf/scf_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/require.hpp"

namespace velmora {

GridShape hamiltonian_shape(const std::vector<std::size_t>& h) {
  require(h.size() == 4, "H must be (nk1,nk2,d,d)");
  require(h[3] == h[2], "H last two dims must be equal (d,d)");
  return GridShape{h[0], h[1], h[2]};
}

void check_weights_shape(const std::vector<std::size_t>& w, const GridShape& g) {
  require(w.size() == 2 && w[0] == g.nk1 && w[1] == g.nk2, "weights must be (nk1,nk2)");
}

void check_density_shape(const std::vector<std::size_t>& p, const GridShape& g) {
  require(p.size() == 4 && p[0] == g.nk1 && p[1] == g.nk2 && p[2] == g.d && p[3] == g.d,
          "p0 must be (nk1,nk2,d,d)");
}

void check_kernel_grid(const std::vector<std::size_t>& v, const GridShape& g) {
  require(v.size() == 4 && v[0] == g.nk1 && v[1] == g.nk2, "V must be (nk1,nk2,dv1,dv2)");
}

void check_reference_shape(const ScfInputs& in, const GridShape& g) {
  if (in.reference_density.data == nullptr) return;
  const auto& r = in.reference_density.shape;
  require(r.size() == 4 && r[0] == g.nk1 && r[1] == g.nk2 && r[2] == g.d && r[3] == g.d,
          "reference_density must be (nk1,nk2,d,d)");
}

GridShape validate_inputs(const ScfInputs& in) {
  const GridShape g = hamiltonian_shape(in.hamiltonian.shape);
  check_weights_shape(in.weights.shape, g);
  check_density_shape(in.p0.shape, g);
  check_kernel_grid(in.v_coulomb.shape, g);
  return g;
}

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// "(i1, i2, a, b)" of a flat KMatrixField-like index with trailing dims (n, n).
std::string where(std::size_t flat, const GridShape& g, std::size_t n) {
  const std::size_t b = flat % n;
  const std::size_t a = (flat / n) % n;
  const std::size_t k = flat / (n * n);
  return format("[%zu, %zu, %zu, %zu]", k / g.nk2, k % g.nk2, a, b);
}

void check_finite(const char* name, const cplx* data, std::size_t count, const GridShape& g, std::size_t n) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!finite(data[i])) {
      throw std::invalid_argument(format("%s must be finite: %s%s = %g%+gj", name, name, where(i, g, n).c_str(),
                                         data[i].real(), data[i].imag()));
    }
  }
}

// Largest |A_ab − conj(A_ba)| over all blocks, against max |A|.
void check_hermitian(const char* name, const cplx* data, const GridShape& g, std::size_t n) {
  double largest = 0.0;
  double worst = 0.0;
  std::size_t worst_at = 0;
  const std::size_t count = g.kpoints() * n * n;
  for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, std::abs(data[i]));
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const cplx* m = data + k * n * n;
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = a; b < n; ++b) {
        const double dev = std::abs(m[a * n + b] - std::conj(m[b * n + a]));
        if (dev > worst) {
          worst = dev;
          worst_at = k * n * n + a * n + b;
        }
      }
    }
  }
  if (worst > kHermitianTolerance * largest) {
    throw std::invalid_argument(format(
        "%s is not Hermitian: |%s%s - conj(%s%s)| = %.3g, more than %g x max|%s| = %.3g", name, name,
        where(worst_at, g, n).c_str(), name,
        where((worst_at / (n * n)) * n * n + (worst_at % n) * n + (worst_at / n) % n, g, n).c_str(), worst,
        kHermitianTolerance, name, kHermitianTolerance * largest));
  }
}

}  // namespace

void check_solve_inputs(const ScfInputs& in, const GridShape& g) {
  if (g.kpoints() == 0) {
    throw std::invalid_argument(format("the k-grid is empty: nk1 = %zu, nk2 = %zu", g.nk1, g.nk2));
  }
  require(g.d > 0, "hamiltonian has no orbitals: d = 0");
  double weight_sum = 0.0;
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const double w = in.weights.data[k];
    if (!std::isfinite(w) || w < 0.0) {
      throw std::invalid_argument(format("weights must be finite and non-negative: weights[%zu, %zu] = %g",
                                         k / g.nk2, k % g.nk2, w));
    }
    weight_sum += w;
  }
  require(weight_sum > 0.0, "weights must not all be zero");
  check_finite("hamiltonian", in.hamiltonian.data, g.total(), g, g.d);
  const std::size_t dv = in.v_coulomb.shape[2];
  check_finite("v_coulomb", in.v_coulomb.data, g.kpoints() * dv * dv, g, dv);
  check_finite("p0", in.p0.data, g.total(), g, g.d);
  check_reference_shape(in, g);
  if (in.reference_density.data != nullptr) {
    check_finite("reference_density", in.reference_density.data, g.total(), g, g.d);
  }
  check_hermitian("hamiltonian", in.hamiltonian.data, g, g.d);
  check_hermitian("v_coulomb", in.v_coulomb.data, g, dv);
  if (std::isnan(in.T)) throw std::invalid_argument("T must be a number, not nan");
  if (std::isinf(in.T)) throw std::invalid_argument(format("T must be finite, not %g", in.T));
  // The μ search brackets the levels with a margin of 10·|T| and may widen
  // it 3^60-fold; beyond this the bracket overflows and μ is lost.
  if (std::fabs(in.T) > kMaxTemperature) {
    throw std::invalid_argument(format("|T| must be at most %g, not %g", kMaxTemperature, in.T));
  }
  const double n0 = in.electron_density0;
  const double full = static_cast<double>(g.d) * weight_sum;
  // Rounding of the weight sum: a count equal to d·Σw, summed in another
  // order, must still pass.
  const double slack = 1e-12 * full;
  if (!std::isfinite(n0) || n0 < -slack || n0 > full + slack) {
    throw std::invalid_argument(format(
        "electron_density0 = %.17g is outside [0, d*sum(weights)] = [0, %.17g]: no chemical potential places it",
        n0, full));
  }
}

bool kernel_is_variational(const ArrayRef<cplx>& v, const GridShape& g) {
  const std::size_t n1 = g.nk1;
  const std::size_t n2 = g.nk2;
  const std::size_t dv = v.shape[2];
  const std::size_t block = dv * dv;
  const std::size_t count = g.kpoints() * block;
  if (count == 0) return true;
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, std::abs(v.data[i]));
  // −q of index i is 2·q0 − i with q0 = ⌈n/2⌉ mod n.
  const std::size_t m1 = 2 * ((n1 + 1) / 2 % n1);
  const std::size_t m2 = 2 * ((n2 + 1) / 2 % n2);
  for (std::size_t i1 = 0; i1 < n1; ++i1) {
    const std::size_t j1 = (m1 + n1 - i1) % n1;
    for (std::size_t i2 = 0; i2 < n2; ++i2) {
      const std::size_t j2 = (m2 + n2 - i2) % n2;
      const cplx* a = v.data + (i1 * n2 + i2) * block;
      const cplx* b = v.data + (j1 * n2 + j2) * block;
      for (std::size_t x = 0; x < dv; ++x) {
        for (std::size_t y = 0; y < dv; ++y) {
          if (std::abs(a[x * dv + y] - b[y * dv + x]) > kHermitianTolerance * largest) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace velmora

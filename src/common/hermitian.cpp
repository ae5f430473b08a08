#include "common/hermitian.hpp"

#include <cmath>


namespace velmora {
namespace {

// Squared moduli throughout: no square root per entry. An entry whose square
// overflows makes `largest` infinite, and the test then fails safe.
inline void track(double& m, double v) {
  if (!(v <= m) && !std::isnan(m)) m = v;  // a NaN, once seen, stays
}

bool within_tolerance(double asymmetry_sq, double largest_sq) {
  return std::isfinite(largest_sq) && asymmetry_sq <= kHermitianRounding * kHermitianRounding * largest_sq;
}

}  // namespace

bool HermitianExcess::within(double tolerance) const {
  return std::isfinite(largest) && std::isfinite(asymmetry) && asymmetry <= tolerance * largest;
}

HermitianExcess hermitian_excess(const cplx* x, std::size_t blocks, std::size_t d) {
  // Moduli, not their squares: entries up to the largest double are
  // measured, not overflowed. A NaN, once seen, stays.
  const std::size_t bsize = d * d;
  double largest = 0.0;
  double asymmetry = 0.0;
  HermitianExcess e;
  for (std::size_t k = 0; k < blocks; ++k) {
    const cplx* b = x + k * bsize;
    for (std::size_t r = 0; r < d; ++r) {
      for (std::size_t c = 0; c <= r; ++c) {
        track(largest, std::abs(b[r * d + c]));
        track(largest, std::abs(b[c * d + r]));
        const double a = std::abs(b[r * d + c] - std::conj(b[c * d + r]));
        if (a > asymmetry || (std::isnan(a) && !std::isnan(asymmetry))) {
          asymmetry = a;
          e.block = k;
          e.row = r;
          e.col = c;
        }
      }
    }
  }
  e.asymmetry = asymmetry;
  e.largest = largest;
  return e;
}

bool field_is_hermitian(const cplx* x, std::size_t blocks, std::size_t d) {
  return hermitian_excess(x, blocks, d).within(kHermitianRounding);
}

bool values_are_real(const cplx* x, std::size_t n) {
  double largest = 0.0;
  double imaginary = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    track(largest, std::norm(x[i]));
    track(imaginary, x[i].imag() * x[i].imag());
  }
  return within_tolerance(imaginary, largest);
}

bool pack_lower_if_hermitian(const cplx* block, std::size_t d, cplx* lower) {
  double largest = 0.0;
  double asymmetry = 0.0;
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t c = 0; c <= r; ++c) {
      const cplx v = block[r * d + c];
      const cplx w = block[c * d + r];
      *lower++ = v;
      track(largest, std::norm(v));
      track(largest, std::norm(w));
      track(asymmetry, std::norm(v - std::conj(w)));
    }
  }
  return within_tolerance(asymmetry, largest);
}

}  // namespace velmora

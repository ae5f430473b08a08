#include "common/hermitian.hpp"

#include <cmath>
#include <vector>

#include "common/parallel.hpp"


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

namespace {

// The excess over blocks [begin, end): the first largest asymmetry wins.
HermitianExcess excess_of(const cplx* x, std::size_t begin, std::size_t end, std::size_t d) {
  const std::size_t bsize = d * d;
  double largest = 0.0;
  double asymmetry = 0.0;
  HermitianExcess e;
  for (std::size_t k = begin; k < end; ++k) {
    const cplx* b = x + k * bsize;
    for (std::size_t r = 0; r < d; ++r) {
      for (std::size_t c = 0; c <= r; ++c) {
        track(largest, modulus(b[r * d + c]));
        track(largest, modulus(b[c * d + r]));
        const double a = modulus(b[r * d + c] - std::conj(b[c * d + r]));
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

}  // namespace

HermitianExcess hermitian_excess(const cplx* x, std::size_t blocks, std::size_t d) {
  // Moduli, not their squares: entries up to the largest double are
  // measured, not overflowed. A NaN, once seen, stays. Blocks are scanned in
  // static blocks per thread and the parts merged in block order, so the
  // entry named is the serial scan's whatever the thread count.
  std::vector<HermitianExcess> parts(team_size());
  parallel_blocks(blocks, Cost{3.0 * static_cast<double>(d * d)}, [&](std::size_t begin, std::size_t end,
                                                                      std::size_t t) {
    parts[t] = excess_of(x, begin, end, d);
  });
  HermitianExcess e;
  for (const HermitianExcess& p : parts) {
    track(e.largest, p.largest);
    if (p.asymmetry > e.asymmetry || (std::isnan(p.asymmetry) && !std::isnan(e.asymmetry))) {
      e.asymmetry = p.asymmetry;
      e.block = p.block;
      e.row = p.row;
      e.col = p.col;
    }
  }
  return e;
}

double max_modulus(const cplx* x, std::size_t n) {
  return parallel_max(n, Cost{1.0}, [&](std::size_t begin, std::size_t end) {
    // The largest squared modulus in a loop that vectorises, one square root
    // at the end; the careful modulus only when a square left the range
    // where it is exact, or an entry is NaN (which the comparison skips).
    double m2 = 0.0;
    unsigned nan = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double n2 = x[i].real() * x[i].real() + x[i].imag() * x[i].imag();
      m2 = n2 > m2 ? n2 : m2;
      nan |= static_cast<unsigned>(n2 != n2);
    }
    if (nan == 0 && m2 >= 0x1p-1000 && m2 <= 0x1p+1000) return std::sqrt(m2);
    double m = 0.0;
    for (std::size_t i = begin; i < end; ++i) track(m, modulus(x[i]));
    return m;
  });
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

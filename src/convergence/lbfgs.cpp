#include "convergence/lbfgs.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel.hpp"

namespace velmora {

LbfgsHistory::LbfgsHistory(std::uint64_t cap, std::uint64_t len)
    : steps(cap, KMatrixField(len)),
      gradient_changes(cap, KMatrixField(len)),
      curvatures(cap, cplx(0.0)),
      capacity(cap),
      length(len) {}

namespace {

// Entries per partial sum of a bilinear product. Fixed, so the summation
// order — and every bit of the result — does not depend on the thread count.
constexpr std::size_t kChunk = 4096;

}  // namespace

cplx bilinear(const KMatrixField& a, const KMatrixField& b) {
  const std::size_t n = a.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<cplx> partial(chunks);
  parallel_for(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    // Real and imaginary parts as separate simd reductions so the loop
    // vectorises; the chunk boundaries, not the thread count, fix the order.
    double re = 0.0, im = 0.0;
#pragma omp simd reduction(+ : re, im)
    for (std::size_t m = c * kChunk; m < end; ++m) {
      re += a[m].real() * b[m].real() - a[m].imag() * b[m].imag();
      im += a[m].real() * b[m].imag() + a[m].imag() * b[m].real();
    }
    partial[c] = cplx(re, im);
  });
  cplx sum = 0.0;
  for (const cplx& p : partial) sum += p;
  return sum;
}

namespace {

// ρ = 1/σ, or 0 when |σ| is at round-off level (an empty slot).
cplx curvature_inverse(cplx sigma) { return std::abs(sigma) > 1e-18 ? 1.0 / sigma : cplx(0.0); }

// a ← a + c·b
void axpy(KMatrixField& a, cplx c, const KMatrixField& b) {
  parallel_blocks(a.size(), [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t m = begin; m < end; ++m) a[m] += c * b[m];
  });
}

}  // namespace

KMatrixField lbfgs_step(LbfgsHistory& history, const KMatrixField& x, const KMatrixField& g, double step) {
  KMatrixField x_new;
  lbfgs_step(history, x, g, step, x_new);
  return x_new;
}

void lbfgs_step(LbfgsHistory& h, const KMatrixField& x, const KMatrixField& g, double step, KMatrixField& x_new) {
  if (h.capacity == 0 || h.length == 0) {
    x_new = x;
    return;
  }
  if (h.updates == 0) {  // the first call only remembers where it stood
    h.previous_x = x;
    h.previous_g = g;
    h.updates = 1;
    x_new = x;
    return;
  }

  const std::size_t newest = h.updates % h.capacity;
  KMatrixField& s_new = h.steps[newest];
  KMatrixField& y_new = h.gradient_changes[newest];
  parallel_blocks(h.length, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t m = begin; m < end; ++m) {
      s_new[m] = x[m] - h.previous_x[m];
      y_new[m] = g[m] - h.previous_g[m];
    }
  });
  h.curvatures[newest] = bilinear(s_new, y_new);
  ++h.updates;
  h.previous_x = x;
  h.previous_g = g;

  KMatrixField& q = h.q;
  q = g;
  std::vector<cplx> alpha(h.capacity);
  for (std::size_t i = h.capacity; i-- > 0;) {
    alpha[i] = curvature_inverse(h.curvatures[i]) * bilinear(h.steps[i], q);
    axpy(q, -alpha[i], h.gradient_changes[i]);
  }

  const cplx yy = bilinear(y_new, y_new);
  const cplx gamma = std::abs(yy) > 1e-18 ? bilinear(y_new, s_new) / yy : cplx(0.0);
  KMatrixField& r = h.r;
  r.resize(h.length);
  parallel_blocks(h.length, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t m = begin; m < end; ++m) r[m] = gamma * q[m];
  });

  for (std::size_t i = 0; i < h.capacity; ++i) {
    const cplx beta = curvature_inverse(h.curvatures[i]) * bilinear(h.gradient_changes[i], r);
    axpy(r, alpha[i] - beta, h.steps[i]);
  }

  x_new.resize(h.length);
  parallel_blocks(h.length, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t m = begin; m < end; ++m) x_new[m] = x[m] + step * r[m];
  });
}

}  // namespace velmora

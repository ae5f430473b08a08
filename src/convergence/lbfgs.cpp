#include "convergence/lbfgs.hpp"

#include <cmath>

namespace velmora {

LbfgsHistory::LbfgsHistory(std::uint64_t cap, std::uint64_t len)
    : steps(cap, KMatrixField(len)), gradient_changes(cap, KMatrixField(len)), capacity(cap), length(len) {}

cplx bilinear(const KMatrixField& a, const KMatrixField& b) {
  cplx sum = 0.0;
  for (std::size_t m = 0; m < a.size(); ++m) sum += a[m] * b[m];
  return sum;
}

namespace {

// ρ = 1/σ with σ = s·y, or 0 when |σ| is at round-off level (an empty slot).
cplx curvature_inverse(const KMatrixField& s, const KMatrixField& y) {
  const cplx sigma = bilinear(s, y);
  return std::abs(sigma) > 1e-18 ? 1.0 / sigma : cplx(0.0);
}

// a ← a + c·b
void axpy(KMatrixField& a, cplx c, const KMatrixField& b) {
  for (std::size_t m = 0; m < a.size(); ++m) a[m] += c * b[m];
}

}  // namespace

KMatrixField lbfgs_step(LbfgsHistory& h, const KMatrixField& x, const KMatrixField& g, double step) {
  if (h.capacity == 0 || h.length == 0) return x;
  if (h.updates == 0) {
    h.previous_x = x;
    h.previous_g = g;
    h.updates = 1;
    return x;
  }

  const std::size_t newest = h.updates % h.capacity;
  KMatrixField& s_new = h.steps[newest];
  KMatrixField& y_new = h.gradient_changes[newest];
  for (std::size_t m = 0; m < h.length; ++m) {
    s_new[m] = x[m] - h.previous_x[m];
    y_new[m] = g[m] - h.previous_g[m];
  }
  ++h.updates;
  h.previous_x = x;
  h.previous_g = g;

  KMatrixField q = g;
  std::vector<cplx> alpha(h.capacity);
  for (std::size_t i = h.capacity; i-- > 0;) {
    alpha[i] = curvature_inverse(h.steps[i], h.gradient_changes[i]) * bilinear(h.steps[i], q);
    axpy(q, -alpha[i], h.gradient_changes[i]);
  }

  const cplx yy = bilinear(y_new, y_new);
  const cplx gamma = std::abs(yy) > 1e-18 ? bilinear(y_new, s_new) / yy : cplx(0.0);
  KMatrixField r(h.length);
  for (std::size_t m = 0; m < h.length; ++m) r[m] = gamma * q[m];

  for (std::size_t i = 0; i < h.capacity; ++i) {
    const cplx beta = curvature_inverse(h.steps[i], h.gradient_changes[i]) * bilinear(h.gradient_changes[i], r);
    axpy(r, alpha[i] - beta, h.steps[i]);
  }

  KMatrixField x_new(h.length);
  for (std::size_t m = 0; m < h.length; ++m) x_new[m] = x[m] + step * r[m];
  return x_new;
}

}  // namespace velmora

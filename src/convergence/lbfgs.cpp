#include "convergence/lbfgs.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/parallel.hpp"

namespace velmora {

LbfgsHistory::LbfgsHistory(std::uint64_t cap, std::uint64_t len)
    : capacity(cap), length(len) {}

namespace {

// Entries per partial sum of a bilinear product. Fixed, so the summation
// order — and every bit of the result — does not depend on the thread count.
constexpr std::size_t kChunk = 4096;

}  // namespace

cplx bilinear(const KMatrixField& a, const KMatrixField& b) {
  const std::size_t n = a.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<cplx> partial(chunks);
  parallel_for(chunks, Cost{static_cast<double>(kChunk)}, [&](std::size_t c) {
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

// One sweep over the fields in the fixed chunks of bilinear(): body(begin,
// end, sums) updates entries [begin, end) and adds up to three products of
// the chunk into sums; the chunks' sums are added in chunk order. Each pass
// of the recursion that can share a sweep with the next product does, so a
// step reads every field as few times as the recursion allows.
template <class Body>
std::array<cplx, 3> sweep(std::size_t n, Body&& body) {
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::array<cplx, 3>> partial(chunks);
  parallel_for(chunks, Cost{3.0 * static_cast<double>(kChunk)}, [&](std::size_t c) {
    std::array<cplx, 3> sums{};
    body(c * kChunk, std::min(n, (c + 1) * kChunk), sums);
    partial[c] = sums;
  });
  std::array<cplx, 3> total{};
  for (const auto& p : partial) {
    for (std::size_t i = 0; i < 3; ++i) total[i] += p[i];
  }
  return total;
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

  const std::size_t cap = h.capacity;
  const std::size_t n = h.length;
  const std::size_t newest = h.updates % cap;
  // The slot table grows with the pairs stored (slot 0 is written last, when
  // the ring wraps).
  if (h.steps.size() <= newest) {
    h.steps.resize(newest + 1);
    h.gradient_changes.resize(newest + 1);
    h.curvatures.resize(newest + 1, cplx(0.0));
  }
  KMatrixField& s_new = h.steps[newest];
  KMatrixField& y_new = h.gradient_changes[newest];
  // A slot's fields are allocated when it is first written.
  s_new.resize(n);
  y_new.resize(n);
  KMatrixField& q = h.q;
  KMatrixField& r = h.r;
  q.resize(n);
  r.resize(n);
  x_new.resize(n);

  // The slots that hold a pair after this update, in recursion order
  // (ascending). A slot never written would contribute α = β = 0 and leave q
  // and r exactly as they are, so only written slots are visited: a step
  // costs what the history holds, not what it could hold.
  const std::uint64_t written = h.updates;  // pairs after this update: updates + 1 − 1
  std::vector<std::size_t> slots;
  if (written >= cap) {
    slots.resize(cap);
    for (std::size_t i = 0; i < cap; ++i) slots[i] = i;
  } else {
    for (std::size_t i = 1; i <= written; ++i) slots.push_back(i);
  }
  const std::size_t used = slots.size();

  // The new pair, the previous iterate and gradient, q = g, and with them
  // σ = s·y, y·y and the first product of the first loop, s_top·q (s_top may
  // be the pair just written, which each entry then already holds).
  const KMatrixField& s_top = h.steps[slots[used - 1]];
  const auto first = sweep(n, [&](std::size_t b, std::size_t e, std::array<cplx, 3>& out) {
    double sy_re = 0.0, sy_im = 0.0, yy_re = 0.0, yy_im = 0.0, sq_re = 0.0, sq_im = 0.0;
#pragma omp simd reduction(+ : sy_re, sy_im, yy_re, yy_im, sq_re, sq_im)
    for (std::size_t m = b; m < e; ++m) {
      const cplx sm = x[m] - h.previous_x[m];
      const cplx ym = g[m] - h.previous_g[m];
      s_new[m] = sm;
      y_new[m] = ym;
      h.previous_x[m] = x[m];
      h.previous_g[m] = g[m];
      q[m] = g[m];
      sy_re += sm.real() * ym.real() - sm.imag() * ym.imag();
      sy_im += sm.real() * ym.imag() + sm.imag() * ym.real();
      yy_re += ym.real() * ym.real() - ym.imag() * ym.imag();
      yy_im += 2.0 * ym.real() * ym.imag();
      const cplx st = s_top[m];
      sq_re += st.real() * g[m].real() - st.imag() * g[m].imag();
      sq_im += st.real() * g[m].imag() + st.imag() * g[m].real();
    }
    out = {cplx(sy_re, sy_im), cplx(yy_re, yy_im), cplx(sq_re, sq_im)};
  });
  h.curvatures[newest] = first[0];
  ++h.updates;
  const cplx yy = first[1];
  const cplx gamma = std::abs(yy) > 1e-18 ? first[0] / yy : cplx(0.0);

  // First loop, newest slot first: α_i = ρ_i s_i·q, then q ← q − α_i y_i,
  // fused with the next slot's product s·q; the last update writes r = γ q
  // instead and forms y·r of the first slot for the second loop.
  std::vector<cplx> alpha(used);
  cplx product = first[2];
  for (std::size_t j = used; j-- > 0;) {
    const std::size_t i = slots[j];
    alpha[j] = curvature_inverse(h.curvatures[i]) * product;
    const cplx a = alpha[j];
    const KMatrixField& y = h.gradient_changes[i];
    const bool last = j == 0;
    const KMatrixField& s_next = last ? h.gradient_changes[slots[0]] : h.steps[slots[j - 1]];
    KMatrixField& target = last ? r : q;
    const cplx scale = last ? gamma : cplx(1.0);
    product = sweep(n, [&](std::size_t b, std::size_t e, std::array<cplx, 3>& out) {
      double re = 0.0, im = 0.0;
#pragma omp simd reduction(+ : re, im)
      for (std::size_t m = b; m < e; ++m) {
        const cplx qm = q[m] - a * y[m];
        const cplx v = last ? scale * qm : qm;
        target[m] = v;
        const cplx w = s_next[m];
        re += w.real() * v.real() - w.imag() * v.imag();
        im += w.real() * v.imag() + w.imag() * v.real();
      }
      out[0] = cplx(re, im);
    })[0];
  }

  // Second loop, oldest slot first: β_i = ρ_i y_i·r, then
  // r ← r + (α_i − β_i) s_i, fused with the next slot's product y·r; the
  // last update writes x_new = x + step·r instead.
  for (std::size_t j = 0; j < used; ++j) {
    const std::size_t i = slots[j];
    const cplx beta = curvature_inverse(h.curvatures[i]) * product;
    const cplx c = alpha[j] - beta;
    const KMatrixField& si = h.steps[i];
    if (j + 1 == used) {
      parallel_blocks(n, per_entry(), [&](std::size_t b, std::size_t e, std::size_t) {
        for (std::size_t m = b; m < e; ++m) x_new[m] = x[m] + step * (r[m] + c * si[m]);
      });
      break;
    }
    const KMatrixField& y_next = h.gradient_changes[slots[j + 1]];
    product = sweep(n, [&](std::size_t b, std::size_t e, std::array<cplx, 3>& out) {
      double re = 0.0, im = 0.0;
#pragma omp simd reduction(+ : re, im)
      for (std::size_t m = b; m < e; ++m) {
        const cplx v = r[m] + c * si[m];
        r[m] = v;
        const cplx w = y_next[m];
        re += w.real() * v.real() - w.imag() * v.imag();
        im += w.real() * v.imag() + w.imag() * v.real();
      }
      out[0] = cplx(re, im);
    })[0];
  }
}

}  // namespace velmora

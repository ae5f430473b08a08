#include "convergence/diis.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

#include "common/parallel.hpp"

namespace velmora {

DiisHistory::DiisHistory(std::uint64_t cap) : capacity(cap) {
  densities.reserve(cap);
  fock_matrices.reserve(cap);
  energies.reserve(cap);
}

namespace {

// Re Σ_m a_m·conj(b_m) over [t0, t1): as interleaved doubles a plain dot
// product, which the simd reduction vectorises.
inline double real_dot(const cplx* a, const cplx* b, std::size_t t0, std::size_t t1) {
  const double* x = reinterpret_cast<const double*>(a + t0);
  const double* y = reinterpret_cast<const double*>(b + t0);
  const std::size_t len = 2 * (t1 - t0);
  double s = 0.0;
#pragma omp simd reduction(+ : s)
  for (std::size_t m = 0; m < len; ++m) s += x[m] * y[m];
  return s;
}

// Copies (p_out, f_out) into `slot` and fills its row ⟨P_slot, F_j⟩ and column
// ⟨P_i, F_slot⟩ of the Gram matrix over the `used` slots, in one sweep, tile
// by cache-sized tile, so that each field is read from memory once.
void store_record(DiisHistory& hist, std::size_t slot, std::size_t used, const KMatrixField& p_out,
                  const KMatrixField& f_out) {
  const std::size_t N = p_out.size();
  const std::size_t cap = hist.densities.size();  // the Gram matrix's dimension
  constexpr std::size_t kTile = 1024;
  // The row in sums[0, used), the column in sums[used, 2 used).
  std::vector<double> sums(2 * used);
  cplx* p_slot = hist.densities[slot].data();
  cplx* f_slot = hist.fock_matrices[slot].data();
  parallel_sums(N, Cost{2.0 + 2.0 * static_cast<double>(used)}, 2 * used, sums.data(), [&](std::size_t begin,
                                                                                          std::size_t end,
                                                                                          double* partial) {
    double* r = partial;
    double* c = partial + used;
    for (std::size_t t0 = begin; t0 < end; t0 += kTile) {
      const std::size_t t1 = std::min(end, t0 + kTile);
      std::copy(p_out.data() + t0, p_out.data() + t1, p_slot + t0);
      std::copy(f_out.data() + t0, f_out.data() + t1, f_slot + t0);
      for (std::size_t j = 0; j < used; ++j) {
        r[j] += real_dot(p_slot, hist.fock_matrices[j].data(), t0, t1);
        if (j != slot) c[j] += real_dot(hist.densities[j].data(), f_slot, t0, t1);
      }
    }
  });
  for (std::size_t j = 0; j < used; ++j) {
    hist.gram[slot * cap + j] = sums[j];
    if (j != slot) hist.gram[j * cap + slot] = sums[used + j];
  }
}

}  // namespace

// Subtracts one common shift theta from the coefficients and clips at zero, with theta set by the
// largest h + 1 values. For (0.8, 0.6, −0.2) the first two pass the test, theta = (1.4 − 1)/2 =
// 0.2, and the result is (0.6, 0.4, 0). The vector must not be empty, since u[0] is always read.
void project_to_simplex(std::vector<double>& c) {
  const std::size_t n = c.size();
  std::vector<double> u(c);
  std::sort(u.begin(), u.end(), std::greater<double>());
  std::size_t h = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += u[i];
    if (u[i] - (sum - 1.0) / static_cast<double>(i + 1) > 0.0) h = i;
  }
  double top = 0.0;
  for (std::size_t i = 0; i <= h; ++i) top += u[i];
  const double theta = (top - 1.0) / static_cast<double>(h + 1);
  for (double& ci : c) ci = std::max(ci - theta, 0.0);
}

KMatrixField diis_extrapolate(DiisHistory& history, const KMatrixField& p_out, const KMatrixField& f_out,
                              double energy) {
  KMatrixField next;
  diis_extrapolate(history, p_out, f_out, energy, next);
  return next;
}

void diis_extrapolate(DiisHistory& hist, const KMatrixField& p_out, const KMatrixField& f_out, double energy,
                      KMatrixField& next) {
  if (hist.capacity <= 1) {
    next = p_out;
    return;
  }
  const std::size_t s = hist.pushed % hist.capacity;
  if (hist.pushed < hist.capacity) {
    // The Gram matrix grows with the ring (never to capacity² up front: a
    // huge capacity must cost only what is used).
    const std::size_t old = hist.densities.size();
    std::vector<double> grown((old + 1) * (old + 1), 0.0);
    for (std::size_t i = 0; i < old; ++i) {
      std::copy(hist.gram.begin() + i * old, hist.gram.begin() + (i + 1) * old, grown.begin() + i * (old + 1));
    }
    hist.gram.swap(grown);
    hist.densities.emplace_back(p_out.size());
    hist.fock_matrices.emplace_back(p_out.size());
    hist.energies.push_back(energy);
  } else {
    hist.energies[s] = energy;
  }
  ++hist.pushed;
  const std::size_t n = std::min(hist.pushed, hist.capacity);
  store_record(hist, s, n, p_out, f_out);
  if (n <= 1) {
    next = p_out;
    return;
  }

  // Position i is slot (pushed − n + i) mod capacity: 0 the oldest record.
  std::vector<std::size_t> slot(n);
  std::vector<const KMatrixField*> P(n);
  std::vector<double> E(n);
  for (std::size_t i = 0; i < n; ++i) {
    slot[i] = (hist.pushed - n + i) % hist.capacity;
    P[i] = &hist.densities[slot[i]];
    E[i] = hist.energies[slot[i]];
  }
  const std::size_t N = p_out.size();
  std::vector<double> M(n * n);
  std::vector<double> e(n);
  double m_max = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double m = hist.gram[slot[i] * n + slot[j]];
      M[i * n + j] = m;
      if (std::fabs(m) > m_max) m_max = std::fabs(m);
    }
  }
  for (std::size_t i = 0; i < n; ++i) e[i] = E[i] - 0.5 * M[i * n + i];

  std::vector<double> c(n, 1.0 / static_cast<double>(n));
  std::vector<double> grad(n);
  const double step = 1.0 / (1.0 + m_max);
  for (int iter = 0; iter < 40; ++iter) {
    for (std::size_t i = 0; i < n; ++i) {
      double gi = e[i];
      for (std::size_t j = 0; j < n; ++j) gi += M[i * n + j] * c[j];
      grad[i] = gi;
    }
    for (std::size_t i = 0; i < n; ++i) c[i] -= step * grad[i];
    project_to_simplex(c);
  }

  next.resize(N);
  parallel_blocks(N, Cost{static_cast<double>(n)}, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t m = begin; m < end; ++m) {
      cplx x = 0.0;
      for (std::size_t i = 0; i < n; ++i) x += c[i] * (*P[i])[m];
      next[m] = x;
    }
  });
}

}  // namespace velmora

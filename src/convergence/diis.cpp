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
  if (hist.pushed < hist.capacity) {
    hist.densities.push_back(p_out);
    hist.fock_matrices.push_back(f_out);
    hist.energies.push_back(energy);
  } else {
    const std::size_t s = hist.pushed % hist.capacity;
    hist.densities[s] = p_out;
    hist.fock_matrices[s] = f_out;
    hist.energies[s] = energy;
  }
  ++hist.pushed;
  const std::size_t n = std::min(hist.pushed, hist.capacity);
  if (n <= 1) {
    next = p_out;
    return;
  }

  // Position i is slot (pushed − n + i) mod capacity: 0 the oldest record.
  std::vector<const KMatrixField*> P(n);
  std::vector<const KMatrixField*> F(n);
  std::vector<double> E(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = (hist.pushed - n + i) % hist.capacity;
    P[i] = &hist.densities[slot];
    F[i] = &hist.fock_matrices[slot];
    E[i] = hist.energies[slot];
  }

  // All n² inner products ⟨P_i, F_j⟩ in one sweep over the entries, tile by
  // cache-sized tile, so each stored field is read from memory once per call
  // instead of n times.
  const std::size_t N = p_out.size();
  constexpr std::size_t kTile = 1024;
  std::vector<std::atomic<double>> products(n * n);
  for (auto& p : products) p.store(0.0);
  parallel_blocks(N, [&](std::size_t begin, std::size_t end, std::size_t) {
    std::vector<double> local(n * n, 0.0);
    for (std::size_t t0 = begin; t0 < end; t0 += kTile) {
      const std::size_t t1 = std::min(end, t0 + kTile);
      for (std::size_t i = 0; i < n; ++i) {
        const cplx* pi = P[i]->data();
        for (std::size_t j = 0; j < n; ++j) {
          const cplx* fj = F[j]->data();
          // Viewed as interleaved doubles, Re(a·conj(b)) summed over a tile is
          // a plain dot product; the simd reduction lets it vectorise.
          const double* a = reinterpret_cast<const double*>(pi + t0);
          const double* b = reinterpret_cast<const double*>(fj + t0);
          const std::size_t len = 2 * (t1 - t0);
          double s = 0.0;
#pragma omp simd reduction(+ : s)
          for (std::size_t m = 0; m < len; ++m) s += a[m] * b[m];
          local[i * n + j] += s;
        }
      }
    }
    for (std::size_t ij = 0; ij < n * n; ++ij) atomic_add(products[ij], local[ij]);
  });

  std::vector<double> M(n * n);
  std::vector<double> e(n);
  double m_max = 0.0;
  for (std::size_t ij = 0; ij < n * n; ++ij) {
    M[ij] = products[ij].load();
    if (std::fabs(M[ij]) > m_max) m_max = std::fabs(M[ij]);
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
  parallel_blocks(N, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t m = begin; m < end; ++m) {
      cplx x = 0.0;
      for (std::size_t i = 0; i < n; ++i) x += c[i] * (*P[i])[m];
      next[m] = x;
    }
  });
}

}  // namespace velmora

/*
 * Convolves a density with the workspace's kernel on the k-grid and writes the result as the
 * exchange self-energy, the Fock matrix, or both. Each builder first leaves the raw convolution in
 * ws.scratch, then copies it out block by block, scaled and moved by half the grid. P is read only
 * during the first step.
 */
#include "fft/exchange_self_energy.hpp"

#include <algorithm>

#include "common/parallel.hpp"

namespace velmora {
namespace {

// scratch ← IFFT(K̂ · FFT(P)), unnormalised.
void convolve_into_scratch(ScfWorkspace& ws, const KMatrixField& P) {
  cplx* s = ws.scratch.data();
  parallel_blocks(ws.total, [&](std::size_t begin, std::size_t end, std::size_t) {
    std::copy(P.data() + begin, P.data() + end, s + begin);
  });
  ws.engine.forward(s);
  // A scalar kernel has one transformed value per k-point, applied to that point's whole block;
  // otherwise kernel_hat holds one value per entry, in the field's own order.
  if (ws.scalar_kernel) {
    const std::size_t block = ws.shape.block();
    const cplx* kh = ws.kernel_hat_scalar.data();
    parallel_for(ws.shape.kpoints(), [&](std::size_t k) {
      const cplx v = kh[k];
      for (std::size_t e = k * block; e < (k + 1) * block; ++e) s[e] = v * s[e];
    });
  } else {
    const cplx* kh = ws.kernel_hat.data();
    parallel_blocks(ws.total, [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) s[i] *= kh[i];
    });
  }
  ws.engine.backward(s);
}

// Visits every grid point with the block of scratch it reads and the shifted
// block it lands on: body(source_offset, target_offset, block_size).
template <class Body>
void for_each_shifted_block(const ScfWorkspace& ws, Body&& body) {
  const std::size_t nk1 = ws.shape.nk1;
  const std::size_t nk2 = ws.shape.nk2;
  const std::size_t o1 = nk1 / 2;
  const std::size_t o2 = nk2 / 2;
  const std::size_t block = ws.shape.block();
  parallel_for(ws.shape.kpoints(), [&](std::size_t k) {
    const std::size_t i1 = k / nk2;
    const std::size_t i2 = k % nk2;
    // Example on a 4×3 grid, with o1 = 2 and o2 = 1: k = 5 is (1, 2), moves to (3, 0) and gives
    // target 9. The map is one-to-one, so parallel iterations write disjoint blocks.
    const std::size_t target = ((i1 + o1) % nk1) * nk2 + (i2 + o2) % nk2;
    body(k * block, target * block, block);
  });
}

// Cancels the factor nk1·nk2 left by the unnormalised transform pair and adds the minus sign of
// exchange; no k-point weight is applied here.
double exchange_scale(const ScfWorkspace& ws) { return -1.0 / static_cast<double>(ws.shape.kpoints()); }

}  // namespace

void build_exchange_self_energy(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& sigma) {
  convolve_into_scratch(ws, P);
  const double scale = exchange_scale(ws);
  const cplx* s = ws.scratch.data();
  for_each_shifted_block(ws, [&](std::size_t from, std::size_t to, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) sigma[to + e] = scale * s[from + e];
  });
}

void build_fock(ScfWorkspace& ws, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma) {
  convolve_into_scratch(ws, P);
  const double scale = exchange_scale(ws);
  const cplx* s = ws.scratch.data();
  const cplx* h = ws.hamiltonian.data();
  for_each_shifted_block(ws, [&](std::size_t from, std::size_t to, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
      const cplx x = scale * s[from + e];
      // H is read at the target offset: it is already in the order of the output, unlike scratch.
      fock[to + e] = h[to + e] + x;
      if (sigma != nullptr) (*sigma)[to + e] = x;
    }
  });
}

}  // namespace velmora

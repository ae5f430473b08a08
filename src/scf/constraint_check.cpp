#include "scf/constraint_check.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hermitian.hpp"
#include "common/parallel.hpp"

namespace velmora {
namespace {

// Fixed: the same inputs are refused or accepted on every call.
constexpr std::uint64_t kProbeSeed = 0x5eedc0de2027ULL;

// SplitMix64's finaliser: a well-mixed 64-bit value from a counter.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform in [−1, 1) from a xorshift64* stream.
double uniform(std::uint64_t& state) {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<double>((state * 0x2545f4914f6cdd1dULL) >> 11) * 0x1.0p-52 - 1.0;
}

// Hermitian d×d blocks with entries uniform in the unit square: a generic
// density of order 1 before the class projection. Each block draws from a
// stream of its own (seeded by the probe and its index), so the probe is
// the same whatever the thread count. `stream` tells probes apart.
void fill_hermitian(cplx* data, std::size_t blocks, std::size_t d, std::uint64_t stream) {
  parallel_for(blocks, Cost{3.0 * static_cast<double>(d * d)}, [&](std::size_t k) {
    std::uint64_t state = mix(kProbeSeed + 0x9e3779b97f4a7c15ULL * (stream * blocks + k + 1)) | 1;
    cplx* b = data + k * d * d;
    for (std::size_t a = 0; a < d; ++a) {
      b[a * d + a] = uniform(state);
      for (std::size_t c = 0; c < a; ++c) {
        const double re = uniform(state);
        b[a * d + c] = cplx(re, uniform(state));
        b[c * d + a] = std::conj(b[a * d + c]);
      }
    }
  });
}

double largest(const KMatrixField& f) { return max_modulus(f.data(), f.size()); }

[[noreturn]] void refuse_symmetry(const char* name, std::size_t op, double amount, const char* of, double limit) {
  char buffer[320];
  std::snprintf(buffer, sizeof buffer,
                "%s breaks symmetry[%zu]: max |U S U^H - S| = %.3g for S = %s, more than %g x max|S| = %.3g", name,
                op, amount, of, kConstraintTolerance, limit);
  throw std::invalid_argument(buffer);
}

// The first operation that moves S beyond the tolerance, or count() if none.
std::size_t first_broken(const ScfWorkspace& ws, const KMatrixField& S, std::vector<double>& moved, double& limit) {
  moved = ws.symmetry.deviation(S, ws.shape);
  limit = kConstraintTolerance * largest(S);
  for (std::size_t op = 0; op < moved.size(); ++op) {
    if (!(moved[op] <= limit)) return op;
  }
  return moved.size();
}

void check_symmetric(const ScfWorkspace& ws, const char* name, const KMatrixField& S, const char* of) {
  std::vector<double> moved;
  double limit = 0.0;
  const std::size_t op = first_broken(ws, S, moved, limit);
  if (op < moved.size()) refuse_symmetry(name, op, moved[op], of, limit);
}

void check_block_diagonal(const char* name, const cplx* S, std::size_t count, const GridShape& g,
                          const Sectors& sectors, const char* of) {
  const double coupling = between_sectors(S, g, sectors);
  const double limit = kConstraintTolerance * max_modulus(S, count);
  if (coupling <= limit) return;
  char buffer[320];
  std::snprintf(buffer, sizeof buffer,
                "%s couples sectors: max |S_ab| over a, b in different sectors = %.3g for S = %s, more than %g x "
                "max|S| = %.3g",
                name, coupling, of, kConstraintTolerance, limit);
  throw std::invalid_argument(buffer);
}

// The terms of Σ[P] one by one, to name the one that breaks the group when
// their sum does.
void name_the_broken_term(ScfWorkspace& ws, const KMatrixField& P) {
  const GridShape& g = ws.shape;
  const char* of = "Sigma[P] of a symmetric P";
  KMatrixField term = ws.pool->field(g.total());
  const KeepOnExit keep(*ws.pool, {&term});
  ws.exchange.self_energy(P, term);
  check_symmetric(ws, "v_coulomb's exchange term", term, of);
  if (ws.hartree) {
    std::fill(term.begin(), term.end(), cplx(0.0));
    add_hartree(ws, P, term, nullptr);
    check_symmetric(ws, "v_coulomb's direct term", term, of);
  }
  if (!ws.local_kernel.empty()) {
    const std::size_t block = g.block();
    std::vector<cplx> M(block, cplx(0.0));
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      for (std::size_t i = 0; i < block; ++i) M[i] += P[k * block + i];
    }
    std::vector<cplx> S;
    local_self_energy(ws, M, S);
    for (std::size_t k = 0; k < g.kpoints(); ++k) std::copy(S.begin(), S.end(), term.begin() + k * block);
    check_symmetric(ws, "local_interaction", term, of);
  }
}

void check_group(ScfWorkspace& ws) {
  const GridShape& g = ws.shape;
  KMatrixField P = ws.pool->field(g.total());
  KMatrixField fock = ws.pool->field(g.total());
  KMatrixField sigma = ws.pool->field(g.total());
  const KeepOnExit keep(*ws.pool, {&P, &fock, &sigma});
  fill_hermitian(P.data(), g.kpoints(), g.d, 0);
  ws.symmetry.average(P, g);
  // The whole Σ[P] in one build: what F adds to H. Only when it leaves the
  // class are its terms built one by one, to name the cause.
  build_fock(ws, P, fock, &sigma);
  std::vector<double> moved;
  double limit = 0.0;
  const std::size_t op = first_broken(ws, sigma, moved, limit);
  if (op == moved.size()) return;
  name_the_broken_term(ws, P);
  refuse_symmetry("the self-energy", op, moved[op], "Sigma[P] of a symmetric P", limit);
}

// Σ's exchange term is a convolution entry by entry and its direct term is
// diagonal: both keep a block-diagonal density block-diagonal exactly. The
// local term depends on P through M = Σ_k P(k) only, which for a
// block-diagonal P is any block-diagonal Hermitian matrix: one random M.
void check_sectors(const ScfWorkspace& ws) {
  if (ws.local_kernel.empty()) return;
  const std::size_t d = ws.shape.d;
  KMatrixField M(d * d);
  fill_hermitian(M.data(), 1, d, 1);
  const GridShape one{1, 1, d};
  zero_between_sectors(M, one, ws.sectors);
  std::vector<cplx> S;
  local_self_energy(ws, M, S);
  check_block_diagonal("local_interaction", S.data(), S.size(), one, ws.sectors, "Sigma[P] of a block-diagonal P");
}

}  // namespace

void check_constraints(ScfWorkspace& ws) {
  const bool symmetric = !ws.symmetry.empty();
  const bool split = ws.sectors.split();
  if (symmetric) check_group(ws);
  if (split) check_sectors(ws);
  // The reference enters F as the constant −Σ[P_ref]: it must lie in the
  // class itself, whatever P_ref is. Checked last, so that a term that breaks
  // the class is named as the cause rather than the shift it makes.
  if (ws.has_reference()) {
    const char* shift = "reference_density's shift";
    const char* of = "Sigma[reference_density]";
    if (symmetric) check_symmetric(ws, shift, ws.reference_sigma, of);
    if (split) check_block_diagonal(shift, ws.reference_sigma.data(), ws.total, ws.shape, ws.sectors, of);
  }
}

}  // namespace velmora

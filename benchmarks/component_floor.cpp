// Per-iteration cost of the SCF loop against the parts no iteration can avoid.
//
// For each size, times (median of repeated runs, same process, same data):
//   fft      four batched transforms of one field (two self-energy builds)
//   evd      one eigen-decomposition pass over all k-points
//   density  one density assembly
//   comm     one commutator-residual pass
//   precond  one preconditioner pass (only in the quasi-Newton regime)
// and the loop's own per-iteration time in both regimes, from
// (t(n2 iterations) − t(n1 iterations)) / (n2 − n1) with a non-positive
// tolerance so every call runs to its limit. Prints a Markdown table.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "bands/density.hpp"
#include "bands/diagonalize.hpp"
#include "convergence/commutator_residual.hpp"
#include "convergence/preconditioner.hpp"
#include "scf/scf_workspace.hpp"
#include "scf/energy.hpp"
#include "scf/next_density.hpp"
#include "scf/scf_loop.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median_time(int repeats, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) t.push_back(seconds_of(f));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Model {
  GridShape g;
  std::vector<double> weights;
  KMatrixField h, v, p0;
};

// Random Hermitian bands of width ~d, a smooth positive scalar kernel of the
// given strength, and a diagonal start. Strength 1000 keeps every residual far
// above the DIIS threshold; strength 2 converges into the quasi-Newton regime.
Model make_model(std::size_t nk, std::size_t d, double strength) {
  Model m{{nk, nk, d}, std::vector<double>(nk * nk, 1.0 / double(nk * nk)), {}, {}, {}};
  std::mt19937_64 rng(42);
  std::normal_distribution<double> gauss;
  m.h.resize(m.g.total());
  for (std::size_t k = 0; k < nk * nk; ++k)
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        const cplx z = a == b ? cplx(gauss(rng) + double(a), 0.0) : cplx(gauss(rng), gauss(rng)) * 0.3;
        m.h[(k * d + a) * d + b] = z;
        m.h[(k * d + b) * d + a] = std::conj(z);
      }
  m.v.resize(nk * nk);
  for (std::size_t i = 0; i < nk; ++i)
    for (std::size_t j = 0; j < nk; ++j) {
      const double q1 = double(std::min(i, nk - i)), q2 = double(std::min(j, nk - j));
      m.v[i * nk + j] = strength * std::exp(-(q1 * q1 + q2 * q2) / double(nk));
    }
  m.p0.assign(m.g.total(), 0.0);
  for (std::size_t k = 0; k < nk * nk; ++k)
    for (std::size_t a = 0; a < d; ++a) m.p0[(k * d + a) * d + a] = a % 2 == 0 ? 0.9 : 0.1;
  return m;
}

ScfInputs inputs_of(const Model& m) {
  ScfInputs in;
  in.weights = {m.weights.data(), {m.g.nk1, m.g.nk2}};
  in.hamiltonian = {m.h.data(), {m.g.nk1, m.g.nk2, m.g.d, m.g.d}};
  in.v_coulomb = {m.v.data(), {m.g.nk1, m.g.nk2, 1, 1}};
  in.p0 = {m.p0.data(), {m.g.nk1, m.g.nk2, m.g.d, m.g.d}};
  in.electron_density0 = double(m.g.d) / 2.0;
  in.T = 0.05;
  return in;
}

// Runs `iterations` SCF iterations from `start`; returns the final density.
KMatrixField run(ScfWorkspace& ws, const KMatrixField& start, std::uint64_t iterations, std::size_t diis_size) {
  KMatrixField p = start;
  DiisQuasiNewtonMixer next(ws.shape, diis_size, 0.5);
  run_scf(ws, p, next, commutator_controls(iterations, -1.0));
  return p;
}

// Steady state: the first diis_size (6) iterations fill the DIIS ring, each
// copying two fields into fresh storage, so differences start after them.
double per_iteration(ScfWorkspace& ws, const KMatrixField& start, int repeats) {
  const std::uint64_t n1 = 8, n2 = 14;
  const double t1 = median_time(repeats, [&] { run(ws, start, n1, 6); });
  const double t2 = median_time(repeats, [&] { run(ws, start, n2, 6); });
  return (t2 - t1) / double(n2 - n1);
}

// Median time of every step of one far-regime iteration, run in loop order.
std::string stage_breakdown(ScfWorkspace& ws, const KMatrixField& start, int repeats) {
  const GridShape& g = ws.shape;
  KMatrixField P = start, fock(ws.total), p_out(ws.total), fock_out(ws.total), sigma(ws.total), R(ws.total);
  BandData bands(g);
  DiisHistory diis(4);
  LbfgsHistory lbfgs(4, ws.total);
  NextDensity next{diis, lbfgs, 0.5};
  std::vector<double> t[10];
  for (int fill = 0; fill < 4; ++fill) {  // fill the DIIS ring first: steady state only
    KMatrixField scratch_next;
    next(P, P, 0.0, R, 1.0, g, scratch_next);
  }
  for (int rep = 0; rep < repeats; ++rep) {
    double mu = 0, e = 0, r = 0;
    t[0].push_back(seconds_of([&] { build_fock(ws, P, fock, nullptr); }));
    t[1].push_back(seconds_of([&] { diagonalize_fock(fock, g, bands); }));
    t[2].push_back(seconds_of([&] { mu = find_mu(bands.eigenvalues, ws.weights, g, ws.T, ws.electron_density0); }));
    t[3].push_back(seconds_of([&] { build_density(bands, g, mu, ws.T, p_out); }));
    t[4].push_back(seconds_of([&] { build_fock(ws, p_out, fock_out, &sigma); }));
    t[5].push_back(seconds_of([&] { e = compute_energy(p_out, fock_out, sigma, ws.weights, g); }));
    t[6].push_back(seconds_of([&] { r = commutator_residual(fock_out, p_out, g, R); }));
    t[7].push_back(seconds_of([&] { static_cast<void>(max_abs_difference(p_out, P)); }));
    // r > 0.3 by construction of the strong model; pass it as such so the
    // step timed is always the DIIS one.
    t[8].push_back(seconds_of([&] { next(p_out, fock_out, e, R, std::max(r, 1.0), g, P); }));
  }
  std::string row;
  char buf[64];
  for (int i = 0; i < 9; ++i) {
    std::sort(t[i].begin(), t[i].end());
    std::snprintf(buf, sizeof buf, " %.3f |", 1e3 * t[i][t[i].size() / 2]);
    row += buf;
  }
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int repeats = quick ? 3 : 7;
  struct Size {
    std::size_t nk, d;
  };
  const std::vector<Size> sizes = {{32, 2}, {64, 4}, {48, 8}, {24, 32}, {12, 96}};

  std::printf("Steps of one DIIS-regime iteration, median ms:\n\n");
  std::printf("| grid | d | fock(P) | evd | mu | density | fock(P_out)+sigma | energy | residual | dP | next |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Size s : sizes) {
    const Model m = make_model(s.nk, s.d, 1000.0);
    ScfWorkspace ws(inputs_of(m));
    std::printf("| %zux%zu | %zu |%s\n", s.nk, s.nk, s.d, stage_breakdown(ws, m.p0, repeats).c_str());
    std::fflush(stdout);
  }
  std::printf("\n");

  std::printf("threads: %d\n\n", omp_get_max_threads());
  std::printf("| grid | d | fft ms | evd ms | density ms | comm ms | precond ms | floor far ms | loop far ms | far/floor |"
              " floor near ms | loop near ms | near/floor |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Size s : sizes) {
    const Model m = make_model(s.nk, s.d, 2.0);
    const ScfInputs in = inputs_of(m);
    ScfWorkspace ws(in);
    const GridShape& g = ws.shape;
    const Model strong = make_model(s.nk, s.d, 1000.0);
    ScfWorkspace ws_strong(inputs_of(strong));

    KMatrixField fock(ws.total), p(ws.total), r(ws.total), x(ws.total);
    build_fock(ws, m.p0, fock, nullptr);
    BandData bands(g);
    diagonalize_fock(fock, g, bands);
    const double mu = find_mu(bands.eigenvalues, ws.weights, g, ws.T, ws.electron_density0);
    build_density(bands, g, mu, ws.T, p);

    FftwBatched2D engine(g.nk1, g.nk2, g.d);
    FftwArray work(ws.total);
    const double t_fft = median_time(repeats, [&] {
      for (int i = 0; i < 2; ++i) {
        engine.forward(work.data());
        engine.backward(work.data());
      }
    });
    const double t_evd = median_time(repeats, [&] { diagonalize_fock(fock, g, bands); });
    const double t_den = median_time(repeats, [&] { build_density(bands, g, mu, ws.T, p); });
    const double t_comm = median_time(repeats, [&] { commutator_residual(fock, p, g, r); });
    const double t_pre = median_time(repeats, [&] { precondition_commutator(fock, r, g, 0.001, x); });

    // Far: the strong model, residuals > 0.3 throughout (DIIS). Near: the weak
    // model from its converged density (quasi-Newton after two iterations).
    const double far = per_iteration(ws_strong, strong.p0, repeats);
    const KMatrixField converged = [&] {
      KMatrixField q = m.p0;
      DiisQuasiNewtonMixer next(ws.shape, 6, 0.5);
      run_scf(ws, q, next, commutator_controls(300, 1e-9));
      return q;
    }();
    const double near = per_iteration(ws, converged, repeats);

    const double floor_far = t_fft + t_evd + t_den + t_comm;
    const double floor_near = floor_far + t_pre;
    std::printf("| %zux%zu | %zu | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |\n", s.nk,
                s.nk, s.d, 1e3 * t_fft, 1e3 * t_evd, 1e3 * t_den, 1e3 * t_comm, 1e3 * t_pre, 1e3 * floor_far,
                1e3 * far, far / floor_far, 1e3 * floor_near, 1e3 * near, near / floor_near);
    std::fflush(stdout);
  }
  return EXIT_SUCCESS;
}

// Per-iteration cost of the SCF loop against the parts no iteration can avoid.
//
// 1. Candidates: the straightforward and the fast form of each step, timed
//    alternately in one run on the same data (median ms, and the median of the
//    per-repeat ratios).
// 2. The floor: the fastest form of each unavoidable step, timed alone —
//    transforms of two self-energy builds, eigen-decomposition, μ search,
//    density, commutator, and near convergence the preconditioner; for solve
//    the full-precision μ and one Anderson step instead of the commutator —
//    against the loop's own per-iteration time, from
//    (t(n2 iterations) − t(n1 iterations)) / (n2 − n1) with a tolerance that
//    never stops the loop.
// 3. Every step of one DIIS-regime iteration, in loop order.
// 4. What a local interaction tensor adds to solve's Fock build and loop.
// Before anything is timed, each fast form is checked against its
// straightforward form on the same data; a disagreement beyond rounding ends
// the run with a failure. Prints Markdown tables; `--quick` runs small sizes
// with few repeats, `--candidates` only the first table, `--check` only the
// checks, `--local` only the last table.

#include <omp.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bands/band_data.hpp"
#include "bands/chemical_potential.hpp"
#include "bands/density.hpp"
#include "bands/diagonalize.hpp"
#include "common/eigen_maps.hpp"
#include "common/parallel.hpp"
#include "convergence/anderson.hpp"
#include "convergence/anderson_mixer.hpp"
#include "convergence/commutator_residual.hpp"
#include "convergence/preconditioner.hpp"
#include "scf/energy.hpp"
#include "convergence/diis_quasi_newton.hpp"
#include "convergence/mixer.hpp"
#include "scf/entry_points.hpp"
#include "scf/scf_loop.hpp"
#include "scf/scf_workspace.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double median_time(int repeats, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) t.push_back(seconds_of(f));
  return median(t);
}

// Two forms of one step, alternated so that both see the same machine.
struct Pair {
  double slow, fast, ratio;
};

Pair pair_times(int repeats, const std::function<void()>& slow, const std::function<void()>& fast) {
  std::vector<double> a, b, r;
  for (int i = 0; i < repeats; ++i) {
    a.push_back(seconds_of(slow));
    b.push_back(seconds_of(fast));
    r.push_back(a.back() / b.back());
  }
  return {median(a), median(b), median(r)};
}

struct Size {
  std::size_t nk, d;
  double T;
};

struct Model {
  GridShape g;
  double T;
  std::vector<double> weights;
  KMatrixField h, v, p0;
};

// Random Hermitian bands of width ~d, a smooth positive scalar kernel of the
// given strength, and a diagonal start. Strength 1000 keeps every residual far
// above the DIIS threshold; strength 2 converges into the quasi-Newton regime.
Model make_model(const Size& s, double strength) {
  const std::size_t nk = s.nk, d = s.d;
  Model m{{nk, nk, d}, s.T, std::vector<double>(nk * nk, 1.0 / double(nk * nk)), {}, {}, {}};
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

// Every model is run at its T and half its d per k-point.
RunTarget target_of(const Model& m) { return {m.T, double(m.g.d) / 2.0, {}}; }

ScfInputs inputs_of(const Model& m) {
  ScfInputs in;
  in.weights = {m.weights.data(), {m.g.nk1, m.g.nk2}};
  in.hamiltonian = {m.h.data(), {m.g.nk1, m.g.nk2, m.g.d, m.g.d}};
  in.v_coulomb = {m.v.data(), {m.g.nk1, m.g.nk2, 1, 1}};
  in.p0 = {m.p0.data(), {m.g.nk1, m.g.nk2, m.g.d, m.g.d}};
  in.electron_density0 = target_of(m).electron_density0;
  in.T = m.T;
  return in;
}

// ---- the straightforward forms ---------------------------------------------

void density_full_product(const BandData& bands, const GridShape& g, double mu, double T, KMatrixField& P) {
  const auto n = static_cast<Eigen::Index>(g.d);
  parallel_blocks(g.kpoints(), per_block_product(g.d), [&](std::size_t begin, std::size_t end, std::size_t) {
    RowMajorMatrix w(n, n);
    Eigen::VectorXd f(n);
    for (std::size_t k = begin; k < end; ++k) {
      for (Eigen::Index i = 0; i < n; ++i) f[i] = fermi_occupation(bands.eigenvalues[k * g.d + i], mu, T);
      const ConstBlockMap v = const_block(bands.eigenvectors, k, g.d);
      w.noalias() = v * f.asDiagonal();
      block(P, k, g.d).noalias() = w * v.adjoint();
    }
  });
}

// Bisection with a parallel count of every level at every trial.
double mu_every_level(const std::vector<double>& ev, const std::vector<double>& w, const GridShape& g, double T,
                      double target) {
  const auto [lo0, hi0] = std::minmax_element(ev.begin(), ev.end());
  double lo = *lo0 - 10.0 * T, hi = *hi0 + 10.0 * T;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    const double gm = electron_count(ev, w, g, mid, T) - target;
    if (std::fabs(gm) < 1e-10 || hi - lo < 1e-10) return mid;
    (gm > 0.0 ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
}

void evd_general_solver(const KMatrixField& F, const GridShape& g, BandData& bands) {
  const auto n = static_cast<Eigen::Index>(g.d);
  parallel_blocks(g.kpoints(), per_eigensolve(g.d), [&](std::size_t begin, std::size_t end, std::size_t) {
    Eigen::SelfAdjointEigenSolver<ComplexMatrix> solver(n);
    for (std::size_t k = begin; k < end; ++k) {
      solver.compute(const_block(F, k, g.d), Eigen::ComputeEigenvectors);
      std::copy(solver.eigenvalues().data(), solver.eigenvalues().data() + n, bands.eigenvalues.data() + k * g.d);
      block(bands.eigenvectors, k, g.d) = solver.eigenvectors();
    }
  });
}

// One iteration from p0: the bands of F[p0] and their μ, P_out and F[P_out],
// the data every timed step works on.
struct Iterate {
  KMatrixField fock;  // F[P_out]
  KMatrixField p;     // P_out
  BandData bands;     // of F[p0]
  double mu = 0.0;
};

Iterate first_iterate(ScfWorkspace& ws, const RunTarget& target, const KMatrixField& p0) {
  Iterate it{KMatrixField(ws.total), KMatrixField(ws.total), BandData(ws.shape)};
  build_fock(ws, p0, it.fock, nullptr);
  diagonalize_fock(it.fock, ws.shape, it.bands);
  it.mu = find_mu(it.bands.eigenvalues, ws.weights, ws.shape, target.T, target.electron_density0);
  build_density(it.bands, ws.shape, it.mu, target.T, it.p);
  build_fock(ws, it.p, it.fock, nullptr);
  return it;
}

// ---- loops -----------------------------------------------------------------

void run_tuple(ScfWorkspace& ws, const RunTarget& target, const KMatrixField& start, std::uint64_t iterations) {
  KMatrixField p = start;
  DiisQuasiNewtonMixer next(ws.shape, 6, 0.5);
  run_scf(ws, target, p, next, commutator_controls(iterations, -1.0));
}

void run_solve(ScfWorkspace& ws, const RunTarget& target, const KMatrixField& start, std::uint64_t iterations) {
  KMatrixField p = start;
  AndersonMixer mixer(ws.shape, ws.weights, 10, 1.0);
  ScfControls c = solve_setup(SolveOptions{}).controls;
  c.max_iter = iterations;
  c.stop = std::make_shared<ResidualStop>(-1.0);
  run_scf(ws, target, p, mixer, c);
}

// Steady state: the first iterations fill the histories (each copying fields
// into fresh storage), so differences start after them.
double per_iteration(int repeats, const std::function<void(std::uint64_t)>& run) {
  const std::uint64_t n1 = 12, n2 = 18;
  std::vector<double> r;
  for (int i = 0; i < repeats; ++i) {
    const double t1 = seconds_of([&] { run(n1); });
    const double t2 = seconds_of([&] { run(n2); });
    r.push_back((t2 - t1) / double(n2 - n1));
  }
  return median(r);
}

std::string size_label(const Size& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "| %zux%zu | %zu | %g |", s.nk, s.nk, s.d, s.T);
  return buf;
}

double max_diff(const KMatrixField& a, const KMatrixField& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// The fast forms against the straightforward ones on the weak model's first
// iteration; prints one row and returns whether all agree. Tolerances: fields
// of entries O(1) built by a few products or transforms agree to 1e-12; the
// two μ searches stop at a count within 1e-10 of the target, so their counts
// on the same levels agree to 2e-10.
bool check_candidates(const Size& s) {
  const Model m = make_model(s, 2.0);
  ScfWorkspace ws(inputs_of(m));
  const RunTarget target = target_of(m);
  const GridShape& g = ws.shape;
  Iterate it = first_iterate(ws, target, m.p0);
  // The self-energy of the triangle against the direct sum at two points.
  KMatrixField sigma(ws.total);
  build_exchange_self_energy(ws, m.p0, sigma);
  double fft_err = 0.0;
  for (const std::size_t probe : {std::size_t(0), g.kpoints() / 3}) {
    const std::size_t t1 = probe / g.nk2, t2 = probe % g.nk2;
    const std::size_t i1 = (t1 + g.nk1 - g.nk1 / 2) % g.nk1, i2 = (t2 + g.nk2 - g.nk2 / 2) % g.nk2;
    for (std::size_t e = 0; e < g.block(); ++e) {
      cplx direct = 0.0;
      for (std::size_t j = 0; j < g.kpoints(); ++j) {
        const std::size_t j1 = j / g.nk2, j2 = j % g.nk2;
        const std::size_t q = ((i1 + g.nk1 - j1) % g.nk1) * g.nk2 + (i2 + g.nk2 - j2) % g.nk2;
        direct -= ws.weight_mean * m.p0[j * g.block() + e] * m.v[q];
      }
      fft_err = std::max(fft_err, std::abs(sigma[probe * g.block() + e] - direct));
    }
  }
  BandData general(g);
  evd_general_solver(it.fock, g, general);
  BandData bands(g);
  diagonalize_fock(it.fock, g, bands);
  // Two backward-stable solvers on the same matrices: each is within a few
  // d·eps·max|λ| of the exact spectrum; reported in units of d·eps·max|λ|.
  double evd_err = 0.0, largest = 0.0;
  for (std::size_t i = 0; i < bands.eigenvalues.size(); ++i) {
    evd_err = std::max(evd_err, std::fabs(bands.eigenvalues[i] - general.eigenvalues[i]));
    largest = std::max(largest, std::fabs(general.eigenvalues[i]));
  }
  evd_err /= static_cast<double>(g.d) * std::numeric_limits<double>::epsilon() * std::max(largest, 1e-300);
  const std::vector<double>& ev = it.bands.eigenvalues;
  const double mu_old = mu_every_level(ev, ws.weights, g, target.T, target.electron_density0);
  const double count_err = std::fabs(electron_count(ev, ws.weights, g, it.mu, target.T) -
                                     electron_count(ev, ws.weights, g, mu_old, target.T));
  KMatrixField p_old(ws.total), r_new(ws.total), r_old(ws.total);
  density_full_product(it.bands, g, it.mu, target.T, p_old);
  const double den_err = max_diff(it.p, p_old);
  commutator_residual(it.fock, it.p, g, r_new, Operands::Hermitian);
  commutator_residual(it.fock, it.p, g, r_old);
  const double comm_err = max_diff(r_new, r_old);
  const bool ok = fft_err < 1e-12 && evd_err < 8.0 && count_err < 2e-10 && den_err < 1e-12 && comm_err < 1e-12;
  std::printf("%s %.1e | %.1e | %.1e | %.1e | %.1e | %s |\n", size_label(s).c_str(), fft_err, evd_err, count_err,
              den_err, comm_err, ok ? "ok" : "DISAGREE");
  std::fflush(stdout);
  return ok;
}

void candidates(const Size& s, int repeats) {
  const Model m = make_model(s, 2.0);
  ScfWorkspace ws(inputs_of(m));
  const RunTarget target = target_of(m);
  const GridShape& g = ws.shape;
  Iterate it = first_iterate(ws, target, m.p0);
  KMatrixField &fock = it.fock, &p = it.p, r(ws.total);
  BandData& bands = it.bands;
  const double mu = it.mu;

  FftwBatched2D full(g.nk1, g.nk2, g.d);
  FftwBatched2D packed(g.nk1, g.nk2, FftwBatched2D::Entries{g.d * (g.d + 1) / 2});
  FftwArray work_full(ws.total), work_packed(g.kpoints() * g.d * (g.d + 1) / 2);
  const auto four = [](const FftwBatched2D& e, FftwArray& w) {
    for (int i = 0; i < 2; ++i) {
      e.forward(w.data());
      e.backward(w.data());
    }
  };
  const Pair fft = pair_times(repeats, [&] { four(full, work_full); }, [&] { four(packed, work_packed); });
  const Pair den = pair_times(
      repeats, [&] { density_full_product(bands, g, mu, target.T, p); }, [&] { build_density(bands, g, mu, target.T, p); });
  const Pair comm = pair_times(
      repeats, [&] { commutator_residual(fock, p, g, r); },
      [&] { commutator_residual(fock, p, g, r, Operands::Hermitian); });
  const Pair mus = pair_times(
      repeats, [&] { mu_every_level(bands.eigenvalues, ws.weights, g, target.T, target.electron_density0); },
      [&] { find_mu(bands.eigenvalues, ws.weights, g, target.T, target.electron_density0); });
  const Pair evd =
      pair_times(repeats, [&] { evd_general_solver(fock, g, bands); }, [&] { diagonalize_fock(fock, g, bands); });
  std::printf("%s", size_label(s).c_str());
  for (const Pair& x : {fft, den, comm, mus, evd}) {
    std::printf(" %.3f | %.3f | %.2f |", 1e3 * x.slow, 1e3 * x.fast, x.ratio);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void floor_and_loop(const Size& s, int repeats) {
  const Model weak = make_model(s, 2.0);
  const Model strong = make_model(s, 1000.0);
  ScfWorkspace ws(inputs_of(weak));
  const RunTarget target = target_of(weak);
  ScfWorkspace ws_strong(inputs_of(strong));
  const GridShape& g = ws.shape;

  Iterate it = first_iterate(ws, target, weak.p0);
  KMatrixField &fock = it.fock, &p = it.p, r(ws.total), x(ws.total);
  BandData& bands = it.bands;
  const double mu = it.mu;

  FftwBatched2D packed(g.nk1, g.nk2, FftwBatched2D::Entries{g.d * (g.d + 1) / 2});
  FftwArray work(g.kpoints() * g.d * (g.d + 1) / 2);
  const double t_fft = median_time(repeats, [&] {
    for (int i = 0; i < 2; ++i) {
      packed.forward(work.data());
      packed.backward(work.data());
    }
  });
  const double t_evd = median_time(repeats, [&] { diagonalize_fock(fock, g, bands); });
  const double t_mu = median_time(repeats, [&] { find_mu(bands.eigenvalues, ws.weights, g, target.T, target.electron_density0); });
  // solve's placement: the exact search, then the gap and degeneracy rules.
  const double t_mu_exact =
      median_time(repeats, [&] { place_fermi_level(bands.eigenvalues, ws.weights, g, target.T, target.electron_density0); });
  const double t_den = median_time(repeats, [&] { build_density(bands, g, mu, target.T, p); });
  const double t_comm = median_time(repeats, [&] { commutator_residual(fock, p, g, r, Operands::Hermitian); });
  const double t_pre = median_time(repeats, [&] { precondition_commutator(fock, r, g, kPreconditionShift, x); });
  // One Anderson step with a full history of ten entries.
  AndersonHistory history(10, ws.weights, g);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> gauss;
  std::vector<KMatrixField> xs(11, KMatrixField(ws.total)), rs(11, KMatrixField(ws.total));
  for (std::size_t i = 0; i < 11; ++i)
    for (std::size_t j = 0; j < ws.total; ++j) {
      xs[i][j] = cplx(gauss(rng), gauss(rng));
      rs[i][j] = cplx(gauss(rng), gauss(rng));
    }
  for (std::size_t i = 0; i < 10; ++i) history.push(xs[i], rs[i]);
  std::size_t turn = 0;
  const double t_mix = median_time(repeats, [&] {
    history.push(xs[turn % 11], rs[turn % 11]);
    history.extrapolate(1.0, x);
    ++turn;
  });

  const double far = per_iteration(repeats, [&](std::uint64_t n) { run_tuple(ws_strong, target, strong.p0, n); });
  KMatrixField converged = weak.p0;
  {
    DiisQuasiNewtonMixer next(ws.shape, 6, 0.5);
    run_scf(ws, target, converged, next, commutator_controls(300, 1e-9));
  }
  const double near = per_iteration(repeats, [&](std::uint64_t n) { run_tuple(ws, target, converged, n); });
  const double solve = per_iteration(repeats, [&](std::uint64_t n) { run_solve(ws, target, weak.p0, n); });

  const double floor_far = t_fft + t_evd + t_mu + t_den + t_comm;
  const double floor_near = floor_far + t_pre;
  const double floor_solve = t_fft + t_evd + t_mu_exact + t_den + t_mix;
  std::printf("%s", size_label(s).c_str());
  for (double t : {t_fft, t_evd, t_mu, t_mu_exact, t_den, t_comm, t_pre, t_mix}) std::printf(" %.3f |", 1e3 * t);
  std::printf(" %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f |\n", 1e3 * floor_far, 1e3 * far,
              far / floor_far, 1e3 * floor_near, 1e3 * near, near / floor_near, 1e3 * floor_solve, 1e3 * solve,
              solve / floor_solve);
  std::fflush(stdout);
}

// Median time of every step of one far-regime iteration, run in loop order.
void stage_breakdown(const Size& s, int repeats) {
  const Model m = make_model(s, 1000.0);
  ScfWorkspace ws(inputs_of(m));
  const RunTarget target = target_of(m);
  const GridShape& g = ws.shape;
  KMatrixField P = m.p0, fock(ws.total), p_out(ws.total), fock_out(ws.total), sigma(ws.total), R(ws.total);
  BandData bands(g);
  DiisHistory diis(4);
  LbfgsHistory lbfgs(4, ws.total);
  NextDensity next{diis, lbfgs, 0.5};
  std::vector<double> t[9];
  for (int fill = 0; fill < 4; ++fill) {  // fill the DIIS ring first: steady state only
    KMatrixField scratch_next;
    next(P, P, 0.0, R, 1.0, g, scratch_next);
  }
  const Operands operands = ws.hermitian ? Operands::Hermitian : Operands::General;
  for (int rep = 0; rep < repeats; ++rep) {
    double mu = 0, e = 0, r = 0;
    t[0].push_back(seconds_of([&] { build_fock(ws, P, fock, nullptr); }));
    t[1].push_back(seconds_of([&] { diagonalize_fock(fock, g, bands); }));
    t[2].push_back(seconds_of([&] { mu = find_mu(bands.eigenvalues, ws.weights, g, target.T, target.electron_density0); }));
    t[3].push_back(seconds_of([&] { build_density(bands, g, mu, target.T, p_out); }));
    t[4].push_back(seconds_of([&] { build_fock(ws, p_out, fock_out, &sigma); }));
    t[5].push_back(seconds_of([&] { e = compute_energy(p_out, fock_out, sigma, ws.weights, g); }));
    t[6].push_back(seconds_of([&] { r = commutator_residual(fock_out, p_out, g, R, operands); }));
    t[7].push_back(seconds_of([&] { static_cast<void>(max_abs_difference(p_out, P)); }));
    // r > 0.3 by construction of the strong model; pass it as such so the
    // step timed is always the DIIS one.
    t[8].push_back(seconds_of([&] { next(p_out, fock_out, e, R, std::max(r, 1.0), g, P); }));
  }
  std::printf("%s", size_label(s).c_str());
  for (auto& ti : t) std::printf(" %.3f |", 1e3 * median(ti));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

// The local interaction's cost: solve's loop with and without a local
// tensor on the same model, alternated. The tensor is 1e-9 times a
// density-density one: its cost does not depend on its values, and both runs
// then follow the same states, so only the local term's work differs.
void local_term(std::size_t nk, std::size_t d, int repeats) {
  const Size s{nk, d, 0.05};
  const Model m = make_model(s, 2.0);
  const RunTarget target = target_of(m);
  ScfInputs in = inputs_of(m);
  ScfWorkspace plain(in);
  std::vector<cplx> u(d * d * d * d, cplx(0.0));
  for (std::size_t a = 0; a < d; ++a) {
    for (std::size_t b = 0; b < d; ++b) u[((a * d + b) * d + a) * d + b] = 1e-9 * (a == b ? 0.0 : 1.0);
  }
  in.local_interaction = {u.data(), {d, d, d, d}};
  ScfWorkspace local(in);
  const std::uint64_t iterations = 8;
  const auto loop = [&](ScfWorkspace& ws) {
    KMatrixField p = m.p0;
    PlainMixer mixer(0.5);
    ScfControls c = solve_setup(SolveOptions{}).controls;
    c.max_iter = iterations;
    c.stop = std::make_shared<ResidualStop>(-1.0);
    run_scf(ws, target, p, mixer, c);
  };
  KMatrixField f(plain.total), sigma(plain.total);
  const Pair build = pair_times(repeats, [&] { build_fock(plain, m.p0, f, &sigma); },
                                [&] { build_fock(local, m.p0, f, &sigma); });
  const Pair it = pair_times(repeats, [&] { loop(plain); }, [&] { loop(local); });
  std::printf("| %zux%zu | %zu | %.3f | %.3f | %+.1f%% | %.2f | %.2f | %+.1f%% |\n", nk, nk, d, 1e3 * build.slow,
              1e3 * build.fast, 100.0 * (1.0 / build.ratio - 1.0), 1e3 * it.slow / iterations,
              1e3 * it.fast / iterations, 100.0 * (1.0 / it.ratio - 1.0));
  std::fflush(stdout);
}

void local_table(bool quick, int repeats) {
  std::printf("\n## Local interaction\n\n");
  std::printf("solve's Fock build and loop (plain mixing, 8 iterations) without and with a local tensor, "
              "alternated; added = median of with/without − 1.\n\n");
  std::printf("| grid | d | build without ms | build with ms | added | iteration without ms | iteration with ms | "
              "added |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  if (quick) {
    local_term(16, 4, repeats);
  } else {
    local_term(48, 4, repeats);
    local_term(48, 10, repeats);
  }
}

int main(int argc, char** argv) {
  const std::string option = argc > 1 ? argv[1] : "";
  const bool quick = option == "--quick";
  const int repeats = quick ? 3 : 9;
  const std::vector<Size> sizes =
      quick || option == "--check" ? std::vector<Size>{{16, 2, 0.05}, {12, 4, 0.05}, {8, 12, 0.05}, {16, 2, 0.1}}
            : std::vector<Size>{{32, 2, 0.05}, {64, 4, 0.05}, {48, 8, 0.05}, {24, 32, 0.05}, {12, 96, 0.05}, {48, 2, 0.1}};
  std::printf("Threads: %d. Times in ms, medians over %d repeats.\n\n", omp_get_max_threads(), repeats);
  if (option == "--local") {
    local_table(false, repeats);
    return EXIT_SUCCESS;
  }

  std::printf("## Checks\n\n");
  std::printf("Fast forms against straightforward ones on the same data: the triangle self-energy against the "
              "direct sum (two k-points), eigenvalues against Eigen's solver (in units of d·eps·max|λ|), the "
              "electron counts at the two searches' μ, the density and the commutator; entries are O(1).\n\n");
  std::printf("| grid | d | T | self-energy | eigenvalues | count | density | commutator | |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  bool ok = true;
  for (const Size& s : sizes) ok = check_candidates(s) && ok;
  if (!ok) {
    std::printf("\nA fast form disagrees with its straightforward form: nothing timed.\n");
    return EXIT_FAILURE;
  }
  if (option == "--check") return EXIT_SUCCESS;

  std::printf("\n## Candidates\n\n");
  std::printf("Each step in its straightforward form (old) and its fast form (new), alternated on the same data; "
              "ratio = median of old/new per repeat. Transforms: the four batched FFTs of two self-energy builds "
              "over all d² entries against the lower triangle. Density: V·diag(f)·Vᴴ against the rank-k lower "
              "update. Commutator: F·P − P·F against F·P − (F·P)ᴴ. μ: every level's exponential at every trial "
              "against cached exponentials in a narrow bracket. EVD: Eigen's solver of any size against the bands' "
              "(a closed form at d = 2, solvers of fixed size for d = 3 to 7, scaling by a power of two).\n\n");
  std::printf("| grid | d | T | fft old | fft new | × | density old | density new | × | comm old | comm new | × |"
              " mu old | mu new | × | evd old | evd new | × |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Size& s : sizes) candidates(s, repeats);
  if (option == "--candidates") return EXIT_SUCCESS;

  std::printf("\n## Floor and loop\n\n");
  std::printf("floor far = fft + evd + mu + density + comm; floor near = floor far + precond; floor solve = fft + "
              "evd + mu exact + density + mix (one Anderson step, history 10). Loops: the tuple function's loop in "
              "the DIIS regime (far) and the quasi-Newton regime (near), and solve's loop with its defaults.\n\n");
  std::printf("| grid | d | T | fft | evd | mu | mu exact | density | comm | precond | mix | floor far ms | "
              "loop far ms | far/floor | floor near ms | loop near ms | near/floor | floor solve ms | loop solve ms | "
              "solve/floor |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Size& s : sizes) floor_and_loop(s, repeats);

  std::printf("\n## Steps of one DIIS-regime iteration\n\n");
  std::printf("| grid | d | T | fock(P) | evd | mu | density | fock(P_out)+sigma | energy | residual | dP | next |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Size& s : sizes) stage_breakdown(s, repeats);
  local_table(quick, repeats);
  return EXIT_SUCCESS;
}

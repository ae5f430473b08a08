// What the first calculation of a shape pays for its FFT plans, and what the
// plans cost per transform.
//
// 1. Planning effort: for each shape, the batched transform pair planned from
//    nothing (FFTW's wisdom forgotten before each) with ESTIMATE, MEASURE,
//    MEASURE under time limits, PATIENT where MEASURE is cheap, and the rule
//    the engine uses; then forward+backward of each plan timed alternately on
//    the same data (median ms, and per repeat the ratio to MEASURE's, median).
// 2. First call against repeated call: workspace and a fixed number of
//    iterations of the tuple function's loop, once with every plan and all
//    wisdom forgotten (a fresh process), then again (plans from the cache).
// Before anything is timed, every plan's transform is checked against
// MEASURE's on the same data; a disagreement beyond rounding ends the run
// with a failure. Prints Markdown tables; `--quick` runs small sizes with few
// repeats, `--effort` only the first table, `--call` only the second.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/fftw_array.hpp"
#include "fft/fftw_batched_2d.hpp"
#include "scf/entry_points.hpp"
#include "scf/scf_loop.hpp"
#include "scf/scf_workspace.hpp"
#include "convergence/diis_quasi_newton.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using Effort = FftwBatched2D::Effort;
using Plans = FftwBatched2D::Plans;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Mode {
  std::string name;
  Effort effort;
  bool rule = false;  // the engine's first plans of the shape (effort_for)
};

struct Shape {
  std::size_t nk, d;
  bool triangle;
  int threads;
  std::size_t entries() const { return triangle ? d * (d + 1) / 2 : d * d; }
};

std::string effort_name(const Effort& e) {
  std::string s = e.flags == FFTW_ESTIMATE ? "E" : e.flags == FFTW_PATIENT ? "P" : "M";
  if (e.time_limit >= 0.0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%gs)", e.time_limit);
    s += buf;
  }
  return s;
}

// Plans each mode from nothing, checks it against MEASURE's, then times
// forward+backward of all of them alternately. Returns false on a mismatch.
bool effort_row(const Shape& s, const std::vector<Mode>& modes, std::size_t patient_up_to, int repeats) {
  const std::size_t n = s.nk * s.nk * s.entries();
  std::vector<std::unique_ptr<Plans>> plans;
  std::vector<double> plan_s;
  for (const Mode& m : modes) {
    Effort e = m.rule ? FftwBatched2D::effort_for(s.nk, s.nk, s.entries()) : m.effort;
    if (e.flags == FFTW_PATIENT && s.nk > patient_up_to) {
      plans.emplace_back();
      plan_s.push_back(-1.0);
      continue;
    }
    FftwBatched2D::forget_plans();
    plan_s.push_back(seconds_of([&] { plans.emplace_back(new Plans(s.nk, s.nk, s.entries(), e)); }));
  }
  // Same input, same transform: plans differ only in the order of the sums.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> gauss;
  FftwArray x(n), ref(n), work(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = cplx(gauss(rng), gauss(rng));
  std::size_t measure = 0;
  while (modes[measure].name != "M") ++measure;
  std::copy(x.data(), x.data() + n, ref.data());
  plans[measure]->forward(ref.data());
  double err = 0.0;
  for (const auto& p : plans) {
    if (!p) continue;
    std::copy(x.data(), x.data() + n, work.data());
    p->forward(work.data());
    for (std::size_t i = 0; i < n; ++i) err = std::max(err, std::abs(work[i] - ref[i]));
  }
  // Entries of size ~√N after a transform of N = nk² unit-variance points; the
  // error grows like ε·log N times that.
  const bool ok = err < 1e-12 * static_cast<double>(s.nk);
  std::vector<std::vector<double>> t(plans.size()), r(plans.size());
  for (int rep = 0; rep < repeats; ++rep) {
    std::vector<double> now(plans.size(), 0.0);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (!plans[i]) continue;
      std::copy(x.data(), x.data() + n, work.data());
      now[i] = seconds_of([&] {
        plans[i]->forward(work.data());
        plans[i]->backward(work.data());
      });
      t[i].push_back(now[i]);
    }
    for (std::size_t i = 0; i < plans.size(); ++i)
      if (plans[i]) r[i].push_back(now[i] / now[measure]);
  }
  std::printf("| %zux%zu | %zu | %s %zu | %d |", s.nk, s.nk, s.d, s.triangle ? "tri" : "full", s.entries(), s.threads);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i]) {
      std::printf(" – | – | – |");
      continue;
    }
    if (modes[i].rule) {
      std::printf(" %s |", effort_name(FftwBatched2D::effort_for(s.nk, s.nk, s.entries())).c_str());
    }
    std::printf(" %.3f | %.3f | %.3f |", plan_s[i], 1e3 * median(t[i]), median(r[i]));
  }
  std::printf(" %.0e%s |\n", err, ok ? "" : " DISAGREE");
  std::fflush(stdout);
  return ok;
}

// Random Hermitian bands, a smooth real scalar kernel, a diagonal start: the
// tuple function's loop at full cost per iteration (the tolerance is never
// met).
struct Model {
  GridShape g;
  std::vector<double> weights;
  KMatrixField h, v, p0;
};

Model make_model(std::size_t nk, std::size_t d) {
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
      m.v[i * nk + j] = 2.0 * std::exp(-(q1 * q1 + q2 * q2) / double(nk));
    }
  m.p0.assign(m.g.total(), 0.0);
  for (std::size_t k = 0; k < nk * nk; ++k)
    for (std::size_t a = 0; a < d; ++a) m.p0[(k * d + a) * d + a] = a % 2 == 0 ? 0.9 : 0.1;
  return m;
}

double one_call(const Model& m, std::uint64_t iterations) {
  return seconds_of([&] {
    ScfInputs in;
    in.weights = {m.weights.data(), {m.g.nk1, m.g.nk2}};
    in.hamiltonian = {m.h.data(), {m.g.nk1, m.g.nk2, m.g.d, m.g.d}};
    in.v_coulomb = {m.v.data(), {m.g.nk1, m.g.nk2, 1, 1}};
    in.p0 = {m.p0.data(), {m.g.nk1, m.g.nk2, m.g.d, m.g.d}};
    in.electron_density0 = double(m.g.d) / 2.0;
    in.T = 0.05;
    ScfWorkspace ws(in);
    KMatrixField p = m.p0;
    DiisQuasiNewtonMixer next(ws.shape, 6, 0.5);
    run_scf(ws, target_of(in), p, next, commutator_controls(iterations, -1.0));
  });
}

// First call (nothing planned, no wisdom) against the repeated call, one pair
// per repeat; the excess over the repeated call against the allowance
// max(0.5 s, 25% of the repeated call).
void first_call(std::size_t nk, std::size_t d, std::uint64_t iterations, int repeats) {
  const Model m = make_model(nk, d);
  std::vector<double> first, again, excess;
  for (int rep = 0; rep < repeats; ++rep) {
    FftwBatched2D::forget_plans();
    first.push_back(one_call(m, iterations));
    again.push_back(one_call(m, iterations));
    excess.push_back(first.back() - again.back());
  }
  const double allowance = std::max(0.5, 0.25 * median(again));
  const FftwBatched2D::Effort e = FftwBatched2D::effort_for(nk, nk, d * (d + 1) / 2);
  std::printf("| %zux%zu | %zu | %s | %llu | %.3f | %.3f | %.3f | %.3f | %s |\n", nk, nk, d, effort_name(e).c_str(),
              static_cast<unsigned long long>(iterations), median(first), median(again), median(excess), allowance,
              median(excess) <= allowance ? "yes" : "NO");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string option = argc > 1 ? argv[1] : "";
  const bool quick = option == "--quick";
  const int repeats = quick ? 3 : 9;
  std::printf("Threads: %d. Plan times in s (forward and backward), transform times in ms (forward+backward), "
              "medians over %d repeats.\n\n",
              omp_get_max_threads(), repeats);

  if (option != "--call") {
    const std::size_t patient_up_to = quick ? 0 : 24;
    std::vector<Mode> modes = {{"E", {FFTW_ESTIMATE, FFTW_NO_TIMELIMIT}},
                               {"M", {FFTW_MEASURE, FFTW_NO_TIMELIMIT}},
                               {"M(0.05)", {FFTW_MEASURE, 0.05}},
                               {"M(0.2)", {FFTW_MEASURE, 0.2}},
                               {"P", {FFTW_PATIENT, FFTW_NO_TIMELIMIT}},
                               {"rule", {0, 0.0}, true}};
    std::vector<Shape> shapes;
    const std::vector<std::size_t> grids =
        quick ? std::vector<std::size_t>{12, 24} : std::vector<std::size_t>{24, 48, 96, 128, 256};
    const std::vector<std::size_t> ds = quick ? std::vector<std::size_t>{2, 3} : std::vector<std::size_t>{2, 3, 4, 5, 6, 7, 8};
    // The plans run on one thread each (the engine splits rows and tiles
    // among its team), so one thread measures them.
    for (std::size_t nk : grids)
      for (std::size_t d : ds)
        for (bool tri : {true, false}) shapes.push_back({nk, d, tri, 1});
    if (option == "--shape" && argc == 6) {
      shapes = {{std::stoul(argv[2]), std::stoul(argv[3]), std::string(argv[4]) == "tri", std::stoi(argv[5])}};
    } else if (!quick) {
      // The benchmarks' sizes beyond d = 8 (benchmarks/component_floor.cpp, bench_module.py).
      for (bool tri : {true, false}) {
        shapes.push_back({24, 32, tri, 1});
        shapes.push_back({12, 96, tri, 1});
      }
    }
    std::printf("## Planning effort\n\n");
    std::printf("Each mode plans the pair from nothing; ×M = median per repeat of the transform's time over "
                "MEASURE's. E = ESTIMATE, M = MEASURE, M(t) = MEASURE with fftw_set_timelimit(t) per plan, P = "
                "PATIENT (only up to %zux%zu grids). err = max |forward − MEASURE's forward|.\n\n",
                patient_up_to, patient_up_to);
    std::printf("| grid | d | entries | threads |");
    for (const Mode& m : modes) std::printf("%s %s plan s | %s ms | ×M |", m.rule ? " rule |" : "", m.name.c_str(), m.name.c_str());
    std::printf(" err |\n|---|---|---|---|");
    for (const Mode& m : modes) std::printf("%s---|---|---|", m.rule ? "---|" : "");
    std::printf("---|\n");
    bool ok = true;
    for (const Shape& s : shapes) ok = effort_row(s, modes, patient_up_to, repeats) && ok;
    if (!ok) {
      std::printf("\nA plan's transform disagrees with MEASURE's beyond rounding.\n");
      return EXIT_FAILURE;
    }
    if (option == "--effort" || option == "--shape") return EXIT_SUCCESS;
  }

  std::printf("\n## First call\n\n");
  std::printf("One call: workspace (its plans) and a fixed number of iterations of the tuple function's loop, "
              "%d threads. First: every plan and all FFTW wisdom forgotten before it, as in a fresh process; "
              "repeated: right after, plans from the cache. Times in s; excess = median of first − repeated per "
              "repeat; allowance = max(0.5 s, 25%% of the repeated call). rule = the triangle plans' effort.\n\n",
              omp_get_max_threads());
  std::printf("| grid | d | rule | iterations | first s | repeated s | excess s | allowance s | within |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  if (quick) {
    first_call(24, 2, 1, repeats);
  } else {
    for (std::uint64_t it : {std::uint64_t(1), std::uint64_t(10)}) first_call(256, 6, it, repeats);
    first_call(256, 2, 1, repeats);
    first_call(96, 6, 1, repeats);
    first_call(64, 4, 1, repeats);
  }
  return EXIT_SUCCESS;
}

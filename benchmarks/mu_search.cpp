// The two chemical-potential searches side by side on the same levels: the
// tuple function's (count within 1e-10, one exponential per level per trial)
// and solve's (full precision, exponentials cached once the bracket is
// narrow). Medians of 200 calls each, interleaved per temperature.
//
//   build/bench/benchmarks/mu_search      (make bench-floor builds it)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bands/chemical_potential.hpp"

using namespace velmora;

namespace {

template <class F>
double median_us(F&& f) {
  std::vector<double> t;
  for (int r = 0; r < 200; ++r) {
    const auto a = std::chrono::steady_clock::now();
    volatile double mu = f();
    static_cast<void>(mu);
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2] * 1e6;
}

}  // namespace

int main() {
  std::printf("| grid, d | T | find_mu (us) | find_mu_exact (us) | ratio |\n|---|---|---|---|---|\n");
  for (const GridShape g : {GridShape{48, 48, 2}, GridShape{24, 24, 8}}) {
    std::vector<double> ev(g.kpoints() * g.d);
    const std::vector<double> w(g.kpoints(), 1.0 / static_cast<double>(g.kpoints()));
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> level(-4.0, 4.0);
    for (auto& e : ev) e = level(rng);
    for (std::size_t k = 0; k < g.kpoints(); ++k) std::sort(ev.begin() + k * g.d, ev.begin() + (k + 1) * g.d);
    const double target = 0.5 * static_cast<double>(g.d);
    for (double T : {0.1, 0.02, 0.002}) {
      const double a = median_us([&] { return find_mu(ev, w, g, T, target); });
      const double b = median_us([&] { return find_mu_exact(ev, w, g, T, target); });
      std::printf("| %zux%zu, %zu | %g | %.0f | %.0f | %.1f |\n", g.nk1, g.nk2, g.d, T, a, b, a / b);
    }
  }
}

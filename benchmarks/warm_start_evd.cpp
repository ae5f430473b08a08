// Near convergence F(k) changes little between iterations: is the previous
// iteration's eigenbasis a cheaper start for the eigen-decomposition than
// none? Measured: Eigen's self-adjoint solver (Householder tridiagonalisation
// and implicit QR, what the bands use) against cyclic Jacobi sweeps on
// A = Vᴴ F V from the previous eigenvectors V, with Eigen's vectorised plane
// rotations, until the off-diagonal part is below 1e-15 of the diagonal; the
// vectors are then V·Q. F = F₀ + δ·(a random Hermitian matrix), V the
// eigenvectors of F₀, for δ = 1e-3 (a few iterations from convergence) and
// 1e-6 (the last ones). One thread; µs per matrix, best of 3 passes.
//
// Every Jacobi decomposition is checked first: max |F·W − W·Λ| / max |F|
// must stay below 1e-12, or the run fails. `--check` runs only that check on
// small counts.

#include <Eigen/Eigenvalues>
#include <Eigen/Jacobi>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using cplx = std::complex<double>;
using Matrix = Eigen::Matrix<cplx, Eigen::Dynamic, Eigen::Dynamic>;

constexpr double kOffDiagonal = 1e-15;
constexpr int kMaxSweeps = 30;

// Cyclic Jacobi on Hermitian A, rotations accumulated into Q; returns the sweeps.
int jacobi(Matrix& A, Matrix& Q) {
  const Eigen::Index n = A.rows();
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) {
      diag += std::norm(A(j, j));
      for (Eigen::Index i = j + 1; i < n; ++i) off += std::norm(A(i, j));
    }
    if (off <= kOffDiagonal * kOffDiagonal * diag) return sweep;
    for (Eigen::Index p = 0; p < n; ++p) {
      for (Eigen::Index q = p + 1; q < n; ++q) {
        if (A(q, p) == cplx(0.0)) continue;
        Eigen::JacobiRotation<cplx> J;
        J.makeJacobi(A, p, q);
        A.applyOnTheLeft(p, q, J.adjoint());
        A.applyOnTheRight(p, q, J);
        Q.applyOnTheRight(p, q, J);
      }
    }
  }
  return kMaxSweeps;
}

struct Case {
  std::vector<Matrix> F, V;
};

Case make_case(Eigen::Index n, int count, double kick, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  auto random = [&]() {
    Matrix a(n, n);
    for (Eigen::Index r = 0; r < n; ++r) {
      for (Eigen::Index c = 0; c < n; ++c) a(r, c) = cplx(normal(gen), normal(gen));
    }
    return Matrix(a + a.adjoint());
  };
  Case c;
  for (int i = 0; i < count; ++i) {
    const Matrix f0 = random();
    c.V.push_back(Eigen::SelfAdjointEigenSolver<Matrix>(f0).eigenvectors());
    c.F.push_back(f0 + kick * random());
  }
  return c;
}

struct Warm {
  Matrix T, A, Q, W;
  explicit Warm(Eigen::Index n) : T(n, n), A(n, n), Q(n, n), W(n, n) {}
  int decompose(const Matrix& F, const Matrix& V) {
    T.noalias() = F * V;
    A.noalias() = V.adjoint() * T;
    Q.setIdentity();
    const int sweeps = jacobi(A, Q);
    W.noalias() = V * Q;
    return sweeps;
  }
};

double worst_residual(const Case& c) {
  const Eigen::Index n = c.F[0].rows();
  Warm w(n);
  double worst = 0.0;
  for (std::size_t i = 0; i < c.F.size(); ++i) {
    w.decompose(c.F[i], c.V[i]);
    const Matrix R = c.F[i] * w.W - w.W * w.A.diagonal().real().cast<cplx>().asDiagonal();
    worst = std::max(worst, R.cwiseAbs().maxCoeff() / c.F[i].cwiseAbs().maxCoeff());
  }
  return worst;
}

template <class F>
double best_us(int passes, std::size_t per_pass, F&& pass) {
  double best = 1e300;
  for (int p = 0; p < passes; ++p) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::min(best, dt.count() / static_cast<double>(per_pass) * 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  struct Size {
    Eigen::Index d;
    int count;
  };
  const std::vector<Size> sizes = check ? std::vector<Size>{{4, 50}, {8, 20}, {32, 2}}
                                        : std::vector<Size>{{4, 4096}, {8, 2304}, {32, 200}, {96, 20}};
  if (!check) {
    std::printf("| d | δ | Eigen µs | warm Jacobi µs | sweeps | Eigen / Jacobi |\n|---|---|---|---|---|---|\n");
  }
  for (const double kick : {1e-3, 1e-6}) {
    for (const Size& s : sizes) {
      const Case c = make_case(s.d, s.count, kick, 7);
      const double residual = worst_residual(c);
      if (!(residual < 1e-12)) {
        std::printf("FAILED: d = %ld, δ = %.0e: residual %.1e\n", static_cast<long>(s.d), kick, residual);
        return 1;
      }
      if (check) continue;
      Eigen::SelfAdjointEigenSolver<Matrix> solver(s.d);
      Warm warm(s.d);
      double sink = 0.0;
      int sweeps = 0;
      const double eigen = best_us(3, c.F.size(), [&] {
        for (const Matrix& f : c.F) {
          solver.compute(f);
          sink += solver.eigenvalues()[0];
        }
      });
      const double jac = best_us(3, c.F.size(), [&] {
        sweeps = 0;
        for (std::size_t i = 0; i < c.F.size(); ++i) {
          sweeps += warm.decompose(c.F[i], c.V[i]);
          sink += warm.W(0, 0).real();
        }
      });
      std::printf("| %ld | %.0e | %.2f | %.2f | %.1f | %.2f |%s\n", static_cast<long>(s.d), kick, eigen, jac,
                  static_cast<double>(sweeps) / static_cast<double>(c.F.size()), eigen / jac,
                  sink == 0.123 ? " " : "");
    }
  }
  if (check) std::printf("ok: every warm-started decomposition within 1e-12\n");
  return 0;
}

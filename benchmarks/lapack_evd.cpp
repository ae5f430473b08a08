// LAPACK's divide-and-conquer eigensolver (zheevd, from the system's
// OpenBLAS) against Eigen's self-adjoint solver, what the bands use, on the
// same random Hermitian matrices: per-matrix µs with one and two threads,
// each thread decomposing its share of the matrices as the bands' loop does.
// OpenBLAS is held to one thread per call (openblas_set_num_threads), so a
// call inside the team never starts threads of its own. Best of 3 passes.
//
// Built only with -DVELMORA_LAPACK_BENCHMARK=ON (`make bench-lapack`). Both
// solvers' eigenvalues must agree within 1e-12 of the largest, and LAPACK's
// pairs satisfy |F·V − V·Λ| < 1e-12·max|F|, or the run fails; `--check` runs
// only those checks on small counts.

#include <omp.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using cplx = std::complex<double>;
using Matrix = Eigen::Matrix<cplx, Eigen::Dynamic, Eigen::Dynamic>;

}  // namespace

extern "C" {
void zheevd_(const char* jobz, const char* uplo, const int* n, cplx* a, const int* lda, double* w, cplx* work,
             const int* lwork, double* rwork, const int* lrwork, int* iwork, const int* liwork, int* info);
// OpenBLAS's own; absent (null) with another LAPACK.
void openblas_set_num_threads(int) __attribute__((weak));
}

namespace {

// One thread's zheevd: its workspace, queried once for the size.
class Zheevd {
 public:
  explicit Zheevd(int n) : n_(n), a_(static_cast<std::size_t>(n) * n), w_(n) {
    cplx work = 0.0;
    double rwork = 0.0;
    int iwork = 0, info = 0, query = -1;
    zheevd_("V", "L", &n_, a_.data(), &n_, w_.data(), &work, &query, &rwork, &query, &iwork, &query, &info);
    if (info != 0) throw std::runtime_error("zheevd workspace query failed");
    work_.resize(static_cast<std::size_t>(work.real()));
    rwork_.resize(static_cast<std::size_t>(rwork));
    iwork_.resize(static_cast<std::size_t>(iwork));
  }
  // Column-major F in, eigenvalues ascending in values(), vectors in vectors().
  void compute(const Matrix& f) {
    std::copy(f.data(), f.data() + a_.size(), a_.begin());
    const int lwork = static_cast<int>(work_.size()), lrwork = static_cast<int>(rwork_.size()),
              liwork = static_cast<int>(iwork_.size());
    int info = 0;
    zheevd_("V", "L", &n_, a_.data(), &n_, w_.data(), work_.data(), &lwork, rwork_.data(), &lrwork, iwork_.data(),
            &liwork, &info);
    if (info != 0) throw std::runtime_error("zheevd failed");
  }
  const std::vector<double>& values() const { return w_; }
  Eigen::Map<const Matrix> vectors() const { return Eigen::Map<const Matrix>(a_.data(), n_, n_); }

 private:
  int n_;
  std::vector<cplx> a_, work_;
  std::vector<double> w_, rwork_;
  std::vector<int> iwork_;
};

std::vector<Matrix> random_hermitian(int n, int count) {
  std::mt19937 gen(11);
  std::normal_distribution<double> normal;
  std::vector<Matrix> out;
  for (int i = 0; i < count; ++i) {
    Matrix a(n, n);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) a(r, c) = cplx(normal(gen), normal(gen));
    }
    out.emplace_back(a + a.adjoint());
  }
  return out;
}

// The larger of: eigenvalue disagreement, LAPACK's pair residual; both relative to max |F|.
double disagreement(const std::vector<Matrix>& ms) {
  const int n = static_cast<int>(ms[0].rows());
  Eigen::SelfAdjointEigenSolver<Matrix> eigen(n);
  Zheevd lapack(n);
  double worst = 0.0;
  for (const Matrix& f : ms) {
    eigen.compute(f);
    lapack.compute(f);
    const double scale = f.cwiseAbs().maxCoeff();
    for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(eigen.eigenvalues()[k] - lapack.values()[k]) / scale);
    const Eigen::Map<const Eigen::VectorXd> w(lapack.values().data(), n);
    const Matrix residual = f * lapack.vectors() - lapack.vectors() * w.cast<cplx>().asDiagonal();
    worst = std::max(worst, residual.cwiseAbs().maxCoeff() / scale);
  }
  return worst;
}

template <class Solver>
double per_matrix_us(const std::vector<Matrix>& ms, int threads) {
  const int n = static_cast<int>(ms[0].rows());
  const int count = static_cast<int>(ms.size());
  double best = 1e300;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
    {
      Solver solver(n);
#pragma omp for schedule(static)
      for (int i = 0; i < count; ++i) solver.compute(ms[static_cast<std::size_t>(i)]);
    }
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::min(best, dt.count());
  }
  return best / count * threads * 1e6;  // µs of one thread per matrix
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  if (openblas_set_num_threads != nullptr) openblas_set_num_threads(1);
  const std::vector<int> sizes = check ? std::vector<int>{8, 40, 70} : std::vector<int>{8, 16, 32, 64, 96, 128};
  if (!check) {
    std::printf("| d | matrices | threads | Eigen µs | zheevd µs | Eigen / zheevd |\n|---|---|---|---|---|---|\n");
  }
  for (const int n : sizes) {
    const int count = check ? 4 : std::max(8, 400000 / (n * n));
    const std::vector<Matrix> ms = random_hermitian(n, count);
    const double worst = disagreement(ms);
    if (!(worst < 1e-12)) {
      std::printf("FAILED: d = %d: the solvers disagree by %.1e of max |F|\n", n, worst);
      return 1;
    }
    if (check) continue;
    for (const int threads : {1, 2}) {
      const double eigen = per_matrix_us<Eigen::SelfAdjointEigenSolver<Matrix>>(ms, threads);
      const double lapack = per_matrix_us<Zheevd>(ms, threads);
      std::printf("| %d | %d | %d | %.1f | %.1f | %.2f |\n", n, count, threads, eigen, lapack, eigen / lapack);
    }
  }
  if (check) std::printf("ok: zheevd and Eigen agree within 1e-12 of max |F|\n");
  return 0;
}

#include "fft/exchange_operator.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/parallel.hpp"
#include "common/require.hpp"

namespace velmora {
namespace {

// Owns one FFTW plan; creation and destruction go through the planner lock.
class ScopedPlan {
 public:
  explicit ScopedPlan(fftw_plan plan) : plan_(plan) {}
  ~ScopedPlan() {
    if (plan_ == nullptr) return;
    std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
    fftw_destroy_plan(plan_);
  }
  ScopedPlan(const ScopedPlan&) = delete;
  ScopedPlan& operator=(const ScopedPlan&) = delete;
  fftw_plan get() const { return plan_; }

 private:
  fftw_plan plan_;
};

}  // namespace

ExchangeOperator::ExchangeOperator(const GridShape& g)
    : shape_(g), engine_(g.nk1, g.nk2, g.d), scratch_(g.total()) {}

void ExchangeOperator::set_kernel(const cplx* v, std::size_t dv1, std::size_t dv2, double weight_mean) {
  const std::size_t nk = shape_.kpoints();
  const std::size_t total = shape_.total();
  const double scale = weight_mean;
  if (dv1 == 1 && dv2 == 1) {
    scalar_kernel_ = true;
    FftwArray z(nk);
    FftwBatched2D::init_threads_once();
    fftw_plan raw = nullptr;
    {
      std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
      fftw_plan_with_nthreads(engine_.nthreads());
      auto* zp = reinterpret_cast<fftw_complex*>(z.data());
      raw = fftw_plan_dft_2d(static_cast<int>(shape_.nk1), static_cast<int>(shape_.nk2), zp, zp, FFTW_FORWARD,
                             FFTW_MEASURE);
    }
    ScopedPlan plan(raw);
    if (plan.get() == nullptr) throw std::runtime_error("FFTW plan_dft_2d forward failed for scalar V");
    // MEASURE planning scribbles over its array, so the kernel goes in only now.
    parallel_for(nk, [&](std::size_t k) { z[k] = scale * v[k]; });
    fftw_execute(plan.get());
    kernel_hat_scalar_ = FftwArray(nk);
    std::copy(z.data(), z.data() + nk, kernel_hat_scalar_.data());
    return;
  }
  require(dv1 == shape_.d && dv2 == shape_.d, "V last dims must be (1,1) or (d,d)");
  kernel_hat_ = FftwArray(total);
  parallel_for(total, [&](std::size_t i) { kernel_hat_[i] = scale * v[i]; });
  engine_.forward(kernel_hat_.data());
}

// scratch ← IFFT(K̂ · FFT(P)), unnormalised.
void ExchangeOperator::convolve_into_scratch(const KMatrixField& P) {
  cplx* s = scratch_.data();
  parallel_blocks(shape_.total(), [&](std::size_t begin, std::size_t end, std::size_t) {
    std::copy(P.data() + begin, P.data() + end, s + begin);
  });
  engine_.forward(s);
  if (scalar_kernel_) {
    const std::size_t block = shape_.block();
    const cplx* kh = kernel_hat_scalar_.data();
    parallel_for(shape_.kpoints(), [&](std::size_t k) {
      const cplx v = kh[k];
      for (std::size_t e = k * block; e < (k + 1) * block; ++e) s[e] = v * s[e];
    });
  } else {
    const cplx* kh = kernel_hat_.data();
    parallel_blocks(shape_.total(), [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) s[i] *= kh[i];
    });
  }
  engine_.backward(s);
}

// Visits every grid point with the block of scratch it reads and the shifted
// block it lands on: body(source_offset, target_offset, block_size).
template <class Body>
void ExchangeOperator::for_each_shifted_block(Body&& body) const {
  const std::size_t nk1 = shape_.nk1;
  const std::size_t nk2 = shape_.nk2;
  const std::size_t o1 = nk1 / 2;
  const std::size_t o2 = nk2 / 2;
  const std::size_t block = shape_.block();
  parallel_for(shape_.kpoints(), [&](std::size_t k) {
    const std::size_t i1 = k / nk2;
    const std::size_t i2 = k % nk2;
    const std::size_t target = ((i1 + o1) % nk1) * nk2 + (i2 + o2) % nk2;
    body(k * block, target * block, block);
  });
}

void ExchangeOperator::self_energy(const KMatrixField& P, KMatrixField& sigma) {
  convolve_into_scratch(P);
  const double scale = -1.0 / static_cast<double>(shape_.kpoints());
  const cplx* s = scratch_.data();
  for_each_shifted_block([&](std::size_t from, std::size_t to, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) sigma[to + e] = scale * s[from + e];
  });
}

void ExchangeOperator::fock(const KMatrixField& H, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma) {
  convolve_into_scratch(P);
  const double scale = -1.0 / static_cast<double>(shape_.kpoints());
  const cplx* s = scratch_.data();
  const cplx* h = H.data();
  for_each_shifted_block([&](std::size_t from, std::size_t to, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
      const cplx x = scale * s[from + e];
      fock[to + e] = h[to + e] + x;
      if (sigma != nullptr) (*sigma)[to + e] = x;
    }
  });
}

}  // namespace velmora

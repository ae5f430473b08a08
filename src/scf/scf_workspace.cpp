#include "scf/scf_workspace.hpp"

#include <Eigen/Core>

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

ScfWorkspace::ScfWorkspace(const ScfInputs& in)
    : shape(hamiltonian_shape(in.hamiltonian.shape)),
      total(shape.total()),
      engine(shape.nk1, shape.nk2, shape.d),
      T(in.T),
      electron_density0(in.electron_density0) {
  Eigen::setNbThreads(1);

  check_weights_shape(in.weights.shape, shape);
  const std::size_t nk = shape.kpoints();
  weights.assign(in.weights.data, in.weights.data + nk);
  for (double w : weights) weight_sum += w;
  weight_mean = weight_sum / static_cast<double>(nk);

  hamiltonian.assign(in.hamiltonian.data, in.hamiltonian.data + total);
  scratch = FftwArray(total);

  check_kernel_grid(in.v_coulomb.shape, shape);
  prepare_kernel(in.v_coulomb);
}

void ScfWorkspace::prepare_kernel(const ArrayRef<cplx>& v) {
  const std::size_t dv1 = v.shape[2];
  const std::size_t dv2 = v.shape[3];
  const std::size_t nk = shape.kpoints();
  const double scale = weight_mean;
  if (dv1 == 1 && dv2 == 1) {
    scalar_kernel = true;
    FftwArray z(nk);
    FftwBatched2D::init_threads_once();
    fftw_plan raw = nullptr;
    {
      std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
      fftw_plan_with_nthreads(engine.nthreads());
      auto* zp = reinterpret_cast<fftw_complex*>(z.data());
      raw = fftw_plan_dft_2d(static_cast<int>(shape.nk1), static_cast<int>(shape.nk2), zp, zp,
                             FFTW_FORWARD, FFTW_MEASURE);
    }
    ScopedPlan plan(raw);
    if (plan.get() == nullptr) throw std::runtime_error("FFTW plan_dft_2d forward failed for scalar V");
    // MEASURE planning scribbles over its array, so the kernel goes in only now.
    parallel_for(nk, [&](std::size_t k) { z[k] = scale * v.data[k]; });
    fftw_execute(plan.get());
    kernel_hat_scalar = FftwArray(nk);
    std::copy(z.data(), z.data() + nk, kernel_hat_scalar.data());
    return;
  }
  require(dv1 == shape.d && dv2 == shape.d, "V last dims must be (1,1) or (d,d)");
  kernel_hat = FftwArray(total);
  parallel_for(total, [&](std::size_t i) { kernel_hat[i] = scale * v.data[i]; });
  engine.forward(kernel_hat.data());
}

}  // namespace velmora

#include "fft/fftw_batched_2d.hpp"

#include <omp.h>

#include <stdexcept>

namespace velmora {
namespace {

fftw_complex* as_fftw(cplx* p) { return reinterpret_cast<fftw_complex*>(p); }

fftw_plan plan_batched(std::size_t nk1, std::size_t nk2, std::size_t entries, cplx* data, int sign) {
  const auto s = static_cast<ptrdiff_t>(entries);
  const fftw_iodim64 dims[2] = {
      {static_cast<ptrdiff_t>(nk2), s, s},
      {static_cast<ptrdiff_t>(nk1), static_cast<ptrdiff_t>(nk2) * s, static_cast<ptrdiff_t>(nk2) * s},
  };
  const fftw_iodim64 batch[1] = {{s, 1, 1}};
  return fftw_plan_guru64_dft(2, dims, 1, batch, as_fftw(data), as_fftw(data), sign, FFTW_MEASURE);
}

}  // namespace

std::mutex& FftwBatched2D::planner_mutex() {
  static std::mutex m;
  return m;
}

void FftwBatched2D::init_threads_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { static_cast<void>(fftw_init_threads()); });
}

FftwBatched2D::FftwBatched2D(std::size_t nk1, std::size_t nk2, std::size_t d)
    : FftwBatched2D(nk1, nk2, Entries{d * d}) {}

FftwBatched2D::FftwBatched2D(std::size_t nk1, std::size_t nk2, Entries entries)
    : nk1_(nk1),
      nk2_(nk2),
      entries_(entries.per_point),
      total_(nk1 * nk2 * entries.per_point),
      nthreads_(omp_get_max_threads()) {
  if (nthreads_ < 1) nthreads_ = 1;
  buffer_ = FftwArray(total_);
  init_threads_once();
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_plan_with_nthreads(nthreads_);
  plan_forward_ = plan_batched(nk1_, nk2_, entries_, buffer_.data(), FFTW_FORWARD);
  if (plan_forward_ == nullptr) throw std::runtime_error("FFTW plan_guru64_dft forward failed");
  plan_backward_ = plan_batched(nk1_, nk2_, entries_, buffer_.data(), FFTW_BACKWARD);
  if (plan_backward_ == nullptr) {
    fftw_destroy_plan(plan_forward_);
    plan_forward_ = nullptr;
    throw std::runtime_error("FFTW plan_guru64_dft backward failed");
  }
}

FftwBatched2D::~FftwBatched2D() {
  std::lock_guard<std::mutex> lock(planner_mutex());
  if (plan_forward_ != nullptr) fftw_destroy_plan(plan_forward_);
  if (plan_backward_ != nullptr) fftw_destroy_plan(plan_backward_);
}

void FftwBatched2D::forward(cplx* data) const { fftw_execute_dft(plan_forward_, as_fftw(data), as_fftw(data)); }

void FftwBatched2D::backward(cplx* data) const { fftw_execute_dft(plan_backward_, as_fftw(data), as_fftw(data)); }

}  // namespace velmora

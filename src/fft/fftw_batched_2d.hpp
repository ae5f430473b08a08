#pragma once
// Batched, in-place, unnormalised 2D FFT over the k-grid of a KMatrixField.
//
// One plan transforms all entries of a field at once: for each of the
// `entries` values stored per grid point (the d² entries of a KMatrixField, or
// the d(d+1)/2 of a packed lower triangle) the transform runs over the grid
// indices (i1, i2), described to FFTW's 64-bit guru interface with the fast
// grid axis first and the entries as the batch. Forward uses sign −1, backward +1; neither divides, so forward then
// backward multiplies by nk1·nk2.
//
// Ownership: both plans and the planning buffer; not copyable, not movable.
// Planning and plan destruction are not thread-safe in FFTW; they are
// serialised here by a process-wide planner lock. forward()/backward() run
// FFTW's own threads and must be called outside OpenMP parallel regions, on
// arrays aligned like one from fftw_malloc (FftwArray).
//
// Throws std::bad_alloc when the buffer cannot be allocated and
// std::runtime_error "FFTW plan_guru64_dft forward failed" / "... backward
// failed" when FFTW cannot plan.

#include <fftw3.h>

#include <cstddef>
#include <mutex>

#include "common/fftw_array.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

class FftwBatched2D {
 public:
  struct Entries {
    std::size_t per_point;
  };
  // d² entries per grid point: a whole KMatrixField.
  FftwBatched2D(std::size_t nk1, std::size_t nk2, std::size_t d);
  FftwBatched2D(std::size_t nk1, std::size_t nk2, Entries entries);
  ~FftwBatched2D();
  FftwBatched2D(const FftwBatched2D&) = delete;
  FftwBatched2D& operator=(const FftwBatched2D&) = delete;

  // fftw_init_threads() exactly once per process, safe against concurrent
  // first calls.
  static void init_threads_once();

  // Serialises every FFTW planner call in the process.
  static std::mutex& planner_mutex();

  void forward(cplx* data) const;
  void backward(cplx* data) const;

  std::size_t nk1() const { return nk1_; }
  std::size_t nk2() const { return nk2_; }
  std::size_t entries() const { return entries_; }
  std::size_t total() const { return total_; }
  int nthreads() const { return nthreads_; }

 private:
  fftw_plan plan_forward_ = nullptr;
  fftw_plan plan_backward_ = nullptr;
  std::size_t nk1_;
  std::size_t nk2_;
  std::size_t entries_;
  std::size_t total_;
  int nthreads_;
  FftwArray buffer_;
};

}  // namespace velmora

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
// Plans: one immutable forward/backward pair per (nk1, nk2, entries, FFTW
// threads) and process, made by the first engine of that shape and shared by
// every later one, which then plans nothing. forward()/backward() run the
// shared plans on the caller's array through FFTW's new-array execute, which
// is safe from several threads at once on different arrays. Planning (with
// effort_for's effort, on an array of its own that it leaves when done) and
// plan destruction are not thread-safe in FFTW; they are serialised by a
// process-wide planner lock, and two engines asking for the same missing
// shape at once get one pair. A pair is destroyed when the cache (at process
// exit, or forget_plans) and every engine using it have let go.
//
// forward()/backward() run FFTW's own threads and must be called outside
// OpenMP parallel regions, on arrays aligned like one from fftw_malloc
// (FftwArray); another alignment throws std::invalid_argument "FFTW array
// not aligned like fftw_malloc's".
//
// Throws std::bad_alloc when the planning array cannot be allocated and
// std::runtime_error "FFTW plan_guru64_dft forward failed" / "... backward
// failed" when FFTW cannot plan.

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/fftw_array.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

class FftwBatched2D {
 public:
  struct Entries {
    std::size_t per_point;
  };

  // How hard FFTW searches for fast plans: FFTW_ESTIMATE, FFTW_MEASURE or
  // FFTW_PATIENT, and the planner's time limit in seconds (FFTW_NO_TIMELIMIT:
  // none).
  struct Effort {
    unsigned flags;
    double time_limit;
  };

  // The forward and backward plan of one shape and thread count. Made on an
  // fftw_malloc array of its own; never changed after construction.
  class Plans {
   public:
    Plans(std::size_t nk1, std::size_t nk2, std::size_t entries, int nthreads, Effort effort);
    ~Plans();
    Plans(const Plans&) = delete;
    Plans& operator=(const Plans&) = delete;

    void forward(cplx* data) const;
    void backward(cplx* data) const;
    int nthreads() const { return nthreads_; }
    const Effort& effort() const { return effort_; }

   private:
    fftw_plan forward_ = nullptr;
    fftw_plan backward_ = nullptr;
    int nthreads_;
    Effort effort_;
  };

  // d² entries per grid point: a whole KMatrixField.
  FftwBatched2D(std::size_t nk1, std::size_t nk2, std::size_t d);
  FftwBatched2D(std::size_t nk1, std::size_t nk2, Entries entries);
  FftwBatched2D(const FftwBatched2D&) = delete;
  FftwBatched2D& operator=(const FftwBatched2D&) = delete;

  // fftw_init_threads() exactly once per process, safe against concurrent
  // first calls.
  static void init_threads_once();

  // Serialises every FFTW planner call in the process.
  static std::mutex& planner_mutex();

  // The effort the cache plans a shape with (benchmarks/first_call.cpp
  // measures the alternatives): MEASURE up to 2^20 points, ESTIMATE above;
  // MEASURE at every size when VELMORA_FFTW_WISDOM names a wisdom file.
  static Effort effort_for(std::size_t nk1, std::size_t nk2, std::size_t entries, int nthreads);

  // FFTW wisdom from and to a file; false when the file is missing,
  // unreadable or not wisdom of this FFTW (nothing is then changed), or
  // cannot be written. Call with the planner lock held. With
  // VELMORA_FFTW_WISDOM set, the cache reads that file before its first plan
  // and writes it after every plan.
  static bool read_wisdom(const std::string& path);
  static bool write_wisdom(const std::string& path);

  // Plan pairs the cache has made since the process started.
  static std::size_t plans_made();

  // Drops the cache's plan pairs and FFTW's accumulated wisdom: the next
  // engine of any shape plans from nothing (or from the wisdom file), as in a
  // fresh process. Engines alive keep their plans.
  static void forget_plans();

  void forward(cplx* data) const { plans_->forward(data); }
  void backward(cplx* data) const { plans_->backward(data); }

  std::size_t nk1() const { return nk1_; }
  std::size_t nk2() const { return nk2_; }
  std::size_t entries() const { return entries_; }
  std::size_t total() const { return total_; }
  int nthreads() const { return plans_->nthreads(); }
  // Shared with every engine of the same shape and thread count.
  const std::shared_ptr<const Plans>& plans() const { return plans_; }

 private:
  std::size_t nk1_;
  std::size_t nk2_;
  std::size_t entries_;
  std::size_t total_;
  std::shared_ptr<const Plans> plans_;
};

}  // namespace velmora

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
// A 2D transform runs as two passes of 1D transforms: along the fast grid
// axis, row by row (i1 fixed), then along the slow axis, in tiles of
// kColumnTile consecutive (i2, entry) columns. Each pass is split among the
// threads of one OpenMP team, rows or tiles in static blocks, with plans
// that FFTW runs on one thread; the transforms of each row or tile are the
// same whatever the split, so the result does not depend on the thread count.
// A caller can run the passes inside its own region (rows() and columns()),
// so that the work before and after a transform on the same rows or columns
// needs no synchronisation of its own.
//
// Plans: one immutable set (the row and tile plans of both directions) per
// (nk1, nk2, entries, planning setting) and process, whatever the thread
// count, made by the first engine of that shape and shared by every later
// one, which then plans nothing. The passes run the shared plans on the
// caller's array through FFTW's new-array execute, which is safe from several
// threads at once on different parts of one array or on different arrays.
// Planning (with effort_for's effort, on an array of its own that it leaves
// when done) and plan destruction are not thread-safe in FFTW; they are
// serialised by a process-wide planner lock, and two engines asking for the
// same missing shape at once get one set. A set is destroyed when the cache
// (at process exit, or forget_plans) and every engine using it have let go.
//
// forward()/backward() open a region of their own sized by the transform's
// work, and must be called outside OpenMP parallel regions (inside one they
// run on the calling thread), on arrays aligned like one from fftw_malloc
// (FftwArray); another alignment throws std::invalid_argument "FFTW array
// not aligned like fftw_malloc's".
//
// Throws std::bad_alloc when the planning array cannot be allocated and
// std::runtime_error "FFTW plan_guru64_dft forward failed" / "... backward
// failed" when FFTW cannot plan (a grid of zero extent); zero entries per
// point plan nothing and transform nothing.

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/fftw_array.hpp"
#include "common/k_matrix_field.hpp"
#include "common/parallel.hpp"

namespace velmora {

class FftwBatched2D {
 public:
  struct Entries {
    std::size_t per_point;
  };

  // How hard FFTW searches for fast plans: FFTW_ESTIMATE, FFTW_MEASURE or
  // FFTW_PATIENT, and the planner's time limit in seconds (FFTW_NO_TIMELIMIT:
  // none). ESTIMATE plans are made with the process's wisdom set aside (and
  // restored after), so that they never take a plan some MEASURE planning
  // timed: an ESTIMATE plan of a problem is the same in every process.
  struct Effort {
    unsigned flags;
    double time_limit;
  };

  // Columns per tile of the slow-axis pass: FFTW runs the transforms of a
  // tile's contiguous columns together, in SIMD lanes.
  static constexpr std::size_t kColumnTile = 16;

  // The row and tile plans of one shape, both directions. Made on an
  // fftw_malloc array of its own; never changed after construction.
  class Plans {
   public:
    Plans(std::size_t nk1, std::size_t nk2, std::size_t entries, Effort effort);
    ~Plans();
    Plans(const Plans&) = delete;
    Plans& operator=(const Plans&) = delete;

    // Sign −1 (forward) or +1 (backward) along the fast axis of rows
    // [begin, end), and along the slow axis of tiles [begin, end).
    void rows(cplx* data, int sign, std::size_t begin, std::size_t end) const;
    void columns(cplx* data, int sign, std::size_t begin, std::size_t end) const;
    // Both passes on the calling thread.
    void forward(cplx* data) const;
    void backward(cplx* data) const;
    std::size_t tiles() const { return tiles_; }
    const Effort& effort() const { return effort_; }

   private:
    struct Direction {
      fftw_plan row = nullptr;
      fftw_plan tile = nullptr;
      fftw_plan last_tile = nullptr;  // the shorter last tile, when there is one
    };
    const Direction& direction(int sign) const { return sign < 0 ? forward_ : backward_; }
    // Destroys a direction's plans and nulls them; the planner lock held.
    static void destroy(Direction& d);
    Direction forward_;
    Direction backward_;
    std::size_t rows_;        // nk1
    std::size_t row_stride_;  // nk2·entries: one row, and the slow axis' stride
    std::size_t tiles_;
    Effort effort_;
  };

  // d² entries per grid point: a whole KMatrixField.
  FftwBatched2D(std::size_t nk1, std::size_t nk2, std::size_t d);
  FftwBatched2D(std::size_t nk1, std::size_t nk2, Entries entries);
  FftwBatched2D(const FftwBatched2D&) = delete;
  FftwBatched2D& operator=(const FftwBatched2D&) = delete;

  // Serialises every FFTW planner call in the process.
  static std::mutex& planner_mutex();

  // How the cache plans a new shape, process-wide. Measure (the default):
  // untimed plans first (milliseconds: a short run pays no timing), then,
  // once the shape's engines have run kTimingBudgetNs of modelled transform
  // work (ran()), plans timed by FFTW_MEASURE within 1/6 s per plan, which
  // replace the untimed ones in the cache; which timed plan wins depends on
  // the timings, so two processes can get different plans and results that
  // differ in the last bits. With VELMORA_FFTW_WISDOM set, timed at once,
  // without a limit. Estimate: FFTW_ESTIMATE, chosen by FFTW's cost model
  // without timing and without wisdom (the wisdom file too is neither read
  // nor written), never timed later: the same plans, hence the same bits, in
  // every process with this FFTW on this kind of processor
  // (benchmarks/results/reproducible.md). Read when a shape is planned;
  // engines made before a change keep their plans, and the cache keeps the
  // sets of both settings.
  enum class Planning { Measure, Estimate };
  static Planning planning();
  static void set_planning(Planning planning);

  // Modelled one-core work (work_ns per transform) a shape's untimed plans
  // run under Measure before the shape is timed. Timing costs 0.1-0.3 s; the
  // untimed transforms lose up to 0.8× the model's work where FFTW's cost
  // model is far off (96×96, d = 8: some 13 ms a Fock build, modelled at 13)
  // and a few percent of it where it is not (24×24, d = 4: 5 µs of a
  // modelled 160), so half a second of modelled work repays the timing on
  // the first kind within a few tenths of a second of loss (96×96, d = 8: 38
  // builds) and keeps short runs of every size untimed
  // (benchmarks/results/first_call.md, benchmarks/results/cold_start.md).
  static constexpr double kTimingBudgetNs = 0.5e9;

  // The effort a new shape is first planned with: ESTIMATE, or, under
  // Measure with VELMORA_FFTW_WISDOM set, MEASURE without a limit.
  static Effort effort_for(std::size_t nk1, std::size_t nk2, std::size_t entries);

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

  // Counts `transforms` (forward or backward) about to run towards the
  // shape's timing budget and, once it is reached, takes the shape's timed
  // plans (planning them under the planner lock if no engine has). Outside
  // parallel regions, never while rows()/columns() run. Nothing under
  // Estimate, or once timed. Throws what planning throws.
  void ran(std::size_t transforms);

  // The whole transform, in place, on a region of its own.
  void forward(cplx* data) const { transform(data, -1); }
  void backward(cplx* data) const { transform(data, +1); }

  // The two passes, for a caller's own region: every thread of the team calls
  // rows() with its block of static_block(nk1, t, p), then, after a barrier,
  // columns() with its block of static_block(tiles(), t, p) (backward: the
  // other way round). Entry j of a row, j = i2·entries + e, lies in tile
  // j / kColumnTile.
  void rows(cplx* data, int sign, BlockRange r) const { plans_->rows(data, sign, r.begin, r.end); }
  void columns(cplx* data, int sign, BlockRange r) const { plans_->columns(data, sign, r.begin, r.end); }
  std::size_t tiles() const { return plans_->tiles(); }
  // Nanoseconds of one core per transform, roughly: for sizing regions.
  double work_ns() const;

  std::size_t nk1() const { return nk1_; }
  std::size_t nk2() const { return nk2_; }
  std::size_t entries() const { return entries_; }
  std::size_t total() const { return total_; }
  // Shared with every engine of the same shape.
  const std::shared_ptr<const Plans>& plans() const { return plans_; }

 private:
  std::size_t nk1_;
  std::size_t nk2_;
  std::size_t entries_;
  std::size_t total_;
  Planning planning_;
  std::shared_ptr<const Plans> plans_;

  void transform(cplx* data, int sign) const;
};

}  // namespace velmora

#pragma once
// Working fields kept from one run of a prepared problem for the next.
//
// A run allocates a dozen fields of the problem's size (the loop's, the
// mixer's, the history's) and frees them when it ends. Fresh pages cost a
// fault and a zero fill each, and an allocator tuned to hand memory back
// (glibc with MALLOC_TRIM_THRESHOLD_ set, as Dask's workers are) maps and
// unmaps every one of them in every run: in short runs, a sweep's, that
// costs as much as a fifth of the run. The pool keeps what a run gives back
// and hands it to the next run, within a budget of bytes that every pool of
// the process shares (a program holding many problems keeps no more idle
// memory than one holding a single problem).
//
// A taken field holds whatever its last user left in it (a new one is zero):
// callers overwrite before they read. Thread-safe; the pool must outlive
// every KeepOnExit that names it.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/fftw_array.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

// Bytes that the pools drawing on it may keep together. Trivially
// destructible, so the process's own stays usable by pools that outlive
// static destruction (a problem freed at interpreter exit).
class PoolBudget {
 public:
  // A run with Anderson's default history of 10 gives back about 26 fields:
  // all fit up to 10 MB a field (96×96, d = 8; 128×128, d = 6).
  static constexpr std::size_t kProcessBytes = std::size_t{256} << 20;

  explicit constexpr PoolBudget(std::size_t limit) : limit_(limit) {}
  PoolBudget(const PoolBudget&) = delete;
  PoolBudget& operator=(const PoolBudget&) = delete;

  // Takes `bytes` of the budget if they fit.
  bool reserve(std::size_t bytes) noexcept;
  void release(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

  // The one every pool uses by default: kProcessBytes.
  static PoolBudget& process() noexcept;

 private:
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

class FieldPool {
 public:
  explicit FieldPool(PoolBudget& budget = PoolBudget::process()) : budget_(budget) {}
  ~FieldPool() { budget_.release(bytes_); }
  FieldPool(const FieldPool&) = delete;
  FieldPool& operator=(const FieldPool&) = delete;

  // A field of n entries: the smallest kept one with room for n, else a new
  // zero one. Throws std::bad_alloc.
  KMatrixField field(std::size_t n);
  // An aligned array of n entries, uninitialised when new.
  FftwArray aligned(std::size_t n);

  // Keeps f (f left empty) while the budget allows, else frees it; empty ones are
  // ignored.
  void keep(KMatrixField&& f) noexcept;
  void keep(FftwArray&& a) noexcept;

  // Bytes this pool holds now.
  std::size_t bytes() const;

 private:
  // Appends `held` (of `size` bytes) to `list` if the budget allows.
  template <class Held>
  void store(std::vector<Held>& list, Held&& held, std::size_t size) noexcept;

  mutable std::mutex mutex_;
  PoolBudget& budget_;
  std::size_t bytes_ = 0;
  std::vector<KMatrixField> fields_;
  std::vector<FftwArray> arrays_;
};

// Gives the named fields back to the pool when the scope ends, on every
// path: declared after them, it runs before they are destroyed.
class KeepOnExit {
 public:
  KeepOnExit(FieldPool& pool, std::initializer_list<KMatrixField*> fields) : pool_(pool), fields_(fields) {}
  ~KeepOnExit() {
    for (KMatrixField* f : fields_) pool_.keep(std::move(*f));
  }
  KeepOnExit(const KeepOnExit&) = delete;
  KeepOnExit& operator=(const KeepOnExit&) = delete;

 private:
  FieldPool& pool_;
  std::vector<KMatrixField*> fields_;
};

}  // namespace velmora

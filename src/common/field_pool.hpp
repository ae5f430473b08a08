#pragma once
// Working fields kept from one run of a prepared problem for the next.
//
// A run allocates a dozen fields of the problem's size (the loop's, the
// mixer's, the history's) and frees them when it ends. Fresh pages cost a
// fault and a zero fill each, and an allocator tuned to hand memory back
// (glibc with MALLOC_TRIM_THRESHOLD_ set, as Dask's workers are) maps and
// unmaps every one of them in every run: in short runs, a sweep's, that
// costs as much as a fifth of the run. The pool keeps what a run gives back,
// up to a budget in bytes, and hands it to the next run.
//
// A taken field holds whatever its last user left in it (a new one is zero):
// callers overwrite before they read. Thread-safe; the pool must outlive
// every KeepOnExit that names it.

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/fftw_array.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

class FieldPool {
 public:
  // A run with Anderson's default history of 10 gives back about 26 fields:
  // all are kept up to 10 MB a field (96×96, d = 8; 128×128, d = 6), and a
  // larger problem keeps what fits.
  static constexpr std::size_t kDefaultBudget = std::size_t{256} << 20;

  explicit FieldPool(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}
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

  // Bytes held now.
  std::size_t bytes() const;
  std::size_t budget() const { return budget_; }

 private:
  mutable std::mutex mutex_;
  std::size_t budget_;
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

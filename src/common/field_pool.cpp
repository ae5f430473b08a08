#include "common/field_pool.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace velmora {
namespace {

// The kept field with the least room that still holds n, the most recently
// kept of equals (its pages are the likeliest to be in cache), or
// `held.size()`.
std::size_t best_fit(const std::vector<KMatrixField>& held, std::size_t n) {
  std::size_t best = held.size();
  for (std::size_t i = held.size(); i-- > 0;) {
    const std::size_t room = held[i].capacity();
    if (room >= n && (best == held.size() || room < held[best].capacity())) best = i;
  }
  return best;
}

// Removes entry i, keeping the others in the order they were kept.
template <class Held>
Held take(std::vector<Held>& held, std::size_t i) {
  Held out = std::move(held[i]);
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
  return out;
}

}  // namespace

bool PoolBudget::reserve(std::size_t bytes) noexcept {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

static_assert(std::is_trivially_destructible_v<PoolBudget>, "the process's budget must outlive every pool");

PoolBudget& PoolBudget::process() noexcept {
  // Constant-initialised and never destroyed.
  static PoolBudget budget(kProcessBytes);
  return budget;
}

KMatrixField FieldPool::field(std::size_t n) {
  if (n == 0) return {};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t i = best_fit(fields_, n);
    if (i < fields_.size()) {
      KMatrixField f = take(fields_, i);
      bytes_ -= f.capacity() * sizeof(cplx);
      budget_.release(f.capacity() * sizeof(cplx));
      // Entries up to the kept size stay as they were: no pass over them.
      f.resize(n);
      return f;
    }
  }
  return KMatrixField(n);
}

FftwArray FieldPool::aligned(std::size_t n) {
  if (n == 0) return {};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only an exact size (an aligned array has no room beyond its size), the
    // most recently kept first.
    std::size_t i = arrays_.size();
    while (i > 0 && arrays_[i - 1].size() != n) --i;
    if (i-- > 0) {
      FftwArray a = take(arrays_, i);
      bytes_ -= n * sizeof(cplx);
      budget_.release(n * sizeof(cplx));
      return a;
    }
  }
  return FftwArray(n);
}

template <class Held>
void FieldPool::store(std::vector<Held>& list, Held&& held, std::size_t size) noexcept {
  if (size == 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!budget_.reserve(size)) return;  // freed by the caller's copy on leaving
  try {
    list.push_back(std::move(held));
    bytes_ += size;
  } catch (...) {
    budget_.release(size);  // no room to record it: freed instead
  }
}

void FieldPool::keep(KMatrixField&& f) noexcept {
  KMatrixField held = std::move(f);
  f.clear();
  const std::size_t size = held.capacity() * sizeof(cplx);
  store(fields_, std::move(held), size);
}

void FieldPool::keep(FftwArray&& a) noexcept {
  FftwArray held = std::move(a);
  const std::size_t size = held.size() * sizeof(cplx);
  store(arrays_, std::move(held), size);
}

std::size_t FieldPool::bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace velmora

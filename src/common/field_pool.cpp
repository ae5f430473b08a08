#include "common/field_pool.hpp"

#include <utility>

namespace velmora {
namespace {

// The kept field with the least room that still holds n, or `held.size()`.
std::size_t best_fit(const std::vector<KMatrixField>& held, std::size_t n) {
  std::size_t best = held.size();
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::size_t room = held[i].capacity();
    if (room >= n && (best == held.size() || room < held[best].capacity())) best = i;
  }
  return best;
}

template <class Held>
Held take(std::vector<Held>& held, std::size_t i) {
  Held out = std::move(held[i]);
  if (i + 1 != held.size()) held[i] = std::move(held.back());
  held.pop_back();
  return out;
}

}  // namespace

KMatrixField FieldPool::field(std::size_t n) {
  if (n == 0) return {};
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t i = best_fit(fields_, n);
    if (i < fields_.size()) {
      KMatrixField f = take(fields_, i);
      bytes_ -= f.capacity() * sizeof(cplx);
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
    // Only an exact size: an aligned array has no room beyond its size.
    std::size_t i = 0;
    while (i < arrays_.size() && arrays_[i].size() != n) ++i;
    if (i < arrays_.size()) {
      FftwArray a = take(arrays_, i);
      bytes_ -= n * sizeof(cplx);
      return a;
    }
  }
  return FftwArray(n);
}

void FieldPool::keep(KMatrixField&& f) noexcept {
  KMatrixField held = std::move(f);
  f.clear();
  const std::size_t size = held.capacity() * sizeof(cplx);
  if (size == 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (bytes_ + size > budget_) return;  // freed on leaving
  try {
    fields_.push_back(std::move(held));
    bytes_ += size;
  } catch (...) {
    // No room to record it: freed instead.
  }
}

void FieldPool::keep(FftwArray&& a) noexcept {
  FftwArray held = std::move(a);
  const std::size_t size = held.size() * sizeof(cplx);
  if (size == 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (bytes_ + size > budget_) return;
  try {
    arrays_.push_back(std::move(held));
    bytes_ += size;
  } catch (...) {
  }
}

std::size_t FieldPool::bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace velmora

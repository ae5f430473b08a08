#include "fft/fftw_batched_2d.hpp"

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace velmora {
namespace {

fftw_complex* as_fftw(cplx* p) { return reinterpret_cast<fftw_complex*>(p); }

fftw_plan plan_batched(std::size_t nk1, std::size_t nk2, std::size_t entries, cplx* data, int sign,
                       unsigned flags) {
  const auto s = static_cast<ptrdiff_t>(entries);
  const fftw_iodim64 dims[2] = {
      {static_cast<ptrdiff_t>(nk2), s, s},
      {static_cast<ptrdiff_t>(nk1), static_cast<ptrdiff_t>(nk2) * s, static_cast<ptrdiff_t>(nk2) * s},
  };
  const fftw_iodim64 batch[1] = {{s, 1, 1}};
  return fftw_plan_guru64_dft(2, dims, 1, batch, as_fftw(data), as_fftw(data), sign, flags);
}

// SIMD codelets chosen for an fftw_malloc array may load it aligned; an
// array offset from that alignment would fault or read the wrong values.
void require_planning_alignment(cplx* data) {
  if (fftw_alignment_of(reinterpret_cast<double*>(data)) != 0) {
    throw std::invalid_argument("FFTW array not aligned like fftw_malloc's");
  }
}

// Set: plans of every size are made with MEASURE and learned across
// processes through this file. Read at every cache miss, so that a test can
// change it.
std::string wisdom_file() {
  const char* path = std::getenv("VELMORA_FFTW_WISDOM");
  return path == nullptr ? std::string() : std::string(path);
}

// Whether this process has read the wisdom file since it started or last
// forgot its wisdom. Guarded by the planner lock.
bool wisdom_read = false;

struct Key {
  std::size_t nk1, nk2, entries;
  int nthreads;
  bool operator<(const Key& o) const {
    return std::tie(nk1, nk2, entries, nthreads) < std::tie(o.nk1, o.nk2, o.entries, o.nthreads);
  }
};

// A static object: its destructor runs at exit, after main and the static
// objects made before it, and releases the pairs no engine holds any more.
// Lock order: miss, then the planner lock (inside Plans); `mutex` is only
// ever held alone.
struct PlanCache {
  std::mutex mutex;
  std::map<Key, std::shared_ptr<const FftwBatched2D::Plans>> plans;
  std::size_t made = 0;
  std::mutex miss;

  std::shared_ptr<const FftwBatched2D::Plans> find(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = plans.find(key);
    return it == plans.end() ? nullptr : it->second;
  }

  std::shared_ptr<const FftwBatched2D::Plans> get(const Key& key) {
    if (auto hit = find(key)) return hit;
    std::lock_guard<std::mutex> planning(miss);
    // Another thread may have planned this shape while we waited.
    if (auto hit = find(key)) return hit;
    const std::string file = wisdom_file();
    if (!file.empty()) {
      std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
      if (!wisdom_read) static_cast<void>(FftwBatched2D::read_wisdom(file));
      wisdom_read = true;
    }
    auto made_now = std::make_shared<const FftwBatched2D::Plans>(
        key.nk1, key.nk2, key.entries, key.nthreads,
        FftwBatched2D::effort_for(key.nk1, key.nk2, key.entries, key.nthreads));
    if (!file.empty()) {
      std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
      static_cast<void>(FftwBatched2D::write_wisdom(file));
    }
    std::lock_guard<std::mutex> lock(mutex);
    plans.emplace(key, made_now);
    ++made;
    return made_now;
  }
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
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

// benchmarks/results/first_call.md, pairs planned from nothing on 2 threads:
// MEASURE takes 0.1–0.4 s up to 48×48 grids, 0.35–0.66 s at 96×96 and
// 0.46–4.0 s at 256×256, and every pair above 2^20 points took 1.29 s or more.
// ESTIMATE's transforms take 1.0–2.5 times MEASURE's (twice at 256×256), and
// a time limit shorter than MEASURE needs gives ESTIMATE's plans, not a
// compromise. So MEASURE up to 2^20 points (every benchmark size), ESTIMATE
// above, where MEASURE would delay the first call by seconds. The limit only
// bounds a busy machine, where MEASURE has taken ten times as long.
FftwBatched2D::Effort FftwBatched2D::effort_for(std::size_t nk1, std::size_t nk2, std::size_t entries, int) {
  // Learned once per machine: worth MEASURE at every size, without a limit.
  if (!wisdom_file().empty()) return {FFTW_MEASURE, FFTW_NO_TIMELIMIT};
  constexpr std::size_t kMeasureUpTo = std::size_t(1) << 20;
  constexpr double kLimitSeconds = 1.0;
  if (nk1 * nk2 * entries <= kMeasureUpTo) return {FFTW_MEASURE, kLimitSeconds};
  return {FFTW_ESTIMATE, FFTW_NO_TIMELIMIT};
}

bool FftwBatched2D::read_wisdom(const std::string& path) {
  // Wisdom names the threaded solvers, which exist only once threads are set up.
  init_threads_once();
  return fftw_import_wisdom_from_filename(path.c_str()) != 0;
}

// Written whole under a name of this process's own and renamed over the file,
// so that a process reading it never sees half of it, nor two writers one
// file.
bool FftwBatched2D::write_wisdom(const std::string& path) {
  const std::string partial = path + ".partial." + std::to_string(getpid());
  if (fftw_export_wisdom_to_filename(partial.c_str()) == 0) {
    static_cast<void>(std::remove(partial.c_str()));
    return false;
  }
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

FftwBatched2D::Plans::Plans(std::size_t nk1, std::size_t nk2, std::size_t entries, int nthreads, Effort effort)
    : nthreads_(nthreads), effort_(effort) {
  // MEASURE scribbles over the array it plans on: one of its own, never the caller's.
  FftwArray buffer(nk1 * nk2 * entries);
  init_threads_once();
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_plan_with_nthreads(nthreads);
  fftw_set_timelimit(effort.time_limit);
  forward_ = plan_batched(nk1, nk2, entries, buffer.data(), FFTW_FORWARD, effort.flags);
  if (forward_ != nullptr) backward_ = plan_batched(nk1, nk2, entries, buffer.data(), FFTW_BACKWARD, effort.flags);
  // The limit is planner-wide state; other plans in the process expect none.
  fftw_set_timelimit(FFTW_NO_TIMELIMIT);
  if (forward_ == nullptr) throw std::runtime_error("FFTW plan_guru64_dft forward failed");
  if (backward_ == nullptr) {
    fftw_destroy_plan(forward_);
    throw std::runtime_error("FFTW plan_guru64_dft backward failed");
  }
}

FftwBatched2D::Plans::~Plans() {
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_destroy_plan(forward_);
  fftw_destroy_plan(backward_);
}

void FftwBatched2D::Plans::forward(cplx* data) const {
  require_planning_alignment(data);
  fftw_execute_dft(forward_, as_fftw(data), as_fftw(data));
}

void FftwBatched2D::Plans::backward(cplx* data) const {
  require_planning_alignment(data);
  fftw_execute_dft(backward_, as_fftw(data), as_fftw(data));
}

std::size_t FftwBatched2D::plans_made() {
  PlanCache& cache = plan_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.made;
}

void FftwBatched2D::forget_plans() {
  PlanCache& cache = plan_cache();
  std::map<Key, std::shared_ptr<const Plans>> dropped;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    dropped.swap(cache.plans);
  }
  // Destroyed outside the cache's lock: ~Plans takes the planner lock.
  dropped.clear();
  // FFTW's planner made before threads are set up never learns their solvers.
  init_threads_once();
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_forget_wisdom();
  wisdom_read = false;
}

FftwBatched2D::FftwBatched2D(std::size_t nk1, std::size_t nk2, std::size_t d)
    : FftwBatched2D(nk1, nk2, Entries{d * d}) {}

FftwBatched2D::FftwBatched2D(std::size_t nk1, std::size_t nk2, Entries entries)
    : nk1_(nk1), nk2_(nk2), entries_(entries.per_point), total_(nk1 * nk2 * entries.per_point) {
  const int nthreads = omp_get_max_threads();
  plans_ = plan_cache().get(Key{nk1, nk2, entries_, nthreads < 1 ? 1 : nthreads});
}

}  // namespace velmora

#include "fft/fftw_batched_2d.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

// Transforms of length n at stride `stride`, `howmany` of them at unit
// distance, in place on `data`.
fftw_plan plan_lines(std::size_t n, std::size_t stride, std::size_t howmany, cplx* data, int sign, unsigned flags) {
  const fftw_iodim64 dims[1] = {{static_cast<ptrdiff_t>(n), static_cast<ptrdiff_t>(stride),
                                 static_cast<ptrdiff_t>(stride)}};
  const fftw_iodim64 batch[1] = {{static_cast<ptrdiff_t>(howmany), 1, 1}};
  return fftw_plan_guru64_dft(1, dims, 1, batch, as_fftw(data), as_fftw(data), sign, flags);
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

// The process-wide planning setting; read without the planner lock by every
// cache miss.
std::atomic<FftwBatched2D::Planning> planning_setting{FftwBatched2D::Planning::Measure};

// benchmarks/results/first_call.md: the row and tile plans of a shape take
// 0.1-0.3 s to MEASURE from nothing (0.29 s at 256×256, d = 6), and
// ESTIMATE's transforms run 1.0-19× slower (1.0-1.3× at 24×24 and 48×48 for
// most d, 1.6-19× at 96×96). A shape has at most six plans (row, tile and a
// shorter last tile, both directions), each measured in under 0.1 s here: a
// limit of a sixth of a second per plan leaves that alone and bounds a
// shape's planning by a second on a busy machine (where MEASURE has taken ten
// times as long), which is also how late a Ctrl-C during planning can be.
FftwBatched2D::Effort timed_effort() {
  constexpr double kLimitSeconds = 1.0 / 6.0;
  return {FFTW_MEASURE, kLimitSeconds};
}

// The effort a shape is first planned with. Under Measure a shape starts on
// untimed plans (milliseconds) and is timed only once its transforms have
// done the work that can repay the timing (kTimingBudgetNs); with a wisdom
// file, timing is learned once per machine and done at once, without a limit.
FftwBatched2D::Effort effort_under(FftwBatched2D::Planning planning) {
  if (planning == FftwBatched2D::Planning::Estimate) return {FFTW_ESTIMATE, FFTW_NO_TIMELIMIT};
  if (!wisdom_file().empty()) return {FFTW_MEASURE, FFTW_NO_TIMELIMIT};
  return {FFTW_ESTIMATE, FFTW_NO_TIMELIMIT};
}

bool untimed(const FftwBatched2D::Plans& p) { return (p.effort().flags & FFTW_ESTIMATE) != 0; }

// FFTW's planner takes a plan from wisdom whenever the wisdom was made with
// at least the effort asked for, so an ESTIMATE plan made after MEASURE plans
// of the same (sub)problems would be a timed plan. While an ESTIMATE set is
// planned the process's wisdom is put aside, and restored afterwards: the
// MEASURE plans of later shapes still find it. Planner lock held throughout.
class WisdomAside {
 public:
  explicit WisdomAside(bool active) : active_(active) {
    if (!active_) return;
    saved_ = fftw_export_wisdom_to_string();
    fftw_forget_wisdom();
  }
  ~WisdomAside() {
    if (!active_) return;
    fftw_forget_wisdom();
    if (saved_ != nullptr) {
      static_cast<void>(fftw_import_wisdom_from_string(saved_));
      fftw_free(saved_);
    }
  }
  WisdomAside(const WisdomAside&) = delete;
  WisdomAside& operator=(const WisdomAside&) = delete;

 private:
  bool active_;
  char* saved_ = nullptr;
};

struct Key {
  std::size_t nk1, nk2, entries;
  FftwBatched2D::Planning planning;
  bool operator<(const Key& o) const {
    return std::tie(nk1, nk2, entries, planning) < std::tie(o.nk1, o.nk2, o.entries, o.planning);
  }
};

// A static object: its destructor runs at exit, after main and the static
// objects made before it, and releases the pairs no engine holds any more.
// Lock order: miss, then the planner lock (inside Plans); `mutex` is only
// ever held alone.
struct PlanCache {
  std::mutex mutex;
  std::map<Key, std::shared_ptr<const FftwBatched2D::Plans>> plans;
  // Modelled work (work_ns) the untimed set of a Measure key has run.
  std::map<Key, double> untimed_work;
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
    // Untimed plans owe nothing to wisdom, and give it nothing.
    const std::string file = key.planning == FftwBatched2D::Planning::Measure ? wisdom_file() : std::string();
    if (!file.empty()) {
      std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
      if (!wisdom_read) static_cast<void>(FftwBatched2D::read_wisdom(file));
      wisdom_read = true;
    }
    auto made_now =
        std::make_shared<const FftwBatched2D::Plans>(key.nk1, key.nk2, key.entries, effort_under(key.planning));
    if (!file.empty()) {
      std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
      static_cast<void>(FftwBatched2D::write_wisdom(file));
    }
    std::lock_guard<std::mutex> lock(mutex);
    plans.emplace(key, made_now);
    ++made;
    return made_now;
  }

  std::shared_ptr<const FftwBatched2D::Plans> after(const Key& key,
                                                    const std::shared_ptr<const FftwBatched2D::Plans>& mine,
                                                    double work_ns);
};

// The Measure set of `key` after `work_ns` more of untimed work: the timed
// set once the key's untimed work reaches the budget (planned here, once, by
// the first engine to reach it), else `mine`.
std::shared_ptr<const FftwBatched2D::Plans> PlanCache::after(const Key& key,
                                                           const std::shared_ptr<const FftwBatched2D::Plans>& mine,
                                                           double work_ns) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = plans.find(key);
    if (it != plans.end() && !untimed(*it->second)) return it->second;
    double& done = untimed_work[key];
    done += work_ns;
    if (done < FftwBatched2D::kTimingBudgetNs) return mine;
  }
  std::lock_guard<std::mutex> planning(miss);
  if (auto hit = find(key); hit != nullptr && !untimed(*hit)) return hit;
  auto timed = std::make_shared<const FftwBatched2D::Plans>(key.nk1, key.nk2, key.entries, timed_effort());
  std::lock_guard<std::mutex> lock(mutex);
  plans[key] = timed;
  ++made;
  return timed;
}

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

}  // namespace

std::mutex& FftwBatched2D::planner_mutex() {
  static std::mutex m;
  return m;
}

FftwBatched2D::Effort FftwBatched2D::effort_for(std::size_t, std::size_t, std::size_t) {
  return effort_under(planning());
}

FftwBatched2D::Planning FftwBatched2D::planning() { return planning_setting.load(); }

void FftwBatched2D::set_planning(Planning planning) { planning_setting.store(planning); }

bool FftwBatched2D::read_wisdom(const std::string& path) {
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

FftwBatched2D::Plans::Plans(std::size_t nk1, std::size_t nk2, std::size_t entries, Effort effort)
    : rows_(nk1), row_stride_(nk2 * entries), effort_(effort) {
  const std::size_t columns = nk2 * entries;
  const std::size_t tile = std::min(kColumnTile, columns);
  tiles_ = tile == 0 ? 0 : (columns + tile - 1) / tile;
  const std::size_t last = columns - (tiles_ == 0 ? 0 : (tiles_ - 1) * tile);
  // MEASURE scribbles over the array it plans on: one of its own, never the caller's.
  FftwArray buffer(nk1 * nk2 * entries);
  std::lock_guard<std::mutex> lock(planner_mutex());
  const WisdomAside aside((effort.flags & FFTW_ESTIMATE) != 0);
  // Rows and tiles start one complex value apart from the array's start; where
  // FFTW's SIMD alignment is finer than that, the plans must not assume it.
  unsigned flags = effort.flags;
  if (buffer.size() > 1 && fftw_alignment_of(reinterpret_cast<double*>(buffer.data() + 1)) != 0) flags |= FFTW_UNALIGNED;
  fftw_set_timelimit(effort.time_limit);
  // An empty grid has no transform; no entries (d = 0) make nothing to do.
  bool made = nk1 > 0 && nk2 > 0;
  for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
    Direction& d = sign == FFTW_FORWARD ? forward_ : backward_;
    if (!made || entries == 0) break;
    d.row = plan_lines(nk2, entries, entries, buffer.data(), sign, flags);
    d.tile = d.row == nullptr ? nullptr : plan_lines(nk1, row_stride_, tile, buffer.data(), sign, flags);
    made = d.tile != nullptr;
    if (made && last != tile) {
      d.last_tile = plan_lines(nk1, row_stride_, last, buffer.data(), sign, flags);
      made = d.last_tile != nullptr;
    }
    if (!made) {
      destroy(forward_);
      destroy(backward_);
      fftw_set_timelimit(FFTW_NO_TIMELIMIT);
      throw std::runtime_error(sign == FFTW_FORWARD ? "FFTW plan_guru64_dft forward failed"
                                                    : "FFTW plan_guru64_dft backward failed");
    }
  }
  // The limit is planner-wide state; other plans in the process expect none.
  fftw_set_timelimit(FFTW_NO_TIMELIMIT);
  if (!made) throw std::runtime_error("FFTW plan_guru64_dft forward failed");
}

void FftwBatched2D::Plans::destroy(Direction& d) {
  for (fftw_plan* p : {&d.row, &d.tile, &d.last_tile}) {
    if (*p != nullptr) fftw_destroy_plan(*p);
    *p = nullptr;
  }
}

FftwBatched2D::Plans::~Plans() {
  std::lock_guard<std::mutex> lock(planner_mutex());
  destroy(forward_);
  destroy(backward_);
}

void FftwBatched2D::Plans::rows(cplx* data, int sign, std::size_t begin, std::size_t end) const {
  const fftw_plan p = direction(sign).row;
  if (p == nullptr) return;
  for (std::size_t r = begin; r < end; ++r) fftw_execute_dft(p, as_fftw(data + r * row_stride_), as_fftw(data + r * row_stride_));
}

void FftwBatched2D::Plans::columns(cplx* data, int sign, std::size_t begin, std::size_t end) const {
  const Direction& d = direction(sign);
  for (std::size_t t = begin; t < end; ++t) {
    const fftw_plan p = (t + 1 == tiles_ && d.last_tile != nullptr) ? d.last_tile : d.tile;
    cplx* at = data + t * std::min(kColumnTile, row_stride_);
    fftw_execute_dft(p, as_fftw(at), as_fftw(at));
  }
}

void FftwBatched2D::Plans::forward(cplx* data) const {
  require_planning_alignment(data);
  rows(data, FFTW_FORWARD, 0, rows_);
  columns(data, FFTW_FORWARD, 0, tiles_);
}

void FftwBatched2D::Plans::backward(cplx* data) const {
  require_planning_alignment(data);
  columns(data, FFTW_BACKWARD, 0, tiles_);
  rows(data, FFTW_BACKWARD, 0, rows_);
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
    cache.untimed_work.clear();
  }
  // Destroyed outside the cache's lock: ~Plans takes the planner lock.
  dropped.clear();
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_forget_wisdom();
  wisdom_read = false;
}

FftwBatched2D::FftwBatched2D(std::size_t nk1, std::size_t nk2, std::size_t d)
    : FftwBatched2D(nk1, nk2, Entries{d * d}) {}

FftwBatched2D::FftwBatched2D(std::size_t nk1, std::size_t nk2, Entries entries)
    : nk1_(nk1), nk2_(nk2), entries_(entries.per_point), total_(nk1 * nk2 * entries.per_point) {
  planning_ = planning();
  plans_ = plan_cache().get(Key{nk1, nk2, entries_, planning_});
}

void FftwBatched2D::ran(std::size_t transforms) {
  if (planning_ != Planning::Measure || !untimed(*plans_) || total_ == 0) return;
  plans_ = plan_cache().after(Key{nk1_, nk2_, entries_, planning_}, plans_, static_cast<double>(transforms) * work_ns());
}

// 5 N log2 N flops per transform at a few flops per nanosecond, and as much
// again for the strided loads of the slow-axis pass.
double FftwBatched2D::work_ns() const {
  const double n = static_cast<double>(nk1_ * nk2_);
  return n < 2.0 ? 0.0 : 1.5 * static_cast<double>(total_) * std::log2(n);
}

void FftwBatched2D::transform(cplx* data, int sign) const {
  require_planning_alignment(data);
  const Plans& plans = *plans_;
  parallel_region(threads_for(work_ns(), 2), [&](std::size_t t, std::size_t p, FirstError&) {
    const BlockRange rows = static_block(nk1_, t, p);
    const BlockRange tiles = static_block(plans.tiles(), t, p);
    if (sign < 0) plans.rows(data, sign, rows.begin, rows.end);
    else plans.columns(data, sign, tiles.begin, tiles.end);
#pragma omp barrier
    if (sign < 0) plans.columns(data, sign, tiles.begin, tiles.end);
    else plans.rows(data, sign, rows.begin, rows.end);
  });
}

}  // namespace velmora

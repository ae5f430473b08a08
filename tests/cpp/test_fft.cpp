#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fft/fftw_batched_2d.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using test::kFft;

// Direct 2D DFT of every (a, b) entry, sign −1 or +1.
KMatrixField direct_dft(const KMatrixField& x, const GridShape& g, int sign) {
  KMatrixField y(x.size());
  const std::size_t s = g.block();
  for (std::size_t m1 = 0; m1 < g.nk1; ++m1)
    for (std::size_t m2 = 0; m2 < g.nk2; ++m2)
      for (std::size_t i1 = 0; i1 < g.nk1; ++i1)
        for (std::size_t i2 = 0; i2 < g.nk2; ++i2) {
          const double phase = sign * 2.0 * test::kPi *
                               (static_cast<double>(i1 * m1) / static_cast<double>(g.nk1) +
                                static_cast<double>(i2 * m2) / static_cast<double>(g.nk2));
          const cplx w(std::cos(phase), std::sin(phase));
          for (std::size_t e = 0; e < s; ++e) y[(m1 * g.nk2 + m2) * s + e] += x[(i1 * g.nk2 + i2) * s + e] * w;
        }
  return y;
}

class FftGeometry : public ::testing::TestWithParam<GridShape> {};

TEST_P(FftGeometry, BothDirectionsMatchTheDirectTransform) {
  const GridShape g = GetParam();
  FftwBatched2D engine(g.nk1, g.nk2, g.d);
  const KMatrixField x = test::random_field(g.total(), 7);
  FftwArray a(g.total());
  for (int sign : {-1, +1}) {
    std::copy(x.begin(), x.end(), a.data());
    sign < 0 ? engine.forward(a.data()) : engine.backward(a.data());
    const KMatrixField got(a.data(), a.data() + g.total());
    EXPECT_LT(test::max_abs_diff(got, direct_dft(x, g, sign)), kFft * static_cast<double>(g.kpoints()));
  }
}

TEST_P(FftGeometry, ForwardThenBackwardScalesByTheGridSize) {
  const GridShape g = GetParam();
  FftwBatched2D engine(g.nk1, g.nk2, g.d);
  const KMatrixField x = test::random_field(g.total(), 11);
  FftwArray a(g.total());
  std::copy(x.begin(), x.end(), a.data());
  engine.forward(a.data());
  engine.backward(a.data());
  const double n = static_cast<double>(g.kpoints());
  for (std::size_t i = 0; i < g.total(); ++i) EXPECT_LT(std::abs(a[i] / n - x[i]), kFft);
}

// d = 1 is a plain 2D transform; nk1 = 1 or nk2 = 1 a 1D one.
INSTANTIATE_TEST_SUITE_P(Grids, FftGeometry,
                         ::testing::Values(GridShape{4, 4, 2}, GridShape{5, 3, 3}, GridShape{6, 4, 1},
                                           GridShape{1, 7, 2}, GridShape{7, 1, 2}));

TEST(Fft, ConstantFieldGoesToTheOriginOnly) {
  const GridShape g{4, 6, 2};
  FftwBatched2D engine(g.nk1, g.nk2, g.d);
  FftwArray a(g.total());
  for (std::size_t i = 0; i < g.total(); ++i) a[i] = 1.0;
  engine.forward(a.data());
  for (std::size_t k = 0; k < g.kpoints(); ++k)
    for (std::size_t e = 0; e < g.block(); ++e)
      EXPECT_LT(std::abs(a[k * g.block() + e] - (k == 0 ? 24.0 : 0.0)), kFft);
}

// Every effort the planner may be given yields the same transform; only the
// speed differs. A time limit far below what MEASURE needs still gives a plan.
TEST(Fft, EveryPlanningEffortGivesTheDirectTransform) {
  const GridShape g{6, 5, 2};
  const KMatrixField x = test::random_field(g.total(), 5);
  const KMatrixField want = direct_dft(x, g, -1);
  for (const FftwBatched2D::Effort effort : {FftwBatched2D::Effort{FFTW_ESTIMATE, FFTW_NO_TIMELIMIT},
                                             FftwBatched2D::Effort{FFTW_MEASURE, FFTW_NO_TIMELIMIT},
                                             FftwBatched2D::Effort{FFTW_MEASURE, 1e-6}}) {
    const FftwBatched2D::Plans plans(g.nk1, g.nk2, g.block(), effort);
    FftwArray a(g.total());
    std::copy(x.begin(), x.end(), a.data());
    plans.forward(a.data());
    EXPECT_LT(test::max_abs_diff(KMatrixField(a.data(), a.data() + g.total()), want),
              kFft * static_cast<double>(g.kpoints()))
        << "flags " << effort.flags << ", limit " << effort.time_limit;
  }
}

// ---- the process-wide plan cache ---------------------------------------------

struct ThreadCount {
  explicit ThreadCount(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ThreadCount() { omp_set_num_threads(saved); }
  int saved;
};

TEST(FftPlanCache, OneShapeIsPlannedOnceWhateverTheThreadCount) {
  FftwBatched2D first(9, 4, FftwBatched2D::Entries{3});
  const std::size_t made = FftwBatched2D::plans_made();
  for (const int threads : {1, 3}) {
    const ThreadCount count(threads);
    FftwBatched2D again(9, 4, FftwBatched2D::Entries{3});
    EXPECT_EQ(again.plans(), first.plans()) << threads << " threads";
  }
  EXPECT_EQ(FftwBatched2D::plans_made(), made);
  // Each part of the key on its own gives plans of their own.
  struct Other {
    std::size_t nk1, nk2, entries;
  };
  for (const Other& o : {Other{4, 9, 3}, Other{9, 4, 4}, Other{9, 2, 6}}) {
    FftwBatched2D other(o.nk1, o.nk2, FftwBatched2D::Entries{o.entries});
    EXPECT_NE(other.plans(), first.plans()) << o.nk1 << "x" << o.nk2 << " entries " << o.entries;
  }
}

// Rows and tiles are transformed by the same plans however the team splits
// them: any thread count gives the serial result bit for bit. The grid is
// large enough for the region to use every thread, and its rows of 45·30
// values end in a short tile.
TEST(FftPlanCache, EveryThreadCountGivesTheSameBits) {
  const GridShape g{64, 45, 1};
  const FftwBatched2D engine(g.nk1, g.nk2, FftwBatched2D::Entries{30});
  {
    const ThreadCount three(3);
    ASSERT_EQ(threads_for(engine.work_ns(), 2), std::size_t(3));
  }
  const KMatrixField x = test::random_field(engine.total(), 21);
  std::vector<FftwArray> out;
  for (const int threads : {1, 2, 3}) {
    const ThreadCount count(threads);
    out.emplace_back(engine.total());
    std::copy(x.begin(), x.end(), out.back().data());
    engine.forward(out.back().data());
    engine.backward(out.back().data());
  }
  for (std::size_t t = 1; t < out.size(); ++t)
    EXPECT_EQ(std::memcmp(out[0].data(), out[t].data(), engine.total() * sizeof(cplx)), 0) << t + 1 << " threads";
}

// Released threads start together, so that their calls overlap.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arrive_and_wait() {
    --waiting_;
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

TEST(FftPlanCache, ThreadsAskingForTheSameNewShapeShareOnePlanning) {
  FftwBatched2D::forget_plans();
  const std::size_t made = FftwBatched2D::plans_made();
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<const FftwBatched2D::Plans>> got(kThreads);
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = FftwBatched2D(20, 18, FftwBatched2D::Entries{10}).plans();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(FftwBatched2D::plans_made(), made + 1);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
}

// Several threads run one cached plan at once, each on its own array, with
// the engine's own team inside each call: every result bit for bit the serial one.
TEST(FftPlanCache, ConcurrentTransformsWithOnePlanMatchTheSerialRun) {
  const GridShape g{24, 20, 3};
  const FftwBatched2D engine(g.nk1, g.nk2, g.d);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<FftwArray> serial, parallel;
  for (int t = 0; t < kThreads; ++t) {
    const KMatrixField x = test::random_field(g.total(), 100 + static_cast<unsigned>(t));
    serial.emplace_back(g.total());
    parallel.emplace_back(g.total());
    std::copy(x.begin(), x.end(), serial.back().data());
    std::copy(x.begin(), x.end(), parallel.back().data());
  }
  // Forward and backward alternate, so the arrays never grow past N·|x|.
  for (int r = 0; r < kRounds; ++r)
    for (FftwArray& a : serial) r % 2 == 0 ? engine.forward(a.data()) : engine.backward(a.data());
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r)
        r % 2 == 0 ? engine.forward(parallel[t].data()) : engine.backward(parallel[t].data());
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(std::memcmp(serial[t].data(), parallel[t].data(), g.total() * sizeof(cplx)), 0) << "thread " << t;
}

// An engine keeps its plans when the cache lets them go, and a new engine of
// the same shape plans afresh with the same transform.
TEST(FftPlanCache, EngineOutlivesTheCachesReference) {
  const GridShape g{7, 6, 2};
  FftwBatched2D kept(g.nk1, g.nk2, g.d);
  FftwBatched2D::forget_plans();
  EXPECT_EQ(kept.plans().use_count(), 1);
  const std::size_t made = FftwBatched2D::plans_made();
  FftwBatched2D fresh(g.nk1, g.nk2, g.d);
  EXPECT_EQ(FftwBatched2D::plans_made(), made + 1);
  const KMatrixField x = test::random_field(g.total(), 9);
  FftwArray a(g.total()), b(g.total());
  std::copy(x.begin(), x.end(), a.data());
  std::copy(x.begin(), x.end(), b.data());
  kept.forward(a.data());
  fresh.forward(b.data());
  EXPECT_LT(test::max_abs_diff(KMatrixField(a.data(), a.data() + g.total()), KMatrixField(b.data(), b.data() + g.total())),
            kFft);
}

// A shape FFTW cannot plan fails every time it is asked for: nothing is cached.
TEST(FftPlanCache, AFailedPlanningIsNotCached) {
  const std::size_t made = FftwBatched2D::plans_made();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(FftwBatched2D(0, 4, 2), std::runtime_error);
  }
  EXPECT_EQ(FftwBatched2D::plans_made(), made);
}

// A cached plan runs on arrays it was not made on; one offset from
// fftw_malloc's alignment is refused instead of read with the wrong loads.
TEST(FftPlanCache, ArrayOffsetFromFftwAlignmentIsRefused) {
  const FftwBatched2D engine(4, 4, 1);
  FftwArray a(engine.total() + 1);
  auto* shifted = reinterpret_cast<cplx*>(reinterpret_cast<char*>(a.data()) + sizeof(double));
  if (fftw_alignment_of(reinterpret_cast<double*>(shifted)) == 0) GTEST_SKIP() << "FFTW built without SIMD alignment";
  EXPECT_THROW(engine.forward(shifted), std::invalid_argument);
  EXPECT_THROW(engine.backward(shifted), std::invalid_argument);
  // One complex number further on is as aligned as the start wherever
  // FFTW's SIMD alignment is 16 bytes, as it is for double precision here.
  if (fftw_alignment_of(reinterpret_cast<double*>(a.data() + 1)) == 0) {
    EXPECT_NO_THROW(engine.forward(a.data() + 1));
  }
}

// ---- wisdom learned across processes (VELMORA_FFTW_WISDOM) ------------------

bool knows(std::size_t nk1, std::size_t nk2, std::size_t entries) {
  try {
    FftwBatched2D::Plans(nk1, nk2, entries, {FFTW_MEASURE | FFTW_WISDOM_ONLY, FFTW_NO_TIMELIMIT});
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

class FftWisdomFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "velmora_wisdom_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
    static_cast<void>(std::remove(path_.c_str()));
    FftwBatched2D::forget_plans();
  }
  void TearDown() override {
    unsetenv("VELMORA_FFTW_WISDOM");
    FftwBatched2D::forget_plans();
    static_cast<void>(std::remove(path_.c_str()));
  }
  void use(const std::string& path) { setenv("VELMORA_FFTW_WISDOM", path.c_str(), 1); }
  std::string path_;
};

// What one process learned, the next reads before it plans: a shape planned
// only in the first is known in the second without planning it again.
TEST_F(FftWisdomFile, PlansLearnedInOneProcessAreReadByTheNext) {
  use(path_);
  EXPECT_EQ(FftwBatched2D::effort_for(256, 256, 21).flags, unsigned(FFTW_MEASURE));
  { FftwBatched2D a(10, 6, FftwBatched2D::Entries{3}), b(8, 6, FftwBatched2D::Entries{3}); }
  EXPECT_TRUE(std::ifstream(path_).good());
  FftwBatched2D::forget_plans();  // a fresh process
  EXPECT_FALSE(knows(8, 6, 3));
  FftwBatched2D a(10, 6, FftwBatched2D::Entries{3});
  EXPECT_TRUE(knows(8, 6, 3));
}

// ---- untimed plans (Planning::Estimate) --------------------------------------

struct PlanningIs {
  explicit PlanningIs(FftwBatched2D::Planning p) : saved(FftwBatched2D::planning()) { FftwBatched2D::set_planning(p); }
  ~PlanningIs() { FftwBatched2D::set_planning(saved); }
  FftwBatched2D::Planning saved;
};

std::vector<cplx> forward_of(const FftwBatched2D& engine, const KMatrixField& x) {
  FftwArray a(x.size());
  std::copy(x.begin(), x.end(), a.data());
  engine.forward(a.data());
  return std::vector<cplx>(a.data(), a.data() + x.size());
}

// Counts as many transforms as the timing budget asks for.
void run_timing_budget(FftwBatched2D& engine) {
  engine.ran(static_cast<std::size_t>(std::ceil(FftwBatched2D::kTimingBudgetNs / engine.work_ns())));
}

// Under Measure a shape starts on untimed plans and is timed once, by the
// engine whose transforms reach the budget; later engines take the timed set
// without planning, and the transform stays the same up to rounding. Under
// Estimate no amount of work times a shape.
TEST(FftPlanning, MeasureTimesAShapeOnlyOnceItsWorkRepaysTheTiming) {
  const GridShape g{20, 18, 4};
  const std::size_t entries = 10;
  const KMatrixField x = test::random_field(g.nk1 * g.nk2 * entries, 5);
  FftwBatched2D::forget_plans();
  const std::size_t made = FftwBatched2D::plans_made();
  FftwBatched2D a(g.nk1, g.nk2, FftwBatched2D::Entries{entries});
  EXPECT_EQ(a.plans()->effort().flags, unsigned(FFTW_ESTIMATE));
  const std::vector<cplx> untimed = forward_of(a, x);
  const std::size_t budget = static_cast<std::size_t>(std::ceil(FftwBatched2D::kTimingBudgetNs / a.work_ns()));
  a.ran(budget - 2);
  EXPECT_EQ(a.plans()->effort().flags, unsigned(FFTW_ESTIMATE)) << "timed before the budget";
  FftwBatched2D b(g.nk1, g.nk2, FftwBatched2D::Entries{entries});
  b.ran(2);  // the budget counts the work of every engine of the shape
  EXPECT_EQ(b.plans()->effort().flags, unsigned(FFTW_MEASURE));
  EXPECT_EQ(FftwBatched2D::plans_made(), made + 2);
  a.ran(1);
  EXPECT_EQ(a.plans(), b.plans());
  const FftwBatched2D c(g.nk1, g.nk2, FftwBatched2D::Entries{entries});
  EXPECT_EQ(c.plans(), b.plans());
  EXPECT_EQ(FftwBatched2D::plans_made(), made + 2);
  // Another order of the same sums: rounding of a 360-point transform.
  const std::vector<cplx> timed = forward_of(c, x);
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(timed[i] - untimed[i]));
  EXPECT_LT(worst, 1e-12);
  {
    const PlanningIs estimate(FftwBatched2D::Planning::Estimate);
    FftwBatched2D e(g.nk1, g.nk2, FftwBatched2D::Entries{entries});
    e.ran(100 * budget);
    EXPECT_EQ(e.plans()->effort().flags, unsigned(FFTW_ESTIMATE));
    EXPECT_TRUE(forward_of(e, x) == untimed) << "untimed plans differ from the Measure start";
  }
  FftwBatched2D::forget_plans();
}

// FFTW's planner answers an ESTIMATE request from wisdom made with more
// effort, so untimed plans made after timed ones of the same problems were
// the timed ones. They must be the plans of a fresh process, bit for bit, and
// the timed wisdom must still be there for the timed plans of later shapes.
TEST(FftPlanning, UntimedPlansOweNothingToTimedWisdomAndLeaveIt) {
  struct Shape {
    std::size_t nk1, nk2, entries;
  };
  for (const Shape s : {Shape{48, 40, 10}, Shape{24, 24, 1}, Shape{96, 96, 36}}) {
    const KMatrixField x = test::random_field(s.nk1 * s.nk2 * s.entries, 3);
    FftwBatched2D::forget_plans();
    std::vector<cplx> fresh;
    {
      const PlanningIs untimed(FftwBatched2D::Planning::Estimate);
      const FftwBatched2D engine(s.nk1, s.nk2, FftwBatched2D::Entries{s.entries});
      EXPECT_EQ(engine.plans()->effort().flags, unsigned(FFTW_ESTIMATE));
      fresh = forward_of(engine, x);
    }
    FftwBatched2D::forget_plans();
    FftwBatched2D timed(s.nk1, s.nk2, FftwBatched2D::Entries{s.entries});
    run_timing_budget(timed);
    ASSERT_TRUE(knows(s.nk1, s.nk2, s.entries));
    const PlanningIs untimed(FftwBatched2D::Planning::Estimate);
    const FftwBatched2D engine(s.nk1, s.nk2, FftwBatched2D::Entries{s.entries});
    EXPECT_TRUE(forward_of(engine, x) == fresh) << s.nk1 << "x" << s.nk2 << " entries " << s.entries;
    EXPECT_TRUE(knows(s.nk1, s.nk2, s.entries)) << "timed wisdom lost";
  }
  FftwBatched2D::forget_plans();
}

// The setting is part of the cache's key: each setting plans a shape once,
// and going back finds the set made before.
TEST(FftPlanning, EachSettingPlansAShapeOnce) {
  const FftwBatched2D timed(7, 6, FftwBatched2D::Entries{5});
  const std::size_t made = FftwBatched2D::plans_made();
  {
    const PlanningIs untimed(FftwBatched2D::Planning::Estimate);
    EXPECT_EQ(FftwBatched2D::effort_for(7, 6, 5).flags, unsigned(FFTW_ESTIMATE));
    const FftwBatched2D a(7, 6, FftwBatched2D::Entries{5});
    const FftwBatched2D b(7, 6, FftwBatched2D::Entries{5});
    EXPECT_NE(a.plans(), timed.plans());
    EXPECT_EQ(a.plans(), b.plans());
    EXPECT_EQ(FftwBatched2D::plans_made(), made + 1);
  }
  const FftwBatched2D again(7, 6, FftwBatched2D::Entries{5});
  EXPECT_EQ(again.plans(), timed.plans());
  EXPECT_EQ(FftwBatched2D::plans_made(), made + 1);
}

// Untimed plans have nothing to learn from the file and nothing to teach it.
TEST_F(FftWisdomFile, UntimedPlansLeaveTheFileAlone) {
  use(path_);
  {
    const PlanningIs untimed(FftwBatched2D::Planning::Estimate);
    const FftwBatched2D a(10, 6, FftwBatched2D::Entries{3});
  }
  EXPECT_FALSE(std::ifstream(path_).good());
  const FftwBatched2D b(10, 6, FftwBatched2D::Entries{3});
  EXPECT_TRUE(std::ifstream(path_).good());
}

// A missing, unwritable or corrupt file costs the wisdom, never the plan.
TEST_F(FftWisdomFile, AnUnusableFileIsIgnored) {
  const GridShape g{6, 5, 2};
  const KMatrixField want = direct_dft(test::random_field(g.total(), 2), g, -1);
  std::ofstream(path_) << "(fftw-3.3.10 fftw_wisdom #x0 (not wisdom";
  for (const std::string& file : {std::string("/nonexistent/directory/wisdom"), path_}) {
    use(file);
    FftwBatched2D::forget_plans();
    FftwBatched2D engine(g.nk1, g.nk2, g.d);
    FftwArray a(g.total());
    const KMatrixField x = test::random_field(g.total(), 2);
    std::copy(x.begin(), x.end(), a.data());
    engine.forward(a.data());
    EXPECT_LT(test::max_abs_diff(KMatrixField(a.data(), a.data() + g.total()), want),
              kFft * static_cast<double>(g.kpoints()))
        << file;
  }
  // The corrupt file was replaced by this process's wisdom.
  std::lock_guard<std::mutex> lock(FftwBatched2D::planner_mutex());
  EXPECT_TRUE(FftwBatched2D::read_wisdom(path_));
}

}  // namespace
}  // namespace velmora

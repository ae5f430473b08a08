#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "convergence/anderson.hpp"
#include "convergence/anderson_mixer.hpp"
#include "convergence/mixer.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// Fields as real vectors (Re, Im interleaved), scaled by √w_k so that the
// Euclidean product is the weighted metric of anderson.hpp.
Eigen::VectorXd weighted_real(const KMatrixField& f, const std::vector<double>& w, std::size_t block) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(2 * f.size()));
  for (std::size_t e = 0; e < f.size(); ++e) {
    const double s = std::sqrt(w[e / block]);
    v[static_cast<Eigen::Index>(2 * e)] = s * f[e].real();
    v[static_cast<Eigen::Index>(2 * e + 1)] = s * f[e].imag();
  }
  return v;
}

// Σ c_i (x_i + β r_i) with c minimising ‖Σ c_i r_i‖_w subject to Σ c_i = 1,
// by a pivoted QR of the residual differences (no Gram matrix).
KMatrixField direct_extrapolation(const std::vector<KMatrixField>& xs, const std::vector<KMatrixField>& rs,
                                  const std::vector<double>& w, std::size_t block, double beta) {
  const std::size_t m = xs.size();
  const Eigen::VectorXd rn = weighted_real(rs.back(), w, block);
  Eigen::MatrixXd D(rn.size(), static_cast<Eigen::Index>(m - 1));
  for (std::size_t i = 0; i + 1 < m; ++i) D.col(static_cast<Eigen::Index>(i)) = weighted_real(rs[i], w, block) - rn;
  const Eigen::VectorXd gamma = D.colPivHouseholderQr().solve(-rn);
  KMatrixField out(xs[0].size());
  for (std::size_t i = 0; i < m; ++i) {
    const double c = i + 1 < m ? gamma[static_cast<Eigen::Index>(i)] : 1.0 - gamma.sum();
    for (std::size_t e = 0; e < out.size(); ++e) out[e] += c * (xs[i][e] + beta * rs[i][e]);
  }
  return out;
}

KMatrixField plus(const KMatrixField& a, double s, const KMatrixField& b) {
  KMatrixField out(a.size());
  for (std::size_t e = 0; e < a.size(); ++e) out[e] = a[e] + s * b[e];
  return out;
}

KMatrixField minus(const KMatrixField& a, const KMatrixField& b) { return plus(a, -1.0, b); }

// ---- weighted inner product ----------------------------------------------

TEST(WeightedInner, IsTheRealWeightedSumOverKPoints) {
  const GridShape g{3, 2, 2};
  const KMatrixField a = test::random_field(g.total(), 1), b = test::random_field(g.total(), 2);
  const std::vector<double> w{0.1, 2.0, 0.0, 0.7, 1.3, 0.4};
  double expected = 0.0;
  for (std::size_t e = 0; e < g.total(); ++e) expected += w[e / g.block()] * (std::conj(a[e]) * b[e]).real();
  EXPECT_NEAR(weighted_inner(a, b, w, g.block()), expected, test::kTight * 10);
  EXPECT_NEAR(weighted_inner(b, a, w, g.block()), expected, test::kTight * 10);
}

// ---- Anderson history ----------------------------------------------------

struct HistoryFixture : ::testing::Test {
  GridShape g{2, 1, 2};
  std::vector<double> w{0.3, 0.9};
  double beta = 0.7;
  KMatrixField x(unsigned seed, double scale = 1.0) const { return test::random_field(g.total(), seed, scale); }
};

TEST_F(HistoryFixture, ExtrapolationIsTheConstrainedLeastSquaresCombination) {
  // Capacity 3, five pushes: the slots wrap, and only the last three entries
  // (with their Gram rows rewritten) may take part.
  AndersonHistory h(3, w, g);
  std::vector<KMatrixField> xs, rs;
  for (unsigned i = 0; i < 5; ++i) {
    xs.push_back(x(10 + i));
    rs.push_back(x(20 + i));
    h.push(xs.back(), rs.back());
    KMatrixField out;
    h.extrapolate(beta, out);
    const std::size_t first = xs.size() > 3 ? xs.size() - 3 : 0;
    const std::vector<KMatrixField> last_x(xs.begin() + first, xs.end()), last_r(rs.begin() + first, rs.end());
    const KMatrixField expected =
        last_x.size() == 1 ? plus(last_x[0], beta, last_r[0]) : direct_extrapolation(last_x, last_r, w, g.block(), beta);
    // Random residual differences in 16 dimensions are well conditioned
    // (cond ≲ 10): the normal equations lose at most cond² ε.
    EXPECT_LT(test::max_abs_diff(out, expected), 1e-12) << "after push " << i;
    EXPECT_EQ(h.size(), std::min<std::size_t>(i + 1, 3));
  }
  EXPECT_EQ(h.drops(), 0u);
}

TEST_F(HistoryFixture, MemoryFollowsTheEntriesHeldNotTheCapacity) {
  // A capacity of 2^40 entries would need a 2^80-entry Gram matrix if it
  // were allocated up front; held entries are what cost. The extrapolations
  // are those of a history of capacity 3 fed the same entries.
  AndersonHistory huge(std::size_t(1) << 40, w, g), three(3, w, g);
  for (unsigned i = 0; i < 3; ++i) {
    const KMatrixField xi = x(60 + i), ri = x(70 + i);
    huge.push(xi, ri);
    three.push(xi, ri);
    KMatrixField a, b;
    huge.extrapolate(beta, a);
    three.extrapolate(beta, b);
    EXPECT_EQ(a, b) << "after push " << i;
  }
  EXPECT_EQ(huge.size(), 3u);
  EXPECT_EQ(huge.capacity(), std::size_t(1) << 40);
}

TEST_F(HistoryFixture, ConvergesOnALinearMapFarFasterThanPlainIteration) {
  // x → A x + b on 16 real dimensions (8 complex entries, equal weights),
  // A = Q diag(λ) Qᵀ with λ ∈ [0, 0.95]: plain iteration contracts by 0.95 per
  // step, Anderson (GMRES in disguise) solves it in about n + 1 = 17 steps.
  const std::vector<double> equal{0.5, 0.5};
  const Eigen::Index n = 16;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> gauss;
  Eigen::MatrixXd M(n, n);
  for (Eigen::Index i = 0; i < n * n; ++i) M.data()[i] = gauss(rng);
  const Eigen::MatrixXd Q = M.householderQr().householderQ();
  Eigen::VectorXd lambda(n);
  for (Eigen::Index i = 0; i < n; ++i) lambda[i] = 0.95 * static_cast<double>(i) / static_cast<double>(n - 1);
  const Eigen::MatrixXd A = Q * lambda.asDiagonal() * Q.transpose();
  Eigen::VectorXd b(n);
  for (Eigen::Index i = 0; i < n; ++i) b[i] = gauss(rng);
  const Eigen::VectorXd fixed = (Eigen::MatrixXd::Identity(n, n) - A).lu().solve(b);

  const auto to_vec = [](const KMatrixField& f) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(2 * f.size()));
    for (std::size_t e = 0; e < f.size(); ++e) {
      v[static_cast<Eigen::Index>(2 * e)] = f[e].real();
      v[static_cast<Eigen::Index>(2 * e + 1)] = f[e].imag();
    }
    return v;
  };
  const auto residual = [&](const KMatrixField& f) {
    const Eigen::VectorXd r = A * to_vec(f) + b - to_vec(f);
    KMatrixField out(f.size());
    for (std::size_t e = 0; e < f.size(); ++e) out[e] = cplx(r[static_cast<Eigen::Index>(2 * e)], r[static_cast<Eigen::Index>(2 * e + 1)]);
    return out;
  };

  const int steps = 25;
  AndersonHistory h(20, equal, g);
  KMatrixField xa(g.total()), xp(g.total());
  const double error0 = fixed.norm();
  for (int i = 0; i < steps; ++i) {
    h.push(xa, residual(xa));
    h.extrapolate(1.0, xa);
    xp = plus(xp, 1.0, residual(xp));
  }
  const double anderson = (to_vec(xa) - fixed).norm() / error0, plain = (to_vec(xp) - fixed).norm() / error0;
  // Plain iteration keeps 0.95^25 ≈ 0.28 of the slowest component. Without
  // hygiene Anderson would be exact after n + 1 = 17 steps; the error-factor
  // rule drops entries once the residual has fallen 1e4 below them, which
  // costs a few more steps (about 6e-8 is reached here).
  EXPECT_GT(plain, 0.1);
  EXPECT_LT(anderson, 1e-6);
}

struct DropCase {
  double ratio;  // ‖r_old‖ / ‖r_new‖
  bool dropped;
};

class ErrorFactorDrop : public HistoryFixture, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ErrorFactorDrop, FarWorseEntriesLeaveAtTheNextExtrapolation) {
  const DropCase c = GetParam();
  AndersonHistory h(4, w, g);
  const KMatrixField r_new = x(2);
  const double norm_new = std::sqrt(weighted_inner(r_new, r_new, w, g.block()));
  KMatrixField r_old = x(1);
  const double norm_old = std::sqrt(weighted_inner(r_old, r_old, w, g.block()));
  for (auto& z : r_old) z *= c.ratio * norm_new / norm_old;
  h.push(x(11), r_old);
  h.push(x(12), r_new);
  EXPECT_EQ(h.size(), 2u);  // hygiene runs at extrapolate, not at push
  KMatrixField out;
  h.extrapolate(beta, out);
  EXPECT_EQ(h.drops(), c.dropped ? 1u : 0u);
  EXPECT_EQ(h.size(), c.dropped ? 1u : 2u);
  const KMatrixField expected = c.dropped ? plus(x(12), beta, r_new)
                                          : direct_extrapolation({x(11), x(12)}, {r_old, r_new}, w, g.block(), beta);
  // A kept old entry enters with γ ~ 1/ratio; the Gram rounding (ε relative
  // to M ~ ratio²) moves γ by ~ε/ratio: round-off of order-1 fields.
  EXPECT_LT(test::max_abs_diff(out, expected), test::kTight);
}

INSTANTIATE_TEST_SUITE_P(Ratios, ErrorFactorDrop,
                         ::testing::Values(DropCase{1e3, false}, DropCase{0.99e4, false}, DropCase{1.01e4, true},
                                           DropCase{1e6, true}));

TEST_F(HistoryFixture, SlotFreedByADropIsReusedWithAFreshGramRow) {
  AndersonHistory h(3, w, g);
  h.push(x(11), x(21, 1e6));  // dropped at the first extrapolation
  h.push(x(12), x(22));
  KMatrixField out;
  h.extrapolate(beta, out);
  ASSERT_EQ(h.drops(), 1u);
  // The next push lands in the freed slot, whose stale Gram row must not
  // leak into the solve over the three remaining entries.
  h.push(x(13), x(23));
  h.push(x(14), x(24));
  h.extrapolate(beta, out);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_LT(test::max_abs_diff(out, direct_extrapolation({x(12), x(13), x(14)}, {x(22), x(23), x(24)}, w, g.block(), beta)),
            1e-12);
}

TEST_F(HistoryFixture, RepeatedResidualDropsInsteadOfBlowingUp) {
  // Two entries with the same residual, exactly or up to a relative 1e-9 or
  // 1e-12 (well inside rounding of the Gram entries, ~ε‖r‖²), but different
  // inputs: the least-squares problem is singular to rounding and any
  // coefficient it yields is noise divided by noise, multiplying
  // ‖x_1 − x_0‖ ~ 1. The older entry must go, leaving x_1 + β r_1.
  for (double perturbation : {0.0, 1e-9, 1e-12}) {
    for (unsigned seed = 0; seed < 5; ++seed) {
      AndersonHistory h(4, w, g);
      const KMatrixField r = x(100 + seed), r1 = plus(r, perturbation, x(200 + seed));
      h.push(x(11), r);
      h.push(x(12), r1);
      KMatrixField out;
      h.extrapolate(beta, out);
      for (const cplx& z : out) ASSERT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
      EXPECT_LT(test::max_abs_diff(out, plus(x(12), beta, r1)), 1e-6)
          << "perturbation " << perturbation << ", seed " << seed;
      EXPECT_EQ(h.size(), 1u) << "perturbation " << perturbation << ", seed " << seed;
    }
  }
}

TEST_F(HistoryFixture, RestartKeepsTheNewestEntry) {
  AndersonHistory h(5, w, g);
  for (unsigned i = 0; i < 3; ++i) h.push(x(10 + i), x(20 + i));
  h.restart();
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.restarts(), 1u);
  EXPECT_EQ(h.drops(), 0u);
  EXPECT_NEAR(h.newest_norm2(), weighted_inner(x(22), x(22), w, g.block()), test::kTight);
  KMatrixField out;
  h.extrapolate(beta, out);
  EXPECT_LT(test::max_abs_diff(out, plus(x(12), beta, x(22))), test::kTight);
  EXPECT_THROW(AndersonHistory(0, w, g), std::invalid_argument);
}

// ---- mixers on hand-made iterations ----------------------------------------

// One evaluation of the map, owned; `fields()` is the view a mixer receives.
struct Evaluation {
  KMatrixField p_in, fock_in, p_out, fock_out;
  double free_energy = 0.0;
  IterationFields fields() const {
    static const KMatrixField none;
    return IterationFields{p_in, fock_in, p_out, fock_out, none, free_energy, free_energy, 0.0, 0.0};
  }
};

struct MixerFixture : ::testing::Test {
  GridShape g{1, 2, 2};
  std::vector<double> w{0.4, 0.6};
  double damping = 0.8;
  Evaluation random_evaluation(const KMatrixField& p_in, unsigned seed, double free_energy) const {
    return {p_in, test::random_hermitian_field(g, seed), test::random_hermitian_field(g, seed + 1),
            test::random_hermitian_field(g, seed + 2), free_energy};
  }
  // Accepted a: first call at x0, second at the proposed x1 with lower free
  // energy, so that the extrapolation x_A of the second proposal uses two
  // entries and differs from the damped step x_1 + damping·R_1.
  void two_accepted(AndersonMixer& m, Evaluation& a, KMatrixField& x_A) const {
    KMatrixField next;
    m.next(random_evaluation(test::random_hermitian_field(g, 1), 10, 0.0).fields(), next);
    a = random_evaluation(next, 20, -1.0);
    m.next(a.fields(), x_A);
    ASSERT_EQ(m.history().size(), 2u);
    ASSERT_EQ(m.rejections(), 0u);
  }
  // A trial at p_in whose output moves by t/‖G‖²·G from a's output, with
  // G = F_out,a − F_in,a: the slope estimate along the step is t/α.
  Evaluation trial(const Evaluation& a, const KMatrixField& p_in, double t, double rise, unsigned seed) const {
    const KMatrixField G = minus(a.fock_out, a.fock_in);
    Evaluation e = random_evaluation(p_in, seed, a.free_energy + rise);
    e.p_out = plus(a.p_out, t / weighted_inner(G, G, w, g.block()), G);
    return e;
  }
};

TEST_F(MixerFixture, FirstCallAcceptsAndProposesTheDampedResidualStep) {
  AndersonMixer m(g, w, 5, damping);
  const Evaluation e = random_evaluation(test::random_hermitian_field(g, 1), 10, 3.0);
  KMatrixField next;
  m.next(e.fields(), next);
  EXPECT_LT(test::max_abs_diff(next, plus(e.p_in, damping, minus(e.p_out, e.p_in))), test::kTight);
  EXPECT_EQ(m.history().size(), 1u);
  EXPECT_EQ(m.last_step(), 1.0);
  EXPECT_EQ(m.rejections(), 0u);
}

struct RejectionCase {
  double t, rise;
  bool damped;
  double step;  // expected step length
};

class MixerRejection : public MixerFixture, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(MixerRejection, HigherFreeEnergyShortensOrDampsTheStep) {
  const RejectionCase c = GetParam();
  AndersonMixer m(g, w, 5, damping);
  Evaluation a;
  KMatrixField x_A, next;
  two_accepted(m, a, x_A);
  m.next(trial(a, x_A, c.t, c.rise, 30).fields(), next);
  EXPECT_EQ(m.rejections(), 1u);
  EXPECT_NEAR(m.last_step(), c.step, test::kTight);
  const KMatrixField expected =
      c.damped ? plus(a.p_in, c.step, minus(a.p_out, a.p_in)) : plus(a.p_in, c.step, minus(x_A, a.p_in));
  EXPECT_LT(test::max_abs_diff(next, expected), test::kTight);
}

// Along the step the free energy is modelled as 𝓕_a + s·α + ½c·α², fitted to
// the slope s = t (at α = 1) and the rise at α = 1: its minimum lies at
// α* = −s/(2(rise − s)), kept within [0.1, 0.5] of the rejected step.
INSTANTIATE_TEST_SUITE_P(
    Models, MixerRejection,
    ::testing::Values(RejectionCase{-1.0, 2.0 / 3.0, false, 0.3},
                      RejectionCase{-1.0, 0.01, false, 1.0 / 2.02},
                      RejectionCase{-1.0, 100.0, false, 0.1},      // model 0.005: at most tenfold shorter
                      RejectionCase{+1.0, 1.0, true, 0.8},         // uphill: damped residual step
                      RejectionCase{0.0, 1.0, true, 0.8}));

TEST_F(MixerFixture, RejectionsShortenUntilTheLimitThenAcceptAnyway) {
  AndersonMixer m(g, w, 5, damping);
  Evaluation a;
  KMatrixField proposal, next;
  two_accepted(m, a, proposal);
  const KMatrixField x_A = proposal;
  const KMatrixField R_a = minus(a.p_out, a.p_in);
  double previous = 1.0;
  for (int call = 0; call < AndersonMixer::kMaxRejections; ++call) {
    m.next(trial(a, proposal, -1.0, 1.0, 40 + 3 * static_cast<unsigned>(call)).fields(), next);
    EXPECT_EQ(m.rejections(), static_cast<std::size_t>(call + 1));
    const double s = m.last_step();
    // First a shortened extrapolated step, then damped steps from x_a.
    const KMatrixField expected = call == 0 ? plus(a.p_in, s, minus(x_A, a.p_in)) : plus(a.p_in, s, R_a);
    EXPECT_LT(test::max_abs_diff(next, expected), test::kTight) << "call " << call;
    if (call == 1) {
      EXPECT_EQ(s, damping);
    } else {
      EXPECT_LE(s, 0.5 * previous * (1 + 1e-15)) << "call " << call;
      EXPECT_GE(s, 0.1 * previous * (1 - 1e-15)) << "call " << call;
    }
    previous = s;
    proposal = next;
  }
  // The next trial is taken whatever its free energy.
  const Evaluation last = trial(a, proposal, -1.0, 1.0, 90);
  m.next(last.fields(), next);
  EXPECT_EQ(m.rejections(), static_cast<std::size_t>(AndersonMixer::kMaxRejections));
  EXPECT_EQ(m.last_step(), 1.0);
}

TEST_F(MixerFixture, LowerFreeEnergyAfterARejectionIsAcceptedAndBecomesTheBase) {
  AndersonMixer m(g, w, 5, damping);
  Evaluation a;
  KMatrixField x_A, next;
  two_accepted(m, a, x_A);
  m.next(trial(a, x_A, -1.0, 1.0, 30).fields(), next);
  ASSERT_EQ(m.rejections(), 1u);
  const Evaluation b = random_evaluation(next, 50, a.free_energy - 0.5);
  m.next(b.fields(), x_A);
  EXPECT_EQ(m.rejections(), 1u);
  EXPECT_EQ(m.last_step(), 1.0);
  // An uphill trial from b now damps from b's input along b's residual.
  m.next(trial(b, x_A, +1.0, 1.0, 60).fields(), next);
  EXPECT_EQ(m.rejections(), 2u);
  EXPECT_LT(test::max_abs_diff(next, plus(b.p_in, damping, minus(b.p_out, b.p_in))), test::kTight);
}

struct FlatCase {
  double rise;      // in units of |𝓕_a| + Σw
  bool residual_falls;
  bool accepted;
};

class MixerFlat : public MixerFixture, public ::testing::WithParamInterface<FlatCase> {};

TEST_P(MixerFlat, TinyRisesPassWhenTheResidualFalls) {
  const FlatCase c = GetParam();
  AndersonMixer m(g, w, 5, damping);
  Evaluation a;
  KMatrixField x_A, next;
  two_accepted(m, a, x_A);
  const double scale = std::fabs(a.free_energy) + 1.0;  // Σw = 1
  // The trial's residual is R_a scaled by 0.5 or 2 around its own input.
  const KMatrixField R_a = minus(a.p_out, a.p_in);
  Evaluation e = random_evaluation(x_A, 70, a.free_energy + c.rise * scale);
  e.p_out = plus(x_A, c.residual_falls ? 0.5 : 2.0, R_a);
  m.next(e.fields(), next);
  EXPECT_EQ(m.rejections(), c.accepted ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, MixerFlat,
                         ::testing::Values(FlatCase{0.5e-14, false, true},  // rounding: no rise at all
                                           FlatCase{0.5e-11, true, true},
                                           FlatCase{0.5e-11, false, false},
                                           FlatCase{2e-11, true, false}));

TEST(PlainMixer, DampedStepTowardTheOutput) {
  const GridShape g{2, 2, 2};
  const KMatrixField p_in = test::random_hermitian_field(g, 1), p_out = test::random_hermitian_field(g, 2), none;
  const IterationFields it{p_in, p_in, p_out, p_out, none, 0.0, 0.0, 0.0, 0.0};
  PlainMixer m(0.3);
  KMatrixField next;
  m.next(it, next);
  ASSERT_EQ(next.size(), p_in.size());
  for (std::size_t e = 0; e < next.size(); ++e) EXPECT_EQ(next[e], p_in[e] + 0.3 * (p_out[e] - p_in[e]));
  EXPECT_EQ(m.last_step(), 0.3);
}

}  // namespace
}  // namespace velmora

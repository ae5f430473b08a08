#include "convergence/anderson.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/parallel.hpp"

namespace velmora {

double weighted_inner(const KMatrixField& a, const KMatrixField& b, const std::vector<double>& weights,
                      std::size_t block) {
  return parallel_sum(weights.size(), Cost{static_cast<double>(block)}, [&](std::size_t begin, std::size_t end) {
    double partial = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      double t = 0.0;
      for (std::size_t e = k * block; e < (k + 1) * block; ++e) {
        t += a[e].real() * b[e].real() + a[e].imag() * b[e].imag();
      }
      partial += weights[k] * t;
    }
    return partial;
  });
}

AndersonHistory::AndersonHistory(std::size_t capacity, const std::vector<double>& weights, const GridShape& g,
                                 FieldPool* pool)
    : weights_(weights), shape_(g), capacity_(capacity), pool_(pool) {
  if (capacity == 0) throw std::invalid_argument("history must be at least 1");
}

AndersonHistory::~AndersonHistory() {
  if (pool_ == nullptr) return;
  for (FftwArray& a : slots_x_) pool_->keep(std::move(a));
  for (FftwArray& a : slots_r_) pool_->keep(std::move(a));
}

void AndersonHistory::push(const KMatrixField& x, const KMatrixField& r) {
  std::size_t slot = 0;
  if (order_.size() == capacity_) {
    slot = order_.front();
    order_.pop_front();
  } else {
    // The lowest slot not in use; a new one when all are. Slots and the Gram
    // matrix grow with what is stored, not with what the capacity allows.
    std::vector<bool> used(slots_x_.size(), false);
    for (std::size_t s : order_) used[s] = true;
    while (slot < used.size() && used[slot]) ++slot;
    if (slot == slots_x_.size()) {
      // Left uninitialised: the pass below writes them first, each thread
      // its own k-points (its own pages), with no serial fill or copy.
      slots_x_.push_back(pool_ != nullptr ? pool_->aligned(x.size()) : FftwArray(x.size()));
      slots_r_.push_back(pool_ != nullptr ? pool_->aligned(r.size()) : FftwArray(r.size()));
      const auto have = static_cast<std::size_t>(gram_.rows());
      if (slot >= have) {
        const auto grown = static_cast<Eigen::Index>(std::min(capacity_, std::max<std::size_t>(2 * have, 4)));
        gram_.conservativeResize(grown, grown);
        gram_.bottomRows(grown - static_cast<Eigen::Index>(have)).setZero();
        gram_.rightCols(grown - static_cast<Eigen::Index>(have)).setZero();
      }
    }
  }
  order_.push_back(slot);

  // The new pair stored and the new Gram row, in one pass: every stored
  // residual read once, k-point by k-point.
  const std::size_t m = order_.size();
  const std::size_t block = shape_.block();
  std::vector<const cplx*> fields(m);
  for (std::size_t i = 0; i < m; ++i) fields[i] = slots_r_[order_[i]].data();
  cplx* xn = slots_x_[slot].data();
  cplx* rn = slots_r_[slot].data();
  std::vector<double> row(m);
  parallel_sums(weights_.size(), Cost{static_cast<double>((m + 2) * block)}, m, row.data(), [&](std::size_t begin,
                                                                                                std::size_t end,
                                                                                                double* partial) {
    for (std::size_t k = begin; k < end; ++k) {
      std::copy(x.data() + k * block, x.data() + (k + 1) * block, xn + k * block);
      std::copy(r.data() + k * block, r.data() + (k + 1) * block, rn + k * block);
      const double w = weights_[k];
      for (std::size_t i = 0; i < m; ++i) {
        const cplx* f = fields[i];
        double t = 0.0;
        for (std::size_t e = k * block; e < (k + 1) * block; ++e) {
          t += f[e].real() * rn[e].real() + f[e].imag() * rn[e].imag();
        }
        partial[i] += w * t;
      }
    }
  });
  for (std::size_t i = 0; i < m; ++i) {
    const auto a = static_cast<Eigen::Index>(order_[i]);
    const auto b = static_cast<Eigen::Index>(slot);
    gram_(a, b) = gram_(b, a) = row[i];
  }
}

void AndersonHistory::restart() {
  while (order_.size() > 1) order_.pop_front();
  ++restarts_;
}

double AndersonHistory::newest_norm2() const {
  const auto n = static_cast<Eigen::Index>(order_.back());
  return gram_(n, n);
}

void AndersonHistory::drop(std::size_t position) {
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(position));
  ++drops_;
}

Eigen::VectorXd AndersonHistory::coefficients() {
  // Entries far worse than the best describe another neighbourhood of the map.
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t s : order_) best = std::min(best, gram_(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(s)));
  const double limit = kErrorFactor * kErrorFactor * best;
  for (std::size_t i = 0; i + 1 < order_.size();) {
    const auto s = static_cast<Eigen::Index>(order_[i]);
    if (gram_(s, s) > limit) {
      drop(i);
    } else {
      ++i;
    }
  }

  // min ‖r_n + Σ_j γ_j (r_j − r_n)‖ over the older entries j, by the normal
  // equations M γ = −b formed from the Gram matrix; cond(M) = cond(D)².
  for (;;) {
    const std::size_t m = order_.size();
    if (m == 1) return Eigen::VectorXd::Ones(1);
    const auto n = static_cast<Eigen::Index>(order_.back());
    const auto k = static_cast<Eigen::Index>(m - 1);
    Eigen::MatrixXd M(k, k);
    Eigen::VectorXd b(k);
    for (Eigen::Index i = 0; i < k; ++i) {
      const auto si = static_cast<Eigen::Index>(order_[static_cast<std::size_t>(i)]);
      b[i] = gram_(si, n) - gram_(n, n);
      for (Eigen::Index j = 0; j < k; ++j) {
        const auto sj = static_cast<Eigen::Index>(order_[static_cast<std::size_t>(j)]);
        M(i, j) = gram_(si, sj) - gram_(si, n) - gram_(n, sj) + gram_(n, n);
      }
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(M);
    const Eigen::VectorXd& lambda = eig.eigenvalues();
    const double top = lambda[k - 1];
    const double bottom = lambda[0];
    // The entries of M are differences of Gram entries and carry their
    // rounding, ~1e-16 of the largest; an eigenvalue near that (two residuals
    // equal to ~1e-6 relative, even with one older entry only) is noise.
    double scale = 0.0;
    for (std::size_t s : order_) scale = std::max(scale, gram_(static_cast<Eigen::Index>(s), static_cast<Eigen::Index>(s)));
    if (eig.info() != Eigen::Success || !(top > 0.0) || !(bottom > top / (kMaxCondition * kMaxCondition)) ||
        !(bottom > kGramRoundoff * scale)) {
      drop(0);
      continue;
    }
    const Eigen::VectorXd gamma = -(eig.eigenvectors() * ((eig.eigenvectors().transpose() * b).array() /
                                                         lambda.array()).matrix());
    Eigen::VectorXd c(static_cast<Eigen::Index>(m));
    c.head(k) = gamma;
    c[k] = 1.0 - gamma.sum();
    return c;
  }
}

void AndersonHistory::extrapolate(double beta, KMatrixField& out) {
  const Eigen::VectorXd c = coefficients();
  const std::size_t m = order_.size();
  const std::size_t total = shape_.total();
  out.resize(total);
  std::vector<const cplx*> xs(m);
  std::vector<const cplx*> rs(m);
  std::vector<double> cx(m);
  std::vector<double> cr(m);
  for (std::size_t i = 0; i < m; ++i) {
    xs[i] = slots_x_[order_[i]].data();
    rs[i] = slots_r_[order_[i]].data();
    cx[i] = c[static_cast<Eigen::Index>(i)];
    cr[i] = beta * cx[i];
  }
  // Tiles small enough that out's tile stays in cache while every stored
  // field streams through once.
  constexpr std::size_t kTile = 512;
  const std::size_t tiles = (total + kTile - 1) / kTile;
  parallel_for(tiles, Cost{2.0 * static_cast<double>(kTile * m)}, [&](std::size_t t) {
    const std::size_t begin = t * kTile;
    const std::size_t end = std::min(total, begin + kTile);
    cplx* o = out.data();
    for (std::size_t e = begin; e < end; ++e) o[e] = cx[0] * xs[0][e] + cr[0] * rs[0][e];
    for (std::size_t i = 1; i < m; ++i) {
      const cplx* x = xs[i];
      const cplx* r = rs[i];
      const double a = cx[i];
      const double b = cr[i];
      for (std::size_t e = begin; e < end; ++e) o[e] += a * x[e] + b * r[e];
    }
  });
}

}  // namespace velmora

#pragma once
// Anderson (Pulay) extrapolation of a fixed-point map x → x + r(x).
//
// The history holds up to `capacity` pairs (memory grows with the pairs held) (x_i, r_i) of input densities and
// their residuals r_i = P_out(x_i) − x_i. The next input is
//   x_next = Σ_i c_i (x_i + β r_i),  Σ_i c_i = 1,
// with c minimising ‖Σ_i c_i r_i‖ in the metric
//   ⟨A, B⟩ = Σ_k w_k Re Σ_ab conj(A_ab(k)) B_ab(k)
// (real, positive definite on the weighted k-points). The Gram matrix
// ⟨r_i, r_j⟩ is kept up to date one row per push, so an extrapolation reads
// each stored field once.
//
// History hygiene before each solve: entries whose residual norm is more than
// kErrorFactor times the smallest are dropped (they would dominate the fit
// without describing the current neighbourhood), then the oldest entries are
// dropped while the least-squares problem is ill-conditioned (condition number
// of the residual differences above kMaxCondition, or a difference lost in
// the rounding of the Gram matrix).
// (Anderson, J. ACM 12, 547 (1965); Pulay, Chem. Phys. Lett. 73, 393 (1980);
// Walker & Ni, SIAM J. Numer. Anal. 49, 1715 (2011).)

#include <cstddef>
#include <deque>
#include <vector>

#include <Eigen/Core>

#include "common/fftw_array.hpp"
#include "common/field_pool.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

// ⟨A, B⟩ above; parallel over k-points with a fixed-order sum.
double weighted_inner(const KMatrixField& a, const KMatrixField& b, const std::vector<double>& weights,
                      std::size_t block);

class AndersonHistory {
 public:
  static constexpr double kErrorFactor = 1e4;
  static constexpr double kMaxCondition = 1e4;
  // Smallest eigenvalue of the normal equations, relative to the largest
  // stored residual norm², below which it is rounding.
  static constexpr double kGramRoundoff = 1e-12;

  // With a pool, slots come from it and go back to it on destruction.
  AndersonHistory(std::size_t capacity, const std::vector<double>& weights, const GridShape& g,
                  FieldPool* pool = nullptr);
  ~AndersonHistory();
  AndersonHistory(const AndersonHistory&) = delete;
  AndersonHistory& operator=(const AndersonHistory&) = delete;

  // Stores copies of x and r as the newest entry (the oldest is overwritten
  // when full) and adds their row of the Gram matrix.
  void push(const KMatrixField& x, const KMatrixField& r);

  // Keeps only the newest entry (a restart).
  void restart();

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t drops() const { return drops_; }
  std::size_t restarts() const { return restarts_; }

  // Newest residual norm squared.
  double newest_norm2() const;

  // Applies the hygiene rules, then writes Σ c_i (x_i + β r_i) into `out`
  // (resized as needed). Requires at least one entry.
  void extrapolate(double beta, KMatrixField& out);

 private:
  void drop(std::size_t position);  // position in order_, 0 = oldest
  Eigen::VectorXd coefficients();    // over order_, summing to 1

  const std::vector<double>& weights_;
  GridShape shape_;
  std::size_t capacity_;
  FieldPool* pool_;
  std::vector<FftwArray> slots_x_;  // grow to at most capacity_ as entries arrive
  std::vector<FftwArray> slots_r_;
  std::deque<std::size_t> order_;  // slot indices, oldest first
  Eigen::MatrixXd gram_;            // ⟨r_a, r_b⟩ by slot; grows by doubling
  std::size_t drops_ = 0;
  std::size_t restarts_ = 0;
};

}  // namespace velmora

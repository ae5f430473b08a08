#include "fft/exchange_operator.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/hermitian.hpp"
#include "common/parallel.hpp"
#include "common/require.hpp"

namespace velmora {
namespace {

// Packs row by row, entry (r, c) at r(r+1)/2 + c, so (2, 1) sits at 4. convolve_triangle and
// unpack walk the same order, which keeps kernel and density entries aligned.
void copy_lower(const cplx* block, std::size_t d, cplx scale, cplx* lower) {
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t c = 0; c <= r; ++c) *lower++ = scale * block[r * d + c];
  }
}

}  // namespace

ExchangeOperator::ExchangeOperator(const GridShape& g, std::shared_ptr<FieldPool> pool)
    : pool_(std::move(pool)), shape_(g), lower_(g.d * (g.d + 1) / 2), scratch_(take(g.kpoints() * lower_)) {
  engine_.emplace(g.nk1, g.nk2, FftwBatched2D::Entries{lower_});
}

ExchangeOperator::~ExchangeOperator() {
  if (pool_ == nullptr) return;
  pool_->keep(std::move(scratch_));
  pool_->keep(std::move(kernel_hat_scalar_));
  pool_->keep(std::move(kernel_hat_));
}

void ExchangeOperator::set_kernel(const cplx* v, std::size_t dv1, std::size_t dv2, double weight_mean) {
  const std::size_t nk = shape_.kpoints();
  const std::size_t d = shape_.d;
  const std::size_t block = shape_.block();
  const double scale = weight_mean;
  if (dv1 == 1 && dv2 == 1) {
    scalar_kernel_ = true;
    hermitian_kernel_ = values_are_real(v, nk);
    // One transform of one value per k-point, once per problem: estimated
    // plans of its own (milliseconds) rather than measured ones (0.1-0.3 s
    // of a first call for a transform that runs once).
    const FftwBatched2D::Plans scalar(shape_.nk1, shape_.nk2, 1, {FFTW_ESTIMATE, FFTW_NO_TIMELIMIT});
    FftwArray z(nk);
    parallel_for(nk, per_entry(), [&](std::size_t k) { z[k] = scale * v[k]; });
    scalar.forward(z.data());
    kernel_hat_scalar_ = take(nk);
    std::copy(z.data(), z.data() + nk, kernel_hat_scalar_.data());
  } else {
    require(dv1 == d && dv2 == d, "V last dims must be (1,1) or (d,d)");
    hermitian_kernel_ = field_is_hermitian(v, nk, d);
  }
  // With d ≤ 1 the triangle is the whole block: one engine serves every case.
  triangle_ = hermitian_kernel_ && lower_ != block;
  if (!triangle_ && lower_ != block) {
    engine_.reset();
    if (pool_ != nullptr) pool_->keep(std::move(scratch_));
    scratch_ = FftwArray();
    engine_.emplace(shape_.nk1, shape_.nk2, d);
    scratch_ = take(shape_.total());
  }
  if (scalar_kernel_) return;
  const std::size_t per_point = triangle_ ? lower_ : block;
  kernel_hat_ = take(nk * per_point);
  cplx* kh = kernel_hat_.data();
  if (triangle_) {
    parallel_for(nk, per_block(d), [&](std::size_t k) { copy_lower(v + k * block, d, scale, kh + k * lower_); });
  } else {
    parallel_for(shape_.total(), per_entry(), [&](std::size_t i) { kh[i] = scale * v[i]; });
  }
  engine_->forward(kh);
}

void ExchangeOperator::multiply_by_kernel(std::size_t per_point, BlockRange tiles) {
  cplx* s = scratch_.data();
  const std::size_t row = shape_.nk2 * per_point;
  const std::size_t begin = std::min(tiles.begin * FftwBatched2D::kColumnTile, row);
  const std::size_t end = std::min(tiles.end * FftwBatched2D::kColumnTile, row);
  if (begin >= end) return;
  for (std::size_t i1 = 0; i1 < shape_.nk1; ++i1) {
    cplx* x = s + i1 * row;
    if (scalar_kernel_) {
      // Column j holds entry j mod per_point of grid point j / per_point:
      // both counted along, not divided out per value.
      const cplx* kh = kernel_hat_scalar_.data() + i1 * shape_.nk2;
      std::size_t i2 = begin / per_point;
      std::size_t e = begin % per_point;
      for (std::size_t j = begin; j < end; ++j) {
        x[j] *= kh[i2];
        if (++e == per_point) {
          e = 0;
          ++i2;
        }
      }
    } else {
      const cplx* kh = kernel_hat_.data() + i1 * row;
      for (std::size_t j = begin; j < end; ++j) x[j] *= kh[j];
    }
  }
}

// The whole convolution as one region with two barriers. Each thread packs
// the rows of the grid it owns and transforms them along the fast axis at
// once (its own rows: no barrier between); after the first barrier it takes
// its tiles of columns through the slow-axis transform, the kernel and back
// (its own columns throughout); after the second it brings its rows back and
// unpacks them. `between` runs once, on thread 0, after every thread has
// packed and before any unpacks.
template <class Pack, class Between, class Unpack>
void ExchangeOperator::convolve(std::size_t per_point, Pack&& pack, Between&& between, Unpack&& unpack) {
  // A forward and a backward transform; may swap in timed plans, so before the region.
  engine_->ran(2);
  const FftwBatched2D& engine = *engine_;
  cplx* s = scratch_.data();
  const std::size_t nk2 = shape_.nk2;
  const double work = 2.0 * engine.work_ns() + 4.0 * static_cast<double>(shape_.kpoints() * per_point);
  parallel_region(threads_for(work, 3), [&](std::size_t t, std::size_t p, FirstError& error) {
    const BlockRange rows = static_block(shape_.nk1, t, p);
    const BlockRange tiles = static_block(engine.tiles(), t, p);
    error.run([&] {
      pack(rows.begin * nk2, rows.end * nk2);
      engine.rows(s, -1, rows);
    });
#pragma omp barrier
    error.run([&] {
      if (t == 0) between();
      engine.columns(s, -1, tiles);
      multiply_by_kernel(per_point, tiles);
      engine.columns(s, +1, tiles);
    });
#pragma omp barrier
    error.run([&] {
      engine.rows(s, +1, rows);
      unpack(rows.begin * nk2, rows.end * nk2);
    });
  });
}

template <class Emit>
void ExchangeOperator::unpack(Fill fill, std::size_t k_begin, std::size_t k_end, Emit&& emit) const {
  const std::size_t nk1 = shape_.nk1;
  const std::size_t nk2 = shape_.nk2;
  const std::size_t o1 = nk1 / 2;
  const std::size_t o2 = nk2 / 2;
  const std::size_t d = shape_.d;
  const std::size_t block = shape_.block();
  const double scale = -1.0 / static_cast<double>(shape_.kpoints());
  const cplx* s = scratch_.data();
  for (std::size_t k = k_begin; k < k_end; ++k) {
    const std::size_t i1 = k / nk2;
    const std::size_t i2 = k % nk2;
    const std::size_t to = (((i1 + o1) % nk1) * nk2 + (i2 + o2) % nk2) * block;
    if (!triangle_) {
      const cplx* from = s + k * block;
      for (std::size_t e = 0; e < block; ++e) emit(to + e, e, scale * from[e]);
      continue;
    }
    const cplx* from = s + k * lower_;
    for (std::size_t r = 0; r < d; ++r) {
      for (std::size_t c = 0; c < r; ++c) {
        const cplx x = scale * *from++;
        if (fill != Fill::Upper) emit(to + r * d + c, r * d + c, x);
        if (fill != Fill::Lower) emit(to + c * d + r, c * d + r, std::conj(x));
      }
      const cplx x = scale * *from++;
      if (fill != Fill::Upper) emit(to + r * d + r, r * d + r, x);
    }
  }
}

void ExchangeOperator::add_rows(std::vector<cplx>& sum) const {
  const std::size_t block = shape_.block();
  for (std::size_t i1 = 0; i1 < shape_.nk1; ++i1) {
    const cplx* row = row_sums_.data() + i1 * block;
    for (std::size_t e = 0; e < block; ++e) sum[e] += row[e];
  }
}

template <class Emit, class Ready>
void ExchangeOperator::build(const KMatrixField& P, Emit&& emit, std::vector<cplx>* sum, Ready&& before_unpack) {
  const std::size_t d = shape_.d;
  const std::size_t block = shape_.block();
  cplx* s = scratch_.data();
  // M = Σ_k P(k) as one partial per grid row, summed in row order once all
  // are packed: the same bits whatever the team and the order threads finish.
  if (sum != nullptr) row_sums_.resize(shape_.nk1 * block);
  const std::size_t nk2 = shape_.nk2;
  // Grid row i1's partial: term(k, acc) adds k-point k into acc for each k of
  // the row, summed locally and stored once (no line shared with another
  // thread's row while it is being summed).
  const auto add_row = [&](std::size_t i1, auto&& term) {
    std::vector<cplx> acc(block, cplx(0.0));
    for (std::size_t k = i1 * nk2; k < (i1 + 1) * nk2; ++k) term(k, acc.data());
    std::copy(acc.begin(), acc.end(), row_sums_.begin() + static_cast<std::ptrdiff_t>(i1 * block));
  };
  if (!triangle_) {
    convolve(
        block,
        [&](std::size_t k_begin, std::size_t k_end) {
          std::copy(P.data() + k_begin * block, P.data() + k_end * block, s + k_begin * block);
          if (sum == nullptr) return;
          for (std::size_t i1 = k_begin / nk2; i1 < k_end / nk2; ++i1) {
            add_row(i1, [&](std::size_t k, cplx* acc) {
              for (std::size_t e = 0; e < block; ++e) acc[e] += P[k * block + e];
            });
          }
        },
        [&] {
          if (sum != nullptr) add_rows(*sum);
          before_unpack();
        },
        [&](std::size_t k_begin, std::size_t k_end) { unpack(Fill::Both, k_begin, k_end, emit); });
    return;
  }
  // The lower triangle of P as it is gives Σ's lower triangle whatever the
  // upper one holds; for a Hermitian P it gives Σ whole. Otherwise each
  // triangle of Σ comes from the same triangle of P, as the entry-by-entry
  // convolution has it (whatever the other holds, NaN included): a second
  // pass convolves conj of the upper triangle, transposed.
  std::atomic<bool> hermitian{true};
  convolve(
      lower_,
      [&](std::size_t k_begin, std::size_t k_end) {
        bool all = true;
        const auto pack = [&](std::size_t k, cplx* acc) {
          const cplx* p = P.data() + k * block;
          all = pack_lower_if_hermitian(p, d, s + k * lower_) && all;
          // the block was just read: in cache
          if (acc != nullptr) {
            for (std::size_t e = 0; e < block; ++e) acc[e] += p[e];
          }
        };
        if (sum == nullptr) {
          for (std::size_t k = k_begin; k < k_end; ++k) pack(k, nullptr);
        } else {
          for (std::size_t i1 = k_begin / nk2; i1 < k_end / nk2; ++i1) add_row(i1, pack);
        }
        if (!all) hermitian.store(false, std::memory_order_relaxed);
      },
      [&] {
        if (sum != nullptr) {
          // The upper triangle of M is the conjugate of the lower one for a
          // Hermitian P, and summed as it is otherwise.
          const bool h = hermitian.load(std::memory_order_relaxed);
          add_rows(*sum);
          if (h) {
            for (std::size_t r = 0; r < d; ++r) {
              for (std::size_t c = r + 1; c < d; ++c) (*sum)[r * d + c] = std::conj((*sum)[c * d + r]);
            }
          }
        }
        before_unpack();
      },
      [&](std::size_t k_begin, std::size_t k_end) {
        unpack(hermitian.load(std::memory_order_relaxed) ? Fill::Both : Fill::Lower, k_begin, k_end, emit);
      });
  if (hermitian.load()) return;
  // conj P_cr, whose convolution with K_rc is the conjugate of Σ_cr; the
  // diagonal belongs to the lower pass.
  convolve(
      lower_,
      [&](std::size_t k_begin, std::size_t k_end) {
        for (std::size_t k = k_begin; k < k_end; ++k) {
          const cplx* p = P.data() + k * block;
          cplx* out = s + k * lower_;
          for (std::size_t r = 0; r < d; ++r) {
            for (std::size_t c = 0; c <= r; ++c) *out++ = r == c ? cplx(0.0) : std::conj(p[c * d + r]);
          }
        }
      },
      [] {}, [&](std::size_t k_begin, std::size_t k_end) { unpack(Fill::Upper, k_begin, k_end, emit); });
}

void ExchangeOperator::self_energy(const KMatrixField& P, KMatrixField& sigma) {
  build(P, [&](std::size_t i, std::size_t, cplx x) { sigma[i] = x; }, nullptr, [] {});
}

// The outputs must already have the full field size and must not share storage with P: for a
// non-Hermitian P the upper pass reads P again after lower entries have been written.
void ExchangeOperator::fock(const KMatrixField& H, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma,
                            const LocalTerm* local) {
  const cplx* h = H.data();
  if (local != nullptr) {
    // A k-independent term rides along: M summed in the packing, S added in
    // the output pass.
    const std::size_t block = shape_.block();
    std::vector<cplx> m(block, cplx(0.0));
    std::vector<cplx> shift(block, cplx(0.0));
    const auto ready = [&] { (*local)(m, shift); };
    // This pointer is taken before the callback runs, so the local term must fill S in place
    // without resizing it.
    const cplx* sh = shift.data();
    if (sigma == nullptr) {
      // Adding x and the shift first matches the branch that also stores sigma, so fock is rounded
      // the same way in both.
      build(P, [&](std::size_t i, std::size_t e, cplx x) { fock[i] = h[i] + (x + sh[e]); }, &m, ready);
      return;
    }
    build(
        P,
        [&](std::size_t i, std::size_t e, cplx x) {
          const cplx total = x + sh[e];
          fock[i] = h[i] + total;
          (*sigma)[i] = total;
        },
        &m, ready);
    return;
  }
  const auto none = [] {};
  if (sigma == nullptr) {
    build(P, [&](std::size_t i, std::size_t, cplx x) { fock[i] = h[i] + x; }, nullptr, none);
    return;
  }
  build(
      P,
      [&](std::size_t i, std::size_t, cplx x) {
        fock[i] = h[i] + x;
        (*sigma)[i] = x;
      },
      nullptr, none);
}

}  // namespace velmora

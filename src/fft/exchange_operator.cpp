/*
 * Convolves a density with a fixed kernel by FFT and hands each scaled, grid-shifted entry to a
 * callback that stores it. set_kernel chooses the packed-triangle or full-block layout and
 * transforms the kernel, so it must run before a build. A build packs P into scratch_, transforms,
 * multiplies and transforms back in place, then unpacks; the engine, scratch_ and a matrix
 * kernel's spectrum must agree on the entries per k-point. self_energy and fock differ only in the
 * callback they pass and in whether the sum of P over k is collected for a local term.
 */
#include "fft/exchange_operator.hpp"

#include <algorithm>
#include <atomic>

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

ExchangeOperator::ExchangeOperator(const GridShape& g)
    : shape_(g), lower_(g.d * (g.d + 1) / 2), scratch_(g.kpoints() * (g.d * (g.d + 1) / 2)) {
  engine_.emplace(g.nk1, g.nk2, FftwBatched2D::Entries{lower_});
}

void ExchangeOperator::set_kernel(const cplx* v, std::size_t dv1, std::size_t dv2, double weight_mean) {
  const std::size_t nk = shape_.kpoints();
  const std::size_t d = shape_.d;
  const std::size_t block = shape_.block();
  const double scale = weight_mean;
  if (dv1 == 1 && dv2 == 1) {
    scalar_kernel_ = true;
    hermitian_kernel_ = values_are_real(v, nk);
    // One transform of one value per k-point, with the cache's plans for that
    // shape (made once per process, on an array of their own).
    const FftwBatched2D scalar(shape_.nk1, shape_.nk2, FftwBatched2D::Entries{1});
    FftwArray z(nk);
    parallel_for(nk, [&](std::size_t k) { z[k] = scale * v[k]; });
    scalar.forward(z.data());
    kernel_hat_scalar_ = FftwArray(nk);
    std::copy(z.data(), z.data() + nk, kernel_hat_scalar_.data());
  } else {
    require(dv1 == d && dv2 == d, "V last dims must be (1,1) or (d,d)");
    hermitian_kernel_ = field_is_hermitian(v, nk, d);
  }
  // With d ≤ 1 the triangle is the whole block: one engine serves every case.
  triangle_ = hermitian_kernel_ && lower_ != block;
  // The triangle engine and its work array are given up before the larger ones are made, so the
  // two sets never coexist. For d = 2 the work array grows from 3 to 4 entries per k-point.
  if (!triangle_ && lower_ != block) {
    engine_.reset();
    scratch_ = FftwArray();
    engine_.emplace(shape_.nk1, shape_.nk2, d);
    scratch_ = FftwArray(shape_.total());
  }
  // A scalar spectrum is complete by now. A matrix kernel is laid out exactly like scratch_, so
  // that the product can run index by index.
  if (scalar_kernel_) return;
  const std::size_t per_point = triangle_ ? lower_ : block;
  kernel_hat_ = FftwArray(nk * per_point);
  cplx* kh = kernel_hat_.data();
  if (triangle_) {
    parallel_for(nk, [&](std::size_t k) { copy_lower(v + k * block, d, scale, kh + k * lower_); });
  } else {
    parallel_for(shape_.total(), [&](std::size_t i) { kh[i] = scale * v[i]; });
  }
  engine_->forward(kh);
}

// per_point must be the entry count the engine transforms, lower_ or the full block; a scalar
// kernel's single value at a k-point multiplies that many consecutive entries.
void ExchangeOperator::multiply_by_kernel(std::size_t per_point) {
  cplx* s = scratch_.data();
  const std::size_t nk = shape_.kpoints();
  if (scalar_kernel_) {
    const cplx* kh = kernel_hat_scalar_.data();
    parallel_for(nk, [&](std::size_t k) {
      const cplx v = kh[k];
      for (std::size_t e = k * per_point; e < (k + 1) * per_point; ++e) s[e] *= v;
    });
  } else {
    const cplx* kh = kernel_hat_.data();
    parallel_blocks(nk * per_point, [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) s[i] *= kh[i];
    });
  }
}

namespace {

// Adds a thread's partial sum into the shared one.
void merge(std::vector<cplx>& sum, const std::vector<cplx>& partial) {
#pragma omp critical(velmora_exchange_sum)
  // Threads enter in no fixed order, so the last bits of the sum can differ between runs.
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += partial[i];
}

}  // namespace

// Leaves the unscaled convolution in scratch_, valid until the next convolution. A false result
// from the lower pass does not spoil its data: build still unpacks that triangle.
bool ExchangeOperator::convolve_triangle(const KMatrixField& P, Part part, std::vector<cplx>* sum) {
  const std::size_t d = shape_.d;
  const std::size_t nk = shape_.kpoints();
  cplx* s = scratch_.data();
  std::atomic<bool> hermitian{true};
  parallel_blocks(nk, [&](std::size_t begin, std::size_t end, std::size_t) {
    bool all = true;
    std::vector<cplx> partial(sum != nullptr ? d * d : 0, cplx(0.0));
    for (std::size_t k = begin; k < end; ++k) {
      const cplx* p = P.data() + k * d * d;
      cplx* out = s + k * lower_;
      if (part == Part::Lower) {
        // The packing call must stay left of the &&. With the operands swapped, one non-Hermitian
        // block would short-circuit the test and leave the later blocks of scratch_ unpacked.
        all = pack_lower_if_hermitian(p, d, out) && all;
        if (sum != nullptr) {
          // the block was just read: in cache
          for (std::size_t r = 0; r < d; ++r) {
            for (std::size_t c = 0; c <= r; ++c) partial[r * d + c] += p[r * d + c];
          }
        }
        continue;
      }
      // conj P_cr, whose convolution with K_rc is the conjugate of Σ_cr; the
      // diagonal belongs to the lower pass.
      for (std::size_t r = 0; r < d; ++r) {
        // For d = 2 the packed entries are 0, conj P_01, 0.
        for (std::size_t c = 0; c <= r; ++c) {
          *out++ = r == c ? cplx(0.0) : std::conj(p[c * d + r]);
          if (sum != nullptr && c < r) partial[c * d + r] += p[c * d + r];
        }
      }
    }
    if (!all) hermitian.store(false, std::memory_order_relaxed);
    if (sum != nullptr) merge(*sum, partial);
  });
  engine_->forward(s);
  multiply_by_kernel(lower_);
  engine_->backward(s);
  return part == Part::Lower && hermitian.load();
}

void ExchangeOperator::convolve_full(const KMatrixField& P, std::vector<cplx>* sum) {
  cplx* s = scratch_.data();
  const std::size_t block = shape_.block();
  if (sum == nullptr) {
    parallel_blocks(shape_.total(), [&](std::size_t begin, std::size_t end, std::size_t) {
      std::copy(P.data() + begin, P.data() + end, s + begin);
    });
  } else {
    // Blocks run over whole k-points here, not flat entries, because the partial sum needs each
    // entry's position e within its matrix.
    parallel_blocks(shape_.kpoints(), [&](std::size_t begin, std::size_t end, std::size_t) {
      std::vector<cplx> partial(block, cplx(0.0));
      for (std::size_t k = begin; k < end; ++k) {
        const cplx* p = P.data() + k * block;
        for (std::size_t e = 0; e < block; ++e) {
          s[k * block + e] = p[e];
          partial[e] += p[e];
        }
      }
      merge(*sum, partial);
    });
  }
  engine_->forward(s);
  multiply_by_kernel(shape_.block());
  engine_->backward(s);
}

template <class Emit>
void ExchangeOperator::unpack(Fill fill, Emit&& emit) const {
  const std::size_t nk1 = shape_.nk1;
  const std::size_t nk2 = shape_.nk2;
  const std::size_t o1 = nk1 / 2;
  const std::size_t o2 = nk2 / 2;
  const std::size_t d = shape_.d;
  const std::size_t block = shape_.block();
  // FFTW's forward and backward pair is unnormalised and multiplies by the number of k-points;
  // that factor is divided out here together with the minus sign of the exchange.
  const double scale = -1.0 / static_cast<double>(shape_.kpoints());
  const cplx* s = scratch_.data();
  const bool triangle = triangle_;
  const std::size_t lower = lower_;
  parallel_for(shape_.kpoints(), [&](std::size_t k) {
    const std::size_t i1 = k / nk2;
    const std::size_t i2 = k % nk2;
    // With nk1 = 5 the shift is 2, so row 4 goes to row 1. The map is one-to-one, so parallel
    // k-points write to disjoint blocks.
    const std::size_t to = (((i1 + o1) % nk1) * nk2 + (i2 + o2) % nk2) * block;
    if (!triangle) {
      const cplx* from = s + k * block;
      for (std::size_t e = 0; e < block; ++e) emit(to + e, e, scale * from[e]);
      return;
    }
    const cplx* from = s + k * lower;
    for (std::size_t r = 0; r < d; ++r) {
      for (std::size_t c = 0; c < r; ++c) {
        // The read pointer advances whatever fill is, which keeps it in step with the packed
        // order.
        const cplx x = scale * *from++;
        if (fill != Fill::Upper) emit(to + r * d + c, r * d + c, x);
        if (fill != Fill::Lower) emit(to + c * d + r, c * d + r, std::conj(x));
      }
      const cplx x = scale * *from++;
      if (fill != Fill::Upper) emit(to + r * d + r, r * d + r, x);
    }
  });
}

template <class Emit, class Ready>
void ExchangeOperator::build(const KMatrixField& P, Emit&& emit, std::vector<cplx>* sum, Ready&& before_unpack) {
  const std::size_t d = shape_.d;
  if (!triangle_) {
    convolve_full(P, sum);
    before_unpack();
    unpack(Fill::Both, emit);
    return;
  }
  // The lower triangle of P as it is gives Σ's lower triangle whatever the
  // upper one holds; for a Hermitian P it gives Σ whole.
  if (convolve_triangle(P, Part::Lower, sum)) {
    // The packing summed only the lower triangle; an entry (1, 0) of 2+3i gives (0, 1) as 2-3i.
    if (sum != nullptr) {
      for (std::size_t r = 0; r < d; ++r) {
        for (std::size_t c = 0; c < r; ++c) (*sum)[c * d + r] = std::conj((*sum)[r * d + c]);
      }
    }
    before_unpack();
    unpack(Fill::Both, emit);
    return;
  }
  // Otherwise each triangle of Σ from the same triangle of P, as the
  // entry-by-entry convolution has it (whatever the other holds, NaN
  // included). M's upper triangle is then summed on its own, before the
  // first unpack needs it.
  if (sum != nullptr) {
    std::vector<cplx> upper(d * d, cplx(0.0));
    parallel_blocks(shape_.kpoints(), [&](std::size_t begin, std::size_t end, std::size_t) {
      std::vector<cplx> partial(d * d, cplx(0.0));
      for (std::size_t k = begin; k < end; ++k) {
        const cplx* p = P.data() + k * d * d;
        for (std::size_t r = 0; r < d; ++r) {
          for (std::size_t c = 0; c < r; ++c) partial[c * d + r] += p[c * d + r];
        }
      }
      merge(upper, partial);
    });
    for (std::size_t i = 0; i < d * d; ++i) (*sum)[i] += upper[i];
  }
  // The callback runs once, although two unpacks follow, because the values emitted by both may
  // already depend on what it writes.
  before_unpack();
  // The lower result must be unpacked first, since the upper pass reuses scratch_. That pass gets
  // no sum because the upper entries were added above and would count twice.
  unpack(Fill::Lower, emit);
  convolve_triangle(P, Part::Upper, nullptr);
  unpack(Fill::Upper, emit);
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

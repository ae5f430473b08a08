/*
 * Blends each iteration's input and output density entry by entry in parallel; with damping 0.25,
 * entries 2 and 6 give 2 + 0.25·4 = 3.
 */
#include "convergence/mixer.hpp"

#include "common/parallel.hpp"

namespace velmora {

void PlainMixer::next(const IterationFields& it, KMatrixField& next) {
  next.resize(it.p_in.size());
  const cplx* x = it.p_in.data();
  const cplx* y = it.p_out.data();
  const double a = damping_;
  parallel_blocks(next.size(), per_entry(), [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) next[i] = x[i] + a * (y[i] - x[i]);
  });
}

}  // namespace velmora

#include "convergence/stop_rule.hpp"

#include <cmath>

namespace velmora {

bool CommutatorStop::converged(const StopMeasures& m, const std::function<double()>& resolution) const {
  // The μ search's resolution is allowed for only when the plain test fails.
  return tol_ > m.commutator && (tol_ > m.change || m.change < resolution());
}

bool ResidualStop::converged(const StopMeasures& m, const std::function<double()>&) const {
  // An energy that overflowed on the way is no fixed point.
  return tol_ > m.change && std::isfinite(m.energy) && std::isfinite(m.free_energy) && tol_ > m.count_error;
}

}  // namespace velmora

#pragma once
// What one run of a prepared problem aims at: the temperature, the count and,
// with sectors, each sector's count. It changes from run to run (a sweep in T
// or in the filling), so it travels with the run, never in the workspace.

#include <vector>

#include "scf/scf_inputs.hpp"

namespace velmora {

struct RunTarget {
  double T = 0.0;
  double electron_density0 = 0.0;
  std::vector<double> sector_counts;  // empty: one chemical potential
};

// The target the inputs name.
inline RunTarget target_of(const ScfInputs& in) { return {in.T, in.electron_density0, in.sector_counts}; }

}  // namespace velmora

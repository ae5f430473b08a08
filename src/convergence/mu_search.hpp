#pragma once
// How the loop places the chemical potential on each iteration's levels.
//   TolerantMuSearch — find_mu: the count within 1e-10 (the tuple function).
//   ExactMuSearch — place_fermi_level: μ to full precision, an insulator's μ
//     at the middle of its gap, a degenerate level at μ filled equally in the
//     zero-temperature limit (velmora.solve). The density is then a
//     continuous function of the levels, which a fixed-point iteration needs
//     to converge below the 1e-10 count tolerance.
// Never throw except std::bad_alloc (see bands/chemical_potential.hpp).

#include <vector>

#include "bands/chemical_potential.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

class MuSearch {
 public:
  virtual ~MuSearch() = default;
  MuSearch() = default;
  MuSearch(const MuSearch&) = delete;
  MuSearch& operator=(const MuSearch&) = delete;

  virtual FermiLevel place(const std::vector<double>& eigenvalues, const std::vector<double>& weights,
                           const GridShape& g, double T, double target) const = 0;
};

class TolerantMuSearch final : public MuSearch {
 public:
  FermiLevel place(const std::vector<double>& eigenvalues, const std::vector<double>& weights, const GridShape& g,
                   double T, double target) const override {
    return FermiLevel{find_mu(eigenvalues, weights, g, T, target), T};
  }
};

class ExactMuSearch final : public MuSearch {
 public:
  FermiLevel place(const std::vector<double>& eigenvalues, const std::vector<double>& weights, const GridShape& g,
                   double T, double target) const override {
    return place_fermi_level(eigenvalues, weights, g, T, target);
  }
};

}  // namespace velmora

#include "scf/scf_workspace.hpp"

#include <Eigen/Core>

namespace velmora {

ScfWorkspace::ScfWorkspace(const ScfInputs& in)
    : shape(hamiltonian_shape(in.hamiltonian.shape)),
      total(shape.total()),
      exchange(shape),
      T(in.T),
      electron_density0(in.electron_density0) {
  Eigen::setNbThreads(1);

  check_weights_shape(in.weights.shape, shape);
  const std::size_t nk = shape.kpoints();
  weights.assign(in.weights.data, in.weights.data + nk);
  for (double w : weights) weight_sum += w;
  weight_mean = weight_sum / static_cast<double>(nk);

  hamiltonian.assign(in.hamiltonian.data, in.hamiltonian.data + total);

  check_kernel_grid(in.v_coulomb.shape, shape);
  exchange.set_kernel(in.v_coulomb.data, in.v_coulomb.shape[2], in.v_coulomb.shape[3], weight_mean);
}

}  // namespace velmora

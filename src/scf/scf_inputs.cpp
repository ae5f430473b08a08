#include "scf/scf_inputs.hpp"

#include "common/require.hpp"

namespace velmora {

GridShape hamiltonian_shape(const std::vector<std::size_t>& h) {
  require(h.size() == 4, "H must be (nk1,nk2,d,d)");
  require(h[3] == h[2], "H last two dims must be equal (d,d)");
  return GridShape{h[0], h[1], h[2]};
}

void check_weights_shape(const std::vector<std::size_t>& w, const GridShape& g) {
  require(w.size() == 2 && w[0] == g.nk1 && w[1] == g.nk2, "weights must be (nk1,nk2)");
}

void check_density_shape(const std::vector<std::size_t>& p, const GridShape& g) {
  require(p.size() == 4 && p[0] == g.nk1 && p[1] == g.nk2 && p[2] == g.d && p[3] == g.d,
          "p0 must be (nk1,nk2,d,d)");
}

void check_kernel_grid(const std::vector<std::size_t>& v, const GridShape& g) {
  require(v.size() == 4 && v[0] == g.nk1 && v[1] == g.nk2, "V must be (nk1,nk2,dv1,dv2)");
}

GridShape validate_inputs(const ScfInputs& in) {
  const GridShape g = hamiltonian_shape(in.hamiltonian.shape);
  check_weights_shape(in.weights.shape, g);
  check_density_shape(in.p0.shape, g);
  check_kernel_grid(in.v_coulomb.shape, g);
  return g;
}

}  // namespace velmora

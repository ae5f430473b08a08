/*
 * Turns validated inputs into the arrays that a self-energy build reads, and supplies the two
 * terms that the exchange operator does not compute itself. The constructor folds the mean k
 * weight into the direct and local kernels, so add_hartree and local_self_energy work from plain
 * sums over k. With a reference density it runs both terms once, which is why their kernels are
 * filled before that step. build_fock later repeats the same path for each density.
 */
#include "scf/scf_workspace.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/hermitian.hpp"
#include "common/parallel.hpp"

namespace velmora {

// The exchange operator is given the pool and the shape, so both must stay declared ahead of it.
ScfWorkspace::ScfWorkspace(const ScfInputs& in, std::shared_ptr<FieldPool> pool_in)
    : pool(pool_in != nullptr ? std::move(pool_in) : std::make_shared<FieldPool>()),
      shape(validate_inputs(in)),
      total(shape.total()),
      exchange(shape, pool) {
  Eigen::setNbThreads(1);

  const std::size_t nk = shape.kpoints();
  weights.assign(in.weights.data, in.weights.data + nk);
  for (double w : weights) weight_sum += w;
  weight_mean = weight_sum / static_cast<double>(nk);

  hamiltonian = pool->field(total);
  std::copy(in.hamiltonian.data, in.hamiltonian.data + total, hamiltonian.begin());

  const std::size_t dv = in.v_coulomb.shape[2];
  exchange.set_kernel(in.v_coulomb.data, dv, in.v_coulomb.shape[3], weight_mean);

  if (in.hartree) {
    hartree = true;
    // Flat row-major index of q = 0: with nk2 = 4 and zero at position 2 on both axes, q0 = 2·4 +
    // 2 = 10.
    const std::size_t q0 = q_zero_index(shape.nk1) * shape.nk2 + q_zero_index(shape.nk2);
    const std::size_t d = shape.d;
    hartree_kernel.assign(d * d, cplx(0.0));
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = 0; b < d; ++b) {
        // A kernel with dv = 1 has one value per q, shared by all pairs (a, b). Otherwise each q
        // has a d×d block: for d = 2, q0 = 3, a = 1, b = 0 the entry is 3·4 + 2 + 0 = 14.
        const cplx v = dv == 1 ? in.v_coulomb.data[q0] : in.v_coulomb.data[q0 * d * d + a * d + b];
        hartree_kernel[a * d + b] = weight_mean * v;
      }
    }
  }
  if (in.local_interaction.data != nullptr) {
    const std::size_t d = shape.d;
    const cplx* u = in.local_interaction.data;
    local_kernel.assign(d * d * d * d, cplx(0.0));
    for (std::size_t a = 0; a < d; ++a) {
      for (std::size_t b = 0; b < d; ++b) {
        for (std::size_t c = 0; c < d; ++c) {
          for (std::size_t e = 0; e < d; ++e) {
            // direct minus exchange: U_abce − U_abec
            const cplx w = u[((a * d + b) * d + c) * d + e] - u[((a * d + b) * d + e) * d + c];
            // For d = 2 and (a, b, c, e) = (1, 0, 1, 0), U is read at 10 and 9 and the difference
            // is stored at (2 + 1)·4 + 0 = 12. Entries with c = e cancel to zero.
            local_kernel[(a * d + c) * d * d + b * d + e] = weight_mean * w;
          }
        }
      }
    }
  }
  if (in.reference_density.data != nullptr) {
    reference.assign(in.reference_density.data, in.reference_density.data + total);
    reference_sigma.resize(total);
    fock_base.resize(total);
    const ExchangeOperator::LocalTerm local = [this](const std::vector<cplx>& M, std::vector<cplx>& S) {
      local_self_energy(*this, M, S);
    };
    // Passes hamiltonian explicitly instead of calling build_fock: fock_base already has its size
    // here, so base() would return that unfinished field.
    exchange.fock(hamiltonian, reference, fock_base, &reference_sigma, local_kernel.empty() ? nullptr : &local);
    if (hartree) add_hartree(*this, reference, fock_base, &reference_sigma);
    // fock_base = H + Σ_ref so far; the base is H − Σ_ref.
    parallel_for(total, per_entry(), [&](std::size_t i) { fock_base[i] = hamiltonian[i] - reference_sigma[i]; });
  }
  variational = kernel_is_variational(in.v_coulomb, shape);
  symmetry = DensitySymmetry(in.symmetry, shape);
  if (!in.sectors.empty()) sectors = Sectors(in.sectors, shape.d);
  // A real V(q = 0) matters because a Hermitian P has real diagonal sums, and the shift put on the
  // diagonal of F must then be real too.
  hermitian = exchange.hermitian_kernel() && field_is_hermitian(hamiltonian.data(), nk, shape.d) &&
              (!has_reference() || field_is_hermitian(reference.data(), nk, shape.d)) &&
              (!hartree || values_are_real(hartree_kernel.data(), hartree_kernel.size()));
}

// Runs before the members are destroyed, so pool is still valid here.
ScfWorkspace::~ScfWorkspace() { pool->keep(std::move(hamiltonian)); }

// The diagonal sums are complete before fock is touched. Their imaginary parts are kept, so the
// term stays linear for a P that is not Hermitian. With d = 2, sums 3 and 1 and every kernel entry
// 0.5, both shifts are 2.
void add_hartree(const ScfWorkspace& ws, const KMatrixField& P, KMatrixField& fock, KMatrixField* sigma) {
  const std::size_t d = ws.shape.d;
  const std::size_t nk = ws.shape.kpoints();
  // n_b = Σ_j P_bb(k_j), real and imaginary parts, in fixed order.
  std::vector<double> n(2 * d);
  parallel_sums(nk, Cost{static_cast<double>(d)}, 2 * d, n.data(), [&](std::size_t begin, std::size_t end, double* partial) {
    for (std::size_t k = begin; k < end; ++k) {
      for (std::size_t b = 0; b < d; ++b) {
        const cplx p = P[(k * d + b) * d + b];
        partial[2 * b] += p.real();
        partial[2 * b + 1] += p.imag();
      }
    }
  });
  std::vector<cplx> shift(d, cplx(0.0));
  for (std::size_t a = 0; a < d; ++a) {
    for (std::size_t b = 0; b < d; ++b) shift[a] += ws.hartree_kernel[a * d + b] * cplx(n[2 * b], n[2 * b + 1]);
  }
  // Each k writes to its own d×d block, so the threads need no locking.
  parallel_for(nk, Cost{static_cast<double>(d)}, [&](std::size_t k) {
    for (std::size_t a = 0; a < d; ++a) {
      const std::size_t i = (k * d + a) * d + a;
      fock[i] += shift[a];
      if (sigma != nullptr) (*sigma)[i] += shift[a];
    }
  });
}

// Overwrites S, whereas add_hartree adds to its fields.
void local_self_energy(const ScfWorkspace& ws, const std::vector<cplx>& M, std::vector<cplx>& S) {
  const std::size_t d = ws.shape.d;
  const std::size_t block = d * d;
  // W is laid out (ac, be) against M_eb: transpose M once.
  std::vector<cplx> mt(block);
  for (std::size_t b = 0; b < d; ++b) {
    // Puts M_eb at the same offset as its partner in the kernel row, making the sum below a plain
    // dot product: for d = 2, b = 0, e = 1, mt[1] takes M[2].
    for (std::size_t e = 0; e < d; ++e) mt[b * d + e] = M[e * d + b];
  }
  S.assign(block, cplx(0.0));
  for (std::size_t ac = 0; ac < block; ++ac) {
    const cplx* w = ws.local_kernel.data() + ac * block;
    cplx s = 0.0;
    for (std::size_t be = 0; be < block; ++be) s += w[be] * mt[be];
    S[ac] = s;
  }
}

}  // namespace velmora

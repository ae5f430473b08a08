// The group average that keeps a density in its symmetry class, and the
// refusal of operations that are no symmetry of H.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/eigen_maps.hpp"
#include "scf/density_symmetry.hpp"
#include "test_support.hpp"

namespace velmora::test {
namespace {

// Two spinful orbitals (index 2a + s): {1, R} with R = diag(1, −1, 1, −1),
// a rotation by π about z up to a phase, whose average is the collinear class.
KMatrixField collinear_operations(const GridShape& g) {
  KMatrixField ops(2 * g.total(), cplx(0.0));
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    for (std::size_t a = 0; a < g.d; ++a) {
      ops[(0 * g.kpoints() + k) * g.block() + a * g.d + a] = 1.0;
      ops[(1 * g.kpoints() + k) * g.block() + a * g.d + a] = a % 2 == 0 ? 1.0 : -1.0;
    }
  }
  return ops;
}

ArrayRef<cplx> view_of(const KMatrixField& ops, std::size_t count, const GridShape& g) {
  return ArrayRef<cplx>{ops.data(), {count, g.nk1, g.nk2, g.d, g.d}};
}

TEST(DensitySymmetry, CollinearAverageZeroesSpinFlipEntriesOnly) {
  const GridShape g{3, 2, 4};
  const KMatrixField ops = collinear_operations(g);
  const DensitySymmetry symmetry(view_of(ops, 2, g), g);
  const KMatrixField start = random_hermitian_field(g, 7);
  KMatrixField p = start;
  symmetry.average(p, g);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    for (std::size_t a = 0; a < g.d; ++a) {
      for (std::size_t b = 0; b < g.d; ++b) {
        const std::size_t i = (k * g.d + a) * g.d + b;
        // Same spin: (1 + 1)/2 exactly; opposite spins: (1 − 1)/2 = 0 exactly.
        EXPECT_EQ(p[i], (a + b) % 2 == 0 ? start[i] : cplx(0.0)) << "k " << k << " (" << a << ", " << b << ")";
      }
    }
  }
  KMatrixField again = p;
  symmetry.average(again, g);
  EXPECT_EQ(again, p);  // a projection
}

// A two-site translation with a k-dependent phase: U(k) swaps the orbitals,
// U(k)_10 = 1, U(k)_01 = e^{iθ_k}; U² = e^{iθ_k}·1 acts as the identity on
// densities, so {1, U} is a group there. Against the formula written out.
TEST(DensitySymmetry, PhasedSwapAveragesAgainstTheDirectFormula) {
  const GridShape g{4, 3, 2};
  KMatrixField ops(2 * g.total(), cplx(0.0));
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const cplx phase = std::polar(1.0, 2.0 * kPi * static_cast<double>(k) / static_cast<double>(g.kpoints()));
    cplx* one = ops.data() + k * g.block();
    cplx* swap = ops.data() + (g.kpoints() + k) * g.block();
    one[0] = one[3] = 1.0;
    swap[1] = phase;
    swap[2] = 1.0;
  }
  const DensitySymmetry symmetry(view_of(ops, 2, g), g);
  const KMatrixField start = random_hermitian_field(g, 11);
  KMatrixField p = start;
  symmetry.average(p, g);
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const cplx phase = ops[(g.kpoints() + k) * g.block() + 1];
    const cplx* s = start.data() + k * g.block();
    const cplx* q = p.data() + k * g.block();
    // U P U† = [[P11, e^{iθ} P10], [e^{-iθ} P01, P00]].
    EXPECT_NEAR(std::abs(q[0] - 0.5 * (s[0] + s[3])), 0.0, kTight);
    EXPECT_NEAR(std::abs(q[3] - 0.5 * (s[0] + s[3])), 0.0, kTight);
    EXPECT_NEAR(std::abs(q[1] - 0.5 * (s[1] + phase * s[2])), 0.0, kTight);
    EXPECT_NEAR(std::abs(q[2] - std::conj(q[1])), 0.0, kTight);
  }
}

TEST(DensitySymmetry, RefusesOperationsThatAreNoSymmetryOfH) {
  const GridShape g{2, 2, 4};
  KMatrixField h(g.total(), cplx(0.0));
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    for (std::size_t a = 0; a + 2 < g.d; ++a) h[(k * g.d + a) * g.d + a + 2] = h[(k * g.d + a + 2) * g.d + a] = -1.0;
  }
  const ArrayRef<cplx> hamiltonian{h.data(), {g.nk1, g.nk2, g.d, g.d}};
  KMatrixField ops = collinear_operations(g);
  EXPECT_NO_THROW(check_symmetry(view_of(ops, 2, g), hamiltonian, g));

  // A transverse field couples the spins: the collinear class is no symmetry.
  KMatrixField flipped = h;
  flipped[(1 * g.d + 0) * g.d + 1] = flipped[(1 * g.d + 1) * g.d + 0] = 0.5;
  try {
    check_symmetry(view_of(ops, 2, g), ArrayRef<cplx>{flipped.data(), {g.nk1, g.nk2, g.d, g.d}}, g);
    FAIL() << "a field along x passed as invariant under the rotation about z";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "symmetry[1] at k = (0, 1) does not leave the hamiltonian invariant: max |U H U^H - H| = 1, more "
              "than 1e-10 x max|H| = 1e-10");
  }

  ops[(1 * g.kpoints() + 3) * g.block() + 5] = 1.5;  // op 1, k = (1, 1), entry (1, 1)
  try {
    check_symmetry(view_of(ops, 2, g), hamiltonian, g);
    FAIL() << "a non-unitary operation passed";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "symmetry[1] at k = (1, 1) is not unitary: max |U U^H - 1| = 1.25, more than 1e-10");
  }
}

// deviation measures how far a field is from the class, operation by
// operation: zero on an average, the amount put in by hand otherwise.
TEST(DensitySymmetry, DeviationIsZeroInTheClassAndTheBreakOutsideIt) {
  const GridShape g{3, 2, 4};
  const KMatrixField ops = collinear_operations(g);
  const DensitySymmetry symmetry(view_of(ops, 2, g), g);
  KMatrixField p = random_hermitian_field(g, 5);
  symmetry.average(p, g);
  EXPECT_EQ(symmetry.deviation(p, g), (std::vector<double>{0.0, 0.0}));
  // A spin-flip entry 0.3 at one k: R P R† flips its sign, a change of 0.6.
  p[(4 * g.d + 0) * g.d + 1] = 0.3;
  p[(4 * g.d + 1) * g.d + 0] = 0.3;
  const std::vector<double> moved = symmetry.deviation(p, g);
  EXPECT_EQ(moved[0], 0.0);
  EXPECT_NEAR(moved[1], 0.6, kTight);
}

// Permutations with phases take a gather instead of two products: both
// paths against U A U† written out, for a phased swap (one entry per row)
// and a rotation mixing the two orbitals (dense).
TEST(DensitySymmetry, DeviationOfPhasedAndDenseOperationsAgainstTheProducts) {
  const GridShape g{3, 3, 2};
  for (const bool dense : {false, true}) {
    KMatrixField ops(2 * g.total(), cplx(0.0));
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      const double theta = 0.3 + 0.1 * static_cast<double>(k);
      cplx* one = ops.data() + k * g.block();
      cplx* u = ops.data() + (g.kpoints() + k) * g.block();
      one[0] = one[3] = 1.0;
      if (dense) {  // exp(−iθσ_x)
        u[0] = u[3] = std::cos(theta);
        u[1] = u[2] = cplx(0.0, -std::sin(theta));
      } else {
        u[1] = std::polar(1.0, theta);
        u[2] = 1.0;
      }
    }
    const DensitySymmetry symmetry(view_of(ops, 2, g), g);
    const KMatrixField a = random_hermitian_field(g, 13);
    double expected = 0.0;
    for (std::size_t k = 0; k < g.kpoints(); ++k) {
      const Eigen::Map<const RowMajorMatrix> u(ops.data() + (g.kpoints() + k) * g.block(), 2, 2);
      const Eigen::Map<const RowMajorMatrix> x(a.data() + k * g.block(), 2, 2);
      expected = std::max(expected, (u * x * u.adjoint() - x).cwiseAbs().maxCoeff());
    }
    const std::vector<double> moved = symmetry.deviation(a, g);
    EXPECT_EQ(moved[0], 0.0);
    EXPECT_NEAR(moved[1], expected, kTight) << (dense ? "dense" : "phased swap");
  }
}

}  // namespace
}  // namespace velmora::test

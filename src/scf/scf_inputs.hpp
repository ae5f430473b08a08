#pragma once
// Read-only views of the caller's arrays and the shape checks that run before
// anything is allocated.
//
// Arrays arrive C-contiguous with their target dtype; `data` is read as a flat
// array in the (nk1, nk2, ...) layout of KMatrixField. The views never own and
// are never written through.

#include <cstddef>
#include <vector>

#include "common/array_ref.hpp"
#include "common/k_matrix_field.hpp"

namespace velmora {

struct ScfInputs {
  ArrayRef<double> weights;
  ArrayRef<cplx> hamiltonian;
  ArrayRef<cplx> v_coulomb;
  ArrayRef<cplx> p0;
  double electron_density0 = 0.0;
  double T = 0.0;
  // Self-energy options (solve only; the tuple function is exchange-only):
  // the direct (Hartree) term, and a reference density P_ref that the whole
  // self-energy acts on the difference from (data null when absent).
  bool hartree = false;
  ArrayRef<cplx> reference_density;
  // A local two-body interaction (solve only), U_abcd of
  // H_int = ½ Σ_R Σ_abcd U_abcd c†_{Ra} c†_{Rb} c_{Rd} c_{Rc}, shape
  // (d, d, d, d), entry (a, b, c, d) at ((a·d + b)·d + c)·d + d'; data null
  // when absent.
  ArrayRef<cplx> local_interaction;
  // Operations U_g(k) that the density is averaged over (solve only; see
  // density_symmetry.hpp), shape (count, nk1, nk2, d, d); data null when
  // absent.
  ArrayRef<cplx> symmetry;
  // Orbital sectors that F and P never couple (solve only; see
  // bands/sectors.hpp): one label per orbital, empty for none; and, when
  // not empty, the count each sector holds (one chemical potential each),
  // summing to electron_density0.
  std::vector<long long> sectors;
  std::vector<double> sector_counts;
};

// How shape errors are worded.
//   Messages::Fixed — the tuple function's fixed texts, which name no sizes:
//     "H must be (nk1,nk2,d,d)", "H last two dims must be equal (d,d)",
//     "weights must be (nk1,nk2)", "p0 must be (nk1,nk2,d,d)",
//     "V must be (nk1,nk2,dv1,dv2)", "V last dims must be (1,1) or (d,d)".
//   Messages::Described — solve's: the argument's name, the shape expected
//     with the sizes read from H, and the shape received, e.g.
//     "p0 must be (nk1, nk2, d, d) = (4, 4, 2, 2); got (6, 6, 4, 4)".
enum class Messages { Fixed, Described };

// Every shape check, before any value is read, in the order callers rely on
// (the first failure wins): H rank, H square, weights, p0 (unless absent,
// no data and no shape: a prepared problem has no start), V grid, V trailing
// dims (1, 1) or (d, d), then the reference density, the local
// interaction (d, d, d, d) and the symmetry operations (count ≥ 1, nk1, nk2,
// d, d) when there are. Throws std::invalid_argument.
// Returns the sizes.
GridShape validate_shapes(const ScfInputs& in, Messages messages);
inline GridShape validate_inputs(const ScfInputs& in) { return validate_shapes(in, Messages::Fixed); }
// A start's shape, (nk1, nk2, d, d), as validate_shapes checks p0.
void check_start_shape(const std::vector<std::size_t>& shape, const GridShape& g, Messages messages);
// A density field given to a prepared problem: its shape (described
// messages) and finite entries, named `name`.
void check_density(const char* name, const ArrayRef<cplx>& density, const GridShape& g);

// Values that a calculation with fixed electron count cannot make sense of,
// refused with std::invalid_argument naming the argument, the offending entry
// and by how much: an empty grid or no orbitals; weights that are negative or
// not finite; non-finite entries of H, V or p0; an H(k) or V(q) that is not
// Hermitian beyond rounding (max |A − Aᴴ| above kHermitianTolerance·max |A|;
// a scalar kernel must be real); a local interaction with non-finite entries
// or without the symmetries of a two-body interaction beyond that tolerance
// (U_abcd = U_badc, U_abcd = conj U_cdab); symmetry operations that are not
// unitary or change H (check_symmetry); sector labels that are not 0…m−1
// (each used), an H that couples sectors beyond rounding, sector counts
// (check_sector_counts); a target count that is not finite or lies
// outside [0, d·Σw]; a T that is not a number or beyond kMaxTemperature in
// magnitude. Call after validate_inputs.
inline constexpr double kHermitianTolerance = 1e-10;
// Largest |T| accepted: 10·|T| widened 3^60-fold by the μ search stays finite.
inline constexpr double kMaxTemperature = 1e250;
void check_solve_inputs(const ScfInputs& in, const GridShape& g);
// The sizes that bound the self-energy, the Fock matrices and the energy:
// |Σ| ≤ 2(d + 1)·Σw·max|V|·max|P| (exchange, direct term, and the same again
// for a reference) plus the local term's 4·d²·Σw·max|U|·max|P|,
// |F| ≤ max|H| + |Σ|, |E| ≤ Σw·d²·max|P|·|F|, with max|P| at least 1 (an
// occupied density) and covering p0 and the reference when given. Beyond
// 1e300 the loop would produce infinities (a "converged" energy of −inf, an
// eigensolver failure), so check_scale refuses such problems up front.
struct ProblemScale {
  double weight_sum = 0.0;
  double hamiltonian = 0.0;
  double kernel = 0.0;
  double local = 0.0;
  double density = 1.0;
};
ProblemScale problem_scale(const ScfInputs& in, const GridShape& g, double weight_sum);
void check_scale(const ProblemScale& scale, const GridShape& g);
double max_abs(const cplx* data, std::size_t count);

// The temperature and target-count parts of check_solve_inputs, for a run
// of a prepared problem at another T or count.
void check_temperature(double T);
void check_count(double n0, const GridShape& g, double weight_sum);
// One count per sector, each finite and within [0, size·Σw], summing to n0
// (to the rounding of d·Σw); nothing to check when `counts` is empty.
class Sectors;
void check_sector_counts(const std::vector<double>& counts, const Sectors& sectors, const GridShape& g,
                         double weight_sum, double n0);

// Whether the self-energy is the gradient of the energy functional: the
// kernel must treat a pair of orbitals the same from either end,
// V_ab(q) = V_ba(−q) (−q about q = 0 at index ⌈n/2⌉ mod n), as every
// density–density interaction V_ab(R) = V_ba(−R) does. Without it the map
// has no free energy that it lowers. Same tolerance as the Hermiticity check.
bool kernel_is_variational(const ArrayRef<cplx>& v, const GridShape& g);

}  // namespace velmora

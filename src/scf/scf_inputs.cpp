/*
 * Turns unusable input into std::invalid_argument before the loop works on it. validate_shapes
 * compares the array shapes with the sizes it reads from the Hamiltonian and returns those as a
 * GridShape; check_solve_inputs must come second, because it indexes the flat data by them. There
 * the weights go first, since their sum sets the limits on counts and scale, and finiteness is
 * tested before magnitudes are compared, since a NaN passes a greater-than test unnoticed. The
 * density, temperature and count checks can also be called alone, while kernel_is_variational
 * answers a question and rejects nothing.
 */
#include "scf/scf_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/hermitian.hpp"
#include "common/require.hpp"
#include "bands/sectors.hpp"
#include "scf/density_symmetry.hpp"

namespace velmora {

namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the pattern as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // vsnprintf cuts a longer message to 511 characters and still terminates it, so a long text
  // loses its tail but cannot overrun the buffer.
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// "(i1, i2, a, b)" of a flat KMatrixField-like index with trailing dims (n, n).
std::string where(std::size_t flat, const GridShape& g, std::size_t n) {
  // Peels the indices off from the fastest-running one. With n = 2 and nk2 = 4, flat = 27 gives b
  // = 1, a = 13 % 2 = 1 and k = 27 / 4 = 6, which prints as [1, 2, 1, 1].
  const std::size_t b = flat % n;
  const std::size_t a = (flat / n) % n;
  const std::size_t k = flat / (n * n);
  return format("[%zu, %zu, %zu, %zu]", k / g.nk2, k % g.nk2, a, b);
}

// The block size n is passed apart from g because the kernel may have 1×1 blocks while g.d is
// larger; using g.d there would report the wrong position. The first bad entry in memory order is
// the one named.
void check_finite(const char* name, const cplx* data, std::size_t count, const GridShape& g, std::size_t n) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!finite(data[i])) {
      throw std::invalid_argument(format("%s must be finite: %s%s = %g%+gj", name, name, where(i, g, n).c_str(),
                                         data[i].real(), data[i].imag()));
    }
  }
}

void check_hermitian(const char* name, const cplx* data, const GridShape& g, std::size_t n) {
  const HermitianExcess e = hermitian_excess(data, g.kpoints(), n);
  if (e.within(kHermitianTolerance)) return;
  // First entry of the offending block; adding col·n + row or row·n + col gives the two mirrored
  // entries that where() turns back into grid and orbital indices.
  const std::size_t at = e.block * n * n;
  throw std::invalid_argument(format(
      "%s is not Hermitian: |%s%s - conj(%s%s)| = %.3g, more than %g x max|%s| = %.3g", name, name,
      where(at + e.col * n + e.row, g, n).c_str(), name, where(at + e.row * n + e.col, g, n).c_str(), e.asymmetry,
      kHermitianTolerance, name, kHermitianTolerance * e.largest));
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  // Written like a Python tuple: a single size prints as (3,), two as (3, 4) and none as ().
  return text + (shape.size() == 1 ? ",)" : ")");
}

// One shape rule: `fixed` is the tuple function's text, `pattern` and
// `sizes` the described form's expectation.
void require_shape(bool ok, Messages messages, const char* fixed, const std::string& name, const char* pattern,
                   const std::string& sizes, const std::vector<std::size_t>& got) {
  if (ok) return;
  // The fixed text is thrown as it stands, so name, pattern and sizes matter only in the described
  // form. There an empty `sizes` drops the "= ..." part, as for the Hamiltonian, which has no
  // other array to take its sizes from.
  if (messages == Messages::Fixed) throw std::invalid_argument(fixed);
  throw std::invalid_argument(name + " must be " + pattern + (sizes.empty() ? "" : " = " + sizes) + "; got " +
                              shape_text(got));
}

// The two symmetries every two-body interaction has: exchanging the two
// particles (U_abcd = U_badc) and Hermiticity (U_abcd = conj U_cdab).
void check_local_interaction(const cplx* u, std::size_t d) {
  const std::size_t n = d * d * d * d;
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite(u[i])) {
      throw std::invalid_argument(format("local_interaction must be finite: local_interaction[%zu, %zu, %zu, %zu] = %g%+gj",
                                         i / (d * d * d), i / (d * d) % d, i / d % d, i % d, u[i].real(),
                                         u[i].imag()));
    }
  }
  // Both symmetry tests below are relative to the largest entry of the whole tensor, so rounding
  // noise in a tiny element is not held against that element's own size. An all-zero tensor gives
  // a limit of 0 and passes, because its differences are exactly 0.
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(u[i]));
  const double limit = kHermitianTolerance * largest;
  // Row-major position, with the last index running fastest and named e because d is the size. For
  // d = 2, (1, 0, 1, 1) lies at ((1·2 + 0)·2 + 1)·2 + 1 = 11.
  const auto at = [d](std::size_t a, std::size_t b, std::size_t c, std::size_t e) {
    return ((a * d + b) * d + c) * d + e;
  };
  for (std::size_t a = 0; a < d; ++a) {
    for (std::size_t b = 0; b < d; ++b) {
      for (std::size_t c = 0; c < d; ++c) {
        for (std::size_t e = 0; e < d; ++e) {
          const cplx x = u[at(a, b, c, e)];
          const double swap = std::abs(x - u[at(b, a, e, c)]);
          if (swap > limit) {
            throw std::invalid_argument(format(
                "local_interaction is not symmetric under exchange of the particles: |U[%zu, %zu, %zu, %zu] - "
                "U[%zu, %zu, %zu, %zu]| = %.3g, more than %g x max|U| = %.3g",
                a, b, c, e, b, a, e, c, swap, kHermitianTolerance, limit));
          }
          const double herm = std::abs(x - std::conj(u[at(c, e, a, b)]));
          if (herm > limit) {
            throw std::invalid_argument(format(
                "local_interaction is not Hermitian: |U[%zu, %zu, %zu, %zu] - conj(U[%zu, %zu, %zu, %zu])| = %.3g, "
                "more than %g x max|U| = %.3g",
                a, b, c, e, c, e, a, b, herm, kHermitianTolerance, limit));
          }
        }
      }
    }
  }
}

}  // namespace

double max_abs(const cplx* data, std::size_t count) {
  return max_modulus(data, count);
}

// Reads the data behind the shapes, so they must have been validated. Density starts at 1 and is
// only ever raised, by p0 or the reference, so a small start cannot shrink the bound below that of
// an occupied density. An absent local interaction contributes 0.
ProblemScale problem_scale(const ScfInputs& in, const GridShape& g, double weight_sum) {
  ProblemScale s;
  s.weight_sum = weight_sum;
  const std::size_t dv = in.v_coulomb.shape[2];
  s.hamiltonian = max_abs(in.hamiltonian.data, g.total());
  s.kernel = max_abs(in.v_coulomb.data, g.kpoints() * dv * dv);
  s.density = 1.0;
  if (in.p0.data != nullptr) s.density = std::max(s.density, max_abs(in.p0.data, g.total()));
  if (in.reference_density.data != nullptr) {
    s.density = std::max(s.density, max_abs(in.reference_density.data, g.total()));
  }
  s.local = in.local_interaction.data == nullptr ? 0.0 : max_abs(in.local_interaction.data, g.d * g.d * g.d * g.d);
  return s;
}

void check_scale(const ProblemScale& s, const GridShape& g) {
  // With d = 2 and a weight sum, kernel, density and Hamiltonian scale of 1 and no local term,
  // sigma is 2·3 = 6, fock is 7 and the energy bound is 2·2·7 = 28.
  const double d = static_cast<double>(g.d);
  // The local term: |Σ_ac| ≤ 2·d²·w̄·Σ_k|P| ≤ 2·d²·Σw·max|U|·max|P|, twice with a reference.
  const double sigma = 2.0 * (d + 1.0) * s.weight_sum * s.kernel * s.density + 4.0 * d * d * s.weight_sum * s.local * s.density;
  const double fock = s.hamiltonian + sigma;
  const double energy = s.weight_sum * d * d * s.density * fock;
  // Negated so that NaN is refused as well: an intermediate product that overflows to infinity and
  // then meets a zero factor gives NaN, which would slip past a test for energy > 1e300.
  if (!(energy <= 1e300)) {
    throw std::invalid_argument(format(
        "the problem's scale overflows a double: sum(weights) = %.3g, max|hamiltonian| = %.3g, "
        "max|v_coulomb| = %.3g and max|density| = %.3g bound the energy only by %.3g (at most 1e300)",
        s.weight_sum, s.hamiltonian, s.kernel, s.density, energy));
  }
}


void check_start_shape(const std::vector<std::size_t>& p, const GridShape& g, Messages messages) {
  require_shape(p.size() == 4 && p[0] == g.nk1 && p[1] == g.nk2 && p[2] == g.d && p[3] == g.d, messages,
                "p0 must be (nk1,nk2,d,d)", "p0", "(nk1, nk2, d, d)", shape_text({g.nk1, g.nk2, g.d, g.d}), p);
}

void check_density(const char* name, const ArrayRef<cplx>& density, const GridShape& g) {
  const auto& p = density.shape;
  // The shape must hold before check_finite reads g.total() entries. Messages are always the
  // described kind here, so the fixed text is left empty.
  require_shape(p.size() == 4 && p[0] == g.nk1 && p[1] == g.nk2 && p[2] == g.d && p[3] == g.d, Messages::Described,
                "", name, "(nk1, nk2, d, d)", shape_text({g.nk1, g.nk2, g.d, g.d}), p);
  check_finite(name, density.data, g.total(), g, g.d);
}

GridShape validate_shapes(const ScfInputs& in, Messages messages) {
  const auto& h = in.hamiltonian.shape;
  // The rank is tested before h[2] and h[3] are read. The conditions below do the same through &&,
  // which stops before indexing a shape that is too short.
  require_shape(h.size() == 4, messages, "H must be (nk1,nk2,d,d)", "hamiltonian", "(nk1, nk2, d, d)", "", h);
  require_shape(h[3] == h[2], messages, "H last two dims must be equal (d,d)", "hamiltonian", "(nk1, nk2, d, d)",
                "", h);
  const GridShape g{h[0], h[1], h[2]};
  const std::string grid = shape_text({g.nk1, g.nk2});
  const std::string field = shape_text({g.nk1, g.nk2, g.d, g.d});
  const auto& w = in.weights.shape;
  require_shape(w.size() == 2 && w[0] == g.nk1 && w[1] == g.nk2, messages, "weights must be (nk1,nk2)", "weights",
                "(nk1, nk2)", grid, w);
  // A start counts as absent only when it has neither data nor a shape; a null pointer that comes
  // with a shape is still checked.
  if (in.p0.data != nullptr || !in.p0.shape.empty()) check_start_shape(in.p0.shape, g, messages);
  const auto& v = in.v_coulomb.shape;
  const std::string kernel = shape_text({g.nk1, g.nk2, 1, 1}) + " or " + field;
  require_shape(v.size() == 4 && v[0] == g.nk1 && v[1] == g.nk2, messages, "V must be (nk1,nk2,dv1,dv2)",
                "v_coulomb", "(nk1, nk2, 1, 1) or (nk1, nk2, d, d)", kernel, v);
  // The two trailing sizes must match one alternative together, so (1, d) is refused when d > 1.
  // Later code relies on this when it takes shape[2] alone as the block size.
  require_shape((v[2] == 1 && v[3] == 1) || (v[2] == g.d && v[3] == g.d), messages,
                "V last dims must be (1,1) or (d,d)", "v_coulomb", "(nk1, nk2, 1, 1) or (nk1, nk2, d, d)", kernel,
                v);
  if (in.reference_density.data != nullptr) {
    const auto& r = in.reference_density.shape;
    require_shape(r.size() == 4 && r[0] == g.nk1 && r[1] == g.nk2 && r[2] == g.d && r[3] == g.d, messages,
                  "reference_density must be (nk1,nk2,d,d)", "reference_density", "(nk1, nk2, d, d)", field, r);
  }
  if (in.local_interaction.data != nullptr) {
    const auto& u = in.local_interaction.shape;
    require_shape(u.size() == 4 && u[0] == g.d && u[1] == g.d && u[2] == g.d && u[3] == g.d, messages,
                  "local_interaction must be (d,d,d,d)", "local_interaction", "(d, d, d, d)",
                  shape_text({g.d, g.d, g.d, g.d}), u);
  }
  if (in.symmetry.data != nullptr) {
    const auto& s = in.symmetry.shape;
    // The number of operations is free but at least one. The expected text is the field's shape
    // with "count, " inserted after the bracket, so (4, 4, 2, 2) becomes (count, 4, 4, 2, 2).
    require_shape(s.size() == 5 && s[0] >= 1 && s[1] == g.nk1 && s[2] == g.nk2 && s[3] == g.d && s[4] == g.d,
                  messages, "symmetry must be (count,nk1,nk2,d,d)", "symmetry", "(count, nk1, nk2, d, d)",
                  shape_text({g.nk1, g.nk2, g.d, g.d}).insert(1, "count, "), s);
  }
  return g;
}

void check_solve_inputs(const ScfInputs& in, const GridShape& g) {
  if (g.kpoints() == 0) {
    throw std::invalid_argument(format("the k-grid is empty: nk1 = %zu, nk2 = %zu", g.nk1, g.nk2));
  }
  require(g.d > 0, "hamiltonian has no orbitals: d = 0");
  double weight_sum = 0.0;
  for (std::size_t k = 0; k < g.kpoints(); ++k) {
    const double w = in.weights.data[k];
    if (!std::isfinite(w) || w < 0.0) {
      throw std::invalid_argument(format("weights must be finite and non-negative: weights[%zu, %zu] = %g",
                                         k / g.nk2, k % g.nk2, w));
    }
    weight_sum += w;
  }
  require(weight_sum > 0.0, "weights must not all be zero");
  // Weights that are each finite can still add up to infinity, which would make every limit
  // derived from the sum meaningless.
  if (!std::isfinite(weight_sum)) throw std::invalid_argument("the weights' sum overflows a double");
  check_finite("hamiltonian", in.hamiltonian.data, g.total(), g, g.d);
  const std::size_t dv = in.v_coulomb.shape[2];
  check_finite("v_coulomb", in.v_coulomb.data, g.kpoints() * dv * dv, g, dv);
  if (in.p0.data != nullptr) check_finite("p0", in.p0.data, g.total(), g, g.d);
  if (in.reference_density.data != nullptr) {
    check_finite("reference_density", in.reference_density.data, g.total(), g, g.d);
  }
  // Runs after the finiteness checks, so the largest modulus that scales the tolerance is not
  // spoiled by an infinite or NaN entry.
  check_hermitian("hamiltonian", in.hamiltonian.data, g, g.d);
  check_hermitian("v_coulomb", in.v_coulomb.data, g, dv);
  if (in.local_interaction.data != nullptr) check_local_interaction(in.local_interaction.data, g.d);
  check_symmetry(in.symmetry, in.hamiltonian, g);
  if (!in.sectors.empty()) {
    const Sectors sectors(in.sectors, g.d);
    const double coupling = between_sectors(in.hamiltonian.data, g, sectors);
    const double largest = max_abs(in.hamiltonian.data, g.total());
    // Relative to the largest entry of H, so coupling at rounding level is accepted; an H of zeros
    // passes because the comparison is strict.
    if (coupling > kHermitianTolerance * largest) {
      throw std::invalid_argument(format(
          "hamiltonian couples sectors: max |H_ab| over a, b in different sectors = %.3g, more than %g x max|H| = %.3g",
          coupling, kHermitianTolerance, kHermitianTolerance * largest));
    }
    check_sector_counts(in.sector_counts, sectors, g, weight_sum, in.electron_density0);
  } else if (!in.sector_counts.empty()) {
    throw std::invalid_argument("sector_counts need sectors");
  }
  // Needs finite, validated arrays and the weight sum, hence its place near the end.
  check_scale(problem_scale(in, g, weight_sum), g);
  check_temperature(in.T);
  check_count(in.electron_density0, g, weight_sum);
}

void check_temperature(double T) {
  // NaN is caught by its own test because it would pass the magnitude limit below. That limit is
  // on |T|, so a negative temperature is accepted.
  if (std::isnan(T)) throw std::invalid_argument("T must be a number, not nan");
  if (std::isinf(T)) throw std::invalid_argument(format("T must be finite, not %g", T));
  // The μ search brackets the levels with a margin of 10·|T| and may widen
  // it 3^60-fold; beyond this the bracket overflows and μ is lost.
  if (std::fabs(T) > kMaxTemperature) {
    throw std::invalid_argument(format("|T| must be at most %g, not %g", kMaxTemperature, T));
  }
}

void check_count(double n0, const GridShape& g, double weight_sum) {
  const double full = static_cast<double>(g.d) * weight_sum;
  // Rounding of the weight sum: a count equal to d·Σw, summed in another
  // order, must still pass.
  const double slack = 1e-12 * full;
  // For d = 2 and a weight sum of 1 the range is [0, 2] with a slack of 2e-12: a count of -1e-12
  // passes, -1e-11 does not.
  if (!std::isfinite(n0) || n0 < -slack || n0 > full + slack) {
    throw std::invalid_argument(format(
        "electron_density0 = %.17g is outside [0, d*sum(weights)] = [0, %.17g]: no chemical potential places it",
        n0, full));
  }
}

void check_sector_counts(const std::vector<double>& counts, const Sectors& sectors, const GridShape& g,
                         double weight_sum, double n0) {
  // No counts means a single chemical potential for all sectors, which is a valid request even
  // when sectors are given.
  if (counts.empty()) return;
  if (counts.size() != sectors.count()) {
    throw std::invalid_argument(format("sector_counts must hold one count per sector: %zu sectors, got %zu",
                                       sectors.count(), counts.size()));
  }
  double sum = 0.0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    const double full = static_cast<double>(sectors.size(s)) * weight_sum;
    const double slack = 1e-12 * full;
    if (!std::isfinite(counts[s]) || counts[s] < -slack || counts[s] > full + slack) {
      throw std::invalid_argument(format("sector_counts[%zu] = %.17g is outside [0, %zu*sum(weights)] = [0, %.17g]",
                                         s, counts[s], sectors.size(s), full));
    }
    sum += counts[s];
  }
  // The tolerance scales with the full capacity d·Σw rather than with n0, so it does not vanish
  // for a nearly empty system. Four orbitals with a weight sum of 1 allow a mismatch of 4e-12.
  if (std::fabs(sum - n0) > 1e-12 * static_cast<double>(g.d) * weight_sum) {
    throw std::invalid_argument(
        format("sector_counts must sum to electron_density0 = %.17g; they sum to %.17g", n0, sum));
  }
}

bool kernel_is_variational(const ArrayRef<cplx>& v, const GridShape& g) {
  const std::size_t n1 = g.nk1;
  const std::size_t n2 = g.nk2;
  const std::size_t dv = v.shape[2];
  const std::size_t block = dv * dv;
  const std::size_t count = g.kpoints() * block;
  if (count == 0) return true;
  const double largest = max_modulus(v.data, count);
  // Twice the index of q = 0, so that m1 - i1 taken modulo n1 is the index of -q. For n1 = 4 with
  // q = 0 at index 2, i1 = 1 maps to (4 + 4 - 1) % 4 = 3, while 0 and 2 map to themselves. Adding
  // n1 before subtracting keeps the unsigned difference from wrapping.
  const std::size_t m1 = 2 * q_zero_index(n1);
  const std::size_t m2 = 2 * q_zero_index(n2);
  for (std::size_t i1 = 0; i1 < n1; ++i1) {
    const std::size_t j1 = (m1 + n1 - i1) % n1;
    for (std::size_t i2 = 0; i2 < n2; ++i2) {
      const std::size_t j2 = (m2 + n2 - i2) % n2;
      const cplx* a = v.data + (i1 * n2 + i2) * block;
      const cplx* b = v.data + (j1 * n2 + j2) * block;
      for (std::size_t x = 0; x < dv; ++x) {
        for (std::size_t y = 0; y < dv; ++y) {
          // Compares with the transpose at -q without conjugating, so this is a different
          // condition from Hermiticity. At q = 0 a Hermitian block with off-diagonal entries i and
          // -i differs by |i - (-i)| = 2 and fails here.
          if (modulus(a[x * dv + y] - b[y * dv + x]) > kHermitianTolerance * largest) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace velmora

/*
 * Exposes the self-consistent loop to Python as one function that takes arrays and numbers and
 * returns a plain tuple. Control passes from converted arguments to borrowed views, then to a
 * prepared problem, which runs with the interpreter lock released; the results are copied into new
 * NumPy arrays once the lock is held again. Python objects are touched only while the lock is
 * held, and that rule fixes the order of the steps. Registration attaches the function, its
 * docstring and its argument names to the module.
 */
#include "binding/hartreefock_binding.hpp"

#include <optional>

#include "binding/arrays.hpp"
#include "binding/prepare.hpp"
#include "scf/entry_points.hpp"

namespace py = pybind11;

namespace velmora {
namespace {

// The arguments arrive already converted, so a value of the wrong type is refused before this body
// starts. The array wrappers belong to the caller's frame and stay alive until the function
// returns, which is what lets the body work on views of them.
py::tuple hartreefock_iteration_zentho(const ArrayArg<double>& weights, const ArrayArg<cplx>& hamiltonian,
                                       const ArrayArg<cplx>& v_coulomb, const ArrayArg<cplx>& p0,
                                       RealArg electron_density0, RealArg T, CountArg max_iter, RealArg comm_tol,
                                       CountArg diis_size, RealArg mixing_alpha) {
  // Holds the physical inputs only; the iteration controls travel separately in the setup. The
  // four arrays are borrowed through view, not copied. Declared before the problem, this struct is
  // destroyed after it.
  ScfInputs in;
  in.weights = view(weights);
  in.hamiltonian = view(hamiltonian);
  in.v_coulomb = view(v_coulomb);
  in.p0 = view(p0);
  in.electron_density0 = electron_density0.value;
  in.T = T.value;
  // Preparation happens before the lock is released, so an exception thrown here leaves with the
  // lock still held and no iteration started.
  const std::unique_ptr<ScfProblem> problem = prepare_problem(in, Messages::Fixed, false);
  const ScfSetup setup = tuple_function_setup(max_iter.value, comm_tol.value, diis_size.value, mixing_alpha.value);
  // Ctrl-C: pending signals are checked once per iteration (the lock is
  // taken for that moment only), so an interrupt arrives within one
  // iteration; the loop's results are otherwise untouched.
  const IterationObserver interruptible = [](const IterationInfo&) {
    // The loop calls this while its thread does not hold the lock, so the lock must be taken
    // before any Python API call. The exception object is built inside the same scope because it
    // fetches the pending Python error. The return value is the constant false, so an interrupt is
    // reported through the exception alone.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return false;
  };
  // Declared outside the unlocked block so that the result outlives it; the optional stays empty
  // until run returns, and the tuple is built from it afterwards.
  std::optional<ScfResult> r;
  {
    // From here to the end of the block no Python object may be touched: run gets a raw data
    // pointer, the setup and the observer. The guard takes the lock back on scope exit, also when
    // run throws, so pybind11 can translate the exception with the lock held.
    py::gil_scoped_release nogil;
    r.emplace(problem->run(in.p0.data, setup, interruptible));
  }
  // Turns a count into a zero-based index: 50 iterations give 49. The test for zero stops the
  // unsigned subtraction from wrapping to 2^64 - 1, and it means that 0 and 1 iterations both
  // report 0.
  const std::uint64_t last = r->iterations == 0 ? 0 : r->iterations - 1;
  // Allocating NumPy arrays needs the lock, hence after the block. The copies own their storage,
  // so the result can be freed on return.
  return py::make_tuple(copy_to_numpy(r->density, r->shape), copy_to_numpy(r->fock, r->shape), r->energy, r->mu,
                        last);
}

}  // namespace

void register_hartreefock(py::module_& m) {
  // The function's reference docstring (pybind11 puts the signature line
  // before it). python/velmora/_velmora.pyi carries the same text, and the
  // manual's API page is generated from it.
  static constexpr const char* doc = R"doc(Self-consistent Hartree–Fock on a 2D k-grid, returning a five-item tuple.

Finite-temperature Hartree–Fock with the exchange term only, at a fixed
electron count, for d orbitals at each point of an nk1 x nk2 grid of crystal
momenta. Each iteration builds Sigma(k_m) = -wbar sum_j V(k_m - k_j) P(k_j)
(wbar the mean weight), F = H + Sigma, places mu so that the count is the
target, and takes P_out = f(F - mu) (Fermi function) with the energy
E = sum_k w_k Re tr(P_out (F_out - Sigma_out / 2)). velmora.solve runs the
same map with safer mixing and a result record; this function keeps its
behaviour for the callers that rely on it.

Parameters
----------
weights : array_like of float64, shape (nk1, nk2)
    k-point weights, used as given (not normalised): 1/(nk1*nk2) makes
    electron_density0 a count per k-point (per unit cell), 1 a count over
    the whole grid. No spin factor anywhere.
hamiltonian : array_like of complex128, shape (nk1, nk2, d, d)
    H(k); element [i1, i2, a, b] is H_ab at reduced k = (i1/nk1, i2/nk2),
    in whatever units you choose. Fixes nk1, nk2 and d.
v_coulomb : array_like of complex128, shape (nk1, nk2, 1, 1) or (nk1, nk2, d, d)
    The kernel V(q), one scalar for every entry or one per entry, with
    q = 0 at grid index ceil(n/2) mod n on each axis: a kernel in FFT order
    (q = 0 at index 0) is passed as ``np.fft.ifftshift(V, axes=(0, 1))``.
    F is Hermitian when every V(q) is a Hermitian d x d matrix,
    V_ab(q) = conj(V_ba(q)) (a real scalar kernel).
p0 : array_like of complex128, shape (nk1, nk2, d, d)
    Starting density matrices, ``P_ab(k) = <c_b^dagger c_a>``.
electron_density0 : float
    Target count sum_k w_k tr P(k).
T : float
    Temperature in the units of H; ``|T| <= 1e-12`` acts as 1e-12.
max_iter : int
    Iteration limit (>= 0); 0 returns p0 and its Fock matrices.
comm_tol : float
    Convergence threshold of the stop rule (see Notes).
diis_size : int
    History length (>= 0) of the energy DIIS and of the preconditioned
    L-BFGS step; 0 gives plain fixed-point iteration P <- P_out.
mixing_alpha : float
    Step length of the L-BFGS step x + mixing_alpha * r; used nowhere else.

Returns
-------
density : ndarray of complex128, shape (nk1, nk2, d, d)
    The converged P_out; when max_iter is used up, the next density the
    accelerator chose after the last iteration (not a P_out itself).
fock : ndarray of complex128, shape (nk1, nk2, d, d)
    The Fock matrices rebuilt from density: H + Sigma[density].
energy : float
    E of the last iteration's P_out (0.0 if no iteration ran).
mu : float
    Chemical potential placing the target count on the eigenvalues of fock
    (nan when d = 0).
iterations : int
    Zero-based index of the last iteration run (max_iter - 1 when the limit
    was reached, 0 when max_iter = 0).

Raises
------
ValueError
    For wrong shapes, with one of the messages
    "H must be (nk1,nk2,d,d)", "H last two dims must be equal (d,d)",
    "weights must be (nk1,nk2)", "p0 must be (nk1,nk2,d,d)",
    "V must be (nk1,nk2,dv1,dv2)", "V last dims must be (1,1) or (d,d)".
TypeError
    For arguments that do not convert (a float or negative max_iter or
    diis_size included).
RuntimeError
    "EVD failed", "EVD failed (final mu)", "EVD failed (precond)" when a
    Fock matrix cannot be diagonalised (non-finite entries), and the FFTW
    planning failures (nk1 or nk2 = 0 gives
    "FFTW plan_guru64_dft forward failed").
KeyboardInterrupt
    On Ctrl-C, within one iteration.
MemoryError
    When out of memory.

Notes
-----
Stop rule: the loop stops when comm_tol > ``max |F P - P F|`` (of the
iteration's output) and ``max |P_out - P|`` is below comm_tol or below the
change the chemical-potential search alone can cause at a fixed point
(mu is found to an electron count within 1e-10); a NaN in either never
converges.

Next density: an energy-DIIS extrapolation over the last diis_size output
densities while the residual is above 0.3; a preconditioned L-BFGS step
x + mixing_alpha * r once two residuals in a row are at most 0.3. A
spin-diagonal model has residual 0 throughout and iterates plainly.

The residual is not returned: ``np.abs(fock @ density - density @ fock).max()``.
d = 0 returns empty arrays and mu = nan. Threads: OpenMP, OMP_NUM_THREADS of
them; the interpreter lock is released during the calculation, so calls
from several Python threads run at once.)doc";
  // The names are matched to the C++ parameters by position, so their order here must follow the
  // function's signature: swapping two of the same type would still compile and silently exchange
  // their values. None has a default, so a call must supply all ten, by position or by keyword.
  m.def("hartreefock_iteration_zentho", &hartreefock_iteration_zentho, doc, py::arg("weights"),
        py::arg("hamiltonian"), py::arg("v_coulomb"), py::arg("p0"), py::arg("electron_density0"), py::arg("T"),
        py::arg("max_iter"), py::arg("comm_tol"), py::arg("diis_size"), py::arg("mixing_alpha"));
  // The function belongs to the public package, where callers find it.
  m.attr("hartreefock_iteration_zentho").attr("__module__") = "velmora";
}

}  // namespace velmora

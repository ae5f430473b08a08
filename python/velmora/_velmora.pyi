"""Hartree–Fock (k-grid) with FFTW + Eigen + OpenMP + optional Boost toms748

Finite-temperature Hartree–Fock (exchange only) for a periodic model sampled on
an nk1 x nk2 grid of crystal momenta with d orbitals per k-point, at a fixed
electron count. One call, `hartreefock_iteration_zentho`, runs the whole
self-consistent calculation; the manual is in docs/ (make docs).
"""

from typing import Any, Callable, SupportsFloat, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray

# The tuple function's residual above which DIIS chooses the next density, and
# the level shift of its quasi-Newton preconditioner.
DIIS_THRESHOLD: float
PRECONDITION_SHIFT: float
T_FLOOR: float
X_CUTOFF: float
WIDTH_T_MIN: float
WIDTH_FIXED: float
WIDTH_FACTOR: float
MAX_EXPANSIONS: int
MAX_BISECTIONS: int
MU_TOL: float
COUNT_ROUNDING_ULPS: int
DEGENERATE_ULPS: float
HERMITIAN_TOLERANCE: float

def hartreefock_iteration_zentho(
    weights: ArrayLike,
    hamiltonian: ArrayLike,
    v_coulomb: ArrayLike,
    p0: ArrayLike,
    electron_density0: SupportsFloat,
    T: SupportsFloat,
    max_iter: SupportsInt,
    comm_tol: SupportsFloat,
    diis_size: SupportsInt,
    mixing_alpha: SupportsFloat,
) -> tuple[NDArray[np.complex128], NDArray[np.complex128], float, float, int]:
    """Self-consistent Hartree–Fock on a 2D k-grid, returning a five-item tuple.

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
    from several Python threads run at once.
    """
    ...

def _solve(
    weights: ArrayLike,
    hamiltonian: ArrayLike,
    v_coulomb: ArrayLike,
    p0: ArrayLike,
    electron_density0: float,
    T: float,
    tol: float,
    max_iter: int,
    mixing: str,
    history: int,
    damping: float,
    hartree: bool,
    reference_density: ArrayLike | None,
    local_interaction: ArrayLike | None,
    symmetry: ArrayLike | None,
    sectors: list[int] | None,
    sector_counts: list[float] | None,
    threads: int,
    observe: Callable[[int, float, float, float, float, float, Callable[[], NDArray[np.complex128]]], bool] | None,
) -> dict[str, Any]: ...

class _Problem:
    def __init__(
        self,
        weights: ArrayLike,
        hamiltonian: ArrayLike,
        v_coulomb: ArrayLike,
        electron_density0: float,
        T: float,
        hartree: bool,
        reference_density: ArrayLike | None,
        local_interaction: ArrayLike | None,
        symmetry: ArrayLike | None,
        sectors: list[int] | None,
        sector_counts: list[float] | None,
        threads: int,
        fields_of: _Problem | None,
    ) -> None: ...
    def solve(
        self,
        p0: ArrayLike,
        electron_density0: float,
        T: float,
        sector_counts: list[float] | None,
        tol: float,
        max_iter: int,
        mixing: str,
        history: int,
        damping: float,
        observe: Callable[[int, float, float, float, float, float, Callable[[], NDArray[np.complex128]]], bool] | None,
    ) -> dict[str, Any]: ...
    def self_energy(self, density: ArrayLike) -> NDArray[np.complex128]: ...
    def check_run(self, electron_density0: float, T: float, sector_counts: list[float] | None) -> None: ...
    @property
    def shape(self) -> tuple[int, int, int]: ...
    @property
    def threads(self) -> int: ...

# The package's one Hermiticity measure and the q = 0 index of a kernel axis,
# for the Python helpers and the NumPy reference.
def hermitian_excess(field: ArrayLike) -> tuple[float, float, tuple[int, ...]]: ...
def q_zero_index(n: SupportsInt) -> int: ...
def _set_fft_planning(mode: str) -> str: ...

"""Hartree–Fock (k-grid) with FFTW + Eigen + OpenMP + optional Boost toms748

Finite-temperature Hartree–Fock (exchange only) for a periodic model sampled on
an nk1 x nk2 grid of crystal momenta with d orbitals per k-point, at a fixed
electron count. One call, `hartreefock_iteration_zentho`, runs the whole
self-consistent calculation. README.md is the full manual.
"""

from typing import Any, Callable, SupportsFloat, SupportsInt

import numpy as np
from numpy.typing import ArrayLike, NDArray

# The tuple function's residual above which DIIS chooses the next density, and
# the level shift of its quasi-Newton preconditioner.
DIIS_THRESHOLD: float
PRECONDITION_SHIFT: float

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
    """Self-consistent Hartree–Fock on a 2D k-grid.

    Returns ``(density, fock, energy, mu, iterations)``.

    Arguments (all required, by position or keyword; arrays are converted to
    C-contiguous float64 / complex128, inputs are never written):

    - weights (nk1, nk2): k-point weights, used as given (not normalised).
      1/(nk1*nk2) makes electron_density0 a count per k-point (per unit cell);
      1 makes it a count over the whole grid. No spin factor anywhere.
    - hamiltonian (nk1, nk2, d, d): H(k); element [i1, i2, a, b] is H_ab at
      k = (2 pi i1/nk1, 2 pi i2/nk2) in whatever units you choose.
    - v_coulomb (nk1, nk2, 1, 1) scalar or (nk1, nk2, d, d) per-entry kernel
      V(q), with q = 0 at grid index ceil(n/2) mod n on each axis: a kernel in
      FFT order (q = 0 at index 0) is passed as
      ``np.fft.ifftshift(V, axes=(0, 1))``. F is Hermitian when every V(q) is
      a Hermitian d x d matrix, V_ab(q) = conj(V_ba(q)) (a real scalar kernel).
    - p0 (nk1, nk2, d, d): starting density matrices.
    - electron_density0: target count sum_k w_k tr P(k).
    - T: temperature in the units of H (|T| <= 1e-12 acts as 1e-12).
    - max_iter: iteration limit (int >= 0; 0 returns p0 and its Fock matrices).
    - comm_tol: the loop stops when comm_tol > max|F P - P F| and
      comm_tol > max|P_out - P| (NaN never converges); with partially
      occupied levels the second test is not guaranteed to be reachable
      much below 1e-9 (mu is found to an electron count within 1e-10).
    - diis_size: history length of energy DIIS (used while the residual is
      above 0.3) and of the preconditioned L-BFGS step (used once two
      residuals in a row are at most 0.3); 0 gives plain fixed-point
      iteration P <- P_out. A spin-diagonal model has residual 0 throughout
      and iterates plainly.
    - mixing_alpha: step length of the L-BFGS step x + mixing_alpha * r.

    Each iteration: Sigma(k_m) = -wbar sum_j V(k_m - k_j) P(k_j) (exchange
    only, wbar = mean weight), F = H + Sigma, mu fixes the count,
    P_out = f(F - mu) (Fermi function), energy
    E = sum_k w_k Re tr(P_out (F_out - Sigma_out / 2)).

    Results: density (nk1, nk2, d, d) complex128 — the converged P_out, or,
    when max_iter is used up, the accelerator's next density; fock = H +
    Sigma[density]; energy of the last P_out (0.0 if no iteration ran); mu
    placed on the eigenvalues of fock; zero-based index of the last iteration.
    The residual is not returned: ``np.abs(fock @ density - density @ fock).max()``.

    Errors: ValueError for wrong shapes ("H must be (nk1,nk2,d,d)",
    "H last two dims must be equal (d,d)", "weights must be (nk1,nk2)",
    "p0 must be (nk1,nk2,d,d)", "V must be (nk1,nk2,dv1,dv2)",
    "V last dims must be (1,1) or (d,d)"); TypeError for arguments that do not
    convert (a float or negative max_iter / diis_size included); RuntimeError
    for "EVD failed", "EVD failed (final mu)", "EVD failed (precond)" and the
    FFTW planning failures (nk1 or nk2 = 0 gives "FFTW plan_guru64_dft forward
    failed"); MemoryError when out of memory. d = 0 returns empty arrays and
    mu = nan.

    Threads: OpenMP, OMP_NUM_THREADS of them; the interpreter lock is released
    during the calculation, so calls from several Python threads run at once.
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
    threads: int,
    observe: Callable[[int, float, float, float, float, float], bool] | None,
) -> dict[str, Any]: ...

"""The records of a velmora.solve run: the result, its history and the
per-iteration report, with what NumPy adds best on top of them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np
from numpy.typing import NDArray


@dataclass(frozen=True)
class IterationInfo:
    """What one iteration of :func:`solve` reports to its callback.

    iteration: zero-based index. residual: max |P_out - P_in|. energy and
    free_energy: of this iteration's output density P_out. mu: the chemical
    potential of this iteration. step: length of the step that produced this
    iteration's input density (0 for p0; for Anderson mixing the fraction of
    the extrapolated or damped step that the free-energy line search kept).
    """

    iteration: int
    residual: float
    energy: float
    free_energy: float
    mu: float
    step: float


@dataclass(frozen=True, repr=False)
class ScfHistory:
    """Per-iteration values of a :func:`solve` run, one entry per iteration.

    residual: max |P_out - P_in|; free_energy: of each output density; mu: of
    each iteration; step: length of the step that produced each input (0 for
    p0). Plot ``history.residual`` on a log scale to see how a run converged.
    """

    residual: NDArray[np.float64]
    free_energy: NDArray[np.float64]
    mu: NDArray[np.float64]
    step: NDArray[np.float64]

    def __repr__(self) -> str:
        return f"ScfHistory({len(self.residual)} iterations)"


@dataclass(frozen=True, repr=False)
class ScfResult:
    """Result of :func:`solve`.

    density: (nk1, nk2, d, d) complex128, the output density P_out of the last
        iteration: Hermitian, eigenvalues in [0, 1], holding the target count.
        Never an extrapolated density.
    fock: H + Sigma[density].
    energy: sum_k w_k Re tr[P (H + Sigma[P]/2)] of the density (the same
        functional as the energy of ``hartreefock_iteration_zentho``).
    entropy: S = -sum_k w_k sum_n [f ln f + (1 - f) ln(1 - f)] over the
        occupations f of the density.
    free_energy: energy - |T| * entropy: at finite T the quantity that the
        self-consistent state minimises at fixed electron count, and the one
        to compare between phases.
    mu: chemical potential placing the target count on the eigenvalues of fock.
    iterations: number of iterations run.
    converged: whether residual < tol.
    residual: max |P_out - P_in| of the last iteration.
    commutator: max |F P - P F| of (fock, density).
    history: per-iteration residual, free energy, mu and step (ScfHistory).
    weights, hamiltonian, v_coulomb, electron_density0, T, hartree,
    reference_density: the problem, as solve received it (arrays converted to
    float64 / complex128).
    """

    density: NDArray[np.complex128]
    fock: NDArray[np.complex128]
    energy: float
    free_energy: float
    entropy: float
    mu: float
    iterations: int
    converged: bool
    residual: float
    commutator: float
    history: ScfHistory
    # The problem that produced it (kept so that the result can be saved,
    # reloaded and interpolated): the inputs as solve converted them.
    weights: NDArray[np.float64]
    hamiltonian: NDArray[np.complex128]
    v_coulomb: NDArray[np.complex128]
    electron_density0: float
    T: float
    hartree: bool = False
    reference_density: Optional[NDArray[np.complex128]] = None

    def __repr__(self) -> str:
        nk1, nk2, d, _ = self.density.shape
        state = "converged" if self.converged else "not converged"
        return (f"ScfResult({state} in {self.iterations} iterations, grid {nk1}x{nk2}, d={d}, "
                f"free_energy={self.free_energy:.12g}, mu={self.mu:.10g}, residual={self.residual:.2e})")

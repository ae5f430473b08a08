"""velmora.solve: the self-consistent calculation with a result record.

The numerics run in the compiled core; this layer checks the options,
documents them, turns the core's per-iteration report into the callback and
the verbose lines, and builds the result record.
"""

from __future__ import annotations

import math
import numbers
import sys
from dataclasses import dataclass
from typing import Callable, Optional, SupportsFloat

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._velmora import _solve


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

    def __repr__(self) -> str:
        nk1, nk2, d, _ = self.density.shape
        state = "converged" if self.converged else "not converged"
        return (f"ScfResult({state} in {self.iterations} iterations, grid {nk1}x{nk2}, d={d}, "
                f"free_energy={self.free_energy:.12g}, mu={self.mu:.10g}, residual={self.residual:.2e})")


def _count(name: str, value: object, least: int) -> int:
    if isinstance(value, (bool, float)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if int(value) < least:
        raise ValueError(f"{name} must be at least {least}, not {int(value)}")
    return int(value)


def _real(name: str, value: SupportsFloat) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None


def solve(
    weights: ArrayLike,
    hamiltonian: ArrayLike,
    v_coulomb: ArrayLike,
    p0: ArrayLike,
    electron_density0: SupportsFloat,
    T: SupportsFloat,
    *,
    tol: SupportsFloat = 1e-10,
    max_iter: int = 1000,
    mixing: str = "anderson",
    history: int = 10,
    damping: SupportsFloat = 0.8,
    callback: Optional[Callable[[IterationInfo], object]] = None,
    verbose: bool = False,
) -> ScfResult:
    """Self-consistent finite-temperature Hartree-Fock on a 2D k-grid.

    The first six arguments mean what they mean for
    ``hartreefock_iteration_zentho`` (weights (nk1, nk2); H(k), V(q) and p0 as
    (nk1, nk2, d, d) arrays, V also (nk1, nk2, 1, 1); the target count
    sum_k w_k tr P(k); the temperature T in the units of H, where a negative T
    acts as |T| and |T| <= 1e-12 as 1e-12). Each iteration maps the input
    density P_in to P_out = f(H + Sigma[P_in] - mu), mu placed to full double
    precision, and the run stops when max |P_out - P_in| < tol.

    Options (keyword only):

    - tol: stop when the residual max |P_out - P_in| is below it (default
      1e-10; reachable down to about 1e-12).
    - max_iter: iteration limit (>= 1).
    - mixing: "anderson" (default) — Anderson (Pulay) extrapolation of the
      density over the last `history` iterations, with a line search on the
      free energy of the output state that rejects steps raising it and falls
      back to damped steps; "plain" — P_in <- P_in + damping (P_out - P_in).
    - history: Anderson history length (>= 1).
    - damping: the step along the residual, in (0, 1] (default 0.8).
    - callback: called as callback(info) once per iteration with an
      IterationInfo; returning True stops the run (converged is then False
      and the result is the last P_out). Exceptions propagate.
    - verbose: print one line per iteration to sys.stdout.

    Returns an ScfResult (density, fock, energy, free_energy, entropy, mu,
    iterations, converged, residual, commutator, history).

    Refused with ValueError, where hartreefock_iteration_zentho would compute
    nonsense: a target count outside [0, d * sum(weights)]; negative or
    non-finite weights; non-finite entries of H, V or p0; an H(k) or V(q) that
    is not Hermitian beyond rounding (a scalar kernel must be real); a NaN T.
    Shape errors are those of hartreefock_iteration_zentho.

    Ctrl-C raises KeyboardInterrupt within one iteration; the interpreter
    lock is released while the core computes.
    """
    tol_value = _real("tol", tol)
    if math.isnan(tol_value):
        raise ValueError("tol must be a number, not nan")
    iterations = _count("max_iter", max_iter, 1)
    if mixing not in ("anderson", "plain"):
        raise ValueError(f"mixing must be 'anderson' or 'plain', not {mixing!r}")
    history_length = _count("history", history, 1)
    damping_value = _real("damping", damping)
    if not 0.0 < damping_value <= 1.0:
        raise ValueError(f"damping must be in (0, 1], not {damping_value}")
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable or None, not {type(callback).__name__}")

    observe = None
    if callback is not None or verbose:
        out = sys.stdout

        def observe(iteration: int, residual: float, energy: float, free_energy: float, mu: float,
                    step: float) -> bool:
            info = IterationInfo(iteration, residual, energy, free_energy, mu, step)
            if verbose:
                print(f"iter {iteration:4d}  residual {residual:.3e}  free energy {free_energy:.15g}  "
                      f"mu {mu:.12g}  step {step:.3g}", file=out, flush=True)
            return callback is not None and bool(callback(info))

    raw = _solve(weights, hamiltonian, v_coulomb, p0, _real("electron_density0", electron_density0),
                 _real("T", T), tol_value, iterations, mixing, history_length, damping_value, observe)
    return ScfResult(
        density=raw["density"],
        fock=raw["fock"],
        energy=raw["energy"],
        free_energy=raw["free_energy"],
        entropy=raw["entropy"],
        mu=raw["mu"],
        iterations=raw["iterations"],
        converged=raw["converged"],
        residual=raw["residual"],
        commutator=raw["commutator"],
        history=ScfHistory(
            residual=raw["history_residual"],
            free_energy=raw["history_free_energy"],
            mu=raw["history_mu"],
            step=raw["history_step"],
        ),
    )

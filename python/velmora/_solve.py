"""velmora.solve: the self-consistent calculation with a result record.

The numerics run in the compiled core; this layer checks the options,
documents them, turns the core's per-iteration report into the callback and
the verbose lines, and builds the result record.
"""

from __future__ import annotations

import math
import numbers
import sys
from typing import Callable, Optional, SupportsFloat

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._result import IterationInfo, ScfHistory, ScfResult
from ._velmora import _solve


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
    damping: SupportsFloat = 1.0,
    hartree: bool = False,
    reference_density: Optional[ArrayLike] = None,
    threads: Optional[int] = None,
    callback: Optional[Callable[[IterationInfo], object]] = None,
    verbose: bool = False,
) -> ScfResult:
    """Self-consistent finite-temperature Hartree-Fock on a 2D k-grid.

    Each iteration maps the input density P_in to
    P_out = f(H + Sigma[P_in] - mu), mu placed to full double precision, and
    the run stops when ``max |P_out - P_in| < tol``.

    Parameters
    ----------
    weights : array_like, shape (nk1, nk2)
        k-point weights, used as given (as for
        ``hartreefock_iteration_zentho``, like the next five arguments).
    hamiltonian : array_like, shape (nk1, nk2, d, d)
        H(k).
    v_coulomb : array_like, shape (nk1, nk2, d, d) or (nk1, nk2, 1, 1)
        The kernel V(q).
    p0 : array_like, shape (nk1, nk2, d, d)
        The starting density.
    electron_density0 : float
        The target count sum_k w_k tr P(k).
    T : float
        The temperature in the units of H; a negative T acts as ``|T|`` and
        ``|T| <= 1e-12`` as 1e-12.
    tol : float, optional
        Stop when the residual ``max |P_out - P_in|`` is below it (default
        1e-10; reachable down to about 1e-12).
    max_iter : int, optional
        Iteration limit (>= 1).
    mixing : {"anderson", "plain"}, optional
        "anderson" (default): Anderson (Pulay) extrapolation of the density
        over the last `history` iterations, with a line search on the free
        energy of the output state that rejects steps raising it and falls
        back to damped steps. "plain": P_in <- P_in + damping (P_out - P_in).
    history : int, optional
        Anderson history length (>= 1).
    damping : float, optional
        The step along the residual, in (0, 1] (default 1).
    hartree : bool, optional
        Add the direct term Sigma^H_aa = wbar sum_j sum_b V_ab(q=0) P_bb(k_j)
        (the same at every k) to the exchange; the energy gains
        1/2 sum_k w_k tr[P Sigma^H]. Off by default (exchange only, as in
        hartreefock_iteration_zentho).
    reference_density : array_like, shape (nk1, nk2, d, d), optional
        P_ref; the whole self-energy (direct and exchange) then acts on
        P - P_ref, and the energy is
        E = sum_k w_k Re tr[P H] + 1/2 sum_k w_k Re tr[(P - P_ref) Sigma[P - P_ref]]
        (subtraction against double counting).
    threads : int, optional
        OpenMP threads of this call's loops and FFTs (default: the
        process-wide count, OMP_NUM_THREADS).
    callback : callable, optional
        Called as ``callback(info)`` once per iteration with an
        IterationInfo; returning True stops the run (converged is then False
        and the result is the last P_out). Exceptions propagate.
    verbose : bool, optional
        Print one line per iteration to sys.stdout.

    Returns
    -------
    ScfResult
        density, fock, energy, free_energy, entropy, mu, iterations,
        converged, residual, commutator, history, and the problem.

    Raises
    ------
    ValueError
        Where hartreefock_iteration_zentho would compute nonsense: a target
        count outside [0, d * sum(weights)]; negative or non-finite weights;
        non-finite entries of H, V or p0; an H(k) or V(q) that is not
        Hermitian beyond rounding (a scalar kernel must be real); a NaN T.
        Also an option out of range. Shape errors are those of
        hartreefock_iteration_zentho.
    TypeError
        An option of the wrong type.
    KeyboardInterrupt
        Ctrl-C, within one iteration; the interpreter lock is released while
        the core computes.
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
    if threads is None:
        team = 0
    else:
        team = _count("threads", threads, 1)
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

    w = np.ascontiguousarray(weights, dtype=np.float64)
    h = np.ascontiguousarray(hamiltonian, dtype=np.complex128)
    v = np.ascontiguousarray(v_coulomb, dtype=np.complex128)
    ref = None if reference_density is None else np.ascontiguousarray(reference_density, dtype=np.complex128)
    n0 = _real("electron_density0", electron_density0)
    t = _real("T", T)
    raw = _solve(w, h, v, p0, n0, t, tol_value, iterations, mixing, history_length, damping_value,
                 bool(hartree), ref, team, observe)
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
        weights=w,
        hamiltonian=h,
        v_coulomb=v,
        electron_density0=n0,
        T=t,
        hartree=bool(hartree),
        reference_density=ref,
    )

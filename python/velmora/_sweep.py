"""velmora.sweep: self-consistent states along one parameter, by continuation.

Neighbouring points of a sweep have nearly the same state, so each run
starts from the converged density of the point before it and needs a
fraction of the iterations of a run from a fixed start. Walked upwards and
downwards, a sweep across a first-order transition stays in each phase past
the point where the free energies cross, as long as that phase is
metastable: the two branches differ over a window around the crossing
(hysteresis), and at each point the lower free energy is the equilibrium.
Independent stretches of the sweep (contiguous chains of values, and the
two directions) may run as Dask tasks.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NamedTuple, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._problem import Problem
from ._progress import ProgressArgument, Reporter
from ._result import _Record
from . import _checks as checks
from ._solve import _run_options

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
Parameter = Union[str, Callable[[Problem, float], Problem]]

#: The parameters a sweep varies through `Problem.replace`.
PARAMETERS = ("T", "electron_density0", "kernel_scale")
_DIRECTIONS = {"up": ("up",), "down": ("down",), "both": ("up", "down")}
# Two branches converged to tol 1e-10 in the same state agree in their
# densities to about tol / (1 - contraction), well below 1e-8 even near a
# continuous transition; distinct states differ by their order parameter.
_SAME_STATE = 1e-6
# Entries of H, V, the reference density and the local interaction that a
# global spin rotation must leave alone, relative to each array's largest:
# the core's own tolerance for symmetries of H.
_SPIN_INVARIANT = 1e-10
# The free energy is a sum over the nk1 nk2 d levels of the grid (and
# transforms and decompositions of the same size), each rounded relative to
# the energy scale of the sweep: a difference below eps nk1 nk2 d max|F| is
# rounding. Measured between runs of one state from globally rotated starts
# (d = 2 to 6, nk = 6 to 36): at most 0.17 of that bound; the factor 4
# leaves a margin of 20, and a real crossing's neighbours differ by the slope
# times the spacing, orders of magnitude above it.
_ROUNDING = 4.0 * float(np.finfo(np.float64).eps)
# Runs that did not converge a SweepResult's repr names.
_LISTED = 8


@dataclass(frozen=True, repr=False, eq=False)
class SweepResult(_Record):
    """The states of a :func:`sweep`, per branch and value.

    Arrays of shape (branches, n) hold one entry per branch (in the order of
    `branches`) and value; a run that did not converge is reported with its
    last output (converged False), never left out.

    Attributes
    ----------
    parameter : str
        What was varied: "T", "electron_density0", "kernel_scale", or the
        name of the callable.
    values : ndarray of float64, shape (n,)
        The parameter's values, increasing.
    branches : tuple of str
        ("up",), ("down",) or ("up", "down"): the direction of each branch.
        "up" walks the values upwards from the first, "down" downwards from
        the last.
    free_energy, residual, mu : ndarray of float64, shape (branches, n)
        Of each run, as `ScfResult` reports them.
    converged : ndarray of bool, shape (branches, n)
    iterations : ndarray of int64, shape (branches, n)
    seconds : ndarray of float64, shape (branches, n)
        Wall time of each run.
    local_density : ndarray of complex128, shape (branches, n, d, d)
        ``sum_k w_k P(k)``: with weights 1/N the density matrix of one cell,
        n_ab = <c+_b c_a> (orbital occupations on the diagonal, spin
        components in the spin blocks).
    lower : ndarray of int64, shape (n,)
        The branch of lower free energy among the converged ones at each
        value (an index into `branches`); -1 where no branch converged.
    chains : int
        Contiguous chains of values per branch; each chain starts from p0.
    total_iterations : int
        Over every run.
    wall_time : float
        Seconds for the whole sweep.
    problem_shape : tuple of int
        (nk1, nk2, d) of the problems.
    spin_pairs : ndarray of int64, shape (d / 2, 2), or None
        The (up, down) indices of each orbital when every problem of the
        sweep is invariant under global spin rotations (H and the local
        interaction act alike on both spins and do not mix them, and the
        kernel and the reference density are the same for every spin
        pair), in the layout found: orbital-major (2 a + s) or spin-major
        (a + s d / 2). `differ` then compares states up to a global spin
        rotation. None otherwise.
    densities : ndarray of complex128, shape (branches, n, nk1, nk2, d, d), or None
        Every output density, with ``keep_densities=True``.
    """

    parameter: str
    values: FloatArray
    branches: tuple[str, ...]
    free_energy: FloatArray
    converged: NDArray[np.bool_]
    iterations: NDArray[np.int64]
    residual: FloatArray
    mu: FloatArray
    seconds: FloatArray
    local_density: ComplexArray
    lower: NDArray[np.int64]
    chains: int
    total_iterations: int
    wall_time: float
    problem_shape: tuple[int, int, int]
    spin_pairs: Optional[NDArray[np.int64]]
    densities: Optional[ComplexArray] = None

    def __repr__(self) -> str:
        # A summary: the range, the counts and the runs that failed, never the arrays.
        failed = self.unconverged()
        v = self.values
        text = (f"SweepResult({self.parameter} over {len(v)} values in [{v[0]:.6g}, {v[-1]:.6g}], branches "
                f"{'/'.join(self.branches)}, {self.total_iterations} iterations in {self.wall_time:.3g} s, "
                f"{len(failed)} not converged")
        window = self.window()
        if window is not None:
            text += f", branches differ over [{window[0]:.6g}, {window[1]:.6g}]"
        text += ")"
        if failed:
            named = ", ".join(f"{b} at {x:.6g} ({r:.2e})" for b, x, r in failed[:_LISTED])
            more = f" and {len(failed) - _LISTED} more" if len(failed) > _LISTED else ""
            text += f"\n  not converged (residual): {named}{more}"
        return text

    def unconverged(self) -> tuple[tuple[str, float, float], ...]:
        """The runs that did not converge, as (branch, value, residual),
        branch by branch in the order of `branches`, values increasing."""
        return tuple((self.branches[j], float(self.values[i]), float(self.residual[j, i]))
                     for j, i in zip(*np.nonzero(~self.converged)))

    @property
    def lowest_free_energy(self) -> FloatArray:
        """The free energy of the `lower` branch at each value (nan where no
        branch converged): the equilibrium among the states found."""
        out = np.full(len(self.values), np.nan)
        found = self.lower >= 0
        out[found] = self.free_energy[self.lower[found], np.flatnonzero(found)]
        return out

    def differ(self, atol: float = _SAME_STATE) -> NDArray[np.bool_]:
        """Where the two branches ended in different states.

        Parameters
        ----------
        atol : float, optional
            States differ when their local densities (or, when kept, their
            densities at some k) or their free energies differ by more
            (default 1e-6). With `spin_pairs` the densities are compared up
            to a global spin rotation: the charge part of every 2x2 spin
            block as it is, the spin part after the one rotation that best
            aligns the two branches (both halved, the scale of the entries).

        Returns
        -------
        ndarray of bool, shape (n,)
            False wherever a branch did not converge, and everywhere for a
            sweep in one direction.
        """
        n = len(self.values)
        if len(self.branches) < 2:
            return np.zeros(n, dtype=bool)
        a, b = (self.densities[0], self.densities[1]) if self.densities is not None else \
            (self.local_density[0], self.local_density[1])
        both = self.converged.all(axis=0)
        if self.spin_pairs is None:
            apart = np.abs(a - b).reshape(n, -1).max(axis=1, initial=0.0)
        else:
            apart = np.zeros(n)
            for i in np.flatnonzero(both):
                apart[i] = _rotated_apart(a[i], b[i], self.spin_pairs)
        apart = np.maximum(apart, np.abs(self.free_energy[0] - self.free_energy[1]))
        out: NDArray[np.bool_] = both & (apart > atol)
        return out

    def window(self, atol: float = _SAME_STATE) -> Optional[tuple[float, float]]:
        """(first, last) value where the branches differ (`differ`), or None:
        the hysteresis window, to the resolution of the values."""
        where = np.flatnonzero(self.differ(atol))
        if where.size == 0:
            return None
        return float(self.values[where[0]]), float(self.values[where[-1]])

    def crossing(self, atol: float = _SAME_STATE) -> float:
        """Where the free energies of two differing branches cross.

        The first change of sign of F_up - F_down within a stretch of
        values where the branches differ (`differ`), by linear
        interpolation between the two values that bracket it; a first-order
        transition's point, to the second order of the spacing. Only
        differences above rounding have a sign: ``abs(F_up - F_down)``
        above ``4 eps nk1 nk2 d max(abs(F))`` (eps the double's precision,
        the largest abs(F) of the converged runs). Values in between with a smaller difference (the
        branches equal in F to rounding) are passed over.

        Returns
        -------
        float
            nan when there is no such change of sign.
        """
        apart = self.differ(atol)
        gap = self.free_energy[0] - self.free_energy[-1]
        nk1, nk2, d = self.problem_shape
        scale = float(np.abs(self.free_energy[self.converged]).max(initial=0.0))
        rounding = _ROUNDING * nk1 * nk2 * d * scale
        v = self.values
        last = -1   # the last value of this stretch with a resolved sign
        for i in range(len(v)):
            if not apart[i]:
                last = -1
                continue
            if abs(gap[i]) <= rounding:
                continue
            if last >= 0 and (gap[last] > 0.0) != (gap[i] > 0.0):
                return float(v[last] + (v[i] - v[last]) * gap[last] / (gap[last] - gap[i]))
            last = i
        return math.nan


def _spin_parts(x: ComplexArray, pairs: NDArray[np.int64]) -> tuple[ComplexArray, FloatArray]:
    """The charge parts c_ab / 2 and the spin parts m_ab / 2 of the 2x2 spin
    blocks x_ab = (c_ab + m_ab . sigma) / 2 of a stack of d x d matrices: c as
    they are, m (complex) as rows of a real (entries, 3) array. A global spin
    rotation leaves c alone and turns every row of m by one rotation."""
    blocks = x[..., pairs[:, None, :, None], pairs[None, :, None, :]]   # (..., a, b, s, s')
    up_down, down_up = blocks[..., 0, 1], blocks[..., 1, 0]
    charge = 0.5 * (blocks[..., 0, 0] + blocks[..., 1, 1])
    spin = 0.5 * np.stack([up_down + down_up, 1j * (up_down - down_up),
                           blocks[..., 0, 0] - blocks[..., 1, 1]], axis=-1).reshape(-1, 3)
    return charge, np.concatenate([spin.real, spin.imag])


def _rotated_apart(a: ComplexArray, b: ComplexArray, pairs: NDArray[np.int64]) -> float:
    """max |a - b| over the charge and spin parts of the spin blocks, b
    compared with a turned by the global spin rotation that brings it
    closest (least squares)."""
    charge_a, spin_a = _spin_parts(a, pairs)
    charge_b, spin_b = _spin_parts(b, pairs)
    # The proper rotation R of spin_a @ R closest to spin_b (Kabsch): a spin
    # rotation of the state is one in SO(3), never a reflection.
    u, _, vt = np.linalg.svd(spin_a.T @ spin_b)
    u[:, -1] *= np.sign(np.linalg.det(u @ vt)) or 1.0
    turn = u @ vt
    return float(max(np.abs(charge_a - charge_b).max(initial=0.0),
                     np.abs(spin_a @ turn - spin_b).max(initial=0.0)))


def _spin_pairs(problem: Problem) -> Optional[NDArray[np.int64]]:
    """The (up, down) index of each orbital, orbital-major (2 a + s) or
    spin-major (a + s d / 2), in which the problem is invariant under every
    global spin rotation; None when it is in neither.

    Every rotation leaves H(k) and the reference density alone when they
    are one matrix on both spins and do not mix them; the kernel's exchange
    -V_ab P_ab(k - q) when V is the same for every spin pair of two
    orbitals (then so is the direct term); the local interaction is turned
    by two rotations that generate all of them (its mean field's part).
    Sectors and symmetry operations only restrict the states a run can
    reach."""
    d = problem.shape[2]
    if d % 2:
        return None
    half = d // 2
    layouts = [np.arange(d).reshape(half, 2)]
    if half > 1:
        layouts.append(np.arange(d).reshape(2, half).T)
    for layout in layouts:
        pairs = np.ascontiguousarray(layout, dtype=np.int64)
        if _invariant_in(problem, pairs):
            pairs.flags.writeable = False
            return pairs
    return None


def _invariant_in(problem: Problem, pairs: NDArray[np.int64]) -> bool:
    def close(x: ComplexArray, y: ComplexArray, scale: ComplexArray) -> bool:
        return bool(np.abs(x - y).max(initial=0.0) <= _SPIN_INVARIANT * float(np.abs(scale).max(initial=0.0)))

    def blocks(x: ComplexArray) -> ComplexArray:
        return x[..., pairs[:, None, :, None], pairs[None, :, None, :]]   # (..., a, b, s, s')

    for x in (problem.hamiltonian, problem.reference_density):
        if x is None:
            continue
        b = blocks(x)
        zero = np.zeros_like(b[..., 0, 0])
        if not (close(b[..., 0, 1], zero, x) and close(b[..., 1, 0], zero, x)
                and close(b[..., 0, 0], b[..., 1, 1], x)):
            return False
    v = problem.v_coulomb
    if v.shape[-1] != 1 and not close(blocks(v), blocks(v)[..., :1, :1], v):
        return False
    if problem.local_interaction is not None:
        # Only U_abcd - U_abdc enters the mean field (Sigma_ac = sum_bd (U_abcd - U_abdc) n_bd):
        # tensors of one interaction differ in the rest.
        u = problem.local_interaction - problem.local_interaction.transpose(0, 1, 3, 2)
        # 0.7 rad is no rational multiple of pi: the rotations by it about x
        # and z generate a dense set of all rotations.
        angle = 0.7
        for sigma in (np.array([[0.0, 1.0], [1.0, 0.0]]), np.array([[1.0, 0.0], [0.0, -1.0]])):
            turn = np.cos(angle / 2) * np.eye(2) - 1j * np.sin(angle / 2) * sigma
            w = np.zeros((problem.shape[2],) * 2, dtype=np.complex128)
            for a in range(len(pairs)):
                w[np.ix_(pairs[a], pairs[a])] = turn
            turned = np.einsum("Aa,Bb,abcd,Cc,Dd->ABCD", w, w, u, w.conj(), w.conj(), optimize=True)
            if not close(turned, u, u):
                return False
    return True


class _Chain(NamedTuple):
    """The runs of one chain, in the order they were made."""

    free_energy: FloatArray
    converged: NDArray[np.bool_]
    iterations: NDArray[np.int64]
    residual: FloatArray
    mu: FloatArray
    seconds: FloatArray
    local_density: ComplexArray
    densities: Optional[ComplexArray]
    spin_pairs: Optional[NDArray[np.int64]]


def _common(layouts: list[Optional[NDArray[np.int64]]]) -> Optional[NDArray[np.int64]]:
    """The spin layout of every problem, None unless they all have the same."""
    first = layouts[0]
    if first is None or any(x is None or not np.array_equal(x, first) for x in layouts[1:]):
        return None
    return first


def _at(base: Problem, parameter: Parameter, value: float) -> Problem:
    if callable(parameter):
        out = parameter(base, value)
        if not isinstance(out, Problem):
            raise TypeError(f"the parameter callable must return a velmora.Problem, not {type(out).__name__}")
        if out.shape != base.shape:
            raise ValueError(f"the parameter callable returned a problem of shape {out.shape} at {value!r}; "
                             f"the sweep's is {base.shape}")
        return out
    return base.replace(**{parameter: value})


def _walk(base: Problem, parameter: Parameter, values: FloatArray, p0: ComplexArray, reseed: float,
          options: dict[str, Any], keep: bool, extrapolate: bool = False,
          done: Optional[Callable[[float, Any], None]] = None) -> _Chain:
    """Run `values` in order, each from the last converged density (p0 until
    there is one), or with `extrapolate` from the line through the last two
    when the two values before it both converged, mixed with p0 by `reseed`;
    `done(value, result)` after each run."""
    m = len(values)
    nk1, nk2, d = base.shape
    free_energy, residual, mu, seconds = (np.empty(m) for _ in range(4))
    converged = np.empty(m, dtype=bool)
    iterations = np.empty(m, dtype=np.int64)
    local = np.empty((m, d, d), dtype=np.complex128)
    densities = np.empty((m, nk1, nk2, d, d), dtype=np.complex128) if keep else None
    start = p0
    # The last two converged (value, density) of consecutive values.
    behind: list[tuple[float, ComplexArray]] = []
    # A named parameter keeps the spin structure of the base problem; a
    # callable may change it at any value.
    layouts = [] if callable(parameter) else [_spin_pairs(base)]
    for i, value in enumerate(values):
        problem = _at(base, parameter, float(value))
        if callable(parameter):
            layouts.append(_spin_pairs(problem))
        if extrapolate and len(behind) == 2:
            (v0, q0), (v1, q1) = behind
            line = q1 + ((float(value) - v1) / (v1 - v0)) * (q1 - q0)
            start = line if reseed == 0.0 else (1.0 - reseed) * line + reseed * p0
        t0 = time.perf_counter()
        r = problem.solve(start, **options)
        seconds[i] = time.perf_counter() - t0
        free_energy[i], residual[i], mu[i] = r.free_energy, r.residual, r.mu
        converged[i], iterations[i] = r.converged, r.iterations
        # Σ_k w_k P(k) as one product, with no buffer of the density's size.
        local[i] = (r.weights.reshape(-1) @ r.density.reshape(-1, d * d)).reshape(d, d)
        if densities is not None:
            densities[i] = r.density
        if done is not None:
            done(float(value), r)
        if r.converged:
            start = r.density if reseed == 0.0 else (1.0 - reseed) * r.density + reseed * p0
            behind = (behind + [(float(value), r.density)])[-2:]
        else:
            behind = []
    return _Chain(free_energy, converged, iterations, residual, mu, seconds, local, densities, _common(layouts))


def _chain_task(parameter: Parameter, values: FloatArray, p0: ComplexArray, reseed: float, options: dict[str, Any],
                keep: bool, extrapolate: bool, threads: int, **inputs: Any) -> _Chain:
    """One chain as a Dask task: the problem prepared again on the worker
    (a prepared core does not cross processes), with its own team."""
    return _walk(Problem(**inputs, threads=threads), parameter, values, p0, reseed, options, keep, extrapolate)


# A lone chain whose arrays take at most this many bytes carries them in its
# task (one message, where a scatter costs a round trip of its own before the
# task can start); below Dask's 10 MB warning for large task graphs.
_EMBEDDED = 8 << 20


def sweep(problem: Problem, parameter: Parameter, values: ArrayLike, p0: ArrayLike, *,
          direction: str = "up", reseed: float = 0.0, extrapolate: bool = False, keep_densities: bool = False,
          tol: float = 1e-10, max_iter: int = 1000, mixing: str = "anderson", history: int = 10,
          damping: float = 1.0, client: Any = None, chains: Optional[int] = None,
          threads: Optional[int] = None, progress: ProgressArgument = False) -> SweepResult:
    """Self-consistent states along one parameter, each run started from its neighbour's.

    The first value of a chain starts from `p0`; every later one from the
    converged density of the value before it (continuation). A run that
    does not converge is reported, and the next starts from the last
    converged density of its chain (or p0). With ``direction="both"`` the
    values are walked upwards and downwards: across a first-order
    transition each branch stays in its phase while that phase is
    metastable, the two differ over a window that holds the crossing of
    their free energies (`SweepResult.window`, `SweepResult.crossing`), and
    `SweepResult.lower` says which is the equilibrium at each value.

    Parameters
    ----------
    problem : Problem
        The problem at every value but the parameter's.
    parameter : {"T", "electron_density0", "kernel_scale"} or callable
        What varies. A name is passed to ``problem.replace`` (a new T or
        count shares the prepared core; "kernel_scale" multiplies the
        problem's kernel by the value). A callable ``f(problem, value)``
        returns the Problem at a value for anything else (the U of a model's
        kernel: ``lambda p, U: p.replace(v_coulomb=model.kernel(nk, nk,
        onsite=U))``); it receives the sweep's problem (on a Dask worker,
        that problem rebuilt there), so on a cluster it must pickle and must
        not hold a Problem itself.
    values : array_like, shape (n,)
        Real numbers (no complex, strings or booleans), finite and strictly
        increasing.
    p0 : array_like, shape (nk1, nk2, d, d)
        The start of the first value of every chain, in both directions. To
        see a symmetric phase give way, break the symmetry in p0 (a small
        moment): where the symmetric state is stable it decays.
    direction : {"up", "down", "both"}, optional
        Walk the values upwards (default), downwards, or both ways.
    reseed : float, optional
        In [0, 1]: every start after the first is (1 - reseed) P + reseed p0,
        P the last converged density (default 0, pure continuation). A
        symmetric state converged to tol keeps its broken-symmetry part
        below tol, so without reseeding a branch follows it past the point
        where it turns unstable (a saddle of the free energy); a small
        reseed (1e-2) with a symmetry-breaking p0 keeps a seed that decays
        while the symmetric state is stable and grows once it is not.
    extrapolate : bool, optional
        Start each value from the straight line through the last two
        converged densities (of the two values before it) instead of the
        last one (default False). Along a smooth branch the start is then
        off by the curvature, second order in the step, instead of first.
    keep_densities : bool, optional
        Keep every output density (`SweepResult.densities`); default False.
    tol, max_iter, mixing, history, damping
        Of every run, as for `solve`.
    client : dask.distributed.Client, optional
        Run the chains as Dask tasks on its cluster, one task per chain and
        direction, the problem's arrays and p0 sent to every worker once
        (a lone chain of a problem under 8 MiB carries them in its task).
        velmora itself imports Dask only to follow the futures as they
        complete with `progress` on. By default the sweep runs here.
    chains : int, optional
        Split the values into this many contiguous chains per direction
        (1 to n), each continued from p0. Default 1, and with a client
        enough to give every worker thread a task. Chains cost the
        continuation at their first values; where they run changes the
        result only in the last bits (each worker process plans its own
        FFTs).
    threads : int, optional
        OpenMP threads of each task on a Dask cluster (default 1: one
        calculation per worker thread). Here the problem's own team is
        used; make it with ``Problem(..., threads=K)``.
    progress : bool or callable, optional
        False (default): silent. True: a bar (``tqdm.auto``, when tqdm is
        installed) or one line per step on stderr, then a summary that
        names the values that did not converge, with their residuals. A
        callable receives a `velmora.Progress` record after every step
        (done and total count runs: values times branches). Here a step is
        one run; on a Dask cluster it is one chain, reported when its task
        completes.

    Returns
    -------
    SweepResult

    Raises
    ------
    ValueError
        If the parameter is an unknown name, the values are empty, not
        finite or not strictly increasing, p0 has the wrong shape or a
        non-finite entry, direction, reseed, chains or a run option is out
        of range, threads is given without a client, or the callable
        returns a problem of another shape.
    TypeError
        If problem is not a Problem, the values are not a 1-d sequence of
        real numbers (a nested or ragged list, strings, complex numbers,
        booleans), client not a Dask client, `progress` neither a bool nor a
        callable, or the callable returns something else than a Problem.
    RuntimeError
        If the client is closed.
    """
    started = time.perf_counter()
    if not isinstance(problem, Problem):
        raise TypeError(f"problem must be a velmora.Problem, not {type(problem).__name__}")
    if not callable(parameter) and parameter not in PARAMETERS:
        raise ValueError(f"parameter must be 'T', 'electron_density0', 'kernel_scale' or a callable "
                         f"(problem, value) -> Problem, not {parameter!r}")
    v = np.array(checks.reals("values", values, finite=True), dtype=np.float64)
    if v.size == 0:
        raise ValueError("values must hold at least one value")
    steps = np.flatnonzero(np.diff(v) <= 0.0)
    if steps.size:
        i = int(steps[0]) + 1
        raise ValueError(f"values must be strictly increasing: values[{i}] = {float(v[i])!r} after "
                         f"values[{i - 1}] = {float(v[i - 1])!r}")
    branches = _DIRECTIONS[checks.choice("direction", direction, tuple(_DIRECTIONS))]
    mix = checks.real("reseed", reseed)
    if not 0.0 <= mix <= 1.0:
        raise ValueError(f"reseed must be in [0, 1], not {mix!r}")
    keep_densities = checks.flag("keep_densities", keep_densities)
    extrapolate = checks.flag("extrapolate", extrapolate)
    run = _run_options(tol, max_iter, mixing, history, damping, None, False)
    options = dict(tol=run.tol, max_iter=run.max_iter, mixing=run.mixing, history=run.history,
                   damping=run.damping)
    nk1, nk2, d = problem.shape
    start = checks.array("p0", p0, np.complex128, copy=True)
    if start.shape != (nk1, nk2, d, d):
        raise ValueError(f"p0 must be (nk1, nk2, d, d) = {(nk1, nk2, d, d)}; got {start.shape}")
    if not np.all(np.isfinite(start)):
        raise ValueError("p0 must be finite")
    client = checks.client(client)
    if threads is not None and client is None:
        raise ValueError("threads= sets the team of the Dask tasks; here the problem's own is used "
                         "(Problem(..., threads=K))")
    n = v.size
    if chains is None:
        workers = sum(client.nthreads().values()) if client is not None else 1
        count = min(n, max(1, -(-workers // len(branches))))
    else:
        count = checks.integer("chains", chains, 1, n)
    team = 1 if threads is None else checks.threads(threads)
    progress = checks.progress(progress)
    name = parameter if isinstance(parameter, str) else getattr(parameter, "__name__", type(parameter).__name__)
    report = Reporter(progress, len(branches) * n, "sweep")

    blocks = np.array_split(np.arange(n), count)
    walks = [(b, blk if b == "up" else blk[::-1]) for b in branches for blk in blocks]
    def step(branch: str) -> Optional[Callable[[float, Any], None]]:
        if not report.active:
            return None
        return lambda value, r: report.step(f"{branch} {name} = {value:.6g}", r.converged, r.residual)

    if client is None:
        done = [_walk(problem, parameter, v[order], start, mix, options, keep_densities, extrapolate,
                      step(branch)) for branch, order in walks]
    else:
        inputs = problem._arguments()
        names = [name for name, x in inputs.items() if isinstance(x, np.ndarray)]
        first: Any = start
        size = start.nbytes + sum(inputs[name].nbytes for name in names)
        if len(walks) > 1 or size > _EMBEDDED:
            # Sent once to the workers that need them (to every worker when several chains run):
            # keys of their own (hash=False), since content keys would let a second sweep of the
            # same arrays reuse data the cluster is still releasing from the first.
            *sent, first = client.scatter([inputs[name] for name in names] + [start],
                                          broadcast=len(walks) > 1, hash=False)
            inputs.update(zip(names, sent))
        futures = [client.submit(_chain_task, parameter, v[order], first, mix, options, keep_densities,
                                 extrapolate, team, pure=False, **inputs)
                   for _, order in walks]
        if report.active:
            from distributed import as_completed
            chain_of = {f.key: (branch, v[order]) for f, (branch, order) in zip(futures, walks)}
            for future in as_completed(futures):
                chain = future.result()
                branch, walked = chain_of[future.key]
                report.step(f"{branch} {name} {walked[0]:.6g} to {walked[-1]:.6g} ({walked.size} values)",
                            bool(chain.converged.all()), float(chain.residual.max()), runs=walked.size)
        done = list(client.gather(futures))

    shape = (len(branches), n)
    free_energy, residual, mu, seconds = (np.empty(shape) for _ in range(4))
    converged = np.empty(shape, dtype=bool)
    iterations = np.empty(shape, dtype=np.int64)
    local = np.empty(shape + (d, d), dtype=np.complex128)
    densities = np.empty(shape + (nk1, nk2, d, d), dtype=np.complex128) if keep_densities else None
    for (branch, order), chain in zip(walks, done):
        j = branches.index(branch)
        free_energy[j, order], residual[j, order], mu[j, order] = chain.free_energy, chain.residual, chain.mu
        converged[j, order], iterations[j, order] = chain.converged, chain.iterations
        seconds[j, order], local[j, order] = chain.seconds, chain.local_density
        if densities is not None:
            densities[j, order] = chain.densities
    ranked = np.where(converged, free_energy, np.inf)
    lower = np.where(converged.any(axis=0), np.argmin(ranked, axis=0), -1).astype(np.int64)
    for x in (v, free_energy, converged, iterations, residual, mu, seconds, local, lower, densities):
        if x is not None:
            x.flags.writeable = False  # handed to the record as they are, not copied
    out = SweepResult(name, v, branches, free_energy, converged, iterations, residual, mu, seconds, local,
                       lower, count, int(iterations.sum()), time.perf_counter() - started,
                       problem_shape=(nk1, nk2, d), spin_pairs=_common([c.spin_pairs for c in done]),
                       densities=densities)
    report.finish(f"{out.converged.size} runs, {out.total_iterations} iterations in {out.wall_time:.3g} s",
                  [(f"{b} at {name} = {at:.6g}", r) for b, at, r in out.unconverged()])
    return out

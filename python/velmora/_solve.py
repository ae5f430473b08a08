"""velmora.solve: the self-consistent calculation with a result record.

The numerics run in the compiled core; this layer checks the options,
documents them, turns the core's per-iteration report into the callback and
the verbose lines, and builds the result record.
"""

from __future__ import annotations

import math
import sys
from typing import Any, Callable, NamedTuple, Optional, SupportsFloat

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as checks
from ._result import IterationInfo, ScfHistory, ScfResult
from ._velmora import _solve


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
    hartree: bool = True,
    reference_density: Optional[ArrayLike] = None,
    local_interaction: Optional[ArrayLike] = None,
    symmetry: Optional[ArrayLike] = None,
    sectors: Optional[ArrayLike] = None,
    sector_counts: Optional[ArrayLike] = None,
    threads: Optional[int] = None,
    callback: Optional[Callable[[IterationInfo], object]] = None,
    verbose: bool = False,
) -> ScfResult:
    """Self-consistent finite-temperature Hartree-Fock on a 2D k-grid.

    Each iteration maps the input density P_in to
    P_out = f(H + Sigma[P_in] - mu), mu placed to full double precision, and
    the run stops when ``max |P_out - P_in| < tol``. A result marked
    converged is a finite fixed point that holds the target count.

    Where to put mu. At an insulator's fixed point (no level within T of mu,
    and the count at the middle of the gap between the highest level below
    mu and the lowest above it is the target to the rounding of its sum) mu
    is that middle. In the zero-temperature limit (``|T|``
    at its floor), a degenerate level at mu is filled fractionally and
    equally, so that the count is the target.

    Parameters
    ----------
    weights : array_like, shape (nk1, nk2)
        k-point weights w_k (real, non-negative), used as given, never
        normalised (as for ``hartreefock_iteration_zentho``, like the next
        five arguments). They weight the count and the energy, and their
        mean multiplies the self-energy: weights 1/(nk1 nk2)
        (`uniform_weights`) give counts and energies per unit cell; weights
        1 need V divided by nk1 nk2, or the exchange is that many times too
        strong.
    hamiltonian : array_like, shape (nk1, nk2, d, d)
        H(k) on the grid: ``hamiltonian[i1, i2, a, b]`` = <a|H(k)|b> at
        reduced coordinates kappa = (i1/nk1, i2/nk2), k = kappa1 b1 +
        kappa2 b2. In the lattice gauge, H_ab(k) = sum_R t_ab(R)
        exp(+2 pi i kappa.R) with no orbital positions in the phase
        (`hamiltonian_from_hoppings`, `Model.hamiltonian`); Hermitian at
        every k. Spin is part of the orbital index.
    v_coulomb : array_like, shape (nk1, nk2, d, d) or (nk1, nk2, 1, 1)
        The interaction kernel V_ab(q) = sum_R V_ab(R) exp(+2 pi i q.R)
        (the sign of H), in energy units, with q = 0 at index
        ceil(n/2) mod n on each axis (n = nk1, then nk2: index 2 for n = 4,
        3 for n = 5, 0 for n = 1): a kernel in FFT order (q = 0 at index 0,
        q = 2 pi ``np.fft.fftfreq(n)``) goes through
        ``np.fft.ifftshift(V, axes=(0, 1))``, never ``fftshift``, which is
        one point off on an odd axis. The kernel
        helpers (`hubbard_kernel`, `kernel_from_real_space`,
        `kernel_from_continuum`, `Model.kernel`) return it shifted; a
        kernel flat in q needs no shift. (nk1, nk2, 1, 1) is one scalar
        kernel for every entry (it must be real), (nk1, nk2, d, d) one per
        entry, Hermitian in (a, b) at every q. The exchange is
        Sigma_ab(k) = -wbar sum_q V_ab(q) P_ab(k - q), wbar the mean weight.
        The page "Conventions a caller must get right" of the manual
        (docs/conventions.rst) explains each of these.
    p0 : array_like, shape (nk1, nk2, d, d)
        The starting density, P_ab(k) = <c+_{k b} c_{k a}> (row index the
        annihilated orbital): a p0 built as <c+_a c_b> is its transpose,
        another state when P is complex. Finite; it need not hold the count.
        `Model.start` builds one with given site moments.
    electron_density0 : float
        The target count sum_k w_k tr P(k), with no spin factor: every
        level holds at most one electron times its weight (with weights
        1/N, a spin-degenerate band at n electrons per cell has count n).
        Refused outside [0, d * sum(weights)].
    T : float
        The temperature in the units of H; a negative T acts as ``|T|`` and
        ``|T| <= 1e-12`` as 1e-12.
    tol : float, optional
        Stop when the residual ``max |P_out - P_in|`` is below it: finite and
        positive (default 1e-10; reachable down to about 1e-12).
    max_iter : int, optional
        Iteration limit, 1 to 2**62.
    mixing : {"anderson", "plain"}, optional
        "anderson" (default): Anderson (Pulay) extrapolation of the density
        over the last `history` iterations, with a line search on the free
        energy of the output state that rejects steps raising it and falls
        back to damped steps. "plain": P_in <- P_in + damping (P_out - P_in).
    history : int, optional
        Anderson history length, 1 to 2**62; memory grows with the entries
        held (at most one per iteration), not with this bound.
    damping : float, optional
        The step along the residual, in (0, 1] (default 1).
    hartree : bool, optional
        True or False (no other object). Add the direct term Sigma^H_aa = wbar sum_j sum_b V_ab(q=0) P_bb(k_j)
        (the same at every k) to the exchange; the energy gains
        1/2 sum_k w_k tr[P Sigma^H]. On by default: Hartree-Fock. False
        gives the exchange alone (as hartreefock_iteration_zentho computes),
        which is right only where the charge is uniform on every site.
    reference_density : array_like, shape (nk1, nk2, d, d), optional
        P_ref; the whole self-energy (direct and exchange) then acts on
        P - P_ref, and the energy is
        E = sum_k w_k Re tr[P H] + 1/2 sum_k w_k Re tr[(P - P_ref) Sigma[P - P_ref]]
        (subtraction against double counting).
    local_interaction : array_like, shape (d, d, d, d), optional
        A local two-body interaction U_abcd, in the convention
        H_int = 1/2 sum_R sum_abcd U_abcd c+_Ra c+_Rb c_Rd c_Rc (all four
        orbitals in the same cell R; build it with `kanamori` or
        `density_density_tensor`). Its mean field is the same at every k,
        Sigma_ac = sum_bd (U_abcd - U_abdc) n_bd with
        n_bd = <c+_b c_d> = wbar sum_k P_db(k), and the energy gains
        1/2 sum_k w_k Re tr[P Sigma]. It adds to the kernel's exchange (and
        direct) term, acts on P - P_ref with a reference density, and is
        refused without the symmetries of a two-body interaction
        (U_abcd = U_badc, U_abcd = conj U_cdab) beyond rounding.
    symmetry : array_like, shape (count, nk1, nk2, d, d), optional
        Unitary operations U_g(k) of a finite group (identity included)
        that keep the state in its class: p0 and every output density are
        replaced by the group average
        P(k) <- (1/count) sum_g U_g(k) P(k) U_g(k)^H. Without it a state
        whose class is a saddle point of the free energy (a ferromagnet in
        a cell that admits a 120-degree state, say) is left by the growth
        of rounding. Every U_g(k) must be unitary and leave H(k) invariant
        (to 1e-10); the interaction must share the symmetry. `Model.symmetry`
        makes the operations of a supercell's translations, of spin
        rotations and of the collinear class.
    sectors : array_like of int, shape (d,), optional
        A sector label (0 to m - 1, each used) per orbital: orbitals of
        different sectors are never coupled. The density is kept
        block-diagonal (zero between sectors, exactly) and every F(k) is
        decomposed block by block, which is cheaper (two spin blocks of d/2
        cost a quarter each of one block of d). With spin sectors
        (`Model.spin_sectors`) this is the collinear class. No term of the
        Fock operator may couple sectors: H (to 1e-10 of ``max |H|``), the
        local interaction and the reference density's self-energy (to 1e-8
        of their largest entry) are checked, and `symmetry` likewise
        against every term.
    sector_counts : array_like of float, shape (m,), optional
        With `sectors`: the count each sector holds, each with its own
        chemical potential (for spin sectors, a fixed total S_z); they
        must sum to `electron_density0` (to 1e-12 of d * sum(weights)).
        The result's `sector_mu` holds the chemical potentials and `mu`
        their mean (`velmora.stability` of such a result takes the same
        `sectors`).
    threads : int, optional
        Most OpenMP threads of this call's loops and FFTs, 1 to 1024
        (default: the process-wide count, OMP_NUM_THREADS); a loop too
        small to repay waking them runs on fewer. Beyond the cores a team
        only oversubscribes them.
    callback : callable, optional
        Called as ``callback(info)`` once per iteration with an
        IterationInfo (``info.density`` is that iteration's P_out, a
        read-only copy, available during the call); returning True stops the
        run (converged is then False and the result is the last P_out).
        Exceptions propagate.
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
        Every shape first, naming the shape expected and the one received,
        e.g. "p0 must be (nk1, nk2, d, d) = (4, 4, 2, 2); got (6, 6, 4, 4)".
        Then values where hartreefock_iteration_zentho would compute
        nonsense: a target count outside [0, d * sum(weights)]; negative or
        non-finite weights; complex weights; non-finite entries of H, V or
        p0; an H(k) or V(q) that is not Hermitian beyond rounding (a scalar
        kernel must be real); a NaN T; inputs whose scale would overflow a
        double in the energy. Also an option out of range (tol not finite
        and positive, a count beyond its bound, a number too large for a
        double).
    TypeError
        An option of the wrong type, or an array argument that is not an
        array of numbers.
    KeyboardInterrupt
        Ctrl-C, within one iteration; the interpreter lock is released while
        the core computes.

    Examples
    --------
    A ferromagnet of the half-filled Hubbard model on an 8 x 8 grid of the
    square lattice, spin as part of the orbital index (0 up, 1 down):

    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> w = velmora.uniform_weights(nk, nk)              # 1/64 each: per unit cell
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> eps = -2 * (np.cos(kx) + np.cos(ky))
    >>> H = np.einsum("ij,st->ijst", eps, np.eye(2))     # (8, 8, 2, 2), spin-diagonal
    >>> V = velmora.hubbard_kernel(nk, nk, sites=["A", "A"], U=8.0)  # flat in q
    >>> p0 = np.zeros((nk, nk, 2, 2), complex)
    >>> p0[..., 0, 0], p0[..., 1, 1] = 0.6, 0.4         # a small moment to start from
    >>> r = velmora.solve(w, H, V, p0, 1.0, 0.05)        # one electron per cell
    >>> r.converged
    True
    >>> print(np.round(r.orbital_occupations(), 3))      # n_up, n_down
    [0.986 0.014]
    >>> print(round(r.mu, 6))
    4.0
    """
    run = _run_options(tol, max_iter, mixing, history, damping, callback, verbose)
    pi = _problem_inputs(weights, hamiltonian, v_coulomb, electron_density0, T, hartree, reference_density,
                         local_interaction, symmetry, sectors, sector_counts, threads)
    arrays = pi.arrays
    p = checks.array("p0", p0, np.complex128, copy=False)
    raw = _solve(arrays.weights, arrays.hamiltonian, arrays.v_coulomb, p, pi.n0, pi.T, run.tol, run.max_iter,
                 run.mixing, run.history, run.damping, pi.hartree, arrays.reference_density,
                 arrays.local_interaction, arrays.symmetry, pi.sectors, pi.counts, pi.team, run.observe)
    return _result(raw, arrays, pi.n0, pi.T, pi.hartree)


class _RunOptions(NamedTuple):
    tol: float
    max_iter: int
    mixing: str
    history: int
    damping: float
    observe: Optional[Callable[..., bool]]


def _run_options(tol: object, max_iter: object, mixing: object, history: object, damping: object,
                 callback: object, verbose: object) -> _RunOptions:
    """The options of one run, checked, and the core's observer."""
    verbose = checks.flag("verbose", verbose)
    tol_value = checks.positive("tol", tol)
    iterations = checks.integer("max_iter", max_iter, 1, checks.MAX_COUNT)
    mixing_name = checks.choice("mixing", mixing, ("anderson", "plain"))
    history_length = checks.integer("history", history, 1, checks.MAX_COUNT)
    damping_value = checks.real("damping", damping)
    if not 0.0 < damping_value <= 1.0:
        raise ValueError(f"damping must be in (0, 1], not {damping_value}")
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable or None, not {type(callback).__name__}")

    observe = None
    if callback is not None or verbose:
        out = sys.stdout

        def observe(iteration: int, residual: float, energy: float, free_energy: float, mu: float,
                    step: float, density: Callable[[], NDArray[np.complex128]]) -> bool:
            info = IterationInfo(iteration, residual, energy, free_energy, mu, step, density)
            if verbose:
                print(f"iter {iteration:4d}  residual {residual:.3e}  free energy {free_energy:.15g}  "
                      f"mu {mu:.12g}  step {step:.3g}", file=out, flush=True)
            return callback is not None and bool(callback(info))  # type: ignore[operator]

    return _RunOptions(tol_value, iterations, mixing_name, history_length, damping_value, observe)


def _sectors(sectors: Optional[ArrayLike],
             sector_counts: Optional[ArrayLike]) -> tuple[Optional[list[int]], Optional[list[float]]]:
    """Sector labels as integers and counts as floats (the core checks the
    values against the problem)."""
    labels = None
    if sectors is not None:
        labels = checks.integers("sectors", sectors)
        # An empty list is not "no sectors": it labels no orbital.
        if not labels:
            raise ValueError("sectors must have one label per orbital, got none")
        for i, label in enumerate(labels):
            if not -2**63 <= label < 2**63:   # the core's 64-bit labels; it checks 0 to d - 1
                raise ValueError(f"sectors[{i}] = {label} is not a sector: labels are 0 to d - 1")
    return labels, (None if sector_counts is None else checks.reals("sector_counts", sector_counts))


class _ProblemArrays(NamedTuple):
    weights: NDArray[np.float64]
    hamiltonian: NDArray[np.complex128]
    v_coulomb: NDArray[np.complex128]
    reference_density: Optional[NDArray[np.complex128]]
    local_interaction: Optional[NDArray[np.complex128]]
    symmetry: Optional[NDArray[np.complex128]]


def _problem_arrays(weights: ArrayLike, hamiltonian: ArrayLike, v_coulomb: ArrayLike,
                    reference_density: Optional[ArrayLike], local_interaction: Optional[ArrayLike],
                    symmetry: Optional[ArrayLike]) -> _ProblemArrays:
    """The problem's arrays as read-only copies (what results keep: nothing
    the caller does to its own arrays afterwards changes them); the symmetry
    operations, which results do not keep, are read in place."""
    def optional(name: str, value: Optional[ArrayLike]) -> Optional[NDArray[np.complex128]]:
        return None if value is None else checks.array(name, value, np.complex128, copy=True)

    return _ProblemArrays(
        checks.array("weights", weights, np.float64, copy=True),
        checks.array("hamiltonian", hamiltonian, np.complex128, copy=True),
        checks.array("v_coulomb", v_coulomb, np.complex128, copy=True),
        optional("reference_density", reference_density),
        optional("local_interaction", local_interaction),
        None if symmetry is None else checks.array("symmetry", symmetry, np.complex128, copy=False),
    )


class _ProblemInputs(NamedTuple):
    arrays: _ProblemArrays
    n0: float
    T: float
    hartree: bool
    sectors: Optional[list[int]]
    counts: Optional[list[float]]
    team: int


def _problem_inputs(weights: ArrayLike, hamiltonian: ArrayLike, v_coulomb: ArrayLike, electron_density0: object,
                    T: object, hartree: object, reference_density: Optional[ArrayLike],
                    local_interaction: Optional[ArrayLike], symmetry: Optional[ArrayLike],
                    sectors: Optional[ArrayLike], sector_counts: Optional[ArrayLike],
                    threads: object) -> _ProblemInputs:
    """A problem's arguments, checked and converted as `solve` and `Problem`
    take them (the core checks the values against each other)."""
    checks.flag("hartree", hartree)
    team = checks.threads(threads)
    n0 = checks.real("electron_density0", electron_density0)
    t = checks.real("T", T)
    arrays = _problem_arrays(weights, hamiltonian, v_coulomb, reference_density, local_interaction, symmetry)
    labels, counts = _sectors(sectors, sector_counts)
    return _ProblemInputs(arrays, n0, t, bool(hartree), labels, counts, team)


def _result(raw: dict[str, Any], arrays: _ProblemArrays, n0: float, t: float, hartree: bool) -> ScfResult:
    for name in ("density", "fock"):
        raw[name].flags.writeable = False  # the record's own arrays, handed over without a copy
    history = ScfHistory(**raw.pop("history"))
    if raw["sector_mu"] is not None:
        raw["sector_mu"].flags.writeable = False
    return ScfResult(**raw, history=history, weights=arrays.weights, hamiltonian=arrays.hamiltonian,
                     v_coulomb=arrays.v_coulomb, electron_density0=n0, T=t, hartree=hartree,
                     reference_density=arrays.reference_density, local_interaction=arrays.local_interaction)

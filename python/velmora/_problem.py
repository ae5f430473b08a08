"""velmora.Problem: a calculation prepared once and solved many times.

A sweep over starts, temperatures, fillings or interaction strengths checks
the same arrays, transforms the same kernel and plans the same transforms
at every point; a `Problem` does that once. Its `solve` takes the options of
`velmora.solve`, and `replace` makes the variants a sweep needs, sharing
what does not change.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any, Optional, SupportsFloat

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._result import IterationInfo, ScfResult
from . import _checks as checks
from ._solve import _problem_inputs, _ProblemArrays, _result, _run_options
from ._velmora import _Problem

ComplexArray = NDArray[np.complex128]


class Problem:
    """A Hartree-Fock problem prepared for many runs.

    ``Problem(weights, hamiltonian, v_coulomb, electron_density0, T, ...)``
    checks the arrays as `solve` does (every shape first, then the values),
    keeps read-only copies of them, transforms the kernel and plans the
    transforms once. ``problem.solve(p0, ...)`` then equals
    ``velmora.solve(weights, hamiltonian, v_coulomb, p0, electron_density0,
    T, ...)`` with the same options, bit for bit, without repeating that
    work.

    Parameters
    ----------
    weights : array_like, shape (nk1, nk2)
        k-point weights, used as given (1/(nk1 nk2) for per-cell counts and
        energies), as for `solve`.
    hamiltonian : array_like, shape (nk1, nk2, d, d)
        H(k) on the grid in the lattice gauge, ``[i1, i2, a, b]`` at
        kappa = (i1/nk1, i2/nk2), as for `solve`.
    v_coulomb : array_like, shape (nk1, nk2, d, d) or (nk1, nk2, 1, 1)
        V(q) with the sign of H and q = 0 at index ceil(n/2) mod n on each
        axis (``np.fft.ifftshift`` of a kernel in FFT order), as for `solve`
        and the manual's conventions page (docs/conventions.rst).
    electron_density0 : float
        The target count sum_k w_k tr P(k), no spin factor.
    T : float
        The temperature, in the units of H.
    hartree, reference_density, local_interaction, symmetry, sectors, sector_counts
        As for `solve` (`sector_counts` is the default of every run; see
        `replace`).
    threads : int, optional
        Most OpenMP threads of every run and self-energy build of this
        problem, 1 to 1024 (default: the process-wide count when the
        problem is made). The transforms' plans serve every count.

    Notes
    -----
    Runs on one problem are serialised (they share its transform work
    space); a run releases the interpreter lock, so runs of different
    problems on several Python threads proceed together. A thread that
    waits for a problem another thread's run holds answers Ctrl-C (on the
    main thread: KeyboardInterrupt) within 20 ms. A run's callback cannot
    use its own problem, nor a variant that shares it (from `replace` with
    only a new target count, temperature or sector counts): that raises
    RuntimeError at once ("a run's callback cannot use the problem that is
    running"); a variant with new arrays is another problem. A problem holds
    the arrays once: every result of it shares them (read-only). It keeps
    the working fields of its last run for its next run and those of its
    variants, so that a sweep's runs allocate no new memory; they are freed
    with the last of them. All problems of the process together keep at
    most 256 MiB so.

    A problem pickles (to a Dask worker, a multiprocessing pool) as its
    arrays and settings, not its prepared core: unpickling prepares it
    again, with the team it was given or, without one, the default of the
    process that unpickles it.

    Attributes
    ----------
    weights, hamiltonian, v_coulomb, reference_density, local_interaction : ndarray or None
        The problem's read-only arrays (as results report them).
    electron_density0, T : float
        The target count and temperature of `solve`.
    hartree : bool
    shape : tuple of int
        (nk1, nk2, d).
    threads : int
        The team size of every run.

    Examples
    --------
    Prepare the half-filled Hubbard model once, then solve it at two
    temperatures; the cold run is the ferromagnet, the hot one stays
    paramagnetic:

    >>> import numpy as np
    >>> import velmora
    >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
    ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    >>> nk = 8
    >>> problem = velmora.Problem(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
    ...                           sq.kernel(nk, nk, onsite=8.0), sq.count(1.0), 0.05)
    >>> problem.shape
    (8, 8, 2)
    >>> p0 = sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]])
    >>> cold = problem.solve(p0)
    >>> hot = problem.replace(T=2.0).solve(p0)           # shares the prepared core
    >>> print(np.round(cold.orbital_occupations(), 3), np.round(hot.orbital_occupations(), 3))
    [0.986 0.014] [0.5 0.5]
    >>> cold == velmora.solve(problem.weights, problem.hamiltonian, problem.v_coulomb, p0, 1.0, 0.05)
    True
    """

    _arrays: _ProblemArrays
    _core: _Problem
    _n0: float
    _T: float
    _hartree: bool
    _sectors: Optional[list[int]]
    _counts: Optional[list[float]]
    _asked: Optional[int]

    def __init__(self, weights: ArrayLike, hamiltonian: ArrayLike, v_coulomb: ArrayLike,
                 electron_density0: SupportsFloat, T: SupportsFloat, *, hartree: bool = True,
                 reference_density: Optional[ArrayLike] = None, local_interaction: Optional[ArrayLike] = None,
                 symmetry: Optional[ArrayLike] = None, sectors: Optional[ArrayLike] = None,
                 sector_counts: Optional[ArrayLike] = None, threads: Optional[int] = None) -> None:
        pi = _problem_inputs(weights, hamiltonian, v_coulomb, electron_density0, T, hartree, reference_density,
                             local_interaction, symmetry, sectors, sector_counts, threads)
        arrays = pi.arrays
        if arrays.symmetry is not None:
            # Kept for replace(); the core holds its own copy.
            ops = np.array(arrays.symmetry, copy=True)
            ops.flags.writeable = False
            arrays = arrays._replace(symmetry=ops)
        core = _Problem(arrays.weights, arrays.hamiltonian, arrays.v_coulomb, pi.n0, pi.T, pi.hartree,
                        arrays.reference_density, arrays.local_interaction, arrays.symmetry, pi.sectors, pi.counts,
                        pi.team, None)
        self._set(arrays, core, pi.n0, pi.T, pi.hartree, pi.sectors, pi.counts, threads)

    def _set(self, arrays: _ProblemArrays, core: _Problem, n0: float, t: float, hartree: bool,
             sectors: Optional[list[int]], counts: Optional[list[float]], asked: Optional[int]) -> None:
        self._asked = asked
        self._arrays = arrays
        self._core = core
        self._n0 = n0
        self._T = t
        self._hartree = hartree
        self._sectors = sectors
        self._counts = counts

    # -- what the problem is ------------------------------------------------

    @property
    def weights(self) -> NDArray[np.float64]:
        return self._arrays.weights

    @property
    def hamiltonian(self) -> ComplexArray:
        return self._arrays.hamiltonian

    @property
    def v_coulomb(self) -> ComplexArray:
        return self._arrays.v_coulomb

    @property
    def reference_density(self) -> Optional[ComplexArray]:
        return self._arrays.reference_density

    @property
    def local_interaction(self) -> Optional[ComplexArray]:
        return self._arrays.local_interaction

    @property
    def symmetry(self) -> Optional[ComplexArray]:
        return self._arrays.symmetry

    @property
    def electron_density0(self) -> float:
        return self._n0

    @property
    def T(self) -> float:
        return self._T

    @property
    def hartree(self) -> bool:
        return self._hartree

    @property
    def sectors(self) -> Optional[tuple[int, ...]]:
        return None if self._sectors is None else tuple(self._sectors)

    @property
    def sector_counts(self) -> Optional[tuple[float, ...]]:
        return None if self._counts is None else tuple(self._counts)

    @property
    def shape(self) -> tuple[int, int, int]:
        nk1, nk2, d = self._core.shape
        return (int(nk1), int(nk2), int(d))

    @property
    def threads(self) -> int:
        return int(self._core.threads)

    def _arguments(self) -> dict[str, Any]:
        """What makes this problem again: every argument of Problem but the
        team, read from the attribute of the same name."""
        names = [name for name in inspect.signature(Problem.__init__).parameters if name not in ("self", "threads")]
        return {name: getattr(self, name) for name in names}

    def __reduce__(self) -> tuple[Any, ...]:
        # The prepared core stays in its process: a pickle holds the arrays
        # and settings, and unpickling prepares the problem again (its checks,
        # its transform; plans that process already has are reused). A team
        # that was asked for is kept; otherwise the unpickling process's
        # default applies (one thread on a Dask worker).
        return (_unpickle, (self._arguments(), self._asked))

    def __repr__(self) -> str:
        nk1, nk2, d = self.shape
        return (f"Problem(nk1={nk1}, nk2={nk2}, d={d}, electron_density0={self._n0!r}, T={self._T!r}, "
                f"hartree={self._hartree}, threads={self.threads})")

    # -- runs -----------------------------------------------------------------

    def solve(self, p0: ArrayLike, *, tol: SupportsFloat = 1e-10, max_iter: int = 1000, mixing: str = "anderson",
              history: int = 10, damping: SupportsFloat = 1.0,
              callback: Optional[Callable[[IterationInfo], object]] = None, verbose: bool = False) -> ScfResult:
        """Run the self-consistent loop from `p0`.

        Parameters
        ----------
        p0 : array_like, shape (nk1, nk2, d, d)
            The starting density (finite; put in the symmetry class first
            when the problem has one).
        tol, max_iter, mixing, history, damping, callback, verbose
            As for `solve`.

        Returns
        -------
        ScfResult
            As `solve` returns it; its problem arrays are this problem's.

        Raises
        ------
        ValueError
            p0 of another shape ("p0 must be (nk1, nk2, d, d) = ...; got
            ...") or with a non-finite entry; an option out of range.
        TypeError
            An option of the wrong type.
        KeyboardInterrupt
            Ctrl-C, within one iteration.

        Examples
        --------
        >>> import velmora
        >>> sq = velmora.Model([[1, 0], [0, 1]], [("A", (0, 0))], [(-1.0, "A", "A", (1, 0))], spinful=True)
        >>> problem = velmora.Problem(velmora.uniform_weights(6, 1), sq.hamiltonian(6, 1),
        ...                           sq.kernel(6, 1, onsite=2.0), sq.count(1.0), 0.1)
        >>> r = problem.solve(sq.start(6, 1, 1.0), tol=1e-9)
        >>> r.converged, r.residual < 1e-9
        (True, True)
        """
        run = _run_options(tol, max_iter, mixing, history, damping, callback, verbose)
        p = checks.array("p0", p0, np.complex128, copy=False)
        raw = self._core.solve(p, self._n0, self._T, self._counts, run.tol, run.max_iter, run.mixing, run.history, run.damping,
                               run.observe)
        return _result(raw, self._arrays, self._n0, self._T, self._hartree)

    def self_energy(self, density: ArrayLike) -> ComplexArray:
        """Sigma[P] of this problem: the exchange term, plus the direct term
        and the local interaction when the problem has them.

        Linear in P: the reference density's shift is not included (with a
        reference, F = H + Sigma[P] - Sigma[P_ref]). One build costs about
        one iteration's transforms; linear response (`stability`) is made of
        such builds.

        Parameters
        ----------
        density : array_like, shape (nk1, nk2, d, d)
            Any finite field of the problem's shape (Hermitian or not).

        Returns
        -------
        ndarray of complex128, shape (nk1, nk2, d, d)

        Examples
        --------
        At a converged state, fock = H + Sigma[density]:

        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))], [(-1.0, "A", "A", (1, 0))], spinful=True)
        >>> problem = velmora.Problem(velmora.uniform_weights(6, 1), sq.hamiltonian(6, 1),
        ...                           sq.kernel(6, 1, onsite=2.0), sq.count(1.0), 0.1)
        >>> r = problem.solve(sq.start(6, 1, 1.0))
        >>> sigma = problem.self_energy(r.density)
        >>> bool(np.allclose(sigma, r.fock - r.hamiltonian, atol=1e-12))
        True
        """
        return np.asarray(self._core.self_energy(checks.array("density", density, np.complex128, copy=False)))

    # -- variants ---------------------------------------------------------------

    def replace(self, *, electron_density0: Optional[SupportsFloat] = None, T: Optional[SupportsFloat] = None,
                sector_counts: Optional[ArrayLike] = None, kernel_scale: Optional[SupportsFloat] = None, v_coulomb: Optional[ArrayLike] = None,
                hamiltonian: Optional[ArrayLike] = None,
                local_interaction: Optional[ArrayLike] = None) -> "Problem":
        """The same problem with some inputs changed.

        A new target count or temperature shares this problem's prepared
        core (no check of the arrays, no transform): the cheap variants of a
        sweep over filling or T. A new kernel, a kernel scale (V -> s V, a
        sweep over the interaction strength), a new H or a new local
        interaction of the same shape prepares a new core; the transforms'
        plans are reused, and so are the working fields of the runs (the
        variants of one problem keep them for each other).

        Parameters
        ----------
        electron_density0, T : float, optional
            Checked as `solve` checks them.
        sector_counts : array_like of float, optional
            New counts of the sectors (a sweep over S_z); they must sum to
            the (new) electron_density0.
        kernel_scale : float, optional
            Multiplies v_coulomb (the given one, or the new `v_coulomb`).
        v_coulomb, hamiltonian, local_interaction : array_like, optional
            Replacements of the problem's arrays (same shapes).

        Returns
        -------
        Problem

        Raises
        ------
        ValueError
            A value that `Problem` or `solve` would refuse; a kernel_scale
            that is not finite ("kernel_scale must be finite, not nan") or
            makes a finite kernel overflow.

        Examples
        --------
        A sweep over the interaction strength, each variant from the same
        problem:

        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> base = velmora.Problem(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                        sq.kernel(nk, nk, onsite=1.0), sq.count(1.0), 0.05)
        >>> p0 = sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]])
        >>> for U in (2.0, 8.0):
        ...     r = base.replace(kernel_scale=U).solve(p0)
        ...     n_up, n_down = r.orbital_occupations()
        ...     print(U, round(float(n_up - n_down), 3))   # the moment grows with U
        2.0 0.213
        8.0 0.972
        """
        n0 = self._n0 if electron_density0 is None else checks.real("electron_density0", electron_density0)
        t = self._T if T is None else checks.real("T", T)
        counts = self._counts if sector_counts is None else checks.reals("sector_counts", sector_counts)
        if kernel_scale is None and v_coulomb is None and hamiltonian is None and local_interaction is None:
            # Checked here as the core would check them at a run.
            self._core.check_run(n0, t, counts)
            out = object.__new__(Problem)
            out._set(self._arrays, self._core, n0, t, self._hartree, self._sectors, counts, self._asked)
            return out
        a = self._arrays
        v = a.v_coulomb if v_coulomb is None else checks.array("v_coulomb", v_coulomb, np.complex128, copy=True)
        if kernel_scale is not None:
            scale = checks.real("kernel_scale", kernel_scale, finite=True)
            with np.errstate(over="ignore", invalid="ignore"):   # refused below by name
                scaled = v * scale
            # A finite kernel that the scale makes infinite is the scale's fault.
            if not np.isfinite(scaled).all() and np.isfinite(v).all():
                raise ValueError(f"kernel_scale = {scale!r} makes v_coulomb overflow")
            v = scaled
            v.flags.writeable = False
        # The arrays not replaced are this problem's own read-only copies:
        # the variant and its results share them.
        arrays = a._replace(
            v_coulomb=v,
            hamiltonian=a.hamiltonian if hamiltonian is None else checks.array("hamiltonian", hamiltonian, np.complex128,
                                                                          copy=True),
            local_interaction=a.local_interaction if local_interaction is None else checks.array(
                "local_interaction", local_interaction, np.complex128, copy=True))
        core = _Problem(arrays.weights, arrays.hamiltonian, arrays.v_coulomb, n0, t, self._hartree,
                        arrays.reference_density, arrays.local_interaction, arrays.symmetry, self._sectors, counts,
                        self.threads, self._core)
        out = object.__new__(Problem)
        out._set(arrays, core, n0, t, self._hartree, self._sectors, counts, self._asked)
        return out


def _unpickle(arguments: dict[str, Any], threads: Optional[int]) -> Problem:
    return Problem(**arguments, threads=threads)

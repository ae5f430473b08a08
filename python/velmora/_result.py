"""The records of a velmora.solve run: the result, its history and the
per-iteration report, with what NumPy adds best on top of them: bands at any
k by Fourier interpolation of the self-energy, occupations, gaps, the density
of states, and saving to / loading from one .npz file."""

from __future__ import annotations

import contextlib
import hashlib
import math
import os
import struct
import sys
import typing
import zipfile
import zlib
from dataclasses import dataclass, field, fields
from typing import IO, Any, Callable, Dict, Iterator, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

#: Tag stored under "format" in every file ScfResult.save writes, and the
#: layout version under "format_version"; load refuses files without them.
FORMAT_TAG = "velmora.ScfResult"
FORMAT_VERSION = 1

PathOrFile = Union[str, "os.PathLike[str]", IO[bytes]]
HamiltonianAtK = Union[ArrayLike, Callable[[NDArray[np.float64]], ArrayLike]]

# Working arrays of the chunked evaluations stay below this many complex or
# real entries (64 MiB of complex128), whatever the number of k or energies.
_CHUNK_ENTRIES = 1 << 22


@dataclass(frozen=True)
class IterationInfo:
    """What one iteration of :func:`solve` reports to its callback.

    Attributes
    ----------
    iteration : int
        Zero-based index.
    residual : float
        ``max |P_out - P_in|``.
    energy, free_energy : float
        Of this iteration's output density P_out.
    mu : float
        The chemical potential of this iteration.
    step : float
        Length of the step that produced this iteration's input density (0
        for p0; for Anderson mixing the fraction of the extrapolated or
        damped step that the free-energy line search kept).
    density : ndarray of complex128, shape (nk1, nk2, d, d)
        This iteration's output density P_out, as a read-only copy made on
        access; available while the callback runs (afterwards reading it
        raises RuntimeError).

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
    ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    >>> nk = 8
    >>> seen = []
    >>> def watch(info):
    ...     seen.append((info.iteration, info.residual, info.density.shape))
    ...     return info.iteration == 2                    # True stops the run
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
    ...                   sq.kernel(nk, nk, onsite=8.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
    ...                   sq.count(1.0), 0.05, callback=watch)
    >>> [i for i, _, _ in seen], seen[-1][2], r.converged
    ([0, 1, 2], (8, 8, 2, 2), False)
    """

    iteration: int
    residual: float
    energy: float
    free_energy: float
    mu: float
    step: float
    _density: Optional[Callable[[], NDArray[np.complex128]]] = field(default=None, repr=False, compare=False)

    @property
    def density(self) -> NDArray[np.complex128]:
        """This iteration's output density P_out, (nk1, nk2, d, d): a
        read-only copy, available while the callback runs (afterwards a
        RuntimeError; keep the copy, not the info)."""
        if self._density is None:
            raise RuntimeError("this IterationInfo carries no density")
        return self._density()


def _owned(a: Any) -> Any:
    """`a` itself when it is a read-only array that owns its memory or views
    memory no other array can write (the core's outputs); else a read-only
    copy, so that a record never shares memory with the caller's arrays."""
    if not isinstance(a, np.ndarray):
        return a
    if not a.flags.writeable and not isinstance(a.base, np.ndarray) and a.flags.c_contiguous:
        return a
    out = np.array(a, order="C", copy=True)
    out.flags.writeable = False
    return out


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return False
        return a.dtype == b.dtype and a.shape == b.shape and bool(np.array_equal(a, b, equal_nan=True))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return bool(a == b)


class _Record:
    """Frozen records that own read-only copies of their arrays.

    Two records are equal when they are of the same type and every field is
    equal exactly: arrays by dtype, shape and value (NaN equal to NaN),
    numbers by value, nested records likewise. So a result read back by
    :func:`load` equals the one saved. The hash is that of the scalar fields
    and the shapes, consistent with that equality."""

    def __post_init__(self) -> None:
        for f in fields(self):  # type: ignore[arg-type]
            object.__setattr__(self, f.name, _owned(getattr(self, f.name)))

    def __setstate__(self, state: Dict[str, Any]) -> None:
        # A record is whole or not made: a field missing from the pickle
        # would surface later as an AttributeError of ==, save or compact.
        name = type(self).__name__
        if not isinstance(state, dict):
            raise ValueError(f"cannot unpickle {name}: its state is a {type(state).__name__}, not a dict of fields")
        known = [f.name for f in fields(self)]  # type: ignore[arg-type]
        missing = [f for f in known if f not in state]
        if missing:
            raise ValueError(f"cannot unpickle {name}: missing field(s) {', '.join(missing)}")
        unknown = sorted(str(key) for key in state if key not in known)
        if unknown:
            raise ValueError(f"cannot unpickle {name}: unknown field(s) {', '.join(unknown)}")
        # Unpickling (a Dask transfer, multiprocessing) makes fresh arrays,
        # writeable by default: they are the record's own, so read-only again.
        for value in state.values():
            if isinstance(value, np.ndarray):
                value.flags.writeable = False
        self.__dict__.update(state)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(_same(getattr(self, f.name), getattr(other, f.name))
                   for f in fields(self))  # type: ignore[arg-type]

    def __hash__(self) -> int:
        key = []
        for f in fields(self):  # type: ignore[arg-type]
            value = getattr(self, f.name)
            if isinstance(value, np.ndarray):
                key.append(value.shape)
            elif isinstance(value, (int, float, bool, str, type(None))):
                key.append(0 if isinstance(value, float) and math.isnan(value) else value)
        return hash((type(self).__name__, tuple(key)))

    def __sizeof__(self) -> int:
        # The bytes of every array held, shared ones included (a pickle or a
        # Dask transfer copies each), so that sys.getsizeof, and Dask's
        # default sizeof, which calls it, see the data and not the wrapper.
        size = object.__sizeof__(self) + sys.getsizeof(self.__dict__)
        for f in fields(self):  # type: ignore[arg-type]
            value = getattr(self, f.name)
            if isinstance(value, np.ndarray):
                size += value.nbytes
            elif isinstance(value, _Record):
                size += sys.getsizeof(value)
        return size


@dataclass(frozen=True, repr=False, eq=False)
class ScfHistory(_Record):
    """Per-iteration values of a :func:`solve` run, one entry per iteration.

    Plot ``history.residual`` on a log scale to see how a run converged.

    Attributes
    ----------
    residual : ndarray of float64
        ``max |P_out - P_in|`` of each iteration.
    free_energy : ndarray of float64
        Of each output density.
    mu : ndarray of float64
        Of each iteration.
    step : ndarray of float64
        Length of the step that produced each input (0 for p0).

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 6
    >>> H = velmora.hamiltonian_from_hoppings({(1, 0): [[-1.0]], (-1, 0): [[-1.0]]}, nk, nk)
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), H, np.full((nk, nk, 1, 1), 1.0),
    ...                   np.full((nk, nk, 1, 1), 0.5), 0.5, 0.1)
    >>> len(r.history.residual) == r.iterations, bool(r.history.residual[-1] < 1e-10)
    (True, True)
    """

    residual: NDArray[np.float64]
    free_energy: NDArray[np.float64]
    mu: NDArray[np.float64]
    step: NDArray[np.float64]

    def __repr__(self) -> str:
        return f"ScfHistory({len(self.residual)} iterations)"


@dataclass(frozen=True, repr=False, eq=False)
class ScfResult(_Record):
    """Result of :func:`solve`.

    Attributes
    ----------
    density : ndarray of complex128, shape (nk1, nk2, d, d)
        The output density P_out of the last iteration: Hermitian,
        eigenvalues in [0, 1], holding the target count. Never an
        extrapolated density.
    fock : ndarray of complex128, shape (nk1, nk2, d, d)
        H + Sigma[density].
    energy : float
        sum_k w_k Re tr[P (H + Sigma[P]/2)] of the density (the same
        functional as the energy of ``hartreefock_iteration_zentho``).
    entropy : float
        S = -sum_k w_k sum_n [f ln f + (1 - f) ln(1 - f)] over the
        occupations f of the density.
    free_energy : float
        ``energy - |T| * entropy``: at finite T the quantity that the
        self-consistent state minimises at fixed electron count, and the one
        to compare between phases.
    mu : float
        Chemical potential placing the target count on the eigenvalues of
        fock (with sector counts, the mean of `sector_mu`).
    iterations : int
        Number of iterations run.
    converged : bool
        Whether residual < tol; then the density is a finite fixed point
        holding the target count.
    residual : float
        ``max |P_out - P_in|`` of the last iteration.
    commutator : float
        ``max |F P - P F|`` of (fock, density).
    history : ScfHistory
        Per-iteration residual, free energy, mu and step.
    weights, hamiltonian, v_coulomb, electron_density0, T, hartree, reference_density, local_interaction
        The problem, as solve received it (arrays converted to float64 /
        complex128).
    sector_mu : ndarray of float64, shape (sectors,) or None
        With `sector_counts` of two sectors or more, the chemical potential
        of each sector (for spin sectors at fixed S_z, mu_up - mu_down is
        the field that holds the moment); None otherwise.

    Notes
    -----
    The record owns its arrays and they are read-only: changing the arrays
    passed to solve afterwards does not change the result, and writing into
    ``r.density`` raises ValueError. A record built by hand copies the
    arrays it is given.

    Two results are equal (``==``) when every field is: arrays by dtype,
    shape and every value (NaN equal to NaN), numbers exactly, the history
    likewise; so ``load(path) == r`` after ``r.save(path)``. Results are
    hashable, by their scalars and shapes, consistently with that equality.

    Grid point (i1, i2) is the crystal momentum with reduced coordinates
    kappa = (i1/nk1, i2/nk2) (units of the reciprocal vectors), H(k) is taken
    in the lattice gauge H(k) = sum_R t(R) exp(2 pi i k.R), and the
    self-energy on the grid is Sigma = fock - hamiltonian (exchange, plus the
    direct term and the reference shift when solve was asked for them).

    Methods: `self_energy_at` and `bands` (bands at any k by Fourier
    interpolation of Sigma), `levels` (eigenvalues of fock on the grid),
    `orbital_occupations`, `gap`, `direct_gap`, `dos`, `save` (read back
    with velmora's `load`) and `compact` (the result without the problem's
    arrays, to send between processes).

    ``sys.getsizeof(r)`` counts every array the record holds, the problem's
    included (at 32x32 with d = 4 about 1 MiB, half of it H and V); Dask's
    default `sizeof` calls it, so a cluster sees that size.

    Examples
    --------
    A ferromagnet of the half-filled Hubbard model (U = 12, 8 x 8 grid):

    >>> import numpy as np
    >>> import velmora
    >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
    ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    >>> nk = 8
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
    ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
    ...                   sq.count(1.0), 0.05)

    >>> r.converged, r.iterations == len(r.history.residual)
    (True, True)
    >>> print(np.round(r.orbital_occupations(), 3))     # spin up, spin down: fully polarised
    [1. 0.]
    >>> print(round(r.gap(), 4))
    4.0
    >>> bool(r.commutator < 1e-8), r.density.shape
    (True, (8, 8, 2, 2))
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
    local_interaction: Optional[NDArray[np.complex128]] = None
    # Each sector's chemical potential, when solve was given sector_counts
    # (then mu is their mean).
    sector_mu: Optional[NDArray[np.float64]] = None

    def __repr__(self) -> str:
        nk1, nk2, d, _ = self.density.shape
        state = "converged" if self.converged else "not converged"
        return (f"ScfResult({state} in {self.iterations} iterations, grid {nk1}x{nk2}, d={d}, "
                f"free_energy={self.free_energy:.12g}, mu={self.mu:.10g}, residual={self.residual:.2e})")

    # ------------------------------------------------------------------
    # Bands at any k
    # ------------------------------------------------------------------

    def self_energy_at(self, k: ArrayLike) -> NDArray[np.complex128]:
        """The self-energy at arbitrary reduced k, Fourier-interpolated from the grid.

        Parameters
        ----------
        k : array_like, shape (..., 2)
            Reduced coordinates (units of the reciprocal vectors; grid point
            (i1, i2) is k = (i1/nk1, i2/nk2)).

        Returns
        -------
        ndarray of complex128, shape (..., d, d)
            The matrices Sigma(k) below.

        Raises
        ------
        ValueError
            If `k` is not (..., 2) or not finite.

        Notes
        -----
        ::

            Sigma(k) = sum_R c(R) Sigma(R) exp(2 pi i k.R),
            Sigma(R) = (1/N) sum_kappa Sigma(kappa) exp(-2 pi i kappa.R),

        with Sigma(kappa) = fock - hamiltonian on the N = nk1 nk2 grid points
        and R = (R1, R2) over the centred range ``|R_i| <= nk_i/2``. On an odd
        axis that range holds nk_i values, each with weight 1; on an even axis
        it holds nk_i + 1, and the two ends R_i = +-nk_i/2 (one and the same
        Fourier coefficient) carry weight 1/2 each; c(R) is the product of the
        two axis weights. The interpolant equals Sigma at every grid point,
        is periodic (k and k + integer give the same matrix), is Hermitian
        wherever Sigma is Hermitian on the grid, and real-symmetric wherever
        Sigma is real-symmetric at every grid point. For a short-range
        Sigma(R) (an insulator's exchange with a short-range kernel) it
        converges exponentially with the grid between the grid points.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> sigma = r.self_energy_at([[0.1, 0.2]])             # off the grid
        >>> sigma.shape
        (1, 2, 2)
        >>> grid = r.self_energy_at(velmora.k_grid(nk, nk))   # on the grid: fock - H
        >>> bool(np.allclose(grid, r.fock - r.hamiltonian, atol=1e-10))
        True
        """
        kk = _reduced_k(k)
        nk1, nk2, d, _ = self.fock.shape
        lead = kk.shape[:-1]
        flat_k = kk.reshape(-1, 2)
        m = flat_k.shape[0]
        out = np.zeros((m, d * d), dtype=np.complex128)
        if m == 0 or d == 0 or nk1 * nk2 == 0:
            return out.reshape(lead + (d, d))
        sigma = np.asarray(self.fock - self.hamiltonian, dtype=np.complex128)
        coeff = np.fft.fft2(sigma, axes=(0, 1)) / (nk1 * nk2)   # Sigma(R) at R mod nk
        r1, c1 = _centred_axis(nk1)
        r2, c2 = _centred_axis(nk2)
        table = coeff[np.ix_(r1 % nk1, r2 % nk2)] * (c1[:, None] * c2[None, :])[:, :, None, None]
        # (R2, R1 * d * d): contract R2 by one matrix product, then R1 per k.
        by_r2 = np.ascontiguousarray(table.transpose(1, 0, 2, 3)).reshape(len(r2), len(r1) * d * d)
        step = max(1, _CHUNK_ENTRIES // (len(r1) * d * d))
        for s in range(0, m, step):
            part = flat_k[s:s + step]
            phase1 = np.exp(2j * np.pi * part[:, 0:1] * r1[None, :])
            phase2 = np.exp(2j * np.pi * part[:, 1:2] * r2[None, :])
            summed = (phase2 @ by_r2).reshape(len(part), len(r1), d * d)
            out[s:s + step] = np.einsum("mr,mrx->mx", phase1, summed)
        return out.reshape(lead + (d, d))

    def bands(self, k: ArrayLike, hamiltonian: HamiltonianAtK) -> NDArray[np.float64]:
        """Eigenvalues of H(k) + Sigma(k) at arbitrary reduced k, ascending.

        Parameters
        ----------
        k : array_like, shape (..., 2)
            Reduced coordinates (see `self_energy_at`).
        hamiltonian : array_like or callable
            The caller's H at those k, in the lattice gauge of the grid's H
            (H(k) = sum_R t(R) exp(2 pi i k.R)): an array (..., d, d)
            matching k, or a callable that takes the k array (..., 2) and
            returns it.

        Returns
        -------
        ndarray of float64, shape (..., d)
            eigvalsh of the Hermitian part of H(k) + Sigma(k), with Sigma(k)
            from `self_energy_at`. At a grid point (and H equal to the grid's
            hamiltonian) these are the eigenvalues of fock there, to
            rounding.

        Raises
        ------
        ValueError
            If `k` is not (..., 2) or not finite, or the Hamiltonian does not
            have the shape of k without its last axis, then (d, d).

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> kappa, dist, ticks = velmora.k_path([("G", (0, 0)), ("X", (0.5, 0)), ("M", (0.5, 0.5))], 5)
        >>> e = r.bands(kappa, sq.hamiltonian(at=kappa))
        >>> e.shape
        (11, 2)
        >>> print(np.round(e[0], 4))                           # at Gamma: majority, minority band
        [-4.  8.]
        """
        kk = _reduced_k(k)
        h_raw = hamiltonian(kk) if callable(hamiltonian) else hamiltonian
        h = np.asarray(h_raw, dtype=np.complex128)
        d = self.fock.shape[-1]
        want = kk.shape[:-1] + (d, d)
        if h.shape != want:
            raise ValueError(f"hamiltonian must have shape {want} (the shape of k without its last "
                             f"axis, then (d, d)), not {h.shape}")
        f = h + self.self_energy_at(kk)
        hermitian = 0.5 * (f + np.conj(np.swapaxes(f, -1, -2)))
        return np.asarray(np.linalg.eigvalsh(hermitian), dtype=np.float64)

    # ------------------------------------------------------------------
    # Observables on the grid
    # ------------------------------------------------------------------

    def levels(self) -> NDArray[np.float64]:
        """Eigenvalues eps_kn of fock at every grid point, ascending.

        Returns
        -------
        ndarray of float64, shape (nk1, nk2, d)
            Taken from the lower triangle of each F(k), as the core does.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> eps = r.levels()
        >>> eps.shape
        (8, 8, 2)
        >>> int((eps < r.mu).sum())                            # one level below mu at each of 64 k
        64
        """
        return np.asarray(np.linalg.eigvalsh(self.fock), dtype=np.float64)

    def orbital_occupations(self) -> NDArray[np.float64]:
        """Occupation of each orbital, n_a = sum_k w_k Re P_aa(k).

        Returns
        -------
        ndarray of float64, shape (d,)
            sum_a n_a = sum_k w_k tr P(k) = electron_density0 (to the
            precision of the chemical potential). With the orbital index =
            (orbital, spin), spin-resolved fillings and moments follow from
            these.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> n_up, n_down = r.orbital_occupations()             # orbital index 2 a + s of Model
        >>> print(round(float(n_up + n_down), 6), round(float(n_up - n_down), 3))
        1.0 1.0
        """
        occ: NDArray[np.float64] = np.einsum("ij,ijaa->a", self.weights, self.density).real.copy()
        return occ

    def _gap_levels(self) -> Tuple[Optional[NDArray[np.float64]], int]:
        """(levels, n) for an insulator with n of its d bands filled; (None, 0)
        for a metal; (levels, 0) when no gap can be measured (n = 0 or d)."""
        eps = self.levels()
        d = eps.shape[-1]
        if eps.size == 0:
            return eps, 0
        below = np.count_nonzero(eps < self.mu, axis=-1)
        n = int(below.flat[0])
        total = float(np.sum(self.weights))
        if not np.all(below == n) or abs(self.electron_density0 - n * total) > _FILLED_TOL * total:
            return None, 0
        return eps, (n if 0 < n < d else 0)

    def gap(self) -> float:
        """Band gap on the grid: the lowest unoccupied level minus the highest occupied one.

        Returns
        -------
        float
            An insulator's gap, min_k eps_{k,n} - max_k eps_{k,n-1} > 0,
            when the same number n of levels lies below mu at every grid
            point and those n bands hold the target count
            (``|electron_density0 - n sum_k w_k| <= 1e-8 sum_k w_k``).
            Otherwise some band is partly filled (a metal, a semimetal with
            overlapping bands, a doped insulator) and the result is 0.0. nan
            when every level is occupied or every level empty (nothing to
            measure).

        Notes
        -----
        Levels are the eigenvalues eps_kn of fock, and occupied means below
        mu. The value is the indirect gap of the grid: a band edge between
        grid points is missed (use `bands` on a finer path for that).

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> print(round(r.gap(), 4), round(r.direct_gap(), 4))    # indirect, and vertical = U
        4.0 12.0
        """
        eps, n = self._gap_levels()
        if eps is None:
            return 0.0
        if n == 0:
            return math.nan
        return float(np.min(eps[..., n]) - np.max(eps[..., n - 1]))

    def direct_gap(self) -> float:
        """Smallest vertical gap on the grid, min_k (eps_{k,n} - eps_{k,n-1}).

        Returns
        -------
        float
            The gap, n being the number of filled bands; the same conditions
            as `gap` apply: 0.0 for a metal, nan when every level is
            occupied or every level empty. Always at least `gap`.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> r.direct_gap() >= r.gap()
        True
        """
        eps, n = self._gap_levels()
        if eps is None:
            return 0.0
        if n == 0:
            return math.nan
        return float(np.min(eps[..., n] - eps[..., n - 1]))

    def dos(self, energies: ArrayLike, width: float) -> NDArray[np.float64]:
        """Gaussian-broadened density of states of the levels of fock.

        ::

            D(E) = sum_k w_k sum_n g(E - eps_kn),
            g(x) = exp(-x^2 / (2 width^2)) / (width sqrt(2 pi)).

        Parameters
        ----------
        energies : array_like
            Where to evaluate D, any shape.
        width : float
            Standard deviation of g (> 0).

        Returns
        -------
        ndarray of float64
            D at every entry of `energies`, in its shape.

        Raises
        ------
        ValueError
            If `width` is not a positive finite number.

        Notes
        -----
        g is normalised, so int D dE = d sum_k w_k,
        int E D dE = sum_k w_k sum_n eps_kn and
        int E^2 D dE = sum_k w_k sum_n eps_kn^2 + width^2 d sum_k w_k. With
        weights 1/N this is the density of states per unit cell.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> d = r.dos(np.linspace(-8, 20, 281), 0.2)         # both bands, -4..4 and 8..16
        >>> print(round(float(d.sum() * 0.1), 3))              # integrates to the d = 2 levels per cell
        2.0
        """
        sigma = float(width)
        if not (sigma > 0.0 and math.isfinite(sigma)):
            raise ValueError(f"width must be a positive finite number, not {width!r}")
        e = np.asarray(energies, dtype=np.float64)
        eps = self.levels()
        d = eps.shape[-1]
        eps_flat = eps.reshape(-1)
        w_flat = np.repeat(np.asarray(self.weights, dtype=np.float64).reshape(-1), d)
        e_flat = e.reshape(-1)
        out = np.zeros(e_flat.shape, dtype=np.float64)
        if eps_flat.size == 0:
            return out.reshape(e.shape)
        norm = 1.0 / (sigma * math.sqrt(2.0 * math.pi))
        step = max(1, _CHUNK_ENTRIES // eps_flat.size)
        for s in range(0, e_flat.size, step):
            x = (e_flat[s:s + step, None] - eps_flat[None, :]) / sigma
            out[s:s + step] = norm * (np.exp(-0.5 * x * x) @ w_flat)
        return out.reshape(e.shape)

    # ------------------------------------------------------------------
    # Saving and sending
    # ------------------------------------------------------------------

    def compact(self) -> "CompactResult":
        """The result without the problem's arrays.

        Returns
        -------
        CompactResult
            density, fock, the scalars and the history (sharing this
            record's arrays), without weights, hamiltonian, v_coulomb,
            reference_density and local_interaction: about half the bytes
            with a d x d kernel, and a fingerprint of each of those arrays.
            ``compact().with_problem(problem)`` gives the full record back.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> c = r.compact()                                     # to send back from a worker
        >>> c.energy == r.energy
        True
        >>> problem = velmora.Problem(r.weights, r.hamiltonian, r.v_coulomb, r.electron_density0, r.T)
        >>> c.with_problem(problem) == r
        True
        """
        own = {f.name: getattr(self, f.name) for f in fields(CompactResult) if f.name != "problem_fingerprint"}
        return CompactResult(**own, problem_fingerprint=_problem_fingerprint(self))

    def save(self, path: PathOrFile) -> None:
        """Write the result to one compressed .npz archive.

        Parameters
        ----------
        path : str, path-like or binary file
            The file name (exactly that name; no suffix is added) or an open
            binary file.

        See Also
        --------
        load : reads it back; its density can seed p0 of the next solve.

        Notes
        -----
        Stored: every array and scalar of the result (density, fock, energy,
        free_energy, entropy, mu, iterations, converged, residual, commutator
        and the history as history_residual, history_free_energy, history_mu,
        history_step), the problem (weights, hamiltonian, v_coulomb,
        electron_density0, T, hartree, and reference_density when there is
        one), the velmora version as velmora_version, and the tags
        format = "velmora.ScfResult" and format_version. Nothing is pickled:
        every entry is a numeric, boolean or string array.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05)

        >>> import io
        >>> f = io.BytesIO()                                    # or a file name
        >>> r.save(f)
        >>> _ = f.seek(0)
        >>> velmora.load(f) == r
        True
        """
        from . import __version__   # at call time: the package imports this module

        entries: Dict[str, Any] = {
            "format": np.array(FORMAT_TAG),
            "format_version": np.array(FORMAT_VERSION, dtype=np.int64),
            "velmora_version": np.array(str(__version__)),
        }
        entries.update(_entries(self))
        if isinstance(path, (str, os.PathLike)):
            with open(os.fspath(path), "wb") as f:
                np.savez_compressed(f, **entries)
        else:
            np.savez_compressed(path, **entries)


@dataclass(frozen=True, repr=False, eq=False)
class CompactResult(_Record):
    """A :func:`solve` result without the problem's arrays (`ScfResult.compact`).

    What a sweep or a remote task needs to send back: the problem's H, V
    and weights are the caller's already, and with a d x d kernel they are
    half of a full record (at 32x32, d = 4: 0.5 of 1.0 MiB pickled).

    Attributes
    ----------
    density, fock, energy, free_energy, entropy, mu, iterations, converged, residual, commutator, history
        As in `ScfResult`.
    electron_density0, T, hartree
        The scalars of the problem.
    problem_fingerprint : tuple of str
        A digest (BLAKE2b of dtype, shape and bytes; "" for None) of each of
        the problem's weights, hamiltonian, v_coulomb, reference_density and
        local_interaction, in that order: `with_problem` takes only the
        problem whose arrays these are.
    sector_mu : ndarray of float64 or None
        As in `ScfResult`.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
    ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    >>> nk = 8
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
    ...                   sq.kernel(nk, nk, onsite=12.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
    ...                   sq.count(1.0), 0.05)

    >>> c = r.compact()
    >>> c.converged, c.levels().shape
    (True, (8, 8, 2))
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
    electron_density0: float
    T: float
    problem_fingerprint: Tuple[str, ...]
    hartree: bool = False
    sector_mu: Optional[NDArray[np.float64]] = None

    def __post_init__(self) -> None:
        super().__post_init__()
        fp = self.problem_fingerprint
        if not (isinstance(fp, tuple) and len(fp) == len(_PROBLEM_ARRAYS) and all(isinstance(x, str) for x in fp)):
            raise ValueError(f"problem_fingerprint must be a tuple of {len(_PROBLEM_ARRAYS)} strings "
                             f"(ScfResult.compact makes it)")

    def __repr__(self) -> str:
        nk1, nk2, d, _ = self.density.shape
        state = "converged" if self.converged else "not converged"
        return (f"CompactResult({state} in {self.iterations} iterations, grid {nk1}x{nk2}, d={d}, "
                f"free_energy={self.free_energy:.12g}, mu={self.mu:.10g}, residual={self.residual:.2e})")

    def levels(self) -> NDArray[np.float64]:
        """Eigenvalues of fock at every grid point, ascending, (nk1, nk2, d)."""
        return np.asarray(np.linalg.eigvalsh(self.fock), dtype=np.float64)

    def with_problem(self, problem: Any) -> ScfResult:
        """The full result, with the arrays of the problem that produced it.

        Parameters
        ----------
        problem : Problem
            Of this result's grid and orbitals, target count, temperature
            and direct term, with the arrays of the run, bit for bit
            (weights, hamiltonian, v_coulomb, reference_density and
            local_interaction, each present or absent as in the run): so
            that fock is H + Sigma[density] of the record. Its arrays are
            shared, not copied.

        Returns
        -------
        ScfResult

        Raises
        ------
        ValueError
            If the problem's shape, electron_density0, T, hartree or one of
            its arrays differs from this result's run (the first that
            differs is named, e.g. "problem.local_interaction is None, this
            result's run had one").
        """
        shape = tuple(problem.shape)
        if shape != self.density.shape[:3]:
            raise ValueError(f"problem.shape must be (nk1, nk2, d) = {self.density.shape[:3]}, not {shape}")
        for name in ("electron_density0", "T", "hartree"):
            if getattr(problem, name) != getattr(self, name):
                raise ValueError(f"problem.{name} is {getattr(problem, name)!r}, this result's "
                                 f"{getattr(self, name)!r}")
        for name, want in zip(_PROBLEM_ARRAYS, self.problem_fingerprint):
            have = getattr(problem, name)
            if _fingerprint(have) == want:
                continue
            if have is None:
                raise ValueError(f"problem.{name} is None, this result's run had one")
            if not want:
                raise ValueError(f"problem.{name} is an array, this result's run had none")
            raise ValueError(f"problem.{name} differs from this result's run's")
        own = {f.name: getattr(self, f.name) for f in fields(self) if f.name != "problem_fingerprint"}
        return ScfResult(**own, weights=problem.weights, hamiltonian=problem.hamiltonian,
                         v_coulomb=problem.v_coulomb, reference_density=problem.reference_density,
                         local_interaction=problem.local_interaction)


# ----------------------------------------------------------------------
# Helpers
# ----------------------------------------------------------------------

# The arrays of a problem that a CompactResult leaves out, by fingerprint.
_PROBLEM_ARRAYS = ("weights", "hamiltonian", "v_coulomb", "reference_density", "local_interaction")


def _fingerprint(a: Optional[NDArray[Any]]) -> str:
    """BLAKE2b of an array's dtype, shape and bytes; "" for None."""
    if a is None:
        return ""
    h = hashlib.blake2b(digest_size=16)
    h.update(f"{a.dtype.str}{a.shape}".encode())
    h.update(np.ascontiguousarray(a).data)
    return h.hexdigest()


def _problem_fingerprint(record: Any) -> Tuple[str, ...]:
    return tuple(_fingerprint(getattr(record, name)) for name in _PROBLEM_ARRAYS)


# gap(): the filled bands must hold the target count to this fraction of one
# band (sum_k w_k); a larger difference is a doping, hence a metal.
_FILLED_TOL = 1e-8


def _centred_axis(n: int) -> Tuple[NDArray[np.int64], NDArray[np.float64]]:
    """Lattice vectors R of one axis of an n-point grid, centred, and their weights.

    Odd n: R = -(n-1)/2 .. (n-1)/2, weight 1. Even n: R = -n/2 .. n/2, weight
    1 except 1/2 at the two ends, which share one Fourier coefficient.
    """
    half = n // 2
    r = np.arange(-half, half + 1, dtype=np.int64)
    c = np.ones(r.shape, dtype=np.float64)
    if n % 2 == 0 and n > 0:
        c[0] = c[-1] = 0.5
    return r, c


def _reduced_k(k: ArrayLike) -> NDArray[np.float64]:
    kk = np.asarray(k, dtype=np.float64)
    if kk.ndim == 0 or kk.shape[-1] != 2:
        raise ValueError(f"k must be an array (..., 2) of reduced coordinates, not shape {kk.shape}")
    if not np.all(np.isfinite(kk)):
        raise ValueError("k must be finite")
    return kk


def _describe(path: PathOrFile) -> str:
    if isinstance(path, (str, os.PathLike)):
        return repr(os.fspath(path))
    return repr(getattr(path, "name", "<file object>"))


_EXPECTED = (f"expected an .npz archive written by ScfResult.save, with the entry "
             f"format = {FORMAT_TAG!r}")


def _entries(record: _Record, prefix: str = "") -> Dict[str, Any]:
    """The archive entries of a record, by field name (a nested record's as
    name_field); None fields are left out."""
    out: Dict[str, Any] = {}
    for f in fields(record):  # type: ignore[arg-type]
        value = getattr(record, f.name)
        if isinstance(value, _Record):
            out.update(_entries(value, prefix + f.name + "_"))
        elif isinstance(value, np.ndarray):
            out[prefix + f.name] = value
        elif isinstance(value, bool):
            out[prefix + f.name] = np.array(value, dtype=np.bool_)
        elif isinstance(value, int):
            out[prefix + f.name] = np.array(value, dtype=np.int64)
        elif value is not None:
            out[prefix + f.name] = np.array(value, dtype=np.float64)
    return out


def _read_npz(source: IO[bytes], where: str) -> Dict[str, NDArray[Any]]:
    """Every entry of an .npz archive, each checked before it is read: a
    header that declares Python objects is refused (never unpickled), and one
    that declares more or fewer bytes than the entry holds is refused before
    anything of that size is allocated."""
    out: Dict[str, NDArray[Any]] = {}
    start = source.tell()  # type: ignore[union-attr]
    magic = source.read(6)  # type: ignore[union-attr]
    source.seek(start)  # type: ignore[union-attr]
    if magic == b"\x93NUMPY":
        raise ValueError(f"{where} holds a single array, not an archive; {_EXPECTED}")
    if magic[:2] != b"PK":
        raise ValueError(f"{where} is not an .npz archive (load reads nothing else, and never by "
                         f"unpickling); {_EXPECTED}")
    with zipfile.ZipFile(source) as archive:
        for info in archive.infolist():
            if not info.filename.endswith(".npy"):
                raise ValueError(f"{where}: member {info.filename!r} is not an array")
            name = info.filename[:-4]
            with archive.open(info) as fp:
                version = np.lib.format.read_magic(fp)
                if version == (1, 0):
                    shape, fortran, dtype = np.lib.format.read_array_header_1_0(fp)
                else:
                    shape, fortran, dtype = np.lib.format.read_array_header_2_0(fp)
                if dtype.hasobject:
                    raise ValueError(f"{where}: entry {name!r} holds Python objects, which cannot be "
                                     f"read without unpickling; load never does")
                declared = math.prod(shape) * dtype.itemsize
                held = info.file_size - fp.tell()
                if declared != held:
                    raise ValueError(f"{where}: entry {name!r} declares shape {shape} of {dtype} "
                                     f"({declared} bytes) but holds {held} bytes")
                data = fp.read(declared)
                if len(data) != declared:
                    raise ValueError(f"{where}: entry {name!r} is truncated")
                out[name] = np.frombuffer(data, dtype=dtype).reshape(shape, order="F" if fortran else "C")
    return out


class _Archive:
    """Checked reads from the entries of an archive."""

    def __init__(self, files: Dict[str, NDArray[Any]], where: str) -> None:
        self.files = files
        self.where = where

    def has(self, name: str) -> bool:
        return name in self.files

    def raw(self, name: str) -> NDArray[Any]:
        if not self.has(name):
            raise ValueError(f"{self.where}: entry {name!r} is missing ({_EXPECTED})")
        return self.files[name]

    def scalar(self, name: str, kinds: str) -> Union[float, int, bool, str]:
        a = self.raw(name)
        if a.shape != () or a.dtype.kind not in kinds:
            raise ValueError(f"{self.where}: entry {name!r} must be a single value of kind "
                             f"{kinds!r}, not {a.dtype} of shape {a.shape}")
        item: Union[float, int, bool, str] = a.item()
        return item

    def real(self, name: str) -> float:
        return float(self.scalar(name, "biuf"))

    def array(self, name: str, dtype: Any) -> NDArray[Any]:
        a = self.raw(name)
        kinds = "biufc" if np.dtype(dtype).kind == "c" else "biuf"
        if a.ndim == 0 or a.dtype.kind not in kinds:
            raise ValueError(f"{self.where}: entry {name!r} must be a {np.dtype(dtype)} array, "
                             f"not {a.dtype} of shape {a.shape}")
        return np.array(a, dtype=dtype, order="C")

    def record(self, cls: type, prefix: str = "") -> Any:
        """An instance of the record type `cls`, each field read by its name
        and its annotated type."""
        hints = typing.get_type_hints(cls)
        values: Dict[str, Any] = {}
        for f in fields(cls):
            name = prefix + f.name
            hint = hints[f.name]
            args = typing.get_args(hint)
            if type(None) in args:   # Optional[X]: absent means None
                if not self.has(name):
                    values[f.name] = None
                    continue
                hint = next(x for x in args if x is not type(None))
            if isinstance(hint, type) and issubclass(hint, _Record):
                values[f.name] = self.record(hint, name + "_")
            elif hint is bool:
                values[f.name] = bool(self.scalar(name, "b"))
            elif hint is int:
                values[f.name] = int(self.scalar(name, "iu"))
            elif hint is float:
                values[f.name] = self.real(name)
            else:   # NDArray[dtype]
                values[f.name] = self.array(name, typing.get_args(typing.get_args(hint)[1])[0])
        return cls(**values)


def load(path: PathOrFile) -> ScfResult:
    """Read a result written by ScfResult.save.

    Parameters
    ----------
    path : str, path-like or binary file
        The file, or an open binary file.

    Returns
    -------
    ScfResult
        The result, equal to the saved one field by field; its density can
        seed p0 of the next solve.

    Raises
    ------
    ValueError
        For anything wrong inside the file, and for nothing else. A file
        that holds pickled data (an object array, or a pickle instead of an
        archive) is refused, never unpickled, so a downloaded file cannot run
        code. So is a damaged file (truncated, a flipped byte: a bad zip
        directory, compressed stream, checksum or array header), an array
        header that declares more or less data than its entry holds (refused
        before anything of that size is allocated), and a file without the
        tag format = "velmora.ScfResult", with a newer format_version, with a
        missing entry or with entries of the wrong kind or inconsistent
        shapes; the message says what was expected.
    OSError
        If the file cannot be opened (FileNotFoundError for a missing one).

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> import velmora
    >>> nk = 4
    >>> H = velmora.hamiltonian_from_hoppings({(1, 0): [[-1.0]], (-1, 0): [[-1.0]]}, nk, nk)
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), H, np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 1, 1)), 0.5, 0.1)
    >>> path = os.path.join(tempfile.mkdtemp(), "run.npz")
    >>> r.save(path)
    >>> again = velmora.load(path)
    >>> again == r, again.converged
    (True, True)
    """
    where = _describe(path)
    # A missing or unreadable file is the OSError of opening it; anything
    # wrong inside it is a ValueError.
    source: Union[str, IO[bytes]] = os.fspath(path) if isinstance(path, (str, os.PathLike)) else path
    with open(source, "rb") if isinstance(source, str) else _borrowed(source) as f:
        try:
            files = _read_npz(f, where)
        except ValueError:
            raise
        except (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, OSError, KeyError,
                UnicodeDecodeError, NotImplementedError, SyntaxError, TypeError, struct.error) as exc:
            raise ValueError(f"{where} is not an intact .npz archive ({type(exc).__name__}: {exc}); "
                             f"{_EXPECTED}") from None
    a = _Archive(files, where)
    if not a.has("format"):
        raise ValueError(f"{where} has no format tag; {_EXPECTED}")
    tag = a.scalar("format", "U")
    if tag != FORMAT_TAG:
        raise ValueError(f"{where} has format tag {tag!r}; {_EXPECTED}")
    version = int(a.scalar("format_version", "iu"))
    if not 1 <= version <= FORMAT_VERSION:
        raise ValueError(f"{where} has format version {version}; this velmora reads "
                         f"versions 1 to {FORMAT_VERSION}")
    r: ScfResult = a.record(ScfResult)
    shape = r.density.shape
    grid = shape[:2]
    history_shapes = {getattr(r.history, f.name).shape for f in fields(ScfHistory)}
    shapes_ok = (
        len(shape) == 4 and shape[2] == shape[3]
        and r.fock.shape == shape
        and r.hamiltonian.shape == shape
        and r.v_coulomb.shape in (grid + (1, 1), grid + (shape[2], shape[2]))
        and r.weights.shape == grid
        and (r.reference_density is None or r.reference_density.shape == shape)
        and (r.local_interaction is None or r.local_interaction.shape == (shape[2],) * 4)
        and len(history_shapes) == 1 and len(next(iter(history_shapes))) == 1
    )
    if not shapes_ok:
        raise ValueError(f"{where}: the arrays' shapes do not fit one (nk1, nk2, d, d) problem "
                         f"(density {shape}, fock {r.fock.shape}, hamiltonian {r.hamiltonian.shape}, "
                         f"v_coulomb {r.v_coulomb.shape}, weights {r.weights.shape}, "
                         f"history {sorted(history_shapes)})")
    # A run with sector counts reports one mu per sector, and has two sectors
    # at least (with one, the one mu is mu and sector_mu is left out).
    d = shape[2]
    if r.sector_mu is not None and not (r.sector_mu.ndim == 1 and 2 <= r.sector_mu.shape[0] <= d):
        raise ValueError(f"{where}: sector_mu must be (m,), one mu per sector with 2 <= m <= d = {d}; "
                         f"got {r.sector_mu.shape}")
    return r


@contextlib.contextmanager
def _borrowed(f: IO[bytes]) -> Iterator[IO[bytes]]:
    """A caller's open file, used and left open."""
    yield f

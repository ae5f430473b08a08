"""Topology of a mean-field state, from the Fock matrices of a result: Chern
numbers by the plaquette (link-variable) formula of Fukui, Hatsugai and
Suzuki, J. Phys. Soc. Jpn. 74, 1674 (2005); the spin Chern number, from the
spin sectors or from the spectrum of P sigma_z P (Prodan, Phys. Rev. B 80,
125327 (2009)); Wilson loops and the Z2 invariant from the flow of hybrid
Wannier centres (Soluyanov and Vanderbilt, Phys. Rev. B 83, 235401 (2011));
the Hall conductivity of a metal; bands and densities of states projected
on orbitals, sites or spin.

Every quantity is built from the eigenvectors of F(k) on the result's own
grid. In the lattice gauge H(k + G) = H(k), so the eigenvectors are periodic
and the links across the grid's edge are plain overlaps (np.roll)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as checks
from ._result import _CHUNK_ENTRIES, HamiltonianAtK, _Record

Complex = NDArray[np.complex128]
Real = NDArray[np.float64]
Sector = Union[None, int, Sequence[int]]

#: Bands closer than this (times max(1, max |eps|)) touch.
TOUCH = 1e-8
#: Default tolerance of "F does not couple these orbitals" and of time reversal,
#: relative to max |F|: well above the rounding of a converged result.
COUPLING_TOL = 1e-6
LAYOUTS = ("interleaved", "blocks")


@dataclass(frozen=True, repr=False, eq=False)
class ChernNumber(_Record):
    """The Chern number of a set of bands (:func:`chern`).

    Attributes
    ----------
    number : int
        round(raw).
    raw : float
        sum(curvature) / (2 pi): an integer to rounding on a gapped grid.
    curvature : ndarray of float64, shape (nk1, nk2)
        Berry flux through the plaquette whose corner is grid point
        (i1, i2), in radians, in (-pi, pi].
    bands : ndarray of int64
        The band indices (ascending in energy at each k) of the set.
    gap : float
        Smallest direct gap on the grid between the set and the other bands
        (inf when the set is every band).

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> c = velmora.chern(r)
    >>> c.number, round(c.raw, 6), c.curvature.shape, round(c.gap, 6)
    (-1, -1.0, (8, 8), 2.0)
    """

    number: int
    raw: float
    curvature: Real
    bands: NDArray[np.int64]
    gap: float

    def __repr__(self) -> str:
        return f"ChernNumber({self.number}, raw={self.raw:.3g}, bands={list(self.bands)}, gap={self.gap:.3g})"


@dataclass(frozen=True, repr=False, eq=False)
class SpinChern(_Record):
    """The spin Chern number (:func:`spin_chern`).

    Attributes
    ----------
    number : float
        (up - down) / 2.
    up, down : int
        Chern numbers of the spin-up and spin-down sectors (method "sz") or
        of the positive and negative parts of P sigma_z P (method "prodan").
    spin_gap : float
        Smallest gap on the grid between the positive and the negative
        eigenvalues of P sigma_z P on the occupied bands (2 when S_z is
        conserved).
    method : str
        "sz" or "prodan".

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> H = np.zeros((nk, nk, 4, 4), complex)               # index 2 * orbital + spin
    >>> H[..., 0::2, 0::2] = qwz(kx, ky)                    # spin up
    >>> H[..., 1::2, 1::2] = qwz(-kx, -ky).conj()           # spin down: its time-reversed partner
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), H, np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 4, 4)), 2.0, 0.01)

    >>> s = velmora.spin_chern(r)
    >>> s.number, s.up, s.down, s.method
    (-1.0, -1, 1, 'sz')
    """

    number: float
    up: int
    down: int
    spin_gap: float
    method: str

    def __repr__(self) -> str:
        return (f"SpinChern({self.number:g}, up={self.up}, down={self.down}, "
                f"spin_gap={self.spin_gap:.3g}, method={self.method!r})")


@dataclass(frozen=True, repr=False, eq=False)
class WilsonLoop(_Record):
    """The Wilson loop of a set of bands along one reciprocal direction (:func:`wilson_loop`).

    Attributes
    ----------
    k : ndarray of float64, shape (nk,)
        The other reduced coordinate, i/nk of the other axis.
    phases : ndarray of float64, shape (nk, n)
        Eigenphases of the loop, in [-pi, pi), ascending.
    centres : ndarray of float64, shape (nk, n)
        Hybrid Wannier centres -phases / (2 pi) mod 1, in [0, 1), ascending,
        in units of the lattice vector of the loop's direction.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> loop = velmora.wilson_loop(r, 0)
    >>> loop.k.shape, loop.phases.shape
    ((8,), (8, 1))
    """

    k: Real
    phases: Real
    centres: Real

    def __repr__(self) -> str:
        return f"WilsonLoop({self.phases.shape[0]} lines, {self.phases.shape[1]} bands)"


@dataclass(frozen=True, repr=False, eq=False)
class ProjectedBands(_Record):
    """Bands at given k with the weight of each projector (:func:`projected_bands`).

    Attributes
    ----------
    energies : ndarray of float64, shape (..., d)
        Eigenvalues of H(k) + Sigma(k), ascending (those of `ScfResult.bands`).
    weights : ndarray of float64, shape (m, ..., d)
        ``weights[g, ..., n] = Re <u_n|O_g|u_n>`` of projector g.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> fat = velmora.projected_bands(r, [[0.0, 0.0]], qwz(np.zeros(1), np.zeros(1)), np.eye(2))
    >>> fat.energies.shape, fat.weights.shape              # 2 projectors, 1 point, 2 bands
    ((1, 2), (2, 1, 2))
    """

    energies: Real
    weights: Real

    def __repr__(self) -> str:
        return f"ProjectedBands(energies {self.energies.shape}, {self.weights.shape[0]} projectors)"


# ----------------------------------------------------------------------
# Eigenvectors, band sets and links
# ----------------------------------------------------------------------

def _eigh(fock: Any) -> Tuple[Real, Complex]:
    f = np.asarray(fock, dtype=np.complex128)
    eps, u = np.linalg.eigh(0.5 * (f + np.conj(np.swapaxes(f, -1, -2))))
    return np.asarray(eps, dtype=np.float64), np.asarray(u, dtype=np.complex128)


def _spin_indices(d: int, layout: str) -> Tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Indices of spin up and spin down: 2 orbital + spin ("interleaved", velmora's
    Model) or spin norb + orbital ("blocks")."""
    checks.choice("spin_layout", layout, LAYOUTS)
    if d % 2:
        raise ValueError(f"a spinful state needs an even number of orbitals, not d = {d}")
    idx = np.arange(d, dtype=np.int64)
    if layout == "interleaved":
        return idx[0::2], idx[1::2]
    return idx[:d // 2], idx[d // 2:]


def _decoupled(fock: Complex, keep: NDArray[np.int64], what: str, tol: float) -> None:
    rest = np.setdiff1d(np.arange(fock.shape[-1]), keep)
    if rest.size == 0:
        return
    scale = max(float(np.max(np.abs(fock))), 1e-300)
    amount = float(np.max(np.abs(fock[..., keep[:, None], rest[None, :]]))) / scale
    if amount > tol:
        raise ValueError(f"{what} is coupled to the other orbitals: max |F| between them is "
                         f"{amount:.3g} of max |F| (tolerance {tol:g})")


def _sector(result: Any, sector: Sector, layout: str,
            tol: float = COUPLING_TOL) -> Tuple[Complex, float, NDArray[np.int64]]:
    """(F restricted to the sector, its chemical potential, its orbital indices)."""
    fock = np.asarray(result.fock, dtype=np.complex128)
    d = fock.shape[-1]
    sector_mu = getattr(result, "sector_mu", None)
    if sector is None:
        if sector_mu is not None:
            raise ValueError(f"this result has one chemical potential per sector (sector_mu = "
                             f"{np.round(sector_mu, 6).tolist()}): choose a sector with sector=")
        return fock, float(result.mu), np.arange(d, dtype=np.int64)
    if isinstance(sector, (int, np.integer)) and not isinstance(sector, (bool, np.bool_)):
        s = checks.integer("sector", sector, 0, 1)
        keep = _spin_indices(d, layout)[s]
        mu = float(result.mu) if sector_mu is None or len(sector_mu) != 2 else float(sector_mu[s])
        what = f"spin sector {s} ({layout} layout)"
    else:
        keep = np.array(sorted(set(checks.integers("sector", sector))), dtype=np.int64)
        if keep.size == 0 or keep[0] < 0 or keep[-1] >= d:
            raise ValueError(f"sector must list orbital indices in [0, {d}), not {list(keep)}")
        if sector_mu is not None:
            raise ValueError("this result has one chemical potential per sector: give a spin "
                             "sector by its number (sector=0 or 1)")
        mu = float(result.mu)
        what = f"sector {list(keep)}"
    _decoupled(fock, keep, what, tol)
    return np.ascontiguousarray(fock[..., keep[:, None], keep[None, :]]), mu, keep


def _where(i: Tuple[int, int], shape: Tuple[int, ...]) -> str:
    return f"k = ({i[0] / shape[0]:.4g}, {i[1] / shape[1]:.4g}) (grid point ({i[0]}, {i[1]}))"


def _occupied(eps: Real, mu: float) -> NDArray[np.int64]:
    below = np.count_nonzero(eps < mu, axis=-1)
    n = int(below.flat[0])
    if not np.all(below == n):
        raise ValueError(f"the state has no gap at mu = {mu:.6g}: from {int(below.min())} to "
                         f"{int(below.max())} levels lie below mu across the grid (a metal)")
    if n == 0:
        raise ValueError(f"no level lies below mu = {mu:.6g}: there are no occupied bands")
    return np.arange(n, dtype=np.int64)


def _select(eps: Real, mu: float, bands: Optional[ArrayLike],
            window: Optional[ArrayLike]) -> Tuple[NDArray[np.int64], float]:
    """The band indices of the set and its smallest direct gap to the others;
    refuses a set that touches another band on the grid."""
    d = eps.shape[-1]
    if bands is not None and window is not None:
        raise ValueError("give bands or window, not both")
    if bands is not None:
        chosen = np.array(sorted(set(checks.integers("bands", bands))), dtype=np.int64)
        if chosen.size == 0 or chosen[0] < 0 or chosen[-1] >= d:
            raise ValueError(f"bands must list band indices in [0, {d}), not {list(chosen)}")
    elif window is not None:
        edges_e = checks.reals("window", window, finite=True) if np.ndim(window) == 1 else []
        lo, hi = (edges_e[0], edges_e[1]) if len(edges_e) == 2 else (math.nan, math.nan)
        if not lo < hi:
            raise ValueError(f"window must be two finite energies (low, high) with low < high, not {window!r}")
        first = np.count_nonzero(eps < lo, axis=-1)
        last = np.count_nonzero(eps <= hi, axis=-1)
        if not (np.all(first == first.flat[0]) and np.all(last == last.flat[0])) or last.flat[0] <= first.flat[0]:
            raise ValueError(f"window ({lo:g}, {hi:g}) does not hold the same bands at every k: a band "
                             f"crosses its edge (from {int((last - first).min())} to "
                             f"{int((last - first).max())} levels inside)")
        chosen = np.arange(int(first.flat[0]), int(last.flat[0]), dtype=np.int64)
    else:
        chosen = _occupied(eps, mu)
    inside = np.zeros(d, dtype=bool)
    inside[chosen] = True
    edges = np.nonzero(inside[:-1] != inside[1:])[0]     # between band e and e + 1
    if edges.size == 0:
        return chosen, math.inf
    gaps = eps[..., edges + 1] - eps[..., edges]
    flat = int(np.argmin(gaps))
    gap = float(gaps.flat[flat])
    i1, i2, e = np.unravel_index(flat, gaps.shape)
    if gap <= TOUCH * max(1.0, float(np.max(np.abs(eps)))):
        raise ValueError(f"bands {chosen.tolist()} touch band {int(edges[e]) + int(inside[edges[e]])}: "
                         f"smallest direct gap {gap:.3g} at {_where((int(i1), int(i2)), eps.shape)}")
    return chosen, gap


def _positions(positions: Optional[ArrayLike], d: int, keep: NDArray[np.int64]) -> Optional[Real]:
    if positions is None:
        return None
    tau = checks.array("positions", positions, np.float64, copy=False)
    if tau.shape != (d, 2) or not np.all(np.isfinite(tau)):
        raise ValueError(f"positions must be finite reduced coordinates of every orbital, ({d}, 2), "
                         f"not of shape {tau.shape}")
    return np.asarray(tau[keep], dtype=np.float64)


def _links(u: Complex, axis: int, tau: Optional[Real]) -> Complex:
    """Overlap matrices <u_m(k)|u_n(k + step)> along `axis` (0 or 1) of the grid.
    Periodic gauge: the neighbour of the last point is the first. With orbital
    positions tau, the overlaps of the Bloch functions with the positions in
    their phase: exp(-2 pi i tau_a / nk) per orbital."""
    nxt = np.roll(u, -1, axis=axis)
    if tau is not None:
        nxt = nxt * np.exp(-2j * np.pi * tau[:, axis] / u.shape[axis])[:, None]
    return np.asarray(np.einsum("...am,...an->...mn", np.conj(u), nxt), dtype=np.complex128)


def _flux(u: Complex, tau: Optional[Real] = None) -> Real:
    """Berry flux of the frame u (nk1, nk2, d, n) through each plaquette,
    -arg(U1(k) U2(k + e1) U1(k + e2)^* U2(k)^*) with U the link determinants:
    the flux of Omega = d1 A2 - d2 A1, A = i <u|d u>. Invariant under any
    unitary n x n change of frame at each k."""
    u1 = np.linalg.det(_links(u, 0, tau))
    u2 = np.linalg.det(_links(u, 1, tau))
    loop = u1 * np.roll(u2, -1, axis=0) * np.conj(np.roll(u1, -1, axis=1)) * np.conj(u2)
    return np.asarray(-np.angle(loop), dtype=np.float64)


def _number(flux: Real) -> Tuple[int, float]:
    raw = float(np.sum(flux) / (2.0 * math.pi))
    return int(round(raw)), raw


# ----------------------------------------------------------------------
# Invariants
# ----------------------------------------------------------------------

def chern(result: Any, bands: Optional[ArrayLike] = None, sector: Sector = None, *,
          window: Optional[ArrayLike] = None, positions: Optional[ArrayLike] = None,
          spin_layout: str = "interleaved", tol: float = COUPLING_TOL) -> ChernNumber:
    """Chern number of a set of bands of F(k), by the plaquette formula.

    Parameters
    ----------
    result : ScfResult or CompactResult
        A converged result; its fock on its own grid is used.
    bands : sequence of int, optional
        Band indices (0 the lowest at each k). Default: the occupied bands,
        the levels below mu (which must be the same number at every k).
    sector : int or sequence of int, optional
        Restrict F to a block it does not couple to the rest: 0 or 1 for
        spin up or down (of `spin_layout`; with the result's `sector_mu`,
        that sector's chemical potential), or a list of orbital indices.
        Required when the result has `sector_mu`.
    window : (float, float), optional
        Instead of `bands`: the bands that lie inside [low, high] at every k.
    positions : array_like, shape (d, 2), optional
        Reduced coordinates of the orbitals: the curvature then is that of
        the Bloch functions with the positions in their phase. The number
        does not depend on them.
    spin_layout : {"interleaved", "blocks"}
        Spin index 2 orbital + spin (velmora's Model) or spin norb + orbital.
    tol : float
        Largest coupling of the sector to the other orbitals, as a
        fraction of ``max abs(F)``.

    Returns
    -------
    ChernNumber
        number, raw = sum(curvature) / (2 pi), curvature (nk1, nk2), bands, gap.

    Raises
    ------
    ValueError
        If the set touches another band on the grid (with the smallest
        direct gap and where), the occupied count varies over the grid (a
        metal), the window's edge crosses a band, or the sector is coupled
        to the other orbitals (with the amount).

    Notes
    -----
    C = (1/2 pi) sum_plaquettes F, F = -arg(U1(k) U2(k+e1) U1(k+e2)^* U2(k)^*),
    U_mu(k) = det <u_m(k)|u_n(k+e_mu)> over the set, e_1, e_2 one grid step
    along b1, b2: C = (1/2 pi) int Omega with Omega = d1 A2 - d2 A1 and
    A = i <u|grad u>, in the orientation (k1, k2) of the grid (that of
    (kx, ky) when a1 x a2 > 0).

    Examples
    --------
    The half-filled Qi-Wu-Zhang model at m = 1, a Chern insulator:

    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> velmora.chern(r).number                            # the occupied band
    -1
    >>> velmora.chern(r, bands=[1]).number                 # the empty one
    1
    """
    fock, mu, keep = _sector(result, sector, spin_layout, checks.positive("tol", tol))
    eps, u = _eigh(fock)
    chosen, gap = _select(eps, mu, bands, window)
    flux = _flux(u[..., chosen], _positions(positions, result.fock.shape[-1], keep))
    number, raw = _number(flux)
    return ChernNumber(number=number, raw=raw, curvature=flux, bands=chosen, gap=gap)


def spin_chern(result: Any, *, spin_layout: str = "interleaved", tol: float = COUPLING_TOL) -> SpinChern:
    """Spin Chern number of the occupied bands.

    Parameters
    ----------
    result : ScfResult or CompactResult
        A gapped spinful state.
    spin_layout : {"interleaved", "blocks"}
        Spin index 2 orbital + spin (velmora's Model) or spin norb + orbital.
    tol : float
        S_z counts as conserved when ``max abs(F)`` between up and down
        orbitals is at most ``tol * max abs(F)``.

    Returns
    -------
    SpinChern
        With S_z conserved (method "sz"): up = C of the spin-up sector's
        occupied bands, down likewise, number = (up - down) / 2. Otherwise
        (method "prodan"): the occupied projector P, the spectrum of
        P sigma_z P on its range split into its positive and negative
        eigenvalues, up and down the Chern numbers of those two parts.

    Raises
    ------
    ValueError
        If the state has no gap, d is odd, the spectrum of P sigma_z P
        closes at 0 (with its smallest gap and where) or its number of
        positive eigenvalues varies over the grid.

    Examples
    --------
    Two time-reversed copies of a Chern insulator, one per spin (a quantum
    spin Hall insulator):

    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> H = np.zeros((nk, nk, 4, 4), complex)               # index 2 * orbital + spin
    >>> H[..., 0::2, 0::2] = qwz(kx, ky)                    # spin up
    >>> H[..., 1::2, 1::2] = qwz(-kx, -ky).conj()           # spin down: its time-reversed partner
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), H, np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 4, 4)), 2.0, 0.01)

    >>> print(velmora.spin_chern(r))
    SpinChern(-1, up=-1, down=1, spin_gap=2, method='sz')
    """
    tol = checks.positive("tol", tol)
    fock = np.asarray(result.fock, dtype=np.complex128)
    up, down = _spin_indices(fock.shape[-1], spin_layout)
    scale = max(float(np.max(np.abs(fock))), 1e-300)
    coupling = float(np.max(np.abs(fock[..., up[:, None], down[None, :]]))) / scale
    if coupling <= tol:
        c_up = chern(result, sector=0, spin_layout=spin_layout, tol=tol).number
        c_down = chern(result, sector=1, spin_layout=spin_layout, tol=tol).number
        return SpinChern(number=0.5 * (c_up - c_down), up=c_up, down=c_down, spin_gap=2.0, method="sz")
    if getattr(result, "sector_mu", None) is not None:
        raise ValueError(f"this result has one chemical potential per sector, but F couples up and "
                         f"down ({coupling:.3g} of max |F|): its sectors are not the spin sectors")
    eps, u = _eigh(fock)
    chosen, _ = _select(eps, float(result.mu), None, None)
    occ = u[..., chosen]
    sz = np.zeros(fock.shape[-1])
    sz[up], sz[down] = 1.0, -1.0
    lam, w = np.linalg.eigh(np.einsum("...am,a,...an->...mn", np.conj(occ), sz, occ))
    positive = np.count_nonzero(lam > 0, axis=-1)
    p = int(positive.flat[0])
    if not np.all(positive == p) or p in (0, len(chosen)):
        raise ValueError(f"P sigma_z P has from {int(positive.min())} to {int(positive.max())} positive "
                         f"eigenvalues of {len(chosen)} across the grid: its spectrum closes at 0")
    split = lam[..., p] - lam[..., p - 1]
    flat = int(np.argmin(split))
    where = np.unravel_index(flat, split.shape)
    spin_gap = float(split.flat[flat])
    if spin_gap <= TOUCH:
        raise ValueError(f"the spectrum of P sigma_z P closes at 0: smallest gap {spin_gap:.3g} at "
                         f"{_where((int(where[0]), int(where[1])), split.shape)}")
    frames = np.einsum("...am,...mn->...an", occ, w)
    c_down = _number(_flux(frames[..., :len(chosen) - p]))[0]     # eigenvalues ascending
    c_up = _number(_flux(frames[..., len(chosen) - p:]))[0]
    return SpinChern(number=0.5 * (c_up - c_down), up=c_up, down=c_down, spin_gap=spin_gap, method="prodan")


def wilson_loop(result: Any, direction: int = 0, *, bands: Optional[ArrayLike] = None,
                positions: Optional[ArrayLike] = None) -> WilsonLoop:
    """Wilson loop of a set of bands along reciprocal direction `direction`.

    Parameters
    ----------
    result : ScfResult or CompactResult
    direction : int
        0: loops along b1 (over i1), one for each i2; 1: along b2.
    bands : sequence of int, optional
        Default: the occupied bands.
    positions : array_like, shape (d, 2), optional
        Reduced coordinates of the orbitals; with them the centres are
        those of the Bloch functions (an orbital at tau of an atomic
        insulator has its centre at tau), without them at the origin of
        every orbital (the lattice gauge).

    Returns
    -------
    WilsonLoop
        W(k) = prod_j M(k_j, k_j+1) over the loop, M = <u_m(k_j)|u_n(k_j+1)>,
        its eigenphases and the hybrid Wannier centres -phase / (2 pi) mod 1.

    Raises
    ------
    ValueError
        As `chern` for the band set; for the result's sectors, a sector is
        not chosen here (the loop is of the whole occupied set).

    Examples
    --------
    The hybrid Wannier centre of a Chern band winds once across the cell as k2
    goes round:

    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> loop = velmora.wilson_loop(r, 0)                   # along b1, one line per k2
    >>> print(np.round(loop.centres[:, 0], 3))
    [0.    0.032 0.081 0.192 0.5   0.808 0.919 0.968]
    """
    direction = checks.integer("direction", direction, 0, 1)
    fock, mu, keep = _sector(result, None, "interleaved")
    eps, u = _eigh(fock)
    chosen, _ = _select(eps, mu, bands, None)
    links = _links(u[..., chosen], direction, _positions(positions, fock.shape[-1], keep))
    links = np.moveaxis(links, direction, 0)          # (loop, other, n, n)
    w = links[0]
    for m in links[1:]:                               # the products along the line
        w = w @ m
    angles = np.angle(np.linalg.eigvals(w))
    phases = np.sort(np.mod(angles + math.pi, 2 * math.pi) - math.pi, axis=-1)
    centres = np.sort(np.mod(-angles / (2 * math.pi), 1.0), axis=-1)
    centres[centres >= 1.0] = 0.0                     # -tiny mod 1 rounds to 1.0
    other = fock.shape[1 - direction]
    return WilsonLoop(k=np.arange(other) / other, phases=phases, centres=np.sort(centres, axis=-1))


def time_reversal_breaking(result: Any, spin_layout: str = "interleaved") -> float:
    """``max abs(F(-k) - Theta F(k) Theta^-1) / max abs(F)`` over the grid, Theta = i sigma_y K
    on the spin index of `spin_layout`; 0 for a time-reversal-symmetric state.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> H = np.zeros((nk, nk, 4, 4), complex)               # index 2 * orbital + spin
    >>> H[..., 0::2, 0::2] = qwz(kx, ky)                    # spin up
    >>> H[..., 1::2, 1::2] = qwz(-kx, -ky).conj()           # spin down: its time-reversed partner
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), H, np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 4, 4)), 2.0, 0.01)

    >>> velmora.time_reversal_breaking(r) < 1e-12
    True
    """
    fock = np.asarray(result.fock, dtype=np.complex128)
    nk1, nk2, d, _ = fock.shape
    up, down = _spin_indices(d, spin_layout)
    theta = np.zeros((d, d))
    theta[up, down], theta[down, up] = 1.0, -1.0      # i sigma_y = [[0, 1], [-1, 0]]
    minus = fock[(-np.arange(nk1)) % nk1][:, (-np.arange(nk2)) % nk2]
    image = np.einsum("ab,...bc,dc->...ad", theta, np.conj(fock), theta)
    return float(np.max(np.abs(minus - image))) / max(float(np.max(np.abs(fock))), 1e-300)


def z2(result: Any, *, spin_layout: str = "interleaved", tol: float = COUPLING_TOL) -> int:
    """Z2 invariant of a time-reversal-symmetric insulator, 0 or 1.

    Parameters
    ----------
    result : ScfResult or CompactResult
        Its grid's second axis must have an even number of points (k2 = 1/2
        on the grid).
    spin_layout : {"interleaved", "blocks"}
        Where the spin index sits, for Theta = i sigma_y K.
    tol : float
        Largest `time_reversal_breaking` accepted.

    Returns
    -------
    int
        The parity of the number of times the hybrid Wannier centres of the
        loops along b1 cross the midpoint of their largest gap as k2 runs
        over [0, 1/2].

    Raises
    ------
    ValueError
        If the state breaks time reversal by more than `tol` (with the
        amount), has no gap, or nk2 is odd.

    Notes
    -----
    The loops are taken in the lattice gauge: the model with every orbital
    moved to the origin of its cell, which keeps the gap and time reversal,
    hence the invariant.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> H = np.zeros((nk, nk, 4, 4), complex)               # index 2 * orbital + spin
    >>> H[..., 0::2, 0::2] = qwz(kx, ky)                    # spin up
    >>> H[..., 1::2, 1::2] = qwz(-kx, -ky).conj()           # spin down: its time-reversed partner
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), H, np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 4, 4)), 2.0, 0.01)

    >>> velmora.z2(r)
    1
    """
    tol = checks.positive("tol", tol)
    breaking = time_reversal_breaking(result, spin_layout)
    if breaking > tol:
        raise ValueError(f"the state breaks time reversal: max |F(-k) - Theta F(k) Theta^-1| is "
                         f"{breaking:.3g} of max |F| (tolerance {tol:g})")
    nk2 = result.fock.shape[1]
    if nk2 % 2:
        raise ValueError(f"z2 needs k2 = 1/2 on the grid: nk2 must be even, not {nk2}")
    x = wilson_loop(result, 0).centres[:nk2 // 2 + 1]
    gaps = np.diff(np.concatenate([x, x[:, :1] + 1.0], axis=1), axis=1)
    largest = np.argmax(gaps, axis=1)
    rows = np.arange(len(x))
    z = np.mod(x[rows, largest] + 0.5 * gaps[rows, largest], 1.0)
    lo, hi = np.minimum(z[:-1], z[1:]), np.maximum(z[:-1], z[1:])
    # Kramers pairs make the count even on both arcs alike: the parity is the
    # same whichever way round the circle the interval is taken.
    crossings = np.count_nonzero((x[1:] > lo[:, None]) & (x[1:] < hi[:, None]))
    return int(crossings % 2)


def hall_conductivity(result: Any, *, positions: Optional[ArrayLike] = None) -> float:
    """Hall conductivity sigma_xy in units of e^2/h, from the Berry curvature
    of every band weighted by its occupation.

    Parameters
    ----------
    result : ScfResult or CompactResult
        Any converged result, metal or insulator, at its temperature.
    positions : array_like, shape (d, 2), optional
        Reduced coordinates of the orbitals (as in `chern`); in a metal the
        occupation-weighted curvature depends on them, in a gap it does not.

    Returns
    -------
    float
        sigma_xy = (1/2 pi) sum_k sum_n (f_n - f_n+1) F_(n)(k), with f_n =
        ``<u_n|P|u_n>`` the occupations of the result's density (Fermi
        occupations at its T, with each sector's mu) and F_(n) the
        plaquette flux of the lowest n bands; f_(d+1) = 0. This is
        (1/2 pi) sum_n int f_n Omega_n rewritten so that degenerate bands
        (where f_n = f_n+1) drop out. In a gap at T -> 0 it is `chern` of
        the occupied bands.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> print(round(velmora.hall_conductivity(r), 6))      # the Chern number, at T << gap
    -1.0
    """
    eps, u = _eigh(result.fock)
    d = eps.shape[-1]
    occ = np.einsum("...an,...ab,...bn->...n", np.conj(u), np.asarray(result.density), u).real
    tau = _positions(positions, d, np.arange(d))
    step = occ - np.concatenate([occ[..., 1:], np.zeros(occ.shape[:-1] + (1,))], axis=-1)
    total = sum(float(np.sum(step[..., n - 1] * _flux(u[..., :n], tau))) for n in range(1, d))
    return total / (2.0 * math.pi)


# ----------------------------------------------------------------------
# Projected bands and density of states
# ----------------------------------------------------------------------

def _projectors(projectors: ArrayLike, d: int) -> Complex:
    o = checks.array("projectors", projectors, np.complex128, copy=False)
    if o.ndim == 2 and o.shape[1] == d:
        o = np.einsum("ga,ab->gab", o, np.eye(d))
    if o.ndim != 3 or o.shape[1:] != (d, d) or not np.all(np.isfinite(o)):
        raise ValueError(f"projectors must be (m, {d}) orbital weights or (m, {d}, {d}) operators, "
                         f"not of shape {o.shape}")
    return np.asarray(o, dtype=np.complex128)


def _weights(u: Complex, o: Complex) -> Real:
    """Re <u_n|O_g|u_n>, (m, ..., d)."""
    return np.asarray(np.einsum("...an,gab,...bn->g...n", np.conj(u), o, u).real, dtype=np.float64)


def projected_bands(result: Any, k: ArrayLike, hamiltonian: HamiltonianAtK,
                    projectors: ArrayLike) -> ProjectedBands:
    """Bands at any k with the weight of orbitals, sites or spin ("fat bands").

    Parameters
    ----------
    result : ScfResult
    k, hamiltonian
        As in `ScfResult.bands`: reduced k (..., 2) and the caller's H
        there (an array or a callable of k).
    projectors : array_like, shape (m, d) or (m, d, d)
        m weights per orbital (a row of 0 and 1 selects orbitals, a site's
        or a spin's) or m Hermitian operators (e.g. sigma_z, sigma_x on the
        spin index, with signs).

    Returns
    -------
    ProjectedBands
        energies (..., d) equal to ``result.bands(k, hamiltonian)``, and
        weights (m, ..., d).

    Examples
    --------
    The weight of each of the two orbitals on the bands at Gamma and M, where
    each band is one pure orbital:

    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> k = np.array([[0.0, 0.0], [0.5, 0.5]])
    >>> fat = velmora.projected_bands(r, k, qwz(2 * np.pi * k[:, 0], 2 * np.pi * k[:, 1]), np.eye(2))
    >>> print(fat.energies)
    [[-3.  3.]
     [-1.  1.]]
    >>> print(np.round(fat.weights[0], 6))                 # orbital 0: upper band at Gamma, lower at M
    [[0. 1.]
     [1. 0.]]
    """
    kk = np.asarray(k, dtype=np.float64)
    energies = result.bands(kk, hamiltonian)
    h = np.asarray(hamiltonian(kk) if callable(hamiltonian) else hamiltonian, dtype=np.complex128)
    _, u = _eigh(h + result.self_energy_at(kk))
    return ProjectedBands(energies=energies, weights=_weights(u, _projectors(projectors, u.shape[-1])))


def projected_dos(result: Any, energies: ArrayLike, width: float, projectors: ArrayLike) -> Real:
    """Density of states with the weight of each projector, on the result's grid.

    ``D_g(E) = sum_k w_k sum_n <u_kn|O_g|u_kn> g(E - eps_kn)`` with the Gaussian g
    of `ScfResult.dos`; projectors as in `projected_bands`. Projectors that
    sum to the identity give ``result.dos(energies, width)`` in total.

    Returns
    -------
    ndarray of float64, shape (m,) + energies.shape

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 8
    >>> kx, ky = 2 * np.pi * np.moveaxis(velmora.k_grid(nk, nk), -1, 0)
    >>> def qwz(kx, ky, m=1.0):                            # d . sigma of a two-band Chern insulator
    ...     d = [np.sin(kx), np.sin(ky), m + np.cos(kx) + np.cos(ky)]
    ...     s = [[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ...     return sum(np.multiply.outer(di, si) for di, si in zip(d, s))
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), qwz(kx, ky), np.zeros((nk, nk, 1, 1)),
    ...                   np.zeros((nk, nk, 2, 2)), 1.0, 0.01)  # no interaction: the bands of H

    >>> e = [-2.0, 2.0]
    >>> pdos = velmora.projected_dos(r, e, 0.5, np.eye(2))   # (2 orbitals, 2 energies)
    >>> print(np.round(pdos, 4))
    [[0.0619 0.3095]
     [0.3095 0.0619]]
    >>> bool(np.allclose(pdos.sum(axis=0), r.dos(e, 0.5)))  # projectors summing to 1
    True
    """
    sigma = checks.positive("width", width)
    e = np.asarray(energies, dtype=np.float64)
    eps, u = _eigh(result.fock)
    weighted = _weights(u, _projectors(projectors, eps.shape[-1])) * np.asarray(result.weights)[..., None]
    m = weighted.shape[0]
    levels, wflat = eps.reshape(-1), weighted.reshape(m, -1).T       # (Nd,), (Nd, m)
    flat = e.reshape(-1)
    out = np.zeros((flat.size, m))
    step = max(1, _CHUNK_ENTRIES // max(1, levels.size))
    for s in range(0, flat.size, step):
        x = (flat[s:s + step, None] - levels[None, :]) / sigma
        out[s:s + step] = np.exp(-0.5 * x * x) @ wflat
    return np.asarray((out / (sigma * math.sqrt(2 * math.pi))).T.reshape((m,) + e.shape), dtype=np.float64)

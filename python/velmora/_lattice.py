"""Building the inputs of velmora.solve: k-grids, H(k) and the kernel V(q).

One Fourier convention runs through the whole module, the one the exchange
self-energy of the core is written in. With reduced coordinates
kappa = (kappa1, kappa2) of a crystal momentum k = kappa1 b1 + kappa2 b2 and a
lattice vector R = R1 a1 + R2 a2 (a_i . b_j = 2 pi delta_ij),

    X(k) = sum_R X(R) exp(+i k.R) = sum_R X(R) exp(2 pi i (kappa1 R1 + kappa2 R2))

for the Hamiltonian (X(R) = t_ab(R) = <a, cell 0|H|b, cell R>, the lattice
gauge: no orbital positions in the phase) and for the interaction kernel
(X(R) = V_ab(R), orbital a in cell 0 and orbital b in cell R). The kernel
takes the SAME sign as H because the exchange self-energy
Sigma_ab(k) = -wbar sum_q V_ab(q) P_ab(k - q) is, in real space,
Sigma_ab(R) = -V_ab(R) P_ab(R). A kernel built with exp(-i q.R) is the
transpose of the right one and gives a wrong self-energy whenever
V_ab(R) != V_ab(-R) (orbitals at different positions in the cell).

Grid point (i1, i2) of an (nk1, nk2) grid is kappa = (i1/nk1, i2/nk2).
velmora expects v_coulomb with q = 0 at index ceil(n/2) mod n on each axis:
the FFT-order array passed through np.fft.ifftshift(V, axes=(0, 1)). Every
kernel helper here returns the array already shifted, ready to pass.

A kernel (and H(k)) must be Hermitian at every point,
V_ab(q) = conj V_ba(q), i.e. V_ba(-R) = conj V_ab(R); the helpers refuse
anything else with a ValueError that says by how much.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Hashable, Mapping, Sequence
from typing import Literal, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as checks
from ._velmora import HERMITIAN_TOLERANCE, hermitian_excess

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
IntArray = NDArray[np.int64]

Vector = tuple[int, int]
MatrixByVector = Mapping[tuple[int, int], ArrayLike]

# A matrix A counts as Hermitian when max |A - A^H| <= HERMITIAN_RTOL * max |A|
# over the whole field: the threshold above which velmora.solve refuses an
# H(k) or V(q) (rounding of sums of O(1) terms sits near 1e-16).
HERMITIAN_RTOL = HERMITIAN_TOLERANCE

# Largest |R_i| of a lattice vector: R and -R both fit in 64 bits.
R_LIMIT = 2**63 - 1

__all__ = [
    "HERMITIAN_RTOL",
    "hamiltonian_from_hoppings",
    "hubbard_kernel",
    "k_grid",
    "k_path",
    "kernel_from_continuum",
    "kernel_from_real_space",
    "reciprocal_lattice",
    "uniform_weights",
]


# ---------------------------------------------------------------------------
# Small checks
# ---------------------------------------------------------------------------

def _grid_size(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if int(value) < 1:
        raise ValueError(f"{name} must be at least 1, not {int(value)}")
    return int(value)


def _vector(key: object, what: str, name: Optional[str] = None) -> Vector:
    """A lattice vector (R1, R2); `name` + "1", "2" names its components."""
    if (not isinstance(key, tuple) or len(key) != 2
            or not all(isinstance(r, numbers.Integral) and not isinstance(r, bool) for r in key)):
        raise TypeError(f"{what} keys must be pairs of integers (R1, R2), not {key!r}")
    prefix = f"{what} R" if name is None else name
    return (checks.integer(f"{prefix}1", key[0], -R_LIMIT, R_LIMIT),
            checks.integer(f"{prefix}2", key[1], -R_LIMIT, R_LIMIT))


def _matrix(value: ArrayLike, d: int, what: str, scalar_ok: bool = False) -> ComplexArray:
    m = np.asarray(value, dtype=np.complex128)
    if scalar_ok and m.ndim == 0:
        m = np.full((d, d), m, dtype=np.complex128)
    if m.shape != (d, d):
        raise ValueError(f"{what} must be a {d}x{d} matrix, not of shape {m.shape}")
    if not np.all(np.isfinite(m)):
        raise ValueError(f"{what} has non-finite entries")
    return m


def _matrices(table: MatrixByVector, d: Optional[int], what: str,
              scalar_ok: bool = False) -> tuple[IntArray, ComplexArray]:
    """(R as an (n, 2) integer array, the matrices as (n, d, d)) of a mapping."""
    if not isinstance(table, Mapping):
        raise TypeError(f"{what} must be a mapping {{(R1, R2): matrix}}, not {type(table).__name__}")
    if len(table) == 0:
        raise ValueError(f"{what} is empty")
    vectors = [_vector(key, what) for key in table]
    if d is None:
        first = np.asarray(next(iter(table.values())))
        if first.ndim != 2 or first.shape[0] != first.shape[1]:
            raise ValueError(f"{what} at R = {vectors[0]} must be a square matrix, "
                             f"not of shape {first.shape}")
        d = first.shape[0]
    mats = np.stack([_matrix(v, d, f"{what} at R = {r}", scalar_ok)
                     for r, v in zip(vectors, table.values())])
    return np.array(vectors, dtype=np.int64).reshape(-1, 2), mats


def _hermitian_excess(field: ComplexArray) -> tuple[float, float, tuple[int, ...]]:
    """(max |A - A^H|, max |A|, index of the worst matrix) over a field of matrices."""
    if field.size == 0:
        return 0.0, 0.0, ()
    err, scale, worst = hermitian_excess(field)
    return float(err), float(scale), tuple(int(i) for i in worst)


def _hermitian_part(field: ComplexArray) -> ComplexArray:
    # halves first: the same rounding, and no overflow near the largest double
    out: ComplexArray = np.ascontiguousarray(0.5 * field + 0.5 * np.conj(np.swapaxes(field, -1, -2)))
    return out


def _finite_sum(field: ComplexArray, what: str, scale: float) -> ComplexArray:
    """Refuse a Fourier sum of finite terms that overflowed."""
    if not np.all(np.isfinite(field)):
        raise ValueError(f"{what} overflows: its sum over R exceeds the largest double "
                         f"(largest term {scale:.3e})")
    return field


# ---------------------------------------------------------------------------
# Grids and paths
# ---------------------------------------------------------------------------

def k_grid(nk1: int, nk2: int) -> FloatArray:
    """Reduced coordinates of the grid points: out[i1, i2] = (i1/nk1, i2/nk2).

    Parameters
    ----------
    nk1, nk2 : int
        Grid size along b1 and b2 (at least 1 each).

    Returns
    -------
    ndarray of float64, shape (nk1, nk2, 2)
        The reduced coordinates kappa of every grid point. The Cartesian
        momentum is ``out @ reciprocal``, i.e. k = (i1/nk1) b1 + (i2/nk2) b2.

    Raises
    ------
    TypeError
        If a grid size is not an integer.
    ValueError
        If a grid size is below 1.

    Examples
    --------
    >>> import velmora
    >>> kappa = velmora.k_grid(4, 2)
    >>> kappa.shape
    (4, 2, 2)
    >>> print(kappa[3, 1])                       # grid point (3, 1): k = 3/4 b1 + 1/2 b2
    [0.75 0.5 ]
    """
    n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
    k1, k2 = np.meshgrid(np.arange(n1) / n1, np.arange(n2) / n2, indexing="ij")
    out: FloatArray = np.stack([k1, k2], axis=-1).astype(np.float64)
    return out


def uniform_weights(nk1: int, nk2: int) -> FloatArray:
    """Weights 1/(nk1 nk2) at every grid point: counts and energies per unit cell.

    Parameters
    ----------
    nk1, nk2 : int
        Grid size (at least 1 each).

    Returns
    -------
    ndarray of float64, shape (nk1, nk2)
        1/(nk1 nk2) everywhere.

    Raises
    ------
    TypeError
        If a grid size is not an integer.
    ValueError
        If a grid size is below 1.

    Examples
    --------
    >>> import velmora
    >>> w = velmora.uniform_weights(4, 4)
    >>> print(w[0, 0], w.sum())                  # counts and energies per unit cell
    0.0625 1.0
    """
    n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
    return np.full((n1, n2), 1.0 / (n1 * n2), dtype=np.float64)


def reciprocal_lattice(lattice: ArrayLike) -> FloatArray:
    """Rows b1, b2 of the reciprocal lattice of rows a1, a2.

    Parameters
    ----------
    lattice : array_like, shape (2, 2)
        Rows a1, a2 (Cartesian).

    Returns
    -------
    ndarray of float64, shape (2, 2)
        Rows b1, b2 with a_i . b_j = 2 pi delta_ij: B = 2 pi (A^-1)^T.

    Raises
    ------
    ValueError
        If `lattice` is not 2x2 or its rows are not independent.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> a = np.array([[1.0, 0.0], [0.5, np.sqrt(3) / 2]])      # triangular lattice
    >>> b = velmora.reciprocal_lattice(a)
    >>> bool(np.allclose(a @ b.T, 2 * np.pi * np.eye(2)))      # a_i . b_j = 2 pi delta_ij
    True
    >>> print(np.round(b[1], 6))                               # b2 = (0, 4 pi / sqrt 3)
    [0.       7.255197]
    """
    a = np.asarray(lattice, dtype=np.float64)
    if a.shape != (2, 2):
        raise ValueError(f"lattice must be 2x2 (rows a1, a2), not of shape {a.shape}")
    det = float(np.linalg.det(a))
    if not math.isfinite(det) or abs(det) <= 1e-12 * max(float(np.abs(a).max()), 1e-300) ** 2:
        raise ValueError(f"lattice vectors are not independent (det = {det:.3e})")
    b: FloatArray = np.asarray(2.0 * np.pi * np.linalg.inv(a).T, dtype=np.float64)
    return b


_SQUARE_RECIPROCAL = 2.0 * np.pi * np.eye(2)


def k_path(points: Sequence[tuple[str, Sequence[float]]], n: Union[int, Sequence[int]], *,
           reciprocal: ArrayLike = _SQUARE_RECIPROCAL) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Straight segments through labelled points, for band plots.

    Parameters
    ----------
    points : sequence of (str, (float, float))
        ``[(label, (kappa1, kappa2)), ...]`` in reduced coordinates, at
        least two.
    n : int or sequence of int
        Intervals per segment: one int for all, or one per segment.
    reciprocal : array_like, shape (2, 2), optional
        Rows b1, b2 (default 2 pi I, the square lattice with a = 1), used
        only for the distances.

    Returns
    -------
    kappa : ndarray of float64, shape (m, 2)
        Reduced coordinates along the path. Segment s is sampled at
        kappa_s + (j/n_s)(kappa_{s+1} - kappa_s), j = 0 .. n_s, the shared
        end points once, so there are m = sum_s n_s + 1 points.
    distance : ndarray of float64, shape (m,)
        Cumulative Cartesian distance along the path.
    ticks : ndarray of float64, shape (len(points),)
        The distance at each labelled point.

    Raises
    ------
    ValueError
        If there are fewer than two points, a point is not a pair, `n` gives
        the wrong number of counts, or `reciprocal` is not 2x2.

    Examples
    --------
    >>> import velmora
    >>> kappa, distance, ticks = velmora.k_path([("G", (0, 0)), ("X", (0.5, 0)), ("M", (0.5, 0.5))], 4)
    >>> kappa.shape                              # 4 + 4 intervals, 9 points
    (9, 2)
    >>> print(kappa[4], [round(float(t), 6) for t in ticks])   # X; distances with a = 1
    [0.5 0. ] [0.0, 3.141593, 6.283185]
    """
    if len(points) < 2:
        raise ValueError(f"a path needs at least two points, got {len(points)}")
    corners = np.array([np.asarray(p, dtype=np.float64) for _, p in points])
    if corners.shape != (len(points), 2):
        raise ValueError(f"every point must be a pair of reduced coordinates, got shape {corners.shape[1:]}")
    segments = len(points) - 1
    counts = [int(n)] * segments if isinstance(n, (int, np.integer)) else list(n)
    if len(counts) != segments:
        raise ValueError(f"n gives {len(counts)} counts for {segments} segments")
    steps = [_grid_size("n", c) for c in counts]
    b = np.asarray(reciprocal, dtype=np.float64)
    if b.shape != (2, 2):
        raise ValueError(f"reciprocal must be 2x2 (rows b1, b2), not of shape {b.shape}")
    pieces = [corners[:1]]
    for s, m in enumerate(steps):
        frac = (np.arange(1, m + 1) / m)[:, None]
        pieces.append(corners[s] + frac * (corners[s + 1] - corners[s]))
    kappa: FloatArray = np.concatenate(pieces)
    step_length = np.linalg.norm(np.diff(kappa @ b, axis=0), axis=1)
    distance: FloatArray = np.concatenate([[0.0], np.cumsum(step_length)])
    ticks: FloatArray = distance[np.concatenate([[0], np.cumsum(steps)])]
    return kappa, distance, ticks


# ---------------------------------------------------------------------------
# Hamiltonian
# ---------------------------------------------------------------------------

def _grid_phases(vectors: IntArray, n1: int, n2: int) -> ComplexArray:
    """exp(2 pi i (i1 R1/n1 + i2 R2/n2)), shape (n1, n2, len(vectors)); R and
    then the products i R are reduced modulo n, so the angles are exact and
    i R never leaves 64 bits (|R| may reach 2**63)."""
    i1, i2 = np.arange(n1, dtype=np.int64), np.arange(n2, dtype=np.int64)
    p1 = np.exp(2j * np.pi * (np.outer(i1, vectors[:, 0] % n1) % n1) / n1)
    p2 = np.exp(2j * np.pi * (np.outer(i2, vectors[:, 1] % n2) % n2) / n2)
    out: ComplexArray = p1[:, None, :] * p2[None, :, :]
    return out


def _turns(kappa: FloatArray, vectors: IntArray) -> FloatArray:
    """kappa . R modulo 1, shape (..., len(vectors)), to the rounding of the
    result. A plain kappa @ R loses every digit of the angle once |R| nears
    2**53; here kappa is reduced to [-1/2, 1/2] (exactly) and split into two
    halves of 26 bits, R into three pieces of 21 bits, so that every product
    is exact in a double and only their fractional parts are summed."""
    kappa = kappa - np.rint(kappa)
    split = kappa * (2.0**27 + 1.0)
    high = split - (split - kappa)
    parts = (high, kappa - high)
    total = np.zeros(kappa.shape[:-1] + (len(vectors),))
    for axis in range(2):
        r = vectors[:, axis]
        pieces = (r & (2**21 - 1), (r >> 21) & (2**21 - 1), r >> 42)
        for shift, piece in zip((0, 21, 42), pieces):
            scaled = piece.astype(np.float64) * 2.0**shift
            for part in parts:
                term = part[..., axis, None] * scaled
                total += term - np.floor(term)
                total -= np.floor(total)
    return total


def hamiltonian_from_hoppings(hoppings: MatrixByVector, nk1: Optional[int] = None,
                              nk2: Optional[int] = None, *,
                              at: Optional[ArrayLike] = None) -> ComplexArray:
    """H_ab(k) = sum_R t_ab(R) exp(2 pi i (kappa1 R1 + kappa2 R2)).

    Parameters
    ----------
    hoppings : mapping of (int, int) to array_like
        ``{(R1, R2): t(R)}``, t_ab(R) = ``<a, cell 0|H|b, cell R>`` as d x d
        matrices, in the lattice gauge (no orbital positions in the phase).
        Both R and -R must be given, with t(-R) = t(R)^H (t(0) itself
        Hermitian).
    nk1, nk2 : int, optional
        Evaluate on the (nk1, nk2) grid, kappa = (i1/nk1, i2/nk2).
    at : array_like, shape (..., 2), optional
        Instead of nk1, nk2: evaluate at these reduced coordinates.

    Returns
    -------
    ndarray of complex128
        (nk1, nk2, d, d) on the grid, or (..., d, d) at the points `at`.

    Raises
    ------
    ValueError
        If the hoppings are not Hermitian: the first R that breaks
        t(-R) = t(R)^H is named, with the amount; if a component of R is
        beyond +-(2**63 - 1); or if the sum over R overflows a double.
    TypeError
        If neither or both of the grid size and `at` are given.

    Examples
    --------
    Two orbitals A, B: t1 between them in the cell, t2 from B to A in the next
    cell along a1 (so t_BA(a1) = t2 and its partner t_AB(-a1) = conj t2):

    >>> import numpy as np
    >>> import velmora
    >>> t1, t2 = 1.0, 0.5j
    >>> hop = {(0, 0): [[0, t1], [t1, 0]], (1, 0): [[0, 0], [t2, 0]], (-1, 0): [[0, np.conj(t2)], [0, 0]]}
    >>> H = velmora.hamiltonian_from_hoppings(hop, 4, 1)
    >>> H.shape
    (4, 1, 2, 2)
    >>> bool(np.allclose(H[:, 0, 1, 0], t1 + t2 * np.exp(2j * np.pi * np.arange(4) / 4)))
    True
    >>> print(np.round(np.linalg.eigvalsh(velmora.hamiltonian_from_hoppings(hop, at=[0.25, 0.0])), 6))
    [-0.5  0.5]
    """
    vectors, mats = _matrices(hoppings, None, "hopping")
    scale = float(np.abs(mats).max())
    index = {(int(r[0]), int(r[1])): s for s, r in enumerate(vectors)}
    for (r1, r2), s in index.items():
        partner = index.get((-r1, -r2))
        if partner is None:
            raise ValueError(f"hopping at R = ({r1}, {r2}) has no partner at -R = ({-r1}, {-r2}): "
                             f"give t(-R) = t(R)^H as well")
        err = float(np.abs(mats[partner] - mats[s].conj().T).max())
        if err > HERMITIAN_RTOL * scale:
            raise ValueError(f"hoppings are not Hermitian at R = ({r1}, {r2}): "
                             f"max |t(-R) - t(R)^H| = {err:.3e} (largest |t| {scale:.3e})")
    d = mats.shape[-1]
    if at is None:
        if nk1 is None or nk2 is None:
            raise TypeError("give the grid size nk1, nk2 or the points at=")
        n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
        phases = _grid_phases(vectors, n1, n2)
        shape: tuple[int, ...] = (n1, n2)
    else:
        if nk1 is not None or nk2 is not None:
            raise TypeError("give either the grid size nk1, nk2 or the points at=, not both")
        kappa = np.asarray(at, dtype=np.float64)
        if kappa.ndim < 1 or kappa.shape[-1] != 2:
            raise ValueError(f"at= must have shape (..., 2), not {kappa.shape}")
        if not np.all(np.isfinite(kappa)):
            raise ValueError("at= has non-finite coordinates")
        phases = np.exp(2j * np.pi * _turns(kappa, vectors))
        shape = kappa.shape[:-1]
    with np.errstate(over="ignore", invalid="ignore"):  # an overflow is refused just below
        h = (phases.reshape(-1, len(vectors)) @ mats.reshape(len(vectors), d * d)).reshape(shape + (d, d))
    return _hermitian_part(_finite_sum(h, "H(k)", scale))


# ---------------------------------------------------------------------------
# Interaction kernels
# ---------------------------------------------------------------------------

def _checked_kernel(v_fft: ComplexArray, what: str, hint: str = "") -> ComplexArray:
    """Refuse a non-Hermitian kernel (FFT order); return it Hermitian and shifted."""
    err, scale, worst = _hermitian_excess(v_fft)
    if err > HERMITIAN_RTOL * scale:
        n1, n2 = v_fft.shape[:2]
        q = (worst[0] / n1, worst[1] / n2)
        raise ValueError(f"{what} is not Hermitian: max |V_ab(q) - conj V_ba(q)| = {err:.3e} "
                         f"(largest |V| {scale:.3e}) at reduced q = ({q[0]:.4g}, {q[1]:.4g}){hint}")
    shifted: ComplexArray = np.ascontiguousarray(np.fft.ifftshift(_hermitian_part(v_fft), axes=(0, 1)))
    return shifted


def _centred_range(n: int) -> tuple[IntArray, FloatArray]:
    """R = -floor(n/2) .. floor(n/2) with weights: 1, except 1/2 on each of
    R = -n/2 and +n/2 when n is even (the same grid point, counted once)."""
    r = np.arange(-(n // 2), n // 2 + 1, dtype=np.int64)
    w = np.ones(r.size, dtype=np.float64)
    if n % 2 == 0:
        w[0] = w[-1] = 0.5
    return r, w


def _pair_fault(vectors: IntArray, mats: ComplexArray) -> str:
    """A note naming the first R whose partner breaks V_ba(-R) = conj V_ab(R)."""
    index = {(int(r[0]), int(r[1])): s for s, r in enumerate(vectors)}
    for (r1, r2), s in index.items():
        partner = index.get((-r1, -r2))
        if partner is None:
            return f"; R = ({r1}, {r2}) is given but -R = ({-r1}, {-r2}) is not"
        err = float(np.abs(mats[partner] - mats[s].conj().T).max())
        if err > HERMITIAN_RTOL * float(np.abs(mats).max()):
            return (f"; at R = ({r1}, {r2}): max |V(-R) - V(R)^H| = {err:.3e}"
                    f" (V_ba(-R) must equal conj V_ab(R))")
    return "; V_ba(-R) must equal conj V_ab(R) once R is taken modulo the grid"


def kernel_from_real_space(interaction: Union[MatrixByVector, Callable[[int, int], ArrayLike]],
                           nk1: int, nk2: int, d: int) -> ComplexArray:
    """V_ab(q) = sum_R V_ab(R) exp(+2 pi i (q1 R1 + q2 R2)), ready to pass as v_coulomb.

    Note the sign: the same as H(k), not exp(-i q.R).

    Parameters
    ----------
    interaction : mapping or callable
        V_ab(R) between orbital a in cell 0 and orbital b in cell R: either
        a mapping ``{(R1, R2): d x d matrix, or a number for every entry}``
        (every R given is summed, any range), or a callable
        ``(R1, R2) -> d x d matrix``, summed over the centred range
        ``|R_i| <= nk_i/2`` with each grid point once (on an even axis the
        two ends R_i = +-nk_i/2 are the same point: each gets weight 1/2).
    nk1, nk2 : int
        Grid size.
    d : int
        Number of orbitals.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        The kernel ALREADY SHIFTED (np.fft.ifftshift of the FFT-order
        array: q = 0 at index ceil(nk/2) mod nk on each axis).

    Raises
    ------
    ValueError
        If the kernel is not Hermitian at every q, i.e. unless
        V_ba(-R) = conj V_ab(R); the message gives the amount. If a
        component of R is beyond +-(2**63 - 1), or the sum over R overflows
        a double.
    TypeError
        If `interaction` is neither a mapping nor a callable.

    Examples
    --------
    A nearest-neighbour interaction V1 on a chain of one orbital: V(q) =
    V0 + 2 V1 cos(2 pi q1), returned shifted, q = 0 at index ceil(4/2) = 2:

    >>> import numpy as np
    >>> import velmora
    >>> V = velmora.kernel_from_real_space({(0, 0): 2.0, (1, 0): 0.5, (-1, 0): 0.5}, 4, 1, 1)
    >>> V.shape
    (4, 1, 1, 1)
    >>> print(np.round(V[:, 0, 0, 0].real, 6))   # q1 = -1/2, -1/4, 0, 1/4
    [1. 2. 3. 2.]
    """
    n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
    dim = _grid_size("d", d)
    if isinstance(interaction, Mapping):
        vectors, mats = _matrices(interaction, dim, "interaction", scalar_ok=True)
        weights: FloatArray = np.ones(len(vectors), dtype=np.float64)
    elif callable(interaction):
        r1, w1 = _centred_range(n1)
        r2, w2 = _centred_range(n2)
        g1, g2 = np.meshgrid(r1, r2, indexing="ij")
        vectors = np.stack([g1.ravel(), g2.ravel()], axis=1)
        weights = np.asarray(np.outer(w1, w2).ravel(), dtype=np.float64)
        mats = np.stack([_matrix(interaction(int(a), int(b)), dim, f"interaction({int(a)}, {int(b)})",
                                 scalar_ok=True) for a, b in vectors])
    else:
        raise TypeError(f"interaction must be a mapping or a callable, not {type(interaction).__name__}")
    # Fold R onto the grid (exp(2 pi i q R) is periodic in R there), then one
    # inverse FFT gives sum_m A[m] exp(+2 pi i i.m/n) at every grid q.
    folded = np.zeros((n1, n2, dim, dim), dtype=np.complex128)
    with np.errstate(over="ignore", invalid="ignore"):  # an overflow is refused just below
        np.add.at(folded, (vectors[:, 0] % n1, vectors[:, 1] % n2), weights[:, None, None] * mats)
        v_fft: ComplexArray = np.fft.ifft2(folded, axes=(0, 1)) * (n1 * n2)
    _finite_sum(v_fft, "V(q)", float(np.abs(mats).max()))
    err, scale, _ = _hermitian_excess(v_fft)
    hint = ""
    if err > HERMITIAN_RTOL * scale:
        hint = (_pair_fault(vectors, mats) if isinstance(interaction, Mapping)
                else "; the callable must satisfy V(-R1, -R2) = V(R1, R2)^H")
    return _checked_kernel(v_fft, "interaction kernel", hint)


def kernel_from_continuum(v_of_q: Callable[..., ArrayLike], nk1: int, nk2: int,
                          lattice: ArrayLike, positions: ArrayLike, *, g_cutoff: float,
                          q0: Union[float, Literal["drop"], None] = None,
                          isotropic: bool = True) -> ComplexArray:
    """Lattice kernel of a continuum interaction, by Poisson summation.

    ::

        V_ab(q) = (1/A_cell) sum_{G: |q+G| <= g_cutoff} Vt(q + G) exp(+i (q+G).(tau_a - tau_b)),

    the lattice transform (same sign as H) of V_ab(R) = V(R + tau_b - tau_a).

    Parameters
    ----------
    v_of_q : callable
        The 2D Fourier transform Vt(p) = integral d^2r V(r) exp(-i p.r)
        (energy x area) of a real, even V(r); called once with arrays:
        ``v_of_q(|p|)`` when `isotropic`, ``v_of_q(px, py)`` otherwise (then
        it must be even, Vt(-p) = Vt(p), or it is refused).
    nk1, nk2 : int
        Grid size.
    lattice : array_like, shape (2, 2)
        Rows a1, a2 (Cartesian).
    positions : array_like, shape (d, 2)
        Cartesian orbital positions tau_a.
    g_cutoff : float
        Keep the terms with ``|q + G| <= g_cutoff`` (the same set for every
        representative of q, so the result is periodic and Hermitian).
    q0 : None, float or "drop", optional
        The term q + G = 0 (only at q = 0, G = 0): None evaluates `v_of_q`
        there (it must be finite), a number uses that value of Vt(0),
        "drop" leaves the term out (a neutralising background).
    isotropic : bool, optional
        Whether `v_of_q` takes ``|p|`` (default) or ``(px, py)``.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        The kernel ALREADY SHIFTED as v_coulomb (q = 0 at index
        ceil(nk/2) mod nk on each axis).

    Raises
    ------
    ValueError
        If `v_of_q` is not finite on the terms kept, not even (with
        ``isotropic=False``) or not real, or an argument is out of range.

    Examples
    --------
    A Gaussian interaction Vt(p) = exp(-p^2/2) on the square lattice, one
    orbital at the origin; q = 0 (index 2 of each axis of the 4 x 4 grid) is
    the largest entry:

    >>> import numpy as np
    >>> import velmora
    >>> V = velmora.kernel_from_continuum(lambda p: np.exp(-p**2 / 2), 4, 4, np.eye(2), [[0.0, 0.0]],
    ...                                   g_cutoff=20.0)
    >>> V.shape
    (4, 4, 1, 1)
    >>> np.unravel_index(np.argmax(V.real), V.shape)[:2] == (2, 2)
    True
    """
    n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
    a = np.asarray(lattice, dtype=np.float64)
    b = reciprocal_lattice(a)
    tau = np.asarray(positions, dtype=np.float64)
    if tau.ndim != 2 or tau.shape[1] != 2 or tau.shape[0] == 0:
        raise ValueError(f"positions must be (d, 2) Cartesian coordinates, not of shape {tau.shape}")
    if not np.all(np.isfinite(tau)):
        raise ValueError("positions have non-finite entries")
    cutoff = float(g_cutoff)
    if not (math.isfinite(cutoff) and cutoff > 0.0):
        raise ValueError(f"g_cutoff must be a positive finite momentum, not {g_cutoff!r}")
    if q0 is not None and q0 != "drop":
        if isinstance(q0, str) or not math.isfinite(float(q0)):
            raise ValueError(f"q0 must be None, 'drop' or a finite number, not {q0!r}")
    area = abs(float(np.linalg.det(a)))

    # q in [0, 1) in reduced coordinates; p = q + G has reduced coordinates
    # nu = q + m with |nu_i| <= |p| |a_i| / 2 pi, which bounds the G needed.
    kappa = k_grid(n1, n2).reshape(-1, 2)
    reach = [int(math.ceil(cutoff * float(np.linalg.norm(a[i])) / (2.0 * np.pi))) + 1 for i in range(2)]
    m1, m2 = np.meshgrid(np.arange(-reach[0], reach[0] + 1), np.arange(-reach[1], reach[1] + 1),
                         indexing="ij")
    shifts = np.stack([m1.ravel(), m2.ravel()], axis=1).astype(np.float64)
    nu = kappa[:, None, :] + shifts[None, :, :]                      # (N, nG, 2)
    p = nu @ b                                                       # Cartesian q + G
    length = np.hypot(p[..., 0], p[..., 1])
    keep = length <= cutoff
    origin = np.all(nu == 0.0, axis=-1)                              # q + G = 0 exactly
    evaluate = keep & ~origin if q0 is not None else keep
    pk = p[evaluate]

    def transform(px: FloatArray, py: FloatArray) -> ComplexArray:
        raw = v_of_q(np.hypot(px, py)) if isotropic else v_of_q(px, py)
        values = np.broadcast_to(np.asarray(raw, dtype=np.complex128), px.shape)
        return np.asarray(values, dtype=np.complex128)

    vt = np.zeros(length.shape, dtype=np.complex128)
    vt[evaluate] = transform(pk[:, 0], pk[:, 1])
    if not np.all(np.isfinite(vt[evaluate])):
        raise ValueError("v_of_q is not finite at every |q + G| <= g_cutoff"
                         + ("; give its value at q = 0 as q0= (or q0='drop')" if q0 is None else ""))
    if not isotropic and pk.size:
        err = float(np.abs(transform(-pk[:, 0], -pk[:, 1]) - vt[evaluate]).max())
        if err > HERMITIAN_RTOL * float(np.abs(vt).max()):
            raise ValueError(f"v_of_q is not even: max |Vt(-p) - Vt(p)| = {err:.3e}; "
                             f"the transform of a real, even V(r) is real and even")
    if q0 is not None and q0 != "drop":
        vt[keep & origin] = float(q0)

    # sum over G of Vt(p) exp(i p.(tau_a - tau_b)), one d x d matrix per q
    phase = np.exp(1j * (p @ tau.T))                                 # (N, nG, d): exp(i p.tau_a)
    with np.errstate(over="ignore", invalid="ignore"):  # an overflow is refused just below
        v_fft = np.einsum("ng,nga,ngb->nab", vt, phase, phase.conj()) / area
    _finite_sum(v_fft, "V(q)", float(np.abs(vt).max()))
    return _checked_kernel(v_fft.reshape(n1, n2, tau.shape[0], tau.shape[0]),
                           "continuum kernel", "; v_of_q must be real (the transform of a real, even V(r))")


def hubbard_kernel(nk1: int, nk2: int, sites: Sequence[Hashable], U: float) -> ComplexArray:
    """Contact interaction U on every pair of orbitals on the same site.

    Parameters
    ----------
    nk1, nk2 : int
        Grid size.
    sites : sequence of hashable
        ``sites[a]`` names the site of orbital a (for spin, list each site
        once per spin: ``sites = ["A", "A"]`` for one spinful orbital).
    U : float
        The contact interaction (finite).

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        V_ab(q) = U when ``sites[a] == sites[b]`` (a == b included), else 0,
        the same at every q (flat in q, so no shift is needed).

    Raises
    ------
    ValueError
        If `sites` is empty or `U` is not finite.

    Notes
    -----
    With ``hartree=True`` (solve's default) the same-spin direct and
    exchange parts cancel and a spinful orbital gets the Hubbard mean field
    eps + U n_{-sigma}; the exchange alone lowers each spin by U n_sigma,
    which is the same physics only where every site holds the same charge.

    Examples
    --------
    One spinful orbital (spin up and down on site "A") and a second site "B":

    >>> import numpy as np
    >>> import velmora
    >>> V = velmora.hubbard_kernel(4, 4, sites=["A", "A", "B", "B"], U=3.0)
    >>> V.shape
    (4, 4, 4, 4)
    >>> print(V[0, 0].real)                      # the same at every q
    [[3. 3. 0. 0.]
     [3. 3. 0. 0.]
     [0. 0. 3. 3.]
     [0. 0. 3. 3.]]
    """
    n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
    labels = list(sites)
    if not labels:
        raise ValueError("sites is empty: give the site of every orbital")
    u = float(U)
    if not math.isfinite(u):
        raise ValueError(f"U must be finite, not {U!r}")
    same = np.array([[x == y for y in labels] for x in labels], dtype=np.float64)
    out: ComplexArray = np.ascontiguousarray(
        np.broadcast_to((u * same).astype(np.complex128), (n1, n2, len(labels), len(labels))))
    return out

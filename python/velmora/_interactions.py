"""Local two-body interactions in the tensor form ``solve(local_interaction=U)`` takes.

Convention: ``H_int = 1/2 sum_R sum_abcd U_abcd c+_Ra c+_Rb c_Rd c_Rc``, all
four orbitals in the same cell. A term ``g c+_i c+_j c_l c_k`` (i != j,
k != l) enters as U_ijkl += g and U_jilk += g, which keeps the exchange
symmetry U_abcd = U_badc; a density-density term ``g n_i n_j`` (i != j) is
``g c+_i c+_j c_j c_i``.
"""

from __future__ import annotations

import math
import numbers

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as checks

ComplexArray = NDArray[np.complex128]


def _add(U: ComplexArray, i: int, j: int, k: int, l: int, g: float) -> None:
    """The term g c+_i c+_j c_l c_k, written symmetrically."""
    U[i, j, k, l] += g
    U[j, i, l, k] += g


def density_density_tensor(V_ab: ArrayLike) -> ComplexArray:
    """The density-density interaction ``1/2 sum_{a != b} V_ab n_a n_b`` as a tensor.

    Parameters
    ----------
    V_ab : array_like, shape (d, d)
        Real symmetric interaction between the densities of orbitals a and b
        in one cell. Its diagonal is the self-interaction of an orbital,
        which the mean field cancels exactly (direct minus exchange), so it
        may hold anything.

    Returns
    -------
    ndarray of complex128, shape (d, d, d, d)
        ``U_abab = V_ab``, every other entry zero. Its mean field equals that
        of a kernel that is V_ab at every q with ``hartree=True``: the direct
        term ``sum_b V_ab n_bb`` and the exchange ``-V_ac n_ca``.

    Raises
    ------
    ValueError
        If V_ab is not a square, finite, real symmetric matrix.

    Examples
    --------
    The Hubbard U between the two spins of one orbital, as a local tensor: the
    same state as the flat kernel U with the direct term:

    >>> import numpy as np
    >>> import velmora
    >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
    ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    >>> nk = 8
    >>> w, H = velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk)
    >>> p0 = sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]])

    >>> U = velmora.density_density_tensor([[0.0, 8.0], [8.0, 0.0]])
    >>> U.shape
    (2, 2, 2, 2)
    >>> local = velmora.solve(w, H, np.zeros((nk, nk, 1, 1)), p0, 1.0, 0.05, local_interaction=U)
    >>> flat = velmora.solve(w, H, sq.kernel(nk, nk, onsite=8.0), p0, 1.0, 0.05)
    >>> bool(np.allclose(local.density, flat.density, atol=1e-8))
    True
    """
    v = np.asarray(V_ab)
    if v.ndim != 2 or v.shape[0] != v.shape[1]:
        raise ValueError(f"V_ab must be a square (d, d) matrix, not shape {v.shape}")
    if v.dtype.kind not in "biufc" or not np.all(np.isfinite(v)):
        raise ValueError("V_ab must hold finite numbers")
    if v.dtype.kind == "c" and np.any(v.imag != 0):
        raise ValueError("V_ab must be real: a density-density interaction couples real densities")
    v = v.real.astype(np.float64)
    asym = np.abs(v - v.T)
    if asym.max(initial=0.0) > 1e-12 * max(np.abs(v).max(initial=0.0), 1e-300):
        i, j = (int(x) for x in np.unravel_index(int(np.argmax(asym)), asym.shape))
        raise ValueError(f"V_ab must be symmetric: V[{i}, {j}] - V[{j}, {i}] = {v[i, j] - v[j, i]:.3g}")
    d = v.shape[0]
    U = np.zeros((d, d, d, d), dtype=np.complex128)
    a, b = np.meshgrid(np.arange(d), np.arange(d), indexing="ij")
    U[a, b, a, b] = v
    return U


def kanamori(norb: int, U: float, U_prime: float | None = None, J: float = 0.0,
             J_pair: float | None = None) -> ComplexArray:
    """The Hubbard-Kanamori interaction of ``norb`` spinful orbitals in one cell.

    ::

        H = U sum_a n_a+ n_a-  +  U' sum_{a != b} n_a+ n_b-  +  (U' - J) sum_{a < b, s} n_as n_bs
            - J sum_{a != b} c+_a+ c_a- c+_b- c_b+  +  J' sum_{a != b} c+_a+ c+_a- c_b- c_b+

    Parameters
    ----------
    norb : int
        Orbitals per cell (at least 1). The tensor's index is
        ``2 * orbital + spin`` (orbital-major, spin-minor; spin 0 is up),
        the order of a spinful model's orbitals.
    U : float
        Intra-orbital repulsion.
    U_prime : float, optional
        Inter-orbital repulsion between opposite spins; default ``U - 2 J``,
        the rotationally invariant value.
    J : float, optional
        Hund's coupling: it lowers parallel spins in different orbitals by
        J (Ising part) and flips a pair of opposite spins between two
        orbitals (spin-flip part). Default 0.
    J_pair : float, optional
        Pair hopping of a doubly occupied orbital to another; default J.

    Returns
    -------
    ndarray of complex128, shape (2 norb, 2 norb, 2 norb, 2 norb)
        U_abcd for ``solve(local_interaction=...)``.

    Raises
    ------
    ValueError
        If ``norb`` is below 1, a parameter is not finite, or a derived
        amount (U' = U - 2 J by default, U' - J) overflows a double.
    TypeError
        If ``norb`` is not an integer or a parameter not a real number.

    Notes
    -----
    For one orbital this is the Hubbard U. With the defaults the
    interaction is invariant under spin rotations; in the atomic limit with
    two electrons on two orbitals the Hartree-Fock states (single
    determinants, exact here) have energies U' - J (parallel spins,
    different orbitals: Hund's rule), U' (antiparallel, different orbitals)
    and U (one orbital doubly occupied).

    Examples
    --------
    For one orbital the tensor is the Hubbard U (index 2 * orbital + spin):

    >>> import numpy as np
    >>> import velmora
    >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
    ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    >>> nk = 8
    >>> w, H = velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk)
    >>> p0 = sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]])

    >>> U = velmora.kanamori(1, 8.0)
    >>> print(U[0, 1, 0, 1].real, U[0, 0, 0, 0].real)     # U_{up down, up down}; no same-spin term
    8.0 0.0
    >>> r = velmora.solve(w, H, np.zeros((nk, nk, 1, 1)), p0, 1.0, 0.05, local_interaction=U)
    >>> print(np.round(r.orbital_occupations(), 3))
    [0.986 0.014]
    >>> velmora.kanamori(3, 4.0, J=0.5).shape                # three orbitals: d = 6
    (6, 6, 6, 6)
    """
    if isinstance(norb, (bool, np.bool_)) or not isinstance(norb, numbers.Integral):
        raise TypeError(f"norb must be an integer, not {type(norb).__name__}")
    if norb < 1:
        raise ValueError(f"norb must be at least 1, not {norb}")
    u = checks.real("U", U, finite=True)
    j = checks.real("J", J, finite=True)
    up = u - 2.0 * j if U_prime is None else checks.real("U_prime", U_prime, finite=True)
    jp = j if J_pair is None else checks.real("J_pair", J_pair, finite=True)
    # the derived amounts can leave the doubles though U and J are finite
    if not math.isfinite(up):
        raise ValueError(f"U' = U - 2 J overflows: U = {u:g}, J = {j:g}")
    if not math.isfinite(up - j):
        raise ValueError(f"U' - J overflows: U' = {up:g}, J = {j:g}")
    d = 2 * int(norb)
    T = np.zeros((d, d, d, d), dtype=np.complex128)

    def idx(a: int, s: int) -> int:
        return 2 * a + s

    for a in range(norb):
        # n_a+ n_a-  =  c+_a+ c+_a- c_a- c_a+
        _add(T, idx(a, 0), idx(a, 1), idx(a, 0), idx(a, 1), u)
        for b in range(norb):
            if b == a:
                continue
            _add(T, idx(a, 0), idx(b, 1), idx(a, 0), idx(b, 1), up)
            if a < b:
                for s in (0, 1):
                    _add(T, idx(a, s), idx(b, s), idx(a, s), idx(b, s), up - j)
            # -J c+_a+ c_a- c+_b- c_b+  =  -J c+_a+ c+_b- c_b+ c_a-
            _add(T, idx(a, 0), idx(b, 1), idx(a, 1), idx(b, 0), -j)
            # J' c+_a+ c+_a- c_b- c_b+
            _add(T, idx(a, 0), idx(a, 1), idx(b, 0), idx(b, 1), jp)
    return T

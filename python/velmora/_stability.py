"""Stability of a converged Hartree-Fock state: the second variation of the
free energy at fixed electron count, its lowest eigenvalues and modes.

A converged `solve` result is a stationary point of
A[P] = E[P] - |T| S[P] at fixed count N = sum_k w_k tr P(k). Along a
Hermitian density change dP (same k, traceless in total) its second
derivative is

    d2A = <dP, L dP> + <dP, Sigma[dP]>,   <A, B> = sum_k w_k Re tr(A^H B),

with L the inverse of minus the non-interacting response, diagonal in the
eigenbasis of F(k): L_nm = (eps_n - eps_m) / (f_m - f_n), and
L_nn = |T| / (f_n (1 - f_n)). In the scaled variable dP = S o x (elementwise
in the eigenbasis, S_nm = L_nm^(-1/2)) the operator is M = 1 + S Sigma S:
dimensionless, the identity without interaction, and 1 - U chi0 for a
contact interaction U in a channel of bare susceptibility chi0 (the Stoner
or RPA denominator). Every product M x is one self-energy build; the lowest
eigenvalues come from a Krylov subspace of such products.

A state at fixed sector counts (one chemical potential mu_s per sector) is
stationary at fixed count of each sector: its levels are occupied at their
own mu_s, L is written with eps - mu_s, and each count is a constraint.
"""

from __future__ import annotations

import math
from typing import Any, Callable, NamedTuple, Optional, Sequence, SupportsFloat, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _occupations as occupations
from ._problem import Problem
from ._result import ScfResult
from . import _checks as checks

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
SelfEnergy = Callable[[ComplexArray], ComplexArray]

#: Pauli matrices over half: the spin generators S_a = sigma_a / 2 of one orbital.
_SPIN = 0.5 * np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=np.complex128)
# A symmetry rotation whose density change is below this (relative to the
# norm of the identity field) does not break the symmetry: there is no mode.
_PRESENT = 1e-8
# Weights that differ by more than this (relative) are not uniform.
_UNIFORM_RTOL = 1e-12
# What a result may couple its sectors by: solve lets H and the terms of F
# couple them by rounding (1e-10 of max |H|, 1e-8 of each term of the
# self-energy), and a collinear state solved without sectors keeps spin-flip
# entries of its convergence tolerance (relative to max |F|, and to 1 for P).
_COUPLED = 1e-8
# The Krylov basis is restarted from its best Ritz vectors at this size (or
# three blocks, if larger), keeping half of it (or two blocks).
_MAX_BASIS = 48


class Stability(NamedTuple):
    """The lowest eigenvalues of the stability operator of a converged state
    (from `stability`).

    Attributes
    ----------
    eigenvalues : ndarray of float64, shape (count,)
        Lowest eigenvalues of M = 1 + S Sigma S on the fixed-count space, the
        rotations of a broken symmetry (the zero modes) removed, ascending.
        All 1 without interaction; below 0 along a direction that lowers the
        free energy.
    modes : ndarray of complex128, shape (count, nk1, nk2, d, d)
        The density change dP = S o x of each eigenvector, in the orbital
        basis of the grid: Hermitian at every k, with
        ``sum_k w_k tr dP(k) = 0`` and ``<dP, dP> = 1``; the sign is
        arbitrary. At q != 0 the block dP(k + q, k), ``<dP, dP> = 1``, its
        phase arbitrary.
    curvatures : ndarray of float64, shape (count,)
        ``d2A/ds2`` of the free energy along each mode,
        ``<dP, (L + Sigma) dP> = eigenvalue * <x, x>`` (at q != 0 the same
        form of the block).
    stable : bool
        True when the eigenpairs converged and the lowest eigenvalue is above
        ``-tol``. Without convergence it is False: a Ritz value is an upper
        bound of the lowest eigenvalue, so one below ``-tol`` proves the
        state unstable, but one above it proves nothing.
    converged : bool
        Whether every eigenpair reached ``|M x - lambda x| <= tol``.
    residuals : ndarray of float64, shape (count,)
        ``|M x - lambda x|`` of each unit eigenvector x (fixed-count
        projection of M x).
    zero_modes : int
        Directions removed as rotations of a broken continuous symmetry.
    zero_mode_residual : float
        The largest ``|M z|`` among them (0 when none).
    products : int
        Products M x computed, each one self-energy build.
    dimension : int
        Directions of the space searched (entries whose S vanishes left out,
        before the count constraint and the zero modes): real at q = 0,
        complex at q != 0.
    q : (int, int)
        The wavevector of the changes in grid steps, reduced to the grid.
    """

    eigenvalues: FloatArray
    modes: ComplexArray
    curvatures: FloatArray
    stable: bool
    converged: bool
    residuals: FloatArray
    zero_modes: int
    zero_mode_residual: float
    products: int
    dimension: int
    q: tuple[int, int]

    def __repr__(self) -> str:
        # A summary: the modes of a 24x24, d = 2 state alone print as some
        # five thousand characters.
        lowest = ", ".join(f"{x:.6g}" for x in self.eigenvalues[:4])
        more = f", ... ({len(self.eigenvalues)} in all)" if len(self.eigenvalues) > 4 else ""
        verdict = "stable" if self.stable else ("unstable" if self.converged else "not converged")
        return (f"Stability({verdict} at q = {self.q}: lowest eigenvalues [{lowest}{more}], "
                f"{self.zero_modes} zero modes removed, {self.products} products, "
                f"dimension {self.dimension})")


def _self_energy_builder(result: ScfResult, q: tuple[int, int] = (0, 0)) -> SelfEnergy:
    """P -> Sigma[P] of the result's problem: linear in P, without the
    reference shift (the response to dP is Sigma[dP] either way).

    At a wavevector q (grid steps) P(k) stands for the block dP(k + q, k),
    <c+_k c_k+q>: the exchange is the same convolution over k (both legs move
    together), the direct term takes V(q) in place of V(0), and the local
    interaction acts on the k-sum as at q = 0."""
    v, w = result.v_coulomb, result.weights
    at_zero = tuple(q) == (0, 0)
    # The compiled builder: the exchange and the local term are the same at
    # every q; its direct term is the one of q = 0.
    problem = Problem(w, result.hamiltonian, v, result.electron_density0, result.T,
                      hartree=result.hartree and at_zero, local_interaction=result.local_interaction)
    if at_zero or not result.hartree:
        return problem.self_energy
    nk1, nk2, d, _ = result.density.shape
    at_q = v[(occupations.q_zero_index(nk1) + q[0]) % nk1, (occupations.q_zero_index(nk2) + q[1]) % nk2]
    v_q = np.broadcast_to(at_q, (d, d))
    mean = occupations.weight_mean(w)
    ar = np.arange(d)

    def build(P: ComplexArray) -> ComplexArray:
        sigma = problem.self_energy(P)
        sigma[..., ar, ar] += mean * (v_q @ np.einsum("ijbb->b", P))
        return sigma

    return build


def _log_cosh(z: FloatArray) -> FloatArray:
    a = np.abs(z)
    out: FloatArray = a + np.log1p(np.exp(-2.0 * a)) - math.log(2.0)
    return out


def _log_sinhc(y: FloatArray) -> FloatArray:
    """log(sinh(y) / y), exact to rounding from y = 0 to overflow."""
    a = np.abs(y)
    big = a > 1e-8
    safe = np.where(big, a, 1.0)
    out: FloatArray = np.where(big, safe + np.log(-np.expm1(-2.0 * safe)) - math.log(2.0) - np.log(safe),
                               a * a / 6.0)
    return out


def _pair_response(e_left: FloatArray, e_right: FloatArray, mu: float, T: float) -> FloatArray:
    """-chi0_nm = (f_m - f_n) / (eps_n - eps_m) for left level n and right
    level m; f (1 - f) / T where they coincide.

    Written as sinhc((x_n - x_m)/2) / (4 T cosh(x_n/2) cosh(x_m/2)),
    x = (eps - mu)/T, in logarithms: no cancellation between nearby levels
    and no overflow far from mu. Pairs that the occupation function fills or
    empties both exactly (beyond its cutoff on the same side) give 0.
    """
    t = occupations.effective_temperature(T)
    xn = (e_left[..., :, None] - mu) / t
    xm = (e_right[..., None, :] - mu) / t
    log_chi = _log_sinhc(0.5 * (xn - xm)) - math.log(4.0 * t) - _log_cosh(0.5 * xn) - _log_cosh(0.5 * xm)
    chi: FloatArray = np.exp(log_chi)
    cut = occupations.X_CUTOFF
    frozen = ((xn >= cut) & (xm >= cut)) | ((xn <= -cut) & (xm <= -cut))
    out: FloatArray = np.where(frozen, 0.0, chi)
    return out


class _Space:
    """Hermitian fields x(k) in the eigenbasis with S_nm > 0, packed into
    real vectors whose dot product is <x, y> = sum_k w_k Re tr(x^H y).

    The layout is the diagonal, then the real and the imaginary parts of
    the upper triangle, each entry scaled by sqrt(w_k) (and sqrt 2 off the
    diagonal, which stands for both triangles)."""

    def __init__(self, weights: FloatArray, scale: FloatArray) -> None:
        nk1, nk2, d, _ = scale.shape
        self.shape = scale.shape
        nk = nk1 * nk2
        s = scale.reshape(nk, d, d)
        self._iu = np.triu_indices(d, 1)
        self._diag = np.nonzero(s[:, np.arange(d), np.arange(d)] > 0.0)
        self._off = np.nonzero(s[:, self._iu[0], self._iu[1]] > 0.0)
        root = np.sqrt(weights.reshape(nk))
        self._wd = root[self._diag[0]]
        self._wo = math.sqrt(2.0) * root[self._off[0]]
        self.size = len(self._wd) + 2 * len(self._wo)

    def pack(self, y: ComplexArray) -> FloatArray:
        """The Hermitian part of y, packed."""
        nk1, nk2, d, _ = self.shape
        f = y.reshape(nk1 * nk2, d, d)
        ar = np.arange(d)
        diag = f[:, ar, ar].real[self._diag]
        i, j = self._iu
        upper = 0.5 * (f[:, i, j] + np.conj(f[:, j, i]))[self._off]
        return np.concatenate([diag * self._wd, upper.real * self._wo, upper.imag * self._wo])

    def unpack(self, v: FloatArray) -> ComplexArray:
        nk1, nk2, d, _ = self.shape
        nd, no = len(self._wd), len(self._wo)
        out = np.zeros((nk1 * nk2, d, d), dtype=np.complex128)
        ar = np.arange(d)
        out[self._diag[0], ar[self._diag[1]], ar[self._diag[1]]] = v[:nd] / self._wd
        value = (v[nd:nd + no] + 1j * v[nd + no:]) / self._wo
        k, p = self._off
        i, j = self._iu[0][p], self._iu[1][p]
        out[k, i, j] = value
        out[k, j, i] = np.conj(value)
        return out.reshape(self.shape)


class _Blocks:
    """Blocks x(k) between levels at k + q and at k, any complex matrices,
    the entries with S_nm > 0 packed into complex vectors whose Hermitian
    dot product has the real part <x, y> = sum_k w_k Re tr(x^H y)."""

    def __init__(self, weights: FloatArray, scale: FloatArray) -> None:
        nk1, nk2, d, _ = scale.shape
        self.shape = scale.shape
        self._keep = np.nonzero(scale.reshape(nk1 * nk2, d, d) > 0.0)
        self._w = np.sqrt(weights.reshape(nk1 * nk2))[self._keep[0]]
        self.size = len(self._w)

    def pack(self, y: ComplexArray) -> ComplexArray:
        nk1, nk2, d, _ = self.shape
        out: ComplexArray = y.reshape(nk1 * nk2, d, d)[self._keep] * self._w
        return out

    def unpack(self, v: ComplexArray) -> ComplexArray:
        nk1, nk2, d, _ = self.shape
        out = np.zeros((nk1 * nk2, d, d), dtype=np.complex128)
        out[self._keep] = v / self._w
        return out.reshape(self.shape)


class _Sectors:
    """Orbital sectors of a result solved with `sectors`: the bands of each
    block of F on its own (band columns grouped by sector, as the core orders
    them), each measured from its sector's chemical potential."""

    def __init__(self, labels: list[int], result: ScfResult) -> None:
        d = result.density.shape[-1]
        if len(labels) != d:
            raise ValueError(f"sectors must have one label per orbital: d = {d}, got {len(labels)}")
        for a, label in enumerate(labels):
            if not 0 <= label < d:
                raise ValueError(f"sectors[{a}] = {label} is not a sector: labels are 0 to d - 1 = {d - 1}")
        m = max(labels) + 1
        self.orbitals = [np.flatnonzero(np.asarray(labels) == s) for s in range(m)]
        for s, members in enumerate(self.orbitals):
            if members.size == 0:
                raise ValueError(f"sectors must use every label from 0 to {m - 1}; no orbital is in sector {s}")
        mu = result.sector_mu
        if mu is not None and len(mu) != m:
            raise ValueError(f"sectors name {m} sector{'s' if m != 1 else ''}, but the result has {len(mu)} "
                             "chemical potentials (sector_mu)")
        self.mu = [float(x) for x in mu] if mu is not None else [float(result.mu)] * m
        self.fixed_counts = mu is not None
        # The result must be block-diagonal in these sectors, to rounding
        # (what is left between them is ignored): a sector result's density
        # exactly, a collinear one solved without sectors to its convergence.
        across = np.asarray(labels)[:, None] != np.asarray(labels)[None, :]
        scale = max(float(np.abs(result.fock).max()), float(np.abs(result.hamiltonian).max()))
        for name, field, limit in (("density", result.density, _COUPLED),
                                   ("fock", result.fock, _COUPLED * scale)):
            coupling = float(np.abs(field[..., across]).max()) if across.any() else 0.0
            if coupling > limit:
                raise ValueError(f"the result's {name} couples these sectors: max |{name}_ab| over a, b in "
                                 f"different sectors = {coupling:.3g}; they are not the sectors it was solved with")
        self.columns = [np.arange(sum(len(o) for o in self.orbitals[:s]),
                                  sum(len(o) for o in self.orbitals[:s + 1])) for s in range(m)]

    def bands(self, fock: ComplexArray) -> tuple[FloatArray, ComplexArray]:
        """Levels eps - mu_s and vectors, one sector's columns after another."""
        levels = np.empty(fock.shape[:-1])
        vectors = np.zeros(fock.shape, dtype=np.complex128)
        for members, columns, mu in zip(self.orbitals, self.columns, self.mu):
            e, u = np.linalg.eigh(fock[..., members[:, None], members[None, :]])
            levels[..., columns] = e - mu
            vectors[..., members[:, None], columns[None, :]] = u
        return levels, vectors


class _Operator:
    """M = 1 + S Sigma S on the packed space, counting its products.

    At q = 0 the space is that of Hermitian changes (real vectors); at
    q != 0 that of the blocks dP(k + q, k) (complex vectors, M acting
    linearly on them), rows in the eigenbasis at k + q, columns at k."""

    def __init__(self, result: ScfResult, self_energy: SelfEnergy, q: tuple[int, int] = (0, 0),
                 sectors: Optional["_Sectors"] = None) -> None:
        # Levels measured from their own chemical potential, eps - mu_s: one
        # mu for all, or each sector's at fixed sector counts (the
        # occupations are f(eps - mu_s), and L depends on them only).
        if sectors is None:
            levels, self.vectors = np.linalg.eigh(result.fock)
            self.levels = levels - result.mu
        else:
            self.levels, self.vectors = sectors.bands(result.fock)
        self.vectors_h = np.conj(np.swapaxes(self.vectors, -1, -2))
        self.q = q
        self.left = np.roll(self.vectors, (-q[0], -q[1]), axis=(0, 1))          # U(k + q)
        self.left_h = np.conj(np.swapaxes(self.left, -1, -2))
        left_levels = np.roll(self.levels, (-q[0], -q[1]), axis=(0, 1))
        self.scale = np.sqrt(_pair_response(left_levels, self.levels, 0.0, result.T))
        w = np.asarray(result.weights, dtype=np.float64)
        self.space: Union[_Space, _Blocks] = _Space(w, self.scale) if q == (0, 0) else _Blocks(w, self.scale)
        self.self_energy = self_energy
        self.products = 0

    def density(self, v: NDArray[Any]) -> ComplexArray:
        """dP = U(k + q) (S o x) U(k)^H in the orbital basis."""
        out: ComplexArray = self.left @ (self.scale * self.space.unpack(v)) @ self.vectors_h
        return out

    def __call__(self, v: NDArray[Any]) -> NDArray[Any]:
        self.products += 1
        sigma = self.left_h @ self.self_energy(self.density(v)) @ self.vectors
        out: NDArray[Any] = v + self.space.pack(self.scale * sigma)
        return out


def _orthonormal(X: NDArray[Any], basis: NDArray[Any], drop: float = 1e-8) -> NDArray[Any]:
    """Columns of X made orthonormal to `basis` and to each other; a column
    whose remainder is below `drop` of its norm counts as in the span and is
    left out. Projection and orthonormalisation (by the eigenvectors of the
    Gram matrix) run twice: the second pass removes what rounding left of
    the first, whose errors grow as 1/remainder."""
    norms = np.linalg.norm(X, axis=0)
    X = X[:, norms > 0.0] / norms[norms > 0.0]
    for floor in (drop * drop, 0.5):
        if basis.shape[1]:
            X = X - basis @ (basis.conj().T @ X)
        gram = X.conj().T @ X
        values, vectors = np.linalg.eigh(0.5 * (gram + gram.conj().T))
        keep = values > floor
        X = (X @ vectors[:, keep]) / np.sqrt(values[keep])
    return X


class _Eigen(NamedTuple):
    values: FloatArray
    vectors: NDArray[Any]
    residuals: FloatArray
    converged: bool


def _lowest(apply: Callable[[NDArray[Any]], NDArray[Any]], constraints: NDArray[Any], count: int, tol: float,
            max_products: int, rng: np.random.Generator, size: int, dtype: type) -> _Eigen:
    """Lowest `count` eigenpairs of P M P on the complement of the
    orthonormal `constraints` (P the projector onto it), by Rayleigh-Ritz on
    a block Krylov space of M, restarted from the best Ritz vectors. Real or
    complex vectors as `dtype` says (M Hermitian either way)."""
    def project(X: NDArray[Any]) -> NDArray[Any]:
        return X - constraints @ (constraints.conj().T @ X) if constraints.shape[1] else X

    def random(n: int) -> NDArray[Any]:
        x = rng.standard_normal((size, n))
        return x + 1j * rng.standard_normal((size, n)) if dtype is np.complex128 else x

    basis: NDArray[Any] = np.zeros((size, 0), dtype=dtype)
    image: NDArray[Any] = np.zeros((size, 0), dtype=dtype)
    new = project(random(count))
    values: FloatArray = np.zeros(count)
    ritz: NDArray[Any] = np.zeros((size, count), dtype=dtype)
    residuals: FloatArray = np.full(count, np.inf)
    used = 0
    while True:
        new = _orthonormal(new, np.hstack([constraints, basis]))
        if new.shape[1] == 0:  # the residuals lie in the span: a fresh direction
            new = _orthonormal(project(random(1)), np.hstack([constraints, basis]))
            if new.shape[1] == 0:
                break
        basis = np.hstack([basis, new])
        image = np.hstack([image, np.column_stack([apply(c) for c in new.T])])
        used += new.shape[1]
        small = basis.conj().T @ image
        theta, y = np.linalg.eigh(0.5 * (small + small.conj().T))
        values, ritz = theta[:count], basis @ y[:, :count]
        R = project(image @ y[:, :count]) - ritz * values
        residuals = np.linalg.norm(R, axis=0)
        open_ = residuals > tol
        if not open_.any() or used >= max_products:
            break
        new = R[:, open_]
        limit = max(_MAX_BASIS, 3 * count)
        if basis.shape[1] + new.shape[1] > limit:
            keep = max(2 * count, limit // 2)
            basis, image = basis @ y[:, :keep], image @ y[:, :keep]
    return _Eigen(values, ritz, residuals, bool(np.all(residuals <= tol)))


def _generators(d: int, generators: Optional[ArrayLike]) -> ComplexArray:
    if generators is None:
        if d % 2:
            return np.zeros((0, d, d), dtype=np.complex128)
        out: ComplexArray = np.zeros((3, d, d), dtype=np.complex128)
        for a in range(0, d, 2):
            out[:, a:a + 2, a:a + 2] = _SPIN
        return out
    g = np.asarray(generators, dtype=np.complex128)
    if g.size == 0 and g.ndim < 3:
        return np.zeros((0, d, d), dtype=np.complex128)
    if g.ndim == 2:
        g = g[None]
    if g.ndim != 3 or g.shape[1:] != (d, d):
        raise ValueError(f"generators must be (g, {d}, {d}), not of shape {np.shape(generators)}")
    if not np.all(np.isfinite(g)):
        raise ValueError("generators must be finite")
    herm = float(np.abs(g - np.conj(np.swapaxes(g, -1, -2))).max()) if g.size else 0.0
    if herm > 1e-12 * max(1.0, float(np.abs(g).max()) if g.size else 1.0):
        raise ValueError(f"generators must be Hermitian: max |G - G^H| = {herm:.3e}")
    return g


def _zero_modes(op: _Operator, space: _Space, gens: ComplexArray, constraints: NDArray[Any],
                zero_tol: float, norm_scale: float) -> tuple[NDArray[Any], float]:
    """Rotations x_G = S o (i [eps, U^H G U]) (dP = i [G, f(F)]) that the state
    breaks and that M maps to zero within zero_tol: orthonormal columns, and
    the largest |M z| among them."""
    size = space.size
    if len(gens) == 0:
        return np.zeros((size, 0)), 0.0
    e = op.levels
    xs, dps = [], []
    for g in gens:
        rotated = op.vectors_h @ g @ op.vectors
        commutator = 1j * (e[..., :, None] - e[..., None, :]) * rotated     # i [eps, G~]
        xs.append(space.pack(op.scale * commutator))
        dps.append(space.pack(op.scale * op.scale * commutator))          # dP itself, packed
    # The rotations the state breaks: combinations whose dP is above
    # rounding (a collinear magnet breaks two of the three spin rotations;
    # the third only moves the convergence noise off its axis).
    D = np.column_stack(dps)
    values, vectors = np.linalg.eigh(D.T @ D)
    broken = values > (_PRESENT * norm_scale) ** 2
    if not broken.any():
        return np.zeros((size, 0)), 0.0
    Z = _orthonormal(np.column_stack(xs) @ vectors[:, broken], constraints)
    if Z.shape[1] == 0:
        return np.zeros((size, 0)), 0.0
    MZ = np.column_stack([op(z) for z in Z.T])
    MZ = MZ - constraints @ (constraints.T @ MZ) if constraints.shape[1] else MZ
    _, sv, vt = np.linalg.svd(MZ, full_matrices=False)
    null = sv <= zero_tol
    if not null.any():
        return np.zeros((size, 0)), 0.0
    return _orthonormal(Z @ vt[null].T, constraints), float(sv[null].max())


def _wavevector(q: object, nk1: int, nk2: int) -> tuple[int, int]:
    parts = list(q) if isinstance(q, (tuple, list, np.ndarray)) else []
    if len(parts) != 2 or any(isinstance(x, (bool, np.bool_)) or not isinstance(x, (int, np.integer))
                              for x in parts):
        raise ValueError(f"q must be two integers (grid steps along k1 and k2), not {q!r}")
    return int(parts[0]) % nk1, int(parts[1]) % nk2


def stability(
    result: ScfResult,
    *,
    count: int = 1,
    tol: SupportsFloat = 1e-6,
    max_products: int = 500,
    generators: Optional[ArrayLike] = None,
    zero_tol: SupportsFloat = 1e-6,
    q: Sequence[int] = (0, 0),
    seed: int = 0,
    sectors: Optional[ArrayLike] = None,
) -> Stability:
    """Whether a converged state is a local minimum of the free energy at
    fixed electron count (at fixed sector counts, each sector's): the lowest
    eigenvalues of its stability operator.

    The second variation of ``A = E - |T| S`` along a Hermitian density change
    dP(k) on the grid (the same k: ordering wavevector q = 0 of this cell)
    with ``sum_k w_k tr dP(k) = 0`` is
    ``d2A = <dP, L dP> + <dP, Sigma[dP]>``, where
    ``<A, B> = sum_k w_k Re tr(A^H B)``, Sigma is the self-energy's linear
    response (exchange, the direct term and the local interaction as the
    result was solved), and in the eigenbasis of F(k), levels eps_n,
    occupations f_n = fermi(eps_n - mu, T),
    ``L_nm = (eps_n - eps_m) / (f_m - f_n)``, ``L_nn = |T| / (f_n (1 - f_n))``
    (minus the inverse bare response). With ``dP = S o x``,
    ``S_nm = L_nm^(-1/2)``, it becomes ``<x, M x>`` with

        M = 1 + S Sigma S,

    dimensionless and the identity for free electrons. Entries where S
    vanishes (both levels filled, or both empty, at this T) leave the space.

    Normalisation: an eigenvalue is the ratio of the curvature of A to the
    bare one, ``<dP, (L + Sigma) dP> / <dP, L dP>``. For a contact
    interaction U acting in one channel of bare susceptibility chi0 (the
    spin density of the Hubbard paramagnet) it is the Stoner / RPA
    denominator 1 - U chi0, which crosses 0 where the ordered state sets in.

    Parameters
    ----------
    result : ScfResult
        A converged run of `solve` with uniform weights (the free energy is
        then stationary at its density).
    count : int, optional
        How many of the lowest eigenvalues (default 1); it is also the block
        size of the Krylov space, so degenerate eigenvalues up to `count`
        copies are all found.
    tol : float, optional
        Convergence of each eigenpair: ``|M x - lambda x| <= tol`` for a unit
        x, which puts an eigenvalue of M within tol of lambda. The state is
        stable when the lowest eigenvalue exceeds ``-tol`` (default 1e-6).
    max_products : int, optional
        The largest number of products M x (default 500); ``converged`` says
        whether `tol` was reached within it.
    generators : array_like, shape (g, d, d), optional
        Hermitian generators G of continuous symmetries: the rotations
        ``dP = i [G, P]`` the state breaks cost nothing (eigenvalue 0) and are
        removed from the search. Default: the spin rotations sigma_a / 2 on
        every pair of levels (2a, 2a + 1), the spinful index order of
        `Model`, when d is even; ``()`` (an empty (0, d, d) array) removes
        nothing. A rotation is removed only where M maps it to zero within
        `zero_tol`: a Hamiltonian or interaction that breaks the symmetry (a
        field, spin-orbit terms, an even d without spin) keeps it in the
        search.
    zero_tol : float, optional
        Largest ``|M z|`` of a unit rotation z counted as a zero mode
        (default 1e-6; the Neel states of the honeycomb Hubbard model,
        converged to ``tol`` 1e-10, give 3e-11 to 6e-11).
    q : (int, int), optional
        The wavevector of the density changes, in grid steps:
        q = (q1/nk1, q2/nk2) in units of the reciprocal vectors (taken modulo
        the grid; default (0, 0)). At q != 0 a change is the block
        ``dP(k + q, k) = <c+_k c_k+q>`` (its partner at -q is its adjoint),
        a complex (nk1, nk2, d, d) field with no constraint: the count and
        the rotations of a uniform state live at q = 0. The direct term acts
        with V(q). Order at q is order of a larger cell: its modes are
        followed on a supercell holding q, not with `displaced`.
    seed : int, optional
        Seed of the random start of the Krylov space (reproducible).
    sectors : array_like of int, shape (d,), optional
        The sectors the result was solved with (``solve(sectors=...)``),
        needed for a result at fixed sector counts (one with `sector_mu`).
        Each sector's levels are then occupied at its own chemical
        potential, ``f_n = fermi(eps_n - mu_s(n))``, F is diagonalised block
        by block, and the count of every sector is held fixed (one
        constraint each, in place of the total count). Changes between
        the sectors keep every count and are analysed too: at a fixed
        total S_z the spin may still tilt, and L_nm between levels of two
        sectors is ``((eps_n - mu_s) - (eps_m - mu_t)) / (f_m - f_n)``.
        Without `sector_mu` (one chemical potential) the sectors only make
        the bands block by block: the analysis is the one without them.

    Returns
    -------
    Stability
        eigenvalues, modes, curvatures, stable, converged, residuals,
        zero_modes, zero_mode_residual, products, dimension, q.

    Raises
    ------
    ValueError
        If the result did not converge, its weights are not uniform, `count`
        exceeds the directions of the space, `tol` or `zero_tol` is not
        positive and finite, `q` is not two integers, the generators are
        not Hermitian (g, d, d), the result has `sector_mu` and no `sectors`
        are given, or `sectors` are not labels 0 to m - 1 of its d
        orbitals, one per chemical potential, in which its density and F
        are block-diagonal (to 1e-8).
    TypeError
        If `sectors` is not a 1-d sequence of integers.

    Notes
    -----
    How to follow a mode: a start ``p0 = displaced(result, mode, s)``, the
    density ``result.density + s * mode`` with its eigenvalues held in
    [0, 1], has ``A(s) = A(0) + curvature s^2 / 2 + O(s^3)``; along a mode of
    negative eigenvalue it lies below the state, and ``solve`` from it (with
    the same problem) descends to a state of lower free energy. Where
    levels are filled or empty (f = 0 or 1 to rounding) a mode that mixes
    them moves eigenvalues out of [0, 1] at order s^2 and `displaced` clips
    them back, which is harmless for a start; s = 0.01 left the 36x36
    honeycomb paramagnet at T = 0.005 for its Neel state.

    The analysis is of the state f(F - mu) defined by ``result.fock`` and
    ``result.mu`` (with sector counts, each sector's levels at its own
    ``result.sector_mu``), which is the result's density to its convergence
    tolerance. A mode that couples the sectors cannot be followed by
    `solve` with the same sectors (which zeroes it). Each product M x costs one self-energy build and two
    rotations per k; the Krylov space is restarted from its best Ritz
    vectors at 48 vectors (or 3 count).

    At q != 0, M acts linearly on complex blocks: each eigenvalue is one
    mode (X and i X, the same change shifted by a quarter period, are not
    counted twice), and on a supercell that folds q onto its own q = 0 the
    same eigenvalues appear among those at q = 0.
    """
    if not isinstance(result, ScfResult):
        raise TypeError(f"result must be an ScfResult, not {type(result).__name__}")
    wanted = checks.integer("count", count, 1, checks.MAX_COUNT)
    limit = checks.integer("max_products", max_products, 1, checks.MAX_COUNT)
    tol_value, zero_value = checks.positive("tol", tol), checks.positive("zero_tol", zero_tol)
    seed_value = checks.integer("seed", seed, 0, 2**63 - 1)
    if not result.converged:
        raise ValueError(f"result did not converge (residual {result.residual:.3e} after "
                         f"{result.iterations} iterations): its free energy is not stationary")
    w = np.asarray(result.weights, dtype=np.float64)
    spread = float(w.max() - w.min()) if w.size else 0.0
    if spread > _UNIFORM_RTOL * float(np.abs(w).max()):
        raise ValueError(f"weights must be uniform for the free energy to be stationary; they range "
                         f"over {spread:.3e} ({float(w.min()):.6g} to {float(w.max()):.6g})")
    nk1, nk2, d, _ = result.density.shape
    gens = _generators(d, generators)
    shift = _wavevector(q, nk1, nk2)
    if sectors is None and result.sector_mu is not None:
        raise ValueError("result was solved at fixed sector counts (it has sector_mu): pass its sectors= to "
                         "analyse it at each sector's chemical potential")
    blocks = None if sectors is None else _Sectors(checks.integers("sectors", sectors), result)

    op = _Operator(result, _self_energy_builder(result, shift), shift, blocks)
    space = op.space
    constraints: NDArray[Any]
    dtype: type
    if isinstance(space, _Space):
        # The count sum_k w_k sum_n S_nn x_nn: one linear constraint, or one
        # per sector when each sector's count is fixed.
        ar = np.arange(d)
        groups = blocks.columns if blocks is not None and blocks.fixed_counts else [ar]
        columns = []
        for group in groups:
            diag = np.zeros(result.density.shape, dtype=np.complex128)
            diag[..., group, group] = op.scale[..., group, group]
            c = space.pack(diag)
            if np.linalg.norm(c) > 0.0:
                columns.append(c / np.linalg.norm(c))   # disjoint supports: orthonormal
        constraints = np.column_stack(columns) if columns else np.zeros((space.size, 0))
        Z, z_residual = _zero_modes(op, space, gens, constraints, zero_value, math.sqrt(float(w.sum()) * d))
        removed, dtype = np.hstack([constraints, Z]), np.float64
    else:
        Z, z_residual = np.zeros((space.size, 0)), 0.0
        removed, dtype = np.zeros((space.size, 0), dtype=np.complex128), np.complex128
    free = space.size - removed.shape[1]
    if wanted > free:
        raise ValueError(f"count {wanted} exceeds the {free} directions of the "
                         + ("fixed-count " if shift == (0, 0) else "") + "space of this state")
    eig = _lowest(op, removed, wanted, tol_value, max(limit - op.products, 1), np.random.default_rng(seed_value),
                  space.size, dtype)

    modes = np.empty((wanted, nk1, nk2, d, d), dtype=np.complex128)
    curvatures = np.empty(wanted)
    for i, x in enumerate(eig.vectors.T):
        dp = op.density(x)
        if shift == (0, 0):
            dp = 0.5 * (dp + np.conj(np.swapaxes(dp, -1, -2)))
        size = math.sqrt(float(np.sum(w[..., None, None] * np.abs(dp) ** 2)))
        modes[i] = dp / size
        curvatures[i] = eig.values[i] / size ** 2      # <x, x> = 1 / size^2 after scaling dP to 1
    stable = eig.converged and float(eig.values[0]) > -tol_value
    return Stability(eigenvalues=eig.values.copy(), modes=modes, curvatures=curvatures, stable=bool(stable),
                     converged=eig.converged, residuals=eig.residuals, zero_modes=int(Z.shape[1]),
                     zero_mode_residual=z_residual, products=op.products, dimension=space.size, q=shift)


def displaced(result: ScfResult, mode: ArrayLike, s: SupportsFloat) -> ComplexArray:
    """A start for `solve` moved from a state along a density change.

    Parameters
    ----------
    result : ScfResult
        The state.
    mode : array_like, shape (nk1, nk2, d, d)
        A density change, e.g. ``stability(result).modes[0]``.
    s : float
        The step.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        ``result.density + s * mode`` (its Hermitian part) with its
        eigenvalues clipped to [0, 1] at every k. For a mode of
        ``sum_k w_k tr = 0`` and occupations away from 0 and 1 by more than
        the change (to second order in s) nothing is clipped and the count
        is kept; otherwise clipping moves the count by O(s^2), which `solve`
        restores.

    Raises
    ------
    ValueError
        If mode is not of the density's shape or not finite, s is not
        finite, or ``s * mode`` overflows a double.
    """
    if not isinstance(result, ScfResult):
        raise TypeError(f"result must be an ScfResult, not {type(result).__name__}")
    step = checks.real("s", s)
    if not math.isfinite(step):
        raise ValueError(f"s must be finite, not {step}")
    m = np.asarray(mode, dtype=np.complex128)
    if m.shape != result.density.shape:
        raise ValueError(f"mode must be {result.density.shape} like the density, not of shape {m.shape}")
    if not np.all(np.isfinite(m)):
        raise ValueError("mode must be finite")
    overflow = (f"s * mode overflows a double: s = {step:g}, max |mode| = {float(np.abs(m).max()):.3g}")
    with np.errstate(over="ignore", invalid="ignore"):
        p = result.density + step * m
        p = 0.5 * p + 0.5 * np.conj(np.swapaxes(p, -1, -2))
    if not np.all(np.isfinite(p)):
        raise ValueError(overflow)
    with np.errstate(over="ignore", invalid="ignore"):
        e, u = np.linalg.eigh(p)
    if not (np.all(np.isfinite(e)) and np.all(np.isfinite(u))):
        raise ValueError(overflow)
    out: ComplexArray = np.ascontiguousarray(
        np.einsum("...an,...n,...bn->...ab", u, np.clip(e, 0.0, 1.0), u.conj()))
    return out

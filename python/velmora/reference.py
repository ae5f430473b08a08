"""The plain, vectorised NumPy reference of the physics.

Every function restates one step of what the compiled core computes — the
exchange (and direct) self-energy, the bands, the Fermi occupations and both
chemical-potential searches, the density, the energy, the commutator residual,
the preconditioner of the quasi-Newton step, the entropy and the free energy —
in a few lines of NumPy, for the tests, the benchmarks and cross-checks of
results. It is written to be read and compared, not to be fast: it is slow by
design, and it shares no code with the compiled core.

Conventions shared by all functions:

* A k-field is a complex array of shape (nk1, nk2, d, d); element
  [i1, i2, a, b] is entry (a, b) of the matrix at grid point (i1, i2).
* ``weights`` (nk1, nk2) are used exactly as given (never normalised), except
  that the self-energy uses their mean w̄.
* The kernel V has shape (nk1, nk2, 1, 1) (one scalar kernel for every
  matrix entry) or (nk1, nk2, d, d) (one kernel per entry), with q = 0 at
  grid index ceil(n/2) mod n on each axis, as the core takes it.
* Eigen-decompositions read the lower triangle of each block only.

The constants below are those of the core's occupation function, its
chemical-potential searches, the switch between the two next-density rules of
``hartreefock_iteration_zentho`` and the preconditioner's level shift, written
out here as the rules state them; nothing is read from the compiled module,
and the package itself does not use this module.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

# The constants of the rules, written out here: the tests compare them with
# the extension's own (tests/python/test_reference.py), so that a wrong
# constant in the core is caught rather than mirrored.
DIIS_THRESHOLD = 0.3          # residual above which the tuple function extrapolates by DIIS
DEGENERATE_ULPS = 256.0       # a pinned level's half-width, in ulps of the largest |level|
MAX_BISECTIONS = 200          # count evaluations of find_mu's bisection
MAX_EXPANSIONS = 60           # triplings of the bracket before the nearer end is returned
MU_TOL = 1e-10                # find_mu: both the count tolerance and the bracket width
PRECONDITION_SHIFT = 1e-3     # level shift of the preconditioner's denominators
T_FLOOR = 1e-12               # |T| at or below this (and a NaN T) acts as this temperature
WIDTH_T_MIN = 1e-6            # T above this: bracket margin 10 T
WIDTH_FIXED = 10.0 * 1e-6     # bracket margin at or below WIDTH_T_MIN (one ulp below 1e-5)
X_CUTOFF = 40.0               # (eps - mu)/T at or beyond +-X_CUTOFF gives an exact 0 or 1


def q_zero_index(n: int) -> int:
    """Index of q = 0 on a kernel axis of n points: ceil(n/2) mod n."""
    return (n + 1) // 2 % n if n > 0 else 0


__all__ = [
    "DIIS_THRESHOLD", "PRECONDITION_SHIFT", "T_FLOOR", "X_CUTOFF", "WIDTH_T_MIN", "WIDTH_FIXED",
    "MAX_EXPANSIONS", "MAX_BISECTIONS", "MU_TOL", "count_rounding", "q_zero_index", "Iteration", "OccupationSums",
    "bands", "commutator", "density", "density_count", "effective_temperature", "electron_count",
    "energy", "entropy", "exchange", "fermi", "fermi_level", "final_pass", "level_window", "DEGENERATE_ULPS", "find_mu", "find_mu_exact", "fock",
    "free_energy", "full_self_energy", "hartree_self_energy", "hf_energy", "hf_map", "hf_plain",
    "hf_step", "kernel_transform", "local_self_energy", "max_abs_diff", "mu_resolution", "occupation_sums",
    "occupied_density", "plain_step", "precondition", "residual", "self_energy",
    "self_energy_direct", "weight_mean",
]

Field = NDArray[np.complex128]
Real = NDArray[np.float64]



# ---------------------------------------------------------------------------
# Self-energy
# ---------------------------------------------------------------------------

def weight_mean(weights: ArrayLike) -> float:
    """The mean weight w̄ that multiplies the self-energy.

    Parameters
    ----------
    weights : array_like, shape (nk1, nk2)
        k-point weights.

    Returns
    -------
    float
        The weights added one by one in flat k order, as the core adds them,
        divided by nk1*nk2; NaN for an empty grid.
    """
    w = np.asarray(weights, dtype=np.float64).ravel()
    if w.size == 0:
        return math.nan
    # accumulate adds strictly left to right, as the core does (np.sum pairs).
    return float(np.add.accumulate(w)[-1]) / float(w.size)


def _entry_kernel(V: ArrayLike, d: int) -> Field:
    """The kernel as an (nk1, nk2, d, d) array: a scalar kernel is broadcast."""
    K = np.asarray(V, dtype=np.complex128)
    if K.shape[2:] == (1, 1):
        return np.broadcast_to(K, K.shape[:2] + (d, d))
    if K.shape[2:] == (d, d):
        return K
    raise ValueError("kernel must be (nk1,nk2,1,1) or (nk1,nk2,d,d)")


def kernel_transform(V: ArrayLike, weights: ArrayLike) -> Field:
    """The transformed kernel that `exchange` multiplies with, made once per problem.

    Parameters
    ----------
    V : array_like, shape (nk1, nk2, 1, 1) or (nk1, nk2, d, d)
        The kernel, q = 0 at grid index ceil(n/2) mod n.
    weights : array_like, shape (nk1, nk2)
        k-point weights.

    Returns
    -------
    ndarray of complex128
        w̄ * FFT(V) over the grid axes; a scalar kernel keeps its trailing
        (1, 1).
    """
    return weight_mean(weights) * np.fft.fft2(np.asarray(V, dtype=np.complex128), axes=(0, 1))


def exchange(P: ArrayLike, kernel_hat: Field) -> Field:
    """Exchange self-energy of P from a transformed kernel.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    kernel_hat : ndarray
        The kernel as `kernel_transform` returns it.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        Sigma[P], indexed like H.

    Notes
    -----
    numpy's inverse transform divides by nk1*nk2, which turns the product
    of transforms into the plain circular convolution; the result is stored
    shifted by half the grid, so that it comes back indexed like H.
    """
    Pc = np.asarray(P, dtype=np.complex128)
    nk1, nk2 = Pc.shape[:2]
    conv = np.fft.ifft2(np.fft.fft2(Pc, axes=(0, 1)) * kernel_hat, axes=(0, 1))
    out: Field = -np.roll(conv, (nk1 // 2, nk2 // 2), axis=(0, 1))
    return out


def self_energy(P: ArrayLike, V: ArrayLike, weights: ArrayLike) -> Field:
    """Sigma[P] through the convolution theorem (numpy.fft).

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    V : array_like, shape (nk1, nk2, 1, 1) or (nk1, nk2, d, d)
        The kernel, q = 0 at grid index ceil(n/2) mod n.
    weights : array_like, shape (nk1, nk2)
        k-point weights (their mean w̄ enters).

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        The exchange self-energy.

    See Also
    --------
    self_energy_direct : the same sum, written out without FFTs.
    """
    return exchange(P, kernel_transform(V, weights))


def self_energy_direct(P: ArrayLike, V: ArrayLike, weights: ArrayLike) -> Field:
    """Exchange self-energy by the explicit circular-convolution sum.

    ::

        Sigma[(i1+o1) % nk1, (i2+o2) % nk2, a, b]
            = -w̄ sum_{j1,j2} P[j1, j2, a, b] K[(i1-j1) % nk1, (i2-j2) % nk2, a, b]

    with o = n // 2 on each axis and K = V entry by entry (matrix kernel) or
    K[..., a, b] = V[..., 0, 0] (scalar kernel). One output point at a time,
    the sum over the grid vectorised: independent of any FFT.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    V : array_like, shape (nk1, nk2, 1, 1) or (nk1, nk2, d, d)
        The kernel.
    weights : array_like, shape (nk1, nk2)
        k-point weights (their mean w̄ enters).

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        The exchange self-energy.

    Raises
    ------
    ValueError
        If the kernel is neither (nk1, nk2, 1, 1) nor (nk1, nk2, d, d).
    """
    Pc = np.asarray(P, dtype=np.complex128)
    nk1, nk2, d, _ = Pc.shape
    K = _entry_kernel(V, d)
    wm = weight_mean(weights)
    j1, j2 = np.arange(nk1), np.arange(nk2)
    sigma = np.zeros_like(Pc)
    for i1 in range(nk1):
        for i2 in range(nk2):
            shifted = K[np.ix_((i1 - j1) % nk1, (i2 - j2) % nk2)]
            sigma[(i1 + nk1 // 2) % nk1, (i2 + nk2 // 2) % nk2] = -wm * np.sum(Pc * shifted, axis=(0, 1))
    return sigma


def hartree_self_energy(P: ArrayLike, V: ArrayLike, weights: ArrayLike) -> Field:
    """Direct (Hartree) self-energy.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    V : array_like, shape (nk1, nk2, 1, 1) or (nk1, nk2, d, d)
        The kernel; V(q=0) sits at grid index ceil(n/2) mod n on each axis.
    weights : array_like, shape (nk1, nk2)
        k-point weights (their mean w̄ enters).

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        Sigma^H_aa(k) = w̄ sum_j sum_b V_ab(q=0) P_bb(k_j), diagonal and the
        same at every k.
    """
    Pc = np.asarray(P, dtype=np.complex128)
    nk1, nk2, d = Pc.shape[0], Pc.shape[1], Pc.shape[2]
    i1, i2 = q_zero_index(nk1), q_zero_index(nk2)
    v0 = np.broadcast_to(np.asarray(V, dtype=np.complex128)[i1, i2], (d, d))
    n = np.einsum("ijbb->b", Pc)
    S = np.zeros_like(Pc)
    S[..., np.arange(d), np.arange(d)] = weight_mean(weights) * (v0 @ n)
    return S


def local_self_energy(P: ArrayLike, U: ArrayLike, weights: ArrayLike) -> Field:
    """Mean field of a local two-body interaction, the same at every k.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density, ``P_ab = <c+_b c_a>``.
    U : array_like, shape (d, d, d, d)
        ``H_int = 1/2 sum_R sum_abcd U_abcd c+_Ra c+_Rb c_Rd c_Rc``.
    weights : array_like, shape (nk1, nk2)
        k-point weights.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        ``Sigma_ac = sum_bd (U_abcd - U_abdc) n_bd`` with
        ``n_bd = <c+_b c_d> = wbar sum_k P_db(k)``, at every k.
    """
    Pc = np.asarray(P, dtype=np.complex128)
    Uc = np.asarray(U, dtype=np.complex128)
    n = weight_mean(weights) * np.sum(Pc, axis=(0, 1)).T
    sigma = np.einsum("abcd,bd->ac", Uc - np.swapaxes(Uc, 2, 3), n)
    return np.broadcast_to(sigma, Pc.shape).copy()


def full_self_energy(P: ArrayLike, V: ArrayLike, weights: ArrayLike, hartree: bool,
                     local: Optional[ArrayLike] = None) -> Field:
    """Exchange plus, when asked, the direct term and a local interaction.

    Parameters
    ----------
    P, V, weights
        As for `self_energy`.
    hartree : bool
        Whether to add `hartree_self_energy`.
    local : array_like, shape (d, d, d, d), optional
        A local interaction U_abcd (`local_self_energy`).

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        The self-energy.
    """
    S = self_energy(P, V, weights)
    if hartree:
        S = S + hartree_self_energy(P, V, weights)
    if local is not None:
        S = S + local_self_energy(P, local, weights)
    return S


# ---------------------------------------------------------------------------
# Bands, occupations, chemical potential, density
# ---------------------------------------------------------------------------

def bands(F: ArrayLike) -> Tuple[Real, Field]:
    """Eigen-decomposition of every block, from its lower triangle.

    The imaginary part of the diagonal is not read either.

    Parameters
    ----------
    F : array_like, shape (nk1, nk2, d, d)
        The Fock matrices.

    Returns
    -------
    evals : ndarray of float64, shape (nk1, nk2, d)
        Ascending eigenvalues.
    evecs : ndarray of complex128, shape (nk1, nk2, d, d)
        Column eigenvectors: ``evecs[..., :, n]`` belongs to
        ``evals[..., n]``.
    """
    evals, evecs = np.linalg.eigh(np.asarray(F, dtype=np.complex128), UPLO="L")
    return evals, evecs


def effective_temperature(T: float) -> float:
    """The temperature the occupations use.

    Parameters
    ----------
    T : float
        The temperature as given.

    Returns
    -------
    float
        ``|T|``, at least T_FLOOR (also for a NaN T).
    """
    return abs(T) if abs(T) > T_FLOOR else T_FLOOR


def fermi(eps: ArrayLike, mu: float, T: float, pinned: float = math.nan, window: float = 0.0) -> Real:
    """Fermi-Dirac occupation.

    Parameters
    ----------
    eps : array_like
        Levels.
    mu : float
        Chemical potential.
    T : float
        Temperature (see `effective_temperature`).

    Returns
    -------
    ndarray of float64
        1/(exp(x) + 1), x = (eps - mu)/T_eff, exactly 0 or 1 from
        ``|x| = 40`` on; `pinned` (see `fermi_level`), when not NaN, for
        every level with ``|eps - mu| < window``.
    """
    e = np.asarray(eps, dtype=np.float64)
    x = (e - mu) / effective_temperature(T)
    with np.errstate(over="ignore", invalid="ignore"):
        f = 1.0 / (np.exp(np.clip(x, -X_CUTOFF, X_CUTOFF)) + 1.0)
    f = np.where(x >= X_CUTOFF, 0.0, f)
    out: Real = np.where(x <= -X_CUTOFF, 1.0, f)
    if not math.isnan(pinned):
        out = np.where(np.abs(e - mu) < window, pinned, out)
    return out


def electron_count(evals: ArrayLike, weights: ArrayLike, mu: float, T: float) -> float:
    """The electron count the levels hold at mu.

    Parameters
    ----------
    evals : array_like, shape (nk1, nk2, d)
        Levels.
    weights : array_like, shape (nk1, nk2)
        k-point weights.
    mu, T : float
        Chemical potential and temperature.

    Returns
    -------
    float
        N(mu) = sum_k w_k sum_n f(eps_kn): band sum first, then the weight.
    """
    e = np.asarray(evals, dtype=np.float64)
    w = np.asarray(weights, dtype=np.float64).reshape(e.shape[:-1])
    return float(np.sum(w * fermi(e, mu, T).sum(axis=-1)))


def density_count(P: ArrayLike, weights: ArrayLike) -> float:
    """The electron count a density holds.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    weights : array_like, shape (nk1, nk2)
        k-point weights.

    Returns
    -------
    float
        sum_k w_k Re tr P(k).
    """
    return float(np.sum(np.asarray(weights, dtype=np.float64)
                        * np.einsum("...aa->...", np.asarray(P)).real))


def _bracket(evals: Real, weights: ArrayLike, T: float, N0: float
             ) -> Tuple[float, float, Optional[float]]:
    """(lo, hi, None) with N(lo) - N0 <= 0 <= N(hi) - N0, grown about its centre
    from [eps_min - w, eps_max + w]; (lo, hi, end) when 60 triplings do not
    reach the target, `end` being the one whose count is closer."""
    finite = evals[~np.isnan(evals)]
    e_min = float(finite.min()) if finite.size else math.inf
    e_max = float(finite.max()) if finite.size else -math.inf
    width = 10.0 * T if T > WIDTH_T_MIN else WIDTH_FIXED
    lo, hi = e_min - width, e_max + width
    g_lo = electron_count(evals, weights, lo, T) - N0
    g_hi = electron_count(evals, weights, hi, T) - N0
    expansions = 0
    while not (g_lo <= 0.0 and g_hi >= 0.0):
        if expansions == MAX_EXPANSIONS:
            return lo, hi, (lo if abs(g_lo) < abs(g_hi) else hi)
        w = hi - lo
        lo, hi = lo - w, hi + w
        expansions += 1
        g_lo = electron_count(evals, weights, lo, T) - N0
        g_hi = electron_count(evals, weights, hi, T) - N0
    return lo, hi, None


def find_mu(evals: ArrayLike, weights: ArrayLike, T: float, N0: float) -> float:
    """Chemical potential as the tuple function places it.

    Parameters
    ----------
    evals : array_like, shape (nk1, nk2, d)
        Levels.
    weights : array_like, shape (nk1, nk2)
        k-point weights.
    T : float
        Temperature.
    N0 : float
        Target electron count.

    Returns
    -------
    float
        mu; NaN for no levels or a target that is not finite.

    Notes
    -----
    A bracket [lo, hi] with N(lo) <= N0 <= N(hi), grown from the band edges
    by a margin; then at most 200 bisections, stopping at
    ``|N - N0| < 1e-10`` or a bracket narrower than 1e-10. The bisection
    keeps N(hi) above the target: a midpoint with a positive excess count
    becomes hi, any other midpoint lo.
    """
    e = np.asarray(evals, dtype=np.float64)
    if e.size == 0 or not math.isfinite(N0):
        return math.nan
    lo, hi, end = _bracket(e, weights, T, N0)
    if end is not None:
        return end
    for _ in range(MAX_BISECTIONS):
        mid = (lo + hi) * 0.5
        g_mid = electron_count(e, weights, mid, T) - N0
        if abs(g_mid) < MU_TOL or hi - lo < MU_TOL:
            return mid
        if g_mid > 0.0:
            hi = mid
        else:
            lo = mid
    return 0.5 * (lo + hi)


def count_rounding(evals: ArrayLike, N0: float) -> float:
    """How far a count of these levels may miss N0 by the rounding of its own sum.

    Parameters
    ----------
    evals : array_like, shape (nk1, nk2, d)
        Levels.
    N0 : float
        The count.

    Returns
    -------
    float
        ``2 (nk + d + 8) eps |N0|``: d occupations per k-point and nk
        weighted k-point sums, each occupation to a few ulps; twice that.
    """
    e = np.asarray(evals)
    nk = int(np.prod(e.shape[:-1]))
    return 2.0 * (nk + e.shape[-1] + 8) * float(np.finfo(np.float64).eps) * abs(N0)


def _exact_search(e: Real, weights: ArrayLike, T: float, N0: float) -> Tuple[float, bool, float]:
    """(mu, collapsed, N(mu) - N0) of `find_mu_exact`."""
    if e.size == 0 or not math.isfinite(N0):
        return math.nan, False, math.nan
    lo, hi, end = _bracket(e, weights, T, N0)
    if end is not None:
        return end, False, electron_count(e, weights, end, T) - N0
    exact = count_rounding(e, N0)
    while True:
        mid = 0.5 * (lo + hi)
        if not lo < mid < hi:
            g_lo = electron_count(e, weights, lo, T) - N0
            g_hi = electron_count(e, weights, hi, T) - N0
            return (lo, True, g_lo) if abs(g_lo) <= abs(g_hi) else (hi, True, g_hi)
        g_mid = electron_count(e, weights, mid, T) - N0
        if abs(g_mid) <= exact:
            return mid, False, g_mid
        if g_mid > 0.0:
            hi = mid
        else:
            lo = mid


def find_mu_exact(evals: ArrayLike, weights: ArrayLike, T: float, N0: float) -> float:
    """Chemical potential to full precision, as velmora.solve's bisection finds it.

    Parameters
    ----------
    evals, weights, T, N0
        As for `find_mu`.

    Returns
    -------
    float
        mu; NaN for no levels or a target that is not finite.

    Notes
    -----
    The bracket of `find_mu`, then bisection until the count is within
    `count_rounding` of the target (in a gap, or on a large grid near a flat
    count, the count is a rounded sum that may never equal N0 exactly), or
    until the bracket has closed onto adjacent doubles: then the end whose
    count is nearer. (The core takes Newton steps in a narrow bracket: the
    same root to rounding.)
    """
    return _exact_search(np.asarray(evals, dtype=np.float64), weights, T, N0)[0]


def level_window(evals: ArrayLike, T: float) -> float:
    """Half-width about mu of the levels that a pinned occupation fills.

    Parameters
    ----------
    evals : array_like
        Levels.
    T : float
        Temperature (see `effective_temperature`).

    Returns
    -------
    float
        ``40 T_eff``, or DEGENERATE_ULPS ulps of the largest ``|level|`` if
        that is wider.
    """
    e = np.asarray(evals, dtype=np.float64)
    return max(float(X_CUTOFF * effective_temperature(T)), _split(e))


def _split(e: Real) -> float:
    """How far rounding alone may split a degenerate level."""
    largest = float(np.max(np.abs(e))) if e.size else 0.0
    return float(DEGENERATE_ULPS * np.finfo(np.float64).eps * largest)


def fermi_level(evals: ArrayLike, weights: ArrayLike, T: float, N0: float) -> Tuple[float, float]:
    """The chemical potential as velmora.solve places it, and the pinned occupation.

    Parameters
    ----------
    evals, weights, T, N0
        As for `find_mu`.

    Returns
    -------
    mu : float
        `find_mu_exact`'s mu, moved to the middle of the gap about it (between
        the highest level below and the lowest above) when no level lies
        within T_eff of mu and the count there is the target to
        `count_rounding`: an insulator's Fermi level.
    pinned : float
        NaN, unless T is at its floor, no representable mu puts the target
        count on the levels (the bracket closed onto adjacent doubles with
        the count off by more than `count_rounding`), and every level with
        ``|eps - mu| < level_window`` is one level split only by rounding:
        then the occupation those levels take so that the count is N0.
    """
    e = np.asarray(evals, dtype=np.float64)
    mu, collapsed, excess = _exact_search(e, weights, T, N0)
    if not math.isfinite(mu):
        return mu, math.nan
    exact = count_rounding(e, N0)
    if collapsed and not abs(excess) <= exact:
        if effective_temperature(T) > T_FLOOR:
            return mu, math.nan
        window = level_window(e, T)
        w = np.broadcast_to(np.asarray(weights, dtype=np.float64)[..., None], e.shape)
        at_mu = np.abs(e - mu) < window
        partial = float(np.sum(w[at_mu]))
        if not partial > 0.0 or float(np.ptp(e[at_mu])) > _split(e):
            return mu, math.nan
        full = float(np.sum(w[~at_mu & (e < mu)]))
        return mu, min(max((N0 - full) / partial, 0.0), 1.0)
    below, above = e[e < mu], e[e > mu]
    if below.size and above.size and below.size + above.size == e.size:
        low, high = float(below.max()), float(above.min())
        t = effective_temperature(T)
        if (low - mu) / t <= -1.0 and (high - mu) / t >= 1.0:
            middle = low + 0.5 * (high - low)
            if abs(electron_count(e, weights, middle, T) - N0) <= exact:
                mu = middle
    return mu, math.nan


def density(evals: ArrayLike, evecs: ArrayLike, mu: float, T: float, pinned: float = math.nan,
            window: float = 0.0) -> Field:
    """The Fermi function of F as a matrix at every k-point.

    Parameters
    ----------
    evals : array_like, shape (nk1, nk2, d)
        Eigenvalues of F.
    evecs : array_like, shape (nk1, nk2, d, d)
        Column eigenvectors U of F.
    mu, T : float
        Chemical potential and temperature.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        P(k) = U diag(f) U^H.
    """
    U = np.asarray(evecs, dtype=np.complex128)
    f = fermi(evals, mu, T, pinned, window)
    P: Field = (U * f[..., None, :]) @ np.conj(np.swapaxes(U, -1, -2))
    return P


def occupied_density(F: ArrayLike, weights: ArrayLike, T: float, N0: float,
                     exact: bool = False) -> Tuple[Field, float, Real]:
    """Bands of F, the chemical potential and the occupied density.

    Parameters
    ----------
    F : array_like, shape (nk1, nk2, d, d)
        The Fock matrices.
    weights : array_like, shape (nk1, nk2)
        k-point weights.
    T, N0 : float
        Temperature and target electron count.
    exact : bool, optional
        mu by `fermi_level` (True: velmora.solve's rule) or `find_mu`
        (False, default: the tuple function's).

    Returns
    -------
    P_out : ndarray of complex128, shape (nk1, nk2, d, d)
        The occupied density.
    mu : float
        The chemical potential.
    evals : ndarray of float64, shape (nk1, nk2, d)
        The levels of F.
    """
    evals, evecs = bands(F)
    if exact:
        mu, pinned = fermi_level(evals, weights, T, N0)
        return density(evals, evecs, mu, T, pinned, level_window(evals, T)), mu, evals
    mu = find_mu(evals, weights, T, N0)
    return density(evals, evecs, mu, T), mu, evals


@dataclass(frozen=True)
class OccupationSums:
    """Weighted sums over the levels' occupations f at one mu.

    Attributes
    ----------
    entropy : float
        -sum_k w_k sum_n [f ln f + (1 - f) ln(1 - f)].
    dos : float
        N'(mu) = sum_k w_k sum_n f (1 - f) / T_eff.
    max_response : float
        max f (1 - f) / T_eff: the largest dP/dmu of one level.
    """

    entropy: float        # -sum_k w_k sum_n [f ln f + (1 - f) ln(1 - f)]
    dos: float            # N'(mu) = sum_k w_k sum_n f (1 - f) / T_eff
    max_response: float   # max f (1 - f) / T_eff: the largest dP/dmu of one level


def occupation_sums(evals: ArrayLike, weights: ArrayLike, mu: float, T: float) -> OccupationSums:
    """Entropy, thermal density of states and largest response of the levels.

    Parameters
    ----------
    evals : array_like, shape (nk1, nk2, d)
        Levels.
    weights : array_like, shape (nk1, nk2)
        k-point weights.
    mu, T : float
        Chemical potential and temperature.

    Returns
    -------
    OccupationSums
        The three sums.

    Notes
    -----
    Levels that `fermi` fills or empties exactly carry nothing; the entropy
    of a level is ``|x| f(|x|) + log1p(e^-|x|)``, stable for every x.
    """
    e = np.asarray(evals, dtype=np.float64)
    t = effective_temperature(T)
    x = (e - mu) / t
    inside = np.abs(x) < X_CUTOFF                      # False for NaN levels too
    xa = np.where(inside, np.abs(x), X_CUTOFF)
    f = 1.0 / (np.exp(np.where(inside, x, 0.0)) + 1.0)
    r = np.where(inside, f * (1.0 - f) / t, 0.0)
    ex = np.exp(-xa)
    s = np.where(inside, xa * ex / (1.0 + ex) + np.log1p(ex), 0.0)
    w = np.asarray(weights, dtype=np.float64).reshape(e.shape[:-1])
    return OccupationSums(entropy=float(np.sum(w * s.sum(axis=-1))), dos=float(np.sum(w * r.sum(axis=-1))),
                          max_response=float(r.max()) if r.size else 0.0)


def mu_resolution(evals: ArrayLike, weights: ArrayLike, mu: float, T: float) -> float:
    """Largest change of a density entry that find_mu's 1e-10 stopping tests can cause.

    Parameters
    ----------
    evals, weights, mu, T
        As for `occupation_sums`.

    Returns
    -------
    float
        Between two searches on the same levels: 2 dmu max f(1-f)/T with
        dmu = 1e-10 / min(N'(mu), 1); 0 when no level is partly occupied.
    """
    sums = occupation_sums(evals, weights, mu, T)
    if not (sums.max_response > 0.0 and sums.dos > 0.0):
        return 0.0
    return 2.0 * MU_TOL / min(sums.dos, 1.0) * sums.max_response


# ---------------------------------------------------------------------------
# Energy, entropy, commutator residual, preconditioner
# ---------------------------------------------------------------------------

def energy(P: ArrayLike, F: ArrayLike, Sigma: ArrayLike, weights: ArrayLike) -> float:
    """E = sum_k w_k Re tr(P(k) X(k)), X = F - Sigma/2.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    F, Sigma : array_like, shape (nk1, nk2, d, d)
        The Fock matrices and the self-energy.
    weights : array_like, shape (nk1, nk2)
        k-point weights.

    Returns
    -------
    float
        The energy.

    Notes
    -----
    tr(P X) = sum_ab P[a, b] X[b, a]: the matrix trace, with the transposed
    pairing of entries.
    """
    X = np.asarray(F) - 0.5 * np.asarray(Sigma)
    t = np.einsum("...ab,...ba->...", np.asarray(P), X).real
    return float(np.sum(np.asarray(weights, dtype=np.float64) * t))


def hf_energy(P: ArrayLike, H: ArrayLike, V: ArrayLike, weights: ArrayLike) -> float:
    """E = sum_k w_k Re tr[P (H + Sigma[P] / 2)] (exchange only).

    Parameters
    ----------
    P, H : array_like, shape (nk1, nk2, d, d)
        The density and the Hamiltonian.
    V, weights
        As for `self_energy`.

    Returns
    -------
    float
        The Hartree-Fock energy of P.
    """
    S = self_energy(P, V, weights)
    return energy(P, np.asarray(H) + S, S, weights)


def entropy(P: ArrayLike, weights: ArrayLike) -> float:
    """The entropy of a density.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    weights : array_like, shape (nk1, nk2)
        k-point weights.

    Returns
    -------
    float
        S = -sum_k w_k sum_n [f ln f + (1 - f) ln(1 - f)] over the
        eigenvalues f of the Hermitian part of P(k), clipped to [0, 1]
        (0 ln 0 = 0).
    """
    Pc = np.asarray(P, dtype=np.complex128)
    f = np.clip(np.linalg.eigvalsh(0.5 * (Pc + np.conj(np.swapaxes(Pc, -1, -2)))), 0.0, 1.0)
    g = 1.0 - f
    s = (np.where(f > 0.0, f * np.log(np.where(f > 0.0, f, 1.0)), 0.0)
         + np.where(g > 0.0, g * np.log(np.where(g > 0.0, g, 1.0)), 0.0))
    return float(-np.sum(np.asarray(weights, dtype=np.float64)[..., None] * s))


def free_energy(P: ArrayLike, energy_value: float, weights: ArrayLike, T: float) -> float:
    """The free energy, totals with the weights as given.

    Parameters
    ----------
    P : array_like, shape (nk1, nk2, d, d)
        The density.
    energy_value : float
        Its energy E.
    weights : array_like, shape (nk1, nk2)
        k-point weights.
    T : float
        Temperature.

    Returns
    -------
    float
        ``E - |T| S(P)``.
    """
    return float(energy_value - abs(T) * entropy(P, weights))


def commutator(F: ArrayLike, P: ArrayLike) -> Field:
    """F(k) P(k) - P(k) F(k) at every k-point.

    Parameters
    ----------
    F, P : array_like, shape (nk1, nk2, d, d)
        Fock matrices and density.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        The commutator.
    """
    Fc, Pc = np.asarray(F, dtype=np.complex128), np.asarray(P, dtype=np.complex128)
    C: Field = Fc @ Pc - Pc @ Fc
    return C


def max_abs_diff(A: ArrayLike, B: ArrayLike) -> float:
    """Largest entry modulus of A - B.

    Parameters
    ----------
    A, B : array_like
        Arrays of one shape (or broadcastable).

    Returns
    -------
    float
        ``max |A - B|``; 0 for empty fields, NaN if any entry is NaN.
    """
    D = np.abs(np.asarray(A) - np.asarray(B))
    return float(np.max(D)) if D.size else 0.0


def residual(F: ArrayLike, P: ArrayLike) -> float:
    """Largest entry modulus of the commutator: the tuple function's residual.

    Parameters
    ----------
    F, P : array_like, shape (nk1, nk2, d, d)
        Fock matrices and density.

    Returns
    -------
    float
        ``max |F P - P F|``; NaN if any modulus is NaN.
    """
    return max_abs_diff(commutator(F, P), 0.0)


def precondition(F: ArrayLike, R: ArrayLike, shift: float = PRECONDITION_SHIFT) -> Field:
    """The preconditioned gradient of the quasi-Newton step.

    Parameters
    ----------
    F : array_like, shape (nk1, nk2, d, d)
        Fock matrices.
    R : array_like, shape (nk1, nk2, d, d)
        The gradient (the commutator).
    shift : float, optional
        Level shift of the denominators (default PRECONDITION_SHIFT, the
        core's).

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        R(k) in the eigenbasis of F(k), entry (i, j) divided by
        eps_i - eps_j + shift (signed, diagonal included; an exactly zero
        denominator gives 0), transformed back.

    Notes
    -----
    One more eigen-decomposition per k-point and four matrix products.
    """
    evals, U = bands(F)
    Uh = np.conj(np.swapaxes(U, -1, -2))
    G = Uh @ np.asarray(R, dtype=np.complex128) @ U
    denom = evals[..., :, None] - evals[..., None, :] + shift
    Y = np.where(denom == 0.0, 0.0, G / np.where(denom == 0.0, 1.0, denom))
    X: Field = U @ Y @ Uh
    return X


# ---------------------------------------------------------------------------
# One iteration, the final pass, the plain loop
# ---------------------------------------------------------------------------

def fock(weights: ArrayLike, H: ArrayLike, V: ArrayLike, P: ArrayLike, *,
         kernel_hat: Optional[Field] = None) -> Tuple[Field, Field]:
    """Fock matrices of a density, exchange only (as the tuple function).

    Parameters
    ----------
    weights, H, V, P
        The problem (see `self_energy`) and the density.
    kernel_hat : ndarray, optional
        `kernel_transform` of (V, weights), to transform the kernel once per
        problem.

    Returns
    -------
    F : ndarray of complex128, shape (nk1, nk2, d, d)
        H + Sigma[P].
    Sigma : ndarray of complex128, shape (nk1, nk2, d, d)
        The exchange self-energy.
    """
    sigma = exchange(P, kernel_transform(V, weights) if kernel_hat is None else kernel_hat)
    return np.asarray(H, dtype=np.complex128) + sigma, sigma


def hf_map(weights: ArrayLike, H: ArrayLike, V: ArrayLike, P: ArrayLike, N0: float, T: float, *,
           exact: bool = False, kernel_hat: Optional[Field] = None) -> Tuple[Field, float, Real]:
    """One application of the Hartree-Fock map: the occupied density of H + Sigma[P].

    Parameters
    ----------
    weights, H, V, P
        The problem and the density.
    N0, T : float
        Target electron count and temperature.
    exact : bool, optional
        mu as velmora.solve places it (`fermi_level`) when True, else by
        `find_mu` (the tuple function).
    kernel_hat : ndarray, optional
        As for `fock`.

    Returns
    -------
    P_out : ndarray of complex128, shape (nk1, nk2, d, d)
        The occupied density.
    mu : float
        The chemical potential.
    evals : ndarray of float64, shape (nk1, nk2, d)
        The levels of H + Sigma[P].
    """
    F, _ = fock(weights, H, V, P, kernel_hat=kernel_hat)
    return occupied_density(F, weights, T, N0, exact)


def plain_step(weights: ArrayLike, H: ArrayLike, V: ArrayLike, P: ArrayLike, T: float) -> Field:
    """The map with mu to full precision on the count that P itself holds.

    How far it moves P measures self-consistency, not the precision of a
    count.

    Parameters
    ----------
    weights, H, V, P
        The problem and the density.
    T : float
        Temperature.

    Returns
    -------
    ndarray of complex128, shape (nk1, nk2, d, d)
        The occupied density of H + Sigma[P].
    """
    return hf_map(weights, H, V, P, density_count(P, weights), T, exact=True)[0]


@dataclass(frozen=True)
class Iteration:
    """What one iteration of the tuple function computes from its density P.

    Attributes
    ----------
    p_out : ndarray
        Occupied density of H + Sigma[P].
    evals : ndarray
        Levels of H + Sigma[P].
    mu : float
        This iteration's chemical potential.
    sigma_out : ndarray
        Sigma[P_out].
    f_out : ndarray
        H + Sigma[P_out].
    energy : float
        E(P_out).
    commutator : ndarray
        F_out P_out - P_out F_out.
    residual : float
        ``max |commutator|``.
    density_change : float
        ``max |P_out - P|``.
    """

    p_out: Field            # occupied density of H + Sigma[P]
    evals: Real             # levels of H + Sigma[P]
    mu: float               # this iteration's chemical potential
    sigma_out: Field        # Sigma[P_out]
    f_out: Field            # H + Sigma[P_out]
    energy: float           # E(P_out)
    commutator: Field       # F_out P_out - P_out F_out
    residual: float         # max |commutator|
    density_change: float   # max |P_out - P|


def hf_step(weights: ArrayLike, H: ArrayLike, V: ArrayLike, P: ArrayLike, N0: float, T: float, *,
            kernel_hat: Optional[Field] = None) -> Iteration:
    """One loop iteration of the tuple function, everything but the choice of the next density.

    Parameters
    ----------
    weights, H, V, P
        The problem and the density the iteration starts from.
    N0, T : float
        Target electron count and temperature.
    kernel_hat : ndarray, optional
        ``kernel_transform(V, weights)``, to transform the kernel once per
        problem, as the core does.

    Returns
    -------
    Iteration
        Sigma[P], bands, mu, P_out, Sigma[P_out], F_out, E(P_out), the
        commutator residual and the density change.
    """
    khat = kernel_transform(V, weights) if kernel_hat is None else kernel_hat
    p_out, mu, evals = hf_map(weights, H, V, P, N0, T, kernel_hat=khat)
    f_out, s_out = fock(weights, H, V, p_out, kernel_hat=khat)
    C = commutator(f_out, p_out)
    return Iteration(p_out=p_out, evals=evals, mu=mu, sigma_out=s_out, f_out=f_out,
                     energy=energy(p_out, f_out, s_out, weights), commutator=C,
                     residual=max_abs_diff(C, 0.0), density_change=max_abs_diff(p_out, P))


def final_pass(weights: ArrayLike, H: ArrayLike, V: ArrayLike, P: ArrayLike, N0: float, T: float,
               exact: bool = False) -> Tuple[Field, float]:
    """The Fock field of P and the chemical potential placed on its eigenvalues.

    Parameters
    ----------
    weights, H, V, P
        The problem and the final density.
    N0, T : float
        Target electron count and temperature.
    exact : bool, optional
        mu by `fermi_level` (True: velmora.solve's rule) or `find_mu`
        (False, default: the tuple function's).

    Returns
    -------
    F : ndarray of complex128, shape (nk1, nk2, d, d)
        H + Sigma[P].
    mu : float
        The chemical potential on the eigenvalues of F.
    """
    F, _ = fock(weights, H, V, P)
    evals = np.linalg.eigvalsh(F, UPLO="L")
    return F, (fermi_level(evals, weights, T, N0)[0] if exact else find_mu(evals, weights, T, N0))


def hf_plain(weights: ArrayLike, H: ArrayLike, V: ArrayLike, p0: ArrayLike, N0: float, T: float,
             max_iter: int, comm_tol: float) -> Tuple[Field, Field, float, float, int]:
    """Plain fixed-point iteration P <- P_out with the tuple function's stop rule.

    Parameters
    ----------
    weights, H, V, p0
        The problem and the starting density.
    N0, T : float
        Target electron count and temperature.
    max_iter : int
        Iteration limit.
    comm_tol : float
        Convergence threshold.

    Returns
    -------
    density : ndarray of complex128, shape (nk1, nk2, d, d)
        The final density.
    fock : ndarray of complex128, shape (nk1, nk2, d, d)
        The Fock field of the final density.
    energy : float
        The energy of the last iteration (0.0 if none ran).
    mu : float
        mu placed on the eigenvalues of `fock`.
    iterations : int
        The zero-based index of the last iteration.

    Notes
    -----
    Iteration i stops the loop when comm_tol > r and ``max |P_out - P|`` is
    below comm_tol or below the resolution of the mu search
    (`mu_resolution`), P being the density the iteration started from; a
    NaN in either never converges. The tuple is the tuple function's.
    """
    khat = kernel_transform(V, weights)
    P = np.array(p0, dtype=np.complex128, copy=True)
    E, iterations = 0.0, 0
    for i in range(max_iter):
        step = hf_step(weights, H, V, P, N0, T, kernel_hat=khat)
        E, iterations, P = step.energy, i, step.p_out
        change = step.density_change
        if comm_tol > step.residual and (
                comm_tol > change or change < mu_resolution(step.evals, weights, step.mu, T)):
            break
    F, mu = final_pass(weights, H, V, P, N0, T)
    return P, F, E, mu, iterations

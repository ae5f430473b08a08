"""One SCF iteration of the k-grid Hartree–Fock map in plain, vectorised NumPy.

This is the yardstick the module is timed against. It computes, from a
density P, exactly what one loop iteration of
``velmora.hartreefock_iteration_zentho`` computes:

    Σ = −w̄ · (V ⊛ P), stored shifted by half the grid   (numpy.fft)
    F = H + Σ, bands by numpy.linalg.eigh (lower triangle only)
    μ by bracket expansion and bisection at the target electron count
    P_out = V·diag(f)·Vᴴ at every k-point
    Σ_out = Σ[P_out], F_out = H + Σ_out
    E = Σ_k w_k Re tr(P_out·(F_out − ½Σ_out))
    R = F_out·P_out − P_out·F_out, r = max |R|, and max |P_out − P|

Only the next-density choice (DIIS or the quasi-Newton step) is left out: it
is not part of the Hartree–Fock map and has no NumPy counterpart here.

Fields are complex arrays of shape (nk1, nk2, d, d); element [i1, i2, a, b]
is entry (a, b) of the matrix at grid point (i1, i2). Nothing loops over
k-points in Python: every step acts on the whole stack at once.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# Occupation and chemical-potential constants (the module's values).
T_FLOOR = 1e-12        # |T| at or below this acts as this temperature
X_CUTOFF = 40.0        # (ε − μ)/T at or beyond ±40 gives exactly 0 or 1
WIDTH_T_MIN = 1e-6     # T above this: bracket margin 10·T, else 10·1e-6
MAX_EXPANSIONS = 60
MAX_EVALUATIONS = 200
MU_TOL = 1e-10         # tolerance on the electron count and on the bracket width


@dataclass
class Problem:
    """The per-call data an iteration needs, prepared once (as the module does)."""

    weights: np.ndarray       # (nk1, nk2) float64, used unnormalised
    hamiltonian: np.ndarray   # (nk1, nk2, d, d) complex128
    kernel_hat: np.ndarray    # w̄ · FFT(V): (nk1, nk2, 1, 1) or (nk1, nk2, d, d)
    electron_density0: float
    T: float


@dataclass
class Iteration:
    """What one iteration produces."""

    p_out: np.ndarray
    f_out: np.ndarray
    energy: float
    mu: float
    residual: float           # max |F_out·P_out − P_out·F_out|
    density_change: float     # max |P_out − P|


def prepare(weights, hamiltonian, v_coulomb, electron_density0, T) -> Problem:
    """Transforms the kernel once and folds the mean weight into it."""
    weights = np.ascontiguousarray(weights, dtype=np.float64)
    hamiltonian = np.ascontiguousarray(hamiltonian, dtype=np.complex128)
    v = np.asarray(v_coulomb, dtype=np.complex128)
    w_mean = float(weights.sum()) / weights.size
    kernel_hat = w_mean * np.fft.fft2(v, axes=(0, 1))
    return Problem(weights, hamiltonian, kernel_hat, float(electron_density0), float(T))


def self_energy(problem: Problem, P: np.ndarray) -> np.ndarray:
    """Σ[(i + ⌊n/2⌋) mod n] = −w̄ Σ_j P[j]·V[(i − j) mod n], per grid axis.

    numpy's inverse transform divides by nk1·nk2, which turns the product of
    transforms into the plain circular convolution; the kernel broadcasts over
    the matrix entries when it is scalar.
    """
    nk1, nk2 = P.shape[:2]
    conv = np.fft.ifft2(np.fft.fft2(P, axes=(0, 1)) * problem.kernel_hat, axes=(0, 1))
    return -np.roll(conv, (nk1 // 2, nk2 // 2), axis=(0, 1))


def fermi(eps: np.ndarray, mu: float, T: float) -> np.ndarray:
    """Fermi–Dirac occupation with exact 0 and 1 beyond |x| = 40."""
    t_eff = abs(T) if abs(T) > T_FLOOR else T_FLOOR
    x = (eps - mu) / t_eff
    f = 1.0 / (np.exp(np.clip(x, -X_CUTOFF, X_CUTOFF)) + 1.0)
    f[x >= X_CUTOFF] = 0.0
    f[x <= -X_CUTOFF] = 1.0
    return f


def electron_count(eps: np.ndarray, weights: np.ndarray, mu: float, T: float) -> float:
    """N(μ) = Σ_k w_k Σ_n f(ε_kn − μ): band sum first, then the weight."""
    return float(np.sum(weights * fermi(eps, mu, T).sum(axis=-1)))


def find_mu(eps: np.ndarray, weights: np.ndarray, T: float, target: float) -> float:
    """Chemical potential by bracket expansion and bisection.

    The bracket starts at the extreme levels widened by 10·T and triples about
    its centre until N(lo) ≤ target ≤ N(hi). Bisection then keeps N(hi) above
    the target: a midpoint with a positive excess becomes hi, any other
    midpoint becomes lo.
    """
    finite = eps[~np.isnan(eps)]
    width = 10.0 * T if T > WIDTH_T_MIN else 10.0 * WIDTH_T_MIN
    lo = float(finite.min()) - width
    hi = float(finite.max()) + width

    def g(m):
        return electron_count(eps, weights, m, T) - target

    g_lo, g_hi = g(lo), g(hi)
    expansions = 0
    while not (g_lo <= 0.0 and g_hi >= 0.0):
        if expansions == MAX_EXPANSIONS:
            return lo if abs(g_lo) < abs(g_hi) else hi
        w = hi - lo
        lo, hi = lo - w, hi + w
        g_lo, g_hi = g(lo), g(hi)
        expansions += 1
    for _ in range(MAX_EVALUATIONS):
        mid = (lo + hi) * 0.5
        g_mid = g(mid)
        if abs(g_mid) < MU_TOL or hi - lo < MU_TOL:
            return mid
        if g_mid > 0.0:
            hi = mid
        else:
            lo, g_lo = mid, g_mid
    return 0.5 * (lo + hi)


def fock(problem: Problem, P: np.ndarray):
    """(F, Σ) with F = H + Σ[P]."""
    sigma = self_energy(problem, P)
    return problem.hamiltonian + sigma, sigma


def bands(F: np.ndarray):
    """Ascending eigenvalues and column eigenvectors of every F(k), lower triangle read."""
    return np.linalg.eigh(F, UPLO="L")


def occupied_density(eps: np.ndarray, vecs: np.ndarray, mu: float, T: float) -> np.ndarray:
    """P(k) = V·diag(f)·Vᴴ: the Fermi function of F(k) as a matrix function."""
    f = fermi(eps, mu, T)
    return (vecs * f[..., None, :]) @ np.conj(np.swapaxes(vecs, -1, -2))


def energy(problem: Problem, P: np.ndarray, F: np.ndarray, sigma: np.ndarray) -> float:
    """E = Σ_k w_k Re tr(P(k)·(F(k) − ½Σ(k)))."""
    x = F - 0.5 * sigma
    traces = np.einsum("...ab,...ba->...", P, x).real
    return float(np.sum(problem.weights * traces))


def iterate(problem: Problem, P: np.ndarray) -> Iteration:
    """One application of the Hartree–Fock map to P, with its evaluation."""
    F, _ = fock(problem, P)
    eps, vecs = bands(F)
    mu = find_mu(eps, problem.weights, problem.T, problem.electron_density0)
    p_out = occupied_density(eps, vecs, mu, problem.T)

    f_out, sigma_out = fock(problem, p_out)
    e = energy(problem, p_out, f_out, sigma_out)
    commutator = f_out @ p_out - p_out @ f_out
    return Iteration(
        p_out=p_out,
        f_out=f_out,
        energy=e,
        mu=mu,
        residual=float(np.abs(commutator).max()) if commutator.size else 0.0,
        density_change=float(np.abs(p_out - P).max()) if P.size else 0.0,
    )


def final_mu(problem: Problem, P: np.ndarray) -> float:
    """μ placed on the eigenvalues of H + Σ[P], as the module returns it."""
    F, _ = fock(problem, P)
    eps = np.linalg.eigvalsh(F, UPLO="L")
    return find_mu(eps, problem.weights, problem.T, problem.electron_density0)

"""Plain NumPy reference for the k-grid Hartree-Fock calculation.

Every function here restates one piece of the mathematics that
``velmora.hartreefock_iteration_zentho`` performs, written for clarity rather
than speed, so that tests (and benchmarks) can compare the compiled module
with an independent computation.

Conventions shared by all functions:

* A k-field is a complex array of shape (nk1, nk2, d, d); element
  [i1, i2, a, b] is entry (a, b) of the matrix at grid point (i1, i2).
* ``weights`` has shape (nk1, nk2) and is used exactly as given (never
  normalised), except that the self-energy uses its mean.
* The interaction kernel ``V`` has shape (nk1, nk2, 1, 1) (one scalar kernel
  for every matrix entry) or (nk1, nk2, d, d) (one kernel per entry).
"""

from __future__ import annotations

import math

import numpy as np

# Constants of the chemical-potential search and the occupation function.
T_FLOOR = 1e-12          # |T| at or below this acts as this temperature
X_CUTOFF = 40.0          # (eps - mu)/T beyond +-40 gives an exact 0 or 1
WIDTH_T_MIN = 1e-6       # T above this: bracket margin 10*T
WIDTH_FIXED = 10 * 1e-6  # otherwise this margin (9.999999999999999e-06)
MAX_EXPANSIONS = 60
MAX_BISECTIONS = 200
MU_TOL = 1e-10           # both the count tolerance and the bracket width


# ---------------------------------------------------------------------------
# Exchange self-energy
# ---------------------------------------------------------------------------

def weight_mean(weights):
    """Sum of the weights, added in flat k order, divided by nk1*nk2."""
    w = np.asarray(weights, dtype=np.float64).ravel()
    total = 0.0
    for x in w:
        total += float(x)
    return total / float(w.size) if w.size else float("nan")


def _entry_kernel(V, d):
    """Kernel as an (nk1, nk2, d, d) array: a scalar kernel is broadcast."""
    V = np.asarray(V, dtype=np.complex128)
    if V.shape[2:] == (1, 1):
        return np.broadcast_to(V, V.shape[:2] + (d, d))
    if V.shape[2:] == (d, d):
        return V
    raise ValueError("kernel must be (nk1,nk2,1,1) or (nk1,nk2,d,d)")


def self_energy_direct(P, V, weights):
    """Exchange self-energy by the explicit circular-convolution sum.

    Sigma[(i1+o1) % nk1, (i2+o2) % nk2, a, b]
        = -weight_mean * sum_{j1,j2} P[j1, j2, a, b] * K[(i1-j1) % nk1, (i2-j2) % nk2, a, b]

    with o1 = nk1 // 2, o2 = nk2 // 2 and K = V entry by entry (matrix kernel)
    or K[..., a, b] = V[..., 0, 0] (scalar kernel).
    """
    P = np.asarray(P, dtype=np.complex128)
    nk1, nk2, d, _ = P.shape
    K = _entry_kernel(V, d)
    wm = weight_mean(weights)
    o1, o2 = nk1 // 2, nk2 // 2
    sigma = np.zeros_like(P)
    for i1 in range(nk1):
        for i2 in range(nk2):
            acc = np.zeros((d, d), dtype=np.complex128)
            for j1 in range(nk1):
                for j2 in range(nk2):
                    acc += P[j1, j2] * K[(i1 - j1) % nk1, (i2 - j2) % nk2]
            sigma[(i1 + o1) % nk1, (i2 + o2) % nk2] = -wm * acc
    return sigma


def self_energy_fft(P, V, weights):
    """The same self-energy through the convolution theorem (numpy.fft)."""
    P = np.asarray(P, dtype=np.complex128)
    nk1, nk2, d, _ = P.shape
    K = _entry_kernel(V, d)
    conv = np.fft.ifft2(np.fft.fft2(P, axes=(0, 1)) * np.fft.fft2(K, axes=(0, 1)),
                        axes=(0, 1))
    return np.roll(-weight_mean(weights) * conv, (nk1 // 2, nk2 // 2), axis=(0, 1))


# ---------------------------------------------------------------------------
# Bands, occupations, chemical potential, density
# ---------------------------------------------------------------------------

def hermitian_from_lower(F):
    """The Hermitian matrices defined by the lower triangle of each block.

    The strict upper triangle is replaced by the conjugate of the strict lower
    triangle and the imaginary part of the diagonal is dropped.
    """
    F = np.asarray(F, dtype=np.complex128)
    lower = np.tril(F, -1)
    diag = np.real(np.diagonal(F, axis1=-2, axis2=-1))
    A = lower + np.conj(np.swapaxes(lower, -1, -2))
    idx = np.arange(F.shape[-1])
    A[..., idx, idx] = diag
    return A


def bands(F):
    """Ascending eigenvalues and column eigenvectors of every block of F.

    Only the lower triangle (and the real part of the diagonal) is used.
    Returns (evals (nk1, nk2, d), evecs (nk1, nk2, d, d)) with evecs[..., :, n]
    the eigenvector of evals[..., n].
    """
    return np.linalg.eigh(hermitian_from_lower(F))


def fermi(eps, mu, T):
    """Fermi-Dirac occupation with the exact 0/1 cutoffs at |x| >= 40."""
    t_eff = abs(T) if abs(T) > T_FLOOR else T_FLOOR   # NaN T -> T_FLOOR
    x = (np.asarray(eps, dtype=np.float64) - mu) / t_eff
    with np.errstate(over="ignore", invalid="ignore"):
        f = 1.0 / (np.exp(np.clip(x, -X_CUTOFF, X_CUTOFF)) + 1.0)
    f = np.where(x >= X_CUTOFF, 0.0, f)
    f = np.where(x <= -X_CUTOFF, 1.0, f)
    return f


def electron_count(evals, weights, mu, T):
    """N(mu) = sum_k w_k * sum_n f(eps_kn); band sum first, then the weight."""
    evals = np.asarray(evals, dtype=np.float64)
    w = np.asarray(weights, dtype=np.float64).reshape(evals.shape[:-1])
    per_k = fermi(evals, mu, T).sum(axis=-1)
    return float(np.sum(w * per_k))


def find_mu(evals, weights, T, N0):
    """Chemical potential by bracket expansion and bisection.

    The bisection keeps the invariant g(lo) <= 0 < g(hi): a midpoint with a
    positive excess count becomes hi, any other midpoint becomes lo.
    """
    evals = np.asarray(evals, dtype=np.float64)

    def g(x):
        return electron_count(evals, weights, x, T) - N0

    finite = evals[~np.isnan(evals)]
    e_min = float(finite.min()) if finite.size else math.inf
    e_max = float(finite.max()) if finite.size else -math.inf
    width = 10.0 * T if T > WIDTH_T_MIN else WIDTH_FIXED
    lo, hi = e_min - width, e_max + width
    g_lo = g(lo)
    g_hi = g(hi)
    expansions = 0
    while not (g_lo <= 0.0 and g_hi >= 0.0):
        if expansions == MAX_EXPANSIONS:
            return lo if abs(g_lo) < abs(g_hi) else hi
        w = hi - lo
        lo -= w
        hi += w
        expansions += 1
        g_lo = g(lo)
        g_hi = g(hi)
    for _ in range(MAX_BISECTIONS):
        mid = (lo + hi) * 0.5
        g_mid = g(mid)
        if abs(g_mid) < MU_TOL:
            return mid
        if hi - lo < MU_TOL:
            return mid
        if g_mid > 0.0:
            hi = mid
        else:
            lo, g_lo = mid, g_mid
    return 0.5 * (lo + hi)


def density(evals, evecs, mu, T):
    """P(k) = V diag(f) V^H at every k-point."""
    f = fermi(evals, mu, T)
    return np.einsum("...an,...n,...bn->...ab", evecs, f, np.conj(evecs))


def occupied_density(F, weights, T, N0):
    """Bands of F, chemical potential and density: (P_out, mu, evals)."""
    evals, evecs = bands(F)
    mu = find_mu(evals, weights, T, N0)
    return density(evals, evecs, mu, T), mu, evals


# ---------------------------------------------------------------------------
# Energy and commutator residual
# ---------------------------------------------------------------------------

def energy(P, F, Sigma, weights):
    """E = sum_k w_k Re tr(P(k) X(k)),  X = F - Sigma/2.

    tr(P X) = sum_ab P[a, b] X[b, a]: the matrix trace, with the transposed
    pairing of entries.
    """
    X = np.asarray(F) - 0.5 * np.asarray(Sigma)
    t = np.einsum("...ab,...ba->...", P, X).real
    return float(np.sum(np.asarray(weights, dtype=np.float64) * t))


def commutator(F, P):
    """F(k) P(k) - P(k) F(k) at every k-point."""
    return F @ P - P @ F


def residual(F, P):
    """Largest entry modulus of the commutator; NaN if any modulus is NaN."""
    C = np.abs(commutator(F, P))
    if C.size == 0:
        return 0.0
    return float(np.max(C))  # np.max propagates NaN


def max_abs_diff(A, B):
    """Largest entry modulus of A - B; NaN if any modulus is NaN."""
    D = np.abs(np.asarray(A) - np.asarray(B))
    return float(np.max(D)) if D.size else 0.0


# ---------------------------------------------------------------------------
# Plain self-consistent loop
# ---------------------------------------------------------------------------

def hf_step(weights, H, V, P, N0, T):
    """One application of the Hartree-Fock map to P.

    Returns a dict with P_out (occupied density of H + Sigma[P]), mu of that
    iteration, Sigma_out = Sigma[P_out], F_out = H + Sigma_out, the energy of
    P_out and the commutator residual of (F_out, P_out).
    """
    F = H + self_energy_fft(P, V, weights)
    P_out, mu, evals = occupied_density(F, weights, T, N0)
    S_out = self_energy_fft(P_out, V, weights)
    F_out = H + S_out
    return {
        "P_out": P_out,
        "mu": mu,
        "evals": evals,
        "Sigma_out": S_out,
        "F_out": F_out,
        "energy": energy(P_out, F_out, S_out, weights),
        "residual": residual(F_out, P_out),
    }


def mu_resolution(evals, weights, mu, T):
    """Largest density change the 1e-10 stopping tests of find_mu can cause
    at a fixed point: 2 dmu max f(1-f)/T with dmu = 1e-10 / min(N'(mu), 1),
    N'(mu) = sum_k w_k sum_n f(1-f)/T; 0 when no level is partly occupied."""
    t_eff = abs(T) if abs(T) > T_FLOOR else T_FLOOR
    f = fermi(evals, mu, T)
    r = f * (1.0 - f) / t_eff
    dos = float(np.sum(np.asarray(weights, dtype=np.float64)[..., None] * r))
    largest = float(r.max()) if r.size else 0.0
    if not (largest > 0.0 and dos > 0.0):
        return 0.0
    return 2.0 * MU_TOL / min(dos, 1.0) * largest


def final_pass(weights, H, V, P, N0, T):
    """Fock field of P and the chemical potential placed on its eigenvalues."""
    F = H + self_energy_fft(P, V, weights)
    evals = np.linalg.eigvalsh(hermitian_from_lower(F))
    return F, find_mu(evals, weights, T, N0)


def hf_plain(weights, H, V, p0, N0, T, max_iter, comm_tol):
    """Plain fixed-point iteration P <- P_out.

    Iteration i stops the loop when comm_tol > r and max|P_out - P| is below
    comm_tol or below the resolution of the mu search (mu_resolution), P being
    the density the iteration started from; a NaN in either never converges. Returns (density, fock, energy, mu, iterations) with the same
    meaning as the compiled function: the Fock field and mu of the final
    density, the energy of the last iteration (0.0 if none ran) and the
    zero-based index of the last iteration run.
    """
    weights = np.asarray(weights, dtype=np.float64)
    H = np.asarray(H, dtype=np.complex128)
    V = np.asarray(V, dtype=np.complex128)
    P = np.array(p0, dtype=np.complex128, copy=True)
    E = 0.0
    iterations = 0
    for i in range(max_iter):
        step = hf_step(weights, H, V, P, N0, T)
        E = step["energy"]
        iterations = i
        change = max_abs_diff(step["P_out"], P)
        P = step["P_out"]
        if comm_tol > step["residual"] and (
                comm_tol > change or change < mu_resolution(step["evals"], weights, step["mu"], T)):
            break
    F, mu = final_pass(weights, H, V, P, N0, T)
    return P, F, E, mu, iterations


# ---------------------------------------------------------------------------
# Model builders
# ---------------------------------------------------------------------------

def k_grid(nk1, nk2):
    """Crystal momenta 2*pi*i/nk on the grid, as two (nk1, nk2) arrays."""
    k1 = 2.0 * np.pi * np.arange(nk1) / nk1
    k2 = 2.0 * np.pi * np.arange(nk2) / nk2
    return np.meshgrid(k1, k2, indexing="ij")


def uniform_weights(nk1, nk2):
    return np.full((nk1, nk2), 1.0 / (nk1 * nk2))


def random_weights(nk1, nk2, seed):
    """Positive, unequal weights summing to one."""
    w = np.random.default_rng(seed).uniform(0.5, 1.5, size=(nk1, nk2))
    return w / w.sum()


def random_tight_binding(nk1, nk2, d, seed, scale=1.0):
    """Seeded complex Hermitian tight-binding H(k) with d orbitals.

    H(k) = E0 + sum_R (T_R e^{i k.R} + T_R^H e^{-i k.R}) over the hoppings
    R = (1,0), (0,1), (1,1), with random complex d x d matrices T_R and a
    random Hermitian on-site block E0.
    """
    rng = np.random.default_rng(seed)

    def cmat():
        return rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))

    onsite = cmat()
    onsite = 0.5 * (onsite + onsite.conj().T)
    K1, K2 = k_grid(nk1, nk2)
    H = np.broadcast_to(onsite, (nk1, nk2, d, d)).astype(np.complex128)
    for r1, r2 in ((1, 0), (0, 1), (1, 1)):
        t = 0.3 * cmat()
        phase = np.exp(1j * (K1 * r1 + K2 * r2))[..., None, None]
        H = H + phase * t + np.conj(phase) * t.conj().T
    return scale * H


def _wrapped_distance2(nk1, nk2):
    """Squared grid distance of every point from (0, 0), periodically."""
    i1 = np.arange(nk1)
    i2 = np.arange(nk2)
    q1 = np.minimum(i1, nk1 - i1)
    q2 = np.minimum(i2, nk2 - i2)
    return q1[:, None] ** 2 + q2[None, :] ** 2


def smooth_kernel(nk1, nk2, strength=1.0, length=1.5):
    """Positive, smooth scalar kernel peaked at grid point (0, 0).

    V(q) = strength * exp(-|q|^2 / (2 length^2)) with |q| the periodic grid
    distance; it is real and even (V(q) = V(-q)), so the self-energy of a
    Hermitian density is Hermitian. Shape (nk1, nk2, 1, 1).
    """
    v = strength * np.exp(-_wrapped_distance2(nk1, nk2) / (2.0 * length ** 2))
    return v.astype(np.complex128)[:, :, None, None]


def smooth_matrix_kernel(nk1, nk2, d, seed, strength=1.0):
    """Positive, smooth matrix kernel, real, even in q and symmetric in (a, b).

    V[q, a, b] = strength * U_ab * exp(-|q|^2 / (2 L_ab^2)) with seeded
    positive U_ab and L_ab.
    """
    rng = np.random.default_rng(seed)
    U = rng.uniform(0.5, 1.5, size=(d, d))
    L = rng.uniform(0.8, 2.0, size=(d, d))
    U = 0.5 * (U + U.T)
    L = 0.5 * (L + L.T)
    dist2 = _wrapped_distance2(nk1, nk2)[:, :, None, None]
    v = strength * U * np.exp(-dist2 / (2.0 * L ** 2))
    return v.astype(np.complex128)


def random_hermitian_density(nk1, nk2, d, seed):
    """Seeded Hermitian matrices with eigenvalues in [0, 1] at every k."""
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(nk1, nk2, d, d)) + 1j * rng.normal(size=(nk1, nk2, d, d))
    Q, _ = np.linalg.qr(A)
    occ = rng.uniform(0.0, 1.0, size=(nk1, nk2, d))
    return np.einsum("...an,...n,...bn->...ab", Q, occ, np.conj(Q))


def spin_square_lattice(nk1, nk2, t=1.0, U=6.0):
    """Spinful square lattice with a contact interaction.

    H(k) = diag(eps(k), eps(k)) with eps(k) = -2t (cos k1 + cos k2) (orbital
    index = spin), and a constant scalar kernel U. The exchange self-energy
    is then -U * (weight_mean * sum_k P(k)), i.e. -U times the mean density
    matrix for weights that sum to one: for a spin-diagonal density it
    lowers each spin band by U times its own filling and so splits the bands
    of an imbalanced state.
    Returns (H, V).
    """
    K1, K2 = k_grid(nk1, nk2)
    eps = -2.0 * t * (np.cos(K1) + np.cos(K2))
    H = np.zeros((nk1, nk2, 2, 2), dtype=np.complex128)
    H[..., 0, 0] = eps
    H[..., 1, 1] = eps
    V = np.full((nk1, nk2, 1, 1), U, dtype=np.complex128)
    return H, V


def spin_density(nk1, nk2, n_up, n_dn):
    """Spin-diagonal density: the same occupations n_up, n_dn at every k."""
    P = np.zeros((nk1, nk2, 2, 2), dtype=np.complex128)
    P[..., 0, 0] = n_up
    P[..., 1, 1] = n_dn
    return P


# ---------------------------------------------------------------------------
# Full-precision chemical potential, entropy and free energy (velmora.solve)
# ---------------------------------------------------------------------------

def find_mu_exact(evals, weights, T, N0):
    """mu by the same bracket, then bisection until the midpoint is no longer
    strictly inside the bracket or the count equals the target exactly."""
    evals = np.asarray(evals, dtype=np.float64)

    def g(x):
        return electron_count(evals, weights, x, T) - N0

    width = 10.0 * T if T > WIDTH_T_MIN else WIDTH_FIXED
    lo, hi = float(np.nanmin(evals)) - width, float(np.nanmax(evals)) + width
    while not (g(lo) <= 0.0 <= g(hi)):
        w = hi - lo
        lo, hi = lo - w, hi + w
    while True:
        mid = 0.5 * (lo + hi)
        if not lo < mid < hi:
            return mid
        g_mid = g(mid)
        if g_mid == 0.0:
            return mid
        if g_mid > 0.0:
            hi = mid
        else:
            lo = mid


def hf_step_exact(weights, H, V, P, N0, T):
    """One Hartree-Fock map P -> P_out with mu to full precision: (P_out, mu)."""
    F = H + self_energy_fft(P, V, weights)
    evals, evecs = bands(F)
    mu = find_mu_exact(evals, weights, T, N0)
    return density(evals, evecs, mu, T), mu


def entropy_of_density(P, weights):
    """S = -sum_k w_k sum_n [f ln f + (1 - f) ln(1 - f)] over the eigenvalues f
    of P(k) (clipped to [0, 1]; terms with f in {0, 1} are zero)."""
    f = np.clip(np.linalg.eigvalsh(P), 0.0, 1.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = -(np.where(f > 0, f * np.log(f), 0.0) + np.where(f < 1, (1 - f) * np.log1p(-f), 0.0))
    w = np.asarray(weights, dtype=np.float64)
    return float(np.sum(w[..., None] * s))


def hf_energy(P, H, V, weights):
    """E = sum_k w_k Re tr[P (H + Sigma[P] / 2)]."""
    S = self_energy_fft(P, V, weights)
    return energy(P, H + S, S, weights)


def hartree_self_energy(P, V, weights):
    """Direct term: Sigma^H_aa(k) = wbar sum_j sum_b V_ab(q=0) P_bb(k_j), the
    same at every k; V(q=0) at grid index ceil(n/2) mod n on each axis."""
    nk1, nk2, d = P.shape[0], P.shape[1], P.shape[2]
    i1, i2 = (nk1 + 1) // 2 % nk1, (nk2 + 1) // 2 % nk2
    v0 = np.broadcast_to(np.asarray(V)[i1, i2], (d, d))
    n = np.einsum("ijbb->b", P)
    S = np.zeros_like(P)
    S[..., np.arange(d), np.arange(d)] = weight_mean(weights) * (v0 @ n)
    return S


def full_self_energy(P, V, weights, hartree):
    """Exchange plus, when asked, the direct term."""
    S = self_energy_fft(P, V, weights)
    return S + hartree_self_energy(P, V, weights) if hartree else S

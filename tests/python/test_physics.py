"""Physics checks of converged Hartree–Fock results.

Everything here is recomputed independently with NumPy from the physical
formulas, not from the module's internal layout:

* the kernel convention: a V(q) given in FFT order and passed through
  np.fft.ifftshift gives Sigma(k_m) = -wbar sum_j V(k_m - k_j) P(k_j),
  indexed like H, on even and odd grids;
* which kernels give Hermitian Fock matrices;
* a converged result is a fixed point: P = f(F - mu) at the returned mu,
  F = H + Sigma[P], the energy functional, the electron count;
* the weights convention (per-k-point against whole-grid counts);
* the Stoner transition of the contact-interaction square lattice appears
  where U_c = 1/N(E_F) puts it, with the magnetisation of an independent
  NumPy solution, and the ferromagnet lies below the paramagnet in energy.
"""

from __future__ import annotations

import numpy as np
import pytest

import problems as pb
import velmora.reference as ref

# ---------------------------------------------------------------------------
# Tolerances
# ---------------------------------------------------------------------------

# Sigma as a sum over the grid of O(1) products (grids of at most 36 points,
# entries of normal-distributed arrays): rounding is ~1e-14; a wrong
# placement, sign or conjugation is O(1).
SIGMA_ATOL = 1e-11

# Hermiticity of F for a kernel that guarantees it: rounding only.
HERMITIAN_ATOL = 1e-12

# mu is searched until the count is within 1e-10 of the target.
COUNT_ATOL = 1e-9

COMM_TOL = 1e-8


def fixed_point_atol(V, d, T):
    """How far P may be from f(F - mu) when the loop has converged.

    The loop stops when max|P_out - P_in| < comm_tol; the returned P is
    P_out = f(F_in) while the returned F is built from P_out, so the two Fock
    fields differ by Sigma[P_out - P_in]: at most s * comm_tol per entry,
    s = mean_q sum_ab |V(q)| (w = 1/N), and at most d * s * comm_tol in
    operator norm. The chemical potential moves by no more than that. The
    Fermi function's matrix derivative is bounded by max|f'| = 1/(4T), so
    |P - f(F)| <= 2 d s comm_tol / (4T). The chemical-potential search adds
    its own 1e-10 count error, which 1e-8 covers at these temperatures.
    """
    s = float(np.mean(np.abs(V).sum(axis=(2, 3))))
    return 2.0 * d * s * COMM_TOL / (4.0 * T) + 1e-8


@pytest.fixture(autouse=True, scope="module")
def one_openmp_thread():
    """Run this module's calculations on one OpenMP thread.

    The physics does not depend on the thread count (the runtime tests check
    that). Some of these runs take hundreds of iterations, and on a machine
    whose cores are busy with other work, OpenMP threads that spin-wait for
    each other can make them a hundred times slower.
    """
    import velmora  # noqa: F401  (loads the OpenMP runtime the limit applies to)
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1, user_api="openmp"):
        yield


# ---------------------------------------------------------------------------
# NumPy restatements of the physics
# ---------------------------------------------------------------------------

def sigma_physical(P, V_fft, weights):
    """Sigma(k_m) = -wbar sum_j V(k_m - k_j) P(k_j), V in FFT order.

    Plain index arithmetic on the crystal momenta (k_m - k_j is grid point
    (m - j) mod n); a scalar kernel (dv = 1) multiplies every entry.
    """
    nk1, nk2, d, _ = P.shape
    K = np.broadcast_to(V_fft, (nk1, nk2, d, d))
    S = np.zeros_like(P)
    for m1 in range(nk1):
        for m2 in range(nk2):
            for j1 in range(nk1):
                for j2 in range(nk2):
                    S[m1, m2] += K[(m1 - j1) % nk1, (m2 - j2) % nk2] * P[j1, j2]
    return -np.mean(weights) * S


def hf(vm, w, H, V, p0, N0, T, max_iter=20000, comm_tol=COMM_TOL, diis=6, alpha=0.5):
    return vm.hartreefock_iteration_zentho(w, H, V, p0, N0, T, max_iter, comm_tol, diis, alpha)


# ---------------------------------------------------------------------------
# Kernel placement
# ---------------------------------------------------------------------------

GRIDS = [(4, 4), (5, 5), (4, 5), (3, 6), (1, 3), (5, 2), (6, 1)]


@pytest.mark.parametrize("nk1,nk2", GRIDS)
@pytest.mark.parametrize("dv", [1, 2])
def test_ifftshifted_kernel_gives_sigma_indexed_like_h(vm, nk1, nk2, dv):
    # A complex kernel with no symmetry at all (V(q) != V(-q), V_ab != V_ba),
    # non-Hermitian densities and unequal weights: every misplacement by one
    # grid point, every q -> -q and every transposition shows.
    rng = np.random.default_rng(100 + 10 * nk1 + nk2)
    d = 2
    w = rng.uniform(0.5, 1.5, size=(nk1, nk2))
    P = rng.normal(size=(nk1, nk2, d, d)) + 1j * rng.normal(size=(nk1, nk2, d, d))
    V_fft = rng.normal(size=(nk1, nk2, dv, dv)) + 1j * rng.normal(size=(nk1, nk2, dv, dv))
    H = np.zeros_like(P)
    res = hf(vm, w, H, np.fft.ifftshift(V_fft, axes=(0, 1)), P, 1.0, 0.1, max_iter=0)
    err = np.abs(res[1] - sigma_physical(P, V_fft, w)).max()
    assert err < SIGMA_ATOL, err


@pytest.mark.parametrize("n,q0_index", [(1, 0), (2, 1), (3, 2), (4, 2), (5, 3), (6, 3), (7, 4)])
def test_q_zero_sits_at_ceil_half_n(vm, n, q0_index):
    # A kernel that is nonzero only at q = 0 makes Sigma local in k:
    # Sigma(k) = -wbar V(0) P(k). Its position after ifftshift is ceil(n/2) mod n.
    V_fft = np.zeros((n, n, 1, 1), dtype=complex)
    V_fft[0, 0] = 1.0
    V = np.fft.ifftshift(V_fft, axes=(0, 1))
    assert np.argwhere(V[..., 0, 0] != 0).tolist() == [[q0_index, q0_index]]
    assert q0_index == (-(-n // 2)) % n
    rng = np.random.default_rng(7)
    P = rng.normal(size=(n, n, 2, 2)) + 1j * rng.normal(size=(n, n, 2, 2))
    w = np.full((n, n), 0.25)
    res = hf(vm, w, np.zeros_like(P), V, P, 1.0, 0.1, max_iter=0)
    np.testing.assert_allclose(res[1], -0.25 * P, rtol=0, atol=SIGMA_ATOL)


@pytest.mark.parametrize("nk1,nk2,fftshift_works", [(4, 4, True), (4, 6, True), (5, 5, False),
                                                      (4, 5, False), (3, 4, False)])
def test_fftshift_is_only_right_on_even_grids(vm, nk1, nk2, fftshift_works):
    # fftshift moves q = 0 to floor(n/2), ifftshift to ceil(n/2): the same
    # place on even axes, one point off on odd ones.
    rng = np.random.default_rng(11)
    P = rng.normal(size=(nk1, nk2, 1, 1)) + 0j
    V_fft = rng.normal(size=(nk1, nk2, 1, 1)) + 0j
    w = np.full((nk1, nk2), 1.0 / (nk1 * nk2))
    res = hf(vm, w, np.zeros_like(P), np.fft.fftshift(V_fft, axes=(0, 1)), P, 0.5, 0.1, max_iter=0)
    err = np.abs(res[1] - sigma_physical(P, V_fft, w)).max()
    assert (err < SIGMA_ATOL) == fftshift_works, err


# ---------------------------------------------------------------------------
# Hermiticity
# ---------------------------------------------------------------------------

def hermitian_density(nk1, nk2, d, seed):
    return pb.random_hermitian_density(nk1, nk2, d, seed)


def antihermiticity(F):
    return np.abs(F - np.conj(np.swapaxes(F, -1, -2))).max()


@pytest.mark.parametrize("nk1,nk2", [(4, 4), (5, 3)])
def test_kernel_hermitian_in_orbitals_gives_hermitian_fock(vm, nk1, nk2):
    # V_ab(q) = conj(V_ba(q)) at every q, but V(-q) != conj(V(q)):
    # F = H + Sigma[P] is Hermitian for every Hermitian P.
    rng = np.random.default_rng(5)
    d = 3
    A = rng.normal(size=(nk1, nk2, d, d)) + 1j * rng.normal(size=(nk1, nk2, d, d))
    V_fft = A + np.conj(np.swapaxes(A, -1, -2))
    minus_q = V_fft[(-np.arange(nk1)) % nk1][:, (-np.arange(nk2)) % nk2]
    assert np.abs(minus_q - np.conj(V_fft)).max() > 0.1
    P = hermitian_density(nk1, nk2, d, seed=6)
    H = pb.random_tight_binding(nk1, nk2, d, seed=8)
    res = hf(vm, np.ones((nk1, nk2)), H, np.fft.ifftshift(V_fft, axes=(0, 1)), P, 1.0, 0.1,
             max_iter=0)
    assert antihermiticity(res[1]) < HERMITIAN_ATOL


@pytest.mark.parametrize("nk1,nk2", [(4, 4), (5, 3)])
def test_kernel_only_conjugate_even_in_q_breaks_hermiticity(vm, nk1, nk2):
    # V(-q) = conj(V(q)) entry by entry (a real interaction in real space) is
    # not enough: without V_ab(q) = conj(V_ba(q)) the Fock matrices are not
    # Hermitian. The scalar kernel V(q) = i sin(q1) is the smallest example.
    q1 = 2 * np.pi * np.fft.fftfreq(nk1)
    V_fft = np.broadcast_to(1j * np.sin(q1)[:, None], (nk1, nk2)).astype(complex)[..., None, None]
    minus_q = V_fft[(-np.arange(nk1)) % nk1][:, (-np.arange(nk2)) % nk2]
    np.testing.assert_allclose(minus_q, np.conj(V_fft), atol=1e-15)
    P = hermitian_density(nk1, nk2, 2, seed=9)
    res = hf(vm, np.ones((nk1, nk2)), np.zeros_like(P), np.fft.ifftshift(V_fft, axes=(0, 1)), P,
             1.0, 0.1, max_iter=0)
    assert antihermiticity(res[1]) > 0.1


# ---------------------------------------------------------------------------
# Converged results are fixed points
# ---------------------------------------------------------------------------

def square_band(nk):
    k = 2 * np.pi * np.arange(nk) / nk
    return -2.0 * (np.cos(k)[:, None] + np.cos(k)[None, :])


def stoner_model(nk, U, n, polarisation):
    H, V = pb.spin_square_lattice(nk, nk, t=1.0, U=U)
    p0 = pb.spin_density(nk, nk, 0.5 * (n + polarisation), 0.5 * (n - polarisation))
    return np.full((nk, nk), 1.0 / nk**2), H, V, p0


def dirac_model(nk, alpha=0.2, d_gate=5.0, mass=0.2):
    k = 2 * np.pi * np.arange(nk) / nk
    kx, ky = np.meshgrid(k, k, indexing="ij")
    sx = np.array([[0, 1], [1, 0]], complex)
    sy = np.array([[0, -1j], [1j, 0]])
    sz = np.diag([1.0, -1.0]).astype(complex)
    M = mass + (2 - np.cos(kx) - np.cos(ky))
    H = M[..., None, None] * sz + np.sin(kx)[..., None, None] * sx + np.sin(ky)[..., None, None] * sy
    q1 = 2 * np.pi * np.fft.fftfreq(nk)
    q = np.hypot(*np.meshgrid(q1, q1, indexing="ij"))
    with np.errstate(invalid="ignore", divide="ignore"):
        V_fft = np.where(q > 0, 2 * np.pi * alpha * np.tanh(q * d_gate) / q, 2 * np.pi * alpha * d_gate)
    _, vecs = np.linalg.eigh(H)
    p0 = np.einsum("...a,...b->...ab", vecs[..., :, 0], vecs[..., :, 0].conj())
    return np.full((nk, nk), 1.0 / nk**2), H, V_fft[..., None, None].astype(complex), p0


def metal_model(nk1, nk2):
    d = 3
    H = pb.random_tight_binding(nk1, nk2, d, seed=21)
    V_fft = pb.smooth_matrix_kernel(nk1, nk2, d, seed=22, strength=0.8)  # real, V_ab = V_ba
    p0 = np.broadcast_to(np.eye(d) * 0.4, (nk1, nk2, d, d)).astype(complex)
    return pb.random_weights(nk1, nk2, seed=23), H, V_fft, p0


CASES = {
    # name: (weights, H, V in FFT order, p0, electron count, T)
    "stoner ferromagnet, spin-diagonal": (*stoner_model(12, 5.0, 1.0, 0.05), 1.0, 0.1),
    "dirac insulator, gated Coulomb": (*dirac_model(12), 1.0, 0.02),
    "3-orbital metal, matrix kernel, odd grid": (*metal_model(5, 6), 1.3, 0.1),
}


@pytest.mark.parametrize("name", list(CASES))
def test_converged_result_is_a_hartree_fock_fixed_point(vm, name):
    w, H, V_fft, p0, N0, T = CASES[name]
    d = H.shape[-1]
    P, F, E, mu, last = hf(vm, w, H, np.fft.ifftshift(V_fft, axes=(0, 1)), p0, N0, T)
    assert last < 20000 - 1, "did not converge"

    sigma = sigma_physical(P, V_fft, w)
    # F = H + Sigma[P], rebuilt from the returned density: rounding only
    np.testing.assert_allclose(F, H + sigma, rtol=0, atol=SIGMA_ATOL)
    # P = f(F - mu) at the returned mu
    err = np.abs(P - ref.density(*ref.bands(F), mu, T)).max()
    assert err <= fixed_point_atol(V_fft, d, T), err
    # the convergence test the loop applied: the commutator residual
    assert np.abs(F @ P - P @ F).max() < COMM_TOL
    # electron count and energy functional E = sum_k w_k Re tr(P (F - Sigma/2))
    assert abs(np.sum(w * np.trace(P, axis1=2, axis2=3).real) - N0) < COUNT_ATOL
    E_ref = np.sum(w * np.einsum("...ab,...ba->...", P, F - 0.5 * sigma).real)
    assert abs(E - E_ref) < 1e-12 * max(1.0, abs(E_ref))


def test_weights_one_count_the_whole_grid_and_scale_the_exchange(vm):
    # The weights enter both the count and, through their mean, Sigma. The
    # same physics with whole-grid weights 1 needs N0 * N and V / N; the
    # density and mu are unchanged and the energy becomes the grid total.
    w, H, V_fft, p0, N0, T = CASES["3-orbital metal, matrix kernel, odd grid"]
    w = np.full(w.shape, 1.0 / w.size)
    V = np.fft.ifftshift(V_fft, axes=(0, 1))
    N = w.size
    per_cell = hf(vm, w, H, V, p0, N0, T, comm_tol=1e-10)
    whole = hf(vm, np.ones(w.shape), H, V / N, p0, N0 * N, T, comm_tol=1e-10)
    # both converge to comm_tol = 1e-10 from the same start: the fixed points
    # agree to the contraction-limited 1e-9 level, well inside 1e-7
    np.testing.assert_allclose(whole[0], per_cell[0], rtol=0, atol=1e-7)
    assert abs(whole[3] - per_cell[3]) < 1e-7
    assert abs(whole[2] - N * per_cell[2]) < 1e-7 * N
    # forgetting to rescale V makes the exchange N times stronger
    wrong = hf(vm, np.ones(w.shape), H, V, p0, N0 * N, T, max_iter=0)
    ok = hf(vm, w, H, V, p0, N0, T, max_iter=0)
    np.testing.assert_allclose(wrong[1] - H, N * (ok[1] - H), rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------------------
# Stoner ferromagnetism
# ---------------------------------------------------------------------------

STONER_NK, STONER_T, STONER_N = 24, 0.1, 1.0


def stoner_n_ef(eps, n, T):
    """N(E_F) per spin per site: mean_k f(1 - f)/T at the paramagnet's mu."""
    levels, w = eps[..., None], np.full(eps.shape, 1.0 / eps.size)
    return ref.occupation_sums(levels, w, ref.find_mu_exact(levels, w, T, n / 2), T).dos


def stoner_numpy_m(eps, U, n, T, m0=0.05):
    """The exchange-only Stoner equations solved in NumPy.

    With a flat kernel Sigma = -U diag(n_up, n_dn) for every k: iterate
    n_s <- mean_k f(eps - U n_s - mu), mu fixing n_up + n_dn = n, to 1e-13.
    """
    nu, nd = (n + m0) / 2, (n - m0) / 2
    for _ in range(200000):
        lo, hi = eps.min() - U - 5, eps.max() + 5
        for _ in range(60):
            mu = 0.5 * (lo + hi)
            cnt = ref.fermi(eps - U * nu, mu, T).mean() + ref.fermi(eps - U * nd, mu, T).mean()
            lo, hi = (mu, hi) if cnt < n else (lo, mu)
        a, b = ref.fermi(eps - U * nu, mu, T).mean(), ref.fermi(eps - U * nd, mu, T).mean()
        if abs(a - nu) + abs(b - nd) < 1e-13:
            break
        nu, nd = a, b
    return a - b


STONER_RATIOS = (0.95, 1.02, 1.04, 1.06, 1.3)   # U / U_c of the polarised runs
STONER_MAX_ITER = 20000


def stoner_run(vm, U, polarisation):
    w, H, V, p0 = stoner_model(STONER_NK, U, STONER_N, polarisation)
    P, F, E, mu, last = hf(vm, w, H, V, p0, STONER_N, STONER_T, max_iter=STONER_MAX_ITER)
    return dict(U=U, energy=E, mu=mu, last=last,
                m=float(np.mean(P[..., 0, 0].real - P[..., 1, 1].real)),
                spins_equal=bool(np.array_equal(P[..., 0, 0], P[..., 1, 1])))


@pytest.fixture(scope="module")
def stoner(vm):
    """U_c on the test grid; runs around it {U/U_c: run}; the paramagnet at 1.3 U_c."""
    eps = square_band(STONER_NK)
    u_c = 1.0 / stoner_n_ef(eps, STONER_N, STONER_T)
    runs = {r: stoner_run(vm, r * u_c, 0.05) for r in STONER_RATIOS}
    return eps, u_c, runs, stoner_run(vm, 1.3 * u_c, 0.0)


def test_stoner_transition_where_the_criterion_puts_it(stoner):
    # U_c = 1/N(E_F) is computed on the same 24x24 grid at the same T, so it
    # is the exact linear instability of these runs; the only resolution
    # left is the spacing of the U values tried. A step of 5 % either side:
    # below, the slightly polarised start decays to the paramagnet (m left
    # ~ comm_tol); above, m = O(0.05) (the NumPy solution gives 0.062).
    _, u_c, runs, _ = stoner
    assert 3.0 < u_c < 4.0  # half filling, T = 0.1: N(E_F) ~ 0.29 / t
    for run in runs.values():
        assert run["last"] < STONER_MAX_ITER - 1, run
    assert abs(runs[0.95]["m"]) < 1e-5
    assert runs[1.06]["m"] > 0.02


def test_stoner_critical_u_from_mean_field_scaling(stoner):
    # At half filling the transition is continuous, m^2 ~ (U - U_c): a line
    # through m^2 at 2, 4 and 6 % above U_c returns to zero at U_c. The
    # curvature of m^2(U) over that range moves the intercept by ~0.1 %,
    # the convergence error of m (~1e-6) by far less; 1 % separates that
    # from a criterion with the wrong DOS (a factor 2 of spin, or the
    # zero-temperature DOS, moves U_c by 10 % or more).
    _, u_c, runs, _ = stoner
    ratios = np.array([1.02, 1.04, 1.06])
    m2 = np.array([runs[r]["m"] ** 2 for r in ratios])
    slope, intercept = np.polyfit(ratios * u_c, m2, 1)
    assert abs(-intercept / slope - u_c) < 0.01 * u_c


@pytest.mark.parametrize("ratio", [1.04, 1.3])
def test_stoner_magnetisation_matches_numpy_solution(stoner, ratio):
    # The NumPy fixed point is converged to 1e-13; the module's to
    # comm_tol = 1e-8 in the density change, which near U_c (contraction
    # factor ~0.9) leaves up to ~1e-7 in m.
    eps, u_c, runs, _ = stoner
    m_ref = stoner_numpy_m(eps, ratio * u_c, STONER_N, STONER_T)
    assert abs(runs[ratio]["m"] - m_ref) < 1e-6


def test_paramagnet_is_a_fixed_point_and_lies_above_the_ferromagnet(stoner):
    eps, u_c, runs, para = stoner
    U = 1.3 * u_c
    assert para["U"] == U
    # unpolarised start: the exchange shifts both spins alike, m stays 0
    # exactly, and the density is settled after one update
    assert para["m"] == 0.0 and para["spins_equal"]
    assert para["last"] <= 1
    # its energy, by the formula for this model: kinetic - U (n_up^2 + n_dn^2) / 2,
    # both spins filled to mu in the band lowered by U n / 2; mu is exact to
    # ~1e-10 / N(E_F), the energy therefore to far below 1e-7
    f = ref.fermi(eps - U * STONER_N / 2, para["mu"], STONER_T)
    E_formula = 2 * np.mean(f * eps) - U * (STONER_N / 2) ** 2
    assert abs(para["energy"] - E_formula) < 1e-7
    # the ferromagnet at the same U and filling is lower, by far more than
    # either energy's convergence error (~U * comm_tol)
    ferro = runs[1.3]
    assert ferro["U"] == U and ferro["m"] > 0.1
    assert ferro["energy"] < para["energy"] - 1e-4

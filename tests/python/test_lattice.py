"""The builders of H(k) and V(q) in velmora._lattice, against plain loops.

Every helper is compared with a direct sum written as a loop over R and the
grid points, in the convention X(k) = sum_R X(R) exp(+2 pi i kappa.R) for H
and for the kernel, and with the kernel handed to velmora already shifted
(q = 0 at index ceil(n/2) mod n). The exchange self-energy the compiled core
builds from such a kernel is checked against the real-space exchange
Sigma_ab(R) = -V_ab(R) P_ab(R), which is what fixes the kernel's sign.
"""

import math

import numpy as np
import pytest

import velmora._lattice as lat

# Sums of at most a few hundred O(1) terms with exact or near-exact phases:
# rounding stays near 1e-15. 1e-12 leaves three orders of margin and is far
# below any convention error (a wrong sign, shift or transpose is O(0.01)+).
SUM_ATOL = 1e-12
# Self-consistent runs converged to 1e-11 in the density: fields built from
# that density agree to rounding, far below this.
SCF_ATOL = 1e-9

# An oblique lattice and three orbitals at generic positions in the cell:
# nothing about it is symmetric, so V_ab(R) != V_ab(-R) and a transposed or
# conjugated kernel cannot pass for the right one.
OBLIQUE = np.array([[1.0, 0.0], [0.3, 1.1]])
TAU3 = np.array([[0.0, 0.0], [0.41, 0.23], [0.12, 0.71]])
WIDTH = 0.6  # Gaussian V(r) = exp(-r^2 / (2 WIDTH^2)); Vt(p) = 2 pi WIDTH^2 exp(-p^2 WIDTH^2 / 2)


def gaussian(r):
    return math.exp(-float(np.dot(r, r)) / (2.0 * WIDTH**2))


def sublattice_interaction(reach, lattice=OBLIQUE, tau=TAU3):
    """{R: V_ab(R) = V(R + tau_b - tau_a)} for |R_i| <= reach."""
    d = len(tau)
    table = {}
    for r1 in range(-reach, reach + 1):
        for r2 in range(-reach, reach + 1):
            R = np.array([r1, r2]) @ lattice
            table[(r1, r2)] = np.array([[gaussian(R + tau[b] - tau[a]) for b in range(d)]
                                        for a in range(d)])
    return table


def fourier_loop(table, kappa):
    """sum_R X(R) exp(+2 pi i kappa.R) at one point, as a plain loop."""
    return sum(x * np.exp(2j * np.pi * (kappa[0] * R[0] + kappa[1] * R[1])) for R, x in table.items())


def kernel_loop(table, nk1, nk2):
    """The kernel as velmora wants it, by a double loop over the passed
    indices: index i holds q = (i - ceil(n/2)) / n on each axis."""
    d = next(iter(table.values())).shape[0]
    out = np.zeros((nk1, nk2, d, d), dtype=complex)
    for i1 in range(nk1):
        for i2 in range(nk2):
            q = ((i1 - (nk1 + 1) // 2) / nk1, (i2 - (nk2 + 1) // 2) / nk2)
            out[i1, i2] = fourier_loop(table, q)
    return out


def random_hoppings(d, vectors, seed):
    """Random complex t(R) for the given R and t(-R) = t(R)^H."""
    rng = np.random.default_rng(seed)
    table = {}
    for R in vectors:
        t = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
        if R == (0, 0):
            t = t + t.conj().T
        table[R] = t
        table[(-R[0], -R[1])] = t.conj().T
    return table


# ---------------------------------------------------------------------------
# Grids and paths
# ---------------------------------------------------------------------------

def test_grid_points_and_weights():
    k = lat.k_grid(3, 4)
    assert k.shape == (3, 4, 2)
    np.testing.assert_array_equal(k[2, 1], [2 / 3, 1 / 4])   # (i1/nk1, i2/nk2), axis order kept
    np.testing.assert_array_equal(k[0, 3], [0.0, 3 / 4])
    w = lat.uniform_weights(3, 4)
    assert w.shape == (3, 4) and np.all(w == 1 / 12)


def test_k_path_through_gamma_k_m_of_the_triangular_lattice():
    a = np.array([[1.0, 0.0], [0.5, math.sqrt(3) / 2]])
    b = lat.reciprocal_lattice(a)
    np.testing.assert_allclose(a @ b.T, 2 * np.pi * np.eye(2), atol=SUM_ATOL)
    points = [("G", (0, 0)), ("K", (1 / 3, 2 / 3)), ("M", (0, 1 / 2)), ("G", (0, 0))]
    kappa, dist, ticks = lat.k_path(points, [4, 2, 3], reciprocal=b)
    assert kappa.shape == (4 + 2 + 3 + 1, 2) and dist.shape == (10,)
    # |GK| = 4 pi / 3, |KM| = 2 pi / 3, |MG| = 2 pi / sqrt(3) for a = 1
    lengths = [4 * np.pi / 3, 2 * np.pi / 3, 2 * np.pi / math.sqrt(3)]
    np.testing.assert_allclose(ticks, np.concatenate([[0], np.cumsum(lengths)]), atol=SUM_ATOL)
    np.testing.assert_allclose(kappa[[0, 4, 6, 9]], [p for _, p in points], atol=SUM_ATOL)
    # evenly spaced along each straight segment
    np.testing.assert_allclose(np.diff(dist), np.repeat(np.divide(lengths, [4, 2, 3]), [4, 2, 3]),
                               atol=SUM_ATOL)
    np.testing.assert_allclose(kappa[2], [1 / 6, 1 / 3], atol=SUM_ATOL)
    # one count for every segment; the square lattice by default
    kappa, dist, ticks = lat.k_path([("G", (0, 0)), ("X", (0.5, 0)), ("M", (0.5, 0.5))], 2)
    np.testing.assert_allclose(kappa, [[0, 0], [0.25, 0], [0.5, 0], [0.5, 0.25], [0.5, 0.5]])
    np.testing.assert_allclose(ticks, [0, np.pi, 2 * np.pi], atol=SUM_ATOL)


# ---------------------------------------------------------------------------
# Hamiltonian
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("nk1,nk2", [(5, 7), (4, 6), (1, 3)])
def test_hamiltonian_matches_the_direct_sum(nk1, nk2):
    table = random_hoppings(3, [(0, 0), (1, 0), (0, 1), (2, -1), (3, 5)], seed=nk1 * nk2)
    H = lat.hamiltonian_from_hoppings(table, nk1, nk2)
    want = np.array([[fourier_loop(table, (i1 / nk1, i2 / nk2)) for i2 in range(nk2)]
                     for i1 in range(nk1)])
    np.testing.assert_allclose(H, want, atol=SUM_ATOL, rtol=0)
    # off the grid: arbitrary reduced points of any leading shape
    pts = np.random.default_rng(5).uniform(-1.5, 1.5, size=(2, 3, 2))
    Ha = lat.hamiltonian_from_hoppings(table, at=pts)
    assert Ha.shape == (2, 3, 3, 3)
    np.testing.assert_allclose(Ha[1, 2], fourier_loop(table, pts[1, 2]), atol=SUM_ATOL, rtol=0)
    # and on the grid points, at= gives the grid result
    np.testing.assert_allclose(lat.hamiltonian_from_hoppings(table, at=lat.k_grid(nk1, nk2)), H,
                               atol=SUM_ATOL, rtol=0)


def test_two_site_chain_written_out():
    # Orbitals A, B: hopping t1 inside the cell, t2 from B in cell 0 to A in
    # the next cell along a1. t_AB(0) = t1, t_BA(+a1) = t2, t_AB(-a1) = conj t2:
    #   H(k) = [[0, t1 + conj(t2) e^{-2 pi i k1}], [t1 + t2 e^{+2 pi i k1}, 0]].
    t1, t2 = 1.0, 0.4 + 0.3j
    hop = {(0, 0): [[0, t1], [t1, 0]], (1, 0): [[0, 0], [t2, 0]], (-1, 0): [[0, np.conj(t2)], [0, 0]]}
    H = lat.hamiltonian_from_hoppings(hop, 6, 1)
    k1 = np.arange(6) / 6
    np.testing.assert_allclose(H[:, 0, 1, 0], t1 + t2 * np.exp(2j * np.pi * k1), atol=SUM_ATOL)
    np.testing.assert_allclose(H[:, 0, 0, 1], t1 + np.conj(t2) * np.exp(-2j * np.pi * k1), atol=SUM_ATOL)
    np.testing.assert_allclose(H[:, 0, 0, 0], 0, atol=SUM_ATOL)


def test_honeycomb_nearest_neighbour_bands_are_graphenes():
    a = np.array([[1.0, 0.0], [0.5, math.sqrt(3) / 2]])
    t = 1.0
    # A at 0, B at (a1 + a2)/3; the B neighbours of A in cell 0 sit in cells
    # 0, -a1, -a2: t_AB(R) = -t there, t_BA(-R) = -t.
    hop = {(0, 0): [[0, -t], [-t, 0]]}
    for R in ((-1, 0), (0, -1)):
        hop[R] = [[0, -t], [0, 0]]
        hop[(-R[0], -R[1])] = [[0, 0], [-t, 0]]

    def graphene(kappa):
        return np.abs(t * (1 + np.exp(2j * np.pi * kappa[..., 0]) + np.exp(2j * np.pi * kappa[..., 1])))

    nk = 9  # a multiple of 3: both Dirac points are grid points
    E = np.linalg.eigvalsh(lat.hamiltonian_from_hoppings(hop, nk, nk))
    g = graphene(lat.k_grid(nk, nk))
    np.testing.assert_allclose(E[..., 1], g, atol=SUM_ATOL)
    np.testing.assert_allclose(E[..., 0], -g, atol=SUM_ATOL)
    assert abs(E[3, 6]).max() < SUM_ATOL and abs(E[6, 3]).max() < SUM_ATOL  # K, K' = (1/3, 2/3), (2/3, 1/3)
    assert np.sort(np.abs(E[..., 1]).ravel())[2] > 0.5                       # gapped everywhere else
    # along Gamma-K-M off the grid, through at=
    kappa, _, _ = lat.k_path([("G", (0, 0)), ("K", (1 / 3, 2 / 3)), ("M", (0, 0.5))], 30,
                             reciprocal=lat.reciprocal_lattice(a))
    Ep = np.linalg.eigvalsh(lat.hamiltonian_from_hoppings(hop, at=kappa))
    np.testing.assert_allclose(Ep[:, 1], graphene(kappa), atol=SUM_ATOL)
    assert Ep[0, 1] == pytest.approx(3 * t) and abs(Ep[30]).max() < SUM_ATOL


@pytest.mark.parametrize("hop,message", [
    ({(0, 0): np.eye(2), (1, 0): np.ones((2, 2))},
     r"R = \(1, 0\) has no partner at -R = \(-1, 0\)"),
    ({(0, 0): np.eye(2), (0, 1): [[0, 1], [0, 0]], (0, -1): [[0, 1], [0, 0]]},
     r"not Hermitian at R = \(0, 1\): max \|t\(-R\) - t\(R\)\^H\| = 1\.000e\+00"),
    ({(0, 0): [[1, 0.5], [0.0, 1]]},
     r"not Hermitian at R = \(0, 0\): max \|t\(-R\) - t\(R\)\^H\| = 5\.000e-01"),
    ({(0, 0): [[1, 1j], [1j, 1]]},
     r"not Hermitian at R = \(0, 0\): max \|t\(-R\) - t\(R\)\^H\| = 2\.000e\+00"),
])
def test_non_hermitian_hoppings_are_refused_naming_R(hop, message):
    with pytest.raises(ValueError, match=message):
        lat.hamiltonian_from_hoppings(hop, 3, 3)


def exact_turns(kappa, R):
    """kappa . R modulo 1 in exact rational arithmetic (kappa as the double it is)."""
    from fractions import Fraction
    return float(sum(Fraction(float(k)) * r for k, r in zip(kappa, R)) % 1)


# Far beyond 2**53 a double holds no digit of kappa.R modulo 1; next to them a
# short vector, so that a wrong phase cannot hide among the long ones.
LONG_VECTORS = [(2**62 + 1, 3), (-(2**63 - 1), 2**62 - 7), (1, -2)]


def test_phases_of_vectors_near_2_to_the_63_are_exact():
    t = {R: c for R, c in zip(LONG_VECTORS, (0.5, 0.25 - 0.1j, 0.3j))}
    table = {}
    for R, c in t.items():
        table[R] = np.array([[c]])
        table[(-R[0], -R[1])] = np.array([[np.conj(c)]])

    def exact(turns_of):  # H = sum over the given R of 2 Re(t exp(2 pi i turns))
        return sum(2 * (c * np.exp(2j * np.pi * turns_of(R))).real for R, c in t.items())

    nk1, nk2 = 3, 5
    grid = lat.hamiltonian_from_hoppings(table, nk1, nk2)[..., 0, 0]
    for i1 in range(nk1):
        for i2 in range(nk2):
            # (i R mod n) / n in integers: the angle on the grid, exactly
            expected = exact(lambda R: ((i1 * R[0]) % nk1 / nk1 + (i2 * R[1]) % nk2 / nk2) % 1)
            assert abs(grid[i1, i2] - expected) < SUM_ATOL
    points = [(0.25, 0.375), (1 / 3, -0.7), (1e-20, 2.5 + 2**-40)]
    anywhere = lat.hamiltonian_from_hoppings(table, at=points)[..., 0, 0]
    for kappa, h in zip(points, anywhere):
        assert abs(h - exact(lambda R: exact_turns(kappa, R))) < SUM_ATOL


@pytest.mark.parametrize("build, message", [
    (lambda: lat.hamiltonian_from_hoppings({(0, 0): [[-1e308]], (1, 0): [[1e308]], (-1, 0): [[1e308]]}, 2, 1),
     r"H\(k\) overflows: its sum over R exceeds the largest double \(largest term 1\.000e\+308\)"),
    (lambda: lat.hamiltonian_from_hoppings({(1, 0): [[1e308]], (-1, 0): [[1e308]]}, at=[0.0, 0.0]),
     r"H\(k\) overflows"),
    (lambda: lat.kernel_from_real_space({(0, 0): 1e308, (1, 0): 1e308, (-1, 0): 1e308}, 2, 1, 1),
     r"V\(q\) overflows: its sum over R exceeds the largest double \(largest term 1\.000e\+308\)"),
    (lambda: lat.kernel_from_continuum(lambda q: np.full(q.shape, 1e308), 2, 2, 1e-3 * np.eye(2), [[0, 0]],
                                       g_cutoff=1e4, q0=1e308), r"V\(q\) overflows"),
    (lambda: lat.hamiltonian_from_hoppings({(2**63, 0): [[1.0]], (-2**63, 0): [[1.0]]}, 2, 2),
     r"hopping R1 must be in \[-9223372036854775807, 9223372036854775807\], not 9223372036854775808"),
])
def test_sums_that_leave_the_doubles_and_vectors_beyond_64_bits_are_refused(build, message):
    with pytest.raises(ValueError, match=message):
        build()


# ---------------------------------------------------------------------------
# Kernels
# ---------------------------------------------------------------------------

def test_sublattice_kernel_on_an_odd_grid():
    nk1, nk2 = 5, 7
    table = sublattice_interaction(reach=3)
    V = lat.kernel_from_real_space(table, nk1, nk2, 3)
    np.testing.assert_allclose(V, kernel_loop(table, nk1, nk2), atol=SUM_ATOL, rtol=0)
    # q = 0 sits at (3, 4): there V is the plain sum of V(R)
    np.testing.assert_allclose(V[3, 4], sum(table.values()), atol=SUM_ATOL, rtol=0)
    # a genuinely sublattice kernel: the transpose is a different kernel
    assert np.abs(V - np.swapaxes(V, -1, -2)).max() > 0.1


@pytest.mark.parametrize("nk1,nk2", [(5, 7), (4, 6), (1, 2)])
def test_callable_is_summed_once_over_the_centred_range(nk1, nk2):
    # A sublattice Gaussian wide enough to reach the edge of the range; on an
    # even axis the ends -n/2 and +n/2 are one grid point, each weighted 1/2.
    def V(r1, r2):
        R = np.array([r1, r2]) @ OBLIQUE
        return np.array([[3.0 * gaussian((R + TAU3[b] - TAU3[a]) / 2.5) for b in range(3)]
                         for a in range(3)])

    got = lat.kernel_from_real_space(V, nk1, nk2, 3)
    table = {}
    for r1 in range(-(nk1 // 2), nk1 // 2 + 1):
        for r2 in range(-(nk2 // 2), nk2 // 2 + 1):
            w1 = 0.5 if nk1 % 2 == 0 and abs(r1) == nk1 // 2 else 1.0
            w2 = 0.5 if nk2 % 2 == 0 and abs(r2) == nk2 // 2 else 1.0
            table[(r1, r2)] = w1 * w2 * V(r1, r2)
    np.testing.assert_allclose(got, kernel_loop(table, nk1, nk2), atol=SUM_ATOL, rtol=0)


def test_kernel_sign_gives_the_real_space_exchange(vm):
    # The self-energy the core builds from the kernel, Sigma(k) =
    # -(1/N) sum_q V(q) P(k - q), must be the transform of the real-space
    # exchange Sigma_ab(R) = -V_ab(R) P_ab(R), with P_ab(R) =
    # (1/N) sum_k P_ab(k) exp(-2 pi i k.R) (P(k) = sum_R P(R) exp(+2 pi i k.R)).
    nk1, nk2, d = 5, 4, 3
    table = sublattice_interaction(reach=1)
    V = lat.kernel_from_real_space(table, nk1, nk2, d)
    rng = np.random.default_rng(7)
    A = rng.normal(size=(nk1, nk2, d, d)) + 1j * rng.normal(size=(nk1, nk2, d, d))
    P = A @ np.conj(np.swapaxes(A, -1, -2)) / (2 * d)
    H = np.zeros_like(P)
    w = lat.uniform_weights(nk1, nk2)
    kappa = lat.k_grid(nk1, nk2)
    sigma = np.zeros_like(P)
    for R, v in table.items():
        phase = np.exp(2j * np.pi * (kappa @ np.array(R)))
        P_R = np.einsum("ij,ijab->ab", phase.conj(), P) / (nk1 * nk2)
        sigma += -(v * P_R) * phase[..., None, None]
    _, fock, _, _, _ = vm.hartreefock_iteration_zentho(w, H, V, P, 1.0, 0.1, 0, 1e-8, 0, 0.0)
    np.testing.assert_allclose(fock - H, sigma, atol=SUM_ATOL, rtol=0)
    # the kernel of exp(-i q.R) (the transpose) gives a different exchange
    _, wrong, _, _, _ = vm.hartreefock_iteration_zentho(w, H, np.swapaxes(V, -1, -2), P, 1.0, 0.1,
                                                        0, 1e-8, 0, 0.0)
    assert np.abs(wrong - sigma).max() > 1e-3


@pytest.mark.parametrize("interaction,message", [
    # V_ab(R) given for R = (1, 0) and (-1, 0) alike: V_ba(-R) != conj V_ab(R)
    ({(0, 0): np.eye(2), (1, 0): [[0, 1], [0, 0]], (-1, 0): [[0, 1], [0, 0]]},
     r"max \|V_ab\(q\) - conj V_ba\(q\)\| = 2\.000e\+00.*at R = \(1, 0\)"),
    ({(0, 0): np.eye(2), (0, 1): [[0, 1], [0, 0]]},
     r"not Hermitian.*R = \(0, 1\) is given but -R = \(0, -1\) is not"),
    ({(0, 0): [[1, 0.5j], [0.5j, 1]]}, r"= 1\.000e\+00"),
    # V_01 and V_10 both at R = (1, 0): V_10(-R) = 0 != conj V_01(R)
    (lambda r1, r2: [[0, 0.5 * (r1 == 1)], [0.5 * (r1 == 1), 0]] + np.eye(2),
     r"not Hermitian.*V\(-R1, -R2\) = V\(R1, R2\)\^H"),
])
def test_non_hermitian_kernels_are_refused(interaction, message):
    with pytest.raises(ValueError, match=message):
        lat.kernel_from_real_space(interaction, 3, 3, 2)


def gaussian_transform(p):
    return 2 * np.pi * WIDTH**2 * np.exp(-(p * WIDTH) ** 2 / 2)


@pytest.mark.parametrize("nk1,nk2", [(5, 7), (4, 4)])
def test_continuum_kernel_equals_the_real_space_sum(nk1, nk2):
    # Poisson summation, V_ab(q) = (1/A) sum_G Vt(q+G) exp(i (q+G).(tau_a - tau_b)),
    # against sum_R V(R + tau_b - tau_a) exp(i q.R) for the same Gaussian.
    # Truncation: Vt(15) / Vt(0) = exp(-40.5) ~ 2.6e-18 beyond the cutoff, and
    # V(r) < exp(-60) beyond |R_i| = 8 cells; both far below SUM_ATOL.
    real = lat.kernel_from_real_space(sublattice_interaction(reach=8), nk1, nk2, 3)
    iso = lat.kernel_from_continuum(gaussian_transform, nk1, nk2, OBLIQUE, TAU3, g_cutoff=15.0)
    np.testing.assert_allclose(iso, real, atol=SUM_ATOL, rtol=0)
    assert np.abs(real).max() > 1.0
    # the same through a transform of (qx, qy)
    aniso = lat.kernel_from_continuum(lambda qx, qy: gaussian_transform(np.hypot(qx, qy)), nk1, nk2,
                                      OBLIQUE, TAU3, g_cutoff=15.0, isotropic=False)
    np.testing.assert_allclose(aniso, real, atol=SUM_ATOL, rtol=0)


def test_continuum_kernel_of_an_anisotropic_interaction():
    # V(r) = exp(-(x^2/sx^2 + y^2/sy^2)/2): Vt = 2 pi sx sy exp(-(sx^2 qx^2 + sy^2 qy^2)/2)
    sx, sy = 0.5, 0.8
    lattice = np.array([[1.0, 0.0], [0.5, math.sqrt(3) / 2]])
    tau = np.array([[0.0, 0.0], [0.5, math.sqrt(3) / 6]])
    table = {}
    for r1 in range(-9, 10):
        for r2 in range(-9, 10):
            R = np.array([r1, r2]) @ lattice
            table[(r1, r2)] = np.array([[math.exp(-((x / sx) ** 2 + (y / sy) ** 2) / 2)
                                         for x, y in (R + tau[b] - tau[a] for b in range(2))]
                                        for a in range(2)])
    got = lat.kernel_from_continuum(
        lambda qx, qy: 2 * np.pi * sx * sy * np.exp(-((sx * qx) ** 2 + (sy * qy) ** 2) / 2),
        3, 5, lattice, tau, g_cutoff=20.0, isotropic=False)
    np.testing.assert_allclose(got, kernel_loop(table, 3, 5), atol=SUM_ATOL, rtol=0)


def test_continuum_q0_treatment():
    nk = 4
    area = abs(np.linalg.det(OBLIQUE))
    full = lat.kernel_from_continuum(gaussian_transform, nk, nk, OBLIQUE, TAU3, g_cutoff=15.0)
    dropped = lat.kernel_from_continuum(gaussian_transform, nk, nk, OBLIQUE, TAU3, g_cutoff=15.0,
                                        q0="drop")
    fixed = lat.kernel_from_continuum(gaussian_transform, nk, nk, OBLIQUE, TAU3, g_cutoff=15.0, q0=1.5)
    diff = full - dropped
    # only q = 0 (index (2, 2)) changes, by Vt(0)/A in every entry (the phase is 1)
    np.testing.assert_allclose(diff[2, 2], np.full((3, 3), gaussian_transform(0.0) / area), atol=SUM_ATOL)
    diff[2, 2] = 0
    assert np.abs(diff).max() <= SUM_ATOL
    want = np.zeros_like(fixed)
    want[2, 2] = 1.5 / area
    np.testing.assert_allclose(fixed - dropped, want, atol=SUM_ATOL)
    # a kernel singular at q = 0 must be told what to do there
    with np.errstate(divide="ignore"):
        with pytest.raises(ValueError, match="give its value at q = 0 as q0="):
            lat.kernel_from_continuum(lambda q: 2 * np.pi / q, nk, nk, OBLIQUE, TAU3, g_cutoff=10.0)
    coulomb = lat.kernel_from_continuum(lambda q: 2 * np.pi / q, nk, nk, OBLIQUE, TAU3, g_cutoff=10.0,
                                        q0="drop")
    assert np.all(np.isfinite(coulomb))


@pytest.mark.parametrize("v_of_q,isotropic,message", [
    (lambda q: (1 + 0.5j) * np.exp(-q**2), True, "continuum kernel is not Hermitian"),
    (lambda qx, qy: np.exp(-qx**2 - qy**2) * (1 + 0.3 * qx), False, r"v_of_q is not even"),
])
def test_continuum_kernel_refusals(v_of_q, isotropic, message):
    with pytest.raises(ValueError, match=message):
        lat.kernel_from_continuum(v_of_q, 3, 3, OBLIQUE, TAU3, g_cutoff=8.0, isotropic=isotropic)


def test_hubbard_kernel_couples_every_pair_on_a_site():
    V = lat.hubbard_kernel(3, 2, ["A", "B", "A", "B"], 2.5)   # spin-major: (A up, B up, A dn, B dn)
    assert V.shape == (3, 2, 4, 4)
    pattern = np.array([[1, 0, 1, 0], [0, 1, 0, 1], [1, 0, 1, 0], [0, 1, 0, 1]])
    assert np.all(V == 2.5 * pattern)


def test_hubbard_mean_field_end_to_end(vm):
    # Spinful square lattice (orbital index = spin), U on both spin pairs of
    # the site, direct term on: F_ss = eps + U n_{-s}, the Hubbard mean field.
    nk, t, U, n, T = 12, 1.0, 6.0, 0.9, 0.05
    hop = {(0, 0): np.zeros((2, 2))}
    for R in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        hop[R] = -t * np.eye(2)
    H = lat.hamiltonian_from_hoppings(hop, nk, nk)
    k = lat.k_grid(nk, nk)
    eps = -2 * t * (np.cos(2 * np.pi * k[..., 0]) + np.cos(2 * np.pi * k[..., 1]))
    np.testing.assert_allclose(H, eps[..., None, None] * np.eye(2), atol=SUM_ATOL)
    p0 = np.zeros_like(H)
    p0[..., 0, 0], p0[..., 1, 1] = n / 2 + 0.2, n / 2 - 0.2
    r = vm.solve(lat.uniform_weights(nk, nk), H, lat.hubbard_kernel(nk, nk, ["site", "site"], U),
                 p0, n, T, tol=1e-11, hartree=True)
    assert r.converged
    n_up, n_dn = np.mean(r.density[..., 0, 0].real), np.mean(r.density[..., 1, 1].real)
    assert n_up - n_dn > 0.1          # magnetic, so the two spins' fields differ
    np.testing.assert_allclose(r.fock[..., 0, 0], eps + U * n_dn, atol=SCF_ATOL, rtol=0)
    np.testing.assert_allclose(r.fock[..., 1, 1], eps + U * n_up, atol=SCF_ATOL, rtol=0)
    np.testing.assert_allclose(r.fock[..., 0, 1], 0, atol=SCF_ATOL)

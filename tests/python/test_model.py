"""velmora.Model: hoppings, spin, supercells, kernels, starts and site densities.

The key property is exactness of the supercell: a model folded onto a larger
cell is the same system, so its Bloch spectrum at K is the primitive spectrum
at the k that fold onto K, and a self-consistent run on it gives the same
free energy per primitive cell. The rest is checked against closed forms or
direct NumPy sums, and the spin read-out against states built from spinors
and against the solver's own density in a Zeeman field.
"""

import contextlib
import math
import signal

import numpy as np
import pytest

import velmora

# Eigenvalues of matrices of O(1) entries with a few dozen terms summed:
# rounding near 1e-15; 1e-12 leaves margin and is far below any folding
# error (a hopping in the wrong cell or orbital moves levels by O(0.1)).
SPECTRUM_ATOL = 1e-12
# Closed forms and direct sums of O(1) terms: rounding only.
SUM_ATOL = 1e-12
# Two converged runs (tol 1e-12 in the density) of the same system: the free
# energy is stationary, so it agrees to rounding of the grid sums.
FREE_ENERGY_ATOL = 1e-10
# Densities of runs converged to 1e-12: observables agree to ~1e-11.
SCF_ATOL = 1e-9

SQRT3 = math.sqrt(3.0)
TRIANGULAR = np.array([[1.0, 0.0], [0.5, SQRT3 / 2]])
SIGMA = np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]])


def square(spinful=False, t=-1.0):
    return velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                         [(t, 0, 0, (1, 0)), (t, 0, 0, (0, 1))], spinful=spinful)


def triangular():
    return velmora.Model(TRIANGULAR, [("A", (0.0, 0.0))],
                         [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1)), (-1.0, 0, 0, (1, -1))])


def oblique_spinful():
    """Two orbitals at generic positions, complex bonds, spin-orbit and a
    field in a generic direction: nothing symmetric to hide an error."""
    lattice = np.array([[1.0, 0.0], [0.3, 1.1]])
    bonds = [(0.3, "A", "A", (0, 0)), (-0.2, "B", "B", (0, 0)), (0.7 + 0.2j, "A", "B", (0, 0)),
             (-0.5, "A", "A", (1, 0)), (0.4 - 0.3j, "B", "A", (0, 1)), (0.25j, "A", "B", (1, 1))]
    model = velmora.Model(lattice, [("A", (0.1, 0.2)), ("B", (0.6, 0.75))], bonds, spinful=True)
    soc = np.zeros((2, 2, 2, 2), dtype=complex)
    soc[0, 1] = 0.15j * SIGMA[0] + 0.1 * SIGMA[2]
    soc_minus = soc.transpose(1, 0, 3, 2).conj()
    return model.with_spin_hoppings({(1, 0): soc, (-1, 0): soc_minus}).with_zeeman((0.1, -0.2, 0.05))


def folded_points(kappa_s, M):
    """The |det M| reduced primitive k that fold onto supercell K = kappa_s:
    k = (kappa_s + g) M^-T for integer g, distinct modulo the primitive lattice."""
    inv_t = np.linalg.inv(np.asarray(M, dtype=float)).T
    reach = int(np.abs(M).sum()) + 1
    found = {}
    for g1 in range(-reach, reach + 1):
        for g2 in range(-reach, reach + 1):
            k = (kappa_s + np.array([g1, g2])) @ inv_t
            found.setdefault(tuple(np.round(k % 1.0, 9) % 1.0), k)
    assert len(found) == abs(round(np.linalg.det(M)))
    return np.array(list(found.values()))


def unshift(v):
    return np.fft.fftshift(v, axes=(0, 1))  # back to FFT order: q = 0 at index 0


# ---------------------------------------------------------------------------
# Hoppings and spin
# ---------------------------------------------------------------------------

def test_bonds_and_lattice_gauge_matrices_give_the_closed_form():
    t1, t2, e_a = 1.0, 0.4 + 0.3j, 0.25
    orbitals = [("A", (0.0, 0.0)), ("B", (0.5, 0.0))]
    matrices = {(0, 0): [[e_a, t1], [t1, 0]], (1, 0): [[0, 0], [t2, 0]],
                (-1, 0): [[0, np.conj(t2)], [0, 0]]}
    bonds = [(e_a, "A", "A", (0, 0)), (t1, 0, 1, (0, 0)), (t2, "B", "A", (1, 0))]
    h_dict = velmora.Model(np.eye(2), orbitals, matrices).hamiltonian(6, 3)
    h_bond = velmora.Model(np.eye(2), orbitals, bonds).hamiltonian(6, 3)
    kappa1 = velmora.k_grid(6, 3)[..., 0]
    expected = np.zeros((6, 3, 2, 2), dtype=complex)
    expected[..., 0, 0] = e_a
    expected[..., 1, 0] = t1 + t2 * np.exp(2j * np.pi * kappa1)
    expected[..., 0, 1] = np.conj(expected[..., 1, 0])
    np.testing.assert_allclose(h_dict, expected, atol=SUM_ATOL, rtol=0)
    np.testing.assert_allclose(h_bond, expected, atol=SUM_ATOL, rtol=0)


def test_spinful_model_doubles_every_orbital_in_orbital_major_order():
    lattice, orbitals = np.array([[1.0, 0.0], [0.3, 1.1]]), [("A", (0.1, 0.2)), ("B", (0.6, 0.75))]
    bonds = [(0.3, 0, 0, (0, 0)), (0.7 + 0.2j, 0, 1, (0, 0)), (-0.5, 0, 0, (1, 0)), (0.4j, 1, 0, (1, 1))]
    h = velmora.Model(lattice, orbitals, bonds).hamiltonian(5, 4)
    expected = np.einsum("ijab,st->ijasbt", h, np.eye(2)).reshape(5, 4, 4, 4)  # kron(h, I2): index 2a + s
    h_spin = velmora.Model(lattice, orbitals, bonds, spinful=True).hamiltonian(5, 4)
    np.testing.assert_allclose(h_spin, expected, atol=SUM_ATOL, rtol=0)


def test_spin_orbit_and_zeeman_terms_match_the_closed_form():
    lam, b = 0.3, np.array([0.1, -0.25, 0.2])
    sz = SIGMA[2].reshape(1, 1, 2, 2)
    model = square(spinful=True).with_spin_hoppings({(1, 0): 1j * lam * sz, (-1, 0): -1j * lam * sz})
    h = model.with_zeeman(b).hamiltonian(7, 5)
    k = 2 * np.pi * velmora.k_grid(7, 5)
    eps = -2 * (np.cos(k[..., 0]) + np.cos(k[..., 1]))
    expected = (eps[..., None, None] * np.eye(2) - 2 * lam * np.sin(k[..., 0])[..., None, None] * SIGMA[2]
                - np.einsum("i,ist->st", b, SIGMA))
    np.testing.assert_allclose(h, expected, atol=SUM_ATOL, rtol=0)


def test_zeeman_field_polarises_the_solved_density_along_b():
    # One spinful level per cell, no hopping: levels -|b| (moment along b) and
    # +|b|, mu = 0 at half filling, so m = f(-|b|) - f(|b|) = tanh(|b| / 2T) along b.
    b, T = np.array([0.03, 0.08, -0.05]), 0.1
    model = velmora.Model(np.eye(2), [("A", (0.0, 0.0))], {}, spinful=True).with_zeeman(b)
    r = velmora.solve(velmora.uniform_weights(2, 2), model.hamiltonian(2, 2),
                      model.kernel(2, 2, onsite=0.0), model.start(2, 2, 1.0), model.count(1.0), T,
                      tol=1e-12, threads=1)
    size = np.linalg.norm(b)
    charges, moments = model.site_densities(r)
    np.testing.assert_allclose(charges, [1.0], atol=SCF_ATOL)
    np.testing.assert_allclose(moments[0], math.tanh(size / (2 * T)) * b / size, atol=SCF_ATOL)


# ---------------------------------------------------------------------------
# Supercells
# ---------------------------------------------------------------------------

SUPERCELLS = [
    pytest.param(lambda: square(spinful=True), [[1, 1], [-1, 1]], id="square-rotated"),
    pytest.param(triangular, [[1, 1], [-1, 2]], id="triangular-sqrt3"),
    pytest.param(triangular, [[2, 0], [0, 3]], id="triangular-2x3"),
    pytest.param(oblique_spinful, [[2, 1], [0, -1]], id="oblique-negative-det"),
    pytest.param(oblique_spinful, [[1, 2], [2, 1]], id="oblique-3-cells"),
]


@pytest.mark.parametrize("make, M", SUPERCELLS)
def test_supercell_spectrum_is_the_folded_primitive_spectrum(make, M):
    model = make()
    big = model.supercell(M)
    n = abs(round(np.linalg.det(M)))
    assert big.cells == n and big.dim == n * model.dim
    kappa = np.random.default_rng(7).random((4, 2))
    for k in kappa:
        folded = np.sort(np.linalg.eigvalsh(model.hamiltonian(at=folded_points(k, M))).ravel())
        np.testing.assert_allclose(np.linalg.eigvalsh(big.hamiltonian(at=k)), folded,
                                   atol=SPECTRUM_ATOL, rtol=0)
    # every copy sits inside the new cell, at its orbital's position plus a lattice vector
    reduced = big.positions @ np.linalg.inv(big.lattice)
    assert np.all(reduced > -1e-9) and np.all(reduced < 1 - 1e-9)
    for label, position in zip(big.labels, big.positions):
        a = model.labels.index(label[:1])
        cell = (position - model.positions[a]) @ np.linalg.inv(model.lattice)
        np.testing.assert_allclose(cell, np.round(cell), atol=1e-12)
    assert sorted(big.labels) == sorted(f"{x}{j}" for x in model.labels for j in range(n))


def test_sqrt3_cell_of_the_triangular_lattice():
    big = triangular().supercell([[1, 1], [-1, 2]])
    assert big.labels == ("A0", "A1", "A2") and len(big.sites) == 3
    np.testing.assert_allclose(abs(np.linalg.det(big.lattice)), 3 * SQRT3 / 2, atol=1e-12)
    # K of the triangular lattice folds onto Gamma: the bands there are 2 cos sums at Gamma, K, K'
    levels = np.linalg.eigvalsh(big.hamiltonian(at=[0.0, 0.0]))
    np.testing.assert_allclose(levels, [-6.0, 3.0, 3.0], atol=SPECTRUM_ATOL)


@contextlib.contextmanager
def time_limit(seconds):
    """Fail, rather than hang, a call that runs past the limit."""
    def expire(signum, frame):
        raise TimeoutError(f"still running after {seconds} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


# k = (K + g) M^-T with M^-T entries near 1e5: the primitive k carry
# rounding near 1e-11, and so do the levels there.
LONG_CELL_ATOL = 1e-9


@pytest.mark.parametrize("M", [[[100001, 100000], [100000, 99999]],             # det -1
                               [[10**9 + 1, 10**9], [10**9, 10**9 - 1]],        # det -1
                               [[200002, 200000], [100000, 99999]]],            # det -2
                         ids=["unimodular-1e5", "unimodular-1e9", "det-2"])
def test_a_cell_of_long_vectors_folds_in_time_of_its_size(M):
    # Enumerating the bounding box of such a cell takes some 1e10 steps or
    # more; the classes of Z^2 modulo the rows of M are only |det M|.
    model = oblique_spinful()
    with time_limit(20):
        big = model.supercell(M)
    det = M[0][0] * M[1][1] - M[0][1] * M[1][0]
    assert big.cells == abs(det) and big.dim == abs(det) * model.dim
    if abs(det) == 1:
        # the primitive lattice in another basis: K -> K M^-T maps the n x n
        # grid onto itself, so the bands on the grid are the same, exactly
        grid = np.sort(np.linalg.eigvalsh(model.hamiltonian(5, 5)).ravel())
        np.testing.assert_allclose(np.sort(np.linalg.eigvalsh(big.hamiltonian(5, 5)).ravel()), grid,
                                   atol=SPECTRUM_ATOL, rtol=0)
        return
    # the |det| primitive k = (K + g) M^-T on K: g = (i, j), i < h, j < |det|/h,
    # h = gcd(M00, M01), one per class of Z^2 modulo the rows of M^T
    h = math.gcd(M[0][0], M[0][1])
    shifts = np.array([(i, j) for i in range(h) for j in range(abs(det) // h)], dtype=float)
    inv_t = np.array([[M[1][1], -M[1][0]], [-M[0][1], M[0][0]]], dtype=float) / det
    for K in np.random.default_rng(3).random((3, 2)):
        folded = np.sort(np.linalg.eigvalsh(model.hamiltonian(at=(K + shifts) @ inv_t)).ravel())
        np.testing.assert_allclose(np.linalg.eigvalsh(big.hamiltonian(at=K)), folded,
                                   atol=LONG_CELL_ATOL, rtol=0)


def test_diagonal_supercell_on_a_grid_matches_the_fine_primitive_grid():
    model, (m1, m2), (nk1, nk2) = oblique_spinful(), (2, 3), (3, 2)
    big = model.supercell([[m1, 0], [0, m2]])
    fine = np.sort(np.linalg.eigvalsh(model.hamiltonian(m1 * nk1, m2 * nk2)).ravel())
    coarse = np.sort(np.linalg.eigvalsh(big.hamiltonian(nk1, nk2)).ravel())
    np.testing.assert_allclose(coarse, fine, atol=SPECTRUM_ATOL, rtol=0)
    # the interaction is the same operator on the same torus: the kernel's
    # spectrum folds the same way, which needs the copies at the right positions
    kw = dict(onsite=1.5, v=lambda r: np.exp(-r), cutoff=2.3)
    fine_v = np.linalg.eigvalsh(unshift(model.kernel(m1 * nk1, m2 * nk2, **kw)))
    coarse_v = np.linalg.eigvalsh(unshift(big.kernel(nk1, nk2, **kw)))
    np.testing.assert_allclose(np.sort(coarse_v.ravel()), np.sort(fine_v.ravel()),
                               atol=SPECTRUM_ATOL, rtol=0)


@pytest.mark.parametrize("kernel", [dict(onsite=2.0),
                                    dict(onsite=2.0, v=lambda r: 0.5 * np.exp(-r), cutoff=1.5)],
                         ids=["onsite", "onsite+v"])
def test_supercell_solve_gives_the_primitive_free_energy_per_cell(kernel):
    # Spinful square lattice, U = 2t, T = 0.1, 0.8 electrons per site in a
    # field along a generic direction (a magnetised state that keeps the
    # translations of the primitive cell). With weights 1/N each run's free
    # energy is per cell of its model: the supercell's holds m1 m2 primitive cells.
    model = square(spinful=True).with_zeeman((0.2, 0.1, 0.3))
    (m1, m2), (nk1, nk2), filling, T = (2, 3), (4, 2), 0.8, 0.1

    def run(m, n1, n2):
        p0 = m.start(n1, n2, filling, moments=[[0.0, 0.0, 0.3]] * len(m.sites))
        return velmora.solve(velmora.uniform_weights(n1, n2), m.hamiltonian(n1, n2),
                             m.kernel(n1, n2, **kernel), p0, m.count(filling), T,
                             hartree=True, tol=1e-12, threads=1)

    small = run(model, m1 * nk1, m2 * nk2)
    big_model = model.supercell([[m1, 0], [0, m2]])
    big = run(big_model, nk1, nk2)
    assert small.converged and big.converged
    assert abs(big.free_energy / (m1 * m2) - small.free_energy) < FREE_ENERGY_ATOL
    q, m = model.site_densities(small)
    big_q, big_m = big_model.site_densities(big)
    np.testing.assert_allclose(big_q, np.full(m1 * m2, q[0]), atol=SCF_ATOL)
    np.testing.assert_allclose(big_m, np.tile(m, (m1 * m2, 1)), atol=SCF_ATOL)
    assert np.linalg.norm(m) > 0.1  # the field does polarise it


# ---------------------------------------------------------------------------
# Kernel
# ---------------------------------------------------------------------------

def test_kernel_is_the_lattice_sum_over_images_within_the_cutoff():
    lattice = np.array([[1.0, 0.0], [0.3, 1.1]])
    # two orbitals on one site and one elsewhere: onsite U joins the first two only
    orbitals = [("s", (0.2, 0.1)), ("p", (0.2, 0.1)), ("B", (0.7, 0.6))]
    model = velmora.Model(lattice, orbitals, {}, spinful=True)
    u, cutoff, nk1, nk2 = 3.0, 2.1, 5, 4

    def v(r):
        return np.exp(-r) / r

    got = unshift(model.kernel(nk1, nk2, onsite=u, v=v, cutoff=cutoff))
    tau = np.array([p for _, p in orbitals])
    expected = np.zeros((nk1, nk2, 3, 3), dtype=complex)
    kappa = velmora.k_grid(nk1, nk2)
    for r1 in range(-6, 7):
        for r2 in range(-6, 7):
            phase = np.exp(2j * np.pi * (kappa[..., 0] * r1 + kappa[..., 1] * r2))
            for a in range(3):
                for b in range(3):
                    r = np.linalg.norm(r1 * lattice[0] + r2 * lattice[1] + tau[b] - tau[a])
                    if r < 1e-12:
                        expected[..., a, b] += u
                    elif r <= cutoff:
                        expected[..., a, b] += v(r) * phase
    # every spin pair of two orbitals carries their interaction
    np.testing.assert_allclose(got, np.repeat(np.repeat(expected, 2, axis=2), 2, axis=3),
                               atol=SUM_ATOL, rtol=0)


# ---------------------------------------------------------------------------
# Starting densities and site densities
# ---------------------------------------------------------------------------

def spinor(theta, phi):
    return np.array([math.cos(theta / 2), math.sin(theta / 2) * np.exp(1j * phi)])


@pytest.mark.parametrize("theta, phi, m", [
    (math.pi / 2, 0.0, (1, 0, 0)),
    (math.pi / 2, math.pi / 2, (0, 1, 0)),
    (math.pi / 2, -math.pi / 2, (0, -1, 0)),
    (0.0, 0.0, (0, 0, 1)),
    (math.pi, 0.0, (0, 0, -1)),
])
def test_site_densities_of_a_ferromagnet_built_from_spinors(theta, phi, m):
    # P(k) = |chi><chi| on every site (P_ab = <c+_b c_a> of the state with
    # every electron in the spinor chi), weights of any normalisation
    big = square(spinful=True).supercell([[2, 0], [0, 1]])
    chi = spinor(theta, phi)
    cell = np.kron(np.eye(2), np.outer(chi, chi.conj()))
    p = np.broadcast_to(cell, (3, 2, 4, 4))
    charges, moments = big.site_densities(p, np.full((3, 2), 7.0))
    np.testing.assert_allclose(charges, [1.0, 1.0], atol=SUM_ATOL)
    np.testing.assert_allclose(moments, [m, m], atol=SUM_ATOL)


def test_site_densities_of_the_120_degree_state_on_the_sqrt3_cell():
    base = velmora.Model(TRIANGULAR, [("A", (0.0, 0.0))], [(-1.0, 0, 0, (1, 0))], spinful=True)
    big = base.supercell([[1, 1], [-1, 2]])
    angles = [0.0, 2 * math.pi / 3, 4 * math.pi / 3]
    chis = [spinor(math.pi / 2, a) for a in angles]
    cell = np.zeros((6, 6), dtype=complex)
    for s, chi in enumerate(chis):
        cell[2 * s:2 * s + 2, 2 * s:2 * s + 2] = np.outer(chi, chi.conj())
    # a k-dependent part that averages to zero must not show
    wobble = np.cos(2 * np.pi * velmora.k_grid(3, 3)[..., 0])[..., None, None] * 0.1 * np.eye(6)
    charges, moments = big.site_densities(cell + wobble, velmora.uniform_weights(3, 3))
    np.testing.assert_allclose(charges, [1, 1, 1], atol=SUM_ATOL)
    np.testing.assert_allclose(moments, [[math.cos(a), math.sin(a), 0] for a in angles], atol=SUM_ATOL)
    np.testing.assert_allclose(moments.sum(axis=0), 0, atol=SUM_ATOL)


def site_model():
    """A two-orbital site and a one-orbital site, spinful: capacities 4 and 2."""
    return velmora.Model(np.eye(2), [("d1", (0.0, 0.0)), ("d2", (0.0, 0.0)), ("p", (0.5, 0.5))],
                         [(-1.0, 0, 2, (0, 0)), (-0.5, 1, 2, (1, 0))], spinful=True)


@pytest.mark.parametrize("filling, charges, moments", [
    (2.0, None, None),                                   # even spread: 4/3 and 2/3
    (2.5, [2.0, 0.5], [[0.0, 1.5, 0.0], [0.3, 0.0, -0.2]]),
    (3.0, [3.0, 0.0], [[0.6, -0.4, 0.5], [0.0, 0.0, 0.0]]),
    (1.0, [1.0, 0.0], [[0.0, 0.0, 1.0], [0.0, 0.0, 0.0]]),  # at the limit |m| = q
    (5.0, [3.0, 2.0], [[0.0, -1.0, 0.0], [0.0, 0.0, 0.0]]),  # at the limit |m| = 2k - q
])
def test_start_round_trips_through_site_densities(filling, charges, moments):
    model = site_model()
    p0 = model.start(3, 2, filling, charges=charges, moments=moments)
    w = velmora.uniform_weights(3, 2)
    got_q, got_m = model.site_densities(p0, w)
    want_q = [4 * filling / 6, 2 * filling / 6] if charges is None else charges
    np.testing.assert_allclose(got_q, want_q, atol=SUM_ATOL)
    np.testing.assert_allclose(got_m, np.zeros((2, 3)) if moments is None else moments, atol=SUM_ATOL)
    assert abs(np.einsum("ij,ijaa->", w, p0).real - model.count(filling)) < SUM_ATOL
    levels = np.linalg.eigvalsh(p0)
    assert levels.min() > -SUM_ATOL and levels.max() < 1 + SUM_ATOL  # a physical density


def test_seeded_start_is_a_reproducible_physical_density_with_moments():
    model = site_model()
    a, b = model.start(4, 3, 2.0, seed=3), model.start(4, 3, 2.0, seed=3)
    np.testing.assert_array_equal(a, b)
    assert not np.allclose(a, model.start(4, 3, 2.0, seed=4))
    np.testing.assert_allclose(a, np.conj(np.swapaxes(a, -1, -2)), atol=SUM_ATOL)
    levels = np.linalg.eigvalsh(a)
    assert levels.min() > -SUM_ATOL and levels.max() < 1 + SUM_ATOL
    assert np.ptp(a, axis=(0, 1)).max() > 0.01          # varies with k
    _, moments = model.site_densities(a)
    assert np.all(np.linalg.norm(moments, axis=1) > 0.05)  # a magnetic start, not the paramagnet


def test_count_is_per_primitive_cell():
    model = square(spinful=True)
    assert model.count(0.8) == pytest.approx(0.8)
    big = model.supercell([[1, 1], [-1, 2]])
    assert big.count(0.8) == pytest.approx(2.4)
    assert big.supercell([[2, 0], [0, 1]]).count(0.8) == pytest.approx(4.8)


# ---------------------------------------------------------------------------
# Refusals
# ---------------------------------------------------------------------------

ORB1 = [("A", (0.0, 0.0))]
ORB2 = [("A", (0.0, 0.0)), ("B", (0.5, 0.5))]


@pytest.mark.parametrize("build, message", [
    (lambda: velmora.Model(np.eye(2), ORB1, {(1, 0): [[1.0]], (-1, 0): [[0.5]]}),
     r"not Hermitian at R = \(.?1, 0\): max \|t\(-R\) - t\(R\)\^H\| = 5\.000e-01"),
    (lambda: velmora.Model(np.eye(2), ORB1, {(1, 0): [[1.0]]}), r"R = \(1, 0\) has no partner at -R"),
    (lambda: velmora.Model(np.eye(2), ORB1, {(0, 0): [[1.0j]]}), r"not Hermitian at R = \(0, 0\)"),
    (lambda: velmora.Model(np.eye(2), ORB2, {(0, 0): [[1.0]]}), r"R = \(0, 0\) must be a 2x2 matrix"),
    (lambda: velmora.Model(np.eye(2), [("A", (0, 0)), ("A", (0, 0))], {}),
     r"orbitals 0 and 1 have the same label 'A' and the same position"),
    (lambda: velmora.Model(np.eye(3), ORB1, {}), r"lattice must be 2x2"),
    (lambda: velmora.Model([[1, 0], [2, 0]], ORB1, {}), r"not independent"),
    (lambda: velmora.Model(np.eye(2), [("A", (0, 0, 0))], {}), r"orbital 0 \('A'\) needs a finite"),
    (lambda: velmora.Model(np.eye(2), ORB1, [(1j, 0, 0, (0, 0))]),
     r"on-site energy of orbital 0 and must be real, not 1j"),
    (lambda: velmora.Model(np.eye(2), ORB2, [(1.0, "A", "C", (1, 0))]), r"hopping 0 names orbital 'C'"),
    (lambda: velmora.Model(np.eye(2), ORB2, [(1.0, 0, 2, (1, 0))]), r"hopping 0 names orbital 2"),
    (lambda: square().supercell([[1, 2], [2, 4]]), r"determinant 0"),
    (lambda: square().supercell([[1, 0.5], [0, 1]]), r"M\[0, 1\] = 0\.5 is not an integer"),
    (lambda: square().supercell([[1, 0, 0], [0, 1, 0]]), r"2x2 integer matrix"),
    (lambda: square().with_zeeman((0, 0, 1)), r"needs a spinful model"),
    (lambda: square(spinful=True).with_zeeman((0, 1)), r"b must be a finite 3-vector"),
    (lambda: square(spinful=True).with_spin_hoppings({(1, 0): np.ones((1, 1, 2, 2))}),
     r"spin hoppings: .*no partner"),
    (lambda: square(spinful=True).with_spin_hoppings({(0, 0): np.ones((2, 2, 2, 2))}),
     r"must be a finite \(1, 1, 2, 2\) array"),
    (lambda: square().kernel(2, 2), r"onsite=, v= or both"),
    (lambda: square().kernel(2, 2, v=lambda r: r), r"go together"),
    (lambda: square().count(1.5), r"it must be in \[0, 1\]"),
    (lambda: site_model().start(2, 2, 2.0, moments=[[0, 0, 1]]), r"moments must be 2 finite 3-vectors"),
    (lambda: site_model().start(2, 2, 2.0, charges=[2.0]), r"charges must be 2 finite numbers"),
    (lambda: site_model().start(2, 2, 2.0, charges=[1.5, 1.0]), r"charges sum to 2\.5, not the count 2"),
    (lambda: site_model().start(2, 2, 2.0, charges=[-0.5, 2.5]), r"charge -0\.5 on site 0"),
    (lambda: site_model().start(2, 2, 2.0, charges=[1.0, 1.0], moments=[[0, 0, 0], [0, 1.2, 0]]),
     r"\|m\| = 1\.2 on site 1 does not fit: .* at most 1"),
    (lambda: site_model().start(2, 2, 4.0, charges=[3.5, 0.5], moments=[[0.6, 0, 0], [0, 0, 0]]),
     r"\|m\| = 0\.6 on site 0 does not fit: with charge 3\.5 on 4 levels it holds at most 0\.5"),
    (lambda: square().start(2, 2, 0.5, moments=[[0, 0, 0.1]]), r"moments need a spinful model"),
    (lambda: square(spinful=True).site_densities(np.zeros((2, 2, 3, 3))), r"P must be \(nk1, nk2, 2, 2\)"),
    # numbers beyond 64 bits and sums beyond the doubles
    (lambda: velmora.Model(np.eye(2), ORB1, [(1.0, 0, 0, (2**70, 0))]),
     r"hopping 0: R1 must be in \[-9223372036854775807, 9223372036854775807\], not 1180591620717411303424"),
    (lambda: velmora.Model(np.eye(2), ORB1, {(0, 2**63): [[1.0]], (0, -2**63): [[1.0]]}),
     r"hopping R2 must be in \[-9223372036854775807, 9223372036854775807\], not 9223372036854775808"),
    (lambda: square().supercell([[2**63, 0], [0, 1]]), r"M\[0, 0\] = 9223372036854775808 does not fit in 64 bits"),
    (lambda: square().supercell([[1, 0], [0, -2**70]]), r"M\[1, 1\] = -1180591620717411303424 does not fit in 64 bits"),
    (lambda: velmora.Model(np.eye(2), ORB1, [(1.0, 0, 0, (2**62, 0))]).supercell([[1, 3], [0, 1]]),
     r"takes the hopping at R = \(4611686018427387904, 0\) to the supercell vector "
     r"\(4611686018427387904, -13835058055282163712\), which does not fit in 64 bits"),
    (lambda: velmora.Model(np.eye(2), ORB1, [(1e308, 0, 0, (1, 0)), (1e308, 0, 0, (1, 0))]),
     r"hopping 1: the amplitudes given for a = 0, b = 0, R = \(1, 0\) sum beyond the largest double"),
    (lambda: velmora.Model(np.eye(2), ORB1, [(1.5e308, 0, 0, (0, 0))], spinful=True).with_zeeman((0, 0, -1.5e308)),
     r"the Zeeman terms of b overflow the hoppings at R = \(0, 0\)"),
    (lambda: velmora.Model(np.eye(2), ORB1, [(-1e308, 0, 0, (0, 0)), (1e308, 0, 0, (1, 0))]).hamiltonian(2, 2),
     r"H\(k\) overflows"),
    (lambda: velmora.Model(np.eye(2), ORB2, {}).kernel(3, 3, v=lambda r: np.full(r.shape, 1e308), cutoff=3.0),
     r"V\(q\) overflows"),
])
def test_bad_input_is_refused_with_the_entry_and_amount(build, message):
    with pytest.raises(ValueError, match=message):
        build()


@pytest.mark.parametrize("t", ["1.0", b"1", True, None])
def test_a_bond_amplitude_must_be_a_number(t):
    with pytest.raises(TypeError, match=f"hopping 0: the amplitude t must be a number, not {type(t).__name__}"):
        velmora.Model(np.eye(2), ORB1, [(t, 0, 0, (1, 0))])


def test_a_site_tensor_placed_on_every_site_of_a_supercell_is_the_same_system():
    # Two-orbital spinful site (index 2 orbital + spin), Kanamori on every
    # site: a 2x1 supercell on a 4x6 grid against the primitive cell on 8x6,
    # at a coupling weak enough (U = 1, J = 0.2) that the paramagnet is
    # stable in both cells (at U = 3 the supercell's antiferromagnet wins,
    # which the primitive cell cannot hold). Free energies per primitive cell
    # agree to 1e-10 (both converged to 1e-12; the grids hold the same
    # k-points); a tensor missing from a copy would change them at order U.
    import velmora as vm
    model = vm.Model([[1.0, 0.0], [0.0, 1.0]], [("a", [0.0, 0.0]), ("b", [0.0, 0.0])],
                     {(1, 0): np.diag([-1.0, -0.5]), (-1, 0): np.diag([-1.0, -0.5]),
                      (0, 1): np.diag([-1.0, -0.5]), (0, -1): np.diag([-1.0, -0.5])}, spinful=True)
    U = vm.kanamori(2, 1.0, J=0.2)
    results = []
    for m, (nk1, nk2) in ((model, (8, 6)), (model.supercell([[2, 0], [0, 1]]), (4, 6))):
        tensor = m.local_interaction(U)
        assert tensor.shape == (m.dim,) * 4
        zero = np.zeros((nk1, nk2, 1, 1), complex)
        p0 = m.start(nk1, nk2, 1.0)
        r = vm.solve(vm.uniform_weights(nk1, nk2), m.hamiltonian(nk1, nk2), zero, p0, m.count(1.0), 0.1,
                     local_interaction=tensor, tol=1e-12)
        assert r.converged
        results.append(r.free_energy / m.cells)
    assert abs(results[0] - results[1]) < 1e-10
    # and the interaction is really there: without it the free energy moves
    free = vm.solve(vm.uniform_weights(8, 6), model.hamiltonian(8, 6), np.zeros((8, 6, 1, 1), complex),
                    model.start(8, 6, 1.0), model.count(1.0), 0.1, tol=1e-12)
    assert abs(free.free_energy - results[0]) > 0.05
    with pytest.raises(ValueError, match="levels of a site"):
        model.local_interaction(vm.kanamori(1, 3.0))


# ---------------------------------------------------------------------------
# Wannier Hamiltonian files
# ---------------------------------------------------------------------------

def write_hr(path, table, n, weights=None, r3=None, extra_lines=()):
    """A *_hr.dat file of `table` {(R1, R2): (n, n)}, each H(R) multiplied by
    its degeneracy weight as such files store it; 15 weights a line."""
    rs = sorted(table)
    w = weights or {r: 1 for r in rs}
    lines = ["written by the test", str(n), str(len(rs))]
    ws = [str(w[r]) for r in rs]
    lines += ["  ".join(ws[i:i + 15]) for i in range(0, len(ws), 15)]
    for r in rs:
        for b in range(n):
            for a in range(n):
                v = table[r][a, b] * w[r]
                lines.append(f"{r[0]:5d}{r[1]:5d}{(r3 or {}).get(r, 0):5d}{a + 1:5d}{b + 1:5d}"
                             f"{v.real:12.6f}{v.imag:12.6f}")
    lines += list(extra_lines)
    path.write_text("\n".join(lines) + "\n")


def honeycomb_table():
    """Honeycomb bands with a sublattice potential, in the lattice gauge."""
    table = {(0, 0): np.array([[0.3, -1.0], [-1.0, -0.3]], complex),
             (1, 0): np.array([[0.0, 0.0], [-1.0, 0.0]], complex),
             (0, 1): np.array([[0.0, 0.0], [-1.0, 0.0]], complex)}
    table[(-1, 0)] = table[(1, 0)].conj().T
    table[(0, -1)] = table[(0, 1)].conj().T
    return table


LATTICE = [[1.0, 0.0], [0.5, np.sqrt(3) / 2]]
POSITIONS = [[0.0, 0.0], [0.5, np.sqrt(3) / 6]]


def test_a_wannier_file_gives_the_model_of_its_table(tmp_path):
    import velmora as vm
    table = honeycomb_table()
    # weights 2 on the (+-1, 0) vectors: the file stores 2 H(R), the model must divide
    weights = {r: (2 if r in ((1, 0), (-1, 0)) else 1) for r in table}
    write_hr(tmp_path / "w_hr.dat", table, 2, weights=weights)
    from_file = vm.Model.from_wannier90(tmp_path / "w_hr.dat", LATTICE, POSITIONS)
    direct = vm.Model(LATTICE, [("w0", POSITIONS[0]), ("w1", POSITIONS[1])], table)
    np.testing.assert_allclose(from_file.hamiltonian(5, 4), direct.hamiltonian(5, 4), atol=1e-12)


def test_wannier_r3_is_refused_unless_summed(tmp_path):
    import velmora as vm
    table = honeycomb_table()
    half = {r: 0.5 * t for r, t in table.items()}
    # the same table split over two R3 layers: R3 = 0 and R3 = 1 each hold half
    rs = sorted(half)
    lines = ["layers", "2", str(2 * len(rs)), " ".join(["1"] * (2 * len(rs)))]
    for r3 in (0, 1):
        for r in rs:
            for b in range(2):
                for a in range(2):
                    v = half[r][a, b]
                    lines.append(f"{r[0]} {r[1]} {r3} {a + 1} {b + 1} {v.real:.6f} {v.imag:.6f}")
    (tmp_path / "l_hr.dat").write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError, match=r"line \d+: R3 = 1 is not 0"):
        vm.Model.from_wannier90(tmp_path / "l_hr.dat", LATTICE, POSITIONS)
    summed = vm.Model.from_wannier90(tmp_path / "l_hr.dat", LATTICE, POSITIONS, sum_r3=True)
    direct = vm.Model(LATTICE, [("w0", POSITIONS[0]), ("w1", POSITIONS[1])], table)
    np.testing.assert_allclose(summed.hamiltonian(4, 4), direct.hamiltonian(4, 4), atol=1e-12)


def blocks(ls, order):
    """The header and the 4-line blocks of R of a honeycomb file (R sorted:
    (-1, 0), (0, -1), (0, 0), (0, 1), (1, 0)) in the given order."""
    return ls[:4] + [x for k in order for x in ls[4 + 4 * k:8 + 4 * k]]


def replaced(ls, k, line):
    return ls[:k] + [line] + ls[k + 1:]


@pytest.mark.parametrize("damage, message", [
    (lambda ls: ls[:-3], "truncated: line"),
    (lambda ls: ls[:5] + [ls[5].replace("1", "x", 1)] + ls[6:], "line 6:"),
    (lambda ls: ls[:6] + [ls[6] + " 9"] + ls[7:], "line 7: 7 fields expected"),
    (lambda ls: ls[:1] + ["two"] + ls[2:], "line 2: the number of orbitals must be an integer"),
    (lambda ls: ls[:4] + [ls[4][:20] + "    3" + ls[4][25:]] + ls[5:], "line 5: orbital indices"),
    # the header announces 3 of the 5 vectors; the first three alone are Hermitian
    (lambda ls: replaced(replaced(blocks(ls, [2, 4, 0, 1, 3]), 2, "3"), 3, "1 1 1"),
     r"line 17: an entry beyond the 3 lattice vectors that line 3 announces"),
    # (a, b) = (1, 2) of R = (1, 0) twice, (2, 2) missing: both are 0, the table unchanged
    (lambda ls: replaced(ls, 23, ls[22]), r"line 24: the entry a = 1, b = 2 of R = \(1, 0, 0\) repeats line 23"),
    (lambda ls: blocks(ls, [0, 0, 2, 3, 4]), r"line 9: R = \(-1, 0, 0\) repeats the block of line 5"),
    (lambda ls: replaced(replaced(ls, 5, ls[9]), 9, ls[5]),
     r"line 6: R = \(0, -1, 0\) inside the block of R = \(-1, 0, 0\) \(line 5\): each R takes 4 lines"),
    (lambda ls: replaced(ls, 12, ls[12][:25] + "nan".rjust(12) + ls[12][37:]),
     r"line 13: Re and Im must be finite, not 'nan' '0.000000'"),
    (lambda ls: replaced(ls, 4, f"{2**70} " + ls[4][5:]),
     r"line 5: R1 must be in \[-9223372036854775807, 9223372036854775807\], not 1180591620717411303424"),
    (lambda ls: replaced(ls, 0, "written by M\udcfcller"), r"is not UTF-8 text: byte 0xfc on line 1"),
])
def test_a_damaged_wannier_file_is_refused_with_its_line(tmp_path, damage, message):
    import velmora as vm
    table = honeycomb_table()
    write_hr(tmp_path / "w_hr.dat", table, 2)
    lines = (tmp_path / "w_hr.dat").read_text().splitlines()
    # surrogate escapes stand for raw bytes: a Latin-1 byte in a UTF-8 file
    (tmp_path / "bad_hr.dat").write_bytes(("\n".join(damage(lines)) + "\n").encode("utf-8", "surrogateescape"))
    with pytest.raises(ValueError, match=message):
        vm.Model.from_wannier90(tmp_path / "bad_hr.dat", LATTICE, POSITIONS)

"""A converged result is the Fermi function of its own Fock matrix at its own mu.

The occupations, the chemical potential and the stop rule are what every run
passes through, so they are checked on a scan of grids and temperatures, on
levels far from the zero of energy, with and without fixed sector counts, and
on seeded random problems against an independent NumPy step.
"""

import numpy as np
import pytest

import velmora
from velmora import reference as ref

GRIDS = range(20, 101, 4)
TEMPERATURES = (0.01, 0.02, 0.05, 0.1, 0.2)

# P = f(F - mu) is rebuilt here from numpy's eigh of the returned F: the two
# decompositions differ by ~d eps |F| (1e-15), which moves an occupation by
# at most that over T (1e-13 at T = 0.01). A wrong rule is off by 1e-3 to 0.5.
FERMI_ATOL = 1e-10


@pytest.fixture(scope="module")
def two_site():
    """The square lattice in a two-site cell (sqrt 2 x sqrt 2), spinful: d = 4."""
    square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                           [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    return square.supercell([[1, 1], [1, -1]])


def fermi_miss(r, T, sectors=None):
    """max |P - f(F - mu)| over the grid, f taken at the result's own mu (each
    sector's own, with sectors; P is then zero between sectors)."""
    labels = np.zeros(r.fock.shape[-1], dtype=int) if sectors is None else np.asarray(sectors)
    mus = [r.mu] if sectors is None else list(r.sector_mu)
    expected = np.zeros_like(r.density)
    for s, mu in enumerate(mus):
        idx = np.flatnonzero(labels == s)
        evals, vecs = np.linalg.eigh(r.fock[..., idx[:, None], idx])
        f = ref.fermi(evals, mu, T)
        expected[..., idx[:, None], idx] = (vecs * f[..., None, :]) @ np.conj(np.swapaxes(vecs, -1, -2))
    return ref.max_abs_diff(expected, r.density)


def count_miss(r):
    return abs(ref.density_count(r.density, r.weights) - r.electron_density0)


def tuple_miss(w, H, V, p0, n0, T):
    """max |P - f(F - mu)| of the tuple function's converged result."""
    P, F, _, mu, _ = velmora.hartreefock_iteration_zentho(w, H, V, p0, n0, T, 300, 1e-11, 0, 0.0)
    evals, vecs = np.linalg.eigh(F)
    f = ref.fermi(evals, mu, T)
    return ref.max_abs_diff((vecs * f[..., None, :]) @ np.conj(np.swapaxes(vecs, -1, -2)), P)


def test_free_electrons_are_the_fermi_function_on_every_grid_and_temperature(two_site):
    # Half filling of a particle-hole symmetric band: the count is flat to
    # rounding over a range of mu about 0, where the old rule took the
    # closing bisection for a degenerate level and filled every level within
    # 40 T of mu by one half.
    wrong = []
    for nk in GRIDS:
        w, H = velmora.uniform_weights(nk, nk), two_site.hamiltonian(nk, nk)
        V = np.zeros((nk, nk, 1, 1), dtype=complex)
        for T in TEMPERATURES:
            p0 = two_site.start(nk, nk, 1.0)
            r = velmora.solve(w, H, V, p0, two_site.count(1.0), T, max_iter=2)
            miss = fermi_miss(r, T)
            if not (r.converged and miss < FERMI_ATOL and count_miss(r) < 1e-12):
                wrong.append((nk, T, r.converged, miss))
            # The tuple function's own rule (mu to a count within 1e-10) has
            # no zero-temperature filling: its P is the Fermi function too.
            if not tuple_miss(w, H, V, p0, two_site.count(1.0), T) < FERMI_ATOL:
                wrong.append(("tuple", nk, T))
    assert not wrong


def test_converged_hubbard_runs_are_the_fermi_function_on_every_grid_and_temperature(two_site):
    # U = 3 at half filling from a Neel start: Neel order at the low
    # temperatures, the paramagnet at the high ones, both self-consistent.
    # tol = 1e-12 puts the converged P within ~1e-12 of f(F[P] - mu): the
    # returned F is built from the returned P.
    wrong = []
    neel = [[0.0, 0.0, 0.3], [0.0, 0.0, -0.3]]
    for nk in GRIDS:
        w, H = velmora.uniform_weights(nk, nk), two_site.hamiltonian(nk, nk)
        V = two_site.kernel(nk, nk, onsite=3.0)
        p0 = two_site.start(nk, nk, 1.0, moments=neel)
        for T in TEMPERATURES:
            r = velmora.solve(w, H, V, p0, two_site.count(1.0), T, hartree=True, tol=1e-12)
            miss = fermi_miss(r, T)
            if not (r.converged and miss < FERMI_ATOL and count_miss(r) < 1e-11):
                wrong.append((nk, T, r.converged, r.iterations, miss))
            if not tuple_miss(w, H, V, p0, two_site.count(1.0), T) < FERMI_ATOL:
                wrong.append(("tuple", nk, T))
    assert not wrong


def test_the_honeycomb_neel_state_is_found_on_every_grid():
    # Extended Hubbard model at half filling, U = 4 t, V1 = 4/3 t, T = 0.02 t,
    # from a Neel start: a gapped Neel state, whose free energy converges
    # exponentially in the grid. The old rule ended on 48^2 and 72^2 in a
    # false paramagnet 1.5 t per cell higher.
    lattice = np.array([[1.0, 0.0], [0.5, np.sqrt(3.0) / 2.0]])
    model = velmora.Model(lattice, [("A", (0.0, 0.0)), ("B", tuple((lattice[0] + lattice[1]) / 3.0))],
                          [(-1.0, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))], spinful=True)
    free_energies = []
    for nk in (36, 48, 72):
        V = model.kernel(nk, nk, onsite=4.0, v=lambda r: np.full_like(r, 4.0 / 3.0), cutoff=0.7)
        p0 = model.start(nk, nk, 2.0, moments=[[0.0, 0.0, 0.5], [0.0, 0.0, -0.5]])
        r = velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk), V, p0, 2.0, 0.02)
        _, moments = model.site_densities(r)
        assert r.converged and moments[0, 2] > 0.4 and fermi_miss(r, 0.02) < FERMI_ATOL
        free_energies.append(r.free_energy)
    np.testing.assert_allclose(free_energies, free_energies[-1], atol=1e-9)


@pytest.mark.parametrize("offset", [20.0, 150.0, 1000.0])
@pytest.mark.parametrize("T", [0.01, 0.05])
def test_a_constant_offset_of_h_moves_mu_and_nothing_else(two_site, offset, T):
    nk, filling = 16, 0.74
    w = velmora.uniform_weights(nk, nk)
    V = two_site.kernel(nk, nk, onsite=2.0)
    p0 = two_site.start(nk, nk, filling, moments=[[0.0, 0.0, 0.2], [0.0, 0.0, 0.1]])
    n0 = two_site.count(filling)
    H = two_site.hamiltonian(nk, nk)
    shifted = H + offset * np.eye(4)
    # Fixed S_z: the spin sectors, each with its own mu.
    sectors = two_site.spin_sectors()
    counts = two_site.spin_counts(filling, 0.1)
    for kwargs in ({}, dict(sectors=sectors, sector_counts=counts)):
        base = velmora.solve(w, H, V, p0, n0, T, hartree=True, tol=1e-11, **kwargs)
        moved = velmora.solve(w, shifted, V, p0, n0, T, hartree=True, tol=1e-11, **kwargs)
        assert base.converged and moved.converged
        # The offset's ulp (1.1e-13 at 1000) over T bounds what rounding of
        # the levels can move; 1e-9 is far below a wrong occupation (0.1-0.7).
        assert ref.max_abs_diff(moved.density, base.density) < 1e-9
        assert fermi_miss(moved, T, kwargs.get("sectors")) < FERMI_ATOL
        assert moved.mu - base.mu == pytest.approx(offset, abs=1e-9)
        if kwargs:
            np.testing.assert_allclose(np.asarray(moved.sector_mu) - np.asarray(base.sector_mu), offset,
                                       atol=1e-9)
        # Every level moves by the offset: E by offset * N, the entropy not at all.
        assert moved.energy - base.energy == pytest.approx(offset * n0, abs=1e-12 * offset * n0 + 1e-9)
        assert moved.entropy == pytest.approx(base.entropy, abs=1e-9)
        assert count_miss(moved) < 1e-11


@pytest.mark.parametrize("offset", [0.0, 1.75, -2.1])
def test_an_insulators_mu_is_the_middle_of_its_gap_on_every_grid(two_site, offset):
    # A staggered potential of +-3 opens a gap of 6 about `offset`; at these
    # temperatures the thermal tails at the middle are below the count's
    # rounding, and mu belongs at the middle.
    wrong = []
    for nk in GRIDS:
        w = velmora.uniform_weights(nk, nk)
        H = two_site.hamiltonian(nk, nk) + np.diag([3.0, 3.0, -3.0, -3.0]) + offset * np.eye(4)
        V = np.zeros((nk, nk, 1, 1), dtype=complex)
        for T in (0.01, 0.05):
            r = velmora.solve(w, H, V, two_site.start(nk, nk, 1.0), two_site.count(1.0), T, max_iter=2)
            evals = np.linalg.eigvalsh(r.fock)
            middle = 0.5 * (evals[..., 1].max() + evals[..., 2].min())
            if not abs(r.mu - middle) < 1e-12 or not fermi_miss(r, T) < FERMI_ATOL:
                wrong.append((nk, T, r.mu, middle))
    assert not wrong


def test_zero_temperature_still_fills_a_degenerate_level_equally(two_site):
    # The T -> 0 limit: at the floor no double mu splits a flat band, whose
    # levels rounding alone separates; they are filled equally.
    nk = 24
    w = velmora.uniform_weights(nk, nk)
    H = np.broadcast_to(np.diag([-1.0, -1.0, 1.0, 1.0]).astype(complex), (nk, nk, 4, 4)).copy()
    V = np.zeros((nk, nk, 1, 1), dtype=complex)
    r = velmora.solve(w, H, V, two_site.start(nk, nk, 1.0), 1.5, 0.0, max_iter=2)
    occupations = np.einsum("...aa->...a", r.density).real
    np.testing.assert_allclose(occupations[..., :2], 0.75, atol=1e-14)
    np.testing.assert_allclose(occupations[..., 2:], 0.0, atol=1e-14)


def test_a_count_no_double_mu_can_hold_is_not_reported_converged():
    # Weights of 1e16 make the self-energy 1e16: the levels' doubles are 2
    # apart, far above T, and the count jumps by a k-point's weight at once.
    rng = np.random.default_rng(3)
    nk, d = 3, 2
    a = rng.normal(size=(nk, nk, d, d)) + 1j * rng.normal(size=(nk, nk, d, d))
    H = (a + np.conj(np.swapaxes(a, -1, -2))) / 2
    w = np.full((nk, nk), 1e16)
    p0 = np.broadcast_to(0.5 * np.eye(d), (nk, nk, d, d)).astype(complex)
    r = velmora.solve(w, H, np.full((nk, nk, 1, 1), 2.0 + 0j), p0, 1e16, 0.1, max_iter=50)
    # Before: converged after one iteration with nine times the target count.
    assert not r.converged or count_miss(r) <= 1e-10 * w.sum()


# ---------------------------------------------------------------------------
# Seeded random problems: converged means a fixed point of an independent step
# ---------------------------------------------------------------------------

def random_problem(seed):
    rng = np.random.default_rng(seed)
    nk1, nk2, d = int(rng.integers(3, 9)), int(rng.integers(3, 9)), int(rng.integers(1, 5))
    a = rng.normal(size=(nk1, nk2, d, d)) + 1j * rng.normal(size=(nk1, nk2, d, d))
    H = (a + np.conj(np.swapaxes(a, -1, -2))) / 2 + rng.normal() * 10 ** rng.uniform(0, 3) * np.eye(d)
    b = rng.normal(size=(nk1, nk2, d, d))
    V = 0.5 * rng.uniform(0.1, 2.0) * ((b + b.transpose(0, 1, 3, 2)) / 2 + 2 * np.eye(d))
    w = velmora.uniform_weights(nk1, nk2)
    T = float(10 ** rng.uniform(-2.5, 0))
    n0 = float(rng.uniform(0.05, 0.95) * d)
    p0 = np.broadcast_to(n0 / d * np.eye(d), (nk1, nk2, d, d)).astype(complex)
    hartree = bool(rng.integers(0, 2))
    return dict(weights=w, hamiltonian=H, v_coulomb=V.astype(complex), p0=p0, electron_density0=n0, T=T,
                hartree=hartree)


@pytest.mark.parametrize("seed", range(40))
def test_seeded_problems_converge_to_fixed_points_of_an_independent_step(seed):
    args = random_problem(seed)
    r = velmora.solve(**args, tol=1e-11, max_iter=400)
    assert r.converged, (r.iterations, r.residual)
    w, T, n0 = args["weights"], args["T"], args["electron_density0"]
    F = args["hamiltonian"] + ref.full_self_energy(r.density, args["v_coulomb"], w, args["hartree"])
    # The returned Fock matrix is H + Sigma of the returned density.
    assert ref.max_abs_diff(F, r.fock) < 1e-10 * max(1.0, float(np.abs(F).max()))
    p_next, mu, _ = ref.occupied_density(F, w, T, n0, exact=True)
    # One step of the map from a converged P moves it by less than tol times
    # the map's gain (|V| / T at most 2e2 here) plus the count's rounding.
    assert ref.max_abs_diff(p_next, r.density) < 1e-11 * 2e2 + 1e-12
    assert ref.max_abs_diff(r.density, np.conj(np.swapaxes(r.density, -1, -2))) == 0.0
    assert count_miss(r) < 1e-11
    assert abs(r.mu - mu) < 1e-8 * max(1.0, abs(mu))

"""velmora.stability: the second variation of the free energy of a converged state.

The eigenvalues are checked against a dense NumPy construction of the same
operator (all of it, basis vector by basis vector), the curvatures against
second differences of the free-energy functional itself, and the physics
against closed forms: the Stoner denominator 1 - U chi0 of the Hubbard
paramagnet, the Goldstone modes of a Néel state, the spin-flop of a Néel
state along a field, and free electrons (M = 1).
"""

import math

import numpy as np
import pytest

import velmora
from velmora import reference
from velmora._stability import _Operator, _self_energy_builder

SQRT3 = math.sqrt(3.0)
NEEL_Z = [[0.0, 0.0, 0.5], [0.0, 0.0, -0.5]]

# Eigenvalues of the dense matrix against the Krylov ones converged to a
# residual of 1e-10: for a symmetric matrix the error is below the
# residual (and ~ residual^2 / gap); 1e-8 leaves margin for the rounding of
# a 576 x 576 eigendecomposition (1e-13).
EIG_ATOL = 1e-8
# Goldstone modes: |M z| of a rotation is set by how far the state is from
# its fixed point (tol 1e-10 in the density, times L^(1/2) ~ 10 at
# T = 0.005); 1e-8 is well above that and far below any physical eigenvalue.
ZERO_ATOL = 1e-8
# Sums of O(1) terms over a grid: rounding only.
SUM_ATOL = 1e-12


def honeycomb(zeeman=None):
    lattice = np.array([[1.0, 0.0], [0.5, SQRT3 / 2]])
    b_site = tuple((lattice[0] + lattice[1]) / 3)
    bonds = [(-1.0, "A", "B", (0, 0)), (-1.0, "A", "B", (-1, 0)), (-1.0, "A", "B", (0, -1))]
    model = velmora.Model(lattice, [("A", (0.0, 0.0)), ("B", b_site)], bonds, spinful=True)
    return model if zeeman is None else model.with_zeeman(zeeman)


def half_filled(model, nk, T, *, onsite, v1=None, local=None, moments=None, p0=None, tol=1e-10, **options):
    """Two electrons per cell with the direct term (the Hubbard U n_up n_down
    from an on-site kernel); `options` go to solve."""
    w = velmora.uniform_weights(nk, nk)
    extra = {} if v1 is None else {"v": lambda r: np.full_like(r, v1), "cutoff": 0.6}
    V = model.kernel(nk, nk, onsite=onsite, **extra)
    start = model.start(nk, nk, 2.0, moments=moments) if p0 is None else p0
    r = velmora.solve(w, model.hamiltonian(nk, nk), V, start, model.count(2.0), T, hartree=True,
                      local_interaction=local, tol=tol, threads=1, **options)
    assert r.converged
    return r


def free_energy(result, P):
    """A[P] = E[P] - |T| S[P] of the result's problem, from the reference."""
    sigma = reference.full_self_energy(P, result.v_coulomb, result.weights, result.hartree,
                                       result.local_interaction)
    E = reference.energy(P, result.hamiltonian + sigma, sigma, result.weights)
    return E - abs(result.T) * reference.entropy(P, result.weights)


def inner(w, A, B):
    return float(np.sum(w[..., None, None] * (np.conj(A) * B).real))


def bare_response(e, mu, T):
    """-chi0_nm = (f_m - f_n) / (e_n - e_m), written out directly (fine at
    the high T where it is used); f (1 - f) / T for equal levels."""
    f = 1.0 / (np.exp((e - mu) / T) + 1.0)
    de = e[..., :, None] - e[..., None, :]
    df = f[..., None, :] - f[..., :, None]
    g = f * (1.0 - f) / T
    same = np.abs(de) < 1e-9
    return np.where(same, 0.5 * (g[..., :, None] + g[..., None, :]), df / np.where(same, 1.0, de))


def dense_operator(result):
    """M = 1 + S Sigma S on an orthonormal basis of Hermitian fields in the
    eigenbasis of F, one self-energy per basis vector, and the count vector
    in that basis. Every level pair is kept (at high T none is frozen)."""
    w = result.weights
    nk1, nk2, d, _ = result.density.shape
    e, U = np.linalg.eigh(result.fock)
    Uh = np.conj(np.swapaxes(U, -1, -2))
    s = np.sqrt(bare_response(e, result.mu, abs(result.T)))
    basis = []
    for i1 in range(nk1):
        for i2 in range(nk2):
            for n in range(d):
                for m in range(n, d):
                    parts = [1.0] if n == m else [1.0 / math.sqrt(2.0), 1j / math.sqrt(2.0)]
                    for z in parts:
                        B = np.zeros((nk1, nk2, d, d), dtype=complex)
                        B[i1, i2, n, m] = z
                        B[i1, i2, m, n] += np.conj(z) if n != m else 0.0
                        basis.append(B / math.sqrt(w[i1, i2]))
    flat = np.array([np.concatenate([(np.sqrt(w)[..., None, None] * B).ravel().real,
                                     (np.sqrt(w)[..., None, None] * B).ravel().imag]) for B in basis]).T
    images = []
    for B in basis:
        dP = U @ (s * B) @ Uh
        sigma = reference.full_self_energy(dP, result.v_coulomb, w, result.hartree, result.local_interaction)
        MB = B + s * (Uh @ sigma @ U)
        images.append(np.concatenate([(np.sqrt(w)[..., None, None] * MB).ravel().real,
                                      (np.sqrt(w)[..., None, None] * MB).ravel().imag]))
    K = flat.T @ np.array(images).T
    count = np.zeros((nk1, nk2, d, d), dtype=complex)
    count[..., np.arange(d), np.arange(d)] = s[..., np.arange(d), np.arange(d)]
    c = flat.T @ np.concatenate([(np.sqrt(w)[..., None, None] * count).ravel().real,
                                 (np.sqrt(w)[..., None, None] * count).ravel().imag])
    return K, c, s, U


@pytest.fixture(scope="module")
def hot_neel():
    """6x6 honeycomb at T = 0.4: on-site U, a nearest-neighbour V1 (an exchange
    that depends on k), the direct term and a local interaction; a Néel
    state along z, occupations all within [2e-4, 1 - 2e-4]."""
    model = honeycomb()
    local = model.local_interaction(velmora.kanamori(1, 1.5))
    r = half_filled(model, 6, 0.4, onsite=2.0, v1=0.8, local=local, moments=NEEL_Z, tol=1e-12)
    assert abs(model.site_densities(r).moments[0, 2]) > 0.2
    return r


@pytest.fixture(scope="module")
def hot_dense(hot_neel):
    K, c, s, U = dense_operator(hot_neel)
    null = np.linalg.svd(c[None, :])[2][1:].T          # orthonormal basis of c-perp
    return K, np.linalg.eigvalsh(null.T @ (0.5 * (K + K.T)) @ null), s, U


# ---------------------------------------------------------------------------
# The operator against a dense construction and the free energy itself
# ---------------------------------------------------------------------------

def test_operator_is_symmetric_and_its_eigenvalues_are_the_dense_ones(hot_neel, hot_dense, monkeypatch):
    K, dense, _, _ = hot_dense
    # Sigma is self-adjoint in <,>: the dense matrix is symmetric to rounding.
    assert np.abs(K - K.T).max() < 1e-12 * np.abs(K).max()
    # ... and so is the packed operator the Krylov space is built with.
    op = _Operator(hot_neel, _self_energy_builder(hot_neel))
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal((2, op.space.size))
    assert abs(y @ op(x) - x @ op(y)) < 1e-12 * np.linalg.norm(x) * np.linalg.norm(y)
    # The packed dot product is <x, y> = sum_k w_k Re tr(x^H y).
    w = hot_neel.weights
    assert abs(x @ y - inner(w, op.space.unpack(x), op.space.unpack(y))) < SUM_ATOL * op.space.size

    # Nothing removed: the two Goldstone modes are the lowest, at 0.
    all_modes = velmora.stability(hot_neel, count=12, tol=1e-10, generators=np.zeros((0, 4, 4)))
    assert all_modes.converged and all_modes.zero_modes == 0
    np.testing.assert_allclose(all_modes.eigenvalues, dense[:12], atol=EIG_ATOL)
    assert np.abs(dense[:2]).max() < ZERO_ATOL and dense[2] > 0.05
    # The same through restarts: a basis of at most 16 vectors.
    monkeypatch.setattr(velmora._stability, "_MAX_BASIS", 16)
    restarted = velmora.stability(hot_neel, count=4, tol=1e-10, generators=np.zeros((0, 4, 4)))
    assert restarted.converged and restarted.products > 16
    np.testing.assert_allclose(restarted.eigenvalues, dense[:4], atol=EIG_ATOL)
    monkeypatch.undo()

    # Default: the spin rotations about x and y are recognised and removed.
    st = velmora.stability(hot_neel, count=3, tol=1e-10)
    assert st.converged and st.stable
    assert st.zero_modes == 2 and st.zero_mode_residual < ZERO_ATOL
    np.testing.assert_allclose(st.eigenvalues, dense[2:5], atol=EIG_ATOL)


def test_curvature_is_the_second_difference_of_the_free_energy(hot_neel, hot_dense):
    _, _, s, U = hot_dense
    w, P = hot_neel.weights, hot_neel.density
    st = velmora.stability(hot_neel, count=3, tol=1e-10)
    Uh = np.conj(np.swapaxes(U, -1, -2))
    A0 = free_energy(hot_neel, P)
    for value, dP, curvature in zip(st.eigenvalues, st.modes, st.curvatures):
        assert np.abs(dP - np.conj(np.swapaxes(dP, -1, -2))).max() == 0.0
        assert abs(np.sum(w * np.trace(dP, axis1=-2, axis2=-1).real)) < SUM_ATOL
        assert abs(inner(w, dP, dP) - 1.0) < SUM_ATOL
        # Richardson on h = 1e-3 and 2e-3: the O(h^2) term (measured 14 h^2)
        # cancels, the O(h^4) one is ~1e-10 and rounding of A ~ 1 is
        # 1e-16 / h^2 ~ 1e-10; the occupations (>= 2e-4) stay inside (0, 1).
        d2 = [(free_energy(hot_neel, P + h * dP) - 2 * A0 + free_energy(hot_neel, P - h * dP)) / h**2
              for h in (1e-3, 2e-3)]
        assert abs((4 * d2[0] - d2[1]) / 3 - curvature) < 1e-7
        # eigenvalue = <dP, (L + Sigma) dP> / <dP, L dP>, L = 1/s^2 entrywise.
        x = (Uh @ dP @ U) / s
        assert abs(curvature / inner(w, x, x) - value) < 1e-10


def test_unconverged_run_gives_an_upper_bound_and_no_verdict(hot_neel, hot_dense):
    st = velmora.stability(hot_neel, count=1, tol=1e-12, max_products=3)
    assert not st.converged and not st.stable
    assert st.products <= 3
    # Ritz values bound the lowest eigenvalue of the reduced space from above.
    assert st.eigenvalues[0] >= hot_dense[1][2] - 1e-12


def test_displaced_start(hot_neel):
    st = velmora.stability(hot_neel)
    mode = st.modes[0]
    w = hot_neel.weights
    # Small step: nothing to clip, the count is kept.
    p0 = velmora.displaced(hot_neel, mode, 1e-3)
    np.testing.assert_allclose(p0, hot_neel.density + 1e-3 * mode, atol=1e-13)
    assert abs(np.sum(w * np.trace(p0, axis1=-2, axis2=-1).real) - hot_neel.electron_density0) < SUM_ATOL
    # Large step: eigenvalues clipped into [0, 1], Hermitian.
    p1 = velmora.displaced(hot_neel, mode, 5.0)
    e = np.linalg.eigvalsh(p1)
    assert e.min() >= -1e-14 and e.max() <= 1 + 1e-14
    assert np.abs(p1 - np.conj(np.swapaxes(p1, -1, -2))).max() < 1e-15


# ---------------------------------------------------------------------------
# Physics: closed forms and symmetry
# ---------------------------------------------------------------------------

def staggered_chi0(model, nk, T):
    """Bare staggered spin susceptibility per spin of the half-filled
    honeycomb: (1/N) sum_k tanh(|g_k| / 2T) / (2 |g_k|), g_k = H_AB(k)."""
    g = np.abs(model.hamiltonian(nk, nk)[..., 0, 2])
    safe = np.where(g > 1e-12, g, 1.0)
    return float(np.where(g > 1e-12, np.tanh(safe / (2 * T)) / (2 * safe), 1.0 / (4 * T)).mean())


@pytest.mark.parametrize("fixed_sz", [False, True])
@pytest.mark.parametrize("U", [1.5, 3.0])
def test_hubbard_paramagnet_eigenvalue_is_the_stoner_denominator(U, fixed_sz):
    # At fixed S_z = 0 (one count per spin sector) the two chemical
    # potentials coincide, and so does the analysis: the staggered triplet
    # keeps each sector's count, so all three of its modes stay.
    model, nk, T = honeycomb(), 12, 0.05
    options = dict(sectors=model.spin_sectors(), sector_counts=model.spin_counts(2.0, 0.0)) if fixed_sz else {}
    r = half_filled(model, nk, T, onsite=U, **options)
    st = velmora.stability(r, count=4, sectors=options.get("sectors"))
    if fixed_sz:
        assert abs(r.sector_mu[0] - r.sector_mu[1]) < 1e-12
    expected = 1.0 - U * staggered_chi0(model, nk, T)
    assert st.converged and st.zero_modes == 0
    # The spin triplet: three equal eigenvalues 1 - U chi0 (a block of 4
    # finds every copy), the fourth above them.
    np.testing.assert_allclose(st.eigenvalues[:3], expected, atol=1e-10)
    assert st.eigenvalues[3] > expected + 0.05
    assert st.stable == (expected > 0)
    charges, moments = model.site_densities(st.modes[0].sum(axis=(0, 1))[None, None])
    assert np.abs(charges).max() < SUM_ATOL
    np.testing.assert_allclose(moments[0], -moments[1], atol=SUM_ATOL)   # Néel, not ferromagnetic
    assert np.linalg.norm(moments[0]) > 0.1


@pytest.mark.parametrize("moments, zero_modes, stable", [
    ([[0.5, 0.0, 0.0], [-0.5, 0.0, 0.0]], 1, True),   # canted across the field: rotation about z only
    (NEEL_Z, 0, False),                               # along the field: spin-flop instability
])
def test_field_leaves_only_the_rotations_it_keeps(moments, zero_modes, stable):
    model = honeycomb(zeeman=(0.0, 0.0, 0.1))
    r = half_filled(model, 12, 0.005, onsite=3.5, moments=moments)
    st = velmora.stability(r, count=2)
    assert st.converged and st.zero_modes == zero_modes and st.stable == stable
    if not stable:
        # the two transverse Néel modes, degenerate by the rotation about z
        assert st.eigenvalues[0] < -1e-3
        assert abs(st.eigenvalues[1] - st.eigenvalues[0]) < 1e-10
        # transverse and antiparallel on the two sublattices (not of equal
        # length: the field makes the sublattices' moments unequal)
        a, b = model.site_densities(st.modes[0].sum(axis=(0, 1))[None, None]).moments
        assert max(abs(a[2]), abs(b[2])) < 1e-10 * np.linalg.norm(a)
        assert a @ b / (np.linalg.norm(a) * np.linalg.norm(b)) < -0.99


def test_free_electrons_have_every_eigenvalue_one():
    model = honeycomb(zeeman=(0.0, 0.0, 0.3))
    nk = 12
    r = velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk), np.zeros((nk, nk, 1, 1)),
                      model.start(nk, nk, 2.0), model.count(2.0), 0.1)
    assert np.abs(model.site_densities(r).moments[:, 2]).min() > 0.01
    st = velmora.stability(r, count=3)
    # polarised, but the field breaks the rotations: nothing is a zero mode
    assert st.converged and st.stable and st.zero_modes == 0
    np.testing.assert_allclose(st.eigenvalues, 1.0, atol=1e-14)


@pytest.mark.parametrize("q", [(0, 0), (1, 0), (3, 2), (6, 6), (11, 5)])
def test_hubbard_paramagnet_at_q_is_the_lindhard_denominator(q):
    """Square lattice away from half filling: the spin triplet at q sits at
    1 - U chi0(q), chi0(q) = (1/N) sum_k (f_k - f_k+q) / (e_k+q - e_k)."""
    model = velmora.Model(np.eye(2), [("A", (0.0, 0.0))], [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1))],
                          spinful=True)
    nk, T, U, filling = 12, 0.1, 2.0, 0.8
    V = model.kernel(nk, nk, onsite=U)
    r = velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk), V,
                      model.start(nk, nk, filling), model.count(filling), T, hartree=True, tol=1e-12)
    e = np.linalg.eigvalsh(model.hamiltonian(nk, nk))[..., 0]
    f = 1.0 / (np.exp((e - (r.mu - U * filling / 2)) / T) + 1.0)    # the direct term shifts the band by U n/2
    eq, fq = (np.roll(a, (-q[0], -q[1]), axis=(0, 1)) for a in (e, f))
    same = np.abs(eq - e) < 1e-9
    chi0 = float(np.where(same, f * (1 - f) / T, (f - fq) / np.where(same, 1.0, eq - e)).mean())
    st = velmora.stability(r, q=q, count=3, tol=1e-10)
    assert st.converged and st.q == q
    np.testing.assert_allclose(st.eigenvalues, 1.0 - U * chi0, atol=1e-10)
    assert abs(inner(r.weights, st.modes[0], st.modes[0]) - 1.0) < SUM_ATOL


def test_q_spectra_fold_onto_the_supercell():
    """Spinless honeycomb with a nearest-neighbour V1 (V_AB(q) complex, so the
    direct term at q differs from the one at -q): on a 3x1 supercell the
    q = 0 spectrum is that of the primitive cell at q = 0, (1/3, 0) and
    (2/3, 0) together."""
    lattice = np.array([[1.0, 0.0], [0.5, SQRT3 / 2]])
    bonds = [(-1.0, "A", "B", (0, 0)), (-1.0, "A", "B", (-1, 0)), (-1.0, "A", "B", (0, -1))]
    sites = [("A", (0.0, 0.0)), ("B", tuple((lattice[0] + lattice[1]) / 3))]
    primitive = velmora.Model(lattice, sites, bonds)

    def run(model, n1, n2):
        V = model.kernel(n1, n2, v=lambda r: np.full_like(r, 0.8), cutoff=0.6)
        return velmora.solve(velmora.uniform_weights(n1, n2), model.hamiltonian(n1, n2), V,
                             model.start(n1, n2, 0.8), model.count(0.8), 0.2, hartree=True, tol=1e-12)

    r = run(primitive, 6, 6)
    folded = [velmora.stability(r, q=q, count=4, tol=1e-10) for q in ((0, 0), (2, 0), (4, 0))]
    np.testing.assert_allclose(folded[1].eigenvalues, folded[2].eigenvalues, atol=EIG_ATOL)  # q and -q
    union = np.sort(np.concatenate([st.eigenvalues for st in folded]))
    big = velmora.stability(run(primitive.supercell(np.diag([3, 1])), 2, 6), count=4, tol=1e-10)
    np.testing.assert_allclose(big.eigenvalues, union[:4], atol=EIG_ATOL)


def test_honeycomb_hubbard_on_36x36():
    """Half filling, T = 0.005 t, on-site U: the paramagnet is stable at
    1.8 t and unstable to Néel order at 2.6 t, the onset near 2 t on this
    grid (it holds the Dirac points); the state reached along the mode, and
    the Néel state at 3.5 t, are stable with their two Goldstone modes."""
    model, nk, T = honeycomb(), 36, 0.005
    onsets = []
    for U, stable in ((1.8, True), (2.6, False)):
        pm = half_filled(model, nk, T, onsite=U)
        st = velmora.stability(pm)
        assert st.converged and st.stable == stable and st.zero_modes == 0
        assert st.products <= 36
        # The paramagnet does not depend on U at half filling, so the
        # eigenvalue is linear, 1 - U chi0: both give the same onset.
        onsets.append(U / (1.0 - st.eigenvalues[0]))
    assert abs(onsets[0] - onsets[1]) < 1e-9 and 1.9 < onsets[0] < 2.05
    assert abs(onsets[0] - 1.0 / staggered_chi0(model, nk, T)) < 1e-9

    mode = st.modes[0]
    charges, moments = model.site_densities(mode.sum(axis=(0, 1))[None, None])
    assert np.abs(charges).max() < SUM_ATOL and np.linalg.norm(moments[0]) > 0.1
    np.testing.assert_allclose(moments[0], -moments[1], atol=SUM_ATOL)
    # Following it lowers the free energy, first along the mode, then to a
    # Néel state that is stable.
    p0 = velmora.displaced(pm, mode, 0.01)
    assert free_energy(pm, p0) < pm.free_energy
    neel = half_filled(model, nk, T, onsite=2.6, p0=p0)
    assert neel.free_energy < pm.free_energy - 1e-3
    m = model.site_densities(neel).moments
    assert np.linalg.norm(m[0]) > 0.1
    np.testing.assert_allclose(m[0], -m[1], atol=1e-8)
    after = velmora.stability(neel)
    assert after.converged and after.stable and after.zero_modes == 2

    neel = half_filled(model, nk, T, onsite=3.5, moments=NEEL_Z)
    st = velmora.stability(neel)
    assert st.converged and st.stable and st.zero_modes == 2 and st.products <= 36
    assert st.zero_mode_residual < ZERO_ATOL
    kept = velmora.stability(neel, count=3, generators=())
    assert np.abs(kept.eigenvalues[:2]).max() < ZERO_ATOL
    assert abs(kept.eigenvalues[2] - st.eigenvalues[0]) < 1e-10


# ---------------------------------------------------------------------------
# Refusals
# ---------------------------------------------------------------------------

# ---------------------------------------------------------------------------
# Fixed counts per sector (a fixed total S_z)
# ---------------------------------------------------------------------------

def square_spinful():
    return velmora.Model(np.eye(2), [("A", (0.0, 0.0))], [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1))],
                         spinful=True)


@pytest.fixture(scope="module")
def polarised_sectors():
    """A 2x2 grid of the square lattice, on-site U and a nearest-neighbour
    V1, held at a moment of 0.15 per site by one count per spin sector: its
    two chemical potentials differ by 1.04, occupations in [0.015, 0.97]."""
    model, nk, T = square_spinful(), 2, 1.5
    up, down = model.spin_counts(0.9, 0.15)
    r = velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk),
                      model.kernel(nk, nk, onsite=4.0, v=lambda x: np.full_like(x, 1.0), cutoff=1.1),
                      model.start(nk, nk, 0.9, moments=[[0.0, 0.0, 0.15]]), 0.9, T, hartree=True,
                      sectors=model.spin_sectors(), sector_counts=[up, down], tol=1e-13)
    assert r.converged and r.sector_mu[0] - r.sector_mu[1] > 1.0
    return model, r


def test_fixed_sector_counts_against_the_second_difference_of_the_free_energy(polarised_sectors):
    """Every eigenvalue against the free-energy functional itself: its Hessian
    and that of -|T| S (the bare part L) by second differences over a basis
    of Hermitian changes, restricted to the changes that keep each sector's
    count, as a generalised eigenproblem. Changes between the sectors keep
    the counts too, and are in."""
    model, r = polarised_sectors
    w, P, d = r.weights, r.density, r.density.shape[-1]
    nk1, nk2 = w.shape
    basis = []
    for i1, i2, a, b in np.ndindex(nk1, nk2, d, d):
        if a > b:
            continue
        for z in ([1.0] if a == b else [1.0 / math.sqrt(2.0), 1j / math.sqrt(2.0)]):
            B = np.zeros(P.shape, dtype=complex)
            B[i1, i2, a, b] = z
            B[i1, i2, b, a] += np.conj(z) if a != b else 0.0
            basis.append(B / math.sqrt(w[i1, i2]))

    def hessian(f, h):
        n = len(basis)
        out = np.zeros((n, n))
        for i in range(n):
            for j in range(i, n):
                v = [f(P + si * h * basis[i] + sj * h * basis[j]) for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1))]
                out[i, j] = out[j, i] = (v[0] - v[1] - v[2] + v[3]) / (4 * h * h)
        return out

    def entropy_part(X):
        return -abs(r.T) * reference.entropy(X, w)

    counts = np.array([[inner(w, np.broadcast_to(np.diag((np.arange(d) % 2 == s).astype(float)), P.shape), B)
                        for B in basis] for s in (0, 1)])
    keep = np.linalg.svd(counts)[2][2:].T                      # changes at fixed sector counts

    def eigenvalues(h):
        A, L = (keep.T @ hessian(f, h) @ keep for f in (lambda X: free_energy(r, X), entropy_part))
        inverse = np.linalg.inv(np.linalg.cholesky(0.5 * (L + L.T)))
        return np.linalg.eigvalsh(inverse @ (0.5 * (A + A.T)) @ inverse.T)

    # Richardson on h = 1e-3 and 5e-4: the O(h^2) error (measured 3e-5 at
    # 1e-3) cancels; what is left, O(h^4) and the rounding 1e-16 / h^2 of
    # A ~ 1, is below 1e-7.
    dense = (4 * eigenvalues(5e-4) - eigenvalues(1e-3)) / 3
    st = velmora.stability(r, count=len(dense), sectors=model.spin_sectors(), generators=(), tol=1e-11)
    assert st.converged and st.dimension == len(basis)
    np.testing.assert_allclose(st.eigenvalues, dense, atol=1e-6)
    assert dense[0] < 0.7 and np.ptp(dense) > 0.3              # the interaction moves them well off 1


@pytest.mark.parametrize("options, error, message", [
    ({}, ValueError, "result was solved at fixed sector counts (it has sector_mu): pass its sectors= to analyse it "
                     "at each sector's chemical potential"),
    (dict(sectors=[0, 1, 0]), ValueError, "sectors must have one label per orbital: d = 2, got 3"),
    (dict(sectors=[0, 2]), ValueError, "sectors[1] = 2 is not a sector: labels are 0 to d - 1 = 1"),
    (dict(sectors=[0, 0]), ValueError, "sectors name 1 sector, but the result has 2 chemical potentials (sector_mu)"),
    (dict(sectors=[0.0, 1.0]), TypeError, "sectors must be a 1-d sequence of integers, not float64 of shape (2,)"),
])
def test_sector_results_need_their_sectors(polarised_sectors, options, error, message):
    _, r = polarised_sectors
    with pytest.raises(error) as err:
        velmora.stability(r, **options)
    assert str(err.value) == message


def test_sectors_must_be_those_of_the_result(hot_neel):
    # The Néel state along z is collinear (to rounding): spin sectors fit it,
    # and with its one mu they give the analysis without them; sites do not.
    by_blocks = velmora.stability(hot_neel, count=3, sectors=[0, 1, 0, 1], tol=1e-10)
    plain = velmora.stability(hot_neel, count=3, tol=1e-10)
    np.testing.assert_allclose(by_blocks.eigenvalues, plain.eigenvalues, atol=EIG_ATOL)
    assert by_blocks.zero_modes == plain.zero_modes == 2
    with pytest.raises(ValueError, match=r"^the result's density couples these sectors: max \|density_ab\| over "
                                         r"a, b in different sectors = 0\.\d+; they are not the sectors it was "
                                         r"solved with$"):
        velmora.stability(hot_neel, sectors=[0, 0, 1, 1])


def test_refusals(hot_neel):
    nk = 6
    model = honeycomb()
    w = velmora.uniform_weights(nk, nk)
    args = (model.hamiltonian(nk, nk), model.kernel(nk, nk, onsite=2.0),
            model.start(nk, nk, 2.0, moments=NEEL_Z), model.count(2.0), 0.4)
    unconverged = velmora.solve(w, *args, max_iter=1)
    with pytest.raises(ValueError, match=r"result did not converge \(residual .* after 1 iterations\)"):
        velmora.stability(unconverged)
    w2 = w.copy()
    w2[0, 0] *= 1.5
    w2 *= w.sum() / w2.sum()
    uneven = velmora.solve(w2, *args[:3], float(np.sum(w2)) * 2.0, 0.4)
    with pytest.raises(ValueError, match=r"weights must be uniform for the free energy to be stationary; "
                                         r"they range over 1\.370e-02 \(0\.0273973 to 0\.0410959\)"):
        velmora.stability(uneven)
    with pytest.raises(ValueError, match=r"count 1000000 exceeds the 573 directions"):
        velmora.stability(hot_neel, count=10**6)
    for name in ("tol", "zero_tol"):
        with pytest.raises(ValueError, match=f"{name} must be a positive finite number, not -1.0"):
            velmora.stability(hot_neel, **{name: -1.0})
        with pytest.raises(TypeError, match=f"^{name} must be a real number, not bool$"):
            velmora.stability(hot_neel, **{name: True})
    with pytest.raises(ValueError, match=r"^seed must be a non-negative integer, not -1$"):
        velmora.stability(hot_neel, seed=-1)
    with pytest.raises(ValueError, match=r"generators must be \(g, 4, 4\), not of shape \(3, 2, 2\)"):
        velmora.stability(hot_neel, generators=np.zeros((3, 2, 2)))
    with pytest.raises(ValueError, match=r"generators must be Hermitian: max \|G - G\^H\| = 1.000e\+00"):
        velmora.stability(hot_neel, generators=np.triu(np.ones((4, 4))))
    with pytest.raises(ValueError, match=r"q must be two integers \(grid steps along k1 and k2\), "
                                         r"not \(0\.5, 0\)"):
        velmora.stability(hot_neel, q=(0.5, 0))
    with pytest.raises(TypeError, match="result must be an ScfResult, not ndarray"):
        velmora.stability(hot_neel.density)
    with pytest.raises(ValueError, match=r"mode must be \(6, 6, 4, 4\) like the density, "
                                         r"not of shape \(4, 4\)"):
        velmora.displaced(hot_neel, np.eye(4), 0.1)
    with pytest.raises(ValueError, match=r"^s \* mode overflows a double: s = 1e\+308, max \|mode\| = 1$"):
        velmora.displaced(hot_neel, np.ones_like(hot_neel.density), 1e308)


def test_a_stability_record_prints_a_summary_not_its_modes(hot_neel):
    s = velmora.stability(hot_neel)
    text = repr(s)
    assert len(text) < 300, text
    assert f"{s.eigenvalues[0]:.6g}" in text and ("stable" in text) and f"q = {s.q}" in text

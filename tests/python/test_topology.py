"""Topological invariants of mean-field states against known answers.

Free models (a zero kernel, so that F = H) are solved by velmora.solve and
their invariants compared with the phase diagrams known in closed form, with
an independent count (the degree of d(k)/|d(k)| of a two-band model, from the
signed solid angles of the grid's triangles), and with the invariances the
quantities must have. The Chern numbers come out integer to rounding by
construction of the plaquette formula: their tolerance (1e-9) is rounding.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import velmora
from velmora import _topology

PAULI = np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=np.complex128)
ROUNDING = 1e-9


def angles(nk1, nk2=None):
    k = velmora.k_grid(nk1, nk1 if nk2 is None else nk2)
    return 2 * np.pi * k[..., 0], 2 * np.pi * k[..., 1]


def free(H, count, T=1e-3):
    """The result of a non-interacting run: velmora.solve with a zero kernel."""
    nk1, nk2, d, _ = H.shape
    p0 = np.broadcast_to(np.eye(d) * (count / d), H.shape).copy()
    r = velmora.solve(velmora.uniform_weights(nk1, nk2), H, np.zeros((nk1, nk2, 1, 1)), p0, count, T)
    assert r.converged
    return r


def qwz_d(m, nk):
    """d(k) of the two-band model H = d . sigma in the sign of this manual:
    d = (sin k1, sin k2, -(m + cos k1 + cos k2))."""
    k1, k2 = angles(nk)
    return np.stack([np.sin(k1), np.sin(k2), -(m + np.cos(k1) + np.cos(k2))], axis=-1)


def two_band(dvec):
    return np.einsum("...i,iab->...ab", dvec, PAULI)


def degree(dvec):
    """Degree of d/|d| over the torus: the signed solid angles of the two
    triangles of every plaquette (an exact integer for any grid on which no
    triangle spans a hemisphere), orientation (k1, k2)."""
    n = dvec / np.linalg.norm(dvec, axis=-1, keepdims=True)
    a, b = n, np.roll(n, -1, 0)
    c, e = np.roll(b, -1, 1), np.roll(n, -1, 1)

    def solid(x, y, z):
        num = np.einsum("...i,...i", x, np.cross(y, z))
        den = 1 + np.einsum("...i,...i", x, y) + np.einsum("...i,...i", y, z) + np.einsum("...i,...i", z, x)
        return 2 * np.arctan2(num, den)

    return float(np.sum(solid(a, b, c) + solid(a, c, e)) / (4 * np.pi))


def haldane_at(kappa, t2, phi, M, t1=1.0):
    """Haldane's model on the honeycomb lattice a1 = (1, 0), a2 = (1/2, sqrt3/2),
    A at the origin, B at (a1 + a2)/3, at reduced k (..., 2); lattice gauge.
    The gap closes at K (1/3, 2/3) when M = 3 sqrt3 t2 sin(phi), at K' when
    M = -3 sqrt3 t2 sin(phi)."""
    k1, k2 = 2 * np.pi * kappa[..., 0], 2 * np.pi * kappa[..., 1]
    gs = np.sin(k1) + np.sin(k2 - k1) - np.sin(k2)
    gc = np.cos(k1) + np.cos(k2 - k1) + np.cos(k2)
    h = np.zeros(k1.shape + (2, 2), dtype=np.complex128)
    h[..., 0, 0] = 2 * t2 * math.cos(phi) * gc + M - 2 * t2 * math.sin(phi) * gs
    h[..., 1, 1] = 2 * t2 * math.cos(phi) * gc - M + 2 * t2 * math.sin(phi) * gs
    h[..., 0, 1] = t1 * (1 + np.exp(-1j * k1) + np.exp(-1j * k2))
    h[..., 1, 0] = np.conj(h[..., 0, 1])
    return h


def haldane_blocks(nk, t2, phi, M, t1=1.0, nk2=None):
    """haldane_at on the nk x nk2 grid."""
    return haldane_at(velmora.k_grid(nk, nk if nk2 is None else nk2), t2, phi, M, t1)


def kane_mele(nk, lam, lam_v=0.0, lam_r=0.0, t1=1.0, nk2=None):
    """Kane-Mele on the lattice of haldane_blocks, index 2 orbital + spin:
    i lam nu_ij s_z on second neighbours (Haldane's term at phi = +-pi/2 for
    up and down), a staggered potential lam_v and Rashba i lam_r (s x d_ij)_z
    on the bonds A -> B with Cartesian directions d_ij."""
    up = haldane_blocks(nk, lam, math.pi / 2, lam_v, t1, nk2)
    down = haldane_blocks(nk, lam, -math.pi / 2, lam_v, t1, nk2)
    H = np.zeros(up.shape[:2] + (4, 4), dtype=np.complex128)
    H[..., 0::2, 0::2] = up
    H[..., 1::2, 1::2] = down
    if lam_r:
        k1, k2 = angles(nk, nk2)
        bonds = [(np.array([0.5, math.sqrt(3) / 6]), np.ones_like(k1)),
                 (np.array([-0.5, math.sqrt(3) / 6]), np.exp(-1j * k1)),
                 (np.array([0.0, -math.sqrt(3) / 3]), np.exp(-1j * k2))]
        ab = np.zeros(k1.shape + (2, 2), dtype=np.complex128)
        for vec, phase in bonds:
            dx, dy = vec / np.linalg.norm(vec)
            ab += phase[..., None, None] * (1j * lam_r * (PAULI[0] * dy - PAULI[1] * dx))
        H[..., 0:2, 2:4] += ab
        H[..., 2:4, 0:2] += np.conj(np.swapaxes(ab, -1, -2))
    return H


def haldane_d(h):
    """d(k) of a 2x2 H = h0 + d . sigma."""
    return np.stack([h[..., 0, 1].real, -h[..., 0, 1].imag, 0.5 * (h[..., 0, 0] - h[..., 1, 1]).real], axis=-1)


def critical_mass(t2, phi):
    return 3 * math.sqrt(3) * t2 * abs(math.sin(phi))


# ---------------------------------------------------------------------------
# Chern numbers of two-band models
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("m", [-3.0, -1.5, -0.5, 0.5, 1.5, 2.5])
def test_qwz_chern_is_sign_of_m_inside_the_band_width(m):
    dvec = qwz_d(m, 24)
    r = free(two_band(dvec), 1.0)
    c = velmora.chern(r)
    want = int(np.sign(m)) if abs(m) < 2 else 0
    assert c.number == want and abs(c.raw - want) < ROUNDING
    assert c.number == round(degree(dvec))          # independent count, same orientation
    assert c.curvature.shape == (24, 24) and np.sum(c.curvature) / (2 * np.pi) == pytest.approx(c.raw)
    assert velmora.chern(r, bands=[1]).number == -want      # the upper band
    assert velmora.chern(r, window=(0.0, 10.0)).number == -want


# (t2, phi, M): both sides of |M| = 3 sqrt3 t2 |sin phi| at several phi, on
# 24 x 24 (K and K' on the grid, where the gap closes first)
HALDANE = [(0.1, math.pi / 2, 0.0), (0.1, math.pi / 2, 0.45), (0.1, math.pi / 2, 0.6),
           (0.1, -math.pi / 3, 0.3), (0.1, -math.pi / 3, -0.3), (0.1, -math.pi / 3, -0.55),
           (0.2, math.pi / 4, -0.6), (0.2, math.pi / 4, 0.9), (0.15, 3 * math.pi / 4, 0.0)]


@pytest.mark.parametrize("t2, phi, M", HALDANE)
def test_haldane_phase_diagram(t2, phi, M):
    h = haldane_blocks(24, t2, phi, M)
    r = free(h, 1.0)
    c = velmora.chern(r)
    # sign in this manual's orientation: t2 e^{i phi} on A's counter-clockwise
    # second-neighbour hops gives C = -sign(sin phi)
    want = -int(np.sign(math.sin(phi))) if abs(M) < critical_mass(t2, phi) else 0
    assert c.number == want and abs(c.raw - want) < ROUNDING
    assert c.number == round(degree(haldane_d(h)))
    assert c.gap == pytest.approx(float(np.min(np.diff(np.linalg.eigvalsh(h), axis=-1))))
    assert velmora.hall_conductivity(r) == pytest.approx(want, abs=1e-9)


def test_hall_conductivity_tends_to_chern_as_temperature_falls():
    h = haldane_blocks(24, 0.1, math.pi / 2, 0.3)          # C = -1, direct gap 0.44
    sigma = [velmora.hall_conductivity(free(h, 1.0, T)) for T in (0.2, 0.1, 0.05, 0.01)]
    errors = np.abs(np.array(sigma) + 1.0)
    assert np.all(np.diff(errors) < 0) and errors[0] > 1e-3 and errors[-1] < 1e-8
    # a metal: filling part of the upper band takes sigma from -1 towards 0,
    # and the filled pair of bands carries none
    doped = velmora.hall_conductivity(free(h, 1.3, 0.01))
    assert -1.0 < doped < 0.0 and abs(doped - round(doped)) > 0.05
    assert velmora.hall_conductivity(free(h, 2.0 - 1e-9, 0.01)) == pytest.approx(0.0, abs=1e-6)
    with pytest.raises(ValueError, match="no gap"):
        velmora.chern(free(h, 1.3, 0.01))


def test_hall_conductivity_of_a_metal_against_the_kubo_formula():
    """sigma_xy = (1/2pi) (1/N) sum_k sum_n f_n Omega_n with Omega_n =
    -2 Im sum_m (dH/dk1)_nm (dH/dk2)_mn / (e_n - e_m)^2 from central
    differences of H at each grid point: no links, no plaquettes."""
    nk, T, params = 48, 0.05, (0.2, math.pi / 2, 0.3)
    r = free(haldane_blocks(nk, *params), 1.3, T)
    kappa, step = velmora.k_grid(nk, nk), 1e-6
    eps, u = np.linalg.eigh(haldane_at(kappa, *params))
    velocity = [np.einsum("...am,...ab,...bn->...mn", np.conj(u),
                          (haldane_at(kappa + e, *params) - haldane_at(kappa - e, *params)) / (2 * step), u)
                for e in (np.array([step, 0.0]), np.array([0.0, step]))]
    gap2 = np.where(np.eye(2, dtype=bool), np.inf, (eps[..., :, None] - eps[..., None, :]) ** 2)
    omega = -2 * np.imag(np.sum(velocity[0] * np.swapaxes(velocity[1], -1, -2) / gap2, axis=-1))
    f = 1 / (1 + np.exp((eps - r.mu) / T))
    kubo = float(np.sum(f * omega)) / (2 * np.pi * nk * nk)
    # the plaquette fluxes differ from the pointwise curvature by O(nk^-2):
    # 6e-3 at 24, 1.6e-3 at 48, 4e-4 at 96 (measured)
    assert -0.35 < kubo < -0.25
    assert velmora.hall_conductivity(r) == pytest.approx(kubo, abs=3e-3)


def test_positions_change_the_curvature_not_the_number():
    h = haldane_blocks(24, 0.1, math.pi / 2, 0.3)
    r = free(h, 1.0)
    tau = np.array([[0.0, 0.0], [1 / 3, 1 / 3]])
    plain, placed = velmora.chern(r), velmora.chern(r, positions=tau)
    assert placed.number == plain.number == -1
    assert np.max(np.abs(placed.curvature - plain.curvature)) > 1e-3
    assert velmora.hall_conductivity(r, positions=tau) == pytest.approx(-1.0, abs=1e-9)


# ---------------------------------------------------------------------------
# Invariance
# ---------------------------------------------------------------------------

def test_flux_ignores_the_phases_and_the_mixing_of_the_frame():
    rng = np.random.default_rng(7)
    h = kane_mele(12, 0.1, 0.0, 0.05)
    _, u = np.linalg.eigh(h)
    occ = u[..., :2]
    q, _ = np.linalg.qr(rng.normal(size=(12, 12, 2, 2)) + 1j * rng.normal(size=(12, 12, 2, 2)))
    phases = np.exp(2j * np.pi * rng.random((12, 12, 1, 2)))
    reference = _topology._flux(occ)
    assert np.max(np.abs(_topology._flux(occ * phases) - reference)) < 1e-10
    assert np.max(np.abs(_topology._flux(occ @ q) - reference)) < 1e-10


def test_relabelling_orbitals_changes_nothing():
    h = np.zeros((18, 18, 4, 4), dtype=np.complex128)
    h[..., :2, :2] = haldane_blocks(18, 0.1, math.pi / 2, 0.2)      # C = -1
    h[..., 2:, 2:] = haldane_blocks(18, 0.2, -math.pi / 3, 0.1)     # C = +1
    h[..., 0, 2] = h[..., 2, 0] = 0.05                              # couple them
    perm = np.array([2, 0, 3, 1])
    r, s = free(h, 2.0), free(h[..., perm[:, None], perm[None, :]], 2.0)
    a, b = velmora.chern(r), velmora.chern(s)
    assert a.number == b.number == 0
    assert np.max(np.abs(a.curvature - b.curvature)) < 1e-10
    one = velmora.chern(r, bands=[0])
    assert abs(one.number) == 1 and velmora.chern(s, bands=[0]).number == one.number
    assert np.max(np.abs(velmora.wilson_loop(r).phases - velmora.wilson_loop(s).phases)) < 1e-9


def haldane_model(t2, phi, M, t1=1.0):
    """haldane_blocks as a velmora.Model (Cartesian positions)."""
    a1, a2 = np.array([1.0, 0.0]), np.array([0.5, math.sqrt(3) / 2])
    hops = [(M, "A", "A", (0, 0)), (-M, "B", "B", (0, 0))]
    hops += [(t1, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))]
    for r in ((1, 0), (-1, 1), (0, -1)):
        hops += [(t2 * np.exp(1j * phi), "A", "A", r), (t2 * np.exp(-1j * phi), "B", "B", r)]
    return velmora.Model(np.array([a1, a2]), [("A", (0.0, 0.0)), ("B", tuple((a1 + a2) / 3))], hops)


@pytest.mark.parametrize("M, want", [(0.2, -1), (0.8, 0)])
def test_supercell_folds_onto_the_primitive_chern_number(M, want):
    model = haldane_model(0.1, math.pi / 2, M)
    h = model.hamiltonian(24, 24)
    assert np.max(np.abs(h - haldane_blocks(24, 0.1, math.pi / 2, M))) < 1e-12
    assert velmora.chern(free(h, 1.0)).number == want
    for cell, grid in (([[2, 0], [0, 1]], (12, 24)), ([[1, 1], [-1, 2]], (12, 12))):
        big = model.supercell(cell)
        folded = free(big.hamiltonian(*grid), float(big.cells))
        assert velmora.chern(folded).number == want


# ---------------------------------------------------------------------------
# Wilson loops
# ---------------------------------------------------------------------------

def test_wilson_loop_centres_of_an_atomic_insulator_sit_on_the_orbitals():
    f = np.broadcast_to(np.diag([-1.0, 1.0, 2.0]).astype(np.complex128), (8, 6, 3, 3)).copy()
    r = free(f, 1.0)
    tau = np.array([[0.25, 0.6], [0.7, 0.1], [0.5, 0.5]])
    assert np.allclose(velmora.wilson_loop(r).centres, 0.0, atol=1e-12)
    along_b1 = velmora.wilson_loop(r, 0, positions=tau)
    along_b2 = velmora.wilson_loop(r, 1, positions=tau)
    assert along_b1.centres.shape == (6, 1) and along_b2.centres.shape == (8, 1)
    assert np.allclose(along_b1.centres, 0.25) and np.allclose(along_b2.centres, 0.6)
    assert np.allclose(along_b1.phases, -0.5 * np.pi)
    assert np.allclose(along_b1.k, np.arange(6) / 6)


@pytest.mark.parametrize("m", [-1.0, 1.0, 3.0])
def test_wilson_centre_winds_by_minus_the_chern_number(m):
    r = free(two_band(qwz_d(m, 32)), 1.0)
    c = velmora.chern(r).number
    # the centre moves by -C as k2 runs once round (d gamma/dk2 = -int Omega dk1)
    x = velmora.wilson_loop(r, 0).centres[:, 0]
    steps = np.diff(np.concatenate([x, x[:1]]))
    assert round(float(np.sum(steps - np.round(steps)))) == -c


# ---------------------------------------------------------------------------
# Spin Chern numbers and Z2: Kane-Mele
# ---------------------------------------------------------------------------

# (lam, lam_v, lam_r) -> (C_up, C_down or None, spin Chern, Z2, method)
KANE_MELE = [((0.1, 0.0, 0.0), (-1, 1, -1.0, 1, "sz")),
             ((0.1, 0.0, 0.05), (-1, 1, -1.0, 1, "prodan")),
             ((0.1, 0.3, 0.05), (-1, 1, -1.0, 1, "prodan")),
             ((0.1, 0.7, 0.0), (0, 0, 0.0, 0, "sz")),
             ((0.1, 0.7, 0.05), (0, 0, 0.0, 0, "prodan")),
             ((-0.1, 0.0, 0.0), (1, -1, 1.0, 1, "sz"))]


@pytest.mark.parametrize("params, want", KANE_MELE)
def test_kane_mele(params, want):
    r = free(kane_mele(24, *params), 2.0)
    s = velmora.spin_chern(r)
    assert (s.up, s.down, s.number, s.method) == (want[0], want[1], want[2], want[4])
    assert velmora.z2(r) == want[3] == int(abs(s.number)) % 2
    assert velmora.chern(r).number == 0                     # time reversal: no charge Hall effect
    assert velmora.time_reversal_breaking(r) < 1e-12
    if s.method == "sz":
        assert velmora.chern(r, sector=0).number == want[0]
        assert velmora.chern(r, sector=[1, 3]).number == want[1]
        assert s.spin_gap == 2.0
    else:
        assert 1.5 < s.spin_gap < 2.0
        with pytest.raises(ValueError, match=r"spin sector 0 \(interleaved layout\) is coupled .* max \|F\|"):
            velmora.chern(r, sector=0)


def test_spin_layout_blocks():
    h = kane_mele(24, 0.1, 0.0, 0.05)
    order = np.array([0, 2, 1, 3])                           # up A, up B, down A, down B
    r = free(h[..., order[:, None], order[None, :]], 2.0)
    assert velmora.spin_chern(r, spin_layout="blocks").number == -1.0
    assert velmora.z2(r, spin_layout="blocks") == 1
    with pytest.raises(ValueError, match="breaks time reversal"):
        velmora.z2(r)                                         # read as interleaved it is not


def test_spin_sectors_of_a_result_with_sector_counts():
    model_h = kane_mele(12, 0.1, 0.0, 0.0)
    p0 = np.broadcast_to(np.eye(4) * 0.5, model_h.shape).copy()
    r = velmora.solve(velmora.uniform_weights(12, 12), model_h, np.zeros((12, 12, 1, 1)), p0, 2.0, 1e-3,
                      sectors=[0, 1, 0, 1], sector_counts=[1.0, 1.0])
    with pytest.raises(ValueError, match="one chemical potential per sector"):
        velmora.chern(r)
    assert (velmora.chern(r, sector=0).number, velmora.chern(r, sector=1).number) == (-1, 1)
    assert velmora.spin_chern(r).number == -1.0


# ---------------------------------------------------------------------------
# What is refused
# ---------------------------------------------------------------------------

def test_refusals_name_what_is_wrong_and_by_how_much():
    # the gap of Haldane's model closes at K = (1/3, 2/3) at M = 3 sqrt3 t2
    closed = free(haldane_blocks(24, 0.1, math.pi / 2, critical_mass(0.1, math.pi / 2)), 1.0)
    with pytest.raises(ValueError, match=r"bands \[0\] touch band 1: smallest direct gap .* at "
                                         r"k = \(0\.3333, 0\.6667\) \(grid point \(8, 16\)\)"):
        velmora.chern(closed)
    r = free(haldane_blocks(24, 0.1, math.pi / 2, 0.2), 1.0)
    with pytest.raises(ValueError, match="give bands or window, not both"):
        velmora.chern(r, bands=[0], window=(-5, 0))
    with pytest.raises(ValueError, match=r"window \(-1, 0\) does not hold the same bands"):
        velmora.chern(r, window=(-1, 0))
    with pytest.raises(ValueError, match=r"bands must list band indices in \[0, 2\)"):
        velmora.chern(r, bands=[2])
    three = np.zeros((24, 24, 3, 3), dtype=np.complex128)
    three[..., :2, :2] = haldane_blocks(24, 0.1, math.pi / 2, 0.2)
    three[..., 2, 2] = 5.0
    with pytest.raises(ValueError, match="even number of orbitals, not d = 3"):
        velmora.spin_chern(free(three, 1.0))
    # Haldane's model for both spins breaks time reversal by its flux
    both = np.kron(haldane_blocks(24, 0.1, math.pi / 2, 0.2), np.eye(2))
    with pytest.raises(ValueError, match=r"breaks time reversal: max \|F\(-k\) - Theta F\(k\) Theta\^-1\| is "
                                         r"0\.\d+ of max \|F\| \(tolerance 1e-06\)"):
        velmora.z2(free(both, 2.0))
    odd = free(kane_mele(12, 0.1, nk2=11), 2.0)
    with pytest.raises(ValueError, match="nk2 must be even, not 11"):
        velmora.z2(odd)
    with pytest.raises(ValueError, match="no gap"):
        velmora.spin_chern(free(kane_mele(12, 0.1), 1.5, 0.01))


# ---------------------------------------------------------------------------
# Projected bands and density of states
# ---------------------------------------------------------------------------

def test_projected_bands_and_dos():
    h = haldane_blocks(24, 0.1, math.pi / 2, 0.3)
    r = free(h, 1.0)
    rows = np.eye(2)                                           # sublattice A, sublattice B
    k = np.array([[1 / 3, 2 / 3], [2 / 3, 1 / 3], [0.1, 0.27]])
    fat = velmora.projected_bands(r, k, lambda kk: haldane_at(kk, 0.1, math.pi / 2, 0.3), rows)
    assert fat.energies.shape == (3, 2) and fat.weights.shape == (2, 3, 2)
    assert np.allclose(fat.weights.sum(axis=0), 1.0)
    # at K and K' the levels are pure sublattice: the mass on A, M -+ 3 sqrt3 t2
    # = -0.22 at K and +0.82 at K', puts A below at K and on top at K'
    assert np.allclose(fat.weights[:, 0], [[1, 0], [0, 1]], atol=1e-12)
    assert np.allclose(fat.weights[:, 1], [[0, 1], [1, 0]], atol=1e-12)
    # against numpy at the general point
    eps, u = np.linalg.eigh(haldane_at(k[2], 0.1, math.pi / 2, 0.3))
    assert np.allclose(fat.energies[2], eps) and np.allclose(fat.weights[0, 2], np.abs(u[0]) ** 2)
    e = np.linspace(-4, 4, 41)
    parts = velmora.projected_dos(r, e, 0.1, rows)
    assert parts.shape == (2, 41)
    assert np.allclose(parts.sum(axis=0), r.dos(e, 0.1), rtol=1e-12, atol=1e-14)
    # sigma_z-like signed weight: the sublattice imbalance of the DOS
    signed = velmora.projected_dos(r, e, 0.1, np.diag([1.0, -1.0])[None])
    assert np.allclose(signed[0], parts[0] - parts[1], atol=1e-13)
    with pytest.raises(ValueError, match=r"projectors must be \(m, 2\) orbital weights"):
        velmora.projected_dos(r, e, 0.1, np.eye(3))




def test_spin_chern_tolerance_reaches_the_sectors():
    # Rashba 1e-5 couples the spins by about 1e-5 of max |F|: S_z conserved at
    # tol = 1e-3, not at the default 1e-6
    r = free(kane_mele(12, 0.1, 0.0, 1e-5), 2.0)
    loose = velmora.spin_chern(r, tol=1e-3)
    assert (loose.method, loose.number) == ("sz", -1.0)
    assert velmora.chern(r, sector=0, tol=1e-3).number == -1
    assert velmora.spin_chern(r).method == "prodan"
    with pytest.raises(ValueError, match="coupled"):
        velmora.chern(r, sector=0)

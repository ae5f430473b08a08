"""velmora.plot: what each figure draws, checked on its artists against NumPy.

The states are small (6x6 to 8x8 grids) and solved once per module. Every
number drawn is compared with the same quantity computed here from the
result's arrays: site charges and moments from the density, bands from
eigvalsh of the Fock matrices at grid points, the DOS as a sum of Gaussians.
"""

from __future__ import annotations

import subprocess
import sys

import matplotlib

matplotlib.use("Agg", force=True)
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import velmora  # noqa: E402
import velmora.plot as vplot  # noqa: E402

LATTICE = np.array([[1.0, 0.0], [0.5, np.sqrt(3.0) / 2.0]])
PAULI = np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]])
# Drawn values are the computed ones passed through matplotlib's float64
# arrays, or eigenvalues of the same matrices by another route: rounding.
DRAWN_ATOL = 1e-10


def solve(model, nk, U, moments=None, T=0.02, per_site=1.0, symmetry=None):
    filling = per_site * len(model.sites) / model.cells
    p0 = model.start(nk, nk, filling, moments=moments) if model.spinful else model.start(nk, nk, filling)
    r = velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk), model.kernel(nk, nk, onsite=U),
                      p0, model.count(filling), T, symmetry=symmetry)
    assert r.converged
    return r


def triangular():
    bonds = [(-1.0, "A", "A", r) for r in ((1, 0), (0, 1), (1, -1))]
    return velmora.Model(LATTICE, [("A", (0.0, 0.0))], bonds, spinful=True)


@pytest.fixture(scope="module")
def spiral():
    """The 120 degree state on the sqrt3 x sqrt3 cell: three in-plane moments."""
    cell = triangular().supercell([[1, 1], [-1, 2]])
    angle = 2 * np.pi * np.arange(3) / 3
    return cell, solve(cell, 6, 8.0, 0.5 * np.stack([np.cos(angle), np.sin(angle), np.zeros(3)], 1))


@pytest.fixture(scope="module")
def staggered():
    """Spinless honeycomb with on-site energies +-0.5: unequal site charges."""
    b = tuple((LATTICE[0] + LATTICE[1]) / 3)
    hops = [(-1.0, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))] + [(0.5, "A", "A", (0, 0)),
                                                                          (-0.5, "B", "B", (0, 0))]
    model = velmora.Model(LATTICE, [("A", (0.0, 0.0)), ("B", b)], hops)
    return model, solve(model, 6, 1.0, per_site=0.5, T=0.1)


@pytest.fixture(scope="module")
def ferro():
    """The square-lattice ferromagnet (n = 0.9, U = 6): spin-split bands, no crossings."""
    model = velmora.Model(np.eye(2), [("A", (0.0, 0.0))], [(-1.0, "A", "A", r) for r in ((1, 0), (0, 1))],
                          spinful=True)
    return model, solve(model, 8, 6.0, np.array([[0.0, 0.0, 0.5]]), T=0.1, per_site=0.9)


@pytest.fixture(scope="module")
def neel():
    """The honeycomb Neel insulator at half filling (gap ~2.7 t)."""
    b = tuple((LATTICE[0] + LATTICE[1]) / 3)
    model = velmora.Model(LATTICE, [("A", (0.0, 0.0)), ("B", b)],
                          [(-1.0, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))], spinful=True)
    return model, solve(model, 6, 4.0, np.array([[0, 0, 0.5], [0, 0, -0.5]]))


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def gid(ax, name):
    found = [a for a in [*ax.collections, *ax.lines, *ax.patches] if a.get_gid() == name]
    assert found, f"nothing with gid {name!r}"
    return found


def site_values(model, result):
    """(charges, moments) of every site from the k-averaged density, by hand."""
    n = np.einsum("ij,ijab->ab", result.weights, result.density) / result.weights.sum()
    s = 2 if model.spinful else 1
    charges, moments = [], []
    for site in model.sites:
        idx = [s * a + x for a in site for x in range(s)]
        charges.append(np.trace(n[np.ix_(idx, idx)]).real)
        if s == 2:
            moments.append(sum(np.einsum("ist,ts->i", PAULI, n[2 * a:2 * a + 2, 2 * a:2 * a + 2]).real
                               for a in site))
    return np.array(charges), (np.array(moments) if s == 2 else None)


# ---------------------------------------------------------------------------
# state
# ---------------------------------------------------------------------------

def test_state_draws_every_site_of_every_repeat_with_its_moment(spiral):
    model, result = spiral
    ax = vplot.state(model, result, repeats=(2, 3))
    charges, moments = site_values(model, result)
    a = model.lattice
    want = np.array([model.site_positions[s] + i * a[0] + j * a[1]
                     for i in range(2) for j in range(3) for s in range(3)])
    (discs,) = gid(ax, "sites")
    boxes = [p.get_extents() for p in discs.get_paths()]
    assert len(boxes) == 3 * 2 * 3
    centres = np.array([[0.5 * (b.x0 + b.x1), 0.5 * (b.y0 + b.y1)] for b in boxes])
    assert np.allclose(centres, want, atol=1e-9)
    # the disc colour is m_z, which the 120 degree state does not have
    assert np.allclose(discs.get_array(), np.tile(moments[:, 2], 6), atol=DRAWN_ATOL)
    (arrows,) = gid(ax, "moments")
    assert np.allclose(arrows.XY, want, atol=1e-12)
    assert np.allclose(np.column_stack([arrows.U, arrows.V]), np.tile(moments[:, :2], (6, 1)), atol=DRAWN_ATOL)
    # three moments of one length at 120 degrees: the arrows say so too
    turn = np.degrees(np.arctan2(arrows.V[:3], arrows.U[:3]))
    assert np.allclose(np.sort((turn - turn[0]) % 360), [0, 120, 240], atol=0.1)
    (cell,) = gid(ax, "cell")
    assert np.allclose(cell.get_xy()[:4], [[0, 0], a[0], a[0] + a[1], a[1]])
    assert "length unit" in ax.get_xlabel() and "length unit" in ax.get_ylabel()


def test_state_of_a_spinless_model_sizes_and_colours_discs_by_charge(staggered):
    model, result = staggered
    ax = vplot.state(model, result, repeats=(1, 2), colorbar=False)
    charges, _ = site_values(model, result)
    assert charges[1] > charges[0] + 0.2                # the lower on-site energy holds more
    (discs,) = gid(ax, "sites")
    radii = np.array([0.5 * p.get_extents().width for p in discs.get_paths()])
    assert len(radii) == 4
    # area proportional to charge
    assert np.allclose(radii**2 / radii.max() ** 2, np.tile(charges / charges.max(), 2), atol=1e-6)
    assert np.allclose(discs.get_array(), np.tile(charges, 2), atol=DRAWN_ATOL)
    assert not [c for c in ax.collections if c.get_gid() == "moments"]


# ---------------------------------------------------------------------------
# bands and dos
# ---------------------------------------------------------------------------

# Every point of this path is a point of the 8x8 grid: there the bands are the
# Fock matrices' eigenvalues, which NumPy computes without any interpolation.
SQUARE_PATH = [("Γ", (0.0, 0.0)), ("X", (0.5, 0.0)), ("M", (0.5, 0.5)), ("Γ", (0.0, 0.0))]


def grid_path(nk, steps):
    corners = np.array([p for _, p in SQUARE_PATH])
    pts = [corners[0]] + [corners[s] + (j / steps) * (corners[s + 1] - corners[s])
                          for s in range(3) for j in range(1, steps + 1)]
    idx = np.rint(np.array(pts) * nk).astype(int) % nk
    dist = np.concatenate([[0], np.cumsum(np.linalg.norm(np.diff(np.array(pts) * 2 * np.pi, axis=0), axis=1))])
    return idx, dist


def test_band_lines_are_the_fock_eigenvalues_at_the_path_points(ferro):
    model, result = ferro
    ax = vplot.bands(result, SQUARE_PATH, hamiltonian=model, n=4)
    idx, dist = grid_path(8, 4)
    levels = np.linalg.eigvalsh(result.fock[idx[:, 0], idx[:, 1]])
    lines = gid(ax, "band")
    assert len(lines) == 2
    for b, line in enumerate(lines):
        assert np.allclose(line.get_xdata(), dist, atol=1e-12)
        assert np.allclose(line.get_ydata(), levels[:, b], atol=DRAWN_ATOL)
    (mu,) = gid(ax, "mu")
    assert np.allclose(mu.get_ydata(), result.mu)
    assert np.allclose(ax.get_xticks(), dist[[0, 4, 8, 12]])
    assert [t.get_text() for t in ax.get_xticklabels()] == ["Γ", "X", "M", "Γ"]
    assert "energy" in ax.get_ylabel() and "1 / length" in ax.get_xlabel()
    # a callable H draws the same bands
    ax2 = vplot.bands(result, SQUARE_PATH, hamiltonian=lambda k: model.hamiltonian(at=k), n=4)
    assert all(np.array_equal(a.get_ydata(), b.get_ydata()) for a, b in zip(lines, gid(ax2, "band")))


def test_fat_bands_carry_the_projectors_weights(ferro, staggered):
    # The staggered honeycomb: the weight on A changes along the path
    model, result = staggered
    idx, _ = grid_path(6, 3)
    _, u = np.linalg.eigh(result.fock[idx[:, 0], idx[:, 1]])
    on_a = np.diag([1.0, 0.0])
    by_numpy = np.einsum("kan,ab,kbn->kn", u.conj(), on_a, u).real        # (points, bands)
    assert np.ptp(by_numpy[:, 0]) > 0.1
    segment_mean = 0.5 * (by_numpy[:-1] + by_numpy[1:]).T.reshape(-1)     # band-major
    ax = vplot.bands(result, SQUARE_PATH, hamiltonian=model, n=3, weights=[on_a], labels=["A"])
    (lines,) = gid(ax, "weight")
    assert len(lines.get_segments()) == 2 * 9
    assert np.allclose(lines.get_array(), segment_mean, atol=DRAWN_ATOL)
    # several projectors: one LineCollection each, widths proportional to the weight
    ax = vplot.bands(result, SQUARE_PATH, hamiltonian=model, n=3, weights=np.eye(2))
    fats = gid(ax, "weight")
    assert len(fats) == 2
    for g, fat in enumerate(fats):
        share = np.abs(u[:, g, :]) ** 2
        assert np.allclose(fat.get_linewidths(), vplot._FAT * 0.5 * (share[:-1] + share[1:]).T.reshape(-1),
                           atol=1e-9)
    # a ferromagnet along z, sigma_z on a diverging scale: the lower band is
    # spin up, the upper spin down
    model, result = ferro
    sz = np.diag([1.0, -1.0])
    ax = vplot.bands(result, SQUARE_PATH, hamiltonian=model, n=4, weights=[sz])
    (lines,) = gid(ax, "weight")
    assert np.allclose(lines.get_array(), np.repeat([1.0, -1.0], 12), atol=1e-9)
    assert lines.get_clim() == pytest.approx((-1.0, 1.0))


def integral(y, x):
    """The trapezoidal rule."""
    return float(np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(x)))


def gaussians(result, e, width, weight=None):
    eps, u = np.linalg.eigh(result.fock)
    share = np.ones(eps.shape) if weight is None else np.einsum("...an,ab,...bn->...n", u.conj(), weight, u).real
    w = result.weights[..., None] * share
    x = (e[:, None] - eps.reshape(-1)[None, :]) / width
    return np.exp(-0.5 * x * x) @ w.reshape(-1) / (width * np.sqrt(2 * np.pi))


def test_dos_integrates_to_the_states_and_up_to_mu_to_the_count(neel):
    model, result = neel
    a_up = np.diag([1.0, 0, 0, 0])
    ax = vplot.dos(result, width=0.1, projectors=[a_up, np.eye(4)], labels=["A↑", "all"])
    (total,) = gid(ax, "total")
    e, d = total.get_xdata(), total.get_ydata()
    assert np.allclose(d, gaussians(result, e, 0.1), atol=1e-12)
    # 5 widths of margin on either side leave 6e-7 of every Gaussian outside
    assert integral(d, e) == pytest.approx(4 * result.weights.sum(), abs=1e-5)
    below = e <= result.mu
    # an insulator whose gap (2.7 t) is 27 widths: the occupied part is the count
    assert result.gap() > 2.0
    assert integral(d[below], e[below]) == pytest.approx(result.electron_density0, abs=1e-5)
    part, everything = gid(ax, "projected")
    assert np.allclose(part.get_ydata(), gaussians(result, e, 0.1, a_up), atol=1e-12)
    assert np.allclose(everything.get_ydata(), d, atol=1e-12)
    n_a_up = float(np.einsum("ij,ij->", result.weights, result.density[..., 0, 0].real))
    assert integral(part.get_ydata()[below], e[below]) == pytest.approx(n_a_up, abs=1e-5)
    (mu,) = gid(ax, "mu")
    assert np.allclose(mu.get_xdata(), result.mu)
    assert "D(E)" in ax.get_ylabel() and "energy" in ax.get_xlabel()


# ---------------------------------------------------------------------------
# stability_map
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def paramagnet():
    """The triangular paramagnet at U = 5, T = 0.2 on 6x6: unstable at K and K' only."""
    model, nk = triangular(), 6
    pauli = [np.eye(2), *PAULI]
    ops = np.array([(1.0 if a == 0 else -1j) * np.asarray(s) for a, s in enumerate(pauli)], dtype=np.complex128)
    flips = np.ascontiguousarray(np.broadcast_to(ops[:, None, None], (4, nk, nk, 2, 2)))
    return model, solve(model, nk, 5.0, T=0.2, symmetry=flips)


def test_stability_map_places_each_q_and_marks_the_unstable_ones(paramagnet):
    model, result = paramagnet
    b = model.reciprocal
    ax = vplot.stability_map(result, reciprocal=b, colorbar=False)
    (mesh,) = gid(ax, "stability")
    values = np.asarray(mesh.get_array()).reshape(6, 6)
    corners = mesh.get_coordinates()                                   # (7, 7, 2)
    centres = 0.25 * (corners[:-1, :-1] + corners[1:, :-1] + corners[:-1, 1:] + corners[1:, 1:])
    for i in range(6):
        for j in range(6):
            reduced = np.linalg.solve(b.T, centres[i, j])
            q = tuple(int(x) for x in np.rint(reduced * 6).astype(int) % 6)
            assert values[i, j] == pytest.approx(velmora.stability(result, q=q).eigenvalues[0], abs=1e-12)
    (marks,) = gid(ax, "unstable")
    at = np.linalg.solve(b.T, marks.get_offsets().T).T % 1.0
    assert sorted(map(tuple, np.round(at * 3).astype(int))) == [(1, 2), (2, 1)]    # K' and K
    assert "q_x" in ax.get_xlabel() and "length unit" in ax.get_xlabel()


def test_stability_map_of_a_wedge_and_of_free_electrons(paramagnet):
    model, result = paramagnet
    ax = vplot.stability_map(result, qpoints=[(0, 0), (4, 2), (-1, 0)])
    values = np.ma.filled(gid(ax, "stability")[0].get_array(), np.nan).reshape(6, 6)
    assert np.count_nonzero(np.isfinite(values)) == 3
    assert np.isfinite(values[3, 3]) and np.isfinite(values[(4 + 3) % 6, (2 + 3) % 6]) and np.isfinite(values[2, 3])
    assert "b_1" in ax.get_xlabel()
    # without interaction M is the identity: 1 at every q, nothing marked
    free = solve(model, 4, 0.0, T=0.2)
    ax = vplot.stability_map(free)
    assert np.allclose(np.asarray(gid(ax, "stability")[0].get_array()), 1.0, atol=1e-6)
    assert len(gid(ax, "unstable")[0].get_offsets()) == 0


# ---------------------------------------------------------------------------
# matplotlib is optional; refusals
# ---------------------------------------------------------------------------

def test_import_velmora_does_not_import_matplotlib():
    code = "import sys, velmora, velmora.plot; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_without_matplotlib_every_function_says_how_to_get_it(monkeypatch, spiral, neel, paramagnet):
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.setitem(sys.modules, name, None)
    model, result = spiral
    calls = [lambda: vplot.state(model, result),
             lambda: vplot.bands(neel[1], SQUARE_PATH, hamiltonian=neel[0], n=2),
             lambda: vplot.dos(result),
             lambda: vplot.stability_map(paramagnet[1], qpoints=[(0, 0)])]
    for call in calls:
        with pytest.raises(ImportError, match=r"needs matplotlib: pip install velmora\[plot\]"):
            call()


def test_refusals(spiral, staggered, ferro, paramagnet):
    model, result = spiral
    flat, flat_result = staggered
    sq, sq_result = ferro
    cases = [
        (lambda: vplot.state(model, "result"), TypeError, "result must be an ScfResult, not str"),
        (lambda: vplot.state("model", result), TypeError, "model must be a Model, not str"),
        (lambda: vplot.state(model, result, ax="axes"), TypeError, "ax must be a matplotlib Axes, not str"),
        (lambda: vplot.state(model, result, repeats=(0, 3)), ValueError, "repeats must be a positive integer, not 0"),
        (lambda: vplot.state(model, result, repeats=3), ValueError, "repeats must be a pair of integers, not 3"),
        (lambda: vplot.state(model, result, repeats=(2.0, 2)), TypeError, "repeats must be an integer, not float"),
        (lambda: vplot.state(model, result, color="size"), ValueError, "color must be 'mz' or 'charge'"),
        (lambda: vplot.state(flat, flat_result, color="mz"), ValueError, "color='mz' needs a spinful model"),
        (lambda: vplot.state(flat, result), ValueError, r"P must be \(nk1, nk2, 2, 2\)"),
        (lambda: vplot.bands(sq_result, SQUARE_PATH[:1], hamiltonian=sq), ValueError,
         "a path needs at least two points, got 1"),
        (lambda: vplot.bands(sq_result, SQUARE_PATH, hamiltonian=sq, weights=np.ones((1, 3))), ValueError,
         r"projectors must be \(m, 2\) orbital weights"),
        (lambda: vplot.bands(sq_result, SQUARE_PATH, hamiltonian=sq, weights=np.eye(2), labels=["up"]),
         ValueError, r"labels must give one name per projector \(2\), not 1"),
        (lambda: vplot.bands(sq_result, SQUARE_PATH, hamiltonian=np.zeros((3, 2, 2))), ValueError,
         "hamiltonian must have shape"),
        (lambda: vplot.dos(result, width=-1.0), ValueError, "width must be a positive finite number, not -1.0"),
        (lambda: vplot.dos(result, energies=[[0.0, 1.0]]), TypeError, "energies must be a 1-d sequence"),
        (lambda: vplot.dos(result, energies=[0.0, np.inf]), ValueError, r"energies\[1\] must be finite"),
        (lambda: vplot.stability_map(paramagnet[1], qpoints=[(1,)]), ValueError,
         r"q-point must be a pair of integers, not \(1,\)"),
        (lambda: vplot.stability_map(paramagnet[1], reciprocal=np.eye(3)), ValueError,
         r"reciprocal must be 2x2 \(rows b1, b2\), not of shape \(3, 3\)"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()

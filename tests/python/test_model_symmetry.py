"""Model.symmetry: the operations a supercell keeps, and what they do in solve.

The operations are checked as a group (unitary, closed under products, each
action once), against H(k) and against the mean-field map itself (the
self-energy of the NumPy reference is covariant under every one of them).
The physics checks run the triangular Hubbard model at U = 8t, T = 0.02t,
half filling in the sqrt3 x sqrt3 cell: a ferromagnet held by the
translations, the 120 degree state held by the spiral, and a collinear
state held by the spin rotation about z, each against the same system solved
another way (an unconstrained run, the primitive cell on the unfolded grid).
"""

import math

import numpy as np
import pytest

import velmora
from velmora import reference

# Products and sums of a few O(1) unitary entries: rounding near 1e-15.
OP_ATOL = 1e-12
# Self-energies of O(1) densities through the FFT convolution: rounding only.
SIGMA_ATOL = 1e-12
# Two runs converged to tol 1e-12 of the same fixed point: the free energy
# is stationary there, so it agrees to the rounding of the grid sums.
FREE_ENERGY_ATOL = 1e-10
# Site moments of densities converged to 1e-12.
MOMENT_ATOL = 1e-8

SQRT3 = math.sqrt(3.0)
TRIANGULAR = np.array([[1.0, 0.0], [0.5, SQRT3 / 2]])
SQRT3_CELL = [[1, 1], [-1, 2]]
SIGMA = np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]])


def triangular(spinful=True):
    return velmora.Model(TRIANGULAR, [("A", (0.0, 0.0))],
                         [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1)), (-1.0, 0, 0, (1, -1))],
                         spinful=spinful)


def square(spinful=True):
    return velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                         [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1))], spinful=spinful)


def haldane():
    """Two orbitals per cell, complex second-neighbour bonds, spinless."""
    a = np.array([[1.0, 0.0], [0.5, SQRT3 / 2]])
    orbitals = [("A", (0.0, 0.0)), ("B", tuple((a[0] + a[1]) / 3))]
    bonds = [(-1.0, "A", "B", (0, 0)), (-1.0, "A", "B", (-1, 0)), (-1.0, "A", "B", (0, -1)),
             (0.1, "A", "A", (0, 0)), (-0.1, "B", "B", (0, 0))]
    for r in ((1, 0), (0, -1), (-1, 1)):
        bonds += [(0.2j, "A", "A", r), (-0.2j, "B", "B", r)]
    return velmora.Model(a, orbitals, bonds)


def oblique_spinful():
    """Spin-orbit coupling and a field in a generic direction: translations only."""
    lattice = np.array([[1.0, 0.0], [0.3, 1.1]])
    bonds = [(0.3, "A", "A", (0, 0)), (0.7 + 0.2j, "A", "B", (0, 0)), (-0.5, "A", "A", (1, 0)),
             (0.4 - 0.3j, "B", "A", (0, 1)), (0.25j, "A", "B", (1, 1))]
    model = velmora.Model(lattice, [("A", (0.1, 0.2)), ("B", (0.6, 0.75))], bonds, spinful=True)
    soc = np.zeros((2, 2, 2, 2), dtype=complex)
    soc[0, 1] = 0.15j * SIGMA[0] + 0.1 * SIGMA[2]
    return model.with_spin_hoppings({(1, 0): soc, (-1, 0): soc.transpose(1, 0, 3, 2).conj()}) \
        .with_zeeman((0.1, -0.2, 0.05))


def dagger(u):
    return np.conj(np.swapaxes(u, -1, -2))


def average(ops, p):
    return np.einsum("gijab,ijbc,gijdc->ijad", ops, p, ops.conj()) / len(ops)


# ---------------------------------------------------------------------------
# The operations as a group
# ---------------------------------------------------------------------------

GROUPS = [
    pytest.param(square, {}, 1, id="primitive-cell"),
    pytest.param(lambda: square().supercell([[1, 1], [-1, 1]]), dict(collinear=True), 4,
                 id="square-rotated-collinear"),
    pytest.param(lambda: triangular().supercell(SQRT3_CELL), dict(spiral=(2 / 3, 1 / 3), collinear=True),
                 6, id="triangular-spiral-collinear"),
    pytest.param(lambda: haldane().supercell([[2, 0], [1, 1]]), {}, 2, id="two-orbital-spinless"),
    pytest.param(lambda: oblique_spinful().supercell([[2, 1], [0, -1]]).supercell([[1, 1], [0, 2]]), {},
                 4, id="nested-spin-orbit"),
]


@pytest.mark.parametrize("make, options, count", GROUPS)
def test_operations_are_a_group_of_symmetries_of_h_and_of_the_mean_field(make, options, count):
    model, (nk1, nk2) = make(), (4, 3)
    ops = model.symmetry(nk1, nk2, **options)
    d = model.dim
    assert ops.shape == (count, nk1, nk2, d, d)
    np.testing.assert_array_equal(ops[0], np.broadcast_to(np.eye(d), (nk1, nk2, d, d)))
    np.testing.assert_allclose(ops @ dagger(ops), np.broadcast_to(np.eye(d), ops.shape), atol=OP_ATOL)
    h = model.hamiltonian(nk1, nk2)
    np.testing.assert_allclose(ops @ h @ dagger(ops), np.broadcast_to(h, ops.shape), atol=OP_ATOL)

    # |tr(A^H B)| = d at every k exactly when B = phase(k) A: the same action
    def same_action(a, b):
        return np.allclose(np.abs(np.trace(dagger(a) @ b, axis1=-2, axis2=-1)), d, atol=1e-9)

    for g in range(count):
        assert sum(same_action(ops[g], ops[f]) for f in range(count)) == 1  # each action once
        for h_ in range(count):
            product = ops[g] @ ops[h_]
            assert any(same_action(ops[f], product) for f in range(count)), (g, h_)

    # The interaction shares the symmetry: the self-energy (exchange and
    # direct term of an onsite U and a longer-range v) of a transformed
    # density is the transformed self-energy, for any Hermitian density.
    v = model.kernel(nk1, nk2, onsite=2.0, v=lambda r: 0.7 * np.exp(-r), cutoff=1.5)
    w = velmora.uniform_weights(nk1, nk2)
    rng = np.random.default_rng(3)
    x = rng.normal(size=h.shape) + 1j * rng.normal(size=h.shape)
    p = x + dagger(x)
    sigma = reference.full_self_energy(p, v, w, True)
    for u in ops:
        np.testing.assert_allclose(reference.full_self_energy(u @ p @ dagger(u), v, w, True),
                                   u @ sigma @ dagger(u), atol=SIGMA_ATOL)


def test_translations_average_out_what_differs_between_copies():
    big = triangular().supercell(SQRT3_CELL)
    nk = 3
    ops = big.symmetry(nk, nk)
    even = big.start(nk, nk, 1.0, moments=[[0.1, -0.2, 0.4]] * 3)
    np.testing.assert_allclose(average(ops, even), even, atol=OP_ATOL)
    # unequal charges and moments go to their mean on every site
    uneven = big.start(nk, nk, 1.0, charges=[1.4, 0.8, 0.8], moments=[[0, 0, 0.5], [0, 0, -0.5], [0.3, 0, 0]])
    charges, moments = big.site_densities(average(ops, uneven), velmora.uniform_weights(nk, nk))
    np.testing.assert_allclose(charges, [1.0] * 3, atol=OP_ATOL)
    np.testing.assert_allclose(moments, [[0.1, 0.0, 0.0]] * 3, atol=OP_ATOL)


def spiral_moments(big, q, size=0.5):
    """The moment of every copy, turned by 2 pi Q.n in the plane, n its primitive cell."""
    cells = np.rint((big.site_positions - big.site_positions[0]) @ np.linalg.inv(TRIANGULAR))
    angle = 2 * np.pi * cells @ np.asarray(q)
    return size * np.stack([np.cos(angle), np.sin(angle), np.zeros_like(angle)], axis=1)


def test_the_spiral_keeps_its_own_120_degree_start_and_removes_the_other_chirality():
    big, nk = triangular().supercell(SQRT3_CELL), 3
    w = velmora.uniform_weights(nk, nk)
    for q in [(2 / 3, 1 / 3), (1 / 3, 2 / 3)]:
        start = big.start(nk, nk, 1.0, moments=spiral_moments(big, q))
        # neighbours along a1, a2 and a1 - a2 all at 120 degrees: the 120 degree state
        _, m = big.site_densities(start, w)
        cosines = (m @ m.T)[np.triu_indices(3, 1)] / 0.25
        np.testing.assert_allclose(cosines, -0.5, atol=1e-12)
        np.testing.assert_allclose(average(big.symmetry(nk, nk, spiral=q), start), start, atol=OP_ATOL)
        other = (q[1], q[0])
        _, m_other = big.site_densities(average(big.symmetry(nk, nk, spiral=other), start), w)
        np.testing.assert_allclose(m_other, 0.0, atol=OP_ATOL)


@pytest.mark.parametrize("make, options, message", [
    (lambda: triangular(spinful=False).supercell(SQRT3_CELL), dict(spiral=(2 / 3, 1 / 3)),
     r"^a spiral needs a spinful model"),
    (lambda: square(spinful=False), dict(collinear=True), r"^the collinear constraint needs a spinful model"),
    (lambda: triangular().supercell(SQRT3_CELL), dict(spiral=(2 / 3, 1 / 3), translations=False),
     r"^spiral= turns the spin with the translations: it needs translations=True$"),
    (lambda: triangular().supercell(SQRT3_CELL), dict(spiral=(1 / 3, 1 / 3, 0)),
     r"^spiral must be a finite 2-vector Q"),
    (lambda: triangular().supercell(SQRT3_CELL), dict(spiral=(1 / 3, 1 / 3)),
     r"^spiral Q = \(0\.333333, 0\.333333\) does not fit the cell: M Q = \(0\.666667, 0\.333333\) must be "
     r"integers, with M = \[\[1, 1\], \[-1, 2\]\]"),
    (lambda: square().with_zeeman((0.3, 0.0, 0.0)), dict(collinear=True),
     r"^the hoppings are not invariant under the spin rotation by 180 degrees about z: "
     r"max \|U H U\^H - H\| = 6\.000e-01"),
    (lambda: oblique_spinful().supercell([[2, 0], [0, 1]]), dict(spiral=(0.5, 0.0)),
     r"^the hoppings are not invariant under the translation by primitive a1 with a spin rotation "
     r"by 180 degrees about z"),
])
def test_impossible_operations_are_refused(make, options, message):
    with pytest.raises(ValueError, match=message):
        make().symmetry(2, 2, **options)


# ---------------------------------------------------------------------------
# In solve: the class of the start is kept
# ---------------------------------------------------------------------------

U, T, NK = 8.0, 0.02, 18


def run(model, nk1, nk2, p0, ops=None, callback=None):
    return velmora.solve(velmora.uniform_weights(nk1, nk2), model.hamiltonian(nk1, nk2),
                         model.kernel(nk1, nk2, onsite=U), p0, model.count(1.0), T, hartree=True,
                         tol=1e-12, max_iter=3000, symmetry=ops, callback=callback, threads=1)


def noisy(p, size=1e-3, seed=1):
    x = np.random.default_rng(seed).normal(size=p.shape + (2,)).view(complex)[..., 0]
    return p + size * (x + dagger(x))


def test_translations_hold_the_ferromagnet_that_an_unconstrained_run_leaves():
    big = triangular().supercell(SQRT3_CELL)
    ferro = big.start(NK, NK, 1.0, moments=[[0, 0, 0.5]] * 3)
    exact = run(big, NK, NK, ferro)  # an exact ferromagnet stays one by itself
    held = run(big, NK, NK, noisy(ferro), big.symmetry(NK, NK))
    free = run(big, NK, NK, noisy(ferro))
    assert exact.converged and held.converged and free.converged
    _, m = big.site_densities(held)
    np.testing.assert_allclose(m, np.broadcast_to(m[0], (3, 3)), atol=MOMENT_ATOL)
    assert np.linalg.norm(m[0]) > 0.7
    assert abs(held.free_energy - exact.free_energy) < FREE_ENERGY_ATOL
    assert held.free_energy / 3 == pytest.approx(-0.0537, abs=1e-4)
    # the rounding-sized noise grows into the 120 degree state without the constraint
    assert free.free_energy / 3 < -0.5
    # Held, it is a saddle point: the lowest mode of the unconstrained second
    # variation flips spins (its weight lies in the up-down blocks; the
    # rotations of the moment are zero modes, removed).
    s = velmora.stability(held)
    assert not s.stable and s.eigenvalues[0] < 0 and s.zero_modes == 2
    mode = s.modes[0]
    flip = 2 * np.sum(np.abs(mode[..., 0::2, 1::2]) ** 2)
    assert flip / np.sum(np.abs(mode) ** 2) > 0.99


def test_a_held_ferromagnet_in_a_3x1_cell_is_the_one_site_ferromagnet_on_the_unfolded_grid():
    prim = triangular()
    big = prim.supercell([[3, 0], [0, 1]])
    nk1, nk2 = 6, NK
    held = run(big, nk1, nk2, noisy(big.start(nk1, nk2, 1.0, moments=[[0, 0, 0.5]] * 3)),
               big.symmetry(nk1, nk2))
    one = run(prim, 3 * nk1, nk2, prim.start(3 * nk1, nk2, 1.0, moments=[[0, 0, 0.5]]))
    assert held.converged and one.converged
    assert abs(held.free_energy / 3 - one.free_energy) < FREE_ENERGY_ATOL
    _, m = big.site_densities(held)
    np.testing.assert_allclose(np.linalg.norm(m, axis=1), np.linalg.norm(prim.site_densities(one).moments),
                               atol=MOMENT_ATOL)


def test_the_spiral_holds_the_120_degree_state():
    big = triangular().supercell(SQRT3_CELL)
    q = (2 / 3, 1 / 3)
    start = big.start(NK, NK, 1.0, moments=spiral_moments(big, q))
    held = run(big, NK, NK, noisy(start), big.symmetry(NK, NK, spiral=q))
    free = run(big, NK, NK, start)
    assert held.converged and free.converged
    assert abs(held.free_energy - free.free_energy) < FREE_ENERGY_ATOL
    assert held.free_energy / 3 == pytest.approx(-0.513, abs=1e-3)
    _, m = big.site_densities(held)
    size = np.linalg.norm(m, axis=1)
    np.testing.assert_allclose(size, size[0], atol=MOMENT_ATOL)
    np.testing.assert_allclose(m[:, 2], 0.0, atol=MOMENT_ATOL)
    np.testing.assert_allclose(m @ m.T / size[0] ** 2, 1.5 * np.eye(3) - 0.5, atol=MOMENT_ATOL)
    assert velmora.stability(held).stable


def test_the_collinear_constraint_keeps_the_spin_flip_entries_exactly_zero():
    big = triangular().supercell(SQRT3_CELL)
    nk = 12
    # up-up-down with a tiny in-plane tilt: alone it turns into the 120 degree state
    tilted = big.start(nk, nk, 1.0, moments=[[1e-3, 0, 0.5], [0, 1e-3, 0.5], [0, 0, -0.5]])
    flips = []

    def spin_flip(p):
        return float(np.abs(p[..., 0::2, 1::2]).max())

    held = run(big, nk, nk, tilted, big.symmetry(nk, nk, translations=False, collinear=True),
               callback=lambda info: flips.append(spin_flip(info.density)))
    free = run(big, nk, nk, tilted)
    assert held.converged and free.converged
    assert flips and max(flips) == 0.0 and spin_flip(held.density) == 0.0
    assert spin_flip(free.density) > 0.1
    _, m = big.site_densities(held)
    np.testing.assert_array_equal(m[:, :2], 0.0)
    assert free.free_energy < held.free_energy - 0.01

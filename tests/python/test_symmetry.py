"""solve(symmetry=...): the group average that keeps a state in its class."""

import numpy as np
import pytest

import velmora

NK = 8


def _two_site_square(U=4.0):
    # A two-site cell of the square lattice (a1 = (1, 1), a2 = (1, -1)),
    # spinful, on-site U, at half filling.
    model = velmora.Model(np.eye(2), [("A", (0.0, 0.0))], {(1, 0): [[-1.0]], (-1, 0): [[-1.0]],
                                                         (0, 1): [[-1.0]], (0, -1): [[-1.0]]},
                          spinful=True).supercell([[1, 1], [1, -1]])
    w = velmora.uniform_weights(NK, NK)
    return model, w, model.hamiltonian(NK, NK), model.kernel(NK, NK, onsite=U), model.count(1.0)


def _collinear(nk1, nk2, d):
    # {1, diag(1, -1, 1, -1, ...)}: a rotation by pi about z (up to a phase)
    # on every spinful orbital, index 2a + s.
    ops = np.zeros((2, nk1, nk2, d, d), complex)
    ops[0] = np.eye(d)
    ops[1] = np.diag([1.0 if i % 2 == 0 else -1.0 for i in range(d)])
    return ops


def _spin_flip(P):
    return np.abs(P[..., 0::2, 1::2]).max()


def test_collinear_class_is_kept_exactly_and_the_state_is_the_averaged_starts():
    model, w, H, V, N0 = _two_site_square()
    # A non-collinear start: tilted, unequal moments on the two sites.
    p0 = model.start(NK, NK, 1.0, moments=[(0.3, 0.1, 0.5), (-0.2, 0.2, -0.4)])
    assert _spin_flip(p0) > 0.05
    ops = _collinear(NK, NK, H.shape[-1])
    kept = velmora.solve(w, H, V, p0, N0, 0.05, symmetry=ops)
    assert kept.converged
    assert _spin_flip(kept.density) == 0.0  # the average sets them to zero exactly
    # The averaged start run without the constraint reaches the same Neel
    # state: the loop maps collinear densities to collinear ones up to
    # rounding, which the average only removes.
    averaged = np.einsum("gkqab,kqbc,gkqdc->kqad", ops, p0, ops.conj()) / len(ops)
    free = velmora.solve(w, H, V, averaged, N0, 0.05)
    assert free.converged
    assert abs(kept.free_energy - free.free_energy) < 1e-9  # rounding of two runs at tol 1e-10
    np.testing.assert_allclose(kept.density, free.density, atol=1e-8)
    moments = model.site_densities(kept).moments
    assert np.allclose(moments[:, :2], 0.0) and moments[0, 2] * moments[1, 2] < 0  # Neel along z


@pytest.mark.parametrize("change, message", [
    (lambda ops: ops[:, :, :-1], "symmetry must be (count, nk1, nk2, d, d) = (count, 8, 8, 4, 4); got (2, 8, 7, 4, 4)"),
    (lambda ops: ops[:0], "symmetry must be (count, nk1, nk2, d, d) = (count, 8, 8, 4, 4); got (0, 8, 8, 4, 4)"),
    (lambda ops: ops * np.array([1, 1.5])[:, None, None, None, None],
     "symmetry[1] at k = (0, 0) is not unitary: max |U U^H - 1| = 1.25, more than 1e-10"),
])
def test_operations_are_refused_by_shape_and_value(change, message):
    _, w, H, V, N0 = _two_site_square()
    ops = change(_collinear(NK, NK, H.shape[-1]))
    with pytest.raises(ValueError) as err:
        velmora.solve(w, H, V, np.zeros_like(H), N0, 0.05, symmetry=ops)
    assert str(err.value) == message


def test_a_field_across_the_axis_is_no_symmetry_of_the_collinear_class():
    model, w, _, V, N0 = _two_site_square()
    H = model.with_zeeman([0.2, 0.0, 0.0]).hamiltonian(NK, NK)
    with pytest.raises(ValueError, match=r"symmetry\[1\] at k = \(0, 0\) does not leave the hamiltonian invariant"):
        velmora.solve(w, H, V, np.zeros_like(H), N0, 0.05, symmetry=_collinear(NK, NK, H.shape[-1]))


# -- sectors: the collinear class by blocks, and a fixed total S_z ----------------------------


def test_spin_sectors_give_the_collinear_class_of_the_group_average():
    model, w, H, V, N0 = _two_site_square()
    p0 = model.start(NK, NK, 1.0, moments=[(0.3, 0.1, 0.5), (-0.2, 0.2, -0.4)])
    by_blocks = velmora.solve(w, H, V, p0, N0, 0.05, sectors=model.spin_sectors())
    averaged = velmora.solve(w, H, V, p0, N0, 0.05, symmetry=_collinear(NK, NK, H.shape[-1]))
    assert by_blocks.converged and averaged.converged
    assert _spin_flip(by_blocks.density) == 0.0 and by_blocks.sector_mu is None
    # Two runs to tol 1e-10 of the same state, one decomposing 2x2 blocks.
    assert abs(by_blocks.free_energy - averaged.free_energy) < 1e-9
    np.testing.assert_allclose(by_blocks.density, averaged.density, atol=1e-8)
    assert abs(by_blocks.mu - averaged.mu) < 1e-8


def test_a_fixed_sz_equals_the_field_that_holds_it():
    # Two chemical potentials mu_up, mu_dn at fixed counts are one mu in a
    # Zeeman field b_z = (mu_up - mu_dn)/2 (H - b sigma_z lowers the up
    # levels by b): the same density, and mu their mean.
    model, w, H, V, _ = _two_site_square(U=2.0)
    up, down = model.spin_counts(0.8, 0.3)
    p0 = model.start(NK, NK, 0.8)
    fixed = velmora.solve(w, H, V, p0, up + down, 0.05, sectors=model.spin_sectors(), sector_counts=[up, down])
    assert fixed.converged
    mu_up, mu_dn = fixed.sector_mu
    assert fixed.mu == pytest.approx(0.5 * (mu_up + mu_dn), abs=1e-14)
    charges, moments = model.site_densities(fixed)
    assert moments[:, 2].sum() == pytest.approx(2 * 0.3, abs=1e-12)  # both sites, per primitive cell 0.3
    b = 0.5 * (mu_up - mu_dn)
    field = velmora.solve(w, model.with_zeeman([0.0, 0.0, b]).hamiltonian(NK, NK), V, fixed.density, up + down,
                          0.05, sectors=model.spin_sectors())
    assert field.converged
    # The field run starts at the fixed-S_z state: it must stay there (to
    # the rounding of b, formed from two mu's to full precision).
    np.testing.assert_allclose(field.density, fixed.density, atol=1e-9)
    assert field.mu == pytest.approx(fixed.mu, abs=1e-9)


@pytest.mark.parametrize("options, message", [
    (dict(sectors=[0, 1, 0]), "sectors must have one label per orbital: d = 4, got 3"),
    (dict(sectors=[0, 2, 0, 2]), "sectors must use every label from 0 to 2; no orbital is in sector 1"),
    (dict(sectors=[0, 1, 0, -1]), "sectors[3] = -1 is not a sector: labels are 0 to d - 1 = 3"),
    (dict(sector_counts=[1.0, 1.0]), "sector_counts need sectors"),
    (dict(sectors=[0, 1, 0, 1], sector_counts=[1.0]), "sector_counts must hold one count per sector: 2 sectors, got 1"),
    (dict(sectors=[0, 1, 0, 1], sector_counts=[1.5, 0.6]),
     "sector_counts must sum to electron_density0 = 2; they sum to 2.1000000000000001"),
    (dict(sectors=[0, 1, 0, 1], sector_counts=[2.5, -0.5]),
     "sector_counts[0] = 2.5 is outside [0, 2*sum(weights)] = [0, 2]"),
])
def test_sectors_are_refused_by_entry_and_amount(options, message):
    _, w, H, V, N0 = _two_site_square()
    with pytest.raises(ValueError) as err:
        velmora.solve(w, H, V, np.zeros_like(H), N0, 0.05, **options)
    assert str(err.value) == message


def test_a_transverse_field_couples_the_spin_sectors():
    model, w, _, V, N0 = _two_site_square()
    H = model.with_zeeman([0.2, 0.0, 0.0]).hamiltonian(NK, NK)
    with pytest.raises(ValueError, match=r"^hamiltonian couples sectors: max \|H_ab\| over a, b in different "
                                         r"sectors = 0\.2, more than 1e-10 x max\|H\|"):
        velmora.solve(w, H, V, np.zeros_like(H), N0, 0.05, sectors=model.spin_sectors())

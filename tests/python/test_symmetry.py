"""solve(symmetry=...): the group average that keeps a state in its class."""

import re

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


# -- every term of the Fock operator must keep the class --------------------------------------
#
# The loop holds the density in the class, so a term that leaves it used to
# converge all the same, at a density that is no fixed point of f(F - mu)
# (max |f(F - mu) - P| from 0.04 to 0.5 in these cases).


def _site_dependent(V):
    out = np.array(V)
    out[..., 0:2, 0:2] *= 1.5  # site A's on-site interaction stronger than site B's
    return out


def _spin_flip_tensor(d):
    # U_0212 and its partners: a spin flip on site A driven by the up density on site B.
    U = np.zeros((d,) * 4, complex)
    U[0, 2, 1, 2] = 0.8
    U = U + U.transpose(1, 0, 3, 2)
    return U + U.transpose(2, 3, 0, 1).conj()


@pytest.mark.parametrize("constraint, term, message", [
    ("translations", "kernel",
     "v_coulomb's exchange term breaks symmetry[1]: max |U S U^H - S| = {} for S = Sigma[P] of a symmetric P, "
     "more than 1e-08 x max|S| = {}"),
    ("sectors", "reference",
     "reference_density's shift couples sectors: max |S_ab| over a, b in different sectors = {} for "
     "S = Sigma[reference_density], more than 1e-08 x max|S| = {}"),
    ("sectors", "local",
     "local_interaction couples sectors: max |S_ab| over a, b in different sectors = {} for "
     "S = Sigma[P] of a block-diagonal P, more than 1e-08 x max|S| = {}"),
])
def test_a_term_that_leaves_the_class_is_refused(constraint, term, message):
    model, w, H, V, N0 = _two_site_square()
    d = H.shape[-1]
    options = dict(symmetry=model.symmetry(NK, NK)) if constraint == "translations" \
        else dict(sectors=model.spin_sectors())
    if term == "kernel":
        V = _site_dependent(V)
    elif term == "reference":
        options["reference_density"] = model.start(NK, NK, 1.0, moments=[(0.5, 0.0, 0.0), (0.5, 0.0, 0.0)])
    else:
        options["local_interaction"] = _spin_flip_tensor(d)
    p0 = model.start(NK, NK, 1.0, moments=[(0.0, 0.0, 0.5), (0.0, 0.0, 0.5)])
    # The amounts are those of a seeded random probe: a break of order one,
    # far above the tolerance.
    pattern = "^" + re.escape(message).replace(r"\{\}", "([0-9.e+-]+)") + "$"
    for call in (lambda: velmora.solve(w, H, V, p0, N0, 0.05, **options),
                 lambda: velmora.Problem(w, H, V, N0, 0.05, **options)):
        with pytest.raises(ValueError) as err:
            call()
        amount, limit = (float(x) for x in re.match(pattern, str(err.value)).groups())
        assert amount > 1e6 * limit


@pytest.mark.parametrize("constraint", ["translations", "sectors"])
def test_terms_that_share_the_class_converge_to_a_true_fixed_point(constraint):
    # Every term at once, each keeping the class: a direct term, an on-site
    # local tensor (a Kanamori tensor over the two sites as orbitals is
    # refused with translations: its bond inside the cell is no bond of the
    # neighbouring cells) and a reference density in the class.
    model, w, H, V, N0 = _two_site_square(U=3.0)
    options = dict(symmetry=model.symmetry(NK, NK)) if constraint == "translations" \
        else dict(sectors=model.spin_sectors())
    reference = model.start(NK, NK, 1.0)
    site = np.arange(H.shape[-1]) // 2
    onsite = velmora.density_density_tensor(np.where(site[:, None] == site[None, :], 1.0, 0.0))
    p0 = model.start(NK, NK, 1.0, moments=[(0.0, 0.0, 0.4), (0.0, 0.0, 0.4)])
    r = velmora.solve(w, H, V, p0, N0, 0.1, hartree=True, local_interaction=onsite,
                      reference_density=reference, **options)
    assert r.converged
    # f(F - mu) of the returned Fock matrix is the density: converged to tol
    # 1e-10, a fixed point to that and the rounding of mu.
    e, u = np.linalg.eigh(r.fock)
    P = np.einsum("...an,...n,...bn->...ab", u, velmora.reference.fermi(e, r.mu, r.T), u.conj())
    assert np.abs(P - r.density).max() < 1e-8

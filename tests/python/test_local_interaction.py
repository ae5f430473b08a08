"""Local two-body interactions: solve's local_interaction option and the
kanamori / density_density_tensor builders.

Checked against a flat kernel with the direct term (the same interaction),
an independent NumPy step written from the mean-field formula, the atomic
limit where single determinants are exact (Hund's rule), and the spin
rotation invariance of the rotationally invariant Kanamori form.
"""

import numpy as np
import pytest

import problems as pb
import velmora
import velmora.reference as ref

# Converged with tol = 1e-12: one more map moves the density by the
# contraction factor times that; 1e-10 is far below any physical error
# (a missing exchange term or a transposed n is O(0.1)).
FIXED_ATOL = 1e-10


def spinful_two_orbital(nk, ta=1.0, tb=0.5, tab=0.2):
    """Two orbitals with unequal nearest-neighbour hoppings and a small
    inter-orbital one, each doubled with spin (index 2 orbital + spin)."""
    K1, K2 = pb.k_grid(nk, nk)
    c = np.cos(K1) + np.cos(K2)
    h = np.zeros((nk, nk, 2, 2), dtype=complex)
    h[..., 0, 0], h[..., 1, 1] = -2 * ta * c, -2 * tb * c
    h[..., 0, 1] = h[..., 1, 0] = -tab * (np.cos(K1) - np.cos(K2))
    return np.kron(h, np.eye(2))


def polarised(nk, occupations):
    P = np.zeros((nk, nk, len(occupations), len(occupations)), dtype=complex)
    for i, f in enumerate(occupations):
        P[..., i, i] = f
    return P


def spin_rotation(theta, norb=2):
    """exp(-i theta sigma_x / 2) on every orbital's spin."""
    s = np.array([[np.cos(theta / 2), -1j * np.sin(theta / 2)], [-1j * np.sin(theta / 2), np.cos(theta / 2)]])
    return np.kron(np.eye(norb), s)


def test_a_density_density_tensor_is_the_flat_kernel_with_the_direct_term(vm):
    nk, d = 6, 2
    w = pb.random_weights(nk, nk, seed=2)
    H = pb.random_tight_binding(nk, nk, d, seed=3)
    Vab = np.array([[2.0, 0.7], [0.7, 1.5]])
    p0 = pb.random_hermitian_density(nk, nk, d, seed=4)
    flat = vm.solve(w, H, np.broadcast_to(Vab, (nk, nk, d, d)).astype(complex), p0, 1.0, 0.1,
                    hartree=True, tol=1e-12)
    local = vm.solve(w, H, np.zeros((nk, nk, 1, 1), complex), p0, 1.0, 0.1,
                     local_interaction=vm.density_density_tensor(Vab), tol=1e-12)
    assert flat.converged and local.converged
    assert ref.max_abs_diff(flat.density, local.density) < FIXED_ATOL
    assert abs(flat.free_energy - local.free_energy) < FIXED_ATOL
    assert ref.max_abs_diff(flat.fock, local.fock) < FIXED_ATOL


@pytest.mark.parametrize("with_kernel, with_reference", [(False, False), (True, False), (True, True)])
def test_a_kanamori_state_is_a_fixed_point_of_the_numpy_step(vm, with_kernel, with_reference):
    nk = 6
    H = spinful_two_orbital(nk)
    w = pb.uniform_weights(nk, nk)
    U = vm.kanamori(2, 3.0, J=0.6)
    V = 0.3 * pb.smooth_kernel(nk, nk) if with_kernel else np.zeros((nk, nk, 1, 1), complex)
    p_ref = 0.25 * polarised(nk, [1, 1, 1, 1]) if with_reference else None
    p0 = polarised(nk, [0.6, 0.2, 0.5, 0.1]) + 0.05 * pb.random_hermitian_density(nk, nk, 4, seed=9)
    r = vm.solve(w, H, V, p0, 1.4, 0.05, local_interaction=U, hartree=with_kernel,
                 reference_density=p_ref, tol=1e-12)
    assert r.converged
    # The map from the formula: Sigma_ac = sum_bd (U_abcd - U_abdc) n_bd,
    # n_bd = wbar sum_k P_db(k), on P - P_ref, with the kernel's terms.
    dP = r.density - (0 if p_ref is None else p_ref)
    sigma = ref.full_self_energy(dP, V, w, with_kernel, local=U)
    F = H + sigma
    assert ref.max_abs_diff(F, r.fock) < 1e-12
    P_next, _, _ = ref.occupied_density(F, w, 0.05, 1.4, exact=True)
    assert ref.max_abs_diff(P_next, r.density) < FIXED_ATOL
    # energy: sum_k w_k Re tr[P H] + 1/2 sum_k w_k Re tr[(P - P_ref) Sigma]
    energy = float(np.sum(w * np.einsum("...ab,...ba->...", r.density, H).real)
                   + 0.5 * np.sum(w * np.einsum("...ab,...ba->...", dP, sigma).real))
    assert abs(r.energy - energy) < 1e-12


@pytest.mark.parametrize("occupations, energy", [
    ([1, 0, 1, 0], 4.0 - 2 * 0.5 - 0.5),   # parallel spins, different orbitals: U' - J
    ([1, 0, 0, 1], 4.0 - 2 * 0.5),         # antiparallel, different orbitals: U'
    ([1, 1, 0, 0], 4.0),                   # one orbital doubly occupied: U
])
def test_hunds_rule_in_the_atomic_limit(vm, occupations, energy):
    # No hopping, two spinful orbitals, two electrons per site, T = 0.01:
    # single determinants are exact, and each product state is a fixed point
    # with the energy of the interaction in it (U = 4, J = 0.5, U' = 3).
    nk = 2
    r = vm.solve(pb.uniform_weights(nk, nk), np.zeros((nk, nk, 4, 4), complex), np.zeros((nk, nk, 1, 1), complex),
                 polarised(nk, occupations), 2.0, 0.01, local_interaction=vm.kanamori(2, 4.0, J=0.5))
    assert r.converged
    assert r.energy == pytest.approx(energy, abs=1e-12)
    np.testing.assert_allclose(r.orbital_occupations(), occupations, atol=1e-12)


@pytest.mark.parametrize("ising", [False, True])
def test_a_rotated_ferromagnet_is_a_fixed_point_only_for_the_invariant_form(vm, ising):
    nk, U, J = 6, 5.0, 1.0
    H = spinful_two_orbital(nk)
    w = pb.uniform_weights(nk, nk)
    if ising:
        # Hund's coupling without its spin-flip part (and without pair
        # hopping): density-density between the spin-orbitals.
        same, other = np.array([[0, U], [U, 0]]), np.array([[U - 3 * J, U - 2 * J], [U - 2 * J, U - 3 * J]])
        tensor = vm.density_density_tensor(np.block([[same, other], [other, same]]))
    else:
        tensor = vm.kanamori(2, U, J=J)
    r = vm.solve(w, H, np.zeros((nk, nk, 1, 1), complex), polarised(nk, [0.5, 0.0, 0.5, 0.0]), 1.0, 0.05,
                 local_interaction=tensor, tol=1e-12)
    assert r.converged
    moment = float(np.sum(w * np.real(r.density[..., 0, 0] - r.density[..., 1, 1]
                                      + r.density[..., 2, 2] - r.density[..., 3, 3])))
    assert moment > 0.5                               # a ferromagnet
    R = spin_rotation(np.pi / 3)
    rotated = R @ r.density @ R.conj().T
    again = vm.solve(w, H, np.zeros((nk, nk, 1, 1), complex), rotated, 1.0, 0.05, local_interaction=tensor,
                     max_iter=1, tol=1e-12)
    if ising:
        assert again.residual > 1e-3 or abs(again.free_energy - r.free_energy) > 1e-3
    else:
        assert again.residual < FIXED_ATOL
        assert again.free_energy == pytest.approx(r.free_energy, abs=FIXED_ATOL)


def test_builders_against_their_definitions(vm):
    # One orbital: the Hubbard U between the two spins.
    np.testing.assert_array_equal(vm.kanamori(1, 3.0), vm.density_density_tensor([[0.0, 3.0], [3.0, 0.0]]))
    U = vm.kanamori(3, 4.0, J=0.7)
    # the symmetries solve demands
    np.testing.assert_allclose(U, np.transpose(U, (1, 0, 3, 2)), atol=0)
    np.testing.assert_allclose(U, np.conj(np.transpose(U, (2, 3, 0, 1))), atol=0)
    # defaults: U' = U - 2J and J' = J, entry by entry (up = 0, down = 1)
    up, dn = 0, 1
    a, b = 0, 2
    assert U[2 * a + up, 2 * b + dn, 2 * a + up, 2 * b + dn] == 4.0 - 2 * 0.7          # U'
    assert U[2 * a + up, 2 * b + up, 2 * a + up, 2 * b + up] == (4.0 - 2 * 0.7) - 0.7  # U' - J
    assert U[2 * a + up, 2 * b + dn, 2 * a + dn, 2 * b + up] == -0.7                   # spin flip
    assert U[2 * a + up, 2 * a + dn, 2 * b + up, 2 * b + dn] == 0.7                    # pair hopping
    assert vm.kanamori(2, 4.0, J=0.5, J_pair=0.0)[0, 1, 2, 3] == 0.0


@pytest.mark.parametrize("change, error, message", [
    (lambda U: U[..., :3], ValueError, "local_interaction must be (d, d, d, d) = (4, 4, 4, 4); got (4, 4, 4, 3)"),
    (lambda U: np.where(np.arange(4)[None, None, None, :] == 3, np.nan, U), ValueError,
     "local_interaction must be finite: local_interaction[0, 0, 0, 3]"),
    (lambda U: U + 0.1 * (np.arange(256).reshape(4, 4, 4, 4) == 27), ValueError,
     "local_interaction is not symmetric under exchange of the particles: |U[0, 1, 2, 3] - U[1, 0, 3, 2]| = 0.1"),
    (lambda U: U + 0.1j * ((np.arange(256).reshape(4, 4, 4, 4) == 27) + (np.arange(256).reshape(4, 4, 4, 4) == 78)),
     ValueError, "local_interaction is not Hermitian"),
    (lambda U: "U", TypeError, "local_interaction must be an array of numbers"),
])
def test_refused_tensors_name_the_entry_and_the_amount(vm, change, error, message):
    nk = 2
    with pytest.raises(error) as e:
        vm.solve(pb.uniform_weights(nk, nk), np.zeros((nk, nk, 4, 4), complex), np.zeros((nk, nk, 1, 1), complex),
                 polarised(nk, [0.5] * 4), 2.0, 0.1, local_interaction=change(vm.kanamori(2, 4.0, J=0.5)))
    assert message in str(e.value), str(e.value)


def one_site(vm):
    return vm.Model(np.eye(2), [("a", (0.0, 0.0))], {}, spinful=True)   # 2 levels on its site


@pytest.mark.parametrize("call, error, message", [
    (lambda vm: vm.kanamori(0, 1.0), ValueError, "norb must be at least 1, not 0"),
    (lambda vm: vm.kanamori(2.0, 1.0), TypeError, "norb must be an integer, not float"),
    (lambda vm: vm.kanamori(2, float("nan")), ValueError, "U must be finite, not nan"),
    (lambda vm: vm.density_density_tensor([[1.0, 2.0]]), ValueError, "V_ab must be a square (d, d) matrix"),
    (lambda vm: vm.density_density_tensor([[0.0, 1.0], [2.0, 0.0]]), ValueError, "V_ab must be symmetric"),
    # finite parameters whose derived amounts leave the doubles
    (lambda vm: vm.kanamori(2, 1e308, J=-1e308), ValueError,
     "U' = U - 2 J overflows: U = 1e+308, J = -1e+308"),
    (lambda vm: vm.kanamori(2, 1.0, U_prime=1e308, J=-1e308), ValueError,
     "U' - J overflows: U' = 1e+308, J = -1e+308"),
    (lambda vm: one_site(vm).local_interaction(np.where(np.arange(16).reshape(2, 2, 2, 2) == 10, np.nan, 0.0)),
     ValueError, "U[1, 0, 1, 0] must be finite, not (nan+0j)"),
    (lambda vm: one_site(vm).local_interaction(np.full((2, 2, 2, 2), "1")), TypeError,
     "U must be an array of numbers"),
])
def test_builders_refuse_what_is_not_an_interaction(vm, call, error, message):
    with pytest.raises(error) as e:
        call(vm)
    assert message in str(e.value), str(e.value)


def test_the_local_interaction_is_saved_and_loaded(vm, tmp_path):
    nk = 2
    r = vm.solve(pb.uniform_weights(nk, nk), np.zeros((nk, nk, 4, 4), complex), np.zeros((nk, nk, 1, 1), complex),
                 polarised(nk, [1, 0, 1, 0]), 2.0, 0.01, local_interaction=vm.kanamori(2, 4.0, J=0.5))
    r.save(tmp_path / "r.npz")
    again = vm.load(tmp_path / "r.npz")
    assert again == r and again.local_interaction is not None

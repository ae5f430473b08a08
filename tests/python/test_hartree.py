"""The direct (Hartree) term and the reference density of velmora.solve,
against NumPy and against the textbook Hubbard mean field."""

import numpy as np
import pytest

import velmora.reference as ref
import problems as pb

TOL = 1e-11
# Converged to 1e-11 in the density; fields and energies built from it by
# NumPy agree to rounding, well below this.
ATOL = 1e-9


def spin_hubbard(nk=12, U=4.0, n=0.8, T=0.05, m=0.2):
    H, V = pb.spin_square_lattice(nk, nk, U=U)
    return dict(weights=pb.uniform_weights(nk, nk), hamiltonian=H, v_coulomb=V,
                p0=pb.spin_density(nk, nk, n / 2 + m / 2, n / 2 - m / 2), electron_density0=n, T=T)


def two_orbital(nk1=5, nk2=4, seed=3):
    """Random complex bands, a Hermitian (d, d) kernel, random weights: nothing special."""
    d = 2
    V = pb.smooth_matrix_kernel(nk1, nk2, d, seed=seed, strength=0.7)
    V = 0.5 * (V + np.conj(np.swapaxes(V, -1, -2)))
    return dict(weights=pb.random_weights(nk1, nk2, seed=seed + 1),
                hamiltonian=pb.random_tight_binding(nk1, nk2, d, seed=seed + 2), v_coulomb=V,
                p0=pb.random_hermitian_density(nk1, nk2, d, seed=seed + 3), electron_density0=0.9, T=0.1)


def test_scalar_kernel_hartree_is_a_uniform_shift(vm):
    args = spin_hubbard()
    plain = vm.solve(**args, tol=TOL, hartree=False)
    direct = vm.solve(**args, tol=TOL)  # the direct term is on by default
    U, n = 4.0, 0.8
    assert plain.converged and direct.converged
    assert ref.max_abs_diff(plain.density, direct.density) < ATOL
    assert direct.mu - plain.mu == pytest.approx(U * n, abs=ATOL)          # every level up by U n
    assert direct.energy - plain.energy == pytest.approx(0.5 * U * n * n, abs=ATOL)
    assert direct.free_energy - plain.free_energy == pytest.approx(0.5 * U * n * n, abs=ATOL)


def test_contact_interaction_reproduces_the_hubbard_mean_field(vm):
    # Hartree plus exchange of U on every same-site pair (same spin included)
    # is H_sigma = eps + U n_{-sigma}: the same-spin parts cancel.
    args = spin_hubbard(U=6.0, n=0.9, m=0.4)
    r = vm.solve(**args, tol=TOL, hartree=True)
    assert r.converged
    n_up = np.mean(r.density[..., 0, 0].real)
    n_dn = np.mean(r.density[..., 1, 1].real)
    eps = args["hamiltonian"][..., 0, 0].real
    assert n_up - n_dn > 0.1  # a magnetic state: the check below tells the spins apart
    assert ref.max_abs_diff(r.fock[..., 0, 0], eps + 6.0 * n_dn) < ATOL
    assert ref.max_abs_diff(r.fock[..., 1, 1], eps + 6.0 * n_up) < ATOL


@pytest.mark.parametrize("hartree", [False, True])
def test_reference_density_algebra_against_numpy(vm, hartree):
    args = two_orbital()
    p_ref = pb.random_hermitian_density(5, 4, 2, seed=40)
    r = vm.solve(**args, tol=TOL, hartree=hartree, reference_density=p_ref)
    assert r.converged
    w, H, V = args["weights"], args["hamiltonian"], args["v_coulomb"]
    P = r.density
    S = ref.full_self_energy(P - p_ref, V, w, hartree)
    assert ref.max_abs_diff(r.fock, H + S) < ATOL
    E = float(np.sum(w * np.einsum("...ab,...ba->...", P, H).real)
              + 0.5 * np.sum(w * np.einsum("...ab,...ba->...", P - p_ref, S).real))
    assert r.energy == pytest.approx(E, abs=ATOL)
    # and P is the occupied density of that Fock field
    evals, evecs = ref.bands(r.fock)
    mu = ref.find_mu_exact(evals, w, args["T"], args["electron_density0"])
    assert ref.max_abs_diff(ref.density(evals, evecs, mu, args["T"]), P) < 10 * TOL


def test_hartree_energy_against_numpy(vm):
    args = two_orbital()
    r = vm.solve(**args, tol=TOL, hartree=True)
    w, H, V = args["weights"], args["hamiltonian"], args["v_coulomb"]
    S = ref.full_self_energy(r.density, V, w, True)
    assert ref.max_abs_diff(r.fock, H + S) < ATOL
    assert r.energy == pytest.approx(ref.energy(r.density, H + S, S, w), abs=ATOL)


def test_reference_density_shape_is_checked(vm):
    args = two_orbital()
    with pytest.raises(ValueError, match=r"reference_density must be \(nk1, nk2, d, d\) = \(5, 4, 2, 2\); "
                                         r"got \(5, 4, 3, 3\)"):
        vm.solve(**args, reference_density=np.zeros((5, 4, 3, 3)))


def test_the_default_keeps_the_direct_term_where_charge_can_move_between_sites():
    # Spinful Hubbard U = 8 at n = 0.8 in a two-site cell from a Neel start.
    # The exchange alone lowers a spin by U n_sigma on its own site, which
    # rewards piling charge onto one site: a false charge-density wave. With
    # the direct term (the default) the same-spin parts cancel and the Neel
    # state keeps the uniform charge that its symmetry (a translation
    # combined with a spin flip) demands.
    import velmora
    square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                           [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
    cell = square.supercell([[1, 1], [1, -1]])
    nk, n, T = 12, 0.8, 0.05
    args = (velmora.uniform_weights(nk, nk), cell.hamiltonian(nk, nk), cell.kernel(nk, nk, onsite=8.0),
            cell.start(nk, nk, n, moments=[[0.0, 0.0, 0.3], [0.0, 0.0, -0.3]]), cell.count(n), T)
    default = velmora.solve(*args)
    exchange = velmora.solve(*args, hartree=False)
    assert default.converged and exchange.converged and default.hartree and not exchange.hartree
    charges, moments = cell.site_densities(default)
    np.testing.assert_allclose(charges, n, atol=1e-8)
    assert moments[0, 2] > 0.3 and moments[0, 2] == pytest.approx(-moments[1, 2], abs=1e-8)
    wrong, _ = cell.site_densities(exchange)
    assert abs(wrong[0] - wrong[1]) > 0.3


def test_the_default_finds_the_charge_order_of_a_nearest_neighbour_repulsion():
    # Spinless square lattice, V = 2 t between nearest neighbours, half
    # filling: the direct term alone drives the checkerboard charge order
    # (its mean-field gap 2 z V delta n opens at once at this V); the
    # exchange of the same V has no charge channel and leaves it uniform.
    import velmora
    square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                           [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))])
    cell = square.supercell([[1, 1], [1, -1]])
    nk, T = 16, 0.05
    p0 = cell.start(nk, nk, 0.5, charges=[0.6, 0.4])
    args = (velmora.uniform_weights(nk, nk), cell.hamiltonian(nk, nk), cell.kernel(nk, nk, v=lambda r: np.where(np.abs(r - 1.0) < 1e-9, 2.0, 0.0), cutoff=1.01),
            p0, cell.count(0.5), T)
    ordered = velmora.solve(*args)
    uniform = velmora.solve(*args, hartree=False)
    assert ordered.converged and uniform.converged
    charges, _ = cell.site_densities(ordered)
    assert abs(charges[0] - charges[1]) > 0.8
    plain, _ = cell.site_densities(uniform)
    assert abs(plain[0] - plain[1]) < 1e-6
    # The ordered state is the lower of the two with the direct term on.
    assert ordered.free_energy < velmora.solve(*args[:3], uniform.density, *args[4:], max_iter=1).free_energy

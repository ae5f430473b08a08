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
    plain = vm.solve(**args, tol=TOL)
    direct = vm.solve(**args, tol=TOL, hartree=True)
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

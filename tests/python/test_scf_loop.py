"""The self-consistent loop: iteration count, convergence test, the plain
fixed-point iteration (diis_size = 0), accelerated runs, and the errors that
end a call.

Convergence means both comm_tol > r (largest entry modulus of F_out P_out -
P_out F_out) and comm_tol > max |P_out - P| (P the density the iteration
started from); a NaN in either never converges.
"""

import numpy as np
import pytest

import velmora.reference as ref
import problems as pb
from conftest import (DENSITY_ATOL, ENERGY_ATOL, MU_ATOL, SCF_ATOL, assert_field_close,
                      call, problem)


def tb_model(nk=5, d=3, seed=61):
    """Random complex tight-binding model with a smooth scalar kernel; the
    plain iteration converges on it in about ten steps at T = 0.1."""
    w = pb.uniform_weights(nk, nk)
    H = pb.random_tight_binding(nk, nk, d, seed=seed)
    V = pb.smooth_kernel(nk, nk, strength=1.0)
    p0 = pb.random_hermitian_density(nk, nk, d, seed=seed + 1)
    return w, H, V, p0, 1.2, 0.1


def spin_model(nk=6):
    """Spin-diagonal square lattice with a contact interaction, started from
    a spin-imbalanced, spin-diagonal density that is not self-consistent."""
    H, V = pb.spin_square_lattice(nk, nk, U=6.0)
    return (pb.uniform_weights(nk, nk), H, V, pb.spin_density(nk, nk, 0.5, 0.2), 0.8, 0.1)


@pytest.fixture(scope="module")
def tb_fixed_point():
    w, H, V, p0, N0, T = tb_model()
    P, F, E, mu, it = ref.hf_plain(w, H, V, p0, N0, T, 300, 1e-12)
    assert it < 299
    return P


def assert_matches(res, want, atol, what):
    assert_field_close(res[0], want[0], atol, f"{what}: density")
    assert_field_close(res[1], want[1], atol, f"{what}: fock")
    assert abs(res[2] - want[2]) <= atol, f"{what}: energy {res[2]} vs {want[2]}"
    assert abs(res[3] - want[3]) <= atol, f"{what}: mu {res[3]} vs {want[3]}"


# ---------------------------------------------------------------------------
# Iteration count and the convergence test
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("comm_tol", [0.0, -1.0])
@pytest.mark.parametrize("max_iter", [1, 3])
def test_non_positive_tolerance_runs_every_iteration(vm, tb_fixed_point, comm_tol, max_iter):
    # even from the fixed point (r is rounding-small but never below 0)
    w, H, V, _, N0, T = tb_model()
    res = call(vm, **problem(w, H, V, tb_fixed_point, N0, T, max_iter=max_iter,
                             comm_tol=comm_tol, diis_size=0))
    assert res[4] == max_iter - 1


def test_plain_iterations_follow_numpy_step_by_step(vm):
    # diis_size = 0: the next density is P_out itself; after three
    # iterations everything equals the plain loop's third iterate
    w, H, V, p0, N0, T = tb_model()
    res = call(vm, **problem(w, H, V, p0, N0, T, max_iter=3, comm_tol=0.0, diis_size=0))
    want = ref.hf_plain(w, H, V, p0, N0, T, 3, 0.0)
    assert res[4] == 2
    assert_matches(res, want, DENSITY_ATOL, "three plain iterations")


def test_convergence_in_iteration_zero_returns_its_output_density(vm, tb_fixed_point):
    # p0 a little off the fixed point: iteration 0 converges, and the result
    # is that iteration's P_out (within 1e-10 of NumPy's), not p0 (1e-7 off)
    w, H, V, _, N0, T = tb_model()
    rng = np.random.default_rng(63)
    noise = rng.normal(size=tb_fixed_point.shape) + 1j * rng.normal(size=tb_fixed_point.shape)
    p0 = tb_fixed_point + 1e-7 * (noise + np.conj(np.swapaxes(noise, -1, -2)))
    res = call(vm, **problem(w, H, V, p0, N0, T, max_iter=20, comm_tol=1e-5,
                             diis_size=4, mixing_alpha=0.5))
    step = ref.hf_step(w, H, V, p0, N0, T)
    assert res[4] == 0
    assert_field_close(res[0], step.p_out, DENSITY_ATOL, "density")
    assert np.max(np.abs(res[0] - p0)) > 1e-7
    assert abs(res[2] - step.energy) <= ENERGY_ATOL
    F, mu = ref.final_pass(w, H, V, step.p_out, N0, T)
    assert_field_close(res[1], F, DENSITY_ATOL, "fock")
    assert abs(res[3] - mu) <= MU_ATOL


def _levels_model(p0_value):
    """d = 1, no interaction, T = 0: P_out is exactly 0 or 1 at every k and
    every commutator is exactly 0, so max |P_out - P| = |1 - p0_value| or
    |p0_value| exactly."""
    H = np.array([-1.0, -0.5, 0.5, 1.0], dtype=complex).reshape(2, 2, 1, 1)
    w = np.full((2, 2), 0.25)
    return w, H, np.zeros((2, 2, 1, 1)), np.full((2, 2, 1, 1), p0_value + 0j), 0.5, 0.0


@pytest.mark.parametrize(
    "comm_tol,iterations",
    [
        (0.5, 1),                           # equal to max|P_out - p0|: not converged
        (np.nextafter(0.5, 1.0), 0),        # just above: converged at once
        (np.nextafter(0.5, 0.0), 1),
        (0.0, 3),                           # equal to r = 0: never converges
    ],
)
def test_equality_does_not_converge(vm, comm_tol, iterations):
    w, H, V, p0, N0, T = _levels_model(0.5)
    res = call(vm, **problem(w, H, V, p0, N0, T, max_iter=4, comm_tol=comm_tol, diis_size=0))
    assert res[4] == iterations
    np.testing.assert_array_equal(res[0][:, :, 0, 0].real, [[1.0, 1.0], [0.0, 0.0]])


def test_commuting_start_far_from_self_consistency_keeps_iterating(vm):
    # a spin-diagonal density commutes with its Fock field, so r = 0 in
    # iteration 0; the loop must still run until the density stops changing
    w, H, V, p0, N0, T = spin_model()
    want = ref.hf_plain(w, H, V, p0, N0, T, 400, 1e-10)
    assert want[4] > 5
    res = call(vm, **problem(w, H, V, p0, N0, T, max_iter=400, comm_tol=1e-10, diis_size=0))
    assert abs(res[4] - want[4]) <= 1
    assert_matches(res, want, SCF_ATOL, "plain spin loop")
    # the exchange splits the spin bands of the converged state
    split = np.mean(res[1][..., 1, 1].real - res[1][..., 0, 0].real)
    assert split > 1.0


@pytest.mark.parametrize("diis_size,mixing_alpha", [(4, 0.5), (2, 1.0), (8, 0.2)])
def test_accelerated_runs_reach_the_plain_fixed_point(vm, diis_size, mixing_alpha):
    for name, model in (("tight-binding", tb_model()), ("spin", spin_model())):
        w, H, V, p0, N0, T = model
        want = ref.hf_plain(w, H, V, p0, N0, T, 400, 1e-10)
        res = call(vm, **problem(w, H, V, p0, N0, T, max_iter=200, comm_tol=1e-10,
                                 diis_size=diis_size, mixing_alpha=mixing_alpha))
        assert res[4] < 199, f"{name}: no convergence in 200 iterations"
        assert_matches(res, want, SCF_ATOL, f"{name}, diis_size={diis_size}")


def test_exhausted_loop_with_nan_in_unread_upper_triangle(vm):
    # the NaN never reaches the bands (lower triangle only) but poisons the
    # commutator of F_out: such a residual is not below any tolerance
    w, H, V, p0, N0, T = tb_model()
    H = H.copy()
    H[2, 3, 0, 2] = np.nan
    res = call(vm, **problem(w, H, V, p0, N0, T, max_iter=5, comm_tol=1e10, diis_size=0))
    assert res[4] == 4
    assert np.all(np.isfinite(res[0]))


# ---------------------------------------------------------------------------
# Eigen-decomposition failures
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "where,max_iter,message",
    [
        ("H lower", 1, "EVD failed"),
        ("H lower", 0, "EVD failed (final mu)"),
        ("p0", 0, "EVD failed (final mu)"),   # Sigma[p0] spreads the NaN
        ("p0", 2, "EVD failed"),
    ],
)
def test_decomposition_failure_raises_runtime_error(vm, where, max_iter, message):
    w, H, V, p0, N0, T = tb_model()
    H, p0 = H.copy(), p0.copy()
    if where == "H lower":
        H[1, 1, 2, 0] = np.nan
    else:
        p0[0, 0, 1, 1] = np.nan
    with pytest.raises(RuntimeError) as info:
        call(vm, **problem(w, H, V, p0, N0, T, max_iter=max_iter, diis_size=2))
    assert str(info.value) == message


def test_spin_diagonal_ferromagnet_converges_at_tight_tolerance(vm):
    # At the saturated ferromagnet mu sits where the count is flat to 1e-10
    # over a range that moves P_out by ~1e-9 between iterations: the
    # density-change test must allow for the search's resolution, or the
    # loop runs to max_iter at comm_tol = 1e-10.
    nk, n, T = 32, 0.6, 0.02
    H, V = pb.spin_square_lattice(nk, nk, U=7.5)
    p0 = pb.spin_density(nk, nk, 0.5, 0.1)
    w = pb.uniform_weights(nk, nk)
    res = call(vm, **problem(w, H, V, p0, n, T, max_iter=300, comm_tol=1e-10, diis_size=0))
    assert res[4] < 100
    m = np.mean(res[0][..., 0, 0].real - res[0][..., 1, 1].real)
    assert m > 0.59  # the saturated state (thermal depletion at T = 0.02 is 2e-5)

"""Exchange self-energy, seen through max_iter = 0.

With no iteration the call returns (copy of p0, H + Sigma[p0], 0.0,
mu of H + Sigma[p0], 0), so fock - H is the self-energy of p0 exactly as the
module builds it; it is compared with the explicit convolution sum.
"""

import numpy as np
import pytest

import velmora.reference as ref
import problems as pb
from conftest import (FIELD_ATOL, MU_ATOL, SIGMA_ATOL, assert_field_close, call,
                      problem)


def zero_iterations(vm, w, H, V, p0, N0=0.5, T=0.1):
    return call(vm, **problem(w, H, V, p0, N0, T, max_iter=0))


@pytest.mark.parametrize(
    "nk1,nk2,d,kind",
    [
        (4, 4, 2, "scalar"),
        (4, 4, 2, "matrix"),
        (5, 3, 3, "scalar"),   # odd sizes: shifts 2 and 1
        (5, 3, 3, "matrix"),
        (2, 3, 1, "scalar"),
        (1, 4, 2, "matrix"),   # one-dimensional grids: shift 0 on the unit axis
        (6, 1, 2, "scalar"),
        (3, 4, 4, "matrix"),
    ],
)
def test_self_energy_of_p0_matches_direct_sum(vm, nk1, nk2, d, kind):
    w = pb.random_weights(nk1, nk2, seed=31) * 2.5   # weight_mean != 1/N
    H = pb.random_tight_binding(nk1, nk2, d, seed=32)
    # a non-Hermitian p0 and a complex kernel: every entry is convolved on its
    # own, so transposition or conjugation errors cannot cancel
    rng = np.random.default_rng(33)
    p0 = rng.normal(size=(nk1, nk2, d, d)) + 1j * rng.normal(size=(nk1, nk2, d, d))
    if kind == "scalar":
        V = pb.smooth_kernel(nk1, nk2) * (1.0 + 0.3j)
    else:
        V = pb.smooth_matrix_kernel(nk1, nk2, d, seed=34) * np.exp(
            1j * rng.uniform(0, np.pi, size=(d, d)))
    res = zero_iterations(vm, w, H, V, p0)
    np.testing.assert_array_equal(res[0], p0)
    assert_field_close(res[1] - H, ref.self_energy_direct(p0, V, w), SIGMA_ATOL, "Sigma[p0]")
    assert res[2] == 0.0 and res[4] == 0
    # mu is placed on the eigenvalues of the returned Fock field
    evals = ref.bands(res[1])[0]
    assert abs(res[3] - ref.find_mu(evals, w, 0.1, 0.5)) <= MU_ATOL


def test_worked_2x2_case(vm):
    # P = 1 at grid point (0, 0): the result at (1,1),(1,0),(0,1),(0,0) is
    # -0.25 times the kernel at (0,0),(0,1),(1,0),(1,1)
    alpha, beta, gamma, delta = 1.0, 2.0 + 1j, -3.0, 0.5j
    V = np.array([[alpha, beta], [gamma, delta]])[:, :, None, None]
    p0 = np.zeros((2, 2, 1, 1), dtype=complex)
    p0[0, 0] = 1.0
    res = zero_iterations(vm, np.full((2, 2), 0.25), np.zeros((2, 2, 1, 1)), V, p0)
    want = -0.25 * np.array([[delta, gamma], [beta, alpha]])
    assert_field_close(res[1][:, :, 0, 0], want, SIGMA_ATOL, "worked case")


def test_delta_kernel_moves_density_by_half_the_grid(vm):
    nk1, nk2, d = 5, 4, 2
    w = pb.random_weights(nk1, nk2, seed=35)
    p0 = pb.random_hermitian_density(nk1, nk2, d, seed=36)
    V = np.zeros((nk1, nk2, d, d), dtype=complex)
    V[0, 0] = 1.0
    res = zero_iterations(vm, w, np.zeros((nk1, nk2, d, d)), V, p0)
    want = np.roll(-(w.sum() / w.size) * p0, (2, 2), axis=(0, 1))
    assert_field_close(res[1], want, SIGMA_ATOL, "delta kernel")


def test_matrix_kernel_with_equal_entries_equals_scalar_kernel(vm):
    nk1, nk2, d = 4, 3, 3
    w = pb.uniform_weights(nk1, nk2)
    H = pb.random_tight_binding(nk1, nk2, d, seed=37)
    p0 = pb.random_hermitian_density(nk1, nk2, d, seed=38)
    Vs = pb.smooth_kernel(nk1, nk2, strength=1.7)
    Vm = np.ascontiguousarray(np.broadcast_to(Vs, (nk1, nk2, d, d)))
    a = zero_iterations(vm, w, H, Vs, p0)
    b = zero_iterations(vm, w, H, Vm, p0)
    assert_field_close(a[1], b[1], FIELD_ATOL, "scalar vs matrix kernel")


@pytest.mark.parametrize("case", ["zero weights", "zero density"])
def test_vanishing_self_energy(vm, case):
    nk1, nk2, d = 4, 4, 2
    H = pb.random_tight_binding(nk1, nk2, d, seed=39)
    w = np.zeros((nk1, nk2)) if case == "zero weights" else pb.uniform_weights(nk1, nk2)
    p0 = (np.zeros((nk1, nk2, d, d)) if case == "zero density"
          else pb.random_hermitian_density(nk1, nk2, d, seed=40))
    res = zero_iterations(vm, w, H, pb.smooth_kernel(nk1, nk2), p0)
    assert_field_close(res[1], H, 0.0, case)

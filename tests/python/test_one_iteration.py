"""Bands, chemical potential, occupied density and energy of one iteration.

With max_iter = 1, diis_size = 0 and comm_tol = 0 the call runs exactly one
iteration and hands back its occupied density unchanged:
    density = P_out = f(H + Sigma[p0]) at the mu that holds N0,
    fock    = H + Sigma[P_out],
    energy  = sum_k w_k Re tr(P_out (fock - Sigma[P_out] / 2)),
    mu      = mu placed on the eigenvalues of fock.
Each piece is recomputed with NumPy.
"""

import math

import numpy as np
import pytest

import velmora.reference as ref
import problems as pb
from conftest import (COUNT_ATOL, DENSITY_ATOL, ENERGY_ATOL, FIELD_ATOL, MU_ATOL,
                      REPRO_ATOL, assert_field_close, call, problem)


def one_iteration(vm, w, H, V, p0, N0, T):
    return call(vm, **problem(w, H, V, p0, N0, T, max_iter=1, comm_tol=0.0, diis_size=0))


def gapped_two_band(nk1, nk2, seed):
    """Two bands split by a gap of about 3 at every k."""
    H = 0.3 * pb.random_tight_binding(nk1, nk2, 2, seed=seed)
    return H + np.diag([-2.0, 2.0])


MODELS = {
    "d3 scalar kernel": lambda: (pb.uniform_weights(4, 4),
                                 pb.random_tight_binding(4, 4, 3, seed=41),
                                 pb.smooth_kernel(4, 4, strength=1.2),
                                 pb.random_hermitian_density(4, 4, 3, seed=42), 1.4, 0.1),
    "d4 matrix kernel, unequal weights": lambda: (
        pb.random_weights(5, 4, seed=43) * 2.0,
        pb.random_tight_binding(5, 4, 4, seed=44),
        pb.smooth_matrix_kernel(5, 4, 4, seed=45, strength=0.7),
        pb.random_hermitian_density(5, 4, 4, seed=46), 3.1, 0.05),
    "d2 insulator at T = 0": lambda: (pb.uniform_weights(6, 6), gapped_two_band(6, 6, 47),
                                      pb.smooth_kernel(6, 6, strength=0.5),
                                      pb.random_hermitian_density(6, 6, 2, seed=48), 1.0, 0.0),
    "d1 negative T": lambda: (pb.uniform_weights(4, 6),
                              pb.random_tight_binding(4, 6, 1, seed=49),
                              pb.smooth_kernel(4, 6),
                              np.full((4, 6, 1, 1), 0.3 + 0j), 0.3, -0.2),
    "weights summing to nk1*nk2": lambda: (np.ones((4, 4)),
                                           pb.random_tight_binding(4, 4, 2, seed=50),
                                           pb.smooth_kernel(4, 4, strength=0.05),
                                           pb.random_hermitian_density(4, 4, 2, seed=51),
                                           20.0, 0.2),
}


@pytest.mark.parametrize("name", list(MODELS))
def test_one_iteration_matches_numpy(vm, name):
    w, H, V, p0, N0, T = MODELS[name]()
    res = one_iteration(vm, w, H, V, p0, N0, T)
    step = ref.hf_step(w, H, V, p0, N0, T)
    assert res[4] == 0
    assert_field_close(res[0], step.p_out, DENSITY_ATOL, "density")
    assert_field_close(res[1], step.f_out, DENSITY_ATOL, "fock")
    assert abs(res[2] - step.energy) <= ENERGY_ATOL
    evals = ref.bands(step.f_out)[0]
    assert abs(res[3] - ref.find_mu(evals, w, T, N0)) <= MU_ATOL
    # the returned density is Hermitian and holds the target count
    assert_field_close(res[0], np.conj(np.swapaxes(res[0], -1, -2)), 1e-12, "hermitian")
    count = float(np.sum(w * np.trace(res[0], axis1=-2, axis2=-1).real))
    assert abs(count - N0) <= COUNT_ATOL
    # returned fock is H + Sigma of the returned density
    assert_field_close(res[1], H + ref.self_energy(res[0], V, w), FIELD_ATOL,
                       "fock of density")


def test_insulator_density_is_the_occupied_projector(vm):
    w, H, V, p0, N0, T = MODELS["d2 insulator at T = 0"]()
    res = one_iteration(vm, w, H, V, p0, N0, T)
    F = H + ref.self_energy(p0, V, w)
    evals, evecs = ref.bands(F)
    assert evals[..., 0].max() + 1.0 < evals[..., 1].min()   # the model has a gap
    lower = evecs[..., :, :1]
    proj = lower @ np.conj(np.swapaxes(lower, -1, -2))
    assert_field_close(res[0], proj, 1e-12, "projector")


def test_energy_pairs_entries_as_the_matrix_trace(vm):
    # a complex Hermitian model where Re sum P_ab X_ab (no transposition)
    # differs from Re tr(P X) by O(1)
    w, H, V, p0, N0, T = MODELS["d3 scalar kernel"]()
    H = H + 1j * np.array([[0, -1.5, 0], [1.5, 0, -0.8], [0, 0.8, 0]])
    res = one_iteration(vm, w, H, V, p0, N0, T)
    step = ref.hf_step(w, H, V, p0, N0, T)
    X = step.f_out - 0.5 * step.sigma_out
    untransposed = float(np.sum(w * np.sum(step.p_out * X, axis=(-2, -1)).real))
    assert abs(untransposed - step.energy) > 0.1
    assert abs(res[2] - step.energy) <= ENERGY_ATOL


def test_only_the_lower_triangle_of_the_fock_matrix_is_diagonalised(vm):
    w, H, V, p0, N0, T = MODELS["d3 scalar kernel"]()
    rng = np.random.default_rng(52)
    G = H.copy()
    iu = np.triu_indices(3, 1)
    G[..., iu[0], iu[1]] += rng.normal(size=(4, 4, 3)) + 1j * rng.normal(size=(4, 4, 3))
    G[..., [0, 1, 2], [0, 1, 2]] += 1j * rng.normal(size=(4, 4, 3))
    clean = one_iteration(vm, w, H, V, p0, N0, T)
    dirty = one_iteration(vm, w, G, V, p0, N0, T)
    # same bands, same mu, same density ...
    assert_field_close(dirty[0], clean[0], REPRO_ATOL, "density")
    assert abs(dirty[3] - clean[3]) <= REPRO_ATOL
    # ... while the Fock sum keeps every entry of H as given
    assert_field_close(dirty[1] - clean[1], G - H, FIELD_ATOL, "fock difference")


# ---------------------------------------------------------------------------
# Chemical potential. With a zero kernel the Fock field is H itself, so
# max_iter = 0 returns mu placed on the eigenvalues of H; d = 1 makes those
# eigenvalues exactly Re H, so the search is compared with NumPy exactly.
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "levels,weights,T,N0",
    [
        # g(lo) is exactly zero at the start: mu must stay below the lowest
        # level (count 0), not end above both levels (count 2)
        ([-1.0, 1.0], [1.0, 1.0], 0.0, 0.0),
        # T = 0, target filling the lower level: first midpoint in the gap
        ([-1.0, 1.0], [1.0, 1.0], 0.0, 1.0),
        ([-1.0, -1.0, 0.5, 2.0], [0.25, 0.25, 0.25, 0.25], 0.0, 0.5),
        # a zero-weight k-point still widens the bracket
        ([-1.0, 1.0, 100.0], [1.0, 1.0, 0.0], 0.0, 1.0),
        # finite, negative and NaN temperatures
        ([-0.7, 0.2, 0.9, 1.4], [0.1, 0.4, 0.3, 0.2], 0.2, 0.55),
        ([-0.7, 0.2, 0.9, 1.4], [0.1, 0.4, 0.3, 0.2], -0.2, 0.55),
        ([-0.7, 0.2, 0.9, 1.4], [0.1, 0.4, 0.3, 0.2], float("nan"), 0.4),
        ([-0.7, 0.2, 0.9, 1.4], [0.1, 0.4, 0.3, 0.2], 3e-7, 0.4),
        # unreachable targets: the nearer end after 60 expansions
        ([-1.0, 1.0], [1.0, 1.0], 0.0, 3.0),
        ([-1.0, 1.0], [1.0, 1.0], 0.0, -1.0),
        ([-1.0, 1.0], [0.0, 0.0], 0.0, 1.0),
    ],
)
def test_chemical_potential_search(vm, levels, weights, T, N0):
    n = len(levels)
    H = np.array(levels, dtype=complex).reshape(1, n, 1, 1)
    w = np.array(weights).reshape(1, n)
    res = call(vm, **problem(w, H, np.zeros((1, n, 1, 1)), np.zeros((1, n, 1, 1)),
                             N0, T, max_iter=0))
    want = ref.find_mu(np.array(levels).reshape(1, n, 1), w, T, N0)
    assert math.isclose(res[3], want, rel_tol=1e-12, abs_tol=MU_ATOL), (res[3], want)
    got_count = ref.electron_count(np.array(levels).reshape(1, n, 1), w, res[3], T)
    want_count = ref.electron_count(np.array(levels).reshape(1, n, 1), w, want, T)
    assert abs(got_count - want_count) <= COUNT_ATOL

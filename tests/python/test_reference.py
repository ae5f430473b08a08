"""Checks of the NumPy reference itself, against hand-computable cases.

The other test files trust ``reference`` as the independent computation, so
its pieces are first checked against each other (FFT against the explicit
sum) and against cases whose answers are known in closed form.
"""

import math

import numpy as np
import pytest

import velmora.reference as ref
import problems as pb
from conftest import SIGMA_ATOL, assert_field_close


@pytest.mark.parametrize("nk1,nk2,d", [(4, 4, 2), (5, 3, 3), (1, 4, 2), (2, 3, 1), (3, 1, 2)])
@pytest.mark.parametrize("kind", ["scalar", "matrix"])
def test_self_energy_fft_matches_direct_sum(nk1, nk2, d, kind):
    P = pb.random_hermitian_density(nk1, nk2, d, seed=1)
    w = pb.random_weights(nk1, nk2, seed=2)
    V = (pb.smooth_kernel(nk1, nk2) if kind == "scalar"
         else pb.smooth_matrix_kernel(nk1, nk2, d, seed=3))
    assert_field_close(ref.self_energy(P, V, w), ref.self_energy_direct(P, V, w),
                       SIGMA_ATOL, "fft vs direct")


def test_self_energy_worked_2x2_case():
    # P = 1 at (0, 0); kernel values alpha..delta at (0,0),(0,1),(1,0),(1,1);
    # the convolution at (i1,i2) is K[i1,i2], stored at (i1+1, i2+1) mod 2.
    a, b, c, dl = 1.0, 2.0 + 1j, -3.0, 0.5j
    V = np.array([[a, b], [c, dl]], dtype=complex)[:, :, None, None]
    P = np.zeros((2, 2, 1, 1), dtype=complex)
    P[0, 0] = 1.0
    w = np.full((2, 2), 0.25)
    want = -0.25 * np.array([[dl, c], [b, a]])
    for f in (ref.self_energy_direct, ref.self_energy):
        assert_field_close(f(P, V, w)[:, :, 0, 0], want, SIGMA_ATOL, f.__name__)


def test_self_energy_delta_kernel_is_shifted_scaled_density():
    nk1, nk2, d = 5, 4, 2
    P = pb.random_hermitian_density(nk1, nk2, d, seed=4)
    w = pb.random_weights(nk1, nk2, seed=5) * 3.0
    V = np.zeros((nk1, nk2, 1, 1), dtype=complex)
    V[0, 0] = 1.0
    want = np.roll(-(w.sum() / w.size) * P, (2, 2), axis=(0, 1))
    assert_field_close(ref.self_energy_direct(P, V, w), want, SIGMA_ATOL, "delta kernel")


def test_bands_read_lower_triangle_only():
    rng = np.random.default_rng(6)
    H = pb.random_tight_binding(3, 3, 3, seed=7)
    evals, evecs = ref.bands(H)
    # eigen-equation of the Hermitian H, ascending order, unit vectors
    assert_field_close(H @ evecs, evecs * evals[..., None, :], 1e-12, "H V = V eps")
    assert np.all(np.diff(evals, axis=-1) >= 0)
    # garbage in the strict upper triangle and on the imaginary diagonal
    G = H.copy()
    iu = np.triu_indices(3, 1)
    G[..., iu[0], iu[1]] = rng.normal(size=(3, 3, 3)) * 5 + 1j
    G[..., [0, 1, 2], [0, 1, 2]] += 1j * rng.normal(size=(3, 3, 3))
    assert_field_close(ref.bands(G)[0], evals, 0.0, "eigenvalues")


def test_fermi_cutoffs_and_temperature_rules():
    T = 0.25
    assert ref.fermi(40 * T, 0.0, T) == 0.0
    assert ref.fermi(-40 * T, 0.0, T) == 1.0
    assert ref.fermi(0.0, 0.0, T) == 0.5
    assert ref.fermi(0.3, 0.1, -T) == ref.fermi(0.3, 0.1, T)
    # T = 0 and NaN T act as 1e-12: levels 4e-11 or more from mu are exactly
    # full or empty, closer ones are partially occupied
    assert ref.fermi(-4e-11, 0.0, 0.0) == 1.0
    assert ref.fermi(4e-11, 0.0, float("nan")) == 0.0
    assert 0.0 < ref.fermi(1e-12, 0.0, 0.0) < 0.5


@pytest.mark.parametrize(
    "levels,weights,T,N0,check",
    [
        # target equal to the count below the lowest level: g(lo) is exactly 0
        # at the start; the search must not leave the empty side of level -1
        ([-1.0, 1.0], [1.0, 1.0], 0.0, 0.0, "count"),
        # the target fills exactly one level at T = 0: mu lands in the gap
        ([-1.0, 1.0], [1.0, 1.0], 0.0, 1.0, "count"),
        ([-1.0, 1.0], [1.0, 1.0], 0.0, 2.0, "count"),
        ([-0.7, 0.2, 0.9, 1.4], [0.1, 0.4, 0.3, 0.2], 0.2, 0.55, "count"),
        ([-0.7, 0.2, 0.9, 1.4], [0.1, 0.4, 0.3, 0.2], -0.2, 0.55, "count"),
        # unreachable targets: the nearer end after 60 triplings
        ([-1.0, 1.0], [1.0, 1.0], 0.0, 3.0, "high"),
        ([-1.0, 1.0], [1.0, 1.0], 0.0, -1.0, "low"),
    ],
)
def test_find_mu_places_the_target_count(levels, weights, T, N0, check):
    ev = np.array(levels).reshape(1, -1, 1)
    w = np.array(weights).reshape(1, -1)
    mu = ref.find_mu(ev, w, T, N0)
    if check == "count":
        assert abs(ref.electron_count(ev, w, mu, T) - N0) < 1e-9
    else:
        # lo and hi after 60 expansions: centre 0, half-width (1 + 1e-5) * 3**60
        end = (1.0 + ref.WIDTH_FIXED) * 3.0 ** 60
        assert math.isclose(abs(mu), end, rel_tol=1e-12)
        assert (mu > 0) == (check == "high")


def test_find_mu_zero_target_below_lowest_level():
    ev = np.array([-1.0, 1.0]).reshape(1, 2, 1)
    mu = ref.find_mu(ev, np.ones((1, 2)), 0.0, 0.0)
    assert -1.0 - ref.WIDTH_FIXED <= mu < -1.0


def test_energy_uses_the_matrix_trace():
    P = np.array([[0, 1j], [-1j, 0]]).reshape(1, 1, 2, 2)
    X = P.copy()
    assert ref.energy(P, X, np.zeros_like(P), np.ones((1, 1))) == 2.0
    # F - Sigma/2 enters: with F = Sigma = X the energy is halved
    assert ref.energy(P, X, X, np.ones((1, 1))) == 1.0


def test_residual_propagates_nan():
    F = np.diag([1.0, 2.0]).astype(complex).reshape(1, 1, 2, 2)
    P = np.zeros_like(F)
    P[0, 0, 0, 1] = 1.0
    assert ref.residual(F, P) == 1.0
    P[0, 0, 1, 1] = np.nan
    assert math.isnan(ref.residual(F, P))


def test_density_is_fermi_function_of_fock():
    F = pb.random_tight_binding(3, 4, 3, seed=8)
    w = pb.uniform_weights(3, 4)
    P, mu, evals = ref.occupied_density(F, w, 0.1, 1.3)
    assert_field_close(P, np.conj(np.swapaxes(P, -1, -2)), 1e-14, "hermitian")
    count = float(np.sum(w * np.trace(P, axis1=-2, axis2=-1).real))
    assert abs(count - 1.3) < 1e-9
    assert ref.residual(F, P) < 1e-12


def test_spin_model_plain_loop_reaches_a_split_fixed_point():
    nk = 6
    H, V = pb.spin_square_lattice(nk, nk)
    w = pb.uniform_weights(nk, nk)
    p0 = pb.spin_density(nk, nk, 0.5, 0.2)
    step0 = ref.hf_step(w, H, V, p0, 0.8, 0.1)
    # a spin-diagonal start commutes with its Fock field: the commutator alone
    # cannot tell that p0 is not self-consistent
    assert step0.residual == 0.0
    assert ref.max_abs_diff(step0.p_out, p0) > 0.1
    P, F, E, mu, it = ref.hf_plain(w, H, V, p0, 0.8, 0.1, 300, 1e-10)
    assert 0 < it < 299
    again = ref.hf_step(w, H, V, P, 0.8, 0.1).p_out
    assert ref.max_abs_diff(again, P) < 1e-9
    n_up = float(np.sum(w * P[..., 0, 0].real))
    n_dn = float(np.sum(w * P[..., 1, 1].real))
    assert n_up - n_dn > 0.3
    # the exchange lowers the majority band by U times the splitting
    split = float(np.mean(F[..., 1, 1].real - F[..., 0, 0].real))
    assert abs(split - 6.0 * (n_up - n_dn)) < 1e-9


DELTA = ref.PRECONDITION_SHIFT


@pytest.mark.parametrize("R, want", [
    # one entry above the diagonal: divided by eps_0 - eps_1 + delta (negative)
    ([[0, 1], [0, 0]], [[0, 1 / (1 - 2 + DELTA)], [0, 0]]),
    ([[0, 0], [1, 0]], [[0, 0], [1 / (2 - 1 + DELTA), 0]]),
    # diagonal in the eigenbasis: divided by the shift alone
    ([[0.3, 0], [0, -2j]], [[0.3 / DELTA, 0], [0, -2j / DELTA]]),
    ([[0, 0], [0, 0]], [[0, 0], [0, 0]]),
])
def test_precondition_divides_by_signed_level_gaps_plus_shift(R, want):
    F = np.diag([1.0, 2.0]).astype(complex).reshape(1, 1, 2, 2)
    X = ref.precondition(F, np.array(R, dtype=complex).reshape(1, 1, 2, 2))
    assert_field_close(X[0, 0], np.array(want, dtype=complex), 1e-9, "X")


def test_precondition_is_the_projector_sum_and_reads_lower_triangle():
    # X = sum_ij Pi_i R Pi_j / (eps_i - eps_j + delta), written with the
    # projectors of each level: independent of the eigenvectors' phases.
    F = pb.random_tight_binding(2, 3, 3, seed=21)
    R = pb.random_hermitian_density(2, 3, 3, seed=22) * (1 + 0.5j)
    evals, U = np.linalg.eigh(F)
    proj = np.einsum("...ai,...bi->...iab", U, np.conj(U))
    want = np.zeros_like(R)
    for i in range(3):
        for j in range(3):
            gap = evals[..., i] - evals[..., j] + DELTA
            want += proj[..., i, :, :] @ R @ proj[..., j, :, :] / gap[..., None, None]
    G = F.copy()
    G[..., 0, 2] = 7.0 + 3j          # the upper triangle is never read
    # 1/delta = 1e3 scales the rounding of the diagonal terms
    assert_field_close(ref.precondition(G, R), want, 1e-10, "X")


def test_occupation_sums_against_density_and_count():
    F = pb.random_tight_binding(4, 3, 3, seed=23)
    w = pb.random_weights(4, 3, seed=24)
    T = 0.3
    P, mu, evals = ref.occupied_density(F, w, T, 1.4, exact=True)
    sums = ref.occupation_sums(evals, w, mu, T)
    # the entropy of the levels' occupations is that of the density's eigenvalues
    assert sums.entropy == pytest.approx(ref.entropy(P, w), abs=1e-12)
    # dN/dmu by a central difference: error O(h^2 N''') ~ 1e-10 for h = 1e-5
    h = 1e-5
    slope = (ref.electron_count(evals, w, mu + h, T) - ref.electron_count(evals, w, mu - h, T)) / (2 * h)
    assert sums.dos == pytest.approx(slope, abs=1e-8)
    f = ref.fermi(evals, mu, T)
    assert sums.max_response == pytest.approx(float(np.max(f * (1 - f))) / T, rel=1e-14)
    assert ref.mu_resolution(evals, w, mu, T) == pytest.approx(
        2e-10 / min(sums.dos, 1.0) * sums.max_response, rel=1e-14)
    # nothing partly occupied: no entropy, no resolution allowance
    assert ref.mu_resolution(np.array([[[-1.0, 1.0]]]), np.ones((1, 1)), 0.0, 1e-3) == 0.0


def test_find_mu_exact_holds_the_count_and_stays_in_a_gap():
    F = pb.random_tight_binding(3, 3, 2, seed=25)
    w = pb.uniform_weights(3, 3)
    evals = np.linalg.eigvalsh(F)
    mu = ref.find_mu_exact(evals, w, 0.2, 0.7)
    # within 8 ulps of the target, where find_mu stops at 1e-10
    assert abs(ref.electron_count(evals, w, mu, 0.2) - 0.7) <= 8 * np.finfo(float).eps * 1.7
    # A filled lower band at T = 0 with weights whose rounded sum is 1 + 2e-16:
    # every mu in the gap misses the target 1 by that ulp, and a search that
    # wanted the count exact would walk to the top of the lower band.
    w = pb.random_weights(3, 3, seed=3)
    assert float(np.sum(w)) != 1.0
    rng = np.random.default_rng(26)
    levels = np.stack([rng.uniform(-2, -1, (3, 3)), rng.uniform(1, 2, (3, 3))], axis=-1)
    mu = ref.find_mu_exact(levels, w, 0.0, 1.0)
    assert levels[..., 0].max() + 0.1 < mu < levels[..., 1].min() - 0.1


def test_plain_step_holds_the_density_own_count():
    # Without interaction F = H whatever P is: the step returns f(H - mu) with
    # mu placed on the count P holds, so an occupied density of H is returned
    # unchanged and any other density's count is kept.
    H = pb.random_tight_binding(4, 3, 3, seed=27)
    w = pb.random_weights(4, 3, seed=28)
    V = np.zeros((4, 3, 1, 1), dtype=complex)
    P, _, _ = ref.occupied_density(H, w, 0.2, 1.3, exact=True)
    assert_field_close(ref.plain_step(w, H, V, P, 0.2), P, 1e-12, "fixed point")
    Q = pb.random_hermitian_density(4, 3, 3, seed=29)
    assert ref.density_count(ref.plain_step(w, H, V, Q, 0.2), w) == pytest.approx(ref.density_count(Q, w),
                                                                                  abs=1e-12)


def test_the_references_constants_are_the_cores():
    # The reference writes its constants out; the core exports its own. A
    # wrong constant on either side fails here instead of being mirrored.
    from velmora import _velmora as core
    for name in ("DIIS_THRESHOLD", "DEGENERATE_ULPS", "MAX_BISECTIONS", "MAX_EXPANSIONS", "MU_TOL",
                 "PRECONDITION_SHIFT", "T_FLOOR", "WIDTH_FIXED", "WIDTH_T_MIN", "X_CUTOFF"):
        assert getattr(ref, name) == getattr(core, name), name
    assert ref.WIDTH_FIXED == 9.999999999999999e-06
    assert [ref.q_zero_index(n) for n in range(1, 9)] == [core.q_zero_index(n) for n in range(1, 9)] \
        == [0, 1, 2, 2, 3, 3, 4, 4]
    assert ref.count_rounding(np.zeros((4, 5, 3)), 2.0) == 2.0 * (20 + 3 + core.COUNT_ROUNDING_ULPS) \
        * np.finfo(float).eps * 2.0

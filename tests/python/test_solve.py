"""velmora.solve: fixed points, the free energy, mixing, the callback and
interrupts, refused inputs and options, and the result record."""

from __future__ import annotations

import dataclasses
import os
import signal
import threading
import time

import numpy as np
import pytest

import velmora.reference as ref
import problems as pb
from conftest import FIELD_ATOL, SIGMA_ATOL

# A converged run stops at max|P_out - P_in| < tol; one more map from the
# returned density moves it by the contraction factor times that (< 1 for a
# stable fixed point), so 10 tol is a generous bound that a non-fixed point
# (a wrong mu, an extrapolated density) breaks by orders of magnitude.
TOL = 1e-10
FIXED_POINT_ATOL = 10 * TOL
# Free energy and entropy computed by NumPy from the returned density (its
# eigenvalues, its self-energy): sums of O(1) terms over small grids.
ENERGY_ATOL = 1e-10


def square_lattice(nk=12, U=5.0, n=0.6, T=0.05, m=0.1):
    """Spinful square lattice, contact U: collinear (spin-diagonal) throughout."""
    H, V = pb.spin_square_lattice(nk, nk, U=U)
    return dict(weights=pb.uniform_weights(nk, nk), hamiltonian=H, v_coulomb=V,
                p0=pb.spin_density(nk, nk, n / 2 + m / 2, n / 2 - m / 2), electron_density0=n, T=T)


def random_model(nk1=6, nk2=5, d=3, T=0.1):
    """Random complex tight binding with a Hermitian (d, d) kernel: non-collinear."""
    V = pb.smooth_matrix_kernel(nk1, nk2, d, seed=5, strength=0.8)
    V = 0.5 * (V + np.conj(np.swapaxes(V, -1, -2)))
    return dict(weights=pb.random_weights(nk1, nk2, seed=3), hamiltonian=pb.random_tight_binding(nk1, nk2, d, seed=4),
                v_coulomb=V, p0=pb.random_hermitian_density(nk1, nk2, d, seed=6), electron_density0=1.3, T=T)


MODELS = {"collinear": square_lattice, "non-collinear": random_model}


@pytest.fixture(scope="module", params=sorted(MODELS))
def solved(request, vm):
    # The exchange alone, against the reference's exchange-only step; the
    # direct term (solve's default) is checked in test_hartree.py and
    # test_occupations.py.
    args = MODELS[request.param]()
    return args, vm.solve(**args, tol=TOL, hartree=False)


def test_converged_density_is_a_physical_fixed_point(solved):
    args, r = solved
    assert r.converged and r.residual < TOL and 1 <= r.iterations < 1000
    w, H, V, n0, T = (args[k] for k in ("weights", "hamiltonian", "v_coulomb", "electron_density0", "T"))
    P = r.density
    p_next, mu, _ = ref.hf_map(w, H, V, P, n0, T, exact=True)
    assert ref.max_abs_diff(p_next, P) < FIXED_POINT_ATOL
    # physical: Hermitian, occupations in [0, 1], the target count
    assert ref.max_abs_diff(P, np.conj(np.swapaxes(P, -1, -2))) < 1e-13
    f = np.linalg.eigvalsh(P)
    assert f.min() > -1e-13 and f.max() < 1 + 1e-13
    assert abs(np.sum(w * np.trace(P, axis1=-2, axis2=-1).real) - n0) < 1e-12
    # fock is H + Sigma[density]; mu places the count on its eigenvalues
    ref_fock = H + ref.self_energy(P, V, w)
    assert ref.max_abs_diff(r.fock, ref_fock) < SIGMA_ATOL
    assert abs(r.mu - ref.find_mu_exact(np.linalg.eigvalsh(ref_fock), w, T, n0)) < 1e-9
    assert abs(r.commutator - ref.residual(r.fock, P)) < FIELD_ATOL


def test_free_energy_and_entropy_against_numpy(solved):
    args, r = solved
    w, H, V, T = (args[k] for k in ("weights", "hamiltonian", "v_coulomb", "T"))
    S = ref.entropy(r.density, w)
    E = ref.hf_energy(r.density, H, V, w)
    assert S > 0.01  # finite temperature: the check below is not 0 = 0
    assert abs(r.entropy - S) < ENERGY_ATOL
    assert abs(r.energy - E) < ENERGY_ATOL
    assert abs(r.free_energy - (E - abs(T) * S)) < ENERGY_ATOL
    assert r.history.free_energy[-1] == r.free_energy


def test_history_has_one_entry_per_iteration(solved):
    _, r = solved
    h = r.history
    assert len(h.residual) == len(h.free_energy) == len(h.mu) == len(h.step) == r.iterations
    assert h.residual[-1] == r.residual and h.step[0] == 0.0


def test_plain_mixing_is_damped_iteration_with_exact_mu(vm):
    args = random_model()
    r = vm.solve(**args, mixing="plain", damping=0.5, max_iter=3, tol=1e-300, hartree=False)
    w, H, V, n0, T = (args[k] for k in ("weights", "hamiltonian", "v_coulomb", "electron_density0", "T"))
    P = args["p0"]
    for _ in range(3):
        p_out = ref.hf_map(w, H, V, P, n0, T, exact=True)[0]
        P, last_out = P + 0.5 * (p_out - P), p_out
    assert not r.converged and r.iterations == 3
    # the result is the last P_out, not the damped next input
    assert ref.max_abs_diff(r.density, last_out) < 1e-10
    assert list(r.history.step) == [0.0, 0.5, 0.5]


@pytest.mark.parametrize("name", sorted(MODELS))
def test_anderson_and_plain_reach_the_same_state(vm, name):
    args = MODELS[name]()
    a = vm.solve(**args)
    p = vm.solve(**args, mixing="plain", max_iter=3000)
    assert a.converged and p.converged
    assert ref.max_abs_diff(a.density, p.density) < 1e-8
    assert abs(a.free_energy - p.free_energy) < 1e-12
    assert a.iterations < p.iterations


def test_tolerance_down_to_1e_12_is_reachable(vm):
    r = vm.solve(**square_lattice(), tol=1e-12)
    assert r.converged and r.residual < 1e-12


# ---------------------------------------------------------------------------
# Callback, verbose output, interrupts
# ---------------------------------------------------------------------------

def test_callback_sees_every_iteration_and_can_stop(vm):
    seen = []

    def stop_at_two(info):
        seen.append(info)
        return info.iteration == 2

    r = vm.solve(**random_model(), callback=stop_at_two)
    assert [i.iteration for i in seen] == [0, 1, 2]
    assert not r.converged and r.iterations == 3
    assert seen[-1].residual == r.residual and seen[-1].free_energy == r.free_energy
    assert [i.mu for i in seen] == list(r.history.mu)
    f = np.linalg.eigvalsh(r.density)  # still a physical density
    assert f.min() > -1e-13 and f.max() < 1 + 1e-13


def test_callback_exception_propagates_and_the_module_stays_usable(vm):
    def boom(info):
        if info.iteration == 1:
            raise ArithmeticError("stop here")

    with pytest.raises(ArithmeticError, match="stop here"):
        vm.solve(**random_model(), callback=boom)
    assert vm.solve(**random_model()).converged


def test_callback_sees_each_iterations_output_density_read_only_during_the_call(vm):
    # Plain mixing with damping 1 feeds P_out of one iteration to the next,
    # and a converged result is the last P_out: the densities the callback
    # saw are the run's own.
    seen, infos = [], []

    def watch(info):
        d = info.density
        assert not d.flags.writeable
        seen.append(d)
        infos.append(info)

    args = square_lattice(nk=6)
    r = vm.solve(**args, mixing="plain", callback=watch)
    assert r.converged and len(seen) == r.iterations
    np.testing.assert_array_equal(seen[-1], r.density)
    for before, after in zip(seen, seen[1:3]):
        expected, _, _ = ref.hf_map(args["weights"], args["hamiltonian"], args["v_coulomb"], before,
                                    args["electron_density0"], args["T"], exact=True)
        np.testing.assert_allclose(after, expected, atol=1e-12)
    with pytest.raises(RuntimeError, match="only while the callback runs"):
        infos[0].density


def test_verbose_prints_one_line_per_iteration(vm, capsys):
    r = vm.solve(**random_model(), verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == r.iterations
    assert lines[0].startswith("iter    0") and "residual" in lines[-1]


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))


def test_keyboard_interrupt_within_one_iteration_without_leaks(vm):
    # 48 x 48, d = 4: each call holds about 30 fields of 0.6 MB; tol = 0 runs
    # until interrupted. A call that leaked its fields would add ~20 MB.
    nk, d = 48, 4
    args = dict(weights=pb.uniform_weights(nk, nk), hamiltonian=pb.random_tight_binding(nk, nk, d, seed=1),
                v_coulomb=pb.smooth_kernel(nk, nk), p0=pb.random_hermitian_density(nk, nk, d, seed=2),
                electron_density0=1.5, T=0.1)
    main = threading.main_thread().ident

    def interrupted_call():
        timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
        timer.start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            vm.solve(**args, tol=1e-300, max_iter=10**6)
        timer.join()
        return time.monotonic() - start

    # KeyboardInterrupt needs SIGINT not ignored (a background process of a
    # non-interactive shell inherits it ignored).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        interrupted_call()
        before = rss_kib()
        for _ in range(4):
            assert interrupted_call() < 5.0
        assert rss_kib() - before < 15_000
    finally:
        signal.signal(signal.SIGINT, previous)
    assert vm.solve(**random_model()).converged


# ---------------------------------------------------------------------------
# Refused inputs and options
# ---------------------------------------------------------------------------

def spoil(key, value):
    def apply(args):
        a = dict(args)
        a[key] = value(a[key]) if callable(value) else value
        return a
    return apply


def set_entry(index, value):
    def f(x):
        x = np.array(x, copy=True)
        x[index] = value
        return x
    return f


REFUSED = [
    ("count above d*sum(w)", spoil("electron_density0", 3.5), "outside [0, d*sum(weights)]"),
    ("negative count", spoil("electron_density0", -0.1), "outside [0, d*sum(weights)]"),
    ("nan count", spoil("electron_density0", float("nan")), "electron_density0 = nan"),
    ("negative weight", spoil("weights", set_entry((1, 2), -0.01)), "weights[1, 2] = -0.01"),
    ("inf weight", spoil("weights", set_entry((0, 0), np.inf)), "weights must be finite"),
    ("non-Hermitian H", spoil("hamiltonian", set_entry((2, 1, 0, 1), 0.3)), "hamiltonian is not Hermitian"),
    ("nan in H", spoil("hamiltonian", set_entry((0, 0, 1, 1), np.nan)), "hamiltonian must be finite"),
    ("non-Hermitian V", spoil("v_coulomb", set_entry((1, 1, 0, 2), 1.0 + 0.5j)), "v_coulomb is not Hermitian"),
    ("inf in p0", spoil("p0", set_entry((0, 1, 0, 0), np.inf)), "p0 must be finite"),
    ("nan T", spoil("T", float("nan")), "T must be a number"),
    ("huge T", spoil("T", -1e308), "|T| must be at most 1e+250, not -1e+308"),
]


@pytest.mark.parametrize("name, change, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_inputs_say_what_and_by_how_much(vm, name, change, message):
    with pytest.raises(ValueError, match=None) as e:
        vm.solve(**change(random_model()))
    assert message in str(e.value), str(e.value)


def test_complex_scalar_kernel_is_refused(vm):
    args = square_lattice(nk=4)
    args["v_coulomb"] = args["v_coulomb"] + 0.1j
    with pytest.raises(ValueError, match="v_coulomb is not Hermitian"):
        vm.solve(**args)


def test_full_band_count_is_accepted(vm):
    args = random_model()
    args["electron_density0"] = 3 * float(np.sum(args["weights"]))  # every band filled
    r = vm.solve(**args)
    assert r.converged
    assert ref.max_abs_diff(r.density, np.broadcast_to(np.eye(3), r.density.shape)) < 1e-12


@pytest.mark.parametrize("option, value, error", [
    ("mixing", "broyden", ValueError), ("mixing", None, ValueError), ("history", 0, ValueError),
    ("history", 2.0, TypeError), ("history", 2**64, ValueError), ("damping", 0.0, ValueError),
    ("damping", 1.5, ValueError), ("max_iter", 0, ValueError), ("max_iter", 2**64, ValueError),
    ("tol", float("nan"), ValueError), ("tol", float("inf"), ValueError), ("tol", 0.0, ValueError),
    ("tol", -1e-10, ValueError), ("tol", 10**400, ValueError), ("callback", 3, TypeError),
    ("threads", 0, ValueError), ("threads", 4000, ValueError), ("threads", 2**31, ValueError),
    ("threads", True, TypeError), ("hartree", "no", TypeError), ("hartree", 1, TypeError),
    ("T", 10**400, ValueError), ("T", 1j, TypeError), ("electron_density0", 10**400, ValueError),
    ("electron_density0", "1.0", TypeError),
    # a bool is a flag, never a number, and a number is never a flag
    ("tol", True, TypeError), ("damping", True, TypeError), ("T", False, TypeError),
    ("electron_density0", True, TypeError), ("verbose", "yes", TypeError), ("verbose", 1, TypeError),
    ("sector_counts", [True, False], TypeError),
])
def test_options_are_checked_with_a_short_message(vm, option, value, error):
    with pytest.raises(error, match=option) as e:
        vm.solve(**dict(random_model(), **{option: value}))
    assert len(str(e.value)) < 120, str(e.value)


@pytest.mark.parametrize("name, value, error, message", [
    ("p0", "abc", TypeError, "p0 must be an array of numbers, not str"),
    ("p0", None, TypeError, "p0 must be an array of numbers, not NoneType"),
    ("hamiltonian", [["a"]], TypeError, "hamiltonian must be an array of numbers"),
    ("weights", np.full((6, 5), 1 / 30, dtype=complex), ValueError, "weights must be real, not complex128"),
])
def test_arrays_that_are_not_numeric_or_real_are_refused_briefly(vm, name, value, error, message):
    with pytest.raises(error) as e:
        vm.solve(**dict(random_model(), **{name: value}))
    assert str(e.value).startswith(message) and len(str(e.value)) < 120, str(e.value)


@pytest.mark.parametrize("name, shape, message", [
    ("hamiltonian", (6, 5, 3), "hamiltonian must be (nk1, nk2, d, d); got (6, 5, 3)"),
    ("weights", (5, 6), "weights must be (nk1, nk2) = (6, 5); got (5, 6)"),
    ("p0", (6, 5, 2, 2), "p0 must be (nk1, nk2, d, d) = (6, 5, 3, 3); got (6, 5, 2, 2)"),
    ("v_coulomb", (6, 5, 3, 1), "v_coulomb must be (nk1, nk2, 1, 1) or (nk1, nk2, d, d) = (6, 5, 1, 1) or "
                                "(6, 5, 3, 3); got (6, 5, 3, 1)"),
    ("v_coulomb", (6, 5, 1, 0), "got (6, 5, 1, 0)"),
    ("reference_density", (6, 5, 3), "reference_density must be (nk1, nk2, d, d) = (6, 5, 3, 3); got (6, 5, 3)"),
])
def test_shape_errors_name_the_shape_expected_and_the_shape_received(vm, name, shape, message):
    # Every shape is checked before any value: the wrong array is all NaN.
    args = dict(random_model(), **{name: np.full(shape, np.nan, dtype=complex if name != "weights" else float)})
    with pytest.raises(ValueError) as e:
        vm.solve(**args)
    assert message in str(e.value), str(e.value)


# ---------------------------------------------------------------------------
# The chemical potential of insulators and of the zero-temperature limit
# ---------------------------------------------------------------------------

def two_flat_bands(nk, gap_low, gap_high, T):
    """Orbital-diagonal H(k) with bands low + 0.3 cos k1 and high + 0.5 cos k2
    (unequal widths, so the count's root is not at the middle of the gap),
    filled with one band, and a weak contact kernel."""
    K1, K2 = pb.k_grid(nk, nk)
    H = np.zeros((nk, nk, 2, 2), dtype=complex)
    H[..., 0, 0] = gap_low - 0.3 + 0.3 * np.cos(K1)
    H[..., 1, 1] = gap_high + 0.5 + 0.5 * np.cos(K2)
    return dict(weights=pb.uniform_weights(nk, nk), hamiltonian=H,
                v_coulomb=np.full((nk, nk, 1, 1), 0.2 + 0j), p0=pb.spin_density(nk, nk, 0.9, 0.1),
                electron_density0=1.0, T=T)


@pytest.mark.parametrize("nk, low, high, T", [(8, -1.0, 1.5, 0.02), (8, 24.92, 27.88, 0.02), (8, -1.0, 1.5, 0.0),
                                               (48, 24.92, 27.88, 0.02)])
def test_an_insulators_mu_is_the_middle_of_its_gap(vm, nk, low, high, T):
    # The bisection alone stops at the first of its midpoints that falls in
    # the gap (26.5 here, 0.2 above the middle), or, with many levels, where
    # a band edge's thermal tail cancels the rounding of the count.
    r = vm.solve(**two_flat_bands(nk, low, high, T))
    assert r.converged
    levels = r.levels()
    top, bottom = levels[..., 0].max(), levels[..., 1].min()
    assert bottom - top > 80 * max(T, 1e-12)   # every level full or empty to double precision
    assert r.mu == pytest.approx(0.5 * (top + bottom), abs=1e-12 * abs(top))
    # the loop's last mu is the result's (the same rule every iteration)
    assert r.history.mu[-1] == pytest.approx(r.mu, abs=1e-12 * abs(top))


def test_a_thermally_excited_semiconductor_keeps_the_root_of_the_count(vm):
    # gap 0.4 at T = 0.1: the count moves with mu inside the gap, so mu is
    # its root, not the middle.
    args = two_flat_bands(8, -0.2, 0.2, 0.1)
    r = vm.solve(**args)
    levels = r.levels()
    count = ref.electron_count(levels, args["weights"], r.mu, args["T"])
    assert abs(count - 1.0) < 1e-13
    assert abs(r.mu - 0.5 * (levels[..., 0].max() + levels[..., 1].min())) > 1e-3


@pytest.mark.parametrize("hopping", [1.0, 1000.0])
def test_zero_temperature_fills_a_degenerate_level_at_mu_equally(vm, hopping):
    # Spinful square lattice, 4 x 4, no interaction, T = 0, quarter filling:
    # the levels are -4t (1 k-point x 2 spins) and -2t (4 x 2) below zero,
    # and 8 electrons fill the first and 6 of the 8 states of the second, each
    # to 3/4. Without the limit's fractional filling the last bit of mu moved
    # the count by 1e-5 (t = 1) to 1e-3 (t = 1000) and the run still said
    # converged.
    nk = 4
    H, _ = pb.spin_square_lattice(nk, nk, t=hopping, U=0.0)
    w = pb.uniform_weights(nk, nk)
    r = vm.solve(w, H, np.zeros((nk, nk, 1, 1), complex), pb.spin_density(nk, nk, 0.25, 0.25), 0.5, 0.0)
    assert r.converged
    assert abs(ref.density_count(r.density, w) - 0.5) < 1e-14
    eps = np.real(np.einsum("...aa->...a", H))            # H is diagonal
    occ = np.real(np.einsum("...aa->...a", r.density))
    level = np.isclose(eps, -2 * hopping, rtol=1e-12)
    assert level.sum() == 8
    np.testing.assert_allclose(occ[level], 0.75, atol=1e-14)
    np.testing.assert_array_equal(occ[np.isclose(eps, -4 * hopping, rtol=1e-12)], 1.0)
    np.testing.assert_array_equal(occ[eps > -hopping], 0.0)


# ---------------------------------------------------------------------------
# Converged means a finite fixed point holding the target count
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("scale", [1e16, 1e60])
def test_huge_weights_end_in_a_true_fixed_point_or_a_refusal(vm, scale):
    args = square_lattice(nk=4)
    args["weights"] = args["weights"] * scale
    args["electron_density0"] = args["electron_density0"] * scale
    try:
        r = vm.solve(**args, max_iter=200, hartree=False)
    except ValueError as e:
        assert "overflow" in str(e) or "scale" in str(e), str(e)
        return
    if r.converged:
        w = args["weights"]
        assert np.isfinite(r.energy) and np.isfinite(r.free_energy)
        assert abs(ref.density_count(r.density, w) - args["electron_density0"]) <= 1e-10 * args["electron_density0"]
        p_next, _, _ = ref.hf_map(w, args["hamiltonian"], args["v_coulomb"], r.density,
                                  args["electron_density0"], args["T"], exact=True)
        assert ref.max_abs_diff(p_next, r.density) < 1e-8


@pytest.mark.parametrize("name, scale", [("v_coulomb", 1e300), ("p0", 1e300), ("weights", 1e200),
                                         ("reference_density", 1e200)])
def test_inputs_whose_scale_overflows_are_refused(vm, name, scale):
    args = square_lattice(nk=4)
    if name == "reference_density":
        args["reference_density"] = args["p0"] * scale
    else:
        args[name] = args[name] * scale
        if name == "weights":
            args["electron_density0"] *= scale
    with pytest.raises(ValueError, match="overflow"):
        vm.solve(**args)


# ---------------------------------------------------------------------------
# The record and the package surface
# ---------------------------------------------------------------------------

def test_result_is_a_frozen_record_with_a_short_repr(solved):
    _, r = solved
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.mu = 0.0  # type: ignore[misc]
    text = repr(r)
    assert text.startswith("ScfResult(converged in") and len(text) < 200 and "\n" not in text
    assert type(r.iterations) is int and type(r.converged) is bool


def test_inputs_are_not_written(vm):
    args = random_model()
    copies = {k: np.array(v, copy=True) for k, v in args.items() if isinstance(v, np.ndarray)}
    vm.solve(**args)
    for k, v in copies.items():
        assert np.array_equal(args[k], v), k


def test_package_surface(vm):
    assert vm.__version__.count(".") == 2
    for obj in (vm.solve, vm.ScfResult, vm.ScfHistory, vm.IterationInfo):
        assert obj.__doc__ and len(obj.__doc__) > 80
    assert "free_energy" in vm.solve.__doc__ and "Anderson" in vm.solve.__doc__


def test_kernel_without_pair_symmetry_still_converges_fast(vm):
    # A real scalar kernel that is not even in q (V(q) != V(-q)) is Hermitian,
    # so solve accepts it, but Sigma is then not the gradient of the energy:
    # the free energy of the fixed point is not a minimum and must not steer
    # the steps. The residual does, and Anderson still beats plain iteration.
    nk1, nk2, d = 5, 4, 2
    rng = np.random.default_rng(8)
    V = (0.5 + 0.3 * rng.random((nk1, nk2)))[..., None, None].astype(complex)
    args = dict(weights=pb.uniform_weights(nk1, nk2), hamiltonian=pb.random_tight_binding(nk1, nk2, d, seed=9),
                v_coulomb=V, p0=pb.random_hermitian_density(nk1, nk2, d, seed=10), electron_density0=0.9, T=0.1)
    a = vm.solve(**args)
    p = vm.solve(**args, mixing="plain", max_iter=3000)
    assert a.converged and p.converged
    assert ref.max_abs_diff(a.density, p.density) < 1e-8
    assert a.iterations <= p.iterations

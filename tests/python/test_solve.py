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
    args = MODELS[request.param]()
    return args, vm.solve(**args, tol=TOL)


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
    r = vm.solve(**args, mixing="plain", damping=0.5, max_iter=3, tol=0.0)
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
            vm.solve(**args, tol=0.0, max_iter=10**6)
        timer.join()
        return time.monotonic() - start

    interrupted_call()
    before = rss_kib()
    for _ in range(4):
        assert interrupted_call() < 5.0
    assert rss_kib() - before < 15_000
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
    ("mixing", "broyden", ValueError), ("history", 0, ValueError), ("history", 2.0, TypeError),
    ("damping", 0.0, ValueError), ("damping", 1.5, ValueError), ("max_iter", 0, ValueError),
    ("tol", float("nan"), ValueError), ("callback", 3, TypeError),
])
def test_options_are_checked(vm, option, value, error):
    with pytest.raises(error, match=option):
        vm.solve(**random_model(), **{option: value})


def test_shape_errors_are_those_of_the_tuple_function(vm):
    args = random_model()
    args["p0"] = args["p0"][:, :, :2, :2]
    with pytest.raises(ValueError, match=r"p0 must be \(nk1,nk2,d,d\)"):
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

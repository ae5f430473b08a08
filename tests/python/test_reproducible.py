"""The same inputs give the same bits in every process with untimed FFT
plans (velmora.set_fft_planning("estimate")), whatever the thread count;
with the default timed plans, results agree to rounding.

Every run is a fresh interpreter: a process plans each grid shape once, so
only a new process can choose other plans.
"""

from __future__ import annotations

import numpy as np
import pytest

import velmora
from conftest import run_json

# Two models of 24x24, d = 4 that need 15 or more iterations: a Hermitian
# matrix kernel (19 iterations), and the same with the Hartree term and an
# on-site density-density interaction (every kind of sum in a build).
CHILD = r'''
import hashlib, json
import numpy as np
import problems as pb
import velmora

nk, d = 24, 4
base = dict(weights=pb.uniform_weights(nk, nk), hamiltonian=pb.random_tight_binding(nk, nk, d, seed=5),
            v_coulomb=pb.smooth_matrix_kernel(nk, nk, d, seed=7, strength=24.0), electron_density0=0.45 * d,
            T=0.02)
U = np.full((d, d), 0.6) + np.diag(np.full(d, 0.9))
models = {"matrix kernel": base,
          "hartree and local": dict(base, hartree=True, local_interaction=velmora.density_density_tensor(U))}
p0 = pb.random_hermitian_density(nk, nk, d, seed=6)


def record(r):
    return dict(bits=hashlib.sha256(r.density.tobytes()).hexdigest(), iterations=r.iterations,
                free_energy=r.free_energy, converged=bool(r.converged),
                density=[r.density.real.ravel().tolist(), r.density.imag.ravel().tolist()])


def run_all(threads):
    return {k: record(velmora.solve(p0=p0, threads=threads, **m)) for k, m in models.items()}
'''

UNTIMED = r'''
out = {}
if first == "timed":
    run_all(threads)                       # timed plans of the same shapes, and their wisdom
if first == "problem":
    with velmora.set_fft_planning("estimate"):
        problem = velmora.Problem(**dict(models["matrix kernel"], threads=threads))
    # prepared under untimed plans: it keeps them after the setting is back
    out["problem"] = record(problem.solve(p0))
with velmora.set_fft_planning("estimate"):
    out.update(run_all(threads))
print(json.dumps(out))
'''


def untimed_child(threads, first):
    """first: "timed" (timed plans of the shapes made first), "problem" (a
    Problem prepared with untimed plans, run after the setting is back) or
    "nothing"."""
    return run_json(CHILD + f"threads, first = {threads!r}, {first!r}\n" + UNTIMED)


def test_untimed_plans_give_the_same_bits_in_every_process_and_team():
    """Three fresh processes on one thread and three on two: the density's
    bits, the free energy and the iteration count are the same in all six,
    also in a process that made timed plans of the same shapes first (FFTW
    would answer an untimed request from their wisdom) and for a Problem
    prepared with untimed plans and run after the setting was put back.
    With timed plans the density differed in its last bits between most
    processes of this model; the sums are made in a fixed order, so the
    team size changes nothing either."""
    runs = {(threads, first): untimed_child(threads, first)
            for threads in (1, 2) for first in ("timed", "problem", "nothing")}
    want = runs[(1, "nothing")]
    for name, w in want.items():
        assert w["converged"] and w["iterations"] >= 15, (name, w["iterations"])
    for (threads, first), got in runs.items():
        for name, w in want.items():
            g = got[name]
            assert (g["bits"], g["iterations"], g["free_energy"]) == (w["bits"], w["iterations"], w["free_energy"]), \
                f"{name}: {threads} threads, {first} first"
    for threads in (1, 2):
        assert runs[(threads, "problem")]["problem"]["bits"] == want["matrix kernel"]["bits"], threads


TIMED = CHILD + r'''
print(json.dumps(run_all(1)))
'''

# Both converged to tol = 1e-10 (max |P_out - P_in|): the states agree to a
# few times that, the free energy (stationary) to second order in it.
SAME_STATE = 1e-9
SAME_FREE_ENERGY = 1e-12


def density(record):
    return np.array(record["density"][0]) + 1j * np.array(record["density"][1])


def test_timed_plans_agree_with_untimed_ones_to_rounding():
    """The default setting in three fresh processes: whatever plans each
    timed, its results are those of untimed plans within what the stopping
    rule leaves (they may or may not differ in the last bits)."""
    want = untimed_child(1, "nothing")
    for proc in range(3):
        got = run_json(TIMED)
        for name, w in want.items():
            g = got[name]
            assert g["converged"], (proc, name)
            err = float(np.abs(density(g) - density(w)).max())
            assert err <= SAME_STATE, (proc, name, err)
            assert abs(g["free_energy"] - w["free_energy"]) <= SAME_FREE_ENERGY, (proc, name)


def test_the_setting_as_a_call_and_as_a_with_block():
    # Restored by the block even when it raises; every change reports the one it replaced.
    first = velmora.set_fft_planning("measure")
    try:
        with pytest.raises(KeyError):
            with velmora.set_fft_planning("estimate") as inner:
                assert (inner.mode, inner.previous) == ("estimate", "measure")
                raise KeyError("inside")
        after = velmora.set_fft_planning("estimate")
        assert (after.mode, after.previous) == ("estimate", "measure")
        assert velmora.set_fft_planning("measure").previous == "estimate"
    finally:
        velmora.set_fft_planning(first.previous)


@pytest.mark.parametrize("mode", ["Estimate", "patient", "", 1, None, True, b"estimate"])
def test_other_modes_are_refused(mode):
    with pytest.raises(ValueError) as e:
        velmora.set_fft_planning(mode)
    assert str(e.value) == f"mode must be 'measure' or 'estimate', not {mode!r}"

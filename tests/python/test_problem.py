"""velmora.Problem: prepared once, equal to the one-call form at every run."""

import gc
import pickle
import re
import threading

import numpy as np
import pytest

import velmora
from velmora import reference

from problems import random_hermitian_density, random_tight_binding, smooth_matrix_kernel


def _model(nk1=6, nk2=5, d=3, seed=3):
    w = velmora.uniform_weights(nk1, nk2)
    H = random_tight_binding(nk1, nk2, d, seed)
    V = smooth_matrix_kernel(nk1, nk2, d, seed + 1, strength=0.8)
    p0 = random_hermitian_density(nk1, nk2, d, seed + 2)
    return w, H, V, p0


def _same(a, b):
    assert a.iterations == b.iterations and a.converged == b.converged
    np.testing.assert_array_equal(a.density, b.density)
    assert a.free_energy == b.free_energy and a.mu == b.mu


@pytest.mark.parametrize("problem_options, run_options", [
    ({}, {}),
    ({"hartree": True}, {"mixing": "plain", "damping": 0.5, "max_iter": 40}),
    ({"hartree": True, "local_interaction": "kanamori"}, {"history": 3, "tol": 1e-9}),
    ({"reference_density": "p0"}, {"max_iter": 7}),
])
def test_a_run_equals_the_one_call_form_bit_for_bit(problem_options, run_options):
    w, H, V, p0 = _model()
    d = H.shape[-1]
    options = dict(problem_options)
    if options.get("local_interaction") == "kanamori":
        options["local_interaction"] = velmora.kanamori(d, U=0.6, J=0.1)[:d, :d, :d, :d] \
            if velmora.kanamori(d, U=0.6, J=0.1).shape[0] == d else velmora.density_density_tensor(0.4 * np.eye(d))
    if options.get("reference_density") == "p0":
        options["reference_density"] = 0.5 * p0
    problem = velmora.Problem(w, H, V, 1.2 * w.sum(), 0.05, **options)
    for start in (p0, 0.5 * (p0 + np.eye(d))):  # the prepared core serves any number of runs
        _same(problem.solve(start, **run_options), velmora.solve(w, H, V, start, 1.2 * w.sum(), 0.05,
                                                                  **options, **run_options))


def test_variants_equal_fresh_problems():
    w, H, V, p0 = _model()
    base = velmora.Problem(w, H, V, 1.2 * w.sum(), 0.05, hartree=True)
    cases = [
        (base.replace(T=0.2), dict(T=0.2)),
        (base.replace(electron_density0=0.7 * w.sum()), dict(n0=0.7 * w.sum())),
        (base.replace(kernel_scale=1.7), dict(V=1.7 * V)),
        (base.replace(hamiltonian=2.0 * H, T=0.1), dict(H=2.0 * H, T=0.1)),
    ]
    for variant, change in cases:
        args = dict(H=H, V=V, n0=1.2 * w.sum(), T=0.05) | change
        _same(variant.solve(p0), velmora.solve(w, args["H"], args["V"], p0, args["n0"], args["T"], hartree=True))
    assert base.T == 0.05 and cases[0][0].T == 0.2  # the original problem is unchanged
    assert cases[0][0].hamiltonian is base.hamiltonian  # a new T shares the arrays
    assert cases[2][0].hamiltonian is base.hamiltonian  # so does a new kernel scale, but for V
    assert cases[2][0].v_coulomb is not base.v_coulomb and not cases[2][0].v_coulomb.flags.writeable
    # Variants reuse each other's working fields, which hold the last run's
    # values: runs in any order still equal fresh ones.
    scaled = cases[2][0]
    for problem, V_run in ((base, V), (scaled, 1.7 * V), (base, V), (scaled, 1.7 * V)):
        _same(problem.solve(p0), velmora.solve(w, H, V_run, p0, 1.2 * w.sum(), 0.05, hartree=True))


def test_results_keep_their_arrays_while_the_problem_reuses_freed_ones():
    # A freed result gives its arrays back to the problem's pool; a live one
    # keeps them whatever later runs do, and outlives its problem.
    w, H, V, p0 = _model()
    problem = velmora.Problem(w, H, V, 1.2 * w.sum(), 0.05)
    kept = problem.solve(p0)
    want = kept.density.copy(), kept.fock.copy()
    view = problem.solve(0.5 * p0).density[1:3]  # the result is gone, its density lives on in the view
    view_want = view.copy()
    for start in (0.3 * p0, p0 + 0.1, 0.7 * p0):
        problem.solve(start)  # each result freed at once
        problem.self_energy(start)
    np.testing.assert_array_equal(kept.density, want[0])
    np.testing.assert_array_equal(kept.fock, want[1])
    np.testing.assert_array_equal(view, view_want)
    del problem
    gc.collect()
    np.testing.assert_array_equal(kept.density, want[0])
    del kept, view
    gc.collect()


def test_a_pickled_problem_is_prepared_again_with_its_settings():
    w, H, V, p0 = _model()
    d = H.shape[-1]
    local = velmora.density_density_tensor(0.3 * np.eye(d))
    base = velmora.Problem(w, H, V, 1.2 * w.sum(), 0.05, hartree=True, local_interaction=local,
                           reference_density=0.2 * p0)
    cases = [(base, None), (velmora.Problem(w, H, V, 0.9 * w.sum(), 0.08, threads=1), 1),
             (base.replace(kernel_scale=0.7, T=0.1), None)]
    for problem, team in cases:
        again = pickle.loads(pickle.dumps(problem))
        assert (again.shape, again.T, again.electron_density0, again.hartree) == \
            (problem.shape, problem.T, problem.electron_density0, problem.hartree)
        # a team asked for is kept, otherwise this process's default
        assert again.threads == (team if team is not None else velmora.Problem(w, H, V, 1.0, 0.05).threads)
        for name in ("v_coulomb", "local_interaction", "reference_density"):
            a, b = getattr(problem, name), getattr(again, name)
            assert (a is None and b is None) or np.array_equal(a, b), name
        _same(again.solve(p0), problem.solve(p0))


def test_self_energy_is_the_reference_self_energy():
    w, H, V, p0 = _model()
    d = H.shape[-1]
    local = velmora.density_density_tensor(0.4 * np.eye(d) + 0.1)
    problem = velmora.Problem(w, H, V, 1.0, 0.05, hartree=True, local_interaction=local,
                              reference_density=0.3 * p0)
    P = p0 + 0.2j * np.roll(p0, 1, axis=-1)  # not Hermitian: any field
    want = reference.full_self_energy(P, V, w, True, local)  # no reference shift: linear in P
    # FFT convolution against NumPy's: rounding of a transform of this size.
    np.testing.assert_allclose(problem.self_energy(P), want, atol=1e-12 * np.abs(want).max())


def test_bad_starts_and_runs_are_refused_by_name():
    w, H, V, p0 = _model()
    problem = velmora.Problem(w, H, V, 1.0, 0.05)
    with pytest.raises(ValueError, match=r"^p0 must be \(nk1, nk2, d, d\) = \(6, 5, 3, 3\); got \(6, 5, 2, 2\)$"):
        problem.solve(p0[..., :2, :2])
    bad = p0.copy()
    bad[1, 2, 0, 1] = np.nan
    with pytest.raises(ValueError, match=r"^p0 must be finite: p0\[1, 2, 0, 1\] = nan"):
        problem.solve(bad)
    with pytest.raises(ValueError, match="T must be a number, not nan"):
        problem.replace(T=float("nan"))
    with pytest.raises(ValueError, match="electron_density0 = 4 is outside"):
        problem.replace(electron_density0=4.0)
    with pytest.raises(ValueError, match=r"^density must be \(nk1, nk2, d, d\)"):
        problem.self_energy(p0[:3])
    # A scale is named as the scale, not as the kernel it would spoil.
    for scale, message in ((float("nan"), "kernel_scale must be finite, not nan"),
                           (-float("inf"), "kernel_scale must be finite, not -inf"),
                           (1.7e308, "kernel_scale = 1.7e+308 makes v_coulomb overflow")):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            problem.replace(kernel_scale=scale)
    bad = V.copy()
    bad[0, 1, 2, 2] = np.inf
    with pytest.raises(ValueError, match=r"^v_coulomb must be finite: v_coulomb\[0, 1, 2, 2\]"):
        problem.replace(v_coulomb=bad, kernel_scale=0.5)


def test_concurrent_runs_on_python_threads_match_serial_runs():
    # Problems of different shapes and one problem shared by two threads: the
    # core's lock serialises runs of one problem, plans are per shape.
    problems = [velmora.Problem(*_model(nk1, nk2, d, seed)[:3], 0.9 * nk1 * nk2 / (nk1 * nk2), 0.05, threads=1)
                for nk1, nk2, d, seed in ((6, 5, 3, 3), (8, 8, 2, 5), (4, 7, 4, 9))]
    starts = [_model(*p.shape, seed)[3] for p, seed in zip(problems, (3, 5, 9))]
    # A variant draws on the working fields of problem 0 while that one runs.
    problems.append(problems[0].replace(kernel_scale=1.3))
    jobs = [(0, 0), (1, 1), (2, 2), (0, 0), (3, 0), (3, 0)]
    serial = [problems[i].solve(starts[j]) for i, j in jobs]
    results = [None] * len(jobs)

    def work(n):
        i, j = jobs[n]
        results[n] = problems[i].solve(starts[j])

    threads = [threading.Thread(target=work, args=(n,)) for n in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, serial):
        _same(got, want)

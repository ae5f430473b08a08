"""Process-level behaviour: empty grids never crash the interpreter, results
do not depend on the OpenMP thread count, and calls from two Python threads
at once give the results of serial calls.

Anything that could kill the interpreter runs in a child process.
"""

import json
import threading

import numpy as np
import pytest

import problems as pb
from conftest import REPRO_ATOL, assert_field_close, call, problem, run_json, run_python


@pytest.mark.parametrize(
    "nk1,nk2,d,dv",
    [
        (0, 4, 2, 1),
        (4, 0, 2, 2),
        (0, 0, 1, 1),
        (3, 3, 0, 1),
        (3, 3, 0, 0),
    ],
)
def test_zero_extent_is_an_exception_or_an_empty_result(nk1, nk2, d, dv):
    code = f"""
        import json, numpy as np, velmora
        nk1, nk2, d, dv = {nk1}, {nk2}, {d}, {dv}
        args = dict(weights=np.ones((nk1, nk2)),
                    hamiltonian=np.zeros((nk1, nk2, d, d), complex),
                    v_coulomb=np.ones((nk1, nk2, dv, dv), complex),
                    p0=np.zeros((nk1, nk2, d, d), complex),
                    electron_density0=0.0, T=0.1, max_iter=3, comm_tol=1e-8,
                    diis_size=2, mixing_alpha=0.5)
        out = {{}}
        try:
            res = velmora.hartreefock_iteration_zentho(**args)
        except Exception as e:
            out = dict(kind="exception", type=type(e).__name__, msg=str(e))
        else:
            out = dict(kind="result", n=len(res),
                       shapes=[list(res[0].shape), list(res[1].shape)],
                       dtypes=[str(res[0].dtype), str(res[1].dtype)],
                       types=[type(x).__name__ for x in res[2:]],
                       energy=res[2], iterations=res[4])
        print(json.dumps(out))
    """
    out = run_json(code)
    if out["kind"] == "exception":
        assert out["type"] in ("ValueError", "RuntimeError", "MemoryError"), out
        assert out["msg"], out
    else:
        assert out["n"] == 5
        assert out["shapes"] == [[nk1, nk2, d, d]] * 2
        assert out["dtypes"] == ["complex128"] * 2
        assert out["types"] == ["float", "float", "int"]
        assert out["energy"] == 0.0
        assert 0 <= out["iterations"] <= 2


THREAD_COUNT_SNIPPET = """
    import json
    import numpy as np
    import problems as pb, velmora
    w = pb.random_weights(6, 5, seed=71)
    H = pb.random_tight_binding(6, 5, 3, seed=72)
    V = pb.smooth_matrix_kernel(6, 5, 3, seed=73)
    p0 = pb.random_hermitian_density(6, 5, 3, seed=74)
    # comm_tol = 0: a fixed number of iterations through DIIS and the
    # quasi-Newton branch, so the count cannot differ
    res = velmora.hartreefock_iteration_zentho(w, H, V, p0, 1.7, 0.1, 12, 0.0, 4, 0.5)
    print(json.dumps(dict(
        density=[res[0].real.ravel().tolist(), res[0].imag.ravel().tolist()],
        fock=[res[1].real.ravel().tolist(), res[1].imag.ravel().tolist()],
        energy=res[2], mu=res[3], iterations=res[4])))
"""


def test_results_do_not_depend_on_the_thread_count():
    one = run_json(THREAD_COUNT_SNIPPET, {"OMP_NUM_THREADS": "1"})
    two = run_json(THREAD_COUNT_SNIPPET, {"OMP_NUM_THREADS": "2"})
    assert one["iterations"] == two["iterations"] == 11
    for key in ("density", "fock"):
        a = np.array(one[key][0]) + 1j * np.array(one[key][1])
        b = np.array(two[key][0]) + 1j * np.array(two[key][1])
        assert_field_close(a, b, REPRO_ATOL, key)
    assert abs(one["energy"] - two["energy"]) <= REPRO_ATOL
    assert abs(one["mu"] - two["mu"]) <= REPRO_ATOL


def test_concurrent_calls_from_two_threads_match_serial_calls(vm):
    jobs = []
    for seed in (81, 82, 83, 84):
        nk, d = 6, 2 + seed % 2
        jobs.append(problem(pb.uniform_weights(nk, nk),
                            pb.random_tight_binding(nk, nk, d, seed=seed),
                            pb.smooth_kernel(nk, nk),
                            pb.random_hermitian_density(nk, nk, d, seed=seed + 10),
                            1.1, 0.1, max_iter=15, comm_tol=0.0, diis_size=3,
                            mixing_alpha=0.5))
    serial = [call(vm, **job) for job in jobs]
    results = [[None] * len(jobs) for _ in range(2)]
    errors = []
    barrier = threading.Barrier(2)

    def worker(t):
        try:
            barrier.wait()
            for rep in range(3):
                for j in range(t, len(jobs), 2):
                    results[t][j] = call(vm, **jobs[j])
                # cross over: both threads also run the other's jobs
                for j in range(1 - t, len(jobs), 2):
                    results[t][j] = call(vm, **jobs[j])
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    assert not any(th.is_alive() for th in threads), "a thread did not finish"
    assert not errors, errors
    for t in range(2):
        for j, want in enumerate(serial):
            got = results[t][j]
            assert_field_close(got[0], want[0], REPRO_ATOL, f"thread {t} job {j} density")
            assert_field_close(got[1], want[1], REPRO_ATOL, f"thread {t} job {j} fock")
            assert abs(got[2] - want[2]) <= REPRO_ATOL
            assert abs(got[3] - want[3]) <= REPRO_ATOL
            assert got[4] == want[4] == 14


def test_ctrl_c_stops_the_tuple_function_within_one_iteration(vm):
    # 48 x 48, d = 4 with comm_tol = 0: 10^6 iterations would run for hours;
    # one iteration takes milliseconds. The interrupt must surface as
    # KeyboardInterrupt long before the run could end, and the module must
    # stay usable with the same results as before.
    import signal
    import time

    nk, d = 48, 4
    args = problem(pb.uniform_weights(nk, nk), pb.random_tight_binding(nk, nk, d, seed=1),
                   pb.smooth_kernel(nk, nk), pb.random_hermitian_density(nk, nk, d, seed=2),
                   1.5, 0.1, max_iter=10**6, comm_tol=0.0, diis_size=4, mixing_alpha=0.5)
    short = dict(args, max_iter=5)
    before = call(vm, **short)
    # Python raises KeyboardInterrupt only where SIGINT is not ignored: a
    # process started in the background by a non-interactive shell inherits
    # it ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    main = threading.main_thread().ident
    timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(vm, **args)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - start < 5.0
    after = call(vm, **short)
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("entry", ["solve", "tuple"])
def test_ctrl_c_during_the_first_call_of_a_shape_and_other_threads_run(entry):
    # A fresh process: the 256 x 256, d = 6 transforms are planned by this
    # call, untimed first and timed (0.3 s here) after some eight Fock
    # builds, so the signal at 0.1 s arrives during the first iterations or
    # the timing. Planning runs without the interpreter lock (a ticking
    # thread goes on) and its effort is bounded (FFTW's limit of 1/6 s per
    # plan, six plans at most), so the Ctrl-C is raised when it ends: within
    # the 1 s of that bound, plus 0.5 s for a loaded machine.
    out = run_json(f"""
        import json, signal, threading, time
        import numpy as np
        import velmora
        nk, d = 256, 6
        w = velmora.uniform_weights(nk, nk)
        H = np.zeros((nk, nk, d, d), complex)
        H[..., range(d), range(d)] = np.linspace(-1.0, 1.0, d)
        V = np.full((nk, nk, 1, 1), 0.5, complex)
        p0 = np.zeros_like(H)
        p0[..., range(d), range(d)] = 0.5
        ticks = [0]
        def tick():
            while True:
                ticks[0] += 1
                time.sleep(0.01)
        threading.Thread(target=tick, daemon=True).start()
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with SIGINT ignored
        timer = threading.Timer(0.1, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        start = time.monotonic()
        timer.start()
        try:
            if {entry!r} == "solve":
                velmora.solve(w, H, V, p0, d / 2, 0.1, max_iter=10**6, tol=1e-300, mixing="plain", damping=0.01)
            else:
                velmora.hartreefock_iteration_zentho(w, H, V, p0, d / 2, 0.1, 10**6, 0.0, 4, 0.01)
            print(json.dumps(dict(interrupted=False)))
        except KeyboardInterrupt:
            print(json.dumps(dict(interrupted=True, late=time.monotonic() - start - 0.1, ticks=ticks[0])))
    """)
    assert out["interrupted"]
    assert out["late"] < 1.5
    assert out["ticks"] >= 5  # the other thread ran about every 10 ms meanwhile


# A prepared problem in a child process: a regression that deadlocks on the
# problem's lock then fails the test at the child's timeout instead of
# hanging the suite. The run of `busy` goes on until `stop` is set (plain
# mixing with a tiny damping, a callback that sleeps 5 ms per iteration).
LOCK_SNIPPET = """
    import json, signal, threading, time
    import numpy as np
    import problems as pb, velmora
    nk, d = 8, 2
    w = velmora.uniform_weights(nk, nk)
    H = pb.random_tight_binding(nk, nk, d, seed=5)
    V = pb.smooth_kernel(nk, nk)
    p0 = pb.random_hermitian_density(nk, nk, d, seed=6)
    problem = velmora.Problem(w, H, V, 0.9, 0.05)
    started, stop = threading.Event(), threading.Event()

    def busy():
        def callback(info):
            started.set()
            time.sleep(0.005)
            return stop.is_set()
        problem.solve(p0, tol=1e-300, max_iter=10**9, mixing="plain", damping=1e-3, callback=callback)
"""


def test_a_callback_that_uses_its_own_problem_is_refused_at_once():
    # Runs on one problem share its transform work space and the run's
    # target: the callback's use would wait for its own run. A variant with
    # a new T shares the prepared core (refused too); one with a new kernel
    # has its own (it runs).
    proc = run_python(LOCK_SNIPPET + """
    out = {}
    uses = dict(self_energy=lambda info: problem.self_energy(info.density),
                solve=lambda info: problem.solve(p0, max_iter=3),
                shared_variant=lambda info: problem.replace(T=0.2).solve(p0, max_iter=3))
    for name, use in uses.items():
        start = time.monotonic()
        try:
            problem.solve(p0, callback=use)
            out[name] = ["returned"]
        except RuntimeError as e:
            out[name] = [type(e).__name__, str(e), time.monotonic() - start]
    scaled = problem.replace(kernel_scale=1.1)
    inner = []
    problem.solve(p0, max_iter=2, callback=lambda info: inner.append(scaled.solve(p0).free_energy))
    out["other_core"] = inner == [velmora.solve(w, H, 1.1 * V, p0, 0.9, 0.05).free_energy] * 2
    again = problem.solve(p0)
    out["after"] = again.free_energy == velmora.solve(w, H, V, p0, 0.9, 0.05).free_energy
    print(json.dumps(out))
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    for name in ("self_energy", "solve", "shared_variant"):
        kind, message, seconds = out[name]
        assert (kind, message) == ("RuntimeError", "a run's callback cannot use the problem that is running")
        assert seconds < 5.0, name
    assert out["other_core"] and out["after"]


@pytest.mark.parametrize("entry", ["solve", "self_energy"])
def test_ctrl_c_frees_a_thread_waiting_for_a_busy_problem(entry):
    # The main thread waits for the problem while another thread's run holds
    # it: Ctrl-C raises KeyboardInterrupt there within a try of the wait
    # (20 ms; 1 s for a loaded machine). Then a second wait takes the problem
    # as soon as the run ends, and gives what a fresh problem gives.
    proc = run_python(LOCK_SNIPPET + f"""
    worker = threading.Thread(target=busy)
    worker.start()
    assert started.wait(30)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    use = (lambda: problem.solve(p0, max_iter=3)) if {entry!r} == "solve" else (lambda: problem.self_energy(p0))
    start = time.monotonic()
    timer.start()
    try:
        use()
        out = dict(interrupted=False)
    except KeyboardInterrupt:
        out = dict(interrupted=True, late=time.monotonic() - start - 0.2, running=worker.is_alive())
    timer.join()
    threading.Timer(0.2, stop.set).start()
    start = time.monotonic()
    got = use()
    out["waited"] = time.monotonic() - start
    worker.join(30)
    out["worker_done"] = not worker.is_alive()
    fresh = velmora.Problem(w, H, V, 0.9, 0.05)
    want = fresh.solve(p0, max_iter=3) if {entry!r} == "solve" else fresh.self_energy(p0)
    out["same"] = bool(np.array_equal(got.density, want.density) if {entry!r} == "solve" else
                       np.array_equal(got, want))
    print(json.dumps(out))
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["interrupted"] and out["running"]
    assert out["late"] < 1.0
    # The run stops 0.2 s in, at its next callback (5 ms); the waiter then
    # takes the problem (one that missed the release would wait on until
    # the child's timeout).
    assert 0.15 < out["waited"] < 1.5
    assert out["worker_done"] and out["same"]

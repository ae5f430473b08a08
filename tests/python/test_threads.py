"""Python threads and the interpreter lock: calls from several threads at once
give the serial results; other Python threads keep running while a call
computes; an error raised while the lock is released reaches Python as an
ordinary exception and leaves the process usable; results do not depend on
the OpenMP thread count, to the last bit.

Each test runs in a fresh interpreter with a fixed OpenMP thread count (and
passive waiting, so that a shared, busy machine slows the many short
parallel regions less), so a deadlock, a crash or an error raised without
the lock fails the test instead of the test run.
"""

from __future__ import annotations

import numpy as np

from conftest import run_json

ENV = {"OMP_NUM_THREADS": "2", "OMP_WAIT_POLICY": "passive"}

JOBS = r'''
import json, sys, threading, time
import numpy as np
import problems as pb
import velmora

F = velmora.hartreefock_iteration_zentho


def job(nk1, nk2, d, matrix, seed, max_iter=15, diis_size=3, strength=1.0):
    V = (pb.smooth_matrix_kernel(nk1, nk2, d, seed=seed, strength=strength) if matrix
         else pb.smooth_kernel(nk1, nk2, strength=strength))
    return dict(weights=pb.random_weights(nk1, nk2, seed=seed + 1),
                hamiltonian=pb.random_tight_binding(nk1, nk2, d, seed=seed + 2),
                v_coulomb=V, p0=pb.random_hermitian_density(nk1, nk2, d, seed=seed + 3),
                electron_density0=0.45 * d, T=0.1, max_iter=max_iter, comm_tol=0.0,
                diis_size=diis_size, mixing_alpha=0.5)


# Four different geometries and both kernel kinds. comm_tol = 0: every run
# makes exactly max_iter iterations, through DIIS and quasi-Newton steps.
jobs = [job(6, 6, 2, False, 10), job(5, 7, 3, True, 20, strength=5.0),
        job(1, 1, 4, True, 30), job(8, 4, 1, False, 40, diis_size=2)]


def encode(res):
    return dict(density=[res[0].real.ravel().tolist(), res[0].imag.ravel().tolist()],
                fock=[res[1].real.ravel().tolist(), res[1].imag.ravel().tolist()],
                energy=res[2], mu=res[3], iterations=res[4])
'''


def decode(r):
    return (np.array(r["density"][0]) + 1j * np.array(r["density"][1]),
            np.array(r["fock"][0]) + 1j * np.array(r["fock"][1]),
            r["energy"], r["mu"], r["iterations"])


def child(code, threads=2):
    return run_json(JOBS + code, dict(ENV, OMP_NUM_THREADS=str(threads)))


# ---------------------------------------------------------------------------
# Concurrent calls
# ---------------------------------------------------------------------------

CONCURRENT = r'''
serial = [F(**j) for j in jobs]
results, errors = {}, []
barrier = threading.Barrier(4)

def worker(t):
    try:
        barrier.wait()
        for rep in range(3):
            for k in range(len(jobs)):
                j = (t + k + rep) % len(jobs)           # everyone on a different job
                results[(t, rep, j)] = F(**jobs[j])
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
for th in threads:
    th.start()
for th in threads:
    th.join(timeout=240)
alive = sum(th.is_alive() for th in threads)
def same(a, b):
    return (np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]) and a[2] == b[2]
            and a[3] == b[3] and a[4] == b[4])
print(json.dumps(dict(alive=alive, errors=errors, calls=len(results),
                      differ=[list(k) for k, r in results.items() if not same(r, serial[k[2]])],
                      iterations=[r[4] for r in serial])))
'''


def test_four_threads_calling_at_once_get_the_serial_results():
    """Four Python threads run all four jobs three times each, at once.
    Every sum is made in a fixed order and the process's plans are shared,
    so the tolerance is zero: any difference from the serial results is a
    fault (shared state, a race on a plan or on a work array), not
    rounding."""
    out = child(CONCURRENT)
    assert out["alive"] == 0, "a thread did not finish"
    assert out["errors"] == []
    assert out["calls"] == 48
    assert out["iterations"] == [14, 14, 14, 14]
    assert out["differ"] == []


# ---------------------------------------------------------------------------
# The lock is released while computing
# ---------------------------------------------------------------------------

TICKER = r'''
long_job = job(48, 48, 4, True, 50, max_iter=60, strength=300.0)
F(**dict(long_job, max_iter=1))            # plan this geometry before timing anything
ticks, stop = [], threading.Event()

def ticker():
    n = 0
    while not stop.is_set():                # pure Python: runs only with the lock
        n += 1
        if n % 1000 == 0:
            ticks.append(time.perf_counter())

th = threading.Thread(target=ticker)
th.start()
while not ticks:
    time.sleep(0.001)
t0 = time.perf_counter()
res = F(**long_job)
t1 = time.perf_counter()
stop.set()
th.join()
q1, q3 = t0 + 0.25 * (t1 - t0), t0 + 0.75 * (t1 - t0)
print(json.dumps(dict(duration=t1 - t0, middle=sum(q1 <= t <= q3 for t in ticks),
                      during=sum(t0 <= t <= t1 for t in ticks), iterations=res[4])))
'''


def test_other_python_threads_run_while_a_call_computes():
    """A thread that counts in pure Python can only advance while it holds
    the interpreter lock. It advances in the middle half of a long call —
    after setup, before the result — so the call is not holding the lock
    there. (A call holding it would freeze the counter for its whole
    duration.)"""
    out = child(TICKER)
    assert out["iterations"] == 59
    assert out["middle"] >= 10, out


# ---------------------------------------------------------------------------
# Errors raised while the lock is released
# ---------------------------------------------------------------------------

ERRORS = r'''
base = jobs[1]
H_lower = np.array(base["hamiltonian"]); H_lower[2, 3, 2, 0] = np.nan   # read by the eigensolver
H_upper = np.array(base["hamiltonian"]); H_upper[2, 3, 0, 2] = np.nan   # not read by it
extreme = dict(weights=np.ones((1, 1)), hamiltonian=np.diag([1e308, 0.5e308]).astype(complex)[None, None],
               v_coulomb=np.full((1, 1, 1, 1), -1e308 + 0j),
               p0=np.diag([0.0, 0.7]).astype(complex)[None, None], electron_density0=1.0, T=0.01,
               max_iter=2, comm_tol=1e-8, diis_size=2, mixing_alpha=0.5)
failing = {
    "EVD failed": dict(base, hamiltonian=H_lower),
    "EVD failed (final mu)": dict(base, hamiltonian=H_upper, max_iter=3),
    "EVD failed (precond)": extreme,
}
want = F(**jobs[0])
caught, wrong, errors = [], [], []
stop = threading.Event()

def fail_repeatedly(message, args):
    try:
        for _ in range(20):
            try:
                F(**args)
            except RuntimeError as e:       # a plain exception object, usable here
                caught.append(str(e))
                assert str(e) == message, (str(e), message)
            else:
                wrong.append(message)
    except BaseException as e:
        errors.append(repr(e))

def compute_meanwhile():
    try:
        while not stop.is_set():
            r = F(**jobs[0])
            if not np.array_equal(r[0], want[0]):
                wrong.append("concurrent result")
    except BaseException as e:
        errors.append(repr(e))

side = threading.Thread(target=compute_meanwhile)
side.start()
threads = [threading.Thread(target=fail_repeatedly, args=item) for item in failing.items()]
for th in threads:
    th.start()
for th in threads:
    th.join(timeout=240)
stop.set()
side.join(timeout=240)
# the interpreter and the module work as before
after = F(**jobs[0])
print(json.dumps(dict(caught=sorted(set(caught)), count=len(caught), wrong=wrong, errors=errors,
                      alive=sum(th.is_alive() for th in threads + [side]),
                      after_same=bool(np.array_equal(after[0], want[0]) and after[3] == want[3]))))
'''


def test_errors_raised_without_the_lock_reach_python_and_leave_it_usable():
    """Eigen-decomposition failures in the loop, in the final pass and in the
    preconditioner — all raised while the lock is released — arrive as
    RuntimeError in three threads at once while a fourth keeps computing. An
    exception raised into Python without the lock would abort the
    interpreter; here every one is caught, and the process goes on."""
    out = child(ERRORS)
    assert out["alive"] == 0 and out["errors"] == [] and out["wrong"] == []
    assert out["caught"] == ["EVD failed", "EVD failed (final mu)", "EVD failed (precond)"]
    assert out["count"] == 60
    assert out["after_same"]


# ---------------------------------------------------------------------------
# OpenMP thread count
# ---------------------------------------------------------------------------

SERIAL = r'''
velmora.set_fft_planning("estimate")   # every child the same plans: a child is a new process
print(json.dumps([encode(F(**j)) for j in jobs]))
'''


def test_results_do_not_depend_on_the_openmp_thread_count():
    """One, two, three and seven OpenMP threads (three and seven: blocks of
    unequal length, more threads than the single k-point of the third job,
    and partials that used to be merged in the order threads arrived). The
    electron count, the energy, the DIIS and L-BFGS products are summed over
    chunks fixed by the size alone, added in chunk order, and the transforms
    are the same one-thread plans split by rows and tiles: every bit agrees,
    through DIIS and quasi-Newton steps."""
    runs = {n: [decode(r) for r in child(SERIAL, threads=n)] for n in (1, 2, 3, 7)}
    for n in (2, 3, 7):
        for k, (got, want) in enumerate(zip(runs[n], runs[1])):
            what = f"{n} threads, job {k}"
            assert got[4] == want[4] == 14, what
            assert np.array_equal(got[0], want[0]), f"{what} density"
            assert np.array_equal(got[1], want[1]), f"{what} fock"
            assert (got[2], got[3]) == (want[2], want[3]), what


SOLVE_JOB = r'''
import json, threading, time
import numpy as np
import problems as pb
import velmora

nk, d = 24, 3
args = dict(weights=pb.uniform_weights(nk, nk), hamiltonian=pb.random_tight_binding(nk, nk, d, seed=5),
            v_coulomb=pb.smooth_kernel(nk, nk, strength=2.0),
            p0=pb.random_hermitian_density(nk, nk, d, seed=6), electron_density0=1.4, T=0.05)
'''


def test_solve_threads_argument_sets_the_team_of_the_call():
    # The process runs with 2 OpenMP threads; threads=1 and threads=2 give
    # the same bits (one process: the same plans; sums in a fixed order), and
    # the call leaves the process-wide count as it was.
    out = run_json(SOLVE_JOB + r'''
from threadpoolctl import threadpool_info
def team():
    return [i["num_threads"] for i in threadpool_info() if i["user_api"] == "openmp"]
inside = []
one = velmora.solve(**args, threads=1, callback=lambda info: inside.append(team()))
two = velmora.solve(**args, threads=2)
print(json.dumps(dict(diff=float(np.abs(one.density - two.density).max()),
                      f=[one.free_energy, two.free_energy], conv=[one.converged, two.converged],
                      inside=inside[0], omp=team())))
''', dict(ENV, OMP_NUM_THREADS="2"))
    assert out["conv"] == [True, True]
    assert out["diff"] == 0.0
    assert out["f"][0] == out["f"][1]
    assert out["inside"] and all(n == 1 for n in out["inside"])  # the call's own team
    assert out["omp"] and all(n == 2 for n in out["omp"])        # restored afterwards


def test_two_python_threads_with_one_openmp_thread_each_both_progress():
    out = run_json(SOLVE_JOB + r'''
progress = {0: 0, 1: 0}
def worker(i):
    def count(info):
        progress[i] += 1
    velmora.solve(**args, threads=1, tol=1e-300, max_iter=40, callback=count)
threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
seen = []
for t in threads:
    t.start()
while any(t.is_alive() for t in threads):
    seen.append((progress[0], progress[1]))
    time.sleep(0.005)
for t in threads:
    t.join()
both = [p for p in seen if 0 < p[0] < 40 and 0 < p[1] < 40]
print(json.dumps(dict(final=[progress[0], progress[1]], both=len(both))))
''')
    assert out["final"] == [40, 40]
    # at some moment both calls were part-way: they ran side by side
    assert out["both"] > 0

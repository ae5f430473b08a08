"""Memory over the life of a process: thousands of calls through every exit
(success and each failure point) leave resident memory and Python reference
counts flat; one call's peak is what its fields account for; an allocation
that cannot succeed raises MemoryError or ValueError instead of taking the
process down.

Every measurement runs in a fresh interpreter, so that neither pytest nor the
other tests disturb the numbers and a crash fails the test instead of the
run. The children use OMP_WAIT_POLICY=passive: on a machine shared with other
work, spinning OpenMP workers make each of the many short parallel regions
wait for a scheduler time slice; passive waiting changes how long the calls
take, not what they compute or allocate.
"""

from __future__ import annotations

import json

import pytest

from conftest import run_python

CHILD_ENV = {"OMP_NUM_THREADS": "2", "OMP_WAIT_POLICY": "passive"}

PRELUDE = r'''
import ctypes, gc, json, os, resource, sys
import numpy as np
import velmora
import problems as pb

F = velmora.hartreefock_iteration_zentho
PAGE = os.sysconf("SC_PAGE_SIZE")


def statm(field):
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[field]) * PAGE


def rss():
    return statm(1)


def vm():
    return statm(0)


class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkd", "usmblks",
                                                "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = Mallinfo2


def malloc_in_use():
    """Bytes handed out by malloc and not yet freed, over all arenas and
    mmapped blocks: every C and C++ allocation of the module, FFTW's and
    NumPy's included (Python's small objects live in their own pools)."""
    m = _libc.mallinfo2()
    return m.uordblks + m.hblkd


def outcome(args):
    try:
        F(**args)
        return "result"
    except Exception as e:
        return f"{type(e).__name__}: {e}"[:80]


def report(**kw):
    print(json.dumps(kw))


def reset_high_water():
    """Building inputs leaves freed temporaries resident in the allocator's
    heap and raises the high-water mark: hand the free pages back and reset
    the mark, so that what follows is what the peak measures. The mark is
    read from /proc (VmHWM): getrusage's ru_maxrss also keeps the largest
    resident size the process had before exec (the forked parent's, here)
    and cannot be reset."""
    _libc.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def high_water():
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) * 1024 for line in fh if line.startswith("VmHWM:"))
'''


def run_child(code, timeout=300):
    proc = run_python(PRELUDE + code, env_extra=CHILD_ENV, timeout=timeout)
    assert proc.returncode == 0, (
        f"child exited with {proc.returncode}\nstdout:\n{proc.stdout[-3000:]}\n"
        f"stderr:\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Leaks
# ---------------------------------------------------------------------------

LEAK_RUN = r'''
nk1, nk2, d = 12, 12, 4           # one field: 12*12*4*4 complex = 36 KiB
w = pb.random_weights(nk1, nk2, seed=1)
H = pb.random_tight_binding(nk1, nk2, d, seed=2)
V = pb.smooth_kernel(nk1, nk2)
Vm = pb.smooth_matrix_kernel(nk1, nk2, d, seed=3)
p0 = pb.random_hermitian_density(nk1, nk2, d, seed=4)
good = dict(weights=w, hamiltonian=H, v_coulomb=V, p0=p0, electron_density0=2.0, T=0.1,
            max_iter=12, comm_tol=0.0, diis_size=3, mixing_alpha=0.5)
H_lower = H.copy(); H_lower[5, 7, 3, 1] = np.nan      # read by the eigensolver
H_upper = H.copy(); H_upper[5, 7, 1, 3] = np.nan      # not read by it
# one k-point: Σ = 1e308·P lifts a level beyond the largest double
extreme = dict(weights=np.ones((1, 1)), hamiltonian=np.diag([1e308, 0.5e308]).astype(complex)[None, None],
               v_coulomb=np.full((1, 1, 1, 1), -1e308 + 0j),
               p0=np.diag([0.0, 0.7]).astype(complex)[None, None], electron_density0=1.0, T=0.01,
               max_iter=2, comm_tol=1e-8, diis_size=2, mixing_alpha=0.5)
# DIIS reserves 56 bytes per slot with the lock held, which fits under the
# address-space limit set below; the quasi-Newton history, which once needed
# 24 more bytes per allowed slot after the release and failed there, grows
# with the pairs it holds, so the call must now complete.
SLOTS = 22_000_000
cases = {
    "success (matrix kernel)": (dict(good, v_coulomb=Vm), "result"),
    "success (scalar kernel)": (good, "result"),
    "empty result (d = 0)": (dict(good, hamiltonian=np.zeros((nk1, nk2, 0, 0)), p0=np.zeros((nk1, nk2, 0, 0))), "result"),
    "argument refused": (dict(good, T="warm"), "TypeError: hartreefock_iteration_zentho(): incompatible"),
    "H shape": (dict(good, hamiltonian=H[..., 0]), "ValueError: H must be (nk1,nk2,d,d)"),
    "p0 shape": (dict(good, p0=p0[:, :, :2]), "ValueError: p0 must be (nk1,nk2,d,d)"),
    "kernel shape after planning": (dict(good, v_coulomb=Vm[..., :1]), "ValueError: V last dims must be (1,1) or (d,d)"),
    "FFTW planning (nk1 = 0)": (dict(good, weights=w[:0], hamiltonian=H[:0], v_coulomb=V[:0], p0=p0[:0]),
                                "RuntimeError: FFTW plan_guru64_dft forward failed"),
    "EVD in the loop": (dict(good, hamiltonian=H_lower), "RuntimeError: EVD failed"),
    "EVD in the final pass (max_iter = 0)": (dict(good, hamiltonian=H_lower, max_iter=0),
                                             "RuntimeError: EVD failed (final mu)"),
    "EVD in the final pass (NaN quasi-Newton step)": (dict(good, hamiltonian=H_upper, max_iter=3),
                                                      "RuntimeError: EVD failed (final mu)"),
    "EVD in the preconditioner": (extreme, "RuntimeError: EVD failed (precond)"),
    "NaN target": (dict(good, electron_density0=float("nan")), "RuntimeError: EVD failed"),
    "vector length (diis_size = 2^62)": (dict(good, diis_size=2 ** 62), "ValueError: vector::reserve"),
    "allocation with the lock held (diis_size = 10^15)": (dict(good, diis_size=10 ** 15), "MemoryError: std::bad_alloc"),
    "quasi-Newton capacity costs nothing up front": (dict(good, diis_size=SLOTS), "result"),
}

def one_round():
    return {name: outcome(args) for name, (args, _) in cases.items()}

# Warm-up: FFTW's planner knowledge, OpenMP's threads, the allocator's arenas
# and NumPy's caches reach their steady state.
resource.setrlimit(resource.RLIMIT_AS, (vm() + int(1.5 * 2 ** 30), resource.RLIM_INFINITY))
for _ in range(warmup):
    seen = one_round()
wrong = {n: seen[n] for n, (_, want) in cases.items() if not seen[n].startswith(want)}
arrays = [a for args, _ in cases.values() for a in args.values() if isinstance(a, np.ndarray)]
refs0 = [sys.getrefcount(a) for a in arrays]
gc.collect()
objects0, rss0, heap0 = len(gc.get_objects()), rss(), malloc_in_use()
calls = 0
for _ in range(rounds):
    one_round()
    calls += len(cases)
gc.collect()
refs1 = [sys.getrefcount(a) for a in arrays]
report(wrong=wrong, calls=calls, cases=len(cases), growth=rss() - rss0, rss=rss0,
       heap=malloc_in_use() - heap0,
       objects=len(gc.get_objects()) - objects0,
       refs=[r1 - r0 for r0, r1 in zip(refs0, refs1)])
'''

# Two measures, each with its slack:
# - resident memory: a leaked 36 KiB field per call in any single case adds
#   300 * 36 KiB = 10.5 MiB over the measured rounds. A healthy process still
#   moves by allocator noise — glibc keeps freed blocks in per-thread arenas
#   and splits or trims them differently from round to round — measured at
#   50-100 KiB here; 3 MiB is far above that and far below a leaked field.
# - bytes in use by malloc, which also sees what was allocated but never
#   touched (a leaked FFTW plan, an unwritten planning array): NumPy's and
#   the interpreter's caches settle at a few tens of KiB above the warm-up
#   level whatever the number of calls (15 KiB after 1,600 calls, 65 KiB
#   after 4,800 and after 9,600); 256 KiB is four times that, and is what one
#   leaked 64-byte block per call in every case would add.
LEAK_ROUNDS = 300
LEAK_SLACK = 3 * 2 ** 20
HEAP_SLACK = 256 * 2 ** 10


def test_thousands_of_calls_through_every_exit_leave_memory_flat():
    out = run_child(f"warmup, rounds = 30, {LEAK_ROUNDS}\n" + LEAK_RUN)
    assert out["wrong"] == {}, f"these cases did not reach their exit: {out['wrong']}"
    assert out["calls"] >= 4000
    assert out["growth"] <= LEAK_SLACK, (
        f"resident memory grew by {out['growth'] / 2 ** 20:.1f} MiB over {out['calls']} calls")
    assert out["heap"] <= HEAP_SLACK, (
        f"malloc'd memory in use grew by {out['heap'] / 2 ** 10:.0f} KiB over {out['calls']} calls")
    # nothing keeps a reference to the caller's arrays, and no Python object
    # (result, exception, argument) outlives its call
    assert out["refs"] == [0] * len(out["refs"])
    assert abs(out["objects"]) <= 20, out["objects"]


# ---------------------------------------------------------------------------
# Peak memory of one call
# ---------------------------------------------------------------------------

PEAK_RUN = r'''
nk1 = nk2 = nk
w = pb.uniform_weights(nk1, nk2)
H = pb.random_tight_binding(nk1, nk2, d, seed=11)
V = (pb.smooth_kernel(nk1, nk2, strength=strength) if kernel == "scalar"
     else pb.smooth_matrix_kernel(nk1, nk2, d, seed=13, strength=strength))
p0 = pb.random_hermitian_density(nk1, nk2, d, seed=12)
args = dict(weights=w, hamiltonian=H, v_coulomb=V, p0=p0, electron_density0=0.5 * d, T=0.05,
            max_iter=iterations, comm_tol=0.0, diis_size=s, mixing_alpha=0.5)
# threads and libraries up, on a small grid (the large one is planned in the call)
F(**dict(args, weights=w[:2, :2], hamiltonian=H[:2, :2], v_coulomb=V[:2, :2], p0=p0[:2, :2], max_iter=1))
gc.collect()
reset_high_water()
base_now = rss()
base = high_water()
res = F(**args)
peak = high_water()
report(base=base, base_now=base_now, peak=peak, iterations=res[4],
       ru_maxrss=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
'''


def peak_of(nk, d, s, kernel, iterations=14, strength=1.0):
    return run_child(f"nk, d, s, kernel, iterations, strength = {nk}, {d}, {s}, {kernel!r}, {iterations}, {strength}\n"
                     + PEAK_RUN)


def fields_held(s, matrix_kernel, d):
    """Fields of total = nk1*nk2*d*d complex values alive at the peak of one
    call (any quasi-Newton step after the first), from the code:

      workspace        H copy: 1; FFT work array and a matrix kernel: 1
                       each, or (d+1)/(2d) each for a
                       Hermitian kernel (every kernel here), whose transforms
                       hold only the lower triangle (a scalar kernel is one
                       value per k)
      current density  1 (each next density is written into it)
      DIIS history     density and Fock field per record: 2*s (none for s < 2)
      L-BFGS history   (s, y) per slot, allocated when first written (all s
                       slots by the peak): 2*s;
                       previous iterate and gradient: 2; work fields q, r: 2
                       (none of these for s = 0)
      next-density     preconditioned gradient: 1
      the iteration    Fock, P_out, F_out, Σ_out, commutator, eigenvectors: 6

    The result arrays come after the iteration's fields are gone (then:
    workspace, density, histories, gradient, final Fock field and the two
    new arrays, 4*s + 13 + kernel fields), so they do not raise the peak.
    """
    diis = 2 * s if s >= 2 else 0         # a history of one record keeps none
    lbfgs = 2 * s + 4 if s >= 1 else 0    # no slots: the step returns P_out
    triangle = (d + 1) / (2 * d)
    # (The transforms' plans are the process's, made on an array of their own
    # that is freed once they are.)
    return 1 + (1 + (1 if matrix_kernel else 0)) * triangle + 1 + diis + lbfgs + 1 + 6


def test_peak_memory_of_one_call_is_what_its_fields_account_for():
    """96x96 grid, d = 6 (one field: 5.06 MiB), diis_size 4, matrix kernel.

    A long-range kernel of strength 1000 (about one energy unit of exchange
    after the 1/(nk1*nk2) of the convolution) keeps the residual above 0.3
    for the first iterations, so the DIIS history fills before the
    quasi-Newton steps start: the peak then holds every field of
    fields_held()."""
    nk, d, s = 96, 6, 4
    out = peak_of(nk, d, s, "matrix", iterations=30, strength=1000.0)
    field = 16 * nk * nk * d * d
    predicted = fields_held(s, matrix_kernel=True, d=d) * field
    measured = out["peak"] - out["base"]
    # Besides the fields: the per-k eigenvalues (8*nk1*nk2*d bytes,
    # 0.4 MiB), FFTW's plans, one Eigen solver per thread and the
    # allocator's rounding — 4 MiB covers them. A field fewer than predicted
    # means the accounting above no longer describes the code.
    assert out["base"] - out["base_now"] < 2 ** 20, "the high-water mark was not reset"
    assert predicted - field <= measured <= predicted + 4 * 2 ** 20, (
        f"peak {measured / 2 ** 20:.1f} MiB = {measured / field:.2f} fields; "
        f"accounted for: {fields_held(s, True, d):.2f} fields = {predicted / 2 ** 20:.1f} MiB")


# ---------------------------------------------------------------------------
# Memory that cannot be had
# ---------------------------------------------------------------------------

EXHAUST_PRELUDE = r'''
MiB = 2 ** 20
small = dict(weights=np.full((2, 2), 0.25), hamiltonian=pb.random_tight_binding(2, 2, 2, seed=20),
             v_coulomb=np.ones((2, 2, 1, 1), complex), p0=np.zeros((2, 2, 2, 2), complex),
             electron_density0=1.0, T=0.1, max_iter=1, comm_tol=0.0, diis_size=0, mixing_alpha=0.5)
# OpenMP's threads exist before the limit (a thread stack is address space):
# a problem with work enough for every loop to fork its team.
F(weights=pb.uniform_weights(16, 16), hamiltonian=pb.random_tight_binding(16, 16, 8, seed=19),
  v_coulomb=np.ones((16, 16, 1, 1), complex), p0=np.zeros((16, 16, 8, 8), complex), electron_density0=4.0,
  T=0.1, max_iter=1, comm_tol=0.0, diis_size=0, mixing_alpha=0.5)
seen = {}

def record(what, margin, args):
    """One call with the address space limited to what the process has now
    plus margin bytes; the outcome's kind is filed under `what`."""
    print(what, margin // MiB, flush=True)          # the last line names a crash
    resource.setrlimit(resource.RLIMIT_AS, (base + margin, resource.RLIM_INFINITY))
    try:
        got = outcome(args)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    seen.setdefault(got.split(":")[0], []).append(what)
    return got

def scan(what, margins, args):
    """Margins from small to large, up to the first success: after it the
    allocator keeps the memory it obtained, and larger margins prove nothing."""
    for margin in margins:
        if record(what, margin, args) == "result":
            break
'''

EXHAUST_SCENARIOS = {
    # The grid's own fields (128x128, d = 4: 4 MiB each), planned for the
    # first time under the limit: every margin from nothing to enough, so
    # that each allocation in turn is the one that fails.
    "grid too large": r'''
nk1, nk2, d = 128, 128, 4
big = dict(weights=pb.uniform_weights(nk1, nk2), hamiltonian=pb.random_tight_binding(nk1, nk2, d, seed=21),
           v_coulomb=pb.smooth_matrix_kernel(nk1, nk2, d, seed=22),
           p0=pb.random_hermitian_density(nk1, nk2, d, seed=23), electron_density0=2.0, T=0.1,
           max_iter=6, comm_tol=0.0, diis_size=3, mixing_alpha=0.5)
base = vm()
scan("grid", range(0, 160 * MiB, 2 * MiB), big)
''',
    # Histories far too long: the DIIS reservation (56 bytes a slot, lock
    # held) fails beyond the 256 MiB margin, from 10^7 slots on. The
    # quasi-Newton slots are allocated as pairs are stored, so 10^6 allowed
    # slots (which once took 512 MiB of zero-filled fields) now fit.
    "diis_size too large": r'''
base = vm()
for slots in (10 ** 5, 10 ** 6, 10 ** 7, 10 ** 8):
    record(f"diis_size {slots}", 256 * MiB, dict(small, diis_size=slots, max_iter=2))
''',
    # Two k-points of 400 orbitals: each OpenMP thread's eigensolver and
    # preconditioner hold several d x d matrices of their own, allocated
    # inside the parallel regions; some of these margins make exactly those
    # allocations fail.
    "orbitals too many": r'''
d = 400
wide = dict(weights=np.full((1, 2), 0.5), hamiltonian=pb.random_tight_binding(1, 2, d, seed=24),
            v_coulomb=np.ones((1, 2, 1, 1), complex), p0=np.zeros((1, 2, d, d), complex),
            electron_density0=d / 2, T=0.1, max_iter=2, comm_tol=0.0, diis_size=0, mixing_alpha=0.5)
base = vm()
field = 16 * 2 * d * d
scan("wide", [k * field // 2 for k in range(40)], wide)
''',
}


@pytest.mark.parametrize("scenario", list(EXHAUST_SCENARIOS))
def test_allocations_beyond_the_address_space_limit_raise_memory_error(scenario):
    code = EXHAUST_PRELUDE + EXHAUST_SCENARIOS[scenario] + "report(seen=seen, after=outcome(small))\n"
    out = run_child(code, timeout=600)
    seen = out["seen"]
    assert set(seen) <= {"result", "MemoryError", "ValueError"}, seen
    if scenario == "diis_size too large":
        assert seen["MemoryError"] == [f"diis_size {n}" for n in (10 ** 7, 10 ** 8)], seen
        assert seen["result"] == [f"diis_size {n}" for n in (10 ** 5, 10 ** 6)], seen
    else:
        # failures all the way up to the margin that suffices
        assert len(seen.get("MemoryError", [])) >= 5 and len(seen.get("result", [])) == 1, seen
    # and the process is as usable afterwards as before
    assert out["after"] == "result"


def test_a_long_history_costs_what_it_holds():
    """history = diis_size = 20000 on a 4x4, d = 2 problem (one field: 1 KiB)
    for 40 iterations: at most 40 entries are ever held, about 100 KiB of
    fields. A Gram matrix sized by the bound (20000^2 doubles) took 3 GiB."""
    out = run_child(r'''
w = pb.uniform_weights(4, 4)
args = dict(weights=w, hamiltonian=pb.random_tight_binding(4, 4, 2, seed=5), v_coulomb=pb.smooth_kernel(4, 4),
            p0=pb.random_hermitian_density(4, 4, 2, seed=6), electron_density0=1.0, T=0.1)
velmora.solve(**args, max_iter=2)
F(**args, max_iter=2, comm_tol=0.0, diis_size=2, mixing_alpha=0.5)
reset_high_water()
base = high_water()
r = velmora.solve(**args, history=20000, max_iter=40, tol=1e-300)
F(**args, max_iter=40, comm_tol=0.0, diis_size=20000, mixing_alpha=0.5)
report(peak=high_water() - base, iterations=r.iterations)
''')
    assert 1 <= out["iterations"] <= 40
    # 100 KiB of fields, plus the interpreter's and NumPy's working memory for
    # two small results: 32 MiB is far above that and far below the 3 GiB.
    assert out["peak"] < 32 * 2 ** 20, f"peak grew by {out['peak'] / 2 ** 20:.0f} MiB"

"""Benchmarks of velmora.hartreefock_iteration_zentho, as seen from Python.

What is measured, per problem size (nk1 × nk2 k-points, d orbitals):

* Correctness first. With max_iter = 1, diis_size = 0 and comm_tol = 0 the
  module returns the occupied density P_out of its first iteration, the Fock
  field H + Σ[P_out], the energy E(P_out) and μ on the eigenvalues of that
  Fock field. The same four are computed by the NumPy iteration in
  numpy_iteration.py and compared to tight tolerances; any disagreement stops
  the run before anything is timed.
* Per-iteration time of the module: (t(n2 iterations) − t(n1)) / (n2 − n1),
  with comm_tol < 0 so that every call runs exactly max_iter iterations; the
  per-call set-up (FFTW planning, kernel transform) and the final pass cancel.
  Two regimes of the next-density rule:
    far   energy DIIS: an exchange-dominated model started from a random
          Hermitian matrix, so every residual stays above 0.3;
    near  preconditioned L-BFGS: a weakly interacting model started from its
          converged density, slightly perturbed, so every residual is at most
          0.3 from the first iteration on.
  The regime is verified, not assumed: the residual r_i of every iteration
  i < n2 is recomputed in NumPy from the density the module returns after i
  iterations (a call with max_iter = i returns the density iteration i
  starts from), and checked against the 0.3 threshold.
* The NumPy iteration on the same starting densities, timed in the same
  process, interleaved with the module's calls; every row reports medians over
  repeats and the median of the per-repeat ratios.
* 1 against 2 OpenMP threads (far regime): two fresh subprocesses with
  OMP_NUM_THREADS = 1 and 2, alive together and sampled alternately.
* First-call cost: the first call in a fresh process (FFTW plans with
  FFTW_MEASURE) minus the same call repeated in that process.
* Peak resident memory of that first call (ru_maxrss after it minus ru_maxrss
  after import and loading the arrays) against the bytes the data structures
  of src/ keep alive at once (see accounted_bytes).
* Scaling: far-regime per-iteration time against nk1·nk2 at fixed d and
  against d at a fixed grid, with log-log slopes.

Usage (from the repository root; `make bench` runs the full set):
    .venv/bin/python benchmarks/bench_module.py            # full, under ten minutes on a quiet machine
    .venv/bin/python benchmarks/bench_module.py --quick    # smoke run, under a minute

Every size has a time budget: repeats stop once it is spent (never below
three), so a busy machine gives fewer repeats rather than a longer run,
though every repeat and the fixed per-size work still stretch with the load.

Results go to benchmarks/results/module.md (module-quick.md with --quick)
together with the command, the date, the machine and its load.

NumPy's BLAS runs on one thread here (OPENBLAS_NUM_THREADS=1 unless set
otherwise; --blas-threads to change): its thread pool only slows down the
stacks of small matrices of this problem, dramatically so on a busy machine,
and a slowed-down yardstick would flatter the module.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import math
import os
import platform
import re
import resource
import shlex
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# Arguments are parsed before NumPy is imported: BLAS reads its thread count
# from the environment when it is loaded.
_blas_arg = argparse.ArgumentParser(add_help=False)
_blas_arg.add_argument("--blas-threads", type=int, default=None)
_known, _ = _blas_arg.parse_known_args()
if _known.blas_threads is not None:
    for _name in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_name] = str(_known.blas_threads)
else:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    os.environ.setdefault("MKL_NUM_THREADS", os.environ["OPENBLAS_NUM_THREADS"])

import numpy as np  # noqa: E402

import velmora  # noqa: E402

sys.path.insert(0, str(HERE))
import numpy_iteration as ref  # noqa: E402
from machine import cpu_model  # noqa: E402

# ---------------------------------------------------------------------------
# Fixed parameters of every benchmark call
# ---------------------------------------------------------------------------

NEVER = -1.0           # comm_tol: no residual is below it, so max_iter iterations run
DIIS_SIZE = 4          # history length of DIIS and L-BFGS
MIXING_ALPHA = 0.5     # L-BFGS step length
TEMPERATURE = 0.05     # band width is ~10 in these units
U_FAR = 1000.0         # exchange-dominated: DIIS stalls with residuals well above 0.3
U_NEAR = 4.0           # weak coupling: converges in ~10 iterations
DIIS_THRESHOLD = 0.3   # the module's switch between DIIS and the quasi-Newton step
PERTURBATION = 1e-3    # size of the kick that moves the near start off convergence

# Far: the DIIS history is full from iteration DIIS_SIZE − 1 on, so the
# differenced iterations all run with a full history. Near: iteration 0 is
# always DIIS and iteration 1 only seeds L-BFGS; from iteration 2 on every
# iteration is a full two-loop step.
N1_FAR = DIIS_SIZE
N1_NEAR = 2
MAX_N2_FAR = 10        # residuals held above 0.3 this long at every size tried; each run re-checks
MAX_N2_NEAR = 12

MAIN_SIZES = [(32, 32, 2), (64, 64, 4), (48, 48, 8), (24, 24, 32), (12, 12, 96)]
THREAD_TARGET_SIZES = MAIN_SIZES[2:]
QUICK_SIZES = [(32, 32, 2), (64, 64, 4)]
# Scaling series: grid at fixed d = 4, d at the fixed 24×24 grid.
GRID_SERIES = [(32, 32, 4), (64, 64, 4), (128, 128, 4)]
ORBITAL_SERIES = [(24, 24, 8), (24, 24, 16), (24, 24, 32)]
QUICK_GRID_SERIES = [(32, 32, 4), (64, 64, 4)]

SPEEDUP_TARGET = 4.0   # NumPy iteration / module iteration, at every size
THREAD_TARGET = 1.6    # 1-thread / 2-thread time, at the three largest sizes
FLOOR_TARGET = 1.3     # loop iteration / component floor (C++ benchmark)

# Tolerances of the first-iteration comparison. Both sides do the same
# arithmetic in a different order; the μ searches stop once the electron count
# is within 1e-10 of the target, so μ (and through it P_out) may differ by
# that much divided by the density of states.
TOL_DENSITY = 1e-9          # max |ΔP|, entries of P are at most 1
TOL_FOCK_REL = 1e-11        # max |ΔF| / max |F|
TOL_ENERGY_REL = 1e-11      # |ΔE| / max(1, |E|)
TOL_MU = 1e-8               # |Δμ|

BYTES_COMPLEX = 16
BYTES_DOUBLE = 8


def size_name(size) -> str:
    nk1, nk2, d = size
    return f"{nk1}x{nk2}x{d}"


# ---------------------------------------------------------------------------
# Workloads
# ---------------------------------------------------------------------------


@dataclass
class Workload:
    """Arguments of one module call, minus the controls."""

    weights: np.ndarray
    hamiltonian: np.ndarray
    v_coulomb: np.ndarray
    start: np.ndarray
    electron_density0: float
    T: float

    def problem(self) -> ref.Problem:
        return ref.prepare(self.weights, self.hamiltonian, self.v_coulomb, self.electron_density0, self.T)


def random_hermitian(rng, shape, scale=1.0):
    a = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    return scale * 0.5 * (a + np.conj(np.swapaxes(a, -1, -2)))


def lattice(nk1, nk2, d, seed=7):
    """Weights and H(k) of a d-orbital tight-binding model on a square lattice.

    Random Hermitian on-site matrix plus random hoppings to (1,0), (0,1) and
    (1,1), scaled by 1/√d so the band width (~10) does not grow with d.
    """
    rng = np.random.default_rng(seed)
    k1 = 2.0 * np.pi * np.arange(nk1) / nk1
    k2 = 2.0 * np.pi * np.arange(nk2) / nk2
    h = np.broadcast_to(random_hermitian(rng, (d, d), 1.0 / math.sqrt(d)), (nk1, nk2, d, d)).copy()
    for a, b in ((1, 0), (0, 1), (1, 1)):
        t = (rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))) / math.sqrt(d)
        phase = np.exp(1j * (a * k1[:, None] + b * k2[None, :]))[..., None, None]
        h += phase * t + np.conj(phase) * np.conj(t.T)
    weights = np.full((nk1, nk2), 1.0 / (nk1 * nk2))
    return weights, h


def screened_kernel(nk1, nk2, U):
    """Scalar V(q) = U / (1 + |q|²), passed with q = 0 where the module expects it."""
    q1 = 2.0 * np.pi * np.fft.fftfreq(nk1)
    q2 = 2.0 * np.pi * np.fft.fftfreq(nk2)
    v = U / (1.0 + q1[:, None] ** 2 + q2[None, :] ** 2)
    return np.ascontiguousarray(np.fft.ifftshift(v, axes=(0, 1)).astype(np.complex128)[..., None, None])


def far_workload(size) -> Workload:
    nk1, nk2, d = size
    weights, h = lattice(nk1, nk2, d)
    start = random_hermitian(np.random.default_rng(11), (nk1, nk2, d, d))
    return Workload(weights, h, screened_kernel(nk1, nk2, U_FAR), start, d / 2.0, TEMPERATURE)


def near_model(size) -> Workload:
    """The weak-coupling model from a random start (before convergence)."""
    nk1, nk2, d = size
    weights, h = lattice(nk1, nk2, d)
    start = random_hermitian(np.random.default_rng(13), (nk1, nk2, d, d))
    return Workload(weights, h, screened_kernel(nk1, nk2, U_NEAR), start, d / 2.0, TEMPERATURE)


def near_workload(model: Workload):
    """The converged density of `model`, kicked by a small Hermitian perturbation.

    Returns the workload and the number of iterations convergence took.
    """
    density, _, _, _, last = velmora.hartreefock_iteration_zentho(
        model.weights, model.hamiltonian, model.v_coulomb, model.start,
        model.electron_density0, model.T, 200, 1e-7, DIIS_SIZE, MIXING_ALPHA)
    kick = random_hermitian(np.random.default_rng(17), density.shape, PERTURBATION / 2.0)
    start = np.ascontiguousarray(density + kick)
    return Workload(model.weights, model.hamiltonian, model.v_coulomb, start,
                    model.electron_density0, model.T), int(last) + 1


# ---------------------------------------------------------------------------
# Calls and timings
# ---------------------------------------------------------------------------


def call(w: Workload, max_iter: int, comm_tol=NEVER, diis_size=DIIS_SIZE):
    t0 = time.perf_counter()
    out = velmora.hartreefock_iteration_zentho(
        w.weights, w.hamiltonian, w.v_coulomb, w.start, w.electron_density0, w.T,
        max_iter, comm_tol, diis_size, MIXING_ALPHA)
    elapsed = time.perf_counter() - t0
    if comm_tol <= 0 and max_iter > 0 and out[4] != max_iter - 1:
        raise RuntimeError(f"expected {max_iter} iterations, the module reports {out[4] + 1}")
    return elapsed, out


def per_iteration(w: Workload, n1: int, n2: int, inner: int = 1, t1_out=None, t2_out=None) -> float:
    """One sample: `inner` back-to-back pairs of calls, (Σ t(n2) − Σ t(n1)) / (inner·(n2 − n1)).

    The single call times are appended to t1_out and t2_out when given.
    """
    s1 = s2 = 0.0
    for _ in range(inner):
        t1, _ = call(w, n1)
        t2, _ = call(w, n2)
        s1 += t1
        s2 += t2
        if t1_out is not None:
            t1_out.append(t1)
        if t2_out is not None:
            t2_out.append(t2)
    return (s2 - s1) / (inner * (n2 - n1))


def runnable_tasks() -> int:
    """Tasks running or ready to run on the machine right now (this one included)."""
    try:
        return int(Path("/proc/loadavg").read_text().split()[3].split("/")[0])
    except (OSError, ValueError, IndexError):
        return -1


def time_reference(problem: ref.Problem, P: np.ndarray, inner: int = 1) -> float:
    t0 = time.perf_counter()
    for _ in range(inner):
        ref.iterate(problem, P)
    return (time.perf_counter() - t0) / inner


def median(xs):
    xs = [x for x in xs if x is not None and not math.isnan(x)]
    return statistics.median(xs) if xs else float("nan")


# ---------------------------------------------------------------------------
# Correctness and regime checks
# ---------------------------------------------------------------------------


class Disagreement(RuntimeError):
    pass


def check_first_iteration(size, w: Workload, label: str) -> dict:
    """Module's first iteration (plain, no acceleration) against NumPy."""
    problem = w.problem()
    _, (density, fock, energy, mu, last) = call(w, 1, comm_tol=0.0, diis_size=0)
    expect = ref.iterate(problem, w.start)
    mu_expect = ref.final_mu(problem, expect.p_out)
    errors = {
        "density": float(np.abs(density - expect.p_out).max()),
        "fock_rel": float(np.abs(fock - expect.f_out).max() / max(1.0, np.abs(expect.f_out).max())),
        "energy_rel": abs(energy - expect.energy) / max(1.0, abs(expect.energy)),
        "mu": abs(mu - mu_expect),
    }
    limits = {"density": TOL_DENSITY, "fock_rel": TOL_FOCK_REL, "energy_rel": TOL_ENERGY_REL, "mu": TOL_MU}
    bad = [k for k in errors if not errors[k] <= limits[k]]
    if last != 0 or bad:
        raise Disagreement(
            f"{size_name(size)} ({label}): module and NumPy disagree on the first iteration: "
            + ", ".join(f"{k} {errors[k]:.3e} (limit {limits[k]:.0e})" for k in errors)
            + f"; iterations reported {last + 1}; E module {energy!r} NumPy {expect.energy!r};"
            f" mu module {mu!r} NumPy {mu_expect!r}")
    return errors


def residual_trace(w: Workload, n: int):
    """r_i of iterations i = 0 … n−1 of a call from w.start, recomputed in NumPy."""
    problem = w.problem()
    residuals = []
    for i in range(n):
        P = w.start if i == 0 else call(w, i)[1][0]
        residuals.append(ref.iterate(problem, P).residual)
    return residuals


# ---------------------------------------------------------------------------
# Memory the data structures account for
# ---------------------------------------------------------------------------


def accounted_bytes(size, regime: str, max_iter: int, diis_size=DIIS_SIZE):
    """Bytes alive at once at the peak of one call, counted from src/.

    `total` complex values make one field (one d×d matrix per k-point).
    Alive for the whole call: the workspace (H copy, FFT scratch, the FFT
    engine's planning buffer, the weights, the transformed scalar kernel — one
    value per k-point), the current density (the next density is written into
    it), the DIIS ring (a density and a Fock field per record,
    min(iterations, diis_size) records), the L-BFGS pairs (2·diis_size
    zero-filled fields from the start) and, once the quasi-Newton branch has
    run, its previous iterate and gradient, the preconditioned gradient and,
    from its first full two-loop step on, the two-loop's work fields q and r.
    Allocated once per call and reused by every iteration: Fock, P_out, F_out,
    Σ_out, commutator, band eigenvectors (one field each) and eigenvalues
    (d per k-point). The two result arrays are made after those are released.
    """
    nk1, nk2, d = size
    nk = nk1 * nk2
    fld = nk * d * d * BYTES_COMPLEX
    parts = {
        "workspace (H, scratch, planning buffer)": 3 * fld,
        "workspace weights + scalar kernel": nk * (BYTES_DOUBLE + BYTES_COMPLEX),
        "current density": fld,
        "L-BFGS pairs": 2 * diis_size * fld,
        "loop fields (F, P_out, F_out, Σ_out, R, eigenvectors)": 6 * fld,
        "eigenvalues": nk * d * BYTES_DOUBLE,
    }
    if regime == "far":
        parts["DIIS records"] = 2 * min(max_iter, diis_size) * fld if diis_size > 1 else 0
    else:
        # Iteration 0 is always DIIS (one record); iteration 1 seeds L-BFGS.
        parts["DIIS records"] = 2 * fld if diis_size > 1 else 0
        parts["L-BFGS previous iterate + gradient"] = 2 * fld if diis_size > 0 else 0
        parts["preconditioned gradient"] = fld
        parts["L-BFGS q, r"] = 2 * fld if diis_size > 0 and max_iter >= 3 else 0
    return sum(parts.values()), parts


# ---------------------------------------------------------------------------
# Subprocess worker: fresh process, fixed thread count
# ---------------------------------------------------------------------------


def save_workload(directory: Path, tag: str, w: Workload):
    for name in ("weights", "hamiltonian", "v_coulomb", "start"):
        np.save(directory / f"{tag}_{name}.npy", getattr(w, name))
    (directory / f"{tag}_scalars.json").write_text(json.dumps([w.electron_density0, w.T]))


def load_workload(directory: Path, tag: str) -> Workload:
    arrays = {name: np.load(directory / f"{tag}_{name}.npy")
              for name in ("weights", "hamiltonian", "v_coulomb", "start")}
    n0, T = json.loads((directory / f"{tag}_scalars.json").read_text())
    return Workload(electron_density0=n0, T=T, **arrays)


def proc_status_kib(key: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return -1


def worker(job: dict) -> int:
    """A fresh process at a fixed OpenMP thread count, driven line by line.

    Loads the arrays, takes the memory baseline, makes its first call (the
    one that plans FFTW in this process) and reports its time and the peak
    resident memory it added. Then, on stdin: "sample" times one
    per-iteration sample of the far workload, "first" repeats the first call,
    "quit" ends. One JSON line answers each.
    """
    directory = Path(job["dir"])
    far = load_workload(directory, job["tag"] + "_far")
    first_w = far if job["first_regime"] == "far" else load_workload(directory, job["tag"] + "_near")
    gc.collect()
    base_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss   # KiB on Linux
    base_hwm = proc_status_kib("VmHWM")
    t_first, _ = call(first_w, job["first_iter"])
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    hwm = proc_status_kib("VmHWM")
    print(json.dumps({
        "threads": int(os.environ.get("OMP_NUM_THREADS", "0")),
        "t_first": t_first,
        "peak_increase": (peak - base_peak) * 1024,
        "hwm_increase": (hwm - base_hwm) * 1024,
    }), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "sample":
            answer = {"per_it": per_iteration(far, job["n1"], job["n2"], job["inner"])}
        elif command == "first":
            answer = {"t": call(first_w, job["first_iter"])[0]}
        else:
            break
        print(json.dumps(answer), flush=True)
    return 0


class Worker:
    """Parent's handle on one worker process."""

    def __init__(self, job: dict, threads: int):
        env = dict(os.environ)
        env["OMP_NUM_THREADS"] = str(threads)
        self.threads = threads
        # Through a shell that forks the worker rather than exec-ing it: a
        # process forked from this one starts with this process's ru_maxrss
        # (Linux carries the peak across fork and exec), which would hide the
        # worker's own peak. The shell's own peak is a few MB.
        argv = ["/bin/sh", "-c", '"$@"; exit $?', "sh",
                sys.executable, str(Path(__file__).resolve()), "--worker", json.dumps(job)]
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.hello = self._answer()

    def _answer(self) -> dict:
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError(f"worker ({self.threads} threads) failed:\n{self.proc.stderr.read()}")
        return json.loads(line)

    def ask(self, command: str) -> dict:
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait()


# ---------------------------------------------------------------------------
# Per-size protocol
# ---------------------------------------------------------------------------


@dataclass
class SizeResult:
    size: tuple
    repeats: int = 0
    check_errors: dict = field(default_factory=dict)
    n_far: tuple = (0, 0)
    n_near: tuple = (0, 0)
    far: list = field(default_factory=list)
    near: list = field(default_factory=list)
    ref_far: list = field(default_factory=list)
    ref_near: list = field(default_factory=list)
    ratio_far: list = field(default_factory=list)
    ratio_near: list = field(default_factory=list)
    trace_far: list = field(default_factory=list)
    trace_near: list = field(default_factory=list)
    converge_iters: int = 0
    calls: dict = field(default_factory=dict)     # single call times by (regime, n)
    runnable: list = field(default_factory=list)  # runnable tasks at each sample
    load: tuple = ()
    workers: list = field(default_factory=list)
    thread_rounds: list = field(default_factory=list)
    wall: float = 0.0

    def min_based(self, regime: str) -> float:
        """(min t(n2) − min t(n1)) / (n2 − n1): contention only ever adds time."""
        n1, n2 = self.n_far if regime == "far" else self.n_near
        a, b = self.calls.get((regime, n1)), self.calls.get((regime, n2))
        return (min(b) - min(a)) / (n2 - n1) if a and b else float("nan")

    @property
    def far_ok(self):
        return bool(self.trace_far) and min(self.trace_far) > DIIS_THRESHOLD

    @property
    def near_ok(self):
        return bool(self.trace_near) and max(self.trace_near) <= DIIS_THRESHOLD


def clamp(x, lo, hi):
    return max(lo, min(hi, x))


@dataclass
class Plan:
    """How one regime is sampled at one size."""

    n1: int
    n2: int
    inner: int          # pairs of calls per sample
    cost: float         # estimated seconds per sample


def plan(w: Workload, n1: int, n2_max: int, target: float) -> Plan:
    """Differenced iterations and pairs per sample worth about `target` seconds.

    A rough per-iteration time and the per-call overhead (set-up and final
    pass) come from the fastest of up to five calls with 1 and with 5
    iterations (fewer when they take long).
    """
    t_1, t_5 = [], []
    spent = time.perf_counter()
    for _ in range(5):
        t_1.append(call(w, 1)[0])
        t_5.append(call(w, 5)[0])
        if time.perf_counter() - spent > 1.0:
            break
    t_a = min(t_1)
    t_it = max((min(t_5) - t_a) / 4, 0.05 * t_a, 1e-5)
    overhead = max(t_a - t_it, 0.0)
    dn = clamp(int(math.ceil(target / t_it)), 2, n2_max - n1)
    inner = clamp(int(math.ceil(target / (dn * t_it))), 1, 50)
    cost = inner * (2 * overhead + (2 * n1 + dn) * t_it)
    return Plan(n1, n1 + dn, inner, cost)


def bench_size(size, opts, tmp: Path, near: bool, threads: bool, log) -> SizeResult:
    t_start = time.perf_counter()
    res = SizeResult(size)
    far_w = far_workload(size)
    far_problem = far_w.problem()

    res.check_errors["far"] = check_first_iteration(size, far_w, f"U = {U_FAR:g}, random start")
    if near:
        model = near_model(size)
        res.check_errors["near"] = check_first_iteration(size, model, f"U = {U_NEAR:g}, random start")

    # Planned after the checks, so that FFTW has planned this geometry in this process.
    p_far = plan(far_w, N1_FAR, MAX_N2_FAR, opts.target_seconds)
    res.n_far = (p_far.n1, p_far.n2)
    res.trace_far = residual_trace(far_w, p_far.n2)
    t0 = time.perf_counter()
    time_reference(far_problem, far_w.start)
    ref_inner = clamp(int(math.ceil(0.5 * opts.target_seconds / (time.perf_counter() - t0))), 1, 20)
    cost = p_far.cost
    if near:
        near_w, res.converge_iters = near_workload(model)
        near_problem = near_w.problem()
        p_near = plan(near_w, N1_NEAR, MAX_N2_NEAR, opts.target_seconds)
        res.n_near = (p_near.n1, p_near.n2)
        res.trace_near = residual_trace(near_w, p_near.n2)
        cost += p_near.cost

    log(f"  checks, plans and residual traces in {time.perf_counter() - t_start:.1f} s; far n={res.n_far}"
        f"×{p_far.inner}" + (f", near n={res.n_near}×{p_near.inner}" if near else "")
        + (f" (near start converged in {res.converge_iters} iterations)" if near else "")
        + f", NumPy ×{ref_inner}, ~{cost:.1f} s per repeat")

    res.load = (os.getloadavg()[0],)
    for (regime, p) in (("far", p_far),) + ((("near", p_near),) if near else ()):
        res.calls[(regime, p.n1)] = []
        res.calls[(regime, p.n2)] = []
    # Repeats: up to opts.repeats while the size's budget lasts, never fewer
    # than opts.min_repeats (a busy machine stretches every repeat).
    t0 = time.perf_counter()
    for rep in range(opts.repeats):
        if rep >= opts.min_repeats and time.perf_counter() - t0 > opts.budget_seconds:
            break
        res.repeats = rep + 1
        res.runnable.append(runnable_tasks())
        m_far = per_iteration(far_w, p_far.n1, p_far.n2, p_far.inner,
                              res.calls[("far", p_far.n1)], res.calls[("far", p_far.n2)])
        r_far = time_reference(far_problem, far_w.start, ref_inner)
        res.far.append(m_far)
        res.ref_far.append(r_far)
        res.ratio_far.append(r_far / m_far if m_far > 0 else float("nan"))
        if near:
            m_near = per_iteration(near_w, p_near.n1, p_near.n2, p_near.inner,
                                   res.calls[("near", p_near.n1)], res.calls[("near", p_near.n2)])
            r_near = time_reference(near_problem, near_w.start, ref_inner)
            res.near.append(m_near)
            res.ref_near.append(r_near)
            res.ratio_near.append(r_near / m_near if m_near > 0 else float("nan"))

    if threads:
        tag = size_name(size)
        save_workload(tmp, tag + "_far", far_w)
        save_workload(tmp, tag + "_near", near_w)
        common = {"dir": str(tmp), "tag": tag, "n1": p_far.n1, "n2": p_far.n2, "inner": p_far.inner}
        # Both workers stay alive and take their samples alternately, so the
        # two thread counts see the same machine. Their first calls differ in
        # regime so that both regimes get a fresh-process memory figure; FFTW
        # planning, the bulk of the first-call cost, is the same in both.
        t0 = time.perf_counter()
        workers = {}
        try:
            workers[2] = Worker(dict(common, first_regime="far", first_iter=N1_FAR), 2)
            workers[1] = Worker(dict(common, first_regime="near", first_iter=3), 1)
            log(f"  workers started in {time.perf_counter() - t0:.1f} s")
            samples = {1: [], 2: []}
            t0 = time.perf_counter()
            for rnd in range(opts.thread_repeats):
                if rnd >= opts.min_repeats and time.perf_counter() - t0 > opts.thread_budget_seconds:
                    break
                for p in ((2, 1) if rnd % 2 == 0 else (1, 2)):
                    samples[p].append(workers[p].ask("sample")["per_it"])
                res.thread_rounds.append(samples[1][-1] / samples[2][-1] if samples[2][-1] > 0 else float("nan"))
            for p, w in workers.items():
                info = dict(w.hello)
                info["regime"] = "far" if p == 2 else "near"
                info["first_iter"] = N1_FAR if p == 2 else 3
                info["t_repeat_first"] = [w.ask("first")["t"] for _ in range(3)]
                info["per_it"] = samples[p]
                res.workers.append(info)
        finally:
            for w in workers.values():
                w.close()
    log(f"  {res.repeats} repeats, {len(res.thread_rounds)} thread rounds")
    res.load = res.load + (os.getloadavg()[0],)
    res.wall = time.perf_counter() - t_start
    return res


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def ms(x):
    return "n/a" if x is None or math.isnan(x) else (f"{1e3 * x:.3g}" if x < 1 else f"{1e3 * x:.0f}")


def verdict(value, target, larger_is_better=True):
    if value is None or math.isnan(value):
        return "n/a"
    if value <= 0:
        return f"{value:.2f}× (not measurable: noise exceeded the differenced time)"
    if larger_is_better:
        return f"{value:.2f}× met" if value >= target else f"{value:.2f}× missed by {target / value:.2f}×"
    return f"{value:.2f}× met" if value <= target else f"{value:.2f}× missed by {value / target:.2f}×"


def min_ratio(r, regime: str) -> float:
    """NumPy's fastest sample over the module's fastest-call per-iteration time."""
    refs = r.ref_far if regime == "far" else r.ref_near
    mod = r.min_based(regime)
    return min(refs) / mod if refs and mod > 0 else float("nan")


def thread_speedup(r) -> float:
    """Median over rounds of (median 1-thread sample) / (median 2-thread sample)."""
    return median(r.thread_rounds) if r.thread_rounds else float("nan")


def read_floor(path: Path):
    """{(nk1, nk2, d): (far/floor, near/floor)} from the C++ floor benchmark's table."""
    if not path.exists():
        return {}
    rows = {}
    header = None
    for line in path.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.strip().startswith("|") or len(cells) < 3:
            header = None if not line.strip().startswith("|") else header
            continue
        if header is None:
            header = [c.lower() for c in cells]
            continue
        if set(cells[0]) <= set("-: "):
            continue
        try:
            g = re.match(r"(\d+)\s*[x×]\s*(\d+)", cells[header.index("grid")])
            d = int(cells[header.index("d")])
            key = (int(g.group(1)), int(g.group(2)), d)

            def col(name):
                return float(cells[header.index(name)]) if name in header else float("nan")

            def ratio(regime):
                r = col(f"{regime}/floor")
                return r if not math.isnan(r) else col(f"loop {regime} ms") / col(f"floor {regime} ms")

            rows[key] = (ratio("far"), ratio("near"))
        except (ValueError, AttributeError, IndexError):
            continue
    return rows


def slope(xs, ys):
    lx = np.log(np.asarray(xs, dtype=float))
    ly = np.log(np.asarray(ys, dtype=float))
    if len(lx) < 2 or not np.all(np.isfinite(ly)):
        return float("nan")
    return float(np.polyfit(lx, ly, 1)[0])


def machine_lines(command: str, started: str, load_start, load_end, total_wall: float):
    cpu = cpu_model()
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True).stdout.strip()
        rev += " (src/ with uncommitted changes)" if dirty else ""
    except OSError:
        rev = "unknown"
    nproc = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return [
        f"- Command: `{command}`",
        f"- Date: {started} (wall time {total_wall:.0f} s)",
        f"- Machine: nproc {nproc}, CPU {cpu}, {platform.system()} {platform.release()}",
        f"- Load average (1/5/15 min) at start {load_start}, at end {load_end}",
        f"- Code: git {rev}; Python {platform.python_version()}, NumPy {np.__version__}",
        f"- Threads: module OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')} "
        f"(OpenMP default: all cores) in this process; NumPy BLAS "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')}",
    ]


def report(results, scaling, floor_rows, opts, header_lines) -> str:
    L = []
    L.append("# velmora module benchmark" + (" (quick)" if opts.quick else ""))
    L.append("")
    L.extend(header_lines)
    L.append(f"- Calls: diis_size {DIIS_SIZE}, mixing_alpha {MIXING_ALPHA}, comm_tol {NEVER} (every call runs "
             f"max_iter iterations), T {TEMPERATURE}, weights 1/(nk1·nk2), {{d/2}} electrons per k-point, "
             f"scalar screened kernel U/(1+|q|²); far: U = {U_FAR:g} from a random Hermitian start; near: "
             f"U = {U_NEAR:g} from its converged density (comm_tol 1e-7) plus a random Hermitian kick of "
             f"size {PERTURBATION:g}.")
    L.append("")
    L.append("## Targets")
    L.append("")
    L.append("Per-iteration times in ms, medians over the repeats (module on all OpenMP threads, NumPy on one "
             "BLAS thread, interleaved in one process). Ratios are medians of the per-repeat ratios; in "
             "brackets the same ratio from the fastest calls (see Per-iteration detail).")
    L.append("")
    L.append("| grid | d | module far | module near | NumPy | NumPy / module far "
             f"(target ≥ {SPEEDUP_TARGET:g}×) | NumPy / module near (target ≥ {SPEEDUP_TARGET:g}×) | "
             f"1 thread / 2 threads, far (target ≥ {THREAD_TARGET:g}× at the three largest) "
             f"| loop / floor far; near (target ≤ {FLOOR_TARGET:g}×) |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        nk1, nk2, d = r.size
        speed = thread_speedup(r)
        speed_s = "n/a"
        if not math.isnan(speed):
            speed_s = verdict(speed, THREAD_TARGET) if r.size in THREAD_TARGET_SIZES else f"{speed:.2f}× (no target)"
        fl = floor_rows.get(r.size)
        floor_s = "n/a"
        if fl:
            floor_s = f"{verdict(fl[0], FLOOR_TARGET, False)}; {verdict(fl[1], FLOOR_TARGET, False)}"
        L.append(f"| {nk1}×{nk2} | {d} | {ms(median(r.far))} | {ms(median(r.near))} | "
                 f"{ms(median(r.ref_far + r.ref_near))} | "
                 f"{verdict(median(r.ratio_far), SPEEDUP_TARGET)} ({min_ratio(r, 'far'):.2f}×) | "
                 f"{verdict(median(r.ratio_near), SPEEDUP_TARGET)} ({min_ratio(r, 'near'):.2f}×) | "
                 f"{speed_s} | {floor_s} |")
    L.append("")
    L.append("\"missed by x×\": the module would have to be x times faster (for the floor: x times closer to "
             "it) to meet the target. Loop/floor ratios are read from benchmarks/results/floor.md, written by "
             "the C++ component-floor benchmark (`build/bench/component_floor`), when that file exists.")
    L.append("")

    L.append("## Per-iteration detail")
    L.append("")
    L.append("| grid | d | repeats | load 1-min; runnable tasks | far: n1→n2 ×pairs; module ms median "
             "(min–max) [fastest-call] | far residuals r_i | near: n1→n2 ×pairs; module ms median (min–max) "
             "[fastest-call] | near residuals r_i | NumPy ms far start, near start (fastest) | "
             "first-iteration check: max error P, rel F, rel E, μ |")
    L.append("|---|---|---|---|---|---|---|---|---|---|")
    for r in results + scaling:
        nk1, nk2, d = r.size
        load = "–".join(f"{x:.1f}" for x in r.load)
        run = f"{min(r.runnable)}–{max(r.runnable)}" if r.runnable else "n/a"
        far_s = (f"{r.n_far[0]}→{r.n_far[1]} ×{len(r.calls[('far', r.n_far[0])]) // max(r.repeats, 1)}; "
                 f"{ms(median(r.far))} ({ms(min(r.far))}–{ms(max(r.far))}) [{ms(r.min_based('far'))}]")
        tf = (f"{min(r.trace_far):.2g}–{max(r.trace_far):.2g}: "
              + ("all > 0.3, DIIS" if r.far_ok else "NOT all > 0.3, mixed regime")) if r.trace_far else "n/a"
        if r.near:
            near_s = (f"{r.n_near[0]}→{r.n_near[1]} ×{len(r.calls[('near', r.n_near[0])]) // max(r.repeats, 1)}; "
                      f"{ms(median(r.near))} ({ms(min(r.near))}–{ms(max(r.near))}) [{ms(r.min_based('near'))}]")
            tn = (f"{min(r.trace_near):.2g}–{max(r.trace_near):.2g}: "
                  + ("all ≤ 0.3, L-BFGS" if r.near_ok else "NOT all ≤ 0.3, mixed regime"))
        else:
            near_s, tn = "n/a", "n/a"
        refs = f"{ms(median(r.ref_far))}, {ms(median(r.ref_near))} ({ms(min(r.ref_far + r.ref_near))})"
        chk = "; ".join(f"{k}: {v['density']:.1e}, {v['fock_rel']:.1e}, {v['energy_rel']:.1e}, {v['mu']:.1e}"
                        for k, v in r.check_errors.items())
        L.append(f"| {nk1}×{nk2} | {d} | {r.repeats} | {load}; {run} | {far_s} | {tf} | {near_s} | {tn} | "
                 f"{refs} | {chk} |")
    L.append("")
    L.append("Each sample times ×pairs back-to-back pairs of calls (n1 and n2 iterations) and divides the "
             "difference of the sums by the differenced iterations. Fastest-call: (min t(n2) − min t(n1)) / "
             "(n2 − n1) over all calls of the size; competing processes only ever add time, so on a busy "
             "machine this is the closer estimate of the uncontended cost. Load: 1-minute load average "
             "before and after the size; runnable tasks: /proc/loadavg at each sample, this process included "
             "(above the core count, the module's threads wait for each other at every parallel region). "
             "Residuals: r_i of every iteration i < n2 recomputed in NumPy from the density the module "
             "returns after i iterations; far needs all r_i > 0.3 (DIIS throughout), near all r_i ≤ 0.3 "
             f"(iteration 0 is DIIS by construction, 1 seeds L-BFGS, the differenced iterations from {N1_NEAR} "
             "on are full preconditioned L-BFGS steps). The first-iteration check runs before any timing; "
             "the run stops if it fails.")
    L.append("")

    if any(r.workers for r in results):
        L.append("## Threads, first call, memory (fresh subprocesses)")
        L.append("")
        L.append("| grid | d | far ms, 1 thread | far ms, 2 threads | 1 / 2 threads: median (range) over "
                 "rounds | first call s, 1 thread (near, 3 it) / 2 threads (far, 4 it) | first-call extra s, "
                 "1 / 2 threads | peak RSS increase MB, near (1 thread) / far (2 threads) | accounted MB, near / "
                 "far | measured / accounted, near / far |")
        L.append("|---|---|---|---|---|---|---|---|---|---|")
        for r in results:
            if not r.workers:
                continue
            nk1, nk2, d = r.size
            by = {w["threads"]: w for w in r.workers}
            one, two = by.get(1), by.get(2)
            if one is None or two is None:
                continue
            extra = {p: by[p]["t_first"] - min(by[p]["t_repeat_first"]) for p in (1, 2)}
            acc_near, _ = accounted_bytes(r.size, "near", one["first_iter"])
            acc_far, _ = accounted_bytes(r.size, "far", two["first_iter"])
            rounds = [x for x in r.thread_rounds if not math.isnan(x)]
            spread = f"{thread_speedup(r):.2f}× ({min(rounds):.2f}–{max(rounds):.2f}, {len(rounds)} rounds)" \
                if rounds else "n/a"
            L.append(f"| {nk1}×{nk2} | {d} | {ms(median(one['per_it']))} | {ms(median(two['per_it']))} | "
                     f"{spread} | {one['t_first']:.2f} / {two['t_first']:.2f} | "
                     f"{extra[1]:.2f} / {extra[2]:.2f} | "
                     f"{one['peak_increase'] / 1e6:.1f} / {two['peak_increase'] / 1e6:.1f} | "
                     f"{acc_near / 1e6:.1f} / {acc_far / 1e6:.1f} | "
                     f"{one['peak_increase'] / acc_near:.2f} / {two['peak_increase'] / acc_far:.2f} |")
        L.append("")
        L.append("Two fresh processes per size, OMP_NUM_THREADS = 1 and 2, alive together and sampled "
                 "alternately (2 then 1, then 1 then 2, ...), one far-regime per-iteration sample each per round; "
                 "the speedup of a round is its 1-thread sample over its 2-thread sample. First call: the first "
                 "call in the fresh process, which plans FFTW with FFTW_MEASURE; first-call extra: that call "
                 "minus the fastest of three repeats of the same call afterwards. Peak RSS increase: ru_maxrss "
                 "after the first call minus ru_maxrss after import and loading the arrays (loaded from .npy "
                 "files, so no temporary raised the baseline; VmHWM agrees to within "
                 + f"{max((abs(w['hwm_increase'] - w['peak_increase']) for r in results for w in r.workers), default=0) / 1e6:.1f} MB"
                 + " in every worker).")
        L.append("")
        sample = results[-1]
        _, parts_far = accounted_bytes(sample.size, "far", N1_FAR)
        _, parts_near = accounted_bytes(sample.size, "near", 3)
        L.append(f"Accounted bytes at {size_name(sample.size)} (one field = {sample.size[0] * sample.size[1] * sample.size[2] ** 2 * 16 / 1e6:.1f} MB):")
        L.append("")
        for name, parts in (("far", parts_far), ("near", parts_near)):
            L.append(f"- {name}: " + ", ".join(f"{k} {v / 1e6:.1f} MB" for k, v in parts.items() if v))
        L.append("")

    if scaling or results:
        L.append("## Scaling (far regime, 2 threads)")
        L.append("")
        by_size = {r.size: r for r in results + scaling}
        L.append("| series | points (per-iteration ms: module median [fastest-call] / NumPy median) | "
                 "log-log slope module, median [fastest-call] | log-log slope NumPy |")
        L.append("|---|---|---|---|")
        grid_series = QUICK_GRID_SERIES if opts.quick else GRID_SERIES
        for label, series, xkey in (("nk1·nk2 at d = 4", grid_series, lambda s: s[0] * s[1]),
                                    ("d at 24×24", ORBITAL_SERIES, lambda s: s[2])):
            pts = [by_size[s] for s in series if s in by_size]
            if len(pts) < 2:
                L.append(f"| {label} | not run | n/a | n/a |")
                continue
            xs = [xkey(p.size) for p in pts]
            L.append(f"| {label} | " + ", ".join(f"{size_name(p.size)}: {ms(median(p.far))} "
                                                   f"[{ms(p.min_based('far'))}] / {ms(median(p.ref_far))}"
                                                   for p in pts)
                     + f" | {slope(xs, [median(p.far) for p in pts]):.2f} "
                     f"[{slope(xs, [p.min_based('far') for p in pts]):.2f}] | "
                     f"{slope(xs, [median(p.ref_far) for p in pts]):.2f} |")
        L.append("")
    return "\n".join(L) + "\n"


# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="smoke run: three small sizes, few repeats")
    p.add_argument("--repeats", type=int, default=None, help="most repeats per size (default 7, quick 3)")
    p.add_argument("--out", type=Path, default=None, help="where to write the Markdown report")
    p.add_argument("--no-save", action="store_true", help="print only")
    p.add_argument("--no-threads", action="store_true", help="skip the subprocess thread/first-call/memory runs")
    p.add_argument("--no-scaling", action="store_true", help="skip the extra sizes of the scaling series")
    p.add_argument("--blas-threads", type=int, default=None, help="NumPy BLAS threads (default 1)")
    p.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    opts = p.parse_args(argv)
    if opts.quick:
        opts.repeats = opts.repeats or 3
        opts.target_seconds = 0.05     # differenced iterations per sample worth about this much time
        opts.budget_seconds = 3.0      # timed repeats per size (in-process)
        opts.thread_repeats = 3
        opts.thread_budget_seconds = 2.0
    else:
        opts.repeats = opts.repeats or 7
        opts.target_seconds = 0.2
        opts.budget_seconds = 20.0
        opts.thread_repeats = 7
        opts.thread_budget_seconds = 15.0
    opts.min_repeats = min(3, opts.repeats)
    return opts


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    opts = parse_args(argv)
    if opts.worker:
        return worker(json.loads(opts.worker))

    started = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")
    load_start = "/".join(f"{x:.2f}" for x in os.getloadavg())
    t0 = time.perf_counter()
    py = os.path.relpath(sys.executable, Path.cwd()) if sys.executable.startswith(str(Path.cwd())) \
        else sys.executable
    command = " ".join(shlex.quote(x) for x in [py, os.path.relpath(__file__, Path.cwd())] + argv)
    if os.environ.get("MAKELEVEL"):
        command = f"make bench  →  {command}"

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    sizes = QUICK_SIZES if opts.quick else MAIN_SIZES
    series = QUICK_GRID_SERIES if opts.quick else GRID_SERIES + ORBITAL_SERIES
    extra = [] if opts.no_scaling else [s for s in series if s not in sizes]
    results, scaling = [], []
    try:
        with tempfile.TemporaryDirectory(prefix="velmora-bench-") as tmp:
            for size in sizes:
                log(f"size {size_name(size)}")
                results.append(bench_size(size, opts, Path(tmp), near=True, threads=not opts.no_threads,
                                          log=log))
                log(f"  done in {results[-1].wall:.0f} s")
            for size in extra:
                log(f"scaling size {size_name(size)}")
                scaling.append(bench_size(size, opts, Path(tmp), near=False, threads=False, log=log))
                log(f"  done in {scaling[-1].wall:.0f} s")
    except Disagreement as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1

    load_end = "/".join(f"{x:.2f}" for x in os.getloadavg())
    header = machine_lines(command, started, load_start, load_end, time.perf_counter() - t0)
    text = report(results, scaling, read_floor(HERE / "results" / "floor.md"), opts, header)
    print(text)
    if not opts.no_save:
        out = opts.out or HERE / "results" / ("module-quick.md" if opts.quick else "module.md")
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)
        log(f"written to {os.path.relpath(out, Path.cwd())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

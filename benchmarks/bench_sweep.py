"""velmora.sweep: continuation against fixed starts, and its Dask path against one process.

The diagram: the two-site cell of the square-lattice Hubbard model (d = 4,
on-site U through the kernel, direct term included), 32x32, T = 0.05 t,
9 fillings (0.6 to 1.0 per site) x 15 values of U (1 to 8 t) = 135 points,
each filling one sweep along U (the kernel scale) walked down from a Neel
start. Measured in one run, with a Dask LocalCluster(n_workers=2,
threads_per_worker=1) open throughout:

- one process, one thread: every point from the Neel start ("fixed start",
  once);
- then, in rounds that alternate the layouts (medians reported): the
  sweeps in one process with one thread ("continuation") and with the
  problem's team at two threads (one process using both cores); on Dask,
  the nine sweeps submitted at once from client threads, one chain per
  sweep (tasks threads=1), the sweeps one after another with two chains
  each, and the first layout with threads=2 per task (two workers x two
  threads on two cores: what a task's default team would be without
  Dask's OMP_NUM_THREADS=1).

The OpenMP wait policy is left as the environment has it (the report says
which): unset, velmora asks for passive waiting; with OMP_WAIT_POLICY=active
the oversubscribed layout shows what spinning threads cost.

The Dask states must agree with the one-process ones to rounding (FFTW
plans each process's transforms anew, which moves the last bits). Every
timing follows a warm-up of its process or cluster (imports, FFTW
planning); the cluster's start-up is not counted. The report also gives
what the workers' environment says about threads, what Dask's allocator
setting (MALLOC_TRIM_THRESHOLD_) costs the one-process sweep, and the
pickled sizes of a full and a compact result of this diagram.

--quick checks instead (seconds, 12x12, 3 x 5 points): the Dask path
agrees with the one-process sweeps to rounding, each run of a sweep equals
the run from its neighbour's density bit for bit, and the workers run with
OMP_NUM_THREADS=1.

Usage: .venv/bin/python benchmarks/bench_sweep.py [--rounds N] [--quick] [--out FILE]
Writes benchmarks/results/sweep.md (--quick: only with --out).
"""

from __future__ import annotations

import argparse
import os
import pickle
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np

from machine import Header

import velmora

HERE = Path(__file__).resolve().parent
T = 0.05


def cell() -> velmora.Model:
    square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))], [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1))],
                           spinful=True)
    return square.supercell([[1, 1], [-1, 1]])


def rows(nk: int, fillings: Any, threads: int) -> list[tuple[velmora.Problem, Any]]:
    """(problem with the kernel of U = 1, Neel start) per filling."""
    model = cell()
    h, v, w = model.hamiltonian(nk, nk), model.kernel(nk, nk, onsite=1.0), velmora.uniform_weights(nk, nk)
    out = []
    for n in fillings:
        m = 0.5 * min(n, 2.0 - n)
        out.append((velmora.Problem(w, h, v, model.count(n), T, hartree=True, threads=threads),
                    model.start(nk, nk, n, moments=[[0, 0, m], [0, 0, -m]])))
    return out


def sweep_rows(problems: list[tuple[velmora.Problem, Any]], U: Any, **options: Any) -> list[velmora.SweepResult]:
    return [velmora.sweep(p, "kernel_scale", U, p0, direction="down", **options) for p, p0 in problems]


def sweep_rows_at_once(problems: list[tuple[velmora.Problem, Any]], U: Any, client: Any, chains: int = 1,
                       **options: Any) -> list[velmora.SweepResult]:
    """Every row's sweep at once, in `chains` chains each (one: continued
    from the first value to the last, as in one process): each call blocks
    until its tasks are done, so the calls go from client threads."""
    with ThreadPoolExecutor(len(problems)) as pool:
        futures = [pool.submit(velmora.sweep, p, "kernel_scale", U, p0, direction="down", client=client,
                               chains=chains, **options)
                   for p, p0 in problems]
        return [f.result() for f in futures]


def timed(f: Any, *args: Any, **kwargs: Any) -> tuple[Any, float]:
    t0 = time.perf_counter()
    out = f(*args, **kwargs)
    return out, time.perf_counter() - t0


# Sweeps of two processes: the same states converged to tol 1e-10 from
# densities that differ in the last bits. The free energy is stationary
# (rounding only); the densities agree to the residual's scale.
SAME_FREE_ENERGY = 1e-9
SAME_DENSITY = 1e-7


def apart(a: list[velmora.SweepResult], b: list[velmora.SweepResult]) -> tuple[float, float]:
    """Largest differences of free energy and local density between two sets of sweeps."""
    df = max(float(np.abs(x.free_energy - y.free_energy).max()) for x, y in zip(a, b))
    dn = max(float(np.abs(x.local_density - y.local_density).max()) for x, y in zip(a, b))
    return df, dn


def worker_threads(client: Any) -> str:
    """OMP_NUM_THREADS on the workers and the team a Problem takes there by default."""
    def probe() -> str:
        w = velmora.uniform_weights(4, 4)
        team = velmora.Problem(w, np.zeros((4, 4, 1, 1)), np.zeros((4, 4, 1, 1)), 0.5, 0.1).threads
        return f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}, default team {team}"

    return "; ".join(sorted(set(client.run(probe).values())))


def fixed_work() -> float:
    """Seconds of one row's runs, each from the Neel start, on one thread: a
    fixed amount of work for the scaling probe."""
    problem, p0 = rows(32, (0.9,), threads=1)[0]
    t0 = time.perf_counter()
    for u in np.linspace(1.0, 8.0, 15):
        problem.replace(kernel_scale=u).solve(p0)
    return time.perf_counter() - t0


def two_at_once(client: Any) -> tuple[float, float]:
    """(seconds of the fixed work on one worker alone, on each of two at
    once): what the machine gives two processes, whatever Dask does."""
    first = sorted(client.nthreads())[0]
    client.run(fixed_work, workers=[first])   # warm-up: planning
    alone = client.run(fixed_work, workers=[first])[first]
    together = client.run(fixed_work)
    return alone, float(np.mean(list(together.values())))


def trim_probe() -> None:
    """Prints the seconds of the nine one-thread sweeps after a warm-up: run
    in a fresh process, with or without Dask's MALLOC_TRIM_THRESHOLD_ (glibc
    reads it when the process starts)."""
    problems = rows(32, np.linspace(0.6, 1.0, 9), threads=1)
    U = np.linspace(1.0, 8.0, 15)
    sweep_rows(problems[:1], U[-2:])
    print(timed(sweep_rows, problems, U)[1])


def trim_effect(rounds: int) -> tuple[float, float]:
    """(median seconds without, with MALLOC_TRIM_THRESHOLD_=65536): what the
    allocator setting of Dask's workers costs one process, fresh processes
    alternated."""
    import subprocess

    times: dict[bool, list[float]] = {False: [], True: []}
    for _ in range(rounds):
        for trim in (False, True):
            env = dict(os.environ)
            env.pop("MALLOC_TRIM_THRESHOLD_", None)
            if trim:
                env["MALLOC_TRIM_THRESHOLD_"] = "65536"
            out = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--trim-probe"], env=env,
                                 check=True, capture_output=True, text=True).stdout
            times[trim].append(float(out.split()[-1]))
    return float(np.median(times[False])), float(np.median(times[True]))


def check(client: Any) -> list[str]:
    U = np.linspace(2.0, 8.0, 5)
    problems = rows(12, (0.7, 0.85, 1.0), threads=1)
    here = sweep_rows(problems, U, keep_densities=True)
    there = sweep_rows_at_once(problems, U, client, keep_densities=True)
    layout = worker_threads(client)
    failures = []
    df, dn = apart(here, there)
    if not (df < SAME_FREE_ENERGY and dn < SAME_DENSITY):
        failures.append(f"the Dask sweeps differ from the one-process sweeps by {df:.1e} in F, {dn:.1e} in n")
    problem, p0 = problems[1]
    s = here[1]
    for i in range(len(U) - 2, -1, -1):   # walked down: point i starts from point i + 1
        r = problem.replace(kernel_scale=U[i]).solve(s.densities[0, i + 1])
        if not (r.iterations == s.iterations[0, i] and r.free_energy == s.free_energy[0, i]):
            failures.append(f"point {i} is not the run from its neighbour's density")
    if "OMP_NUM_THREADS=1," not in layout:
        failures.append(f"workers: {layout}")
    if failures:
        raise SystemExit("FAILED: " + "; ".join(failures))
    runs = sum(x.iterations.size for x in here)
    return [f"- Passed: {runs} runs on Dask differ from the one-process sweeps by at most {df:.1e} in F and "
            f"{dn:.1e} in the local densities; each run of a sweep is the run from its neighbour's density; "
            f"workers: {layout}."]


def measure(client_factory: Any, rounds: int) -> list[str]:
    fillings = np.linspace(0.6, 1.0, 9)
    U = np.linspace(1.0, 8.0, 15)
    nk = 32
    one = rows(nk, fillings, threads=1)
    two = rows(nk, fillings, threads=2)
    warm = U[-2:]

    def fixed() -> list[velmora.ScfResult]:
        return [p.replace(kernel_scale=u).solve(p0) for p, p0 in one for u in U]

    with client_factory() as client:
        layout = worker_threads(client)
        sweep_rows(one[:1], warm)
        sweep_rows(two[:1], warm)
        sweep_rows_at_once(one[:2], warm, client)
        fixed_runs, t_fixed = timed(fixed)
        probes = [two_at_once(client) for _ in range(rounds)]
        times: dict[str, list[float]] = {}
        # the layouts alternate, round by round: a load that comes and goes hits them alike
        for _ in range(rounds):
            serial, t = timed(sweep_rows, one, U)
            times.setdefault("serial", []).append(t)
            serial2, t = timed(sweep_rows, two, U)
            times.setdefault("serial2", []).append(t)
            spread, t = timed(sweep_rows_at_once, one, U, client)
            times.setdefault("spread", []).append(t)
            chained, t = timed(sweep_rows, one, U, client=client, chains=2)
            times.setdefault("chained", []).append(t)
            crowded, t = timed(sweep_rows_at_once, one, U, client, threads=2)
            times.setdefault("crowded", []).append(t)
    t_serial, t_serial2, t_spread, t_chained, t_crowded = (
        float(np.median(times[k])) for k in ("serial", "serial2", "spread", "chained", "crowded"))
    df, dn = apart(serial, spread)
    if not (df < SAME_FREE_ENERGY and dn < SAME_DENSITY):
        raise SystemExit(f"FAILED: the Dask sweeps differ from the one-process sweeps by {df:.1e} in F, {dn:.1e} in n")

    it_fixed = sum(r.iterations for r in fixed_runs)
    unconverged_fixed = sum(not r.converged for r in fixed_runs)

    def totals(results: list[velmora.SweepResult]) -> tuple[int, int]:
        return sum(x.total_iterations for x in results), sum(int((~x.converged).sum()) for x in results)

    best_serial = min(t_serial, t_serial2)
    table = [
        ("one process, 1 thread, fixed start", it_fixed, unconverged_fixed, t_fixed),
        ("one process, 1 thread, continuation", *totals(serial), t_serial),
        ("one process, 2 threads, continuation", *totals(serial2), t_serial2),
        ("Dask 2x1, rows at once, 1 chain per row, threads=1", *totals(spread), t_spread),
        ("Dask 2x1, rows one by one, 2 chains per row, threads=1", *totals(chained), t_chained),
        ("Dask 2x1, rows at once, 1 chain per row, threads=2", *totals(crowded), t_crowded),
    ]
    points = len(fillings) * len(U)
    lines = [f"Diagram: two-site square-lattice Hubbard cell, {nk}x{nk}, d = 4, T = {T} t, "
             f"{len(fillings)} fillings x {len(U)} values of U = {points} points; each filling one sweep "
             f"along U, walked down from a Neel start.",
             f"Dask workers: {layout}. OMP_WAIT_POLICY: "
             f"{os.environ.get('OMP_WAIT_POLICY') or 'unset (velmora asks the runtime for passive waiting)'}. "
             f"Wall times: medians of {rounds} rounds, the layouts alternated (the fixed-start runs once).", "",
             "| run | iterations | not converged | wall s | vs the faster one-process sweep |",
             "|---|---|---|---|---|"]
    for name, iterations, unconverged, seconds in table:
        lines.append(f"| {name} | {iterations} | {unconverged} | {seconds:.2f} | {best_serial / seconds:.2f}x |")
    lines += ["",
              f"- Continuation: {totals(serial)[0]} iterations against {it_fixed} from the fixed start "
              f"({totals(serial)[0] / it_fixed:.2f}); wall {t_serial:.2f} s against {t_fixed:.2f} s.",
              f"- Dask, rows at once, one chain each: {t_serial / t_spread:.2f}x the one-thread process, "
              f"{t_serial2 / t_spread:.2f}x the two-thread process; its states differ from the one-process "
              f"ones by at most {df:.1e} in F and {dn:.1e} in the local densities."]
    alone = float(np.median([a for a, _ in probes]))
    together = float(np.median([b for _, b in probes]))
    lines.append(f"- The machine: the same fixed work (one row's 15 runs from the Neel start, one thread) took "
                 f"{alone:.2f} s on one worker alone and {together:.2f} s on each of two at once (medians of "
                 f"{rounds}): two processes get {2 * alone / together:.2f}x one, the ceiling of any two-worker "
                 f"layout here.")
    without, with_trim = trim_effect(rounds)
    lines.append(f"- Dask's workers run with MALLOC_TRIM_THRESHOLD_=65536, which makes glibc hand freed memory "
                 f"back at once: the nine one-thread sweeps took {with_trim:.2f} s with it against {without:.2f} s "
                 f"without ({with_trim / without:.2f}x; fresh processes, alternated, medians of {rounds}). A problem "
                 f"keeps its runs' working fields, so a sweep's runs touch no new memory.")
    model = cell()
    p, p0 = one[-1]
    r = p.replace(kernel_scale=6.0).solve(p0)
    lines.append(f"- Sizes at {nk}x{nk}, d = 4 (a {model.dim}x{model.dim} kernel): a result pickles to "
                 f"{len(pickle.dumps(r)) / 2**20:.3f} MiB, its compact form to "
                 f"{len(pickle.dumps(r.compact())) / 2**20:.3f} MiB; sys.getsizeof (and Dask's sizeof) "
                 f"{sys.getsizeof(r) / 2**20:.3f} MiB.")
    return lines


def local_cluster() -> Any:
    from dask.distributed import Client, LocalCluster

    class Cluster:
        def __enter__(self) -> Any:
            self.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
            self.client = Client(self.cluster)
            return self.client

        def __exit__(self, *exc: Any) -> None:
            self.client.close()
            self.cluster.close()

    return Cluster()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", type=Path)
    ap.add_argument("--trim-probe", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.trim_probe:
        trim_probe()
        return
    header = Header()
    start = time.perf_counter()
    if args.quick:
        with local_cluster() as client:
            body = check(client)
    else:
        body = measure(local_cluster, args.rounds)
        print("\n".join(body), flush=True)
    lines = ["# velmora.sweep: continuation, and its Dask path against one process", "",
             *header.lines(time.perf_counter() - start), "", *body, ""]
    text = "\n".join(lines)
    out = args.out if args.out is not None else (None if args.quick else HERE / "results" / "sweep.md")
    if out is not None:
        out.write_text(text)
        print(f"written to {out}")
    else:
        print(text)


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()

"""Per-iteration time of velmora against its NumPy reference, its threads and its C++ floor.

At every size (nk1 x nk2 k-points, d orbitals, temperature T):
1. Correctness first: the first iteration of the tuple function (max_iter 1,
   diis_size 0, comm_tol 0) and of velmora.solve against velmora.reference; a
   disagreement stops the run before anything is timed (exit status 1).
2. Tuple function per iteration: (t(n2 iterations) - t(n1)) / (n2 - n1) with
   comm_tol < 0 (set-up and final pass cancel), in both regimes of its
   next-density rule, each verified from every iteration's residual:
   far (DIIS; exchange-dominated, random start, every residual above
   DIIS_THRESHOLD) and near (preconditioned L-BFGS; weak coupling, converged
   density plus a kick, every residual at most DIIS_THRESHOLD).
3. The reference's NumPy iteration, interleaved: far one Hartree-Fock map
   iteration; near that plus the quasi-Newton branch's extra work, the
   preconditioned gradient (an eigen-decomposition per k-point, four matrix
   products). Ratios: medians of per-repeat ratios.
4. velmora.solve per iteration, differenced the same way (tol < 0; its history
   confirms the count). 5. 1 against 2 OpenMP threads (far), two fresh
   workers sampled alternately. 6. Loop / floor against the C++ component
   floor, benchmarks/results/floor.md (`make bench-floor`), read by its columns
   grid, d, T, floor far ms, floor near ms, floor solve ms.

Usage (`make bench` runs it after bench-floor): .venv/bin/python
benchmarks/bench_module.py [--quick] — a few minutes, writing results/module.md;
--quick: the checks and a timing smoke on small sizes, seconds. NumPy's BLAS
runs on one thread (OPENBLAS_NUM_THREADS=1 unless set): its pool only slows
down stacks of small matrices, which would flatter the module.
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # before NumPy loads its BLAS
os.environ.setdefault("MKL_NUM_THREADS", os.environ["OPENBLAS_NUM_THREADS"])

import numpy as np  # noqa: E402

import velmora  # noqa: E402
import velmora.reference as ref  # noqa: E402
from machine import Header  # noqa: E402
from models import U_FAR, U_NEAR, Model, random_hermitian, timing_model  # noqa: E402

# Tolerances no run reaches: the tuple function takes any number, solve a
# positive one.
DIIS_SIZE, MIXING_ALPHA, NEVER, SOLVE_NEVER = 4, 0.5, -1.0, 1e-300
# First and largest last iteration of the differenced calls. Far: the DIIS
# history is full from iteration DIIS_SIZE - 1 on. Near: iteration 0 is DIIS,
# 1 seeds L-BFGS, full two-loop steps from 2 on. Solve: past its first steps.
FAR_N, NEAR_N, SOLVE_N = (DIIS_SIZE, 10), (2, 12), (4, 12)
SIZES = [(32, 32, 2, 0.05), (64, 64, 4, 0.05), (48, 48, 8, 0.05), (24, 24, 32, 0.05), (12, 12, 96, 0.05),
         (48, 48, 2, 0.1)]       # the last: many levels near mu, a mu-search-heavy iteration
THREAD_SIZES = SIZES[2:5]
QUICK_SIZES = [(16, 16, 2, 0.05), (8, 8, 12, 0.05), (24, 24, 2, 0.1)]
TARGET_NUMPY = {"far": 5.0, "near": 4.0}
TARGET_THREADS = 1.7
TARGET_FLOOR = {"far": 1.2, "near": 1.3, "solve": 1.15}
KICK = 1e-3     # size of the Hermitian kick that moves the near start off convergence


class Wrong(Exception):
    """The module disagrees with the reference."""


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - t0, out


def tuple_call(m: Model, n: int, diis: int = DIIS_SIZE, tol: float = NEVER):
    return timed(velmora.hartreefock_iteration_zentho, *m.args(), n, tol, diis, MIXING_ALPHA)


def solve_call(m: Model, n: int):
    # The exchange alone, as the tuple function and the reference's step.
    dt, r = timed(velmora.solve, *m.args(), tol=SOLVE_NEVER, max_iter=n, hartree=False)
    if len(r.history.residual) != n:
        raise Wrong(f"solve ran {len(r.history.residual)} iterations, asked for {n}")
    return dt, r


def check_first_iteration(m: Model, solve: bool) -> dict:
    """{quantity: (difference, tolerance)} of the first iteration against the
    reference; raises Wrong when a difference exceeds its tolerance."""
    w = m.weights
    p_ref, mu_i, evals = ref.hf_map(w, m.H, m.V, m.p0, m.n0, m.T, exact=solve)
    f_ref, sigma = ref.fock(w, m.H, m.V, p_ref)
    e_ref = ref.energy(p_ref, f_ref, sigma, w)
    f_scale = max(1.0, float(np.abs(f_ref).max()))
    sums = ref.occupation_sums(evals, w, mu_i, m.T)
    exact = ref.count_rounding(evals, m.n0)
    if solve:
        # Both exact searches end within the count's rounding, leaving mu free
        # by that over N'(mu); levels rounded by ~1e-13 of the largest entry
        # move mu as much. Either moves an occupation max f(1 - f)/T times as much.
        slack = 1e-13 * f_scale + (2.0 * exact / sums.dos if sums.dos > 0 else 0.0)
        tol_p, stop = 1e-12 + slack * sums.max_response, exact
        _, r = solve_call(m, 1)
        P, F, E, mu = r.density, r.fock, r.energy, r.mu
    else:
        # Both searches bisect the same bracket and stop within 1e-10 of the
        # count: one midpoint apart at worst, which moves an entry of P by at
        # most mu_resolution.
        tol_p, stop = 1e-12 + ref.mu_resolution(evals, w, mu_i, m.T), ref.MU_TOL
        _, (P, F, E, mu, last) = tuple_call(m, 1, diis=0, tol=0.0)
        if last != 0:
            raise Wrong(f"{last + 1} iterations reported, 1 asked")
    # tol_p holds 1e-12 for the rounding of the eigenvectors (1e-13 seen). The
    # exchange carries dP into F at most u_eff = w̄ sum|V| times; dE is
    # sum_k w_k tr(dP F) to first order, at most sum w d^2 |dP| max|F|.
    u_eff = ref.weight_mean(w) * float(np.abs(m.V).sum(axis=(0, 1)).max())
    tol = {"P": tol_p, "F": 1e-12 * f_scale + u_eff * tol_p,
           "E": 1e-12 * (abs(e_ref) + m.wsum * f_scale) + m.wsum * m.d ** 2 * tol_p * f_scale}
    rows = {"P": ref.max_abs_diff(P, p_ref), "F": ref.max_abs_diff(F, f_ref), "E": abs(E - e_ref)}
    # mu must place the target count on the reference's levels (in a gap any mu
    # between the bands does): the search stops `stop` from it, a last
    # bisection step and the levels' difference are worth N'(mu) as much
    # count, and the count is itself a rounded sum.
    levels = np.linalg.eigvalsh(f_ref)
    dos = ref.occupation_sums(levels, w, mu, m.T).dos
    tol["count"] = stop + 1e-12 * (abs(m.n0) + 1.0) + dos * (tol["F"] + 1e-10)
    rows["count"] = abs(ref.electron_count(levels, w, mu, m.T) - m.n0)
    if solve:
        tol["free E"] = tol["E"]
        rows["free E"] = abs(r.free_energy - ref.free_energy(p_ref, e_ref, w, m.T))
        tol["residual"] = tol_p
        rows["residual"] = abs(float(r.history.residual[0]) - ref.max_abs_diff(p_ref, m.p0))
    bad = [f"{k} {rows[k]:.2e} > {tol[k]:.1e}" for k in rows if not rows[k] <= tol[k]]   # NaN fails too
    if bad:
        raise Wrong(("solve" if solve else "tuple function") + f", {m.key}: " + ", ".join(bad))
    return {k: (rows[k], tol[k]) for k in rows}


def near_start(m: Model) -> Model:
    """The weak-coupling model from its converged density plus a small kick."""
    _, (P, *_) = tuple_call(m, 200, tol=1e-7)
    return Model(**{**m.__dict__, "p0": np.ascontiguousarray(P + random_hermitian(P.shape, 17, KICK / 2))})


def residual_trace(m: Model, n: int) -> list:
    """r_i of iterations i = 0 .. n-1 from m.p0, recomputed with the reference
    from the density the module returns after i iterations."""
    khat = ref.kernel_transform(m.V, m.weights)
    return [ref.hf_step(m.weights, m.H, m.V, m.p0 if i == 0 else tuple_call(m, i)[1][0], m.n0, m.T,
                        kernel_hat=khat).residual for i in range(n)]


def per_iteration(run, n1: int, n2: int, pairs: int) -> float:
    """(sum t(n2) - sum t(n1)) / (pairs (n2 - n1)) over back-to-back pairs of calls."""
    s1 = s2 = 0.0
    for _ in range(pairs):
        s1 += run(n1)
        s2 += run(n2)
    return (s2 - s1) / (pairs * (n2 - n1))


def plan(run, n1: int, n2_max: int, target: float) -> tuple:
    """(n1, n2, pairs): as many differenced iterations (at least 2, n2 <=
    n2_max) and pairs of calls per sample as fill about `target` seconds."""
    t_it = max(per_iteration(run, n1, n1 + 2, 1), 1e-6)
    n2 = n1 + max(2, min(n2_max - n1, math.ceil(target / t_it)))
    return n1, n2, max(1, min(50, math.ceil(target / ((n2 - n1) * t_it))))


def seconds(fn, target: float) -> float:
    """Mean time of fn() over enough calls to fill about `target` seconds."""
    once = timed(fn)[0]
    calls = 0 if once >= target else min(20, math.ceil(target / max(once, 1e-6)))
    return once if calls == 0 else timed(lambda: [fn() for _ in range(calls)])[0] / calls


def worker(job: str) -> int:
    """A fresh process at the OMP_NUM_THREADS it was started with: one far
    per-iteration sample for every "sample" line on stdin."""
    nk1, nk2, d, T, n1, n2, pairs = (float(x) for x in job.split(","))
    m = timing_model(int(nk1), int(nk2), int(d), T, "far")
    run = lambda n: tuple_call(m, n)[0]  # noqa: E731
    run(1)                                   # FFTW plans this geometry once per process
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "sample":
            break
        print(per_iteration(run, int(n1), int(n2), int(pairs)), flush=True)
    return 0


def thread_ratios(size, far_plan: tuple, rounds: int, budget: float) -> list:
    """Per round, 1-thread sample / 2-thread sample (order alternating), both
    workers alive together; at least two rounds, more while the budget lasts."""
    procs = {}
    try:
        for p in (1, 2):
            procs[p] = subprocess.Popen([sys.executable, __file__, "--worker", ",".join(map(str, (*size, *far_plan)))],
                                        env=dict(os.environ, OMP_NUM_THREADS=str(p)), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        if any(p.stdout.readline().strip() != "ready" for p in procs.values()):
            raise RuntimeError("a thread worker failed to start")
        ratios, t0 = [], time.perf_counter()
        for rnd in range(rounds):
            if rnd >= 2 and time.perf_counter() - t0 > budget:
                break
            sample = {}
            for p in ((2, 1) if rnd % 2 == 0 else (1, 2)):
                procs[p].stdin.write("sample\n")
                procs[p].stdin.flush()
                sample[p] = float(procs[p].stdout.readline())
            ratios.append(sample[1] / sample[2])
        return ratios
    finally:
        for p in procs.values():
            p.stdin.close()
            p.wait()


def read_floor(path: Path) -> dict:
    """{(nk1, nk2, d, T): {"far"|"near"|"solve": ms}} from the tables of the floor
    report (T None for a table without that column); nothing for a missing
    file, row or column."""
    rows: dict = {}
    header = None
    for line in path.read_text().splitlines() if path.exists() else []:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.lstrip().startswith("|"):
            header = None
        elif header is None:
            header = cells
        elif not set("".join(cells)) <= set("-: "):
            row = dict(zip(header, cells))
            try:
                nk1, nk2 = (int(x) for x in row["grid"].replace("×", "x").split("x"))
                key = (nk1, nk2, int(row["d"]), float(row["T"]) if "T" in row else None)
            except (KeyError, ValueError):
                continue
            for regime in ("far", "near", "solve"):
                try:
                    rows.setdefault(key, {})[regime] = float(row[f"floor {regime} ms"])
                except (KeyError, ValueError):
                    pass
    return rows


def bench_size(size, repeats: int, target: float, budget: float, threads: bool) -> dict:
    far, near = (timing_model(*size, regime) for regime in ("far", "near"))
    res = {"size": size, "checks": {"tuple far": check_first_iteration(far, False),
                                    "tuple near": check_first_iteration(near, False),
                                    "solve": check_first_iteration(far, True)}}
    near = near_start(near)
    runs = {"far": (lambda n: tuple_call(far, n)[0], FAR_N), "near": (lambda n: tuple_call(near, n)[0], NEAR_N),
            "solve": (lambda n: solve_call(far, n)[0], SOLVE_N)}
    plans = res["plans"] = {k: plan(run, *n, target) for k, (run, n) in runs.items()}
    trace = res["trace"] = {"far": residual_trace(far, plans["far"][1]),
                            "near": residual_trace(near, plans["near"][1])}
    if min(trace["far"]) <= ref.DIIS_THRESHOLD or max(trace["near"]) > ref.DIIS_THRESHOLD:
        raise Wrong(f"regimes not as planned: far residuals down to {min(trace['far']):.2g}, near up to "
                    f"{max(trace['near']):.2g} (switch at {ref.DIIS_THRESHOLD})")
    khat = {k: ref.kernel_transform(m.V, m.weights) for k, m in (("far", far), ("near", near))}

    def numpy_far():
        ref.hf_step(far.weights, far.H, far.V, far.p0, far.n0, far.T, kernel_hat=khat["far"])

    def numpy_near():
        s = ref.hf_step(near.weights, near.H, near.V, near.p0, near.n0, near.T, kernel_hat=khat["near"])
        ref.precondition(s.f_out, s.commutator)

    samples = res["samples"] = {k: [] for k in ("far", "near", "solve", "numpy far", "numpy near")}
    t0 = time.perf_counter()
    for rep in range(repeats):
        if rep >= 3 and time.perf_counter() - t0 > budget:
            break
        for k, (run, _) in runs.items():
            samples[k].append(per_iteration(run, *plans[k]))
        samples["numpy far"].append(seconds(numpy_far, target / 2))
        samples["numpy near"].append(seconds(numpy_near, target / 2))
    res["ratio"] = {k: statistics.median(a / b for a, b in zip(samples["numpy " + k], samples[k]))
                    for k in ("far", "near")}
    res["threads"] = thread_ratios(size, plans["far"], repeats, budget) if threads else []
    return res


def ms(x) -> str:
    return "n/a" if x is None or math.isnan(x) else f"{1e3 * x:.3g}"


def verdict(value: float, target: float, at_least: bool = True) -> str:
    if math.isnan(value):
        return "n/a"
    if value <= 0:
        return f"{value:.2f}× (noise exceeded the differenced time)"
    met = value >= target if at_least else value <= target
    return f"{value:.2f}× " + ("met" if met else f"missed by {(target / value if at_least else value / target):.2f}×")


def report(results: list, floor: dict, header: list, quick: bool) -> str:
    med = lambda xs: statistics.median(xs) if xs else math.nan  # noqa: E731
    L = ["# velmora module benchmark" + (" (quick smoke run: the timings measure nothing)" if quick else ""), ""]
    L += header + [
        f"- Calls: tuple function diis_size {DIIS_SIZE}, mixing_alpha {MIXING_ALPHA}, comm_tol {NEVER}; solve with "
        f"its defaults, tol {SOLVE_NEVER}. Workload (models.timing_model): random tight binding, band width ~12, d/2 "
        f"electrons per k-point, weights 1/N, scalar kernel U/(1+|q|²); far U = {U_FAR:g} from a random Hermitian "
        f"start (solve too), near U = {U_NEAR:g} from its converged density plus a Hermitian kick of {KICK:g}. "
        "Module on all OpenMP threads, NumPy on one BLAS thread.", "", "## Targets", "",
        "Per-iteration ms, medians over the repeats; NumPy / module: median of the per-repeat ratios; x / floor: "
        "median per-iteration time over the C++ floor (benchmarks/results/floor.md; n/a without it). "
        "\"missed by x×\": x times faster (or closer to the floor) would meet the target.", "",
        f"| grid | d | T | tuple far | tuple near | solve | NumPy far | NumPy near | NumPy / tuple far "
        f"(≥ {TARGET_NUMPY['far']:g}×) | NumPy / tuple near (≥ {TARGET_NUMPY['near']:g}×) | 1 / 2 threads, far "
        f"(≥ {TARGET_THREADS:g}× at the three larger) | tuple far / floor (≤ {TARGET_FLOOR['far']:g}×) | "
        f"tuple near / floor (≤ {TARGET_FLOOR['near']:g}×) | solve / floor (≤ {TARGET_FLOOR['solve']:g}×) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        nk1, nk2, d, T = size = r["size"]
        s = r["samples"]
        fl = floor.get(size) or floor.get((nk1, nk2, d, None)) or {}
        speed = med(r["threads"])
        speed_s = ("n/a" if not r["threads"] else verdict(speed, TARGET_THREADS) if size in THREAD_SIZES
                   else f"{speed:.2f}× (no target)")
        cells = [ms(med(s[k])) for k in ("far", "near", "solve", "numpy far", "numpy near")]
        cells += [verdict(r["ratio"][k], TARGET_NUMPY[k]) for k in ("far", "near")] + [speed_s]
        cells += [verdict(1e3 * med(s[k]) / fl[k], TARGET_FLOOR[k], False) if k in fl else "n/a"
                  for k in ("far", "near", "solve")]
        L.append(f"| {nk1}×{nk2} | {d} | {T:g} | " + " | ".join(cells) + " |")
    L += ["", "## Detail", "",
          "Windows: n1→n2 ×pairs, each sample the difference of the summed times of `pairs` back-to-back calls "
          "with n1 and n2 iterations over the differenced iterations. Residuals: r_i of every iteration i < n2 "
          f"recomputed with velmora.reference; far needs all above {ref.DIIS_THRESHOLD:g} (DIIS throughout), near "
          f"all at most {ref.DIIS_THRESHOLD:g} (quasi-Newton from iteration 1). Threads: the 1/2-thread ratio of "
          "each round. Checks: the first iteration's largest difference from velmora.reference over its "
          "tolerance, the worst of P, F, E and the electron count that μ places on the reference's levels "
          "(solve: also its free energy and first residual); every entry must be ≤ 1.", "",
          "| grid | d | T | repeats | windows far; near; solve | tuple far ms min–max | tuple near ms min–max | "
          "solve ms min–max | far r_i | near r_i | threads per round | checks tuple far; near; solve |",
          "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        nk1, nk2, d, T = r["size"]
        s = r["samples"]
        span = lambda k: f"{ms(min(s[k]))}–{ms(max(s[k]))}"  # noqa: E731
        windows = "; ".join("{}→{} ×{}".format(*r["plans"][k]) for k in ("far", "near", "solve"))
        traces = " | ".join(f"{min(r['trace'][k]):.2g}–{max(r['trace'][k]):.2g}" for k in ("far", "near"))
        checks = "; ".join(f"{max(a / b for a, b in c.values()):.1e}" for c in r["checks"].values())
        L.append(f"| {nk1}×{nk2} | {d} | {T:g} | {len(s['far'])} | {windows} | {span('far')} | {span('near')} | "
                 f"{span('solve')} | {traces} | " + (", ".join(f"{x:.2f}" for x in r["threads"]) or "–")
                 + f" | {checks} |")
    return "\n".join(L) + "\n"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="checks and a timing smoke on small sizes")
    p.add_argument("--repeats", type=int, default=None, help="most repeats per size (default 7, quick 2)")
    p.add_argument("--out", type=Path, default=None,
                   help="report file (default benchmarks/results/module.md; --quick writes none unless given)")
    p.add_argument("--worker", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker:
        return worker(args.worker)
    header, t0 = Header(), time.perf_counter()
    results = []
    for i, size in enumerate(QUICK_SIZES if args.quick else SIZES):
        print(f"size {size}", file=sys.stderr, flush=True)
        try:
            results.append(bench_size(size, args.repeats or (2 if args.quick else 7),
                                      target=0.02 if args.quick else 0.2, budget=1.0 if args.quick else 20.0,
                                      threads=size in THREAD_SIZES or (args.quick and i == 1)))
        except Wrong as exc:
            print(f"FAILED at {size}: {exc}", file=sys.stderr)
            return 1
    text = report(results, read_floor(HERE / "results" / "floor.md"), header.lines(time.perf_counter() - t0),
                  args.quick)
    print(text)
    out = args.out or (None if args.quick else HERE / "results" / "module.md")
    if out:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)
        print(f"written to {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

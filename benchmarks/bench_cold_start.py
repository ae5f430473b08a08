"""The first solve of a process against a repeated one, old planning default
against this build's.

Each round starts one fresh process per (build, CPU set, model): it times the
first converged solve of the process, the same solve again, and the time per
iteration of three solves of a fixed iteration count (tol=1e-300) after that.
Builds: this one (the worktree's installed package) and --baseline DIR (a
velmora installed with pip --target from an older revision). Prints Markdown.

    .venv/bin/python benchmarks/bench_cold_start.py --baseline DIR --baseline-rev WHAT [--rounds N]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r'''
import json, sys, time, statistics
a = json.loads(sys.argv[1])
sys.path.insert(0, a["here"])
import velmora
from models import timing_model
m = timing_model(a["nk"], a["nk"], a["d"], 0.1, "near")
if a.get("long"):  # one long first solve: untimed plans, then timed ones mid-run
    t = time.perf_counter()
    r = velmora.solve(*m.args(), threads=a["threads"], tol=1e-300, max_iter=a["long"])
    print(json.dumps(dict(long=time.perf_counter() - t, iterations=r.iterations)))
    sys.exit(0)
t0 = time.perf_counter()
first = velmora.solve(*m.args(), threads=a["threads"])
t1 = time.perf_counter()
again = velmora.solve(*m.args(), threads=a["threads"])
t2 = time.perf_counter()
per = []
for _ in range(3):
    t = time.perf_counter()
    r = velmora.solve(*m.args(), threads=a["threads"], tol=1e-300, max_iter=a["iters"])
    per.append((time.perf_counter() - t) / r.iterations)
print(json.dumps(dict(first=t1 - t0, repeat=t2 - t1, iterations=first.iterations,
                      converged=bool(first.converged), ms=1e3 * statistics.median(per))))
'''

# grid, d, iterations of the per-iteration solves
MODELS = [(24, 4, 60), (48, 8, 15), (96, 8, 5), (64, 6, 10)]
# grid, d, iterations of one long first solve (past the timing budget)
LONG = [(48, 8, 150), (96, 8, 100)]


def run(params: dict, cpus: str, path: str | None) -> dict:
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [path, env.get("PYTHONPATH", "")]))
    command = ["taskset", "-c", cpus, sys.executable, "-c", CHILD, json.dumps(dict(params, here=str(HERE)))]
    out = subprocess.run(command, capture_output=True, text=True, env=env)
    if out.returncode:
        raise RuntimeError(f"child {params} exited with {out.returncode}:\n" + out.stderr.strip())
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", required=True, help="directory of the old build (pip --target)")
    parser.add_argument("--baseline-rev", required=True, help="what the old build was built from")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    builds = {"old": args.baseline, "new": None}
    cpu_sets = ["0", "0,1"]
    start = time.time()
    load0 = os.getloadavg()
    reps: dict = {}
    for _ in range(args.rounds):
        for cpus in cpu_sets:
            for nk, d, iters in MODELS:
                for name, path in builds.items():  # interleaved: old and new see the same machine
                    p = dict(nk=nk, d=d, iters=iters, threads=len(cpus.split(",")))
                    reps.setdefault((cpus, nk, d, name), []).append(run(p, cpus, path))
            for nk, d, n in LONG:
                for name, path in builds.items():
                    p = dict(nk=nk, d=d, long=n, threads=len(cpus.split(",")))
                    reps.setdefault((cpus, nk, d, name, "long"), []).append(run(p, cpus, path))
    load1 = os.getloadavg()

    def med(cpus, nk, d, name, key):
        return statistics.median(r[key] for r in reps[(cpus, nk, d, name)])

    print("# Cold start: the first solve of a process\n")
    print(f"- Command: `.venv/bin/python benchmarks/bench_cold_start.py --baseline {args.baseline} "
          f"--baseline-rev '{args.baseline_rev}' --rounds {args.rounds}`")
    print(f"- Date: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(start))}; wall time {time.time() - start:.0f} s; "
          f"nproc {os.cpu_count()}; load {load0[0]:.2f} at start, {load1[0]:.2f} at end")
    print(f"- old: {args.baseline_rev}; new: this build")
    print("- Models: `timing_model(nk, nk, d, 0.1, \"near\")` of benchmarks/models.py, solved to the default "
          "tolerance; a team of as many threads as CPUs; each round a fresh process per build, builds interleaved")
    print("- first: the first solve of the process; repeat: the same solve right after; ms / it: median of 3 "
          "solves of a fixed iteration count after those; medians over the rounds; "
          "target: first ≤ 2 × repeat + 10 ms (24×24, d = 4), first ≤ 1.25 × repeat (96×96, d = 8)\n")
    print("| CPUs | grid, d | iterations | old first s | old repeat s | old first / repeat | new first s | "
          "new repeat s | new first / repeat | new first / old first | old ms / it | new ms / it | new / old per it |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for cpus in cpu_sets:
        for nk, d, _ in MODELS:
            o = {k: med(cpus, nk, d, "old", k) for k in ("first", "repeat", "ms", "iterations")}
            n = {k: med(cpus, nk, d, "new", k) for k in ("first", "repeat", "ms", "iterations")}
            print(f"| {cpus} | {nk}×{nk}, {d} | {n['iterations']:.0f} | {o['first']:.4f} | {o['repeat']:.4f} | "
                  f"{o['first'] / o['repeat']:.2f} | {n['first']:.4f} | {n['repeat']:.4f} | "
                  f"{n['first'] / n['repeat']:.2f} | {n['first'] / o['first']:.2f} | {o['ms']:.3f} | "
                  f"{n['ms']:.3f} | {n['ms'] / o['ms']:.2f} |")
    print("\nOne long first solve per process (tol=1e-300, a fixed iteration count): the new default "
          "starts untimed and times the plans once the budget is reached, mid-run.\n")
    print("| CPUs | grid, d | iterations | old s | new s | new / old |")
    print("|---|---|---|---|---|---|")
    for cpus in cpu_sets:
        for nk, d, n in LONG:
            o = statistics.median(r["long"] for r in reps[(cpus, nk, d, "old", "long")])
            w = statistics.median(r["long"] for r in reps[(cpus, nk, d, "new", "long")])
            print(f"| {cpus} | {nk}×{nk}, {d} | {n} | {o:.3f} | {w:.3f} | {w / o:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

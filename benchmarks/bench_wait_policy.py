"""OpenMP wait policy: time per solve iteration with waiting threads that spin
(active), sleep (passive) or do what the package sets by default, on a quiet
machine and with one other busy process, on one and on two threads.

Each setting runs in a fresh interpreter (the policy is read when the OpenMP
runtime starts), settings interleaved over several rounds; the table gives
medians of per-iteration times. The busy process is a pure-Python spin loop
pinned nowhere, as a second user's job would be.

Usage: .venv/bin/python benchmarks/bench_wait_policy.py [--rounds N]
Writes benchmarks/results/wait_policy.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from machine import cpu_model

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

CHILD = r'''
import json, sys, time
sys.path.insert(0, {tests!r})
import numpy as np
import reference as ref
import velmora
nk, d, iters = {nk}, {d}, {iters}
args = dict(weights=ref.uniform_weights(nk, nk), hamiltonian=ref.random_tight_binding(nk, nk, d, seed=1),
            v_coulomb=ref.smooth_kernel(nk, nk, strength=2.0), p0=ref.random_hermitian_density(nk, nk, d, seed=2),
            electron_density0=0.45 * d, T=0.1)
velmora.solve(**args, tol=0.0, max_iter=2, threads={threads})          # planning and warm-up
t0 = time.perf_counter()
velmora.solve(**args, tol=0.0, max_iter=iters, threads={threads})
print(json.dumps((time.perf_counter() - t0) / iters))
'''

POLICIES = {"active": {"OMP_WAIT_POLICY": "active"}, "passive": {"OMP_WAIT_POLICY": "passive"},
            "default": {}, "spin1e4": {"GOMP_SPINCOUNT": "10000"}, "spin1e5": {"GOMP_SPINCOUNT": "100000"}}
MODELS = [(48, 2, 60), (24, 4, 60)]


def run(nk, d, iters, threads, policy):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(POLICIES[policy])
    code = CHILD.format(tests=str(ROOT / "tests" / "python"), nk=nk, d=d, iters=iters, threads=threads)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    rows = []
    for load in ("quiet", "busy"):
        spinner = None
        if load == "busy":
            spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            time.sleep(0.5)
        try:
            for nk, d, iters in MODELS:
                times = {(p, t): [] for p in POLICIES for t in (1, 2)}
                for _ in range(args.rounds):
                    for key in times:
                        times[key].append(run(nk, d, iters, key[1], key[0]))
                med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
                rows.append((load, nk, d, med))
                print(load, nk, d, {f"{p}/{t}": f"{v:.2f}" for (p, t), v in med.items()}, flush=True)
        finally:
            if spinner is not None:
                spinner.kill()
                spinner.wait()
    lines = ["# OpenMP wait policy", "",
             f"- Command: `{Path(sys.executable).name} benchmarks/bench_wait_policy.py --rounds {args.rounds}`",
             f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}; nproc {os.cpu_count()}; "
             f"CPU {cpu_model()}; load {' '.join(open('/proc/loadavg').read().split()[:3])}",
             "- ms per solve iteration, medians of interleaved fresh-process runs; *busy*: one other "
             "process spinning on a core", "",
             "| machine | grid, d | " + " | ".join(f"{p} {t}" for p in POLICIES for t in (1, 2)) + " |",
             "|---|---|" + "---|" * (2 * len(POLICIES))]
    for load, nk, d, med in rows:
        cells = " | ".join(f"{med[(p, t)]:.2f}" for p in POLICIES for t in (1, 2))
        lines.append(f"| {load} | {nk}×{nk}, {d} | {cells} |")
    out = HERE / "results" / "wait_policy.md"
    out.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

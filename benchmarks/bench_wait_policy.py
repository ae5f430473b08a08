"""OpenMP wait policy: time per solve iteration with waiting threads that spin
(active), sleep (passive) or do what the package sets by default, on a quiet
machine and with one other busy process, on one and on two threads.

Each setting runs in a fresh interpreter (the policy is read when the OpenMP
runtime starts), settings interleaved over several rounds; the table gives
medians of per-iteration times. The busy process is a pure-Python spin loop
pinned nowhere, as a second user's job would be. The workload is the weakly
coupled timing model of benchmarks/models.py from its random start.

--quick checks results instead of timing them: under the active and the
passive policy, on one and on two threads, a small model is solved to 1e-10;
every result must pass the reference's check (one plain step moves the density
by less than 10 tol) and all must reach the same free energy.

Usage: .venv/bin/python benchmarks/bench_wait_policy.py [--rounds N] [--quick] [--out FILE]
Writes benchmarks/results/wait_policy.md (--quick: only with --out).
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

from machine import Header

HERE = Path(__file__).resolve().parent

CHILD = r'''
import json, sys, time
sys.path.insert(0, {here!r})
import velmora
import velmora.reference as ref
from models import timing_model
m = timing_model({nk}, {nk}, {d}, 0.1, "near")
if {check}:
    r = velmora.solve(*m.args(), tol=1e-10, threads={threads})
    p1 = ref.plain_step(m.weights, m.H, m.V, r.density, m.T)
    print(json.dumps([r.converged, r.free_energy, ref.max_abs_diff(p1, r.density)]))
else:
    velmora.solve(*m.args(), tol=1e-300, max_iter=2, threads={threads})          # planning and warm-up
    t0 = time.perf_counter()
    velmora.solve(*m.args(), tol=1e-300, max_iter={iters}, threads={threads})
    print(json.dumps((time.perf_counter() - t0) / {iters}))
'''

POLICIES = {"active": {"OMP_WAIT_POLICY": "active"}, "passive": {"OMP_WAIT_POLICY": "passive"},
            "default": {}, "spin1e4": {"GOMP_SPINCOUNT": "10000"}, "spin1e5": {"GOMP_SPINCOUNT": "100000"}}
MODELS = [(48, 2, 60), (24, 4, 60)]
# Free energies of one converged state from different thread counts: the
# reductions' order differs, so they agree to rounding of the tol-converged
# state (second order in 1e-10), far below this.
SAME_STATE = 1e-9


def run(nk, d, iters, threads, policy, check=False):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(POLICIES[policy])
    code = CHILD.format(here=str(HERE), nk=nk, d=d, iters=iters, threads=threads, check=check)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def quick(out: Path | None) -> int:
    results = {(p, t): run(12, 3, 0, t, p, check=True) for p in ("active", "passive") for t in (1, 2)}
    free = [f for _, f, _ in results.values()]
    faults = [f"{p}, {t} threads: " + ("not converged" if not conv else f"one plain step moves it by {dp:.1e}")
              for (p, t), (conv, _, dp) in results.items() if not (conv and dp < 1e-9)]
    if max(free) - min(free) > SAME_STATE:
        faults.append(f"free energies differ by {max(free) - min(free):.1e} between settings")
    lines = [f"{p}, {t} threads: converged {c}, F {f:.12f}, reference step {dp:.1e}"
             for (p, t), (c, f, dp) in results.items()]
    text = "\n".join(lines + ([f"FAILED: {x}" for x in faults] or ["passed"])) + "\n"
    print(text, end="")
    if out:
        out.write_text(text)
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="the results under each policy, not their timings")
    parser.add_argument("--out", type=Path, default=None)
    args = parser.parse_args()
    if args.quick:
        return quick(args.out)
    header, t0 = Header(), time.perf_counter()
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
    lines = ["# OpenMP wait policy", ""] + header.lines(time.perf_counter() - t0) + [
        "- ms per solve iteration, medians of interleaved fresh-process runs; *busy*: one other "
        "process spinning on a core", "",
        "| machine | grid, d | " + " | ".join(f"{p} {t}" for p in POLICIES for t in (1, 2)) + " |",
        "|---|---|" + "---|" * (2 * len(POLICIES))]
    for load, nk, d, med in rows:
        cells = " | ".join(f"{med[(p, t)]:.2f}" for p in POLICIES for t in (1, 2))
        lines.append(f"| {load} | {nk}×{nk}, {d} | {cells} |")
    (args.out or HERE / "results" / "wait_policy.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

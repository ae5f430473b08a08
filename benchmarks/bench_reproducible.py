"""Reproducible results: what untimed FFT plans and fixed-order sums cost.

By default the FFT plans of a new grid shape are timed (FFTW_MEASURE within a
limit), so two processes may choose different plans and get results that
differ in the last bits; velmora.set_fft_planning("estimate") makes untimed
plans (FFTW_ESTIMATE), the same in every process. Every parallel sum is made
in a fixed order of fixed chunks (src/common/parallel.hpp), whatever the
team.

Timings, each child a fresh interpreter started under `taskset -c CPUS` for
each CPU set of --cpus (default "0" and "0,1"), with a team of as many
threads as the set has CPUs, on the weakly coupled timing models of
benchmarks/models.py (random tight binding with a screened kernel, T = 0.1)
at 48x48 d=4, 48x48 d=8 and 96x96 d=8:

* first call: the wall time of the first solve of a shape in the process
  (2 iterations: validation, planning, the kernel's transform, first touch of
  the working memory), and the same solve repeated; their difference is what
  planning and the first touch cost;
* ms per iteration: the median of 3 solves of max_iter iterations
  (tol=1e-300) after the first two;
* distinct results: how many different density bit patterns the first
  calls of the rounds produced (one per process);
* with --baseline DIR --baseline-rev WHAT (repeatable; DIR holding a velmora
  package built by `.venv/bin/python -m pip install --no-deps
  --no-build-isolation --target DIR SRC` from the source tree SRC that WHAT
  describes, e.g. `git archive REV | tar -x -C SRC` of a revision from
  before the fixed-order sums): each such build against this one, both with timed plans read from one wisdom
  file made beforehand (VELMORA_FFTW_WISDOM), so that both run the same
  plans and differ in the sums only.

Settings are interleaved in every round (their order rotated); the tables
give medians over the rounds, and ratios of medians.

--quick checks results instead of timing them (seconds; CI runs it): in
three fresh processes on one and on two threads with untimed plans, the
tb4-weak model of benchmarks/models.py (24x24, d=4, 23 iterations) must give the same density bits, free energy
and iteration count everywhere, one process having made timed plans of the
same shape first; three processes with timed plans must converge to the same
state within SAME_STATE. Exits 1 on a fault.

Usage: .venv/bin/python benchmarks/bench_reproducible.py [--rounds N] [--cpus "0 0,1"]
       [--baseline DIR --baseline-rev WHAT ...] [--quick] [--out FILE]
Writes benchmarks/results/reproducible.md (--quick: only with --out).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from machine import Header

HERE = Path(__file__).resolve().parent

CHILD = r'''
import hashlib, json, os, statistics, sys, time
a = json.loads(sys.argv[1])
sys.path.insert(0, a["here"])
import numpy as np
import velmora
from models import timing_model


def digest(x):
    return hashlib.sha256(np.ascontiguousarray(x).tobytes()).hexdigest()[:16]


out = {"cpus": sorted(os.sched_getaffinity(0))}
if a["mode"] == "check":
    from models import tb_model
    m = tb_model("tb4-weak", 24, 4, 13, 1.7, 0.1, "gauss", 0.3)
    args = dict(weights=m.weights, hamiltonian=m.H, v_coulomb=m.V, p0=m.p0, electron_density0=m.n0, T=m.T)
    if a["timed_first"]:                           # timed plans of this very shape, then untimed ones
        velmora.solve(**args, threads=a["threads"], max_iter=2)
    if a["planning"]:
        velmora.set_fft_planning(a["planning"])
    r = velmora.solve(**args, threads=a["threads"])
    out.update(bits=digest(r.density), iterations=r.iterations, converged=bool(r.converged),
               free_energy=r.free_energy, density=[r.density.real.ravel().tolist(), r.density.imag.ravel().tolist()])
else:
    m = timing_model(a["nk"], a["nk"], a["d"], 0.1, "near")
    if a["planning"]:
        velmora.set_fft_planning(a["planning"])

    def solve(n):
        return velmora.solve(*m.args(), threads=a["threads"], tol=1e-300, max_iter=n)

    t0 = time.perf_counter()
    first = solve(2)
    t1 = time.perf_counter()
    solve(2)
    t2 = time.perf_counter()
    per_iteration = []
    for _ in range(3):
        t = time.perf_counter()
        r = solve(a["iters"])
        per_iteration.append((time.perf_counter() - t) / r.iterations)
    out.update(first=t1 - t0, repeat=t2 - t1, ms=1e3 * statistics.median(per_iteration), bits=digest(first.density))
print(json.dumps(out))
'''

# grid, d, max_iter of a timed solve (some 0.1-0.5 s on one thread)
MODELS = [(48, 4, 40), (48, 8, 15), (96, 8, 5)]
# Converged to tol = 1e-10 with plans that differ in the last bits: the
# densities agree to what the stopping rule leaves, max |P_out - P_in| < tol,
# times the few-fold amplification of a contracting map; the free energy is
# stationary, second order in that.
SAME_STATE = 1e-9
SAME_FREE_ENERGY = 1e-12


def run(params: dict, cpus: str | None = None, env_extra: dict | None = None) -> dict:
    """One child's report; under taskset when cpus is given."""
    env = dict(os.environ)
    env.update(env_extra or {})
    base = env.pop("VELMORA_BENCH_PATH", "")
    if base:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [base, env.get("PYTHONPATH", "")]))
    command = [sys.executable, "-c", CHILD, json.dumps(dict(params, here=str(HERE)))]
    if cpus is not None:
        command = ["taskset", "-c", cpus] + command
    out = subprocess.run(command, capture_output=True, text=True, env=env)
    if out.returncode:
        raise RuntimeError(f"child {params} exited with {out.returncode}:\n" + out.stderr.strip())
    return json.loads(out.stdout.strip().splitlines()[-1])


def quick(out: Path | None) -> int:
    faults, lines = [], []
    untimed = {}
    for threads in (1, 2):
        for proc in range(3):
            untimed[(threads, proc)] = run(dict(mode="check", planning="estimate", threads=threads,
                                                timed_first=proc == 0))
    timed = [run(dict(mode="check", planning="", threads=1, timed_first=False)) for _ in range(3)]
    want = untimed[(1, 0)]
    for (threads, proc), rep in untimed.items():
        lines.append(f"untimed plans, {threads} thread{'s' * (threads > 1)}, process {proc + 1}"
                     + (" (timed plans of the shape made first)" if proc == 0 else "")
                     + f": {rep['iterations']} iterations, F {rep['free_energy']!r}, density sha256 {rep['bits']}")
        if (rep["bits"], rep["iterations"], rep["free_energy"]) != (want["bits"], want["iterations"],
                                                                     want["free_energy"]):
            faults.append(f"untimed plans, {threads} threads, process {proc + 1}: not the bits of the first run")
        if not rep["converged"]:
            faults.append(f"untimed plans, {threads} threads, process {proc + 1}: not converged")
    ref = want["density"][0], want["density"][1]
    for i, rep in enumerate(timed):
        dp = max(max(abs(x - y) for x, y in zip(rep["density"][k], ref[k])) for k in (0, 1))
        df = abs(rep["free_energy"] - want["free_energy"])
        lines.append(f"timed plans, 1 thread, process {i + 1}: {rep['iterations']} iterations, density sha256 "
                     f"{rep['bits']}, max |dP| {dp:.1e} and |dF| {df:.1e} from the untimed run")
        if not (rep["converged"] and dp <= SAME_STATE and df <= SAME_FREE_ENERGY):
            faults.append(f"timed plans, process {i + 1}: converged {rep['converged']}, max |dP| {dp:.1e}, "
                          f"|dF| {df:.1e}")
    text = "\n".join(lines + ([f"FAILED: {x}" for x in faults] or ["passed"])) + "\n"
    print(text, end="")
    if out:
        out.write_text(text)
    return 1 if faults else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0 0,1", help='CPU sets for taskset -c, e.g. "0 0,1"')
    parser.add_argument("--baseline", type=Path, action="append", default=[],
                        help="directory with a velmora package to compare the sums with (repeatable)")
    parser.add_argument("--baseline-rev", action="append", default=[],
                        help="what each --baseline was built from, in the same order")
    parser.add_argument("--quick", action="store_true", help="check results, not timings")
    parser.add_argument("--out", type=Path, default=None)
    args = parser.parse_args()
    if args.quick:
        return quick(args.out)
    if len(args.baseline) != len(args.baseline_rev):
        parser.error("every --baseline needs its --baseline-rev")
    bases = {f"base{i + 1}": (d, what) for i, (d, what) in enumerate(zip(args.baseline, args.baseline_rev))}
    header, t0 = Header(), time.perf_counter()
    cpu_sets = args.cpus.split()
    settings = ["timed", "untimed"] + (list(bases) + ["wisdom"] if bases else [])
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        wisdom = str(Path(tmp) / "wisdom")
        for cpus in cpu_sets:
            threads = len(cpus.split(","))
            for nk, d, iters in MODELS:
                params = dict(mode="time", nk=nk, d=d, iters=iters, threads=threads)
                if bases:
                    # Plans for both builds: measured once, without a limit, into the file.
                    run(dict(params, planning="", iters=1), cpus, {"VELMORA_FFTW_WISDOM": wisdom})
                reps = {s: [] for s in settings}
                for r in range(args.rounds):
                    for s in settings[r % len(settings):] + settings[:r % len(settings)]:
                        env = {}
                        if s in bases or s == "wisdom":
                            env["VELMORA_FFTW_WISDOM"] = wisdom
                        if s in bases:
                            env["VELMORA_BENCH_PATH"] = str(bases[s][0])
                        rep = run(dict(params, planning="estimate" if s == "untimed" else ""), cpus, env)
                        if rep["cpus"] != [int(c) for c in cpus.split(",")]:
                            raise RuntimeError(f"a child ran on CPUs {rep['cpus']}, not {cpus}")
                        reps[s].append(rep)
                    print(f"CPUs {cpus} {nk}x{nk} d={d} round {r + 1}/{args.rounds}: "
                          + ", ".join(f"{s} {reps[s][-1]['ms']:.2f} ms/it" for s in settings), flush=True)
                rows.append((cpus, nk, d, reps))

    def med(reps, key):
        return statistics.median(x[key] for x in reps)

    lines = ["# Reproducible results: untimed FFT plans and fixed-order sums", ""]
    lines += header.lines(time.perf_counter() - t0)
    lines += [
        f"- CPU sets: {', '.join(f'`taskset -c {c}`' for c in cpu_sets)}; a team of as many threads as CPUs "
        "(`threads=` of solve)",
        "- Models: `timing_model(nk, nk, d, 0.1, \"near\")` of benchmarks/models.py (random tight binding, "
        "screened scalar kernel)",
        "- *timed plans*: the default (FFTW_MEASURE, 1/6 s per plan at most); *untimed plans*: "
        "`velmora.set_fft_planning(\"estimate\")`",
        "- first call: wall time of the first 2-iteration solve of the process; repeat: the same solve again; "
        "ms / it: median of 3 solves of max_iter iterations (" + ", ".join(
            f"{nk}×{nk} d={d}: {it}" for nk, d, it in MODELS) + f"); medians over {args.rounds} rounds, each a "
        "fresh process per setting, settings interleaved",
        "- distinct results: different density bit patterns among the rounds' first calls (one per process)",
        "",
        "| CPUs | grid, d | timed: first call s | repeat s | untimed: first call s | repeat s "
        "| timed ms / it | untimed ms / it | untimed / timed | distinct results timed | untimed |",
        "|---|---|---|---|---|---|---|---|---|---|---|"]
    for cpus, nk, d, reps in rows:
        t, u = reps["timed"], reps["untimed"]
        lines.append(
            f"| {cpus} | {nk}×{nk}, {d} | {med(t, 'first'):.3f} | {med(t, 'repeat'):.3f} | {med(u, 'first'):.3f} "
            f"| {med(u, 'repeat'):.3f} | {med(t, 'ms'):.2f} | {med(u, 'ms'):.2f} "
            f"| {med(u, 'ms') / med(t, 'ms'):.2f} | {len({x['bits'] for x in t})} of {len(t)} "
            f"| {len({x['bits'] for x in u})} of {len(u)} |")
    if bases:
        lines += ["", "This build against other builds, all reading the plans of one wisdom file made before the "
                  "rounds (VELMORA_FFTW_WISDOM: the same plans), so that they differ in their code only. Each "
                  "installed by `.venv/bin/python -m pip install --no-deps --no-build-isolation --target DIR SRC`:"]
        lines += [f"- *{name}*: {what} (in {path})" for name, (path, what) in bases.items()]
        lines += ["", "ms per iteration, medians; *this*: this build", "",
                  "| CPUs | grid, d | " + " | ".join(bases) + " | this | " + " | ".join(f"this / {b}" for b in bases)
                  + " |", "|---|---|" + "---|" * (2 * len(bases) + 1)]
        for cpus, nk, d, reps in rows:
            w = med(reps["wisdom"], "ms")
            b = [med(reps[name], "ms") for name in bases]
            lines.append(f"| {cpus} | {nk}×{nk}, {d} | " + " | ".join(f"{x:.2f}" for x in b) + f" | {w:.2f} | "
                         + " | ".join(f"{w / x:.3f}" for x in b) + " |")
    text = "\n".join(lines) + "\n"
    target = args.out or HERE / "results" / "reproducible.md"
    target.write_text(text)
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())

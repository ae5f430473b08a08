"""OpenMP wait policy and team size on a small machine: time per solve
iteration with what a new user gets, with one thread, and with waiting threads
that spin (active) or sleep (passive), on a quiet machine and with one other
busy process; and how many parallel regions an iteration starts.

The box this runs on may have more cores than the machines the project
targets (nominally 2), so the benchmark pins itself to the first N CPUs it is
allowed (--cpus N, default 2) with os.sched_setaffinity before it starts
anything: every child interpreter and the busy process inherit that set, and
the OpenMP runtime sizes its default team from it. The report's header names
the CPUs and the default team a child saw.

Settings, each in a fresh interpreter (the policy is read when the OpenMP
runtime starts) with every OMP_* and GOMP_* variable removed from its
environment unless the setting sets it:

* default: no variable, threads=None: exactly what a new user gets (a team of
  N threads, and the passive waiting velmora asks for when nothing is set);
* threads=1: no variable, threads=1;
* active N: OMP_WAIT_POLICY=active, threads=None;
* passive N: OMP_WAIT_POLICY=passive, threads=None.

Models: the weakly coupled timing model of benchmarks/models.py from its
random start, 48x48 d=2, 24x24 d=4, 48x48 d=8 and 24x24 d=32, with max_iter
chosen so that one timed solve takes some 50-300 ms. A child solves 2
iterations (planning and warm-up), then 3 times max_iter iterations with
tol=1e-300 and reports the median time per iteration; the table gives the
median over the rounds, the settings interleaved (their order rotated every
round). Machines: quiet, and busy (one other process spinning in
`while True: pass` on the same CPUs, as a second user's job would).

Ratios: default / threads=1 on the busy machine (the target: at most 1.15)
and threads=1 / default on the quiet one (the target: at least 1.6 at 48x48
d=8 and 24x24 d=32).

Parallel regions and explicit barriers per iteration: benchmarks/
omp_region_counter.c, compiled on the fly with cc, is preloaded into one more
child per model (default setting, quiet machine) and counts the calls of
libgomp's region entry points and of GOMP_barrier in teams of more than one thread:
(count over a 12-iteration solve - count over a 2-iteration solve) / 10.
Without a C compiler those columns are left out, with a note.

--quick checks results instead of timing them: under the active and the
passive policy, on one and on two threads, a small model is solved to 1e-10;
every result must pass the reference's check (one plain step moves the density
by less than 10 tol) and all must reach the same free energy. With a C
compiler it also checks the region counter: a solve with work enough to fork
(32x32, d=8) must count regions and barriers, and five direct calls of
GOMP_parallel (a team of one) and GOMP_barrier must count five regions, no
barrier (a team of one waits for nobody) and run the region's body five
times.

Usage: .venv/bin/python benchmarks/bench_wait_policy.py [--rounds N] [--cpus N]
       [--models "48,2,60 24,4,60"] [--quick] [--out FILE]
--models: grid,d,max_iter triples separated by spaces (the default: all four).
Writes benchmarks/results/wait_policy.md (--quick: only with --out).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from machine import Header

HERE = Path(__file__).resolve().parent

CHILD = r'''
import ctypes, json, os, statistics, sys, time
a = json.loads(sys.argv[1])
sys.path.insert(0, a["here"])
import velmora
import velmora.reference as ref
from models import timing_model
m = timing_model(a["nk"], a["nk"], a["d"], 0.1, "near")
out = {"cpus": sorted(os.sched_getaffinity(0)), "team": ctypes.CDLL("libgomp.so.1").omp_get_max_threads()}


def solve(**kw):
    return velmora.solve(*m.args(), threads=a["threads"], **kw)


if a["mode"] == "check":
    r = solve(tol=1e-10)
    p1 = ref.plain_step(m.weights, m.H, m.V, r.density, m.T)
    out["check"] = [bool(r.converged), r.free_energy, ref.max_abs_diff(p1, r.density)]
elif a["mode"] == "time":
    solve(tol=1e-300, max_iter=2)                  # planning and warm-up
    per_iteration = []
    for _ in range(3):
        t0 = time.perf_counter()
        r = solve(tol=1e-300, max_iter=a["iters"])
        per_iteration.append((time.perf_counter() - t0) / r.iterations)
    out["ms"] = 1e3 * statistics.median(per_iteration)
else:                                              # "count": the shim is preloaded
    lib = ctypes.CDLL(None)
    regions, barriers = lib.velmora_bench_regions, lib.velmora_bench_barriers
    regions.restype = barriers.restype = ctypes.c_long
    solve(tol=1e-300, max_iter=2)                  # plans made outside the counted solves

    def counted(n):
        r0, b0 = regions(), barriers()
        its = solve(tol=1e-300, max_iter=n).iterations
        return its, regions() - r0, barriers() - b0

    # The difference of two solves drops what a call does once (setup, the final energy).
    (i2, r2, b2), (i12, r12, b12) = counted(2), counted(12)
    out["count"] = [(r12 - r2) / (i12 - i2), (b12 - b2) / (i12 - i2)]
    if a["probe"]:
        ran = []
        body = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda _: ran.append(1))
        lib.GOMP_parallel.argtypes = [type(body), ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        r0, b0 = regions(), barriers()
        for _ in range(5):
            lib.GOMP_parallel(body, None, 1, 0)    # a team of one: the body runs here, holding nothing
            lib.GOMP_barrier()                     # outside a region: returns at once, not counted
        out["probe"] = [regions() - r0, barriers() - b0, len(ran)]
print(json.dumps(out))
'''

# name: (environment, threads)
SETTINGS = {"default": ({}, None), "threads=1": ({}, 1),
            "active": ({"OMP_WAIT_POLICY": "active"}, None), "passive": ({"OMP_WAIT_POLICY": "passive"}, None)}
MODELS = [(48, 2, 100), (24, 4, 60), (48, 8, 20), (24, 32, 6)]
BUSY_TARGET = 1.15                       # default / threads=1, busy: at most
QUIET_TARGET = 1.6                       # threads=1 / default, quiet: at least, on these models
QUIET_TARGET_MODELS = ((48, 8), (24, 32))
# Free energies of one converged state from different thread counts: the
# reductions' order differs, so they agree to rounding of the tol-converged
# state (second order in 1e-10), far below this.
SAME_STATE = 1e-9


def pin(n: int) -> tuple[list[int], int]:
    """Restrict this process (and so everything it starts) to the first n CPUs
    it may use; returns them and how many it might have used."""
    allowed = sorted(os.sched_getaffinity(0))
    cpus = allowed[:n]
    os.sched_setaffinity(0, cpus)
    return cpus, len(allowed)


def child_env(policy: dict, preload: Path | None = None) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_"))}
    env.update(policy)
    if preload is not None:
        env["LD_PRELOAD"] = ":".join(filter(None, [str(preload), env.get("LD_PRELOAD")]))
    return env


def run(mode: str, setting: str, nk: int, d: int, iters: int = 0, threads: int | None = None,
        policy: dict | None = None, preload: Path | None = None, probe: bool = False) -> dict:
    """One child's report. threads and policy default to the setting's."""
    env, default_threads = SETTINGS[setting]
    params = dict(here=str(HERE), mode=mode, nk=nk, d=d, iters=iters, probe=probe,
                  threads=default_threads if threads is None else threads)
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(params)], capture_output=True, text=True,
                         env=child_env(env if policy is None else policy, preload))
    if out.returncode:
        raise RuntimeError(f"child ({mode}, {setting}, {nk}x{nk} d={d}) exited with {out.returncode}:\n"
                           + out.stderr.strip())
    rep, mine = json.loads(out.stdout.strip().splitlines()[-1]), sorted(os.sched_getaffinity(0))
    if rep["cpus"] != mine:
        raise RuntimeError(f"a child ran on CPUs {rep['cpus']}, not on this process's {mine}")
    return rep


def build_counter(tmp: Path) -> Path | None:
    """The region counter, built in tmp; None without a C compiler. Raises if cc fails."""
    cc = shutil.which("cc")
    if cc is None:
        return None
    lib = tmp / "libompcount.so"
    out = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(lib), str(HERE / "omp_region_counter.c"),
                          "-ldl"], capture_output=True, text=True)
    if out.returncode:
        raise RuntimeError(f"cc failed on omp_region_counter.c:\n{out.stderr.strip()}")
    return lib


def check_counter(lines: list[str], faults: list[str]) -> None:
    """--quick's check of the region counter, on a small model."""
    with tempfile.TemporaryDirectory() as tmp:
        try:
            lib = build_counter(Path(tmp))
            if lib is None:
                lines.append("region counter: not checked (no C compiler)")
                return
            rep = run("count", "default", 32, 8, preload=lib, probe=True)
        except RuntimeError as e:
            faults.append(f"region counter: {e}")
            return
    (regions, barriers), (pr, pb, ran) = rep["count"], rep["probe"]
    lines.append(f"region counter, 32x32 d=8, default ({rep['team']} threads): {regions:g} regions, "
                 f"{barriers:g} barriers per iteration; 5 direct calls counted {pr} regions, "
                 f"{pb} barriers, body ran {ran} times")
    if not (regions > 0 and barriers > 0):
        faults.append(f"the region counter saw {regions:g} regions and {barriers:g} barriers per iteration of a solve")
    if (pr, pb, ran) != (5, 0, 5):
        faults.append(f"5 direct calls of GOMP_parallel and GOMP_barrier: counted {pr} regions and {pb} "
                      f"barriers, the body ran {ran} times")


def quick(out: Path | None, cpus: list[int]) -> int:
    policies = {p: {"OMP_WAIT_POLICY": p} for p in ("active", "passive")}
    results = {(p, t): run("check", "default", 12, 3, threads=t, policy=policies[p])["check"]
               for p in policies for t in (1, 2)}
    free = [f for _, f, _ in results.values()]
    faults = [f"{p}, {t} threads: " + ("not converged" if not conv else f"one plain step moves it by {dp:.1e}")
              for (p, t), (conv, _, dp) in results.items() if not (conv and dp < 1e-9)]
    if max(free) - min(free) > SAME_STATE:
        faults.append(f"free energies differ by {max(free) - min(free):.1e} between settings")
    lines = [f"CPUs {', '.join(map(str, cpus))}"] + [
        f"{p}, {t} threads: converged {c}, F {f:.12f}, reference step {dp:.1e}"
        for (p, t), (c, f, dp) in results.items()]
    check_counter(lines, faults)
    text = "\n".join(lines + ([f"FAILED: {x}" for x in faults] or ["passed"])) + "\n"
    print(text, end="")
    if out:
        out.write_text(text)
    return 1 if faults else 0


def parse_models(text: str) -> list[tuple[int, int, int]]:
    models = [tuple(int(x) for x in item.split(",")) for item in text.split()]
    if not models or any(len(m) != 3 or min(m) < 1 for m in models):
        raise argparse.ArgumentTypeError(f"expected grid,d,max_iter triples, got {text!r}")
    return models


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", type=int, default=2, help="emulate a machine of this many cores")
    parser.add_argument("--models", type=parse_models, default=MODELS, help='e.g. "48,2,60 24,4,60"')
    parser.add_argument("--quick", action="store_true", help="the results under each policy, not their timings")
    parser.add_argument("--out", type=Path, default=None)
    args = parser.parse_args()
    if args.cpus < 1:
        parser.error("--cpus must be at least 1")
    cpus, allowed = pin(args.cpus)
    if args.quick:
        return quick(args.out, cpus)
    header, t0 = Header(), time.perf_counter()
    n = len(cpus)
    label = {"default": "default", "threads=1": "threads=1", "active": f"active {n}", "passive": f"passive {n}"}
    names = list(SETTINGS)
    teams = set()
    counts, count_note = {}, ""
    with tempfile.TemporaryDirectory() as tmp:
        try:
            lib = build_counter(Path(tmp))
            count_note = "" if lib else "regions and barriers not counted: no C compiler"
        except RuntimeError as e:
            lib, count_note = None, "regions and barriers not counted: " + str(e).splitlines()[0]
        if lib is not None:
            for nk, d, _ in args.models:
                rep = run("count", "default", nk, d, preload=lib)
                counts[(nk, d)] = rep["count"]
                print(f"counted {nk}x{nk} d={d}: {rep['count'][0]:g} regions, {rep['count'][1]:g} barriers "
                      f"per iteration ({rep['team']} threads)", flush=True)
    rows = []
    for load in ("quiet", "busy"):
        spinner = None
        if load == "busy":
            spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            time.sleep(0.5)
            if os.sched_getaffinity(spinner.pid) != set(cpus):
                spinner.kill()
                raise RuntimeError(f"the busy process runs on {sorted(os.sched_getaffinity(spinner.pid))}")
        try:
            for nk, d, iters in args.models:
                times = {s: [] for s in names}
                for r in range(args.rounds):
                    for s in names[r % len(names):] + names[:r % len(names)]:
                        rep = run("time", s, nk, d, iters)
                        teams.add(rep["team"])
                        times[s].append(rep["ms"])
                    print(f"{load} {nk}x{nk} d={d} round {r + 1}/{args.rounds}: "
                          + ", ".join(f"{label[s]} {times[s][-1]:.2f}" for s in names) + " ms/it", flush=True)
                rows.append((load, nk, d, {s: statistics.median(v) for s, v in times.items()}))
        finally:
            if spinner is not None:
                spinner.kill()
                spinner.wait()

    counted = bool(counts)
    lines = ["# OpenMP wait policy", ""] + header.lines(time.perf_counter() - t0) + [
        f"- CPUs: {', '.join(map(str, cpus))} (the first {n} of the {allowed} this process may use"
        + (f", {args.cpus} asked for" if n < args.cpus else "") + "; "
        f"children and the busy process inherit them); default team in a child: "
        f"{', '.join(map(str, sorted(teams)))} threads",
        f"- Settings, each in a fresh interpreter without OMP_* / GOMP_* variables unless set here: "
        f"*default* = threads=None, nothing set (what a new user gets); *threads=1* = threads=1; "
        f"*active {n}* / *passive {n}* = OMP_WAIT_POLICY=active / passive, threads=None",
        f"- ms per solve iteration: in each child a 2-iteration warm-up, then the median of 3 solves of max_iter "
        f"iterations (tol=1e-300; max_iter " + ", ".join(f"{nk}×{nk} d={d}: {it}" for nk, d, it in args.models)
        + f"); the table: medians over {args.rounds} round{'s' * (args.rounds != 1)}, settings interleaved. "
        "*busy*: one other process spinning on the same CPUs",
        f"- Targets: default / threads=1 ≤ {BUSY_TARGET} on the busy machine; threads=1 / default ≥ "
        f"{QUIET_TARGET} on the quiet one at "
        + " and ".join(f"{nk}×{nk} d={d}" for nk, d in QUIET_TARGET_MODELS),
        "- regions / it, barriers / it: calls of libgomp's parallel-region entry points, and of GOMP_barrier "
        "in teams of more than one thread, per iteration, counted by benchmarks/omp_region_counter.c under LD_PRELOAD in a "
        "default-setting child: (12-iteration solve − 2-iteration solve) / 10"
        if counted else f"- {count_note}", "",
        "| machine | grid, d | " + " | ".join(label[s] for s in names)
        + " | default / threads=1 | threads=1 / default"
        + (" | regions / it | barriers / it |" if counted else " |"),
        "|---|---|" + "---|" * (len(names) + 2 + 2 * counted)]
    for load, nk, d, med in rows:
        r = med["default"] / med["threads=1"]
        cells = [f"{med[s]:.2f}" for s in names]
        cells += [f"{r:.2f}", "–"] if load == "busy" else ["–", f"{1 / r:.2f}"]
        if counted:
            cells += [f"{x:g}" for x in counts[(nk, d)]] if load == "quiet" else ["–", "–"]
        lines.append(f"| {load} | {nk}×{nk}, {d} | " + " | ".join(cells) + " |")
    verdicts = [f"busy {nk}×{nk} d={d} {med['default'] / med['threads=1']:.2f} "
                + ("met" if med["default"] / med["threads=1"] <= BUSY_TARGET else "missed")
                for load, nk, d, med in rows if load == "busy"]
    verdicts += [f"quiet {nk}×{nk} d={d} {med['threads=1'] / med['default']:.2f} "
                 + ("met" if med["threads=1"] / med["default"] >= QUIET_TARGET else "missed")
                 for load, nk, d, med in rows if load == "quiet" and (nk, d) in QUIET_TARGET_MODELS]
    lines += ["", "Targets: " + "; ".join(verdicts)]
    (args.out or HERE / "results" / "wait_policy.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

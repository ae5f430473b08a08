"""Convergence benchmark of velmora.solve against plain iteration and the tuple function.

For every model of benchmarks/models.py it runs
  solve     velmora.solve(...) with its defaults (tol 1e-10);
  plain     velmora.solve(..., mixing="plain", damping=1.0);
  tuple     velmora.hartreefock_iteration_zentho at comm_tol 1e-10 with
            (diis_size, mixing_alpha) = (0, 0), (6, 0) and (6, -0.5); the
            fastest converged setting is reported (converged: returned index
            < max_iter - 1), or the one with the smallest residual if none is.
and reports iterations, FFT transforms (2 per iteration unless the result
counts them; the tuple function: 2 per iteration + 1 for its final Fock
build), wall time, the final free energy per unit weight, F/sum(w), and the
final residual. The tuple function's free energy is E - |T| S(P) from its
energy and returned density (models.free_energy).

Independent check (NumPy, models.plain_step): one plain Hartree-Fock step
from a returned density, with the chemical potential exact on the density's
own count, must move a converged solve density by less than 10 tol, and
solve's free energy must match E(P) - |T| S(P) recomputed from its density.
A failure (or no converged solve run to check) exits non-zero.

Targets (summary at the end): solve converges on every model within 60
iterations; its median iteration count is at most a third of plain's; it
never takes more than max(1.25 x plain, plain + 5) where plain converges; its
free energy is never more than 1e-9 per unit weight above the lowest any
converged run reaches from the same start.

Usage (from the repository root; `make bench-convergence`):
    .venv/bin/python benchmarks/bench_convergence.py            # all 19 models, about 1-2 minutes
    .venv/bin/python benchmarks/bench_convergence.py --quick    # five models, under a minute
Writes benchmarks/results/convergence_solve.md (convergence_solve_quick.md with --quick).
"""

from __future__ import annotations

import argparse
import datetime
import math
import os
import shlex
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--quick", action="store_true", help="five small models, under a minute")
parser.add_argument("--threads", type=int, default=1, help="OMP_NUM_THREADS for the module (default 1)")
parser.add_argument("--tol", type=float, default=1e-10)
parser.add_argument("--max-iter", type=int, default=1000)
parser.add_argument("--out", default=None, help="Markdown report to write")
ARGS = parser.parse_args()
# Before the module loads the OpenMP runtime: one thread makes runs comparable on a shared machine.
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402
import velmora  # noqa: E402

from machine import cpu_model  # noqa: E402
from models import Model, all_models, energy, entropy, free_energy, plain_step  # noqa: E402

TUPLE_SETTINGS = ((0, 0.0), (6, 0.0), (6, -0.5))
MAX_DEFAULT_ITERATIONS = 60
F_TOL = 1e-9            # free energy per unit weight above the lowest reached from the same start
# solve's free energy vs NumPy's E(P) - |T| S(P) of the density it returns, per unit weight: the
# same function of the same density, so they differ by the rounding of sums of O(1)-O(100) terms
# (at most 6e-13 seen over the zoo); 1e-10 leaves room for that and catches any error in the
# energy or the entropy term that would matter against the 1e-9 free-energy target.
F_CHECK_TOL = 1e-10


@dataclass
class Run:
    method: str
    converged: bool = False
    iterations: int = 0
    transforms: int = 0
    seconds: float = math.nan
    free: float = math.nan        # free energy per unit weight
    residual: float = math.nan    # the method's own: solve's residual, the tuple's max|FP - PF|
    dp: float = math.nan          # NumPy: max|step(P) - P|
    m: float = math.nan           # magnetisation of spin models
    error: str = ""


def finish(run: Run, model: Model, P: np.ndarray) -> Run:
    run.dp = float(np.abs(plain_step(model, P) - P).max()) if np.all(np.isfinite(P)) else math.nan
    run.m = model.magnetisation(P)
    return run


def run_solve(model: Model, label: str, **kw) -> tuple[Run, object]:
    try:
        t0 = time.perf_counter()
        res = velmora.solve(*model.args(), tol=ARGS.tol, max_iter=ARGS.max_iter, **kw)
        dt = time.perf_counter() - t0
    except Exception as exc:  # noqa: BLE001 - the report says what went wrong, the run goes on
        return Run(label, error=f"{type(exc).__name__}: {exc}"), None
    counted = getattr(res, "transforms", None)
    run = Run(label, bool(res.converged), int(res.iterations),
              int(counted) if counted is not None else 2 * int(res.iterations), dt,
              float(res.free_energy) / model.wsum, float(res.residual))
    return finish(run, model, np.asarray(res.density)), res


def run_tuple(model: Model, diis: int, alpha: float) -> Run:
    t0 = time.perf_counter()
    P, F, E, _mu, last = velmora.hartreefock_iteration_zentho(*model.args(), ARGS.max_iter, ARGS.tol,
                                                               diis, alpha)
    dt = time.perf_counter() - t0
    run = Run(f"tuple diis {diis}, α {alpha:+g}", last < ARGS.max_iter - 1, last + 1, 2 * (last + 1) + 1,
              dt, free_energy(model.weights, P, E, model.T) / model.wsum, float(np.abs(F @ P - P @ F).max()))
    return finish(run, model, P)


def check_solve(model: Model, run: Run, res) -> list[str]:
    """Faults of a converged solve result, judged with NumPy."""
    if res is None or not run.converged:
        return []
    bad = []
    if not run.dp < 10 * ARGS.tol:
        bad.append(f"{model.key}: one plain step moves solve's converged density by {run.dp:.2e} "
                   f"(limit 10 tol = {10 * ARGS.tol:.0e})")
    P = np.asarray(res.density)
    f_np = (energy(model, P) - abs(model.T) * entropy(model.weights, P)) / model.wsum
    if not abs(f_np - run.free) < F_CHECK_TOL:
        bad.append(f"{model.key}: solve's free energy {run.free:.12f} vs E - |T|S of its density "
                   f"{f_np:.12f} (per unit weight)")
    return bad


def benchmark(models: list[Model]) -> tuple[dict, list[str]]:
    results, faults = {}, []
    for model in models:
        # The first call of a grid size pays for FFTW planning; keep it out of the timings.
        velmora.hartreefock_iteration_zentho(*model.args(), 0, ARGS.tol, 0, 0.0)
        solve, res = run_solve(model, "solve (defaults)")
        plain, _ = run_solve(model, "plain", mixing="plain", damping=1.0)
        tuples = [run_tuple(model, d, a) for d, a in TUPLE_SETTINGS]
        conv = [t for t in tuples if t.converged]
        best = min(conv, key=lambda t: t.iterations) if conv else min(tuples, key=lambda t: t.dp)
        faults += check_solve(model, solve, res)
        finite = [r.free for r in [solve, plain, *tuples] if r.converged and math.isfinite(r.free)]
        results[model.key] = dict(solve=solve, plain=plain, best=best,
                                  lowest=min(finite) if finite else math.nan)
        print(f"[{model.key}] " + "; ".join(f"{r.method}: {r.iterations} it{'' if r.converged else ' (no)'}"
                                            f" {r.seconds:.2f} s" + (f" {r.error}" if r.error else "")
                                            for r in (solve, plain, best)), flush=True)
    return results, faults


def fmt(x: float, pattern: str) -> str:
    return "–" if x is None or (isinstance(x, float) and math.isnan(x)) else format(x, pattern)


def table(models: list[Model], results: dict) -> list[str]:
    L = ["| model | grid, d | T | method | conv. | iterations | transforms | time (s) | F/Σw | "
         "above lowest | residual | ΔP (NumPy) | m |",
         "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for model in models:
        r = results[model.key]
        for run in (r["solve"], r["plain"], r["best"]):
            head = (f"{model.key} | {model.grid[0]}×{model.grid[1]}, {model.d} | {model.T:g}"
                    if run is r["solve"] else " | | ")
            if run.error:
                L.append(f"| {head} | {run.method} | error: {run.error} |||||||||")
                continue
            L.append(f"| {head} | {run.method} | {'yes' if run.converged else 'no'} | {run.iterations} | "
                     f"{run.transforms} | {run.seconds:.3f} | {fmt(run.free, '.10f')} | "
                     f"{fmt(run.free - r['lowest'], '.1e')} | {fmt(run.residual, '.1e')} | "
                     f"{fmt(run.dp, '.1e')} | {fmt(run.m, '.4f')} |")
    return L


def summary(models: list[Model], results: dict) -> list[str]:
    solve = {k: r["solve"] for k, r in results.items()}
    plain = {k: r["plain"] for k, r in results.items()}
    if all(s.error for s in solve.values()):
        return [f"velmora.solve did not run: {next(iter(solve.values())).error}"]
    L = []
    slow = [f"{k} ({s.iterations}" + (f", +{s.iterations - MAX_DEFAULT_ITERATIONS})" if s.converged
                                      else ", not converged)") for k, s in solve.items()
            if not (s.converged and s.iterations <= MAX_DEFAULT_ITERATIONS)]
    L.append(f"- Every model within {MAX_DEFAULT_ITERATIONS} iterations at tol {ARGS.tol:g}: "
             + ("met." if not slow else f"missed on {len(slow)} of {len(solve)}: " + ", ".join(slow) + "."))
    # Runs that did not converge count as max_iter: a lower bound on plain's median.
    its = lambda runs: [r.iterations if r.converged else ARGS.max_iter for r in runs.values()]  # noqa: E731
    ms, mp = statistics.median(its(solve)), statistics.median(its(plain))
    n_nc = sum(not p.converged for p in plain.values())
    L.append(f"- Median iterations: solve {ms:g}, plain {mp:g}"
             + (f" ({n_nc} plain runs not converged, counted as {ARGS.max_iter})" if n_nc else "")
             + f"; ratio {ms / mp:.3f} (target ≤ 1/3): " + ("met." if ms <= mp / 3 else
                                                           f"missed by {ms - mp / 3:.1f} iterations."))
    worse = []
    for k, p in plain.items():
        s = solve[k]
        if p.converged and not p.error:
            cap = max(1.25 * p.iterations, p.iterations + 5)
            if not (s.converged and s.iterations <= cap):
                worse.append(f"{k} ({s.iterations} vs cap {cap:g}, {s.iterations - cap:+g})")
    L.append(f"- Never above max(1.25 × plain, plain + 5) where plain converges "
             f"({sum(p.converged for p in plain.values())} models): "
             + ("met." if not worse else "missed on " + ", ".join(worse) + "."))
    judged = {k: s for k, s in solve.items() if math.isfinite(results[k]["lowest"])}
    high = [f"{k} ({s.free - results[k]['lowest']:+.1e})" for k, s in judged.items()
            if not s.free - results[k]["lowest"] <= F_TOL]
    L.append(f"- Free energy within {F_TOL:g} per unit weight of the lowest converged run from the same "
             f"start ({len(judged)} models with a converged run): "
             + ("met." if not high else "missed on " + ", ".join(high) + "."))
    for m in models:
        if m.twin and m.key < m.twin and m.twin in results:
            a, b = solve[m.key], solve[m.twin]
            L.append(f"- Competing states {m.key} / {m.twin}: solve reaches F/Σw {a.free:.10f} (m {a.m:.4f}) "
                     f"and {b.free:.10f} (m {b.m:.4f}); lowest converged runs {results[m.key]['lowest']:.10f} "
                     f"and {results[m.twin]['lowest']:.10f}.")
    return L


def main() -> int:
    models = all_models(ARGS.quick)
    out = Path(ARGS.out) if ARGS.out else HERE / "results" / (
        "convergence_solve_quick.md" if ARGS.quick else "convergence_solve.md")
    load0 = os.getloadavg()
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    t0 = time.perf_counter()
    results, faults = benchmark(models)
    if not any(r["solve"].converged for r in results.values()):
        faults.append("no solve run converged (or solve is missing): nothing to check")
    L = ["# Convergence of velmora.solve against plain iteration and the tuple function", "",
         f"- Command: `{shlex.join([sys.executable, *sys.argv])}` (from {Path.cwd()})",
         f"- Date: {started}; nproc {len(os.sched_getaffinity(0))}; CPU {cpu_model()}; "
         f"load average {' '.join(f'{x:.2f}' for x in load0)} at start, "
         f"{' '.join(f'{x:.2f}' for x in os.getloadavg())} at end; wall time {time.perf_counter() - t0:.0f} s",
         f"- Module {velmora.__file__}; OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}; "
         f"tol {ARGS.tol:g}, max_iter {ARGS.max_iter}", "",
         "Energies per unit weight (F/Σw, per cell with weights 1/N). *above lowest*: F minus the lowest "
         "free energy any converged run (solve, plain, any tuple setting) reached from the same start. "
         "*residual*: solve's max|P_out − P_in| of its last iteration; the tuple function's max|FP − PF| of "
         "its returned density. *ΔP*: max|P₁ − P| for one NumPy plain step P₁ from the returned density, μ "
         "exact on its own count. *tuple*: the fastest converged of (diis 0), (diis 6, α 0), (diis 6, α −0.5). "
         "*transforms*: solve exposes no count, so 2 per iteration; the tuple function 2 per iteration + 1.",
         "", "## Models", "", "| key | model | grid, d | T | W | u_eff | note |", "|---|---|---|---|---|---|---|"]
    L += [f"| {m.key} | {m.label} | {m.grid[0]}×{m.grid[1]}, {m.d} | {m.T:g} | {m.bandwidth:.3g} | "
          f"{m.u_eff:.3g} | {m.note} |" for m in models]
    L += ["", "## Runs", ""] + table(models, results) + ["", "## Targets", ""] + summary(models, results)
    L += ["", "## Correctness check", ""] + ([f"- FAILED: {f}" for f in faults] or [
        "- Passed: every converged solve density moves by less than 10 tol under one NumPy plain step, "
        "and its free energy matches E − |T|S recomputed from it."])
    text = "\n".join(L) + "\n"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print("\n" + text + f"written to {out}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

"""Convergence benchmark of velmora.solve against plain iteration and the tuple function.

For every model of benchmarks/models.py it runs
  solve     velmora.solve(...) with its defaults (tol 1e-10), but hartree=False:
            the tuple function's exchange-only physics, so that all three
            solve one problem;
  plain     velmora.solve(..., mixing="plain", damping=1.0, hartree=False);
  tuple     velmora.hartreefock_iteration_zentho at comm_tol 1e-10 with
            diis_size 0, and with diis_size 6 and mixing_alpha -1, -0.5, 0,
            0.5, 1: every setting's iteration count is tabulated, and the
            fastest converged one (converged: returned index < max_iter - 1),
            or the one with the smallest residual, is the model's "best tuple";
then times solve, plain and the best tuple side by side (interleaved, median
of three rounds where a round is cheap): the time to solution.

solve's and plain's histories give the iterations each needed to reach 1e-6
and 1e-8 on the way, and the tail of a run that did not converge. Free
energies are per unit weight, F/sum(w); the tuple function's is E - |T| S(P)
from its energy and returned density.

Correctness (with velmora.reference; a failure exits non-zero, also with
--quick): one plain Hartree-Fock step from a converged solve density, mu exact
on the density's own count, moves it by less than 10 tol; solve's free energy
is E(P) - |T| S(P) of its density; a converged tuple run's density commutes
with its Fock field to comm_tol.

Targets (summary at the end): solve converges on every model within 60
iterations; its median iteration count is at most a third of plain's; it
never takes more than max(1.25 x plain, plain + 5) where plain converges; its
free energy is never more than 1e-9 per unit weight above the lowest any
converged run reaches from the same start.

Usage (from the repository root; `make bench` runs it):
    .venv/bin/python benchmarks/bench_convergence.py           # 19 models, a few minutes
    .venv/bin/python benchmarks/bench_convergence.py --quick   # five models, correctness only
Writes benchmarks/results/convergence_solve.md (--quick: only with --out).
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--quick", action="store_true", help="five small models, the correctness checks")
parser.add_argument("--threads", type=int, default=1, help="OMP_NUM_THREADS for the module (default 1)")
parser.add_argument("--tol", type=float, default=1e-10)
parser.add_argument("--max-iter", type=int, default=1000)
parser.add_argument("--out", default=None, help="Markdown report to write")
ARGS = parser.parse_args()
# Before the module loads the OpenMP runtime: one thread makes runs comparable on a shared machine.
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402

import velmora  # noqa: E402
import velmora.reference as ref  # noqa: E402
from machine import Header  # noqa: E402
from models import Model, all_models  # noqa: E402

TUPLE_SETTINGS = ((0, 0.0),) + tuple((6, a) for a in (-1.0, -0.5, 0.0, 0.5, 1.0))
MAX_DEFAULT_ITERATIONS = 60
F_TOL = 1e-9            # free energy per unit weight above the lowest reached from the same start
# solve's free energy vs the reference's E(P) - |T| S(P) of the density it returns, per unit weight:
# the same function of the same density, so they differ by the rounding of sums of O(1)-O(100) terms
# (at most 6e-13 seen over the zoo); 1e-10 leaves room for that and catches any error in the energy
# or the entropy term that would matter against the 1e-9 free-energy target.
F_CHECK_TOL = 1e-10
ON_THE_WAY = (1e-6, 1e-8)
CHEAP_ROUND = 3.0       # seconds: a time-to-solution round this cheap is repeated three times


@dataclass
class Run:
    method: str
    converged: bool = False
    iterations: int = 0
    free: float = math.nan        # free energy per unit weight
    residual: float = math.nan    # the method's own: solve's residual, the tuple's max|FP - PF|
    dp: float = math.nan          # reference: max|step(P) - P|
    m: float = math.nan           # magnetisation of spin models
    history: np.ndarray | None = None
    error: str = ""
    call: object = field(default=None, repr=False)   # repeats the run, for the time to solution


def plain_step_change(model: Model, P: np.ndarray) -> float:
    """max|P1 - P| for one Hartree-Fock map P1 of P with mu exact on the count of
    P itself, so that it measures self-consistency, not the count's tolerance."""
    if not np.all(np.isfinite(P)):
        return math.nan
    return ref.max_abs_diff(ref.plain_step(model.weights, model.H, model.V, P, model.T), P)


def run_solve(model: Model, label: str, **kw) -> tuple[Run, object]:
    def call():
        return velmora.solve(*model.args(), tol=ARGS.tol, max_iter=ARGS.max_iter, hartree=False, **kw)
    try:
        res = call()
    except Exception as exc:  # noqa: BLE001 - the report says what went wrong, the run goes on
        return Run(label, error=f"{type(exc).__name__}: {exc}"), None
    P = np.asarray(res.density)
    return Run(label, bool(res.converged), int(res.iterations), float(res.free_energy) / model.wsum,
               float(res.residual), plain_step_change(model, P), model.magnetisation(P),
               np.asarray(res.history.residual), call=call), res


def run_tuple(model: Model, diis: int, alpha: float) -> Run:
    def call():
        return velmora.hartreefock_iteration_zentho(*model.args(), ARGS.max_iter, ARGS.tol, diis, alpha)
    P, F, E, _mu, last = call()
    run = Run(f"tuple diis {diis}, α {alpha:+g}", last < ARGS.max_iter - 1, last + 1,
              ref.free_energy(P, E, model.weights, model.T) / model.wsum, ref.residual(F, P), call=call)
    run.dp, run.m = plain_step_change(model, P), model.magnetisation(P)
    if run.converged:
        # Its own stop rule: comm_tol above max|FP - PF| for F = H + Sigma[P], here
        # recomputed with the reference (rounding of the O(|F|) products allowed).
        f_ref, _ = ref.fock(model.weights, model.H, model.V, P)
        run.error = "" if ref.residual(f_ref, P) < ARGS.tol + 1e-13 * float(np.abs(f_ref).max()) else \
            f"returned density has max|FP - PF| = {ref.residual(f_ref, P):.2e} against comm_tol {ARGS.tol:g}"
    return run


def check_solve(model: Model, run: Run, res) -> list[str]:
    """Faults of a converged solve result, judged with the reference."""
    if res is None or not run.converged:
        return []
    bad = []
    if not run.dp < 10 * ARGS.tol:
        bad.append(f"{model.key}: one plain step moves solve's converged density by {run.dp:.2e} "
                   f"(limit 10 tol = {10 * ARGS.tol:.0e})")
    P = np.asarray(res.density)
    f_ref = ref.free_energy(P, ref.hf_energy(P, model.H, model.V, model.weights), model.weights,
                            model.T) / model.wsum
    if not abs(f_ref - run.free) < F_CHECK_TOL:
        bad.append(f"{model.key}: solve's free energy {run.free:.12f} vs E - |T|S of its density "
                   f"{f_ref:.12f} (per unit weight)")
    return bad


def time_to_solution(runs: list[Run]) -> list[float]:
    """Median wall time of each run's call, the runs interleaved (order rotating)
    over three rounds, or one round when a round is not cheap."""
    times: list[list[float]] = [[] for _ in runs]
    for rnd in range(3):
        for i in (np.roll(np.arange(len(runs)), -rnd) if rnd else range(len(runs))):
            t0 = time.perf_counter()
            runs[i].call()
            times[i].append(time.perf_counter() - t0)
        if rnd == 0 and sum(t[0] for t in times) > CHEAP_ROUND:
            break
    return [statistics.median(t) for t in times]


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
        faults += check_solve(model, solve, res) + [f"{model.key}, {t.method}: {t.error}" for t in tuples if t.error]
        finite = [r.free for r in [solve, plain, *tuples] if r.converged and math.isfinite(r.free)]
        timed = [r for r in (solve, plain, best) if not r.error]
        seconds = dict(zip((r.method for r in timed), time_to_solution(timed) if not ARGS.quick else []))
        results[model.key] = dict(solve=solve, plain=plain, best=best, tuples=tuples, seconds=seconds,
                                  lowest=min(finite) if finite else math.nan)
        print(f"[{model.key}] " + "; ".join(f"{r.method}: {r.iterations} it{'' if r.converged else ' (no)'}"
                                            + (f" {seconds[r.method]:.3f} s" if r.method in seconds else "")
                                            for r in (solve, plain, best)), flush=True)
    return results, faults


def fmt(x, pattern: str) -> str:
    return "–" if x is None or (isinstance(x, float) and math.isnan(x)) else format(x, pattern)


def on_the_way(run: Run) -> str:
    """Iterations to reach each ON_THE_WAY residual, from the run's history."""
    if run.history is None:
        return "–"
    hits = [np.flatnonzero(run.history < t) for t in ON_THE_WAY]
    return " / ".join(str(h[0] + 1) if h.size else "✗" for h in hits)


def tail(run: Run) -> str:
    """How a run that did not converge ended, from its history: the residual's
    range over the last 50 iterations and its mean factor per iteration over the last 100."""
    h = run.history
    if run.converged or h is None or h.size < 101 or not np.all(np.isfinite(h[-101:])):
        return ""
    rate = (h[-1] / h[-101]) ** 0.01 if h[-101] > 0 else math.nan
    return f"last 50: {h[-50:].min():.1e}–{h[-50:].max():.1e}, ×{rate:.3f}/it over 100"


def tables(models: list[Model], results: dict) -> list[str]:
    L = ["## Runs", "",
         "| model | grid, d | T | method | conv. | iterations | to 1e-6 / 1e-8 | F/Σw | above lowest | residual | "
         "ΔP (reference) | m | not converged: tail |",
         "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for model in models:
        r = results[model.key]
        for run in (r["solve"], r["plain"], r["best"]):
            head = (f"{model.key} | {model.grid[0]}×{model.grid[1]}, {model.d} | {model.T:g}"
                    if run is r["solve"] else " | | ")
            if run.error and run.history is None and run.call is None:
                L.append(f"| {head} | {run.method} | error: {run.error} ||||||||")
                continue
            L.append(f"| {head} | {run.method} | {'yes' if run.converged else 'no'} | {run.iterations} | "
                     f"{on_the_way(run)} | {fmt(run.free, '.10f')} | {fmt(run.free - r['lowest'], '.1e')} | "
                     f"{fmt(run.residual, '.1e')} | {fmt(run.dp, '.1e')} | {fmt(run.m, '.4f')} | {tail(run)} |")
    L += ["", "## Tuple function settings", "",
          f"Iterations to comm_tol {ARGS.tol:g} for every setting (✗: not converged in {ARGS.max_iter}, with "
          "the residual max|FP − PF| of the returned density). The counts of the quasi-Newton settings "
          "(α ≠ 0) can differ from one fresh process to the next.", "",
          "| model | " + " | ".join(("diis 0" if d == 0 else f"diis {d}, α {a:+g}") for d, a in TUPLE_SETTINGS) + " |",
          "|---|" + "---|" * len(TUPLE_SETTINGS)]
    for model in models:
        L.append(f"| {model.key} | " + " | ".join(str(t.iterations) if t.converged else f"✗ {t.residual:.0e}"
                                                  for t in results[model.key]["tuples"]) + " |")
    counts = [sum(results[m.key]["tuples"][i].converged for m in models) for i in range(len(TUPLE_SETTINGS))]
    L.append("| converged | " + " | ".join(f"{c}/{len(models)}" for c in counts) + " |")
    if any(r["seconds"] for r in results.values()):
        L += ["", "## Time to solution", "",
              "Wall seconds of one whole call, solve with its defaults against plain iteration and the tuple "
              "function's best setting, interleaved per model (median of three rounds when a round takes under "
              f"{CHEAP_ROUND:g} s, else one). ✗: did not converge (the time of its {ARGS.max_iter} iterations).", "",
              "| model | solve (s) | plain (s) | tuple, best setting (s) | plain / solve | tuple / solve |",
              "|---|---|---|---|---|---|"]
        ratios: dict[str, list[float]] = {"plain": [], "tuple": []}
        for model in models:
            r = results[model.key]
            sec = {k: r["seconds"].get(r[k].method, math.nan) for k in ("solve", "plain", "best")}
            cell = lambda k: f"{sec[k]:.3f}" + ("" if r[k].converged else " ✗")  # noqa: E731
            row = [cell("solve"), cell("plain"), f"{cell('best')} ({r['best'].method[6:]})"]
            for k, name in (("plain", "plain"), ("best", "tuple")):
                x = sec[k] / sec["solve"]
                row.append(f"{x:.2f}" + ("" if r[k].converged else " (✗)"))
                if r[k].converged and r["solve"].converged:
                    ratios[name].append(x)
            L.append(f"| {model.key} | " + " | ".join(row) + " |")
        L += ["", "Median over the models where both converged: " + "; ".join(
            f"{k} / solve {statistics.median(v):.2f} ({len(v)} models)" for k, v in ratios.items() if v) + "."]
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
    out = Path(ARGS.out) if ARGS.out else (None if ARGS.quick else HERE / "results" / "convergence_solve.md")
    header, t0 = Header(), time.perf_counter()
    results, faults = benchmark(models)
    if not any(r["solve"].converged for r in results.values()):
        faults.append("no solve run converged (or solve is missing): nothing to check")
    L = ["# Convergence of velmora.solve against plain iteration and the tuple function", ""]
    L += header.lines(time.perf_counter() - t0) + [
        f"- OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}; tol {ARGS.tol:g}, max_iter {ARGS.max_iter}", "",
        "Energies per unit weight (F/Σw, per cell with weights 1/N). *above lowest*: F minus the lowest "
        "free energy any converged run (solve, plain, any tuple setting) reached from the same start. "
        "*residual*: solve's max|P_out − P_in| of its last iteration; the tuple function's max|FP − PF| of "
        "its returned density. *to 1e-6 / 1e-8*: iterations until solve's residual first fell below each, "
        "from its history. *ΔP*: max|P₁ − P| for one reference plain step P₁ from the returned density, μ "
        "exact on its own count. *tuple*: the best setting (table below).",
        "", "## Models", "", "| key | model | grid, d | T | W | u_eff | note |", "|---|---|---|---|---|---|---|"]
    L += [f"| {m.key} | {m.label} | {m.grid[0]}×{m.grid[1]}, {m.d} | {m.T:g} | {m.bandwidth:.3g} | "
          f"{m.u_eff:.3g} | {m.note} |" for m in models]
    L += [""] + tables(models, results) + ["", "## Targets", ""] + summary(models, results)
    L += ["", "## Correctness check", ""] + ([f"- FAILED: {f}" for f in faults] or [
        "- Passed: every converged solve density moves by less than 10 tol under one reference plain step, "
        "its free energy matches E − |T|S recomputed from it, and every converged tuple run's density "
        "commutes with its Fock field to comm_tol."])
    text = "\n".join(L) + "\n"
    if out:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)
    print("\n" + text + (f"written to {out}" if out else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

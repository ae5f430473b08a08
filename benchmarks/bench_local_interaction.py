"""Cost of a local interaction tensor per solve iteration.

The local term's mean field is one sum of the density over the grid, an
O(d^4) contraction and one addition to every Fock block: independent of the
grid beyond those two passes. This measures what it adds to a whole solve
iteration on the timing model of benchmarks/models.py (random tight binding,
screened scalar kernel, d/2 electrons per k-point), with the Kanamori tensor
of d/2 spinful orbitals on top, at 48x48 with d = 4 and d = 10.

Per-iteration times are differences of runs of two lengths (set-up and
planning cancel), with and without the tensor alternated in one process,
medians over the rounds; the table gives the added fraction. The timed
tensor is the Kanamori form scaled by 1e-9: its cost does not depend on its
values, and the runs with and without it then follow the same states
through the same iterations, so only the local term's work differs.

--quick checks instead of timing: on a small model, the run with the tensor
converges to a state that one reference step (the kernel's exchange plus the
tensor's mean field, from the formula) leaves in place.

Usage: .venv/bin/python benchmarks/bench_local_interaction.py [--rounds N] [--quick] [--out FILE]
Writes benchmarks/results/local_interaction_solve.md (--quick: only with --out). The
cleaner measure, the Fock build and the loop with and without the tensor in C++, is
`build/cpp/benchmarks/component_floor --local` (benchmarks/results/local_interaction.md).
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

from machine import Header
from models import timing_model

import velmora
import velmora.reference as ref

HERE = Path(__file__).resolve().parent
SIZES = [(48, 4), (48, 10)]
SHORT, LONG = 4, 14


def per_iteration(m, local) -> float:
    times = []
    for n in (SHORT, LONG):
        t0 = time.perf_counter()
        velmora.solve(*m.args(), tol=1e-300, max_iter=n, mixing="plain", local_interaction=local)
        times.append(time.perf_counter() - t0)
    return (times[1] - times[0]) / (LONG - SHORT)


def check() -> list[str]:
    m = timing_model(8, 8, 4, 0.1, "far")
    U = velmora.kanamori(2, 2.0, J=0.3)
    r = velmora.solve(*m.args(), tol=1e-11, local_interaction=U)
    sigma = ref.full_self_energy(r.density, m.V, m.weights, False, local=U)
    p1, _, _ = ref.occupied_density(m.H + sigma, m.weights, m.T, m.n0, exact=True)
    moved = ref.max_abs_diff(p1, r.density)
    if not (r.converged and moved < 1e-9):
        raise SystemExit(f"FAILED: converged {r.converged}, one reference step moves the density by {moved:.2e}")
    return [f"- Passed: converged in {r.iterations} iterations; one reference step moves the density by "
            f"{moved:.1e}."]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", type=Path)
    args = ap.parse_args()
    header = Header()
    start = time.perf_counter()
    if args.quick:
        body = check()
    else:
        body = ["| grid | d | without (ms) | with the tensor (ms) | added |", "|---|---|---|---|---|"]
        for nk, d in SIZES:
            m = timing_model(nk, nk, d, 0.1, "far")
            U = 1e-9 * velmora.kanamori(d // 2, 2.0, J=0.3)
            velmora.solve(*m.args(), tol=1e-300, max_iter=2, local_interaction=U)   # planning, warm-up
            pairs = [(per_iteration(m, None), per_iteration(m, U)) for _ in range(args.rounds)]
            without = statistics.median(p[0] for p in pairs)
            with_u = statistics.median(p[1] for p in pairs)
            added = statistics.median(p[1] / p[0] - 1.0 for p in pairs)
            body.append(f"| {nk}x{nk} | {d} | {1e3 * without:.2f} | {1e3 * with_u:.2f} | {100 * added:+.1f}% |")
            print(body[-1], flush=True)
    lines = ["# Local interaction tensor: cost per solve iteration", "", *header.lines(time.perf_counter() - start),
             "", *body, ""]
    text = "\n".join(lines)
    out = args.out if args.out is not None else (None if args.quick else HERE / "results" / "local_interaction_solve.md")
    if out is not None:
        out.write_text(text)
        print(f"written to {out}")
    else:
        print(text)


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()

"""What spin sectors save per solve iteration.

A collinear model decomposed by spin sectors diagonalises two blocks of d/2
per k-point instead of one of d: the eigensolver's O(d^3) work falls to a
quarter, and the rest of the iteration (the transforms, the density, the
energy) is unchanged. Measured on the timing model of benchmarks/models.py
(random tight binding, screened scalar kernel) made spinful and collinear:
H = H_orb (x) 1_spin in the index order 2a + s, p0 spin-diagonal, at the
sizes of the other tables.

Per-iteration times are differences of runs of two lengths (set-up and
planning cancel), with and without sectors alternated in one process,
medians over the rounds. Both runs follow the same states (the model keeps
its collinear class either way), so only the decomposition differs.

--quick checks instead of timing: on a small model the run with sectors
reaches the state of the run without them (free energy to 1e-9).

Usage: .venv/bin/python benchmarks/bench_sectors.py [--rounds N] [--quick] [--out FILE]
Writes benchmarks/results/sectors.md (--quick: only with --out).
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

from machine import Header
from models import timing_model

import velmora

HERE = Path(__file__).resolve().parent
SIZES = [(48, 8), (24, 16), (24, 32)]
SHORT, LONG = 3, 9


def spinful(nk: int, d: int, T: float = 0.1):
    """The timing model of d/2 orbitals, doubled with spin (d levels)."""
    m = timing_model(nk, nk, d // 2, T, "far")
    eye = np.eye(2)
    H = np.ascontiguousarray(np.kron(m.H, eye))
    p0 = np.ascontiguousarray(np.kron(m.p0, np.diag([0.6, 0.4])))
    p0 = 0.5 * (p0 + np.conj(np.swapaxes(p0, -1, -2)))
    return m.weights, H, m.V, p0, m.n0 * 2.0, T


def per_iteration(args, sectors) -> float:
    times = []
    for n in (SHORT, LONG):
        t0 = time.perf_counter()
        velmora.solve(*args, tol=1e-300, max_iter=n, mixing="plain", sectors=sectors)
        times.append(time.perf_counter() - t0)
    return (times[1] - times[0]) / (LONG - SHORT)


def check() -> list[str]:
    args = spinful(8, 8)
    labels = [i % 2 for i in range(8)]
    plain = velmora.solve(*args, tol=1e-11)
    split = velmora.solve(*args, tol=1e-11, sectors=labels)
    gap = abs(plain.free_energy - split.free_energy)
    if not (plain.converged and split.converged and gap < 1e-9):
        raise SystemExit(f"FAILED: converged {plain.converged}/{split.converged}, free energies differ by {gap:.2e}")
    return [f"- Passed: both converged ({plain.iterations} and {split.iterations} iterations); free energies "
            f"differ by {gap:.1e}."]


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
        body = ["| grid | d | whole blocks (ms) | spin sectors (ms) | sectors / whole |", "|---|---|---|---|---|"]
        for nk, d in SIZES:
            model = spinful(nk, d)
            labels = [i % 2 for i in range(d)]
            velmora.solve(*model, tol=1e-300, max_iter=2)   # planning, warm-up
            pairs = [(per_iteration(model, None), per_iteration(model, labels)) for _ in range(args.rounds)]
            whole = statistics.median(p[0] for p in pairs)
            split = statistics.median(p[1] for p in pairs)
            ratio = statistics.median(p[1] / p[0] for p in pairs)
            body.append(f"| {nk}x{nk} | {d} | {1e3 * whole:.2f} | {1e3 * split:.2f} | {ratio:.2f} |")
            print(body[-1], flush=True)
    lines = ["# Spin sectors: cost per solve iteration", "", *header.lines(time.perf_counter() - start), "", *body, ""]
    text = "\n".join(lines)
    out = args.out if args.out is not None else (None if args.quick else HERE / "results" / "sectors.md")
    if out is not None:
        out.write_text(text)
        print(f"written to {out}")
    else:
        print(text)


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()

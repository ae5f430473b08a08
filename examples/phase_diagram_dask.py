"""Magnetic phase diagram of the square-lattice Hubbard model, one ground-state search per Dask task.

Model
    The square lattice, hopping −t to the four neighbours (t = 1: energies
    in units of t), spinful, on-site U with its direct and exchange terms
    (the Hubbard mean field), T = 0.1 t, built with velmora.Model on the
    two-site checkerboard cell, supercell([[1, 1], [−1, 1]]). That cell
    holds the paramagnet, the ferromagnet, the Néel state (ordering
    wavevector Q = (π, π)), ferrimagnets, canted states and the charge order
    at Q; incommensurate spirals and stripes, which Hartree–Fock also finds
    away from half filling on larger cells, are outside it.

What each task does
    Every point (filling n, U) of the diagram is one Dask task: a
    velmora.search of the cell (starts: paramagnet, ferromagnet, Néel,
    charge order, then the unstable modes of the states these reach),
    whose state of lowest free energy per site is kept and named from its
    site moments and charges: paramagnet, ferromagnet, Néel (antiparallel
    equal moments), ferrimagnet (antiparallel, unequal), canted, charge
    order. The client gathers a few numbers per task, not the states.

Where the paramagnet turns unstable
    Drawn over the map from the paramagnet's bands on the same grid at the
    same T (its mean field is the same on every site and spin, so its
    density does not depend on U):

        ferromagnet (Stoner)  U N(E_F) = 1,   N(E_F) = (1/N) Σ_k f_k (1 − f_k) / T,
        Néel                  U χ0(Q) = 1,    χ0(Q) = (1/N) Σ_k (f_k − f_k+Q) / (ε_k+Q − ε_k),

    both per spin per site, the sums over the primitive k-points the cell's
    grid holds (the two eigenvalues of the cell's H at each of its k-points
    are ε_k and ε_k+Q). On a finite grid N(E_F) still shows the grid's
    discrete levels, so the Stoner line wiggles. At half filling the nesting ε_k+Q = −ε_k makes
    χ0(Q) the larger, and the Néel state sets in continuously at 1/χ0(Q):
    it wins there at every U above. Away from half filling the ferromagnet
    takes over at large U; where a transition is first order it lies below
    the line of the paramagnet's instability.

Where it runs
    Without --scheduler the script starts a LocalCluster on this machine.
    With --scheduler ADDRESS (e.g. tcp://10.0.0.5:8786) it connects to a
    running cluster instead, whose workers must have numpy and velmora
    installed; the script's task function is sent along with the tasks, and
    the model once to every worker.

Threads per task
    Every solve of a task runs on one OpenMP thread (search(..., threads=1)),
    so that the busy threads on a node are worker processes × threads per
    worker, which should equal its cores. Dask's nanny starts worker
    processes with OMP_NUM_THREADS=1, but that sets only the process-wide
    count of the workers it spawns; threads=1 holds wherever a task runs (a
    worker without a nanny, a cluster configured otherwise, this process).
    Without it each task's OpenMP team would take every core on top of
    Dask's threads: the cores are oversubscribed, and OpenMP threads that
    wait for each other then lose far more than the oversubscription ratio.
    Many small runs like these want one process per core and one thread
    each; few large runs want one process per node and all its cores per
    run (velmora.solve(..., threads=cores)).

Run
    python examples/phase_diagram_dask.py [--small] [--output phase.png]
        [--scheduler ADDRESS] [--workers N] [--threads-per-worker M]
"""

from __future__ import annotations

import argparse
import os
import time
from typing import TypedDict, cast

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from dask.distributed import Client, LocalCluster, as_completed  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402
import velmora.reference as ref  # noqa: E402

FloatArray = NDArray[np.float64]

CELL = [[1, 1], [-1, 1]]                  # the two-site checkerboard cell
T = 0.1
# A site counts as magnetic when |m| reaches this (the paramagnet converged to
# tol = 1e-10 keeps |m| below 1e-8); cosines and charges are compared to it too.
MOMENT = 1e-3
PHASES = ["paramagnet", "ferromagnet", "Neel", "ferrimagnet", "canted", "charge order"]
SYMBOLS = {"paramagnet": ".", "ferromagnet": "F", "Neel": "N", "ferrimagnet": "f", "canted": "c",
           "charge order": "C"}
COLOURS = ["#d9d9d9", "#dd8452", "#4c72b0", "#8172b3", "#55a868", "#c44e52"]


class Point(TypedDict):
    filling: float
    U: float
    phase: str
    free_energy: float          # per site, of the lowest state
    moments: list[float]        # |m| of the two sites
    stable: bool
    states: int
    runs: int
    unconverged: int
    failed: list[str]           # the starts that did not converge, with their residuals


def model() -> velmora.Model:
    """The spinful square lattice, hopping −t to the four neighbours, on the two-site cell."""
    bonds = [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))]
    return velmora.Model(np.eye(2), [("A", (0.0, 0.0))], bonds, spinful=True).supercell(CELL)


def phase_of(charges: FloatArray, moments: FloatArray) -> str:
    size = np.linalg.norm(moments, axis=1)
    if size.max() < MOMENT:
        return "charge order" if abs(float(charges[0] - charges[1])) >= MOMENT else "paramagnet"
    if size.min() < MOMENT:
        return "ferrimagnet"
    cosine = float(moments[0] @ moments[1]) / float(size[0] * size[1])
    if cosine > 1.0 - MOMENT:
        return "ferromagnet"
    if cosine < -1.0 + MOMENT:
        return "Neel" if abs(float(size[0] - size[1])) < MOMENT else "ferrimagnet"
    return "canted"


def phase_point(U: float, filling: float, cell: velmora.Model, nk: int) -> Point:
    """One Dask task: the ground-state search at (n, U), one OpenMP thread."""
    # threads=1 although Dask's nanny sets OMP_NUM_THREADS=1 in its workers: that
    # holds only in the processes it spawns, and a team of every core per task
    # on top of Dask's threads would oversubscribe the cores (module docstring)
    found = velmora.search(cell, nk, nk, filling, T, onsite=U, threads=1)
    lowest = found[0]
    assert lowest.moments is not None
    return Point(filling=filling, U=U, phase=phase_of(lowest.charges, lowest.moments),
                 free_energy=lowest.free_energy, moments=np.linalg.norm(lowest.moments, axis=1).tolist(),
                 stable=lowest.stability is None or bool(lowest.stability.stable),
                 states=len(found), runs=found.runs, unconverged=len(found.unconverged),
                 failed=[f"{name!r} (residual {r:.1e})"
                         for name, r in zip(found.unconverged, found.unconverged_residuals)])


def paramagnet_instabilities(cell: velmora.Model, nk: int, filling: float) -> tuple[float, float]:
    """(1/N(E_F), 1/χ0(Q)) of the paramagnet at filling n per site: the U at
    which it turns unstable to the ferromagnet and to the Néel state."""
    h = cell.hamiltonian(nk, nk)[..., ::2, ::2]         # spin up: the two sites
    levels = np.linalg.eigvalsh(h)                        # ε_k and ε_k+Q at every cell k
    weights = velmora.uniform_weights(nk, nk)
    mu = ref.find_mu_exact(levels, weights, T, filling)   # n/2 per spin per site, two sites
    f = 1.0 / (1.0 + np.exp((levels - mu) / T))
    dos = 0.5 * ref.occupation_sums(levels, weights, mu, T).dos
    gap = levels[..., 1] - levels[..., 0]
    flat = np.abs(gap) < 1e-9                             # ε_k = ε_k+Q: the limit f (1 − f) / T
    chi = np.where(flat, (f * (1.0 - f)).mean(axis=-1) / T,
                   (f[..., 0] - f[..., 1]) / np.where(flat, 1.0, gap))
    return 1.0 / dos, 1.0 / float(chi.mean())


def worker_layout(client: Client) -> str:
    """'W worker processes x threads' as found on the workers."""
    nthreads = cast(dict[str, int], client.nthreads())  # type: ignore[no-untyped-call]
    threads = sorted(set(nthreads.values()))
    return f"{len(nthreads)} worker processes x {'/'.join(map(str, threads))} threads"


def plot(path: str, fillings: FloatArray, U: FloatArray, phase: list[list[str]], moment: FloatArray,
         line_n: FloatArray, line_ferro: FloatArray, line_neel: FloatArray, nk: int) -> None:
    codes = np.array([[PHASES.index(p) for p in row] for row in phase], dtype=np.float64)
    fig, ax = plt.subplots(figsize=(8.5, 6.0))
    ax.pcolormesh(fillings, U, codes.T, shading="nearest", cmap=ListedColormap(COLOURS),
                  vmin=-0.5, vmax=len(PHASES) - 0.5)
    nn, uu = np.meshgrid(fillings, U, indexing="ij")
    ax.scatter(nn.ravel(), uu.ravel(), s=4.0 + 40.0 * moment.ravel(), c="k", alpha=0.5, lw=0)
    ax.plot(line_n, line_ferro, color="k", lw=2.0, ls="--", label=r"paramagnet unstable to FM, $U N(E_F) = 1$")
    ax.plot(line_n, line_neel, color="white", lw=2.0, ls="-.",
            label=r"paramagnet unstable to Néel, $U \chi_0(Q) = 1$")
    for name, colour in zip(PHASES, COLOURS):
        if any(name in row for row in phase):
            ax.plot([], [], "s", color=colour, ms=10, label=name.replace("Neel", "Néel"))
    step_u = float(U[1] - U[0]) if U.size > 1 else 1.0
    step_n = float(fillings[1] - fillings[0]) if fillings.size > 1 else 0.1
    ax.set_xlim(float(fillings.min()) - 0.5 * step_n, float(fillings.max()) + 0.5 * step_n)
    ax.set_ylim(float(U.min()) - 0.5 * step_u, float(U.max()) + 0.5 * step_u)
    ax.set_xlabel("filling n (electrons per site, both spins)")
    ax.set_ylabel("U / t")
    ax.set_title(f"lowest Hartree–Fock state, square lattice, two-site cell, {nk}×{nk} grid, T = {T:g} t\n"
                 "(dot size: mean |m| per site)", fontsize=10)
    ax.legend(loc="lower left", fontsize=8, facecolor="white", framealpha=0.9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="reduced sweep for tests (2 fillings x 3 values of U on a 12x12 grid)")
    parser.add_argument("--output", default="phase_diagram.png", help="PNG path")
    parser.add_argument("--scheduler", default=None,
                        help="address of a running Dask scheduler (default: start a LocalCluster)")
    # The CPUs this process may run on (an affinity mask, a container's
    # limit), not the machine's count.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    parser.add_argument("--workers", type=int, default=cores, help="LocalCluster worker processes")
    parser.add_argument("--threads-per-worker", type=int, default=1, help="LocalCluster threads per worker")
    args = parser.parse_args()

    nk = 12 if args.small else 20
    fillings = np.asarray([0.6, 1.0] if args.small else np.round(np.arange(0.3, 1.0 + 1e-9, 0.1), 10),
                          dtype=np.float64)
    U = np.asarray([1.0, 4.0, 8.0] if args.small else np.arange(1.0, 12.0 + 1e-9, 0.5), dtype=np.float64)
    cell = model()

    # dask.distributed's Client and LocalCluster are not annotated, hence the
    # no-untyped-call ignores on the calls into them.
    cluster: LocalCluster | None = None
    if args.scheduler:
        client = Client(args.scheduler)  # type: ignore[no-untyped-call]
    else:
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=args.workers, threads_per_worker=args.threads_per_worker, processes=True,
            dashboard_address=":0")
        client = Client(cluster)  # type: ignore[no-untyped-call]
    try:
        print(f"Dask cluster: {worker_layout(client)}, one OpenMP thread per task ({cores} cores on this machine)")
        print(f"sweep: {fillings.size} fillings x {U.size} values of U, two-site cell on a {nk}x{nk} grid, "
              f"T = {T:g} t, one velmora.search per point")
        start = time.perf_counter()
        uu, nn = np.meshgrid(U, fillings, indexing="xy")
        # the model goes to every worker once
        shared = client.scatter(cell, broadcast=True)  # type: ignore[no-untyped-call]
        futures = client.map(phase_point, uu.ravel().tolist(), nn.ravel().tolist(), cell=shared, nk=nk,
                             pure=False)
        # one line per point as its task completes, not silence until the last
        points: list[Point] = []
        for future in as_completed(futures):  # type: ignore[no-untyped-call]
            p = cast(Point, future.result())
            points.append(p)
            failed = f"; not converged: {', '.join(p['failed'])}" if p["failed"] else ""
            print(f"  {len(points)}/{len(futures)}  n = {p['filling']:.2f}, U = {p['U']:4.1f}: {p['phase']}, "
                  f"{p['runs']} runs{failed}", flush=True)
        elapsed = time.perf_counter() - start
    finally:
        client.close()  # type: ignore[no-untyped-call]
        if cluster is not None:
            cluster.close()

    phase = [["" for _ in U] for _ in fillings]
    moment = np.zeros((fillings.size, U.size))
    unstable = np.zeros((fillings.size, U.size), dtype=bool)
    for p in points:
        i = int(np.argmin(np.abs(fillings - p["filling"])))
        j = int(np.argmin(np.abs(U - p["U"])))
        phase[i][j] = p["phase"]
        moment[i, j] = float(np.mean(p["moments"]))
        unstable[i, j] = not p["stable"]
    runs = sum(p["runs"] for p in points)
    not_converged = sum(p["unconverged"] for p in points)
    print(f"{len(points)} searches, {runs} Hartree-Fock runs in {elapsed:.1f} s ({not_converged} not converged)")
    for p in points:
        if p["failed"]:
            print(f"  n = {p['filling']:.2f}, U = {p['U']:.1f}: {', '.join(p['failed'])}")

    print()
    print("lowest state (" + ", ".join(f"{s} {n}" for n, s in SYMBOLS.items())
          + "; * unstable in the cell)")
    print("  n \\ U " + "".join(f"{u:5.1f}" for u in U))
    for i, n in enumerate(fillings):
        print(f"  {n:5.2f} " + "".join(f"{SYMBOLS[phase[i][j]] + ('*' if unstable[i, j] else ''):>5s}"
                                       for j in range(U.size)))

    print()
    print("where the paramagnet turns unstable (its bands on this grid at this T):")
    print("  filling   U = 1/N(E_F)   U = 1/chi0(Q)   first ferromagnet   first Neel")
    for i, n in enumerate(fillings):
        u_ferro, u_neel = paramagnet_instabilities(cell, nk, float(n))
        firsts = []
        for kind in ("ferromagnet", "Neel"):
            at = [float(U[j]) for j in range(U.size) if phase[i][j] == kind]
            firsts.append(f"{min(at):7.2f}" if at else "   none")
        print(f"  {n:7.2f}   {u_ferro:12.4f}   {u_neel:13.4f}   {firsts[0]:>17}   {firsts[1]:>10}")

    line_n = np.asarray(np.linspace(float(fillings.min()), float(fillings.max()), 60), dtype=np.float64)
    lines = np.array([paramagnet_instabilities(cell, nk, float(n)) for n in line_n])
    plot(args.output, fillings, U, phase, moment, line_n, lines[:, 0], lines[:, 1], nk)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()

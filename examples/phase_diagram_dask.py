"""Ferromagnetic phase diagram of the square-lattice band, swept with Dask.

Every point (filling n, interaction U) of the diagram is one independent
Hartree–Fock run of the Stoner model of examples/stoner_ferromagnet.py
(spinful nearest-neighbour band from velmora.hamiltonian_from_hoppings,
contact interaction U on both spin orbitals of the site from
velmora.hubbard_kernel, flat in q, exchange only, slightly polarised start);
each run is one Dask task. The
client gathers the magnetisations m = n↑ − n↓ and draws the polarisation m/n
over the (n, U) plane, with the Stoner line U_c(n) = 1/N(E_F) on top, N(E_F)
being the density of states per spin per site at the Fermi level of the
paramagnet, computed on the same grid at the same temperature:
N(E_F) = (1/N) Σ_k f_k (1 − f_k) / T. On a finite grid this DOS still shows
the grid's discrete levels, so the line wiggles; the magnetisation follows
the same wiggles, since both belong to the same finite system.

Where it runs
    Without --scheduler the script starts a LocalCluster on this machine.
    With --scheduler ADDRESS (e.g. tcp://10.0.0.5:8786) it connects to a
    running cluster instead, whose workers must have numpy and velmora
    installed; the script's task function is sent along with the tasks, and
    H(k) (built on the client, as examples/stoner_ferromagnet.py builds it)
    once to every worker.

Threads per call
    Each task calls velmora.solve(..., threads=K): that call's loops and FFTs
    run on K OpenMP threads whatever the worker's environment says, and the
    interpreter lock is released while it computes, so Dask worker threads
    do run calls side by side. On every node the busy threads are

        worker processes × threads per worker × K,

    and that product should equal the number of cores; more oversubscribes
    the cores, and OpenMP threads that wait for each other then lose far
    more than the oversubscription ratio. Two sound settings:

    - many small runs (a sweep like this one): n processes × 1 thread each,
      K = 1; every core runs its own calculation, nothing waits;
    - few large runs (big grids, many orbitals): 1 process per node, 1 thread,
      K = cores, so each calculation uses the whole node.

    No environment variable is needed (--threads-per-call sets K; by default
    cores / (workers × threads per worker)). The script prints the layout it
    finds on the workers. The FFTW planning at the start of a call holds the
    interpreter lock: in a worker with several threads the planning of
    concurrent calls takes turns, while the iterations run concurrently.
    Planning is remembered per process and grid size, so a long-lived worker
    plans each grid size once.

Run
    python examples/phase_diagram_dask.py [--small] [--output phase.png]
        [--scheduler ADDRESS] [--workers N] [--threads-per-worker M] [--threads-per-call K]
"""

from __future__ import annotations

import argparse
import os
import time
from typing import TypedDict, cast

import matplotlib

# Each iteration runs many short OpenMP loops; threads that sleep while idle,
# instead of spinning, keep a machine whose cores are shared usable. Set before
# velmora loads the OpenMP runtime; an explicit setting of the user wins.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from dask.distributed import Client, LocalCluster  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402
from stoner_ferromagnet import band, spin_hamiltonian, stoner_dos  # noqa: E402

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]

# m above this counts as magnetised (see examples/stoner_ferromagnet.py).
M_THRESHOLD = 1e-3


class Point(TypedDict):
    filling: float
    U: float
    m: float
    energy: float
    iterations: int
    converged: bool


def magnetisation_point(U: float, filling: float, h: ComplexArray, T: float,
                        tol: float, max_iter: int, threads: int) -> Point:
    """One Dask task: the Hartree–Fock state of the Stoner model at (n, U)."""
    nk1, nk2 = h.shape[:2]
    weights = velmora.uniform_weights(nk1, nk2)
    v = velmora.hubbard_kernel(nk1, nk2, sites=["site", "site"], U=U)
    p0 = np.zeros_like(h)
    p0[..., 0, 0] = 0.5 * filling + 0.025  # slightly polarised start
    p0[..., 1, 1] = 0.5 * filling - 0.025
    r = velmora.solve(weights, h, v, p0, filling, T, tol=tol, max_iter=max_iter, threads=threads)
    n_up, n_dn = r.orbital_occupations()
    return Point(filling=filling, U=U, m=float(n_up - n_dn), energy=r.free_energy, iterations=r.iterations,
                 converged=r.converged)


def worker_layout(client: Client, per_call: int) -> str:
    """'W workers × threads, K threads per call' as found on the workers."""
    nthreads = cast(dict[str, int], client.nthreads())  # type: ignore[no-untyped-call]
    threads = sorted(set(nthreads.values()))
    return (f"{len(nthreads)} worker processes x {'/'.join(map(str, threads))} threads, "
            f"{per_call} OpenMP thread(s) per call")


def plot(path: str, fillings: FloatArray, U: FloatArray, pol: FloatArray,
         line_n: FloatArray, line_u: FloatArray, nk: int, T: float) -> None:
    fig, ax = plt.subplots(figsize=(7.5, 5.6))
    mesh = ax.pcolormesh(fillings, U, pol.T, shading="nearest", cmap="viridis", vmin=0.0, vmax=1.0)
    fig.colorbar(mesh, ax=ax, label=r"spin polarisation $m/n = (n_\uparrow - n_\downarrow)/n$")
    ax.plot(line_n, line_u, color="white", lw=2.2, ls="--",
            label=r"Stoner criterion $U_c = 1/N(E_F)$")
    ax.set_xlabel("filling n (electrons per site, both spins)")
    ax.set_ylabel("U / t")
    ax.set_ylim(float(U.min()) - 0.5 * float(U[1] - U[0]), float(U.max()) + 0.5 * float(U[1] - U[0]))
    ax.set_title(f"Hartree–Fock ferromagnetism, square lattice, {nk}×{nk} grid, T = {T:g} t")
    ax.text(0.03, 0.06, "paramagnet", transform=ax.transAxes, color="white", fontsize=11)
    ax.text(0.70, 0.92, "ferromagnet", transform=ax.transAxes, color="k", fontsize=11)
    ax.legend(loc="upper left", fontsize=9, facecolor="lightgrey")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="reduced sweep for tests (2x3 points on a 12x12 grid, "
                             "whose coarse levels make the Stoner line jagged)")
    parser.add_argument("--output", default="phase_diagram.png", help="PNG path")
    parser.add_argument("--scheduler", default=None,
                        help="address of a running Dask scheduler (default: start a LocalCluster)")
    cores = os.cpu_count() or 1
    parser.add_argument("--workers", type=int, default=cores, help="LocalCluster worker processes")
    parser.add_argument("--threads-per-worker", type=int, default=1, help="LocalCluster threads per worker")
    parser.add_argument("--threads-per-call", type=int, default=None,
                        help="OpenMP threads of each calculation "
                             "(default: cores / (workers x threads), at least 1)")
    args = parser.parse_args()

    T = 0.1
    nk = 12 if args.small else 32
    fillings = np.asarray([0.6, 1.0] if args.small else np.round(np.arange(0.3, 1.0 + 1e-9, 0.1), 10),
                          dtype=np.float64)
    U = np.asarray([2.0, 5.0, 8.0] if args.small else np.arange(1.0, 12.0 + 1e-9, 0.5),
                   dtype=np.float64)
    per_call = args.threads_per_call or max(1, cores // (args.workers * args.threads_per_worker))

    # dask.distributed's Client and LocalCluster are not annotated, hence the
    # no-untyped-call ignores on the calls into them.
    cluster: LocalCluster | None = None
    if args.scheduler:
        client = Client(args.scheduler)  # type: ignore[no-untyped-call]
    else:
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=args.workers, threads_per_worker=args.threads_per_worker, processes=True,
            dashboard_address=None)
        client = Client(cluster)  # type: ignore[no-untyped-call]
    try:
        print(f"Dask cluster: {worker_layout(client, per_call)} ({cores} cores on this machine)")
        print(f"sweep: {fillings.size} fillings x {U.size} values of U on a {nk}x{nk} grid, T = {T:g} t")
        start = time.perf_counter()
        uu, nn = np.meshgrid(U, fillings, indexing="xy")
        # H(k) is built here once and sent to every worker once.
        h = client.scatter(spin_hamiltonian(nk), broadcast=True)  # type: ignore[no-untyped-call]
        futures = client.map(magnetisation_point, uu.ravel().tolist(), nn.ravel().tolist(),
                             h=h, T=T, tol=1e-10, max_iter=1000, threads=per_call, pure=False)
        points = cast(list[Point], client.gather(futures))  # type: ignore[no-untyped-call]
        elapsed = time.perf_counter() - start
    finally:
        client.close()  # type: ignore[no-untyped-call]
        if cluster is not None:
            cluster.close()

    pol = np.zeros((fillings.size, U.size))
    for p in points:
        i = int(np.argmin(np.abs(fillings - p["filling"])))
        j = int(np.argmin(np.abs(U - p["U"])))
        pol[i, j] = p["m"] / p["filling"]
    not_converged = sum(1 for p in points if not p["converged"])
    print(f"{len(points)} Hartree-Fock runs in {elapsed:.1f} s ({not_converged} not converged)")

    eps = band(spin_hamiltonian(nk))
    print()
    print("  filling   U_c=1/N(E_F)   magnetised from U =   m/n at the largest U")
    for i, n in enumerate(fillings):
        magnetised = U[pol[i] * n >= M_THRESHOLD]
        first = f"{magnetised.min():7.2f}" if magnetised.size else "   none"
        print(f"  {n:7.2f}   {1.0 / stoner_dos(eps, float(n), T)[1]:12.4f}   {first:>19}   {pol[i, -1]:8.4f}")

    line_n = np.asarray(np.linspace(float(fillings.min()), float(fillings.max()), 60), dtype=np.float64)
    line_u = np.asarray([1.0 / stoner_dos(eps, float(n), T)[1] for n in line_n], dtype=np.float64)
    plot(args.output, fillings, U, pol, line_n, line_u, nk, T)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()

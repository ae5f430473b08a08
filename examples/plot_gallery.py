"""The figures of velmora.plot on three small half-filled Hubbard states.

States
    1. The 120° state of the triangular lattice (a1 = (1, 0),
       a2 = (1/2, √3/2), hopping −t, on-site U = 8 t, T = 0.02 t) on its
       √3 × √3 cell of three sites, from a start with moments at 0°, 120°
       and 240°: velmora.plot.state draws its charges and in-plane moments.
    2. The ferromagnet of the square lattice (hopping −t, U = 6 t, 0.9
       electrons per site, T = 0.1 t), moment along z: velmora.plot.bands
       along Γ–X–M–Γ coloured by the weight of σz, the exchange-split
       majority (spin up) and minority bands with μ crossing both.
    3. The Néel state of the honeycomb lattice (A at the origin, B at
       (a1 + a2)/3, hopping −t, U = 4 t, T = 0.02 t, half filling), moments
       along z: velmora.plot.dos with the shares of A↑ and A↓ (those of B↓
       and B↑ are the same, by the Néel symmetry): the filled band is
       spin up on A, the empty one spin down.
    4. The paramagnet of the primitive triangular lattice at U = 4.6 t,
       T = 0.1 t on an 18 × 18 grid, just past its onset, kept paramagnetic
       by the spin rotations by 180° about x, y and z:
       velmora.plot.stability_map finds it stable at Γ and unstable in a
       ring of q around it, from 0.6 to 0.95 of the way to K (the
       wavevector of the 120° order), the lowest eigenvalue on the Γ–K
       lines: at this T the first instability is an incommensurate spiral.

Energies in units of t, lengths in units of the lattice constant.

Run
    python examples/plot_gallery.py [--small] [--output plot_gallery.png] [--parts DIR]

--parts DIR also writes each panel as a figure of its own into DIR (the
manual's pictures: docs/_static).
"""

from __future__ import annotations

import argparse
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402
import velmora.plot  # noqa: E402

ComplexArray = NDArray[np.complex128]

LATTICE = np.array([[1.0, 0.0], [0.5, np.sqrt(3.0) / 2.0]])
T = 0.02
U_PARA = 4.6
PATH = [("Γ", (0.0, 0.0)), ("X", (0.5, 0.0)), ("M", (0.5, 0.5)), ("Γ", (0.0, 0.0))]


def triangular() -> velmora.Model:
    bonds = [(-1.0, "A", "A", r) for r in ((1, 0), (0, 1), (1, -1))]
    return velmora.Model(LATTICE, [("A", (0.0, 0.0))], bonds, spinful=True)


def square() -> velmora.Model:
    bonds = [(-1.0, "A", "A", r) for r in ((1, 0), (0, 1))]
    return velmora.Model(np.eye(2), [("A", (0.0, 0.0))], bonds, spinful=True)


def honeycomb() -> velmora.Model:
    b_site = tuple((LATTICE[0] + LATTICE[1]) / 3.0)
    bonds = [(-1.0, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))]
    return velmora.Model(LATTICE, [("A", (0.0, 0.0)), ("B", b_site)], bonds, spinful=True)


def run(model: velmora.Model, nk: int, U: float, moments: NDArray[np.float64] | None,
        symmetry: ComplexArray | None = None, T: float = T, per_site: float = 1.0) -> velmora.ScfResult:
    """`per_site` electrons per site (default half filling), from a start with these site moments."""
    filling = per_site * len(model.sites) / model.cells          # electrons per primitive cell
    p0 = model.start(nk, nk, filling, moments=moments)
    return velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk), model.kernel(nk, nk, onsite=U),
                         p0, model.count(filling), T, symmetry=symmetry)


def spin_flips(model: velmora.Model, nk: int) -> ComplexArray:
    """The identity and -iσ_a on every orbital (a = x, y, z): their average removes every moment."""
    pauli = [np.eye(2), [[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ops = np.array([np.kron(np.eye(model.norb), (1.0 if a == 0 else -1j) * np.asarray(s))
                    for a, s in enumerate(pauli)], dtype=np.complex128)
    out: ComplexArray = np.ascontiguousarray(np.broadcast_to(ops[:, None, None], (4, nk, nk) + ops.shape[1:]))
    return out


def where_lowest(model: velmora.Model, ax: Axes, nq: int) -> None:
    """Read the map back from its Axes: the lowest eigenvalue, and where it is
    (its direction from Γ, and its length against that of K, the zone corner)."""
    mesh = next(c for c in ax.collections if c.get_gid() == "stability")
    values = np.asarray(mesh.get_array(), dtype=np.float64).reshape(nq, nq)   # every q computed: no gaps
    row, col = np.unravel_index(int(np.argmin(values)), values.shape)
    q = (np.array([row, col]) - nq // 2) / nq @ model.reciprocal            # the map is centred on Γ
    k = np.array([2 / 3, 1 / 3]) @ model.reciprocal
    angle = float(np.degrees(np.arctan2(q[1], q[0]) - np.arctan2(k[1], k[0]))) % 60.0
    print(f"stability map: {int(np.count_nonzero(values < 0.0))} of {nq * nq} q unstable; lowest eigenvalue "
          f"{values.min():+.4f} at |q| = {np.linalg.norm(q) / np.linalg.norm(k):.3f} |K|, "
          f"{min(angle, 60.0 - angle):.1f} degrees from a Γ-K line")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="reduced grids for tests")
    parser.add_argument("--output", default="plot_gallery.png", help="PNG path")
    parser.add_argument("--parts", default=None, help="also write each panel into this directory")
    args = parser.parse_args()
    nk = 12 if args.small else 18
    start = time.perf_counter()

    cell = triangular().supercell([[1, 1], [-1, 2]])
    angle = 2.0 * np.pi * np.arange(3) / 3.0
    spiral = run(cell, nk, 8.0, 0.5 * np.stack([np.cos(angle), np.sin(angle), np.zeros(3)], axis=1))
    _, m = cell.site_densities(spiral)
    assert m is not None
    print(f"120 degree state, {nk}x{nk}, U = 8 t: converged {spiral.converged}, |m| = "
          + ", ".join(f"{x:.4f}" for x in np.linalg.norm(m, axis=1)))

    sq = square()
    ferro = run(sq, nk, 6.0, np.array([[0.0, 0.0, 0.5]]), T=0.1, per_site=0.9)
    _, m = sq.site_densities(ferro)
    assert m is not None
    print(f"square-lattice ferromagnet, {nk}x{nk}, U = 6 t, n = 0.9: converged {ferro.converged}, "
          f"m_z = {m[0, 2]:.4f}")

    hc = honeycomb()
    neel = run(hc, nk, 4.0, np.array([[0.0, 0.0, 0.5], [0.0, 0.0, -0.5]]))
    _, m = hc.site_densities(neel)
    assert m is not None
    print(f"honeycomb Neel state, {nk}x{nk}, U = 4 t: converged {neel.converged}, m_z = "
          f"{m[0, 2]:+.4f}, {m[1, 2]:+.4f}, gap {neel.gap():.4f} t")

    # 18 x 18 at T = 0.1 t at either size: the whole map is 324 stability
    # runs of a 2 x 2 problem (a second), and the levels the grid puts at
    # the Fermi energy of a smaller grid at a lower T would make q = 0
    # unstable as well.
    prim, nq = triangular(), 18
    para = run(prim, nq, U_PARA, None, symmetry=spin_flips(prim, nq), T=0.1)
    print(f"triangular paramagnet, {nq}x{nq}, U = {U_PARA:g} t, T = 0.1 t: converged {para.converged}")

    sz = np.diag([1.0, -1.0])
    shares = np.eye(4)[:2]           # A↑, A↓ (B↓ and B↑ are the same by the Néel symmetry)

    def draw(panel: str, ax: Axes) -> None:
        if panel == "state":
            velmora.plot.state(cell, spiral, ax, repeats=(3, 3))
            ax.set_title("120° state, U = 8 t")
        elif panel == "bands":
            velmora.plot.bands(ferro, PATH, ax, weights=[sz], hamiltonian=sq, labels=["σz"])
            ax.set_title("square-lattice ferromagnet, U = 6 t, n = 0.9")
        elif panel == "dos":
            velmora.plot.dos(neel, ax, width=0.12, projectors=shares, labels=["A↑", "A↓"])
            ax.set_title("honeycomb Néel state, U = 4 t")
        else:
            velmora.plot.stability_map(para, ax, reciprocal=prim.reciprocal, tol=1e-5)
            ax.set_title(f"triangular paramagnet, U = {U_PARA:g} t, T = 0.1 t")

    panels = ("state", "bands", "dos", "stability")
    fig, axes = plt.subplots(2, 2, figsize=(12, 9.5))
    for panel, ax in zip(panels, axes.ravel()):
        draw(panel, ax)
    where_lowest(prim, axes[1, 1], nq)
    fig.tight_layout()
    fig.savefig(args.output, dpi=90)
    plt.close(fig)
    print(f"plot written to {args.output}")
    if args.parts:
        os.makedirs(args.parts, exist_ok=True)
        for panel in panels:
            fig, ax = plt.subplots(figsize=(6, 4.6))
            draw(panel, ax)
            fig.tight_layout()
            name = os.path.join(args.parts, f"plot_{panel}.png")
            fig.savefig(name, dpi=80)
            plt.close(fig)
            print(f"panel written to {name}")
    at_0 = float(velmora.stability(para).eigenvalues[0])
    print(f"paramagnet's lowest stability eigenvalue at Gamma {at_0:+.4f}")
    print(f"done in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()

"""The Z2 topological insulator of the Kane–Mele–Hubbard model and its end at the antiferromagnet.

Model
    The honeycomb lattice a1 = (1, 0), a2 = (1/2, √3/2), sublattice A at the
    origin and B at (a1 + a2)/3, spinful with index 2·orbital + spin
    (0: A↑, 1: A↓, 2: B↑, 3: B↓), at half filling (two electrons per cell)
    and T = 0.02 t:

        H = −t Σ_⟨ij⟩σ c†_iσ c_jσ + iλ Σ_⟨⟨ij⟩⟩ ν_ij c†_i s_z c_j + U Σ_i n_i↑ n_i↓,

    ν_ij = +1 for a second-neighbour hop that turns left (counter-clockwise)
    at the site between, λ = 0.1 t. velmora.Model builds the hoppings
    (with_spin_hoppings for the λ term) and the contact kernel; every run
    keeps the direct and exchange terms (velmora.solve's default).

What is computed
    For each U the state is converged from a weakly ordered in-plane Néel
    start (moments ±0.1 along x on A and B: the spin-orbit coupling makes
    the antiferromagnet of this model order in the plane). Of each state:
    the staggered moment m_s, the gap on the grid, how much it breaks time
    reversal (velmora.time_reversal_breaking), and then the invariants
    where they are defined: velmora.z2, velmora.spin_chern (Prodan's, or
    (C↑ − C↓)/2 while S_z is conserved) and the charge Chern number.

What to expect
    Below U_c the state is the paramagnetic topological insulator of the
    bare bands (Z2 = 1; spin Chern number −1 in this manual's orientation,
    C↑ = −1 and C↓ = +1 for λ > 0), with the bare gap 6√3 λ: at half
    filling the mean field of a contact U shifts every level alike. Past
    U_c the in-plane antiferromagnet breaks time reversal and S_z
    conservation: Z2 is no longer defined (the run prints by how much time
    reversal is broken). Its mass anticommutes with the spin-orbit mass, so
    the gap grows as √(gap₀² + (U m_s)²) and never closes, and Prodan's spin
    Chern number stays −1 while the gap of P s_z P shrinks (about 1/U): the
    state stays a spin-Chern insulator without time reversal. The picture:
    the Berry curvature of the spin-up occupied band of the paramagnet
    (peaked at K and K'), and m_s, the gap and the spin gap against U.

Run
    python examples/kane_mele_hubbard.py [--small] [--output kane_mele_hubbard.png]
"""

from __future__ import annotations

import argparse
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402

LATTICE = np.array([[1.0, 0.0], [0.5, np.sqrt(3.0) / 2.0]])
FILLING = 2.0                                    # electrons per cell: half filling
LAMBDA = 0.1
START = [[0.1, 0.0, 0.0], [-0.1, 0.0, 0.0]]      # in-plane Néel, along x
ORDERED = 1e-3                                   # |m_s| above this: ordered


def kane_mele(t: float = 1.0, lam: float = LAMBDA) -> velmora.Model:
    b_site = tuple((LATTICE[0] + LATTICE[1]) / 3.0)
    model = velmora.Model(LATTICE, [("A", (0.0, 0.0)), ("B", b_site)],
                          [(-t, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))], spinful=True)
    sz = np.diag([1.0, -1.0]).astype(np.complex128)
    terms: dict[tuple[int, int], NDArray[np.complex128]] = {}
    # A's second neighbours b = a1, a2 - a1, -a2 (counter-clockwise): the hop
    # from b to the origin turns left on A, right on B.
    for r in ((1, 0), (-1, 1), (0, -1)):
        t_r: NDArray[np.complex128] = np.zeros((2, 2, 2, 2), dtype=np.complex128)
        t_r[0, 0], t_r[1, 1] = 1j * lam * sz, -1j * lam * sz
        terms[r] = t_r
        terms[(-r[0], -r[1])] = np.conj(np.swapaxes(t_r, -1, -2))
    return model.with_spin_hoppings(terms)


def invariants(r: velmora.ScfResult) -> tuple[str, str, str, float]:
    """(Z2, spin Chern, charge Chern) as printed, or why each is undefined,
    and the spin gap (nan where undefined)."""
    try:
        z2 = str(velmora.z2(r))
    except ValueError:
        z2 = f"TR broken by {velmora.time_reversal_breaking(r):.2g}"
    try:
        s = velmora.spin_chern(r)
        spin, spin_gap = f"{s.number:+g} ({s.method})", s.spin_gap
    except ValueError:
        spin, spin_gap = "undefined", float("nan")
    try:
        charge = str(velmora.chern(r).number)
    except ValueError:
        charge = "no gap"
    return z2, spin, charge, spin_gap


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="reduced run (12x12 grid, 6 values of U)")
    parser.add_argument("--output", default="kane_mele_hubbard.png", help="PNG path")
    parser.add_argument("--temperature", type=float, default=0.02, help="T in units of t")
    args = parser.parse_args()

    nk = 12 if args.small else 36
    us = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]) if args.small else np.arange(0.0, 5.01, 0.25)
    T = args.temperature
    model = kane_mele()
    weights = velmora.uniform_weights(nk, nk)
    h = model.hamiltonian(nk, nk)
    p0 = model.start(nk, nk, FILLING, moments=START)
    print(f"Kane-Mele-Hubbard, lambda = {LAMBDA} t, {nk}x{nk} k-grid, half filling, T = {T} t")
    print(f"{'U':>6} {'m_s':>8} {'gap':>8} {'gap0 (+) U m_s':>14} {'spin gap':>8}  {'Z2':<22} {'spin Chern':<16} C")
    start = time.perf_counter()
    m_s: list[float] = []
    gaps: list[float] = []
    spin_gaps: list[float] = []
    gap0 = float("nan")
    curvatures: list[NDArray[np.float64]] = []
    for U in us:
        r = velmora.solve(weights, h, model.kernel(nk, nk, onsite=float(U)), p0, FILLING, T, threads=1)
        _, moments = model.site_densities(r)
        assert moments is not None
        m = 0.5 * float(np.linalg.norm(moments[0] - moments[1]))
        z2, spin, charge, spin_gap = invariants(r)
        if not curvatures:
            curvatures.append(velmora.chern(r, sector=0).curvature)
            gap0 = r.gap()
        m_s.append(m)
        gaps.append(r.gap())
        spin_gaps.append(spin_gap)
        state = "" if r.converged else "  (not converged)"
        quadrature = float(np.hypot(gap0, U * m))
        print(f"{U:6.2f} {m:8.4f} {r.gap():8.4f} {quadrature:14.4f} {spin_gap:8.4f}  {z2:<22} {spin:<16} "
              f"{charge}{state}")
    print(f"({len(us)} runs in {time.perf_counter() - start:.1f} s)")
    ordered = [u for u, m in zip(us, m_s) if m > ORDERED]
    if ordered:
        below = max([u for u, m in zip(us, m_s) if m <= ORDERED], default=float("nan"))
        print(f"antiferromagnet from U between {below:.2f} t and {min(ordered):.2f} t")

    curvature = curvatures[0]
    top = float(np.max(np.abs(curvature))) / (2 * np.pi)
    fig, (ax0, ax1) = plt.subplots(1, 2, figsize=(11, 4.5))
    cells = np.arange(nk + 1) / nk
    mesh = ax0.pcolormesh(cells, cells, curvature.T / (2 * np.pi), cmap="RdBu_r", shading="flat",
                         vmin=-top, vmax=top)
    fig.colorbar(mesh, ax=ax0, label="Berry flux / 2π per plaquette")
    ax0.set(xlabel="k1 (units of b1)", ylabel="k2 (units of b2)", aspect="equal",
            title=f"spin-up occupied band at U = {us[0]:g} t (C↑ = {round(curvature.sum() / (2 * np.pi))})")
    ax1.plot(us, m_s, "o-", label="staggered moment m_s")
    ax1.plot(us, gaps, "s-", label="gap on the grid (t)")
    ax1.plot(us, spin_gaps, "^-", label="gap of P s_z P")
    for u, m in zip(us, m_s):
        ax1.axvspan(u - 0.5 * (us[1] - us[0]), u + 0.5 * (us[1] - us[0]),
                    color="tab:green" if m <= ORDERED else "tab:red", alpha=0.08, lw=0)
    ax1.set(xlabel="U (t)", title="green: Z2 = 1 (time reversal kept); red: antiferromagnet")
    ax1.legend()
    fig.tight_layout()
    fig.savefig(args.output, dpi=110)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()

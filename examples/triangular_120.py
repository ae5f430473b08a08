"""The 120° state of the half-filled triangular lattice and its first-order onset.

Model
    The triangular lattice, a1 = (1, 0), a2 = (1/2, √3/2) (lattice constant
    1), one orbital per site, spinful, hopping −t between nearest neighbours
    (t = 1: energies in units of t), built with velmora.Model. The cell is
    the √3 × √3 cell, supercell([[1, 1], [−1, 2]]): three sites, the
    smallest cell that holds the 120° state (neighbouring moments at 120°,
    ordering wavevector K of the primitive zone, folded onto Γ of this cell)
    and the up-up-down states. Half filling (one electron per site),
    T = 0.02 t, direct and exchange terms (hartree=True).

Interaction
    On-site U plus a screened Coulomb tail between different sites,

        V(r) = V0 exp(−r/λ) / r,   V0 = 1 t·a,  λ = 1 a,  cut at r ≤ 3 a,

    (V = 0.37 t between neighbours, 0.10 t at √3 a, 0.07 t at 2 a, 0.02 t at
    3 a), from Model.kernel(onsite=U, v=V, cutoff=3). These values keep the
    magnetic physics of U in front: the tail is weak next to U, so no charge
    order competes (the search's charge-ordered starts relax to uniform
    charge), its direct term is a constant at uniform charge, and its
    exchange renormalises the hopping (the band widens a little, which
    moves the onset of order to larger U: on 30×30 the paramagnet turns
    unstable at U = 4.77 t without the tail and at 5.06 t with it).

What the run does
    1. velmora.search at a few U: the distinct self-consistent states from
       the default starting patterns (paramagnet, ferromagnet, up-up-down,
       120°, charge orders) and the unstable modes of what it finds, by free
       energy per site, with site moments and stability. Each state is
       named here from its moments (the search names it by the first start
       that reached it): paramagnet, ferromagnet, 120-degrees (three equal
       moments at 120°), up-up-down (collinear), other.
    2. velmora.stability of the three competitors at U = 8 t: the
       paramagnet (unstable past its onset); the ferromagnet kept by the
       translations of the primitive lattice (solve(symmetry=
       Model.symmetry(...)): a saddle point, unstable to a transverse
       spin-flip mode at K); the 120° state (stable, its three spin-rotation
       zero modes removed). The lowest mode's site moments say what it does.
       Past its onset the paramagnet is a saddle point too, so its runs are
       kept by the rotations of every spin by 180° about x, y and z (their
       average removes any moment): without them the growth of rounding
       carries the run off to the 120° state.
    3. The two branches along U, each point from its neighbour's converged
       density (velmora.Problem, prepared once, and
       Problem.replace(v_coulomb=...) per U): the paramagnet upwards from a
       paramagnetic start, the 120° state downwards from U = 8 t until it
       falls back to the paramagnet. At half filling the paramagnet's
       density does not depend on U (its mean field is the same on every
       site and spin), so its free energy grows by exactly U/4 per site.
       The free energies cross at U*, found by regula falsi; the paramagnet
       turns unstable at U_s (the zero of its lowest stability eigenvalue,
       by the secant method); the 120° branch ends at U_l. U_l < U* < U_s
       with a finite moment at U*: the transition is first order, with a
       window where both states are stable.
    4. The bands of the 120° state at the top of the branch along Γ–K–M–Γ
       of the cell's zone (ScfResult.bands: the self-energy interpolated
       between the grid's k-points), with the paramagnet's at the same U.

    Near the onset the 120° branch is metallic and its moment falls in
    steps as U decreases: on a finite grid the Fermi surface is a finite
    set of levels, each step a group of them changing occupation, and
    T = 0.02 t does not wash them out. A step of the branch that lands on
    the paramagnet is therefore halved (down to 0.005 t) before the branch
    is called ended: a full step can jump off a short piece of it. The gap
    opens a little above U*, and U* moves with the grid (5.04 t on 18×18,
    5.02 t on 30×30).

Run
    python examples/triangular_120.py [--small] [--output triangular_120.png] [--threads K]
"""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]

LATTICE = np.array([[1.0, 0.0], [0.5, np.sqrt(3.0) / 2.0]])
CELL = [[1, 1], [-1, 2]]                       # the √3 × √3 cell
FILLING = 1.0                                  # electrons per site: half filling
T = 0.02
V0, SCREENING, CUTOFF = 1.0, 1.0, 3.0          # the Coulomb tail V0 exp(−r/λ)/r, r ≤ 3
# Γ–K–M–Γ in the cell's reduced coordinates (its vectors are at 60° as well)
PATH = [("Γ", (0.0, 0.0)), ("K", (2.0 / 3.0, 1.0 / 3.0)), ("M", (0.5, 0.0)), ("Γ", (0.0, 0.0))]

# A site counts as magnetic when |m| reaches this: the paramagnet converged to
# tol = 1e-10 keeps |m| below 1e-8, the weakest ordered state here has 0.2.
MOMENT = 1e-3
# Tolerance on the cosines and lengths that name a state: the moments of the
# converged states agree to far better; the up-up-down states differ by 0.1.
SHAPE = 1e-3


def model() -> velmora.Model:
    """The spinful triangular lattice, hopping −t to the six neighbours, on its √3 × √3 cell."""
    bonds = [(-1.0, "A", "A", r) for r in ((1, 0), (0, 1), (1, -1))]
    return velmora.Model(LATTICE, [("A", (0.0, 0.0))], bonds, spinful=True).supercell(CELL)


def spin_flips(cell: velmora.Model, nk: int) -> ComplexArray:
    """The identity and the rotations of every spin by 180° about x, y and z,
    exp(−iπσ_a/2) = −iσ_a on every orbital, for solve(symmetry=...): each
    moment component is reversed by two of the three, so their average keeps
    a run paramagnetic. Past its onset the paramagnet is a saddle point, and
    without this the growth of rounding would carry it off."""
    pauli = [np.eye(2), [[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]]
    ops = np.array([np.kron(np.eye(cell.norb), (1.0 if a == 0 else -1j) * np.asarray(s))
                    for a, s in enumerate(pauli)], dtype=np.complex128)
    out: ComplexArray = np.ascontiguousarray(np.broadcast_to(ops[:, None, None], (4, nk, nk) + ops.shape[1:]))
    return out


def tail(r: FloatArray) -> FloatArray:
    """V(r) = V0 exp(−r/λ)/r, the screened Coulomb repulsion between different sites."""
    out: FloatArray = V0 * np.exp(-r / SCREENING) / r
    return out


def pattern_120(size: float = 0.5) -> FloatArray:
    """Moments in the xy plane at 0°, 120° and 240° on the three sites."""
    angle = 2.0 * np.pi * np.arange(3) / 3.0
    m: FloatArray = size * np.stack([np.cos(angle), np.sin(angle), np.zeros(3)], axis=1)
    return m


def angles(moments: FloatArray) -> FloatArray:
    """Angles (degrees) between the moments of sites 1-2, 2-3 and 3-1; nan where one vanishes."""
    size = np.linalg.norm(moments, axis=1)
    out = np.full(3, np.nan)
    for j, (a, b) in enumerate(((0, 1), (1, 2), (2, 0))):
        if min(size[a], size[b]) >= MOMENT:
            c = float(moments[a] @ moments[b]) / float(size[a] * size[b])
            out[j] = np.degrees(np.arccos(np.clip(c, -1.0, 1.0)))
    return out


def name(charges: FloatArray, moments: FloatArray) -> str:
    """The state, from its site moments (and charges, without moments)."""
    size = np.linalg.norm(moments, axis=1)
    if size.max() < MOMENT:
        return "charge-order" if float(charges.max() - charges.min()) > SHAPE else "paramagnet"
    if size.min() < MOMENT:
        return "other"
    cosines = np.cos(np.radians(angles(moments)))
    if np.all(cosines > 1.0 - SHAPE):
        return "ferromagnet"
    if np.all(np.abs(cosines + 0.5) < SHAPE) and float(size.max() - size.min()) < SHAPE:
        return "120-degrees"
    if np.all(np.abs(np.abs(cosines) - 1.0) < SHAPE):
        return "up-up-down"      # two moments up, one down: the charges differ as well
    return "other"


def describe_stability(st: velmora.Stability | None) -> str:
    if st is None:
        return "no stability analysis"
    verdict = "stable" if st.stable else "UNSTABLE"
    return f"{verdict:8s} lowest {st.eigenvalues[0]:+.4f}, {st.zero_modes} zero modes"


def moments_row(moments: FloatArray) -> str:
    size = np.linalg.norm(moments, axis=1)
    turn = angles(moments)
    return (" ".join(f"{x:6.4f}" for x in size) + "  "
            + " ".join("     -" if np.isnan(x) else f"{x:6.1f}" for x in turn))


# ---------------------------------------------------------------------------
# 1. the search
# ---------------------------------------------------------------------------

def print_search(cell: velmora.Model, U: float, found: velmora.SearchResult, seconds: float) -> None:
    print(f"U = {U:g} t: {len(found)} states from {found.runs} runs in {seconds:.1f} s, "
          f"{len(found.unconverged)} not converged")
    for s in found:
        assert s.moments is not None
        print(f"  {s.free_energy:+.8f}  {name(s.charges, s.moments):12s}  {moments_row(s.moments)}"
              f"  {float(s.charges.max() - s.charges.min()):7.1e}  {describe_stability(s.stability)}"
              f"   [{s.pattern}; {s.count} starts]")


# ---------------------------------------------------------------------------
# 2. stability of the competitors
# ---------------------------------------------------------------------------

def mode_character(cell: velmora.Model, state: velmora.ScfResult, mode: ComplexArray) -> str:
    """What a density change does to the sites: its largest charge change,
    the sum of its moment changes over the cell relative to their sizes (0
    for a change at K of the primitive zone, 1 for a uniform one) and, for a
    magnet, the part of them across the state's moments (1 for a spin flip)."""
    dq, dm = cell.site_densities(mode, state.weights)
    _, m = cell.site_densities(state)
    assert dm is not None and m is not None
    text = (f"|dq| {float(np.abs(dq).max()):.1e}, |sum dm|/sum|dm| "
            f"{float(np.linalg.norm(dm.sum(axis=0))) / float(np.linalg.norm(dm, axis=1).sum()):.3f}")
    size = np.linalg.norm(m, axis=1)
    if size.min() >= MOMENT:
        unit = m / size[:, None]
        across = dm - np.einsum("si,si->s", dm, unit)[:, None] * unit
        text += f", transverse part {float(np.linalg.norm(across)) / float(np.linalg.norm(dm)):.3f}"
    return text


# ---------------------------------------------------------------------------
# 3. the branches
# ---------------------------------------------------------------------------

class Kernels:
    """V(q) = U V_onsite(q) + V_tail(q): the interaction is linear in U, so the
    two parts are built once and every U is one sum."""

    def __init__(self, cell: velmora.Model, nk: int) -> None:
        self.onsite = cell.kernel(nk, nk, onsite=1.0)
        self.tail = cell.kernel(nk, nk, v=tail, cutoff=CUTOFF)

    def __call__(self, U: float) -> ComplexArray:
        out: ComplexArray = self.tail + U * self.onsite
        return out


@dataclass
class Point:
    U: float
    free_energy: float       # per site
    moment: float            # mean |m| per site
    gap: float
    iterations: int
    converged: bool
    result: velmora.ScfResult


def point(cell: velmora.Model, U: float, result: velmora.ScfResult) -> Point:
    _, m = cell.site_densities(result)
    assert m is not None
    return Point(U, result.free_energy / cell.cells, float(np.linalg.norm(m, axis=1).mean()),
                 result.gap(), result.iterations, result.converged, result)


def follow_up(cell: velmora.Model, problem: velmora.Problem, kernels: Kernels, us: FloatArray,
              p0: ComplexArray) -> list[Point]:
    """A branch: every U from the previous point's converged density."""
    branch: list[Point] = []
    p = p0
    for u in us:
        branch.append(point(cell, float(u), problem.replace(v_coulomb=kernels(float(u))).solve(p)))
        if branch[-1].converged:
            p = branch[-1].result.density
    return branch


def follow_down(cell: velmora.Model, problem: velmora.Problem, kernels: Kernels, us: FloatArray,
                p0: ComplexArray, resolution: float) -> list[Point]:
    """The ordered branch from the largest U down, each point from the one
    above it, until it falls back to the paramagnet (then the last point is
    paramagnetic). A step that lands on the paramagnet is halved, down to
    `resolution`: near its end the branch is a staircase of short pieces
    (see the module docstring), and a full step can jump off a piece that
    reaches further down."""
    def step(last: Point, u: float) -> list[Point]:
        here = point(cell, u, problem.replace(v_coulomb=kernels(u)).solve(last.result.density))
        if here.moment >= MOMENT or last.U - u <= resolution:
            return [here]
        first = step(last, 0.5 * (last.U + u))
        return first if first[-1].moment < MOMENT else first + step(first[-1], u)

    top = float(us[0])
    branch = [point(cell, top, problem.replace(v_coulomb=kernels(top)).solve(p0))]
    for u in us[1:]:
        branch += step(branch[-1], float(u))
        if branch[-1].moment < MOMENT:
            break
    return branch


class Paramagnet:
    """The paramagnet at any U, kept by the spin flips, from the branch's
    nearest density (the same at every U to rounding)."""

    def __init__(self, cell: velmora.Model, problem: velmora.Problem, kernels: Kernels,
                 branch: list[Point]) -> None:
        self.cell, self.problem, self.kernels = cell, problem, kernels
        self.points = {round(p.U, 9): p for p in branch}

    def __call__(self, U: float) -> Point:
        key = round(U, 9)
        if key not in self.points:
            near = min(self.points.values(), key=lambda p: abs(p.U - U))
            r = self.problem.replace(v_coulomb=self.kernels(U)).solve(near.result.density)
            self.points[key] = point(self.cell, U, r)
        return self.points[key]


def crossing(cell: velmora.Model, problem: velmora.Problem, kernels: Kernels, para: Paramagnet,
             hi_120: Point, lo_120: Point, max_steps: int = 40) -> tuple[float, Point, Point, int]:
    """U* where F_120 = F_PM between two points of the 120° branch, below the
    paramagnet at the upper one and above it at the lower one, by the
    Illinois variant of regula falsi; each 120° solve starts from the density
    of the nearest point of its side.

    Returns (U*, the paramagnet and the 120° state there, solves)."""
    lo, hi = lo_120.U, hi_120.U
    g_lo, g_hi = lo_120.free_energy - para(lo).free_energy, hi_120.free_energy - para(hi).free_energy
    near_lo, near_hi = lo_120.result.density, hi_120.result.density
    side, solves = 0, 0
    u, pm, s120 = hi, para(hi), hi_120
    for _ in range(max_steps):
        u = (lo * g_hi - hi * g_lo) / (g_hi - g_lo)
        pm = para(u)
        start = near_hi if hi - u < u - lo else near_lo
        s120 = point(cell, u, problem.replace(v_coulomb=kernels(u)).solve(start))
        solves += 2
        g = s120.free_energy - pm.free_energy
        if abs(g) <= 1e-12 or hi - lo < 1e-9:
            break
        if g > 0.0:
            lo, g_lo, near_lo = u, g, s120.result.density
            if side == -1:
                g_hi *= 0.5
            side = -1
        else:
            hi, g_hi, near_hi = u, g, s120.result.density
            if side == 1:
                g_lo *= 0.5
            side = 1
    return u, pm, s120, solves


def spinodal(problem: velmora.Problem, kernels: Kernels, p0: ComplexArray, u1: float, u2: float,
             max_steps: int = 8) -> tuple[float, float, int]:
    """U_s where the paramagnet's lowest stability eigenvalue crosses 0, by
    the secant method from u1 and u2 (the eigenvalue is close to linear in
    U: the paramagnet's levels do not depend on U).

    Returns (U_s, the eigenvalue there, stability analyses)."""
    def lowest(u: float) -> float:
        r = problem.replace(v_coulomb=kernels(u)).solve(p0)
        return float(velmora.stability(r).eigenvalues[0])

    l1, l2 = lowest(u1), lowest(u2)
    analyses = 2
    for _ in range(max_steps):
        u1, l1, u2 = u2, l2, u2 - l2 * (u2 - u1) / (l2 - l1)
        l2 = lowest(u2)
        analyses += 1
        if abs(l2) < 1e-6:
            break
    return u2, l2, analyses


# ---------------------------------------------------------------------------
# 4. the plot
# ---------------------------------------------------------------------------

def plot_branches(ax: Axes, ax_diff: Axes, para: Paramagnet, para_branch: list[Point], ordered: list[Point],
                  searched: list[tuple[float, velmora.SearchResult]], u_star: float, u_s: float,
                  u_l: float) -> None:
    # F - U/4: the paramagnet's own growth with U taken out, so that it is flat
    ax.plot([p.U for p in para_branch], [p.free_energy - p.U / 4 for p in para_branch], "-", color="tab:grey",
            lw=1.8, label="paramagnet (followed up)")
    ax.plot([p.U for p in ordered], [p.free_energy - p.U / 4 for p in ordered], "-", color="tab:blue", lw=1.8,
            label="120° state (followed down)")
    markers = {"paramagnet": ("o", "tab:grey"), "ferromagnet": ("s", "tab:red"),
               "120-degrees": ("^", "tab:blue"), "up-up-down": ("D", "tab:green")}
    shown: set[str] = set()
    for u, found in searched:
        for s in found:
            assert s.moments is not None
            kind = name(s.charges, s.moments)
            marker, colour = markers.get(kind, ("x", "k"))
            ax.plot([u], [s.free_energy - u / 4], marker, color=colour, ms=7, mfc="none",
                    label=f"search: {kind}" if kind not in shown else None)
            shown.add(kind)
    ax.axvline(u_star, color="k", ls=":", lw=1.0)
    ax.set_xlabel("U / t")
    ax.set_ylabel("F − U/4 per site / t  (F = E − TS)")
    ax.set_title("states of the search and the two branches")
    ax.legend(loc="lower left", fontsize=8)

    # the difference and the moment, near the transition
    window = [p for p in ordered if p.moment >= MOMENT]
    us = [p.U for p in window]
    diff = [p.free_energy - para(p.U).free_energy for p in window]
    ax_diff.plot(us, diff, "o-", color="tab:blue", ms=3, label=r"$F_{120°} - F_{PM}$")
    ax_diff.axhline(0.0, color="k", lw=0.6)
    for u, style, label in ((u_l, "--", f"120° branch ends, $U_l$ ≈ {u_l:.3f} t"),
                            (u_star, ":", f"crossing $U^*$ = {u_star:.4f} t"),
                            (u_s, "-.", f"paramagnet unstable, $U_s$ = {u_s:.4f} t")):
        ax_diff.axvline(u, color="tab:purple", ls=style, lw=1.2, label=label)
    ax_diff.set_xlabel("U / t")
    ax_diff.set_ylabel(r"$F_{120°} - F_{PM}$ per site / t")
    right = u_s + 0.2
    ax_diff.set_xlim((u_l if np.isfinite(u_l) else min(us)) - 0.05, right)
    shown_diff = [d for u, d in zip(us, diff) if u <= right]
    ax_diff.set_ylim(1.1 * min(shown_diff + [-1e-4]), 1.5 * max(shown_diff + [1e-4]))
    twin = ax_diff.twinx()
    twin.plot([p.U for p in window], [p.moment for p in window], "s-", color="tab:orange", ms=3)
    twin.set_ylabel("|m| per site of the 120° state", color="tab:orange")
    twin.set_ylim(0.0, 1.0)
    ax_diff.set_title("first-order onset of the 120° state")
    ax_diff.legend(loc="lower left", fontsize=8)


def plot_bands(ax: Axes, distance: FloatArray, ticks: FloatArray, bands: FloatArray,
               para_bands: FloatArray, mu: float, U: float, moment: float) -> None:
    for n in range(para_bands.shape[1]):
        ax.plot(distance, para_bands[:, n] - mu, color="grey", ls=":", lw=1.0,
                label="paramagnet" if n == 0 else None)
    filled = bands.shape[1] // 2
    for n in range(bands.shape[1]):
        ax.plot(distance, bands[:, n] - mu, color="tab:blue" if n < filled else "tab:red", lw=1.5,
                label={0: "120° state, filled", filled: "120° state, empty"}.get(n))
    ax.axhline(0.0, color="k", lw=0.5, ls="--")
    for x in ticks:
        ax.axvline(float(x), color="grey", lw=0.6)
    ax.set_xticks(ticks, [label for label, _ in PATH])
    ax.set_xlim(float(distance[0]), float(distance[-1]))
    ax.set_ylabel(r"$\varepsilon - \mu$ / t")
    ax.set_title(f"bands of the 120° state, U = {U:g} t, |m| = {moment:.3f}")
    ax.legend(loc="upper right", fontsize=8)


# ---------------------------------------------------------------------------
# main
# ---------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="reduced run (18x18 grid, searches at U = 4 and 8 t) for tests")
    parser.add_argument("--output", default="triangular_120.png", help="PNG path")
    parser.add_argument("--threads", type=int, default=1, help="OpenMP threads per solve (default 1)")
    args = parser.parse_args()

    # 18x18 and 30x30 cells keep the levels away from the Fermi energy at
    # half filling (12x12 and 24x24 put a degenerate shell of them on it,
    # which at T = 0.02 t makes a spurious weak ferromagnet).
    nk = 18 if args.small else 30
    search_us = [4.0, 8.0] if args.small else [4.0, 6.0, 8.0, 10.0]
    u_top = 8.0
    # steps of 0.02 t where the 120° branch ends and crosses the paramagnet
    branch_us = np.asarray(np.arange(4.7, 5.5 + 1e-9, 0.05) if args.small else
                           np.union1d(np.round(np.arange(4.0, u_top + 1e-9, 0.1), 9),
                                      np.round(np.arange(4.8, 5.4 + 1e-9, 0.02), 9)), dtype=np.float64)
    cell = model()
    started = time.perf_counter()
    distances = np.array([1.0, np.sqrt(3.0), 2.0, np.sqrt(7.0), 3.0])
    print(f"triangular lattice, sqrt3 x sqrt3 cell ({len(cell.sites)} sites), {nk}x{nk} k-grid, "
          f"half filling, T = {T:g} t, t = 1")
    print(f"interaction: on-site U + V(r) = {V0:g} exp(-r/{SCREENING:g})/r for 0 < r <= {CUTOFF:g}: "
          + ", ".join(f"V({r:.3f}) = {float(tail(np.array([r]))[0]):.4f} t" for r in distances))
    print("direct and exchange terms (hartree=True)")

    # 1. the search
    print()
    print("1. velmora.search: free energy F per site, |m| of the three sites, the angles between "
          "their moments (1-2, 2-3, 3-1), charge spread, stability")
    searched: list[tuple[float, velmora.SearchResult]] = []
    for u in search_us:
        t0 = time.perf_counter()
        found = velmora.search(cell, nk, nk, FILLING, T, onsite=u, v=tail, cutoff=CUTOFF, threads=args.threads)
        print_search(cell, u, found, time.perf_counter() - t0)
        searched.append((u, found))

    # 2. stability of the competitors
    weights, h = velmora.uniform_weights(nk, nk), cell.hamiltonian(nk, nk)
    kernels = Kernels(cell, nk)
    count = cell.count(FILLING)
    problem = velmora.Problem(weights, h, kernels(u_top), count, T, hartree=True, threads=args.threads)
    para_problem = velmora.Problem(weights, h, kernels(u_top), count, T, hartree=True,
                                   symmetry=spin_flips(cell, nk), threads=args.threads)
    paramagnetic = cell.start(nk, nk, FILLING)
    ferro_start = cell.start(nk, nk, FILLING, moments=[[0.0, 0.0, 0.5]] * 3)
    start_120 = cell.start(nk, nk, FILLING, moments=pattern_120())
    translations = cell.symmetry(nk, nk)
    ferro = velmora.Problem(weights, h, kernels(u_top), count, T, hartree=True, symmetry=translations,
                            threads=args.threads).solve(ferro_start)
    competitors = [("paramagnet, spin flips kept", para_problem.solve(paramagnetic)),
                   ("ferromagnet, translations kept", ferro),
                   ("120 degrees", problem.solve(start_120))]
    print()
    print(f"2. stability at U = {u_top:g} t (two lowest eigenvalues of the stability operator; "
          f"the lowest mode's site changes)")
    for label, r in competitors:
        st = velmora.stability(r, count=2)
        _, m = cell.site_densities(r)
        assert m is not None
        size = float(np.linalg.norm(m, axis=1).mean())
        print(f"  {label:31s} F = {r.free_energy / cell.cells:+.8f}, |m| = {size:.4f}: "
              f"{'stable' if st.stable else 'UNSTABLE'}, eigenvalues {st.eigenvalues[0]:+.4f} "
              f"{st.eigenvalues[1]:+.4f}, {st.zero_modes} zero modes, {st.products} products")
        print(f"  {'':31s} mode: {mode_character(cell, r, st.modes[0])}")

    # 3. the branches and the transition
    print()
    steps = "0.05 t" if args.small else "0.1 t, 0.02 t from 4.8 to 5.4 t"
    print(f"3. branches along U (steps {steps}), each point from its "
          "neighbour's density; the paramagnet kept by the spin flips")
    t0 = time.perf_counter()
    para_branch = follow_up(cell, para_problem, kernels, branch_us, paramagnetic)
    para = Paramagnet(cell, para_problem, kernels, para_branch)
    ordered = follow_down(cell, problem, kernels, branch_us[::-1], competitors[2][1].density, resolution=0.005)
    alive = [s for s in ordered if s.moment >= MOMENT]
    u_l_above = alive[-1].U
    u_l_below = ordered[-1].U if ordered[-1].moment < MOMENT else float("nan")
    j = next(i for i, s in enumerate(alive) if s.free_energy >= para(s.U).free_energy)
    u_star, pm_star, s_star, solves = crossing(cell, problem, kernels, para, alive[j - 1], alive[j])
    u_s, lam, analyses = spinodal(para_problem, kernels, paramagnetic, u_star - 0.2, u_star + 0.2)
    seconds = time.perf_counter() - t0

    # every point near the transition, every fifth elsewhere
    print("     U/t    F_PM/site     F_120/site   F_120-F_PM   |m|_120   gap_120  iterations")
    for s in ordered[::-1]:
        pm = para(s.U)
        on_grid = abs(s.U / 0.25 - round(s.U / 0.25)) < 1e-9
        if not (args.small or on_grid or s.U <= u_s + 0.25):
            continue
        flag = "" if s.converged and pm.converged else "  (not converged)"
        print(f"  {s.U:6.3f}  {pm.free_energy:11.8f}  {s.free_energy:11.8f}"
              f"  {s.free_energy - pm.free_energy:+11.3e}  {s.moment:8.5f}  {s.gap:8.5f}"
              f"  {pm.iterations:4d} {s.iterations:4d}{flag}")
    slope = np.diff([p.free_energy for p in para_branch]) / np.diff([p.U for p in para_branch])
    print(f"paramagnet: {len(para_branch)} points, dF/dU per site between neighbours from {slope.min():.10f} "
          f"to {slope.max():.10f} (1/4 at half filling), largest |m| {max(p.moment for p in para_branch):.1e}")
    print(f"120 degree branch: {len(ordered)} points, ends between U = {u_l_below:.4f} t and "
          f"U = {u_l_above:.4f} t (|m| = {alive[-1].moment:.4f} at {u_l_above:.4f} t, 0 below)")
    print(f"crossing: F_120 = F_PM at U* = {u_star:.6f} t "
          f"(F_120 - F_PM = {s_star.free_energy - pm_star.free_energy:+.1e}, {solves} solves); "
          f"there |m| = {s_star.moment:.4f}, gap {s_star.gap:.4f} t")
    print(f"paramagnet unstable from U_s = {u_s:.6f} t (lowest eigenvalue there {lam:+.1e}, "
          f"{analyses} stability analyses)")
    first_order = u_l_below < u_star < u_s and s_star.moment >= MOMENT
    print(f"first order: U_l < U* < U_s and a finite moment at U*: {'yes' if first_order else 'NO'} "
          f"({seconds:.1f} s)")

    # 4. bands of the 120° state at the top of the branch
    top = ordered[0]
    kappa, distance, ticks = velmora.k_path(PATH, nk, reciprocal=cell.reciprocal)
    bands = top.result.bands(kappa, lambda k: cell.hamiltonian(at=k))
    para_bands = para(top.U).result.bands(kappa, lambda k: cell.hamiltonian(at=k))
    filled = cell.dim // 2
    at_gamma = float(np.abs(bands[0] - top.result.levels()[0, 0]).max())
    path_gap = float(bands[:, filled].min() - bands[:, filled - 1].max())
    print()
    print(f"4. 120 degree state at U = {top.U:g} t: gap along G-K-M-G from bands() = {path_gap:.6f} t, "
          f"gap on the grid = {top.gap:.6f} t; bands() at Gamma - levels there = {at_gamma:.1e}")
    elapsed = time.perf_counter() - started
    print()
    print(f"all in {elapsed:.1f} s")

    fig, axes = plt.subplots(1, 3, figsize=(18, 5.4))
    plot_branches(axes[0], axes[1], para, para_branch, ordered, searched, u_star, u_s, u_l_below)
    plot_bands(axes[2], distance, ticks, bands, para_bands, top.result.mu, top.U, top.moment)
    fig.suptitle(f"triangular lattice, √3×√3 cell, {nk}×{nk} grid, half filling, T = {T:g} t, "
                 f"U + {V0:g}·exp(−r/{SCREENING:g})/r")
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    plt.close(fig)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()

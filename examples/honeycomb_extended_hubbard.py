"""Néel order and charge order of the extended Hubbard model on the honeycomb lattice.

Model
    The honeycomb lattice with lattice vectors a1 = (1, 0), a2 = (1/2, √3/2)
    (lattice constant 1, nearest-neighbour distance 1/√3), sublattice A at the
    origin and B at (a1 + a2)/3. Each A site has its three B neighbours in the
    cells R = (0, 0), (−1, 0) and (0, −1). Spinful, d = 4, orbital order

        0: A↑   1: A↓   2: B↑   3: B↓      (site-major, spin-minor),

    so every hopping matrix is t_orb ⊗ 1_spin. Energies in units of t:

        H = −t Σ_⟨ij⟩σ c†_iσ c_jσ + U Σ_i n_i↑ n_i↓ + V1 Σ_⟨ij⟩ n_i n_j,

    at half filling (two electrons per cell: electron_density0 = 2 with
    weights 1/N) and T = 0.02 t.
    Both come from velmora.Model: the bonds (−t, A, B, R) for the three R
    above, i.e. t_AB(R) = −t and t_BA(−R) = −t (lattice gauge), with
    spinful=True, and Model.kernel(onsite=U, v=V1, cutoff just past 1/√3):
    U between all four orbitals of a site, V_ab(R) = V1 for a on A (either
    spin) and b on B (either spin) in the three neighbour cells, and the
    partner entries V_ba(−R) = V_ab(R). The runs include the direct term
    (velmora.solve(..., hartree=True)): with it the same-spin on-site direct
    and exchange parts cancel, and V1 adds 3 V1 n_B to the A levels (and
    3 V1 n_A to the B levels) and, through its exchange, a renormalised
    nearest-neighbour hopping.

Order parameters
    From the orbital occupations n_a = Σ_k w_k P_aa(k):

        Néel   m_s = (n_A↑ − n_A↓ − n_B↑ + n_B↓) / 2   (staggered moment per site),
        CDW    δ   = (n_A − n_B) / 2                   (charge imbalance per site).

    A converged state is Néel when |m_s| ≥ 1e-3 (and |m_s| ≥ |δ|), CDW when
    |δ| ≥ 1e-3, the paramagnet otherwise.

What the run does
    At every (U, V1) of a grid it converges twice, from a Néel start
    (n_A↑ = n_B↓ = 0.75, n_A↓ = n_B↑ = 0.25) and from a CDW start
    (n_A↑ = n_A↓ = 0.75, n_B↑ = n_B↓ = 0.25), and keeps the state of lower free
    energy F = E − TS (ScfResult.free_energy). A start may relax to the
    paramagnet or to the other order, so the phase is read from the converged
    order parameters, not from the start. Where the two starts end in
    different states (coexistence of a stable and a metastable solution)
    the free energy decides: the script lists the points with both a Néel
    and a CDW solution, and counts those where one start relaxed to the
    paramagnet (the ordered state must be the lower one there). A point
    where the two orders have the same F to 1e-9 (on the line U = 3 V1) is
    a tie. Each solve runs on one OpenMP thread unless --threads says
    otherwise: at 36×36, d = 4, a second thread does not pay.

Checks printed
    1. The Néel onset at V1 = 0. There the mean field is ε ± U m_s/2 on the
       two sublattices, and the paramagnet turns unstable at U_c = 1/χ0 with
       the staggered susceptibility per spin of the free bands

           χ0 = (1/N) Σ_k tanh(|g_k| / 2T) / (2 |g_k|),   g_k = H_AB(k) / (−t),

       computed on the same grid at the same T. A fine scan in U at V1 = 0
       brackets the onset, and the bracket must hold 1/χ0. At T = 0 on an
       infinite grid U_c = 2 / ⟨1/|g_k|⟩ ≈ 2.23 t, the mean-field value for
       the honeycomb lattice (computed here on midpoint grids of 600² and
       1200² points, extrapolated linearly in 1/n).
    2. The Néel/CDW boundary U = 3 V1. With n_Aσ = 1/2 ± c the direct energy
       per cell of the CDW state exceeds that of the Néel state of the same
       c by 4 c² (U − 3 V1), and their exchange and entropy terms are equal
       (each spin sees the same sublattice splitting, only its sign differs).
       So wherever an ordered state exists, the mean-field boundary is the
       strong-coupling line U = 3 V1 (in the atomic limit a cell costs U with
       A doubly occupied and 3 V1 with one electron per site). Along each V1
       of the grid the script brackets the boundary, then finds the U where
       F_Néel = F_CDW by regula falsi from the two starts. The same count
       maps the Néel state at U onto the CDW state at U' = 6 V1 − U (both
       feel the sublattice splitting U m_s = (6 V1 − U') δ): m_s(U) = δ(U'),
       and their free energies differ by the constant (U − U')/2.
    3. Gaps at K. The bare bands touch at K = (2/3, 1/3), where H_AB = 0 and
       the exchange of V1 (a renormalised hopping, same form factor) vanishes
       too, so the Hartree–Fock levels at K are those of the direct term:
       the gap at K is U m_s in the Néel state and (6 V1 − U) δ in the CDW
       state. Both are compared with the bands of ScfResult.bands along
       Γ–K–M–Γ (H at the path points from Model.hamiltonian(at=k)).

Run
    python examples/honeycomb_extended_hubbard.py [--small] [--output honeycomb.png]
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
from matplotlib.colors import ListedColormap  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]

LATTICE = np.array([[1.0, 0.0], [0.5, np.sqrt(3.0) / 2.0]])
PATH = [("Γ", (0.0, 0.0)), ("K", (2.0 / 3.0, 1.0 / 3.0)), ("M", (0.5, 0.0)), ("Γ", (0.0, 0.0))]
K_POINT = (2.0 / 3.0, 1.0 / 3.0)
NEIGHBOUR_CELLS = ((0, 0), (-1, 0), (0, -1))      # cells of the three B neighbours of A in cell 0
FILLING = 2.0                                     # electrons per cell: half filling
START_AMPLITUDE = 0.25                            # n = 1/2 ± 0.25 per orbital in the starts

# A converged state counts as ordered when its order parameter reaches this.
# The paramagnet converged to tol = 1e-10 keeps both below 1e-8; one step of the
# fine U scan past the Néel onset already gives m_s of a few 1e-2.
ORDER_THRESHOLD = 1e-3
# Free energies closer than this are a tie: on the line U = 3 V1 the Néel and
# CDW states are degenerate, and converged to tol = 1e-10 their free energies
# agree to rounding (F is stationary, so its error is second order in the
# residual).
TIE = 1e-9

# site moments (Néel) and charges (CDW) of the starts, for Model.start
NEEL_MOMENTS = [[0.0, 0.0, 2 * START_AMPLITUDE], [0.0, 0.0, -2 * START_AMPLITUDE]]
CDW_CHARGES = [1.0 + 2 * START_AMPLITUDE, 1.0 - 2 * START_AMPLITUDE]


# ---------------------------------------------------------------------------
# Model
# ---------------------------------------------------------------------------

def honeycomb(t: float = 1.0) -> velmora.Model:
    """A at the origin and B at (a1 + a2)/3, hopping −t from A to its three B
    neighbours, both spins: orbitals A↑, A↓, B↑, B↓."""
    b_site = tuple((LATTICE[0] + LATTICE[1]) / 3.0)
    return velmora.Model(LATTICE, [("A", (0.0, 0.0)), ("B", b_site)],
                         [(-t, "A", "B", r) for r in NEIGHBOUR_CELLS], spinful=True)


def kernel(model: velmora.Model, nk: int, U: float, v1: float) -> ComplexArray:
    """V(q) of the on-site U and the nearest-neighbour V1, ready for solve."""
    if v1 == 0.0:
        return model.kernel(nk, nk, onsite=U)
    # the neighbours are 1/√3 apart, the next ones 1: the cutoff takes the first only
    return model.kernel(nk, nk, onsite=U, v=lambda r: np.full_like(r, v1), cutoff=0.7)


def bare_form_factor(kappa: FloatArray) -> FloatArray:
    """|g_k| = |1 + e^{−2πiκ1} + e^{−2πiκ2}|, written out (|H_AB(k)| / t)."""
    g = 1.0 + np.exp(-2j * np.pi * kappa[..., 0]) + np.exp(-2j * np.pi * kappa[..., 1])
    out: FloatArray = np.abs(g)
    return out


def staggered_susceptibility(kappa: FloatArray, T: float) -> float:
    """χ0 = mean_k tanh(|g_k|/2T) / (2|g_k|) (→ 1/(4T) where |g_k| = 0), per spin."""
    g = bare_form_factor(kappa).ravel()
    safe = np.where(g > 1e-12, g, 1.0)
    terms = np.where(g > 1e-12, np.tanh(safe / (2.0 * T)) / (2.0 * safe), 1.0 / (4.0 * T))
    return float(np.mean(terms))


def critical_u_infinite_grid() -> float:
    """U_c = 2/⟨1/|g_k|⟩ at T = 0: midpoint grids (no point on K) of 600² and
    1200² points, whose error falls as 1/n (the 1/|k − K| singularity),
    extrapolated linearly in 1/n."""
    values = []
    for n in (600, 1200):
        axis = (np.arange(n) + 0.5) / n
        k1, k2 = np.meshgrid(axis, axis, indexing="ij")
        mean_inverse = float(np.mean(1.0 / bare_form_factor(np.stack([k1, k2], axis=-1))))
        values.append(2.0 / mean_inverse)
    return 2.0 * values[1] - values[0]


# ---------------------------------------------------------------------------
# Hartree–Fock runs
# ---------------------------------------------------------------------------

@dataclass
class State:
    """One converged (or exhausted) run from one start."""

    U: float
    V1: float
    start: str
    m_s: float
    delta: float
    free_energy: float
    gap: float
    iterations: int
    converged: bool

    @property
    def phase(self) -> str:
        if abs(self.m_s) >= ORDER_THRESHOLD and abs(self.m_s) >= abs(self.delta):
            return "Neel"
        if abs(self.delta) >= ORDER_THRESHOLD:
            return "CDW"
        return "PM"


@dataclass
class Point:
    """Both starts at one (U, V1) and the state kept."""

    neel: State
    cdw: State

    @property
    def kept(self) -> State:
        return self.neel if self.neel.free_energy <= self.cdw.free_energy else self.cdw

    @property
    def tie(self) -> bool:
        """Different states of the same free energy (on the line U = 3 V1)."""
        return (self.neel.phase != self.cdw.phase
                and abs(self.neel.free_energy - self.cdw.free_energy) <= TIE)

    @property
    def phase(self) -> str:
        return "tie" if self.tie else self.kept.phase

    @property
    def coexistence(self) -> bool:
        return self.neel.phase != self.cdw.phase


class Grid:
    """The grid-dependent inputs, built once per grid."""

    def __init__(self, nk: int, T: float, threads: int | None) -> None:
        self.nk, self.T, self.threads = nk, T, threads
        self.model = honeycomb()
        self.h = self.model.hamiltonian(nk, nk)
        self.weights = velmora.uniform_weights(nk, nk)
        self.starts = {"Neel": self.model.start(nk, nk, FILLING, moments=NEEL_MOMENTS),
                       "CDW": self.model.start(nk, nk, FILLING, charges=CDW_CHARGES)}

    def h_at(self, kappa: FloatArray) -> ComplexArray:
        """H at arbitrary reduced k, in the gauge of the grid's H."""
        return self.model.hamiltonian(at=kappa)

    def run(self, U: float, v1: float, start: str) -> velmora.ScfResult:
        return velmora.solve(self.weights, self.h, kernel(self.model, self.nk, U, v1), self.starts[start],
                             FILLING, self.T, hartree=True, threads=self.threads)

    def state(self, U: float, v1: float, start: str) -> State:
        return summarise(self.run(U, v1, start), U, v1, start)

    def point(self, U: float, v1: float) -> Point:
        return Point(self.state(U, v1, "Neel"), self.state(U, v1, "CDW"))


def summarise(result: velmora.ScfResult, U: float, v1: float, start: str) -> State:
    n = result.orbital_occupations()
    return State(U=U, V1=v1, start=start,
                 m_s=float(n[0] - n[1] - n[2] + n[3]) / 2.0,
                 delta=float(n[0] + n[1] - n[2] - n[3]) / 2.0,
                 free_energy=result.free_energy, gap=result.gap(),
                 iterations=result.iterations, converged=result.converged)


def neel_onset(us: FloatArray, states: list[State]) -> tuple[float, float]:
    """(last U without Néel order, first U with it); nan if none."""
    ordered = np.array([s.phase == "Neel" for s in states])
    below, above = us[~ordered], us[ordered]
    return (float(below.max()) if below.size else float("nan"),
            float(above.min()) if above.size else float("nan"))


def boundary_bracket(row: list[Point]) -> tuple[Point, Point] | None:
    """(a CDW point, the next Néel point) along a row of fixed V1 with nothing
    but ties (points on the line itself) between them; None when the row has
    no such pair (a paramagnet separates the two orders, or one of them is
    missing)."""
    for i, left in enumerate(row):
        if left.phase != "CDW":
            continue
        for right in row[i + 1:]:
            if right.phase == "Neel":
                return left, right
            if right.phase != "tie":
                break
    return None


def competing(p: Point) -> bool:
    """Both starts stay ordered in their own pattern: a Néel and a CDW solution."""
    return p.neel.phase == "Neel" and p.cdw.phase == "CDW"


def refine_boundary(model: Grid, left: Point, right: Point,
                    max_steps: int = 12) -> tuple[float, Point, int]:
    """U where F(Néel start) = F(CDW start) between two grid points of one V1
    at which both starts stay in their own order (CDW lower at `left`, Néel
    lower at `right`), by the Illinois variant of regula falsi.

    Returns (U, both states at that U, solves used).
    """
    v1 = left.neel.V1
    lo, hi = left.neel.U, right.neel.U
    g_lo = left.neel.free_energy - left.cdw.free_energy
    g_hi = right.neel.free_energy - right.cdw.free_energy
    side, solves = 0, 0
    u, point = lo, left
    for _ in range(max_steps):
        u = (lo * g_hi - hi * g_lo) / (g_hi - g_lo)
        point = model.point(u, v1)
        solves += 2
        g = point.neel.free_energy - point.cdw.free_energy
        if abs(g) <= 1e-13 or hi - lo < 1e-9:
            break
        if g > 0.0:
            lo, g_lo = u, g
            if side == -1:
                g_hi *= 0.5
            side = -1
        else:
            hi, g_hi = u, g
            if side == 1:
                g_lo *= 0.5
            side = 1
    return u, point, solves


# ---------------------------------------------------------------------------
# Plot
# ---------------------------------------------------------------------------

PHASE_CODE = {"PM": 0, "Neel": 1, "CDW": 2, "tie": 3}
PHASE_COLOURS = ["#d9d9d9", "#4c72b0", "#dd8452", "#55a868"]


def cell_edges(x: FloatArray) -> FloatArray:
    """Edges of the cells around the points x (halfway between neighbours)."""
    if x.size == 1:
        return np.array([x[0] - 0.5, x[0] + 0.5])
    middle = 0.5 * (x[1:] + x[:-1])
    edges: FloatArray = np.concatenate([[2 * x[0] - middle[0]], middle, [2 * x[-1] - middle[-1]]])
    return edges


def plot_phase_map(ax: Axes, us: FloatArray, v1s: FloatArray, grid: list[list[Point]],
                   u_c_grid: float, u_c_limit: float) -> None:
    codes = np.array([[PHASE_CODE[p.phase] for p in row] for row in grid], dtype=np.float64)
    order = np.array([[max(abs(p.kept.m_s), abs(p.kept.delta)) for p in row] for row in grid])
    u_edges, v_edges = cell_edges(us), cell_edges(v1s)
    ax.pcolormesh(u_edges, v_edges, codes, cmap=ListedColormap(PHASE_COLOURS), vmin=-0.5, vmax=3.5,
                  shading="flat", alpha=0.45)
    # the order parameter of the kept state, as the size of a dot
    uu, vv = np.meshgrid(us, v1s)
    ax.scatter(uu, vv, s=2.0 + 60.0 * order, c="k", alpha=0.6, lw=0)
    both = np.array([[competing(p) for p in row] for row in grid])
    ax.scatter(uu[both], vv[both], s=70, facecolors="none", edgecolors="k", lw=0.8,
               label="Néel and CDW solutions both found")
    line_u = np.array([0.0, float(u_edges[-1])])
    ax.plot(line_u, line_u / 3.0, "r--", lw=1.5, label=r"$U = 3V_1$")
    ax.axvline(u_c_limit, color="tab:purple", ls=":", lw=1.5,
               label=f"$U_c$ = {u_c_limit:.3f} t (T = 0, infinite grid)")
    ax.plot([u_c_grid], [0.0], marker="v", color="tab:purple", ms=9, ls="none",
            label=f"$U_c = 1/\\chi_0$ = {u_c_grid:.3f} t (this grid, T)")
    for name, colour in zip(("paramagnet", "Néel", "CDW", "tie (Néel = CDW)"), PHASE_COLOURS):
        ax.plot([], [], "s", color=colour, ms=9, label=name)
    ax.set_xlim(u_edges[0], u_edges[-1])
    ax.set_ylim(v_edges[0], v_edges[-1])
    ax.set_xlabel("U / t")
    ax.set_ylabel("$V_1$ / t")
    ax.set_title("phase of lower free energy (dot size: order parameter)")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=3, fontsize=8)


def plot_bands(ax: Axes, distance: FloatArray, ticks: FloatArray, bands: FloatArray,
               bare: FloatArray, title: str) -> None:
    """Hartree–Fock bands (two filled, two empty, each spin-degenerate here)
    and the bare bands, both measured from the middle of their gap at K."""
    top, bottom = float(bands[:, 1].max()), float(bands[:, 2].min())
    middle = 0.5 * (top + bottom)
    for n in range(bare.shape[1]):
        ax.plot(distance, bare[:, n], color="grey", lw=1.0, ls=":",
                label="bare bands (U = V1 = 0)" if n == 0 else None)
    for n in range(bands.shape[1]):
        ax.plot(distance, bands[:, n] - middle, color="tab:blue" if n < 2 else "tab:red", lw=1.4,
                label={0: "filled (both spins)", 2: "empty (both spins)"}.get(n))
    ax.axhspan(top - middle, bottom - middle, color="gold", alpha=0.35,
               label=f"gap {bottom - top:.3f} t")
    for x in ticks:
        ax.axvline(float(x), color="grey", lw=0.6)
    ax.set_xticks(ticks, [label for label, _ in PATH])
    ax.set_xlim(float(distance[0]), float(distance[-1]))
    ax.set_ylabel(r"$\varepsilon$ from the middle of the gap / t")
    ax.set_title(title)
    ax.legend(loc="upper right", fontsize=8)


# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="reduced run (12x12 grid, 5 x 4 points of (U, V1)) for tests")
    parser.add_argument("--output", default="honeycomb_extended_hubbard.png", help="PNG path")
    parser.add_argument("--temperature", type=float, default=0.02, help="T in units of t")
    # One thread per solve by default: a 36x36, d = 4 solve is too small to
    # gain from a second thread. On a shared two-core machine we measured
    # 70-95 ms per solve on one thread and 100-130 ms on two.
    parser.add_argument("--threads", type=int, default=1,
                        help="OpenMP threads per solve (default 1)")
    args = parser.parse_args()

    T = args.temperature
    if args.small:
        nk = 12
        us = np.array([0.0, 1.5, 2.5, 3.5, 5.0])
        v1s = np.array([0.0, 0.5, 1.0, 1.5])
        scan = np.asarray(np.arange(1.0, 3.0 + 1e-9, 0.25), dtype=np.float64)
    else:
        nk = 36
        us = np.asarray(np.arange(0.0, 6.0 + 1e-9, 0.25), dtype=np.float64)
        v1s = np.asarray(np.arange(0.0, 2.0 + 1e-9, 0.2), dtype=np.float64)
        scan = np.asarray(np.arange(1.8, 2.8 + 1e-9, 0.05), dtype=np.float64)
    model = Grid(nk, T, args.threads)
    started = time.perf_counter()
    solves = 0

    print(f"honeycomb lattice, {nk}x{nk} k-grid (K on the grid), half filling "
          f"(2 electrons per cell), T = {T:g} t, t = 1")
    print("orbitals: A-up, A-down, B-up, B-down; direct and exchange terms (hartree=True)")
    kgrid = velmora.k_grid(nk, nk)
    print(f"bare |H_AB| at K = (2/3, 1/3): {float(bare_form_factor(np.array(K_POINT))):.1e}; "
          f"max |H(k) - H(k) from the form factor| on the grid = "
          f"{float(np.abs(np.abs(model.h[..., 0, 2]) - bare_form_factor(kgrid)).max()):.1e}")

    # 1. the Néel onset at V1 = 0
    chi0 = staggered_susceptibility(kgrid, T)
    u_c_grid = 1.0 / chi0
    u_c_limit = critical_u_infinite_grid()
    print()
    print(f"staggered susceptibility of the free bands (this grid, this T): chi0 = {chi0:.6f} per t")
    print(f"mean-field Neel onset on this grid at this T: U_c = 1/chi0 = {u_c_grid:.4f} t")
    print(f"mean-field Neel onset at T = 0 on an infinite grid: U_c = 2/<1/|g_k|> = {u_c_limit:.4f} t")
    print()
    print("V1 = 0, Neel start:")
    print("    U/t       m_s     gap/t   iterations")
    onset_states: list[State] = []
    for u_scan in scan:
        s = model.state(float(u_scan), 0.0, "Neel")
        solves += 1
        onset_states.append(s)
        flag = "" if s.converged else "  (not converged)"
        print(f"  {u_scan:5.2f}  {s.m_s:8.5f}  {s.gap:8.5f}  {s.iterations:6d}{flag}")
    u_below, u_above = neel_onset(scan, onset_states)
    inside = u_below < u_c_grid <= u_above
    print(f"Neel onset at V1 = 0 between U = {u_below:.3f} t and U = {u_above:.3f} t")
    print(f"U_c = 1/chi0 = {u_c_grid:.4f} t inside that bracket: {'yes' if inside else 'NO'}")

    # 2. the (U, V1) grid, both starts at every point
    grid: list[list[Point]] = []
    for v1 in v1s:
        row = [model.point(float(u), float(v1)) for u in us]
        solves += 2 * len(row)
        grid.append(row)
    points = [p for row in grid for p in row]
    not_converged = sum(not s.converged for p in points for s in (p.neel, p.cdw))
    print()
    print(f"phase of lower free energy over {len(us)} x {len(v1s)} points "
          f"(. paramagnet, N Neel, C CDW, = tie); {not_converged} runs not converged")
    print("  V1 \\ U " + " ".join(f"{u:4.2f}" for u in us))
    symbol = {"PM": ".", "Neel": "N", "CDW": "C", "tie": "="}
    for v1, row in zip(v1s, grid):
        print(f"  {v1:5.2f}  " + " ".join(f"{symbol[p.phase]:>4s}" for p in row))

    print()
    print("points where the two starts end in a Neel and a CDW state "
          "(F = E - TS per cell; kept: the lower F):")
    print("    U/t   V1/t |  Neel start: m_s          F |  CDW start: delta          F "
          "|  kept   F_Neel-F_CDW")
    for p in points:
        if competing(p):
            print(f"  {p.kept.U:5.2f}  {p.kept.V1:5.2f} |  {p.neel.m_s:17.5f} {p.neel.free_energy:11.7f}"
                  f" |  {p.cdw.delta:17.5f} {p.cdw.free_energy:11.7f} |  {p.phase:>4s}"
                  f"   {p.neel.free_energy - p.cdw.free_energy:11.3e}")
    # the other points of coexistence: one start ordered, the other relaxed
    # to the paramagnet
    versus_pm = [p for p in points if p.coexistence and "PM" in (p.neel.phase, p.cdw.phase)]
    others = sum(p.coexistence and not competing(p) for p in points) - len(versus_pm)
    ordered_lower = all(p.kept.phase != "PM" and abs(p.neel.free_energy - p.cdw.free_energy) > TIE
                        for p in versus_pm)
    print(f"points where one start relaxed to the paramagnet and the other stayed ordered: "
          f"{len(versus_pm)}; the ordered state has the lower F at all of them: "
          f"{'yes' if ordered_lower else 'NO'}")
    if others:
        print(f"points where the two starts swapped their orders: {others}")

    # 3. the Néel/CDW boundary
    print()
    print("Neel/CDW boundary along V1 (grid bracket: last CDW and first Neel point in U):")
    brackets = [(float(v1), b) for v1, row in zip(v1s, grid)
                if (b := boundary_bracket(row)) is not None]
    for v1, (left, right) in brackets:
        lo, hi = left.kept.U, right.kept.U
        ok = lo < 3.0 * v1 < hi
        print(f"  V1 = {v1:4.2f} t: boundary between U = {lo:.2f} t and {hi:.2f} t; "
              f"3 V1 = {3.0 * v1:.2f} t inside: {'yes' if ok else 'NO'}")
    # refine where both solutions exist at both ends of the bracket: the
    # first, a middle and the last such V1
    both = [b for b in brackets if competing(b[1][0]) and competing(b[1][1])]
    refine = both if len(both) <= 3 else [both[0], both[len(both) // 2], both[-1]]
    for v1, (left, right) in refine:
        u_star, at, used = refine_boundary(model, left, right)
        solves += used
        print(f"  V1 = {v1:4.2f} t: F_Neel = F_CDW at U = {u_star:.8f} t, "
              f"U/V1 = {u_star / v1:.6f}, U - 3 V1 = {u_star - 3.0 * v1:.1e} t; there "
              f"m_s = {at.neel.m_s:.6f} ({at.neel.phase}), delta = {at.cdw.delta:.6f} ({at.cdw.phase})")

    # 4. bands of one Néel and one CDW state
    kappa, distance, ticks = velmora.k_path(PATH, nk, reciprocal=velmora.reciprocal_lattice(LATTICE))
    k_index = nk
    band_cases = [("Neel", 3.5, 0.0), ("CDW", 1.5, 1.0)]
    band_data: list[tuple[str, FloatArray]] = []
    bare = np.asarray(np.linalg.eigvalsh(model.h_at(kappa)), dtype=np.float64)
    print()
    for start, u, v1 in band_cases:
        result = model.run(u, v1, start)
        solves += 1
        s = summarise(result, u, v1, start)
        bands = result.bands(kappa, model.h_at)
        at_k = bands[k_index]
        gap_k = float(at_k[2] - at_k[1])
        path_gap = float(bands[:, 2].min() - bands[:, 1].max())
        expected = u * abs(s.m_s) if start == "Neel" else (6.0 * v1 - u) * abs(s.delta)
        formula = "U m_s" if start == "Neel" else "(6 V1 - U) delta"
        print(f"{s.phase} state at U = {u:g} t, V1 = {v1:g} t: m_s = {s.m_s:.5f}, delta = {s.delta:.5f}")
        print(f"  gap at K from bands() = {gap_k:.6f} t, {formula} = {expected:.6f} t, "
              f"difference {abs(gap_k - expected):.1e}")
        print(f"  gap along G-K-M-G = {path_gap:.6f} t, gap on the grid = {result.gap():.6f} t")
        title = (f"{'Néel' if start == 'Neel' else 'CDW'}: U = {u:g} t, $V_1$ = {v1:g} t, "
                 + (f"$m_s$ = {s.m_s:.3f}" if start == "Neel" else f"δ = {s.delta:.3f}"))
        band_data.append((title, bands))
    elapsed = time.perf_counter() - started
    print()
    print(f"{solves} Hartree-Fock runs in {elapsed:.1f} s")

    fig, axes = plt.subplots(2, 2, figsize=(14, 11))
    plot_phase_map(axes[0, 0], us, v1s, grid, u_c_grid, u_c_limit)
    ax = axes[0, 1]
    ax.plot(scan, [abs(s.m_s) for s in onset_states], "o-", color="tab:blue", label="Hartree–Fock")
    ax.axvline(u_c_grid, color="tab:purple", ls="--", label=f"$1/\\chi_0$ = {u_c_grid:.3f} t (this grid, T)")
    ax.axvline(u_c_limit, color="tab:purple", ls=":", label=f"T = 0, infinite grid: {u_c_limit:.3f} t")
    ax.set_xlabel("U / t")
    ax.set_ylabel(r"staggered moment $m_s$ per site")
    ax.set_title(f"Néel onset at $V_1$ = 0 ({nk}×{nk}, T = {T:g} t)")
    ax.legend(loc="upper left", fontsize=8)
    for axis, (title, bands) in zip((axes[1, 0], axes[1, 1]), band_data):
        plot_bands(axis, distance, ticks, bands, bare, title)
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    plt.close(fig)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()

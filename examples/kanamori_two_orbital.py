"""Spin and orbital order of a two-orbital Hubbard–Kanamori model on the square lattice.

Model
    Two e_g-like orbitals a, b per site of the square lattice, spinful, with
    nearest-neighbour hoppings that differ between the orbitals and a small
    inter-orbital hopping of opposite sign on x and y bonds (as between the
    two e_g orbitals, whose overlap changes sign under the 90° rotation):

        t_x = [[t_a, t_ab], [t_ab, t_b]],   t_y = [[t_a, −t_ab], [−t_ab, t_b]],
        t_a = 1, t_b = 0.5, t_ab = 0.1,     H_kin = −Σ_⟨ij⟩σ c†_iσ t_ij c_jσ.

    Orbital a has twice the bandwidth of b, so even at U = 0 it holds more
    electrons: the uniform orbital polarisation is not a broken symmetry
    here, it grows smoothly with U. Antiferro-orbital order (different
    orbitals on the two sublattices) and any spin order do break a symmetry.
    Energies in units of t_a.

    On every site the Kanamori interaction (velmora.kanamori, index
    2·orbital + spin):

        U Σ_a n_a↑ n_a↓ + U′ Σ_{a≠b} n_a↑ n_b↓ + (U′ − J) Σ_{a<b,σ} n_aσ n_bσ
        − J Σ_{a≠b} c†_a↑ c_a↓ c†_b↓ c_b↑ + J′ Σ_{a≠b} c†_a↑ c†_a↓ c_b↓ c_b↑,

    with the rotationally invariant U′ = U − 2J and J′ = J. Hund's rule: two
    electrons in different orbitals cost U′ − J with parallel spins, U′ with
    antiparallel spins, and U in the same orbital, U′ − J < U′ < U. The pair
    hopping J′ moves a doubly occupied orbital's pair to the other orbital.
    A single determinant cannot hold the superposition that J′ makes of the
    two doubled orbitals, so in Hartree–Fock J′ acts only through the
    inter-orbital coherences ⟨c†_aσ c_bσ⟩. With J′ = J the interaction of
    two orbitals is invariant under real rotations of the pair (a, b), so a
    pair costs U in any real combination of a and b: in (a + b)/√2 too. With
    J′ = 0 that pair would cost U − J/2, and the interaction alone would
    prefer rotated orbitals. The script checks these five energies on an
    isolated site before the sweep.

Filling and cell
    Quarter filling, one electron per site. Here spin and orbital compete:
    with one electron per site the orbital is a free degree of freedom like
    the spin. Without Hund's coupling the electrons fill the wide orbital a
    and, at large U, order as the Néel antiferromagnet of a half-filled
    one-band model; a virtual hop between neighbours in different orbitals
    with parallel spins costs only U′ − J, so J favours ferromagnetic spins
    with antiferro-orbital order. (At half filling both orbitals are half
    full and their bands nest: on the same grid the Néel state wins at every
    point of the map, with or without J, m_AF = 1.0 per site at U = 2 t to
    1.9 at 8 t. Less to see.)

    The cell is the √2 × √2 checkerboard cell, lattice vectors A1 = (1, 1),
    A2 = (1, −1), site A at (0, 0) and site B at (1, 0): d = 8, index
    4·site + 2·orbital + spin. It is velmora.Model's supercell([[1, 1],
    [1, −1]]) of the primitive model (orbitals a and b at the origin, t(±x̂)
    = −t_x, t(±ŷ) = −t_y, spinful), whose copies come in that order; the
    folded bands are checked against the primitive cell's 2 × 2 Bloch matrix
    at k and k + (π, π), written out on its own. Model.local_interaction
    puts the Kanamori tensor on both sites as a block-diagonal (8, 8, 8, 8)
    tensor, passed as solve(local_interaction=...) with a zero kernel
    V(q) = 0: all interaction is on site.

Starts, order parameters, the state kept
    At every (U, J/U) the script converges from nine starts (k-independent
    diagonal densities, one electron per site): paramagnet, ferromagnet,
    Néel, ferro-orbital, antiferro-orbital, and the four products of a spin
    and an orbital pattern. From the converged local density n_bd =
    ⟨c†_b c_d⟩ = Σ_k w_k P_db(k) of each site it reads the spin vector
    m = ⟨c† σ c⟩ and the orbital pseudospin τ = ⟨c† τ c⟩ (τ_z = n_a − n_b,
    τ_x = 2 Re ⟨c†_a c_b⟩), both summed over the other index, and their
    uniform and staggered parts m_F = |m_A + m_B|/2, m_AF = |m_A − m_B|/2,
    τ_F and τ_AF alike. Vectors, not z components: a start may relax to a
    state with its moments or its orbitals rotated (Néel order in the plane
    is degenerate with Néel order along z). The state of lowest free energy
    F = E − TS is kept and labelled

        spin:    FM (m_F ≥ 0.02 and m_F ≥ m_AF), AFM (m_AF ≥ 0.02), else PM;
        orbital: AFO (τ_AF ≥ 0.02), else FO when τ_F ≥ 0.9 (at least 95 % of
                 the electrons in one orbital), else nothing.

    Each start is one solve with Anderson mixing to max |P_out − P_in| <
    1e-10; 324 solves take about 40 s on one thread (--threads sets more).

The orbital channel
    In a state without spin order and without on-site a–b coherence (the
    spin-flip and pair-hopping terms then drop out of the mean field) the
    mean field lowers the fuller orbital against the other by
    (2U′ − J − U) τ_z / 2 = (U − 5J) τ_z / 2: the interaction enhances the
    orbital polarisation of the unequal bands for J < U/5, leaves it alone
    at J = U/5 (every spin orbital then feels U (n_a + n_b), the density
    stays the free one and F rises by exactly U/4 per site) and suppresses
    it above. The paramagnets of the map show
    all three at U = 2: τ_F = 0.43 at J = 0, 0.250 at J/U = 0.2 (the value
    of U = 0), 0.216 at J/U = 0.25.

What the map shows (12 × 12 grid, T = 0.05 t, U = 0 … 8 t, J/U = 0 … 0.25)
    - A paramagnet at weak coupling, U ≤ 2 t for every J/U (U ≤ 3 t at
      J/U = 0.1).
    - Without Hund's coupling, from U = 3 t, the electrons move into the
      wide orbital (τ_F jumps from 0.43 at U = 2 t to 0.98) and order as
      the Néel antiferromagnet of a half-filled one-band model:
      m_AF = 0.55 at U = 3 t, 0.89 at 8 t. J/U = 0.1 keeps this order, from
      U = 4 t.
    - At J/U = 0.2 and 0.25 Hund's rule wins: a ferromagnet from U = 3 t
      (m_F = 0.13, rising to the saturated 1 at U = 7 t). As it saturates
      the electrons become in effect spinless, a half-filled two-orbital
      band whose orbitals repel by U′ − J = U − 3J only; the orbitals
      alternate (AFO) from where U − 3J reaches about 2 t: from
      U = 5 t at J/U = 0.2 (τ_AF = 0.23, 0.70 at U = 8 t), at U = 8 t only
      at J/U = 0.25 (τ_AF = 0.48). There the alternating orbitals are
      (a ± b)/√2, τ along x, which only the pseudospin vector shows; the
      state alternating a and b lies 0.03 t per cell higher.
    So Hund's coupling turns the strong-coupling state from spin
    antiferro, orbital ferro to spin ferro, orbital antiferro between
    J/U = 0.1 and 0.2. The pair hopping plays no visible part here: with
    J′ = 0 instead of J, six points tried across the ordered regions keep
    their state and F to 1e-4. Its mean field needs on-site a–b coherence
    in both spins at once, and the states found have little or none of it
    (the Néel state sits in orbital a, the ferromagnet's minority spin is
    nearly empty).

    This is the mean-field map: Hartree–Fock orders at finite T in two
    dimensions, where the spin-rotation symmetry forbids true long-range
    order, and overestimates the ordered regions; what it shows is which
    order wins the competition.

Run
    python examples/kanamori_two_orbital.py [--small] [--output kanamori.png]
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
from matplotlib.patches import Rectangle  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]

T_A, T_B, T_AB = 1.0, 0.5, 0.1        # hoppings of orbital a, orbital b, and between them
SITES = 2                             # A and B of the checkerboard cell
PER_SITE = 4                          # 2 orbitals x 2 spins, index 2*orbital + spin
FILLING = 2.0                         # electrons per cell: one per site, quarter filling

# An order parameter counts from here on. In the kept states of the full map
# each one is below 1e-6 or above 0.1, with one kind of exception: a state
# whose orbitals alternate between a and b puts different charges on A and B
# (the two orbitals' bands differ), so its ferromagnet has a staggered part
# of about 0.05 in m as well. The spin label goes by the larger part.
ORDER_THRESHOLD = 0.02
# Uniform orbital polarisation labelled FO: 95 % of the electrons in one
# orbital. Below it the polarisation is the smooth one of the unequal bands.
FO_LEVEL = 0.9

# The starts, per site (a up, a down, b up, b down) for sites A and B.
STARTS: dict[str, tuple[tuple[float, ...], tuple[float, ...]]] = {
    "PM": ((0.25, 0.25, 0.25, 0.25), (0.25, 0.25, 0.25, 0.25)),
    "FM": ((0.5, 0.0, 0.5, 0.0), (0.5, 0.0, 0.5, 0.0)),
    "AFM": ((0.5, 0.0, 0.5, 0.0), (0.0, 0.5, 0.0, 0.5)),
    "FO": ((0.4, 0.4, 0.1, 0.1), (0.4, 0.4, 0.1, 0.1)),
    "AFO": ((0.4, 0.4, 0.1, 0.1), (0.1, 0.1, 0.4, 0.4)),
    "FM+FO": ((0.8, 0.0, 0.2, 0.0), (0.8, 0.0, 0.2, 0.0)),
    "AFM+FO": ((0.8, 0.0, 0.2, 0.0), (0.0, 0.8, 0.0, 0.2)),
    "FM+AFO": ((0.8, 0.0, 0.2, 0.0), (0.2, 0.0, 0.8, 0.0)),
    "AFM+AFO": ((0.8, 0.0, 0.2, 0.0), (0.0, 0.2, 0.0, 0.8)),
}

PAULI = np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=np.complex128)


# ---------------------------------------------------------------------------
# Model
# ---------------------------------------------------------------------------

def bond_matrices(t_a: float = T_A, t_b: float = T_B, t_ab: float = T_AB) -> dict[str, FloatArray]:
    """The orbital hopping matrices t_x, t_y of one bond (H_kin = −c† t c)."""
    return {"x": np.array([[t_a, t_ab], [t_ab, t_b]]), "y": np.array([[t_a, -t_ab], [-t_ab, t_b]])}


def checkerboard() -> velmora.Model:
    """The two-orbital model, spinful, on the checkerboard cell: index
    4·site + 2·orbital + spin, site A at (0, 0), B at (1, 0)."""
    bonds = bond_matrices()
    primitive = velmora.Model(np.eye(2), [("a", (0.0, 0.0)), ("b", (0.0, 0.0))],
                              {(1, 0): -bonds["x"], (-1, 0): -bonds["x"], (0, 1): -bonds["y"],
                               (0, -1): -bonds["y"]}, spinful=True)
    return primitive.supercell([[1, 1], [1, -1]])


def primitive_bands(kappa: FloatArray) -> FloatArray:
    """Levels of the cell at reduced k, from the primitive cell's orbital Bloch
    matrix h(k) = −2 t_x cos kx − 2 t_y cos ky at k and k + (π, π) (each
    twice, for spin), written out independently of the hopping table."""
    k = kappa @ (np.pi * np.array([[1.0, 1.0], [1.0, -1.0]]))       # rows b1, b2 of A1, A2
    bonds = bond_matrices()
    levels = []
    for shift in (0.0, np.pi):
        cx, cy = np.cos(k[..., 0] + shift), np.cos(k[..., 1] + shift)
        h = -2.0 * (cx[..., None, None] * bonds["x"] + cy[..., None, None] * bonds["y"])
        levels.append(np.linalg.eigvalsh(h))
    both = np.concatenate(levels + levels, axis=-1)
    out: FloatArray = np.sort(both, axis=-1)
    return out


def diagonal_start(shape: tuple[int, ...], occupations: tuple[tuple[float, ...], ...]) -> ComplexArray:
    p0 = np.zeros(shape, dtype=np.complex128)
    p0[...] = np.diag(np.concatenate(occupations))
    return p0


# ---------------------------------------------------------------------------
# Observables
# ---------------------------------------------------------------------------

def local_densities(result: velmora.ScfResult) -> ComplexArray:
    """n_bd = ⟨c†_b c_d⟩ = Σ_k w_k P_db(k) of each site, shape (sites, 4, 4)."""
    mean = np.einsum("ij,ijab->ab", result.weights, result.density)
    n = mean.T
    out: ComplexArray = np.stack([n[s * PER_SITE:(s + 1) * PER_SITE, s * PER_SITE:(s + 1) * PER_SITE]
                                  for s in range(SITES)])
    return out


def spin_and_pseudospin(n_site: ComplexArray) -> tuple[FloatArray, FloatArray]:
    """(m, τ) of one site: m_i = Σ_o Σ_ss′ ⟨c†_os c_os′⟩ σ^i_ss′ and
    τ_i = Σ_s Σ_oo′ ⟨c†_os c_o′s⟩ σ^i_oo′."""
    n4 = n_site.reshape(2, 2, 2, 2)                                   # (orbital, spin, orbital, spin)
    m = np.einsum("asat,ist->i", n4, PAULI).real
    tau = np.einsum("asbs,iab->i", n4, PAULI).real
    return np.asarray(m, dtype=np.float64), np.asarray(tau, dtype=np.float64)


@dataclass
class State:
    """One converged (or exhausted) run from one start."""

    U: float
    J: float
    start: str
    m_F: float
    m_AF: float
    tau_F: float
    tau_AF: float
    free_energy: float
    iterations: int
    converged: bool

    @property
    def spin(self) -> str:
        if self.m_F >= ORDER_THRESHOLD and self.m_F >= self.m_AF:
            return "FM"
        return "AFM" if self.m_AF >= ORDER_THRESHOLD else "PM"

    @property
    def orbital(self) -> str:
        if self.tau_AF >= ORDER_THRESHOLD:
            return "AFO"
        return "FO" if self.tau_F >= FO_LEVEL else ""

    @property
    def phase(self) -> str:
        return self.spin + ("+" + self.orbital if self.orbital else "")


def summarise(result: velmora.ScfResult, U: float, J: float, start: str) -> State:
    (m_a, tau_a), (m_b, tau_b) = (spin_and_pseudospin(n) for n in local_densities(result))
    half = 0.5
    return State(U=U, J=J, start=start,
                 m_F=half * float(np.linalg.norm(m_a + m_b)), m_AF=half * float(np.linalg.norm(m_a - m_b)),
                 tau_F=half * float(np.linalg.norm(tau_a + tau_b)),
                 tau_AF=half * float(np.linalg.norm(tau_a - tau_b)),
                 free_energy=result.free_energy, iterations=result.iterations, converged=result.converged)


# ---------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------

def atomic_limit(U: float, J: float, J_pair: float | None, start: FloatArray) -> float:
    """Hartree–Fock energy of two electrons on one isolated site (no hopping,
    a 2 × 2 grid of identical points) from the start `start` (4 × 4)."""
    nk = 2
    h = np.zeros((nk, nk, PER_SITE, PER_SITE), dtype=np.complex128)
    p0 = np.zeros_like(h)
    p0[...] = start
    result = velmora.solve(velmora.uniform_weights(nk, nk), h, np.zeros((nk, nk, 1, 1)), p0, 2.0, 0.01,
                           local_interaction=velmora.kanamori(2, U, J=J, J_pair=J_pair))
    assert result.converged, result
    return result.energy


def check_atomic_limit(U: float = 4.0, J: float = 0.5) -> None:
    """Two electrons on an isolated site: U′ − J, U′, U for the three kinds of
    pair, and U again for a pair in the rotated orbital (a + b)/√2, which
    costs U − J/2 without pair hopping. Each of these states has a gap of
    1.5 or more between its filled and empty levels (U = 4, J = 0.5), so at
    T = 0.01 the empty levels hold e^(−150) and the energies are exact to
    the precision of the iteration."""
    u_prime = U - 2.0 * J
    phi = np.zeros((PER_SITE, 2))                                   # (a + b)/√2, both spins
    phi[0, 0] = phi[2, 0] = phi[1, 1] = phi[3, 1] = 1.0 / np.sqrt(2.0)
    cases = [
        ("parallel spins, orbitals a and b", np.diag([1.0, 0.0, 1.0, 0.0]), None, u_prime - J, "U' - J"),
        ("opposite spins, orbitals a and b", np.diag([1.0, 0.0, 0.0, 1.0]), None, u_prime, "U'"),
        ("both in orbital a", np.diag([1.0, 1.0, 0.0, 0.0]), None, U, "U"),
        ("both in (a + b)/sqrt 2, J' = J", phi @ phi.T, None, U, "U"),
        ("both in (a + b)/sqrt 2, J' = 0", phi @ phi.T, 0.0, U - 0.5 * J, "U - J/2"),
    ]
    print(f"isolated site, U = {U:g}, J = {J:g}, U' = U - 2J = {u_prime:g}: two electrons")
    for label, start, j_pair, expected, formula in cases:
        energy = atomic_limit(U, J, j_pair, np.asarray(start, dtype=np.float64))
        print(f"  {label:34s} E = {energy:.10f}   {formula} = {expected:g}")
        assert abs(energy - expected) < 1e-9, (label, energy, expected)


def check_folded_bands(h: ComplexArray) -> float:
    """max |levels of the cell's H(k) − the primitive cell's folded levels|."""
    nk1, nk2 = h.shape[:2]
    levels = np.linalg.eigvalsh(h)
    return float(np.abs(levels - primitive_bands(velmora.k_grid(nk1, nk2))).max())


# ---------------------------------------------------------------------------
# The sweep
# ---------------------------------------------------------------------------

class Grid:
    """The grid-dependent inputs, built once."""

    def __init__(self, nk: int, T: float, threads: int) -> None:
        self.nk, self.T, self.threads = nk, T, threads
        self.cell = checkerboard()
        self.h = self.cell.hamiltonian(nk, nk)
        self.weights = velmora.uniform_weights(nk, nk)
        self.v = np.zeros((nk, nk, 1, 1), dtype=np.complex128)    # no long-range part
        self.starts = {name: diagonal_start(self.h.shape, occ) for name, occ in STARTS.items()}

    def states(self, U: float, J: float) -> list[State]:
        interaction = self.cell.local_interaction(velmora.kanamori(2, U, J=J))
        out = []
        for name, p0 in self.starts.items():
            result = velmora.solve(self.weights, self.h, self.v, p0, FILLING, self.T,
                                   local_interaction=interaction, threads=self.threads)
            out.append(summarise(result, U, J, name))
        return out


def lowest(states: list[State]) -> State:
    return min(states, key=lambda s: s.free_energy)


# ---------------------------------------------------------------------------
# Plot
# ---------------------------------------------------------------------------

SPIN_CODE = {"PM": 0, "FM": 1, "AFM": 2}
SPIN_COLOURS = ["#d9d9d9", "#dd8452", "#4c72b0"]


def cell_edges(x: FloatArray) -> FloatArray:
    """Edges of the cells around the points x (halfway between neighbours)."""
    if x.size == 1:
        return np.array([x[0] - 0.5, x[0] + 0.5])
    middle = 0.5 * (x[1:] + x[:-1])
    edges: FloatArray = np.concatenate([[2 * x[0] - middle[0]], middle, [2 * x[-1] - middle[-1]]])
    return edges


def plot_map(ax: Axes, us: FloatArray, ratios: FloatArray, kept: list[list[State]]) -> None:
    codes = np.array([[SPIN_CODE[s.spin] for s in row] for row in kept], dtype=np.float64)
    rows = np.arange(len(ratios), dtype=np.float64)
    u_edges = cell_edges(us)
    ax.pcolormesh(u_edges, cell_edges(rows), codes, cmap=ListedColormap(SPIN_COLOURS),
                  vmin=-0.5, vmax=2.5, shading="flat")
    for i, row in enumerate(kept):
        for j, s in enumerate(row):
            if s.orbital == "AFO":
                ax.add_patch(Rectangle((float(u_edges[j]), i - 0.5), float(u_edges[j + 1] - u_edges[j]), 1.0,
                                       fill=False, hatch="//", lw=0, edgecolor="k", alpha=0.5))
            ax.text(s.U, i, s.phase.replace("+", "\n"), ha="center", va="center", fontsize=7)
    for name, colour in zip(("paramagnet", "ferromagnet", "Néel antiferromagnet"), SPIN_COLOURS):
        ax.plot([], [], "s", color=colour, ms=9, label=name)
    ax.add_patch(Rectangle((0.0, 0.0), 0.0, 0.0, fill=False, hatch="//", lw=0, label="antiferro-orbital"))
    ax.set_yticks(rows, [f"{r:g}" for r in ratios])
    ax.set_xlabel("U / t")
    ax.set_ylabel("J / U")
    ax.set_title("state of lowest free energy (FO: ≥ 95 % in one orbital)")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=4, fontsize=8)


def plot_orders(ax: Axes, us: FloatArray, row: list[State], ratio: float) -> None:
    ax.plot(us, [s.m_F for s in row], "o-", color="tab:orange", label=r"$m_F$ (uniform moment)")
    ax.plot(us, [s.m_AF for s in row], "s-", color="tab:blue", label=r"$m_{AF}$ (staggered moment)")
    ax.plot(us, [s.tau_F for s in row], "^--", color="tab:green", label=r"$\tau_F$ (orbital polarisation)")
    ax.plot(us, [s.tau_AF for s in row], "v--", color="tab:purple", label=r"$\tau_{AF}$ (staggered orbital)")
    ax.set_ylim(-0.05, 1.08)
    ax.set_xlabel("U / t")
    ax.set_ylabel("per site")
    ax.set_title(f"order parameters of the kept state, J/U = {ratio:g}")
    ax.legend(loc="upper left", fontsize=8)


# ---------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="reduced run (6x6 grid, 2 x 2 points of (U, J/U)) for tests")
    parser.add_argument("--output", default="kanamori_two_orbital.png", help="PNG path")
    parser.add_argument("--temperature", type=float, default=0.05, help="T in units of t")
    parser.add_argument("--threads", type=int, default=1, help="OpenMP threads per solve (default 1)")
    args = parser.parse_args()

    T = args.temperature
    if args.small:
        nk = 6
        us = np.array([2.0, 8.0])
        ratios = np.array([0.0, 0.2])
    else:
        nk = 12
        us = np.asarray(np.arange(0.0, 8.0 + 1e-9, 1.0), dtype=np.float64)
        ratios = np.array([0.0, 0.1, 0.2, 0.25])

    check_atomic_limit()
    model = Grid(nk, T, args.threads)
    folded = check_folded_bands(model.h)
    print()
    print(f"square lattice, checkerboard cell (2 sites), {nk}x{nk} k-grid, quarter filling "
          f"(1 electron per site), T = {T:g} t")
    print(f"hoppings t_a = {T_A:g}, t_b = {T_B:g}, t_ab = +-{T_AB:g}; Kanamori U' = U - 2J, J' = J")
    print(f"cell bands against the folded primitive bands: max difference {folded:.1e}")
    assert folded < 1e-12

    started = time.perf_counter()
    all_states: list[list[list[State]]] = []
    for ratio in ratios:
        all_states.append([model.states(float(u), float(ratio * u)) for u in us])
    elapsed = time.perf_counter() - started
    kept = [[lowest(states) for states in row] for row in all_states]
    runs = [s for row in all_states for states in row for s in states]
    not_converged = sum(not s.converged for s in runs)

    print()
    print(f"state of lowest free energy over {len(us)} x {len(ratios)} points, {len(STARTS)} starts each "
          f"({len(runs)} runs, {not_converged} not converged)")
    print("  J/U \\ U " + " ".join(f"{u:>8.1f}" for u in us))
    for ratio, row in zip(ratios, kept):
        print(f"  {ratio:6.2f}  " + " ".join(f"{s.phase:>8s}" for s in row))

    print()
    print("    U/t   J/U | phase       m_F    m_AF   tau_F  tau_AF            F  start     F_next - F")
    for ratio, row, states_row in zip(ratios, kept, all_states):
        for s, states in zip(row, states_row):
            # the lowest state of another phase, if any start found one
            others = [o.free_energy for o in states if o.phase != s.phase]
            gap = f"{min(others) - s.free_energy:10.4f}" if others else "         -"
            flag = "" if all(o.converged for o in states) else "  (not converged)"
            print(f"  {s.U:5.1f}  {ratio:4.2f} | {s.phase:9s} {s.m_F:6.3f}  {s.m_AF:6.3f}  {s.tau_F:6.3f}  "
                  f"{s.tau_AF:6.3f}  {s.free_energy:11.6f}  {s.start:8s} {gap}{flag}")
    print(f"{len(runs)} Hartree-Fock runs in {elapsed:.1f} s")

    fig, axes = plt.subplots(1, 3, figsize=(18, 5.5), gridspec_kw={"width_ratios": [1.4, 1, 1]})
    plot_map(axes[0], us, ratios, kept)
    plot_orders(axes[1], us, kept[0], float(ratios[0]))
    hund = int(np.argmin(np.abs(ratios - 0.2)))                    # ferromagnet, then orbital order
    plot_orders(axes[2], us, kept[hund], float(ratios[hund]))
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    plt.close(fig)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()

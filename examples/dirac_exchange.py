"""Exchange enhancement of the gap of a massive lattice Dirac insulator.

Model
    Two orbitals per unit cell (a pseudospin), lattice constant a = 1,
    energies in units of the hopping t:

        H(k) = M(k) σz + v (sin kx σx + sin ky σy),
        M(k) = m + B (2 − cos kx − cos ky).

    Near Γ this is the massive Dirac Hamiltonian m σz + v (kx σx + ky σy),
    with the gap 2m; the Wilson term B gaps the lattice doublers at X and M
    (there M = m + 2B and m + 4B). The lower band is filled: one electron
    per unit cell (weights 1/nk², electron_density0 = 1), T = 0.01 t.
    H(k) is built from its hoppings (velmora.hamiltonian_from_hoppings,
    H(k) = Σ_R t(R) e^{ik·R}):

        t(0) = (m + 2B) σz,   t(±x̂) = −(B/2) σz ∓ (iv/2) σx,
        t(±ŷ) = −(B/2) σz ∓ (iv/2) σy.

Interaction
    Coulomb repulsion in a layer a distance d_gate from a metallic gate on
    either side (dual-gate screening), as a scalar kernel per unit-cell area:

        V(q) = (2π e²/ε) tanh(|q| d_gate) / |q|,   V(0) = 2π (e²/ε) d_gate,

    with the dimensionless coupling α = e²/(ε a t). The gate cuts off the
    1/q divergence, so the value at q = 0 is the q → 0 limit itself. |q| is
    the shortest lattice vector of q (q taken in the zone [−π, π)²), so
    V(q) is periodic, real and even: every V(q) is a real scalar, so the Fock
    matrices are Hermitian. Keeping only the shortest q + G is the
    long-wavelength part of the interaction (each orbital's charge spread
    over about a cell); velmora.kernel_from_continuum would instead sum over
    all G for point orbitals, and for the 1/q tail that sum diverges (the
    on-site Coulomb energy of a point charge), so this kernel is built here.

Kernel placement
    V is built in FFT order (q = 0 at index 0, q = 2π fftfreq) and passed as
    np.fft.ifftshift(V, axes=(0, 1)), which puts q = 0 at index ⌈nk/2⌉; the
    self-energy then comes back indexed like H,

        Σ(k_m) = −(1/N) Σ_j V(k_m − k_j) P(k_j),

    and the script recomputes Σ by that sum, written out without FFTs
    (velmora.reference.self_energy_direct), and prints its largest difference
    from F − H along the band path.

Physics
    The filled band has P(k) = (1 − d̂(k)·σ)/2 with d = (v sin kx, v sin ky, M).
    Its exchange term adds +(1/2N) Σ_k' V(k − k') d̂(k')·σ to H: both the mass
    and the velocity grow, so the gap widens, by an amount that grows with α.

Run
    python examples/dirac_exchange.py [--small] [--output dirac.png]
"""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

import velmora  # noqa: E402
import velmora.reference as ref  # noqa: E402

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
IntArray = NDArray[np.intp]

SIGMA_X = np.array([[0, 1], [1, 0]], dtype=np.complex128)
SIGMA_Y = np.array([[0, -1j], [1j, 0]], dtype=np.complex128)
SIGMA_Z = np.array([[1, 0], [0, -1]], dtype=np.complex128)


@dataclass(frozen=True)
class Model:
    mass: float = 0.2
    wilson: float = 1.0
    velocity: float = 1.0
    d_gate: float = 5.0
    T: float = 0.01


def hoppings(model: Model) -> dict[tuple[int, int], ComplexArray]:
    """t(R) of M(k) σz + v (sin kx σx + sin ky σy), M(k) = m + B (2 − cos kx − cos ky)."""
    b, v = model.wilson, model.velocity
    table: dict[tuple[int, int], ComplexArray] = {(0, 0): (model.mass + 2.0 * b) * SIGMA_Z}
    for sign in (1, -1):
        table[(sign, 0)] = -0.5 * b * SIGMA_Z - sign * 0.5j * v * SIGMA_X
        table[(0, sign)] = -0.5 * b * SIGMA_Z - sign * 0.5j * v * SIGMA_Y
    return table


def hamiltonian(model: Model, nk: int) -> ComplexArray:
    """H(k) on the grid k = 2π i / nk, shape (nk, nk, 2, 2)."""
    return velmora.hamiltonian_from_hoppings(hoppings(model), nk, nk)


def gated_coulomb_fft_order(alpha: float, d_gate: float, nk: int) -> FloatArray:
    """V(q) = 2π α tanh(|q| d)/|q| in FFT order (q = 0 at index 0); V(0) = 2π α d."""
    q1 = 2.0 * np.pi * np.fft.fftfreq(nk)  # shortest representatives in [−π, π)
    qx, qy = np.meshgrid(q1, q1, indexing="ij")
    q = np.hypot(qx, qy)
    safe_q = np.where(q > 0.0, q, 1.0)
    v: FloatArray = np.where(q > 0.0, 2.0 * np.pi * alpha * np.tanh(q * d_gate) / safe_q,
                             2.0 * np.pi * alpha * d_gate)
    return v


def lower_band_projector(h: ComplexArray) -> ComplexArray:
    """P(k) = |u_-(k)><u_-(k)|: the bare ground state, used as p0."""
    _, vecs = np.linalg.eigh(h)
    lower = vecs[..., :, 0]
    p: ComplexArray = lower[..., :, None] * lower.conj()[..., None, :]
    return p


PATH = [("Γ", (0.0, 0.0)), ("X", (0.5, 0.0)), ("M", (0.5, 0.5)), ("Γ", (0.0, 0.0))]


def path_indices(nk: int) -> tuple[IntArray, IntArray, FloatArray, FloatArray]:
    """Grid points on Γ(0,0) → X(π,0) → M(π,π) → Γ (nk/2 steps per segment, which
    land on grid points for an even nk): (i1, i2, distance along the path, ticks)."""
    kappa, distance, ticks = velmora.k_path(PATH, nk // 2)
    index = np.rint(kappa * nk).astype(np.intp) % nk
    return index[:, 0], index[:, 1], distance, ticks


def solve(model: Model, nk: int, alpha: float) -> velmora.ScfResult:
    h = hamiltonian(model, nk)
    v_pass = np.fft.ifftshift(gated_coulomb_fft_order(alpha, model.d_gate, nk), axes=(0, 1))
    # The exchange alone: both orbitals sit at one point of the cell, so the
    # direct term of the uniform charge would be one constant, and the gate's
    # neutralising background cancels it.
    return velmora.solve(velmora.uniform_weights(nk, nk), h, v_pass[..., None, None].astype(np.complex128),
                         lower_band_projector(h), 1.0, model.T, hartree=False)


def gamma_gap(result: velmora.ScfResult) -> float:
    """Gap at Γ (grid point (0, 0)) of the Hartree–Fock levels."""
    levels = result.levels()[0, 0]
    return float(levels[1] - levels[0])


def plot(path: str, model: Model, nk: int, h: ComplexArray, alpha: float, main: velmora.ScfResult,
         sweep: list[tuple[float, velmora.ScfResult]]) -> None:
    i1, i2, x, ticks = path_indices(nk)
    fig, (ax_b, ax_g) = plt.subplots(1, 2, figsize=(12, 4.8),
                                     gridspec_kw={"width_ratios": [1.4, 1.0]})
    for label, e, color, ls in (("bare H(k)", np.linalg.eigvalsh(h), "grey", "--"),
                                (f"Hartree–Fock, α = {alpha:g}", main.levels(), "tab:blue", "-")):
        midgap = 0.5 * (float(e[..., 0].max()) + float(e[..., 1].min()))
        on_path = e[i1, i2] - midgap
        ax_b.plot(x, on_path[:, 0], label=label, color=color, ls=ls, lw=1.6)
        ax_b.plot(x, on_path[:, 1], color=color, ls=ls, lw=1.6)
    ax_b.set_xticks(ticks, [label for label, _ in PATH])
    for t in ticks:
        ax_b.axvline(t, color="k", lw=0.5)
    ax_b.axhline(0.0, color="k", lw=0.5, ls=":")
    ax_b.set_xlim(0, ticks[-1])
    ax_b.set_ylabel("E − E(midgap)  (t)")
    ax_b.set_title(f"bands along Γ–X–M–Γ, {nk}×{nk} grid, m = {model.mass:g} t, "
                   f"$d_{{gate}}$ = {model.d_gate:g} a")
    ax_b.legend(loc="center", fontsize=9)

    ax_g.plot([a for a, _ in sweep], [gamma_gap(r) for _, r in sweep], "o-", color="tab:blue", label="Hartree–Fock gap at Γ")
    ax_g.axhline(2.0 * model.mass, color="grey", ls="--", label=f"bare gap 2m = {2 * model.mass:g} t")
    ax_g.set_xlabel(r"coupling $\alpha = e^2/(\varepsilon a t)$")
    ax_g.set_ylabel(r"gap at $\Gamma$  (t)")
    ax_g.set_title("exchange enhancement of the gap")
    ax_g.set_ylim(bottom=0.0)
    ax_g.legend(loc="upper left", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="reduced run (16x16 grid) for tests")
    parser.add_argument("--output", default="dirac_exchange.png", help="PNG path")
    parser.add_argument("--alpha", type=float, default=0.2, help="coupling e^2/(eps a t)")
    args = parser.parse_args()

    model = Model()
    nk = 16 if args.small else 48
    h = hamiltonian(model, nk)
    bare = np.linalg.eigvalsh(h)
    bare_gap = float((bare[..., 1] - bare[..., 0]).min())
    print(f"massive lattice Dirac model, {nk}x{nk} k-grid: m = {model.mass:g} t, "
          f"B = {model.wilson:g} t, v = {model.velocity:g} t a, T = {model.T:g} t")
    print(f"gated Coulomb kernel: alpha = {args.alpha:g}, d_gate = {model.d_gate:g} a, "
          f"V(q=0) = {2 * np.pi * args.alpha * model.d_gate:.4f} t a^2")

    start = time.perf_counter()
    main_run = solve(model, nk, args.alpha)
    gamma_bare = 2.0 * model.mass
    gamma_hf = gamma_gap(main_run)
    print(f"converged in {main_run.iterations} iterations: energy {main_run.energy:.8f} t per cell, "
          f"mu = {main_run.mu:.6f} t")
    print(f"residual max|F P - P F| of the result = {main_run.commutator:.2e}")

    i1, i2, _, _ = path_indices(nk)
    sigma_np = ref.self_energy_direct(main_run.density, main_run.v_coulomb, main_run.weights)
    placement_err = float(np.abs(sigma_np - (main_run.fock - h))[i1, i2].max())
    print(f"kernel placement: max |Sigma_numpy - (F - H)| on the path = {placement_err:.2e}")

    print(f"gap at Gamma: bare {gamma_bare:.6f} t -> Hartree-Fock {gamma_hf:.6f} t "
          f"(enhancement x{gamma_hf / gamma_bare:.3f})")
    print(f"smallest direct gap: bare {bare_gap:.6f} t -> Hartree-Fock {main_run.direct_gap():.6f} t")

    alphas = np.linspace(0.0, 0.4, 5 if args.small else 9)
    sweep = [(float(a), solve(model, nk, float(a))) for a in alphas]
    print()
    print("  alpha   gap(Gamma)/t   enhancement   iterations")
    for a, r in sweep:
        g = gamma_gap(r)
        print(f"  {a:5.3f}   {g:12.6f}   {g / gamma_bare:11.4f}   {r.iterations:10d}")
    print(f"{1 + len(sweep)} Hartree-Fock runs in {time.perf_counter() - start:.1f} s")
    plot(args.output, model, nk, h, args.alpha, main_run, sweep)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()

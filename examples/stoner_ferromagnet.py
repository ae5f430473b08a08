"""Stoner ferromagnetism of the square-lattice band, in Hartree–Fock.

Model
    A spinful nearest-neighbour band on the square lattice,

        H(k) = ε(k) · 1,   ε(k) = −2t (cos kx + cos ky),

    d = 2 with the orbital index a = spin (↑, ↓): velmora.Model with one
    orbital per site, the bonds −t to x̂ and ŷ and spinful=True, whose
    kernel(onsite=U) is a contact interaction U between the two spin
    orbitals of the site, same spin included: V_ab(q) = U for every (a, b),
    flat in q. Lengths are in lattice constants, energies in units of t.
    The weights are 1/nk², so the electron count is a filling per site
    (both spins), and the magnetisation m = n↑ − n↓ is per site.

Direct and exchange terms
    The runs keep both (velmora.solve's default, hartree=True). For a
    contact interaction the exchange is Σ(k) = −U · (1/N) Σ_k' P(k'), minus
    U times the mean density matrix: each spin band is lowered by U n_σ; the
    direct term raises both by U n, so that together each spin sees
    U n_σ̄ (the Hubbard mean field). With one site per cell the direct term
    is the same for both spins and constant at fixed filling, so the
    magnetic physics is Stoner's:

        E(m) − E(0) = (m²/4) (1/N(E_F) − U) + O(m⁴),

    and the paramagnet is unstable above U_c = 1/N(E_F).

N(E_F), numerically, from the same band
    N(E_F) is the density of states per spin per site at the Fermi level,
    computed on the same k-grid and at the same temperature as the
    Hartree–Fock runs, with each level broadened by −∂f/∂ε:

        N(E_F) = (1/N) Σ_k f_k (1 − f_k) / T,   f_k = f(ε(k) − μ₀),

    μ₀ being the chemical potential of the paramagnet (n/2 electrons per spin
    per site, found by bisection). This is the uniform spin susceptibility
    per spin of the free band on this grid at this T, so U_c = 1/N(E_F) is
    exactly where the paramagnetic solution of these runs turns unstable;
    the sweep in U resolves it to one step of the U grid.

What the run does
    For every U of the sweep it converges twice: from a slightly polarised
    p0 (Model.start with a moment 0.05 along z, n/2 ± 0.025 on the diagonal:
    the paramagnet is a fixed point, so an unpolarised start would stay
    there) and from the unpolarised p0 (the paramagnet, for the comparison
    of free energies E − TS) with
    velmora.solve: Anderson mixing of the density with a free-energy line
    search, to max |P_out − P_in| < 1e-10. Plain fixed-point iteration slows
    down near U_c (critical slowing down: one U step below the onset it needs
    well over a thousand iterations); the mixing takes a few dozen.

Run
    python examples/stoner_ferromagnet.py [--small] [--output stoner.png]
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

# Magnetisation above which a converged state counts as ferromagnetic. A
# paramagnet converged to 1e-10 keeps |m| far below this even just below U_c;
# one U step past U_c gives m ~ 0.05.
M_THRESHOLD = 1e-3


def square_lattice(t: float = 1.0) -> velmora.Model:
    """One orbital per site, hopping −t to the four neighbours, both spins."""
    return velmora.Model(np.eye(2), [("site", (0.0, 0.0))],
                         [(-t, "site", "site", (1, 0)), (-t, "site", "site", (0, 1))], spinful=True)


def band(h: ComplexArray) -> FloatArray:
    """ε(k) = −2t (cos kx + cos ky): the spin-up entry of H(k), (nk, nk, 2, 2)."""
    eps: FloatArray = np.ascontiguousarray(h[..., 0, 0].real)
    return eps


def stoner_dos(eps: FloatArray, filling: float, T: float) -> tuple[float, float]:
    """(μ₀, N(E_F)) of the paramagnet: μ₀ holds n/2 electrons per spin per
    site, N(E_F) = (1/N) Σ_k f(1 − f) / T (velmora.reference: the same
    Fermi function and μ search as the core)."""
    levels = eps[..., None]
    weights = velmora.uniform_weights(*eps.shape)
    mu0 = ref.find_mu_exact(levels, weights, T, 0.5 * filling)
    return mu0, ref.occupation_sums(levels, weights, mu0, T).dos


def thermal_dos(eps: FloatArray, energies: FloatArray, T: float) -> FloatArray:
    """Density of states per spin per site, each level broadened by −∂f/∂ε:
    N(E_F) of stoner_dos at every energy."""
    levels = eps[..., None]
    weights = velmora.uniform_weights(*eps.shape)
    return np.array([ref.occupation_sums(levels, weights, float(e), T).dos for e in energies])


@dataclass
class Solution:
    """One converged (or exhausted) Hartree–Fock run of the spin model."""

    U: float
    n_up: float
    n_dn: float
    energy: float
    mu: float
    iterations: int
    converged: bool

    @property
    def m(self) -> float:
        return self.n_up - self.n_dn


def solve(model: velmora.Model, nk: int, U: float, filling: float, T: float, polarisation: float) -> Solution:
    """Hartree–Fock of the spin model from p0 = diag(n/2 + δ/2, n/2 − δ/2)
    (a moment δ along z).

    The energy compared between the phases is the free energy E − TS: at
    finite T it is what the self-consistent state minimises.
    """
    p0 = model.start(nk, nk, filling, moments=[[0.0, 0.0, polarisation]])
    result = velmora.solve(velmora.uniform_weights(nk, nk), model.hamiltonian(nk, nk),
                           model.kernel(nk, nk, onsite=U), p0, model.count(filling), T)
    n_up, n_dn = result.orbital_occupations()
    return Solution(U=U, n_up=float(n_up), n_dn=float(n_dn), energy=result.free_energy, mu=result.mu,
                    iterations=result.iterations, converged=result.converged)


def locate_transition(U: FloatArray, m: FloatArray) -> tuple[float, float]:
    """(last U with m below M_THRESHOLD, first U at or above it); nan if none."""
    below = U[m < M_THRESHOLD]
    above = U[m >= M_THRESHOLD]
    return (float(below.max()) if below.size else float("nan"),
            float(above.min()) if above.size else float("nan"))


def fit_critical_u(U: FloatArray, m: FloatArray, points: int = 4) -> float:
    """U_c from m² ∝ (U − U_c) over the first `points` magnetised points."""
    sel = np.flatnonzero(m >= M_THRESHOLD)[:points]
    if sel.size < 2:
        return float("nan")
    slope, intercept = np.polyfit(U[sel], m[sel] ** 2, 1)
    return float(-intercept / slope)


def plot(path: str, eps: FloatArray, T: float, filling: float, mu0: float, n_ef: float,
         U: FloatArray, ferro: list[Solution], para: list[Solution], u_fit: float,
         nk: int) -> None:
    m = np.array([s.m for s in ferro])
    dE = np.array([f.energy - p.energy for f, p in zip(ferro, para)])
    u_c = 1.0 / n_ef
    fig, (ax_dos, ax_m, ax_e) = plt.subplots(1, 3, figsize=(15, 4.6))

    energies = np.asarray(np.linspace(float(eps.min()) - 0.5, float(eps.max()) + 0.5, 600),
                          dtype=np.float64)
    dos = thermal_dos(eps, energies, T)
    ax_dos.plot(energies, dos, color="k", lw=1.2)
    occupied = energies <= mu0
    ax_dos.fill_between(energies[occupied], dos[occupied], color="tab:blue", alpha=0.3,
                        label=f"occupied, n/2 = {filling / 2:g} per spin")
    ax_dos.axvline(mu0, color="tab:red", ls="--", lw=1)
    ax_dos.plot([mu0], [n_ef], "o", color="tab:red",
                label=f"$E_F$ = {mu0:.3f} t, $N(E_F)$ = {n_ef:.4f} / t")
    ax_dos.set_xlabel(r"energy $\varepsilon$ / t")
    ax_dos.set_ylabel(r"DOS per spin per site, $N(\varepsilon)$ (1/t)")
    ax_dos.set_title(f"paramagnetic band, {nk}×{nk} grid, T = {T:g} t")
    ax_dos.legend(loc="upper left", fontsize=8)

    ax_m.plot(U, m, "o-", color="tab:blue", label="Hartree–Fock")
    ax_m.axvline(u_c, color="tab:red", ls="--",
                 label=f"Stoner: $U_c = 1/N(E_F)$ = {u_c:.3f} t")
    if np.isfinite(u_fit):
        ax_m.axvline(u_fit, color="tab:green", ls=":",
                     label=f"fit $m^2 \\propto U - U_c$: {u_fit:.3f} t")
    ax_m.axhline(filling, color="grey", lw=0.8, ls="-.", label=f"saturation m = n = {filling:g}")
    ax_m.set_xlabel("U / t")
    ax_m.set_ylabel(r"magnetisation $m = n_\uparrow - n_\downarrow$ (per site)")
    ax_m.set_title(f"magnetisation at filling n = {filling:g}")
    ax_m.set_ylim(-0.02, 1.08 * filling)
    ax_m.legend(loc="center left", fontsize=8)

    ax_e.plot(U, dE, "s-", color="tab:purple")
    ax_e.axhline(0.0, color="grey", lw=0.8)
    ax_e.axvline(u_c, color="tab:red", ls="--", label=f"$U_c$ = {u_c:.3f} t")
    ax_e.legend(loc="lower left", fontsize=8)
    ax_e.set_xlabel("U / t")
    ax_e.set_ylabel(r"$F_{\rm FM} - F_{\rm PM}$, $F = E - TS$ (t per site)")
    ax_e.set_title("free-energy gain of the ferromagnet")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="reduced run (24x24 grid, 7 values of U) for tests")
    parser.add_argument("--output", default="stoner_ferromagnet.png", help="PNG path")
    parser.add_argument("--filling", type=float, default=0.9,
                        help="electrons per site, both spins (default 0.9)")
    parser.add_argument("--temperature", type=float, default=0.1, help="T in units of t")
    args = parser.parse_args()

    nk = 24 if args.small else 48
    U = np.asarray(np.linspace(3.0, 6.0, 7) if args.small else np.arange(2.0, 7.0 + 1e-9, 0.25),
                   dtype=np.float64)
    filling, T = args.filling, args.temperature

    model = square_lattice()
    eps = band(model.hamiltonian(nk, nk))
    mu0, n_ef = stoner_dos(eps, filling, T)
    u_c = 1.0 / n_ef
    print(f"square lattice, {nk}x{nk} k-grid, filling n = {filling:g} per site, T = {T:g} t")
    print(f"paramagnet: E_F = {mu0:.6f} t, N(E_F) = {n_ef:.6f} per spin per site per t")
    print(f"Stoner criterion: U_c = 1/N(E_F) = {u_c:.4f} t")
    print()
    print("    U/t        m      n_up      n_dn       F_FM       F_PM   F_FM-F_PM  iterations")
    start = time.perf_counter()
    ferro: list[Solution] = []
    para: list[Solution] = []
    for u in U:
        fm = solve(model, nk, float(u), filling, T, polarisation=0.05)
        pm = solve(model, nk, float(u), filling, T, polarisation=0.0)
        ferro.append(fm)
        para.append(pm)
        flag = "" if fm.converged and pm.converged else "  (not converged)"
        print(f"{u:7.3f} {fm.m:8.5f} {fm.n_up:9.5f} {fm.n_dn:9.5f} {fm.energy:10.6f} "
              f"{pm.energy:10.6f} {fm.energy - pm.energy:11.3e} {fm.iterations:6d}{flag}")
    elapsed = time.perf_counter() - start

    m = np.array([s.m for s in ferro])
    u_below, u_above = locate_transition(U, m)
    u_fit = fit_critical_u(U, m)
    inside = u_below < u_c <= u_above
    print()
    print(f"transition (m > {M_THRESHOLD:g}) between U = {u_below:.3f} t and U = {u_above:.3f} t")
    print(f"Stoner U_c = {u_c:.4f} t inside that bracket: {'yes' if inside else 'NO'}")
    print(f"U_c from m^2 linear in U just above the transition: {u_fit:.4f} t")
    print(f"{2 * len(U)} Hartree-Fock runs in {elapsed:.1f} s")
    plot(args.output, eps, T, filling, mu0, n_ef, U, ferro, para, u_fit, nk)
    print(f"plot written to {args.output}")


if __name__ == "__main__":
    main()

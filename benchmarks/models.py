"""The benchmarks' models, in plain vectorised NumPy.

A `Model` holds everything one call of the module needs: weights, H(k), the
kernel V(q) already placed as the module wants it (``np.fft.ifftshift`` of the
FFT-order kernel: q = 0 at index ceil(n/2) on each axis), a start p0, the
target electron count n0 and T.

The zoo of bench_convergence.py (`all_models`, `model`):

* the square lattice with a contact U, seeded random tight-binding models with
  smooth kernels, a spin-diagonal model;
* the Stoner example (examples/stoner_ferromagnet.py: 48x48, n = 0.9,
  T = 0.1) at its onset U_c = 1/N(E_F) and at the neighbouring points of the
  example's U grid (step 0.25), 4.25 t (just below) and 4.50 t (just above);
* the spinful honeycomb lattice at half filling near the Neel onset, on a
  24x24 and a 30x30 grid, started from a weak staggered moment;
* a narrow-band d = 8 model at T = 0.002 (eight overlapping bands ~0.4 wide);
* a strongly coupled model (exchange scale six times the bandwidth);
* two competing self-consistent states: a square lattice in its first-order
  (metastable) window, started paramagnetic and polarised (a `twin` pair).

The workloads of bench_module.py (`timing_model`): a d-orbital random
tight-binding lattice of band width ~12 with a scalar screened kernel, in an
exchange-dominated version (far from self-consistency for many iterations) and
a weakly coupled one.

The physics the benchmarks check results with is velmora.reference.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

import velmora
import velmora.reference as ref


@dataclass
class Model:
    """One Hartree-Fock problem, ready for the module.

    weights (nk1, nk2) float64; H and p0 (nk1, nk2, d, d) complex128; V
    (nk1, nk2, 1, 1) or (nk1, nk2, d, d) complex128, ifftshifted (q = 0 at
    index ceil(n/2)). n0 = sum_k w_k tr P(k). `spin` = (up orbitals, down
    orbitals) for the magnetisation of spin models. `twin` names the model with
    the same weights, H, V, n0 and T but another start (two competing states);
    `same_as` names a model with the same physics under other weights.
    """

    key: str
    label: str
    weights: np.ndarray
    H: np.ndarray
    V: np.ndarray
    p0: np.ndarray
    n0: float
    T: float
    note: str = ""
    spin: tuple | None = None
    twin: str | None = None
    same_as: str | None = None

    @property
    def grid(self) -> tuple[int, int]:
        return self.H.shape[0], self.H.shape[1]

    @property
    def d(self) -> int:
        return self.H.shape[2]

    @property
    def wsum(self) -> float:
        return float(np.sum(self.weights))

    @property
    def wbar(self) -> float:
        return float(np.mean(self.weights))

    @property
    def bandwidth(self) -> float:
        e = np.linalg.eigvalsh(self.H)
        return float(e.max() - e.min())

    @property
    def u_eff(self) -> float:
        """Exchange scale w_bar * sum_q V(q) (largest over the kernel's entries):
        the on-site value of the real-space interaction, the U of a contact
        interaction with the same q-sum."""
        return self.wbar * float(np.abs(self.V.sum(axis=(0, 1))).max())

    def args(self, p0: np.ndarray | None = None) -> tuple:
        """(weights, H, V, p0, n0, T): the leading arguments of the module's calls."""
        return (self.weights, self.H, self.V, self.p0 if p0 is None else p0, self.n0, self.T)

    def magnetisation(self, P: np.ndarray) -> float:
        """(n_up - n_down) per unit weight, nan for models without spin."""
        if self.spin is None:
            return float("nan")
        diag = np.einsum("...aa->...a", P).real
        up, dn = self.spin
        return float(np.sum(self.weights * (diag[..., up].sum(-1) - diag[..., dn].sum(-1))) / self.wsum)


def shifted(v_fft: np.ndarray) -> np.ndarray:
    """A kernel in FFT order (q = 0 at index 0) placed as the module wants it."""
    return np.ascontiguousarray(np.fft.ifftshift(v_fft, axes=(0, 1)).astype(np.complex128))


# ---------------------------------------------------------------------------
# Building blocks
# ---------------------------------------------------------------------------

def k_mesh(nk1: int, nk2: int | None = None):
    """Crystal momenta 2 pi kappa of the grid (velmora.k_grid), as two (nk1, nk2) arrays."""
    return tuple(np.moveaxis(2.0 * np.pi * velmora.k_grid(nk1, nk1 if nk2 is None else nk2), -1, 0))


def q_squared(nk1: int, nk2: int | None = None) -> np.ndarray:
    """|q|^2 on the grid in FFT order (q = 0 at index 0, minimal image)."""
    q1 = 2.0 * np.pi * np.fft.fftfreq(nk1, d=1.0 / nk1) / nk1
    q2 = q1 if nk2 is None else 2.0 * np.pi * np.fft.fftfreq(nk2, d=1.0 / nk2) / nk2
    return q1[:, None] ** 2 + q2[None, :] ** 2


def kernel(nk: int, kind: str, u_eff: float, wbar: float) -> np.ndarray:
    """Smooth, positive, even scalar kernel in FFT order, scaled so that
    wbar * sum_q V(q) = u_eff."""
    q2 = q_squared(nk)
    if kind == "gauss":
        shape = np.exp(-q2 / 2.0)              # Gaussian of width 1 (inverse lattice constants)
    elif kind == "yukawa":
        shape = 1.0 / np.sqrt(q2 + 0.7 ** 2)   # 2D screened Coulomb, screening 0.7
    else:
        raise ValueError(kind)
    v = u_eff / (wbar * shape.sum()) * shape
    return v.astype(np.complex128)[:, :, None, None]


def screened_kernel(nk1: int, nk2: int, U: float) -> np.ndarray:
    """Scalar V(q) = U / (1 + |q|^2), placed as the module wants it."""
    v = U / (1.0 + q_squared(nk1, nk2))
    return shifted(v[..., None, None])


def random_tight_binding(nk: int, d: int, seed: int, hop: float = 0.5, nk2: int | None = None) -> np.ndarray:
    """H(k) = sum_R t_R e^{ik.R} with t_{-R} = t_R^H: a random Hermitian on-site
    block t_0 and random complex d x d hoppings hop * N(0, 1) / sqrt(2) on
    R = (1,0), (0,1), (1,1), (1,-1); on an nk x nk grid, or nk x nk2."""
    rng = np.random.default_rng(seed)

    def cmat():
        return rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))

    t0 = cmat()
    t0 = 0.5 * (t0 + t0.conj().T)
    K1, K2 = k_mesh(nk, nk2)
    H = np.broadcast_to(t0, K1.shape + (d, d)).astype(np.complex128)
    for r1, r2 in ((1, 0), (0, 1), (1, 1), (1, -1)):
        t = hop * cmat() / np.sqrt(2.0)
        ph = np.exp(1j * (K1 * r1 + K2 * r2))[..., None, None]
        H = H + ph * t + np.conj(ph) * t.conj().T
    return np.ascontiguousarray(H)


def random_hermitian(shape: tuple, seed: int, scale: float = 1.0) -> np.ndarray:
    """Seeded Hermitian matrices with N(0, 1) real and imaginary parts, times scale."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    return np.ascontiguousarray(scale * 0.5 * (a + np.conj(np.swapaxes(a, -1, -2))))


def random_start(nk: int, d: int, n_per_cell: float, seed: int, amp: float = 0.1) -> np.ndarray:
    """(n/d) * 1 plus a seeded, k-independent, traceless Hermitian perturbation."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))
    a = 0.5 * (a + a.conj().T)
    a -= np.trace(a) / d * np.eye(d)
    scale = np.abs(np.linalg.eigvalsh(a)).max()
    a *= amp / scale if scale > 0 else 0.0
    p = n_per_cell / d * np.eye(d) + a
    return np.ascontiguousarray(np.broadcast_to(p, (nk, nk, d, d)).astype(np.complex128))


def square_band(nk: int) -> np.ndarray:
    """eps(k) = -2 (cos k1 + cos k2): the nearest-neighbour band, t = 1."""
    K1, K2 = k_mesh(nk)
    return -2.0 * (np.cos(K1) + np.cos(K2))


# ---------------------------------------------------------------------------
# The zoo
# ---------------------------------------------------------------------------

def square_lattice_model(key: str, U: float, nk: int = 32, T: float = 0.02, filling: float = 0.6,
                         polarisation: float = 0.1, tilt: float = 0.0, note: str = "",
                         twin: str | None = None) -> Model:
    """Spinful nearest-neighbour square lattice (d = 2, orbital = spin), contact
    interaction U (flat kernel, shape (nk, nk, 1, 1)), weights 1/N. The start is
    k-independent with n_up - n_down = polarisation along an axis tilted by
    `tilt` (radians) from z."""
    eps = square_band(nk)
    H = np.zeros((nk, nk, 2, 2), dtype=np.complex128)
    H[..., 0, 0] = eps
    H[..., 1, 1] = eps
    axis = np.array([[np.cos(tilt), np.sin(tilt)], [np.sin(tilt), -np.cos(tilt)]])
    p = 0.5 * filling * np.eye(2) + 0.5 * polarisation * axis
    p0 = np.ascontiguousarray(np.broadcast_to(p, H.shape).astype(np.complex128))
    start = f"start m={polarisation:g}" + (f" tilted {tilt:g} rad" if tilt else " along z")
    return Model(key=key, label=f"square lattice, contact U={U:.4g}, n={filling:g}, T={T:g}, {start}",
                 weights=np.full((nk, nk), 1.0 / nk ** 2), H=H,
                 V=np.full((nk, nk, 1, 1), U, dtype=np.complex128), p0=p0, n0=filling, T=T,
                 note=note, spin=([0], [1]), twin=twin)


def tb_model(key, nk, d, seed, n_cell, T, kind, lam, grid_weights=False, scale_kernel=True,
             note="", same_as=None) -> Model:
    """Random tight-binding model with interaction strength u_eff = lam * bandwidth
    for weights 1/N. grid_weights=True puts weight 1 on every k-point: with
    scale_kernel the kernel is divided by N and the target count multiplied by
    N (the same physics, energies N times larger); without it the kernel stays
    as it was for weights 1/N, so the exchange becomes N times stronger."""
    H = random_tight_binding(nk, d, seed)
    npts = nk * nk
    e = np.linalg.eigvalsh(H)
    V = kernel(nk, kind, lam * float(e.max() - e.min()), 1.0 / npts)
    w = np.full((nk, nk), 1.0 / npts)
    n0 = n_cell
    if grid_weights:
        w = np.ones((nk, nk))
        n0 = n_cell * npts
        if scale_kernel:
            V = V / npts
    label = (f"random TB d={d}, {kind} kernel, T={T:g}, n={n_cell:g}/cell"
             + (", weights 1" if grid_weights else ""))
    return Model(key=key, label=label, weights=w, H=H, V=shifted(V),
                 p0=random_start(nk, d, n_cell, seed + 1000), n0=n0, T=T, note=note, same_as=same_as)


def spin_diagonal_model(key, nk, seed, n_cell, T, lam) -> Model:
    """Two orbitals x two spins (d = 4): the same random complex hopping in both
    spin blocks, no spin mixing; a scalar kernel keeps the exchange
    spin-block-diagonal. Started spin-polarised (m = 0.32)."""
    h = random_tight_binding(nk, 2, seed)
    H = np.zeros((nk, nk, 4, 4), dtype=np.complex128)
    H[..., :2, :2] = h
    H[..., 2:, 2:] = h
    e = np.linalg.eigvalsh(H)
    npts = nk * nk
    V = kernel(nk, "gauss", lam * float(e.max() - e.min()), 1.0 / npts)
    blk = random_start(nk, 2, n_cell / 2, seed + 1000, amp=0.05)
    p0 = np.zeros_like(H)
    p0[..., :2, :2] = blk + 0.08 * np.eye(2)
    p0[..., 2:, 2:] = blk - 0.08 * np.eye(2)
    return Model(key=key, label=f"spin-diagonal TB, 2 orbitals x 2 spins, gauss kernel, T={T:g}, "
                                f"n={n_cell:g}/cell",
                 weights=np.full((nk, nk), 1.0 / npts), H=H, V=shifted(V), p0=p0, n0=n_cell, T=T,
                 note="spin blocks never mix, but inside each block the orbitals do",
                 spin=([0, 1], [2, 3]))


def stoner_onset(nk: int = 48, filling: float = 0.9, T: float = 0.1) -> float:
    """U_c = 1/N(E_F) of the square-lattice band on this grid at this T, with
    N(E_F) = (1/N) sum_k f(1 - f)/T at the paramagnet's mu (the example's
    criterion): where the paramagnet of the exchange-only model turns unstable."""
    eps = square_band(nk)[..., None]
    w = np.full((nk, nk), 1.0 / nk ** 2)
    mu = ref.find_mu_exact(eps, w, T, 0.5 * filling)
    return 1.0 / ref.occupation_sums(eps, w, mu, T).dos


def stoner_models() -> list[Model]:
    """The Stoner example (48x48, n = 0.9, T = 0.1, start n/2 +- 0.025) at U_c
    and at the two points of its U grid around it. At U_c the paramagnet's
    linear response has unit gain: the polarisation of the start decays only
    through the quartic term, so plain iteration is sub-linear."""
    uc = stoner_onset()
    kw = dict(nk=48, T=0.1, filling=0.9, polarisation=0.05)
    return [
        square_lattice_model("stoner-Uc", uc, **kw,
                             note=f"at the Stoner onset U_c = 1/N(E_F) = {uc:.4f}: critical, collinear"),
        square_lattice_model("stoner-4.25", 4.25, **kw,
                             note=f"one U step below: paramagnet, linear gain U/U_c = {4.25 / uc:.3f}"),
        square_lattice_model("stoner-4.50", 4.50, **kw,
                             note=f"one U step above: small moment, gain near 1 at the fixed point"),
    ]


def honeycomb_neel_onset(nk: int, T: float) -> float:
    """Mean-field Neel onset of the exchange-only honeycomb model: a staggered
    moment m gives each spin the sublattice potential -+U m/2, which induces
    n_A - n_B = (U m/2) (1/N) sum_k tanh(|g|/2T)/|g| per spin at half filling,
    so U_c = 2 / [(1/N) sum_k tanh(|g_k|/2T)/|g_k|] (limit 1/2T at Dirac points)."""
    K1, K2 = k_mesh(nk)
    a = np.abs(1.0 + np.exp(1j * K1) + np.exp(1j * K2))
    safe = np.where(a > 1e-12, a, 1.0)
    x = np.where(a > 1e-12, np.tanh(a / (2.0 * T)) / safe, 1.0 / (2.0 * T))
    return float(2.0 / np.mean(x))


def honeycomb_model(key: str, nk: int, U: float = 2.15, T: float = 0.02, moment: float = 0.05) -> Model:
    """Spinful honeycomb lattice, d = 4, orbital a = 2*spin + sublattice,
    nearest-neighbour hopping t = 1: h_AB(k) = -(1 + e^{ik1} + e^{ik2}).
    Half filling (2 electrons per cell, weights 1/N). Contact U on every pair
    of orbitals of the same site: V_ab(q) = U when a and b are on the same
    sublattice (either spin), 0 otherwise, a (d, d) kernel flat in q. Started
    from the free density plus a weak staggered moment along z."""
    K1, K2 = k_mesh(nk)
    g = -(1.0 + np.exp(1j * K1) + np.exp(1j * K2))
    h = np.zeros((nk, nk, 2, 2), dtype=np.complex128)
    h[..., 0, 1] = g
    h[..., 1, 0] = np.conj(g)
    H = np.ascontiguousarray(np.einsum("st,...ab->...satb", np.eye(2), h).reshape(nk, nk, 4, 4))
    sub = np.arange(4) % 2
    V = np.zeros((nk, nk, 4, 4), dtype=np.complex128)
    V[..., sub[:, None] == sub[None, :]] = U
    # Free density at half filling (mu = 0 by particle-hole symmetry) plus
    # +-moment/2 on the diagonal: A up / B down raised, A down / B up lowered.
    e, vec = ref.bands(H)
    p0 = ref.density(e, vec, 0.0, T)
    p0[..., np.arange(4), np.arange(4)] += 0.5 * moment * np.array([1.0, -1.0, -1.0, 1.0])
    uc = honeycomb_neel_onset(nk, T)
    return Model(key=key, label=f"honeycomb, spinful, contact U={U:g}, half filling, T={T:g}, "
                                f"start staggered m={moment:g}",
                 weights=np.full((nk, nk), 1.0 / nk ** 2), H=H, V=V, p0=np.ascontiguousarray(p0),
                 n0=2.0, T=T, spin=([0, 1], [2, 3]),
                 note=f"Neel onset on this grid U_c = {uc:.4f} (gain U/U_c = {U / uc:.3f}); Dirac "
                      f"points on the grid; (d,d) kernel")


def narrow_band_model(key: str = "narrow-d8", nk: int = 24, seed: int = 21) -> Model:
    """d = 8 narrow bands: the random tight binding of seed 21 scaled by 0.1, so
    eight bands ~0.4 wide overlap within 1.85; a Gaussian kernel with
    u_eff = 2.0 (about that whole width), T = 0.002, 4.5 electrons per cell.
    Occupations change over 0.002 while the exchange reshuffles the bands by
    O(1): charge sloshing between bands, then slow linear convergence."""
    H = 0.1 * random_tight_binding(nk, 8, seed)
    n_cell = 4.5
    return Model(key=key, label=f"narrow bands d=8, gauss kernel, T=0.002, n={n_cell:g}/cell",
                 weights=np.full((nk, nk), 1.0 / nk ** 2), H=H,
                 V=shifted(kernel(nk, "gauss", 2.0, 1.0 / nk ** 2)),
                 p0=random_start(nk, 8, n_cell, seed + 1000), n0=n_cell, T=0.002,
                 note="bands ~0.4 wide, T = 0.002, u_eff = 2 against a 1.85 manifold")


def strong_coupling_model(key: str = "tb3-u6", nk: int = 24, seed: int = 31) -> Model:
    """d = 3 random tight binding with a screened-Coulomb kernel, u_eff = 6 x
    the bandwidth, T = 0.05, 1.4 electrons per cell."""
    return tb_model(key, nk, 3, seed, 1.4, 0.05, "yukawa", 6.0,
                    note="exchange scale six times the bandwidth")


def competing_states() -> list[Model]:
    """Square lattice, 32x32, n = 0.9, T = 0.05, U = 4.6: inside the first-order
    window of the exchange-only model (the paramagnet is locally stable up to
    U_c = 5.45, the ferromagnet m ~ 0.2 exists from U ~ 4.2 and is lower here by
    ~2e-3 per site; the barrier lies near m ~ 0.06). The same problem started
    almost paramagnetic (m = 0.02) and polarised (m = 0.4)."""
    kw = dict(nk=32, T=0.05, filling=0.9)
    return [
        square_lattice_model("fo-para", 4.6, polarisation=0.02, twin="fo-ferro", **kw,
                             note="metastable paramagnet reachable (higher free energy)"),
        square_lattice_model("fo-ferro", 4.6, polarisation=0.4, twin="fo-para", **kw,
                             note="ferromagnet m ~ 0.2 (the lower state)"),
    ]


def base_models() -> list[Model]:
    """Ten models: the square-lattice example and variations of it, random
    tight binding from weak to strong coupling and under both weight
    normalisations, a spin-diagonal model."""
    return [
        square_lattice_model("sq-U7.5", 7.5, note="the example as shipped"),
        square_lattice_model("sq-U7.5-m0.4", 7.5, polarisation=0.4,
                             note="the example started closer to saturation"),
        square_lattice_model("sq-U4", 4.0, note="below the Stoner threshold"),
        square_lattice_model("sq-tilt", 5.0, nk=10, T=0.1, tilt=0.3,
                             note="spin-rotated start: by symmetry a collinear problem, "
                                  "r is rounding-small throughout"),
        tb_model("tb2-weak", 24, 2, 11, 0.9, 0.05, "gauss", 0.2),
        tb_model("tb3-strong", 24, 3, 12, 1.4, 0.02, "yukawa", 1.0),
        tb_model("tb3-strong-w1", 24, 3, 12, 1.4, 0.02, "yukawa", 1.0, grid_weights=True,
                 note="tb3-strong with weights 1, kernel / N, count x N", same_as="tb3-strong"),
        tb_model("tb4-weak", 24, 4, 13, 1.7, 0.1, "gauss", 0.3),
        tb_model("tb2-w1-raw", 12, 2, 11, 0.9, 0.05, "gauss", 0.2, grid_weights=True,
                 scale_kernel=False,
                 note="weights 1, kernel not divided by N: exchange N = 144 times that of "
                      "weights 1/N"),
        spin_diagonal_model("spin-d4", 24, 14, 1.3, 0.01, 0.8),
    ]


QUICK = ("sq-tilt", "tb2-weak", "stoner-4.50", "fo-para", "fo-ferro")


def all_models(quick: bool = False) -> list[Model]:
    """Every model; with quick, a small subset that runs in seconds."""
    models = (base_models() + stoner_models()
              + [honeycomb_model("honeycomb-24", 24), honeycomb_model("honeycomb-30", 30),
                 narrow_band_model(), strong_coupling_model()]
              + competing_states())
    return [m for m in models if m.key in QUICK] if quick else models


def model(key: str) -> Model:
    """The model of that key."""
    return next(m for m in all_models() if m.key == key)


# ---------------------------------------------------------------------------
# Timing workloads (bench_module.py)
# ---------------------------------------------------------------------------

U_FAR = 1000.0    # exchange-dominated: DIIS stalls with residuals well above 0.3
U_NEAR = 4.0      # weak coupling: converges in ~10 iterations


def timing_model(nk1: int, nk2: int, d: int, T: float, regime: str) -> Model:
    """The random tight-binding lattice (seed 7, hoppings scaled by 1/sqrt(d) so
    that the band width stays ~12 at every d) with the scalar kernel
    U/(1 + |q|^2), d/2 electrons per k-point, weights 1/(nk1 nk2), started from
    a random Hermitian matrix. regime "far": U = U_FAR; "near": U = U_NEAR
    (bench_module converges it and kicks the converged density)."""
    U = {"far": U_FAR, "near": U_NEAR}[regime]
    H = np.ascontiguousarray(random_tight_binding(nk1, d, 7, hop=1.0, nk2=nk2) / np.sqrt(d))
    return Model(key=f"{regime}-{nk1}x{nk2}x{d}-T{T:g}",
                 label=f"random TB d={d}, screened kernel U={U:g}, T={T:g}, {regime} start",
                 weights=np.full((nk1, nk2), 1.0 / (nk1 * nk2)), H=H, V=screened_kernel(nk1, nk2, U),
                 p0=random_hermitian((nk1, nk2, d, d), 11 if regime == "far" else 13),
                 n0=d / 2.0, T=T)

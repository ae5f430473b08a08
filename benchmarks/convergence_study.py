"""Convergence study of the velmora SCF loop.

Measures how many iterations `velmora.hartreefock_iteration_zentho` needs to
reach comm_tol = 1e-10 and 1e-8 (max_iter = 300) on a set of models, for
diis_size 0 and 6 and mixing_alpha in {-1, -0.5, 0, 0.5, 1}, and writes a
Markdown report (benchmarks/results/convergence.md; with --quick,
benchmarks/results/convergence_quick.md).

Every returned density P is checked independently in NumPy: F = H + Sigma[P]
is rebuilt, the commutator residual r = max|F P - P F| is measured, and one
more plain step P1 = f(F) gives the density change max|P1 - P|, with the
chemical potential placed to machine precision on the electron count of P
itself (so the change measures self-consistency, not the precision of the
module's chemical-potential search).

Runs that do not converge are re-run with shorter max_iter to sample their
trajectory (within one process repeated calls give identical results, so a
run with max_iter = m repeats the first m iterations of the longer one); the plain
iteration (diis_size = 0) keeps no history, so its whole trajectory is
recorded exactly by chaining one-iteration calls.  Each failure is then
classified: still converging, stall, oscillation, parked at the resolution of
the chemical-potential search, quasi-Newton excursions out of the physical
range, divergence, NaN.

Usage (from the repository root):
    .venv/bin/python benchmarks/convergence_study.py            # full study, a few minutes
    .venv/bin/python benchmarks/convergence_study.py --quick    # under a minute

The module runs on one OpenMP thread by default (--threads to change): on a
shared two-core machine OpenMP's spinning barriers make a two-thread run many
times slower as soon as another process competes for a core, and the loop's
results do not depend on the thread count beyond the last bits of its sums.
"""

from __future__ import annotations

import argparse
import hashlib
import math
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent


def _parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description="Convergence study of the velmora SCF loop.")
    p.add_argument("--quick", action="store_true", help="four of the models only (under a minute)")
    p.add_argument("--threads", type=int, default=1, help="OpenMP threads for the module (default 1)")
    p.add_argument("--max-iter", type=int, default=300)
    p.add_argument("--child-hash", default=None, help=argparse.SUPPRESS)
    p.add_argument("--child-out", default=None, help=argparse.SUPPRESS)
    p.add_argument("--out", default=None, help="Markdown report to write (default: benchmarks/results/"
                                               "convergence.md, or convergence_quick.md with --quick)")
    return p.parse_args(argv)


ARGS = _parse_args() if __name__ == "__main__" else _parse_args([])
ORIGINAL_ENV = dict(os.environ)
if __name__ == "__main__":
    # Must happen before the module (and with it the OpenMP runtime) is loaded.
    os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402


def _file_digest(path: str) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()[:16]


def _locate_module() -> str | None:
    """The extension file that `import velmora` will load (first on sys.path)."""
    for entry in sys.path:
        hits = sorted(Path(entry or ".").glob("velmora/_velmora*.so")) if Path(entry or ".").is_dir() else []
        if hits:
            return str(hits[0])
    return None


SO_PATH = _locate_module()
SO_DIGEST = _file_digest(SO_PATH) if SO_PATH else "unknown"
SO_MTIME = Path(SO_PATH).stat().st_mtime if SO_PATH else 0.0

import velmora  # noqa: E402

from machine import cpu_model  # noqa: E402
from models import fermi, k_mesh, kernel, q_squared, random_start  # noqa: E402

TOLS = (1e-10, 1e-8)
ALPHAS = (-1.0, -0.5, 0.0, 0.5, 1.0)
DIIS_ACCEL = 6
MU_COUNT_TOL = 1e-10   # the module's chemical-potential search: |count - target| < 1e-10 ...
MU_WIDTH_TOL = 1e-10   # ... or a bracket narrower than 1e-10
SAME_STATE_TOL = 1e-7  # energies per cell closer than this are taken as one self-consistent state
EARLY_WINDOW = 20      # iterations watched for quasi-Newton excursions


# ---------------------------------------------------------------------------
# Models
# ---------------------------------------------------------------------------

@dataclass
class Model:
    key: str
    label: str
    weights: np.ndarray     # (nk, nk) float64
    H: np.ndarray           # (nk, nk, d, d) complex128
    V_fft: np.ndarray       # (nk, nk, 1, 1) complex128, q = 0 at index 0
    p0: np.ndarray          # (nk, nk, d, d) complex128
    n0: float               # target electron count, sum_k w_k tr P(k)
    T: float
    note: str = ""
    spin: tuple | None = None  # (up orbitals, down orbitals) for the magnetisation
    twin: str | None = None    # key of a model with the same physics under other weights

    def __post_init__(self):
        # The kernel as the module wants it: FFT order shifted by half the grid,
        # so that Sigma(k) comes back indexed like H(k).
        self.V = np.ascontiguousarray(np.fft.ifftshift(self.V_fft, axes=(0, 1)))

    @property
    def nk(self) -> int:
        return self.H.shape[0]

    @property
    def d(self) -> int:
        return self.H.shape[2]

    @property
    def npts(self) -> int:
        return self.H.shape[0] * self.H.shape[1]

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
        """Exchange scale w_bar * sum_q V(q): the on-site value of the real-space
        interaction, i.e. the U of a contact interaction with the same sum."""
        return self.wbar * float(np.sum(self.V_fft.real))


def random_tight_binding(nk: int, d: int, seed: int, hop: float = 0.5) -> np.ndarray:
    """H(k) = sum_R t_R e^{ik.R} with t_{-R} = t_R^H: a random Hermitian on-site
    block t_0 and random complex d x d hoppings on R = (1,0), (0,1), (1,1), (1,-1)."""
    rng = np.random.default_rng(seed)

    def cmat():
        return rng.normal(size=(d, d)) + 1j * rng.normal(size=(d, d))

    t0 = cmat()
    t0 = 0.5 * (t0 + t0.conj().T)
    K1, K2 = k_mesh(nk)
    H = np.broadcast_to(t0, (nk, nk, d, d)).astype(np.complex128)
    for r1, r2 in ((1, 0), (0, 1), (1, 1), (1, -1)):
        t = hop * cmat() / np.sqrt(2.0)
        ph = np.exp(1j * (K1 * r1 + K2 * r2))[..., None, None]
        H = H + ph * t + np.conj(ph) * t.conj().T
    assert np.allclose(H, np.conj(np.swapaxes(H, -1, -2)))
    return np.ascontiguousarray(H)


def square_lattice_model(key: str, U: float, nk: int = 32, T: float = 0.02, filling: float = 0.6,
                         polarisation: float = 0.1, tilt: float = 0.0, note: str = "") -> Model:
    """The square-lattice example: spinful nearest-neighbour band, contact
    interaction U (the example itself: U = 7.5, n = 0.6, T = 0.02, 32 x 32).  The start is k-independent with
    n_up - n_down = polarisation along an axis tilted by `tilt` (radians) from z."""
    K1, K2 = k_mesh(nk)
    eps = -2.0 * (np.cos(K1) + np.cos(K2))
    H = np.zeros((nk, nk, 2, 2), dtype=np.complex128)
    H[..., 0, 0] = eps
    H[..., 1, 1] = eps
    axis = np.array([[np.cos(tilt), np.sin(tilt)], [np.sin(tilt), -np.cos(tilt)]])
    p = 0.5 * filling * np.eye(2) + 0.5 * polarisation * axis
    p0 = np.ascontiguousarray(np.broadcast_to(p, H.shape).astype(np.complex128))
    start = f"start m={polarisation:g}" + (f" tilted {tilt:g} rad" if tilt else " along z")
    return Model(key=key, label=f"square lattice, contact U={U:g}, n={filling:g}, T={T:g}, {start}",
                 weights=np.full((nk, nk), 1.0 / nk ** 2), H=H,
                 V_fft=np.full((nk, nk, 1, 1), U, dtype=np.complex128), p0=p0, n0=filling, T=T,
                 note=note, spin=([0], [1]))


def tb_model(key, nk, d, seed, n_cell, T, kind, lam, grid_weights=False, scale_kernel=True,
             note="", twin=None) -> Model:
    """Random tight-binding model with interaction strength u_eff = lam * bandwidth
    for weights 1/N.  grid_weights=True puts weight 1 on every k-point: with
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
    return Model(key=key, label=label, weights=w, H=H, V_fft=V,
                 p0=random_start(nk, d, n_cell, seed + 1000), n0=n0, T=T, note=note, twin=twin)


def spin_diagonal_model(key, nk, seed, n_cell, T, lam) -> Model:
    """Two orbitals x two spins (d = 4): the same random complex hopping in both
    spin blocks, no spin mixing; a scalar kernel keeps the exchange
    spin-block-diagonal.  Started spin-polarised (m = 0.32)."""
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
                 weights=np.full((nk, nk), 1.0 / npts), H=H, V_fft=V, p0=p0, n0=n_cell, T=T,
                 note="spin blocks never mix, but inside each block the orbitals do",
                 spin=([0, 1], [2, 3]))


def build_models(quick: bool) -> list[Model]:
    models = [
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
                 note="tb3-strong with weights 1, kernel / N, count x N", twin="tb3-strong"),
        tb_model("tb4-weak", 24, 4, 13, 1.7, 0.1, "gauss", 0.3),
        tb_model("tb2-w1-raw", 12, 2, 11, 0.9, 0.05, "gauss", 0.2, grid_weights=True,
                 scale_kernel=False,
                 note="weights 1, kernel not divided by N: exchange N = 144 times that of "
                      "weights 1/N"),
        spin_diagonal_model("spin-d4", 24, 14, 1.3, 0.01, 0.8),
    ]
    if quick:
        keep = ("sq-U7.5", "sq-tilt", "tb2-weak", "tb4-weak")
        models = [m for m in models if m.key in keep]
    return models


# ---------------------------------------------------------------------------
# Independent NumPy check of a density
# ---------------------------------------------------------------------------

def self_energy(m: Model, P: np.ndarray) -> np.ndarray:
    """Sigma(k) = -w_bar sum_k' V(k - k') P(k'), circular convolution with V in FFT order."""
    vq = np.fft.fft2(m.V_fft[..., 0, 0])[..., None, None]
    return -m.wbar * np.fft.ifft2(np.fft.fft2(P, axes=(0, 1)) * vq, axes=(0, 1))


def mu_for_count(evals: np.ndarray, weights: np.ndarray, T: float, target: float) -> float:
    """Chemical potential for a given count, by bisection to machine precision."""
    lo = float(evals.min()) - 50.0 * T
    hi = float(evals.max()) + 50.0 * T
    w = weights[..., None]
    for _ in range(300):
        mid = 0.5 * (lo + hi)
        if mid <= lo or mid >= hi:
            break
        if float(np.sum(w * fermi((evals - mid) / T))) > target:
            hi = mid
        else:
            lo = mid
    return 0.5 * (lo + hi)


@dataclass
class Check:
    finite: bool
    r: float = math.nan          # max |F P - P F|, F = H + Sigma[P]
    dp: float = math.nan         # max |f(F) - P|, mu on the count of P itself
    count_err: float = math.nan  # sum_k w_k tr P - n0
    eig_lo: float = math.nan     # extreme eigenvalues of the P(k)
    eig_hi: float = math.nan
    mu_res: float = math.nan     # density change the chemical-potential tolerance allows
    fock_dev: float = math.nan   # max |F_module - F_numpy| when the module's Fock field is given
    magnetisation: float = math.nan

    @property
    def excursion(self) -> float:
        """How far the density's eigenvalues leave [0, 1]."""
        return max(0.0, -self.eig_lo, self.eig_hi - 1.0)

    @property
    def residual(self) -> float:
        return max(self.r, self.dp)


def mu_resolution(m: Model, evals: np.ndarray, mu: float) -> float:
    """First-order density change the module's chemical-potential tolerance
    allows: the search stops at a count within 1e-10 of the target or a bracket
    narrower than 1e-10, so mu can be off by up to about
    max(1e-10 / D, 5e-11), D = sum_k w_k sum_n (-f'), and an occupation by
    max(-f') times that."""
    fp = fermi((evals - mu) / m.T)
    fp = fp * (1.0 - fp) / m.T
    dos = float(np.sum(m.weights[..., None] * fp))
    if dos <= 0.0:
        return 0.0
    return float(fp.max()) * max(MU_COUNT_TOL / dos, 0.5 * MU_WIDTH_TOL)


def check_density(m: Model, P: np.ndarray, fock: np.ndarray | None = None) -> Check:
    if not np.all(np.isfinite(P)):
        return Check(finite=False)
    F = m.H + self_energy(m, P)
    evals, U = np.linalg.eigh(F)  # lower triangle, as the module reads it
    count = float(np.sum(m.weights * np.einsum("...aa->...", P).real))
    mu = mu_for_count(evals, m.weights, m.T, count)
    p1 = np.einsum("...an,...n,...bn->...ab", U, fermi((evals - mu) / m.T), np.conj(U))
    ph = 0.5 * (P + np.conj(np.swapaxes(P, -1, -2)))
    ev_p = np.linalg.eigvalsh(ph)
    c = Check(finite=True, r=float(np.max(np.abs(F @ P - P @ F))), dp=float(np.max(np.abs(p1 - P))),
              count_err=count - m.n0, eig_lo=float(ev_p.min()), eig_hi=float(ev_p.max()),
              mu_res=mu_resolution(m, evals, mu_for_count(evals, m.weights, m.T, m.n0)))
    if fock is not None:
        c.fock_dev = float(np.max(np.abs(fock - F)))
    if m.spin is not None:
        up, dn = m.spin
        diag = np.einsum("...aa->...a", P).real
        c.magnetisation = float(np.sum(m.weights[..., None] * (diag[..., up].sum(-1, keepdims=True)
                                                               - diag[..., dn].sum(-1, keepdims=True)))
                                / m.wsum)
    return c


# ---------------------------------------------------------------------------
# Runs
# ---------------------------------------------------------------------------

def call(m: Model, diis: int, alpha: float, tol: float, max_iter: int, p0=None):
    return velmora.hartreefock_iteration_zentho(m.weights, m.H, m.V, m.p0 if p0 is None else p0, m.n0, m.T,
                                                max_iter, tol, diis, alpha)


@dataclass
class Run:
    model: str
    diis: int
    alpha: float
    tol: float
    iterations: int = -1        # iterations run (the returned index + 1)
    energy: float = math.nan    # per unit weight (E / sum w)
    seconds: float = 0.0
    error: str | None = None
    check: Check | None = None
    converged: bool = False     # the module stopped before max_iter
    confirmed: str = ""         # NumPy's verdict on a converged run
    outcome: str = ""
    code: str = ""              # short form for the summary grid
    other_state: float | None = None  # energy above the model's lowest converged state
    density: np.ndarray | None = None
    perturbed: str = ""         # outcome from a start perturbed at the 1e-14 level


def plain_trajectory(m: Model, max_iter: int) -> dict:
    """The plain iteration, one call per iteration: exact per-iteration record of
    what the loop tests (r of P_out and max|P_out - P|), counts and energies."""
    x = m.p0
    dps, rs, counts, energies = [], [], [], []
    for _ in range(max_iter):
        P, F, E, _, _ = call(m, 0, 0.0, -1.0, 1, p0=x)
        dps.append(float(np.max(np.abs(P - x))))
        rs.append(float(np.max(np.abs(F @ P - P @ F))))
        counts.append(float(np.sum(m.weights * np.einsum("...aa->...", P).real)) - m.n0)
        energies.append(E / m.wsum)
        x = P
    return dict(dp=np.array(dps), r=np.array(rs), count=np.array(counts), energy=np.array(energies),
                final=x)


def sample_trajectory(m: Model, diis: int, alpha: float, tol: float, max_iter: int) -> list:
    """Re-runs with max_iter = mi: [(mi, Check, energy per cell, density)]."""
    points = sorted({max(1, max_iter // 10), max_iter // 3, (2 * max_iter) // 3}
                    | {max_iter - j for j in range(1, 5)})
    out = []
    for mi in points:
        P, _, E, _, _ = call(m, diis, alpha, tol, mi)
        out.append((mi, check_density(m, P), E / m.wsum, P))
    return out


def fmt(x, pattern: str = ".1e") -> str:
    if x is None:
        return "–"
    if isinstance(x, float) and math.isnan(x):
        return "NaN"
    return format(x, pattern)


def period(energies: np.ndarray) -> int | None:
    """Shortest period (2..4) with which the last energies repeat, if any."""
    e = np.asarray(energies, dtype=float)
    d1 = np.abs(np.diff(e))
    if len(e) < 6 or d1.max() == 0.0:
        return None
    for p in (2, 3, 4):
        if len(e) > p + 1 and np.max(np.abs(e[p:] - e[:-p])) < 0.05 * d1.max():
            return p
    return None


def classify(run: Run, series: list, tail_energies, excursion: float, tail_excursion: float, mu_res: float,
             exact: bool) -> tuple[str, str]:
    """series: [(iteration, residual)] with residual = max(r, density change);
    tail_energies: energies of the last consecutive iterations; excursion: how
    far the sampled densities' eigenvalues left [0, 1] (tail_excursion: in the
    last consecutive iterations only)."""
    c = run.check
    if not c.finite or not math.isfinite(run.energy):
        return "NaN in the returned density or energy", "NaN"
    its = [s[0] for s in series]
    res = np.array([s[1] for s in series])
    last = float(res[-1])
    tail = res[-50:] if exact else res[-5:]
    where = "" if exact else " (sampled)"
    p = period(tail_energies)
    if float(tail.max()) <= 3.0 * mu_res:
        cyc = f", period-{p} cycle" if p else ""
        on_way = (f"; earlier, density eigenvalues up to {fmt(excursion, '.2g')} outside [0, 1]"
                  if excursion > 0.05 else "")
        return (f"parked at the chemical-potential resolution: residual {fmt(float(tail.min()))}.."
                f"{fmt(float(tail.max()))} per iteration{where} vs resolution {fmt(mu_res)}{cyc}{on_way}"), "μ"
    if excursion > 0.05 and float(tail.min()) > 1e3:
        return (f"divergence: residual {fmt(float(tail.min()))}..{fmt(float(tail.max()))} over the last "
                f"iterations{where}, density eigenvalues in [{fmt(c.eig_lo)}, {fmt(c.eig_hi)}] at the end"), "div"
    if excursion > 0.05:
        when = "in the last iterations" if tail_excursion > 0.05 else "at earlier sampled iterations"
        return (f"quasi-Newton excursions: density eigenvalues up to {fmt(excursion, '.2g')} outside [0, 1] "
                f"({when}); residual over the last iterations {fmt(float(tail.min()))}.."
                f"{fmt(float(tail.max()))}{where}"), "erratic"
    # Compare with about 100 iterations earlier.
    j = int(np.searchsorted(its, its[-1] - 100))
    j = min(j, len(res) - 2)
    ref_it, ref = its[j], float(res[j])
    if ref > 0 and last < 0.5 * ref:
        rate = (last / ref) ** (1.0 / max(1, its[-1] - ref_it))
        target = max(run.tol, mu_res)
        more = math.log(target / last) / math.log(rate) if 0 < rate < 1 else math.inf
        return (f"still converging, too slowly: residual {fmt(ref)} at iteration {ref_it} -> {fmt(last)} at "
                f"{its[-1]} (factor {rate:.3f} per iteration, about {more:.0f} more needed)"), "slow"
    if p:
        return (f"period-{p} oscillation, residual {fmt(float(tail.min()))}..{fmt(float(tail.max()))}"
                f"{where}"), "osc"
    if ref > 0 and last > 10 * ref:
        return f"growing: residual {fmt(ref)} at iteration {ref_it} -> {fmt(last)}{where}", "grow"
    return (f"stall at residual {fmt(float(tail.min()))}..{fmt(float(tail.max()))}{where} "
            f"({fmt(ref)} at iteration {ref_it}; r of the returned density {fmt(c.r)})"), "stall"


def do_run(m: Model, diis: int, alpha: float, tol: float, max_iter: int) -> Run:
    run = Run(model=m.key, diis=diis, alpha=alpha, tol=tol)
    t = time.perf_counter()
    try:
        P, F, E, _, it = call(m, diis, alpha, tol, max_iter)
    except RuntimeError as exc:
        run.seconds = time.perf_counter() - t
        run.error = str(exc)
        run.outcome, run.code = f"error: {exc}", "err"
        return run
    run.seconds = time.perf_counter() - t
    run.iterations, run.energy = int(it) + 1, float(E) / m.wsum
    run.check = check_density(m, P, F)
    run.density = P
    run.converged = it < max_iter - 1
    if run.converged:
        c = run.check
        if c.r < tol and c.dp < tol:
            run.confirmed = "yes"
        elif c.r < tol and c.dp < max(tol, 3.0 * c.mu_res):
            run.confirmed = "within μ resolution"
        else:
            run.confirmed = "no"
        run.outcome, run.code = "converged", ""
    return run


# ---------------------------------------------------------------------------
# Study
# ---------------------------------------------------------------------------

def machine_info() -> dict:
    cpu = cpu_model()
    try:
        # nproc honours OMP_NUM_THREADS, which this script sets: ask with the caller's environment.
        env = {k: v for k, v in ORIGINAL_ENV.items() if k not in ("OMP_NUM_THREADS", "OMP_THREAD_LIMIT")}
        nproc = subprocess.run(["nproc"], capture_output=True, text=True, check=True, env=env).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        nproc = str(os.cpu_count())
    so = Path(velmora.__file__)
    try:
        head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.split("\n")
        dirty = [ln[3:] for ln in dirty if ln.strip()]
    except (OSError, subprocess.CalledProcessError):
        head, dirty = "unknown", []
    return dict(cpu=cpu, nproc=nproc, python=platform.python_version(), numpy=np.__version__,
                so=str(so), so_hash=SO_DIGEST,
                so_mtime=time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(SO_MTIME)),
                head=head, dirty=dirty, load=os.getloadavg())


def log(msg: str) -> None:
    print(msg, flush=True)


def study(models: list[Model], max_iter: int) -> dict:
    runs: dict[tuple, Run] = {}
    plain: dict[str, dict] = {}
    early: dict[tuple, tuple] = {}
    alpha_free: list[bool] = []
    settings = [(0, 0.0)] + [(DIIS_ACCEL, a) for a in ALPHAS]
    fock_dev = 0.0
    for m in models:
        t0 = time.perf_counter()
        log(f"[{m.key}] {m.label}")
        for tol in TOLS:
            for diis, alpha in settings:
                r = do_run(m, diis, alpha, tol, max_iter)
                runs[(m.key, diis, alpha, tol)] = r
                if r.check is not None and r.check.finite:
                    fock_dev = max(fock_dev, r.check.fock_dev)
                log(f"   diis={diis} alpha={alpha:+.1f} tol={tol:.0e}: "
                    + (f"{r.iterations} it" + ("" if r.converged else " (limit)") if r.error is None else r.error)
                    + f", {r.seconds:.2f} s")
        # diis_size 0 must ignore mixing_alpha.
        P1 = call(m, 0, 1.0, TOLS[-1], max_iter)[0]
        P0 = runs[(m.key, 0, 0.0, TOLS[-1])].density
        alpha_free.append(P0 is not None and bool(np.array_equal(P1, P0)))
        # Sensitivity to the last bits of the start (1e-14 Hermitian noise).
        rng = np.random.default_rng(7)
        noise = rng.normal(size=m.p0.shape) + 1j * rng.normal(size=m.p0.shape)
        p0n = np.ascontiguousarray(m.p0 + 0.5e-14 * (noise + np.conj(np.swapaxes(noise, -1, -2))))
        for diis, alpha in settings:
            try:
                _, _, _, _, itn = call(m, diis, alpha, TOLS[-1], max_iter, p0=p0n)
                runs[(m.key, diis, alpha, TOLS[-1])].perturbed = (str(itn + 1) if itn < max_iter - 1 else "✗")
            except RuntimeError as exc:
                runs[(m.key, diis, alpha, TOLS[-1])].perturbed = f"error: {exc}"
        # Exact plain trajectory.
        tr = plain_trajectory(m, max_iter)
        tr["chain_vs_run"] = float(np.max(np.abs(tr["final"] - call(m, 0, 0.0, -1.0, max_iter)[0])))
        plain[m.key] = tr
        # Early excursions of the accelerated runs.
        # Early iterations of the accelerated runs: how far the density handed to
        # the next iteration leaves [0, 1], and the residual that next iteration
        # measures (r of one plain step from it).
        for alpha in ALPHAS:
            worst, r_next = 0.0, []
            for mi in range(1, EARLY_WINDOW + 1):
                P = call(m, DIIS_ACCEL, alpha, -1.0, mi)[0]
                if not np.all(np.isfinite(P)):
                    worst = math.inf
                    r_next.append(math.nan)
                    continue
                ev = np.linalg.eigvalsh(0.5 * (P + np.conj(np.swapaxes(P, -1, -2))))
                worst = max(worst, -float(ev.min()), float(ev.max()) - 1.0)
                Pn, Fn, _, _, _ = call(m, 0, 0.0, -1.0, 1, p0=P)
                r_next.append(float(np.max(np.abs(Fn @ Pn - Pn @ Fn))))
            early[(m.key, alpha)] = (max(worst, 0.0), r_next)
        # Classify the failures.
        for diis, alpha in settings:
            sampled = None
            for tol in TOLS:
                r = runs[(m.key, diis, alpha, tol)]
                if r.converged or r.error is not None:
                    continue
                if diis == 0:
                    series = [(i + 1, max(tr["r"][i], tr["dp"][i])) for i in range(max_iter)]
                    exc = max(0.0, r.check.excursion)
                    out = classify(r, series, tr["energy"][-12:], exc, exc, r.check.mu_res, exact=True)
                else:
                    other = runs[(m.key, diis, alpha, TOLS[0] if tol == TOLS[-1] else TOLS[-1])]
                    same = (sampled is not None and other.density is not None and not other.converged
                            and np.array_equal(other.density, r.density))
                    if not same:
                        sampled = sample_trajectory(m, diis, alpha, tol, max_iter)
                    pts = sampled + [(max_iter, r.check, r.energy, r.density)]
                    series = [(mi, ck.residual if ck.finite else math.inf) for mi, ck, _, _ in pts]
                    exc = max([ck.excursion for _, ck, _, _ in pts if ck.finite] + [0.0])
                    exc_tail = max([ck.excursion for _, ck, _, _ in pts[-5:] if ck.finite] + [0.0])
                    out = classify(r, series, [E for _, _, E, _ in pts[-5:]], exc, exc_tail, r.check.mu_res,
                                   exact=False)
                r.outcome, r.code = out
        # Which converged runs ended on a higher state than the best one.
        conv = [r for (k, *_), r in runs.items() if k == m.key and r.converged and r.confirmed != "no"]
        if conv:
            best = min(r.energy for r in conv)
            for r in conv:
                if r.energy - best > SAME_STATE_TOL:
                    r.other_state = r.energy - best
        for r in runs.values():
            if r.model == m.key:
                r.density = None
        log(f"   ({time.perf_counter() - t0:.1f} s)")
    # Same physics, other weight normalisation: compare the densities after a few iterations.
    twins = []
    by_key = {m.key: m for m in models}
    for m in models:
        if m.twin and m.twin in by_key:
            o = by_key[m.twin]
            row = []
            for k in (1, 2, 3, 5):
                row.append(tuple(float(np.max(np.abs(call(m, d, 0.0, -1.0, k)[0] - call(o, d, 0.0, -1.0, k)[0])))
                                 for d in (0, DIIS_ACCEL)))
            twins.append((m.key, o.key, row))
    return dict(runs=runs, plain=plain, early=early, alpha_free=alpha_free, fock_dev=fock_dev, twins=twins)


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def alpha_label(diis: int, alpha: float) -> str:
    return "plain (diis 0)" if diis == 0 else f"diis {diis}, α={alpha:+g}"


def cell(r: Run) -> str:
    if r.error is not None:
        return "err"
    if not r.converged:
        return f"✗ {r.code}"
    s = str(r.iterations)
    if r.confirmed == "no":
        s += "?"
    if r.other_state is not None:
        s += "≠"
    return s


def fmt_e(x: float) -> str:
    return "NaN" if not math.isfinite(x) else f"{x:.9f}"


def report(models: list[Model], res: dict, info: dict, command: str, seconds: float, max_iter: int) -> str:
    runs, plain, early = res["runs"], res["plain"], res["early"]
    settings = [(0, 0.0)] + [(DIIS_ACCEL, a) for a in ALPHAS]
    L = []
    L.append("# Convergence of the SCF loop: iterations to comm_tol 1e-10 and 1e-8")
    L.append("")
    L.append(f"Command: `{command}`  ")
    L.append(f"Machine: {info['nproc']} cores (`nproc`), {info['cpu']}; Python {info['python']}, NumPy "
             f"{info['numpy']}; OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '')}; load average at "
             f"start {info['load'][0]:.2f}; wall time {seconds:.0f} s.  ")
    L.append(f"Module: `{info['so']}` (sha256 {info['so_hash']}…, built {info['so_mtime']}), repository "
             f"HEAD {info['head']}" + (f", uncommitted changes in {', '.join(info['dirty'])}"
                                       if info['dirty'] else ", no uncommitted source changes") + ".  ")
    L.append(f"max_iter = {max_iter}; a run counts as converged when the module stops before the last "
             f"allowed iteration (returned index < max_iter − 1). Iteration counts below are iterations "
             f"run, i.e. the returned index + 1.")
    L.append("")
    L.append("## Models")
    L.append("")
    L.append("u_eff = w̄·Σ_q V(q) is the exchange scale (the U of a contact interaction with the same "
             "q-sum); W is the bandwidth of H. Energies are per unit weight, E/Σw (per cell). "
             "μ-res. is the largest density change the chemical-potential tolerance allows at the "
             "converged state (see the last section).")
    L.append("")
    L.append("| key | model | grid, d | weights | W | u_eff | u_eff/W | T | count | μ-res. | note |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for m in models:
        mu_res = check_density(m, plain[m.key]["final"]).mu_res
        wdesc = "1/N" if abs(m.wbar * m.npts - 1.0) < 1e-12 else f"{m.wbar:g}"
        L.append(f"| {m.key} | {m.label} | {m.nk}×{m.nk}, {m.d} | {wdesc} | {m.bandwidth:.2f} | "
                 f"{m.u_eff:.3g} | {m.u_eff / m.bandwidth:.2f} | {m.T:g} | {m.n0:g} | {fmt(mu_res)} | "
                 f"{m.note} |")
    L.append("")
    grid_w = sorted({m.npts for m in models if abs(m.wbar - 1.0) < 1e-12})
    L.append("Weights: Σ = −w̄·Σ_k' V(k−k') P(k') uses the mean weight, while the electron count and "
             "the energy use Σ_k w_k as given. Weights 1 instead of 1/N therefore multiply the exchange "
             "by N"
             + (f" (N = {', '.join(str(n) for n in grid_w)} here)" if grid_w else "")
             + " and the target count must be N times larger. Dividing the kernel by N as well gives "
             "the same densities as weights 1/N, with energies N times larger; leaving the kernel alone "
             "makes the exchange N times stronger than the kernel's own scale suggests. Either way the "
             "chemical-potential search keeps its absolute count tolerance 1e-10, which is then N times "
             "finer per cell.")
    L.append("")
    # Summary grid
    L.append("## Iterations to convergence")
    L.append("")
    L.append("Each cell: iterations at comm_tol 1e-10 / at 1e-8. ✗ = not converged in "
             f"{max_iter}: μ parked at the chemical-potential resolution, slow still converging, osc "
             "oscillation, stall, erratic quasi-Newton excursions out of [0, 1], div divergence, NaN. "
             "≠ converged to a different (higher-energy) self-consistent state than the model's best; "
             "? NumPy does not confirm the stop.")
    L.append("")
    L.append("| model | " + " | ".join(alpha_label(d, a) for d, a in settings) + " |")
    L.append("|---|" + "---|" * len(settings))
    for m in models:
        row = [m.key]
        for d, a in settings:
            row.append(f"{cell(runs[(m.key, d, a, 1e-10)])} / {cell(runs[(m.key, d, a, 1e-8)])}")
        L.append("| " + " | ".join(row) + " |")
    L.append("")
    # Aggregates
    agg = aggregates(models, runs, settings)
    L.append("| setting | converged at 1e-8 | converged at 1e-10 | to a higher state | "
             "median iterations at 1e-8 | count changed by > 2 from a start perturbed by 1e-14 | "
             f"worst excursion of P's eigenvalues in iterations 1–{EARLY_WINDOW} |")
    L.append("|---|---|---|---|---|---|---|")
    for (d, a), g in agg.items():
        exc = "–" if d == 0 else fmt(max(early[(m.key, a)][0] for m in models), ".2g")
        L.append(f"| {alpha_label(d, a)} | {g['c8']}/{len(models)} | {g['c10']}/{len(models)} | "
                 f"{g['other']} | {fmt(g['median8'], '.0f') if g['median8'] is not None else '–'} | "
                 f"{g['moved']}/{len(models)} | {exc} |")
    L.append("")
    active = [m.key for m in models if float(plain[m.key]["r"].max()) > 1e-12]
    if active:
        L.append(f"Direction of the first quasi-Newton steps (diis {DIIS_ACCEL}): the commutator residual "
                 f"that the next iteration measures, at the first iteration i0 where the five values of "
                 f"mixing_alpha give different densities (before it, DIIS is in charge) and 4 iterations "
                 f"later; models whose commutator is not rounding-small.")
        L.append("")
        L.append("| model | i0 | " + " | ".join(f"α={a:+g}" for a in ALPHAS) + " |")
        L.append("|---|---|" + "---|" * len(ALPHAS))
        for k in active:
            i0 = first_split(early, k)
            if i0 is None:
                L.append(f"| {k} | – | " + " | ".join("–" for _ in ALPHAS) + " |")
                continue
            j = min(i0 + 4, EARLY_WINDOW - 1)
            L.append(f"| {k} | {i0 + 1} | " + " | ".join(
                f"{fmt(early[(k, a)][1][i0])} / {fmt(early[(k, a)][1][j])}" for a in ALPHAS) + " |")
        L.append("")
    # Details
    L.append("## All runs")
    L.append("")
    L.append("r and ΔP are NumPy's: the commutator residual of the returned density and the change of one "
             "more plain step from it (chemical potential exact, on the density's own count). For runs "
             "that stop, these confirm (or not) the module's test; for runs that do not, they describe "
             "the density left after the last iteration (an accelerator's output, not necessarily a "
             "physical density).")
    L.append("")
    L.append("m is the magnetisation per cell of the spin models. The column 'p0+1e-14' repeats the "
             "1e-8 run from a start perturbed by Hermitian noise of size 1e-14: iterations to 1e-8, or ✗.")
    L.append("")
    L.append("| model | diis | α | comm_tol | converged | iterations | p0+1e-14 | E/Σw | r | ΔP | m | outcome |")
    L.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for m in models:
        for tol in TOLS:
            for d, a in settings:
                r = runs[(m.key, d, a, tol)]
                c = r.check or Check(finite=False)
                conv = ("yes" + ("" if r.confirmed == "yes" else f" ({r.confirmed})")) if r.converged else "no"
                out = r.outcome
                if r.other_state is not None:
                    out += f"; a different state, {r.other_state:.2e} above the best"
                mag = fmt(c.magnetisation, ".4f") if m.spin is not None else "–"
                L.append(f"| {m.key} | {d} | {a:+g} | {tol:.0e} | {conv} | {r.iterations} | {r.perturbed or '–'} | "
                         f"{fmt_e(r.energy)} | "
                         f"{fmt(c.r)} | {fmt(c.dp)} | {mag} | {out} |")
    L.append("")
    L.append(f"Largest difference between the module's returned Fock field and NumPy's H + Σ[P] over all "
             f"runs: {res['fock_dev']:.1e} (checks the kernel placement and the NumPy reconstruction).")
    L.append(f"With diis_size 0, mixing_alpha 1 instead of 0 returned the same density bit for bit on "
             f"{sum(res['alpha_free'])} of {len(res['alpha_free'])} models (comm_tol 1e-8), so the plain column "
             f"stands for every mixing_alpha.")
    L.append("")
    # Chemical-potential precision
    L.append("## Chemical-potential precision and comm_tol = 1e-10")
    L.append("")
    L.append("The density change test compares P_out with the density the iteration started from; P_out "
             "is built with a chemical potential that the module's search fixes only to a count within "
             "1e-10 (or a bracket narrower than 1e-10). When the iteration is otherwise converged, that "
             "search can land on a different μ from one iteration to the next, and the density then moves "
             "by up to max(−f')·δμ without any physical change. The plain iteration below is recorded "
             "exactly, iteration by iteration (chained one-iteration calls, which reproduce the single "
             "300-iteration run bit for bit: largest difference shown).")
    L.append("")
    L.append("| model | μ-res. | first iteration with max(r, ΔP) < 1e-8 | … < 1e-10 | last 50 iterations: "
             "ΔP min..max | count error min..max | energy spread | chain vs run |")
    L.append("|---|---|---|---|---|---|---|---|")
    for m in models:
        tr = plain[m.key]
        res_it = np.maximum(tr["r"], tr["dp"])
        f8 = int(np.argmax(res_it < 1e-8)) + 1 if np.any(res_it < 1e-8) else None
        f10 = int(np.argmax(res_it < 1e-10)) + 1 if np.any(res_it < 1e-10) else None
        mu_res = check_density(m, tr["final"]).mu_res
        dp50, c50, e50 = tr["dp"][-50:], tr["count"][-50:], tr["energy"][-50:]
        L.append(f"| {m.key} | {fmt(mu_res)} | {f8 if f8 else 'never'} | {f10 if f10 else 'never'} | "
                 f"{fmt(float(dp50.min()))}..{fmt(float(dp50.max()))} | "
                 f"{fmt(float(c50.min()), '+.1e')}..{fmt(float(c50.max()), '+.1e')} | "
                 f"{fmt(float(e50.max() - e50.min()))} | {fmt(tr['chain_vs_run'])} |")
    L.append("")
    key, hashes, worst_diff = res["cross"]
    within = hashes[0] == hashes[1]
    distinct = len(set(hashes[1:]))
    nproc_ = len(hashes) - 1
    L.append(f"Reproducibility: the densities after 1..5 plain iterations of {key}, computed twice in this "
             f"process {'agree' if within else 'differ'} bit for bit; computed in this process and in "
             f"{nproc_ - 1} fresh ones they give {distinct} distinct results"
             + (f" (largest difference after 5 iterations {worst_diff:.1e})." if distinct > 1 else ".")
             + (" Runs marked erratic amplify last-bit differences, so their iteration counts can differ "
                "from one invocation to the next; the 'p0+1e-14' column measures that sensitivity within "
                "this invocation." if distinct > 1 else
                " The 'p0+1e-14' column measures how sensitive each run is to last-bit differences."))
    L.append("")
    L.extend(findings(models, runs, plain, early, settings, agg, max_iter, res.get("twins", ())))
    return "\n".join(L) + "\n"


def first_split(early, key) -> int | None:
    """First index in the early window where the mixing_alpha values disagree."""
    for i in range(EARLY_WINDOW):
        vals = [early[(key, a)][1][i] for a in ALPHAS]
        if any(not math.isfinite(v) for v in vals):
            return i
        if max(vals) > 1.05 * min(vals):
            return i
    return None


def aggregates(models, runs, settings) -> dict:
    agg = {}
    for d, a in settings:
        rs8 = [runs[(m.key, d, a, 1e-8)] for m in models]
        rs10 = [runs[(m.key, d, a, 1e-10)] for m in models]
        good8 = [r for r in rs8 if r.converged and r.confirmed != "no" and r.other_state is None]
        good10 = [r for r in rs10 if r.converged and r.confirmed != "no" and r.other_state is None]
        other = sum(1 for r in rs8 + rs10 if r.other_state is not None)
        moved = sum(1 for r in rs8 if r.perturbed and r.perturbed != (str(r.iterations) if r.converged else "✗")
                    and not (r.perturbed.isdigit() and r.converged and abs(int(r.perturbed) - r.iterations) <= 2))
        agg[(d, a)] = dict(c8=len(good8), c10=len(good10), other=other, moved=moved,
                           median8=float(np.median([r.iterations for r in good8])) if good8 else None,
                           its8={r.model: r.iterations for r in good8})
    return agg


def findings(models, runs, plain, early, settings, agg, max_iter, res_twins=()) -> list[str]:
    L = ["## What the figures say", ""]
    keys = [m.key for m in models]
    nm = len(models)
    # Where every setting coincides.
    collinear = [m.key for m in models if m.spin is not None and np.all(plain[m.key]["r"] == 0.0)]
    same = [k for k in collinear
            if all(len({runs[(k, d, a, t)].iterations for d, a in settings}) == 1 for t in TOLS)]
    if same:
        L.append(f"- {', '.join(same)}: the commutator is exactly zero at every iteration (spin-diagonal "
                 "density and Fock matrix), so only the density change stops the loop; DIIS acts in "
                 "iteration 0 only and the quasi-Newton gradient is exactly zero, and all six settings "
                 "give the same iteration count at both tolerances.")
    # Each accelerated setting against plain iteration.
    plain_its = agg[(0, 0.0)]["its8"]
    for d, a in settings[1:]:
        g = agg[(d, a)]
        faster = [k for k, n in g["its8"].items() if k in plain_its and n < plain_its[k] and k not in same]
        slower = [k for k, n in g["its8"].items() if k in plain_its and n > plain_its[k] and k not in same]
        lost = [k for k in keys if k in plain_its and k not in g["its8"]]
        txt = (f"- diis {d}, α={a:+g}: converged (to the best state) at 1e-8 on {g['c8']}/{nm} models "
               f"against {agg[(0, 0.0)]['c8']}/{nm} for plain iteration")
        if faster:
            txt += "; faster than plain on " + ", ".join(f"{k} ({g['its8'][k]} vs {plain_its[k]})" for k in faster)
        if slower:
            txt += "; slower on " + ", ".join(f"{k} ({g['its8'][k]} vs {plain_its[k]})" for k in slower)
        if lost:
            txt += "; fails where plain converges on " + ", ".join(lost)
        exc = max(early[(k, a)][0] for k in keys)
        if exc > 0.05:
            worst = max(keys, key=lambda k: early[(k, a)][0])
            txt += (f". Within the first {EARLY_WINDOW} iterations its densities reach eigenvalues "
                    f"{exc:.3g} outside [0, 1] (worst: {worst})")
        L.append(txt + ".")
    # Direction of the first quasi-Newton steps.
    active = [m.key for m in models if float(plain[m.key]["r"].max()) > 1e-12]
    split = {k: first_split(early, k) for k in active}
    active = [k for k in active if split[k] is not None]
    if active:
        order = [k for k in active if early[(k, -0.5)][1][split[k]] < early[(k, 0.0)][1][split[k]]
                 < early[(k, 0.5)][1][split[k]]]
        L.append(f"- First quasi-Newton steps (table above): at the first iteration where mixing_alpha makes a "
                 f"difference, the residual is lower with α = −0.5 than with α = 0, and higher with α = +0.5, on "
                 f"{len(order)} of {len(active)} models ({', '.join(order) if order else 'none'}). The step is "
                 f"x + α·r with r the two-loop product of the preconditioned commutator, so a positive α "
                 f"steps against the quasi-Newton direction and only a negative one follows it.")
    # DIIS and the weight normalisation.
    for key, other, row in res_twins:
        L.append(f"- {key} and {other} describe the same physics (weights 1 with the kernel divided by N and the "
                 f"count multiplied by N, against weights 1/N). Their densities after 1, 2, 3, 5 iterations "
                 f"differ by " + ", ".join(f"{a:.1e}" for a, _ in row) + " with plain iteration (the "
                 f"chemical-potential precision) but by " + ", ".join(f"{b:.1e}" for _, b in row)
                 + f" with diis {DIIS_ACCEL}: the DIIS step is not invariant under a rescaling of the weights. Its "
                 f"quadratic model adds the stored energies (weighted by w_k) to inner products of P and F "
                 f"taken without weights, which matches the energy of the mixed density only when every "
                 f"w_k = 1.")
    # Hovering at the DIIS / quasi-Newton switch.
    hover = sorted({(r.model, r.alpha) for r in runs.values()
                    if r.code == "stall" and r.check is not None and 0.15 <= r.check.r <= 0.6})
    if hover:
        L.append("- Stalls with the residual of the returned density near the 0.3 switch, where iterations "
                 "alternate between DIIS and the quasi-Newton step: "
                 + ", ".join(f"{k} α={a:+g}" for k, a in hover) + ".")
    # Same physics, different starts.
    groups: dict = {}
    for m in models:
        sig = hashlib.sha256(m.H.tobytes() + m.V_fft.tobytes() + m.weights.tobytes()
                             + repr((m.n0, m.T)).encode()).hexdigest()
        groups.setdefault(sig, []).append(m)
    for ms in groups.values():
        if len(ms) < 2:
            continue
        desc = []
        for m in ms:
            conv = [r for r in runs.values() if r.model == m.key and r.converged and r.confirmed != "no"]
            if conv:
                r = min(conv, key=lambda r: r.energy)
                mag = f", m = {r.check.magnetisation:.4f}" if m.spin is not None else ""
                desc.append(f"{m.key} → E/Σw = {r.energy:.7f}{mag}")
        energies = [float(d.split("= ")[1].split(",")[0]) for d in desc]
        if len(desc) >= 2 and max(energies) - min(energies) > SAME_STATE_TOL:
            L.append("- Same Hamiltonian, different starts, different self-consistent states: "
                     + "; ".join(desc) + ". Every setting stays on the state its start leads to; none finds "
                     "the lower one from the other start.")
    # Quasi-Newton steps on a rounding-level commutator.
    for m in models:
        rmax = float(plain[m.key]["r"].max())
        if 0.0 < rmax < 1e-12:
            worst = {a: early[(m.key, a)][0] for a in ALPHAS}
            bad = [a for a in ALPHAS if a != 0.0 and worst[a] > 0.05]
            if bad:
                L.append(f"- {m.key}: the commutator never exceeds {rmax:.1e} (rounding) along the plain "
                         f"iteration, so the quasi-Newton gradient carries no information; yet with "
                         + ", ".join(f"α={a:+g}" for a in bad)
                         + " the densities handed to the next iteration have eigenvalues up to "
                         + ", ".join(f"{worst[a]:.3g}" for a in bad)
                         + f" outside [0, 1] within {EARLY_WINDOW} iterations (α=0: {worst[0.0]:.1e}), and "
                         "these runs take "
                         + ", ".join(f"{runs[(m.key, DIIS_ACCEL, a, 1e-8)].iterations}" for a in bad)
                         + f" iterations to 1e-8 instead of {runs[(m.key, 0, 0.0, 1e-8)].iterations}.")
    # Chemical-potential precision.
    reach, parked = [], []
    for m in models:
        tr = plain[m.key]
        res_it = np.maximum(tr["r"], tr["dp"])
        mu_res = check_density(m, tr["final"]).mu_res
        if np.any(res_it < 1e-10):
            reach.append(f"{m.key} (μ-res. {mu_res:.1e})")
        elif np.any(res_it < 1e-8):
            tail = tr["dp"][-50:]
            parked.append(f"{m.key} (ΔP {tail.min():.1e}..{tail.max():.1e}, μ-res. {mu_res:.1e})")
    L.append(f"- Plain iteration reached max(r, ΔP) < 1e-10 on {len(reach)} of {nm} models"
             + (": " + ", ".join(reach) if reach else "") + ". "
             + (f"It converged to 1e-8 but stayed above 1e-10 for the remaining {len(parked)} that reach 1e-8, "
                "with the last 50 changes at the level the chemical-potential tolerance allows: "
                + ", ".join(parked) + ". " if parked else "")
             + "Whether 1e-10 is reached depends on whether the μ search lands on the same midpoint "
               "from one iteration to the next, not on the accelerator.")
    # Recommendation.
    def score(s):
        g = agg[s]
        return (g["c8"], g["c10"], -(g["median8"] or math.inf), s == (0, 0.0))
    ranking = sorted(agg, key=score, reverse=True)
    best, runner = ranking[0], ranking[1]
    g, rg = agg[best], agg[runner]
    L.append("")
    L.append("## Recommended settings")
    L.append("")
    rec = (f"On these measurements the most reliable choice is **{alpha_label(*best)}**"
           + ("" if best[0] == 0 else f" (diis_size {best[0]}, mixing_alpha {best[1]:g})")
           + f": it reaches comm_tol 1e-8 on {g['c8']} of {nm} models and 1e-10 on {g['c10']}"
           + (f", median {g['median8']:.0f} iterations at 1e-8" if g["median8"] is not None else "")
           + f". Next is {alpha_label(*runner)} ({rg['c8']}/{nm} at 1e-8, {rg['c10']}/{nm} at 1e-10). ")
    zero, plain_g = agg[(DIIS_ACCEL, 0.0)], agg[(0, 0.0)]
    common = [k for k in plain_its if k in zero["its8"]]
    if common:
        diffs = [zero["its8"][k] - plain_its[k] for k in common]
        big = {m.key: int(np.sum(plain[m.key]["r"] > 0.3)) for m in models}
        rec += (f"diis_size {DIIS_ACCEL} with mixing_alpha 0 differs from plain iteration by "
                f"{min(diffs):+d}..{max(diffs):+d} iterations where both converge: α = 0 turns the "
                f"quasi-Newton step into P ← P_out, and DIIS only acts while r > 0.3; along the plain "
                f"iteration r exceeds 0.3 in "
                + (", ".join(f"{n} iteration{'s' if n > 1 else ''} of {k}" for k, n in big.items() if n)
                   if any(big.values()) else "no iteration")
                + (" and in none of the other models. " if any(big.values()) else ". "))
    pos = [(d, a) for d, a in settings if d and a > 0]
    neg = [(d, a) for d, a in settings if d and a < 0]
    act = [m.key for m in models if float(plain[m.key]["r"].max()) > 0.0]
    na = len(act)

    def conv8(s):
        return sum(1 for k in act if k in agg[s]["its8"])
    c_pos = sum(conv8(s) for s in pos)
    c_neg = sum(conv8(s) for s in neg)
    c_zero = conv8((DIIS_ACCEL, 0.0))
    rec += (f"On the {na} models where the commutator is not exactly zero (elsewhere mixing_alpha has no "
            f"effect), a non-zero mixing_alpha converged to the best state at 1e-8 in {c_neg} of {len(neg) * na} "
            f"runs with α < 0 and {c_pos} of {len(pos) * na} with α > 0, against {c_zero} of {na} with α = 0")
    fast = [(a, k, n) for d, a in pos + neg for k, n in agg[(d, a)]["its8"].items()
            if k in plain_its and n < plain_its[k]]
    if fast:
        rec += ("; the runs where a non-zero α beat plain iteration are "
                + ", ".join(f"{k} with α = {a:g} ({n} vs {plain_its[k]})" for a, k, n in fast)
                + ", which does not make up for the failures")
    moved_qn = sum(agg[s]["moved"] for s in pos + neg)
    rec += (f". Started from a density perturbed by 1e-14, plain iteration changed its count by more than 2 "
            f"on {agg[(0, 0.0)]['moved']} of {nm} models, the α ≠ 0 settings in {moved_qn} of "
            f"{len(pos + neg) * nm} runs")
    parked_keys = [p.split(" ")[0] for p in parked]
    none10 = [k for k in parked_keys if not any(runs[(k, d, a, 1e-10)].converged for d, a in settings)]
    rec += (". Ask for comm_tol 1e-8 unless 1e-10 is known to be reachable: on "
            f"{len(parked_keys)} of {nm} models the plain iteration parks between the two at the "
            f"chemical-potential resolution, and on {len(none10)} of these no setting reached 1e-10"
            + (f" ({', '.join(none10)})" if none10 else "") + ".")
    L.append(rec)
    L.append("")
    return L


def density_hashes(key: str, save: str | None = None) -> str:
    """Hashes of the densities after 1..5 plain iterations of one model (the
    last density optionally saved to a .npy file)."""
    m = next(x for x in build_models(False) if x.key == key)
    dens = [call(m, 0, 0.0, -1.0, k)[0] for k in range(1, 6)]
    if save:
        np.save(save, dens[-1])
    return " ".join(hashlib.sha256(P.tobytes()).hexdigest()[:12] for P in dens)


def cross_process_check(key: str, children: int = 3) -> tuple[list[str], float]:
    """The same five plain runs twice in this process and once in each of a few
    fresh ones: their hashes, and the largest difference after 5 iterations."""
    out = [density_hashes(key), density_hashes(key)]
    m = next(x for x in build_models(False) if x.key == key)
    mine = call(m, 0, 0.0, -1.0, 5)[0]
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(children):
            path = str(Path(tmp) / f"p{i}.npy")
            out.append(subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child-hash", key,
                                       "--child-out", path, "--threads", str(ARGS.threads)],
                                      capture_output=True, text=True).stdout.strip())
            if Path(path).exists():
                worst = max(worst, float(np.max(np.abs(np.load(path) - mine))))
    return out, worst


def main() -> None:
    args = ARGS
    if args.child_hash:
        print(density_hashes(args.child_hash, args.child_out))
        return
    out = Path(args.out) if args.out else HERE / "results" / ("convergence_quick.md" if args.quick
                                                              else "convergence.md")
    command = f"cd {Path.cwd()} && " + shlex.join([sys.executable, *sys.argv])
    info = machine_info()
    models = build_models(args.quick)
    t0 = time.perf_counter()
    res = study(models, args.max_iter)
    probe_key = next((m.key for m in models if not m.key.startswith("sq")), models[0].key)
    res["cross"] = (probe_key, *cross_process_check(probe_key))
    seconds = time.perf_counter() - t0
    text = report(models, res, info, command, seconds, args.max_iter)
    if SO_PATH and _file_digest(SO_PATH) != SO_DIGEST:
        text += ("\nNote: the installed module file was replaced while this study ran; the figures are those "
                 f"of the build loaded at start (sha256 {SO_DIGEST}…).\n")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print()
    print(text)
    print(f"written to {out}")


if __name__ == "__main__":
    main()

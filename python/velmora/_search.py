"""velmora.search: the lowest self-consistent states of a model among many starts.

Hartree-Fock has many fixed points; which one a run reaches depends on where
it starts. `search` starts from the ordered patterns a cell admits (every
collinear assignment of up and down moments, the coplanar 120 degree state of
a three-site cell, charge orders), from seeded random densities and from the
unstable directions of the states it finds, and groups the converged states
that are the same up to a symmetry of the cell or a global spin rotation.
The runs are independent: they may go to a Dask cluster, one task each.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as checks
from ._lattice import uniform_weights
from ._model import Model
from ._progress import ProgressArgument, Reporter
from ._result import ScfResult
from ._solve import solve

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
Pattern = tuple[Optional[ArrayLike], Optional[ArrayLike]]

# A pattern's moments and charge displacements take this fraction of what a
# site can hold: far from the paramagnet, inside every site's bounds.
_PATTERN_SIZE = 0.5
# Largest entry of the density change a start along an unstable mode adds.
_MODE_STEP = 0.05
# Two converged states with site data this close (charges, moments, the
# entries of the moments' Gram matrix) ...
_SAME_SITES = 1e-5
# ... and free energies per primitive cell this close are one state: the
# free energy is stationary at a fixed point, so runs converged to tol
# 1e-10 agree to rounding, while distinct states differ by far more.
_SAME_FREE_ENERGY = 1e-8
# Rounds of starts along unstable modes: each round follows the unstable
# states the last one found.
_FOLLOW_ROUNDS = 4
# Unstable modes followed per state, each in both directions.
_MODES_FOLLOWED = 2
# States (and unconverged starts) a SearchResult's repr lists by name.
_LISTED = 8


@dataclass(frozen=True)
class SearchState:
    """One self-consistent state found by :func:`search`.

    Attributes
    ----------
    result : ScfResult
        The run of the start that first reached it.
    pattern : str
        The name of that start.
    free_energy : float
        Per primitive cell: ``result.free_energy / model.cells``.
    charges : ndarray, shape (nsites,)
    moments : ndarray, shape (nsites, 3), or None
        Site charges and moments of the result (`Model.site_densities`);
        None for a spinless model.
    starts : tuple of str
        Every start that reached this state (the same up to the model's
        symmetry), `pattern` first.
    stability : Stability or None
        ``velmora.stability(result, count=2)``: its two lowest eigenvalues
        and modes. None when this velmora has no `stability`, or the state
        has no direction to analyse (every level filled or empty).
    """

    result: ScfResult
    pattern: str
    free_energy: float
    charges: FloatArray
    moments: Optional[FloatArray]
    starts: tuple[str, ...]
    stability: Optional[Any] = None

    @property
    def count(self) -> int:
        """How many starts reached this state."""
        return len(self.starts)

    def __repr__(self) -> str:
        stable = "" if self.stability is None else \
            (", stable" if getattr(self.stability, "stable", False) else ", unstable")
        return (f"SearchState({self.pattern!r}, free energy {self.free_energy:.10g} per primitive cell, "
                f"reached by {self.count} start{'s' if self.count != 1 else ''}{stable})")


@dataclass(frozen=True)
class SearchResult:
    """The distinct states of a :func:`search`, lowest free energy first.

    Indexing and iteration go over `states`; ``result[0]`` is the lowest.

    Attributes
    ----------
    states : tuple of SearchState
        Ordered by free energy per primitive cell.
    unconverged : tuple of str
        The starts whose run did not converge within max_iter.
    runs : int
        The runs made (patterns, seeds and starts along unstable modes).
    unconverged_residuals : tuple of float
        The last residual of each of those runs, in the order of
        `unconverged`.
    """

    states: tuple[SearchState, ...]
    unconverged: tuple[str, ...]
    runs: int
    unconverged_residuals: tuple[float, ...] = ()

    def __len__(self) -> int:
        return len(self.states)

    def __getitem__(self, i: int) -> SearchState:
        return self.states[i]

    def __iter__(self) -> Iterator[SearchState]:
        return iter(self.states)

    def __repr__(self) -> str:
        # A summary: one line per state for the first few, never the arrays.
        lines = [f"SearchResult({len(self.states)} states from {self.runs} runs, "
                 f"{len(self.unconverged)} not converged)"]
        for s in self.states[:_LISTED]:
            stable = "" if s.stability is None else \
                ("  stable" if getattr(s.stability, "stable", False) else "  unstable")
            lines.append(f"  {s.free_energy:+.10f}  {s.pattern}  ({s.count} start{'s' if s.count != 1 else ''})"
                         f"{stable}")
        if len(self.states) > _LISTED:
            lines.append(f"  ... and {len(self.states) - _LISTED} more states")
        if self.unconverged:
            residuals = self.unconverged_residuals or (math.nan,) * len(self.unconverged)
            named = ", ".join(f"{name!r} ({r:.2e})" for name, r in
                              zip(self.unconverged[:_LISTED], residuals))
            more = f" and {len(self.unconverged) - _LISTED} more" if len(self.unconverged) > _LISTED else ""
            lines.append(f"  not converged (residual): {named}{more}")
        return "\n".join(lines)


def starting_patterns(model: Model, filling: float) -> dict[str, Pattern]:
    """The ordered starts a cell admits, by name: ``{name: (charges, moments)}``.

    Moments are along z and charges displaced by half of what each site can
    take (the smaller of its charge and its empty levels at the even
    spread); None means the even spread (charges) or no moments.

    - ``"paramagnet"`` (spinful) or ``"uniform"`` (spinless): the even spread;
    - ``"ferromagnet"``: every moment up;
    - ``"collinear +-..."``: every other assignment of up (+) and down (-)
      moments to the sites, site 0 up (a global flip is the same state):
      Neel order, stripes, ferrimagnets;
    - ``"120 degrees"`` (three sites): moments in the xy plane at 0, 120 and
      240 degrees;
    - ``"charge +-..."``: every non-uniform assignment of more (+) and less
      (-) charge, site 0 more, the count kept, no moments.

    A pattern that no site can hold (moments in a full or empty band, a
    charge order where a site has no room) is left out.

    Parameters
    ----------
    model : Model
    filling : float
        Electrons per primitive cell (as in `Model.count`).

    Returns
    -------
    dict of str to (charges or None, moments or None)
        For ``model.start(nk1, nk2, filling, charges=..., moments=...)``;
        2^(nsites-1) collinear and as many charge patterns less one each.
    """
    total = model.count(filling)
    nsites, s = len(model.sites), (2 if model.spinful else 1)
    capacity = np.array([s * len(site) for site in model.sites], dtype=np.float64)
    even = capacity * total / model.dim
    room = np.minimum(even, capacity - even)
    out: dict[str, Pattern] = {}
    out["paramagnet" if model.spinful else "uniform"] = (None, None)
    signs = [np.array((1,) + rest, dtype=np.float64)
             for rest in itertools.product((1, -1), repeat=nsites - 1)]

    def name(sign: FloatArray) -> str:
        return "".join("+" if x > 0 else "-" for x in sign)

    size = _PATTERN_SIZE * room
    if model.spinful and np.any(size > 0.0):   # a full or empty band holds no moment
        for sign in signs:
            m = np.zeros((nsites, 3))
            m[:, 2] = sign * size
            out["ferromagnet" if np.all(sign > 0) else f"collinear {name(sign)}"] = (None, m)
        if nsites == 3:
            angle = 2 * np.pi * np.arange(3) / 3
            out["120 degrees"] = (None, size[:, None] * np.stack([np.cos(angle), np.sin(angle),
                                                                  np.zeros(3)], axis=1))
    for sign in signs[1:]:
        shape = sign - sign.mean()   # sums to zero: the count is kept
        step = _PATTERN_SIZE * float(room.min()) / float(np.abs(shape).max())
        if step > 0.0:
            out[f"charge {name(sign)}"] = (even + step * shape, None)
    return out


def _converge(weights: FloatArray, hamiltonian: ComplexArray, kernel: ComplexArray, p0: ComplexArray,
              count: float, T: float, hartree: bool, tol: float, max_iter: int,
              threads: Optional[int]) -> ScfResult:
    """One run: a task of its own on a Dask worker."""
    return solve(weights, hamiltonian, kernel, p0, count, T, hartree=hartree, tol=tol,
                 max_iter=max_iter, threads=threads)


def _analyse(stability: Callable[..., Any], result: ScfResult) -> Any:
    """The stability of a state, None where it has no direction to analyse
    (every level at this T filled or empty: a full or empty band)."""
    try:
        return stability(result, count=_MODES_FOLLOWED)
    except ValueError:
        return None


def _physical(p: ComplexArray) -> ComplexArray:
    """The nearest density with eigenvalues in [0, 1]."""
    p = 0.5 * (p + np.conj(np.swapaxes(p, -1, -2)))
    e, u = np.linalg.eigh(p)
    out: ComplexArray = np.ascontiguousarray(
        np.einsum("...an,...n,...bn->...ab", u, np.clip(e, 0.0, 1.0), u.conj()))
    return out


def _spin_invariant(model: Model, kernel: ComplexArray) -> bool:
    """Whether every global spin rotation is a symmetry: hoppings that act
    alike on both spins and a kernel the same for every spin pair."""
    if not model.spinful:
        return False
    n = model.norb
    for t in model.hoppings.values():
        blocks = t.reshape(n, 2, n, 2)
        if np.any(blocks[:, 0, :, 1]) or np.any(blocks[:, 1, :, 0]) \
                or not np.array_equal(blocks[:, 0, :, 0], blocks[:, 1, :, 1]):
            return False
    if kernel.shape[-1] == 1:
        return True
    v = kernel.reshape(kernel.shape[:2] + (n, 2, n, 2))
    return bool(np.all(v == v[:, :, :, :1, :, :1]))


def _lattice_maps(lattice: FloatArray) -> list[NDArray[np.int64]]:
    """Integer N with a_i -> sum_j N_ij a_j an isometry: the point group of the
    lattice, as maps of reduced coordinates x -> x N."""
    gram = lattice @ lattice.T
    reciprocal = 2 * np.pi * np.linalg.inv(lattice).T
    longest = float(np.sqrt(gram.diagonal().max()))
    bound = [int(math.ceil(longest * float(np.linalg.norm(b)) / (2 * np.pi))) for b in reciprocal]
    rows = [np.array([i, j]) for i in range(-bound[0], bound[0] + 1) for j in range(-bound[1], bound[1] + 1)]
    scale = float(gram.diagonal().max())
    out = []
    for n1 in rows:
        for n2 in rows:
            n = np.array([n1, n2], dtype=np.int64)
            if abs(round(float(np.linalg.det(n)))) == 1 and \
                    np.abs(n @ gram @ n.T - gram).max() <= 1e-9 * scale:
                out.append(n)
    return out


def _site_symmetries(model: Model, kernel: ComplexArray, point_group: bool) -> NDArray[np.int64]:
    """How the symmetries of the model in its cell permute the sites, one row
    per distinct permutation (the identity first).

    An operation is x -> x N + c in reduced coordinates that moves every
    orbital onto an orbital (the k-th of one site onto the k-th of another)
    and leaves every hopping as it was; N is 1 (a translation) or, with
    `point_group`, any map of the lattice's point group. The kernel must be
    invariant too: it is checked in q for the translations, and a caller
    asks for the point group only with a kernel of distances between sites
    and hoppings that act alike on both spins (a rotation of space then
    needs no rotation of the spin)."""
    x = model.positions @ np.linalg.inv(model.lattice)
    norb, s = model.norb, (2 if model.spinful else 1)
    site_of = np.empty(norb, dtype=np.int64)
    slot = np.empty(norb, dtype=np.int64)
    for k, site in enumerate(model.sites):
        site_of[list(site)] = k
        slot[list(site)] = np.arange(len(site))
    hoppings = model.hoppings
    scale = max(max(float(np.abs(t).max()) for t in hoppings.values()), 1.0)
    identity = np.eye(2, dtype=np.int64)
    maps = _lattice_maps(model.lattice) if point_group else [identity]
    v = np.fft.fftshift(kernel, axes=(0, 1))  # q = 0 at index 0
    nk1, nk2 = kernel.shape[:2]
    q1, q2 = np.meshgrid(np.arange(nk1) / nk1, np.arange(nk2) / nk2, indexing="ij")
    found: dict[tuple[int, ...], None] = {tuple(range(len(model.sites))): None}
    for n in maps:
        for b in range(norb):
            c = x[b] - x[0] @ n
            image = x @ n + c
            target = np.full(norb, -1, dtype=np.int64)
            for a in range(norb):
                for j in range(norb):
                    d = image[a] - x[j]
                    if slot[j] == slot[a] and np.abs(d - np.round(d)).max() < 1e-7:
                        target[a] = j
                        break
            if np.any(target < 0) or len(set(target.tolist())) != norb:
                continue
            shift = np.round(image - x[target]).astype(np.int64)
            levels = (s * target[:, None] + np.arange(s)).ravel()
            moved: dict[tuple[int, int], ComplexArray] = {}
            for r, t in hoppings.items():
                for a, bb in zip(*np.nonzero(np.abs(t.reshape(norb, s, norb, s)).sum(axis=(1, 3)))):
                    rr = shift[bb] + np.array(r) @ n - shift[a]
                    key = (int(rr[0]), int(rr[1]))
                    block = moved.setdefault(key, np.zeros_like(t))
                    block[np.ix_(levels[s * a:s * a + s], levels[s * bb:s * bb + s])] = \
                        t[s * a:s * a + s, s * bb:s * bb + s]
            zero = np.zeros((model.dim, model.dim), dtype=np.complex128)
            if any(np.abs(moved.get(r, zero) - hoppings.get(r, zero)).max() > 1e-10 * scale
                   for r in set(moved) | set(hoppings)):
                continue
            if np.array_equal(n, identity) and kernel.shape[-1] != 1:
                # V_{pi a, pi b}(q) = exp(-2 pi i q.(L_a - L_b)) V_ab(q): the translation of a density
                lv = np.repeat(shift, s, axis=0)
                phase = np.exp(-2j * np.pi * (q1[..., None] * lv[:, 0] + q2[..., None] * lv[:, 1]))
                turned = np.zeros_like(v)
                turned[..., levels[:, None], levels[None, :]] = \
                    phase[..., :, None] * v * np.conj(phase[..., None, :])
                if np.abs(turned - v).max() > 1e-10 * max(float(np.abs(v).max()), 1.0):
                    continue
            found.setdefault(tuple(int(k) for k in site_of[target[[site[0] for site in model.sites]]]), None)
    return np.array(list(found), dtype=np.int64)


class _Found:
    """A state while the search runs: its first run, site data and starts."""

    def __init__(self, result: ScfResult, name: str, free_energy: float, charges: FloatArray,
                 moments: Optional[FloatArray]) -> None:
        self.result, self.name, self.free_energy = result, name, free_energy
        self.charges, self.moments = charges, moments
        self.gram = None if moments is None else moments @ moments.T
        self.starts = [name]
        self.stability: Optional[Any] = None


def _same(a: _Found, b: _Found, permutations: NDArray[np.int64], rotations: bool) -> bool:
    """Whether b is state a moved by a symmetry of the cell (a permutation of
    the sites) and, with `rotations`, turned by a global O(3) transformation
    of the moments (equal Gram matrices)."""
    if abs(a.free_energy - b.free_energy) > _SAME_FREE_ENERGY:
        return False
    for perm in permutations:
        if np.abs(a.charges[perm] - b.charges).max() > _SAME_SITES:
            continue
        if a.moments is None or b.moments is None:
            return True
        if rotations:
            assert a.gram is not None and b.gram is not None
            if np.abs(a.gram[np.ix_(perm, perm)] - b.gram).max() <= _SAME_SITES:
                return True
        elif np.abs(a.moments[perm] - b.moments).max() <= _SAME_SITES:
            return True
    return False


def _unstable_modes(stability: Any) -> list[ComplexArray]:
    """The density changes along which the free energy falls, lowest first."""
    if stability is None or getattr(stability, "stable", True):
        return []
    values = np.asarray(stability.eigenvalues, dtype=np.float64).ravel()
    modes = np.asarray(stability.modes)
    order = [int(i) for i in np.argsort(values) if values[i] < 0.0]
    return [modes[i] for i in order[:_MODES_FOLLOWED]]


def search(model: Model, nk1: int, nk2: int, filling: float, T: float, *,
           onsite: Optional[float] = None, v: Optional[Callable[[FloatArray], ArrayLike]] = None,
           cutoff: Optional[float] = None, v_coulomb: Optional[ArrayLike] = None,
           hartree: bool = True, patterns: Optional[Mapping[str, Pattern]] = None,
           seeds: int = 0, follow_unstable: bool = True, tol: float = 1e-10, max_iter: int = 1000,
           threads: Optional[int] = None, client: Any = None,
           progress: ProgressArgument = False) -> SearchResult:
    """Self-consistent states of a model from many starts, lowest first.

    Every start is run to convergence with `solve`; the converged states
    that are the same up to the model's symmetry are grouped into one
    `SearchState`: the same free energy per primitive cell (to 1e-8) and the same
    site charges and moments (to 1e-5) once the sites are permuted by a
    symmetry of the cell. The symmetries are the translations that map
    orbitals, hoppings and kernel onto themselves and, when the kernel is
    built here (`onsite`, `v`) and the hoppings act alike on both spins,
    the rotations and reflections of the lattice that do the same (the A
    and B sites of a honeycomb lattice, say). The moments are compared up to
    a global rotation or reversal (their Gram matrices) when the model is
    invariant under spin rotations, directly otherwise.

    The starts, in this order: the `patterns` (by default
    `starting_patterns`: paramagnet, ferromagnet, every collinear order,
    the 120 degree state of a three-site cell, charge orders), `seeds`
    random starts (``model.start(..., seed=i)`` for i < seeds), then, when
    ``velmora.stability`` exists and `follow_unstable` is set, for every new
    state it finds unstable, starts displaced along its two lowest unstable
    modes in both directions, for up to 4 rounds (until no new unstable
    state appears).

    Parameters
    ----------
    model : Model
    nk1, nk2 : int
        Grid size.
    filling : float
        Electrons per primitive cell (as in `Model.count`).
    T : float
        Temperature.
    onsite, v, cutoff
        The interaction, as for `Model.kernel`.
    v_coulomb : array_like, shape (nk1, nk2, d, d) or (nk1, nk2, 1, 1), optional
        A kernel of your own instead (as for `solve`).
    hartree : bool, optional
        Include the direct term (default True: the mean field of a
        density-density interaction).
    patterns : mapping of str to (charges, moments), optional
        The ordered starts, replacing the default set; each pair as
        `Model.start` takes them (None for the default).
    seeds : int, optional
        Random starts (default 0); the same seeds give the same starts.
    follow_unstable : bool, optional
        Start along the unstable modes of the states found (default True;
        needs ``velmora.stability``).
    tol, max_iter
        Of every run, as for `solve`.
    threads : int, optional
        OpenMP threads per run (default: the process-wide count serially,
        1 on a Dask cluster, where the runs go side by side).
    client : dask.distributed.Client, optional
        Run the starts of each round as Dask tasks on its cluster (H, the
        kernel and the weights sent once to every worker, under keys of this
        search's own, so that searches one after the other never share
        data the cluster is releasing); by default they
        run here, one after the other. velmora itself imports Dask only to
        follow the futures as they complete with `progress` on.
    progress : bool or callable, optional
        False (default): silent. True: a bar (``tqdm.auto``, when tqdm is
        installed) or one line per run on stderr, then a summary that names
        the starts that did not converge, with their residuals. A callable
        receives a `velmora.Progress` record after every run (done, total,
        the start's name, converged, residual); the total grows as rounds of
        starts along unstable modes are added. On a cluster a run is
        reported when its task completes.

    Returns
    -------
    SearchResult
        The distinct converged states by free energy per primitive cell,
        the names of the starts that did not converge, the number of runs.

    Raises
    ------
    ValueError
        If the interaction is given both ways or `v_coulomb` has the wrong
        shape, `seeds` is negative, a pattern is refused by `Model.start`
        (the pattern is named), or there is no start to run.
    TypeError
        If `model` is not a Model, `patterns` not a mapping, `client` not
        a Dask client or `progress` neither a bool nor a callable.
    RuntimeError
        If the client is closed.
    """
    if not isinstance(model, Model):
        raise TypeError(f"model must be a velmora.Model, not {type(model).__name__}")
    seeds = checks.integer("seeds", seeds, 0, checks.MAX_COUNT)
    checks.flag("follow_unstable", follow_unstable)
    checks.flag("hartree", hartree)
    client = checks.client(client)
    progress = checks.progress(progress)
    if v_coulomb is not None:
        if onsite is not None or v is not None or cutoff is not None:
            raise ValueError("give the interaction as onsite=, v=, cutoff= or as v_coulomb=, not both")
        kernel = np.asarray(v_coulomb, dtype=np.complex128)
        if kernel.shape not in ((nk1, nk2, model.dim, model.dim), (nk1, nk2, 1, 1)):
            raise ValueError(f"v_coulomb must be ({nk1}, {nk2}, {model.dim}, {model.dim}) or "
                             f"({nk1}, {nk2}, 1, 1), not of shape {kernel.shape}")
    else:
        kernel = model.kernel(nk1, nk2, onsite=onsite, v=v, cutoff=cutoff)
    weights = uniform_weights(nk1, nk2)
    hamiltonian = model.hamiltonian(nk1, nk2)
    count = model.count(filling)
    if threads is None and client is not None:
        threads = 1

    if patterns is not None and not isinstance(patterns, Mapping):
        raise TypeError("patterns must be a mapping {name: (charges, moments)}, not "
                        f"{type(patterns).__name__}")
    starts: list[tuple[str, ComplexArray]] = []
    for name, pattern in (starting_patterns(model, filling) if patterns is None else patterns).items():
        if not isinstance(pattern, (tuple, list)) or len(pattern) != 2:
            raise ValueError(f"pattern {name!r} must be a pair (charges, moments), not {pattern!r}")
        charges, moments = pattern
        try:
            starts.append((str(name), model.start(nk1, nk2, filling, charges=charges, moments=moments)))
        except ValueError as err:
            raise ValueError(f"pattern {name!r}: {err}") from None
    for seed in range(int(seeds)):
        starts.append((f"random {seed}", model.start(nk1, nk2, filling, seed=seed)))
    if not starts:
        raise ValueError("no start to run: give patterns or seeds")

    report = Reporter(progress, len(starts), "search")
    import velmora
    stability_of: Optional[Callable[..., Any]] = getattr(velmora, "stability", None)
    if client is None:
        def run_all(batch: Sequence[tuple[str, ComplexArray]]) -> list[ScfResult]:
            out = []
            for name, p0 in batch:
                r = _converge(weights, hamiltonian, kernel, p0, count, T, hartree, tol, max_iter, threads)
                report.step(name, r.converged, r.residual)
                out.append(r)
            return out

        def check_all(results: Sequence[ScfResult]) -> list[Any]:
            assert stability_of is not None
            return [_analyse(stability_of, r) for r in results]
    else:
        # Keys of its own (hash=False): content keys would hand a second search of the same
        # model the data the cluster may still be releasing from the first (lost dependencies).
        problem = client.scatter([weights, hamiltonian, kernel], broadcast=True, hash=False)

        def run_all(batch: Sequence[tuple[str, ComplexArray]]) -> list[ScfResult]:
            futures = [client.submit(_converge, *problem, p0, count, T, hartree, tol, max_iter, threads,
                                     pure=False) for _, p0 in batch]
            if report.active:
                from distributed import as_completed
                names = {f.key: name for f, (name, _) in zip(futures, batch)}
                for future in as_completed(futures):
                    r = future.result()
                    report.step(names[future.key], r.converged, r.residual)
            # a record that crossed a process boundary is rebuilt: it owns read-only arrays again
            return [dataclasses.replace(r) for r in client.gather(futures)]

        def check_all(results: Sequence[ScfResult]) -> list[Any]:
            return list(client.gather([client.submit(_analyse, stability_of, r, pure=False)
                                       for r in results]))

    rotations = _spin_invariant(model, kernel)
    permutations = _site_symmetries(model, kernel,
                                    v_coulomb is None and (rotations or not model.spinful))
    found: list[_Found] = []
    unconverged: list[str] = []
    residuals: list[float] = []
    runs, rounds = 0, 0
    batch = starts
    while batch:
        results = run_all(batch)
        runs += len(batch)
        new: list[_Found] = []
        for (name, _), r in zip(batch, results):
            if not r.converged:
                unconverged.append(name)
                residuals.append(float(r.residual))
                continue
            q, m = model.site_densities(r)
            candidate = _Found(r, name, r.free_energy / model.cells, q, m)
            for state in found:
                if _same(state, candidate, permutations, rotations):
                    state.starts.append(name)
                    break
            else:
                found.append(candidate)
                new.append(candidate)
        if stability_of is not None and new:
            for state, record in zip(new, check_all([s.result for s in new])):
                state.stability = record
        batch = []
        if follow_unstable and rounds < _FOLLOW_ROUNDS:
            rounds += 1
            for state in new:
                for j, mode in enumerate(_unstable_modes(state.stability)):
                    step = _MODE_STEP / max(float(np.abs(mode).max()), 1e-300)
                    for sign, tag in ((1.0, "+"), (-1.0, "-")):
                        batch.append((f"{state.name}, mode {j}{tag}",
                                      _physical(state.result.density + sign * step * mode)))
            report.add(len(batch))

    states = sorted((SearchState(s.result, s.name, s.free_energy, s.charges, s.moments, tuple(s.starts),
                           s.stability) for s in found), key=lambda s: s.free_energy)
    report.finish(f"{runs} runs, {len(states)} states", [(repr(n), r) for n, r in zip(unconverged, residuals)])
    return SearchResult(tuple(states), tuple(unconverged), runs, tuple(residuals))

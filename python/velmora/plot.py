"""Figures of a solved state: the state on the lattice, bands, the density of
states and the stability over q.

matplotlib is an optional dependency (``pip install velmora[plot]``): it is
imported when a function here is called, never by ``import velmora`` or
``import velmora.plot``. Every function draws into the Axes it is given (or
a new figure's) and returns that Axes.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as checks
from ._lattice import k_path
from ._model import Model
from ._result import ScfResult
from ._stability import stability
from ._topology import projected_bands, projected_dos

if TYPE_CHECKING:  # pragma: no cover - annotations only
    from matplotlib.axes import Axes

__all__ = ["bands", "dos", "state", "stability_map"]

FloatArray = NDArray[np.float64]
HamiltonianOnPath = Union[Model, ArrayLike, Callable[[NDArray[np.float64]], ArrayLike]]

# The largest disc's radius and the longest arrow, as fractions of the
# shortest distance between sites: neighbours never overlap.
_DISC = 0.3
_ARROW = 0.7
# Fat-band widths: the line width (points) of a band with weight 1.
_FAT = 8.0


def _matplotlib() -> Any:
    """matplotlib, or an ImportError that says how to get it."""
    try:
        import matplotlib
        import matplotlib.axes  # noqa: F401
        import matplotlib.collections  # noqa: F401
        import matplotlib.colors  # noqa: F401
        import matplotlib.patches  # noqa: F401
    except ImportError:
        raise ImportError("velmora.plot needs matplotlib: pip install velmora[plot]") from None
    return matplotlib


def _axes(ax: Optional["Axes"]) -> "Axes":
    mpl = _matplotlib()
    if ax is None:
        import matplotlib.pyplot as plt

        _, new = plt.subplots()
        return new
    if not isinstance(ax, mpl.axes.Axes):
        raise TypeError(f"ax must be a matplotlib Axes, not {type(ax).__name__}")
    return ax


def _result(result: object) -> ScfResult:
    if not isinstance(result, ScfResult):
        raise TypeError(f"result must be an ScfResult, not {type(result).__name__}")
    return result


def _mark_mu(ax: "Axes", result: ScfResult, vertical: bool) -> None:
    line = ax.axvline if vertical else ax.axhline
    line(result.mu, color="k", ls="--", lw=0.8, label=f"μ = {result.mu:.4g}", gid="mu")


# ----------------------------------------------------------------------
# The state on the lattice
# ----------------------------------------------------------------------

def state(model: Model, result: ScfResult, ax: Optional["Axes"] = None, repeats: Sequence[int] = (3, 3), *,
          color: Optional[str] = None, colorbar: bool = True) -> "Axes":
    """Site charges and moments on the lattice, over a few repeats of the cell.

    Each site is a disc whose area is proportional to its charge; a
    spinful model's in-plane moment (m_x, m_y) is an arrow from the site's
    centre and its m_z the disc's colour. The model's cell (a1, a2 from the
    origin) is outlined.

    Parameters
    ----------
    model : Model
        The model the result was solved for (its sites, positions and lattice).
    result : ScfResult
        The state; read through ``model.site_densities(result)``.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure's Axes by default.
    repeats : (int, int), optional
        Copies of the cell along a1 and a2 (default 3 x 3).
    color : {"mz", "charge"}, optional
        What the disc colour shows: m_z (the default for a spinful model) or
        the charge (the default, and the only choice, for a spinless one).
    colorbar : bool, optional
        Add a colour bar for the disc colour (default True).

    Returns
    -------
    matplotlib.axes.Axes
        With one circle per site and repeat (a PatchCollection, gid
        "sites"), a quiver of the in-plane moments (gid "moments", spinful
        only) and the cell's outline (a Polygon, gid "cell").

    Raises
    ------
    TypeError
        If `model` is not a Model, `result` not an ScfResult or `ax` not an Axes.
    ValueError
        If `repeats` is not a pair of positive integers, `color` is unknown or
        "mz" for a spinless model, or the result does not fit the model.

    Examples
    --------
    >>> import velmora, velmora.plot
    >>> ax = velmora.plot.state(model, result, repeats=(4, 4))   # doctest: +SKIP
    >>> ax.figure.savefig("state.png")                           # doctest: +SKIP
    """
    if not isinstance(model, Model):
        raise TypeError(f"model must be a Model, not {type(model).__name__}")
    r = _result(result)
    r1, r2 = checks.pair("repeats", repeats, 1, checks.MAX_COUNT)
    want = color if color is not None else ("mz" if model.spinful else "charge")
    checks.choice("color", want, ("mz", "charge"))
    if want == "mz" and not model.spinful:
        raise ValueError("color='mz' needs a spinful model")
    show_bar = checks.flag("colorbar", colorbar)
    charges, moments = model.site_densities(r)
    ax = _axes(ax)
    mpl = _matplotlib()

    a = model.lattice
    sites = model.site_positions
    shifts = np.array([i * a[0] + j * a[1] for i in range(r1) for j in range(r2)])
    xy = (shifts[:, None, :] + sites[None, :, :]).reshape(-1, 2)        # repeat-major, then site
    # The shortest distance between two sites, images included: the scale of discs and arrows.
    images = np.array([i * a[0] + j * a[1] for i in (-1, 0, 1) for j in (-1, 0, 1)])
    gaps = np.linalg.norm(sites[:, None, None, :] + images[None, :, None, :] - sites[None, None, :, :], axis=-1)
    spacing = float(gaps[gaps > 1e-9 * float(np.abs(a).max())].min())

    q = np.tile(charges, r1 * r2)
    top = float(np.abs(charges).max())
    radius = _DISC * spacing * np.sqrt(np.clip(q, 0.0, None) / top) if top > 0 else np.zeros_like(q)
    discs = mpl.collections.PatchCollection(
        [mpl.patches.Circle((float(x), float(y)), float(rad)) for (x, y), rad in zip(xy, radius)],
        edgecolor="k", linewidth=0.5, gid="sites")
    if want == "mz":
        assert moments is not None
        values = np.tile(moments[:, 2], r1 * r2)
        # on the scale of the longest moment: in-plane moments are white, not noise magnified
        span = max(float(np.linalg.norm(moments, axis=1).max()), 1e-12)
        discs.set_cmap("coolwarm")
        discs.set_clim(-span, span)
        label = "site moment $m_z$"
    else:
        values = q
        discs.set_cmap("viridis")
        label = "site charge (electrons)"
    discs.set_array(values)
    ax.add_collection(discs)
    if show_bar:
        ax.figure.colorbar(discs, ax=ax, label=label)

    if moments is not None:
        inplane = np.tile(moments[:, :2], (r1 * r2, 1))
        longest = float(np.linalg.norm(moments[:, :2], axis=1).max())
        # quiver's scale is data per arrow length: the longest arrow spans _ARROW of the spacing
        scale = longest / (_ARROW * spacing) if longest > 0 else 1.0
        ax.quiver(xy[:, 0], xy[:, 1], inplane[:, 0], inplane[:, 1], angles="xy", scale_units="xy",
                  scale=scale, pivot="middle", color="k", width=0.008, gid="moments", zorder=3)

    corners = np.array([[0.0, 0.0], a[0], a[0] + a[1], a[1]])
    ax.add_patch(mpl.patches.Polygon(corners, closed=True, fill=False, edgecolor="k", linewidth=1.5,
                                     gid="cell", zorder=4))
    everything = np.vstack([xy, corners])
    pad = spacing
    ax.set_xlim(float(everything[:, 0].min()) - pad, float(everything[:, 0].max()) + pad)
    ax.set_ylim(float(everything[:, 1].min()) - pad, float(everything[:, 1].max()) + pad)
    ax.set_aspect("equal")
    ax.set_xlabel("x (length unit of the lattice)")
    ax.set_ylabel("y (length unit of the lattice)")
    return ax


# ----------------------------------------------------------------------
# Bands and the density of states
# ----------------------------------------------------------------------

def bands(result: ScfResult, path: Sequence[Tuple[str, Sequence[float]]], ax: Optional["Axes"] = None,
          weights: Optional[ArrayLike] = None, *, hamiltonian: HamiltonianOnPath, n: Union[int, Sequence[int]] = 40,
          reciprocal: Optional[ArrayLike] = None, labels: Optional[Sequence[str]] = None) -> "Axes":
    """Bands along a k-path, optionally with the weight of orbitals or spin ("fat bands").

    The energies are ``result.bands`` (H(k) plus the self-energy
    interpolated between the grid's k-points) on the path of
    :func:`velmora.k_path`; μ is a dashed horizontal line.

    Parameters
    ----------
    result : ScfResult
        The state.
    path : sequence of (str, (float, float))
        Labelled corners in reduced coordinates, as for :func:`velmora.k_path`.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure's Axes by default.
    weights : array_like, shape (m, d) or (m, d, d), optional
        Projectors as in :func:`velmora.projected_bands`: orbital weights or
        Hermitian operators. With one projector the bands are coloured by
        its weight (a signed one, sigma_z say, on a diverging scale); with
        several, each is drawn as a band of width proportional to its
        weight in a colour of its own.
    hamiltonian : Model, array_like or callable
        H(k) on the path, in the lattice gauge of the result's grid: a
        `Model` (``model.hamiltonian(at=k)``; its reciprocal vectors then
        give the distances), a callable of the reduced k array (m, 2), or
        an array (m, d, d) at the path's m points.
    n : int or sequence of int, optional
        Intervals per segment (default 40).
    reciprocal : array_like, shape (2, 2), optional
        Rows b1, b2 for the distances along the path (default the model's,
        or 2 pi I).
    labels : sequence of str, optional
        One legend entry per projector.

    Returns
    -------
    matplotlib.axes.Axes
        One line (Line2D, gid "band") per band, whose y-data are the
        energies at the path's points, a LineCollection per projector (gid
        "weight"), the μ line (gid "mu") and ticks at the labelled points.

    Raises
    ------
    TypeError
        If `result` is not an ScfResult or `ax` not an Axes.
    ValueError
        If the path, `n`, `reciprocal`, the Hamiltonian's shape, the
        projectors or the number of `labels` are wrong.

    Examples
    --------
    >>> import numpy as np, velmora, velmora.plot
    >>> path = [("Γ", (0, 0)), ("K", (2 / 3, 1 / 3)), ("M", (0.5, 0)), ("Γ", (0, 0))]
    >>> sz = np.kron(np.eye(2), np.diag([1.0, -1.0]))                      # doctest: +SKIP
    >>> ax = velmora.plot.bands(result, path, weights=[sz], hamiltonian=model)  # doctest: +SKIP
    """
    r = _result(result)
    if reciprocal is None and isinstance(hamiltonian, Model):
        reciprocal = hamiltonian.reciprocal
    if reciprocal is None:
        kappa, distance, ticks = k_path(path, n)
    else:
        kappa, distance, ticks = k_path(path, n, reciprocal=reciprocal)
    if isinstance(hamiltonian, Model):
        h: Any = hamiltonian.hamiltonian(at=kappa)
    else:
        h = hamiltonian
    if weights is None:
        energies = r.bands(kappa, h)
        weight = None
    else:
        fat = projected_bands(r, kappa, h, weights)
        energies, weight = fat.energies, fat.weights
        if labels is not None and len(labels) != weight.shape[0]:
            raise ValueError(f"labels must give one name per projector ({weight.shape[0]}), not {len(labels)}")
    ax = _axes(ax)
    mpl = _matplotlib()

    for b in range(energies.shape[1]):
        ax.plot(distance, energies[:, b], color="k", lw=0.8, gid="band")
    if weight is not None:
        # segment j of band b joins path points j and j + 1; it carries their mean weight
        seg = np.stack([np.stack([distance[:-1], distance[1:]], -1)[:, None, :].repeat(energies.shape[1], 1),
                        np.stack([energies[:-1], energies[1:]], -1)], -1)      # (m - 1, d, 2, 2)
        seg = seg.transpose(1, 0, 2, 3).reshape(-1, 2, 2)                      # band-major
        mean = 0.5 * (weight[:, :-1] + weight[:, 1:])                          # (g, m - 1, d)
        mean = mean.transpose(0, 2, 1).reshape(weight.shape[0], -1)
        if weight.shape[0] == 1:
            span = max(float(np.abs(weight).max()), 1e-12)
            signed = float(weight.min()) < -1e-9 * span
            lines = mpl.collections.LineCollection(seg, linewidths=3.0, gid="weight",
                                                   cmap="coolwarm" if signed else "viridis", zorder=3)
            lines.set_array(mean[0])
            lines.set_clim(-span if signed else 0.0, span)
            ax.add_collection(lines)
            ax.figure.colorbar(lines, ax=ax, label=labels[0] if labels else "weight")
        else:
            for g in range(weight.shape[0]):
                lines = mpl.collections.LineCollection(
                    seg, linewidths=_FAT * np.abs(mean[g]), color=f"C{g}", alpha=0.5, gid="weight",
                    label=labels[g] if labels else f"projector {g}", capstyle="round")
                ax.add_collection(lines)
    _mark_mu(ax, r, vertical=False)
    ax.set_xticks(ticks, [label for label, _ in path])
    for t in ticks[1:-1]:
        ax.axvline(t, color="0.6", lw=0.5)
    ax.set_xlim(float(distance[0]), float(distance[-1]))
    low, high = float(energies.min()), float(energies.max())
    margin = 0.05 * max(high - low, 1e-12)
    ax.set_ylim(min(low, r.mu) - margin, max(high, r.mu) + margin)
    ax.set_xlabel("wavevector along the path (1 / length unit)")
    ax.set_ylabel("E (energy unit of H)")
    ax.legend(loc="best", fontsize="small")
    return ax


def dos(result: ScfResult, ax: Optional["Axes"] = None, *, energies: Optional[ArrayLike] = None,
        width: Optional[float] = None, projectors: Optional[ArrayLike] = None,
        labels: Optional[Sequence[str]] = None) -> "Axes":
    """The Gaussian-broadened density of states of the result's grid, μ marked.

    The total is ``result.dos`` and each projector's share
    :func:`velmora.projected_dos`; the occupied part of the total (below
    μ) is shaded.

    Parameters
    ----------
    result : ScfResult
        The state.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure's Axes by default.
    energies : array_like, 1-d, optional
        Where to evaluate D(E) (default 600 points from five widths below the
        lowest level to five above the highest).
    width : float, optional
        Standard deviation of the Gaussian (default 1/60 of the band
        width, or 0.05 when all levels coincide). It should exceed the
        spacing of the grid's levels, or D(E) shows the grid.
    projectors : array_like, shape (m, d) or (m, d, d), optional
        Orbital weights or Hermitian operators, as for
        :func:`velmora.projected_dos`; one more line each.
    labels : sequence of str, optional
        One legend entry per projector.

    Returns
    -------
    matplotlib.axes.Axes
        The total (Line2D, gid "total"; its data are energies and D(E)),
        one line per projector (gid "projected"), the μ line (gid "mu").

    Raises
    ------
    TypeError
        If `result` is not an ScfResult, `ax` not an Axes or `energies` not
        a 1-d sequence of numbers.
    ValueError
        If `width` is not positive and finite, an energy is not finite, or
        the projectors or the number of `labels` are wrong.

    Examples
    --------
    >>> import velmora, velmora.plot
    >>> ax = velmora.plot.dos(result, width=0.05)                 # doctest: +SKIP
    """
    r = _result(result)
    levels = r.levels()
    low, high = float(levels.min()), float(levels.max())
    sigma = (high - low) / 60.0 if width is None and high > low else (0.05 if width is None else width)
    sigma = checks.positive("width", sigma)
    if energies is None:
        e = np.linspace(low - 5.0 * sigma, high + 5.0 * sigma, 600)
    else:
        e = np.array(checks.reals("energies", energies, finite=True))
    total = r.dos(e, sigma)
    parts = None
    if projectors is not None:
        parts = projected_dos(r, e, sigma, projectors)
        if labels is not None and len(labels) != parts.shape[0]:
            raise ValueError(f"labels must give one name per projector ({parts.shape[0]}), not {len(labels)}")
    ax = _axes(ax)
    ax.plot(e, total, color="k", lw=1.2, label="total", gid="total")
    ax.fill_between(e, 0.0, total, where=(e <= r.mu).tolist(), color="0.8", lw=0, label="occupied")
    if parts is not None:
        for g, part in enumerate(parts):
            ax.plot(e, part, color=f"C{g}", lw=1.0, gid="projected",
                    label=labels[g] if labels else f"projector {g}")
    _mark_mu(ax, r, vertical=True)
    ax.set_xlim(float(e[0]), float(e[-1]))
    ax.set_xlabel("E (energy unit of H)")
    ax.set_ylabel("D(E) (states per cell per energy unit)")
    ax.legend(loc="best", fontsize="small")
    return ax


# ----------------------------------------------------------------------
# Stability over q
# ----------------------------------------------------------------------

def stability_map(result: ScfResult, ax: Optional["Axes"] = None, *,
                  qpoints: Optional[Sequence[Sequence[int]]] = None, reciprocal: Optional[ArrayLike] = None,
                  tol: float = 1e-6, max_products: int = 500, colorbar: bool = True) -> "Axes":
    """The lowest stability eigenvalue of a state at each q of its grid, the unstable q marked.

    Each point is one call of ``velmora.stability(result, q=(i, j))``: a
    Krylov solve of tens to hundreds of self-energy builds. The whole map
    of an nk1 x nk2 grid is nk1 nk2 such calls, so keep it to small grids
    (12 x 12, d <= 4: seconds) or pass a wedge of q-points (e.g. one half,
    since q and -q give the same eigenvalues). q is centred on the zone:
    index i is drawn at q1 = i/nk1 - 1 for i > nk1/2.

    Parameters
    ----------
    result : ScfResult
        A converged state with uniform weights (what `stability` takes).
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure's Axes by default.
    qpoints : sequence of (int, int), optional
        The q to compute, in grid steps (default: every grid point); the
        rest of the map stays blank.
    reciprocal : array_like, shape (2, 2), optional
        Rows b1, b2: the map is drawn in Cartesian q. Default: in reduced
        coordinates (units of b1 and b2).
    tol, max_products : optional
        Passed to `stability`; q counts as unstable where the lowest
        eigenvalue is below ``-tol``.
    colorbar : bool, optional
        Add a colour bar (default True).

    Returns
    -------
    matplotlib.axes.Axes
        A QuadMesh (gid "stability") whose array (nk1, nk2, centred: row
        i is q1 = (i - nk1 // 2) / nk1) holds the lowest eigenvalue, NaN
        where not computed, and a scatter of the unstable q (gid
        "unstable", its offsets at the q-points' centres).

    Raises
    ------
    TypeError
        If `result` is not an ScfResult or `ax` not an Axes.
    ValueError
        If a q-point is not a pair of integers, `reciprocal` is not 2x2, or
        `stability` refuses the result (not converged, weights not uniform).

    Examples
    --------
    >>> import velmora, velmora.plot
    >>> ax = velmora.plot.stability_map(paramagnet, reciprocal=model.reciprocal)   # doctest: +SKIP
    """
    r = _result(result)
    nk1, nk2 = r.density.shape[:2]
    tol_value = checks.positive("tol", tol)
    show_bar = checks.flag("colorbar", colorbar)
    if qpoints is None:
        wanted = [(i, j) for i in range(nk1) for j in range(nk2)]
    else:
        wanted = []
        for q in qpoints:
            i, j = checks.pair("q-point", q, -checks.MAX_COUNT, checks.MAX_COUNT)
            wanted.append((i % nk1, j % nk2))
    b = np.eye(2) if reciprocal is None else np.asarray(reciprocal, dtype=np.float64)
    if b.shape != (2, 2) or not np.all(np.isfinite(b)):
        raise ValueError(f"reciprocal must be 2x2 (rows b1, b2), not of shape {b.shape}")
    c1, c2 = nk1 // 2, nk2 // 2
    lowest = np.full((nk1, nk2), np.nan)
    for i, j in dict.fromkeys(wanted):
        st = stability(r, q=(i, j), tol=tol_value, max_products=max_products)
        lowest[(i + c1) % nk1, (j + c2) % nk2] = float(st.eigenvalues[0])
    ax = _axes(ax)
    mpl = _matplotlib()

    # cell corners and centres in reduced q, centred on the zone
    e1 = (np.arange(nk1 + 1) - c1 - 0.5) / nk1
    e2 = (np.arange(nk2 + 1) - c2 - 0.5) / nk2
    k1, k2 = np.meshgrid(e1, e2, indexing="ij")
    x, y = k1 * b[0, 0] + k2 * b[1, 0], k1 * b[0, 1] + k2 * b[1, 1]
    finite = lowest[np.isfinite(lowest)]
    span = max(float(np.abs(finite).max()) if finite.size else 1.0, 1e-12)
    norm = mpl.colors.TwoSlopeNorm(vcenter=0.0, vmin=min(-tol_value, float(finite.min()) if finite.size else -span),
                                   vmax=max(tol_value, float(finite.max()) if finite.size else span))
    mesh = ax.pcolormesh(x, y, np.ma.masked_invalid(lowest), cmap="RdBu", norm=norm, gid="stability",
                         shading="flat")
    if show_bar:
        ax.figure.colorbar(mesh, ax=ax, label="lowest stability eigenvalue")
    ci, cj = np.nonzero(lowest < -tol_value)
    q1, q2 = (ci - c1) / nk1, (cj - c2) / nk2
    ax.scatter(q1 * b[0, 0] + q2 * b[1, 0], q1 * b[0, 1] + q2 * b[1, 1], marker="x", color="k", s=20,
               label="unstable (eigenvalue < 0)", gid="unstable", zorder=3)
    ax.set_aspect("equal")
    if reciprocal is None:
        ax.set_xlabel("$q_1$ (units of $b_1$)")
        ax.set_ylabel("$q_2$ (units of $b_2$)")
    else:
        ax.set_xlabel("$q_x$ (1 / length unit)")
        ax.set_ylabel("$q_y$ (1 / length unit)")
    if ci.size:
        ax.legend(loc="upper right", fontsize="small")
    return ax


"""
1. A lattice and its bands
==========================

A :class:`velmora.Model` is a lattice, its orbitals and their hoppings. Here are two models the
manual uses throughout: the square lattice with one orbital and the honeycomb lattice with two
(A at the origin, B at (a1 + a2)/3), both spinful, nearest-neighbour hopping t = 1.
``Model.hamiltonian(nk1, nk2)`` is H(k) on a grid, ``Model.hamiltonian(at=kappa)`` anywhere:
along a path of :func:`velmora.k_path` its eigenvalues are the free bands.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora

square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                       [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

a = np.array([[1.0, 0.0], [0.5, np.sqrt(3) / 2]])
honeycomb = velmora.Model(a, [("A", (0.0, 0.0)), ("B", tuple((a[0] + a[1]) / 3))],
                          [(-1.0, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))], spinful=True)
print("square:    d =", square.dim, "orbitals", square.labels)
print("honeycomb: d =", honeycomb.dim, "orbitals", honeycomb.labels)

# %%
# Both spins of an orbital sit next to each other (index 2a + s), so every band is twice
# degenerate. The honeycomb bands touch at K: the Dirac points.

paths = {
    "square": (square, [("Γ", (0, 0)), ("X", (0.5, 0)), ("M", (0.5, 0.5)), ("Γ", (0, 0))]),
    "honeycomb": (honeycomb, [("Γ", (0, 0)), ("K", (2 / 3, 1 / 3)), ("M", (0.5, 0.5)), ("Γ", (0, 0))]),
}
fig, axes = plt.subplots(1, 2, figsize=(8, 3.4), sharey=True)
for ax, (name, (model, points)) in zip(axes, paths.items()):
    kappa, dist, ticks = velmora.k_path(points, 40, reciprocal=model.reciprocal)
    e = np.linalg.eigvalsh(model.hamiltonian(at=kappa))
    ax.plot(dist, e, color="k", lw=1)
    ax.set_xticks(ticks, [label for label, _ in points])
    ax.set_xlim(dist[0], dist[-1])
    for x in ticks:
        ax.axvline(x, color="0.8", lw=0.5)
    ax.set_title(name)
    w = np.ptp(np.linalg.eigvalsh(model.hamiltonian(24, 24)))
    print(f"{name}: bandwidth {w:.3f} t on a 24x24 grid")
axes[0].set_ylabel("E / t")
fig.tight_layout()

# %%
# At K the two honeycomb bands meet:

e_k = np.linalg.eigvalsh(honeycomb.hamiltonian(at=np.array([[2 / 3, 1 / 3]])))[0]
print(f"honeycomb levels at K: {np.round(e_k, 12)}")

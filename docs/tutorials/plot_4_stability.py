"""
4. Is a state stable
====================

A converged state is a stationary point of the free energy: a minimum, or a saddle that rounding
would leave. :func:`velmora.stability` gives the lowest eigenvalues of the free energy's second
variation, normalised so that free electrons give 1 and a negative value means unstable; ``q=``
asks about density changes that carry a wavevector q of the grid. The half-filled square Hubbard
paramagnet on a 12×12 grid, T = 0.1 t: the lowest eigenvalue at each q along Γ–X–M–Γ, for three
values of U.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora
import velmora.plot

square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                       [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
nk, T = 12, 0.1
h = nk // 2
qs = [(i, 0) for i in range(h)] + [(h, j) for j in range(h)] + [(i, i) for i in range(h, -1, -1)]
fig, ax = plt.subplots(figsize=(6, 3.4))
for U in (1.0, 2.0, 3.0):
    r = velmora.solve(velmora.uniform_weights(nk, nk), square.hamiltonian(nk, nk),
                      square.kernel(nk, nk, onsite=U), square.start(nk, nk, 1.0), square.count(1.0), T)
    lowest = [velmora.stability(r, q=q).eigenvalues[0].real for q in qs]
    ax.plot(range(len(qs)), lowest, marker=".", label=f"U = {U:g} t")
    at_m = velmora.stability(r, q=(h, h))
    print(f"U = {U:g}: lowest at Γ {lowest[0]:+.4f}, at M {at_m.eigenvalues[0].real:+.4f}, {at_m}")
ax.axhline(0, color="k", lw=0.5)
ax.set_xticks([0, h, 2 * h, len(qs) - 1], ["Γ", "X", "M", "Γ"])
ax.set_ylabel("lowest eigenvalue")
ax.set_title("paramagnet, half filling")
ax.legend()
fig.tight_layout()

# %%
# The instability sets in at M = (π, π) first: the Néel order of the next step's cell. Following
# the unstable mode at q = M needs a cell that holds it (the two-site checkerboard cell,
# ``square.supercell([[1, 1], [-1, 1]])``), where M folds onto q = 0.

# %%
# :func:`velmora.plot.stability_map` computes the lowest eigenvalue at every q of the grid and
# marks the unstable ones; at U = 2 t they sit around M, the corners of the map (which is centred
# on Γ):

r2 = velmora.solve(velmora.uniform_weights(nk, nk), square.hamiltonian(nk, nk),
                   square.kernel(nk, nk, onsite=2.0), square.start(nk, nk, 1.0), square.count(1.0), T)
fig, ax = plt.subplots(figsize=(4.6, 3.8))
velmora.plot.stability_map(r2, ax, reciprocal=square.reciprocal)
ax.get_legend().remove()
ax.set_title("lowest eigenvalue at each q, U = 2 t (×: unstable)", fontsize=10)
fig.tight_layout()
unstable = [(i, j) for i in range(nk) for j in range(nk)
            if velmora.stability(r2, q=(i, j)).eigenvalues[0].real < -1e-6]
print(f"U = 2: {len(unstable)} of {nk * nk} q unstable:", unstable)

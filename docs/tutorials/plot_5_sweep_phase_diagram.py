"""
5. A sweep and a phase diagram
==============================

Neighbouring values of a parameter have nearly the same state. :func:`velmora.sweep` walks one
parameter of a :class:`velmora.Problem`, each run started from its neighbour's density, and with
``direction="both"`` walks up and back down: where the two branches differ, there is hysteresis.
The square Hubbard model at filling 0.9, T = 0.05 t, 24×24 grid, swept in U (the kernel of U = 1
scaled by ``kernel_scale``) from a weak ferromagnetic start:
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora

square = velmora.Model(np.eye(2), [("A", (0.0, 0.0))],
                       [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)
nk, n, T = 24, 0.9, 0.05
problem = velmora.Problem(velmora.uniform_weights(nk, nk), square.hamiltonian(nk, nk),
                          square.kernel(nk, nk, onsite=1.0), square.count(n), T)
p0 = square.start(nk, nk, n, moments=[[0.0, 0.0, 0.1]])
U = np.linspace(3.5, 6.0, 21)
s = velmora.sweep(problem, "kernel_scale", U, p0, direction="both", reseed=0.01)
print(s)
print("branches differ over", s.window(), "; free energies cross at U =", round(s.crossing(), 4))

# %%
# The branch that comes down from U = 6 t keeps its moment below the crossing of the free
# energies, the one that goes up stays a paramagnet: between them lies the window. The
# paramagnet on the way up is metastable, not a saddle point that the mixing happened to reach:
# its stability (:doc:`plot_4_stability`) stays positive over the whole window, so the
# transition is first order on this grid, at the crossing.

for u in (4.5, 6.0):
    para = problem.replace(kernel_scale=u).solve(square.start(nk, nk, n))
    print(f"paramagnet at U = {u} t: lowest stability eigenvalue "
          f"{velmora.stability(para).eigenvalues[0]:.4f}")

# %%
# The moment m = n↑ − n↓ of each branch, from the local density matrix of every run:

m = (s.local_density[..., 0, 0] - s.local_density[..., 1, 1]).real
fig, ax1 = plt.subplots(figsize=(5.5, 3.4))
for b, name in enumerate(s.branches):
    ax1.plot(U, abs(m[b]), marker=".", label=name)
ax1.axvline(s.crossing(), color="k", lw=0.5, ls="--")
ax1.set_xlabel("U / t")
ax1.set_ylabel("|m|")
ax1.legend()
ax1.set_title(f"n = {n}, sweep both ways (dashed: F crossing)")
fig.tight_layout()

# %%
# A phase diagram is a search at every point. On the two-site checkerboard cell, which holds the
# paramagnet, the ferromagnet and the Néel state, the state of lowest free energy at each
# (filling, U), 8×8 grid of the cell, T = 0.1 t:

cell = square.supercell([[1, 1], [-1, 1]])
fillings = np.array([0.4, 0.6, 0.8, 1.0])
Us = np.array([2.0, 4.0, 6.0, 8.0, 10.0])
names = []
for fill in fillings:
    for u in Us:
        best = velmora.search(cell, 8, 8, fill, 0.1, onsite=u, follow_unstable=False)[0]
        _, mom = cell.site_densities(best.result)
        size, dot = np.linalg.norm(mom, axis=1), mom[0] @ mom[1]
        name = ("paramagnet" if size.max() < 1e-3 else "ferromagnet" if dot > 0 else
                "Néel" if abs(size[0] - size[1]) < 1e-3 else "ferrimagnet")
        names.append(name)
        print(f"n = {fill:.1f}, U = {u:4.1f}: {name:12s} F = {best.free_energy:+.5f}")
kinds = sorted(set(names))
fig, ax2 = plt.subplots(figsize=(5.5, 3.6))
grid = np.array([kinds.index(k) for k in names]).reshape(len(fillings), len(Us))
ax2.imshow(grid, origin="lower", aspect="auto", cmap="Set2", vmin=0, vmax=len(kinds),
           extent=(Us[0] - 1, Us[-1] + 1, fillings[0] - 0.1, fillings[-1] + 0.1))
for i, fill in enumerate(fillings):
    for j, u in enumerate(Us):
        ax2.text(u, fill, names[i * len(Us) + j], ha="center", va="center", fontsize=8)
ax2.set_xlabel("U / t")
ax2.set_ylabel("filling")
ax2.set_title("lowest state on the two-site cell, 8×8 grid")
fig.tight_layout()

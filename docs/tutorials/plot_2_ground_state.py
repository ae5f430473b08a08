"""
2. A self-consistent state
==========================

The half-filled honeycomb Hubbard model: from a Néel start (moments ±z on A and B)
:func:`velmora.solve` converges to the antiferromagnet, which opens a gap at the Dirac points.
The model builds every input: H(k) (``hamiltonian``), the contact interaction U as a kernel
(``kernel(onsite=U)``), the electron count (``count``) and the start (``start``). The direct
(Hartree) term is on by default.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora

a = np.array([[1.0, 0.0], [0.5, np.sqrt(3) / 2]])
honeycomb = velmora.Model(a, [("A", (0.0, 0.0)), ("B", tuple((a[0] + a[1]) / 3))],
                          [(-1.0, "A", "B", r) for r in ((0, 0), (-1, 0), (0, -1))], spinful=True)
nk, U, T, filling = 24, 4.0, 0.02, 2.0          # two electrons per cell: half filling
w = velmora.uniform_weights(nk, nk)
H = honeycomb.hamiltonian(nk, nk)
V = honeycomb.kernel(nk, nk, onsite=U)
neel = honeycomb.start(nk, nk, filling, moments=[[0, 0, 0.5], [0, 0, -0.5]])
r = velmora.solve(w, H, V, neel, honeycomb.count(filling), T)
print(r)

# %%
# The charges and moments of the sites, and the gap; in this mean field the gap at K is U·m_s:

charges, moments = honeycomb.site_densities(r)
m_s = abs(moments[0, 2])
print("charges", np.round(charges, 6), "moments z", np.round(moments[:, 2], 6))
print(f"gap {r.gap():.4f} t, U m_s = {U * m_s:.4f} t")

# %%
# The same model from a paramagnetic start stays a paramagnet (a semimetal), a self-consistent
# state of higher free energy:

pm = velmora.solve(w, H, V, honeycomb.start(nk, nk, filling), honeycomb.count(filling), T)
print(f"free energy per cell: Néel {r.free_energy:.6f}, paramagnet {pm.free_energy:.6f}")

# %%
# ``ScfResult.bands`` evaluates the self-consistent bands anywhere, not only on the grid, and
# ``ScfResult.dos`` gives the broadened density of states of the levels on the grid:

points = [("Γ", (0, 0)), ("K", (2 / 3, 1 / 3)), ("M", (0.5, 0.5)), ("Γ", (0, 0))]
kappa, dist, ticks = velmora.k_path(points, 40, reciprocal=honeycomb.reciprocal)
energies = np.linspace(-6, 6, 400)
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(8, 3.4), sharey=True, gridspec_kw={"width_ratios": [3, 1]})
ax1.plot(dist, pm.bands(kappa, honeycomb.hamiltonian(at=kappa)) - pm.mu, color="0.7", lw=1)
ax1.plot(dist, r.bands(kappa, honeycomb.hamiltonian(at=kappa)) - r.mu, color="C3", lw=1.2)
ax1.set_xticks(ticks, [p for p, _ in points])
ax1.set_xlim(dist[0], dist[-1])
ax1.set_ylabel("E − μ (t)")
ax1.set_title(f"Néel state, U = {U:g} t (grey: paramagnet)")
ax2.plot(r.dos(energies + r.mu, 0.1), energies, color="C3")
ax2.set_xlabel("DOS")
fig.tight_layout()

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
import velmora.plot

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
# ``ScfResult.dos`` gives the broadened density of states of the levels on the grid.
# :func:`velmora.plot.bands` and :func:`velmora.plot.dos` draw them, μ dashed:

points = [("Γ", (0, 0)), ("K", (2 / 3, 1 / 3)), ("M", (0.5, 0.5)), ("Γ", (0, 0))]
fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(8, 3.4), gridspec_kw={"width_ratios": [3, 2]})
velmora.plot.bands(r, points, ax1, hamiltonian=honeycomb)
ax1.set_title(f"Néel state, U = {U:g} t")
velmora.plot.dos(r, ax2, width=0.1)
ax2.set_title("density of states")
fig.tight_layout()
kappa, _, _ = velmora.k_path(points, 40, reciprocal=honeycomb.reciprocal)
e = r.bands(kappa, honeycomb.hamiltonian(at=kappa))
print(f"bands along the path: highest filled {e[:, 1].max() - r.mu:+.4f} t, "
      f"lowest empty {e[:, 2].min() - r.mu:+.4f} t from μ")

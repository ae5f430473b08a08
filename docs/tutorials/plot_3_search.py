"""
3. Which state is the ground state
==================================

:func:`velmora.search` runs a model from its ordered patterns, random starts and the unstable
modes of what it finds, groups equal states and returns them by free energy per primitive cell,
each with its stability. The half-filled triangular Hubbard model in its √3×√3 cell, U = 8 t,
T = 0.02 t, on a 12×12 grid:
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora
import velmora.plot

a = np.array([[1.0, 0.0], [0.5, np.sqrt(3) / 2]])
tri = velmora.Model(a, [("A", (0.0, 0.0))],
                    [(-1.0, 0, 0, (1, 0)), (-1.0, 0, 0, (0, 1)), (-1.0, 0, 0, (1, -1))], spinful=True)
cell = tri.supercell([[1, 1], [-1, 2]])
found = velmora.search(cell, 12, 12, 1.0, 0.02, onsite=8.0, seeds=2)
print(found)

# %%
# The lowest state has three coplanar moments at 120° to one another:

ground = found[0]
m = ground.moments
angles = [np.degrees(np.arccos(m[i] @ m[j] / np.linalg.norm(m[i]) / np.linalg.norm(m[j])))
          for i, j in ((0, 1), (1, 2), (2, 0))]
print(ground.pattern, "|m| =", np.round(np.linalg.norm(m, axis=1), 4), "angles", np.round(angles, 2))

# %%
# The states found, and the ground state drawn by :func:`velmora.plot.state` (discs: charge,
# arrows: in-plane moments) over 2×2 repeats of the cell:

fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(8, 3.6))
f = [s.free_energy for s in found]
colors = ["C2" if s.stability.stable else "C3" for s in found]
ax1.barh(range(len(found)), np.array(f) - f[0], color=colors)
ax1.set_yticks(range(len(found)), [s.pattern for s in found])
ax1.invert_yaxis()
ax1.set_xlabel("F − F(ground) per site (t)")
ax1.set_title("green: stable, red: unstable")
velmora.plot.state(cell, ground.result, ax2, repeats=(2, 2))
ax2.set_title(ground.pattern)
fig.tight_layout()

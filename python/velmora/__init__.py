"""Hartree–Fock (k-grid) with FFTW + Eigen + OpenMP + optional Boost toms748"""

import sys as _sys

# The compiled module is built for one interpreter series; say so plainly
# instead of failing to find an extension module built for another.
_BUILT_FOR = "3.10"
if not (_sys.version.startswith(_BUILT_FOR) and not _sys.version[len(_BUILT_FOR):len(_BUILT_FOR) + 1].isdigit()):
    raise ImportError(
        f"Python version mismatch: module was compiled for Python {_BUILT_FOR}, "
        f"but the interpreter version is incompatible: {_sys.version}."
    )

from ._openmp import passive_unless_chosen as _passive_unless_chosen  # noqa: E402

with _passive_unless_chosen():
    from ._velmora import hartreefock_iteration_zentho  # noqa: E402
from ._result import CompactResult, IterationInfo, ScfHistory, ScfResult, load  # noqa: E402
from ._lattice import (  # noqa: E402
    hamiltonian_from_hoppings,
    hubbard_kernel,
    k_grid,
    k_path,
    kernel_from_continuum,
    kernel_from_real_space,
    reciprocal_lattice,
    uniform_weights,
)
from ._solve import solve  # noqa: E402
from ._planning import FftPlanning, set_fft_planning  # noqa: E402
from ._problem import Problem  # noqa: E402
from ._interactions import density_density_tensor, kanamori  # noqa: E402
from ._model import Model  # noqa: E402
from ._progress import Progress  # noqa: E402
from ._search import SearchResult, SearchState, search, starting_patterns  # noqa: E402
from ._stability import Stability, displaced, stability  # noqa: E402
from ._sweep import SweepResult, sweep  # noqa: E402
from ._topology import (  # noqa: E402
    ChernNumber,
    ProjectedBands,
    SpinChern,
    WilsonLoop,
    chern,
    hall_conductivity,
    projected_bands,
    projected_dos,
    spin_chern,
    time_reversal_breaking,
    wilson_loop,
    z2,
)
from . import reference  # noqa: E402  (the NumPy reference of the physics)
from . import plot  # noqa: E402  (figures; matplotlib is imported only when one is drawn)

__version__ = "0.2.0"

__all__ = [
    "ChernNumber",
    "CompactResult",
    "FftPlanning",
    "IterationInfo",
    "Model",
    "Problem",
    "Progress",
    "ProjectedBands",
    "ScfHistory",
    "ScfResult",
    "SearchResult",
    "SearchState",
    "SpinChern",
    "Stability",
    "SweepResult",
    "WilsonLoop",
    "chern",
    "density_density_tensor",
    "displaced",
    "hall_conductivity",
    "hamiltonian_from_hoppings",
    "hartreefock_iteration_zentho",
    "hubbard_kernel",
    "kanamori",
    "k_grid",
    "k_path",
    "kernel_from_continuum",
    "kernel_from_real_space",
    "load",
    "plot",
    "projected_bands",
    "projected_dos",
    "reciprocal_lattice",
    "reference",
    "search",
    "set_fft_planning",
    "solve",
    "spin_chern",
    "stability",
    "starting_patterns",
    "sweep",
    "time_reversal_breaking",
    "uniform_weights",
    "wilson_loop",
    "z2",
]

"""The process-wide FFT planning setting: timed plans, or the same plans in every process."""

from __future__ import annotations

from types import TracebackType
from typing import Optional

from . import _checks
from ._velmora import _set_fft_planning

#: The planning modes, the default first.
MODES = ("measure", "estimate")


class FftPlanning:
    """What :func:`set_fft_planning` did: ``mode`` is the setting now,
    ``previous`` the one before. As a context manager it puts ``previous``
    back on exit.

    Examples
    --------
    >>> import velmora
    >>> setting = velmora.set_fft_planning("estimate")
    >>> setting
    FftPlanning(mode='estimate', previous='measure')
    >>> velmora.set_fft_planning(setting.previous).previous   # put the default back
    'estimate'
    """

    __slots__ = ("mode", "previous")

    def __init__(self, mode: str, previous: str) -> None:
        self.mode = mode
        self.previous = previous

    def __enter__(self) -> FftPlanning:
        return self

    def __exit__(self, kind: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        _set_fft_planning(self.previous)

    def __repr__(self) -> str:
        return f"FftPlanning(mode={self.mode!r}, previous={self.previous!r})"


def set_fft_planning(mode: str) -> FftPlanning:
    """Choose how the FFT plans of new grid shapes are made, for the whole process.

    The exchange self-energy is an FFT convolution, planned once per grid
    shape and orbital count in each process. By default (``"measure"``) the
    plans are timed: FFTW tries candidate algorithms on this machine, now, and
    keeps the fastest (within 1/6 s per plan). Which one wins depends on the
    timings, so two processes can run different plans for the same shape and
    get results that differ in the last bits, which an accelerated loop can
    amplify into different iteration counts. ``"estimate"`` makes untimed
    plans (FFTW's cost model, no timing, no wisdom): the same plans in every
    process.

    Guarantee: with ``"estimate"`` set before a calculation is prepared, the
    same inputs give the same bits (densities, energies, iteration counts) in
    every process and run, with any thread count, on machines with the same
    processor features and the same FFTW and velmora builds. (The parallel
    sums are made in a fixed order whatever the setting, so within one
    process results never depend on the thread count or on the run.)

    Cost: planning a shape takes a few milliseconds (4-40 ms measured)
    instead of the 0.16-0.33 s that timing took in a first call; an
    iteration took 0.99-1.04 times as long as with timed plans at 48x48 with
    d = 4 and 8, and 1.2 times as long at 96x96 with d = 8, where the untimed
    transforms are slower (benchmarks/results/reproducible.md; the manual's
    section on reproducible results). Other shapes and machines may differ
    either way.

    The setting is read when a calculation plans its transforms: by
    :func:`solve` at every call, by :class:`Problem` when it is made or
    varied by ``replace`` (a problem keeps its plans; an unpickled one plans
    under the setting of the process that unpickles it). Plans of both settings stay
    cached side by side. It is the process's, not a thread's: each Dask
    worker needs it too (``client.run(velmora.set_fft_planning, "estimate")``).

    Parameters
    ----------
    mode : {"measure", "estimate"}
        ``"measure"``: timed plans (the default); ``"estimate"``: untimed
        plans, the same in every process.

    Returns
    -------
    FftPlanning
        The new and the previous setting; used in a ``with`` statement it
        restores the previous setting on exit::

            with velmora.set_fft_planning("estimate"):
                r = velmora.solve(w, H, V, p0, n, T)

    Raises
    ------
    ValueError
        For any other mode: ``mode must be 'measure' or 'estimate', not ...``.

    Examples
    --------
    >>> import numpy as np
    >>> import velmora
    >>> nk = 6
    >>> H = velmora.hamiltonian_from_hoppings({(1, 0): [[-1.0]], (-1, 0): [[-1.0]]}, nk, nk)
    >>> args = (velmora.uniform_weights(nk, nk), H, np.full((nk, nk, 1, 1), 1.0),
    ...         np.full((nk, nk, 1, 1), 0.3), 0.5, 0.1)
    >>> with velmora.set_fft_planning("estimate") as setting:
    ...     r = velmora.solve(*args)
    >>> setting.mode, setting.previous
    ('estimate', 'measure')
    >>> r.converged
    True
    """
    return FftPlanning(mode, _set_fft_planning(_checks.choice("mode", mode, MODES)))

"""The occupation rule's constants and small helpers that the package's
Python layer needs (the stability analysis), taken from the compiled core so
that both use one rule. The NumPy reference (velmora.reference) states the
same rule independently, for the tests."""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import ArrayLike

from ._velmora import T_FLOOR, X_CUTOFF, q_zero_index

__all__ = ["T_FLOOR", "X_CUTOFF", "effective_temperature", "q_zero_index", "weight_mean"]


def effective_temperature(T: float) -> float:
    """|T|, at least the core's floor (also for a NaN T)."""
    return abs(T) if abs(T) > T_FLOOR else T_FLOOR


def weight_mean(weights: ArrayLike) -> float:
    """The mean weight w̄ that multiplies the self-energy, summed in flat k
    order as the core sums it; NaN for an empty grid."""
    w = np.asarray(weights, dtype=np.float64).ravel()
    if w.size == 0:
        return math.nan
    return float(np.add.accumulate(w)[-1]) / float(w.size)

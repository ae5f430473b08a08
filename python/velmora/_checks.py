"""The package's argument checks: one rule for each kind of argument.

Every public function converts its plain arguments here, so that the same
value is taken or refused the same way everywhere: a bool is a flag, never a
number; a string is never a number; an integer argument takes integers only.
Errors name the argument and what it got.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

#: Largest count argument (``max_iter``, ``history``, ...): what the core holds in 64 bits.
MAX_COUNT = 2**62
#: Largest ``threads``: a team far beyond the cores only oversubscribes them,
#: and the OpenMP runtime ends the process (no exception) when it cannot
#: create the threads asked for.
MAX_THREADS = 1024

_NOT_REAL = (bool, np.bool_, complex, np.complexfloating, str, bytes)


def _convert(name: str, value: object, convert: Any, kind: str, refused: tuple[type, ...]) -> Any:
    """`convert(value)`, with the package's refusals and messages for `kind`."""
    if isinstance(value, refused):
        raise TypeError(f"{name} must be {kind}, not {type(value).__name__}")
    try:
        return convert(value)
    except OverflowError:
        raise ValueError(f"{name} is too large for a double") from None
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be {kind}, not {type(value).__name__}") from None


def real(name: str, value: object, *, finite: bool = False) -> float:
    """`value` as a float: any real number but a bool; finite if asked."""
    x: float = _convert(name, value, float, "a real number", _NOT_REAL)
    if finite and not math.isfinite(x):
        raise ValueError(f"{name} must be finite, not {x}")
    return x


def number(name: str, value: object, *, finite: bool = False) -> complex:
    """`value` as a complex: any real or complex number but a bool; finite if asked."""
    z: complex = _convert(name, value, complex, "a number", (bool, np.bool_, str, bytes))
    if finite and not (math.isfinite(z.real) and math.isfinite(z.imag)):
        raise ValueError(f"{name} must be finite, not {z}")
    return z


def positive(name: str, value: object) -> float:
    """A positive, finite real number."""
    x = real(name, value)
    if not (math.isfinite(x) and x > 0.0):
        raise ValueError(f"{name} must be a positive finite number, not {x}")
    return x


def integer(name: str, value: object, least: int, most: int) -> int:
    """An integer (not a bool, not a float) in [least, most]."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    n = int(value)
    if least <= n <= most:
        return n
    if n < least and most >= MAX_COUNT and least in (0, 1):
        raise ValueError(f"{name} must be a {'non-negative' if least == 0 else 'positive'} integer, not {n}")
    raise ValueError(f"{name} must be in [{least}, {most}], not {n}")


def pair(name: str, value: object, least: int, most: int) -> tuple[int, int]:
    """Two integers (a tuple, list or 1-d array of two), each one an `integer` in [least, most]."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (tuple, list, np.ndarray)) or len(value) != 2:
        raise ValueError(f"{name} must be a pair of integers, not {value!r}")
    return integer(name, value[0], least, most), integer(name, value[1], least, most)


def flag(name: str, value: object) -> bool:
    """True or False (a NumPy bool too); nothing else, not even 0 or 'no'."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def choice(name: str, value: object, options: tuple[str, ...]) -> str:
    """One of the named options."""
    if not isinstance(value, str) or value not in options:
        listed = ", ".join(repr(o) for o in options[:-1]) + f" or {options[-1]!r}"
        raise ValueError(f"{name} must be {listed}, not {value!r}")
    return value


def threads(value: object) -> int:
    """The team size asked for; 0 (the runtime's default) for None."""
    return 0 if value is None else integer("threads", value, 1, MAX_THREADS)


def array(name: str, value: object, dtype: type, copy: bool) -> NDArray[Any]:
    """`value` as a C-contiguous, aligned array of `dtype`; a fresh, read-only
    copy when `copy` (what a result keeps), else the caller's own array when
    it already fits. Refuses anything but numbers (booleans count as 0 and 1,
    as NumPy takes them), and complex values for a real dtype."""
    raw = np.asarray(value)
    if raw.dtype.kind not in "biufc":
        raise TypeError(f"{name} must be an array of numbers, not {type(value).__name__}"
                        + (f" of {raw.dtype}" if isinstance(value, np.ndarray) else ""))
    if dtype is np.float64 and raw.dtype.kind == "c":
        raise ValueError(f"{name} must be real, not {raw.dtype}")
    if copy:
        out: np.ndarray = np.array(raw, dtype=dtype, order="C", copy=True)
        out.flags.writeable = False
        return out
    return np.require(raw, dtype=dtype, requirements=["C", "A"])


def reals(name: str, value: ArrayLike, *, finite: bool = False) -> list[float]:
    """A 1-d sequence of real numbers as floats."""
    try:
        raw = np.asarray(value)
    except ValueError:   # rows of different lengths
        raise TypeError(f"{name} must be a 1-d sequence of real numbers, not a ragged "
                        f"{type(value).__name__}") from None
    if raw.ndim != 1 or raw.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be a 1-d sequence of real numbers, not {raw.dtype} of shape {raw.shape}")
    out = [float(x) for x in raw]
    if finite:
        for i, x in enumerate(out):
            if not math.isfinite(x):
                raise ValueError(f"{name}[{i}] must be finite, not {x}")
    return out


def integers(name: str, value: ArrayLike) -> list[int]:
    """A 1-d sequence of integers (not bools) as Python ints, of any size."""
    raw = np.asarray(value)
    if raw.ndim == 1 and raw.dtype == object:
        fits = all(isinstance(x, numbers.Integral) and not isinstance(x, (bool, np.bool_)) for x in raw)
    else:
        fits = raw.ndim == 1 and (raw.size == 0 or raw.dtype.kind in "iu")
    if not fits:
        raise TypeError(f"{name} must be a 1-d sequence of integers, not {raw.dtype} of shape {raw.shape}")
    return [int(x) for x in raw]


def optional_seed(value: object) -> Optional[int]:
    """A seed for NumPy's generator: None or a non-negative integer."""
    if value is None:
        return None
    return integer("seed", value, 0, 2**63 - 1)


def client(value: Any) -> Any:
    """A Dask client that can take tasks, or None. velmora never imports
    Dask, so a client is anything with submit, gather and scatter; a closed
    one is refused here, before its first call fails deep inside Dask."""
    if value is None:
        return None
    if not all(hasattr(value, name) for name in ("submit", "gather", "scatter")):
        raise TypeError(f"client must be a dask.distributed.Client, not {type(value).__name__}")
    if getattr(value, "status", None) in ("closing", "closed"):
        raise RuntimeError("client is closed")
    return value


def progress(value: object) -> Any:
    """False (silent), True (a bar, or lines on stderr) or a callable that
    receives one record per step; nothing else, not even 0 or 1."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if callable(value):
        return value
    raise TypeError(f"progress must be True, False or a callable, not {type(value).__name__}")

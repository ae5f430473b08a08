"""A periodic model from a lattice description: orbitals, hoppings, spin, supercells.

`Model` holds the lattice, the orbitals (label and Cartesian position) and
the hoppings t_ab(R) = <a, cell 0|H|b, cell R> in the lattice gauge of
`hamiltonian_from_hoppings`, and builds from them what `solve` takes: H(k),
the kernel V(q), the target count and a starting density. It also folds a
model onto a supercell exactly, gives the symmetry operations that a
supercell keeps (its primitive translations, spin rotations about z) for
`solve`, and reads the charge and spin of every site out of a density.

Index order. A spinless model has one index per orbital. A spinful model
doubles every orbital: index ``2 a + s`` is orbital a with spin s (0 up,
1 down), orbital-major and spin-minor, the order `kanamori` uses.

Sites. Orbitals at the same Cartesian position (to 1e-9 of the lattice
scale) form one site; sites are numbered in the order of their first
orbital.

Spin. With P_ab = <c+_b c_a> (the density convention of `solve`), the
moment of an orbital is m_i = tr[sigma_i P_orb] over its 2x2 spin block:
sum_ss' (sigma_i)_ss' <c+_s c_s'> = sum_ss' (sigma_i)_ss' P_s's, with no
transpose. One electron with spin along n has P_orb = (1 + n.sigma)/2 and
m = n, of length 1.
"""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import NamedTuple, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as checks
from ._lattice import (
    R_LIMIT,
    _grid_size,
    _matrices,
    _vector,
    hamiltonian_from_hoppings,
    kernel_from_real_space,
    reciprocal_lattice,
)
from ._result import ScfResult

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
IntArray = NDArray[np.int64]
Vector = tuple[int, int]

#: Pauli matrices sigma_x, sigma_y, sigma_z (index 0 is spin up).
PAULI = np.array([[[0, 1], [1, 0]], [[0, -1j], [1j, 0]], [[1, 0], [0, -1]]], dtype=np.complex128)

# Positions closer than this (relative to the longest lattice vector) are the
# same point: the grouping of orbitals into sites and the on-site distance.
_POSITION_RTOL = 1e-9
# Slack on the charges and moments a caller gives: the rounding of a few sums.
_AMOUNT_TOL = 1e-9
# Size of the random Hermitian perturbation `start(seed=...)` adds at every k.
_NOISE = 0.05


class SiteDensities(NamedTuple):
    """Charge and spin of every site, per cell (from `Model.site_densities`)."""

    #: Electrons on each site, shape (nsites,).
    charges: FloatArray
    #: Moment m = (mx, my, mz) of each site, shape (nsites, 3); None for a
    #: spinless model.
    moments: Optional[FloatArray]


class _Origin(NamedTuple):
    """Where the orbitals of a model sit in the primitive model it was folded from."""

    matrix: IntArray       # rows of this model's cell in primitive vectors (nested M multiplied)
    orbital: IntArray      # (norb,): the primitive orbital each orbital copies
    cell: IntArray         # (norb, 2): the primitive cell it sits in


class _Operation(NamedTuple):
    """A translation with a spin rotation about z: orbital i of cell R goes to
    orbital target[i] of cell R + shift[i], its spin turned by 2 pi turn."""

    target: IntArray
    shift: IntArray
    turn: float


def _half_turn_phase(turn: float) -> complex:
    """exp(-i pi turn), exact at multiples of a half turn: the collinear
    average then cancels the spin-flip entries to the last bit."""
    half = 2.0 * turn
    if abs(half - round(half)) < 1e-12:
        return (1.0 + 0j, -1j, -1.0 + 0j, 1j)[round(half) % 4]
    return complex(np.exp(-1j * np.pi * turn))


HoppingTuple = tuple[complex, Union[int, str], Union[int, str], tuple[int, int]]
Hoppings = Union[Mapping[tuple[int, int], ArrayLike], Iterable[HoppingTuple]]


def _group_sites(positions: FloatArray, scale: float) -> tuple[tuple[int, ...], ...]:
    sites: list[list[int]] = []
    for a, r in enumerate(positions):
        for site in sites:
            if float(np.linalg.norm(positions[site[0]] - r)) <= _POSITION_RTOL * scale:
                site.append(a)
                break
        else:
            sites.append([a])
    return tuple(tuple(s) for s in sites)


class Model:
    """A periodic tight-binding model on a 2D lattice, spinless or spinful.

    Parameters
    ----------
    lattice : array_like, shape (2, 2)
        Rows a1, a2 (Cartesian).
    orbitals : sequence of (str, (float, float))
        ``[(label, position), ...]``, one entry per orbital, positions
        Cartesian. Orbitals at the same position form one site; two of them
        may not share a label.
    hoppings : mapping or iterable of tuples
        Either ``{(R1, R2): t(R)}`` with t(R) an (norb, norb) matrix,
        t_ab(R) = ``<a, cell 0|H|b, cell R>`` in the lattice gauge
        (both R and -R given, t(-R) = t(R)^H, t(0) Hermitian), or an
        iterable of ``(t, a, b, (R1, R2))``: the term
        ``t c+_{a, cell 0} c_{b, cell R} + h.c.``, i.e. t_ab(R) = t and its
        partner t_ba(-R) = conj t, both added; a and b are orbital indices or
        labels. The on-site term (a = b, R = 0) must be real and is the
        energy t itself (no partner). Every tuple adds to what is there, so
        give each bond once. Either form may be empty (no hopping).
    spinful : bool, optional
        Double every orbital with spin (index ``2 a + s``, spin 0 up): the
        hoppings act on both spins alike, t(R) -> kron(t(R), I2). Add
        spin-dependent terms with `with_zeeman` and `with_spin_hoppings`.

    Attributes
    ----------
    lattice, reciprocal : ndarray, shape (2, 2)
        Rows a1, a2 and b1, b2 (a_i . b_j = 2 pi delta_ij).
    labels : tuple of str
        One per orbital.
    positions : ndarray, shape (norb, 2)
        Cartesian orbital positions.
    spinful : bool
    norb, dim : int
        Orbitals, and the size d of H(k) (2 norb when spinful).
    cells : int
        Primitive cells in one cell of this model (1; ``abs(det M)`` times more for
        each `supercell`).
    sites : tuple of tuple of int
        The orbitals of each site, grouped by position.
    site_positions : ndarray, shape (nsites, 2)
    hoppings : dict
        ``{(R1, R2): (d, d) matrix}``, spin included: a copy.

    Raises
    ------
    ValueError
        If a shape is wrong, two orbitals at the same position share a label,
        the hoppings are not Hermitian (t(-R) != t(R)^H or a missing -R; the
        first R at fault is named with the amount), a tuple names an unknown
        orbital or gives a complex on-site energy, a component of R is beyond
        +-(2**63 - 1), or amplitudes given for one entry sum beyond the
        largest double.
    TypeError
        If an amplitude is not a number (a string or a bool, say).

    Examples
    --------
    The Hubbard model on the square lattice, one spinful orbital, solved as a
    ferromagnet at half filling on an 8 x 8 grid:

    >>> import numpy as np
    >>> import velmora
    >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
    ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

    >>> sq.dim, sq.labels, sq.sites                      # index 2 a + s: (A, up), (A, down)
    (2, ('A',), ((0,),))
    >>> nk = 8
    >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
    ...                   sq.kernel(nk, nk, onsite=8.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
    ...                   sq.count(1.0), 0.05)
    >>> charges, moments = sq.site_densities(r)
    >>> print(np.round(charges, 6), np.round(moments[0], 3))
    [1.] [0.    0.    0.972]
    """

    def __init__(self, lattice: ArrayLike, orbitals: Sequence[tuple[str, ArrayLike]],
                 hoppings: Hoppings, *, spinful: bool = False) -> None:
        if not isinstance(spinful, (bool, np.bool_)):
            raise TypeError(f"spinful must be True or False, not {spinful!r}")
        a = np.asarray(lattice, dtype=np.float64)
        if a.shape != (2, 2):
            raise ValueError(f"lattice must be 2x2 (rows a1, a2), not of shape {a.shape}")
        reciprocal_lattice(a)  # refuses dependent rows
        labels: list[str] = []
        positions: list[FloatArray] = []
        for i, entry in enumerate(orbitals):
            if not isinstance(entry, (tuple, list)) or len(entry) != 2:
                raise ValueError(f"orbital {i} must be a pair (label, position), not {entry!r}")
            label, position = entry
            r = np.asarray(position, dtype=np.float64)
            if r.shape != (2,) or not np.all(np.isfinite(r)):
                raise ValueError(f"orbital {i} ({label!r}) needs a finite Cartesian 2-vector "
                                 f"position, not {position!r}")
            labels.append(str(label))
            positions.append(r)
        if not labels:
            raise ValueError("a model needs at least one orbital")
        spatial = self._parse_hoppings(hoppings, labels)
        s = 2 if spinful else 1
        full = {r: np.kron(t, np.eye(s)).astype(np.complex128) for r, t in spatial.items()}
        self._setup(a, labels, np.array(positions), bool(spinful), full, 1)

    # -- construction -------------------------------------------------------

    def _setup(self, lattice: FloatArray, labels: Sequence[str], positions: FloatArray,
               spinful: bool, hoppings: dict[Vector, ComplexArray], cells: int) -> None:
        self._lattice = np.array(lattice, dtype=np.float64)
        self._labels = tuple(labels)
        self._positions = np.array(positions, dtype=np.float64).reshape(-1, 2)
        self._spinful = spinful
        self._cells = cells
        self._scale = float(np.linalg.norm(self._lattice, axis=1).max())
        self._sites = _group_sites(self._positions, self._scale)
        for site in self._sites:
            seen: dict[str, int] = {}
            for i in site:
                if self._labels[i] in seen:
                    r = self._positions[i]
                    raise ValueError(f"orbitals {seen[self._labels[i]]} and {i} have the same label "
                                     f"{self._labels[i]!r} and the same position ({r[0]:g}, {r[1]:g})")
                seen[self._labels[i]] = i
        d = self.dim
        table = {r: np.array(t, dtype=np.complex128) for r, t in hoppings.items()}
        table.setdefault((0, 0), np.zeros((d, d), dtype=np.complex128))
        hamiltonian_from_hoppings(table, 1, 1)  # refuses non-Hermitian hoppings, naming R
        self._hoppings = table
        norb = len(self._labels)
        self._origin = _Origin(np.eye(2, dtype=np.int64), np.arange(norb, dtype=np.int64),
                               np.zeros((norb, 2), dtype=np.int64))

    @classmethod
    def _derived(cls, lattice: FloatArray, labels: Sequence[str], positions: FloatArray,
                 spinful: bool, hoppings: dict[Vector, ComplexArray], cells: int) -> "Model":
        model = cls.__new__(cls)
        model._setup(lattice, labels, positions, spinful, hoppings, cells)
        return model

    @classmethod
    def from_wannier90(cls, path: Union[str, "os.PathLike[str]"], lattice: ArrayLike,
                       positions: Sequence[ArrayLike], *, labels: Optional[Sequence[str]] = None,
                       sum_r3: bool = False) -> "Model":
        """A spinless model from a Wannier Hamiltonian file (``*_hr.dat``).

        Parameters
        ----------
        path : str or path-like
            The file: a comment line, the number of orbitals n, the number of
            lattice vectors m, m degeneracy weights (any number per line),
            then n^2 m lines ``R1 R2 R3 a b Re Im`` with a, b from 1, giving
            ``<a, cell 0|H|b, cell R>``.
        lattice : array_like, shape (2, 2)
            Rows a1, a2 (Cartesian), the in-plane lattice of the file's R.
        positions : sequence of (float, float)
            Cartesian position of every orbital (the file holds none).
        labels : sequence of str, optional
            One per orbital; default "w0", "w1", ...
        sum_r3 : bool, optional
            Sum the terms of every R3 into R = (R1, R2) (a slab or a layer
            seen as one 2D cell). By default an entry with R3 != 0 is
            refused.

        Returns
        -------
        Model
            With t(R) = H(R) / degeneracy(R) (the weights of the file's
            Wigner-Seitz vectors are applied).

        Raises
        ------
        ValueError
            A truncated or malformed file (its line number): a file that is
            not UTF-8, a value that is not a finite number, a component of R
            beyond +-(2**63 - 1), an orbital index out of range, an entry with
            R3 != 0 without ``sum_r3``, a block of R that does not hold each
            (a, b) exactly once in n^2 lines, an R given twice, more entries
            than the header announces; or a model that is not Hermitian (see
            Model).
        OSError
            If the file cannot be read.

        Examples
        --------
        A one-orbital chain, t = -1, written as a ``*_hr.dat`` file:

        >>> import os, tempfile
        >>> import numpy as np
        >>> import velmora
        >>> path = os.path.join(tempfile.mkdtemp(), "chain_hr.dat")
        >>> lines = ["chain", "1", "3", "1 1 1",                  # header, d, nrpts, degeneracies
        ...          "-1 0 0 1 1 -1.0 0.0", "0 0 0 1 1 0.0 0.0", "1 0 0 1 1 -1.0 0.0"]
        >>> with open(path, "w") as f:
        ...     for line in lines:
        ...         print(line, file=f)
        >>> chain = velmora.Model.from_wannier90(path, np.eye(2), [(0.0, 0.0)])
        >>> chain.labels, sorted(chain.hoppings)
        (('w0',), [(-1, 0), (0, 0), (1, 0)])
        >>> print(chain.hamiltonian(at=[[0.0, 0.0], [0.5, 0.0]])[:, 0, 0].real)   # -2 cos(2 pi k1)
        [-2.  2.]
        """
        where = repr(os.fspath(path))
        with open(os.fspath(path), "rb") as fh:
            raw = fh.read()
        try:
            lines = raw.decode("utf-8").splitlines()
        except UnicodeDecodeError as err:
            row = len((raw[:err.start].decode("utf-8") + "x").splitlines())
            raise ValueError(f"{where} is not UTF-8 text: byte 0x{raw[err.start]:02x} on line {row}") from None
        pos = 1  # the comment line is line 1

        def line(i: int) -> str:
            if i >= len(lines):
                raise ValueError(f"{where} is truncated: line {i + 1} is missing")
            return lines[i]

        def integer(text: str, i: int, what: str) -> int:
            try:
                return int(text)
            except ValueError:
                raise ValueError(f"{where}, line {i + 1}: {what} must be an integer, not {text!r}") from None

        n = integer(line(pos).strip(), pos, "the number of orbitals")
        m = integer(line(pos + 1).strip(), pos + 1, "the number of lattice vectors")
        if n < 1 or m < 1:
            raise ValueError(f"{where}: {n} orbitals and {m} lattice vectors; both must be at least 1")
        i = pos + 2
        weights: list[int] = []
        while len(weights) < m:
            for text in line(i).split():
                weights.append(integer(text, i, "a degeneracy weight"))
            i += 1
        if len(weights) != m or not 1 <= min(weights) <= max(weights) <= checks.MAX_COUNT:
            raise ValueError(f"{where}, line {i}: {m} positive degeneracy weights expected, read {weights[:m + 1]}")
        # Each R takes n^2 consecutive lines, one per (a, b), in the order of
        # the weights: the weight of a block belongs to its R only.
        table: dict[Vector, ComplexArray] = {}
        blocks: dict[tuple[int, int, int], int] = {}   # R -> line of its block's first entry
        seen: dict[tuple[int, int], int] = {}           # (a, b) -> its line, in this block
        block = (0, 0, 0)
        for j in range(m * n * n):
            fields = line(i).split()
            if len(fields) != 7:
                raise ValueError(f"{where}, line {i + 1}: 7 fields expected (R1 R2 R3 a b Re Im), "
                                 f"found {len(fields)}")
            r1, r2, r3, a, b = (integer(f, i, "R and the orbital indices") for f in fields[:5])
            for k, r in enumerate((r1, r2, r3), 1):
                checks.integer(f"{where}, line {i + 1}: R{k}", r, -R_LIMIT, R_LIMIT)
            try:
                value = complex(float(fields[5]), float(fields[6]))
            except ValueError:
                raise ValueError(f"{where}, line {i + 1}: Re and Im must be numbers, not "
                                 f"{fields[5]!r} {fields[6]!r}") from None
            if not (math.isfinite(value.real) and math.isfinite(value.imag)):
                raise ValueError(f"{where}, line {i + 1}: Re and Im must be finite, not "
                                 f"{fields[5]!r} {fields[6]!r}")
            if not (1 <= a <= n and 1 <= b <= n):
                raise ValueError(f"{where}, line {i + 1}: orbital indices {a}, {b} outside 1..{n}")
            if r3 != 0 and not sum_r3:
                raise ValueError(f"{where}, line {i + 1}: R3 = {r3} is not 0 (a 3D neighbour); pass "
                                 f"sum_r3=True to sum it into R = ({r1}, {r2})")
            if j % (n * n) == 0:
                block = (r1, r2, r3)
                if block in blocks:
                    raise ValueError(f"{where}, line {i + 1}: R = {block} repeats the block of "
                                     f"line {blocks[block]}")
                blocks[block], seen = i + 1, {}
            elif (r1, r2, r3) != block:
                raise ValueError(f"{where}, line {i + 1}: R = {(r1, r2, r3)} inside the block of "
                                 f"R = {block} (line {blocks[block]}): each R takes {n * n} lines")
            if (a, b) in seen:
                raise ValueError(f"{where}, line {i + 1}: the entry a = {a}, b = {b} of R = {block} "
                                 f"repeats line {seen[(a, b)]}")
            seen[(a, b)] = i + 1
            key = (r1, r2)
            if key not in table:
                table[key] = np.zeros((n, n), dtype=np.complex128)
            with np.errstate(over="ignore", invalid="ignore"):  # refused just below
                table[key][a - 1, b - 1] += value / weights[j // (n * n)]
            if not np.isfinite(table[key][a - 1, b - 1]):
                raise ValueError(f"{where}, line {i + 1}: the sum over R3 into R = ({r1}, {r2}) "
                                 f"overflows")
            i += 1
        for k in range(i, len(lines)):
            if lines[k].strip():
                raise ValueError(f"{where}, line {k + 1}: an entry beyond the {m} lattice vectors "
                                 f"that line {pos + 2} announces")
        if labels is None:
            labels = [f"w{k}" for k in range(n)]
        if len(labels) != n or len(positions) != n:
            raise ValueError(f"{where} has {n} orbitals: give as many positions (got {len(positions)}) "
                             f"and labels (got {len(labels)})")
        return cls(lattice, list(zip(labels, positions)), table)

    @staticmethod
    def _parse_hoppings(hoppings: Hoppings, labels: Sequence[str]) -> dict[Vector, ComplexArray]:
        norb = len(labels)
        if isinstance(hoppings, Mapping):
            if len(hoppings) == 0:
                return {}
            vectors, mats = _matrices(hoppings, norb, "hopping")
            return {(int(r[0]), int(r[1])): m for r, m in zip(vectors, mats)}
        if isinstance(hoppings, (str, bytes)) or not isinstance(hoppings, Iterable):
            raise TypeError("hoppings must be a mapping {(R1, R2): matrix} or an iterable of "
                            f"(t, a, b, (R1, R2)), not {type(hoppings).__name__}")

        def orbital(x: object, n: int) -> int:
            if isinstance(x, str):
                hits = [i for i, lab in enumerate(labels) if lab == x]
                if len(hits) != 1:
                    raise ValueError(f"hopping {n} names orbital {x!r}, which "
                                     + ("no orbital has" if not hits else f"{len(hits)} orbitals share")
                                     + ": use the index")
                return hits[0]
            if isinstance(x, (bool, np.bool_)) or not isinstance(x, numbers.Integral) \
                    or not 0 <= int(x) < norb:
                raise ValueError(f"hopping {n} names orbital {x!r}: give a label or an index "
                                 f"in [0, {norb})")
            return int(x)

        out: dict[Vector, ComplexArray] = {}
        for n, entry in enumerate(hoppings):
            if not isinstance(entry, (tuple, list)) or len(entry) != 4:
                raise ValueError(f"hopping {n} must be (t, a, b, (R1, R2)), not {entry!r}")
            t_raw, a_raw, b_raw, r_raw = entry
            t = checks.number(f"hopping {n}: the amplitude t", t_raw, finite=True)
            a, b = orbital(a_raw, n), orbital(b_raw, n)
            r = _vector(tuple(r_raw) if isinstance(r_raw, (tuple, list)) else r_raw, "hopping",
                        f"hopping {n}: R")
            minus = (-r[0], -r[1])
            for key in (r, minus):
                out.setdefault(key, np.zeros((norb, norb), dtype=np.complex128))
            if a == b and r == (0, 0):
                if t.imag != 0.0:
                    raise ValueError(f"hopping {n} is the on-site energy of orbital {a} and must be "
                                     f"real, not {t}")
                out[r][a, a] += t.real
            else:
                with np.errstate(over="ignore", invalid="ignore"):  # refused just below
                    out[r][a, b] += t
                    out[minus][b, a] += t.conjugate()
            if not np.isfinite(out[r][a, b]):
                raise ValueError(f"hopping {n}: the amplitudes given for a = {a}, b = {b}, "
                                 f"R = {r} sum beyond the largest double")
        return out

    # -- description --------------------------------------------------------

    @property
    def lattice(self) -> FloatArray:
        return self._lattice.copy()

    @property
    def reciprocal(self) -> FloatArray:
        return reciprocal_lattice(self._lattice)

    @property
    def labels(self) -> tuple[str, ...]:
        return self._labels

    @property
    def positions(self) -> FloatArray:
        return self._positions.copy()

    @property
    def spinful(self) -> bool:
        return self._spinful

    @property
    def norb(self) -> int:
        return len(self._labels)

    @property
    def dim(self) -> int:
        return self.norb * (2 if self._spinful else 1)

    @property
    def cells(self) -> int:
        return self._cells

    @property
    def sites(self) -> tuple[tuple[int, ...], ...]:
        return self._sites

    @property
    def site_positions(self) -> FloatArray:
        return np.array([self._positions[s[0]] for s in self._sites])

    @property
    def hoppings(self) -> dict[Vector, ComplexArray]:
        return {r: t.copy() for r, t in self._hoppings.items()}

    def __repr__(self) -> str:
        spin = "spinful" if self._spinful else "spinless"
        return (f"Model({self.norb} orbitals on {len(self._sites)} sites, {spin}, "
                f"{len(self._hoppings)} hopping vectors, {self._cells} primitive cells per cell)")

    def _spin_indices(self, site: Sequence[int]) -> list[int]:
        s = 2 if self._spinful else 1
        return [s * a + sigma for a in site for sigma in range(s)]

    # -- spin-dependent terms ----------------------------------------------

    def _need_spin(self, what: str) -> None:
        if not self._spinful:
            raise ValueError(f"{what} needs a spinful model (Model(..., spinful=True))")

    def _with_added(self, extra: Mapping[Vector, ComplexArray], what: str) -> "Model":
        table = self.hoppings
        for r, t in extra.items():
            with np.errstate(over="ignore", invalid="ignore"):  # refused just below
                table[r] = table.get(r, np.zeros_like(t)) + t
            if not np.all(np.isfinite(table[r])):
                raise ValueError(f"{what} overflow the hoppings at R = {r}: the sum exceeds the largest double")
        model = Model._derived(self._lattice, self._labels, self._positions, self._spinful,
                               table, self._cells)
        model._origin = self._origin
        return model

    def with_zeeman(self, b: ArrayLike) -> "Model":
        """The model with a Zeeman term -b.sigma on every orbital.

        Parameters
        ----------
        b : array_like, shape (3,) or (norb, 3)
            The field (bx, by, bz) in energy units, the same on every orbital
            or one row per orbital. Each orbital gains
            ``-(bx sigma_x + by sigma_y + bz sigma_z)`` in its spin block: the
            moment along b is lowered by ``norm(b)``, so a field favours m
            parallel to b, and the two spin levels split by ``2 norm(b)``.

        Returns
        -------
        Model
            A new model; this one is unchanged.

        Raises
        ------
        ValueError
            For a spinless model, or b of the wrong shape or not finite.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> z = sq.with_zeeman([0, 0, 0.5])                  # -b.sigma: spin up lowered by 0.5
        >>> print(np.round(z.hamiltonian(at=[0.0, 0.0]).real, 6))
        [[-4.5  0. ]
         [ 0.  -3.5]]
        """
        self._need_spin("a Zeeman field")
        field = np.asarray(b, dtype=np.float64)
        if field.shape == (3,):
            field = np.broadcast_to(field, (self.norb, 3))
        if field.shape != (self.norb, 3) or not np.all(np.isfinite(field)):
            raise ValueError(f"b must be a finite 3-vector or one per orbital ({self.norb}, 3), "
                             f"not of shape {field.shape}")
        blocks = -np.einsum("ai,ist->ast", field, PAULI)
        term = np.zeros((self.dim, self.dim), dtype=np.complex128)
        for a in range(self.norb):
            term[2 * a:2 * a + 2, 2 * a:2 * a + 2] = blocks[a]
        return self._with_added({(0, 0): term}, "the Zeeman terms of b")

    def with_spin_hoppings(self, terms: Mapping[tuple[int, int], ArrayLike]) -> "Model":
        """The model with spin-dependent hoppings (spin-orbit coupling) added.

        Parameters
        ----------
        terms : mapping of (int, int) to array_like, shape (norb, norb, 2, 2)
            ``{(R1, R2): T(R)}`` with ``T[a, b, s, s']`` added to
            ``<a s, cell 0|H|b s', cell R>``, i.e. to entry
            (2a + s, 2b + s') of t(R). Both R and -R must be given with
            T_ba(-R) = T_ab(R)^H as a whole: the full matrices satisfy
            t(-R) = t(R)^H. Example: ``{(1, 0): 1j * lam * sz, (-1, 0): -1j * lam * sz}``
            with ``sz`` of shape (1, 1, 2, 2) gives -2 lam sin(2 pi kappa1) sigma_z.

        Returns
        -------
        Model
            A new model; this one is unchanged.

        Raises
        ------
        ValueError
            For a spinless model, a wrong shape, or terms that are not
            Hermitian (naming the first R at fault and the amount).

        Examples
        --------
        A spin-orbit hopping i lambda sigma_x along a1 (its partner at -R is the
        Hermitian conjugate), which splits the band by 2 lambda at kappa = (1/4, 0):

        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> sx = np.array([[0, 1], [1, 0]])
        >>> soc = sq.with_spin_hoppings({(1, 0): 0.1j * sx[None, None], (-1, 0): -0.1j * sx[None, None]})
        >>> print(np.round(np.linalg.eigvalsh(soc.hamiltonian(at=[0.25, 0.0])), 6))
        [-2.2 -1.8]
        """
        self._need_spin("spin-dependent hoppings")
        if not isinstance(terms, Mapping) or len(terms) == 0:
            raise ValueError("terms must be a non-empty mapping {(R1, R2): (norb, norb, 2, 2) array}")
        n, d = self.norb, self.dim
        extra: dict[Vector, ComplexArray] = {}
        for key, value in terms.items():
            r = _vector(key, "spin hopping")
            t = np.asarray(value, dtype=np.complex128)
            if t.shape != (n, n, 2, 2) or not np.all(np.isfinite(t)):
                raise ValueError(f"spin hopping at R = {r} must be a finite ({n}, {n}, 2, 2) array, "
                                 f"not of shape {t.shape}")
            extra[r] = np.ascontiguousarray(t.transpose(0, 2, 1, 3).reshape(d, d))
        try:
            hamiltonian_from_hoppings(extra, 1, 1)
        except ValueError as err:
            raise ValueError(f"spin hoppings: {err}") from None
        return self._with_added(extra, "the spin hoppings")

    # -- supercells ---------------------------------------------------------

    def supercell(self, M: ArrayLike) -> "Model":
        """The same system on a larger cell, folded exactly.

        Parameters
        ----------
        M : array_like of int, shape (2, 2)
            Rows the new lattice vectors in units of a1, a2:
            A1 = M00 a1 + M01 a2, A2 = M10 a1 + M11 a2, any orientation,
            det M != 0. E.g. ``[[1, 1], [-1, 2]]`` is the sqrt3 x sqrt3 cell
            of a triangular lattice with 60 degrees between a1 and a2.

        Returns
        -------
        Model
            ``abs(det M)`` copies of every orbital, one per primitive cell c in the
            new cell, ordered cell-major (all orbitals of the first cell,
            then the next): label ``label + str(j)`` with j the copy,
            position moved by a lattice vector into the new cell (reduced
            coordinates in [0, 1)). Every hopping t_ab(R) becomes the hopping
            between the copies it joins, at the supercell vector it lands in;
            spin terms fold with their orbitals. `cells` grows by ``abs(det M)``.

        Raises
        ------
        ValueError
            If M is not 2x2, an entry is not an integer or beyond
            +-(2**63 - 1) (the entry is named), det M = 0, or a hopping lands
            at a supercell vector beyond +-(2**63 - 1).

        Notes
        -----
        The copies are found in ``abs(det M)`` steps from the Hermite normal
        form of M: a cell of long vectors (a unimodular M with entries near
        1e9, say) folds at once; only memory bounds ``abs(det M)``.

        Examples
        --------
        The sqrt(2) x sqrt(2) cell of the square lattice, where a Neel state fits:

        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> big = sq.supercell([[1, 1], [-1, 1]])
        >>> big.cells, big.labels, big.dim, big.count(1.0)
        (2, ('A0', 'A1'), 4, 2.0)
        >>> nk = 8
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), big.hamiltonian(nk, nk),
        ...                   big.kernel(nk, nk, onsite=8.0),
        ...                   big.start(nk, nk, 1.0, moments=[[0, 0, 0.5], [0, 0, -0.5]]), big.count(1.0), 0.05)
        >>> print(np.round(big.site_densities(r).moments[:, 2], 3), round(r.gap(), 3))
        [ 0.893 -0.893] 7.142
        """
        raw = np.asarray(M)
        if raw.shape != (2, 2):
            raise ValueError(f"M must be a 2x2 integer matrix, not of shape {raw.shape}")
        # Python integers beyond 64 bits make an array of objects: named below
        beyond = raw.dtype.kind == "O" and all(
            isinstance(x, numbers.Integral) and not isinstance(x, (bool, np.bool_)) for x in raw.flat)
        if raw.dtype.kind not in "biuf" and not beyond:
            raise ValueError(f"M must hold integers, not {raw.dtype}")
        for (i, j), x in np.ndenumerate(raw):
            if not beyond and (raw.dtype.kind == "b"
                               or not (math.isfinite(float(x)) and float(x).is_integer())):
                raise ValueError(f"M[{i}, {j}] = {x.item()!r} is not an integer")
            if abs(int(x)) > R_LIMIT:
                raise ValueError(f"M[{i}, {j}] = {int(x)} does not fit in 64 bits")
        # Python integers from here on: products of entries exceed 64 bits.
        m = [[int(raw[i, j]) for j in range(2)] for i in range(2)]
        det = m[0][0] * m[1][1] - m[0][1] * m[1][0]
        if det == 0:
            raise ValueError(f"M = {m} has determinant 0: its rows are not independent")

        def reduce(n: tuple[int, int]) -> tuple[tuple[int, int], tuple[int, int]]:
            """n = c + L M with c in the new cell (c M^-1 in [0, 1)^2): (c, L)."""
            num = (n[0] * m[1][1] - n[1] * m[1][0], -n[0] * m[0][1] + n[1] * m[0][0])  # n adj(M)
            big_l = (num[0] // det, num[1] // det)
            c = (n[0] - big_l[0] * m[0][0] - big_l[1] * m[1][0],
                 n[1] - big_l[0] * m[0][1] - big_l[1] * m[1][1])
            return c, big_l

        # The rows of M span the lattice with Hermite basis (g, e), (0, |det|/g),
        # g = gcd(M00, M10): the g |det|/g points (i, j), 0 <= i < g,
        # 0 <= j < |det|/g, are one of each class, found in |det| steps
        # whatever the size of the entries.
        g = math.gcd(m[0][0], m[1][0])
        reps = sorted({reduce((i, j))[0] for i in range(g) for j in range(abs(det) // g)})
        assert len(reps) == abs(det)
        a_prim = self._lattice
        a_new = np.array(m, dtype=np.float64) @ a_prim
        prim_reduced = self._positions @ np.linalg.inv(a_prim)
        adj = [[m[1][1], -m[0][1]], [-m[1][0], m[0][0]]]
        norb, s = self.norb, (2 if self._spinful else 1)

        # Copy i = j norb + a is orbital a of primitive cell cell[i] (integers),
        # chosen among the cells equivalent to reps[j] so that it sits in the new cell.
        cell: list[tuple[int, int]] = []
        positions, labels = [], []
        shift: dict[tuple[int, tuple[int, int]], tuple[int, int]] = {}
        index: dict[tuple[int, tuple[int, int]], int] = {}
        for j, c in enumerate(reps):
            # c M^-1 in [0, 1)^2 exactly (integers), the orbital's own part in floats
            frac = [(c[0] * adj[0][k] + c[1] * adj[1][k]) / det for k in range(2)]
            for a in range(norb):
                own = prim_reduced[a] @ np.array(adj, dtype=np.float64) / det
                f = [math.floor(frac[k] + float(own[k]) + _POSITION_RTOL) for k in range(2)]
                n = (c[0] - f[0] * m[0][0] - f[1] * m[1][0], c[1] - f[0] * m[0][1] - f[1] * m[1][1])
                cell.append(n)
                positions.append(self._positions[a] + np.array(n, dtype=np.float64) @ a_prim)
                labels.append(f"{self._labels[a]}{j}")
                shift[(a, c)] = (f[0], f[1])
                index[(a, c)] = j * norb + a

        dim = len(cell) * s
        table: dict[Vector, ComplexArray] = {}
        for r, t in self._hoppings.items():
            blocks = t.reshape(norb, s, norb, s)
            for i, n in enumerate(cell):
                a = i % norb
                c, big_l = reduce((n[0] + r[0], n[1] + r[1]))
                for b in range(norb):
                    block = blocks[a, :, b, :]
                    if not np.any(block):
                        continue
                    # target copy of b in class c sits in cell c - f_b M, so
                    # n + R = (c - f_b M) + (L + f_b) M
                    fb = shift[(b, c)]
                    key = (big_l[0] + fb[0], big_l[1] + fb[1])
                    if max(abs(key[0]), abs(key[1])) > R_LIMIT:
                        raise ValueError(f"M = {m} takes the hopping at R = {r} to the supercell "
                                         f"vector {key}, which does not fit in 64 bits")
                    mat = table.setdefault(key, np.zeros((dim, dim), dtype=np.complex128))
                    jb = index[(b, c)]
                    mat[i * s:(i + 1) * s, jb * s:(jb + 1) * s] += block
        for key in list(table):  # keep the partners of every vector, even when all zero
            table.setdefault((-key[0], -key[1]), np.zeros((dim, dim), dtype=np.complex128))
        model = Model._derived(a_new, labels, np.array(positions), self._spinful, table,
                               self._cells * abs(det))
        old = self._origin
        parent = np.arange(len(cell)) % norb
        nested = np.array(m, dtype=object) @ old.matrix.astype(object)
        placed = np.array(cell, dtype=object).reshape(-1, 2) @ old.matrix.astype(object) \
            + old.cell[parent].astype(object)
        for what, x in (("cell", nested), ("copies", placed)):
            if x.size and max(abs(int(v)) for v in x.ravel()) > R_LIMIT:
                raise ValueError(f"M = {m} on a supercell of {old.matrix.tolist()}: the {what} in "
                                 f"primitive vectors do not fit in 64 bits")
        model._origin = _Origin(nested.astype(np.int64), old.orbital[parent], placed.astype(np.int64))
        return model

    # -- inputs of solve ----------------------------------------------------

    def hamiltonian(self, nk1: Optional[int] = None, nk2: Optional[int] = None, *,
                    at: Optional[ArrayLike] = None) -> ComplexArray:
        """H(k), (nk1, nk2, d, d) on the grid kappa = (i1/nk1, i2/nk2) of this
        model's reciprocal vectors, or (..., d, d) at the reduced points `at`
        (e.g. for ``ScfResult.bands``); the lattice gauge of
        `hamiltonian_from_hoppings`.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> sq.hamiltonian(4, 4).shape
        (4, 4, 2, 2)
        >>> print(sq.hamiltonian(at=[[0.5, 0.5]])[0].real)    # at M: -2 (cos pi + cos pi) = 4
        [[4. 0.]
         [0. 4.]]
        """
        return hamiltonian_from_hoppings(self._hoppings, nk1, nk2, at=at)

    def kernel(self, nk1: int, nk2: int, *, onsite: Optional[float] = None,
               v: Optional[Callable[[FloatArray], ArrayLike]] = None,
               cutoff: Optional[float] = None) -> ComplexArray:
        """The interaction kernel V(q) for `solve`, (nk1, nk2, d, d), shifted.

        V_ab(R) couples the density of orbital a in cell 0 with that of
        orbital b in cell R (every spin with every spin), and
        V_ab(q) = sum_R V_ab(R) exp(2 pi i (q1 R1 + q2 R2)), built by
        `kernel_from_real_space`.

        Parameters
        ----------
        nk1, nk2 : int
            Grid size.
        onsite : float, optional
            U between every pair of orbitals of the same site in the same
            cell (a = b included; for a spinful model both spins of an
            orbital and every spin of the other orbitals there): V_ab(0) = U.
        v : callable, optional
            A density-density interaction v(r) of the Cartesian distance,
            ``V_ab(R) = v(norm(R1 a1 + R2 a2 + r_b - r_a))`` for every pair at a
            distance 0 < r <= cutoff (distance 0 is the site itself, which
            `onsite` covers). Called once with a 1-D array of distances; it
            must return real finite values of the same shape. Images beyond
            the grid's period are folded onto it, as the lattice sum on an
            nk1 x nk2 torus does.
        cutoff : float
            The largest distance `v` is summed to; required with `v`.

        Returns
        -------
        ndarray of complex128, shape (nk1, nk2, d, d)
            Ready to pass as ``v_coulomb`` (q = 0 at index ceil(nk/2) mod nk).

        Raises
        ------
        ValueError
            If neither `onsite` nor `v` is given, `v` comes without `cutoff`
            (or `cutoff` without `v`), or a value is not finite and real.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> V = sq.kernel(4, 4, onsite=8.0)                  # Hubbard U on the site, flat in q
        >>> V.shape
        (4, 4, 2, 2)
        >>> print(V[0, 0].real)
        [[8. 8.]
         [8. 8.]]
        """
        n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
        if onsite is None and v is None:
            raise ValueError("give onsite=, v= or both")
        if (v is None) != (cutoff is None):
            raise ValueError("v= and cutoff= go together: the sum over images needs a range")
        norb, spin_block = self.norb, np.ones((2, 2) if self._spinful else (1, 1))
        site_of = np.empty(norb, dtype=np.int64)
        for k, site in enumerate(self._sites):
            site_of[list(site)] = k
        table: dict[Vector, FloatArray] = {(0, 0): np.zeros((norb, norb))}
        if onsite is not None:
            u = checks.real("onsite", onsite, finite=True)
            table[(0, 0)] = table[(0, 0)] + u * (site_of[:, None] == site_of[None, :])
        if v is not None:
            if not callable(v):
                raise TypeError(f"v must be a callable of the distance, not {type(v).__name__}")
            reach = checks.real("cutoff", cutoff, finite=True)
            if reach <= 0.0:
                raise ValueError(f"cutoff must be positive, not {reach}")
            offsets = self._positions[None, :, :] - self._positions[:, None, :]   # r_b - r_a
            longest = reach + float(np.linalg.norm(offsets, axis=-1).max())
            bound = [int(math.ceil(longest * float(np.linalg.norm(b)) / (2 * np.pi))) + 1
                     for b in self.reciprocal]
            g1, g2 = np.meshgrid(np.arange(-bound[0], bound[0] + 1),
                                 np.arange(-bound[1], bound[1] + 1), indexing="ij")
            vectors = np.stack([g1.ravel(), g2.ravel()], axis=1)
            dist = np.linalg.norm((vectors @ self._lattice)[:, None, None, :] + offsets[None], axis=-1)
            inside = (dist > _POSITION_RTOL * self._scale) & (dist <= reach)
            values = np.asarray(v(dist[inside]))
            if values.shape != (int(inside.sum()),) or values.dtype.kind not in "biuf" \
                    or not np.all(np.isfinite(values)):
                raise ValueError("v must return finite real values, one per distance it is given")
            full = np.zeros(dist.shape)
            full[inside] = values
            for r, mat in zip(vectors, full):
                if np.any(mat):
                    key = (int(r[0]), int(r[1]))
                    table[key] = table.get(key, np.zeros((norb, norb))) + mat
        spinful_table = {r: np.kron(mat, spin_block) for r, mat in table.items()}
        return kernel_from_real_space(spinful_table, n1, n2, self.dim)

    def local_interaction(self, U: ArrayLike) -> ComplexArray:
        """A site's two-body tensor placed on every site of the cell.

        Parameters
        ----------
        U : array_like, shape (m, m, m, m)
            The interaction of one site's m levels (its orbitals, times two
            for a spinful model), in the site's own order: orbital-major,
            spin-minor for a spinful model, as `kanamori` builds it. Every
            site must hold m levels.

        Returns
        -------
        ndarray of complex128, shape (d, d, d, d)
            For ``solve(local_interaction=...)``: U on the levels of each
            site, zero between different sites (block-diagonal), in this
            model's index order. A supercell's copies of a site each get it.

        Raises
        ------
        ValueError
            If U is not (m, m, m, m) with m the levels of every site, or an
            entry is not finite (the first is named).
        TypeError
            If U does not hold numbers.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> U = sq.local_interaction(velmora.kanamori(1, 8.0))   # the Hubbard U as a tensor
        >>> U.shape
        (2, 2, 2, 2)
        """
        u = checks.array("U", U, np.complex128, copy=False)
        levels = [self._spin_indices(site) for site in self._sites]
        sizes = sorted({len(idx) for idx in levels})
        if len(sizes) != 1 or u.shape != (sizes[0],) * 4:
            raise ValueError(f"U must be (m, m, m, m) with m the levels of a site, {sizes} here; "
                             f"got shape {u.shape}")
        bad = np.argwhere(~np.isfinite(u))
        if len(bad):
            entry = tuple(int(x) for x in bad[0])
            raise ValueError(f"U{list(entry)} must be finite, not {complex(u[entry])}")
        out = np.zeros((self.dim,) * 4, dtype=np.complex128)
        for idx in levels:
            ix = np.ix_(idx, idx, idx, idx)
            out[ix] = u
        return out

    def count(self, filling: float) -> float:
        """``electron_density0`` for `solve` with `uniform_weights`.

        Parameters
        ----------
        filling : float
            Electrons per PRIMITIVE cell, both spins together (no spin
            factor): a half-filled spinful band is 1 per orbital.

        Returns
        -------
        float
            filling * cells: the electrons in one cell of this model (a
            supercell of N primitive cells holds N times as many).

        Raises
        ------
        ValueError
            If the count is outside [0, d].

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> sq.count(1.0), sq.supercell([[2, 0], [0, 1]]).count(1.0)   # electrons per cell of the model
        (1.0, 2.0)
        """
        n = checks.real("filling", filling, finite=True) * self._cells
        if not 0.0 <= n <= self.dim:
            raise ValueError(f"filling {filling} per primitive cell is {n:g} electrons in a cell of "
                             f"{self.dim} levels: it must be in [0, {self.dim / self._cells:g}]")
        return n

    def spin_sectors(self) -> list[int]:
        """`solve`'s ``sectors`` for the collinear class: the spin of every
        index (0 up, 1 down; index 2a + s has sector s).

        Raises
        ------
        ValueError
            For a spinless model.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> sq.spin_sectors()
        [0, 1]
        """
        self._need_spin("spin sectors")
        return [i % 2 for i in range(self.dim)]

    def spin_counts(self, filling: float, moment: float) -> tuple[float, float]:
        """`solve`'s ``sector_counts`` for `spin_sectors` at a fixed total
        S_z: (up, down) electrons in a cell of this model.

        Parameters
        ----------
        filling : float
            Electrons per primitive cell, both spins (as for `count`).
        moment : float
            n_up - n_down per primitive cell (2 S_z per primitive cell).

        Raises
        ------
        ValueError
            For a spinless model, or a spin count outside [0, d/2].

        Examples
        --------
        Half filling with a moment of 0.5 held fixed (sectors and counts for
        `solve`):

        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> nk = 8
        >>> up, down = sq.spin_counts(1.0, 0.5)
        >>> up, down
        (0.75, 0.25)
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), sq.hamiltonian(nk, nk),
        ...                   sq.kernel(nk, nk, onsite=2.0), sq.start(nk, nk, 1.0, moments=[[0, 0, 0.5]]),
        ...                   sq.count(1.0), 0.05, sectors=sq.spin_sectors(), sector_counts=(up, down))
        >>> print(np.round(r.orbital_occupations(), 6), r.sector_mu.shape)
        [0.75 0.25] (2,)
        """
        self._need_spin("spin counts")
        m = checks.real("moment", moment, finite=True)
        f = checks.real("filling", filling, finite=True)
        up, down = 0.5 * (f + m) * self._cells, 0.5 * (f - m) * self._cells
        half = self.dim / 2
        for name, n in (("up", up), ("down", down)):
            if not 0.0 <= n <= half:
                raise ValueError(f"filling {f} with moment {m} puts {n:g} spin-{name} electrons in a cell of "
                                 f"{half:g} spin-{name} levels")
        return up, down

    def start(self, nk1: int, nk2: int, filling: float, *, moments: Optional[ArrayLike] = None,
              charges: Optional[ArrayLike] = None, seed: Optional[int] = None) -> ComplexArray:
        """A starting density p0 with given charges and moments on the sites.

        The state is local and the same at every k: site s with k_s orbitals
        gets charge q_s and moment m_s shared evenly by its orbitals, each
        with spin block P_orb = (q_s + m_s.sigma) / (2 k_s) (spinful) or
        occupation q_s / k_s (spinless). `site_densities` of it returns q and
        m.

        Parameters
        ----------
        nk1, nk2 : int
            Grid size.
        filling : float
            Electrons per primitive cell (as in `count`).
        moments : array_like, shape (nsites, 3), optional
            The moment of every site (spinful models only); default 0. Each
            must fit the site: ``norm(m_s) <= q_s`` and
            ``norm(m_s) <= 2 k_s - q_s``.
        charges : array_like, shape (nsites,), optional
            Electrons on every site, summing to ``count(filling)``; default
            the count spread evenly over all orbitals (q_s proportional to
            the orbitals of the site).
        seed : int, optional
            Add a random Hermitian perturbation of size 0.05 at every k (its
            eigenvalues then clipped to [0, 1], so the count is near, not
            at, the target); for a spinful model without `moments`, also
            give each site a random moment of half the largest it can hold.
            The same seed gives the same state.

        Returns
        -------
        ndarray of complex128, shape (nk1, nk2, d, d)

        Raises
        ------
        ValueError
            If the counts of moments or charges do not match the sites, a
            charge is outside [0, capacity], the charges do not sum to the
            count, a moment does not fit its site (the site and the amounts
            are named), or moments are given to a spinless model.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> p0 = sq.start(8, 8, 1.0, moments=[[0, 0, 0.5]])   # one electron, moment 0.5 along z
        >>> p0.shape
        (8, 8, 2, 2)
        >>> print(p0[0, 0].real)                              # (q + m.sigma) / 2 at every k
        [[0.75 0.  ]
         [0.   0.25]]
        """
        n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
        total = self.count(filling)
        nsites, s = len(self._sites), (2 if self._spinful else 1)
        capacity = np.array([s * len(site) for site in self._sites], dtype=np.float64)
        if charges is None:
            q = capacity * total / self.dim
        else:
            q = np.asarray(charges, dtype=np.float64)
            if q.shape != (nsites,) or not np.all(np.isfinite(q)):
                raise ValueError(f"charges must be {nsites} finite numbers, one per site, "
                                 f"not of shape {q.shape}")
            for k in range(nsites):
                if not -_AMOUNT_TOL <= q[k] <= capacity[k] + _AMOUNT_TOL:
                    raise ValueError(f"charge {q[k]:g} on site {k} is outside [0, {capacity[k]:g}]")
            if abs(float(q.sum()) - total) > _AMOUNT_TOL * max(1.0, total):
                raise ValueError(f"charges sum to {float(q.sum()):g}, not the count {total:g} "
                                 f"of filling {filling} per primitive cell times {self._cells} cells")
        rng = None if seed is None else np.random.default_rng(seed)
        if moments is None:
            m: FloatArray = np.zeros((nsites, 3))
            if rng is not None and self._spinful:
                direction = rng.normal(size=(nsites, 3))
                direction /= np.linalg.norm(direction, axis=1, keepdims=True)
                room = np.minimum(q, capacity - q)
                m = 0.5 * room[:, None] * direction
        else:
            if not self._spinful:
                raise ValueError("moments need a spinful model (Model(..., spinful=True))")
            m = np.asarray(moments, dtype=np.float64)
            if m.shape != (nsites, 3) or not np.all(np.isfinite(m)):
                raise ValueError(f"moments must be {nsites} finite 3-vectors, one per site, "
                                 f"not of shape {m.shape}")
            for k in range(nsites):
                size, room = float(np.linalg.norm(m[k])), min(q[k], capacity[k] - q[k])
                if size > room + _AMOUNT_TOL:
                    raise ValueError(f"moment |m| = {size:g} on site {k} does not fit: with charge "
                                     f"{q[k]:g} on {capacity[k]:g} levels it holds at most {room:g}")
        cell = np.zeros((self.dim, self.dim), dtype=np.complex128)
        for k, site in enumerate(self._sites):
            per = len(site)
            if self._spinful:
                block = (q[k] * np.eye(2) + np.einsum("i,ist->st", m[k], PAULI)) / (2 * per)
                for a in site:
                    cell[2 * a:2 * a + 2, 2 * a:2 * a + 2] = block
            else:
                for a in site:
                    cell[a, a] = q[k] / per
        p0 = np.ascontiguousarray(np.broadcast_to(cell, (n1, n2, self.dim, self.dim)))
        if rng is not None:
            x = rng.normal(size=p0.shape) + 1j * rng.normal(size=p0.shape)
            p0 = p0 + _NOISE * 0.5 * (x + np.conj(np.swapaxes(x, -1, -2)))
            e, u = np.linalg.eigh(p0)
            p0 = np.einsum("...an,...n,...bn->...ab", u, np.clip(e, 0.0, 1.0), u.conj())
        out: ComplexArray = np.ascontiguousarray(p0, dtype=np.complex128)
        return out

    # -- symmetry -----------------------------------------------------------

    def _translation(self, tau: tuple[int, int], turn: float) -> _Operation:
        """The primitive translation by tau (primitive vectors) on this cell."""
        origin, norb = self._origin, self.norb
        m = origin.matrix
        det = int(m[0, 0]) * int(m[1, 1]) - int(m[0, 1]) * int(m[1, 0])
        adj = np.array([[m[1, 1], -m[0, 1]], [-m[1, 0], m[0, 0]]], dtype=np.int64)  # det M^-1
        target = np.empty(norb, dtype=np.int64)
        shift = np.empty((norb, 2), dtype=np.int64)
        moved = origin.cell + np.array(tau, dtype=np.int64)
        for i in range(norb):
            for j in np.flatnonzero(origin.orbital == origin.orbital[i]):
                num = (moved[i] - origin.cell[j]) @ adj   # (n + tau - n_j) M^-1, times det
                if np.all(num % det == 0):
                    target[i], shift[i] = j, num // det
                    break
            else:  # pragma: no cover - every copy of a primitive orbital is in the cell
                raise AssertionError(f"no copy of orbital {i} moved by {tau}")
        return _Operation(target, shift, turn)

    @staticmethod
    def _compose(h: _Operation, g: _Operation) -> _Operation:
        """h after g."""
        return _Operation(h.target[g.target], g.shift + h.shift[g.target], g.turn + h.turn)

    def _group(self, generators: Sequence[_Operation], limit: int) -> list[_Operation]:
        """The group the generators make, the identity first, each action once.

        Two operations act alike on a density when they differ by a phase at
        every k: the same permutation, shifts that differ by one cell vector
        for all orbitals (the phase exp(-2 pi i k.L)), turns that differ by a
        whole turn (the sign of SU(2))."""
        def key(op: _Operation) -> tuple[object, ...]:
            turn = round((op.turn % 1.0) * 1e9) % 10**9 if self._spinful else 0
            return (tuple(op.target), tuple((op.shift - op.shift[0]).ravel()), turn)

        norb = self.norb
        identity = _Operation(np.arange(norb, dtype=np.int64), np.zeros((norb, 2), dtype=np.int64), 0.0)
        group, seen, todo = [identity], {key(identity)}, [identity]
        while todo:
            g = todo.pop()
            for s in generators:
                h = self._compose(s, g)
                if key(h) not in seen:
                    if len(group) == limit:  # pragma: no cover - the checks keep groups finite
                        raise AssertionError(f"the symmetry group exceeds {limit} operations")
                    seen.add(key(h))
                    group.append(h)
                    todo.append(h)
        return group

    def _unitaries(self, ops: Sequence[_Operation], phases: Callable[[IntArray], ComplexArray],
                   shape: tuple[int, ...]) -> ComplexArray:
        """U_g on points of the given shape; phases(L) is exp(-2 pi i k.L) there."""
        s = 2 if self._spinful else 1
        out = np.zeros((len(ops),) + shape + (self.dim, self.dim), dtype=np.complex128)
        for n, op in enumerate(ops):
            spin = np.array([_half_turn_phase(op.turn), _half_turn_phase(-op.turn)]) if s == 2 \
                else np.ones(1)
            for i in range(self.norb):
                ph = phases(op.shift[i])
                for sigma in range(s):
                    out[(n, Ellipsis, s * int(op.target[i]) + sigma, s * i + sigma)] = ph * spin[sigma]
        return out

    def symmetry(self, nk1: int, nk2: int, *, translations: bool = True,
                 spiral: Optional[ArrayLike] = None, collinear: bool = False) -> ComplexArray:
        """Unitaries U_g(k) of a symmetry group, for ``solve(symmetry=...)``.

        A supercell keeps the primitive lattice it was folded from: a
        primitive translation t that is not a lattice vector of the cell
        moves each orbital onto another copy of the same primitive orbital,
        ``U_t(k) |i, k> = exp(-2 pi i k.L_i) |i', k>``, where copy i of cell
        R lands on copy i' of cell R + L_i (the lattice gauge of H(k)). A
        density made invariant under these is translation invariant on the
        primitive lattice.

        Parameters
        ----------
        nk1, nk2 : int
            Grid size.
        translations : bool, optional
            Include the primitive translations of the cell (default True;
            a model that is not a supercell has none but the identity).
        spiral : array_like, shape (2,), optional
            Q in units of the primitive reciprocal vectors: each translation t
            comes with a spin rotation by 2 pi Q.t about z, the symmetry of a
            spiral whose moments turn by that angle from cell to cell, e.g.
            the 120 degree state of the triangular lattice (a1, a2 at 60
            degrees) in its sqrt3 x sqrt3 cell, Q = (1/3, 2/3) or
            (2/3, 1/3). Q must fit the cell: M Q integer, M the rows of the
            cell in primitive vectors. Spinful models only.
        collinear : bool, optional
            Add the spin rotation by 180 degrees about z on every orbital,
            exp(-i pi sigma_z / 2): the average over it removes every entry
            between up and down spin, keeping the moments along z.
            Spinful models only.

        Returns
        -------
        ndarray of complex128, shape (nops, nk1, nk2, d, d)
            One unitary per element of the group the chosen operations
            generate, the identity first; operations that differ only by a
            phase at every k (the same action on a density) appear once.
            nops is ``cells`` (the primitive cells in this cell), times 2 with
            `collinear`.

        Raises
        ------
        ValueError
            If `spiral` or `collinear` is asked of a spinless model,
            `spiral` without translations, Q is not a finite 2-vector or
            does not fit the cell (M Q is named), or the hoppings are not
            invariant under a generator (a spin-orbit term or an in-plane
            field under a spin rotation; the operation and the amount are
            named).

        Examples
        --------
        With the translations of the primitive lattice imposed, a run in the
        sqrt(2) x sqrt(2) cell keeps the two sites equal:

        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> big, nk = sq.supercell([[1, 1], [-1, 1]]), 8
        >>> ops = big.symmetry(nk, nk)
        >>> ops.shape                                         # identity and one translation
        (2, 8, 8, 4, 4)
        >>> r = velmora.solve(velmora.uniform_weights(nk, nk), big.hamiltonian(nk, nk),
        ...                   big.kernel(nk, nk, onsite=8.0),
        ...                   big.start(nk, nk, 1.0, moments=[[0, 0, 0.5], [0, 0, 0.3]]), big.count(1.0), 0.05,
        ...                   symmetry=ops)
        >>> print(np.round(big.site_densities(r).moments[:, 2], 3))
        [0.988 0.988]
        """
        n1, n2 = _grid_size("nk1", nk1), _grid_size("nk2", nk2)
        for name, flag in (("translations", translations), ("collinear", collinear)):
            if not isinstance(flag, (bool, np.bool_)):
                raise TypeError(f"{name} must be True or False, not {flag!r}")
        q: FloatArray = np.zeros(2)
        if spiral is not None:
            self._need_spin("a spiral")
            if not translations:
                raise ValueError("spiral= turns the spin with the translations: it needs translations=True")
            q = np.asarray(spiral, dtype=np.float64)
            if q.shape != (2,) or not np.all(np.isfinite(q)):
                raise ValueError("spiral must be a finite 2-vector Q (units of the primitive reciprocal "
                                 f"vectors), not {spiral!r}")
            mq = self._origin.matrix @ q
            if np.abs(mq - np.round(mq)).max() > _POSITION_RTOL:
                raise ValueError(f"spiral Q = ({q[0]:g}, {q[1]:g}) does not fit the cell: M Q = "
                                 f"({mq[0]:g}, {mq[1]:g}) must be integers, with M = "
                                 f"{self._origin.matrix.tolist()} the cell in primitive vectors")
        if collinear:
            self._need_spin("the collinear constraint")
        generators: list[tuple[str, _Operation]] = []
        if translations:
            for tau, name in (((1, 0), "a1"), ((0, 1), "a2")):
                turn = float(q @ np.array(tau))
                what = f"the translation by primitive {name}"
                if spiral is not None:
                    what += f" with a spin rotation by {360 * turn:g} degrees about z"
                generators.append((what, self._translation(tau, turn)))
        if collinear:
            norb = self.norb
            generators.append(("the spin rotation by 180 degrees about z",
                               _Operation(np.arange(norb, dtype=np.int64),
                                          np.zeros((norb, 2), dtype=np.int64), 0.5)))
        # H(k) at a few generic points: a term that breaks an operation shows there.
        probe = np.array([[0.1234, 0.5678], [0.3141, 0.2718], [0.0, 0.0]])
        h = self.hamiltonian(at=probe)
        scale = max(float(np.abs(h).max()), 1.0)
        for what, op in generators:
            u = self._unitaries([op], lambda shift: np.exp(-2j * np.pi * (probe @ shift)), (len(probe),))[0]
            err = float(np.abs(u @ h @ np.conj(np.swapaxes(u, -1, -2)) - h).max())
            if err > 1e-10 * scale:
                raise ValueError(f"the hoppings are not invariant under {what}: "
                                 f"max |U H U^H - H| = {err:.3e} (largest |H| {scale:.3e})")
        group = self._group([op for _, op in generators], 2 * self._cells)
        i1, i2 = np.arange(n1, dtype=np.int64), np.arange(n2, dtype=np.int64)

        def grid_phases(shift: IntArray) -> ComplexArray:
            # k.L reduced modulo the grid first: the angles are exact
            p1 = np.exp(-2j * np.pi * ((i1 * (shift[0] % n1)) % n1) / n1)
            p2 = np.exp(-2j * np.pi * ((i2 * (shift[1] % n2)) % n2) / n2)
            out: ComplexArray = p1[:, None] * p2[None, :]
            return out

        return self._unitaries(group, grid_phases, (n1, n2))

    # -- reading a density --------------------------------------------------

    def site_densities(self, P: Union[ArrayLike, ScfResult],
                       weights: Optional[ArrayLike] = None) -> SiteDensities:
        """Charge and moment of every site, per cell.

        With the per-cell occupation n_ab = sum_k w_k P_ab(k) / sum_k w_k
        (any normalisation of the weights), site s has charge
        q_s = sum over its levels of n_aa and moment
        m_s,i = sum over its orbitals of tr[sigma_i n_orb], n_orb the 2x2
        spin block of the orbital. With P_ab = <c+_b c_a> this is
        <sum_ss' c+_s (sigma_i)_ss' c_s'>, twice the spin: one electron with
        spin along n gives m = n, of length 1.

        Parameters
        ----------
        P : array_like, shape (nk1, nk2, d, d), or ScfResult
            A density; a result gives its density and weights.
        weights : array_like, shape (nk1, nk2), optional
            The k weights (default uniform); not with a result.

        Returns
        -------
        SiteDensities
            ``(charges, moments)``: (nsites,) and (nsites, 3), moments None
            for a spinless model.

        Raises
        ------
        ValueError
            If the shapes do not fit the model, or the weights sum to zero.

        Examples
        --------
        >>> import numpy as np
        >>> import velmora
        >>> sq = velmora.Model(np.eye(2), [("A", (0, 0))],
        ...                    [(-1.0, "A", "A", (1, 0)), (-1.0, "A", "A", (0, 1))], spinful=True)

        >>> charges, moments = sq.site_densities(sq.start(4, 4, 0.8, moments=[[0.3, 0, 0]]))
        >>> print(charges, moments)
        [0.8] [[0.3 0.  0. ]]
        """
        if isinstance(P, ScfResult):
            if weights is not None:
                raise ValueError("a result carries its own weights: give weights= only with an array")
            result = P
            P, weights = result.density, result.weights
        p = np.asarray(P, dtype=np.complex128)
        d = self.dim
        if p.ndim != 4 or p.shape[2:] != (d, d):
            raise ValueError(f"P must be (nk1, nk2, {d}, {d}), not of shape {p.shape}")
        w = np.ones(p.shape[:2]) if weights is None else np.asarray(weights, dtype=np.float64)
        if w.shape != p.shape[:2]:
            raise ValueError(f"weights must be {p.shape[:2]} like the grid of P, not {w.shape}")
        norm = float(w.sum())
        if not (math.isfinite(norm) and norm != 0.0):
            raise ValueError(f"weights sum to {norm}: no per-cell average")
        n = np.einsum("ij,ijab->ab", w, p) / norm
        charges = np.array([float(np.trace(n[np.ix_(idx, idx)]).real)
                            for idx in (self._spin_indices(site) for site in self._sites)])
        if not self._spinful:
            return SiteDensities(charges, None)
        moments = np.zeros((len(self._sites), 3))
        for k, site in enumerate(self._sites):
            for a in site:
                moments[k] += np.einsum("ist,ts->i", PAULI, n[2 * a:2 * a + 2, 2 * a:2 * a + 2]).real
        return SiteDensities(charges, moments)

"""What a velmora.solve result offers beyond its fields: bands at any k by
Fourier interpolation of the self-energy, occupations, gaps, the density of
states, and saving to / loading from one .npz file.

Numbers are checked against NumPy on the result's own arrays, against
analytic values (a non-interacting Dirac gap, the spectral moments of the
broadened density of states) and against a solve on a finer grid.
"""

import copyreg
import dataclasses
import io
import pickle
import re
import zipfile

import numpy as np
import pytest

import problems as pb
from conftest import assert_field_close
import velmora
from velmora import reference
from velmora._result import FORMAT_TAG, CompactResult, ScfHistory, ScfResult, load

TOL = 1e-11


# ---------------------------------------------------------------------------
# Models
# ---------------------------------------------------------------------------

def two_band(k, m, B, v=1.0):
    """H(k) = [m + B (2 - cos k1 - cos k2)] sz + v (sin k1 sx + sin k2 sy), k = 2 pi kappa.

    Nearest-neighbour hopping in the lattice gauge. m = 0.2, B = 1 is a
    massive Dirac insulator with gap 2m at Gamma; m = 1, B = -1 a Chern
    insulator with a gap of about 2 bandwidth units.
    """
    k1, k2 = 2 * np.pi * k[..., 0], 2 * np.pi * k[..., 1]
    mz = m + B * (2 - np.cos(k1) - np.cos(k2))
    H = np.zeros(k.shape[:-1] + (2, 2), dtype=np.complex128)
    H[..., 0, 0], H[..., 1, 1] = mz, -mz
    H[..., 0, 1] = v * (np.sin(k1) - 1j * np.sin(k2))
    H[..., 1, 0] = v * (np.sin(k1) + 1j * np.sin(k2))
    return H


def nearest_neighbour_kernel(nk, U0, U1):
    """V(R) = U0 on site and U1 on the four nearest neighbours, so
    V(q) = U0 + 2 U1 (cos q1 + cos q2); built in FFT order, then moved to
    q = 0 at index ceil(nk/2) with ifftshift. The exchange Sigma(R) is then
    nonzero only for R = 0 and the nearest neighbours."""
    q = 2 * np.pi * np.fft.fftfreq(nk)
    v = U0 + 2 * U1 * (np.cos(q)[:, None] + np.cos(q)[None, :])
    return np.fft.ifftshift(v, axes=(0, 1)).astype(np.complex128)[:, :, None, None]


def solve_two_band(vm, nk, m, B, U=(1.0, 0.4), filling=1.0, weight=None, T=0.02):
    """Two-band model on nk x nk, `filling` electrons per cell; weight per
    point `weight` (default 1/N), the kernel divided by N * weight so that
    the physics does not depend on it."""
    w = np.full((nk, nk), 1.0 / nk**2 if weight is None else weight)
    H = two_band(velmora.k_grid(nk, nk), m, B)
    V = nearest_neighbour_kernel(nk, *U) / (nk * nk * w[0, 0])
    p0 = np.broadcast_to(0.5 * np.eye(2), H.shape).astype(np.complex128)
    r = vm.solve(w, H, V, p0, filling * w.sum(), T, tol=1e-12)
    assert r.converged
    return r


def random_model(vm, nk1, nk2, d=2, seed=3, real=False, hartree=False, reference=False, T=0.1):
    """Random complex bands (or their real parts: real-symmetric H(k)), a smooth
    Hermitian kernel, unequal weights summing to 1.7 and a count of 0.45 per
    unit weight per orbital: nothing special."""
    H = pb.random_tight_binding(nk1, nk2, d, seed=seed)
    if real:
        H = H.real.astype(np.complex128)           # Re of a Hermitian matrix: real symmetric
        V = pb.smooth_kernel(nk1, nk2, strength=0.8)
    else:
        V = pb.smooth_matrix_kernel(nk1, nk2, d, seed=seed, strength=0.7)
        V = 0.5 * (V + np.conj(np.swapaxes(V, -1, -2)))
    w = 1.7 * pb.random_weights(nk1, nk2, seed=seed + 1)
    p_ref = pb.random_hermitian_density(nk1, nk2, d, seed=seed + 5) if reference else None
    r = vm.solve(w, H, V, pb.random_hermitian_density(nk1, nk2, d, seed=seed + 3),
                 0.45 * d * w.sum(), T, tol=TOL, hartree=hartree, reference_density=p_ref)
    assert r.converged
    return r


# ---------------------------------------------------------------------------
# Save and load
# ---------------------------------------------------------------------------

def assert_same_result(a, b):
    """Every field identical: arrays bit for bit with their dtype, scalars with their type."""
    for field in dataclasses.fields(ScfResult):
        x, y = getattr(a, field.name), getattr(b, field.name)
        if field.name == "history":
            for name in ("residual", "free_energy", "mu", "step"):
                hx, hy = getattr(x, name), getattr(y, name)
                assert hx.dtype == hy.dtype and np.array_equal(hx, hy), f"history.{name}"
        elif isinstance(x, np.ndarray):
            assert isinstance(y, np.ndarray) and x.dtype == y.dtype, field.name
            assert np.array_equal(x, y), field.name
        else:
            assert type(x) is type(y) and x == y, field.name


@pytest.mark.parametrize("hartree, reference, target", [
    (False, False, "path"),
    (True, True, "path"),        # reference_density present: stored and restored
    (True, False, "file"),       # an open binary file instead of a path
])
def test_save_load_round_trip_keeps_every_field(vm, tmp_path, hartree, reference, target):
    r = random_model(vm, 5, 4, hartree=hartree, reference=reference)
    if target == "path":
        where = tmp_path / "run.npz"
        r.save(where)
        loaded = load(str(where))
        raw = np.load(where, allow_pickle=False)
    else:
        where = io.BytesIO()
        r.save(where)
        where.seek(0)
        loaded = load(where)
        where.seek(0)
        raw = np.load(where, allow_pickle=False)
    assert_same_result(r, loaded)
    assert (loaded.reference_density is None) == (not reference)
    with raw:
        assert str(raw["format"]) == FORMAT_TAG
        assert str(raw["velmora_version"]) == vm.__version__
        assert all(raw[name].dtype != object for name in raw.files)


def test_reloaded_density_seeds_the_next_run(vm, tmp_path):
    r = solve_two_band(vm, 12, m=1.0, B=-1.0)
    r.save(tmp_path / "seed.npz")
    old = load(tmp_path / "seed.npz")
    again = vm.solve(old.weights, old.hamiltonian, old.v_coulomb, old.density,
                     old.electron_density0, old.T, tol=1e-12)
    # Started on the fixed point, the first iteration already meets the tolerance.
    assert again.converged and again.iterations == 1 < r.iterations
    assert again.free_energy == pytest.approx(r.free_energy, abs=1e-12)


class _Trap:
    """Unpickling this creates the file `marker`: proof that load did not unpickle."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


def _rewrite(good, bad, change):
    with np.load(good, allow_pickle=False) as f:
        entries = {name: f[name] for name in f.files}
    change(entries)
    np.savez(bad, **entries)        # np.savez pickles object arrays


@pytest.mark.parametrize("case, message", [
    ("no tag", "format"),
    ("other tag", "format tag"),
    ("newer format", "format version 2"),
    ("object array", "unpickling"),
    ("pickle", "unpickling"),
    ("single array", "single array"),
    ("missing entry", "'fock' is missing"),
    ("shapes", "shapes"),
    ("text", "archive"),
])
def test_load_refuses_what_it_cannot_trust(vm, tmp_path, case, message):
    good, bad = tmp_path / "good.npz", tmp_path / "bad.npz"
    marker = tmp_path / "unpickled"
    random_model(vm, 3, 4).save(good)
    if case == "no tag":
        _rewrite(good, bad, lambda e: e.pop("format"))
    elif case == "other tag":
        _rewrite(good, bad, lambda e: e.update(format=np.array("someone.Else")))
    elif case == "newer format":
        _rewrite(good, bad, lambda e: e.update(format_version=np.array(2)))
    elif case == "object array":
        _rewrite(good, bad, lambda e: e.update(density=np.array([_Trap(str(marker))], dtype=object)))
    elif case == "pickle":
        bad.write_bytes(pickle.dumps(_Trap(str(marker))))
    elif case == "single array":
        with open(bad, "wb") as f:
            np.save(f, np.zeros((3, 4, 2, 2), complex))
    elif case == "missing entry":
        _rewrite(good, bad, lambda e: e.pop("fock"))
    elif case == "shapes":
        _rewrite(good, bad, lambda e: e.update(weights=e["weights"][:2]))
    elif case == "text":
        bad.write_text("density = 1\n")
    with pytest.raises(ValueError, match=message):
        load(bad)
    assert not marker.exists()


def test_load_of_a_damaged_file_raises_only_value_error(vm, tmp_path):
    # Truncations and single-byte flips all over a saved file: whatever the
    # damage hits (zip directory, compressed stream, array header, data,
    # checksum), load answers with ValueError, or reads a result that the
    # flip left valid (a byte of a stored value).
    good = tmp_path / "good.npz"
    random_model(vm, 3, 4).save(good)
    data = good.read_bytes()
    bad = tmp_path / "bad.npz"
    cuts = [0, 1, 10, 100, len(data) // 3, len(data) // 2, len(data) - 30, len(data) - 1]
    rng = np.random.default_rng(5)
    flips = sorted(set(rng.integers(0, len(data), 120).tolist()) | set(range(0, 64, 4))
                   | set(range(len(data) - 120, len(data), 6)))
    outcomes = {"refused": 0, "read": 0}
    for damaged in [data[:n] for n in cuts] + [
            data[:i] + bytes([data[i] ^ 0x5A]) + data[i + 1:] for i in flips]:
        bad.write_bytes(damaged)
        try:
            load(bad)
            outcomes["read"] += 1
        except ValueError:
            outcomes["refused"] += 1
    assert outcomes["refused"] >= len(cuts)
    with pytest.raises(FileNotFoundError):
        load(tmp_path / "missing.npz")


def test_load_refuses_a_header_that_claims_more_data_than_stored(vm, tmp_path):
    # A header claiming shape (2**40, 1, 1, 1) must not allocate 16 TiB, and
    # one claiming a little more than stored is damage, not pickling.
    good, bad = tmp_path / "good.npz", tmp_path / "bad.npz"
    random_model(vm, 3, 4).save(good)
    for claim in ["(1099511627776, 1, 1, 1)", "(3, 5, 2, 2)"]:
        with zipfile.ZipFile(good) as src, zipfile.ZipFile(bad, "w") as dst:
            for info in src.infolist():
                blob = src.read(info)
                if info.filename == "density.npy":
                    blob = blob.replace(b"(3, 4, 2, 2)", claim.encode())
                dst.writestr(info, blob)
        with pytest.raises(ValueError, match="declares shape"):
            load(bad)


def sector_model(vm, d=3):
    """d orbitals in sectors [0, 1, 0, ...] (H block-diagonal), each sector
    with a count of its own: the result has one mu per sector."""
    nk = 4
    w = pb.uniform_weights(nk, nk)
    sectors = [a % 2 for a in range(d)]
    H = pb.random_tight_binding(nk, nk, d, seed=8)
    H = H * (np.equal.outer(sectors, sectors))          # no coupling between sectors
    counts = [0.7, 0.4]
    r = vm.solve(w, H, pb.smooth_kernel(nk, nk, strength=0.5), pb.random_hermitian_density(nk, nk, d, seed=9),
                 sum(counts), 0.1, sectors=sectors, sector_counts=counts)
    assert r.converged and r.sector_mu.shape == (2,)
    return r


@pytest.mark.parametrize("shape", [(2, 1), (1,), (4,), (0,)], ids=str)
def test_load_refuses_a_sector_mu_that_fits_no_sectors(vm, tmp_path, shape):
    # A run with sector counts has 2 to d sectors, one mu each; d = 3 here.
    good, bad = tmp_path / "good.npz", tmp_path / "bad.npz"
    r = sector_model(vm)
    r.save(good)
    assert load(good) == r
    _rewrite(good, bad, lambda e: e.update(sector_mu=np.zeros(shape)))
    with pytest.raises(ValueError, match=re.escape(f"sector_mu must be (m,), one mu per sector with "
                                                   f"2 <= m <= d = 3; got {shape}")):
        load(bad)


# ---------------------------------------------------------------------------
# The record: its own arrays, equality
# ---------------------------------------------------------------------------

def test_result_keeps_its_own_read_only_arrays(vm):
    nk = 6
    args = dict(weights=pb.uniform_weights(nk, nk), hamiltonian=pb.random_tight_binding(nk, nk, 2, seed=3),
                v_coulomb=pb.smooth_kernel(nk, nk), p0=pb.random_hermitian_density(nk, nk, 2, seed=4),
                electron_density0=1.0, T=0.1)
    r = vm.solve(**args)
    k = np.array([[0.1, 0.3]])
    sigma, occupations = r.self_energy_at(k), r.orbital_occupations()
    args["hamiltonian"] += 5.0
    args["weights"] *= 2.0
    args["v_coulomb"] *= 3.0
    assert r.hamiltonian is not args["hamiltonian"]
    np.testing.assert_array_equal(r.self_energy_at(k), sigma)
    np.testing.assert_array_equal(r.orbital_occupations(), occupations)
    for name in ("density", "fock", "weights", "hamiltonian", "v_coulomb"):
        with pytest.raises(ValueError, match="read-only"):
            getattr(r, name)[0, 0] = 0.0
    with pytest.raises(ValueError, match="read-only"):
        r.history.residual[0] = 0.0
    # a record built by hand copies what it is given
    own = dataclasses.replace(r, density=np.array(r.density))
    assert not own.density.flags.writeable and own == r
    # and one sent through pickle (Dask, multiprocessing) stays read-only
    sent = pickle.loads(pickle.dumps(r))
    assert sent == r
    for array in (sent.density, sent.hamiltonian, sent.history.residual):
        with pytest.raises(ValueError, match="read-only"):
            array.flat[0] = 0.0


def test_a_reloaded_result_equals_the_saved_one_and_hashes_alike(vm, tmp_path):
    r = random_model(vm, 3, 4, hartree=True, reference=True)
    r.save(tmp_path / "r.npz")
    again = load(tmp_path / "r.npz")
    assert again == r and hash(again) == hash(r) and len({r, again}) == 1
    assert again != dataclasses.replace(r, mu=r.mu + 1e-15)
    changed = np.array(r.density)
    changed[0, 0, 0, 1] += 1e-15
    assert again != dataclasses.replace(r, density=changed)
    assert again != dataclasses.replace(r, reference_density=None)
    assert (r == "a string") is False


class _State:
    """Pickles as an instance of `cls` with the given state: what a damaged
    or hand-made pickle of a record holds."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return (copyreg._reconstructor, (self.cls, object, None), self.state)


def test_a_pickle_without_a_field_is_refused_by_name(vm):
    r = random_model(vm, 3, 4)
    records = {ScfResult: r, CompactResult: r.compact(), ScfHistory: r.history}
    for cls, record in records.items():
        whole = dict(record.__dict__)
        assert pickle.loads(pickle.dumps(_State(cls, whole))) == record   # the way in works
    cases = [
        (ScfResult, lambda s: s.pop("fock"), "missing field(s) fock"),
        (ScfResult, lambda s: [s.pop("mu"), s.pop("sector_mu")], "missing field(s) mu, sector_mu"),
        (CompactResult, lambda s: s.pop("problem_fingerprint"), "missing field(s) problem_fingerprint"),
        (ScfHistory, lambda s: s.pop("step"), "missing field(s) step"),
        (ScfResult, lambda s: s.update(levels=None), "unknown field(s) levels"),
    ]
    for cls, spoil, message in cases:
        state = dict(records[cls].__dict__)
        spoil(state)
        with pytest.raises(ValueError, match=re.escape(f"cannot unpickle {cls.__name__}: {message}")):
            pickle.loads(pickle.dumps(_State(cls, state)))
    # a result whose history lacks a field: refused by the history
    history = dict(r.history.__dict__)
    del history["mu"]
    state = dict(r.__dict__, history=_State(ScfHistory, history))
    with pytest.raises(ValueError, match=re.escape("cannot unpickle ScfHistory: missing field(s) mu")):
        pickle.loads(pickle.dumps(_State(ScfResult, state)))
    with pytest.raises(ValueError, match="cannot unpickle ScfResult: its state is a tuple"):
        pickle.loads(pickle.dumps(_State(ScfResult, (1, 2))))


def test_with_problem_takes_only_the_problem_of_the_run(vm):
    # The compact form keeps no problem array: the problem handed back must
    # be the run's, or fock would not be H + Sigma[density] of the record.
    nk, d = 5, 2
    w = pb.uniform_weights(nk, nk)
    H = pb.random_tight_binding(nk, nk, d, seed=11)
    V = pb.smooth_kernel(nk, nk, strength=0.6)
    U = vm.density_density_tensor(np.array([[1.2, 0.5], [0.5, 1.2]]))
    problem = vm.Problem(w, H, V, 0.9, 0.05, hartree=True, local_interaction=U)
    r = problem.solve(pb.random_hermitian_density(nk, nk, d, seed=12))
    c = r.compact()
    for same in (problem, pickle.loads(pickle.dumps(problem)), problem.replace(sector_counts=None)):
        full = c.with_problem(same)
        assert full == r
        # FFT convolution against NumPy's sum on a 5 x 5 grid: rounding.
        sigma = reference.full_self_energy(full.density, full.v_coulomb, full.weights, True,
                                           full.local_interaction)
        assert_field_close(full.fock, full.hamiltonian + sigma, 1e-12, "fock")
    others = [
        (vm.Problem(w, H, V, 0.9, 0.05, hartree=True), "problem.local_interaction is None, this result's run had one"),
        (problem.replace(local_interaction=1.5 * U), "problem.local_interaction differs from this result's run's"),
        (problem.replace(kernel_scale=1.5), "problem.v_coulomb differs from this result's run's"),
        (problem.replace(hamiltonian=H + 0.1), "problem.hamiltonian differs from this result's run's"),
        (vm.Problem(1.0 + 0 * w, H, V / nk**2, 0.9, 0.05, hartree=True, local_interaction=U),
         "problem.weights differs from this result's run's"),
        (vm.Problem(w, H, V, 0.9, 0.05, hartree=True, local_interaction=U, reference_density=r.density),
         "problem.reference_density is an array, this result's run had none"),
    ]
    for other, message in others:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            c.with_problem(other)
    with pytest.raises(ValueError, match="problem_fingerprint must be a tuple of 5 strings"):
        dataclasses.replace(c, problem_fingerprint=("",))


# ---------------------------------------------------------------------------
# Bands at any k
# ---------------------------------------------------------------------------

# Sigma(kappa) rebuilt from N Fourier coefficients: sums of N products of O(1)
# values, rounding only (N <= 24 here).
INTERP_ATOL = 1e-12


@pytest.mark.parametrize("nk1, nk2, hartree", [(5, 4, False), (4, 6, True), (3, 3, False)])
def test_interpolation_is_exact_at_grid_points(vm, nk1, nk2, hartree):
    r = random_model(vm, nk1, nk2, hartree=hartree, reference=hartree)
    sigma = r.fock - r.hamiltonian
    k = velmora.k_grid(nk1, nk2)
    for shift in ((0, 0), (1, -2)):          # and the same points one reciprocal vector away
        ks = k + np.array(shift)
        assert_field_close(r.self_energy_at(ks), sigma, INTERP_ATOL, f"Sigma, shift {shift}")
        assert_field_close(r.bands(ks, r.hamiltonian), np.linalg.eigvalsh(r.fock), INTERP_ATOL,
                               f"bands, shift {shift}")
    # one k as a plain pair
    assert_field_close(r.self_energy_at([1 / nk1, 2 / nk2]), sigma[1, 2], INTERP_ATOL)


@pytest.mark.parametrize("nk1, nk2", [(4, 6), (5, 4)])
def test_interpolant_keeps_the_symmetry_of_sigma_between_grid_points(vm, nk1, nk2):
    # Hermitian Sigma on the grid -> Hermitian everywhere; real symmetric on the
    # grid -> real symmetric everywhere. Both need the R = +-nk/2 terms of an
    # even axis split half and half.
    k = np.random.default_rng(0).uniform(-1, 2, size=(50, 2))
    complex_model = random_model(vm, nk1, nk2)
    s = complex_model.self_energy_at(k)
    assert np.abs(s - np.conj(np.swapaxes(s, -1, -2))).max() < INTERP_ATOL
    real_model = random_model(vm, nk1, nk2, real=True)
    grid_sigma = real_model.fock - real_model.hamiltonian
    assert np.abs(grid_sigma.imag).max() < INTERP_ATOL          # the premise
    s = real_model.self_energy_at(k)
    assert np.abs(s.imag).max() < INTERP_ATOL
    assert np.abs(s - np.swapaxes(s, -1, -2)).max() < INTERP_ATOL
    # and it is not constant: the interpolation did something off the grid
    assert np.abs(s - s[:1]).max() > 1e-3


def test_interpolated_bands_match_a_finer_grid(vm):
    # A Chern insulator with nearest-neighbour hopping and a nearest-neighbour
    # kernel: Sigma(R) = -V(R) P(R) lives on R = 0 and the four neighbours.
    # Interpolating the 12 x 12 solution to the 24 x 24 points (three of four
    # off the coarse grid) differs from the 24 x 24 solution only because the
    # coarse grid folds P(R + 12 G) onto P(R). The first-order size of that
    # folding, read off the fine solution, sets the tolerance (2x for the
    # self-consistent response of the density to it).
    U0, U1 = 1.0, 0.4
    coarse = solve_two_band(vm, 12, m=1.0, B=-1.0, U=(U0, U1))
    fine = solve_two_band(vm, 24, m=1.0, B=-1.0, U=(U0, U1))
    p_of_r = np.abs(np.fft.fft2(fine.density, axes=(0, 1)) / 24**2).max(axis=(2, 3))
    folded = sum(v * p_of_r[(r1 + g1) % 24, (r2 + g2) % 24]
                 for (r1, r2), v in {(0, 0): U0, (1, 0): U1, (-1, 0): U1, (0, 1): U1, (0, -1): U1}.items()
                 for g1, g2 in ((12, 0), (0, 12), (12, 12)))
    assert folded < 1e-4                      # an insulator: P(R) has decayed by |R| = 11
    tol = 2 * folded

    k = velmora.k_grid(24, 24)
    sigma_fine = fine.fock - fine.hamiltonian
    assert_field_close(coarse.self_energy_at(k), sigma_fine, tol, "Sigma")
    bands = coarse.bands(k, lambda kk: two_band(kk, 1.0, -1.0))
    # |d eps| <= ||d Sigma||_2 <= d max |d Sigma_ab| with d = 2
    assert_field_close(bands, np.linalg.eigvalsh(fine.fock), 2 * tol, "bands")
    # The test has teeth: the nearest coarse point's Sigma is far off.
    nearest = (coarse.fock - coarse.hamiltonian)[np.arange(24)[:, None] // 2, np.arange(24)[None, :] // 2]
    assert np.abs(nearest - sigma_fine).max() > 100 * tol


def test_bands_check_their_arguments(vm):
    r = random_model(vm, 3, 4)
    with pytest.raises(ValueError, match="shape"):
        r.bands(np.zeros((5, 2)), np.zeros((4, 2, 2)))
    with pytest.raises(ValueError, match="shape"):
        r.bands(np.zeros((5, 2)), lambda k: np.zeros((5, 3, 3)))
    with pytest.raises(ValueError, match=r"\(\.\.\., 2\)"):
        r.self_energy_at(np.zeros((5, 3)))
    with pytest.raises(ValueError, match="finite"):
        r.self_energy_at([np.nan, 0.0])


# ---------------------------------------------------------------------------
# Observables
# ---------------------------------------------------------------------------

def numpy_gaps(fock, n):
    e = np.linalg.eigvalsh(fock)
    return e[..., n].min() - e[..., n - 1].max(), (e[..., n] - e[..., n - 1]).min()


@pytest.mark.parametrize("weight", [None, 1.0])   # weights 1/N, and 1 with V/N: the same physics
def test_gap_of_a_dirac_insulator(vm, weight):
    m = 0.2
    free = solve_two_band(vm, 12, m=m, B=1.0, U=(0.0, 0.0), weight=weight)
    # Non-interacting: band edges at Gamma, +-m, on every grid holding Gamma.
    assert free.gap() == pytest.approx(2 * m, abs=1e-12)
    assert free.direct_gap() == pytest.approx(2 * m, abs=1e-12)
    r = solve_two_band(vm, 12, m=m, B=1.0, weight=weight)
    gap, direct = numpy_gaps(r.fock, 1)
    assert r.gap() == pytest.approx(gap, abs=1e-12)
    assert r.direct_gap() == pytest.approx(direct, abs=1e-12)
    assert r.gap() > 2 * m + 0.1            # exchange enhances the gap


@pytest.mark.parametrize("case", ["doped insulator", "semimetal", "stoner metal", "all filled", "empty"])
def test_gap_of_metals_is_zero_and_without_a_gap_nan(vm, case):
    if case == "semimetal":
        # Bands -0.5 - cos k1 and 0.5 + cos k2 at one electron per cell: a hole
        # pocket around k1 = pi, an electron pocket around k2 = pi, mu = 0, and
        # one band below mu at Gamma: the count alone cannot tell it from an insulator.
        k = 2 * np.pi * velmora.k_grid(8, 8)
        H = np.zeros((8, 8, 2, 2), complex)
        H[..., 0, 0], H[..., 1, 1] = -0.5 - np.cos(k[..., 0]), 0.5 + np.cos(k[..., 1])
        r = vm.solve(pb.uniform_weights(8, 8), H, np.zeros((8, 8, 1, 1)), 0.5 * np.ones_like(H), 1.0,
                     0.02)
        expect = 0.0
    elif case == "doped insulator":        # same bands below mu everywhere at T, but 0.2 holes per cell
        r = solve_two_band(vm, 12, m=0.2, B=1.0, filling=0.8)
        expect = 0.0
    elif case == "stoner metal":
        H, V = pb.spin_square_lattice(8, 8, U=2.0)
        r = vm.solve(pb.uniform_weights(8, 8), H, V, pb.spin_density(8, 8, 0.5, 0.4), 0.9, 0.1)
        expect = 0.0
    else:
        r = solve_two_band(vm, 6, m=0.2, B=1.0, filling=2.0 if case == "all filled" else 0.0)
        expect = np.nan
    assert r.gap() == pytest.approx(expect, nan_ok=True)
    assert r.direct_gap() == pytest.approx(expect, nan_ok=True)


def test_dos_has_the_moments_of_the_levels(vm):
    # D(E) = sum_k w_k sum_n g(E - eps_kn), g a unit Gaussian of std `width`:
    # int D = d sum w, int E D = sum_k w_k Re tr F(k), int E^2 D = sum_k w_k
    # Re tr F(k)^2 + width^2 d sum w (no eigenvalues needed for the reference).
    # Trapezoid rule with spacing width/10 over +-12 width beyond the levels:
    # exact for a Gaussian up to exp(-2 pi^2 100) and a tail of exp(-72), so
    # only rounding of ~1e4 summed terms remains.
    r = random_model(vm, 5, 4, d=3)
    width = 0.15
    eps = np.linalg.eigvalsh(r.fock)
    e = np.arange(eps.min() - 12 * width, eps.max() + 12 * width, width / 10)
    D = r.dos(e, width)
    h = e[1] - e[0]

    def integral(f):
        return h * (f.sum() - 0.5 * (f[0] + f[-1]))

    w, F, d = r.weights, r.fock, 3
    assert integral(D) == pytest.approx(d * w.sum(), rel=1e-10)
    assert integral(e * D) == pytest.approx(np.sum(w * np.einsum("...aa->...", F).real), abs=1e-10)
    second = np.sum(w * np.einsum("...ab,...ba->...", F, F).real) + width**2 * d * w.sum()
    assert integral(e * e * D) == pytest.approx(second, rel=1e-10)
    # any shape of energies; the width must make sense
    assert r.dos(e[:12].reshape(3, 4), width) == pytest.approx(D[:12].reshape(3, 4), rel=1e-14)
    for bad in (0.0, -0.1, np.nan, np.inf):
        with pytest.raises(ValueError, match="width"):
            r.dos(e, bad)


def test_orbital_occupations(vm):
    r = random_model(vm, 5, 4, d=3)
    assert r.orbital_occupations().sum() == pytest.approx(r.electron_density0, abs=TOL)
    # Contact exchange only: F_ss(k) = eps(k) - U n_s, so the spin splitting
    # of the Fock matrices measures the occupations' difference.
    U = 6.0
    H, V = pb.spin_square_lattice(12, 12, U=U)
    fm = vm.solve(pb.uniform_weights(12, 12), H, V, pb.spin_density(12, 12, 0.6, 0.3), 0.9, 0.1,
                  tol=TOL)
    n_up, n_dn = fm.orbital_occupations()
    assert n_up - n_dn > 0.1                      # a ferromagnet: the spins differ
    split = (fm.fock[..., 0, 0] - fm.fock[..., 1, 1]).real
    assert np.abs(split + U * (n_up - n_dn)).max() < 1e-9
    assert n_up + n_dn == pytest.approx(0.9, abs=TOL)

"""The worked examples and the typed interface they are checked against.

Every example runs at its reduced size in a child process, must exit 0,
print its key findings and write a PNG that holds a picture. The examples are
type-checked with mypy --strict against the stub installed next to the module,
and the stub is compared with the signature the module itself reports.
"""

from __future__ import annotations

import ast
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
STUB_SOURCE = ROOT / "python" / "velmora" / "_velmora.pyi"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run_example(script: str, *args: str, timeout: float = 240.0) -> subprocess.CompletedProcess[str]:
    # One OpenMP thread per calculation: the test machine's cores are shared
    # with other jobs, and OpenMP threads that busy-wait on an oversubscribed
    # machine can make a run many times slower. The physics does not depend
    # on the thread count.
    env = dict(os.environ, OMP_NUM_THREADS="1", MPLBACKEND="Agg")
    proc = subprocess.run([sys.executable, str(EXAMPLES / script), *args], capture_output=True,
                          text=True, env=env, timeout=timeout, cwd=str(ROOT))
    assert proc.returncode == 0, f"{script} exited {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


def number_after(text: str, label: str) -> float:
    """The first number printed after `label` (a literal string)."""
    match = re.search(re.escape(label) + r"\s*[=:]?\s*([-+0-9.eEnaif]+)", text)
    assert match, f"{label!r} not in the output:\n{text}"
    return float(match.group(1))


def assert_is_a_picture(path: Path) -> None:
    import matplotlib.image

    assert path.is_file(), f"{path} was not written"
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    image = matplotlib.image.imread(str(path))
    height, width = image.shape[:2]
    assert width >= 600 and height >= 400, image.shape
    # not a blank canvas: a plot has lines and text in several colours
    assert float(np.std(image[..., :3])) > 0.05
    assert len(np.unique(image[..., :3].reshape(-1, 3), axis=0)) > 50


# ---------------------------------------------------------------------------
# The examples at reduced size
# ---------------------------------------------------------------------------

def test_stoner_example(tmp_path):
    png = tmp_path / "stoner.png"
    out = run_example("stoner_ferromagnet.py", "--small", "--output", str(png)).stdout
    assert_is_a_picture(png)
    u_c = number_after(out, "U_c = 1/N(E_F) =")
    n_ef = number_after(out, "N(E_F) =")
    assert abs(u_c * n_ef - 1.0) < 1e-3
    bracket = re.search(r"between U = ([0-9.]+) t and U = ([0-9.]+) t", out)
    assert bracket, out
    lower, upper = float(bracket.group(1)), float(bracket.group(2))
    assert lower < u_c <= upper
    assert "inside that bracket: yes" in out
    assert "not converged" not in out
    # one table row per U of the reduced sweep (7), with the magnetisation
    # vanishing below the bracket and growing above it
    rows = [line.split() for line in out.splitlines() if re.match(r"^\s*[0-9]+\.[0-9]{3}\s", line)]
    assert len(rows) == 7
    U = np.array([float(r[0]) for r in rows])
    m = np.array([float(r[1]) for r in rows])
    assert np.all(np.abs(m[U <= lower]) < 1e-3)
    assert np.all(m[U >= upper] > 1e-3)
    assert np.all(np.diff(m[U >= upper]) > 0)


def test_dirac_example(tmp_path):
    png = tmp_path / "dirac.png"
    out = run_example("dirac_exchange.py", "--small", "--output", str(png)).stdout
    assert_is_a_picture(png)
    # the Sigma recomputed in NumPy from V(k - k') agrees with F - H
    assert number_after(out, "on the path =") < 1e-12
    assert number_after(out, "residual max|F P - P F| of the result =") < 1e-8
    gap = re.search(r"gap at Gamma: bare ([0-9.]+) t -> Hartree-Fock ([0-9.]+) t", out)
    assert gap, out
    assert float(gap.group(1)) == pytest.approx(0.4)
    assert float(gap.group(2)) > 1.2 * float(gap.group(1))
    # the gap grows with the coupling, from the bare gap at alpha = 0
    rows = [line.split() for line in out.splitlines() if re.match(r"^\s+0\.[0-9]{3}\s+[0-9]", line)]
    gaps = np.array([float(r[1]) for r in rows])
    assert len(gaps) == 5 and gaps[0] == pytest.approx(0.4, abs=1e-9)
    assert np.all(np.diff(gaps) > 0)


def square_cell_instabilities(nk: int, filling: float, T: float) -> tuple[float, float]:
    """(1/N(E_F), 1/chi0(Q)) of the square-lattice paramagnet at filling n on
    the primitive k-points an nk x nk grid of the two-site cell A1 = (1, 1),
    A2 = (-1, 1) holds (k and k + Q, Q = (pi, pi)), from eps(k) =
    -2 (cos kx + cos ky) and a bisection for mu, without the package."""
    b = 2 * np.pi * np.linalg.inv(np.array([[1.0, 1.0], [-1.0, 1.0]])).T
    kappa = np.stack(np.meshgrid(np.arange(nk) / nk, np.arange(nk) / nk, indexing="ij"), -1).reshape(-1, 2)
    k = kappa @ b
    k = np.concatenate([k, k + np.pi])
    eps = -2 * (np.cos(k[:, 0]) + np.cos(k[:, 1]))
    eps_q = -2 * (np.cos(k[:, 0] + np.pi) + np.cos(k[:, 1] + np.pi))
    lo, hi = eps.min() - 50 * T, eps.max() + 50 * T
    for _ in range(200):                              # n/2 electrons per spin per site
        mu = 0.5 * (lo + hi)
        lo, hi = (mu, hi) if np.mean(1 / (1 + np.exp((eps - mu) / T))) < filling / 2 else (lo, mu)
    f, f_q = 1 / (1 + np.exp((eps - mu) / T)), 1 / (1 + np.exp((eps_q - mu) / T))
    d = eps_q - eps
    same = np.abs(d) < 1e-9
    chi = np.where(same, f * (1 - f) / T, (f - f_q) / np.where(same, 1.0, d))
    return float(1 / np.mean(f * (1 - f) / T)), float(1 / np.mean(chi))


def test_dask_phase_diagram_example(tmp_path):
    png = tmp_path / "phase.png"
    out = run_example("phase_diagram_dask.py", "--small", "--workers", "2",
                      "--threads-per-worker", "1", "--output", str(png)).stdout
    assert_is_a_picture(png)
    # the layout the workers report is the one asked for
    assert "2 worker processes x 1 threads, one OpenMP thread per task" in out
    assert "6 searches" in out and "(0 not converged)" in out
    header = re.search(r"on a (\d+)x\d+ grid, T = ([0-9.]+) t", out)
    assert header, out
    nk, T = int(header.group(1)), float(header.group(2))

    # the map: rows n, columns U (the lowest state of each search)
    lines = out.splitlines()
    top = next(i for i, line in enumerate(lines) if line.strip().startswith("n \\ U"))
    us = [float(x) for x in lines[top].split()[3:]]
    phase = {}
    for line in lines[top + 1:]:
        if not line.strip():
            break
        n, *symbols = line.split()
        assert len(symbols) == len(us), line
        phase.update({(float(n), u): sym for u, sym in zip(us, symbols)})
    fillings = sorted({n for n, _ in phase})
    assert fillings == [0.6, 1.0] and us == [1.0, 4.0, 8.0]
    # half filling: the Neel state, not the ferromagnet, at every U past its
    # onset; a ferromagnet at n = 0.6, U = 8
    assert phase[(1.0, 8.0)] == "N" and phase[(1.0, 4.0)] == "N"
    assert any(sym == "F" for (n, u), sym in phase.items() if n <= 0.7 and u >= 7.0)

    # the paramagnet's instabilities against NumPy on the same k-points (the
    # printed 4 digits), and the continuous Neel onset at half filling inside
    # the bracket of the grid
    rows = {float(r[0]): (float(r[1]), float(r[2])) for r in
            re.findall(r"^\s+([01]\.[0-9]{2})\s+([0-9]+\.[0-9]{4})\s+([0-9]+\.[0-9]{4})\s", out, re.MULTILINE)}
    assert sorted(rows) == fillings, out
    for n, printed in rows.items():
        assert printed == pytest.approx(square_cell_instabilities(nk, n, T), abs=1e-4)
    u_neel = rows[1.0][1]
    assert phase[(1.0, max(u for u in us if u < u_neel))] == "."
    assert phase[(1.0, min(u for u in us if u >= u_neel))] == "N"


def test_readme_first_calculation_runs_and_is_magnetised():
    # The manual's smallest calculation: U = 6 t is above U_c ~ 4.4 t for
    # filling 0.9 at T = 0.1 t, so it must end ferromagnetic.
    readme = (ROOT / "README.md").read_text()
    start = readme.index("The smallest complete calculation")
    block = re.search(r"```python\n(.*?)```", readme[start:], re.DOTALL)
    assert block, "no code block after the smallest calculation"
    env = dict(os.environ, OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", block.group(1)], capture_output=True, text=True,
                          env=env, timeout=120, cwd=str(ROOT))
    assert proc.returncode == 0, proc.stderr
    m = number_after(proc.stdout, "m =")
    assert 0.1 < m <= 0.9


def test_make_example_runs_the_stoner_example():
    makefile = (ROOT / "Makefile").read_text()
    target = re.search(r"^example:.*\n((?:\t.*\n)+)", makefile, re.MULTILINE)
    assert target, "no example target"
    assert "examples/stoner_ferromagnet.py" in target.group(1)


# ---------------------------------------------------------------------------
# The typed interface
# ---------------------------------------------------------------------------

def installed_stub() -> Path:
    import velmora

    return Path(velmora.__file__).with_name("_velmora.pyi")


def test_stub_is_installed_next_to_the_module():
    stub = installed_stub()
    assert stub.is_file(), f"no stub at {stub}"
    assert stub.read_text() == STUB_SOURCE.read_text()


def runtime_signature() -> tuple[list[tuple[str, str]], str]:
    """(name, annotation) pairs and the return annotation the module reports."""
    import velmora

    first_line = velmora.hartreefock_iteration_zentho.__doc__.strip().splitlines()[0]
    tree = ast.parse(f"def {first_line}: ...")
    fn = tree.body[0]
    assert isinstance(fn, ast.FunctionDef)
    params = [(a.arg, ast.unparse(a.annotation)) for a in fn.args.args]
    return params, ast.unparse(fn.returns)


def stub_signature() -> tuple[list[tuple[str, str]], str, str]:
    tree = ast.parse(installed_stub().read_text())
    fns = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    assert [f.name for f in fns] == ["hartreefock_iteration_zentho", "_solve", "hermitian_excess", "q_zero_index",
                                      "_set_fft_planning"]
    fn = fns[0]
    assert not fn.args.posonlyargs and not fn.args.kwonlyargs and not fn.args.defaults
    params = [(a.arg, ast.unparse(a.annotation)) for a in fn.args.args]
    return params, ast.unparse(fn.returns), ast.get_docstring(fn) or ""


# runtime annotation -> the stub's spelling of the same type
RUNTIME_TO_STUB = {
    "typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.float64]]": "ArrayLike",
    "typing.Annotated[numpy.typing.ArrayLike, numpy.typing.NDArray[numpy.complex128]]": "ArrayLike",
    "typing.SupportsFloat": "SupportsFloat",
    "typing.SupportsInt": "SupportsInt",
}


def test_stub_matches_the_runtime_signature():
    runtime, runtime_return = runtime_signature()
    stub, stub_return, doc = stub_signature()
    assert [n for n, _ in stub] == [n for n, _ in runtime]
    for (name, rt), (_, st) in zip(runtime, stub):
        assert RUNTIME_TO_STUB[rt] == st, (name, rt, st)
    assert runtime_return == "tuple"
    assert stub_return == ("tuple[NDArray[np.complex128], NDArray[np.complex128], "
                           "float, float, int]")
    # the docstring carries the manual's essentials
    for phrase in ("ifftshift", "comm_tol", "mixing_alpha", "OMP_NUM_THREADS",
                   "V last dims must be (1,1) or (d,d)", "EVD failed (precond)"):
        assert phrase in doc


def test_stub_docstring_is_the_runtime_docstring():
    # The binding and the stub carry one text; after the signature line the
    # module's docstring must be the stub's, word for word.
    import velmora

    signature, runtime = velmora.hartreefock_iteration_zentho.__doc__.split("\n", 1)
    assert signature.startswith("hartreefock_iteration_zentho(")
    _, _, stub_doc = stub_signature()
    assert inspect.cleandoc(runtime) == stub_doc


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """The environment's own stub package; a cache shared by the mypy runs."""
    cache = tmp_path_factory.mktemp("mypy-cache")
    return dict(os.environ), str(cache)


def test_package_is_marked_typed_for_type_checkers():
    import velmora

    assert Path(velmora.__file__).with_name("py.typed").is_file()


def run_mypy(mypy_env, *targets: str) -> subprocess.CompletedProcess[str]:
    env, cache = mypy_env
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache,
                           "--no-error-summary", *targets],
                          capture_output=True, text=True, env=env, timeout=300, cwd=str(ROOT))


def test_examples_pass_mypy_strict_against_the_stub(mypy_env):
    proc = run_mypy(mypy_env, "examples")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_catches_misuse_through_the_stub(mypy_env, tmp_path):
    # The check above can fail: with the stub, mypy knows the argument and
    # result types (and does not fall back to Any).
    bad = tmp_path / "misuse.py"
    bad.write_text(
        "import numpy as np\n"
        "import velmora\n"
        "w = np.ones((2, 2))\n"
        "h = np.zeros((2, 2, 1, 1), dtype=np.complex128)\n"
        "res = velmora.hartreefock_iteration_zentho(w, h, h, h, 1.0, 'hot', 10, 1e-8, 4, 0.5)\n"
        "P, F, E, mu, it = velmora.hartreefock_iteration_zentho(w, h, h, h, 1.0, 0.1, 10, 1e-8, 4, 0.5)\n"
        "label: str = it\n"
        "velmora.hartreefock_iteration_zentho(w, h, h, h, 1.0, 0.1, 10, 1e-8, 4)\n"
    )
    proc = run_mypy(mypy_env, str(bad))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert any(":5:" in e and "Argument 6" in e and '"str"' in e and "SupportsFloat" in e
               for e in errors), errors
    assert any(":7:" in e and '"int"' in e and '"str"' in e for e in errors), errors
    assert any(":8:" in e and "mixing_alpha" in e for e in errors), errors
    assert len(errors) == 3, errors


# ---------------------------------------------------------------------------
# The honeycomb extended Hubbard example
# ---------------------------------------------------------------------------

def honeycomb_neel_onset(nk: int, T: float) -> float:
    """Mean-field Néel onset U_c = 1/χ0 of the honeycomb lattice at V1 = 0 on
    the nk × nk grid, from the Cartesian bond vectors (independent of the
    lattice-gauge helpers the example uses): with the three vectors δ_j from A
    to its B neighbours, |H_AB(k)| = t |Σ_j e^{ik·δ_j}|, and a staggered
    potential ±Δ moves (n_A − n_B)/2 per spin by −χ0 Δ with
    χ0 = (1/N) Σ_k tanh(|g_k|/2T) / (2|g_k|)."""
    a = np.array([[1.0, 0.0], [0.5, np.sqrt(3.0) / 2.0]])
    b = 2.0 * np.pi * np.linalg.inv(a).T
    tau_b = (a[0] + a[1]) / 3.0
    deltas = [tau_b, tau_b - a[0], tau_b - a[1]]
    kappa = np.stack(np.meshgrid(np.arange(nk) / nk, np.arange(nk) / nk, indexing="ij"), axis=-1)
    k = kappa @ b
    g = np.abs(sum(np.exp(1j * (k @ d)) for d in deltas))
    chi = np.where(g > 1e-12, np.tanh(g / (2 * T)) / (2 * np.where(g > 1e-12, g, 1.0)), 1 / (4 * T))
    return float(1.0 / chi.mean())


def test_honeycomb_example(tmp_path):
    png = tmp_path / "honeycomb.png"
    out = run_example("honeycomb_extended_hubbard.py", "--small", "--output", str(png)).stdout
    assert_is_a_picture(png)
    assert "not converged)" not in out and "0 runs not converged" in out

    # Néel onset at V1 = 0: the bracket of the scan holds U_c = 1/chi0 of the
    # free bands on the same grid at the same T, computed here independently.
    header = re.search(r"(\d+)x\d+ k-grid .* T = ([0-9.]+) t", out)
    assert header, out
    nk, T = int(header.group(1)), float(header.group(2))
    u_c = honeycomb_neel_onset(nk, T)
    assert number_after(out, "on this grid at this T: U_c = 1/chi0 =") == pytest.approx(u_c, abs=1e-4)
    bracket = re.search(r"Neel onset at V1 = 0 between U = ([0-9.]+) t and U = ([0-9.]+) t", out)
    assert bracket, out
    assert float(bracket.group(1)) < u_c <= float(bracket.group(2))
    # the T = 0, infinite-grid value of mean field on the honeycomb lattice
    assert number_after(out, "infinite grid: U_c = 2/<1/|g_k|> =") == pytest.approx(2.231, abs=2e-3)

    # the phase map: rows V1, columns U
    lines = out.splitlines()
    top = next(i for i, line in enumerate(lines) if line.strip().startswith("V1 \\ U"))
    us = [float(x) for x in lines[top].split()[3:]]
    phase = {}
    for line in lines[top + 1:]:
        if not line.strip():
            break
        v1, *symbols = line.split()
        assert len(symbols) == len(us), line
        for u, sym in zip(us, symbols):
            phase[(u, float(v1))] = sym
    # paramagnet below the onset, Néel above it (U_c is 1.77 t on the 12x12 grid
    # with K on it, 2.23 t on an infinite one: 1.5 and 3.5 are outside both);
    # strong V1 at small U orders the charge
    assert phase[(1.5, 0.0)] == "." and phase[(3.5, 0.0)] == "N"
    assert phase[(0.0, 1.5)] == "C" and phase[(1.5, 1.0)] == "C"
    # In this mean field the CDW functional exceeds the Néel one by
    # 4c^2 (U - 3 V1) at equal sublattice splitting, so wherever both orders
    # appear, Néel lies at U > 3 V1 and CDW at U < 3 V1.
    for (u, v1), sym in phase.items():
        if sym == "N":
            assert u > 3 * v1, (u, v1)
        elif sym == "C":
            assert u < 3 * v1, (u, v1)

    # Points with a Néel and a CDW solution: the kept one has the lower free
    # energy and is the one the 3 V1 line predicts.
    rows = re.findall(r"^\s+([0-9.]+)\s+([0-9.]+) \|\s+(-?[0-9.]+)\s+(-?[0-9.]+) \|"
                      r"\s+(-?[0-9.]+)\s+(-?[0-9.]+) \|\s+(Neel|CDW|tie)\s+(\S+)$", out, re.MULTILINE)
    table = {(float(r[0]), float(r[1])): (float(r[2]), float(r[3]), float(r[4]), float(r[5]), r[6])
             for r in rows}
    kept = {row[4] for row in table.values()}
    assert {"Neel", "CDW"} <= kept, out
    for (u, v1), (m_s, f_neel, delta, f_cdw, choice) in table.items():
        assert m_s > 1e-3 and delta > 1e-3
        if choice == "tie":                      # a grid point on the line itself
            assert u == pytest.approx(3 * v1) and f_neel == pytest.approx(f_cdw, abs=2e-7)
            continue
        assert choice == ("Neel" if f_neel < f_cdw else "CDW")
        assert choice == ("Neel" if u > 3 * v1 else "CDW")
    # Mirror: the Néel state at U and the CDW state at U' = 6 V1 - U feel the
    # same sublattice splitting (U m_s and (6 V1 - U') delta), so m_s = delta
    # and F_Neel(U) - F_CDW(U') = (U - U')/2, the difference of their constant
    # direct energies. Tolerances: the printed digits (5 for m_s, 7 for F).
    pairs = 0
    for (u, v1), (m_s, f_neel, _, _, _) in table.items():
        mirror = table.get((round(6 * v1 - u, 2), v1))
        if mirror is None or u == pytest.approx(3 * v1):
            continue
        pairs += 1
        assert m_s == pytest.approx(mirror[2], abs=2e-5)
        assert f_neel - mirror[3] == pytest.approx((u - (6 * v1 - u)) / 2, abs=2e-7)
    assert pairs >= 2
    assert "the ordered state has the lower F at all of them: yes" in out

    # the boundary: grid brackets around 3 V1, and the crossing of the free
    # energies found on the line itself (the stop rule resolves U to ~1e-12)
    brackets = re.findall(r"V1 = ([0-9.]+) t: boundary between U = ([0-9.]+) t and ([0-9.]+) t", out)
    assert len(brackets) >= 2
    for v1, lo, hi in brackets:
        assert float(lo) < 3 * float(v1) < float(hi)
    crossings = re.findall(r"V1 = ([0-9.]+) t: F_Neel = F_CDW at U = ([0-9.]+) t", out)
    assert len(crossings) >= 2
    for v1, u in crossings:
        assert float(u) == pytest.approx(3 * float(v1), abs=1e-8)

    # gaps at K from ScfResult.bands against the direct-term levels there
    gaps = re.findall(r"gap at K from bands\(\) = ([0-9.]+) t, .* = ([0-9.]+) t", out)
    assert len(gaps) == 2
    for from_bands, formula in gaps:
        assert float(from_bands) > 1.0
        assert float(from_bands) == pytest.approx(float(formula), abs=2e-6)


# ---------------------------------------------------------------------------
# The two-orbital Kanamori example
# ---------------------------------------------------------------------------

def free_quarter_filling(nk: int, T: float, t_a: float, t_b: float, t_ab: float) -> tuple[float, float]:
    """(F per two-site cell, orbital polarisation n_a − n_b per site) of the
    free two-orbital bands at one electron per site, on the primitive
    k-points that the nk × nk grid of the √2 × √2 cell folds onto, at T.

    Written from the primitive cell (H(k) = −2 t_x cos kx − 2 t_y cos ky,
    t_x = [[t_a, t_ab], [t_ab, t_b]], t_y with −t_ab), not from the example's
    hopping table: cell momentum κ1 b1 + κ2 b2 with b1 = π(1, 1),
    b2 = π(1, −1) carries k and k + (π, π)."""
    kappa = np.stack(np.meshgrid(np.arange(nk) / nk, np.arange(nk) / nk, indexing="ij"), -1).reshape(-1, 2)
    k = kappa @ (np.pi * np.array([[1.0, 1.0], [1.0, -1.0]]))
    k = np.concatenate([k, k + np.pi])                          # both primitive points per cell point
    tx = np.array([[t_a, t_ab], [t_ab, t_b]])
    ty = np.array([[t_a, -t_ab], [-t_ab, t_b]])
    h = -2.0 * (np.cos(k[:, 0])[:, None, None] * tx + np.cos(k[:, 1])[:, None, None] * ty)
    eps, vec = np.linalg.eigh(h)                                # per spin, per site
    lo, hi = float(eps.min()) - 50 * T, float(eps.max()) + 50 * T
    for _ in range(200):                                        # 2 spins x mean occupation = 1 per site
        mu = 0.5 * (lo + hi)
        f = 1.0 / (1.0 + np.exp((eps - mu) / T))
        lo, hi = (mu, hi) if 2.0 * f.sum(axis=1).mean() < 1.0 else (lo, mu)
    f = np.clip(1.0 / (1.0 + np.exp((eps - mu) / T)), 1e-300, 1.0 - 1e-16)
    entropy = -(f * np.log(f) + (1.0 - f) * np.log1p(-f))
    free_energy_per_site = 2.0 * float(np.mean(np.sum(eps * f - T * entropy, axis=1)))
    weight = np.abs(vec) ** 2                                   # [k, orbital, band]
    polarisation = 2.0 * float(np.mean(np.einsum("kn,kn->k", f, weight[:, 0, :] - weight[:, 1, :])))
    return 2.0 * free_energy_per_site, polarisation


def test_kanamori_example(tmp_path):
    png = tmp_path / "kanamori.png"
    out = run_example("kanamori_two_orbital.py", "--small", "--output", str(png)).stdout
    assert_is_a_picture(png)
    assert "(36 runs, 0 not converged)" in out and "(not converged)" not in out
    header = re.search(r"(\d+)x\d+ k-grid, quarter filling .* T = ([0-9.]+) t", out)
    hoppings = re.search(r"t_a = ([0-9.]+), t_b = ([0-9.]+), t_ab = \+-([0-9.]+)", out)
    assert header and hoppings, out
    nk, T = int(header.group(1)), float(header.group(2))
    t_a, t_b, t_ab = (float(x) for x in hoppings.groups())

    rows = re.findall(r"^\s+([0-9.]+)\s+([0-9.]+) \| (\S+)\s+([-0-9.]+)\s+([-0-9.]+)\s+([-0-9.]+)\s+([-0-9.]+)"
                      r"\s+([-0-9.]+)\s", out, re.MULTILINE)
    table = {(float(r[0]), float(r[1])): (r[2], *(float(x) for x in r[3:])) for r in rows}
    assert sorted(table) == [(2.0, 0.0), (2.0, 0.2), (8.0, 0.0), (8.0, 0.2)], out
    # Weak coupling: no order. Strong coupling without Hund's coupling: the
    # electrons fill the wide orbital and order as a Néel antiferromagnet;
    # with J/U = 0.2, parallel spins with alternating orbitals win.
    assert table[(2.0, 0.0)][0] == table[(2.0, 0.2)][0] == "PM"
    phase, m_f, m_af, tau_f, tau_af, _ = table[(8.0, 0.0)]
    assert phase == "AFM+FO" and m_af > 0.8 and tau_f > 0.99 and m_f < 1e-3 and tau_af < 1e-3
    phase, m_f, m_af, tau_f, tau_af, _ = table[(8.0, 0.2)]
    assert phase == "FM+AFO" and m_f == pytest.approx(1.0, abs=2e-3) and tau_af > 0.5

    # At J = U/5 the paramagnet's mean field is the same on every spin orbital
    # (U n_a + (2U' - J) n_b = U (n_a + n_b) with U' = U - 2J), so the density
    # is the free one and the interaction costs U (n_a + n_b)^2 = U/4 per
    # site: F = F_free + U/2 per cell, with the free orbital polarisation.
    # Tolerances: the printed digits (6 for F, 3 for tau).
    f_free, tau_free = free_quarter_filling(nk, T, t_a, t_b, t_ab)
    phase, m_f, m_af, tau_f, tau_af, free_energy = table[(2.0, 0.2)]
    assert free_energy == pytest.approx(f_free + 2.0 / 2, abs=2e-6)
    assert tau_f == pytest.approx(abs(tau_free), abs=2e-3)


# ---------------------------------------------------------------------------
# The triangular-lattice 120 degree example
# ---------------------------------------------------------------------------

SEARCH_ROW = re.compile(r"^\s+([-+][0-9.]+)\s+(\S+)\s+([0-9.]+) ([0-9.]+) ([0-9.]+)\s+(\S+)\s+(\S+)\s+(\S+)"
                        r"\s+\S+\s+(stable|UNSTABLE)\s+lowest ([-+][0-9.]+), (\d+) zero modes")


def search_tables(out: str) -> dict[float, list[dict[str, object]]]:
    """{U: the states of the search there, lowest first}."""
    tables: dict[float, list[dict[str, object]]] = {}
    rows: list[dict[str, object]] = []
    for line in out.splitlines():
        header = re.match(r"U = ([0-9.]+) t: (\d+) states from", line)
        if header:
            rows = tables.setdefault(float(header.group(1)), [])
            continue
        row = SEARCH_ROW.match(line)
        if row and line.rstrip().endswith("starts]"):
            g = row.groups()
            rows.append({"F": float(g[0]), "name": g[1], "m": [float(x) for x in g[2:5]],
                         "angles": [float("nan") if x == "-" else float(x) for x in g[5:8]],
                         "stable": g[8] == "stable", "lowest": float(g[9]), "zero": int(g[10])})
    return tables


def test_triangular_example(tmp_path):
    png = tmp_path / "triangular.png"
    out = run_example("triangular_120.py", "--small", "--output", str(png)).stdout
    assert_is_a_picture(png)
    assert "not converged)" not in out

    # 1. the search: the paramagnet alone at the smallest U, the 120 degree
    # state lowest and stable at the largest, below the up-up-down state and
    # the ferromagnet (which are saddle points there)
    tables = search_tables(out)
    assert len(tables) >= 2, out
    small_u, large_u = min(tables), max(tables)
    assert [s["name"] for s in tables[small_u]] == ["paramagnet"] and tables[small_u][0]["stable"]
    ground = tables[large_u][0]
    assert ground["name"] == "120-degrees" and ground["stable"] and ground["zero"] == 3
    # printed to 4 digits (|m|) and 0.1 degree
    assert max(ground["m"]) - min(ground["m"]) <= 1e-4 and min(ground["m"]) > 0.5
    assert ground["angles"] == pytest.approx([120.0] * 3, abs=0.1)
    others = {s["name"]: s for s in tables[large_u][1:]}
    assert {"ferromagnet", "paramagnet"} <= set(others)
    for s in tables[large_u][1:]:
        assert s["F"] > ground["F"] and not s["stable"] and s["lowest"] < 0.0

    # 2. the competitors at U = 8 t, solved on their own: the same free
    # energies as the search's states (to the 8 printed digits), the
    # paramagnet unstable to a spin mode at K, the ferromagnet kept by the
    # translations unstable to a transverse (spin-flip) mode at K, the 120
    # degree state stable with its three rotations removed
    comp = {m[0]: (float(m[1]), m[2]) for m in
            re.findall(r"^  (paramagnet|ferromagnet|120 degrees)\S*.*?F = ([-+][0-9.]+), .*?: "
                       r"(stable|UNSTABLE), eigenvalues", out, re.MULTILINE)}
    assert set(comp) == {"paramagnet", "ferromagnet", "120 degrees"}, out
    at_8 = {s["name"]: s["F"] for s in tables[8.0]}
    assert comp["paramagnet"][0] == pytest.approx(at_8["paramagnet"], abs=2e-8)
    assert comp["ferromagnet"][0] == pytest.approx(at_8["ferromagnet"], abs=2e-8)
    assert comp["120 degrees"][0] == pytest.approx(at_8["120-degrees"], abs=2e-8)
    assert [comp[k][1] for k in ("paramagnet", "ferromagnet", "120 degrees")] == ["UNSTABLE", "UNSTABLE", "stable"]
    modes = re.findall(r"mode: \|dq\| ([0-9.e+-]+), \|sum dm\|/sum\|dm\| ([0-9.]+)(?:, transverse part ([0-9.]+))?",
                       out)
    assert len(modes) == 3
    (pm_dq, pm_sum, _), (fm_dq, fm_sum, fm_across), _ = modes
    assert float(pm_dq) < 1e-6 and float(pm_sum) < 1e-3          # moments only, summing to zero: at K
    assert float(fm_dq) < 1e-6 and float(fm_sum) < 1e-3 and float(fm_across) > 0.999

    # 3. the branches. The paramagnet's density does not depend on U at half
    # filling, so F_PM rises by exactly U/4 per site (the rows on the 0.05
    # grid, whose U is printed exactly; F to 8 digits).
    rows = re.findall(r"^\s+([0-9]\.[0-9]{3})\s+([0-9.]+)\s+([0-9.]+)\s+([-+][0-9.e-]+)\s+([0-9.]+)"
                      r"\s+([0-9.]+)\s+\d+\s+\d+$", out, re.MULTILINE)
    branch = np.array([[float(x) for x in r] for r in rows])
    assert len(branch) >= 10, out
    grid = branch[np.abs(branch[:, 0] * 20 - np.round(branch[:, 0] * 20)) < 1e-9]
    assert np.allclose(grid[:, 1] - grid[0, 1], (grid[:, 0] - grid[0, 0]) / 4, atol=2e-8)
    assert "dF/dU per site between neighbours from 0.2500000000 to 0.2500000000" in out
    # the 120 degree branch: ordered down to its end, then paramagnetic
    ordered = branch[branch[:, 4] > 0]
    assert branch[0, 4] == 0.0 and len(ordered) == len(branch) - 1
    u_l = re.search(r"ends between U = ([0-9.]+) t and U = ([0-9.]+) t", out)
    u_star = number_after(out, "F_120 = F_PM at U* =")
    u_s = number_after(out, "paramagnet unstable from U_s =")
    assert u_l and float(u_l.group(1)) < float(u_l.group(2)) < u_star < u_s
    # the free energies cross between the printed rows around U*, and the
    # 120 degree state has a finite moment there: first order
    below, above = ordered[ordered[:, 0] < u_star], ordered[ordered[:, 0] > u_star]
    assert np.all(below[:, 3] > 0) and np.all(above[:, 3] < 0)
    assert number_after(out, "there |m| =") > 0.1
    assert abs(number_after(out, "(F_120 - F_PM =")) < 1e-8
    assert number_after(out, "(lowest eigenvalue there") == pytest.approx(0.0, abs=1e-5)
    assert "first order: U_l < U* < U_s and a finite moment at U*: yes" in out

    # 4. bands() at Gamma, a grid point, are the levels there
    assert number_after(out, "bands() at Gamma - levels there =") < 1e-10


# ---------------------------------------------------------------------------
# The Kane-Mele-Hubbard example
# ---------------------------------------------------------------------------

def test_kane_mele_hubbard_example(tmp_path):
    png = tmp_path / "kane_mele_hubbard.png"
    out = run_example("kane_mele_hubbard.py", "--small", "--output", str(png)).stdout
    assert_is_a_picture(png)
    assert "not converged" not in out
    lam = number_after(out, "lambda =")
    rows = re.findall(r"^\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)  (1|TR broken by [0-9.e-]+)"
                      r"\s+([-+0-9]+) \((sz|prodan)\)\s+(-?\d+)$", out, re.MULTILINE)
    assert len(rows) == 6, out
    ordered = 0
    for u, m_s, gap, quadrature, spin_gap, z2, spin, method, charge in rows:
        # the charge Chern number vanishes and the spin Chern number stays -1
        # (C_up = -1 for lam > 0 in the manual's orientation) in both phases
        assert int(charge) == 0 and int(spin) == -1
        # the antiferromagnet's mass adds to the spin-orbit gap in quadrature
        # (printed to 4 digits)
        assert float(gap) == pytest.approx(float(quadrature), abs=2e-4)
        if float(m_s) == 0.0:
            # the paramagnet: Z2 = 1, S_z conserved, the bare gap 6 sqrt3 lam
            assert z2 == "1" and method == "sz" and float(spin_gap) == 2.0
            assert float(gap) == pytest.approx(6 * np.sqrt(3) * lam, abs=2e-4)
        else:
            ordered += 1
            assert z2.startswith("TR broken") and method == "prodan" and 0 < float(spin_gap) < 2
    assert 0 < ordered < len(rows)
    assert re.search(r"antiferromagnet from U between [0-9.]+ t and [0-9.]+ t", out)


# ---------------------------------------------------------------------------
# The gallery of velmora.plot
# ---------------------------------------------------------------------------

def test_plot_gallery_example(tmp_path):
    png = tmp_path / "gallery.png"
    out = run_example("plot_gallery.py", "--small", "--output", str(png), "--parts", str(tmp_path)).stdout
    assert_is_a_picture(png)
    for panel in ("state", "bands", "dos", "stability"):
        assert (tmp_path / f"plot_{panel}.png").read_bytes()[:8] == PNG_SIGNATURE
    assert "converged False" not in out
    # the 120 degree state: three equal moments; the Neel state: opposite m_z
    sizes = re.search(r"\|m\| = ([0-9.]+), ([0-9.]+), ([0-9.]+)", out)
    assert sizes and len({sizes.group(i) for i in (1, 2, 3)}) == 1 and float(sizes.group(1)) > 0.5
    neel = re.search(r"m_z = ([-+][0-9.]+), ([-+][0-9.]+), gap ([0-9.]+)", out)
    assert neel and float(neel.group(1)) == pytest.approx(-float(neel.group(2)), abs=1e-4)
    # the paramagnet past its onset: stable at Gamma, unstable at a few q,
    # the lowest on a Gamma-K line (to the 0.1 degree printed) short of K
    assert number_after(out, "eigenvalue at Gamma") > 0.0
    found = re.search(r"stability map: (\d+) of (\d+) q unstable; lowest eigenvalue ([-+][0-9.]+) at "
                      r"\|q\| = ([0-9.]+) \|K\|, ([0-9.]+) degrees from a", out)
    assert found, out
    unstable, total, lowest, length, angle = (float(x) for x in found.groups())
    assert 0 < unstable < total / 4 and lowest < 0.0
    assert angle <= 0.1 and 0.5 < length < 0.9

"""What Python sees of the module: import, docstring, signature, argument
conversion and refusal, the result tuple, and that inputs are never written.
"""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import problems as pb
from conftest import (ARG_NAMES, PY311, REPRO_ATOL, assert_field_close, call,
                      problem, run_python)

DOC = "Hartree\u2013Fock (k-grid) with FFTW + Eigen + OpenMP + optional Boost toms748"


@pytest.fixture(scope="module")
def small():
    """A 4x4 grid, d = 2, complex Hermitian H, scalar kernel, random p0."""
    nk1, nk2, d = 4, 4, 2
    return problem(
        weights=pb.random_weights(nk1, nk2, seed=11),
        H=pb.random_tight_binding(nk1, nk2, d, seed=12),
        V=pb.smooth_kernel(nk1, nk2, strength=0.8),
        p0=pb.random_hermitian_density(nk1, nk2, d, seed=13),
        N0=0.875, T=0.125, max_iter=4, comm_tol=1e-9, diis_size=3, mixing_alpha=0.4)


def assert_same_result(a, b, what="", atol=REPRO_ATOL):
    assert_field_close(a[0], b[0], atol, f"{what} density")
    assert_field_close(a[1], b[1], atol, f"{what} fock")
    assert abs(a[2] - b[2]) <= atol, f"{what} energy {a[2]} vs {b[2]}"
    assert abs(a[3] - b[3]) <= atol, f"{what} mu {a[3]} vs {b[3]}"
    assert a[4] == b[4], f"{what} iterations {a[4]} vs {b[4]}"


# ---------------------------------------------------------------------------
# Import and module attributes
# ---------------------------------------------------------------------------

MISMATCH = ("Python version mismatch: module was compiled for Python 3.10, but the "
            "interpreter version is incompatible: ")


def test_package_import_refused_by_another_python_version(vm):
    # The package says what is wrong before it looks for the extension.
    if not os.path.exists(PY311):
        pytest.skip("no Python 3.11 interpreter on this machine")
    site = os.path.dirname(os.path.dirname(vm.__file__))
    code = f"""
        import sys
        sys.path.insert(0, {site!r})
        try:
            import velmora
        except ImportError as e:
            print(str(e) == {MISMATCH!r} + sys.version + ".")
            print(repr(str(e)))
        else:
            print("IMPORTED")
    """
    proc = run_python(code, executable=PY311)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == "True", proc.stdout


def test_extension_import_refused_by_another_python_version(vm):
    if not os.path.exists(PY311):
        pytest.skip("no Python 3.11 interpreter on this machine")
    path = vm._velmora.__file__
    code = f"""
        import importlib.machinery, importlib.util, sys
        path = {path!r}
        loader = importlib.machinery.ExtensionFileLoader("velmora._velmora", path)
        found = importlib.util.spec_from_file_location("velmora._velmora", path, loader=loader)
        try:
            importlib.util.module_from_spec(found)
        except ImportError as e:
            print("IMPORT-ERROR")
            print(str(e) == ("Python version mismatch: module was compiled for "
                             "Python 3.10, but the interpreter version is "
                             "incompatible: " + sys.version + "."))
            print(repr(str(e)))
        else:
            print("IMPORTED")
    """
    proc = run_python(code, executable=PY311)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "IMPORT-ERROR", proc.stdout
    assert lines[1] == "True", f"message was {lines[2]}"


def test_module_docstring_and_public_names(vm):
    assert vm.__doc__ == DOC
    assert len(vm.__doc__.encode("utf-8")) == 75
    assert vm._velmora.__doc__ == DOC
    assert [n for n in dir(vm) if not n.startswith("_")] == sorted(vm.__all__)
    assert {"hartreefock_iteration_zentho", "solve", "ScfResult", "load"} <= set(vm.__all__)
    assert vm.hartreefock_iteration_zentho.__module__ == "velmora"


def test_signature_names_order_and_annotations(vm):
    doc = vm.hartreefock_iteration_zentho.__doc__
    lines = [ln for ln in doc.strip().splitlines() if ln.strip()]
    # the signature line first, then the function's reference docstring
    assert len(lines) > 1, doc
    m = re.fullmatch(r"hartreefock_iteration_zentho\((.*)\) -> tuple", lines[0])
    assert m, lines[0]
    # split the parameter list at top-level commas
    params, depth, cur = [], 0, ""
    for ch in m.group(1):
        if ch == "," and depth == 0:
            params.append(cur.strip())
            cur = ""
            continue
        depth += ch in "[("
        depth -= ch in "])"
        cur += ch
    params.append(cur.strip())
    names = [p.split(":", 1)[0].strip() for p in params]
    assert tuple(names) == ARG_NAMES
    ann = {n: p.split(":", 1)[1] for n, p in zip(names, params)}
    assert all("=" not in a for a in ann.values()), "no argument has a default"
    for n in ("weights", "hamiltonian", "v_coulomb", "p0"):
        assert "typing.Annotated" in ann[n] and "numpy.typing.ArrayLike" in ann[n], ann[n]
    assert "numpy.typing.NDArray[numpy.float64]" in ann["weights"], ann["weights"]
    for n in ("hamiltonian", "v_coulomb", "p0"):
        assert "numpy.typing.NDArray[numpy.complex128]" in ann[n], ann[n]
    for n in ("electron_density0", "T", "comm_tol", "mixing_alpha"):
        assert ann[n].strip() == "typing.SupportsFloat", ann[n]
    for n in ("max_iter", "diis_size"):
        assert ann[n].strip() == "typing.SupportsInt", ann[n]


# One wrong shape for each message the shape checks have.
SHAPE_FAULTS = [
    dict(hamiltonian=np.zeros((4, 4, 2), complex)),
    dict(hamiltonian=np.zeros((4, 4, 2, 3), complex)),
    dict(weights=np.zeros((4, 5))),
    dict(p0=np.zeros((4, 4, 2, 3), complex)),
    dict(v_coulomb=np.zeros((4, 4, 1), complex)),
    dict(v_coulomb=np.zeros((4, 4, 2, 1), complex)),
]


def test_docstring_quotes_every_shape_message_word_for_word(vm, small):
    # The reference docstring lists the messages a caller may match on; a
    # message changed in the code and not in the docstring fails here.
    doc = vm.hartreefock_iteration_zentho.__doc__
    raised = set()
    for fault in SHAPE_FAULTS:
        with pytest.raises(ValueError) as err:
            call(vm, **{**small, **fault})
        raised.add(str(err.value))
    assert len(raised) == len(SHAPE_FAULTS), raised
    for message in raised:
        assert f'"{message}"' in doc, message


# ---------------------------------------------------------------------------
# Result tuple
# ---------------------------------------------------------------------------

def test_result_tuple_types_and_fresh_arrays(vm, small):
    res = call(vm, **small)
    assert type(res) is tuple and len(res) == 5
    for arr in res[:2]:
        assert type(arr) is np.ndarray
        assert arr.dtype == np.complex128 and arr.shape == (4, 4, 2, 2)
        assert arr.flags.c_contiguous and arr.flags.writeable and arr.flags.owndata
        for inp in ("p0", "hamiltonian", "v_coulomb"):
            assert not np.shares_memory(arr, small[inp])
    assert type(res[2]) is float and type(res[3]) is float and type(res[4]) is int
    # a second call must not hand out the same storage
    res2 = call(vm, **small)
    assert not np.shares_memory(res[0], res2[0])


def test_max_iter_zero_density_is_a_copy_of_p0(vm, small):
    args = dict(small, max_iter=0)
    res = call(vm, **args)
    assert res[0] is not args["p0"]
    np.testing.assert_array_equal(res[0], args["p0"])
    assert res[2] == 0.0 and res[4] == 0


# ---------------------------------------------------------------------------
# Argument conversion
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name,value",
    [
        ("max_iter", 5.0),
        ("max_iter", np.float64(3.0)),   # a float subclass
        ("max_iter", -1),
        ("max_iter", 2 ** 64),
        ("max_iter", "3"),
        ("diis_size", -1),
        ("diis_size", 1.5),
        ("diis_size", None),
        ("T", "0.1"),
        ("T", None),
        ("comm_tol", "tiny"),
        ("electron_density0", None),
        ("mixing_alpha", [0.5]),
        ("weights", object()),
    ],
)
def test_unconvertible_argument_raises_type_error(vm, small, name, value):
    with pytest.raises(TypeError, match="hartreefock_iteration_zentho"):
        call(vm, **dict(small, **{name: value}))


def test_missing_surplus_or_unknown_argument_raises_type_error(vm, small):
    f = vm.hartreefock_iteration_zentho
    positional = [small[n] for n in ARG_NAMES]
    with pytest.raises(TypeError):
        f(*positional[:-1])
    with pytest.raises(TypeError):
        f(*positional, 1)
    with pytest.raises(TypeError):
        f(**dict(small, mixing=0.5))
    kw = dict(small)
    del kw["T"]
    with pytest.raises(TypeError):
        f(**kw)


def test_positional_and_shuffled_keyword_calls_agree(vm, small):
    f = vm.hartreefock_iteration_zentho
    by_position = f(*[small[n] for n in ARG_NAMES])
    shuffled = dict(reversed(list(small.items())))
    assert list(shuffled) != list(small)
    assert_same_result(f(**shuffled), by_position)
    mixed = f(small["weights"], small["hamiltonian"], small["v_coulomb"], small["p0"],
              mixing_alpha=small["mixing_alpha"], diis_size=small["diis_size"],
              comm_tol=small["comm_tol"], max_iter=small["max_iter"],
              T=small["T"], electron_density0=small["electron_density0"])
    assert_same_result(mixed, by_position)


def test_comm_tol_and_mixing_alpha_are_not_interchangeable(vm):
    # the spin model converges in a few DIIS steps under a loose threshold
    # and keeps iterating under a tight one: swapping the two floats changes
    # the iteration count and the density
    nk = 6
    H, V = pb.spin_square_lattice(nk, nk)
    args = problem(pb.uniform_weights(nk, nk), H, V, pb.spin_density(nk, nk, 0.5, 0.2),
                   0.8, 0.1, max_iter=60, comm_tol=1e-10, diis_size=4, mixing_alpha=0.3)
    a = call(vm, **args)
    b = call(vm, **dict(args, comm_tol=0.3, mixing_alpha=1e-10))
    assert a[4] != b[4]
    assert np.max(np.abs(a[0] - b[0])) > 1e-6


def test_other_array_likes_are_converted(vm, small):
    base = call(vm, **small)
    real_H = np.ascontiguousarray(small["hamiltonian"].real)
    real_H = 0.5 * (real_H + np.swapaxes(real_H, -1, -2))   # real symmetric, float64
    base_real = call(vm, **dict(small, hamiltonian=real_H.astype(np.complex128)))
    p0_t = np.ascontiguousarray(np.transpose(small["p0"], (1, 0, 3, 2))).transpose(1, 0, 3, 2)
    assert not p0_t.flags.c_contiguous
    variants = {
        "weights as nested list": dict(weights=small["weights"].tolist()),
        "p0 transposed view": dict(p0=p0_t),
        "H Fortran order": dict(hamiltonian=np.asfortranarray(small["hamiltonian"])),
        "V as float64": dict(v_coulomb=small["v_coulomb"].real.copy()),
        "scalars from NumPy": dict(electron_density0=np.float32(0.875), T=np.float32(0.125),
                                   max_iter=np.int64(4), diis_size=np.uint8(3)),
    }
    for what, change in variants.items():
        assert_same_result(call(vm, **dict(small, **change)), base, what)
    assert_same_result(call(vm, **dict(small, hamiltonian=real_H)), base_real)
    # integers for the float arguments
    ints = call(vm, **dict(small, electron_density0=1, T=0, comm_tol=0, max_iter=1))
    flts = call(vm, **dict(small, electron_density0=1.0, T=0.0, comm_tol=0.0, max_iter=1))
    assert_same_result(ints, flts)


def test_read_only_inputs_are_accepted_and_never_written(vm):
    # enough iterations for both the DIIS and the quasi-Newton branch
    nk = 6
    H, V = pb.spin_square_lattice(nk, nk)
    H = H + 0.05 * pb.random_tight_binding(nk, nk, 2, seed=14)
    args = problem(pb.uniform_weights(nk, nk), H, V, pb.spin_density(nk, nk, 0.5, 0.2),
                   0.8, 0.1, max_iter=25, comm_tol=1e-12, diis_size=3, mixing_alpha=0.2)
    before = {}
    for name in ("weights", "hamiltonian", "v_coulomb", "p0"):
        arr = np.array(args[name])  # own copy, C-contiguous, target dtype
        arr.flags.writeable = False
        args[name] = arr
        before[name] = arr.tobytes()
    res = call(vm, **args)
    for name, data in before.items():
        assert args[name].tobytes() == data, f"{name} was written"
    # returned arrays are independent of the inputs
    res[0][...] = 0
    res[1][...] = 0
    for name, data in before.items():
        assert args[name].tobytes() == data


# ---------------------------------------------------------------------------
# How OpenMP's idle threads wait: passive unless the user chose
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("env, preload, source, policy", [
    ({}, False, "passive", "PASSIVE"),
    ({"OMP_WAIT_POLICY": "active"}, False, "user", "ACTIVE"),
    ({"GOMP_SPINCOUNT": "1000"}, False, "user", None),
    # another module started the runtime first: its setting stands
    ({}, True, "runtime", None),
], ids=["unset", "user's policy", "user's spin count", "runtime already loaded"])
def test_wait_policy_is_passive_unless_chosen(vm, env, preload, source, policy):
    site = os.path.dirname(os.path.dirname(vm.__file__))
    code = f"""
        import ctypes, json, os, sys
        sys.path.insert(0, {site!r})
        if {preload}:
            ctypes.CDLL("libgomp.so.1", mode=ctypes.RTLD_GLOBAL)
        before = {{k: os.environ.get(k) for k in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}}
        import velmora
        from velmora import _openmp
        after = {{k: os.environ.get(k) for k in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}}
        print(json.dumps([_openmp.wait_policy_source, before == after]))
    """
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "GOMP_"))}
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**clean, **env, "OMP_DISPLAY_ENV": "true"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got_source, env_unchanged = json.loads(proc.stdout.splitlines()[-1])
    assert got_source == source
    # The environment is left as it was: child processes inherit the user's settings.
    assert env_unchanged
    # The runtime prints the policy it read when it started.
    shown = re.findall(r"OMP_WAIT_POLICY = '(\w+)'", proc.stderr)
    assert len(shown) == 1, proc.stderr
    if policy is not None:
        assert shown[0] == policy

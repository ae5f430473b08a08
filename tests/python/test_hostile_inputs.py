"""Arguments the way notebooks, threads and long parameter sweeps really pass
them: every rank, dtype, memory layout and scalar the ten arguments can
receive, non-finite values anywhere, and sizes that cannot be allocated.

Whatever comes in, a call must end in a result or in one of the module's
exceptions (ValueError, TypeError, RuntimeError, MemoryError) with a clear
message — never a crash or a hang — and must leave the caller's arrays
unchanged byte for byte. Non-finite input must never come back looking like a
converged calculation.

Every call runs in a long-lived worker process (``Sandbox``): a segfault or an
abort there fails the test with the signal (Hypothesis then reports the
arguments), a call that does not return within its time limit fails as a
hang, and the pytest process itself is never at risk. The worker runs with
one OpenMP thread, so calls with equal inputs agree bit for bit and can be
compared exactly; how results depend on the thread count is the subject of
test_threads.py.
"""

from __future__ import annotations

import os
import pickle
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import velmora.reference as ref
import problems as pb
from conftest import UNDER_ASAN

# Few, cheap examples: the property tests together stay well under a minute.
HOSTILE = settings(max_examples=100, deadline=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

ARRAYS = ("weights", "hamiltonian", "v_coulomb", "p0")
TARGET_DTYPE = {"weights": np.float64, "hamiltonian": np.complex128,
                "v_coulomb": np.complex128, "p0": np.complex128}

# Every message the module itself raises. ValueError may also carry the C++
# library's container-length message (a size that no vector can hold).
SHAPE_MESSAGES = {
    "H must be (nk1,nk2,d,d)",
    "H last two dims must be equal (d,d)",
    "weights must be (nk1,nk2)",
    "p0 must be (nk1,nk2,d,d)",
    "V must be (nk1,nk2,dv1,dv2)",
    "V last dims must be (1,1) or (d,d)",
}
EVD_MESSAGES = {"EVD failed", "EVD failed (final mu)", "EVD failed (precond)"}
RUNTIME_MESSAGES = EVD_MESSAGES | {
    "FFTW plan_guru64_dft forward failed",
    "FFTW plan_guru64_dft backward failed",
    "FFTW plan_dft_2d forward failed for scalar V",
}
SIGNATURE_REFUSAL = "hartreefock_iteration_zentho(): incompatible function arguments"

CALL_TIMEOUT = 60.0  # seconds; the calls here take milliseconds


# ---------------------------------------------------------------------------
# The sandbox: one worker process, restarted after a crash
# ---------------------------------------------------------------------------

WORKER = r'''
import os, pickle, struct, sys, warnings
import numpy as np
import velmora

warnings.simplefilter("ignore")
# under make test-sanitize, the worker must test the staged sanitized build too
_stage = os.environ.get("VELMORA_SANITIZED_STAGE")
if _stage:
    _here = os.path.realpath(velmora._velmora.__file__)
    assert _here.startswith(os.path.realpath(_stage) + os.sep), f"worker imported {_here}"
FUNCTIONS = {"tuple": velmora.hartreefock_iteration_zentho, "solve": velmora.solve}
TARGET = {"weights": np.float64, "hamiltonian": np.complex128,
          "v_coulomb": np.complex128, "p0": np.complex128}


def arrange(a, layout):
    """The caller's array in the requested memory layout, same values."""
    if layout == "c":
        return np.ascontiguousarray(a)
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "reversed":          # negative strides on every axis
        return np.flip(np.flip(a).copy()) if a.ndim else a.copy()
    if layout == "strided":           # every other element of a wider array
        return np.repeat(a, 2, axis=-1)[..., ::2] if a.ndim else a.copy()
    if layout == "readonly":
        b = a.copy()
        b.flags.writeable = False
        return b
    if layout == "swapped":           # non-native byte order
        return a.astype(a.dtype.newbyteorder()) if a.dtype.kind in "biufc" else a.copy()
    if layout == "list":
        return a.tolist()
    if isinstance(layout, tuple) and layout[0] == "broadcast":   # zero strides
        return np.broadcast_to(a, layout[1])
    if layout == "misaligned":        # C-contiguous, right dtype, at an odd address
        b = np.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
        b[...] = a
        assert b.size == 0 or not b.flags.aligned
        return b
    raise ValueError(layout)


def fingerprint(x):
    """Everything of the caller's object a call could alter: the array's
    description and every byte of the memory it views (gaps included)."""
    if isinstance(x, np.ndarray):
        root = x
        while isinstance(root.base, np.ndarray):
            root = root.base
        return ("array", x.dtype.str, x.shape, x.strides, x.flags.writeable,
                x.__array_interface__["data"][0], root.tobytes(order="A"))
    if isinstance(x, list):
        return ("list", repr(x))
    return ("other", type(x).__name__)


def run(args, function="tuple"):
    before = {n: fingerprint(v) for n, v in args.items()}
    try:
        res = FUNCTIONS[function](**args)
        out = {"kind": "result", "value": res,
               # what pickling the reply would not preserve
               "types": [type(x).__name__ for x in res] if type(res) is tuple else type(res).__name__,
               "flags": [(type(a) is np.ndarray, a.flags.c_contiguous, a.flags.owndata, a.flags.writeable)
                         for a in res[:2]] if type(res) is tuple else None}
    except BaseException as e:
        out = {"kind": "error", "type": type(e).__name__, "message": str(e)}
    out["changed"] = sorted(n for n, v in args.items() if fingerprint(v) != before[n])
    return out


def handle(request):
    args = {}
    for name, value in request["args"].items():
        if isinstance(value, tuple) and value and value[0] == "__array__":
            value = arrange(value[1], value[2])
        args[name] = value
    reply = {"call": run(args, request.get("function", "tuple"))}
    if request.get("canonical"):
        canon = dict(args)
        try:
            for name in TARGET:
                if name in canon:
                    canon[name] = np.ascontiguousarray(np.asarray(canon[name], dtype=TARGET[name]))
        except Exception as e:
            reply["canonical"] = {"kind": "unconvertible", "type": type(e).__name__}
        else:
            reply["canonical"] = run(canon)
    return reply


stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = stdin.read(8)
    if len(head) < 8:
        break
    request = pickle.loads(stdin.read(struct.unpack("<Q", head)[0]))
    payload = pickle.dumps(handle(request))
    stdout.write(struct.pack("<Q", len(payload)) + payload)
    stdout.flush()
'''


class Crash(AssertionError):
    pass


def report_excerpt(stderr, size=3000):
    """The end of a dead worker's stderr, or, when a sanitizer stopped it, its
    report from the top: the first frames say where the fault is, and the
    shadow-memory map after them would push them out of a plain tail."""
    for marker in ("ERROR: AddressSanitizer", "runtime error:"):
        at = stderr.find(marker)
        if at >= 0:
            start = stderr.rfind("\n", 0, at) + 1
            return stderr[start:start + 2 * size]
    return stderr[-size:]


class Sandbox:
    """Runs calls in a worker process; a dead or stuck worker fails the call."""

    def __init__(self, threads=1):
        self.env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        self.proc = None

    def _start(self):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.err, env=self.env)

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.proc = None
            self.err.close()

    def _read(self, n, deadline):
        data = b""
        fd = self.proc.stdout.fileno()
        while len(data) < n:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0.0))
            if not ready:
                self.close()
                raise Crash(f"call did not return within {CALL_TIMEOUT} s (hang)")
            chunk = os.read(fd, n - len(data))
            if not chunk:
                code = self.proc.wait()
                self.err.seek(0)
                tail = report_excerpt(self.err.read().decode(errors="replace"))
                self.proc = None
                self.err.close()
                name = signal.Signals(-code).name if code < 0 else f"exit status {code}"
                raise Crash(f"worker died ({name}); stderr:\n{tail}")
            data += chunk
        return data

    def request(self, args, canonical=False, function="tuple"):
        if self.proc is None:
            self._start()
        payload = pickle.dumps({"args": args, "canonical": canonical, "function": function})
        self.proc.stdin.write(struct.pack("<Q", len(payload)) + payload)
        self.proc.stdin.flush()
        deadline = time.monotonic() + CALL_TIMEOUT
        size = struct.unpack("<Q", self._read(8, deadline))[0]
        return pickle.loads(self._read(size, deadline))

    def call(self, args, canonical=False, function="tuple"):
        reply = self.request(args, canonical, function)
        assert not reply["call"]["changed"], f"the call wrote into {reply['call']['changed']}"
        return reply


@pytest.fixture(scope="module")
def sandbox():
    box = Sandbox()
    yield box
    box.close()


def as_array(a, layout="c"):
    """An array argument that the worker rebuilds in the given layout."""
    return ("__array__", np.asarray(a), layout)


# ---------------------------------------------------------------------------
# Checks shared by the tests
# ---------------------------------------------------------------------------

def describe(out):
    """A short label of an outcome (shown by --hypothesis-show-statistics)."""
    if out["kind"] == "error":
        return f'{out["type"]}: {out["message"][:40]}'
    return "result"


def assert_module_outcome(out, max_iter=None, shape=None):
    """A result with the documented structure, or one of the module's
    exceptions with a message that says what went wrong."""
    if out["kind"] == "error":
        kind, msg = out["type"], out["message"]
        if kind == "ValueError":
            assert msg in SHAPE_MESSAGES or msg.startswith("vector::") or "max_size" in msg, msg
        elif kind == "TypeError":
            assert SIGNATURE_REFUSAL in msg, msg
        elif kind == "RuntimeError":
            assert msg in RUNTIME_MESSAGES, msg
        elif kind == "MemoryError":
            pass
        else:
            pytest.fail(f"unexpected exception {kind}: {msg}")
        return
    res = out["value"]
    assert out["types"] == ["ndarray", "ndarray", "float", "float", "int"], out["types"]
    # new arrays: true ndarrays, C-contiguous, owning their data, writeable
    assert out["flags"] == [(True, True, True, True)] * 2, out["flags"]
    for arr in res[:2]:
        assert arr.dtype == np.complex128
        if shape is not None:
            assert arr.shape == shape
    if max_iter is not None:
        assert 0 <= res[4] <= max(max_iter - 1, 0)


def passes_for_converged(res, max_iter):
    """What a caller would take for a converged calculation: every output
    finite and the loop left before its last allowed iteration."""
    finite = (np.isfinite(res[0]).all() and np.isfinite(res[1]).all()
              and np.isfinite(res[2]) and np.isfinite(res[3]))
    return bool(finite) and max_iter >= 1 and res[4] < max_iter - 1


def same_outcome(a, b):
    if a["kind"] != b["kind"]:
        return False
    if a["kind"] == "error":
        # the argument-refusal text quotes the arguments, which differ in layout
        return a["type"] == b["type"] and (a["type"] == "TypeError" or a["message"] == b["message"])
    x, y = a["value"], b["value"]
    return (np.array_equal(x[0], y[0], equal_nan=True) and np.array_equal(x[1], y[1], equal_nan=True)
            and np.array_equal(x[2], y[2], equal_nan=True) and np.array_equal(x[3], y[3], equal_nan=True)
            and x[4] == y[4])


def model(nk1, nk2, d, seed, matrix_kernel=False):
    """A small, well-posed problem: Hermitian H, smooth kernel, random p0."""
    V = (pb.smooth_matrix_kernel(nk1, nk2, d, seed=seed + 2) if matrix_kernel
         else pb.smooth_kernel(nk1, nk2, strength=0.8))
    return dict(weights=pb.random_weights(nk1, nk2, seed=seed),
                hamiltonian=pb.random_tight_binding(nk1, nk2, d, seed=seed + 1),
                v_coulomb=V,
                p0=pb.random_hermitian_density(nk1, nk2, d, seed=seed + 3),
                electron_density0=0.5 * d, T=0.1, max_iter=4, comm_tol=1e-9,
                diis_size=2, mixing_alpha=0.5)


sizes = st.tuples(st.integers(1, 4), st.integers(1, 4), st.integers(1, 3))
seeds = st.integers(0, 2 ** 16)


# ---------------------------------------------------------------------------
# Property tests
# ---------------------------------------------------------------------------

DTYPES = ("native", "complex64", "float32", "float16", "int64", "uint8", "bool", "object", "str")
LAYOUTS = ("c", "fortran", "reversed", "strided", "readonly", "swapped", "list")


def retype(a, dtype):
    a = np.asarray(a)
    if dtype == "native":
        return a
    if dtype in ("complex64", "object", "str"):
        return a.astype(dtype if dtype != "str" else str)
    real = a.real
    if dtype == "bool":
        return real > 0
    if dtype in ("int64", "uint8"):
        return np.rint(np.abs(real) * 3).astype(dtype)
    return real.astype(dtype)


@HOSTILE
@given(size=sizes, seed=seeds, matrix_kernel=st.booleans(),
       forms=st.fixed_dictionaries({n: st.tuples(st.sampled_from(DTYPES), st.sampled_from(LAYOUTS))
                                    for n in ARRAYS}),
       max_iter=st.integers(0, 6), diis_size=st.integers(0, 3))
def test_every_dtype_and_layout_is_read_as_numpy_converts_it(sandbox, size, seed, matrix_kernel,
                                                             forms, max_iter, diis_size):
    """An array in any dtype and memory order gives exactly the outcome of the
    same values converted by NumPy to C-contiguous float64/complex128, and is
    left as it was (checked in the worker for both calls)."""
    args = dict(model(*size, seed, matrix_kernel), max_iter=max_iter, diis_size=diis_size)
    for name, (dtype, layout) in forms.items():
        args[name] = as_array(retype(args[name], dtype), layout)
    reply = sandbox.call(args, canonical=True)
    call, canon = reply["call"], reply["canonical"]
    event(describe(call))
    assert_module_outcome(call, max_iter, size[:2] + (size[2], size[2]))
    if canon["kind"] == "unconvertible":
        assert call["kind"] == "error" and call["type"] == "TypeError", call
    else:
        assert not canon["changed"]
        assert same_outcome(call, canon), (call, canon)


def shaped(rng_seed, shape, dtype):
    rng = np.random.default_rng(rng_seed)
    a = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    return a.real.copy() if dtype == np.float64 else a


def perturbed_shape(draw, shape):
    """The right shape (two times in three), or one that is wrong in rank,
    order or size."""
    how = draw(st.sampled_from(["same"] * 10 + ["drop", "add", "resize", "swap", "zero"]))
    shape = list(shape)
    if how == "drop" and shape:
        del shape[draw(st.integers(0, len(shape) - 1))]
    elif how == "add":
        shape.insert(draw(st.integers(0, len(shape))), draw(st.integers(0, 3)))
    elif how == "resize" and shape:
        shape[draw(st.integers(0, len(shape) - 1))] = draw(st.integers(0, 5))
    elif how == "swap" and len(shape) >= 2:
        i, j = draw(st.lists(st.integers(0, len(shape) - 1), min_size=2, max_size=2, unique=True))
        shape[i], shape[j] = shape[j], shape[i]
    elif how == "zero" and shape:
        shape[draw(st.integers(0, len(shape) - 1))] = 0
    return tuple(shape)


HOSTILE_FLOATS = [0.0, -0.0, 1e-300, -1.0, 0.5, 1e308, -1e308, float("nan"), float("inf"),
                  float("-inf"), True, False, np.float32(0.25), np.float64("nan"), np.int64(2),
                  np.array(0.3), 7, 2 ** 70, None, "0.1", 1j, [0.1], object()]
# Counts from pools. A mid-sized diis_size (10^6 … 10^9) would really be
# allocated and zero-filled; it is exercised under an address-space limit in
# test_leaks.py instead. A huge max_iter is a request to iterate for ever; it
# has its own table entry with a call that converges at once.
MAX_ITERS = [0, 1, 2, 5, True, np.int64(3), np.uint8(2), np.array(2), -1, 2 ** 64, 2.0,
             np.float64(2.0), None, "3"]
DIIS_SIZES = [0, 1, 2, 3, True, np.int64(3), np.array(1), -1, 2 ** 64, 1.5, None, "2",
              2 ** 62, 2 ** 64 - 1] + ([] if UNDER_ASAN else [10 ** 15])


@st.composite
def hostile_call(draw):
    nk1, nk2, d = draw(st.tuples(st.integers(0, 4), st.integers(0, 4), st.integers(0, 3)))
    seed = draw(seeds)
    dv = draw(st.sampled_from([1, d, 2]))
    proper = {"weights": (nk1, nk2), "hamiltonian": (nk1, nk2, d, d),
              "v_coulomb": (nk1, nk2, dv, dv), "p0": (nk1, nk2, d, d)}
    args = {}
    for i, name in enumerate(ARRAYS):
        shape = perturbed_shape(draw, proper[name])
        a = shaped(seed + i, shape, TARGET_DTYPE[name])
        a = retype(a, draw(st.sampled_from(DTYPES)))
        args[name] = as_array(a, draw(st.sampled_from(LAYOUTS)))
    # each scalar is a plain value three times in four, so that most calls get
    # past argument conversion and into the driver
    def scalar(pool, plain):
        return draw(st.sampled_from(pool) if draw(st.integers(0, 3)) == 0 else plain)

    args["electron_density0"] = scalar(HOSTILE_FLOATS, st.floats(0.0, 2.0 * max(d, 1)))
    args["T"] = scalar(HOSTILE_FLOATS, st.sampled_from([0.0, 0.05, 0.3]))
    args["comm_tol"] = scalar(HOSTILE_FLOATS, st.sampled_from([0.0, 1e-8, 1e-2]))
    args["mixing_alpha"] = scalar(HOSTILE_FLOATS, st.sampled_from([0.2, 1.0]))
    args["max_iter"] = scalar(MAX_ITERS, st.integers(0, 5))
    args["diis_size"] = scalar(DIIS_SIZES, st.integers(0, 3))
    return args


@HOSTILE
@given(args=hostile_call())
def test_any_argument_mix_ends_in_a_result_or_a_module_exception(sandbox, args):
    reply = sandbox.call(args)
    event(describe(reply["call"]))
    assert_module_outcome(reply["call"])


NON_FINITE = [np.nan, np.inf, -np.inf, complex(np.nan, 0.0), complex(0.0, np.nan),
              complex(np.inf, 0.0), complex(0.0, -np.inf), complex(np.nan, np.nan)]


@HOSTILE
@given(size=sizes, seed=seeds, matrix_kernel=st.booleans(), name=st.sampled_from(ARRAYS),
       where=st.integers(0, 10 ** 6), value=st.sampled_from(NON_FINITE),
       max_iter=st.integers(0, 12), diis_size=st.integers(0, 3),
       comm_tol=st.sampled_from([1e-9, 1e-3, 0.1]))
def test_non_finite_entries_never_look_converged(sandbox, size, seed, matrix_kernel, name, where,
                                                 value, max_iter, diis_size, comm_tol):
    """A NaN or an infinity anywhere in the arrays ends in an eigen-
    decomposition failure or in a result that does not pass for converged.

    The one exception is the strict upper triangle of p0: no step reads it
    (it enters only the upper triangle of the first Fock matrices, and the
    eigensolver reads the lower one), so the result must then be exactly that
    of p0 with the entry set to zero — a genuine calculation, not garbage."""
    args = dict(model(*size, seed, matrix_kernel), max_iter=max_iter, diis_size=diis_size,
                comm_tol=comm_tol)
    a = np.array(args[name])
    if a.dtype == np.float64:  # weights: the non-finite part of the value
        v = complex(value)
        value = v.imag if np.isfinite(v.real) else v.real
    flat = where % a.size
    a.flat[flat] = value
    args[name] = a
    out = sandbox.call(args)["call"]
    if out["kind"] == "error":
        event(describe(out))
        assert out["type"] == "RuntimeError" and out["message"] in EVD_MESSAGES, out
        return
    res = out["value"]
    assert_module_outcome(out, max_iter)
    if not passes_for_converged(res, max_iter):
        event("result, unconverged or non-finite")
        return
    event("result that looks converged")
    idx = np.unravel_index(flat, a.shape)
    assert name == "p0" and idx[-2] < idx[-1], (
        f"{name}{idx} = {value} gave a finite result after {res[4]} of {max_iter} iterations")
    clean = a.copy()
    clean[idx] = 0.0
    twin = sandbox.call(dict(args, p0=clean))["call"]
    assert same_outcome(out, twin), "the unread entry changed the result"


# ---------------------------------------------------------------------------
# velmora.solve under the same arguments
# ---------------------------------------------------------------------------

SOLVE_ERRORS = {"ValueError", "TypeError", "RuntimeError", "MemoryError"}


@st.composite
def hostile_solve_call(draw):
    args = draw(hostile_call())
    for name in ("comm_tol", "mixing_alpha", "max_iter", "diis_size"):
        del args[name]
    args["tol"] = draw(st.sampled_from([1e-10, 1e-4, 0.0, np.inf]))
    args["max_iter"] = draw(st.integers(1, 6))
    args["mixing"] = draw(st.sampled_from(["anderson", "plain"]))
    args["history"] = draw(st.integers(1, 4))
    return args


def assert_physical_result(r):
    """Whatever solve returns is a finite, physical density with its numbers."""
    assert type(r).__name__ == "ScfResult"
    assert np.isfinite(r.density).all() and np.isfinite(r.fock).all()
    assert all(np.isfinite(x) for x in (r.energy, r.free_energy, r.entropy, r.mu, r.residual))
    f = np.linalg.eigvalsh(r.density)
    assert f.size == 0 or (f.min() > -1e-9 and f.max() < 1 + 1e-9)


@HOSTILE
@given(args=hostile_solve_call())
def test_solve_ends_in_a_physical_result_or_a_clear_refusal(sandbox, args):
    out = sandbox.call(args, function="solve")["call"]
    event(describe(out))
    if out["kind"] == "error":
        assert out["type"] in SOLVE_ERRORS and out["message"], out
        return
    assert_physical_result(out["value"])


@HOSTILE
@given(size=sizes, seed=seeds, matrix_kernel=st.booleans(), name=st.sampled_from(ARRAYS),
       where=st.integers(0, 10 ** 6), value=st.sampled_from(NON_FINITE))
def test_solve_refuses_every_non_finite_entry(sandbox, size, seed, matrix_kernel, name, where, value):
    args = model(*size, seed, matrix_kernel)
    for k in ("comm_tol", "mixing_alpha", "max_iter", "diis_size"):
        args.pop(k, None)
    a = np.array(args[name])
    if a.dtype == np.float64:
        v = complex(value)
        value = v.imag if np.isfinite(v.real) else v.real
    a.flat[where % a.size] = value
    args[name] = a
    out = sandbox.call(args, function="solve")["call"]
    assert out["kind"] == "error" and out["type"] == "ValueError", out
    assert "must be finite" in out["message"], out["message"]


# ---------------------------------------------------------------------------
# The sharpest cases, one by one
# ---------------------------------------------------------------------------

def base_args():
    return model(3, 4, 2, seed=5)


def with_sizes(nk1, nk2, d, dv=1, huge_axis=None):
    shape = (nk1, nk2)
    return dict(weights=np.ones(shape), hamiltonian=np.zeros(shape + (d, d), complex),
                v_coulomb=np.ones(shape + (dv, dv), complex), p0=np.zeros(shape + (d, d), complex),
                electron_density0=0.0, T=0.1, max_iter=3, comm_tol=1e-8, diis_size=2,
                mixing_alpha=0.5)


def error(kind, message=None):
    return ("error", kind, message)


SHARP_CASES = {
    # zero extents: FFTW refuses an empty grid; no orbitals is an empty answer
    "nk1 = 0": (with_sizes(0, 4, 2), error("RuntimeError", "FFTW plan_guru64_dft forward failed")),
    "nk2 = 0": (with_sizes(4, 0, 2, 2), error("RuntimeError", "FFTW plan_guru64_dft forward failed")),
    "nk1 = 0, nk2 = 2^40": (with_sizes(0, 2 ** 40, 2),
                            error("RuntimeError", "FFTW plan_guru64_dft forward failed")),
    "d = 0, scalar kernel": (with_sizes(3, 3, 0), ("empty", (3, 3, 0, 0))),
    "d = 0, (0,0) kernel": (with_sizes(3, 3, 0, 0), ("empty", (3, 3, 0, 0))),
    "d = 0 on a 300x300 grid": (with_sizes(300, 300, 0), ("empty", (300, 300, 0, 0))),
    # arguments NumPy turns into something unexpected, or cannot turn at all
    "H is None (a 0-d NaN array)": (dict(base_args(), hamiltonian=None),
                                    error("ValueError", "H must be (nk1,nk2,d,d)")),
    "weights is None": (dict(base_args(), weights=None), error("ValueError", "weights must be (nk1,nk2)")),
    "p0 is a string": (dict(base_args(), p0="p0.npy"), error("TypeError")),
    "H is a ragged list": (dict(base_args(), hamiltonian=[[1.0, 2.0], [3.0]]), error("TypeError")),
    "V of structured dtype": (dict(base_args(), v_coulomb=np.zeros((3, 4, 1, 1), dtype=[("a", "f8"), ("b", "f8")])),
                              error("TypeError")),
    # a 4 EiB copy: no address space holds it, so the allocation fails at once
    "weights: zero-stride view of 2^59 entries": (
        dict(base_args(), weights=as_array(1.0, ("broadcast", (2 ** 30, 2 ** 29)))), error("TypeError")),
    # counts far beyond any memory
    "diis_size = 2^62": (dict(base_args(), diis_size=2 ** 62), error("ValueError")),
    "diis_size = 2^64 - 1": (dict(base_args(), diis_size=2 ** 64 - 1), error("ValueError")),
    "diis_size = 10^15": (dict(base_args(), diis_size=10 ** 15), error("MemoryError")),
    "max_iter = 2^64 - 1, converging": (dict(base_args(), max_iter=2 ** 64 - 1, comm_tol=float("inf")),
                                        ("iterations", 0)),
    "electron_density0 = 10^400": (dict(base_args(), electron_density0=10 ** 400), error("TypeError")),
    # overflow inside the loop: Σ = 1e308·P pushes a level past the largest double
    "levels beyond the largest double": (
        dict(weights=np.ones((1, 1)), hamiltonian=np.diag([1e308, 0.5e308]).astype(complex)[None, None],
             v_coulomb=np.full((1, 1, 1, 1), -1e308 + 0j),
             p0=np.diag([0.0, 0.7]).astype(complex)[None, None], electron_density0=1.0, T=0.01,
             max_iter=2, comm_tol=1e-8, diis_size=2, mixing_alpha=0.5),
        error("RuntimeError", "EVD failed (precond)")),
}


NEEDS_BAD_ALLOC = {"diis_size = 10^15"}


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.skipif(
        UNDER_ASAN and case in NEEDS_BAD_ALLOC,
        reason="AddressSanitizer's operator new aborts instead of throwing bad_alloc"))
    for case in SHARP_CASES])
def test_sharp_case(sandbox, case):
    args, expected = SHARP_CASES[case]
    out = sandbox.call(args)["call"]
    assert_module_outcome(out)
    if expected[0] == "error":
        assert out["kind"] == "error" and out["type"] == expected[1], out
        if expected[2] is not None:
            assert out["message"] == expected[2]
    elif expected[0] == "empty":
        assert out["kind"] == "result", out
        density, fock, energy, mu, iterations = out["value"]
        assert density.shape == fock.shape == expected[1]
        assert energy == 0.0 and np.isnan(mu)
        assert iterations == 0  # nothing to measure: r = 0 and no change
    else:
        assert out["kind"] == "result" and out["value"][4] == expected[1], out


@pytest.mark.parametrize("value", [np.nan, np.inf, complex(0.0, np.nan)])
def test_non_finite_p0_in_its_unread_triangle_converges_as_if_it_were_zero(sandbox, value):
    """The documented exception to "non-finite never looks converged": an entry
    above the diagonal of p0 feeds only the upper triangle of the first Fock
    matrices, which the eigensolver does not read. Iteration 0 cannot stop
    (max |P_out - p0| is NaN there), and from then on the run is the run from
    the clean p0, to the last bit."""
    args = dict(model(3, 4, 2, seed=7), max_iter=12, comm_tol=1e-3)
    p0 = np.array(args["p0"])
    p0[1, 2, 0, 1] = value
    clean = np.array(args["p0"])
    clean[1, 2, 0, 1] = 0.0
    out = sandbox.call(dict(args, p0=p0))["call"]
    assert out["kind"] == "result" and passes_for_converged(out["value"], args["max_iter"]), out
    assert same_outcome(out, sandbox.call(dict(args, p0=clean))["call"])
    # with no iteration at all, the NaN is handed back in the density
    out = sandbox.call(dict(args, p0=p0, max_iter=0))["call"]
    assert not np.isfinite(out["value"][0][1, 2, 0, 1])


def test_one_array_passed_for_two_arguments_is_read_not_written(sandbox):
    """p0 and H the same object (a Hermitian H as starting density): the call
    reads both, writes neither, and gives the result of two separate copies."""
    args = base_args()
    shared = np.array(args["hamiltonian"])
    same = sandbox.call(dict(args, hamiltonian=shared, p0=shared))["call"]
    apart = sandbox.call(dict(args, hamiltonian=shared.copy(), p0=shared.copy()))["call"]
    assert same_outcome(same, apart)


def solve_args(args):
    """The tuple function's arguments as solve takes them (its own defaults)."""
    return {k: v for k, v in args.items() if k not in ("comm_tol", "mixing_alpha", "max_iter", "diis_size")}


# d = 2 and kernels of neither (1, 1) nor (d, d) trailing extents that hold
# fewer values per q than their first trailing extent squared: a check sized
# by that extent would read past them before the shape is refused.
@pytest.mark.parametrize("trailing", [(2, 1), (1, 0)], ids=str)
def test_solve_refuses_a_kernel_of_neither_shape_by_name(sandbox, trailing):
    args = solve_args(base_args())
    v = np.ones(args["weights"].shape + trailing, complex)
    out = sandbox.call(dict(args, v_coulomb=v), function="solve")["call"]
    assert out["kind"] == "error" and out["type"] == "ValueError", out
    assert "v_coulomb" in out["message"] and str(v.shape) in out["message"], out["message"]


NOT_A_SECTOR = "is not a sector: labels are 0 to d - 1"


# Sector labels that cover no orbital: an empty sequence is not "no sectors",
# and a label beyond the core's 64 bits is no sector of any d (the core
# states the range with d's value for the labels it can hold).
@pytest.mark.parametrize("sectors, message", [
    ([], "sectors must have one label per orbital, got none"),
    (np.array([], dtype=np.int64), "sectors must have one label per orbital, got none"),
    (np.array([2 ** 63, 0], dtype=np.uint64), f"sectors[0] = 9223372036854775808 {NOT_A_SECTOR}"),
    ([0, 2 ** 64], f"sectors[1] = 18446744073709551616 {NOT_A_SECTOR}"),
    ([-2 ** 63 - 1, 0], f"sectors[0] = -9223372036854775809 {NOT_A_SECTOR}"),
    (np.array([2 ** 63 - 1, 0], dtype=np.int64), f"sectors[0] = 9223372036854775807 {NOT_A_SECTOR} = 1"),
], ids=["empty list", "empty array", "uint64 2^63", "2^64", "-2^63 - 1", "int64 max"])
def test_solve_refuses_sector_labels_that_cover_no_orbital_by_name(sandbox, sectors, message):
    args = solve_args(base_args())
    out = sandbox.call(dict(args, sectors=sectors), function="solve")["call"]
    assert (out["kind"], out["type"], out["message"]) == ("error", "ValueError", message), out


# Only where the values sit differs: at an odd address a vectorised loop may
# peel differently and round a sum in another order, a few ulps of these O(1)
# numbers; a value read one byte off is garbage of order one.
MISALIGNED_ATOL = 1e-12


@pytest.mark.parametrize("function", ["tuple", "solve"])
@pytest.mark.parametrize("matrix_kernel", [False, True], ids=["scalar kernel", "matrix kernel"])
def test_misaligned_arrays_give_the_result_of_aligned_copies(sandbox, function, matrix_kernel):
    """weights, H, V and p0 C-contiguous with the right dtype but one byte off
    their alignment (np.frombuffer at offset 1), as a file or socket buffer
    gives them: NumPy does not copy such arrays, so the call gets them as
    they are."""
    args = model(3, 4, 2, seed=9, matrix_kernel=matrix_kernel)
    if function == "solve":
        args = solve_args(args)
    odd = dict(args, **{name: as_array(args[name], "misaligned") for name in ARRAYS})
    want = sandbox.call(args, function=function)["call"]
    got = sandbox.call(odd, function=function)["call"]
    assert want["kind"] == "result", want
    assert got["kind"] == "result", got

    def numbers(res):
        if function == "tuple":
            return dict(zip(("density", "fock", "energy", "mu", "iterations"), res))
        return {name: getattr(res, name) for name in
                ("density", "fock", "energy", "free_energy", "entropy", "mu", "residual", "iterations")}

    want, got = numbers(want["value"]), numbers(got["value"])
    assert got.pop("iterations") == want.pop("iterations")
    for name in want:
        err = np.max(np.abs(np.asarray(got[name]) - np.asarray(want[name])))
        assert err <= MISALIGNED_ATOL, f"{name}: max |misaligned - aligned| = {err:.3e}"


# ---------------------------------------------------------------------------
# Non-finite scalars
# ---------------------------------------------------------------------------

def lbfgs_model():
    """A spin-split lattice that goes through DIIS and then the quasi-Newton
    branch within 25 iterations without converging (comm_tol = 1e-12)."""
    nk = 4
    H, V = pb.spin_square_lattice(nk, nk)
    H = H + 0.05 * pb.random_tight_binding(nk, nk, 2, seed=14)
    return dict(weights=pb.uniform_weights(nk, nk), hamiltonian=H, v_coulomb=V,
                p0=pb.spin_density(nk, nk, 0.5, 0.2), electron_density0=0.8, T=0.1,
                max_iter=25, comm_tol=1e-12, diis_size=3, mixing_alpha=0.5)


NAN, INF = float("nan"), float("inf")
# What each non-finite scalar produces on lbfgs_model():
#   "evd"             RuntimeError "EVD failed": the values turn the density NaN
#   ("same_as", v)    the very result of the same call with the scalar set to v
#   "converged_at_0"  the loop stops in iteration 0 (every residual is below +inf)
#   "half_filled"     |T| = inf: every level holds 1/2 whatever μ is
SCALAR_CASES = [
    ("electron_density0", NAN, "evd"),
    ("electron_density0", INF, "evd"),
    ("electron_density0", -INF, "evd"),
    ("T", NAN, ("same_as", 0.0)),       # acts as the smallest temperature, like T = 0
    ("T", INF, "evd"),                  # the μ bracket becomes (−inf, inf): occupations NaN
    ("T", -INF, "half_filled"),
    ("comm_tol", NAN, ("same_as", 0.0)),   # never below a NaN: runs to max_iter
    ("comm_tol", -INF, ("same_as", 0.0)),
    ("comm_tol", INF, "converged_at_0"),
    ("mixing_alpha", NAN, "evd"),       # the second quasi-Newton step is NaN
    ("mixing_alpha", INF, "evd"),
    ("mixing_alpha", -INF, "evd"),
]


@pytest.mark.parametrize("name,value,expected", SCALAR_CASES,
                         ids=[f"{n}={v}" for n, v, _ in SCALAR_CASES])
def test_non_finite_scalar(sandbox, name, value, expected):
    args = lbfgs_model()
    out = sandbox.call(dict(args, **{name: value}))["call"]
    assert_module_outcome(out, args["max_iter"])
    if expected == "evd":
        assert out["kind"] == "error" and out["message"] == "EVD failed", out
        if name == "mixing_alpha":
            # without a quasi-Newton history the step length is never used
            plain = sandbox.call(dict(args, diis_size=0))["call"]
            assert same_outcome(sandbox.call(dict(args, diis_size=0, mixing_alpha=value))["call"], plain)
        return
    assert out["kind"] == "result", out
    res = out["value"]
    if expected == "converged_at_0":
        assert res[4] == 0
        step = ref.hf_step(args["weights"], args["hamiltonian"], args["v_coulomb"], args["p0"],
                           args["electron_density0"], args["T"])
        # one application of the map, against the NumPy reference (mu within
        # the search's 1e-10 count tolerance; densities follow it at T = 0.1)
        np.testing.assert_allclose(res[0], step.p_out, atol=1e-8)
    elif expected == "half_filled":
        half = np.broadcast_to(0.5 * np.eye(2), res[0].shape)
        np.testing.assert_allclose(res[0], half, atol=1e-15)
        assert res[4] == 1  # P_out = I/2 twice in a row: no change, no commutator
    else:
        twin = sandbox.call(dict(args, **{name: expected[1]}))["call"]
        assert same_outcome(out, twin)
        if name == "comm_tol":
            assert res[4] == args["max_iter"] - 1


# ---------------------------------------------------------------------------
# The model builders
# ---------------------------------------------------------------------------

# Amplitudes, lattice vectors and supercells the way a fuzzer hands them to
# the builders: values near the largest double, components at and beyond
# 64 bits, cells of long vectors, things that are not numbers at all.
BUILDER_NUMBERS = [0.0, -1.0, 0.5 - 0.25j, 1e308, -1e308, 1.7e308, 1e308 + 1e308j, 5e-324,
                   float("nan"), float("inf"), np.float32(2.0), 2 ** 70, True, "1.0", None]
BUILDER_INTEGERS = [0, 1, -1, 2, 3, 2 ** 31, 2 ** 62 + 1, 2 ** 63 - 1, -(2 ** 63 - 1), 2 ** 63,
                    -(2 ** 63), 2 ** 70, np.int64(-5), 1.0, True, "1"]
BUILDER_CELLS = [None, [[2, 1], [0, -1]], [[1, 1], [-1, 2]], [[100001, 100000], [100000, 99999]],
                 [[2 ** 62 + 1, 2 ** 62], [2 ** 62, 2 ** 62 - 1]], [[2 ** 63, 0], [0, 1]],
                 [[1.5, 0], [0, 1]], [[1, 2], [2, 4]]]
BUILDER_ERRORS = (ValueError, TypeError)


@st.composite
def hostile_model(draw):
    def pick(pool, plain):
        return draw(st.sampled_from(pool) if draw(st.integers(0, 2)) == 0 else plain)

    bonds = [(pick(BUILDER_NUMBERS, st.floats(-2.0, 2.0)), draw(st.integers(0, 1)), draw(st.integers(0, 1)),
              (pick(BUILDER_INTEGERS, st.integers(-2, 2)), pick(BUILDER_INTEGERS, st.integers(-2, 2))))
             for _ in range(draw(st.integers(0, 4)))]
    return dict(bonds=bonds, spinful=draw(st.booleans()), cell=draw(st.sampled_from(BUILDER_CELLS)),
                onsite=pick(BUILDER_NUMBERS, st.floats(0.0, 4.0)),
                kanamori=(pick(BUILDER_NUMBERS, st.floats(0.0, 4.0)), pick(BUILDER_NUMBERS, st.floats(-1.0, 1.0))))


@HOSTILE
@given(args=hostile_model())
def test_builders_end_in_finite_arrays_or_a_clear_refusal(args):
    # In process: the builders are NumPy and the Hermitian check, nothing
    # that can crash. Whatever they return must be finite; whatever they
    # refuse, with the standard kinds and a short message of their own.
    import velmora
    outputs = []
    try:
        model = velmora.Model(np.eye(2), [("A", (0.0, 0.0)), ("B", (0.5, 0.5))], args["bonds"],
                              spinful=args["spinful"])
        if args["cell"] is not None:
            model = model.supercell(args["cell"])
        outputs += [model.hamiltonian(3, 2), model.hamiltonian(at=[[0.25, 1 / 3]]),
                    model.kernel(3, 2, onsite=args["onsite"]), model.start(3, 2, 0.5)]
        U, J = args["kanamori"]
        outputs.append(velmora.kanamori(2, U, J=J))
        if args["spinful"]:
            outputs.append(model.local_interaction(velmora.kanamori(1, U)))
    except BUILDER_ERRORS as err:
        event(type(err).__name__)
        message = str(err)
        assert message and len(message) < 300 and "too large to convert" not in message, message
        return
    event("built")
    for out in outputs:
        assert np.all(np.isfinite(out))

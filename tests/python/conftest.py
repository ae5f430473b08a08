"""Shared fixtures, helpers and tolerances of the Python test suite.

Every tolerance used by the tests is defined here, with the reason for its
size. The fixtures used by the tests hold values of order one (hoppings,
kernels, densities), so absolute tolerances are meaningful.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# ---------------------------------------------------------------------------
# Tolerances
# ---------------------------------------------------------------------------

# FFT convolution against the explicit sum: both are sums of O(nk1*nk2)
# products of O(1) values; double rounding with log2(nk) FFT stages stays
# near 1e-15. 1e-12 leaves three orders of margin and still catches a wrong
# sign, scale, shift or kernel entry (all of which are O(0.01) or larger).
SIGMA_ATOL = 1e-12

# Sums of O(1) terms over a small grid (the Fock field H + Sigma, the
# returned Fock field of a given density): rounding only.
FIELD_ATOL = 1e-12

# The chemical-potential search stops as soon as |N(mu) - N0| < 1e-10, so
# two correct implementations whose eigenvalues differ by rounding may stop
# at neighbouring bisection midpoints. With the temperatures used here
# (T >= 0.05) and an O(1) density of states, that moves mu by well below
# 1e-8. A count tolerance of 1e-9 is ten times the search's own 1e-10 test.
MU_ATOL = 1e-8
COUNT_ATOL = 1e-9

# Occupied densities, energies: they follow mu (dP ~ dmu / T with T >= 0.05)
# and the eigenvectors (rounding); 1e-8 is far above both and far below any
# real error (a wrong occupation, orientation or conjugation is O(0.01)).
DENSITY_ATOL = 1e-8
ENERGY_ATOL = 1e-8

# Results of a self-consistent loop run to convergence with comm_tol = 1e-10
# by two implementations: each ends within comm_tol of the fixed point up to
# the contraction factor of the plain iteration (below 0.9 for the models
# used), so they agree to about 1e-9; 1e-7 leaves margin for mu.
SCF_ATOL = 1e-7

# Same inputs, different thread counts or concurrent calls: only the
# order of the parallel reductions (electron count, energy) differs, which
# changes the last bits of mu and hence of the densities; a few iterations
# amplify that by at most a few orders of magnitude.
REPRO_ATOL = 1e-10

# ---------------------------------------------------------------------------
# The sanitized build (make test-sanitize-python)
# ---------------------------------------------------------------------------

# That target stages a build of the module under AddressSanitizer and
# UndefinedBehaviorSanitizer and names the staging directory here. A run that
# silently imported another build would pass without having checked anything.
SANITIZED_STAGE = os.environ.get("VELMORA_SANITIZED_STAGE")


def _asan_loaded():
    with open("/proc/self/maps") as fh:
        return "libasan" in fh.read()


# AddressSanitizer's operator new reports a request it cannot serve and
# aborts instead of throwing std::bad_alloc; tests that need the MemoryError
# of an impossible C++ allocation cannot run under it.
UNDER_ASAN = _asan_loaded()


def pytest_sessionstart(session):
    if not SANITIZED_STAGE:
        return
    import velmora

    stage = os.path.realpath(SANITIZED_STAGE)
    module = os.path.realpath(velmora._velmora.__file__)
    if not module.startswith(stage + os.sep):
        raise pytest.UsageError(f"VELMORA_SANITIZED_STAGE is {stage}, but velmora came from {module}")
    with open(module, "rb") as fh:
        image = fh.read()
    # instrumented code calls into both runtimes
    missing = [name for name in ("__asan_report_", "__ubsan_handle_") if name.encode() not in image]
    if missing:
        raise pytest.UsageError(f"{module} is not instrumented: no {missing} symbols")
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(f"velmora under ASan and UBSan: {module}")


# ---------------------------------------------------------------------------
# Interpreters
# ---------------------------------------------------------------------------

PY311 = "/root/.pyenv/versions/3.11.7/bin/python"


@pytest.fixture(scope="session")
def vm():
    """The compiled module (imported once; a failed import fails the test)."""
    import velmora

    return velmora


ARG_NAMES = (
    "weights",
    "hamiltonian",
    "v_coulomb",
    "p0",
    "electron_density0",
    "T",
    "max_iter",
    "comm_tol",
    "diis_size",
    "mixing_alpha",
)


def call(vm, **kwargs):
    """Call the entry function by keyword."""
    return vm.hartreefock_iteration_zentho(**kwargs)


def problem(weights, H, V, p0, N0, T, max_iter=0, comm_tol=1e-10,
            diis_size=0, mixing_alpha=0.5):
    """Keyword arguments of one call, as a dict."""
    return dict(weights=weights, hamiltonian=H, v_coulomb=V, p0=p0,
                electron_density0=N0, T=T, max_iter=max_iter,
                comm_tol=comm_tol, diis_size=diis_size,
                mixing_alpha=mixing_alpha)


def run_python(code, env_extra=None, executable=None, timeout=120):
    """Run a Python snippet in a fresh interpreter; return CompletedProcess."""
    env = dict(os.environ)
    if env_extra:
        env.update(env_extra)
    return subprocess.run(
        [executable or sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=timeout,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )


def run_json(code, env_extra=None):
    """Run a snippet that prints one JSON document as its last line."""
    proc = run_python(code, env_extra=env_extra)
    assert proc.returncode == 0, (
        f"child exited with {proc.returncode}\nstdout:\n{proc.stdout}\n"
        f"stderr:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def assert_field_close(got, want, atol, what=""):
    """Max-norm comparison of two fields with a readable failure message."""
    got = np.asarray(got)
    want = np.asarray(want)
    assert got.shape == want.shape, f"{what}: shape {got.shape} != {want.shape}"
    err = float(np.max(np.abs(got - want))) if got.size else 0.0
    assert err <= atol, f"{what}: max |got - want| = {err:.3e} > {atol:.1e}"

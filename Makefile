# Entry points. Every target does its own set-up on a fresh machine: Debian
# packages, a Python 3.10 virtual environment, the build.
#   make example   run a real calculation
#   make test      C++ unit tests, then the Python test suite
#   make bench     benchmarks (not part of the tests)

VENV       := .venv
PY         := $(VENV)/bin/python
CPP_BUILD  := build/cpp
CMAKE      := $(VENV)/bin/cmake
ASAN_BUILD := build/asan
JOBS       ?= 2

.PHONY: all deps venv build build-python build-cpp test test-cpp test-python test-sanitize test-sanitize-python example docs typecheck bench bench-floor clean

all: build

deps:
	@tools/system_deps.sh

$(VENV)/.stamp: requirements-dev.txt
	@$(MAKE) --no-print-directory deps
	"$$(tools/find_python310.sh)" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.stamp

build-python: venv deps
	$(PY) -m pip install -q --no-build-isolation --no-deps .

build-cpp: venv deps
	$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCHMARKS=ON > /dev/null
	$(CMAKE) --build $(CPP_BUILD) -j $(JOBS)

build: build-python build-cpp

# Serial on purpose: FFTW plans with MEASURE on every core, and two test
# processes planning at once oversubscribe the machine and time each other out.
test-cpp: build-cpp
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

# The C++ tests under AddressSanitizer (with its leak checker) and
# UndefinedBehaviorSanitizer, in a build directory of their own; the first
# report stops the test that raised it and fails the target. Then the Python
# module under the same sanitizers (test-sanitize-python).
SANITIZE_ENV := ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
                UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One sanitized build for the C++ tests and the module, both linking the same
# core objects. -O1 with line tables only: instrumenting the core's Eigen code
# took 12 minutes of one core at -O2 -g and 3.6 at -O1 -g1, and the reports
# still name function, file and line.
ASAN_CONFIGURE = $(CMAKE) -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_PYTHON=ON -DVELMORA_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" > /dev/null

test-sanitize: venv deps
	$(ASAN_CONFIGURE)
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) $(VENV)/bin/ctest --test-dir $(ASAN_BUILD) --output-on-failure
	@$(MAKE) --no-print-directory test-sanitize-python

# The sanitized module, staged next to a copy of python/velmora, runs the
# hostile-input, validation and result tests; the conftest stops the run if
# anything else gets imported. The interpreter is not instrumented, so the
# runtimes the module links are preloaded, ASan first. NumPy asks for
# impossible sizes on purpose: allocator_may_return_null lets those raise
# MemoryError instead of aborting. The interpreter's own memory at exit is no
# leak of ours, hence no leak checker here. Any report aborts the process it
# happens in: the test (in a worker) or the whole run fails.
ASAN_STAGE := $(ASAN_BUILD)/python
SANITIZE_PY_TESTS := tests/python/test_hostile_inputs.py tests/python/test_validation.py tests/python/test_result.py

test-sanitize-python: venv deps
	$(ASAN_CONFIGURE)
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS) --target _velmora
	rm -rf $(ASAN_STAGE)
	$(CMAKE) --install $(ASAN_BUILD) --prefix $(ASAN_STAGE) > /dev/null
	cp python/velmora/*.py $(ASAN_STAGE)/velmora/
	so="$$(echo $(ASAN_STAGE)/velmora/_velmora*.so)"; \
	LD_PRELOAD="$$(ldd "$$so" | awk '/libasan/ {print $$3}') $$(ldd "$$so" | awk '/libubsan/ {print $$3}')" \
	ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONPATH=$(abspath $(ASAN_STAGE)) VELMORA_SANITIZED_STAGE=$(abspath $(ASAN_STAGE)) \
	  $(PY) -m pytest -q -p no:cacheprovider $(SANITIZE_PY_TESTS)

# Tests run many short calls, several in subprocesses at once: OpenMP workers
# that spin while waiting would starve each other, so they sleep instead unless
# the caller chose otherwise. (No test measures speed.)
test-cpp test-python test-sanitize test-sanitize-python: export OMP_WAIT_POLICY ?= passive

# Then the Examples of the docstrings, as doctests of the installed package
# (the module that runs, built extension included), a few seconds.
test-python: build-python
	$(PY) -m pytest -q tests/python
	$(PY) -m pytest -q -p no:cacheprovider --doctest-modules --pyargs velmora

test: test-cpp test-python

# Static types: the package's annotations and the module's stub, and the
# examples as a user's strictly typed code would call them.
typecheck: build-python
	$(VENV)/bin/mypy python/velmora
	$(VENV)/bin/mypy --strict examples/

example: build-python
	$(PY) examples/stoner_ferromagnet.py

# The user manual, docs/ -> build/docs/index.html: Sphinx with autodoc, which
# imports the built module (hence build-python first), and numpydoc; every
# warning is an error, and every cross-reference must name a page, label or
# object of the package (-n).
docs: build-python
	$(VENV)/bin/sphinx-build -W -n --keep-going -b html docs build/docs

# C++ component floor: the loop's per-iteration time against the parts it
# cannot avoid (benchmarks/results/floor.md).
BENCH_BUILD := build/bench
bench-floor: venv deps
	$(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCHMARKS=ON > /dev/null
	$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	@mkdir -p benchmarks/results
	{ echo "# Component floor"; echo; \
	  echo "- Command: \`make bench-floor\` ($(BENCH_BUILD)/benchmarks/component_floor $(FLOOR_ARGS))"; \
	  echo "- Date: $$(date -u '+%Y-%m-%d %H:%M UTC'); nproc $$(nproc); CPU $$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load $$(cut -d' ' -f1-3 /proc/loadavg)"; \
	  echo "- Code: git $$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"; echo; \
	  $(BENCH_BUILD)/benchmarks/component_floor $(FLOOR_ARGS); } > benchmarks/results/floor.md.tmp
	mv benchmarks/results/floor.md.tmp benchmarks/results/floor.md
	cat benchmarks/results/floor.md

# LAPACK's divide-and-conquer eigensolver (the system OpenBLAS, installed
# here: it is no dependency of velmora) against Eigen's on the same matrices
# (benchmarks/results/lapack_evd.md). LAPACK_ARGS=--check: the agreement only.
LAPACK_BUILD := build/bench-lapack
bench-lapack: venv deps
	tools/system_deps.sh libopenblas-openmp-dev
	$(CMAKE) -S . -B $(LAPACK_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCHMARKS=ON \
	  -DVELMORA_LAPACK_BENCHMARK=ON > /dev/null
	$(CMAKE) --build $(LAPACK_BUILD) -j $(JOBS) --target lapack_evd
	@if [ -n "$(LAPACK_ARGS)" ]; then $(LAPACK_BUILD)/benchmarks/lapack_evd $(LAPACK_ARGS); else \
	  mkdir -p benchmarks/results; \
	  { echo "# LAPACK's eigensolver against Eigen's"; echo; \
	    echo "- Command: \`make bench-lapack\` ($(LAPACK_BUILD)/benchmarks/lapack_evd)"; \
	    echo "- Date: $$(date -u '+%Y-%m-%d %H:%M UTC'); nproc $$(nproc); CPU $$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load $$(cut -d' ' -f1-3 /proc/loadavg)"; \
	    echo "- LAPACK: $$(dpkg-query -W -f='$${Package} $${Version}' libopenblas0-openmp 2>/dev/null)"; \
	    echo "- Code: git $$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"; echo; \
	    $(LAPACK_BUILD)/benchmarks/lapack_evd; } > benchmarks/results/lapack_evd.md.tmp && \
	  mv benchmarks/results/lapack_evd.md.tmp benchmarks/results/lapack_evd.md && cat benchmarks/results/lapack_evd.md; fi

# Benchmarks, outside the test run, in this order: the C++ component floor
# (benchmarks/results/floor.md), which the module's report quotes; the module
# against its NumPy reference, per iteration (benchmarks/results/module.md);
# convergence of solve against plain iteration and the tuple function
# (benchmarks/results/convergence_solve.md). BENCH_ARGS=--quick: the Python
# scripts' correctness checks and a timing smoke, written nowhere.
bench: build-python
	$(MAKE) --no-print-directory bench-floor
	$(PY) benchmarks/bench_module.py $(BENCH_ARGS)
	$(PY) benchmarks/bench_convergence.py $(BENCH_ARGS)

# Convergence of velmora.solve against plain iteration and the tuple function
# on the model zoo of benchmarks/models.py (benchmarks/results/convergence_solve.md).
# BENCH_ARGS=--quick: five small models, seconds; fails on a wrong result.
.PHONY: bench-convergence bench-wait bench-lapack
bench-convergence: build-python
	$(PY) benchmarks/bench_convergence.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)

# OpenMP wait policies, quiet and with one busy process (benchmarks/results/wait_policy.md).
bench-wait: build-python
	$(PY) benchmarks/bench_wait_policy.py $(BENCH_ARGS)

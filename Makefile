# Entry points. Every target does its own set-up on a fresh machine: Debian
# packages, a Python 3.10 virtual environment, the build.
#   make example   run a real calculation
#   make test      C++ unit tests, then the Python test suite
#   make bench     benchmarks (not part of the tests)

VENV       := .venv
PY         := $(VENV)/bin/python
CPP_BUILD  := build/cpp
CMAKE      := $(VENV)/bin/cmake
JOBS       ?= 2

.PHONY: all deps venv build build-python build-cpp test test-cpp test-python example bench clean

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
	  -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_TESTS=ON > /dev/null
	$(CMAKE) --build $(CPP_BUILD) -j $(JOBS)

build: build-python build-cpp

# Serial on purpose: FFTW plans with MEASURE on every core, and two test
# processes planning at once oversubscribe the machine and time each other out.
test-cpp: build-cpp
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

test-python: build-python
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

example: build-python
	$(PY) examples/quickstart.py

clean:
	rm -rf build $(VENV)

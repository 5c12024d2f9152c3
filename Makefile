# Set-up and everyday commands. Each target builds the module into a virtual
# environment of its own first. PYTHON picks another interpreter; by default
# CPython 3.9 is found on PATH or under pyenv.
PYTHON ?= $(shell tools/find-python 3.9)
PYVER := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
VENV ?= .venv/py$(PYVER)
WERROR ?= OFF
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip --disable-pip-version-check

.PHONY: demo test build venv bench clean typecheck wheel-check dist

demo: build
	$(VPY) examples/track_tag.py

test: build
	$(VPY) -m pytest -q tests

# The stub against the example and a usage sample (mypy --strict), and
# against the built module itself (stubtest).
typecheck: build
	$(VPY) -m mypy --strict examples/track_tag.py tests/typing_usage.py
	$(VPY) -m mypy.stubtest lv_debug_engine

# sdist and wheel into dist/pyX.Y.
dist: $(VENV)/.deps
	$(VPY) -m build --outdir dist/py$(PYVER) .

# sdist and wheel, the wheel installed into a fresh environment, and the
# test suite and type checks run against it.
wheel-check: $(VENV)/.deps
	tools/wheel-check $(PYTHON)

$(VENV)/.deps: requirements-dev.txt pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.deps

$(VENV)/.bench-deps: $(VENV)/.deps requirements-bench.txt
	$(PIP) install -q -r requirements-bench.txt
	touch $@

# Benchmarks against the plain-Python engine; figures go to bench/RESULTS.md.
# Extra pyperf options: make bench BENCH_ARGS=--fast
bench: build $(VENV)/.bench-deps
	$(VPY) bench/run.py $(BENCH_ARGS)

build: $(VENV)/.deps
	$(PIP) install -q --no-deps --no-build-isolation --force-reinstall \
	    -Ccmake.define.LVDE_WERROR=$(WERROR) -Cbuild-dir=build/py$(PYVER) .

clean:
	rm -rf .venv build dist .mypy_cache

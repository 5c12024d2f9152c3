# Set-up and everyday commands. Each target builds the module into a virtual
# environment of its own first. PYTHON picks another interpreter; by default
# CPython 3.9 is found on PATH or under pyenv.
PYTHON ?= $(shell tools/find-python 3.9)
PYVER := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
VENV ?= .venv/py$(PYVER)
WERROR ?= OFF
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip --disable-pip-version-check

.PHONY: demo test build venv bench clean

demo: build
	$(VPY) examples/track_tag.py

test: build
	$(VPY) -m pytest -q tests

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
	rm -rf .venv build

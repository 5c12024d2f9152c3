# Set-up and everyday commands. Each target builds the module into a virtual
# environment of its own first. By default the newest supported CPython found
# (python3.X, python3 and python on PATH, pyenv, /usr/bin) runs them
# (tools/find-python); PYTHON picks another.
SUPPORTED := $(shell tools/python-versions)
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell tools/find-python 2>/dev/null)
endif
ifneq ($(MAKECMDGOALS),clean)
ifeq ($(strip $(PYTHON)),)
$(error no CPython $(firstword $(SUPPORTED)) to $(lastword $(SUPPORTED)) that can make virtual environments found: install one (python.org, pyenv, or your distribution's python3 with python3-venv), or set PYTHON=/path/to/python)
endif
# X.Y, or X.Yt for a free-threaded build (its environments and build
# directories are apart from the regular build's of the same version).
PYVER := $(shell $(PYTHON) -c 'import sys, sysconfig; print("%d.%d%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))' 2>/dev/null)
ifeq ($(PYVER),)
$(error PYTHON=$(PYTHON) does not run)
endif
ifeq ($(filter $(patsubst %t,%,$(PYVER)),$(SUPPORTED)),)
$(error PYTHON=$(PYTHON) is CPython $(PYVER); supported are $(SUPPORTED))
endif
endif
ifneq ($(filter %t,$(PYVER)),)
# On free-threaded builds the development tools come as binary packages
# only (of each the newest release that has one), and NumPy and SciPy
# always: a package without a wheel for these builds would be built from
# its sources (Hypothesis's and mypy's native parts need a Rust toolchain
# and its registry).
# Dask's scheduler has none for them here: the Dask runner's tests skip.
export PIP_ONLY_BINARY := numpy,scipy
DEPS_BINARY := --only-binary=:all:
EXTRAS := demo,replay
endif
EXTRAS ?= demo,replay,dask
VENV ?= .venv/py$(PYVER)
WERROR ?= OFF
SANITIZE ?=
# ON: the module from the host's public C API alone (make test-public-api).
PUBLIC_API_ONLY ?= OFF
BUILD_DIR ?= build/py$(PYVER)
VPY := $(VENV)/bin/python
PIP := $(VPY) -m pip --disable-pip-version-check
# pip from 25.1 on installs dependency groups (--group).
PIP_REQUIREMENT := pip>=25.1
# How the module is built into the development environments, without
# isolation from what they hold.
BUILD_OPTS = --no-build-isolation -Ccmake.define.LVDE_WERROR=$(WERROR) \
	-Ccmake.define.LVDE_SANITIZE=$(SANITIZE) -Ccmake.define.LVDE_PUBLIC_API_ONLY=$(PUBLIC_API_ONLY) \
	-Cbuild-dir=$(BUILD_DIR) $(if $(SANITIZE),-Cinstall.strip=false)

.PHONY: demo test build build-generic venv dev bench bench-all clean typecheck wheel-check dist \
	test-editable test-oldest-deps test-public-api asan tsan valgrind fuzz-long fuzz replay-demo bench-replay \
	test-replay-interpreters test-netns-cluster \
	format format-check

# The demo, in an environment of its own that holds only the module and what
# the demo needs (NumPy, SciPy, matplotlib): pip builds the module in an
# isolated build environment, from the declared build requirements.
DEMO_VENV ?= .venv/demo-py$(PYVER)
# .venv/demo links to the environment of the last `make demo`, so that the
# commands of the README hold whichever interpreter was picked.
demo: $(DEMO_VENV)/.installed
	ln -sfn $(abspath $(DEMO_VENV)) .venv/demo
	$(DEMO_VENV)/bin/python examples/track_tag.py
	@echo "demo: the module is installed in $(DEMO_VENV) (.venv/demo links to it); run your own code with .venv/demo/bin/python"

$(DEMO_VENV)/.installed: pyproject.toml CMakeLists.txt $(wildcard sources/*.cpp sources/*.hpp sources/*.pyi)
	$(PYTHON) -m venv $(DEMO_VENV)
	$(DEMO_VENV)/bin/python -m pip --disable-pip-version-check install -q ".[demo]"
	touch $@

# The suite as configured in pyproject.toml (tests/, warnings as errors).
# The differential tests compare the module with a second build of it that
# runs its generic code alone (LVDE_FAST_PATHS=OFF), found through
# LVDE_GENERIC_BUILD; without it they are skipped.
test: build build-generic
	$(GENERIC_ENV) $(VPY) -m pytest -q

# The generic build, installed into a directory of its own.
GENERIC_BUILD ?= build/generic-py$(PYVER)
GENERIC_DIR = $(GENERIC_BUILD)/module
GENERIC_ENV = LVDE_GENERIC_BUILD=$(abspath $(GENERIC_DIR))
build-generic: $(VENV)/.deps
	rm -rf $(GENERIC_DIR)
	$(PIP) install -q --no-deps --no-build-isolation --target $(GENERIC_DIR) \
	    -Ccmake.define.LVDE_WERROR=$(WERROR) -Ccmake.define.LVDE_FAST_PATHS=OFF \
	    -Ccmake.define.LVDE_PUBLIC_API_ONLY=$(PUBLIC_API_ONLY) \
	    -Cbuild-dir=$(GENERIC_BUILD)/cmake .

# The suite against builds from the host's public C API alone, reading none
# of its internals: what an interpreter newer than the newest one the module
# was written for gets. Build directories of their own; the environment is
# the usual one, whose module the next `make build` replaces again.
test-public-api:
	LVDE_PUBLIC_API_BUILD=1 $(MAKE) test BUILD_DIR=build/public-py$(PYVER) \
	    GENERIC_BUILD=build/public-generic-py$(PYVER) PUBLIC_API_ONLY=ON

# The log replay: a made-up log replayed, its error figures and picture.
# More options: make replay-demo REPLAY_ARGS="--tags 20 --workers 4"
replay-demo: build
	$(VENV)/bin/lvde demo $(REPLAY_ARGS)

# Fixes per second and memory of the replay: one process, pools and local
# Dask clusters, then a dataset of 10^7 fixes on all cores (about 25 minutes
# in all); its section of bench/RESULTS.md, bench/replay_scaling.png.
# A quick look, written nowhere: make bench-replay REPLAY_BENCH_ARGS="--tags 100 --big 0"
bench-replay: build
	$(VPY) bench/replay_bench.py $(REPLAY_BENCH_ARGS)

# mypy --strict over the files that pyproject.toml's [tool.mypy] names (the
# examples, the replay package, the benchmarks, a usage sample of the stub),
# and the stub against the built module itself (stubtest).
typecheck: build
	$(VPY) -m mypy
	$(VPY) -m mypy.stubtest --allowlist tools/stubtest-allowlist.txt lv_debug_engine

# Release files into dist/: the sdist and, for each version of
# DIST_VERSIONS, a wheel built from it and repaired by auditwheel into the
# oldest manylinux tag that its symbols allow. Only the `dist` group (the
# build front-end and auditwheel) is installed, into .venv/dist-pyX.Y; each
# wheel's build environment holds [build-system]'s requirements.
# and the free-threaded 3.13t where one is found.
DIST_VERSIONS ?= $(SUPPORTED) $(shell tools/find-python 3.13t >/dev/null 2>&1 && echo 3.13t)
dist:
	tools/dist $(DIST_VERSIONS)

# The same files built, then the wheel of each version of
# WHEEL_CHECK_VERSIONS installed into a fresh environment of its interpreter,
# with the sdist's suite and the type checks run against it.
WHEEL_CHECK_VERSIONS ?= $(filter-out %t,$(DIST_VERSIONS))
wheel-check: dist
	tools/wheel-check $(WHEEL_CHECK_VERSIONS)

# The suite of the sdist against the wheels of the oldest and the newest
# interpreter, each installed with the oldest release of every dependency
# that it declares there, the extras' included (the files are built first).
OLDEST_DEPS_VERSIONS ?= $(sort $(firstword $(DIST_VERSIONS)) $(lastword $(DIST_VERSIONS)))
test-oldest-deps: dist
	tools/wheel-check --oldest-deps $(OLDEST_DEPS_VERSIONS)

# A contributor's environment: an editable install (pip install -e,
# scikit-build-core's redirecting loader) into .venv/dev-pyX.Y with the
# `dev` group, rebuilt by running `make dev` again after editing the C++;
# .venv/dev links to the last one made.
# The redirecting loader comes before any path, so the tests that compare
# the module with its generic build (LVDE_GENERIC_BUILD) skip there;
# `make test` builds both and runs them.
DEV_VENV ?= .venv/dev-py$(PYVER)
DEV_BUILD_DIR ?= build/dev-py$(PYVER)
DEV_LINK ?= .venv/dev
dev:
	$(MAKE) venv VENV=$(DEV_VENV) BUILD_DIR=$(DEV_BUILD_DIR)
	$(DEV_VENV)/bin/python -m pip --disable-pip-version-check install -q \
	    --no-build-isolation -e . -Cbuild-dir=$(DEV_BUILD_DIR)
	ln -sfn $(abspath $(DEV_VENV)) $(DEV_LINK)
	@echo "dev: . $(DEV_LINK)/bin/activate (a link to $(DEV_VENV)), then python -m pytest (the differential tests need make test)"

# The suite under an editable install, in an environment and build directory
# of its own.
test-editable:
	$(MAKE) dev DEV_VENV=.venv/editable-py$(PYVER) DEV_BUILD_DIR=build/editable-py$(PYVER) \
	    DEV_LINK=.venv/editable
	.venv/editable-py$(PYVER)/bin/python -m pytest -q -p no:cacheprovider

# The development environment: the `dev` group, then the module, built
# without isolation, with the project's dependencies and its user extras
# (pip installs a project's dependencies only along with the project).
# `make build` rebuilds the module in place afterwards.
$(VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade "$(PIP_REQUIREMENT)"
	$(PIP) install -q $(DEPS_BINARY) --group dev
	$(PIP) install -q $(DEPS_BINARY) $(BUILD_OPTS) ".[$(EXTRAS)]"
	touch $@

# The same log replayed by two interpreters, each in an environment of its
# own holding the same releases of NumPy and SciPy: the fixes must be the
# same to the bit. The releases are pinned because the minimiser itself
# changes between SciPy releases (1.15 rewrote L-BFGS-B), and no release
# serves every supported interpreter: these serve 3.11 up to the newest.
BITS_VERSIONS ?= 3.11 $(lastword $(SUPPORTED))
BITS_PINS ?= numpy==2.3.5 scipy==1.16.3
test-replay-interpreters:
	@set -e; pythons=""; \
	for v in $(BITS_VERSIONS); do \
	  p=$$(tools/find-python $$v); \
	  $(MAKE) --no-print-directory build PYTHON=$$p VENV=.venv/bits-py$$v BUILD_DIR=build/bits-py$$v; \
	  .venv/bits-py$$v/bin/python -m pip --disable-pip-version-check install -q $(BITS_PINS); \
	  pythons="$$pythons $(CURDIR)/.venv/bits-py$$v/bin/python"; \
	done; \
	set -- $$pythons; \
	LVDE_REPLAY_PYTHONS="$$pythons" $$1 -m pytest -q -p no:cacheprovider tests/test_replay.py \
	    -k every_interpreter_gives_the_same_fixes

# A Dask cluster across a network: the scheduler, two workers and the
# command in network namespaces of their own (tests/test_netns_cluster.py).
# Needs root and ip (iproute2, installed here with apt-get where missing);
# one line and nothing run where namespaces cannot be made.
test-netns-cluster: build
	@if [ "$$(id -u)" != 0 ]; then echo "test-netns-cluster: skipped: needs root"; exit 0; fi; \
	if ! command -v ip >/dev/null && command -v apt-get >/dev/null; then \
	  apt-get update -qq >/dev/null && apt-get install -y -qq iproute2 >/dev/null || true; fi; \
	probe=lvde-probe-$$$$; \
	if ! { command -v ip >/dev/null && ip netns add $$probe 2>/dev/null; }; then \
	  echo "test-netns-cluster: skipped: network namespaces cannot be made here"; exit 0; fi; \
	ip netns del $$probe; \
	if ! { command -v wirefilter && command -v vde_switch && command -v ping; } >/dev/null && command -v apt-get >/dev/null; then \
	  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq vde2 iputils-ping >/dev/null 2>&1 || true; fi; \
	if ! { command -v wirefilter && command -v vde_switch && command -v ping; } >/dev/null; then \
	  echo "test-netns-cluster: vde2 or ping cannot be installed here: the workers' links run without delay"; fi; \
	LVDE_NETNS=1 $(VPY) -m pytest -q -rP -p no:cacheprovider tests/test_netns_cluster.py

venv: $(VENV)/.deps

$(VENV)/.bench-deps: $(VENV)/.deps
	$(PIP) install -q --group bench
	touch $@

# Benchmarks against the plain-Python engine on one interpreter; the figures
# go to bench/data/pyX.Y.json, and bench/RESULTS.md and bench/mse_scaling.png
# are written anew from every interpreter's figures.
# A short run that only prints its table: make bench BENCH_ARGS=--quick
bench: build $(VENV)/.bench-deps
	$(VPY) bench/run.py $(BENCH_ARGS)
	$(if $(filter %t,$(PYVER)),$(VPY) bench/threads.py $(if $(filter --quick,$(BENCH_ARGS)),--quick))

# The same on every interpreter in turn (never side by side: they would
# slow each other down).
BENCH_VERSIONS ?= $(SUPPORTED)
bench-all:
	@set -e; for v in $(BENCH_VERSIONS); do \
	    start=$$(date +%s); \
	    $(MAKE) --no-print-directory bench PYTHON="$$(tools/find-python $$v)" BENCH_ARGS="$(BENCH_ARGS)"; \
	    echo "bench-all: CPython $$v took $$(( $$(date +%s) - start )) s"; \
	done

# Layout and lint: ruff over the Python files (settings in pyproject.toml;
# the listing sources/lv_debug_engine.py is left as written) and
# clang-format over the C++ (.clang-format). They run from an environment of
# their own holding only the lint group, so neither target builds the module.
LINT_VENV ?= .venv/lint
LINT_PY := $(LINT_VENV)/bin/python
RUFF := $(LINT_VENV)/bin/ruff
CLANG_FORMAT := $(LINT_VENV)/bin/clang-format
PY_PATHS := bench examples python tools tests sources fuzz
CXX_FILES := $(wildcard sources/*.cpp sources/*.hpp)

$(LINT_VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(LINT_VENV)
	$(LINT_PY) -m pip --disable-pip-version-check install -q --upgrade "$(PIP_REQUIREMENT)"
	$(LINT_PY) -m pip --disable-pip-version-check install -q --group lint
	touch $@

# Rewrites the files in place; what ruff cannot fix by itself is listed at
# the end (and fails the target).
format: $(LINT_VENV)/.deps
	$(CLANG_FORMAT) -i $(CXX_FILES)
	$(RUFF) check --fix-only --quiet $(PY_PATHS)
	$(RUFF) format --quiet $(PY_PATHS)
	$(RUFF) check $(PY_PATHS)

# Changes nothing: prints each lint finding and the diff of every file whose
# layout would change, and fails if there is any; also fails when the
# pre-commit hooks pin other versions than the lint group, or when
# cibuildwheel builds other versions than the supported ones.
format-check: $(LINT_VENV)/.deps
	@status=0; \
	$(LINT_PY) tools/pyproject.py check || status=1; \
	$(RUFF) check --output-format concise $(PY_PATHS) || status=1; \
	$(RUFF) format --diff $(PY_PATHS) || status=1; \
	for f in $(CXX_FILES); do \
	    $(CLANG_FORMAT) "$$f" | diff -u --label "$$f" --label "$$f (clang-format)" "$$f" - || status=1; \
	done; \
	[ $$status = 0 ] || echo "format-check: failed; make format applies the layout"; \
	exit $$status

build: $(VENV)/.deps
	$(PIP) install -q --no-deps --force-reinstall $(BUILD_OPTS) .

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a virtual environment and build directory of its own. The interpreter is
# not instrumented, so the runtime is preloaded; PYTHONMALLOC=malloc lets ASan
# see every object allocation. Leak detection is off because the interpreter
# keeps memory until exit by design; reference leaks are tests/test_refcounts.py.
# The sanitizers' frames are larger: with the usual 8 MiB of stack, 3.13's C
# recursion limit (a count of calls, not of stack) overflows the stack
# before it is reached, so the suite gets 64 MiB.
# Tests that make allocations fail run on the interpreter's own allocator:
# CPython 3.9 frees a code object's opcache map twice when filling its opcache
# runs out of memory, which ASan would report against the interpreter.
ASAN_VENV ?= .venv/asan-py$(PYVER)
# Its generic build has a directory of its own too, so that make test can
# run beside it.
asan: GENERIC_BUILD = build/asan-generic-py$(PYVER)
ALLOC_FAILURE_TESTS ?= nomemory or memory_running_out
ASAN_ENV = { ulimit -s 65536 || echo "asan: the stack stays at $$(ulimit -s) KiB"; } && LD_PRELOAD=$$(g++ -print-file-name=libasan.so) \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
asan:
	$(MAKE) build VENV=$(ASAN_VENV) BUILD_DIR=build/asan-py$(PYVER) SANITIZE=address,undefined
	$(MAKE) build-generic VENV=$(ASAN_VENV) GENERIC_BUILD=$(GENERIC_BUILD)
	$(ASAN_ENV) $(GENERIC_ENV) PYTHONMALLOC=malloc $(ASAN_VENV)/bin/python -m pytest -q \
	    -p no:cacheprovider tests -k "not ($(ALLOC_FAILURE_TESTS))"
	$(ASAN_ENV) $(GENERIC_ENV) $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider \
	    tests -k "$(ALLOC_FAILURE_TESTS)"

# The race suite (and the threads' tests) against a build with
# ThreadSanitizer, in a virtual environment and build directory of its own,
# with the generic build beside it for the differential scenarios.
# ThreadSanitizer sees only the synchronisation of code built with it: with
# an interpreter that is not (./configure --with-thread-sanitizer), its
# reference counts, allocator and locks would all be reported as races, so
# there the target says so in one line and runs nothing. The host's own
# races that CPython suppresses for its free-threaded build are suppressed
# here too (tools/tsan-host.supp); the suite runs uncaptured, so that a
# report is printed before the sanitizer ends the process. SciPy's BLAS
# runs on the calling thread alone: its own pool synchronises in code the
# sanitizer cannot see.
TSAN_VENV ?= .venv/tsan-py$(PYVER)
TSAN_TESTS ?= tests/test_free_threading.py tests/test_threads.py
tsan: GENERIC_BUILD = build/tsan-generic-py$(PYVER)
tsan:
	@$(PYTHON) -c 'import sys, sysconfig; sys.exit("--with-thread-sanitizer" not in (sysconfig.get_config_var("CONFIG_ARGS") or ""))' || \
	    { echo "tsan: $(PYTHON) is not built with ThreadSanitizer (./configure --with-thread-sanitizer), whose reports would be false here; not run"; exit 0; }; \
	$(MAKE) build VENV=$(TSAN_VENV) BUILD_DIR=build/tsan-py$(PYVER) SANITIZE=thread && \
	$(MAKE) build-generic VENV=$(TSAN_VENV) GENERIC_BUILD=$(GENERIC_BUILD) && \
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath tools/tsan-host.supp)" OPENBLAS_NUM_THREADS=1 $(GENERIC_ENV) \
	    $(TSAN_VENV)/bin/python -m pytest -q -s -p no:cacheprovider $(TSAN_TESTS)

# Memcheck over the suite; any error report fails the run. Memcheck traces
# only the test process itself; left out are tests whose subprocesses would
# inherit its set-up: the allocation failure tests (the double free named
# above aborts under PYTHONMALLOC=malloc) and those that preload a library of
# their own (memcheck's preloaded allocator comes first). The demo's plotting
# is left out too, and the loops run shortened (LVDE_QUICK), to keep it short.
VALGRIND_TESTS ?= tests
VALGRIND_SKIP ?= $(ALLOC_FAILURE_TESTS) or version_mismatch or track_tag
valgrind: build
	PYTHONMALLOC=malloc LVDE_QUICK=1 LVDE_FUZZ_EXAMPLES=30 valgrind --tool=memcheck --error-exitcode=99 \
	    --errors-for-leak-kinds=none --suppressions=tools/valgrind-python.supp \
	    --num-callers=30 $(VPY) -m pytest -q -p no:cacheprovider $(VALGRIND_TESTS) \
	    -k "not ($(VALGRIND_SKIP))"

# A long fuzzing run: FUZZ_EXAMPLES examples per property, each call on the
# module's side repeated FUZZ_REPEAT times; prints the number of calls made.
FUZZ_EXAMPLES ?= 5000
FUZZ_REPEAT ?= 40
fuzz-long: build
	LVDE_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) LVDE_FUZZ_REPEAT=$(FUZZ_REPEAT) \
	    $(VPY) -m pytest -q -s -p no:cacheprovider tests/test_fuzz.py

# Coverage-guided differential fuzzing against the plain-Python engine: the
# module built by clang 14 with libFuzzer's instrumentation and
# AddressSanitizer, fuzz/harness.py run under atheris for FUZZ_SECONDS
# seconds from the seed corpus fuzz/corpus (tools/fuzz; .venv/fuzz-pyX.Y,
# build/fuzz-pyX.Y). FUZZ_PYTHON picks the interpreter (default 3.13).
FUZZ_SECONDS ?= 150
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) tools/fuzz

clean:
	rm -rf .venv build dist .mypy_cache

"""Helpers shared by the engine tests: the table of the module's methods,
strict value comparison, the one encoding of a call's outcome, the module's
own traceback entries, cases run in a child process or on the module's
generic code, the lines of the listing that they may name, a stand-in for
the minimiser and objects that refuse stores."""

import ast
import collections
import importlib.metadata
import inspect
import json
import math
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time
import types
import warnings
from decimal import Decimal

import numpy as np
import pytest

# ROOT, module_tracebacks and summarised_entries stay importable from here,
# for the tests that take them with the rest.
from traceback_entries import (  # noqa: F401
    LISTING,
    ROOT,
    SOURCE,
    TESTS,
    line,
    listing_text,
    module_entries,
    module_tracebacks,
    summarised_entries,
)

# LVDE_QUICK (set under memcheck) shortens the loops and sweeps of the
# slow tests.
QUICK = bool(os.environ.get("LVDE_QUICK"))

PREFIX = "lv_debug_engine.DebugPostionEngine."


def _plots_abort():
    # Under the sanitizers, whose runtime is preloaded into an interpreter
    # that is no C++ program, any C++ exception aborts in the runtime's
    # stand-in for __cxa_throw; matplotlib's font module throws one when it
    # is imported from matplotlib 3.10 on.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return False
    try:
        version = importlib.metadata.version("matplotlib")
    except importlib.metadata.PackageNotFoundError:
        return False
    return tuple(int(part) for part in version.split(".")[:2]) >= (3, 10)


# For the tests that plot with matplotlib, in their own process or in a
# script's.
PLOTS_ABORT = _plots_abort()
skip_if_plots_abort = pytest.mark.skipif(
    PLOTS_ABORT, reason="matplotlib's font module aborts under the sanitizers (a C++ throw)"
)

# How a method binds its arguments: every parameter by position or by
# keyword, or the instance alone, by position, with no keywords at all.
POSITIONAL_OR_KEYWORD = "positional or keyword"
SELF_ONLY = "self only"


class Method(collections.namedtuple("Method", "cls name params local_names calling")):
    """A method of the module: its class's name, its own name, its
    parameters, its other local names (co_varnames after the parameters)
    and how it binds its arguments."""

    __slots__ = ()

    @property
    def first_line(self):
        """The line of its def in the listing."""
        return line("def %s(%s):" % (self.name, ", ".join(self.params)))

    @property
    def qualname(self):
        return "%s.%s" % (self.cls, self.name)

    @property
    def varnames(self):
        return self.params + self.local_names

    @property
    def self_only(self):
        return self.calling == SELF_ONLY

    def of(self, module):
        """The function itself, from the class namespace of `module`."""
        return vars(getattr(module, self.cls))[self.name]


METHODS = [
    Method("Position", "__init__", ("self", "x", "y", "z"), (), POSITIONAL_OR_KEYWORD),
    Method("Position", "__repr__", ("self",), (), SELF_ONLY),
    Method("DebugPostionEngine", "__init__", ("self", "nb_anchors"), (), POSITIONAL_OR_KEYWORD),
    Method(
        "DebugPostionEngine",
        "set_anchor_positions",
        ("self", "anchor_positions"),
        (),
        POSITIONAL_OR_KEYWORD,
    ),
    Method(
        "DebugPostionEngine",
        "compute_tag_position",
        ("self", "measurements", "initial_position"),
        (),
        POSITIONAL_OR_KEYWORD,
    ),
    Method("DebugPostionEngine", "get_sse", ("self",), (), SELF_ONLY),
    Method(
        "DebugPostionEngine",
        "_mse",
        ("self", "x", "locations", "distances"),
        ("mse", "idx", "location", "distance", "distance_calculated"),
        POSITIONAL_OR_KEYWORD,
    ),
    Method(
        "DebugPostionEngine",
        "_optimize",
        ("self", "measurements", "initial_position"),
        ("result", "pos"),
        POSITIONAL_OR_KEYWORD,
    ),
]
METHOD_IDS = [m.qualname for m in METHODS]


def _nan_signs_differ():
    """Whether this host gives a NaN of either sign for one and the same
    addition of two NaNs of opposite signs: 3.11 to 3.13 as built here, where
    float.__add__ and an interpreter's cold addition give one operand's NaN
    and the specialised addition of a warmed-up loop the other's (IEEE 754
    leaves it open which). The module adds through the host's generic
    operation where a sum is not finite, so its NaNs can carry the other sign
    than a warmed-up plain-Python loop's, and only the host decides which."""
    negative = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]
    namespace = {}
    exec("def add(a, b):\n    return a + b\n", namespace)
    add = namespace["add"]
    for a, b in ((negative, math.nan), (math.nan, negative)):
        signs = {math.copysign(1.0, float.__add__(a, b))}
        signs |= {math.copysign(1.0, add(a, b)) for _ in range(200)}
        if len(signs) > 1:
            return True
    return False


# Where the host itself gives either NaN sign for the same operation, a NaN
# is compared as a NaN, sign and payload free (same, describe); everywhere
# else, and every other value everywhere, to the bit.
NAN_SIGN_FREE = _nan_signs_differ()
_NAN_BITS = struct.pack("<d", math.nan)


def _float_bits(value):
    """The bits of a float as the oracle compares them."""
    if NAN_SIGN_FREE and math.isnan(value):
        return _NAN_BITS
    return struct.pack("<d", value)


def _array_bits(value):
    """The bytes of a NumPy array or scalar as the oracle compares them."""
    if NAN_SIGN_FREE and value.dtype.kind == "f":
        value = np.where(np.isnan(value), np.array(np.nan, value.dtype), value).astype(value.dtype)
    return value.tobytes()


def same(a, b):
    """True when `a` and `b` have the same type and the same value, to the bit
    for floating-point numbers and arrays (NaNs as NAN_SIGN_FREE says)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and _array_bits(a) == _array_bits(b)
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and _array_bits(a) == _array_bits(b)
    if isinstance(a, float):
        return _float_bits(a) == _float_bits(b)
    if isinstance(a, Decimal):
        return str(a) == str(b)
    return a == b


# Addresses in reprs and messages differ between the module's objects and
# the model's, and between processes.
ADDRESS = re.compile(r"0x[0-9a-f]+")


def _is_position(value):
    return any(
        c.__name__ == "Position" and c.__module__ in ("lv_debug_engine", "pure_model")
        for c in type(value).__mro__
    )


def describe(value):
    """`value` as plain data that JSON carries between processes: its
    type's name and, for floating-point numbers, integers and NumPy values,
    their bits (NaNs as NAN_SIGN_FREE says); lists and tuples item by item; a
    Position (of either engine, or a subclass) by its attributes in order;
    a class by its name; anything else by its repr, addresses left out, or
    where that is object's own, which names the module, by its type alone."""
    name = type(value).__name__
    if isinstance(value, np.ndarray):
        return [name, value.dtype.str, list(value.shape), _array_bits(value).hex()]
    if isinstance(value, np.generic):
        return [name, value.dtype.str, _array_bits(value).hex()]
    if isinstance(value, float):
        return [name, _float_bits(value).hex()]
    if isinstance(value, int):  # also bool; hex() has no limit on digits
        return [name, hex(value)]
    if isinstance(value, (list, tuple)):
        return [name, [describe(item) for item in value]]
    if _is_position(value):
        return [name, [[k, describe(v)] for k, v in vars(value).items()]]
    if isinstance(value, Decimal):
        return [name, str(value)]
    if isinstance(value, type):
        return [name, value.__qualname__]
    if type(value).__repr__ is object.__repr__:
        return [name]  # its repr would only name its module and address
    return [name, ADDRESS.sub("0x", repr(value))]


def outcome(call, lines=None, warned=False):
    """What `call()` gives, as plain data: ["ok", describe(value)] or
    ["raise", exception type's name, message]; `lines(error)`, where given,
    adds the traceback entries that the caller compares, and `warned` all
    the warnings of the call at the end, as [category name, message] pairs."""
    if warned:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = outcome(call, lines)
        return result + [[[w.category.__name__, str(w.message)] for w in caught]]
    try:
        return ["ok", describe(call())]
    except Exception as error:  # noqa: BLE001 - every outcome is compared
        result = ["raise", type(error).__name__, ADDRESS.sub("0x", str(error))]
        if lines is not None:
            result.append([list(entry) for entry in lines(error)])
        return result


def script_source(*functions):
    """Python text that defines SOURCE and `functions`, helpers of
    traceback_entries that use none of its other names, for scripts run in
    a new interpreter with `-c` (summarised_entries needs the script's
    `import traceback`); the scripts of tests/children/ import them instead."""
    return "SOURCE = %r\n" % SOURCE + "".join(inspect.getsource(f) for f in functions)


def entries(error):
    """The engine's traceback entries of `error`, outermost first, as
    (method name, line) pairs."""
    return [
        (name[len(PREFIX) :], line)
        for name, line in module_entries(error)
        if name.startswith(PREFIX)
    ]


def engine_entries(error, impl):
    """The traceback entries of `error` that `impl` (the module, or the
    engine in plain Python) made, outermost first, as (function name, line)
    pairs with the function's name alone, without class or module."""
    filename = LISTING if getattr(impl, "__file__", None) == LISTING else SOURCE
    return [(name.rsplit(".", 1)[-1], line) for name, line in module_entries(error, filename)]


def result_of(impl, call):
    """The outcome of `call()` on `impl` (the module, or the engine in plain
    Python), with the engine's traceback entries as engine_entries gives
    them: the same data for both engines where they behave alike."""
    return outcome(call, lambda error: engine_entries(error, impl))


def in_child(function, timeout=120):
    """Runs `function()` in a forked child and returns its JSON result, or
    ["crashed", how] when the child dies."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with helper threads alive
        pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            text = json.dumps(function())
        except BaseException as error:  # noqa: BLE001 - reported to the parent
            text = json.dumps(["child failed", type(error).__name__, str(error)])
        with os.fdopen(write_end, "w") as out:
            out.write(text)
        os._exit(0)
    os.close(write_end)
    chunks, deadline = [], time.monotonic() + timeout
    with os.fdopen(read_end) as pipe:
        while True:
            ready, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                break
            chunk = pipe.read()
            if not chunk:
                break
            chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) or not chunks:
        return [
            "crashed",
            "signal %d" % os.WTERMSIG(status)
            if os.WIFSIGNALED(status)
            else "exit %d" % os.WEXITSTATUS(status),
        ]
    return json.loads("".join(chunks))


def listing_lines():
    """The lines of sources/lv_debug_engine.py that hold code, by the name of
    the traceback entry that may report them: "init lv_debug_engine" for the
    top level (its statements and the lines of the classes and methods that
    the import builds), "lv_debug_engine.<class>.<method>" for each method
    (its def line and every line of code of its body)."""
    text = listing_text()
    code = {
        n
        for n, line in enumerate(text.splitlines(), 1)
        if line.strip() and not line.strip().startswith("#")
    }
    init = set()
    found = {"init lv_debug_engine": init}
    for node in ast.parse(text).body:
        init.add(node.lineno)
        for method in getattr(node, "body", []) if isinstance(node, ast.ClassDef) else []:
            init.add(method.lineno)
            found["lv_debug_engine.%s.%s" % (node.name, method.name)] = code.intersection(
                range(method.lineno, method.end_lineno + 1)
            )
    return found


def assert_in_listing(reported):
    """Every (entry name, line) of `reported` names a line of code of that
    function in the listing."""
    lines = listing_lines()
    stray = [(name, line) for name, line in reported if line not in lines.get(name, ())]
    assert not stray, stray


# Whether the module under test was built from the host's public C API
# alone (make test-public-api): there the host's own checks decide a few
# things that the module otherwise does as a Python function would.
PUBLIC_API_BUILD = os.environ.get("LVDE_PUBLIC_API_BUILD") == "1"

# The second build of the module, made by `make test` with the fast paths
# left out (CMake option LVDE_FAST_PATHS=OFF): the directory it is installed
# in, or None where the suite runs without it.
GENERIC_BUILD = os.environ.get("LVDE_GENERIC_BUILD") or None


def run_generic(script):
    """Runs the Python `script` in a new interpreter, from tests/, on the
    module's generic build (every fast path left out), and returns what it
    printed; the script must end normally. Skips the calling test where the
    generic build is not at hand."""
    if GENERIC_BUILD is None:
        pytest.skip("needs the generic build that `make test` makes (LVDE_GENERIC_BUILD)")
    path = os.pathsep.join(p for p in (GENERIC_BUILD, os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, PYTHONPATH=path)
    # The script must run on the generic build, not on the installed module.
    check = (
        "import os, lv_debug_engine\n"
        "found = os.path.realpath(os.path.dirname(lv_debug_engine.__file__))\n"
        "assert found == %r, 'not the generic build: ' + found\n" % os.path.realpath(GENERIC_BUILD)
    )
    out = subprocess.run(
        [sys.executable, "-c", check + script],
        env=env,
        cwd=TESTS,
        capture_output=True,
        text=True,
        check=True,
    )
    return out.stdout


def generic_result(module, function):
    """What `function` of the test module `module` returns, as JSON carries
    it, when it is called with the module's generic build; skips as
    run_generic does."""
    script = "import json, lv_debug_engine, %s as t\nprint(json.dumps(t.%s(lv_debug_engine)))"
    return json.loads(run_generic(script % (module, function)))


class MinimiserStandIn:
    """Stands in for the minimiser: records each call's arguments and
    returns `result` (by default one with `fun` and `x`), or raises `error`
    where one is set. The `minimiser` fixture binds one in the module."""

    def __init__(self, fun=0.25, x=(1.5, 2.5), result=None, error=None):
        self.calls = []
        self.result = types.SimpleNamespace(fun=fun, x=list(x)) if result is None else result
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


# ---------------------------------------------------------------------------
# Objects that refuse attribute stores.


class RefusingStores:
    """Refuses stores of the names in `refused`, with `error`("refused
    <name>"); every other store is made as the next class in line makes it.
    Put before a class of the module's, it makes instances of that class
    that refuse some stores."""

    refused = ()
    error = AttributeError

    def __setattr__(self, name, value):
        if name in self.refused:
            raise self.error("refused " + name)
        super().__setattr__(name, value)


class Refusing(RefusingStores):
    """A plain object that refuses stores of the names given at construction
    and holds `attributes` from the start."""

    def __init__(self, *refused, **attributes):
        object.__setattr__(self, "refused", refused)
        for name, value in attributes.items():
            object.__setattr__(self, name, value)


class RefusingWithKeyError(Refusing):
    """The same, refusing with an exception that is no AttributeError."""

    error = KeyError


class NoStorage:
    """Refuses every attribute store, in the host's own code: it has no
    storage for attributes."""

    __slots__ = ()


class OnlyX:
    """Takes a store of x and refuses any other, in the host's own code."""

    __slots__ = ("x",)

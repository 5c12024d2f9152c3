"""Traceback entries, introspection records and initialisation on every
supported interpreter (3.9 to 3.14), whose code objects and frames differ,
and the bound of the interpreters whose internals the sources read."""

import glob
import inspect
import os
import re
import subprocess
import sys
import textwrap

import pytest

import lv_debug_engine as lde
import traceback_entries
from engine_support import (
    METHOD_IDS,
    METHODS,
    ROOT,
    SOURCE,
    module_tracebacks,
    script_source,
    summarised_entries,
)
from traceback_entries import LINE

P = lde.Position
E = lde.DebugPostionEngine


def raises(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


def anchored():
    engine = E(2)
    engine.set_anchor_positions([P(0.0, 0.0, 0), P(1.0, 0.0, 0)])
    return engine


# Binding fails at the method's first line, its `def`.
INIT_LINE = traceback_entries.line("def __init__(self, x, y, z):")


class NoY:
    x = 1.0


@pytest.mark.parametrize(
    "call, entries",
    [
        (lambda: P(), [("Position.__init__", INIT_LINE)]),
        (lambda: P.__init__(object(), 1, 2, 3), [("Position.__init__", LINE.store_x)]),
        (
            lambda: E(2).compute_tag_position([1.0], NoY()),
            [("DebugPostionEngine.compute_tag_position", LINE.call_optimize)],
        ),
        (
            lambda: E(2).compute_tag_position([1.0], P(0, 0, 0)),
            [
                ("DebugPostionEngine.compute_tag_position", LINE.call_optimize),
                ("DebugPostionEngine._optimize", LINE.read_anchors),
            ],
        ),
        (
            lambda: anchored().compute_tag_position([], P(0, 0, 0)),
            [
                ("DebugPostionEngine.compute_tag_position", LINE.call_optimize),
                ("DebugPostionEngine._optimize", LINE.call_minimize),
                ("DebugPostionEngine._mse", LINE.divide),
            ],
        ),
        (
            lambda: E._mse(None, [1.0], [P(0, 0, 0)], [1.0]),
            [("DebugPostionEngine._mse", LINE.distance)],
        ),
    ],
    ids=["binding", "store-x", "caller-line", "nested", "through-minimiser", "mse-subscript"],
)
def test_traceback_entries(call, entries):
    exc = raises(call)
    assert summarised_entries(exc) == [("lv_debug_engine." + n, line) for n, line in entries]
    # The frames themselves report the same lines and the module namespace.
    frames = [
        (tb.tb_frame.f_lineno, tb.tb_lineno, tb.tb_frame.f_globals) for tb in module_tracebacks(exc)
    ]
    assert [(a, b) for a, b, _ in frames] == [(line, line) for _, line in entries]
    assert all(g is vars(lde) for _, _, g in frames)


@pytest.mark.parametrize("record", METHODS, ids=METHOD_IDS)
def test_introspection_record(record):
    method, qualname, params = record.of(lde), record.qualname, record.params
    local_names, line = record.local_names, record.first_line
    code = method.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (
        len(params),
        0,
        0,
    )
    assert code.co_varnames == params + local_names
    assert code.co_nlocals == len(params + local_names)
    assert code.co_flags == 3
    assert (code.co_filename, code.co_name, code.co_firstlineno) == (
        SOURCE,
        qualname.rsplit(".", 1)[1],
        line,
    )
    assert (code.co_code, code.co_consts, code.co_names) == (b"", (), ())
    if sys.version_info >= (3, 10):
        assert list(code.co_lines()) == []
    else:
        assert code.co_lnotab == b""
    if sys.version_info >= (3, 11):
        # Code objects carry a qualified name from 3.11 on.
        assert code.co_qualname == qualname
    assert list(inspect.signature(method).parameters) == list(params)


def run_python(source, *options):
    return subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_import_on_matching_host_does_not_warn():
    # The module is built for the running interpreter; its version check
    # must stay silent even with warnings as errors.
    done = run_python("import lv_debug_engine", "-W", "error")
    assert done.returncode == 0, done.stderr


def test_initialisation_failure_entry():
    done = run_python(
        script_source(summarised_entries)
        + textwrap.dedent(
            """
        import sys, traceback
        import scipy.optimize
        sys.modules["numpy"] = None
        try:
            import lv_debug_engine
        except ModuleNotFoundError as e:
            print(summarised_entries(e))
        """
        )
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr([("init lv_debug_engine", LINE.import_numpy)])


SUBINTERPRETER = """
import lv_debug_engine
try:
    import _testcapi
except ImportError:
    raise SystemExit("no _testcapi")
code = '''
try:
    import lv_debug_engine
except ImportError as e:
    print("legacy:", e)
'''
_testcapi.run_in_subinterp(code)
try:
    import _interpreters as interpreters          # 3.13
except ImportError:
    try:
        import _xxsubinterpreters as interpreters  # 3.12
    except ImportError:
        interpreters = None
if interpreters is not None and hasattr(interpreters, "run_string"):
    interp = interpreters.create()
    interpreters.run_string(interp, code.replace("legacy", "isolated"))
"""


def test_second_interpreter_is_refused():
    done = run_python(SUBINTERPRETER)
    if done.stderr.strip() == "no _testcapi":
        pytest.skip("the host has no _testcapi")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == (
        "legacy: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )
    if sys.version_info >= (3, 12):
        # An interpreter with its own GIL refuses a module that does not
        # declare support for it before the module is created.
        assert lines[1:] == [
            "isolated: module lv_debug_engine does not support loading in subinterpreters"
        ]


def test_version_tests_stop_at_the_newest_interpreter_read():
    """Every version test of the C++ sources goes through host_version.hpp's
    macros, closed at its bound, so that a later interpreter builds from the
    public C API: a raw PY_VERSION_HEX may only pick a newer public API (a
    lower bound), and no range of internal layouts runs past the bound."""
    sources = os.path.join(ROOT, "sources")
    with open(os.path.join(sources, "host_version.hpp")) as f:
        bound = int(
            re.search(r"#define LVDE_INTERNALS_READ_UPTO (0x[0-9A-Fa-f]+)", f.read())[1], 16
        )
    end = bound + 0x10000
    number = r"(0x[0-9A-Fa-f]{8}|LVDE_LAYOUT_END)"

    def value(text):
        return end if text == "LVDE_LAYOUT_END" else int(text, 16)

    faults = []
    for path in sorted(glob.glob(os.path.join(sources, "*.[ch]pp"))):
        if path.endswith("host_version.hpp"):
            continue
        with open(path) as f:
            for n, line in enumerate(f, 1):
                where = "%s:%d: %s" % (os.path.basename(path), n, line.strip())
                raw = re.findall(r"PY_VERSION_HEX\s*(\S+)\s*(\S+)", line)
                if any(op != ">=" or value(v) > bound for op, v in raw):
                    faults.append(where)
                for v in re.findall(r"LVDE_API_FROM\(" + number + r"\)", line):
                    if value(v) > bound:
                        faults.append(where)
                for lo, hi in re.findall(
                    r"LVDE_(?:FREE_THREADED_)?LAYOUT_IN\(" + number + ", " + number + r"\)", line
                ):
                    if not value(lo) < value(hi) <= end:
                        faults.append(where)
                if "Py_GIL_DISABLED" in line and not path.endswith("lv_debug_engine.cpp"):
                    faults.append(where)
    assert faults == []


# Fields and structures of the interpreter's objects (and NumPy's arrays)
# that only the layout headers may read: a raw offset from an object, a
# field of an object's structure, a cast to one.
LAYOUT_READ = re.compile(
    r"->(ob_item|ob_fval|m_ml|ma_\w+|tp_version_tag|ht_\w+|co_\w+|f_lineno|\w*recursion\w*)\b"
    r"|\)\[-\d+\]"
    r"|\b(PyFloatObject|PyListObject|PyTupleObject|PyCFunctionObject|PyDictObject"
    r"|PyHeapTypeObject|PyArrayObject|PyDictValues)\b"
)


def layout_header(name):
    return name.startswith("compat_") or name == "numpy_layout.hpp"


def test_layout_reads_stay_in_the_layout_headers():
    """Every read of an object's layout goes through the compat headers (or
    NumPy's), where it is written once per interpreter and cited."""
    sources = os.path.join(ROOT, "sources")
    faults = []
    for path in sorted(glob.glob(os.path.join(sources, "*.[ch]pp"))):
        name = os.path.basename(path)
        if layout_header(name):
            continue
        with open(path) as f:
            for n, line in enumerate(f, 1):
                code = line.split("//", 1)[0]
                if LAYOUT_READ.search(code):
                    faults.append("%s:%d: %s" % (name, n, line.strip()))
    assert faults == []


def test_each_interpreter_layout_names_its_headers():
    """Each per-interpreter block of the layout header cites the CPython
    header it copies, and the header's own helper that it reads as."""
    with open(os.path.join(ROOT, "sources", "compat_layout.hpp")) as f:
        text = f.read()
    blocks = re.findall(r"^namespace (py\d+\w*) \{\n(.*?)^\}  // namespace \1$", text, re.M | re.S)
    assert {name for name, _ in blocks} >= {"py39", "py311", "py313"}
    for name, body in blocks:
        assert re.search(r"Include/|Objects/", body), name
        assert re.search(r"\b_Py\w+\(|\bDK_\w+\(|\b\w+ of (Include|Objects)/", body), name

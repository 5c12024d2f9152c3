"""Helpers shared by the engine tests: strict value comparison, outcomes of a
call, the module's own traceback entries, cases run in a child process, and
the lines of the listing that they may name."""
import ast
import json
import os
import select
import signal
import struct
import time
import warnings
from decimal import Decimal

import numpy as np

PREFIX = "lv_debug_engine.DebugPostionEngine."


def same(a, b):
    """True when `a` and `b` have the same type and the same value, to the bit
    for floating-point numbers and arrays."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, np.generic):
        return a.dtype == b.dtype and a.tobytes() == b.tobytes()
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, Decimal):
        return str(a) == str(b)
    return a == b


def outcome(function, *args, **kwargs):
    """("value", result) or ("raised", (exception type, message))."""
    try:
        return "value", function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - every error is compared
        return "raised", (type(error), str(error))


def same_outcome(got, want):
    if got[0] != want[0]:
        return False
    if got[0] == "raised":
        return got[1] == want[1]
    return same(got[1], want[1])


def entries(error):
    """The module's traceback entries of `error`, outermost first, as
    (method name, line) pairs."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        name = tb.tb_frame.f_code.co_name
        if name.startswith(PREFIX):
            found.append((name[len(PREFIX):], tb.tb_lineno))
        tb = tb.tb_next
    return found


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
        return ["crashed", "signal %d" % os.WTERMSIG(status) if os.WIFSIGNALED(status)
                else "exit %d" % os.WEXITSTATUS(status)]
    return json.loads("".join(chunks))


LISTING = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "sources", "lv_debug_engine.py")


def listing_lines():
    """The lines of sources/lv_debug_engine.py that hold code, by the name of
    the traceback entry that may report them: "init lv_debug_engine" for the
    top level (its statements and the lines of the classes and methods that
    the import builds), "lv_debug_engine.<class>.<method>" for each method
    (its def line and every line of code of its body)."""
    with open(LISTING) as f:
        text = f.read()
    code = {n for n, line in enumerate(text.splitlines(), 1)
            if line.strip() and not line.strip().startswith("#")}
    init = set()
    found = {"init lv_debug_engine": init}
    for node in ast.parse(text).body:
        init.add(node.lineno)
        for method in getattr(node, "body", []) if isinstance(node, ast.ClassDef) else []:
            init.add(method.lineno)
            found["lv_debug_engine.%s.%s" % (node.name, method.name)] = code.intersection(
                range(method.lineno, method.end_lineno + 1))
    return found


def assert_in_listing(reported):
    """Every (entry name, line) of `reported` names a line of code of that
    function in the listing."""
    lines = listing_lines()
    stray = [(name, line) for name, line in reported if line not in lines.get(name, ())]
    assert not stray, stray

"""Allocation failures: the n-th memory allocation fails, for every n that
the operation reaches. Each attempt must end in an exception, never a crash,
and a normal call or import afterwards must work. Every scenario runs in a
subprocess of its own, so that a crash shows as a failed test."""

import json
import os
import subprocess
import sys
import textwrap

import numpy
import pytest

from engine_support import (
    assert_in_listing,
    innermost,
    module_entries,
    module_tracebacks,
    script_source,
)
from fresh_interpreter import HOST_FINDERS_ONLY

pytest.importorskip("_testcapi")

QUICK = bool(os.environ.get("LVDE_QUICK"))

# Shared by every scenario: runs `attempt` with the n-th allocation failing,
# for n = 0, 1, ... until an attempt runs to its end without reaching the
# failing allocation (a probe afterwards hits it instead), or `limit`.
HARNESS = (
    HOST_FINDERS_ONLY
    + script_source(module_tracebacks, module_entries, innermost)
    + textwrap.dedent("""
    import json, sys, _testcapi
    import numpy, scipy.optimize, math

    def own_system_error(e):
        # NumPy itself can return NULL without an exception when its own
        # allocations fail; only a SystemError raised in this module counts.
        return "site-packages" not in innermost(e).tb_frame.f_code.co_filename

    REPORTED = set()

    def note_entries(e):
        # The module's traceback entries, for the check against the listing.
        REPORTED.update(module_entries(e))

    def sweep(attempt, check, limit, start=0, once=False, width=1):
        # Allocations n to n + width - 1 fail. `once`: stop at the first
        # attempt that succeeds, as an import does not run again once it has
        # succeeded. With width > 1 the sweep runs to `limit`.
        kinds = {}
        last = [None]
        n = start
        while n < limit:
            last[0] = None
            _testcapi.set_nomemory(n, n + width)
            try:
                attempt()
            except BaseException as e:
                last[0] = e
            # The probe hits a failing allocation if one is still to come.
            done = False
            try:
                keep = [bytes(64) for _ in range(200)]
            except MemoryError:
                done = True
            while True:
                try:
                    _testcapi.remove_mem_hooks()
                    break
                except BaseException:
                    pass
            e, last[0] = last[0], None
            if e is not None:
                kind = type(e).__name__
                if isinstance(e, SystemError) and not own_system_error(e):
                    kind = "SystemError in NumPy"
                note_entries(e)
                del e
            elif done and width == 1:
                check()
                return {"failed": n, "kinds": kinds, "complete": True}
            else:
                kind = "<tolerated>"
            kinds[kind] = kinds.get(kind, 0) + 1
            if once and kind == "<tolerated>":
                check()
                return {"failed": n, "kinds": kinds, "complete": False}
            check()
            n += 1
        return {"failed": n, "kinds": kinds, "complete": width > 1}
""")
)

IMPORT = """
def attempt():
    sys.modules.pop("lv_debug_engine", None)
    import lv_debug_engine

def check():
    pass

def works():
    import lv_debug_engine as m
    names = [k for k in vars(m) if not k.startswith("__") or k in ("__builtins__", "__test__")]
    assert names[-7:] == ["__builtins__", "minimize", "math", "np", "Position",
                          "DebugPostionEngine", "__test__"], names
    e = m.DebugPostionEngine(1)
    e.set_anchor_positions([m.Position(0.0, 0.0, 0)])
    assert repr(e.compute_tag_position([1.0], m.Position(1.0, 1.0, 0))).startswith("(")

out = sweep(attempt, check, LIMIT, START, once=True)
# A tolerated failure leaves the module imported: then it must be whole.
# Otherwise a fresh import must work now.
sys.modules.pop("lv_debug_engine", None)
works()
out["entries"] = sorted(REPORTED)
print(json.dumps(out))
"""

CALLS = """
import lv_debug_engine as m
P = m.Position
e = m.DebugPostionEngine(3)
anchors = [P(0.0, 0.0, 0), P(4.0, 0.0, 0), P(0.0, 3.0, 0)]
e.set_anchor_positions(anchors)
meas = [2.5, 2.5, 2.5]
start = P(1.0, 1.0, 0)
want = e.compute_tag_position(meas, start)
want_sse = e.get_sse()
p = P(1.5, -2.0, 0)

def raising(call, kind):
    # A failure of the expected kind is the call's normal end.
    def attempt():
        try:
            call()
        except kind:
            pass
    return attempt

cases = {
    "Position": lambda: P(1.5, -2.0, 0),
    "Position kw": lambda: P(z=0, y=-2.0, x=1.5),
    "repr": lambda: repr(p),
    "engine": lambda: m.DebugPostionEngine(3),
    "get_sse": lambda: e.get_sse(),
    "_mse": lambda: e._mse([1.0, 2.0], anchors, meas),
    "_mse error": raising(lambda: e._mse([1.0, 2.0], [], []), ZeroDivisionError),
    "binding error": raising(lambda: e._mse([1.0, 2.0], anchors, distance=meas), TypeError),
    "no anchors": raising(lambda: m.DebugPostionEngine(1).compute_tag_position(meas, start),
                          AttributeError),
    "solve": lambda: e.compute_tag_position(meas, start),
}

def check():
    assert repr(p) == "(1.5, -2.0, 0)"
    got = e.compute_tag_position(meas, start)
    assert (got.x, got.y, got.z) == (want.x, want.y, want.z)
    assert e.get_sse() == want_sse
    got_mse = e._mse([1.0, 2.0], anchors, meas)
    assert got_mse == m.DebugPostionEngine._mse(None, [1.0, 2.0], anchors, meas)

out = {}
for name, case in cases.items():
    single = sweep(case, check, LIMIT_SOLVE if name == "solve" else LIMIT)
    out[name] = single
    # Then runs of failures, up to where single failures reached.
    out[name + " x3"] = sweep(case, check, single["failed"] + 1, width=3)
print(json.dumps({"results": out, "entries": sorted(REPORTED)}))
"""


def run(body, **limits):
    code = HARNESS + "".join("%s = %d\n" % kv for kv in limits.items()) + textwrap.dedent(body)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def assert_sound(result, name, complete=True):
    # What fails inside NumPy is NumPy's matter; this module must pass on
    # an exception, never lose one.
    assert "SystemError" not in result["kinds"], (name, result)
    if complete:
        assert result["complete"], (name, result)


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason=(
        "3.13 itself crashes in its import system when allocations fail (the "
        "import of a plain Python module of the standard library crashes alike)"
    ),
)
def test_import_under_allocation_failures():
    # An import that survives a failing allocation (one that the host
    # tolerates) records the module, so the sweep goes on in a new process.
    start, kinds, processes, entries = 0, {}, 0, set()
    limit = 40 if QUICK else 100000
    while True:
        out = run(IMPORT, LIMIT=limit, START=start)
        processes += 1
        entries.update(map(tuple, out["entries"]))
        for k, v in out["kinds"].items():
            kinds[k] = kinds.get(k, 0) + v
        if out["complete"] or out["failed"] >= limit:
            break
        start = out["failed"] + 1
    result = {"failed": out["failed"], "kinds": kinds, "complete": out["complete"]}
    assert_sound(result, "import", complete=not QUICK)
    # Each failure is reported at the line of what was being made.
    assert_in_listing(entries)
    print(result, processes, "processes", sorted(entries))


@pytest.mark.skipif(
    sys.version_info >= (3, 11),
    reason=(
        "from 3.11 on the host itself loses the exception when it cannot make a "
        "frame for a traceback (SystemError, with the plain-Python engine too), "
        "and from 3.12 on SciPy's minimiser crashes after failed allocations"
    ),
)
@pytest.mark.skipif(
    tuple(map(int, numpy.__version__.split(".")[:2])) < (1, 26),
    reason=(
        "NumPy before 1.26 crashes in its own reduction iterator (NpyIter_AdvancedNew) "
        "when one of its allocations fails inside the minimiser"
    ),
)
def test_calls_under_allocation_failures():
    out = run(CALLS, LIMIT=100000, LIMIT_SOLVE=200 if QUICK else 4000)
    for name, result in out["results"].items():
        assert_sound(result, name, complete=name != "solve")
    assert_in_listing(map(tuple, out["entries"]))
    print(out)

"""Allocation failures: the n-th memory allocation fails, for every n that
the operation reaches. Each attempt must end in an exception, never a crash,
and a normal call or import afterwards must work. Every scenario runs in a
subprocess of its own, so that a crash shows as a failed test."""

import json
import sys

import numpy
import pytest

from engine_support import assert_in_listing
from fresh_interpreter import run_script

pytest.importorskip("_testcapi")


def run(script, *limits):
    """Runs the sweeps of tests/children/`script` up to `limits` and gives
    what it printed last."""
    out = run_script(
        script,
        *limits,
        env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
        timeout=600,
    )
    return json.loads(out.strip().splitlines()[-1])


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
def test_import_under_allocation_failures(quick):
    # An import that survives a failing allocation (one that the host
    # tolerates) records the module, so the sweep goes on in a new process.
    start, kinds, processes, entries = 0, {}, 0, set()
    limit = 40 if quick else 100000
    while True:
        out = run("nomemory_import.py", limit, start)
        processes += 1
        entries.update(map(tuple, out["entries"]))
        for k, v in out["kinds"].items():
            kinds[k] = kinds.get(k, 0) + v
        if out["complete"] or out["failed"] >= limit:
            break
        start = out["failed"] + 1
    result = {"failed": out["failed"], "kinds": kinds, "complete": out["complete"]}
    assert_sound(result, "import", complete=not quick)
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
def test_calls_under_allocation_failures(quick):
    out = run("nomemory_calls.py", 100000, 200 if quick else 4000)
    for name, result in out["results"].items():
        assert_sound(result, name, complete=name != "solve")
    assert_in_listing(map(tuple, out["entries"]))
    print(out)

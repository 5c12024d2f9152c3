"""Allocation fails from the n-th one on, for growing n, until the module is
initialised: every attempt before fails cleanly and leaves no registry
entry. (The host's own book-keeping after a complete initialisation can
still run out of memory, with the module in place.)"""

import sys

import setups

setups.host_finders_only()
import _testcapi
import math  # noqa: F401

import numpy  # noqa: F401
import scipy.optimize  # noqa: F401


def attempts():
    fail_from, stop = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    failures = set()
    for n in range(100000):
        fail_from(n)
        try:
            import lv_debug_engine  # noqa: F401 - the import under test
        except BaseException as exc:
            stop()
            failures.add(type(exc).__name__)
            left = sys.modules.get("lv_debug_engine")
            if left is not None:
                assert list(vars(left))[-1] == "__test__", n
                return n, failures
        else:
            stop()
            return n, failures


n, failures = attempts()
assert n > 0 and "MemoryError" in failures, (n, failures)
import lv_debug_engine as m

assert list(vars(m))[-7:] == setups.BOUND_NAMES
engine = m.DebugPostionEngine(1)
assert repr(m.Position(1, 2, 3)) == "(1, 2, 3)" and engine.get_sse() == 0

"""The sweep of the allocation failure scripts: runs an attempt with the
n-th allocation failing, for n = 0, 1, ... until an attempt runs to its end
without reaching the failing allocation (a probe afterwards hits it
instead), or a limit. The scripts take the editable finder out
(setups.host_finders_only) before they import this."""

import _testcapi
import math  # noqa: F401 - imported before any allocation fails

import numpy  # noqa: F401
import scipy.optimize  # noqa: F401

from traceback_entries import innermost, module_entries


def own_system_error(e):
    # NumPy itself can return NULL without an exception when its own
    # allocations fail; only a SystemError raised in this module counts.
    return "site-packages" not in innermost(e).tb_frame.f_code.co_filename


# The module's traceback entries of every failure, for the check against the
# listing.
REPORTED = set()


def sweep(attempt, check, limit, start=0, once=False, width=1):
    # Allocations n to n + width - 1 fail. `once`: stop at the first attempt
    # that succeeds, as an import does not run again once it has succeeded.
    # With width > 1 the sweep runs to `limit`.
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
            keep = [bytes(64) for _ in range(200)]  # noqa: F841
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
            REPORTED.update(module_entries(e))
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

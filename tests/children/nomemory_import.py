"""The import under allocation failures, from allocation argv[2] on up to
argv[1]; prints the sweep's result and the traceback entries reported."""

import json
import sys

import setups

setups.host_finders_only()
from sweeps import REPORTED, sweep

LIMIT, START = int(sys.argv[1]), int(sys.argv[2])


def attempt():
    sys.modules.pop("lv_debug_engine", None)
    import lv_debug_engine  # noqa: F401


def check():
    pass


def works():
    import lv_debug_engine as m

    names = [k for k in vars(m) if not k.startswith("__") or k in ("__builtins__", "__test__")]
    assert names[-7:] == setups.BOUND_NAMES, names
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

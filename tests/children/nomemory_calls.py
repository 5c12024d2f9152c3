"""Every call under allocation failures, single ones up to allocation
argv[1] (argv[2] for the solve), then runs of three; prints each call's
sweep and the traceback entries reported."""

import json
import sys

import setups

setups.host_finders_only()
from sweeps import REPORTED, sweep

LIMIT, LIMIT_SOLVE = int(sys.argv[1]), int(sys.argv[2])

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
    "no anchors": raising(
        lambda: m.DebugPostionEngine(1).compute_tag_position(meas, start), AttributeError
    ),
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

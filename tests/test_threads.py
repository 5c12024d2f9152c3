"""Many threads solving at once, on one shared engine and on engines of their
own: nothing may crash, and every result must equal the single-threaded one."""

import gc
import math
import sys
import threading

import lv_debug_engine as lde
from engine_support import QUICK

P = lde.Position
ROUNDS = 3 if QUICK else 15
THREADS = 8

ANCHORS = [P(0.0, 0.0, 0), P(4.0, 0.0, 0), P(0.0, 3.0, 0), P(4.0, 3.0, 0)]
PROBLEMS = [
    ([2.5, 2.5, 2.5, 2.5], P(1.0, 1.0, 0)),
    ([1.0, 3.2, 3.0, 4.5], P(0.0, 0.0, 0)),
    ([4.1, 1.2, 5.0, 3.1], P(3.0, 2.0, 0)),
]


def solve(engine, problem):
    meas, start = problem
    pos = engine.compute_tag_position(meas, start)
    return (pos.x, pos.y, pos.z), engine.get_sse()


def expected():
    e = lde.DebugPostionEngine(4)
    e.set_anchor_positions(ANCHORS)
    return [solve(e, p) for p in PROBLEMS]


def test_threads_sharing_and_owning_engines():
    want = expected()
    shared = lde.DebugPostionEngine(4)
    shared.set_anchor_positions(ANCHORS)
    errors = []
    start = threading.Barrier(THREADS)
    sse_values = {sse for _, sse in want} | {0}

    def work(k):
        try:
            own = lde.DebugPostionEngine(4)
            own.set_anchor_positions(ANCHORS)
            start.wait()
            for r in range(ROUNDS):
                i = (k + r) % len(PROBLEMS)
                assert solve(own, PROBLEMS[i]) == want[i]
                pos = shared.compute_tag_position(*PROBLEMS[i])
                # Another thread may have stored its own error value since.
                assert (pos.x, pos.y, pos.z) == want[i][0]
                assert shared.get_sse() in sse_values
                assert repr(pos) == "({}, {}, {})".format(*want[i][0])
                shared.set_anchor_positions(ANCHORS)
                assert shared._mse([1.0, 1.0], ANCHORS, PROBLEMS[i][0]) == own._mse(
                    [1.0, 1.0], ANCHORS, PROBLEMS[i][0]
                )
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    stop = threading.Event()
    same_math = type("SameMath", (), {"sqrt": staticmethod(math.sqrt)})

    def meddle():
        # Rebinds `math` to an equivalent object and collects garbage while
        # the others solve: the results must not change.
        while not stop.is_set():
            lde.math = same_math
            gc.collect(0)
            lde.math = math

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as possible
    meddler = threading.Thread(target=meddle)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
        meddler.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        meddler.join()
        lde.math = math
        sys.setswitchinterval(interval)
    assert errors == []
    assert shared.get_sse() in sse_values

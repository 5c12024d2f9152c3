"""Many threads solving at once, on one shared engine and on engines of their
own: nothing may crash, and every result must equal the single-threaded one."""

import gc
import math
import sys
import sysconfig
import threading
import time

import lv_debug_engine as lde
from engine_support import QUICK

P = lde.Position
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Free-threaded builds run more rounds, in which fewer collections fall.
ROUNDS = (3 if QUICK else 15) * (4 if FREE_THREADED else 1)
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


def garbage_collector():
    """A collection of the youngest generation, as often as the build
    allows. On free-threaded builds a collection stops every thread and
    goes through the whole heap, the suite's (tens of milliseconds): back to
    back they would keep the other threads stopped nearly all the time, so
    there a collection starts only after the others have run as long as the
    last one took. With the lock, collections take microseconds and follow
    one another."""
    if not FREE_THREADED:
        return lambda: gc.collect(0)
    next_collection = 0.0

    def collect():
        nonlocal next_collection
        began = time.perf_counter()
        if began >= next_collection:
            gc.collect(0)
            ended = time.perf_counter()
            next_collection = ended + (ended - began)

    return collect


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
    collect = garbage_collector()

    def meddle():
        # Rebinds `math` to an equivalent object and collects garbage while
        # the others solve: the results must not change.
        while not stop.is_set():
            lde.math = same_math
            collect()
            lde.math = math

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch threads as often as possible
    meddler = threading.Thread(target=meddle)
    # What was made before the test is frozen, so that the collections go
    # through what the threads make (free-threaded builds still walk past
    # the rest).
    gc.freeze()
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
        gc.unfreeze()
        sys.setswitchinterval(interval)
    assert errors == []
    assert shared.get_sse() in sse_values

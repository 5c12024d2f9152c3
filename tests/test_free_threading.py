"""Races: threads calling every method at once while other threads rebind
the module's names (`math`, `math.sqrt`, `minimize`, `Position`), rebind the
names, code and defaults of what SciPy's solve goes through, override the
error function, change the anchors' classes and class attributes, swap an
engine's anchor list, mutate the lists and instances being read, and turn a
profiler on and off for every thread.

Every change keeps the values: a name is rebound to a stand-in that gives
the same results, an item or attribute is replaced by an equal object of
the same type, an instance moves to a class that reads the same. So every
call must give its single-threaded answer to the bit, whatever the
interleaving, and nothing may raise or crash. Each scenario runs for a
fixed time; on a free-threaded build (the lock off) this is where a torn
binding, a freed borrowed item or a stale remembered class would show. The
same scenarios run on the generic build and on the plain-Python engine,
which must give the same answers and no faults either."""

import gc
import json
import math
import os
import subprocess
import sys
import sysconfig
import threading
import time
import tracemalloc
import types

import numpy as np
import pytest
import scipy.optimize._differentiable_functions as differentiable_functions
import scipy.optimize._lbfgsb_py as lbfgsb_py
import scipy.optimize._numdiff as numdiff

import lv_debug_engine as lde
import pure_model
from engine_support import QUICK

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
SECONDS = float(os.environ.get("LVDE_STRESS_SECONDS", 0.3 if QUICK else 1.5))
WORKERS = 4
MAX_FAULTS = 5

RANGES = [5.0, 6.71, 7.81, 6.40, 4.47]
COORDS = [(0.0, 0.0), (10.0, 0.0), (10.0, 8.0), (0.0, 8.0), (5.0, 9.0)]
X = [4.2, 2.9]
START = (5.0, 4.0)


def fresh(v):
    """An equal float that is another object."""
    return float.fromhex(v.hex())


class AnchorBase:
    """Plain anchor classes of the caller's, whose instances can move from
    one to the other (their `__dict__` is this class's)."""

    def __init__(self, x, y):
        self.x = x
        self.y = y


class Anchor(AnchorBase):
    pass


class OtherAnchor(AnchorBase):
    pass


def as_bits(value):
    """A result as JSON carries it to the bit: float values by their hex
    form, with their type's name."""
    if isinstance(value, (list, tuple)):
        return [as_bits(v) for v in value]
    if isinstance(value, float):
        return [type(value).__name__, value.hex()]
    return [type(value).__name__, repr(value)]


def fix(pos):
    return (pos.x, pos.y, pos.z)


class Stage:
    """The objects of one scenario, for one engine module."""

    def __init__(self, module):
        self.module = module
        P = module.Position
        self.positions = [P(x, y, 2.5) for x, y in COORDS]
        self.anchors = [Anchor(x, y) for x, y in COORDS]
        self.ranges = list(RANGES)
        self.x = list(X)
        self.shared = module.DebugPostionEngine(len(COORDS))
        self.shared.set_anchor_positions(self.positions)
        self.lists = [self.positions, [P(x, y, 2.5) for x, y in COORDS]]

    def calls(self):
        """(name, call) of every method, each giving a value to compare."""
        m = self.module
        P = m.Position

        def own_engine():
            e = m.DebugPostionEngine(len(COORDS))
            e.set_anchor_positions(self.positions)
            return e

        def solve():
            e = own_engine()
            pos = e.compute_tag_position(self.ranges, P(START[0], START[1], 0))
            return fix(pos), e.get_sse()

        def optimize():
            return fix(own_engine()._optimize(self.ranges, list(START)))

        def shared_solve():
            # Every thread solves the same problem, so whichever thread's
            # value the engine holds, it is that one.
            return fix(self.shared.compute_tag_position(self.ranges, P(START[0], START[1], 0)))

        def swap():
            e = own_engine()
            e.set_anchor_positions(self.lists[1])
            return e.get_sse()

        def solve_anchors():
            # Anchors of the caller's classes, which move between classes
            # and gain and lose a property `x` meanwhile.
            e = m.DebugPostionEngine(len(COORDS))
            e.set_anchor_positions(self.anchors)
            pos = e.compute_tag_position(self.ranges, P(START[0], START[1], 0))
            return fix(pos), e.get_sse()

        return [
            ("Position", lambda: fix(P(1.5, -2.0, 3))),
            ("repr", lambda: repr(self.positions[2])),
            ("_mse of positions", lambda: self.shared._mse(self.x, self.positions, self.ranges)),
            ("_mse of anchors", lambda: self.shared._mse(self.x, self.anchors, self.ranges)),
            ("_mse of a tuple", lambda: self.shared._mse(tuple(X), self.anchors, tuple(RANGES))),
            ("set_anchor_positions, get_sse", swap),
            ("compute_tag_position", solve),
            ("compute_tag_position of anchors", solve_anchors),
            ("compute_tag_position, shared engine", shared_solve),
            ("_optimize", optimize),
        ]


# The mutators: each makes one change that keeps every value, from a
# thread of its own, again and again.


def rebind_names(stage, i):
    m = stage.module
    real_math, real_minimize, real_position = stage.real
    sqrt = stage.real_sqrt
    k = i % 4
    if k == 0:
        m.math = types.SimpleNamespace(sqrt=sqrt)
    elif k == 1:
        m.math = real_math
        math.sqrt = lambda v: sqrt(v)
    elif k == 2:
        math.sqrt = sqrt
        m.minimize = lambda *a, **kw: real_minimize(*a, **kw)
        m.Position = stage.subclass
    else:
        m.minimize = real_minimize
        m.Position = real_position


def change_classes(stage, i):
    anchor = stage.anchors[i % len(stage.anchors)]
    anchor.__class__ = OtherAnchor if anchor.__class__ is Anchor else Anchor
    k = i % 3
    if k == 0:
        Anchor.x = property(
            lambda self: self.__dict__["x"], lambda self, v: self.__dict__.__setitem__("x", v)
        )
    elif k == 1:
        del Anchor.x
    else:
        OtherAnchor.unrelated = i


def swap_lists(stage, i):
    stage.shared.set_anchor_positions(stage.lists[i % 2])
    stage.lists[i % 2] = [type(p)(p.x, p.y, p.z) for p in stage.lists[i % 2]]


def mutate_items(stage, i):
    n = len(COORDS)
    j = i % n
    P = stage.real[2]
    stage.ranges[j] = fresh(stage.ranges[j])
    stage.x[j % 2] = fresh(stage.x[j % 2])
    old = stage.positions[j]
    stage.positions[j] = P(fresh(old.x), fresh(old.y), old.z)
    # Not `a.__dict__ = ...`: CPython 3.13t itself races there with a
    # concurrent attribute read, whose value the plain-Python engine then
    # gets wrong too.
    a = stage.anchors[j]
    if i % 2:
        a.x = fresh(a.x)
        a.y = fresh(a.y)
    else:
        a.y = fresh(a.y)
        a.x = fresh(a.x)


def passing(function):
    """A stand-in for `function` that gives what it gives."""

    def stand_in(*args, **kwargs):
        return function(*args, **kwargs)

    return stand_in


# Names that SciPy's solve goes through (found there by its own modules at
# every solve), as they were at import.
SCIPY_NAMES = [
    (numdiff, "_dense_difference"),
    (differentiable_functions, "approx_derivative"),
    (lbfgsb_py, "_prepare_scalar_function"),
    (np, "copy"),
]
SCIPY_ORIGINALS = [getattr(target, name) for target, name in SCIPY_NAMES]
SOLVER = lbfgsb_py._minimize_lbfgsb
SOLVER_CODE, SOLVER_DEFAULTS = SOLVER.__code__, SOLVER.__defaults__


def restore_scipy():
    for (target, name), original in zip(SCIPY_NAMES, SCIPY_ORIGINALS):
        setattr(target, name, original)
    SOLVER.__code__, SOLVER.__defaults__ = SOLVER_CODE, SOLVER_DEFAULTS


def rebind_scipy(stage, i):
    k = (i // 2) % len(SCIPY_NAMES)
    target, name = SCIPY_NAMES[k]
    original = SCIPY_ORIGINALS[k]
    setattr(target, name, passing(original) if i % 2 == 0 else original)
    # Equal code and defaults that are other objects, then the originals.
    j = i % 6
    if j == 0:
        SOLVER.__defaults__ = tuple(list(SOLVER_DEFAULTS))
    elif j == 1:
        SOLVER.__defaults__ = SOLVER_DEFAULTS
    elif j == 3:
        SOLVER.__code__ = SOLVER_CODE.replace()
    elif j == 4:
        SOLVER.__code__ = SOLVER_CODE


def override_mse(stage, i):
    cls = stage.module.DebugPostionEngine
    original = stage.real_mse
    k = i % 4
    if k == 0:
        cls._mse = lambda self, x, locations, distances: original(self, x, locations, distances)
    elif k == 1:
        cls._mse = original
    elif k == 2:
        shared = stage.shared
        shared._mse = lambda x, locations, distances: original(shared, x, locations, distances)
    else:
        del stage.shared._mse


def quiet_profile(frame, event, arg):
    pass


# threading.setprofile_all_threads is 3.12's.
SET_PROFILE_ALL = getattr(threading, "setprofile_all_threads", None)


def toggle_profiler(stage, i):
    if SET_PROFILE_ALL is None:
        time.sleep(0.001)
        return
    SET_PROFILE_ALL(quiet_profile if i % 2 == 0 else None)
    time.sleep(0.0005)


MUTATORS = {
    "names": rebind_names,
    "classes": change_classes,
    "anchor lists": swap_lists,
    "items": mutate_items,
    "scipy names": rebind_scipy,
    "error function": override_mse,
    "profiler": toggle_profiler,
}


def run_scenario(module, mutator_names, seconds):
    """Runs the calls on WORKERS threads while the mutators run, each on a
    thread of its own, for `seconds`: the single-threaded answers (as bits)
    and the faults met (at most MAX_FAULTS)."""
    stage = Stage(module)
    stage.real = (module.math, module.minimize, module.Position)
    stage.real_sqrt = math.sqrt
    stage.subclass = type("Position", (module.Position,), {})
    stage.real_mse = module.DebugPostionEngine.__dict__["_mse"]
    calls = stage.calls()
    want = {name: call() for name, call in calls}
    faults = []
    stop = threading.Event()
    start = threading.Barrier(WORKERS + len(mutator_names))

    def note(what):
        if len(faults) < MAX_FAULTS:
            faults.append(what)

    def worker(offset):
        start.wait()
        k = offset
        while not stop.is_set():
            name, call = calls[k % len(calls)]
            k += 1
            try:
                got = call()
            except BaseException as e:  # noqa: B036 - every failure is a fault
                note("%s raised %s: %s" % (name, type(e).__name__, e))
                continue
            if as_bits(got) != as_bits(want[name]):
                note("%s gave %r, not %r" % (name, got, want[name]))

    def mutator(change):
        start.wait()
        i = 0
        while not stop.is_set():
            try:
                change(stage, i)
            except BaseException as e:  # noqa: B036
                note("mutator %s raised %s: %s" % (change.__name__, type(e).__name__, e))
            i += 1

    threads = [threading.Thread(target=worker, args=(k * 2,)) for k in range(WORKERS)]
    threads += [threading.Thread(target=mutator, args=(MUTATORS[m],)) for m in mutator_names]
    try:
        for t in threads:
            t.start()
        time.sleep(seconds)
    finally:
        stop.set()
        for t in threads:
            t.join()
        math.sqrt = stage.real_sqrt
        module.math, module.minimize, module.Position = stage.real
        restore_scipy()
        module.DebugPostionEngine._mse = stage.real_mse
        stage.shared.__dict__.pop("_mse", None)
        if SET_PROFILE_ALL is not None:
            SET_PROFILE_ALL(None)
        for cls in (Anchor, OtherAnchor):
            for name in ("x", "unrelated"):
                if name in cls.__dict__:
                    delattr(cls, name)
    return {"want": {k: as_bits(v) for k, v in want.items()}, "faults": faults}


SCENARIOS = {name: [name] for name in MUTATORS}
SCENARIOS["everything at once"] = list(MUTATORS)


def outcomes(module, seconds=None):
    """Every scenario's answers and faults for `module` (the generic build
    calls this in a new interpreter)."""
    seconds = SECONDS if seconds is None else seconds
    return {name: run_scenario(module, m, seconds) for name, m in SCENARIOS.items()}


@pytest.fixture(scope="module")
def generic(generic_build):
    return generic_build.result("test_free_threading", "outcomes")


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_calls_race_changes_that_keep_the_values(scenario, generic):
    got = run_scenario(lde, SCENARIOS[scenario], SECONDS)
    assert got["faults"] == []
    assert generic[scenario]["faults"] == []
    assert got["want"] == generic[scenario]["want"]


def test_plain_python_engine_agrees_under_the_same_races():
    """The reference engine through the same scenarios: the same answers
    (from the listing), and no faults, so that the races above test the
    module and not the scenarios."""
    got = outcomes(pure_model, seconds=SECONDS / 3)
    module = {name: run_scenario(lde, [], 0.0)["want"] for name in SCENARIOS}
    for name, outcome in got.items():
        assert outcome["faults"] == [], name
        # The listing's Position prints its own module name nowhere in the
        # values compared, so the answers are the same to the bit.
        assert outcome["want"] == module[name], name


def rebind_math_sqrt(counting):
    math.sqrt = counting


def rebind_module_math(counting):
    lde.math = types.SimpleNamespace(sqrt=counting)


@pytest.mark.parametrize("rebind", [rebind_math_sqrt, rebind_module_math])
def test_a_thread_sees_what_another_rebound(rebind):
    """A thread that has used `math.sqrt` (and may keep it bound) calls
    what another thread rebound since, at its next call: the change of
    either namespace is seen, not only the thread's own."""
    real_sqrt, real_math = math.sqrt, lde.math
    e = lde.DebugPostionEngine(2)
    anchors = [lde.Position(0.0, 0.0, 0), lde.Position(3.0, 4.0, 0)]
    seen = []
    used, rebound = threading.Event(), threading.Event()
    results = []

    def counting(v):
        seen.append(v)
        return real_sqrt(v)

    def worker():
        for _ in range(3):  # binds, where the build binds
            results.append(e._mse([0.0, 0.0], anchors, [1.0, 2.0]))
        used.set()
        rebound.wait(60)
        results.append(e._mse([0.0, 0.0], anchors, [1.0, 2.0]))

    t = threading.Thread(target=worker)
    t.start()
    try:
        assert used.wait(60)
        rebind(counting)
        rebound.set()
        t.join(60)
    finally:
        rebound.set()
        math.sqrt, lde.math = real_sqrt, real_math
    assert seen == [0.0, 25.0]
    assert len(set(results)) == 1 and len(results) == 4


def rebind_and_back(counting):
    # Away and back again: the namespace holds what the thread bound, but
    # it changed in between.
    real = math.sqrt
    math.sqrt = counting
    math.sqrt = real
    lde.math = types.SimpleNamespace(sqrt=counting)


def test_a_thread_sees_a_namespace_that_changed_and_came_back():
    """The same, where `math`'s namespace changes and returns to what the
    thread saw before the module's `math` is rebound."""
    test_a_thread_sees_what_another_rebound(rebind_and_back)


def test_a_nested_call_that_rebinds_math_leaves_the_outer_one_whole():
    """An anchor's `x` that calls the error function itself after rebinding
    the module's `math`: the outer pair goes on with the `math.sqrt` it
    resolved before reading `x`, the later pairs take the new one, and the
    inner call takes the new one throughout, as in plain Python (where a
    thread's binding is kept, the inner call must neither free nor replace
    it under the outer pair)."""

    def run(m):
        real_math = m.math
        seen = []

        def counting(v):
            seen.append(v)
            return math.sqrt(v)

        inner_anchors = [m.Position(0.0, 0.0, 0), m.Position(6.0, 8.0, 0)]
        e = m.DebugPostionEngine(2)

        class Meddling:
            y = 4.0

            @property
            def x(self):
                m.math = types.SimpleNamespace(sqrt=counting)
                seen.append(e._mse([0.0, 0.0], inner_anchors, [1.0, 2.0]))
                return 3.0

        outer = [m.Position(0.0, 0.0, 0), Meddling(), m.Position(0.0, 3.0, 0)]
        try:
            for _ in range(3):  # binds, where the build binds
                e._mse([0.0, 0.0], inner_anchors, [1.0, 2.0])
            result = e._mse([0.0, 0.0], outer, [1.0, 2.0, 3.0])
        finally:
            m.math = real_math
        return [as_bits(v) for v in seen], as_bits(result)

    assert run(lde) == run(pure_model)


def test_threads_let_go_of_what_they_kept_when_they_end():
    """What a thread keeps for its calls of the error function (where the
    build keeps anything: its own `math` and `math.sqrt`, and their record)
    goes with the thread: after hundreds of threads that called it and
    ended, the memory traced is less than one small object a thread."""
    e = lde.DebugPostionEngine(2)
    anchors = [lde.Position(0.0, 0.0, 0), lde.Position(3.0, 4.0, 0)]

    def worker():
        for _ in range(3):
            e._mse([0.0, 0.0], anchors, [1.0, 2.0])

    def batches(count):
        for _ in range(count):
            threads = [threading.Thread(target=worker) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        gc.collect()

    batches(2)
    tracemalloc.start()
    try:
        batches(1)
        before = tracemalloc.get_traced_memory()[0]
        batches(50)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 400 * 32


@pytest.mark.skipif(not FREE_THREADED, reason="only free-threaded builds run without the lock")
def test_import_keeps_the_lock_off():
    """Importing the module leaves the interpreter lock off, without a
    warning, so that the races above run truly in parallel."""
    script = (
        "import sys\n"
        "before = sys._is_gil_enabled()\n"
        "import lv_debug_engine\n"
        "print(before, sys._is_gil_enabled())\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", script],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "False False\n", "")
    assert not sys._is_gil_enabled()


def test_outcomes_carry_as_json():
    """The generic build's answers come back through JSON unchanged."""
    got = run_scenario(lde, [], 0.0)
    assert json.loads(json.dumps(got)) == got


class PropertyAnchor:
    """An anchor whose `x` is a property of the caller's, counting its reads."""

    def __init__(self, x, y):
        self._x, self.y = x, y
        self.reads = 0

    @property
    def x(self):
        self.reads += 1
        return self._x


def counting_engine(module):
    class Counting(module.DebugPostionEngine):
        def _mse(self, x, locations, distances):
            self.calls += 1
            return super()._mse(x, locations, distances)

    return Counting


def declined_solves(module):
    """One thread's solves that the module must leave to minimize: with a
    profiler on the thread, with the error function overridden, with
    anchors of the caller's that read `x` by a property. What each gave
    (as bits), with what the profiler saw and the counts."""
    P = module.Position

    def start():
        return P(START[0], START[1], 0)

    engine = module.DebugPostionEngine(len(COORDS))
    engine.set_anchor_positions([P(x, y, 0) for x, y in COORDS])
    names = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "_minimize_lbfgsb":
            names.append(frame.f_code.co_name)

    sys.setprofile(hook)
    try:
        profiled = fix(engine.compute_tag_position(RANGES, start()))
    finally:
        sys.setprofile(None)
    counting = counting_engine(module)(len(COORDS))
    counting.calls = 0
    counting.set_anchor_positions([P(x, y, 0) for x, y in COORDS])
    overridden = fix(counting.compute_tag_position(RANGES, start()))
    anchors = [PropertyAnchor(x, y) for x, y in COORDS]
    engine.set_anchor_positions(anchors)
    read = fix(engine.compute_tag_position(RANGES, start()))
    results = as_bits([profiled, overridden, read, engine.get_sse()])
    return results, [len(names), counting.calls, sum(a.reads for a in anchors)]


def test_declines_on_threads_reach_minimize():
    """On every thread at once, while another thread rebinds SciPy's names,
    code and defaults: each solve that a profiler, an overridden error
    function or an anchor's property would see is minimize's, seen as often
    as plain Python's solve on one thread sees it; and once the races are
    over, the module solves without SciPy's machinery again."""
    want = declined_solves(pure_model)
    assert want[1][0] == 1 and want[1][1] > 0 and want[1][2] > 0
    # Bound before the races: a first solve that meets a stand-in for one of
    # SciPy's names leaves the driver off for the process.
    engine = lde.DebugPostionEngine(len(COORDS))
    engine.set_anchor_positions([lde.Position(x, y, 0) for x, y in COORDS])
    for _ in range(2):  # with the lock, the first solve binds math.sqrt first
        engine.compute_tag_position(RANGES, lde.Position(START[0], START[1], 0))
    from test_solve_core import DRIVEN, SCIPY_ARRAYS, scipy_peak

    # Off for the process where an earlier test changed a class SciPy's
    # solve goes through.
    driven = DRIVEN and scipy_peak(lde) < SCIPY_ARRAYS // 4
    faults = []
    stop = threading.Event()
    start = threading.Barrier(WORKERS + 1)

    def worker():
        start.wait()
        while not stop.is_set():
            try:
                got = declined_solves(lde)
            except BaseException as e:  # noqa: B036 - every failure is a fault
                got = ("raised", type(e).__name__, str(e))
            if got != want and len(faults) < MAX_FAULTS:
                faults.append(got)

    def rebinder():
        start.wait()
        i = 0
        while not stop.is_set():
            rebind_scipy(None, i)
            i += 1

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    threads.append(threading.Thread(target=rebinder))
    try:
        for t in threads:
            t.start()
        time.sleep(SECONDS)
    finally:
        stop.set()
        for t in threads:
            t.join()
        restore_scipy()
    assert faults == []
    if driven:
        assert scipy_peak(lde) < SCIPY_ARRAYS // 4

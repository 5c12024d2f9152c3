"""Code that runs where the shortcuts could miss it: in the release that
frees an object (a finaliser, a weak reference's callback), and between a
dictionary watcher's event and the store it announces; and anchors of
several classes that take turns. Each scenario runs in a forked child, on
the module and on the engine in plain Python (tests/pure_model.py), and the
two must give the same outcome: value to the bit, type, exception text and
traceback lines. A crash shows as a mismatch."""

import ctypes
import functools
import math
import os
import sys
import types
import weakref

import pytest

import lv_debug_engine as lde

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_support  # noqa: E402
import pure_model  # noqa: E402
from engine_support import in_child, result_of  # noqa: E402

IMPLS = [lde, pure_model]
KEEP = []  # what must outlive a scenario: weak references with callbacks, watchers


def same_in_both(scenario, *args):
    """Runs scenario(impl, *args) for each engine in a child; the outcomes
    must be equal, and the scenario must have run to its end."""
    got, want = (in_child(functools.partial(scenario, impl, *args)) for impl in IMPLS)
    assert want[0] != "child failed", want
    assert got == want, args
    return got


class Anchor:
    def __init__(self, x, y):
        self.x = x
        self.y = y


def on_release(kind, obj, action):
    """Makes the release that frees `obj` run `action`."""
    if kind == "__del__":
        obj.finaliser = hostile_support.Finaliser(action)
    elif kind == "weakref.finalize":
        weakref.finalize(obj, action)
    else:
        KEEP.append(weakref.ref(obj, lambda ref: action()))


def fresh(value):
    """A float that only its holder keeps alive."""
    return float(repr(value))


class Scene:
    def __init__(self, impl):
        self.impl = impl
        self.x = [fresh(1.5), fresh(-0.5)]
        self.anchors = [Anchor(fresh(i * 1.25 - 2.0), fresh(i * 7 % 5 * 0.75)) for i in range(8)]
        self.ranges = [fresh(2.0 + 0.37 * i) for i in range(8)]


RELEASE_ACTIONS = {
    "rebind sqrt": lambda s: setattr(math, "sqrt", hostile_support.fake_sqrt),
    "rebind math": lambda s: setattr(s.impl, "math", hostile_support.FAKE_MATH),
    "free x0": lambda s: s.x.__setitem__(0, fresh(4.25)),
    "free x1": lambda s: s.x.__setitem__(1, fresh(-3.5)),
    "drop the next anchor": lambda s: s.anchors.__delitem__(4),
    "free the last range": lambda s: s.ranges.__setitem__(7, fresh(9.5)),
    "clear ranges": lambda s: s.ranges.clear(),
    "give the class a property": lambda s: setattr(Anchor, "x", property(lambda a: 0.5)),
    "raise": lambda s: hostile_support.raise_hostile(),
}
FINALISERS = ["__del__", "weakref.finalize", "weakref callback"]


def release_scenario(impl, finaliser, action):
    # Anchor 2 reads `x` by a property, which takes anchor 2 out of the list;
    # freeing it at the next pair takes anchor 3 out, so that anchor 3, read
    # without running code, is freed at the pair after: that release runs
    # the action.
    s = Scene(impl)
    hook = type("Hook", (), {"x": property(lambda a: s.anchors.__setitem__(2, a.twin) or -0.5)})()
    hook.y, hook.twin = 1.5, Anchor(-0.5, 1.5)
    s.anchors[2] = hook
    s.anchors[3] = Anchor(fresh(1.75), fresh(0.25))
    on_release(finaliser, hook, lambda: s.anchors.__setitem__(3, Anchor(1.75, 0.25)))
    on_release(finaliser, s.anchors[3], lambda: RELEASE_ACTIONS[action](s))
    del hook
    engine = impl.DebugPostionEngine(8)
    # Once again after the changes, with what they left behind.
    return [result_of(impl, lambda: engine._mse(s.x, s.anchors, s.ranges)) for _ in range(2)]


@pytest.mark.parametrize("finaliser", FINALISERS)
def test_code_run_by_a_release_in_the_loop(finaliser):
    for action in RELEASE_ACTIONS:
        same_in_both(release_scenario, finaliser, action)


# ---------------------------------------------------------------------------
# Dictionary watchers, 3.12 on: a second watcher hears of a change to the
# module namespace or to math's before the new value is stored, and calls
# into the module from there, directly or through sys.unraisablehook.

WATCHES = sys.version_info >= (3, 12)
needs_watchers = pytest.mark.skipif(not WATCHES, reason="dictionary watchers are 3.12's")
if WATCHES:
    WATCHER = ctypes.CFUNCTYPE(
        ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p
    )
    ctypes.pythonapi.PyDict_AddWatcher.argtypes = [WATCHER]
    ctypes.pythonapi.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
    ctypes.pythonapi.PyDict_ClearWatcher.argtypes = [ctypes.c_int]


def watch(namespace, probe, via):
    """Runs `probe` (once) at the next event of `namespace`, from the
    watcher itself or from the hook that reports the watcher's failure."""
    pending = [probe]

    def heard(event, d, key, value):
        if pending:
            if via == "watcher":
                pending.pop()()
            else:
                raise RuntimeError("the watcher fails")
        return 0

    def hook(unraisable):
        if pending:
            pending.pop()()

    sys.unraisablehook = hook
    callback = WATCHER(heard)
    KEEP.append(callback)
    ctypes.pythonapi.PyDict_Watch(ctypes.pythonapi.PyDict_AddWatcher(callback), namespace)


def sqrt_watch_scenario(impl, via):
    x, near, far = [1.5, -0.5], [Anchor(0.5, 2.0), Anchor(-1.0, 1.0)], [Anchor(1e200, 1e200)]
    engine = impl.DebugPostionEngine(2)
    seen = []

    def mse(anchors):
        seen.append(result_of(impl, lambda: engine._mse(x, anchors, [1.0, 2.0])))

    math.sqrt = lambda v: 3.0  # freed when rebound, as nothing else holds it
    mse(near)
    watch(vars(math), functools.partial(mse, near), via)
    math.sqrt = lambda v: 60.0
    mse(near)
    mse(far)  # a sum of squares that overflows: the function is called
    return seen


def name_watch_scenario(impl, via):
    class Other:
        def __init__(self, *args):
            self.args = args

    def minimiser(value):
        return lambda fun, x0, **kwargs: types.SimpleNamespace(fun=value, x=[value, 1.0])

    engine = impl.DebugPostionEngine(1)
    engine.set_anchor_positions([impl.Position(0.0, 0.0, 0)])
    start = impl.Position(1.0, 2.0, 0)
    seen = []

    def solve():
        p = engine.compute_tag_position([1.0], start)
        seen.append([type(p).__name__, repr(vars(p)), engine.get_sse()])

    impl.minimize = minimiser(1.0)
    solve()
    watch(vars(impl), solve, via)
    impl.Position = Other
    solve()
    watch(vars(impl), solve, via)
    impl.minimize = minimiser(2.0)
    solve()
    return seen


@needs_watchers
@pytest.mark.parametrize("via", ["watcher", "unraisablehook"])
@pytest.mark.parametrize("scenario", [sqrt_watch_scenario, name_watch_scenario])
def test_code_run_between_a_watchers_event_and_the_store(scenario, via):
    got = same_in_both(scenario, via)
    assert got[0] != got[-1]


def watcher_slots_scenario(impl, how):
    x, anchors = [1.5, -0.5], [Anchor(0.5, 2.0), Anchor(-1.0, 1.0)]
    engine = impl.DebugPostionEngine(2)
    seen = [engine._mse(x, anchors, [1.0, 2.0])]
    for watcher in range(64):
        try:
            if how == "cleared":
                ctypes.pythonapi.PyDict_ClearWatcher(watcher)
            else:
                KEEP.append(WATCHER(lambda *args: 0))
                ctypes.pythonapi.PyDict_AddWatcher(KEEP[-1])
        except (ValueError, RuntimeError):  # not in use, or none left
            pass
    math.sqrt = hostile_support.fake_sqrt
    seen.append(engine._mse(x, anchors, [1.0, 2.0]))
    impl.math = types.SimpleNamespace(sqrt=lambda v: 20.0)
    seen.append(engine._mse(x, anchors, [1.0, 2.0]))
    return seen


@needs_watchers
@pytest.mark.parametrize("how", ["cleared", "exhausted"])
def test_watcher_slots_cleared_or_exhausted(how):
    assert len(set(map(str, same_in_both(watcher_slots_scenario, how)))) == 3


# ---------------------------------------------------------------------------
# Anchors of classes that take turns, up to more than the shortcut
# remembers, one with a large namespace; then one class changes.


def classes_scenario(impl, count, size):
    classes = [
        type("Anchor%d" % k, (Anchor,), {"c%d" % j: j for j in range(size if k == 0 else k)})
        for k in range(count)
    ]
    anchors = [classes[i % count](i * 0.75 - 3.0, i % 7 * 0.5) for i in range(90)]
    ranges = [1.0 + 0.01 * i for i in range(90)]
    x = [0.25, 1.5]
    engine = impl.DebugPostionEngine(90)
    seen = [result_of(impl, lambda: engine._mse(x, anchors, ranges)) for _ in range(2)]
    classes[-1].y = property(lambda a: 2.5)
    seen += [result_of(impl, lambda: engine._mse(x, anchors, ranges)) for _ in range(2)]
    del anchors[4].x
    seen.append(result_of(impl, lambda: engine._mse(x, anchors, ranges)))
    return seen


@pytest.mark.parametrize(
    "count, size", [(1, 0), (2, 0), (3, 5), (8, 0), (8, 3000), (9, 0), (12, 50)]
)
def test_anchor_classes_taking_turns(count, size):
    same_in_both(classes_scenario, count, size)

"""Reads in the error function that run the caller's code: a stored key's
__eq__ met by a dictionary lookup, a finaliser run by a release, a signal
handler run by a signal check, and classes and dictionaries changed between
calls. Whatever that code changes, `_mse` must give what the plain-Python
engine (tests/pure_model.py) gives: the same value to the bit and type, or
the same exception, message and traceback line, and never crash.

Every case runs in a forked child, once per engine, so that a crash fails
only its own case and hostile state never leaks into the rest of the suite."""

import functools
import importlib.util
import math
import signal
import sys
import types

import pytest

import lv_debug_engine as lde
import pure_model
from engine_support import describe, engine_entries, in_child, result_of
from hostile_support import (
    FAKE_MATH,
    Collider,
    DictSub,
    Finaliser,
    HostileError,
    fake_sqrt,
    kicker,
    new_class,
    put_before,
    raise_hostile,
)
from traceback_entries import LINE

IMPLS = {"module": lde, "model": pure_model}

# The lines of the loop over the pairs.
LOOP_LINES = {LINE.pairs, LINE.distance, LINE.add_square}


def cold_model():
    """Gives the model's error function a code object of its own, whose
    caches start empty. A warm interpreter (3.10 on) may find an attribute by
    the position it had last time, without comparing the keys met before it,
    so a colliding key's __eq__ runs or not depending on what ran earlier."""
    function = pure_model.DebugPostionEngine._mse
    pure_model.DebugPostionEngine._mse = types.FunctionType(
        function.__code__.replace(), function.__globals__, function.__name__
    )


def run_case(impl, case, args):
    if impl is pure_model:
        cold_model()
    return case(impl, *args)


def both(case, *args):
    return {
        name: in_child(lambda impl=impl: run_case(impl, case, args)) for name, impl in IMPLS.items()
    }


def assert_same(outcomes):
    assert outcomes["module"] == outcomes["model"], outcomes


# ---------------------------------------------------------------------------
# A scene: an engine, a parameter vector, anchors of a class of the case's own
# and ranges, all lists that hostile code may change.

POINTS = [(0.0, 0.0), (6.0, 0.0), (6.0, 5.0), (0.0, 5.0), (3.0, -2.0), (-1.5, 2.5)]
RANGES = [3.5, 3.9, 4.1, 2.7, 4.4, 4.0]


def anchor_class(namespace=None, base=object):
    def __init__(self, x, y):
        self.x = x
        self.y = y

    return new_class("Anchor", (base,), dict(namespace or {}, __init__=__init__))


class Scene:
    def __init__(self, impl, cls=None, anchors=None):
        self.impl = impl
        self.cls = cls or anchor_class()
        self.engine = impl.DebugPostionEngine(len(POINTS))
        self.x = [1.25, 2.0]
        self.anchors = anchors if anchors is not None else [self.cls(*p) for p in POINTS]
        self.ranges = list(RANGES)

    def call(self):
        return result_of(self.impl, lambda: self.engine._mse(self.x, self.anchors, self.ranges))


# ---------------------------------------------------------------------------
# A stored key whose hash equals that of a name the error function looks up:
# the lookup compares the two and so runs the key's __eq__, which does the
# case's action once.


def place(where, key_of):
    """Builds the scene of `where` with a colliding key made by `key_of(name)`
    (a Collider or a class of keys); returns (scene, key)."""

    def build(impl):
        target, name = where.split(":")
        key = key_of(name)
        if target == "class":
            scene = Scene(impl, cls=anchor_class({key: None}))
        else:
            scene = Scene(impl)
            namespace = {
                "globals": vars(impl),
                "math": vars(math),
                "instance": vars(scene.anchors[0]) if target == "instance" else None,
            }[target]
            put_before(namespace, name, key)
        return scene, key

    return build


PLACES = ["globals:math", "math:sqrt", "class:x", "class:y", "instance:x", "instance:y"]


def forget_lookups(scene):
    # A class keeps what its lookups found until it changes: changed, its
    # dictionary is searched (and the key compared) again.
    scene.cls.changed = True


def actions(scene):
    impl = scene.impl
    return {
        "clear anchors": scene.anchors.clear,
        "truncate anchors": lambda: scene.anchors.__delitem__(slice(2, None)),
        "clear ranges": scene.ranges.clear,
        "raise": raise_hostile,
        "rebind math": lambda: setattr(impl, "math", FAKE_MATH),
        "rebind sqrt": lambda: setattr(math, "sqrt", fake_sqrt),
        "add property x": lambda: setattr(scene.cls, "x", property(lambda self: 100.0)),
        "set x[1]": lambda: scene.x.__setitem__(1, -7.5),
        "replace a dict": lambda: setattr(scene.anchors[-1], "__dict__", {"x": 9.0, "y": -9.0}),
    }


ACTIONS = list(actions(types.SimpleNamespace(impl=None, cls=None, anchors=[], ranges=[], x=[])))


def collider_case(impl, where, action):
    # The first call meets the armed key; the next ones show what stayed.
    scene, key = place(where, Collider)(impl)
    key.action = actions(scene)[action]
    forget_lookups(scene)
    return [scene.call() for _ in range(3)]


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("where", PLACES)
def test_colliding_key_runs_code_during_a_lookup(where, action):
    assert_same(both(collider_case, where, action))


# ---------------------------------------------------------------------------
# Single cases of things a caller may do.


def released_math_module(impl):
    # A second math module is met by one call and released between calls;
    # its namespace holds a finaliser that clears the anchors.
    scene = Scene(impl)
    other = importlib.util.module_from_spec(importlib.util.find_spec("math"))
    impl.math = other
    results = [scene.call()]
    vars(other).clear()  # its functions refer to it: without them, no cycle keeps it
    other.finaliser = Finaliser(scene.anchors.clear)
    impl.math = math
    del other
    results.append(scene.call())
    return results


def foreign_dict_slot(impl):
    # functools.partial keeps its __dict__ slot filled with whatever
    # __setstate__ was given.
    p = functools.partial(print)
    try:
        p.__setstate__((print, (), None, b"A" * 16))
    except TypeError as error:
        return ["refused", str(error)]
    return Scene(impl, anchors=[p, p]).call()


class Row:
    """A record filled from named fields, as from a CSV reader."""

    def __init__(self, fields):
        self.__dict__.update(fields)


def header_keys(impl):
    # Keys equal to "x" and "y" but not the interned strings themselves.
    header = ["X".lower(), "Y".lower()]
    assert header[0] is not sys.intern(header[0])
    anchors = [Row(dict(zip(header, p))) for p in [(0.0, 0.0), (6.0, 0.0), (6.0, 5.0), (0.0, 5.0)]]
    tag = (3.0, 4.0)
    ranges = [math.hypot(tag[0] - a.x, tag[1] - a.y) + 0.001 for a in anchors]
    scene = Scene(impl, anchors=anchors)
    scene.ranges = ranges
    scene.x = [3.0, 4.0]
    engine = impl.DebugPostionEngine(4)
    engine.set_anchor_positions(anchors)
    fix = result_of(impl, lambda: repr(engine.compute_tag_position(ranges, impl.Position(1, 1, 0))))
    return [scene.call(), fix, describe(engine.get_sse())]


SINGLE_CASES = {
    "released math module": released_math_module,
    "foreign dict slot": foreign_dict_slot,
    "header keys": header_keys,
}


@pytest.mark.parametrize("name", SINGLE_CASES)
def test_single_cases(name):
    assert_same(both(SINGLE_CASES[name]))


# ---------------------------------------------------------------------------
# Classes, instances and bindings changed between calls: the next call sees
# the change. Each function makes calls around its change.


def tag_reused(scene):
    # sys._clear_type_cache() restarts the host's version tag counter on some
    # versions: the same steps after it hand the class its old tag again.
    probe = type("Probe", (), {})()

    def retag():
        sys._clear_type_cache()
        getattr(probe, "w", None)
        getattr(scene.anchors[0], "w", None)

    retag()
    out = [scene.call()]
    scene.cls.x = property(lambda self: 100.0)
    retag()
    return out + [scene.call()]


def base_class_changed(change):
    def run(scene):
        base = type("Base", (), {})
        cls = anchor_class(base=base)
        scene.anchors = [cls(*p) for p in POINTS]
        out = [scene.call(), scene.call()]
        change(base, cls)
        return out + [scene.call()]

    return run


def steps(*changes):
    def run(scene):
        out = [scene.call(), scene.call()]
        for change in changes:
            change(scene)
            out.append(scene.call())
        return out

    return run


def set_attr(target, name, value):
    return lambda scene: setattr(target(scene), name, value)


CHANGES = {
    "property x on the class": steps(
        set_attr(lambda s: s.cls, "x", property(lambda self: 1.5)), lambda s: delattr(s.cls, "x")
    ),
    "__getattr__ on the class, y deleted": steps(
        set_attr(lambda s: s.cls, "__getattr__", lambda self, name: -3.0),
        lambda s: delattr(s.anchors[2], "y"),
    ),
    "__getattribute__ on the class": steps(
        set_attr(lambda s: s.cls, "__getattribute__", lambda self, name: 0.5)
    ),
    "__class__ of an anchor": steps(
        set_attr(
            lambda s: s.anchors[1], "__class__", anchor_class({"y": property(lambda self: 8.0)})
        )
    ),
    "class attribute x shadowed by the instance": steps(
        set_attr(lambda s: s.cls, "x", 99.0), lambda s: delattr(s.anchors[0], "x")
    ),
    "instance dict replaced": steps(
        set_attr(lambda s: s.anchors[0], "__dict__", {"y": 6.0, "x": 5.0})
    ),
    "instance dict of a dict subclass": steps(
        set_attr(lambda s: s.anchors[0], "__dict__", DictSub(x=5.0, y=6.0))
    ),
    "instance dict materialised and changed": steps(
        lambda s: vars(s.anchors[3]).__setitem__("x", 8.0)
    ),
    "key deleted and added again": steps(
        lambda s: delattr(s.anchors[0], "x"), set_attr(lambda s: s.anchors[0], "x", 2.0)
    ),
    "non-string key in an instance dict": steps(lambda s: vars(s.anchors[1]).__setitem__(1, 0)),
    "equal but not identical key stored": steps(
        lambda s: vars(s.anchors[2]).__setitem__("X".lower(), 4.5)
    ),
    "math.sqrt rebound and restored": steps(
        set_attr(lambda s: math, "sqrt", fake_sqrt), set_attr(lambda s: math, "sqrt", math.sqrt)
    ),
    "math rebound and restored": steps(
        set_attr(lambda s: s.impl, "math", FAKE_MATH), set_attr(lambda s: s.impl, "math", math)
    ),
    "version tag handed out again": tag_reused,
    "property on a base class": base_class_changed(
        lambda base, cls: setattr(base, "y", property(lambda self: -4.0))
    ),
    "bases swapped": base_class_changed(
        lambda base, cls: setattr(
            cls, "__bases__", (type("WithX", (), {"x": property(lambda self: 2.5)}),)
        )
    ),
}


def change_case(impl, name):
    return CHANGES[name](Scene(impl))


@pytest.mark.parametrize("name", CHANGES)
def test_change_between_calls_is_seen(name):
    assert_same(both(change_case, name))


# ---------------------------------------------------------------------------
# Signals. A key whose __eq__ is a C callable sends a signal to the process
# while the error function looks up a name, so that no Python code runs (and
# no handler) until something checks for signals: the error function must
# check before its next pair, as the loop of a Python function does.


def kicking_key(name):
    return type(
        "Kick",
        (),
        {"__hash__": lambda self, h=hash(name): h, "__eq__": staticmethod(kicker(False))},
    )()


# Each handler's change counts from the next pair on, wherever within the
# pair Python runs it; left out is math.sqrt rebound by a signal met while
# `math` is looked up, which Python 3.9 sees in the same pair.
SIGNAL_CASES = [
    (where, action)
    for where in ["globals:math", "math:sqrt", "class:x"]
    for action in [
        "raise",
        "clear anchors",
        "truncate anchors",
        "clear ranges",
        "rebind math",
        "rebind sqrt",
    ]
    if (where, action) != ("globals:math", "rebind sqrt")
]


def signal_case(impl, where, action):
    todo = []
    signal.signal(signal.SIGUSR1, lambda *_: todo and todo.pop()())
    scene, key = place(where, kicking_key)(impl)
    type(key).__eq__ = staticmethod(kicker(False))  # placing the key may have compared it already
    todo.append(actions(scene)[action])
    forget_lookups(scene)
    out = [scene.call(), scene.call(), "handled" if not todo else "not handled"]
    if out[0][:2] == ["raise", "HostileError"]:
        # Python runs the handler within the statement that met the signal,
        # the module at the head of the next pair: any line of the loop.
        assert out[0][3] and out[0][3][-1][1] in LOOP_LINES, out
        out[0][3] = "in the loop"
    return out


@pytest.mark.parametrize("where, action", SIGNAL_CASES)
def test_signal_handled_before_the_next_pair(where, action):
    outcomes = both(signal_case, where, action)
    assert outcomes["model"][-1] == "handled"
    assert_same(outcomes)


LONG = 2_000_000


def timer_case(impl, action):
    # A timer signal arrives while a long list of plain anchors is summed;
    # every pair adds exactly 1.0 (4.0 once math is rebound), so the result
    # tells how many pairs ran before the handler.
    anchor = impl.Position(3.0, 4.0, 0)
    anchors, ranges = [anchor] * LONG, [4.0] * LONG
    fake = types.SimpleNamespace(sqrt=lambda v: 6.0)
    handlers = {
        "clear anchors": anchors.clear,
        "rebind math": lambda: setattr(impl, "math", fake),
        "raise": raise_hostile,
    }
    signal.signal(signal.SIGALRM, lambda *_: handlers[action]())
    engine = impl.DebugPostionEngine(1)
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    try:
        value = engine._mse([0.0, 0.0], anchors, ranges)
    except HostileError as error:
        lines = engine_entries(error, impl)
        return ["raised inside", bool(lines) and lines[-1][1] in LOOP_LINES]
    total = round(value * LONG)  # an exact sum of small integers
    before = (4 * LONG - total) / 3 if action == "rebind math" else total
    return [
        "pairs before the handler",
        total / LONG == value and before == int(before) and 0 <= before < LONG // 2,
    ]


@pytest.mark.parametrize("action", ["clear anchors", "rebind math", "raise"])
def test_timer_signal_interrupts_a_long_sum(action):
    want = ["raised inside", True] if action == "raise" else ["pairs before the handler", True]
    assert both(timer_case, action) == {"module": want, "model": want}


# ---------------------------------------------------------------------------
# Beyond the error function: where Python itself runs the caller's code
# while binding arguments or looking up a module-level name, the module must
# run it too, and use its answer.


class NeverEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class RaisingEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise HostileError("keyword compared")


def keyword_of_a_str_subclass(impl, key_class):
    # A keyword that is not the parameter name itself is compared with it
    # by ==; the texts of binding errors are the module's own.
    engine = impl.DebugPostionEngine(1)
    try:
        impl.DebugPostionEngine.set_anchor_positions(engine, **{key_class("anchor_positions"): []})
    except TypeError:
        return ["TypeError", sorted(vars(engine))]
    except HostileError as error:
        return ["HostileError", str(error), sorted(vars(engine))]
    return ["bound", sorted(vars(engine))]


@pytest.mark.parametrize("key_class", [NeverEqual, RaisingEqual])
def test_keyword_names_compared_as_python_compares_them(key_class):
    assert_same(both(keyword_of_a_str_subclass, key_class))


def builtins_getattr(impl):
    # A missing module-level name is looked up in the builtins' namespace
    # alone: a module __getattr__ of builtins is not consulted.
    import builtins

    del impl.math
    builtins.__getattr__ = lambda name: types.SimpleNamespace(sqrt=fake_sqrt)
    return Scene(impl).call()


def test_missing_global_read_from_the_builtins_namespace():
    assert_same(both(builtins_getattr))

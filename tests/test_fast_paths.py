"""The module's shortcuts against its generic code and against the engine in
plain Python (tests/pure_model.py): the same inputs must give the same
outcome to the bit, with the same result types, exceptions, messages,
warnings and (between the module's two ways) traceback lines.

The generic side runs in a subprocess on the module's generic code
(the generic_build fixture)."""

import fractions
import functools
import gc
import json
import math
import os
import random
import signal
import subprocess
import sys
import threading
import types
import warnings

import numpy as np
import pytest

import lv_debug_engine as lde

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_support  # noqa: E402
import pure_model  # noqa: E402
from engine_support import describe, in_child, module_entries, outcome  # noqa: E402

# Values whose square pow() rounds differently from the product x * x.
POW_NOT_PRODUCT = [-707.076519201308, 933.0295942664643, 359.739456325485, -209.2865634448027]
SPECIAL = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    1e-160,
    -1e-155,
    1e-200,
    5e-324,
    2.2250738585072014e-308,
    1.4e-154,
    1e154,
    1.5e154,
    -1e200,
    1.7e308,
    -1.7e308,
    # The edges of the range of bases whose square needs the fewest checks.
    2.0**64,
    -(2.0**64) * (1 - 2.0**-53),
    2.0**64 * (1 + 2.0**-52),
    2.0**-64,
    2.0**-64 * (1 - 2.0**-53),
    -(2.0**-64) * (1 + 2.0**-52),
    math.inf,
    -math.inf,
    math.nan,
]


# ---------------------------------------------------------------------------
# Building inputs from plain descriptions, for either implementation.


class FloatSub(float):
    pass


class IntSub(int):
    pass


class ArraySub(np.ndarray):
    pass


class Plain:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class WithProperty:
    def __init__(self, x, y):
        self._x, self.y = x, y

    @property
    def x(self):
        return self._x


class WithGetattr:
    def __init__(self, x, y):
        self.x, self._y = x, y

    def __getattr__(self, name):
        if name == "y":
            return self._y
        raise AttributeError(name)


class WithSlots:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y


class YFirst:
    """Instances share their keys in the order y, x."""

    def __init__(self, x, y):
        self.y = y
        self.x = x


class WithClassAttribute:
    y = 7.0

    def __init__(self, x, y):
        self.x = x


def number(recipe):
    kind, value = recipe
    return {
        "f": float,
        "i": int,
        "b": bool,
        "np64": np.float64,
        "np32": np.float32,
        "fsub": FloatSub,
        "isub": IntSub,
        "str": str,
        "cplx": complex,
        "frac": fractions.Fraction,
    }[kind](value)


def vector(recipe):
    kind, values = recipe[0], recipe[1]
    if kind == "list":
        return [number(v) for v in values]
    if kind == "tuple":
        return tuple(number(v) for v in values)
    if kind == "arr":  # ("arr", floats, dtype, step)
        dtype, step = recipe[2], recipe[3]
        return np.repeat(np.array(values, dtype), step)[::step]
    if kind == "arr2d":
        return np.array([values, values])
    if kind == "arrsub":
        return np.array(values).view(ArraySub)
    if kind == "none":
        return None
    raise ValueError(kind)


class Rebinding:
    """An anchor whose x, when read, rebinds `math` in the engine's module."""

    def __init__(self, impl, x, y):
        self.impl, self._x, self.y = impl, x, y

    @property
    def x(self):
        self.impl.math = types.SimpleNamespace(sqrt=lambda v: -2.5)
        return self._x


def anchor(impl, recipe, subclasses={}):  # noqa: B006 (one subclass per engine, kept)
    kind, x, y = recipe[0], number(recipe[1]), number(recipe[2])
    if kind == "pos":
        return impl.Position(x, y, 0)
    if kind == "possub":
        cls = subclasses.setdefault(impl, type("Sub", (impl.Position,), {}))
        return cls(x, y, 0)
    if kind == "combined":  # attributes set in another order than usual
        p = impl.Position(0, 0, 0)
        del p.x, p.y
        p.w, p.y, p.x = 1, y, x
        return p
    if kind == "noy":
        p = impl.Position(x, y, 0)
        del p.y
        return p
    if kind == "ns":
        return types.SimpleNamespace(x=x, y=y)
    if kind == "rebind":
        return Rebinding(impl, x, y)
    return {
        "plain": Plain,
        "yfirst": YFirst,
        "prop": WithProperty,
        "getattr": WithGetattr,
        "slots": WithSlots,
        "classattr": WithClassAttribute,
    }[kind](x, y)


def container(kind, items):
    if kind == "list":
        return items
    if kind == "tuple":
        return tuple(items)
    if kind == "iter":
        return iter(items)
    if kind == "arr":
        return np.array(items)
    raise ValueError(kind)


def call_mse(impl, case):
    x_spec, (anchors_kind, anchor_specs), (ranges_kind, range_specs), context = case
    x = vector(x_spec)
    locations = container(anchors_kind, [anchor(impl, a) for a in anchor_specs])
    distances = container(ranges_kind, [number(r) for r in range_specs])
    engine = impl.DebugPostionEngine(len(anchor_specs))
    saved_math = impl.math
    try:
        if context == "fake_math":
            impl.math = types.SimpleNamespace(sqrt=lambda v: 1.25)
        elif context == "no_math":
            del impl.math
        if context == "np_raise":
            with np.errstate(all="raise"):
                return engine._mse(x, locations, distances)
        if context == "warnings_raise":
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                return engine._mse(x, locations, distances)
        return engine._mse(x, locations, distances)
    finally:
        impl.math = saved_math


# ---------------------------------------------------------------------------
# Cases.


def random_number(rng, allow_odd=True):
    r = rng.random()
    if r < 0.45:
        return [
            "f",
            rng.choice(
                [
                    rng.uniform(-100, 100),
                    rng.uniform(-1e6, 1e6),
                    rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30),
                    float(rng.randint(-50, 50)),
                    rng.choice(POW_NOT_PRODUCT),
                ]
            ),
        ]
    if r < 0.6:
        return [
            "i",
            rng.choice(
                [
                    rng.randint(-100, 100),
                    rng.randint(-(2**26), 2**26),
                    rng.choice([2**25, -(2**25), 2**25 + 1, 2**40, 2**70]),
                ]
            ),
        ]
    if r < 0.75:
        return ["np64", rng.uniform(-1000, 1000)]
    if r < 0.85 or not allow_odd:
        return ["f", rng.choice(SPECIAL)]
    return rng.choice(
        [
            ["b", True],
            ["np32", 1.5],
            ["fsub", 2.5],
            ["isub", 3],
            ["frac", "1/3"],
            ["str", "1"],
            ["cplx", "1+1j"],
        ]
    )


def random_case(rng):
    odd = rng.random() < 0.3
    xs = [random_number(rng, odd) for _ in range(rng.choice([2, 2, 2, 3, 1] if odd else [2, 3]))]
    r = rng.random()
    if r < 0.35:
        x = ["arr", [rng.uniform(-100, 100) for _ in xs], "float64", 1]
    elif r < 0.4:
        x = [
            "arr",
            [rng.choice(SPECIAL) for _ in xs],
            rng.choice(["float64", "float32", ">f8"]),
            rng.choice([1, 2]),
        ]
    else:
        x = [rng.choice(["list", "tuple"]), xs]
    n = rng.choice([0, 1, 2, 4, 5, 16]) if odd else rng.choice([1, 4, 16])
    kinds = ["pos"] * 8 + (
        ["possub", "combined", "noy", "ns", "plain", "prop", "getattr", "slots", "classattr"]
        if odd
        else ["plain", "yfirst"]
    )
    anchors = [
        [rng.choice(kinds), random_number(rng, odd), random_number(rng, odd)] for _ in range(n)
    ]
    ranges = [random_number(rng, odd) for _ in range(n + (rng.choice([-1, 0, 1]) if odd else 0))]
    anchors_kind = rng.choice(["list", "tuple", "iter"] if odd else ["list", "tuple"])
    ranges_kind = rng.choice(["list", "tuple", "iter", "arr"] if odd else ["list"])
    if ranges_kind == "arr" and any(r[0] not in ("f", "i", "np64") for r in ranges):
        ranges_kind = "list"
    context = rng.choice([None] * 6 + ["np_raise", "warnings_raise", "fake_math", "no_math"])
    return [x, [anchors_kind, anchors], [ranges_kind, ranges], context]


def fixed_cases():
    f = lambda v: ["f", v]  # noqa: E731
    one = lambda x0, ax, r, xk="list": [  # noqa: E731
        [xk, [f(x0), f(0.0)]] if xk != "arr" else ["arr", [x0, 0.0], "float64", 1],
        ["list", [["pos", f(ax), f(0.0)]]],
        ["list", [f(r)]],
        None,
    ]
    cases = []
    for v in POW_NOT_PRODUCT + SPECIAL:
        for xk in ("list", "arr"):
            cases.append(one(v, 0.0, 0.0, xk))  # the square of v itself
            cases.append(one(0.0, 0.0, v, xk))  # the square of a residual
            cases.append(one(v, -v, 1.0, xk))
    for context in ("np_raise", "warnings_raise"):
        for v in (1e-160, 1e154, 1e200, 1.7e308, math.inf, math.nan):
            cases.append(one(v, 0.0, 0.0, "arr")[:3] + [context])
            cases.append(one(0.0, 0.0, v, "list")[:3] + [context])
    # math rebound by the first anchor's x: the second pair sees the new binding.
    cases.append(
        [
            ["list", [f(1.0), f(2.0)]],
            ["list", [["rebind", f(0.0), f(0.0)], ["pos", f(3.0), f(4.0)]]],
            ["list", [f(1.0), f(2.0)]],
            None,
        ]
    )
    # Long runs of plain anchors, broken once at places around the loop's
    # signal checks by an anchor, coordinate or range of another kind.
    rng = random.Random("runs")
    odd = [
        ("pos", ["i", 7], f(1.5), f(2.0)),
        ("pos", f(1.5), f(1.5), ["np64", 2.0]),
        ("possub", f(1.5), f(2.5), f(2.0)),
        ("pos", f(1e-170), f(0.0), f(0.0)),
        ("pos", f(1e200), f(0.0), f(1.0)),
        ("ns", f(1.5), f(2.5), f(3.0)),
        ("pos", f(math.nan), f(0.0), f(1.0)),
        ("pos", f(1.5), f(2.5), ["i", 3]),
    ]
    for at, (kind, ax, ay, r) in zip((0, 1, 30, 31, 32, 33, 63, 70), odd):
        anchors = [["pos", f(rng.uniform(-50, 50)), f(rng.uniform(-50, 50))] for _ in range(80)]
        ranges = [f(rng.uniform(0, 80)) for _ in range(80)]
        anchors[at], ranges[at] = [kind, ax, ay], r
        for x in (
            ["list", [f(3.25), f(-1.5)]],
            ["arr", [3.25, -1.5], "float64", 1],
            ["list", [["i", 3], f(-1.5)]],
        ):
            cases.append([x, ["list", anchors], ["list", ranges], None])
    cases.append([["none", []], ["list", []], ["list", [f(1.0)]], None])
    cases.append(
        [["list", [f(1.0)]], ["list", [["pos", f(0.0), f(0.0)]]], ["list", [f(1.0)]], None]
    )
    cases.append(
        [["list", [f(3.0), f(4.0)]], ["list", [["pos", f(0.0), f(0.0)]]], ["list", []], None]
    )
    return cases


CASES = fixed_cases() + [random_case(random.Random(seed)) for seed in range(600)]


def mse_outcomes(impl):
    lines = module_entries if impl is lde else None
    return [outcome(lambda c=c: call_mse(impl, c), lines, warned=True) for c in CASES]


@pytest.fixture(scope="module")
def fast_mse():
    return json.loads(json.dumps(mse_outcomes(lde)))


def test_mse_matches_generic_code(fast_mse, generic_build):
    generic = generic_build.result("test_fast_paths", "mse_outcomes")
    mismatches = [(c, f, g) for c, f, g in zip(CASES, fast_mse, generic) if f != g]
    assert not mismatches, mismatches[:3]


def test_mse_matches_plain_python(fast_mse):
    expected = mse_outcomes(pure_model)
    strip = [o if o[0] == "ok" else o[:3] + o[-1:] for o in fast_mse]
    mismatches = [
        (c, f, e) for c, f, e in zip(CASES, strip, json.loads(json.dumps(expected))) if f != e
    ]
    assert not mismatches, mismatches[:3]


def test_cases_mostly_succeed(fast_mse):
    # Guards the case mix: most cases must get through to a result.
    assert sum(o[0] == "ok" for o in fast_mse) > len(CASES) // 2


# ---------------------------------------------------------------------------
# Changes between calls: the shortcuts must notice them.


def changes(impl):
    """Outcomes of a sequence of calls with changes made in between; each
    call is made twice, since the first one after a change may refresh
    what the shortcuts remember."""
    x, d = np.array([1.5, 2.5]), [2.0, 3.0]
    anchors = [impl.Position(0.0, 0.0, 0), impl.Position(4.0, 1.0, 0)]
    engine = impl.DebugPostionEngine(2)
    cls = type("Anchor", (impl.Position,), {})
    own = [cls(0.0, 0.0, 0), cls(4.0, 1.0, 0)]
    out = []

    def call(locations):
        out.extend(engine._mse(x, locations, d) for _ in range(2))

    call(anchors)
    call(own)
    real_sqrt = math.sqrt
    math.sqrt = lambda v: 10.0
    try:
        call(anchors)
    finally:
        math.sqrt = real_sqrt
    call(anchors)
    cls.x = property(lambda self: 100.0)
    call(own)
    del cls.x
    call(own)
    cls.__getattr__ = lambda self, name: 0.0
    del own[1].y
    call(own)
    anchors[0].__class__ = cls
    call(anchors)
    saved = impl.math
    impl.math = types.SimpleNamespace(sqrt=lambda v: -1.0)
    try:
        call(anchors)
    finally:
        impl.math = saved
    call(anchors)
    return [describe(v) for v in out]


def test_changes_between_calls_take_effect(generic_build):
    expected = changes(pure_model)
    assert changes(lde) == expected
    assert generic_build.result("test_fast_paths", "changes") == json.loads(json.dumps(expected))


# ---------------------------------------------------------------------------
# The printable form.

REPR_VALUES = [
    1,
    -2,
    0,
    2**63,
    -(2**80),
    1.5,
    -0.0,
    1e16,
    1e22,
    1e-7,
    0.1,
    5e-324,
    math.inf,
    -math.inf,
    math.nan,
    1.7976931348623157e308,
    True,
    None,
    "text",
    np.float64(2.5),
    FloatSub(1.25),
    IntSub(4),
    [1, 2],
]


def reprs(impl):
    rng = random.Random(5)
    triples = [
        (rng.choice(REPR_VALUES), rng.choice(REPR_VALUES), rng.choice(REPR_VALUES))
        for _ in range(300)
    ]
    return [outcome(lambda t=t: repr(impl.Position(*t)), warned=True) for t in triples]


def test_repr_matches_generic_code_and_plain_python(generic_build):
    expected = json.loads(json.dumps(reprs(pure_model)))
    assert json.loads(json.dumps(reprs(lde))) == expected
    assert generic_build.result("test_fast_paths", "reprs") == expected


def test_generic_build_binds_the_same_module_names(generic_build):
    script = "import json, lv_debug_engine as m; print(json.dumps(list(vars(m))))"
    fast = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    assert json.loads(generic_build.run(script)) == json.loads(fast.stdout)


# ---------------------------------------------------------------------------
# The minimiser call, made with keyword names rather than a dictionary.


def minimiser_calls(impl):
    seen = []

    def recorder(*args, **kwargs):
        fun, x0 = args
        seen.append(
            [
                len(args),
                fun.__self__ is engine,
                fun.__func__ is type(engine)._mse,
                x0,
                list(kwargs),
                kwargs["args"][0] is anchors,
                kwargs["args"][1] is measurements,
                kwargs["method"],
                dict(kwargs["options"]),
                type(kwargs["options"]),
                sys.getsizeof(kwargs["options"]),
            ]
        )
        kwargs["options"]["maxiter"] = 99  # a fresh dictionary every time
        return types.SimpleNamespace(fun=1.5, x=solutions[len(seen) - 1])

    # The solution as SciPy gives it (a float64 array) and in other forms.
    solutions = [
        [3, 4],
        np.array([3.0, 4.0]),
        np.array([3.0, 4.0], dtype=np.float32),
        np.array([3.0, 4.0], dtype=">f8"),
        np.array([[3.0, 4.0], [5.0, 6.0]]),
        np.array([0.0, 3.0, 0.0, 4.0])[1::2],
        np.array([3.0, 4.0]).view(ArraySub),
    ]

    anchors, measurements = [impl.Position(0.0, 0.0, 0)], [1.0]
    engine = impl.DebugPostionEngine(1)
    engine.set_anchor_positions(anchors)
    saved = impl.minimize
    impl.minimize = recorder
    try:
        results = []
        for _ in solutions:
            p = engine.compute_tag_position(measurements, impl.Position(1, 2, 3))
            results.append([repr(p), type(p.x), type(p.y), sys.getrefcount(p.x)])
    finally:
        impl.minimize = saved
    return seen, results, engine.get_sse()


def test_minimiser_receives_what_plain_python_passes():
    assert minimiser_calls(lde) == minimiser_calls(pure_model)


def rebound_names(impl):
    # `minimize` and `Position` are read at every solve: rebinding either,
    # between solves or by the minimiser itself, takes effect at once.
    class Other:
        def __init__(self, *args):
            self.args = args

    def first(fun, x0, **kwargs):
        impl.Position = Other  # before `Position` is read
        return types.SimpleNamespace(fun=1.0, x=[5.0, 6.0])

    def second(fun, x0, **kwargs):
        del impl.Position  # to the builtins, where there is none
        return types.SimpleNamespace(fun=2.0, x=[7.0, 8.0])

    saved = impl.minimize, impl.Position
    engine = impl.DebugPostionEngine(1)
    engine.set_anchor_positions([impl.Position(0.0, 0.0, 0)])
    start = impl.Position(1.0, 2.0, 0)
    seen = []
    try:
        for minimiser in (first, first, second, saved[0]):
            impl.minimize = minimiser
            try:
                p = engine.compute_tag_position([1.0], start)
                seen.append([type(p).__name__, getattr(p, "args", None)])
            except NameError as e:
                seen.append(["NameError", str(e)])
                impl.Position = saved[1]
    finally:
        impl.minimize, impl.Position = saved
    return seen


def test_rebound_module_names_take_effect():
    assert rebound_names(lde) == rebound_names(pure_model)


# ---------------------------------------------------------------------------
# Reads that run code: properties, __getattr__, keys that collide with a
# looked-up name, finalisers and signal handlers change the lists, the vector
# or the bindings while the pairs are summed, and odd instance dictionaries
# hold the coordinates. The module must give what its generic code gives
# (traceback lines included) and what plain Python gives. Each case runs in a
# forked child: a crash fails the comparison instead of the suite, and no
# hostile state outlives its case.


class HostileScene:
    def __init__(self, impl, plain, x, anchors, ranges):
        self.impl, self.plain, self.x, self.anchors, self.ranges = impl, plain, x, anchors, ranges


def hostile_actions(s):
    return {
        "clear anchors": s.anchors.clear,
        "truncate anchors": lambda: s.anchors.__delitem__(slice(3, None)),
        "append anchor": lambda: s.anchors.append(s.plain(9.0, -1.0)),
        "replace anchors": lambda: s.anchors.__setitem__(
            slice(None), [s.plain(float(i), 1.0) for i in range(len(s.anchors))]
        ),
        "clear ranges": s.ranges.clear,
        "append range": lambda: s.ranges.append(2.5),
        "set x0": lambda: s.x.__setitem__(0, 4.0),
        "set x1": lambda: s.x.__setitem__(1, -3.5),
        "rebind math": lambda: setattr(s.impl, "math", hostile_support.FAKE_MATH),
        "rebind sqrt": lambda: setattr(math, "sqrt", hostile_support.fake_sqrt),
        "property x": lambda: setattr(s.plain, "x", property(lambda self: 0.5)),
        "replace a dict": lambda: setattr(s.anchors[-1], "__dict__", {"x": -2.0, "y": 3.0}),
        "raise": hostile_support.raise_hostile,
    }


HOSTILE_ACTIONS = sorted(hostile_actions(HostileScene(None, None, [], [], [])))
# A signal's handler runs where Python checks for signals: within the pair
# (3.9) or at its call of math.sqrt (3.10 on), the module at the next pair.
# Only changes that count from the next pair on are compared.
AFTER_THE_PAIR = sorted(set(HOSTILE_ACTIONS) - {"set x0", "set x1", "replace a dict"})
ANCHOR_KINDS = [
    "plain",
    "materialised",
    "replaced",
    "dict subclass",
    "non-interned keys",
    "slots",
    "property",
    "getattr",
    "colliding key",
    "finaliser",
    "signal",
]


def hostile_anchor(s, kind, action, x, y):
    act = hostile_actions(s)[action] if action else None
    pending = [act] if act else []

    def run_once():
        if pending:
            pending.pop()()

    if kind in ("plain", "materialised", "replaced", "dict subclass", "colliding key"):
        a = s.plain(x, y)
        if kind == "materialised":
            vars(a)
        elif kind == "replaced":
            a.__dict__ = {"y": y, "x": x}
        elif kind == "dict subclass":
            a.__dict__ = hostile_support.DictSub(x=x, y=y)
        elif kind == "colliding key":
            key = hostile_support.Collider("y")
            hostile_support.put_before(vars(a), "y", key)
            key.action = act
        return a
    if kind == "non-interned keys":
        a = s.plain.__new__(s.plain)
        a.__dict__.update({"X".lower(): x, "Y".lower(): y})
        return a
    if kind == "slots":
        return WithSlots(x, y)
    if kind == "property":
        return type("Hook", (), {"x": property(lambda self: run_once() or x), "y": y})()
    if kind == "getattr":
        return type("Hook", (), {"x": x, "__getattr__": lambda self, n: run_once() or y})()
    if kind == "finaliser":  # runs when the list lets go of it
        a = type("Doomed", (s.plain,), {})(x, y)
        a.finaliser = hostile_support.Finaliser(run_once)
        return a
    # "signal": x is read by C code alone, which sends the signal
    signal.signal(signal.SIGUSR1, lambda *_: run_once())
    return type("Kick", (), {"x": property(hostile_support.kicker(x)), "y": y})()


def random_hostile_case(rng):
    n = rng.randint(1, 6)
    anchors = []
    for _ in range(n):
        kind = rng.choice(ANCHOR_KINDS[:6] * 2 + ANCHOR_KINDS[6:])
        if kind == "signal" and any(k == "signal" for k, _ in anchors):
            kind = "plain"
        hook = kind in ("property", "getattr", "colliding key", "finaliser", "signal")
        anchors.append(
            [
                kind,
                rng.choice(AFTER_THE_PAIR if kind == "signal" else HOSTILE_ACTIONS)
                if hook
                else None,
            ]
        )
    where = rng.choice([None, None, "globals", "math", "class"])
    return {
        "x": rng.choice(["list", "arr"]),
        "anchors": anchors,
        "ranges": n + rng.choice([-1, 0, 0, 1]),
        "where": where,
        "where action": rng.choice(HOSTILE_ACTIONS) if where else None,
    }


HOSTILE_CASES = [random_hostile_case(random.Random("hostile %d" % seed)) for seed in range(160)]


def run_hostile(impl, case):
    names = {"globals": "math", "math": "sqrt", "class": "x"}
    key = hostile_support.Collider(names.get(case["where"], "x"))
    namespace = {key: None} if case["where"] == "class" else {}
    plain = hostile_support.new_class("Plain", (Plain,), namespace)
    s = HostileScene(impl, plain, None, [], [2.0 + 0.37 * i for i in range(case["ranges"])])
    s.x = [1.5, -0.5] if case["x"] == "list" else np.array([1.5, -0.5])
    for i, (kind, action) in enumerate(case["anchors"]):
        s.anchors.append(hostile_anchor(s, kind, action, i % 5 * 1.5 - 2.0, i * 7 % 5 * 1.25))
    if case["where"] in ("globals", "math"):
        hostile_support.put_before(
            vars(impl) if case["where"] == "globals" else vars(math), names[case["where"]], key
        )
    key.action = hostile_actions(s)[case["where action"]] if case["where"] else None
    plain.changed = True  # its lookups are made (and the key compared) afresh
    engine = impl.DebugPostionEngine(len(s.anchors))
    return [
        outcome(
            lambda: engine._mse(s.x, s.anchors, s.ranges),
            module_entries if impl is lde else None,
            warned=True,
        )
        for _ in range(2)
    ]


def hostile_outcomes(impl):
    return [in_child(functools.partial(run_hostile, impl, case)) for case in HOSTILE_CASES]


@pytest.fixture(scope="module")
def fast_hostile():
    return hostile_outcomes(lde)


def test_reads_that_run_code_match_generic_code(fast_hostile, generic_build):
    generic = generic_build.result("test_fast_paths", "hostile_outcomes")
    mismatches = [(c, f, g) for c, f, g in zip(HOSTILE_CASES, fast_hostile, generic) if f != g]
    assert not mismatches, (len(mismatches), mismatches[:3])


def test_reads_that_run_code_match_plain_python(fast_hostile):
    expected = hostile_outcomes(pure_model)
    strip = [
        [o if o[0] == "ok" else o[:3] + o[-1:] for o in calls] if calls[0] != "crashed" else calls
        for calls in fast_hostile
    ]
    mismatches = [(c, f, e) for c, f, e in zip(HOSTILE_CASES, strip, expected) if f != e]
    assert not mismatches, (len(mismatches), mismatches[:3])


# ---------------------------------------------------------------------------
# Calls of the Position class: the class's own vectorcall against the
# host's generic call of the class (type.__call__) and plain Python, with
# the class changed in every way that changes what a call of it does. Each
# scenario runs in a forked child, so that no change outlives it; every call
# is made twice, since the first one after a change may refresh what the
# shortcut remembers.


def position_scenario(impl, name):
    P = impl.Position
    out = []

    def calls(*thunks, repeat=2):
        for thunk in thunks:
            for _ in range(repeat):
                out.append(outcome(thunk, module_entries if impl is lde else None, warned=True))

    def plain_calls():
        calls(
            lambda: P(1.0, 2.0, 3.0),
            lambda: P(1, [2], None),
            lambda: P(*(1, 2, 3)),  # a call with no room before the arguments
            lambda: P(x=1, y=2, z=3),
            lambda: P(1, z=3, y=2),
            lambda: P(*(4, 5), **{"z": 6}),
        )

    original = P.__init__
    if name == "as built":
        plain_calls()
        calls(
            lambda: functools.partial(P, 1)(2, 3),
            lambda: type.__call__(P, 1, 2, 3),
            lambda: P(),
            lambda: P(1, 2),
            lambda: P(1, 2, 3, 4),
            lambda: P(*range(9)),
            lambda: P(1, 2, w=3),
            lambda: P(1, 2, 3, x=4),
            lambda: P(1, y=2, w=4),
            lambda: P(**{"x": 1, "y": 2, "z": 3, "w": 4}),
        )
    elif name == "class attributes":
        P.w = 5
        P.__call__ = lambda self: "called"
        plain_calls()
        P.x = property(lambda self: "class x", lambda self, v: setattr(self, "_x", v))
        plain_calls()
        del P.x
        plain_calls()
    elif name == "subclasses":
        S = type("S", (P,), {})
        calls(lambda: S(1, 2, 3), lambda: S(1, 2))
        T = type("T", (P,), {"__init__": lambda self, x, y: P.__init__(self, x, y, z=0)})
        calls(lambda: T(1, 2), lambda: T(1, 2, 3))
        U = type("U", (P,), {"__new__": lambda cls, *a: "from U"})
        calls(lambda: U(1, 2, 3))
        calls(lambda: P(1, 2, 3))
    elif name == "__new__ added":
        for new in (
            lambda cls, *a: "made",
            lambda cls, *a: object.__new__(cls),
            lambda cls, *a: object.__new__(type("Other", (P,), {})),
        ):
            P.__new__ = new
            calls(lambda: P(1, 2, 3), lambda: P(1, 2))
        del P.__new__
        calls(lambda: P(1, 2, 3), lambda: P())
    elif name == "__init__ replaced":
        P.__init__ = lambda self, *a: setattr(self, "a", a)
        calls(lambda: P(1, 2, 3), lambda: P())
        P.__init__ = lambda self, *a: 5
        calls(lambda: P(1, 2, 3))
        P.__init__ = impl.DebugPostionEngine.__init__
        calls(lambda: P(1, 2, 3), lambda: P(7))
        P.__init__ = original
        plain_calls()
        del P.__init__
        calls(lambda: P(1, 2, 3), lambda: P())
        P.__init__ = original
        plain_calls()
    elif name == "__init__ rebound by its own store":

        def store_x(self, v):
            P.__init__ = lambda self, *a: None
            self.__dict__["x"] = v

        P.x = property(lambda self: self.__dict__["x"], store_x)
        calls(lambda: P(1, 2, 3))
        del P.x
        P.__init__ = original
        plain_calls()
    elif name == "abstract":
        P.__abstractmethods__ = frozenset({"f", "g"})
        # Each call from a call site of its own: 3.13.0's specialised call
        # of a Python class skips the abstract-class check from a call
        # site's second call on.
        calls(lambda: P(1, 2, 3), lambda: P(1, 2, 3), lambda: P(), repeat=1)
        P.__abstractmethods__ = frozenset()
        plain_calls()
    elif name == "metaclasses":
        M = type("M", (type,), {"__call__": lambda cls, *a, **k: ["meta", a, sorted(k)]})
        S = M("S", (P,), {})
        calls(lambda: S(1, 2, 3), lambda: S(1, z=2))
        N = type("N", (type,), {})
        S2 = N("S2", (P,), {})
        calls(lambda: S2(1, 2, 3), lambda: S2(1, 2))
        plain_calls()
    elif name == "__init__ rebound by a finaliser during the allocation":

        class Rebinds:
            def __del__(self):
                P.__init__ = lambda self, *a: setattr(self, "tag", a)

        def with_garbage():
            # A cycle with a finaliser, collected by the first allocation of
            # a tracked object: the instance (or the generic call's tuple).
            gc.collect()
            a = Rebinds()
            a.cycle = [a]
            del a
            gc.set_threshold(1, 1000, 1000)
            try:
                return P(1.0, 2.0, 3.0)
            finally:
                gc.set_threshold(700, 10, 10)

        calls(with_garbage, repeat=1)
        P.__init__ = original
        plain_calls()
    elif name == "recursion":

        def store_x(self, v):
            self.__dict__["x"] = v
            P(v, 0, 0)

        P.x = property(lambda self: self.__dict__["x"], store_x)
        # Which check of the cycle ends it depends on the depth the calls
        # start at: a thread of its own starts them at the same depth in
        # every process.
        worker = threading.Thread(target=calls, args=(lambda: P(1, 2, 3),), kwargs={"repeat": 1})
        worker.start()
        worker.join()
        del P.x
        plain_calls()
    return out


POSITION_SCENARIOS = [
    "as built",
    "class attributes",
    "subclasses",
    "__new__ added",
    "__init__ replaced",
    "__init__ rebound by its own store",
    "__init__ rebound by a finaliser during the allocation",
    "abstract",
    "metaclasses",
    "recursion",
]


def position_outcomes(impl):
    return [
        in_child(functools.partial(position_scenario, impl, name)) for name in POSITION_SCENARIOS
    ]


def test_position_calls_match_generic_code_and_plain_python(generic_build):
    fast = position_outcomes(lde)
    generic = generic_build.result("test_fast_paths", "position_outcomes")
    assert dict(zip(POSITION_SCENARIOS, fast)) == dict(zip(POSITION_SCENARIOS, generic))

    # The module words its argument errors in its own way, and its methods
    # count against the recursion limit as C calls; against plain Python the
    # kind of those errors is compared, every other message in full.
    def plain(o):
        if o[0] == "ok":
            return o
        if o[1] == "RecursionError":
            return o[:2] + o[-1:]
        if any(
            words in o[2]
            for words in ("positional argument", "keyword argument", "values for argument")
        ):
            return o[:2] + o[-1:]
        return o[:3] + o[-1:]

    strip = [[plain(o) for o in calls] for calls in fast]
    expected = [[plain(o) for o in calls] for calls in position_outcomes(pure_model)]
    assert dict(zip(POSITION_SCENARIOS, strip)) == dict(zip(POSITION_SCENARIOS, expected))

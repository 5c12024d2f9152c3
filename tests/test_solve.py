"""The position solve: `compute_tag_position` and `_optimize`, against the
pure-Python model and with a recording stand-in for the minimiser."""

import random
from collections.abc import Callable
from fractions import Fraction
from types import SimpleNamespace
from typing import Any, NamedTuple, Optional

import numpy as np
import pytest

import lv_debug_engine as lde
import pure_model as pm
from engine_support import MinimiserStandIn, Refusing, entries, outcome, same
from traceback_entries import LINE, line

Engine = lde.DebugPostionEngine


def build(module, anchors):
    engine = module.DebugPostionEngine(len(anchors))
    engine.set_anchor_positions([module.Position(x, y, z) for x, y, z in anchors])
    return engine


def random_problem(r):
    n = r.randint(3, 6)
    anchors = [(r.uniform(0, 20), r.uniform(0, 20), r.uniform(0, 3)) for _ in range(n)]
    tag = (r.uniform(0, 20), r.uniform(0, 20))
    ranges = [
        ((ax - tag[0]) ** 2 + (ay - tag[1]) ** 2) ** 0.5 + r.gauss(0, 0.1) for ax, ay, _ in anchors
    ]
    start = (r.uniform(0, 20), r.uniform(0, 20), r.uniform(0, 3))
    kind = r.choice(["float", "int", "numpy", "float32", "fraction"])
    if kind == "int":
        anchors = [(round(x), round(y), round(z)) for x, y, z in anchors]
        ranges = [round(d) for d in ranges]
        start = tuple(round(v) for v in start)
    elif kind == "numpy":
        ranges = np.array(ranges)
        start = tuple(np.float64(v) for v in start)
    elif kind == "float32":
        anchors = [tuple(np.float32(v) for v in a) for a in anchors]
        ranges = np.array(ranges, dtype=np.float32)
    elif kind == "fraction":
        anchors = [tuple(Fraction(v).limit_denominator(100) for v in a) for a in anchors]
        start = tuple(Fraction(v).limit_denominator(100) for v in start)
    if isinstance(ranges, list):
        ranges = r.choice([list, tuple])(ranges)
    return anchors, ranges, start


def solve_outcome(module, anchors, ranges, start):
    """What a fresh engine of `module` gives: the fix's class and
    coordinates and the error value, or the error raised."""
    engine = build(module, anchors)

    def solve():
        pos = engine.compute_tag_position(ranges, module.Position(*start))
        return type(pos) is module.Position, pos.x, pos.y, pos.z, engine.get_sse()

    return outcome(solve)


def assert_same_solve(anchors, ranges, start):
    got = solve_outcome(lde, anchors, ranges, start)
    assert got == solve_outcome(pm, anchors, ranges, start)
    if got[0] == "ok":
        assert got[1][1][0] == ["bool", "0x1"] and got[1][1][3] == ["int", "0x0"], got


@pytest.mark.parametrize("seed", range(4))
def test_matches_model(seed):
    r = random.Random(seed)
    for _ in range(40):
        assert_same_solve(*random_problem(r))


@pytest.mark.parametrize(
    "anchors, ranges, start",
    [
        ([(0, 0, 0)], [], (1.0, 1.0, 0)),
        ([], [1.0], (1.0, 1.0, 0)),
        ([(0, 0, 0), (5, 0, 0)], ["a", 1.0], (1.0, 1.0, 0)),
        ([(0, 0, 0), (5, 0, 0)], [1.0, 2.0], ("a", 1.0, 0)),
        ([(0, 0, 0), (5, 0, 0), (0, 5, 0)], [3, 4], (0, 0, 0)),
        ([(0, 0, 0), (4, 0, 0), (0, 3, 0)], [0.0, 4.0, 3.0], (0.0, 0.0, 9)),
    ],
)
def test_edge_problems_match_model(anchors, ranges, start):
    assert_same_solve(anchors, ranges, start)


# The statements of the solve that its failures are reported at.
BINDS_COMPUTE = ("compute_tag_position", line("def compute_tag_position("))
CALLS_OPTIMIZE = ("compute_tag_position", LINE.call_optimize)
BINDS_OPTIMIZE = ("_optimize", line("def _optimize("))
CALLS_MINIMIZE = ("_optimize", LINE.call_minimize)
READS_MSE = ("_optimize", LINE.read_mse)
READS_ANCHORS = ("_optimize", LINE.read_anchors)
STORES_SSE = ("_optimize", LINE.store_result)
BUILDS_POSITION = ("_optimize", LINE.build_position)


def test_mse_errors_pass_through_the_minimiser():
    engine = build(lde, [(0, 0, 0)])
    with pytest.raises(ZeroDivisionError) as info:
        engine.compute_tag_position([], lde.Position(1.0, 1.0, 0))
    assert entries(info.value) == [CALLS_OPTIMIZE, CALLS_MINIMIZE, ("_mse", LINE.divide)]
    assert engine.get_sse() == 0


def test_call_contract(minimiser):
    engine = Engine(2)
    anchors, ranges = [lde.Position(0.0, 0.0, 0)], [3.0, 4.0]
    engine.set_anchor_positions(anchors)
    sx, sy = object(), object()
    start = SimpleNamespace(x=sx, y=sy)  # no z: it is never read
    pos = engine.compute_tag_position(ranges, start)
    pos2 = engine.compute_tag_position(initial_position=start, measurements=ranges)

    (args, kwargs), (args2, kwargs2) = minimiser.calls
    objective, first = args
    assert len(args) == 2 and type(first) is list and first == [sx, sy]
    assert first[0] is sx and first[1] is sy
    assert objective.__self__ is engine and objective.__func__ is Engine.__dict__["_mse"]
    assert list(kwargs) == ["args", "method", "options"]
    assert type(kwargs["args"]) is tuple and len(kwargs["args"]) == 2
    assert kwargs["args"][0] is anchors and kwargs["args"][1] is ranges
    assert kwargs["method"] == "L-BFGS-B"
    options = kwargs["options"]
    assert list(options.items()) == [("ftol", 0.1), ("maxiter", 10)]
    assert type(options["ftol"]) is float and type(options["maxiter"]) is int
    # every call builds its own containers
    assert args2[1] is not first and kwargs2["options"] is not options
    assert kwargs2["args"] is not kwargs["args"] and kwargs2 == kwargs

    result = minimiser.result
    for p in (pos, pos2):
        assert type(p) is lde.Position
        assert p.x is result.x[0] and p.y is result.x[1]
        assert type(p.z) is int and p.z == 0
    assert engine.get_sse() is result.fun


def test_steps_read_in_order(minimiser):
    reads = []

    def recorded(name, value):
        return property(lambda self: reads.append(name) or value(self))

    class Start:
        x = recorded("x", lambda self: 1.0)
        y = recorded("y", lambda self: 2.0)
        z = property(lambda self: pytest.fail("z read"))

    class Result:
        fun = 0.5
        x = recorded("result.x", lambda self: [len(reads)] * 2)

    class Watched(Engine):
        _optimize = recorded("_optimize", lambda self: Engine._optimize.__get__(self))
        _mse = recorded("_mse", lambda self: "objective")
        anchor_positions = recorded("anchors", lambda self: [])

    minimiser.result = Result()
    pos = Watched(1).compute_tag_position([], Start())
    assert reads == ["_optimize", "x", "y", "_mse", "anchors", "result.x", "result.x"]
    assert (pos.x, pos.y) == (6, 7)


def test_optimize_passes_its_start_unchanged(minimiser):
    engine = Engine(1)
    engine.set_anchor_positions([])
    minimiser.result.x = np.array([7.0, 8.0, 9.0])
    start = (1, 2, 3, 4)
    pos = engine._optimize([1.0], start)
    assert minimiser.calls[0][0][1] is start
    assert same(pos.x, np.float64(7.0)) and same(pos.y, np.float64(8.0)) and pos.z == 0


def no_y(engine):
    return engine.compute_tag_position([1.0], SimpleNamespace(x=1.0))


def solve(engine):
    return engine.compute_tag_position(object(), SimpleNamespace(x=1.0, y=2.0))


NEW_FUN = 0.75
UNCHANGED = "unchanged"


class Failure(NamedTuple):
    """A failing solve: `setup(engine, monkeypatch)` where given, then
    `call(engine)` raises `exception`("`message`") with the traceback
    `entries`; `sse` is the error value afterwards (UNCHANGED, or None where
    the engine is not the one failing), `calls` the minimiser calls made."""

    name: str
    setup: Optional[Callable[..., Any]]
    call: Callable[[Any], Any]
    exception: type
    message: str
    entries: list
    sse: Any
    calls: int


FAILURES = [
    Failure(
        "binding compute",
        None,
        lambda e: e.compute_tag_position([1.0]),
        TypeError,
        "compute_tag_position() takes exactly 3 positional arguments (2 given)",
        [BINDS_COMPUTE],
        UNCHANGED,
        0,
    ),
    Failure(
        "start without y",
        None,
        no_y,
        AttributeError,
        "'types.SimpleNamespace' object has no attribute 'y'",
        [CALLS_OPTIMIZE],
        UNCHANGED,
        0,
    ),
    Failure(
        "_optimize not callable",
        lambda e, m: setattr(e, "_optimize", None),
        solve,
        TypeError,
        "'NoneType' object is not callable",
        [CALLS_OPTIMIZE],
        UNCHANGED,
        0,
    ),
    Failure(
        "binding _optimize",
        None,
        lambda e: e._optimize([1.0]),
        TypeError,
        "_optimize() takes exactly 3 positional arguments (2 given)",
        [BINDS_OPTIMIZE],
        UNCHANGED,
        0,
    ),
    Failure(
        "minimize missing",
        lambda e, m: m.delattr(lde, "minimize"),
        solve,
        NameError,
        "name 'minimize' is not defined",
        [CALLS_OPTIMIZE, CALLS_MINIMIZE],
        UNCHANGED,
        0,
    ),
    Failure(
        "no _mse",
        None,
        lambda e: Engine._optimize(SimpleNamespace(), [1.0], [0.0, 0.0]),
        AttributeError,
        "'types.SimpleNamespace' object has no attribute '_mse'",
        [READS_MSE],
        None,
        0,
    ),
    Failure(
        "no anchors",
        lambda e, m: delattr(e, "anchor_positions"),
        solve,
        AttributeError,
        "'DebugPostionEngine' object has no attribute 'anchor_positions'",
        [CALLS_OPTIMIZE, READS_ANCHORS],
        UNCHANGED,
        0,
    ),
    Failure(
        "minimiser raises",
        lambda e, m: setattr(lde.minimize, "error", KeyError("inner")),
        solve,
        KeyError,
        "'inner'",
        [CALLS_OPTIMIZE, CALLS_MINIMIZE],
        UNCHANGED,
        1,
    ),
    Failure(
        "result without fun",
        lambda e, m: setattr(lde.minimize, "result", SimpleNamespace(x=[1, 2])),
        solve,
        AttributeError,
        "'types.SimpleNamespace' object has no attribute 'fun'",
        [CALLS_OPTIMIZE, STORES_SSE],
        UNCHANGED,
        1,
    ),
    Failure(
        "sse refused",
        None,
        lambda e: Engine._optimize(Refusing("sse", _mse=None, anchor_positions=[]), [], []),
        AttributeError,
        "refused sse",
        [STORES_SSE],
        None,
        1,
    ),
    Failure(
        "Position missing",
        lambda e, m: m.delattr(lde, "Position"),
        solve,
        NameError,
        "name 'Position' is not defined",
        [CALLS_OPTIMIZE, BUILDS_POSITION],
        NEW_FUN,
        1,
    ),
    Failure(
        "result without x",
        lambda e, m: setattr(lde.minimize, "result", SimpleNamespace(fun=NEW_FUN)),
        solve,
        AttributeError,
        "'types.SimpleNamespace' object has no attribute 'x'",
        [CALLS_OPTIMIZE, BUILDS_POSITION],
        NEW_FUN,
        1,
    ),
    Failure(
        "x with one item",
        lambda e, m: setattr(lde.minimize.result, "x", [1.0]),
        solve,
        IndexError,
        "list index out of range",
        [CALLS_OPTIMIZE, BUILDS_POSITION],
        NEW_FUN,
        1,
    ),
    Failure(
        "Position raises",
        lambda e, m: m.setattr(lde, "Position", lambda x, y, z: 1 / 0),
        solve,
        ZeroDivisionError,
        "division by zero",
        [CALLS_OPTIMIZE, BUILDS_POSITION],
        NEW_FUN,
        1,
    ),
]


@pytest.mark.parametrize("case", FAILURES, ids=[case.name for case in FAILURES])
def test_failures(monkeypatch, case):
    stand_in = MinimiserStandIn(fun=NEW_FUN)
    monkeypatch.setattr(lde, "minimize", stand_in)
    engine = Engine(1)
    engine.set_anchor_positions([lde.Position(0.0, 0.0, 0)])
    engine.sse = before = object()
    if case.setup is not None:
        case.setup(engine, monkeypatch)
    with pytest.raises(case.exception) as info:
        case.call(engine)
    assert str(info.value) == case.message
    assert entries(info.value) == case.entries
    if case.sse is UNCHANGED:
        assert engine.get_sse() is before
    elif case.sse is not None:
        assert same(engine.get_sse(), case.sse)
    assert len(stand_in.calls) == case.calls


def test_missing_minimize_is_reported_before_missing_anchors(monkeypatch):
    monkeypatch.delattr(lde, "minimize")
    with pytest.raises(NameError, match="'minimize'"):
        Engine(1).compute_tag_position(object(), lde.Position(0, 0, 0))


def test_builtins_minimize_is_the_fallback(monkeypatch):
    import builtins

    stand_in = MinimiserStandIn()
    monkeypatch.delattr(lde, "minimize")
    monkeypatch.setattr(builtins, "minimize", stand_in, raising=False)
    engine = Engine(1)
    engine.set_anchor_positions([])
    engine.compute_tag_position([1.0], lde.Position(0, 0, 0))
    assert len(stand_in.calls) == 1


def test_rebinding_takes_effect_at_the_next_call(monkeypatch):
    engine = build(lde, [(0.0, 0.0, 0), (10.0, 0.0, 0), (0.0, 10.0, 0)])
    start = lde.Position(1.0, 1.0, 0)
    ranges = [5.0, 7.0, 8.0]
    real = engine.compute_tag_position(ranges, start)
    assert type(real) is lde.Position

    monkeypatch.setattr(lde, "Position", lambda x, y, z: ("P", x, y, z))
    assert engine.compute_tag_position(ranges, start) == ("P", real.x, real.y, 0)
    monkeypatch.undo()

    # an _mse on the instance is what the minimiser gets
    seen = []
    engine._mse = lambda x, locations, distances: seen.append(list(x)) or 0.0
    pos = engine.compute_tag_position(ranges, start)
    assert seen[0] == [1.0, 1.0] and engine.get_sse() == 0.0
    assert (pos.x, pos.y) == (1.0, 1.0)
    del engine._mse

    # so is an _optimize on the instance, and one of a subclass
    engine._optimize = lambda measurements, initial_position: (measurements, initial_position)
    assert engine.compute_tag_position(ranges, start) == (ranges, [1.0, 1.0])

    class Sub(Engine):
        def _optimize(self, measurements, initial_position):
            return "sub"

    assert Sub(3).compute_tag_position(ranges, start) == "sub"
    del engine._optimize
    again = engine.compute_tag_position(ranges, start)
    assert same(again.x, real.x) and same(again.y, real.y)

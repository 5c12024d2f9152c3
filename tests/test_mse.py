"""The residual error function `_mse`, against the pure-Python model."""

import builtins
import random
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace
from typing import Any, NamedTuple

import numpy as np
import pytest

import lv_debug_engine as lde
import pure_model as pm
from engine_support import entries, outcome, same
from traceback_entries import LINE, line

MSE = lde.DebugPostionEngine._mse
MODEL_MSE = pm.DebugPostionEngine._mse


def anchor(x, y, z=0):
    return lde.Position(x, y, z)


# Number makers: each takes a random.Random and returns one coordinate or range.
def host_int(r):
    return r.randint(-20, 20)


def host_float(r):
    return r.uniform(-20.0, 20.0)


def np_f64(r):
    return np.float64(r.uniform(-20.0, 20.0))


def np_f32(r):
    return np.float32(r.uniform(-20.0, 20.0))


def np_int(r):
    return r.choice([np.int64, np.int32, np.int16])(r.randint(-20, 20))


def fraction(r):
    return Fraction(r.randint(-400, 400), r.randint(1, 30))


def decimal(r):
    return Decimal(r.randint(-20000, 20000)) / Decimal(1000)


def size1_array(r):
    return np.array([r.uniform(-20.0, 20.0)])


def range_triple(r):
    return np.array([r.uniform(0.0, 30.0) for _ in range(3)])


def mixed(r):
    return r.choice([host_int, host_float, np_f64, np_f32, np_int, fraction])(r)


# name: (parameter vector component, anchor coordinate, range, containers for
# the parameter vector, containers for the measurement list)
KINDS = {
    "int": (host_int, host_int, host_int, (list, tuple), (list, tuple)),
    "float": (host_float, host_float, host_float, (list, tuple), (list, tuple)),
    "float64-vector": (host_float, host_float, host_float, (np.array,), (np.array, list)),
    "float64-scalars": (np_f64, np_f64, np_f64, (list, tuple, np.array), (list, np.array)),
    "float32": (np_f32, np_f32, np_f32, (list, np.array), (list, np.array)),
    "numpy-int": (np_int, np_int, np_int, (list, tuple), (list, tuple)),
    "fraction": (fraction, fraction, fraction, (list, tuple), (list, tuple)),
    "decimal-coordinates": (decimal, decimal, host_float, (list, tuple), (list,)),
    "decimal-ranges": (host_float, host_float, decimal, (list,), (list,)),
    "size1-array-anchors": (host_float, size1_array, host_float, (list, np.array), (list,)),
    "array-ranges": (host_float, host_float, range_triple, (list, np.array), (list, np.array)),
    "mixed": (mixed, mixed, mixed, (list, tuple), (list, tuple)),
}


def random_case(r, kind):
    component, coordinate, distance, vectors, measurement_lists = KINDS[kind]
    n_anchors, n_ranges = r.randint(0, 5), r.randint(0, 5)
    x = r.choice(vectors)([component(r) for _ in range(r.choice([2, 2, 3]))])
    anchors = [anchor(coordinate(r), coordinate(r), coordinate(r)) for _ in range(n_anchors)]
    ranges = [distance(r) for _ in range(n_ranges)]
    if n_ranges:
        ranges = r.choice(measurement_lists)(ranges)
    return x, anchors, ranges


# Random cases pass one-item arrays to math.sqrt (deprecated by NumPy 1.25)
# and may overflow NumPy scalars; both implementations warn alike.
@pytest.mark.filterwarnings(
    "ignore:Conversion of an array with ndim > 0 to a scalar:DeprecationWarning",
    "ignore:overflow encountered in:RuntimeWarning",
    "ignore:invalid value encountered in:RuntimeWarning",
)
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_matches_model(kind):
    r = random.Random(kind)
    for case in range(60):
        x, anchors, ranges = random_case(r, kind)
        got = outcome(lambda: MSE(None, x, anchors, ranges))  # noqa: B023 (called at once)
        want = outcome(lambda: MODEL_MSE(None, x, anchors, ranges))  # noqa: B023 (called at once)
        assert got == want, (case, x, anchors, ranges, got, want)


@pytest.mark.parametrize(
    "x, anchors, ranges, expected",
    [
        # the worked example, and a measurement list longer than the anchors
        ((3.0, 4.0, 7.0), [anchor(0, 0, 0), anchor(6, 0, 5)], (5.0, 4.0), 0.5),
        ((3.0, 4.0, 7.0), [anchor(0, 0, 0), anchor(6, 0, 5)], (5.0, 4.0, 9.0), 0.3333333333333333),
        # extra anchors are ignored; the sum is divided by the ranges' count
        ([3.0, 4.0], [anchor(0, 0), anchor(6, 0), anchor(99, 99)], [5.0, 4.0], 0.5),
        # no anchors: the parameter vector is never read
        (object(), [], [1.0, 2.0], 0.0),
        # integers throughout still give a host float
        ((3, 4), [anchor(0, 0, 0)], [5], 0.0),
        # anchors need only x and y
        ([3.0, 4.0], [SimpleNamespace(x=0, y=0)], [4.0], 1.0),
        # ranges given as a NumPy array
        (np.array([3.0, 4.0]), [anchor(0, 0), anchor(6, 0)], np.array([5.0, 4.0]), np.float64(0.5)),
    ],
)
def test_known_values(x, anchors, ranges, expected):
    engine = lde.DebugPostionEngine(len(anchors))
    assert same(engine._mse(x, anchors, ranges), expected)
    # self is never read: any object serves through the class
    assert same(MSE("not an engine", x=x, locations=anchors, distances=ranges), expected)


class Probe:
    """A number that logs every operation applied to it, with its operands."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def _op(self, op, left, right):
        def show(v):
            return v.name if isinstance(v, Probe) else f"{type(v).__name__} {v!r}"

        name = f"({show(left)} {op} {show(right)})"
        self.log.append(name)
        return Probe(self.log, name)

    def __sub__(self, other):
        return self._op("-", self, other)

    def __rsub__(self, other):
        return self._op("-", other, self)

    def __add__(self, other):
        return self._op("+", self, other)

    def __radd__(self, other):
        return self._op("+", other, self)

    def __pow__(self, other):
        return self._op("**", self, other)

    def __truediv__(self, other):
        return self._op("/", self, other)

    def __float__(self):
        self.log.append(f"float {self.name}")
        return 1.0


@pytest.mark.parametrize("function", [MSE, MODEL_MSE])
def test_operations_and_operands(function):
    log = []

    def probes(*names):
        return [Probe(log, name) for name in names]

    x = probes("x0", "x1")
    anchors = [anchor(*probes("ax", "ay")), anchor(*probes("bx", "by"))]
    result = function(None, x, anchors, probes("d0", "d1"))
    assert log == [
        "(x0 - ax)",
        "((x0 - ax) ** int 2)",
        "(x1 - ay)",
        "((x1 - ay) ** int 2)",
        "(((x0 - ax) ** int 2) + ((x1 - ay) ** int 2))",
        "float (((x0 - ax) ** int 2) + ((x1 - ay) ** int 2))",
        "(float 1.0 - d0)",
        "((float 1.0 - d0) ** int 2)",
        "(float 0.0 + ((float 1.0 - d0) ** int 2))",
    ] + [
        "(x0 - bx)",
        "((x0 - bx) ** int 2)",
        "(x1 - by)",
        "((x1 - by) ** int 2)",
        "(((x0 - bx) ** int 2) + ((x1 - by) ** int 2))",
        "float (((x0 - bx) ** int 2) + ((x1 - by) ** int 2))",
        "(float 1.0 - d1)",
        "((float 1.0 - d1) ** int 2)",
        "((float 0.0 + ((float 1.0 - d0) ** int 2)) + ((float 1.0 - d1) ** int 2))",
        "(((float 0.0 + ((float 1.0 - d0) ** int 2)) + ((float 1.0 - d1) ** int 2)) / int 2)",
    ]
    assert result.name == log[-1]


class Vector:
    """A two-component parameter vector that counts its reads."""

    def __init__(self, *items):
        self.items, self.reads = items, 0

    def __getitem__(self, i):
        self.reads += 1
        return self.items[i]


class RaisingIterator:
    def __init__(self, *items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise KeyError("broken")
        return self.items.pop(0)


class Failure(NamedTuple):
    """A failing call of the error function; one-shot arguments (callables)
    are made anew for each of the two calls."""

    x: Any
    anchors: Any
    ranges: Any
    exception: type
    line: int


FAILURES = [
    Failure([0.0, 0.0], 5, [1.0], TypeError, LINE.pairs),
    Failure([0.0, 0.0], [anchor(0, 0)], None, TypeError, LINE.pairs),
    Failure([0.0, 0.0], lambda: RaisingIterator(anchor(0, 0)), [1.0, 2.0], KeyError, LINE.pairs),
    Failure([0.0], [anchor(0, 0)], [1.0], IndexError, LINE.distance),
    Failure(7, [anchor(0, 0)], [1.0], TypeError, LINE.distance),
    Failure([0.0, 0.0], [SimpleNamespace(x=1)], [1.0], AttributeError, LINE.distance),
    # x[0], location.x, x[1], location.y are read in this order
    Failure([0.0], [SimpleNamespace(x=1)], [1.0], IndexError, LINE.distance),
    Failure(7, [SimpleNamespace()], [1.0], TypeError, LINE.distance),
    Failure(["a", 0.0], [anchor(0, 0)], [1.0], TypeError, LINE.distance),
    Failure([1j, 0.0], [anchor(0, 0)], [1.0], TypeError, LINE.distance),
    Failure([np.zeros(2), 0.0], [anchor(0, 0)], [1.0], TypeError, LINE.distance),
    Failure([0.0, 0.0], [anchor(0, 0)], ["1.0"], TypeError, LINE.add_square),
    Failure([0.0, 0.0], [anchor(3, 4)], [Decimal(1)], TypeError, LINE.add_square),
    Failure([0.0, 0.0], [anchor(1e200, 0)], [0.0], OverflowError, LINE.distance),
    Failure([0.0, 0.0], [anchor(0, 0)], [], ZeroDivisionError, LINE.divide),
    Failure([0.0, 0.0], [], [], ZeroDivisionError, LINE.divide),
    Failure([0.0, 0.0], [anchor(0, 0)], lambda: iter([1.0]), TypeError, LINE.divide),
]


@pytest.mark.parametrize("case", FAILURES)
def test_failures(case):
    def arguments():
        return [a() if callable(a) else a for a in (case.x, case.anchors, case.ranges)]

    got = outcome(lambda: MSE(None, *arguments()), lines=entries)
    assert got[:3] == outcome(lambda: MODEL_MSE(None, *arguments()))
    assert got[:2] == ["raise", case.exception.__name__]
    assert got[3:] == [[["_mse", case.line]]]


def test_one_shot_ranges_are_consumed_before_the_length_error():
    x, ranges = Vector(0.0, 0.0), iter([1.0, 2.0, 3.0])
    with pytest.raises(TypeError, match=r"object of type 'list_iterator' has no len\(\)"):
        MSE(None, x, [anchor(0, 0)] * 3, ranges)
    assert x.reads == 6 and list(ranges) == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None, [0, 0], []), {}),
        ((None, [0, 0], [], [1], 5), {}),
        ((None, [0, 0], [], [1]), {"extra": 1}),
        ((None, [0, 0], []), {"locations": []}),
    ],
)
def test_binding_errors_enter_at_the_first_line(args, kwargs):
    with pytest.raises(TypeError) as info:
        MSE(*args, **kwargs)
    assert str(info.value).startswith("_mse() ")
    assert entries(info.value) == [("_mse", line("def _mse("))]


class FakeMath:
    """A stand-in for the math module whose sqrt returns a fixed value and
    can rebind the module's `math` once it has been called."""

    def __init__(self, value, then=None):
        self.value, self.then = value, then

    def sqrt(self, _):
        if self.then is not None:
            lde.math = self.then
        return self.value


def test_math_is_looked_up_at_every_pair(monkeypatch):
    monkeypatch.setattr(lde, "math", FakeMath(1.0, then=FakeMath(2.0)))
    # distances 1.0 then 2.0 from the two stand-ins, ranges 0: (1 + 4) / 2
    assert MSE(None, [0.0, 0.0], [anchor(5, 5), anchor(7, 7)], [0, 0]) == 2.5


def test_deleted_math_is_a_name_error_at_the_first_pair(monkeypatch):
    monkeypatch.delattr(lde, "math")
    x = Vector(3.0, 4.0)
    with pytest.raises(NameError, match=r"^name 'math' is not defined$") as info:
        MSE(None, x, [anchor(0, 0)], [5.0])
    assert entries(info.value) == [("_mse", LINE.distance)] and x.reads == 0
    # the builtins' math is the fallback
    monkeypatch.setattr(builtins, "math", FakeMath(6.0), raising=False)
    assert MSE(None, x, [anchor(0, 0)], [5.0]) == 1.0


def test_rebinding_builtin_zip_changes_nothing(monkeypatch):
    def broken_zip(*args):
        raise AssertionError("zip looked up again")

    monkeypatch.setattr(builtins, "zip", broken_zip)
    assert MSE(None, (3.0, 4.0), [anchor(0, 0), anchor(6, 0)], (5.0, 4.0)) == 0.5

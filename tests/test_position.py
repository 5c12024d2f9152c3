"""The point record: storage, printable form, failures and the behaviour of
a plain class (identity equality, pickling, copying)."""

import copy
import pickle

import numpy as np
import pytest

import lv_debug_engine as lde
import pure_model
from engine_support import OnlyX, RefusingStores, module_entries
from traceback_entries import LINE

Position = lde.Position


class Text:
    def __str__(self):
        return "text"


@pytest.mark.parametrize(
    "x,y,z,text",
    [
        (1, 2, 3, "(1, 2, 3)"),
        (1.5, -2.0, 0, "(1.5, -2.0, 0)"),
        ("a", None, [1, 2], "(a, None, [1, 2])"),
        (Position(1, 2, 3), 4, 5, "((1, 2, 3), 4, 5)"),
        (np.float64(0.5), np.int64(7), np.array([1, 2]), "(0.5, 7, [1 2])"),
        (Text(), True, 1e100, "(text, True, 1e+100)"),
    ],
)
def test_printable_form(x, y, z, text):
    p = Position(x, y, z)
    assert repr(p) == str(p) == "{}".format(p) == text
    assert p.x is x and p.y is y and p.z is z


def test_keywords_in_any_order_store_the_same():
    a, b, c = object(), object(), object()
    p = Position(z=c, y=b, x=a)
    assert (p.x, p.y, p.z) == (a, b, c)
    assert list(vars(p)) == ["x", "y", "z"]


def test_store_order_and_second_init():
    order = []

    class Watched(Position):
        def __setattr__(self, name, value):
            order.append(name)
            super().__setattr__(name, value)

    class Planar(Watched):
        def __init__(self, x, y):
            super().__init__(x, y, z=0)

    p = Watched(1, 2, 3)
    p.__init__(4, 5, 6)
    assert order == ["x", "y", "z"] * 2
    assert (p.x, p.y, p.z) == (4, 5, 6)
    assert repr(Planar(y=2, x=1)) == "(1, 2, 0)"


class RefusingPosition(RefusingStores, Position):
    """A Position that refuses stores of the names in `refused`."""


@pytest.mark.parametrize(
    "refused,stored",
    [
        ("x", []),
        ("y", ["x"]),
        ("z", ["x", "y"]),
    ],
)
def test_failing_store(refused, stored):
    cls = type("R", (RefusingPosition,), {"refused": (refused,)})
    obj = cls.__new__(cls)
    exc = exc_info_of(obj.__init__, 1, 2, 3)
    assert type(exc) is AttributeError and str(exc) == "refused " + refused
    assert module_entries(exc) == [
        ("lv_debug_engine.Position.__init__", getattr(LINE, "store_" + refused))
    ]
    assert list(vars(obj)) == stored


def exc_info_of(func, *args):
    try:
        func(*args)
    except Exception as exc:
        return exc
    raise AssertionError("no exception")


def test_init_on_an_object_with_slots():
    obj = OnlyX()
    exc = exc_info_of(Position.__init__, obj, 1, 2, 3)
    assert isinstance(exc, AttributeError)
    assert module_entries(exc) == [("lv_debug_engine.Position.__init__", LINE.store_y)]
    assert obj.x == 1


class BadFormat:
    def __format__(self, format_spec):
        raise ValueError("no format")


def _deleted_y():
    p = Position(1, 2, 3)
    del p.y
    return p


@pytest.mark.parametrize(
    "make,error",
    [
        (_deleted_y, AttributeError),
        (lambda: Position(1, BadFormat(), 3), ValueError),
        (lambda: Position.__new__(Position), AttributeError),
    ],
    ids=["deleted", "format", "never-set"],
)
def test_failing_repr(make, error):
    p = make()
    exc = exc_info_of(repr, p)
    assert type(exc) is error
    assert module_entries(exc) == [("lv_debug_engine.Position.__repr__", LINE.format)]


def test_repr_restored_after_setting_again():
    p = _deleted_y()
    with pytest.raises(AttributeError):
        repr(p)
    p.y = 9
    assert repr(p) == "(1, 9, 3)"


def test_methods_applied_to_other_objects():
    class Other:
        pass

    o = Other()
    assert Position.__init__(o, 1, 2, 3) is None
    o.extra = "hidden"
    assert Position.__repr__(o) == "(1, 2, 3)"


def test_plain_class_behaviour():
    a, b = Position(1, 2, 3), Position(1, 2, 3)
    assert a != b and a == a
    assert hash(a) == object.__hash__(a)
    assert Position.__bases__ == (object,) and Position.__doc__ is None
    # (copy and pickle leave a cache of slot names on a class they handled)
    # (classes defined in Python gain two bookkeeping entries from 3.13 on)
    assert [k for k in vars(Position) if k != "__slotnames__"] == [
        k
        for k in vars(pure_model.Position)
        if k not in ("__firstlineno__", "__static_attributes__", "__slotnames__")
    ]
    assert Position.__qualname__ == "Position" and Position.__module__ == "lv_debug_engine"
    a.w = 4
    assert repr(a) == "(1, 2, 3)"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol):
    p = Position(1.5, [1, 2], "z")
    p.extra = 7
    q = pickle.loads(pickle.dumps(p, protocol))
    assert type(q) is Position
    assert vars(q) == vars(p)
    assert repr(q) == repr(p)


@pytest.mark.parametrize("copier,shared", [(copy.copy, True), (copy.deepcopy, False)])
def test_copies(copier, shared):
    p = Position([1], 2, Position(0, 0, 0))
    q = copier(p)
    assert type(q) is Position and q is not p
    assert repr(q) == repr(p)
    assert (q.x is p.x) is shared and (q.z is p.z) is shared


def test_repr_reads_x_y_z_in_order():
    reads = []

    class Logged(Position):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    assert repr(Logged(1, 2, 3)) == "(1, 2, 3)"
    assert [r for r in reads if r in "xyz"] == ["x", "y", "z"]


def test_failures_hold_no_references():
    import sys

    value = object()

    class Bad:
        def __format__(self, format_spec):
            raise ValueError(value)

    before = sys.getrefcount(value)
    for _ in range(3):
        for refused in ("x", "y", "z"):
            cls = type("R", (RefusingPosition,), {"refused": (refused,)})
            exc_info_of(cls, value, value, value)
        p = Position(value, value, value)
        del p.z
        exc_info_of(repr, p)
        exc_info_of(repr, Position(value, Bad(), value))
        del p
    assert sys.getrefcount(value) == before


def test_self_containing_position_fails_cleanly():
    p = Position(1, 2, 3)
    p.x = p
    with pytest.raises(RecursionError):
        repr(p)
    p.x = 1
    assert repr(p) == "(1, 2, 3)"

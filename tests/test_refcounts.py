"""Reference accounting: no call, successful or failing, may gain or lose a
reference to its arguments, to the module's shared objects or to what it
returns, and a long run of solves must not grow the process."""

import gc
import math
import os
import sys
from collections.abc import Callable
from typing import Any, NamedTuple, Optional

import pytest

import lv_debug_engine as lde
from engine_support import QUICK, NoStorage, OnlyX
from hostile_support import HostileError

P = lde.Position
E = lde.DebugPostionEngine
CALLS = 60 if QUICK else 2000
SOLVES = 20 if QUICK else 300


# ---------------------------------------------------------------------------
# Hostile helpers.


class Raises:
    """Every operation the engine can apply to a value raises HostileError."""

    def __getattr__(self, name):
        raise HostileError(name)

    def _raise(self, *args):
        raise HostileError()

    __sub__ = __rsub__ = __add__ = __radd__ = __iadd__ = __pow__ = _raise
    __getitem__ = __len__ = __iter__ = __format__ = __truediv__ = _raise


class Texty:
    """A coordinate whose offsets add up to text, which sqrt rejects."""

    def __rsub__(self, other):
        return self

    def __pow__(self, other, mod=None):
        return self

    def __add__(self, other):
        return "text"


class NoSse(E):
    """Refuses a new `sse` once it has anchors."""

    def __setattr__(self, name, value):
        if name == "sse" and "anchor_positions" in vars(self):
            raise HostileError(name)
        object.__setattr__(self, name, value)


class Result:
    def __init__(self, fun, x):
        self.fun = fun
        self.x = x


# Shared objects of the module that only a caller-supplied minimiser or
# operand can see: captured once, then watched in every case.
captured = {}


def capture_minimize(fun, x0, args, method, options):
    captured.update(method=method, ftol=options["ftol"], options_keys=list(options))
    return Result(fun(x0, *args), [x0[0], x0[1]])


class Grab:
    """Sums to itself, keeping the running sum it was added to (the 0.0)."""

    def __radd__(self, other):
        captured["zero"] = other
        return 0.0

    def __pow__(self, other, mod=None):
        return self

    def __rsub__(self, other):
        return self


def _capture_constants():
    saved = lde.minimize
    lde.minimize = capture_minimize
    try:
        e = E(1)
        e.set_anchor_positions([P(0.0, 0.0, 0)])
        e.compute_tag_position([1.0], P(1.0, 1.0, 0))
    finally:
        lde.minimize = saved
    E._mse(None, [0.0, 0.0], [P(0.0, 0.0, 0)], [Grab()])
    return [captured["method"], captured["ftol"], captured["zero"]]


SHARED = None


def shared_objects():
    global SHARED
    if SHARED is None:
        SHARED = [lde, sys.modules["lv_debug_engine"]]
        SHARED += list(vars(lde).values())
        for cls in (P, E):
            SHARED += list(vars(cls).values())
            SHARED += [m.__code__ for m in vars(cls).values() if hasattr(m, "__code__")]
        SHARED += _capture_constants()
        SHARED += [zip, enumerate, math.sqrt]
        # Singletons and cached small numbers are shared with everything else.
        SHARED = [o for o in SHARED if not (o is None or type(o) in (bool, int))]
    return SHARED


# ---------------------------------------------------------------------------
# The cases: each builds (call, objects to watch, expected exception, fresh)
# where `fresh` says the call returns a new object that nobody else holds.


def anchors():
    return [P(0.0, 0.0, 0), P(4.0, 0.0, 0), P(0.0, 3.0, 0)]


def engine(anchor_list=None):
    e = E(3)
    e.set_anchor_positions(anchors() if anchor_list is None else anchor_list)
    return e


def floats(n):
    return [float(i) + 0.25 for i in range(n)]


class patched:
    """Rebinds (or deletes, value None) a module name for one case."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __enter__(self):
        self.saved = vars(lde).get(self.name)
        if self.value is None:
            del vars(lde)[self.name]
        else:
            setattr(lde, self.name, self.value)

    def __exit__(self, *exc):
        setattr(lde, self.name, self.saved)


class Call(NamedTuple):
    """A call, the objects whose counts it must leave as they were, the
    exception it raises (None: it returns) and whether what it returns is
    a new object that only the caller holds."""

    call: Callable[[], Any]
    watched: list
    raises: Optional[type]
    fresh: bool


class Rebound(NamedTuple):
    """A call made with the module's `name` bound to `value` (None: deleted),
    the exception it raises (None: it returns), the objects to watch and how
    often to call it."""

    name: str
    value: Any
    call: Callable[[], Any]
    raises: Optional[type]
    watched: list = []
    calls: int = 0


def position_cases():
    a, b, c, d = floats(4)
    p = P(a, b, c)
    no_y = P(a, b, c)
    del no_y.y
    bad_format = P(Raises(), b, c)
    return {
        "Position()": Call(lambda: P(a, b, c), [a, b, c], None, True),
        "Position() kw": Call(lambda: P(z=c, y=b, x=a), [a, b, c], None, True),
        "Position() count": Call(lambda: P(a, b), [a, b], TypeError, False),
        "Position() unexpected kw": Call(lambda: P(a, b, c, w=d), [a, b, c, d], TypeError, False),
        "Position() multiple": Call(lambda: P(a, b, c, x=d), [a, b, c, d], TypeError, False),
        "Position() missing kw": Call(lambda: P(a, y=b, w=d), [a, b, d], TypeError, False),
        "__init__ store x": Call(
            lambda: P.__init__(NoStorage(), a, b, c),
            [a, b, c],
            AttributeError,
            False,
        ),
        "__init__ store y": Call(
            lambda: P.__init__(OnlyX(), a, b, c),
            [a, b, c],
            AttributeError,
            False,
        ),
        "repr": Call(lambda: repr(p), [p, a, b, c], None, True),
        "repr missing y": Call(lambda: repr(no_y), [no_y, a, c], AttributeError, False),
        "repr format raises": Call(
            lambda: repr(bad_format), [bad_format, b, c], HostileError, False
        ),
        "repr keyword": Call(lambda: P.__repr__(self=p), [p], TypeError, False),
        "repr count": Call(lambda: P.__repr__(p, p), [p], TypeError, False),
    }


def engine_cases():
    n, m1, m2, m3 = floats(4)
    e = engine()
    sse = 1.0e-3 + 0.0
    e.sse = sse
    box = type("Box", (), {})()
    bare = type("Box", (), {})()
    locs = anchors()
    dists = floats(3)
    vec = [1.0, 2.0]
    one = [1.0]
    strange = [P(Raises(), 0.0, 0)]
    texty = [P(Texty(), 0.0, 0)]
    return {
        "engine()": Call(lambda: E(n), [n], None, True),
        "engine() kw": Call(lambda: E(nb_anchors=n), [n], None, True),
        "engine() count": Call(lambda: E(), [], TypeError, False),
        "engine() two": Call(lambda: E(n, n), [n], TypeError, False),
        "engine __init__ store": Call(
            lambda: E.__init__(NoStorage(), n), [n], AttributeError, False
        ),
        "set anchors": Call(lambda: e.set_anchor_positions(locs), [e, locs], None, False),
        "set anchors kw": Call(
            lambda: E.set_anchor_positions(self=box, anchor_positions=locs),
            [box, locs],
            None,
            False,
        ),
        "set anchors store": Call(
            lambda: E.set_anchor_positions(NoStorage(), locs),
            [locs],
            AttributeError,
            False,
        ),
        "set anchors unexpected": Call(
            lambda: e.set_anchor_positions(locs, foo=n),
            [e, locs, n],
            TypeError,
            False,
        ),
        "get_sse": Call(lambda: e.get_sse(), [e, sse], None, False),
        "get_sse missing": Call(lambda: E.get_sse(bare), [bare], AttributeError, False),
        "get_sse keyword": Call(lambda: E.get_sse(self=e), [e], TypeError, False),
        "get_sse count": Call(lambda: e.get_sse(n), [e, n], TypeError, False),
        "_mse": Call(lambda: e._mse(vec, locs, dists), [e, vec, locs, dists], None, True),
        "_mse kw": Call(
            lambda: E._mse(distances=dists, locations=locs, x=vec, self=e),
            [e, vec, locs, dists],
            None,
            True,
        ),
        "_mse count": Call(lambda: e._mse(vec, locs), [e, vec, locs], TypeError, False),
        "_mse empty": Call(lambda: e._mse(vec, [], []), [e, vec], ZeroDivisionError, False),
        "_mse no length": Call(
            lambda: e._mse(vec, locs, iter(dists)),
            [e, vec, locs, dists],
            TypeError,
            False,
        ),
        "_mse not iterable": Call(
            lambda: e._mse(vec, n, dists), [e, vec, n, dists], TypeError, False
        ),
        "_mse short vector": Call(
            lambda: e._mse(one, locs, dists),
            [e, one, locs, dists],
            IndexError,
            False,
        ),
        "_mse hostile anchor": Call(
            lambda: e._mse(vec, strange, dists),
            [e, vec, strange, dists],
            HostileError,
            False,
        ),
        "_mse hostile vector": Call(
            lambda: e._mse(Raises(), locs, dists),
            [e, locs, dists],
            HostileError,
            False,
        ),
        "_mse sqrt rejects": Call(
            lambda: e._mse(vec, texty, dists),
            [e, vec, texty, dists],
            TypeError,
            False,
        ),
        "_mse bad range": Call(lambda: e._mse(vec, locs, ["a"]), [e, vec, locs], TypeError, False),
        "_mse hostile range": Call(
            lambda: e._mse(vec, locs, [Raises()]), [e, vec, locs], HostileError, False
        ),
        "_mse hostile ranges": Call(
            lambda: e._mse(vec, locs, Raises()), [e, vec, locs], HostileError, False
        ),
    }


def solve_cases():
    start = P(1.0, 1.0, 0)
    x0 = [1.0, 1.0]
    meas = [2.5, 2.5, 2.5]
    e = engine()
    fresh = E(3)
    bad_fun = NoSse(3)
    bad_fun.set_anchor_positions(anchors())
    broken = engine([P(object(), 0.0, 0)])
    no_y = type("Start", (), {"x": 1.0})()
    return {
        "solve": Call(lambda: e.compute_tag_position(meas, start), [e, meas, start], None, True),
        "solve kw": Call(
            lambda: e.compute_tag_position(initial_position=start, measurements=meas),
            [e, meas, start],
            None,
            True,
        ),
        "_optimize": Call(lambda: e._optimize(meas, x0), [e, meas, x0], None, True),
        "solve count": Call(lambda: e.compute_tag_position(meas), [e, meas], TypeError, False),
        "_optimize multiple": Call(
            lambda: e._optimize(meas, x0, measurements=meas),
            [e, meas, x0],
            TypeError,
            False,
        ),
        "solve no anchors": Call(
            lambda: fresh.compute_tag_position(meas, start),
            [fresh, meas, start],
            AttributeError,
            False,
        ),
        "solve start without y": Call(
            lambda: e.compute_tag_position(meas, no_y),
            [e, meas, no_y],
            AttributeError,
            False,
        ),
        "solve _mse raises": Call(
            lambda: broken.compute_tag_position(meas, start),
            [broken, meas, start],
            TypeError,
            False,
        ),
        "solve sse store": Call(
            lambda: bad_fun.compute_tag_position(meas, start),
            [bad_fun, meas, start],
            HostileError,
            False,
        ),
    }


def patched_cases():
    start = P(1.0, 1.0, 0)
    meas = [2.5, 2.5, 2.5]
    e = engine()
    vec = [1.0, 2.0]

    def raising(*args, **kwargs):
        raise HostileError()

    # A result without `fun`, of one class for every call: a free-threaded
    # host keeps some memory of every class made (plain Python grows alike).
    no_fun = type("R", (), {})

    cases = {
        "minimize raises": Rebound(
            "minimize", raising, lambda: e.compute_tag_position(meas, start), HostileError
        ),
        "minimize missing": Rebound(
            "minimize",
            None,
            lambda: e.compute_tag_position(meas, start),
            NameError,
        ),
        "minimize short x": Rebound(
            "minimize",
            lambda *a, **k: Result(0.5, [1.0]),
            lambda: e.compute_tag_position(meas, start),
            IndexError,
        ),
        "minimize no fun": Rebound(
            "minimize",
            lambda *a, **k: no_fun(),
            lambda: e.compute_tag_position(meas, start),
            AttributeError,
        ),
        "minimize fake": Rebound(
            "minimize",
            capture_minimize,
            lambda: e.compute_tag_position(meas, start),
            None,
        ),
        "Position missing": Rebound(
            "Position",
            None,
            lambda: e.compute_tag_position(meas, start),
            NameError,
        ),
        "Position raises": Rebound(
            "Position", raising, lambda: e.compute_tag_position(meas, start), HostileError
        ),
        "math missing": Rebound("math", None, lambda: e._mse(vec, anchors(), meas), NameError),
        "math without sqrt": Rebound(
            "math",
            object(),
            lambda: e._mse(vec, anchors(), meas),
            AttributeError,
        ),
    }
    # Cases that leave the real minimiser in place solve for real: fewer calls.
    return {
        k: case._replace(
            watched=[o for o in (e, start, meas, vec, case.value) if o is not None],
            calls=SOLVES if case.name == "Position" else CALLS,
        )
        for k, case in cases.items()
    }


PLAIN = {**position_cases(), **engine_cases()}
SOLVES_CASES = solve_cases()
PATCHED = patched_cases()


def check(call, watched, exc, fresh, calls):
    shared = shared_objects()
    everything = list(watched) + shared

    def once():
        if exc is None:
            result = call()
            if fresh:
                # Nobody else holds it: counted as an object that only this
                # frame holds is (3.14 counts a name passed from the
                # evaluation stack without a reference of its own).
                alone = object()
                assert sys.getrefcount(result) == sys.getrefcount(alone)
            return
        try:
            call()
        except exc:
            pass
        else:
            raise AssertionError("no %s" % exc.__name__)

    for _ in range(10):  # fills the caches made at first use
        once()
    # A leak grows the process in every round. From 3.10 on, the host's and
    # SciPy's own caches go on filling over the first several hundred solves
    # (the plain-Python engine grows alike), then stop: there the round is
    # repeated until one stays small.
    for _ in range(1 if sys.version_info < (3, 10) else 4):
        gc.collect()
        before = [sys.getrefcount(o) for o in everything]
        blocks = sys.getallocatedblocks()
        for _ in range(calls):
            once()
        gc.collect()
        grown = sys.getallocatedblocks() - blocks
        after = [sys.getrefcount(o) for o in everything]
        changed = [(repr(o)[:60], b, a) for o, b, a in zip(everything, before, after) if a != b]
        assert changed == []
        if grown < calls // 4:
            break
    assert grown < calls // 4, grown


@pytest.mark.parametrize("name", list(PLAIN))
def test_calls_keep_references(name):
    check(*PLAIN[name], CALLS)


@pytest.mark.parametrize("name", list(SOLVES_CASES))
def test_solves_keep_references(name):
    check(*SOLVES_CASES[name], SOLVES)


@pytest.mark.parametrize("name", list(PATCHED))
def test_rebound_names_keep_references(name):
    case = PATCHED[name]
    with patched(case.name, case.value):
        check(case.call, case.watched, case.raises, case.raises is None, case.calls)


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_memory_stays_flat_over_many_solves():
    e = engine()
    start = P(1.0, 1.0, 0)
    meas = [2.5, 2.5, 2.5]
    rounds = 200 if QUICK else 2000

    def run():
        for _ in range(rounds):
            pos = e.compute_tag_position(meas, start)
            e.get_sse()
            repr(pos)

    run()  # warm-up: allocator pools, SciPy's caches
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_kib()
    run()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < rounds // 10
    # 100 bytes lost per solve would show as 200 KiB here. Under a
    # sanitizer the allocator keeps freed memory aside, so RSS tells nothing.
    if not QUICK and "asan" not in os.environ.get("LD_PRELOAD", ""):
        assert rss_kib() - rss < 150

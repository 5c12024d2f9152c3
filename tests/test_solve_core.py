"""The solve through SciPy's compiled core: where the module runs the
L-BFGS-B iterations itself, the fixes and error values are SciPy's to the
bit and of SciPy's types, on random problems against the plain-Python engine
and the generic build; and wherever a program could tell the difference,
the solve is left to SciPy's `minimize`, which each case below shows is
reached."""

import os
import random
import subprocess
import sys
import textwrap
import tracemalloc
from typing import Any, Callable, NamedTuple

import numpy as np
import pytest
import scipy.optimize._differentiable_functions as differentiable_functions
import scipy.optimize._lbfgsb as lbfgsb_core
import scipy.optimize._lbfgsb_py as lbfgsb_py
import scipy.optimize._minimize as minimize_module
import scipy.optimize._numdiff as numdiff
import scipy.optimize._optimize as optimize_module

import lv_debug_engine as lde
import pure_model as pm
from engine_support import GENERIC_BUILD, PUBLIC_API_BUILD, describe, outcome

TESTS = os.path.dirname(os.path.abspath(__file__))

# Random problems per run; LVDE_SOLVE_PROBLEMS asks for a longer one.
PROBLEMS = int(os.environ.get("LVDE_SOLVE_PROBLEMS", "2000"))
SEED = 27

SCIPY_RELEASE = tuple(int(p) for p in __import__("scipy").__version__.split(".")[:2])
# The releases whose solve the module runs itself (the README says which),
# in a build that reads the interpreter's internals or a free-threaded one
# (not one from the public C API alone, nor one for a later interpreter).
DRIVEN = (
    SCIPY_RELEASE in ((1, 13), (1, 15), (1, 17), (1, 18))
    and not PUBLIC_API_BUILD
    and sys.version_info < (3, 15)
)


def random_problem(r: random.Random) -> tuple[list[Any], Any, tuple[Any, Any]]:
    """Anchors as (x, y) pairs, ranges, and a start: 3 to 64 anchors, near
    and far starts, degenerate geometry, and every fast kind of number, with
    NumPy scalars and arrays among the ranges."""
    n = r.choice([3, 3, 4, 4, 5, 6, 8, 12, 16, 24, 32, 64])
    geometry = r.choice(["room", "room", "room", "line", "point", "wide", "far away"])
    span = {"wide": 1e4, "far away": 50.0}.get(geometry, 20.0)
    offset = 1e9 if geometry == "far away" else 0.0
    anchors = []
    for k in range(n):
        if geometry == "line":
            anchors.append((offset + k * r.uniform(0.5, 3), 2.0))
        elif geometry == "point":
            anchors.append((offset + 3.0, 4.0 + (k % 2) * 1e-9))
        else:
            anchors.append((offset + r.uniform(0, span), r.uniform(0, span)))
    tag = (offset + r.uniform(0, span), r.uniform(0, span))
    ranges: Any = [
        max(0.0, ((ax - tag[0]) ** 2 + (ay - tag[1]) ** 2) ** 0.5 + r.gauss(0, 0.05))
        for ax, ay in anchors
    ]
    start_kind = r.choice(["near", "near", "far", "on an anchor", "at the tag"])
    if start_kind == "near":
        start = (tag[0] + r.uniform(-2, 2), tag[1] + r.uniform(-2, 2))
    elif start_kind == "far":
        start = (tag[0] + r.uniform(-1e3, 1e3), tag[1] + r.uniform(-1e3, 1e3))
    elif start_kind == "on an anchor":
        start = anchors[0]
    else:
        start = tag
    numbers = r.choice(["float", "float", "int", "numpy scalars", "numpy array", "mixed"])
    if numbers == "int":
        anchors = [(round(x), round(y)) for x, y in anchors] if offset == 0 else anchors
        ranges = [round(d) for d in ranges]
        start = (round(start[0]), round(start[1])) if offset == 0 else start
    elif numbers == "numpy scalars":
        ranges = [np.float64(d) for d in ranges]
        anchors = [(np.float64(x), y) for x, y in anchors]
        start = (np.float64(start[0]), start[1])
    elif numbers == "numpy array":
        ranges = np.array(ranges)
    elif numbers == "mixed":
        ranges = [r.choice([float, np.float64, round])(d) for d in ranges]
    if r.random() < 0.1:
        ranges = ranges[: r.randint(1, n)]  # fewer ranges than anchors
    if isinstance(ranges, list) and r.random() < 0.3:
        ranges = tuple(ranges)
    return anchors, ranges, start


def solve(module: Any, anchors: Any, ranges: Any, start: Any) -> list[Any]:
    engine = module.DebugPostionEngine(len(anchors))
    engine.set_anchor_positions([module.Position(x, y, 0) for x, y in anchors])

    def fix() -> list[Any]:
        pos = engine.compute_tag_position(ranges, module.Position(start[0], start[1], 0))
        return [pos.x, pos.y, pos.z, engine.get_sse()]

    return outcome(fix, warned=True)


def solutions(module: Any, seed: int = SEED, count: int = PROBLEMS) -> list[Any]:
    r = random.Random(seed)
    return [solve(module, *random_problem(r)) for _ in range(count)]


def test_random_problems_give_scipys_bits_and_types(generic_build):
    got = solutions(lde)
    assert got == solutions(pm)
    assert got == generic_build.result("test_solve_core", "solutions")


@pytest.mark.parametrize(
    "anchors, ranges, start",
    [
        # not finite: SciPy's own warnings and NaN handling
        ([(0.0, 0.0), (4.0, 0.0), (0.0, 3.0)], [float("nan"), 4.0, 3.0], (1.0, 1.0)),
        ([(0.0, 0.0), (4.0, 0.0), (0.0, 3.0)], [float("inf"), 4.0, 3.0], (1.0, 1.0)),
        ([(float("inf"), 0.0), (4.0, 0.0), (0.0, 3.0)], [1.0, 4.0, 3.0], (1.0, 1.0)),
        ([(0.0, 0.0), (4.0, 0.0), (0.0, 3.0)], [1.0, 4.0, 3.0], (float("nan"), 1.0)),
        # squares that overflow, and ones in the subnormal range
        ([(0.0, 0.0), (1e200, 0.0), (0.0, 3.0)], [1.0, 4.0, 3.0], (1.0, 1.0)),
        ([(0.0, 0.0), (1e-160, 0.0), (0.0, 1e-160)], [0.0, 1e-160, 1e-160], (0.0, 0.0)),
        # no ranges, no anchors, a range that is not a number
        ([(0.0, 0.0)], [], (1.0, 1.0)),
        ([], [1.0, 2.0], (1.0, 1.0)),
        ([(0.0, 0.0), (4.0, 0.0)], ["a", 1.0], (1.0, 1.0)),
        # more anchors than the solve keeps without allocating
        ([(k * 0.5, (k % 7) * 1.0) for k in range(100)], [3.0 + k % 5 for k in range(100)], (1, 2)),
        # a start of three items, and of big ints
        ([(0.0, 0.0), (4.0, 0.0), (0.0, 3.0)], [1.0, 4.0, 3.0], (2**60, 1)),
    ],
)
def test_edge_problems_as_scipy_gives_them(anchors, ranges, start):
    assert solve(lde, anchors, ranges, start) == solve(pm, anchors, ranges, start)


def test_a_start_of_another_length_is_minimize_s():
    engine, model = lde.DebugPostionEngine(3), pm.DebugPostionEngine(3)
    for e, module in ((engine, lde), (model, pm)):
        e.set_anchor_positions([module.Position(x, y, 0) for x, y in [(0, 0), (4, 0), (0, 3)]])
    for start in ([1.0, 1.0, 1.0], [1.0], (1.0, 2.0), np.array([1.0, 2.0])):
        got = outcome(lambda s=start: describe(engine._optimize([1.0, 4.0, 3.0], s).x))
        assert got == outcome(lambda s=start: describe(model._optimize([1.0, 4.0, 3.0], s).x))


# ---------------------------------------------------------------------------
# Where the solve is left to minimize.

ROOM = [(0.0, 0.0), (10.0, 0.0), (10.0, 8.0), (0.0, 8.0)]
RANGES = [5.0, 6.71, 7.81, 6.40]


def scipy_peak(module: Any, anchors: Any = ROOM, ranges: Any = RANGES) -> int:
    """The most memory that Python's allocators held during one solve, above
    what they held before: SciPy's solve makes its arrays (the core's
    workspace alone is 9,840 bytes), the module's own makes none."""
    # Anchors of a class made here: on 3.9 and 3.10 a class whose instances
    # stopped sharing their attribute names (as tests of Position make
    # them) is read by the host's generic lookup, which the module's solve
    # leaves to minimize.
    point = type("Point", (), {"__init__": _plain_init})
    engine = module.DebugPostionEngine(len(anchors))
    engine.set_anchor_positions([point(x, y) for x, y in anchors])
    start = module.Position(5.0, 4.0, 0)
    engine.compute_tag_position(ranges, start)
    tracemalloc.start()
    try:
        engine.compute_tag_position(ranges, start)
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        engine.compute_tag_position(ranges, start)
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


SCIPY_ARRAYS = 9840


def _plain_init(self: Any, x: Any, y: Any) -> None:
    self.x, self.y = x, y


@pytest.mark.skipif(not DRIVEN or GENERIC_BUILD is None, reason="a SciPy the module drives")
def test_the_module_solves_without_scipys_machinery(generic_build):
    # What the decline cases below are seen against: the module's own solve
    # allocates no arrays, SciPy's (the generic build's too) does.
    assert scipy_peak(lde) < SCIPY_ARRAYS // 4
    assert scipy_peak(pm) > SCIPY_ARRAYS
    script = "import test_solve_core as t, lv_debug_engine as m\nprint(t.scipy_peak(m))"
    assert int(generic_build.run(script)) > SCIPY_ARRAYS


class Counter:
    """Counts the calls of `function`, which it wraps."""

    def __init__(self, function: Callable[..., Any]) -> None:
        self.function = function
        self.calls = 0

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls += 1
        return self.function(*args, **kwargs)


def counting_subclass(base: Any) -> Any:
    class Sub(base):  # type: ignore[misc, valid-type]
        calls = 0

        def _mse(self, x, locations, distances):
            Sub.calls += 1
            return super()._mse(x, locations, distances)

    return Sub


def engines(kind: str = "plain") -> list[Any]:
    """An engine of each implementation, the room's anchors set."""
    made = []
    for module in (lde, pm):
        cls = module.DebugPostionEngine
        if kind == "subclass":
            cls = counting_subclass(cls)
        engine = cls(4)
        engine.set_anchor_positions([module.Position(x, y, 0) for x, y in ROOM])
        made.append(engine)
    return made


def fixes(engine: Any, module: Any, ranges: Any = RANGES, start: Any = (5.0, 4.0)) -> list[Any]:
    got = []
    for shift in (0.0, 1.5, -20.0):
        s = module.Position(start[0] + shift, start[1] - shift, 0)
        got.append(outcome(lambda s=s: [engine.compute_tag_position(ranges, s), engine.get_sse()]))
    return got


class Decline(NamedTuple):
    name: str
    # Installs what is observed, for the engines' modules; gives what was
    # seen so far.
    install: Callable[[pytest.MonkeyPatch], Callable[[], Any]]


def counting(target: Any, name: str) -> Callable[[pytest.MonkeyPatch], Callable[[], Any]]:
    def install(mp: pytest.MonkeyPatch) -> Callable[[], Any]:
        counter = Counter(getattr(target, name))
        mp.setattr(target, name, counter)
        return lambda: counter.calls

    return install


def counting_method(cls: Any, name: str) -> Callable[[pytest.MonkeyPatch], Callable[[], Any]]:
    def install(mp: pytest.MonkeyPatch) -> Callable[[], Any]:
        original = getattr(cls, name)
        seen = [0]

        def method(self, *args, **kwargs):
            seen[0] += 1
            return original(self, *args, **kwargs)

        mp.setattr(cls, name, method)
        return lambda: seen[0]

    return install


def changed_defaults(mp: pytest.MonkeyPatch) -> Callable[[], Any]:
    # maxcor 3 and a step of 1e-6: SciPy's own results change with them.
    driver = lbfgsb_py._minimize_lbfgsb
    names = driver.__code__.co_varnames[: driver.__code__.co_argcount]
    defaults = list(driver.__defaults__)
    first = len(names) - len(defaults)
    defaults[names.index("maxcor") - first] = 3
    defaults[names.index("eps") - first] = 1e-6
    mp.setattr(lbfgsb_py._minimize_lbfgsb, "__defaults__", tuple(defaults))
    return lambda: 0


def seen_frames(setter: Callable[..., Any]) -> Callable[[pytest.MonkeyPatch], Callable[[], Any]]:
    def install(mp: pytest.MonkeyPatch) -> Callable[[], Any]:
        names: list[str] = []

        def hook(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "_minimize_lbfgsb":
                names.append(frame.f_code.co_name)

        setter(hook)
        # Undone with the test's other changes.
        mp.setattr(sys.modules[__name__], "_hook_set", lambda: setter(None), raising=False)
        return lambda: len(names)

    return install


def monitoring_tool(mp: pytest.MonkeyPatch) -> Callable[[], Any]:
    mon = sys.monitoring  # type: ignore[attr-defined]
    tool = 4
    names: list[str] = []
    mon.use_tool_id(tool, "probe")

    def start(code, offset):
        if code.co_name == "_minimize_lbfgsb":
            names.append(code.co_name)

    mon.register_callback(tool, mon.events.PY_START, start)
    mon.set_events(tool, mon.events.PY_START)

    def free() -> None:
        mon.set_events(tool, 0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)

    mp.setattr(sys.modules[__name__], "_hook_set", free, raising=False)
    return lambda: len(names)


def _hook_set() -> None:
    """Takes away what a case set that must go before anything else runs."""


DECLINES = [
    Decline("L-BFGS-B driver", counting(minimize_module, "_minimize_lbfgsb")),
    Decline("scalar function", counting(lbfgsb_py, "_prepare_scalar_function")),
    Decline("ScalarFunction", counting(optimize_module, "ScalarFunction")),
    Decline("finite differences", counting(differentiable_functions, "approx_derivative")),
    Decline("difference rule", counting(numdiff, "_dense_difference")),
    Decline("compiled core", counting(lbfgsb_core, "setulb")),
    Decline("numpy.copy", counting(np, "copy")),
    Decline(
        "a method of ScalarFunction",
        counting_method(optimize_module.ScalarFunction, "fun_and_grad"),
    ),
    Decline("OptimizeResult", counting_method(optimize_module.OptimizeResult, "__init__")),
    Decline("the driver's defaults", changed_defaults),
    Decline("profiler", seen_frames(sys.setprofile)),
    Decline("tracer", seen_frames(sys.settrace)),
]
if sys.version_info >= (3, 12):
    DECLINES.append(Decline("sys.monitoring", monitoring_tool))


@pytest.mark.parametrize("case", DECLINES, ids=[c.name for c in DECLINES])
def test_what_minimize_goes_through_is_watched(case, monkeypatch):
    engine, model = engines()
    seen = case.install(monkeypatch)
    try:
        got = fixes(engine, lde)
        seen_by_module = seen()
        expected = fixes(model, pm)
        seen_by_model = seen() - seen_by_module
    finally:
        _hook_set()
        monkeypatch.undo()
    assert got == expected
    assert seen_by_module == seen_by_model
    if case.name == "the driver's defaults":
        assert got != fixes(engine, lde)  # the outcome depended on them
    else:
        assert seen_by_module > 0


def test_a_wrapped_or_rebound_minimize_is_called(monkeypatch):
    engine, model = engines()
    for module in (lde, pm):
        monkeypatch.setattr(module, "minimize", Counter(module.minimize))
    assert fixes(engine, lde) == fixes(model, pm)
    assert lde.minimize.calls == pm.minimize.calls == 3


def test_an_overridden_error_function_is_called_as_often():
    # on the class
    engine, model = engines("subclass")
    assert fixes(engine, lde) == fixes(model, pm)
    assert type(engine).calls == type(model).calls > 0
    # on the instance
    engine, model = engines()
    for e in (engine, model):
        e._mse = Counter(e._mse)
    assert fixes(engine, lde) == fixes(model, pm)
    assert engine._mse.calls == model._mse.calls > 0


class Range(float):
    """A range of a class of the caller's: its subtraction is its own."""

    calls = 0

    def __rsub__(self, other):
        Range.calls += 1
        return other - float(self)


class Anchor:
    """An anchor whose x is a property of the caller's."""

    reads = 0

    def __init__(self, x, y):
        self._x, self.y = x, y

    @property
    def x(self):
        Anchor.reads += 1
        return self._x


def test_numbers_and_anchors_of_the_callers_see_every_read():
    engine, model = engines()
    ranges = [Range(d) for d in RANGES]
    got = fixes(engine, lde, ranges)
    module_calls, Range.calls = Range.calls, 0
    assert got == fixes(model, pm, ranges)
    assert module_calls == Range.calls > 0
    for e in (engine, model):
        e.set_anchor_positions([Anchor(x, y) for x, y in ROOM])
    got = fixes(engine, lde)
    module_reads, Anchor.reads = Anchor.reads, 0
    assert got == fixes(model, pm)
    assert module_reads == Anchor.reads > 0


def run_fresh(script: str) -> str:
    """What `script` printed in a new interpreter, from tests/."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        cwd=TESTS,
        capture_output=True,
        text=True,
        check=True,
    )
    return out.stdout


FRESH = """
    import scipy, scipy.optimize._numdiff as numdiff
    import lv_debug_engine as lde, pure_model as pm, test_solve_core as t
    {before}
    same = t.solutions(lde, count=50) == t.solutions(pm, count=50)
    print(t.scipy_peak(lde) > t.SCIPY_ARRAYS, same)
"""


@pytest.mark.skipif(not DRIVEN, reason="a SciPy the module drives")
@pytest.mark.parametrize(
    "before",
    [
        # a SciPy whose internals the module has not read
        "scipy.__version__ = '1.19.0'",
        # a SciPy that differs from what the driver does, found by the check
        # at first use (on its problem far from the origin, where the step
        # is the relative one)
        "eps = numdiff._eps_for_method\n    numdiff._eps_for_method = lambda *a: 2 * eps(*a)",
        # a stand-in of the caller's for a function SciPy's solve goes
        # through, put there before the first solve: never taken for SciPy's
        # own, so that its calls are all made
        "d = numdiff._dense_difference\n    numdiff._dense_difference = lambda *a, **k: d(*a, **k)",
    ],
    ids=["later SciPy", "check at first use", "stand-in before the first solve"],
)
def test_the_solve_is_scipys_for_the_whole_process(before):
    assert run_fresh(FRESH.format(before=before)).split() == ["True", "True"]


def near_the_limit(module: Any) -> list[Any]:
    """Solves with fewer and fewer frames left before the recursion limit:
    what each gave (a fix, or the RecursionError of SciPy's frames)."""
    engine = module.DebugPostionEngine(4)
    engine.set_anchor_positions([module.Position(x, y, 0) for x, y in ROOM])
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    limit = sys.getrecursionlimit()
    got = []
    try:
        # The depth as the host counts it (with calls of C functions up to
        # 3.10): the least limit it accepts here.
        depth -= 2
        while True:
            try:
                sys.setrecursionlimit(depth + 3)
                sys.setrecursionlimit(limit)
                break
            except RecursionError:
                depth += 1
        for left in range(130, 3, -3):
            sys.setrecursionlimit(depth + left)
            start = module.Position(5.0, 4.0, 0)
            got.append(outcome(lambda s=start: engine.compute_tag_position(RANGES, s)))
    finally:
        sys.setrecursionlimit(limit)
    return got


def recursion_errors_by_type(got):
    """The outcomes with a RecursionError's message left out: which of the
    host's checks trips in the last frames (a call, a comparison) depends on
    what the process's caches, SciPy's and the host's, met before, which
    differs between the suite's process and a fresh child."""
    return [g[:2] if g[0] == "raise" and g[1] == "RecursionError" else g for g in got]


def test_near_the_recursion_limit_the_solve_is_minimize_s(generic_build):
    got = near_the_limit(lde)
    assert any(g[0] == "raise" for g in got) and got[0][0] == "ok"
    assert recursion_errors_by_type(got) == recursion_errors_by_type(
        generic_build.result("test_solve_core", "near_the_limit")
    )

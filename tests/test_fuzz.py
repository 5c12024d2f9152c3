"""Hostile-input fuzzing against the pure-Python model.

Hypothesis draws recipes: plain data that `build` turns into objects for one
implementation (the extension module or tests/pure_model.py). Each recipe is
built twice, once per implementation, so objects with side effects (mutating
the anchor list, rebinding module names, re-entering the engine) act on their
own side only. Both sides must give the same value (floats compared
bit-exactly) or the same exception type and text, and leave the engines in
the same state.

LVDE_FUZZ_EXAMPLES raises the number of examples per property (make
fuzz-long); LVDE_FUZZ_REPEAT repeats every call on the module side and checks
that each repetition agrees.
"""

import functools
import importlib.util
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lv_debug_engine as lde
import pure_model
from engine_support import GENERIC_BUILD, QUICK, describe, outcome
from fresh_interpreter import CHILDREN, child_env, run_script
from hostile_support import HostileError

EXAMPLES = int(os.environ.get("LVDE_FUZZ_EXAMPLES", "60" if QUICK else "300"))
REPEAT = int(os.environ.get("LVDE_FUZZ_REPEAT", "1"))
fuzz = settings(
    max_examples=EXAMPLES,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)

CALLS = [0]  # calls made into the module, reported at the end

# Hostile numbers overflow NumPy scalars and make NaNs on purpose, in both
# implementations and inside SciPy's minimiser: those warnings stay warnings,
# so that both sides compute on to the same inf or nan.
pytestmark = pytest.mark.filterwarnings(
    "ignore:overflow encountered in:RuntimeWarning",
    "ignore:invalid value encountered in:RuntimeWarning",
)


@pytest.fixture(scope="module", autouse=True)
def report_calls():
    yield
    sys.stderr.write("\nfuzz: %d calls into lv_debug_engine\n" % CALLS[0])


# ---------------------------------------------------------------------------
# Recipes.

BEHAVIOURS = ["raise", "text", "none", "nan", "inf", "huge", "num", "negative"]
OPERATIONS = [
    "x",
    "y",
    "sub",
    "rsub",
    "add",
    "radd",
    "pow",
    "iadd",
    "len",
    "iter",
    "getitem",
    "format",
    "float",
]

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(10**30), 10**30),
    st.sampled_from([10**400, -(10**400), 0, 2**63, float("nan"), float("-inf")]),
)

hostile = st.dictionaries(st.sampled_from(OPERATIONS), st.sampled_from(BEHAVIOURS), min_size=1).map(
    lambda d: ("hostile", tuple(sorted(d.items())))
)

# Values with side effects on the implementation that runs them.
side_effects = st.sampled_from(
    [
        ("append_anchor",),
        ("pop_anchor",),
        ("clear_anchors",),
        ("del_math",),
        ("bad_math",),
        ("rebind_sqrt",),
        ("del_position",),
        ("nested_mse",),
        ("nested_solve",),
        ("set_anchors",),
        ("read_sse",),
    ]
)

scalars = st.one_of(
    numbers.map(lambda v: ("num", v)),
    hostile,
    side_effects.map(lambda s: ("effect",) + s),
    st.just(("text",)),
)


def anchor_recipe():
    return st.one_of(
        st.tuples(st.just("anchor"), scalars, scalars),
        st.tuples(
            st.just("anchor"), numbers.map(lambda v: ("num", v)), numbers.map(lambda v: ("num", v))
        ),
        hostile,
    )


sequences = st.lists(st.one_of(scalars, numbers.map(lambda v: ("num", v))), max_size=4)
anchor_lists = st.one_of(
    st.lists(anchor_recipe(), max_size=4).map(lambda items: ("list", items)),
    st.lists(anchor_recipe(), max_size=4).map(lambda items: ("iter", items)),
    hostile,
)
measurement_lists = st.one_of(
    sequences.map(lambda items: ("list", items)),
    sequences.map(lambda items: ("tuple", items)),
    sequences.map(lambda items: ("iter", items)),
    st.lists(st.floats(0, 10), max_size=4).map(lambda items: ("array", items)),
    hostile,
)
vectors = st.one_of(
    sequences.map(lambda items: ("list", items)),
    st.lists(st.floats(-10, 10), min_size=2, max_size=3).map(lambda items: ("array", items)),
    hostile,
)


# ---------------------------------------------------------------------------
# Building a recipe for one implementation.


class Side:
    """One implementation with the objects of the example under way."""

    def __init__(self, mod):
        self.mod = mod
        self.engine = None
        self.anchors = None


def behaviour(kind, op):
    if kind == "raise":
        raise HostileError(op)
    return {
        "text": "text",
        "none": None,
        "nan": float("nan"),
        "inf": float("inf"),
        "huge": 10**400,
        "num": 1.5,
        "negative": -3,
    }[kind]


class HostileBase:
    pass


def make_hostile(recipe):
    ops = dict(recipe)
    ns = {}

    def plain(op):
        return lambda self, *a: behaviour(ops[op], op)

    for op, dunder in [
        ("sub", "__sub__"),
        ("rsub", "__rsub__"),
        ("add", "__add__"),
        ("radd", "__radd__"),
        ("pow", "__pow__"),
        ("iadd", "__iadd__"),
        ("float", "__float__"),
    ]:
        if op in ops:
            ns[dunder] = plain(op)
    if "getitem" in ops:
        # Two items at most, so that iteration through it ends.
        def getitem(self, i, kind=ops["getitem"]):
            if isinstance(i, int) and i > 1:
                raise IndexError(i)
            return behaviour(kind, "getitem")

        ns["__getitem__"] = getitem
    if "len" in ops:
        ns["__len__"] = plain("len")
    if "iter" in ops:
        kind = ops["iter"]
        ns["__iter__"] = (lambda self: iter([1.0, 2.0])) if kind == "num" else plain("iter")
    if "format" in ops:
        kind = ops["format"]
        ns["__format__"] = (lambda self, f: "ok") if kind == "num" else plain("format")
    for attr in ("x", "y"):
        if attr in ops:
            ns[attr] = property(plain(attr))
    return type("Hostile", (HostileBase,), ns)()


class Effect:
    """A number-like anchor coordinate whose reading acts on its side."""

    def __init__(self, side, what):
        self.side, self.what = side, what

    def act(self):
        side, mod, what = self.side, self.side.mod, self.what
        if what == "append_anchor" and isinstance(side.anchors, list) and len(side.anchors) < 8:
            side.anchors.append(mod.Position(1.0, 1.0, 0))
        elif what == "pop_anchor" and isinstance(side.anchors, list) and side.anchors:
            side.anchors.pop()
        elif what == "clear_anchors" and isinstance(side.anchors, list):
            side.anchors.clear()
        elif what == "del_math":
            vars(mod).pop("math", None)
        elif what == "bad_math":
            mod.math = object()
        elif what == "rebind_sqrt":
            mod.math = type("M", (), {"sqrt": staticmethod(lambda v: -1.0)})
        elif what == "del_position":
            vars(mod).pop("Position", None)
        elif what == "nested_mse" and side.engine is not None:
            return side.engine._mse([0.5, 0.5], [mod.Position(0.0, 0.0, 0)], [1.0])
        elif what == "nested_solve" and side.engine is not None and side.depth < 2:
            side.depth += 1
            try:
                inner = mod.DebugPostionEngine(1)
                inner.set_anchor_positions([mod.Position(0.0, 0.0, 0)])
                return inner.compute_tag_position([1.0], mod.Position(0.5, 0.5, 0)).x
            finally:
                side.depth -= 1
        elif what == "set_anchors" and side.engine is not None:
            side.engine.set_anchor_positions(side.anchors)
        elif what == "read_sse" and side.engine is not None:
            return side.engine.get_sse()
        return 0.25

    # As an operand it reads like 0.25, after acting.
    def __rsub__(self, other):
        return other - self.act()

    def __sub__(self, other):
        return self.act() - other

    def __float__(self):
        return float(self.act())


def build(recipe, side):
    tag = recipe[0]
    if tag == "num":
        return recipe[1]
    if tag == "text":
        return "text"
    if tag == "hostile":
        return make_hostile(recipe[1])
    if tag == "effect":
        return Effect(side, recipe[1])
    if tag == "anchor":
        return side.mod.Position(build(recipe[1], side), build(recipe[2], side), 0)
    if tag in ("list", "tuple", "iter"):
        items = [build(r, side) for r in recipe[1]]
        return {"list": list, "tuple": tuple, "iter": iter}[tag](items)
    if tag == "array":
        return np.array(recipe[1], dtype=float)
    raise AssertionError(recipe)


# ---------------------------------------------------------------------------
# Comparing outcomes.


def engine_state(side):
    return {
        k: "the list given" if v is side.anchors else describe(v)
        for k, v in vars(side.engine).items()
    }


def both(recipes, run, prepare=None):
    """Builds the recipes on each side, runs `run(side, *objects)` and
    compares outcomes and engine states."""
    results = []
    for mod in (lde, pure_model):
        saved = dict(vars(mod))
        side = Side(mod)
        side.depth = 0
        try:
            if prepare is not None:
                prepare(side)
            objects = [build(r, side) for r in recipes]
            got = outcome(lambda: run(side, *objects))  # noqa: B023 (called at once)
            if mod is lde:
                CALLS[0] += 1
                for _ in range(REPEAT - 1):
                    # Every repetition sees freshly built objects.
                    vars(mod).clear()
                    vars(mod).update(saved)
                    side = Side(mod)
                    side.depth = 0
                    if prepare is not None:
                        prepare(side)
                    again = [build(r, side) for r in recipes]
                    CALLS[0] += 1
                    assert outcome(lambda: run(side, *again)) == got  # noqa: B023 (called at once)
            state = engine_state(side) if side.engine is not None else None
        finally:
            vars(mod).clear()
            vars(mod).update(saved)
        results.append((got, state))
    assert results[0] == results[1]


# ---------------------------------------------------------------------------
# Properties.


@fuzz
@given(scalars, scalars, scalars)
def test_position_and_its_printable_form(x, y, z):
    both([x, y, z], lambda side, a, b, c: repr(side.mod.Position(a, b, c)))


@fuzz
@given(vectors, anchor_lists, measurement_lists)
def test_error_function(x, locations, distances):
    def prepare(side):
        side.engine = side.mod.DebugPostionEngine(3)

    def run(side, vec, locs, dists):
        if isinstance(locs, list):
            side.anchors = locs
        return side.engine._mse(vec, locs, dists)

    both([x, locations, distances], run, prepare)


finite = st.floats(-50, 50)
plain_anchors = st.lists(
    st.tuples(
        st.just("anchor"), finite.map(lambda v: ("num", v)), finite.map(lambda v: ("num", v))
    ),
    min_size=1,
    max_size=4,
)
starts = st.one_of(
    st.tuples(
        st.just("anchor"), finite.map(lambda v: ("num", v)), finite.map(lambda v: ("num", v))
    ),
    st.tuples(st.just("anchor"), scalars, scalars),
    hostile,
)


@fuzz
@given(
    st.one_of(plain_anchors.map(lambda items: ("list", items)), anchor_lists),
    measurement_lists,
    starts,
)
def test_solve(anchors, measurements, start):
    def prepare(side):
        side.engine = side.mod.DebugPostionEngine(len(anchors[1]) if anchors[0] == "list" else 0)

    def run(side, locs, meas, initial):
        side.anchors = locs
        side.engine.set_anchor_positions(locs)
        pos = side.engine.compute_tag_position(meas, initial)
        return pos, side.engine.get_sse()

    both([anchors, measurements, start], run, prepare)


# A stand-in minimiser that re-enters the engine before and after it
# evaluates the objective, then hands back a result built from what it saw.
reentries = st.lists(
    st.sampled_from(["solve", "mse", "set_anchors", "sse", "raise", "rebind", "objective"]),
    min_size=1,
    max_size=5,
)


@fuzz
@given(
    plain_anchors.map(lambda items: ("list", items)),
    st.lists(finite, min_size=1, max_size=4),
    reentries,
    st.sampled_from(["x", "short", "nofun", "scalar"]),
)
def test_minimiser_reentering_the_engine(anchors, ranges, steps, result_kind):
    def prepare(side):
        mod = side.mod
        real = vars(mod)["minimize"]

        def minimiser(fun, x0, args, method, options):
            assert (method, options) == ("L-BFGS-B", {"ftol": 0.1, "maxiter": 10})
            seen = []
            for step in steps:
                if step == "objective":
                    seen.append(fun(x0, *args))
                elif step == "solve" and side.depth < 2:
                    side.depth += 1
                    try:
                        mod.minimize = real
                        seen.append(
                            side.engine.compute_tag_position(
                                args[1], mod.Position(x0[0], x0[1], 0)
                            ).x
                        )
                    finally:
                        mod.minimize = minimiser
                        side.depth -= 1
                elif step == "mse":
                    seen.append(side.engine._mse(x0, args[0], args[1]))
                elif step == "set_anchors":
                    side.engine.set_anchor_positions(args[0][:1])
                elif step == "sse":
                    seen.append(side.engine.get_sse())
                elif step == "raise":
                    raise HostileError(len(seen))
                elif step == "rebind":
                    mod.Position = lambda x, y, z: (x, y, z)
            x = {
                "x": [sum(map(float, seen)), 0.5],
                "short": [1.0],
                "scalar": 3.0,
                "nofun": [1.0, 2.0],
            }[result_kind]
            attrs = {"x": x} if result_kind == "nofun" else {"x": x, "fun": len(seen)}
            return type("Result", (), attrs)()

        mod.minimize = minimiser
        side.engine = mod.DebugPostionEngine(1)

    def run(side, locs, start):
        side.anchors = locs
        side.engine.set_anchor_positions(locs)
        return side.engine.compute_tag_position(ranges, start), side.engine.get_sse()

    both([anchors, ("anchor", ("num", 0.5), ("num", 0.5))], run, prepare)


@fuzz
@given(st.lists(scalars, min_size=3, max_size=3), st.sets(st.sampled_from("xyz")))
def test_refusing_instances(values, refuse):
    # Subclasses whose attribute stores fail part-way: the state left behind
    # must be the same attribute by attribute.
    def prepare(side):
        class Picky(side.mod.Position):
            def __setattr__(self, name, value):
                if name in refuse or isinstance(value, HostileBase):
                    raise HostileError(name)
                object.__setattr__(self, name, value)

        side.cls = Picky

    def run(side, *vals):
        p = side.cls.__new__(side.cls)
        out = outcome(lambda: side.mod.Position.__init__(p, *vals))
        return out, describe(p), outcome(lambda: repr(p))

    both(values, run, prepare)


def test_method_type_cannot_be_instantiated_or_subclassed():
    kind = type(lde.Position.__init__)
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        type("Sub", (kind,), {})


# The coverage-guided fuzzer's seed corpus (make fuzz), replayed through its
# harness on this build: each program must run alike on both engines, and the
# harness must still read the programs it was given.
FUZZ_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz")


def test_fuzzer_seed_corpus_runs_alike():
    found = importlib.util.spec_from_file_location(
        "fuzz_harness", os.path.join(FUZZ_DIR, "harness.py")
    )
    harness = importlib.util.module_from_spec(found)
    found.loader.exec_module(harness)
    corpus = os.path.join(FUZZ_DIR, "corpus")
    seeds = sorted(os.listdir(corpus))
    assert seeds
    for name in seeds:
        with open(os.path.join(corpus, name), "rb") as f:
            harness.check(f.read())
    CALLS[0] += len(seeds)


# Cycles of calls that run through C alone (property getters that are the
# module's own methods, tests/children/recursion_cycles.py) must end in
# RecursionError, as they do when the methods are Python functions. Run in a
# subprocess: a stack overflow is a crash.
RECURSION = [
    "get_sse reads sse",
    "get_sse of a subclass reads sse",
    "set_anchor_positions stores anchor_positions",
    "__repr__ reads x",
    "solve reads the start's x",
    "__format__ builds a Position",
]


def test_recursion_through_methods_is_an_error():
    outputs = {
        module: dict(
            line.split(" RecursionError ", 1)
            for line in run_script("recursion_cycles.py", module).splitlines()
        )
        for module in ("pure_model", "lv_debug_engine")
    }
    assert list(outputs["pure_model"]) == RECURSION
    assert list(outputs["lv_debug_engine"]) == RECURSION
    for cycle in RECURSION:
        words = outputs["lv_debug_engine"][cycle], outputs["pure_model"][cycle]
        assert same_recursion_words(*words), (cycle, words)


# The same cycles, each in a thread of its own with a small stack, in a
# child of its own (a crash ends only that child): where plain Python ends
# in RecursionError, so does the module, release and generic build alike, in
# the same words but where the host's own checks speak. Where plain Python
# overflows the stack, the module still ends in RecursionError: it checks the
# stack up to 3.13, and 3.14 checks it at every call.
SMALL_STACKS_KIB = [256, 512, 1024]
DEPTH_WORDS = "maximum recursion depth exceeded"


def cycles_in_thread(module, stack_kib, cycles, path=None):
    """What each of `cycles` ended in on `module` (pure_model or
    lv_debug_engine, found first on `path` where given), run one after the
    other in a thread with a stack of `stack_kib` KiB: {cycle: the
    RecursionError's message}, or None where the child crashed."""
    env = {"PYTHONPATH": path} if path else None
    script = os.path.join(CHILDREN, "recursion_cycles.py")
    proc = subprocess.run(
        [sys.executable, script, module, str(stack_kib), *cycles],
        env=child_env(env),
        capture_output=True,
        text=True,
        timeout=120,
    )
    if proc.returncode != 0:
        return None
    ended = dict(line.split(" RecursionError ", 1) for line in proc.stdout.splitlines())
    assert list(ended) == list(cycles), (proc.stdout, proc.stderr[-2000:])
    return ended


def same_recursion_words(module_words, plain_words):
    """Whether the module's RecursionError says what plain Python's says,
    but where the host's checks have words of their own: its count of C
    calls (plain Python's message then names the kind of call, and the
    module's calls are other C calls) or, from 3.14, its check of the stack,
    which frames of other sizes reach at other depths."""
    if module_words == plain_words:
        return True
    overflow = "Stack overflow (used "
    if sys.version_info >= (3, 14) and overflow in (
        module_words[: len(overflow)],
        plain_words[: len(overflow)],
    ):
        return True
    return plain_words.startswith(DEPTH_WORDS + " while ") and module_words.startswith(DEPTH_WORDS)


@pytest.mark.parametrize("stack_kib", SMALL_STACKS_KIB)
def test_recursion_in_a_small_thread_stack(stack_kib):
    # Plain Python's cycles one child each, since some crash; the module's
    # all in one child, since none may.
    plain = {}
    for cycle in RECURSION:
        ended = cycles_in_thread("pure_model", stack_kib, [cycle])
        plain[cycle] = None if ended is None else ended[cycle]
    builds = {"release": None}
    if GENERIC_BUILD is not None:
        builds["generic"] = GENERIC_BUILD
    for build, path in builds.items():
        ended = cycles_in_thread("lv_debug_engine", stack_kib, RECURSION, path)
        assert ended is not None, "the %s build crashed (plain Python: %s)" % (build, plain)
        for cycle, words in ended.items():
            assert words.startswith((DEPTH_WORDS, "Stack overflow (used ")), (build, cycle, words)
            if plain[cycle] is not None:
                assert same_recursion_words(words, plain[cycle]), (
                    build,
                    cycle,
                    words,
                    plain[cycle],
                )


def first_failing_depth(call):
    """How many frames deeper than its caller `call()` first raises
    RecursionError, as the recursion nears the limit."""

    def dive(depth):
        try:
            call()
        except RecursionError:
            return depth
        try:
            return dive(depth + 1)
        except RecursionError:
            return None

    return dive(0)


@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="from 3.12 on Python frames and C calls count against limits of their own",
)
@pytest.mark.parametrize(
    "make_call",
    [
        lambda mod: mod.DebugPostionEngine(1).get_sse,
        lambda mod: functools.partial(mod.DebugPostionEngine(1).set_anchor_positions, []),
    ],
    ids=["get_sse", "set_anchor_positions"],
)
def test_method_calls_count_against_the_recursion_limit_as_python_calls(make_call):
    # Where a Python function's call counts against the same limit as a C
    # call, a call of the module's methods takes the depth of a call of the
    # plain-Python ones.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        depths = [first_failing_depth(make_call(mod)) for mod in (lde, pure_model)]
    finally:
        sys.setrecursionlimit(limit)
    assert depths[0] is not None and depths[0] == depths[1]


def test_endless_pairing_stays_interruptible():
    # Endless iterables made in C alone: the pairing loop must still notice a
    # signal, as the loop of a Python function does. The timeout only keeps a
    # hang from stalling the suite.
    for module in ("lv_debug_engine", "pure_model"):
        out = run_script("endless_pairing.py", module, timeout=60)
        assert out == "KeyboardInterrupt\n", module


# Argument binding: any mix of positional and keyword arguments must succeed
# or fail as with the Python methods, and leave the same state. The texts of
# binding errors are the module's own, so only their kind is compared.
BINDING_TEXT = re.compile(
    r"positional argument|keyword argument|takes no keyword|"
    r"takes exactly one argument|required positional|"
    r"multiple values for argument"
)
METHODS = [
    ("Position", "__init__", ["self", "x", "y", "z"]),
    ("Position", "__repr__", ["self"]),
    ("DebugPostionEngine", "__init__", ["self", "nb_anchors"]),
    ("DebugPostionEngine", "set_anchor_positions", ["self", "anchor_positions"]),
    ("DebugPostionEngine", "compute_tag_position", ["self", "measurements", "initial_position"]),
    ("DebugPostionEngine", "get_sse", ["self"]),
    ("DebugPostionEngine", "_mse", ["self", "x", "locations", "distances"]),
    ("DebugPostionEngine", "_optimize", ["self", "measurements", "initial_position"]),
]


@fuzz
@given(
    st.sampled_from(METHODS),
    st.integers(0, 5),
    st.sets(
        st.sampled_from(
            [
                "self",
                "x",
                "y",
                "z",
                "nb_anchors",
                "anchor_positions",
                "measurements",
                "initial_position",
                "locations",
                "distances",
                "bogus",
            ]
        )
    ),
)
def test_argument_binding(method, npos, keywords):
    cls_name, name, params = method
    if len(params) == 1:
        keywords = set()  # a Python method would accept `self=`; these take none

    def run(side):
        mod = side.mod
        side.engine = mod.DebugPostionEngine(3)
        side.anchors = [mod.Position(0.0, 0.0, 0), mod.Position(4.0, 0.0, 0)]
        side.engine.set_anchor_positions(side.anchors)
        good = {
            "self": side.engine if cls_name != "Position" else mod.Position(1, 2, 3),
            "x": [1.0, 2.0] if name == "_mse" else 1.5,
            "y": 2.5,
            "z": 0,
            "nb_anchors": 2,
            "anchor_positions": side.anchors,
            "measurements": [2.5, 2.5],
            "initial_position": mod.Position(1.0, 1.0, 0),
            "locations": side.anchors,
            "distances": [2.5, 2.5],
            "bogus": 7,
        }
        args = [good[p] for p in params[:npos]] + [9.0] * (npos - len(params))
        kwargs = {k: good[k] for k in keywords}
        try:
            result = getattr(getattr(mod, cls_name), name)(*args, **kwargs)
        except TypeError as e:
            if BINDING_TEXT.search(str(e)):
                return "binding error"
            raise
        return result, describe(good["self"])

    both([], run)

#!/usr/bin/env python3
"""Coverage-guided differential fuzzing of the module against the
plain-Python engine, in one process (make fuzz).

Each input is read as a short program: anchor classes (the module's
Position, plain classes with and without __slots__, subclasses of Position,
classes whose `x` is a property that acts, classes with a finaliser),
numbers of every kind, and calls of the engine, some of them through
objects that rebind the module's names or change the anchor list while the
call reads it. The program is decoded once into plain data, then built and
run on each engine with objects of its own, and everything it gives (values
to the bit, types, exceptions and their messages, warnings, the engine's
attributes afterwards) must be the same on both, as the test suite's oracle
encodes it (tests/engine_support.py). A difference raises, which the fuzzer
reports with the input that made it; the module is built with
AddressSanitizer, whose reports end the run too.

Run with atheris's libFuzzer and AddressSanitizer runtime preloaded (see
tools/fuzz); `python fuzz/harness.py FILE...` without the fuzzer runs the
given inputs once each, which is how a finding is replayed.
"""

import decimal
import fractions
import os
import pickle
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import numpy as np  # noqa: E402

import lv_debug_engine  # noqa: E402
import pure_model  # noqa: E402
from engine_support import describe, outcome  # noqa: E402

ENGINES = (lv_debug_engine, pure_model)


class Reader:
    """The fuzzer's bytes as a stream of small choices; past the end every
    choice is the first one, so that every input is a complete program."""

    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def choice(self, options):
        return options[self.byte() % len(options)]

    def count(self, most):
        return self.byte() % (most + 1)

    def raw(self, n):
        return bytes(self.byte() for _ in range(n))


# ---------------------------------------------------------------------------
# Decoding: bytes into a program of plain data.

SPECIAL_FLOATS = [
    0.0,
    -0.0,
    1.0,
    -1.5,
    0.5,
    3.0,
    1e308,
    -1e308,
    5e-324,
    2.2250738585072014e-308,
    1e-160,
    1e160,
    float("inf"),
    float("-inf"),
    float("nan"),
    -float("nan"),
]
NUMBER_KINDS = [
    "float",
    "special",
    "int",
    "bigint",
    "bool",
    "f64",
    "f32",
    "f16",
    "i64",
    "fraction",
    "decimal",
    "complex",
    "text",
    "none",
    "array0",
    "acting",
    "index",
]


def decode_number(r):
    kind = r.choice(NUMBER_KINDS)
    if kind == "float":
        return (kind, np.frombuffer(r.raw(8), dtype="<f8")[0].item())
    if kind == "special":
        return (kind, r.choice(SPECIAL_FLOATS))
    if kind == "int":
        return (kind, r.byte() - 128)
    if kind == "bigint":
        return (
            kind,
            int.from_bytes(r.raw(r.count(24)), "little", signed=True) * r.choice([1, 10**300]),
        )
    if kind == "bool":
        return (kind, bool(r.byte() & 1))
    if kind in ("f64", "f32", "f16", "array0"):
        return (kind, np.frombuffer(r.raw(8), dtype="<f8")[0].item())
    if kind == "i64":
        return (kind, int(np.frombuffer(r.raw(8), dtype="<i8")[0]))
    if kind == "fraction":
        return (kind, (r.byte() - 128, r.byte() + 1))
    if kind == "decimal":
        return (kind, r.choice(["1.5", "-0", "NaN", "Infinity", "1e400", "3"]))
    if kind == "complex":
        return (kind, (r.byte() - 128, r.byte() - 128))
    if kind == "acting":
        return (kind, r.choice(EFFECTS))
    return (kind, None)


def build_number(recipe):
    kind, v = recipe
    if kind in ("float", "special", "int", "bigint", "bool", "i64"):
        return v
    if kind == "f64":
        return np.float64(v)
    if kind == "f32":
        with np.errstate(over="ignore"):
            return np.float32(v)
    if kind == "f16":
        with np.errstate(over="ignore"):
            return np.float16(v)
    if kind == "array0":
        return np.array(v)
    if kind == "fraction":
        return fractions.Fraction(*v)
    if kind == "decimal":
        return decimal.Decimal(v)
    if kind == "complex":
        return complex(*v)
    if kind == "text":
        return "1.0"
    if kind == "acting":
        return ActingNumber(SIDE[0], v)
    if kind == "index":
        return IndexOnly()
    return None


# The side whose program is being built and run, for the numbers that act.
SIDE = [None]


class ActingNumber:
    """Reads like 0.25 as an operand, a float or a field of a format, after
    acting on its side."""

    def __init__(self, side, effect):
        self.side, self.effect = side, effect

    def value(self):
        act(self.side, self.effect)
        return 0.25

    def __sub__(self, other):
        return self.value() - other

    def __rsub__(self, other):
        return other - self.value()

    def __float__(self):
        return self.value()

    def __format__(self, format_spec):
        return format(self.value(), format_spec)


class IndexOnly:
    """An integer to the index protocol alone."""

    def __index__(self):
        return 3


# What a property read or a finaliser does to its engine's side.
EFFECTS = [
    "nothing",
    "append_anchor",
    "pop_anchor",
    "clear_anchors",
    "del_math",
    "fake_math",
    "del_minimize",
    "fake_minimize",
    "del_position",
    "fake_position",
    "raise",
]
ANCHOR_KINDS = ["position", "plain", "slots", "subclass", "property", "finaliser", "missing_y"]
CALLS = [
    "mse",
    "solve",
    "solve",
    "repr",
    "set_anchors",
    "new_engine",
    "sse",
    "position",
    "binding",
    "pickle",
]
# Calls with other shapes of arguments: keywords, too few, too many, twice.
BINDINGS = [
    "mse_keywords",
    "mse_missing",
    "mse_extra",
    "mse_twice",
    "solve_keywords",
    "sse_keyword",
    "sse_through_class",
    "set_keyword",
    "position_keywords",
    "position_missing",
    "engine_keyword",
]


def decode_anchor(r):
    return (r.choice(ANCHOR_KINDS), decode_number(r), decode_number(r), r.choice(EFFECTS))


def decode_sequence(r, most):
    shape = r.choice(["list", "tuple", "array", "iter"])
    return (shape, [decode_number(r) for _ in range(r.count(most))])


def decode(data):
    r = Reader(data)
    program = {"nb": decode_number(r), "anchors": [decode_anchor(r) for _ in range(r.count(4))]}
    program["calls"] = []
    for _ in range(1 + r.count(3)):
        call = r.choice(CALLS)
        if call == "mse":
            program["calls"].append((call, decode_sequence(r, 3), decode_sequence(r, 4)))
        elif call == "solve":
            program["calls"].append(
                (call, decode_sequence(r, 4), decode_number(r), decode_number(r))
            )
        elif call == "binding":
            program["calls"].append(
                (call, r.choice(BINDINGS), decode_sequence(r, 3), decode_sequence(r, 4))
            )
        elif call in ("repr", "position", "pickle"):
            program["calls"].append((call, decode_number(r), decode_number(r), decode_number(r)))
        else:
            program["calls"].append((call, decode_number(r)))
    return program


# ---------------------------------------------------------------------------
# Building and running a program on one engine.


class Side:
    def __init__(self, mod):
        self.mod = mod
        self.anchors = []
        self.engine = None
        # The class as the program found it, whatever an effect rebinds.
        self.Position = mod.Position
        # Finalisers act only while the program runs, not when the garbage
        # collector meets them later, on another program's watch.
        self.live = True


class Refused(Exception):
    pass


def act(side, effect):
    mod = side.mod
    if not side.live:
        return
    if effect == "append_anchor" and len(side.anchors) < 8:
        side.anchors.append(side.Position(1.0, 2.0, 0))
    elif effect == "pop_anchor" and side.anchors:
        side.anchors.pop()
    elif effect == "clear_anchors":
        side.anchors.clear()
    elif effect == "del_math":
        vars(mod).pop("math", None)
    elif effect == "fake_math":
        mod.math = type("FakeMath", (), {"sqrt": staticmethod(lambda v: v * 0.5)})
    elif effect == "del_minimize":
        vars(mod).pop("minimize", None)
    elif effect == "fake_minimize":

        def minimize(fun, x0, args, method, options):
            value = fun(x0, *args)
            return type("Result", (), {"fun": value, "x": [x0[1], x0[0]]})()

        mod.minimize = minimize
    elif effect == "del_position":
        vars(mod).pop("Position", None)
    elif effect == "fake_position":
        mod.Position = lambda *a: ("made", a)
    elif effect == "raise":
        raise Refused(effect)


def anchor_class(side, kind, effect):
    base = side.Position
    if kind == "plain":

        class Plain:
            def __init__(self, x, y):
                self.x, self.y = x, y

        return Plain
    if kind == "slots":

        class Slotted:
            __slots__ = ("x", "y")

            def __init__(self, x, y):
                self.x, self.y = x, y

        return Slotted
    if kind == "subclass":

        class Sub(base):
            def __init__(self, x, y):
                super().__init__(x, y, 0)

        return Sub
    if kind == "property":

        class Acting:
            def __init__(self, x, y):
                self._x, self.y = x, y

            @property
            def x(self):
                act(side, effect)
                return self._x

        return Acting
    if kind == "finaliser":
        # Dropped from the side's keeping by another object's effect, or by
        # a list change, it acts while the engine is in a call.
        class Finalised:
            def __init__(self, x, y):
                self.x, self.y = x, y

            def __del__(self):
                try:
                    act(side, effect if effect != "raise" else "nothing")
                except Exception:  # noqa: BLE001 - a finaliser's error is only printed
                    pass

        return Finalised
    if kind == "missing_y":

        class OnlyX:
            def __init__(self, x, y):
                self.x = x

        return OnlyX
    return lambda x, y: base(x, y, 0)


def build_sequence(recipe):
    shape, items = recipe
    values = [build_number(n) for n in items]
    if shape == "tuple":
        return tuple(values)
    if shape == "iter":
        return iter(values)
    if shape == "array":
        try:
            return np.array(values, dtype=float)
        except (TypeError, ValueError, OverflowError):
            return values
    return values


def run(program, mod):
    saved = dict(vars(mod))
    side = Side(mod)
    SIDE[0] = side
    results = []
    try:
        for kind, x, y, effect in program["anchors"]:
            cls = anchor_class(side, kind, effect)
            anchor = cls(build_number(x), build_number(y))
            side.anchors.append(anchor)
        results.append(outcome(lambda: mod.DebugPostionEngine(build_number(program["nb"]))))
        side.engine = mod.DebugPostionEngine(len(side.anchors))
        side.engine.set_anchor_positions(side.anchors)
        for call in program["calls"]:
            results.append(outcome(lambda call=call: step(side, call), warned=True))
        results.append(
            {
                k: "the list" if v is side.anchors else describe(v)
                for k, v in vars(side.engine).items()
            }
        )
    finally:
        side.live = False
        vars(mod).clear()
        vars(mod).update(saved)
    return results


def step(side, call):
    engine = side.engine
    what = call[0]
    if what == "mse":
        return engine._mse(build_sequence(call[1]), side.anchors, build_sequence(call[2]))
    if what == "solve":
        start = side.Position(build_number(call[2]), build_number(call[3]), 0)
        return engine.compute_tag_position(build_sequence(call[1]), start), engine.get_sse()
    if what == "repr":
        return repr(side.Position(*(build_number(n) for n in call[1:])))
    if what == "position":
        p = side.Position(*(build_number(n) for n in call[1:]))
        return vars(p)
    if what == "set_anchors":
        engine.set_anchor_positions(side.anchors)
        return None
    if what == "binding":
        # The module's binding errors have words of their own (its calling
        # rules, which tests/test_calling_rules.py checks): only their type
        # is compared here, and the outcome of every call that binds.
        try:
            return bind(side, *call[1:])
        except TypeError:
            raise TypeError("a binding error or a TypeError of the call") from None
    if what == "pickle":
        if vars(side.mod).get("Position") is not side.Position:
            return "not picklable by reference"
        p = side.Position(*(build_number(n) for n in call[1:]))
        return pickle.loads(pickle.dumps(p))
    if what == "new_engine":
        side.engine = side.mod.DebugPostionEngine(build_number(call[1]))
        side.engine.set_anchor_positions(side.anchors)
        return None
    return engine.get_sse()


def bind(side, shape, first, second):
    engine, P = side.engine, side.Position
    E = type(engine)
    if shape == "mse_keywords":
        return engine._mse(
            distances=build_sequence(second), x=build_sequence(first), locations=side.anchors
        )
    if shape == "mse_missing":
        return engine._mse(build_sequence(first), side.anchors)
    if shape == "mse_extra":
        return engine._mse(build_sequence(first), side.anchors, build_sequence(second), 1)
    if shape == "mse_twice":
        return engine._mse(build_sequence(first), side.anchors, x=build_sequence(second))
    if shape == "solve_keywords":
        return engine.compute_tag_position(
            initial_position=P(0.5, 0.5, 0), measurements=build_sequence(second)
        )
    if shape == "sse_keyword":
        return engine.get_sse(self=engine)
    if shape == "sse_through_class":
        return E.get_sse(engine), E.get_sse(P(1, 2, 3))
    if shape == "set_keyword":
        return engine.set_anchor_positions(anchor_positions=list(build_sequence(first)))
    if shape == "position_keywords":
        return vars(P(z=0, y=build_sequence(second), x=build_sequence(first)))
    if shape == "position_missing":
        return P(build_sequence(first))
    return E(nb_anchors=build_sequence(first))


def check(data):
    program = decode(data)
    with warnings.catch_warnings():
        # NumPy's warnings of overflows and NaNs on purpose, from both sides
        # alike; every other warning is recorded and compared.
        warnings.filterwarnings("ignore", "overflow encountered", RuntimeWarning)
        warnings.filterwarnings("ignore", "invalid value encountered", RuntimeWarning)
        module, plain = (run(program, mod) for mod in ENGINES)
    if module != plain:
        raise AssertionError(
            "the module and the plain-Python engine differ\n%r\n%r\n%r" % (program, module, plain)
        )


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    try:
        import atheris
    except ImportError:
        atheris = None
    if atheris is None or os.environ.get("LVDE_FUZZ_REPLAY"):
        for path in args:
            with open(path, "rb") as f:
                check(f.read())
        print("fuzz: %d inputs replayed, no difference" % len(args))
        return
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

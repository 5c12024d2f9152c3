"""Argument binding of all eight methods, checked against an independent
reference binder over many argument shapes."""

import itertools
import types

import pytest

import lv_debug_engine as lde
from engine_support import METHOD_IDS, METHODS, MinimiserStandIn
from traceback_entries import module_tracebacks

P, E = lde.Position, lde.DebugPostionEngine


def reference_bind(name, params, one_argument, args, kwargs):
    """Returns ("ok", {param: value}) or ("error", text)."""
    n, p = len(params), len(args)
    if one_argument:
        if kwargs:
            return "error", "%s() takes no keyword arguments" % name
        if p != 1:
            return "error", "%s() takes exactly one argument (%d given)" % (name, p)
        return "ok", {"self": args[0]}

    def count(given):
        return "error", "%s() takes exactly %d positional arguments (%d given)" % (name, n, given)

    if kwargs is None:
        if p != n:
            return count(p)
        return "ok", dict(zip(params, args))
    if p > n:
        return count(p)
    bound = dict(zip(params, args))
    for i in range(p, n):
        if params[i] not in kwargs:
            return count(i)
        bound[params[i]] = kwargs[params[i]]
    if len(kwargs) > n - p:
        for key in kwargs:
            if key in params[p:]:
                continue
            if not isinstance(key, str):
                return "error", "%s() keywords must be strings" % name
            if key in params[:p]:
                return "error", "%s() got multiple values for keyword argument '%s'" % (name, key)
            return "error", "%s() got an unexpected keyword argument '%s'" % (name, key)
    return "ok", bound


class Bag:
    """A plain object whose attributes record what a method stored."""


def make_values(method):
    """Distinct values for every parameter, and a check of what the body
    did with the values that were bound."""
    self, method_name = Bag(), method.name
    if method.qualname == "Position.__init__":
        values = {"self": self, "x": "X", "y": "Y", "z": "Z"}

        def check(result, b):
            assert result is None
            assert (b["self"].x, b["self"].y, b["self"].z) == ("X", "Y", "Z")

    elif method_name == "__repr__":
        self.x, self.y, self.z = 1, 2, 3
        values = {"self": self}

        def check(result, b):
            assert result == "(1, 2, 3)"

    elif method_name == "__init__":
        values = {"self": self, "nb_anchors": "NB"}

        def check(result, b):
            assert result is None
            assert (b["self"].sse, b["self"].nb_anchors) == (0, "NB")

    elif method_name == "set_anchor_positions":
        values = {"self": self, "anchor_positions": "ANCHORS"}

        def check(result, b):
            assert result is None and b["self"].anchor_positions == "ANCHORS"

    elif method_name == "compute_tag_position":
        seen = []
        self._optimize = lambda *a, **k: seen.append((a, k)) or "RESULT"
        values = {
            "self": self,
            "measurements": "MEAS",
            "initial_position": types.SimpleNamespace(x=1, y=2),
        }

        def check(result, b):
            assert result == "RESULT"
            assert seen == [(("MEAS", [1, 2]), {})]

    elif method_name == "get_sse":
        self.sse = "SSE"
        values = {"self": self}

        def check(result, b):
            assert result == "SSE"

    elif method_name == "_mse":
        values = {"self": self, "x": [0, 0], "locations": [P(3, 4, 0)], "distances": [1]}

        def check(result, b):
            assert result == 16.0

    else:  # _optimize, with the module's minimiser replaced by a stand-in
        self._mse = "MSE"
        self.anchor_positions = "ANCHORS"
        values = {"self": self, "measurements": "MEAS", "initial_position": "START"}

        def check(result, b):
            ((args, kwargs),) = lde.minimize.calls
            assert args == ("MSE", "START")
            assert kwargs["args"] == ("ANCHORS", "MEAS")
            assert b["self"].sse == "FUN"
            assert (result.x, result.y, result.z) == ("X0", "X1", 0)

    return values, check


def argument_shapes(params):
    """Positional counts from none to two beyond the parameters, with no
    keywords, an empty keyword dictionary, and every subset of the
    parameter names plus an unknown name, in two orders."""
    names = list(params) + ["bogus"]
    for p in range(len(params) + 3):
        yield p, None
        for r in range(len(names) + 1):
            for subset in itertools.combinations(names, r):
                yield p, list(subset)
                if r > 1:
                    yield p, list(reversed(subset))


def equal_copy(text):
    """An equal string that is not the same object."""
    return "".join(list(text))


def entries_with_globals(error):
    """The module's traceback entries of `error`, with each frame's globals."""
    return [
        (tb.tb_frame.f_code.co_name, tb.tb_lineno, tb.tb_frame.f_globals)
        for tb in module_tracebacks(error)
    ]


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_binding_matches_reference(monkeypatch, method):
    func, name, params = method.of(lde), method.name, method.params
    one_argument = method.self_only
    failures = []
    for n_pos, keys in argument_shapes(params):
        monkeypatch.setattr(lde, "minimize", MinimiserStandIn(fun="FUN", x=("X0", "X1")))
        values, check = make_values(method)
        all_values = [values.get(k, "EXTRA%d" % i) for i, k in enumerate(params)]
        args = tuple(all_values[:n_pos]) + tuple("EXTRA%d" % i for i in range(len(params), n_pos))
        if keys is None:
            kwargs = None
        else:
            kwargs = {(equal_copy(k) if n_pos % 2 else k): values.get(k, "BOGUS") for k in keys}
        outcome, detail = reference_bind(name, params, one_argument, args, kwargs)
        shape = (n_pos, keys)
        try:
            result = func(*args, **(kwargs or {})) if kwargs is not None else func(*args)
        except TypeError as exc:
            if outcome != "error" or str(exc) != detail:
                failures.append((shape, outcome, detail, repr(exc)))
                continue
            entries = entries_with_globals(exc)
            expected = (
                []
                if one_argument
                else [("lv_debug_engine." + func.__qualname__, method.first_line, lde.__dict__)]
            )
            if [(n, line) for n, line, _ in entries] != [
                (n, line) for n, line, _ in expected
            ] or not all(g is lde.__dict__ for _, _, g in entries):
                failures.append((shape, "traceback", entries))
            continue
        if outcome != "ok":
            failures.append((shape, outcome, detail, "no error"))
            continue
        try:
            check(result, detail)
        except AssertionError as exc:
            failures.append((shape, "body", repr(exc)))
    assert failures == []


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_bound_method_counts_self(method):
    # Through an instance the host supplies self, so one value fewer binds.
    name, params = method.name, method.params
    obj = object.__new__(getattr(lde, method.cls))
    bound = getattr(obj, name)
    extra = tuple(range(len(params)))  # one too many once self is added
    with pytest.raises(TypeError) as info:
        bound(*extra)
    if method.self_only:
        assert str(info.value) == "%s() takes exactly one argument (%d given)" % (
            name,
            len(params) + 1,
        )
    else:
        assert str(info.value) == "%s() takes exactly %d positional arguments (%d given)" % (
            name,
            len(params),
            len(params) + 1,
        )


MULTI = [m for m in METHODS if not m.self_only]


@pytest.mark.parametrize("method", MULTI, ids=[m.qualname for m in MULTI])
def test_non_string_keyword_seen_by_the_method(method):
    _testcapi = pytest.importorskip("_testcapi")

    func, name, params = method.of(lde), method.name, method.params
    # Every parameter bound by position, then one more value under a
    # keyword that is not a string: only a direct vectorcall gets it here.
    args = tuple(object() for _ in params) + ("VALUE",)
    with pytest.raises(TypeError) as info:
        _testcapi.pyobject_vectorcall(func, args, (1,))
    assert str(info.value) == "%s() keywords must be strings" % name
    assert [(n, line) for n, line, _ in entries_with_globals(info.value)] == [
        ("lv_debug_engine." + func.__qualname__, method.first_line)
    ]
    # The host refuses such keywords itself before any method is reached.
    with pytest.raises(TypeError, match="keywords must be strings"):
        func(*args[:-1], **{1: "VALUE"})


@pytest.mark.parametrize("kwnames", [None, ()])
def test_vectorcall_without_keywords(kwnames):
    _testcapi = pytest.importorskip("_testcapi")

    obj = Bag()
    assert _testcapi.pyobject_vectorcall(P.__init__, (obj, 1, 2, 3), kwnames) is None
    assert (obj.x, obj.y, obj.z) == (1, 2, 3)
    with pytest.raises(TypeError, match=r"takes exactly 4 positional arguments \(2 given\)"):
        _testcapi.pyobject_vectorcall(P.__init__, (obj, 1), kwnames)
    assert _testcapi.pyobject_vectorcall(P.__repr__, (obj,), kwnames) == "(1, 2, 3)"


def test_keyword_of_a_string_subclass_binds():
    class Name(str):
        pass

    obj = Bag()
    P.__init__(obj, 1, **{Name("y"): 2, Name("z"): 3})
    assert (obj.x, obj.y, obj.z) == (1, 2, 3)


@pytest.mark.parametrize(
    "call,text",
    [
        (
            lambda e: e.set_anchor_positions(),
            "set_anchor_positions() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda e: e.set_anchor_positions(1, 2),
            "set_anchor_positions() takes exactly 2 positional arguments (3 given)",
        ),
        (
            lambda e: e.compute_tag_position(initial_position=1),
            "compute_tag_position() takes exactly 3 positional arguments (1 given)",
        ),
        (
            lambda e: e.set_anchor_positions(bogus=1),
            "set_anchor_positions() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda e: e.set_anchor_positions([], bogus=1),
            "set_anchor_positions() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda e: e.set_anchor_positions([], anchor_positions=[]),
            "set_anchor_positions() got multiple values for keyword argument 'anchor_positions'",
        ),
        (
            lambda e: e.set_anchor_positions([], **{"\udcff": 1}),
            "set_anchor_positions() got an unexpected keyword argument '\udcff'",
        ),
        (lambda e: e.get_sse(1), "get_sse() takes exactly one argument (2 given)"),
        (lambda e: E.get_sse(self=e), "get_sse() takes no keyword arguments"),
        (lambda e: P(), "__init__() takes exactly 4 positional arguments (1 given)"),
        (lambda e: E(), "__init__() takes exactly 2 positional arguments (1 given)"),
    ],
    ids=range(11),
)
def test_named_binding_errors(call, text):
    engine = E(3)
    with pytest.raises(TypeError) as info:
        call(engine)
    assert str(info.value) == text


def test_self_by_keyword_through_the_class():
    engine = E(3)
    anchors = [P(0, 0, 0)]
    assert E.set_anchor_positions(anchor_positions=anchors, self=engine) is None
    assert engine.anchor_positions is anchors


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_binding_errors_hold_no_references(method):
    import sys

    func, name, params = method.of(lde), method.name, method.params
    value, key = object(), "".join(["bo", "gus"])
    before = sys.getrefcount(value), sys.getrefcount(key)
    for _ in range(3):
        for n_pos, keys in argument_shapes(params):
            kwargs = None if keys is None else {(key if k == "bogus" else k): value for k in keys}
            args = (value,) * n_pos
            if reference_bind(name, params, method.self_only, args, kwargs)[0] == "ok":
                continue
            try:
                func(*args, **(kwargs or {}))
            except TypeError:
                pass
            else:
                raise AssertionError((n_pos, keys))
    del args, kwargs
    assert (sys.getrefcount(value), sys.getrefcount(key)) == before

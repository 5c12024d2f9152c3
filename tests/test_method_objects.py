"""Method objects: attributes, binding, introspection records, traceback
entries and garbage-collector participation."""

import copy
import gc
import inspect
import pickle
import sys
import sysconfig
import traceback

import pytest

import lv_debug_engine as lde
import pure_model
from engine_support import (
    METHOD_IDS,
    METHODS,
    SOURCE,
    RefusingWithKeyError,
)
from traceback_entries import LINE, innermost, module_tracebacks, summarised_entries

P, E = lde.Position, lde.DebugPostionEngine
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_attributes(method):
    cls, name, func = getattr(lde, method.cls), method.name, method.of(lde)
    assert func.__name__ == name
    assert func.__qualname__ == "%s.%s" % (cls.__name__, name)
    assert func.__module__ == "lv_debug_engine"
    assert func.__doc__ is None
    assert func.__globals__ is lde.__dict__
    assert func.__defaults__ is None and func.__kwdefaults__ is None
    annotations = func.__annotations__
    assert annotations == {} and func.__annotations__ is annotations
    assert func.__code__ is func.__code__
    assert repr(func).startswith("<function %s.%s at 0x" % (cls.__name__, name))
    assert callable(func)


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_introspection_record(method):
    code = method.of(lde).__code__
    varnames = method.varnames
    fields = (
        code.co_argcount,
        code.co_posonlyargcount,
        code.co_kwonlyargcount,
        code.co_varnames,
        code.co_nlocals,
        code.co_flags,
        code.co_filename,
        code.co_name,
        code.co_firstlineno,
        code.co_code,
        code.co_consts,
        # (the line table replaces co_lnotab, deprecated from 3.12 on)
        code.co_linetable if sys.version_info >= (3, 10) else code.co_lnotab,
    )
    assert fields == (
        len(method.params),
        0,
        0,
        varnames,
        len(varnames),
        3,
        SOURCE,
        method.name,
        method.first_line,
        b"",
        (),
        b"",
    )


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_signature_through_class_and_instance(method):
    cls, name, params = getattr(lde, method.cls), method.name, list(method.params)
    through_class = inspect.signature(getattr(cls, name))
    assert list(through_class.parameters) == params
    assert all(
        p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
        for p in through_class.parameters.values()
    )
    instance = object.__new__(cls)
    assert list(inspect.signature(getattr(instance, name)).parameters) == params[1:]


def test_class_signatures():
    assert str(inspect.signature(P)) == "(x, y, z)"
    assert str(inspect.signature(E)) == "(nb_anchors)"


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_binding(method):
    cls, name, func = getattr(lde, method.cls), method.name, method.of(lde)
    assert getattr(cls, name) is func
    assert func.__get__(None, cls) is func
    instance = object.__new__(cls)
    bound = getattr(instance, name)
    assert type(bound).__name__ == "method"
    assert bound.__func__ is func and bound.__self__ is instance
    # Any object serves as self: nothing checks its type.
    other = type("Other", (), {})()
    assert func.__get__(other).__self__ is other


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_garbage_collector_sees_the_namespace(method):
    func = method.of(lde)
    # Tracked as the listing's function is: free-threaded 3.13 makes both
    # immortal once a second thread has started, and a collection then
    # takes them out of its lists.
    gc.collect()
    assert gc.is_tracked(func) == gc.is_tracked(method.of(pure_model))
    assert gc.is_tracked(func) or FREE_THREADED
    assert any(r is lde.__dict__ for r in gc.get_referents(func))


def test_copy_and_pickle_keep_the_function():
    func = E.compute_tag_position
    assert copy.copy(func) is func and copy.deepcopy(func) is func
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func


def test_method_type_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        type(P.__init__)()


@pytest.mark.parametrize(
    "call,qualname,line",
    [
        (lambda: P.__init__(RefusingWithKeyError("x"), 1, 2, 3), "Position.__init__", LINE.store_x),
        (lambda: P.__init__(), "Position.__init__", METHODS[0].first_line),
        (lambda: E.get_sse(object()), "DebugPostionEngine.get_sse", LINE.read_sse),
        (
            lambda: E.__init__(RefusingWithKeyError("sse"), 3),
            "DebugPostionEngine.__init__",
            LINE.store_sse,
        ),
        (lambda: E._mse(None, [0, 0], [object()], [1]), "DebugPostionEngine._mse", LINE.distance),
    ],
    ids=["init-store", "init-binding", "get_sse", "engine-init", "mse"],
)
def test_traceback_entry(call, qualname, line):
    with pytest.raises(Exception) as info:
        call()
    (tb,) = module_tracebacks(info.value)
    frame = tb.tb_frame
    assert (frame.f_code.co_name, tb.tb_lineno) == ("lv_debug_engine." + qualname, line)
    assert frame.f_globals is lde.__dict__
    assert summarised_entries(info.value) == [("lv_debug_engine." + qualname, line)]


def test_repeated_failures_keep_their_lines():
    # Failures at different lines of one method each report their own line,
    # however often and in whatever order they recur.
    cases = [
        ([object()], [1], LINE.distance),
        ([P(0, 0, 0)], [object()], LINE.add_square),
        ([], iter(()), LINE.divide),
    ]
    lines = []
    for _ in range(3):
        for locations, distances, _line in cases + cases[::-1]:
            try:
                E._mse(None, [0, 0], locations, distances)
            except Exception as exc:
                lines.append(innermost(exc).tb_lineno)
    assert lines == [line for *_, line in cases + cases[::-1]] * 3


def _last_entry(exc):
    tb = innermost(exc)
    return tb.tb_frame.f_code.co_name, tb.tb_lineno


@pytest.fixture
def keep_namespace_order():
    """Puts the module namespace back in its order after names were deleted
    and bound again."""
    order = list(vars(lde))
    yield
    ns = vars(lde)
    items = [(k, ns.pop(k)) for k in list(ns)]
    for k, v in sorted(items, key=lambda kv: order.index(kv[0]) if kv[0] in order else 1e9):
        ns[k] = v


def test_module_level_names_are_read_at_each_use(keep_namespace_order, monkeypatch):
    import builtins
    import math
    import types

    engine = E(2)
    engine.set_anchor_positions([P(3, 4, 0)])
    mse = lambda: E._mse(None, [0, 0], engine.anchor_positions, [1])  # noqa: E731

    def fake_minimize(tag):
        return lambda *a, **k: types.SimpleNamespace(fun=tag, x=[1, 2])

    # Every rebinding, deletion and restoration counts at the next call.
    for tag in ("first", "second"):
        monkeypatch.setattr(lde, "minimize", fake_minimize(tag))
        engine.compute_tag_position([1], P(0, 0, 0))
        assert engine.get_sse() == tag
    monkeypatch.delattr(lde, "minimize")
    with pytest.raises(NameError, match="^name 'minimize' is not defined$"):
        engine.compute_tag_position([1], P(0, 0, 0))

    assert mse() == 16.0
    monkeypatch.delattr(lde, "math")
    with pytest.raises(NameError, match="^name 'math' is not defined$") as info:
        mse()
    assert _last_entry(info.value) == ("lv_debug_engine.DebugPostionEngine._mse", LINE.distance)
    monkeypatch.setattr(builtins, "math", types.SimpleNamespace(sqrt=lambda v: -1.0), raising=False)
    assert mse() == 4.0  # found in the builtins module
    monkeypatch.setattr(lde, "math", math, raising=False)
    assert mse() == 16.0

    monkeypatch.setattr(lde, "Position", lambda *a: ("made", a))
    monkeypatch.setattr(lde, "minimize", fake_minimize("third"), raising=False)
    assert engine.compute_tag_position([1], P(0, 0, 0)) == ("made", (1, 2, 0))


def missing_name_error(mod, name, monkeypatch, capsys):
    """The NameError of a call of `mod`'s engine that needs the module-level
    `name` once it is deleted: the error, its text as the traceback module
    formats it, and the last line of the host's own display of it."""
    engine = mod.DebugPostionEngine(1)
    engine.set_anchor_positions([mod.Position(0.0, 0.0, 0)])
    start = mod.Position(1.0, 1.0, 0)
    monkeypatch.delattr(mod, name)
    with pytest.raises(NameError) as info:
        if name == "math":
            engine._mse([1.0, 1.0], engine.anchor_positions, [1.0])
        else:
            engine.compute_tag_position([1.0], start)
    monkeypatch.undo()
    error = info.value
    capsys.readouterr()
    sys.__excepthook__(NameError, error, error.__traceback__)
    shown = capsys.readouterr().err.splitlines()[-1]
    return error, traceback.format_exception_only(NameError, error), shown


@pytest.mark.parametrize("name", ["math", "minimize", "Position"])
def test_missing_name_is_the_hosts_name_error(keep_namespace_order, name, monkeypatch, capsys):
    import pure_model

    module = missing_name_error(lde, name, monkeypatch, capsys)
    plain = missing_name_error(pure_model, name, monkeypatch, capsys)
    # From 3.10 the host names the missing name, and its display draws a
    # suggestion from it ("Did you forget to import 'math'?" from 3.12).
    names = [getattr(error, "name", None) for error in (module[0], plain[0])]
    assert names == [name if sys.version_info >= (3, 10) else None] * 2
    assert module[1:] == plain[1:]
    assert module[2].startswith("NameError: name '%s' is not defined" % name)


def test_zip_is_taken_at_initialisation(monkeypatch):
    import builtins

    monkeypatch.setattr(builtins, "zip", lambda *a: iter(()))
    assert E._mse(None, [0, 0], [P(3, 4, 0)], [1]) == 16.0


def test_weak_references_and_function_attributes():
    import weakref

    func = E.compute_tag_position
    assert weakref.ref(func)() is func
    engine = E(3)
    weak_method = weakref.WeakMethod(engine.get_sse)
    assert weak_method()() == 0
    del engine
    gc.collect()
    assert weak_method() is None

    # Like a function, a method object takes attributes of its own.
    assert vars(func) == {}
    func.tag = "kept"
    try:
        assert E.compute_tag_position.tag == "kept" and vars(func) == {"tag": "kept"}
        assert any(r is vars(func) for r in gc.get_referents(func))
        with pytest.raises(AttributeError):
            func.__name__ = "other"
        # The namespace is fixed, as a Python function's is, with its message.
        with pytest.raises(AttributeError, match="^readonly attribute$"):
            func.__globals__ = {}
    finally:
        del func.tag
    assert vars(func) == {}


def test_caller_entry_lies_outside_the_callee_entry(monkeypatch):
    def failing_minimize(*args, **kwargs):
        raise ZeroDivisionError("inside")

    monkeypatch.setattr(lde, "minimize", failing_minimize)
    engine = E(1)
    engine.set_anchor_positions([P(0, 0, 0)])
    with pytest.raises(ZeroDivisionError) as info:
        engine.compute_tag_position([1], P(0, 0, 0))
    names = [(s.name, s.lineno) for s in traceback.extract_tb(info.value.__traceback__)]
    ours = [n for n in names if n[0].startswith("lv_debug_engine.")]
    assert ours == [
        ("lv_debug_engine.DebugPostionEngine.compute_tag_position", LINE.call_optimize),
        ("lv_debug_engine.DebugPostionEngine._optimize", LINE.call_minimize),
    ]
    assert names[-1][0] == "failing_minimize"

"""The listing sources/lv_debug_engine.py: every line that the module
reports, in a traceback entry or an introspection record, holds the
statement that fails there. The listing runs as the plain-Python engine
(pure_model), so each failure is made on both and the lines that Python
reports for the listing's own frames must be the module's."""

import os
import subprocess
import sys
import types

import pytest

import lv_debug_engine as lde
import pure_model
from engine_support import (
    METHOD_IDS,
    METHODS,
    ROOT,
    SOURCE,
    RefusingWithKeyError,
    module_entries,
    script_source,
    summarised_entries,
)
from fresh_interpreter import run_script


def entries(error, module):
    """(function name, line) of the traceback entries that `module` made,
    outermost first; the function name without class or module."""
    source = SOURCE if module is lde else pure_model.__file__
    return [(name.rsplit(".", 1)[-1], line) for name, line in module_entries(error, source)]


# An object on which storing any of the names given raises KeyError.
refusing = RefusingWithKeyError


def without_z(M):
    p = M.Position(1, 2, 3)
    del p.z
    return p


def engine(M, anchors=None, cls=None):
    e = (cls or M.DebugPostionEngine)(1)
    if anchors is not None:
        e.set_anchor_positions(anchors)
    return e


def minimiser_giving(**result):
    return lambda *args, **kwargs: types.SimpleNamespace(**result)


def refuse(*args, **kwargs):
    raise RuntimeError("minimiser failed")


def solve(M, start=None):
    return engine(M, [M.Position(0.0, 0.0, 0)]).compute_tag_position(
        [1.0], start or M.Position(1.0, 1.0, 0)
    )


def unreadable_mse(M):
    cls = type("Engine", (M.DebugPostionEngine,), {"_mse": property(refuse)})
    e = engine(M, [M.Position(0.0, 0.0, 0)], cls)
    return e.compute_tag_position([1.0], M.Position(1.0, 1.0, 0))


# (case, call on a module M, names rebound in M for the call, lines expected)
CASES = [
    ("Position: storing x", lambda M: M.Position.__init__(refusing("x"), 1, 2, 3), {}, [7]),
    ("Position: storing y", lambda M: M.Position.__init__(refusing("y"), 1, 2, 3), {}, [8]),
    ("Position: storing z", lambda M: M.Position.__init__(refusing("z"), 1, 2, 3), {}, [9]),
    ("repr: z missing", lambda M: repr(without_z(M)), {}, [12]),
    ("engine: storing sse", lambda M: M.DebugPostionEngine.__init__(refusing("sse"), 1), {}, [16]),
    (
        "engine: storing nb_anchors",
        lambda M: M.DebugPostionEngine.__init__(refusing("nb_anchors"), 1),
        {},
        [17],
    ),
    (
        "storing anchors",
        lambda M: M.DebugPostionEngine.set_anchor_positions(refusing("anchor_positions"), []),
        {},
        [20],
    ),
    ("start without y", lambda M: solve(M, types.SimpleNamespace(x=1.0)), {}, [23]),
    ("sse missing", lambda M: M.DebugPostionEngine.get_sse(object()), {}, [26]),
    ("_mse: anchors not iterable", lambda M: engine(M)._mse([0, 0], 5, [1.0]), {}, [30]),
    ("_mse: short vector", lambda M: engine(M)._mse([0.0], [M.Position(0, 0, 0)], [1.0]), {}, [31]),
    (
        "_mse: range of text",
        lambda M: engine(M)._mse([0, 0], [M.Position(0, 0, 0)], ["1"]),
        {},
        [32],
    ),
    ("_mse: no ranges", lambda M: engine(M)._mse([0, 0], [], []), {}, [36]),
    ("_mse: ranges without length", lambda M: engine(M)._mse([0, 0], [], iter(())), {}, [36]),
    ("minimiser fails", solve, {"minimize": refuse}, [23, 39]),
    (
        "_mse fails in the minimiser",
        lambda M: engine(M, [object()]).compute_tag_position([1.0], M.Position(1, 1, 0)),
        {},
        [23, 39, 31],
    ),
    ("_mse unreadable", unreadable_mse, {}, [23, 40]),
    (
        "anchors never set",
        lambda M: engine(M).compute_tag_position([1.0], M.Position(1, 1, 0)),
        {},
        [23, 42],
    ),
    ("result without fun", solve, {"minimize": minimiser_giving(x=[1.0, 2.0])}, [23, 49]),
    ("result x of one item", solve, {"minimize": minimiser_giving(fun=0.0, x=[1.0])}, [23, 54]),
    ("result without x", solve, {"minimize": minimiser_giving(fun=0.0)}, [23, 54]),
]


@pytest.mark.parametrize("call,rebound,lines", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_failing_statement_is_at_the_reported_line(call, rebound, lines, monkeypatch):
    reported = {}
    for M in (lde, pure_model):
        with monkeypatch.context() as patch:
            for name, value in rebound.items():
                patch.setattr(M, name, value)
            with pytest.raises(Exception) as info:
                call(M)
        reported[M] = entries(info.value, M)
    assert [line for _, line in reported[lde]] == lines
    assert reported[lde] == reported[pure_model]


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_records_and_binding_errors_name_the_def_line(method):
    ours, model, name = method.of(lde), method.of(pure_model), method.name
    line = ours.__code__.co_firstlineno
    assert line == model.__code__.co_firstlineno == method.first_line
    if not method.self_only:  # a one-argument method's binding error has no entry
        with pytest.raises(TypeError) as info:
            ours()
        assert entries(info.value, lde) == [(name, line)]


def test_records_name_the_listing():
    assert {
        m.__code__.co_filename
        for c in (lde.Position, lde.DebugPostionEngine)
        for m in vars(c).values()
        if callable(m)
    } == {SOURCE}
    assert not os.path.isabs(SOURCE)
    assert os.path.samefile(os.path.join(ROOT, SOURCE), pure_model.__file__)


# Makes the import of `name` fail once scipy.optimize is loaded.
BLOCK = """
import scipy.optimize
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name == BLOCKED:
            raise ModuleNotFoundError("No module named %r" % name, name=name)
sys.modules.pop(BLOCKED, None)
sys.meta_path.insert(0, Blocker())
"""


@pytest.mark.parametrize(
    "setup,line",
    [
        ("del scipy.optimize.minimize", 1),
        ("BLOCKED = 'math'" + BLOCK, 2),
        ("BLOCKED = 'numpy'" + BLOCK, 3),
    ],
    ids=["minimize", "math", "numpy"],
)
def test_import_failures_at_the_import_statements(setup, line, tmp_path):
    setup = "import scipy.optimize\n%s\n%s" % (setup, script_source(summarised_entries))
    out = run_script(
        setup=setup,
        code="""
        import traceback
        def failure(name, filename):
            try:
                __import__(name)
            except ImportError as exc:
                return type(exc).__name__, summarised_entries(exc, filename)
        print(failure("lv_debug_engine", SOURCE))
        print(failure("pure_model", %r))
    """
        % pure_model.__file__,
        cwd=tmp_path,
        env={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))},
    )
    ours, model = [eval(text) for text in out.splitlines()]
    assert ours == (
        "ModuleNotFoundError" if line > 1 else "ImportError",
        [("init lv_debug_engine", line)],
    )
    assert model == (ours[0], [("<module>", line)])


def test_traceback_from_a_checkout_shows_the_statement():
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            (
                "import lv_debug_engine as m\n"
                "e = m.DebugPostionEngine(1)\n"
                "e.set_anchor_positions([])\n"
                "e.compute_tag_position([], m.Position(0, 0, 0))\n"
            ),
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    lines = proc.stderr.splitlines()
    # The host's own words for the listing's division (3.14 changed them).
    e = pure_model.DebugPostionEngine(1)
    e.set_anchor_positions([])
    with pytest.raises(ZeroDivisionError) as info:
        e.compute_tag_position([], pure_model.Position(0, 0, 0))
    assert lines[-1] == "ZeroDivisionError: %s" % info.value
    shown = [
        (lines[i].strip(), lines[i + 1].strip())
        for i, text in enumerate(lines)
        if text.startswith('  File "%s"' % SOURCE)
    ]
    assert shown == [
        (
            'File "%s", line 23, in lv_debug_engine.DebugPostionEngine.compute_tag_position'
            % SOURCE,
            "return self._optimize(measurements, [initial_position.x, initial_position.y])",
        ),
        (
            'File "%s", line 39, in lv_debug_engine.DebugPostionEngine._optimize' % SOURCE,
            "result = minimize(",
        ),
        (
            'File "%s", line 36, in lv_debug_engine.DebugPostionEngine._mse' % SOURCE,
            "return mse / len(distances)",
        ),
    ]


def test_listing_is_never_the_module():
    # Found first from inside sources/, it refuses to stand in for the module.
    # Under an editable install the installed finder comes before the path,
    # and the import gives the extension module itself.
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            "import lv_debug_engine as m; print(type(m.Position.__init__).__module__)",
        ],
        cwd=os.path.join(ROOT, "sources"),
        capture_output=True,
        text=True,
    )
    if proc.returncode == 0:
        assert proc.stdout.split() == ["lv_debug_engine"]
    else:
        assert proc.stderr.splitlines()[-1] == (
            "ImportError: this file is a listing, not the module"
        )

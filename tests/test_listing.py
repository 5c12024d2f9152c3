"""The listing sources/lv_debug_engine.py: every line that the module
reports, in a traceback entry or an introspection record, holds the
statement that fails there. The listing runs as the plain-Python engine
(pure_model), so each failure is made on both and the lines that Python
reports for the listing's own frames must be the module's."""

import os
import subprocess
import sys
import types
from collections.abc import Callable
from typing import Any, NamedTuple

import pytest

import lv_debug_engine as lde
import pure_model
from engine_support import (
    METHOD_IDS,
    METHODS,
    SOURCE,
    RefusingWithKeyError,
    engine_entries,
)
from fresh_interpreter import run_script
from traceback_entries import LINE, ROOT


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


class Case(NamedTuple):
    """A failure made on each engine: `call` on a module M, with the names
    of `rebound` rebound in M, fails at `lines` (outermost first)."""

    name: str
    call: Callable[[Any], Any]
    rebound: dict[str, Any]
    lines: list[int]


CASES = [
    Case(
        "Position: storing x",
        lambda M: M.Position.__init__(RefusingWithKeyError("x"), 1, 2, 3),
        {},
        [LINE.store_x],
    ),
    Case(
        "Position: storing y",
        lambda M: M.Position.__init__(RefusingWithKeyError("y"), 1, 2, 3),
        {},
        [LINE.store_y],
    ),
    Case(
        "Position: storing z",
        lambda M: M.Position.__init__(RefusingWithKeyError("z"), 1, 2, 3),
        {},
        [LINE.store_z],
    ),
    Case("repr: z missing", lambda M: repr(without_z(M)), {}, [LINE.format]),
    Case(
        "engine: storing sse",
        lambda M: M.DebugPostionEngine.__init__(RefusingWithKeyError("sse"), 1),
        {},
        [LINE.store_sse],
    ),
    Case(
        "engine: storing nb_anchors",
        lambda M: M.DebugPostionEngine.__init__(RefusingWithKeyError("nb_anchors"), 1),
        {},
        [LINE.store_nb_anchors],
    ),
    Case(
        "storing anchors",
        lambda M: M.DebugPostionEngine.set_anchor_positions(
            RefusingWithKeyError("anchor_positions"), []
        ),
        {},
        [LINE.store_anchors],
    ),
    Case(
        "start without y",
        lambda M: solve(M, types.SimpleNamespace(x=1.0)),
        {},
        [LINE.call_optimize],
    ),
    Case("sse missing", lambda M: M.DebugPostionEngine.get_sse(object()), {}, [LINE.read_sse]),
    Case(
        "_mse: anchors not iterable", lambda M: engine(M)._mse([0, 0], 5, [1.0]), {}, [LINE.pairs]
    ),
    Case(
        "_mse: short vector",
        lambda M: engine(M)._mse([0.0], [M.Position(0, 0, 0)], [1.0]),
        {},
        [LINE.distance],
    ),
    Case(
        "_mse: range of text",
        lambda M: engine(M)._mse([0, 0], [M.Position(0, 0, 0)], ["1"]),
        {},
        [LINE.add_square],
    ),
    Case("_mse: no ranges", lambda M: engine(M)._mse([0, 0], [], []), {}, [LINE.divide]),
    Case(
        "_mse: ranges without length",
        lambda M: engine(M)._mse([0, 0], [], iter(())),
        {},
        [LINE.divide],
    ),
    Case("minimiser fails", solve, {"minimize": refuse}, [LINE.call_optimize, LINE.call_minimize]),
    Case(
        "_mse fails in the minimiser",
        lambda M: engine(M, [object()]).compute_tag_position([1.0], M.Position(1, 1, 0)),
        {},
        [LINE.call_optimize, LINE.call_minimize, LINE.distance],
    ),
    Case("_mse unreadable", unreadable_mse, {}, [LINE.call_optimize, LINE.read_mse]),
    Case(
        "anchors never set",
        lambda M: engine(M).compute_tag_position([1.0], M.Position(1, 1, 0)),
        {},
        [LINE.call_optimize, LINE.read_anchors],
    ),
    Case(
        "result without fun",
        solve,
        {"minimize": minimiser_giving(x=[1.0, 2.0])},
        [LINE.call_optimize, LINE.store_result],
    ),
    Case(
        "result x of one item",
        solve,
        {"minimize": minimiser_giving(fun=0.0, x=[1.0])},
        [LINE.call_optimize, LINE.build_position],
    ),
    Case(
        "result without x",
        solve,
        {"minimize": minimiser_giving(fun=0.0)},
        [LINE.call_optimize, LINE.build_position],
    ),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_failing_statement_is_at_the_reported_line(case, monkeypatch):
    reported = {}
    for M in (lde, pure_model):
        with monkeypatch.context() as patch:
            for name, value in case.rebound.items():
                patch.setattr(M, name, value)
            with pytest.raises(Exception) as info:
                case.call(M)
        reported[M] = engine_entries(info.value, M)
    assert [line for _, line in reported[lde]] == case.lines
    assert reported[lde] == reported[pure_model]


@pytest.mark.parametrize("method", METHODS, ids=METHOD_IDS)
def test_records_and_binding_errors_name_the_def_line(method):
    ours, model, name = method.of(lde), method.of(pure_model), method.name
    line = ours.__code__.co_firstlineno
    assert line == model.__code__.co_firstlineno == method.first_line
    if not method.self_only:  # a one-argument method's binding error has no entry
        with pytest.raises(TypeError) as info:
            ours()
        assert engine_entries(info.value, lde) == [(name, line)]


def test_records_name_the_listing():
    assert {
        m.__code__.co_filename
        for c in (lde.Position, lde.DebugPostionEngine)
        for m in vars(c).values()
        if callable(m)
    } == {SOURCE}
    assert not os.path.isabs(SOURCE)
    assert os.path.samefile(os.path.join(ROOT, SOURCE), pure_model.__file__)


@pytest.mark.parametrize(
    "set_up,line",
    [
        ("no minimize", LINE.import_minimize),
        ("block math", LINE.import_math),
        ("block numpy", LINE.import_numpy),
    ],
    ids=["minimize", "math", "numpy"],
)
def test_import_failures_at_the_import_statements(set_up, line, tmp_path):
    out = run_script("import_failure_lines.py", set_up, pure_model.__file__, cwd=tmp_path)
    ours, model = [eval(text) for text in out.splitlines()]
    assert ours == (
        "ModuleNotFoundError" if line != LINE.import_minimize else "ImportError",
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
            'File "%s", line %d, in lv_debug_engine.DebugPostionEngine.compute_tag_position'
            % (SOURCE, LINE.call_optimize),
            "return self._optimize(measurements, [initial_position.x, initial_position.y])",
        ),
        (
            'File "%s", line %d, in lv_debug_engine.DebugPostionEngine._optimize'
            % (SOURCE, LINE.call_minimize),
            "result = minimize(",
        ),
        (
            'File "%s", line %d, in lv_debug_engine.DebugPostionEngine._mse'
            % (SOURCE, LINE.divide),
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

"""Engine construction, anchor set-up and the error read-out."""

import pytest

import lv_debug_engine as lde
from engine_support import Refusing, entries
from traceback_entries import LINE, line

Engine = lde.DebugPostionEngine


def test_new_engine_state():
    marker = object()
    engine = Engine(marker)
    assert engine.nb_anchors is marker
    assert type(engine.get_sse()) is int and engine.get_sse() == 0
    assert vars(engine) == {"sse": 0, "nb_anchors": marker}
    assert Engine(nb_anchors=4).nb_anchors == 4


def test_anchor_list_is_held_not_copied():
    engine = Engine(2)
    anchors = [lde.Position(0.0, 0.0, 0)]
    assert engine.set_anchor_positions(anchors) is None
    assert engine.anchor_positions is anchors
    engine.sse = 1.5
    replacement = []
    engine.set_anchor_positions(anchor_positions=replacement)
    assert engine.anchor_positions is replacement and engine.get_sse() == 1.5


@pytest.mark.parametrize("impl", ["module", "plain Python"])
def test_store_runs_the_released_value_finaliser_after_storing(impl):
    # The anchors replaced may be freed by the store; their finaliser sees
    # the new value and may store again, as under plain Python.
    import pure_model

    engine = (lde if impl == "module" else pure_model).DebugPostionEngine(1)
    seen = []

    class Old:
        def __del__(self):
            seen.append(engine.anchor_positions)
            engine.set_anchor_positions("from the finaliser")

    kept = Old()
    engine.set_anchor_positions(kept)
    new = ["new"]
    assert engine.set_anchor_positions(new) is None
    assert seen == [] and engine.anchor_positions is new
    engine.set_anchor_positions(Old())
    assert engine.set_anchor_positions(new) is None
    assert seen == [new] and engine.anchor_positions == "from the finaliser"
    engine.set_anchor_positions(new)
    del kept
    assert seen == [new, new] and engine.anchor_positions == "from the finaliser"


def test_anchor_appended_later_is_used_by_the_next_solve():
    engine = Engine(2)
    anchors = [lde.Position(0.0, 0.0, 0)]
    engine.set_anchor_positions(anchors)
    # one anchor, range 5 from (0, 0): any point on the circle fits exactly
    assert engine._mse([3.0, 4.0], engine.anchor_positions, [5.0, 1.0]) == 0.0
    anchors.append(lde.Position(10.0, 0.0, 0))
    assert engine._mse([3.0, 4.0], engine.anchor_positions, [5.0, 1.0]) > 0.0


def test_methods_work_on_any_object():
    other = Refusing()
    Engine.__init__(other, 3)
    Engine.set_anchor_positions(other, [])
    assert (other.sse, other.nb_anchors, other.anchor_positions) == (0, 3, [])
    assert Engine.get_sse(other) == 0


@pytest.mark.parametrize(
    "call, method, line",
    [
        (lambda: Engine(), "__init__", line("def __init__(self, nb_anchors):")),
        (lambda: Engine(1, 2), "__init__", line("def __init__(self, nb_anchors):")),
        (lambda: Engine.__init__(Refusing("sse"), 4), "__init__", LINE.store_sse),
        (lambda: Engine.__init__(Refusing("nb_anchors"), 4), "__init__", LINE.store_nb_anchors),
        (lambda: Engine(1).set_anchor_positions(), "set_anchor_positions", line("def set_anchor_")),
        (
            lambda: Engine.set_anchor_positions(Refusing("anchor_positions"), []),
            "set_anchor_positions",
            LINE.store_anchors,
        ),
        (lambda: Engine.get_sse(Refusing()), "get_sse", LINE.read_sse),
    ],
)
def test_failure_entries(call, method, line):
    with pytest.raises((TypeError, AttributeError)) as info:
        call()
    assert entries(info.value) == [(method, line)]


def test_failed_construction_keeps_what_was_stored():
    target = Refusing("nb_anchors")
    with pytest.raises(AttributeError, match="refused nb_anchors"):
        Engine.__init__(target, 4)
    assert target.sse == 0 and not hasattr(target, "nb_anchors")
    previous = []
    target = Refusing("anchor_positions", anchor_positions=previous)
    with pytest.raises(AttributeError):
        Engine.set_anchor_positions(target, [1])
    assert target.anchor_positions is previous


def test_deleted_sse():
    engine = Engine(1)
    del engine.sse
    with pytest.raises(AttributeError, match="'DebugPostionEngine' object has no attribute 'sse'"):
        engine.get_sse()


@pytest.mark.parametrize("call", [lambda e: e.get_sse(1), lambda e: Engine.get_sse(self=e)])
def test_get_sse_binding_errors_carry_no_entry(call):
    with pytest.raises(TypeError) as info:
        call(Engine(1))
    assert entries(info.value) == []

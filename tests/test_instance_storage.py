"""Attributes that the module reads and stores in an instance's own storage
(Position's x, y and z, the engine's sse, nb_anchors and anchor_positions)
must behave as the generic attribute lookup and store: the same values, the
same order of the instance's attributes, the same exceptions, whatever the
caller does to the instance, its dictionary or its class in between.

Each scenario runs on the module, on the plain-Python engine and, in a
subprocess, on the module's generic code (the generic_build fixture)."""

import json

import pytest

import lv_debug_engine as lde
import pure_model
from engine_support import outcome
from hostile_support import Finaliser


def attributes(o):
    return [[k, repr(v)] for k, v in vars(o).items()]


def order_of_stores(impl):
    p = impl.Position(1.0, 2, "z")
    trace = [attributes(p)]
    del p.y
    p.__init__(3.0, 4.0, 5.0)  # y comes back last
    trace.append(attributes(p))
    q = impl.Position(7, 8, 9)
    q.w = 1
    trace.append(attributes(q))
    return trace + [repr(p), repr(q)]


def engine_state(impl):
    e = impl.DebugPostionEngine(4)
    a, b = [impl.Position(0.0, 0.0, 0)], [impl.Position(1.0, 1.0, 0)]
    e.set_anchor_positions(a)
    trace = [attributes(e), e.anchor_positions is a]
    e.set_anchor_positions(b)
    trace.append(e.anchor_positions is b)
    del e.anchor_positions
    e.extra = 1
    e.set_anchor_positions(a)
    trace.append(attributes(e))
    del e.sse
    trace.append(outcome(e.get_sse))
    e.sse = 2.5
    trace.append(outcome(e.get_sse))
    return trace


def dictionary_made_and_replaced(impl):
    e = impl.DebugPostionEngine(4)
    e.set_anchor_positions([])
    d = vars(e)  # the instance's dictionary, made now where it was not
    e.set_anchor_positions([1])
    d["sse"] = 7
    trace = [d["anchor_positions"], outcome(e.get_sse), attributes(e)]
    p = impl.Position(1, 2, 3)
    p.__dict__ = {"z": 0}
    p.__init__(4, 5, 6)
    trace.append(attributes(p))
    p.__dict__ = {}
    trace.append(outcome(lambda: repr(p)))
    return trace


def class_changed_after_use(impl):
    class Sub(impl.Position):
        pass

    trace = [repr(Sub(1, 2, 3))]
    stored = []
    Sub.y = property(lambda self: "property", lambda self, v: stored.append(v))
    s = Sub(4, 5, 6)
    trace += [repr(s), stored, attributes(s)]
    del Sub.y
    trace.append(repr(Sub(7, 8, 9)))

    class Engine(impl.DebugPostionEngine):
        pass

    e = Engine(2)
    e.set_anchor_positions([1])
    Engine.__setattr__ = lambda self, name, value: object.__setattr__(self, name, (name, value))
    e.set_anchor_positions([2])
    trace.append(repr(e.anchor_positions))
    Engine.__getattribute__ = lambda self, name: "read " + name
    trace.append(outcome(e.get_sse))
    return trace


def class_assigned_and_many_attributes(impl):
    class A:
        pass

    class B:
        pass

    e = impl.DebugPostionEngine(1)
    e.set_anchor_positions([])
    e.__class__ = type("Other", (impl.DebugPostionEngine,), {"sse": "class sse"})
    del e.sse
    trace = [outcome(e.get_sse)]
    many = impl.DebugPostionEngine(1)
    for i in range(40):  # more names than instances share: a dictionary of their own
        setattr(many, "a%d" % i, i)
    many.set_anchor_positions([3])
    trace += [outcome(many.get_sse), attributes(many)[-2:]]
    p = impl.Position(A(), B(), 0)
    trace.append(type(p.x).__name__)
    return trace


def finalisers_of_replaced_values(impl):
    class Engine(impl.DebugPostionEngine):
        pass

    e = Engine(3)
    seen = []
    e.set_anchor_positions(Finaliser(lambda: setattr(Engine, "sse", property(lambda s: "prop"))))
    e.set_anchor_positions([1])  # releases the finaliser, which changes the class
    trace = [outcome(e.get_sse)]
    p = impl.Position(Finaliser(lambda: seen.append("x released")), 0, 0)
    p.__init__(1, 2, 3)
    trace += [seen, attributes(p)]

    # The release of the old x changes what the stores of y and z do.
    class Sub(impl.Position):
        pass

    def add_property():
        Sub.y = property(lambda s: "class y", lambda s, v: seen.append(["y stored", v]))

    s = Sub(Finaliser(add_property), 0, 0)
    s.__init__(1, 2, 3)
    q = impl.Position(Finaliser(lambda: setattr(q, "__dict__", {"w": 1})), 0, 0)
    q.__init__(4, 5, 6)
    r = impl.Position(Finaliser(lambda: vars(r)), Finaliser(lambda: r.__dict__.clear()), 0)
    r.__init__(7, 8, 9)
    trace += [seen, attributes(s), repr(s), attributes(q), attributes(r), outcome(lambda: repr(r))]
    return trace


def classes_taking_turns(impl):
    class A(impl.DebugPostionEngine):
        pass

    class B(impl.DebugPostionEngine):
        pass

    engines = [A(1), B(2), impl.DebugPostionEngine(3)]
    trace = []
    for turn in range(3):
        for i, e in enumerate(engines):
            e.set_anchor_positions([turn, i])
            trace.append([outcome(e.get_sse), e.anchor_positions])
        if turn == 0:
            # Changed while another class is the one met last.
            B.sse = property(lambda self: "B's sse")
            A.anchor_positions = property(lambda self: "A's", lambda self, v: None)
        elif turn == 1:
            del B.sse, A.anchor_positions
    return trace


SCENARIOS = [
    order_of_stores,
    classes_taking_turns,
    engine_state,
    dictionary_made_and_replaced,
    class_changed_after_use,
    class_assigned_and_many_attributes,
    finalisers_of_replaced_values,
]


def outcomes(impl):
    return {s.__name__: json.loads(json.dumps(outcome(lambda s=s: s(impl)))) for s in SCENARIOS}


@pytest.fixture(scope="module")
def generic(generic_build):
    return generic_build.result("test_instance_storage", "outcomes")


@pytest.mark.parametrize("scenario", [s.__name__ for s in SCENARIOS])
def test_instance_storage_as_generic_lookup_and_store(scenario, generic):
    fast = outcomes(lde)[scenario]
    assert fast == generic[scenario]
    assert fast == outcomes(pure_model)[scenario]
    assert fast[0] == "ok", fast

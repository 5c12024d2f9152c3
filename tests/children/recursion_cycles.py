"""Cycles of calls that run through C alone (property getters that are the
engine's own methods), on the engine that argv[1] names (lv_debug_engine or
pure_model): prints, for each cycle that ends in RecursionError, its name,
the exception's type and its message. With argv[2], a stack size in KiB,
the cycles run in a thread with a stack of that size, after calls in the main
thread and in a thread with the default stack; with argv[3], a cycle's
name, only that cycle runs."""

import functools
import importlib
import sys
import threading

mod = importlib.import_module(sys.argv[1])


def get_sse_reads_sse():
    class C:
        sse = property(mod.DebugPostionEngine.get_sse)

    C().sse  # noqa: B018 - the read is the call


def get_sse_of_a_subclass_reads_sse():
    engine = mod.DebugPostionEngine
    subclass = type("S", (engine,), {"sse": property(engine.get_sse)})
    subclass.__new__(subclass).get_sse()


def set_anchor_positions_stores_anchor_positions():
    class C:
        anchor_positions = property(None, mod.DebugPostionEngine.set_anchor_positions)

    C().anchor_positions = []


def repr_reads_x():
    class C:
        x = property(mod.Position.__repr__)

    mod.Position.__repr__(C())


def solve_reads_the_start_x():
    e = mod.DebugPostionEngine(1)
    e.set_anchor_positions([mod.Position(0.0, 0.0, 0)])

    class Start:
        x = property(functools.partial(mod.DebugPostionEngine.compute_tag_position, e, [1.0]))
        y = 0.0

    e.compute_tag_position([1.0], Start())


def format_builds_a_position():
    class Field:
        def __format__(self, format_spec):
            return repr(mod.Position(Field(), 0, 0))

    repr(mod.Position(Field(), 0, 0))


CYCLES = {
    "get_sse reads sse": get_sse_reads_sse,
    "get_sse of a subclass reads sse": get_sse_of_a_subclass_reads_sse,
    "set_anchor_positions stores anchor_positions": set_anchor_positions_stores_anchor_positions,
    "__repr__ reads x": repr_reads_x,
    "solve reads the start's x": solve_reads_the_start_x,
    "__format__ builds a Position": format_builds_a_position,
}


def run_cycles():
    # An ordinary call, which no stack check may refuse.
    mod.DebugPostionEngine(1)
    chosen = sys.argv[3:] or CYCLES
    for name in chosen:
        cycle = CYCLES[name]
        try:
            cycle()
        except RecursionError as e:
            print(name, type(e).__name__, e, flush=True)


if len(sys.argv) > 2:
    # A call in this thread and one in a thread with the default stack,
    # ended before the small one starts (whose thread state may be made
    # where that thread's was): the small thread's stack is not theirs.
    mod.DebugPostionEngine(1)
    default = threading.Thread(target=mod.DebugPostionEngine, args=(1,))
    default.start()
    default.join()
    threading.stack_size(int(sys.argv[2]) * 1024)
    thread = threading.Thread(target=run_cycles)
    thread.start()
    thread.join()
else:
    run_cycles()

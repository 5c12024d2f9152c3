"""Thread scaling on a free-threaded CPython: the throughput of N threads
against one, for the module and for the plain-Python engine side by side
in one run.

Two workloads, each thread with objects of its own (an engine, anchors,
ranges, a vector), as a program that moved to a free-threaded build for
its threads would give them, each made by its thread: calls of `_mse` at 16 anchors, and solves
(`compute_tag_position`, 4 anchors, eight tags in turn, through SciPy's
minimiser, or the module's own solve through SciPy's core where it runs).
Beside them, where SciPy's core has the interface of 1.15 and later, the
core's calls of one solve alone on N threads: what SciPy's compiled core
itself allows. Each point
runs its threads together for a fixed time and counts the calls they
made; the two engines take turns at every point, so that both see the
same state of the machine. Prints one table and writes the figures to
bench/data/threads-pyX.Yt.json (nothing is written with --quick).

    python bench/threads.py [--quick] [--seconds S] [--threads 1,2,4,8]
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import itertools
import json
import math
import os
import platform
import sys
import sysconfig
import threading
import time
from typing import Any, Callable

# One thread per native thread pool: the threads here are the measure.
for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import numpy as np

import lv_debug_engine
import pure_model

HERE = os.path.dirname(os.path.abspath(__file__))
IMPLEMENTATIONS: dict[str, Any] = {"module": lv_debug_engine, "plain Python": pure_model}


def mse_call(impl: Any) -> Callable[[], object]:
    rng = np.random.default_rng(16)
    coords = rng.uniform(0.0, 100.0, size=(16, 2))
    anchors = [impl.Position(float(x), float(y), 1.0) for x, y in coords]
    ranges = [float(r) for r in rng.uniform(5.0, 60.0, size=16)]
    engine = impl.DebugPostionEngine(16)
    x = np.array([40.0, 55.0])
    return lambda: engine._mse(x, anchors, ranges)


def solve_call(impl: Any) -> Callable[[], object]:
    """Solves of eight tags in turn, in a room of four anchors, each fix
    from the same start."""
    room = [(0.0, 0.0), (10.0, 0.0), (10.0, 8.0), (0.0, 8.0)]
    anchors = [impl.Position(x, y, 2.5) for x, y in room]
    engine = impl.DebugPostionEngine(len(anchors))
    engine.set_anchor_positions(anchors)
    tags = [(1.0 + k, 1.5 + 0.75 * k) for k in range(8)]
    ranges = [[round(math.hypot(tx - x, ty - y), 2) for x, y in room] for tx, ty in tags]
    start = impl.Position(5.0, 4.0, 0)
    turn = itertools.cycle(ranges)
    return lambda: engine.compute_tag_position(next(turn), start)


def core_call(impl: Any) -> Callable[[], object]:
    """The calls of SciPy's compiled L-BFGS-B core that one solve makes,
    alone: the core driven on a quadratic of two variables whose value and
    gradient cost next to nothing, as many calls as it asks for (at most
    ten iterations), on arrays of the thread's own. What bounds the solves'
    scaling where SciPy's core itself does. Needs the core's interface of
    SciPy 1.15 and later; `impl` is not used."""
    # As the untyped objects they are at run time: the core takes what SciPy
    # passes it, which its stubs do not describe.
    _lbfgsb: Any = importlib.import_module("scipy.optimize._lbfgsb")
    _lbfgsb_py: Any = importlib.import_module("scipy.optimize._lbfgsb_py")

    ints = np.int64 if getattr(_lbfgsb_py, "HAS_ILP64", False) else np.int32
    m, n = 10, 2
    x = np.zeros(n)
    low, up = np.zeros(n), np.zeros(n)
    nbd = np.zeros(n, ints)
    g = np.zeros(n)
    wa = np.zeros(2 * m * n + 5 * n + 11 * m * m + 8 * m)
    iwa = np.zeros(3 * n, ints)
    task, ln_task = np.zeros(2, ints), np.zeros(2, ints)
    lsave, isave, dsave = np.zeros(4, ints), np.zeros(44, ints), np.zeros(29)
    factr = 0.1 / np.finfo(float).eps

    def solve() -> None:
        for a in (x, wa, iwa, task, ln_task, lsave, isave, dsave):
            a[:] = 0
        x[:] = (5.0, 4.0)
        f, iterations = 0.0, 0
        while True:
            _lbfgsb.setulb(m, x, low, up, nbd, f, g, factr, 1e-5, wa, iwa, task,
                           lsave, isave, dsave, 20, ln_task)  # fmt: skip
            if task[0] == 3:  # FG: the value and gradient at x
                dx, dy = x[0] - 4.0, x[1] - 3.0
                f = dx * dx + dy * dy
                g[0], g[1] = 2.0 * dx, 2.0 * dy
            elif task[0] == 1:  # NEW_X: an iteration done
                iterations += 1
                if iterations >= 10:
                    task[0], task[1] = 5, 504
            else:
                return

    return solve


def core_calls(make: Callable[[Any], Callable[[], object]]) -> float:
    """How many calls of SciPy's core one call of the workload makes, counted
    on the plain-Python engine (the module's solve makes the same calls: it
    runs SciPy's loop), with the core's function wrapped meanwhile."""
    _lbfgsb: Any = importlib.import_module("scipy.optimize._lbfgsb")
    setulb, counted = _lbfgsb.setulb, [0]

    def counting(*args: Any) -> Any:
        counted[0] += 1
        return setulb(*args)

    _lbfgsb.setulb = counting
    try:
        call = make(pure_model)
        for _ in range(8):
            call()
    finally:
        _lbfgsb.setulb = setulb
    return counted[0] / 8


def has_c_core() -> bool:
    try:
        from scipy.optimize import _lbfgsb

        return "fortran" not in type(_lbfgsb.setulb).__name__
    except ImportError:
        return False


WORKLOADS = {"_mse, 16 anchors": mse_call, "solve, 4 anchors": solve_call}
# Workloads of SciPy alone, run once a point rather than per engine.
SCIPY_WORKLOADS = {"SciPy's core, one solve's calls": core_call} if has_c_core() else {}


def throughput(
    make: Callable[[Any], Callable[[], object]], impl: Any, n: int, seconds: float
) -> float:
    """Calls per second of `n` threads, each calling its own call on
    objects it made itself (as a thread of a program would)."""
    rates = [0.0] * n
    go = threading.Barrier(n)

    def run(k: int) -> None:
        call = make(impl)
        for _ in range(20):  # warm-up: caches filled
            call()
        go.wait()
        # Each thread times itself, so that the loop reads no object that
        # another thread uses: on a free-threaded build every read of a
        # shared object (a stop event, say) takes and drops a reference
        # that the threads' cores pass between them, which would charge
        # the faster engine more.
        clock = time.perf_counter
        started = clock()
        end = started + seconds
        done = 0
        while clock() < end:
            for _ in range(10):
                call()
            done += 10
        rates[k] = done / (clock() - started)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(rates)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="0.3 s a point; nothing written")
    parser.add_argument("--seconds", type=float, help="seconds a point (default 2)")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts (1,2,4,8)")
    args = parser.parse_args(argv)
    seconds = args.seconds or (0.3 if args.quick else 2.0)
    counts = [int(n) for n in args.threads.split(",")]
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    lock = bool(getattr(sys, "_is_gil_enabled", lambda: True)())
    figures: dict[str, dict[str, dict[str, float]]] = {}
    for workload, make in WORKLOADS.items():
        figures[workload] = {label: {} for label in IMPLEMENTATIONS}
        for n in counts:
            for label, impl in IMPLEMENTATIONS.items():
                figures[workload][label][str(n)] = throughput(make, impl, n, seconds)
    for workload, make in SCIPY_WORKLOADS.items():
        figures[workload] = {"SciPy": {}}
        for n in counts:
            figures[workload]["SciPy"][str(n)] = throughput(make, None, n, seconds)
    # The core's calls per second: where the module's solves stop scaling at
    # the rate that the core alone reaches, the core is what bounds them.
    core_rates: dict[str, dict[str, float]] = {}
    if SCIPY_WORKLOADS:
        per_solve = core_calls(solve_call)
        per_core = core_calls(core_call)
        core_rates = {
            "module solves": {
                k: v * per_solve for k, v in figures["solve, 4 anchors"]["module"].items()
            },
            "core alone": {
                k: v * per_core
                for k, v in figures["SciPy's core, one solve's calls"]["SciPy"].items()
            },
        }
    print(
        f"CPython {platform.python_version()}{'t' if free else ''}, "
        f"interpreter lock {'on' if lock else 'off'}, {os.cpu_count()} cores"
    )
    print("| workload | engine | " + " | ".join(f"{n} thr." for n in counts) + " |")
    print("|---|---|" + "---|" * len(counts))
    for workload, by_impl in figures.items():
        for label, by_n in by_impl.items():
            one = by_n[str(counts[0])]
            cells = [f"{by_n[str(n)]:,.0f} ({by_n[str(n)] / one:.2f}x)" for n in counts]
            print(f"| {workload} | {label} | " + " | ".join(cells) + " |")
    for label, by_n in core_rates.items():
        rates = ", ".join(f"{n} thr. {by_n[str(n)] / 1e6:.2f}M" for n in counts)
        print(f"SciPy's core calls per second, {label}: {rates}")
    if args.quick:
        return
    data = {
        "python": platform.python_version() + ("t" if free else ""),
        "lock": lock,
        "numpy": np.__version__,
        "date": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        "cores": os.cpu_count(),
        "seconds": seconds,
        "calls_per_second": figures,
        "core_calls_per_second": core_rates,
    }
    tag = "%d.%d%s" % (*sys.version_info[:2], "t" if free else "")
    path = os.path.join(HERE, "data", f"threads-py{tag}.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    print(f"Wrote {os.path.relpath(path)}.")


if __name__ == "__main__":
    main()

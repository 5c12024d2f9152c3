"""Thread scaling on a free-threaded CPython: the throughput of N threads
against one, for the module and for the plain-Python engine side by side
in one run.

Two workloads, each thread with objects of its own (an engine, anchors,
ranges, a vector), as a program that moved to a free-threaded build for
its threads would give them, each made by its thread: calls of `_mse` at 16 anchors, and solves
(`compute_tag_position`, 4 anchors, through SciPy's minimiser). Each point
runs its threads together for a fixed time and counts the calls they
made; the two engines take turns at every point, so that both see the
same state of the machine. Prints one table and writes the figures to
bench/data/threads-pyX.Yt.json (nothing is written with --quick).

    python bench/threads.py [--quick] [--seconds S] [--threads 1,2,4,8]
"""

from __future__ import annotations

import argparse
import datetime
import json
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
    anchors = [
        impl.Position(0.0, 0.0, 2.5),
        impl.Position(10.0, 0.0, 2.5),
        impl.Position(10.0, 8.0, 2.5),
        impl.Position(0.0, 8.0, 2.5),
    ]
    engine = impl.DebugPostionEngine(4)
    engine.set_anchor_positions(anchors)
    ranges = [5.0, 6.71, 7.81, 6.40]
    start = impl.Position(5.0, 4.0, 0)
    return lambda: engine.compute_tag_position(ranges, start)


WORKLOADS = {"_mse, 16 anchors": mse_call, "solve, 4 anchors": solve_call}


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

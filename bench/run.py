"""Benchmarks of lv_debug_engine side by side with the same engine written in
plain Python (tests/pure_model.py), on the running interpreter.

Run with `make bench` (builds the module first; PYTHON=... for another
interpreter, `make bench-all` for every interpreter in turn), or, in the project's virtual
environment, `python bench/run.py`. Every call is made from a plain Python
loop, as a user's code or SciPy's makes it. The plain-Python engine, the
module and a floor are timed in turn within one process, round after round:
for get_sse() and set_anchor_positions() a callable of the same kind as the
module's function type that only checks its arguments (bench/floor/floor.c,
compiled here for the running interpreter; never part of the module), with
the host built-in call of the same shape beside it; for Position(...) that
built-in call alone. Each round gives the ratio plain-Python time / module
time and module time / floor time, and the tables give the median and the
spread of the rounds.

The figures go to bench/data/pyX.Y.json, from which bench/report.py writes
bench/RESULTS.md, the README's benchmark table and bench/mse_scaling.png for
every interpreter measured so far. `--quick` (make bench BENCH_ARGS=--quick)
makes a short run that only prints its table and writes nothing.
"""

from __future__ import annotations

import os

# One thread for the numerical libraries: spinning helper threads would
# only add noise to single-threaded timings.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import collections
import datetime
import importlib.util
import json
import math
import platform
import random
import statistics
import subprocess
import sys
import sysconfig
import types
from collections.abc import Sequence
from functools import partial
from time import perf_counter
from typing import Any, Callable

import numpy as np
import scipy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))

import lv_debug_engine as module_engine  # noqa: E402
import pure_model as pure_engine  # noqa: E402
import report  # noqa: E402

# An implementation of the engine: the module or the plain-Python one, a
# module whose `minimize` the share of a solve replaces while it is timed.
Implementation = Any
IMPLEMENTATIONS: dict[str, Implementation] = {"pure": pure_engine, "module": module_engine}


def load_floor() -> types.ModuleType:
    """The floor extension, compiled (when its build is missing or older
    than its source) into build/bench-floor/pyX.Y/ and imported from there."""
    source = os.path.join(HERE, "floor", "floor.c")
    out = os.path.join(HERE, os.pardir, "build", "bench-floor", "py%d.%d" % sys.version_info[:2])
    target = os.path.join(out, "floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        os.makedirs(out, exist_ok=True)
        compiler = os.environ.get("CC") or "cc"
        include = sysconfig.get_paths()["include"]
        flags = ["-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-I", include]
        subprocess.run([compiler, *flags, "-o", target, source], check=True)
    found = importlib.util.spec_from_file_location("floor", target)
    assert found is not None and found.loader is not None  # a file of an extension's suffix
    floor = importlib.util.module_from_spec(found)
    found.loader.exec_module(floor)
    return floor


floor_function = load_floor().function


class FloorEngine:
    """The module's methods as the floor has them: found on the class, of
    the same kind, taking the same arguments."""

    get_sse = floor_function(1)
    set_anchor_positions = floor_function(2)


TABLE_SIZES = (4, 16, 256)
SCALING_SIZES = tuple(2**k for k in range(13))  # 1 .. 4096

# ---------------------------------------------------------------------------
# Inputs: the same values for both implementations.


def layout(
    n: int, seed: int = 7
) -> tuple[list[tuple[float, float, float]], list[float], tuple[float, float]]:
    """Anchor coordinates, measured ranges, a tag candidate (all floats)."""
    rng = random.Random(seed + n)
    anchors = [
        (rng.uniform(0.0, 100.0), rng.uniform(0.0, 100.0), rng.uniform(0.0, 3.0)) for _ in range(n)
    ]
    tag = (rng.uniform(20.0, 80.0), rng.uniform(20.0, 80.0))
    ranges = [math.hypot(tag[0] - ax, tag[1] - ay) + rng.gauss(0.0, 0.3) for ax, ay, _ in anchors]
    candidate = (tag[0] + rng.uniform(-5.0, 5.0), tag[1] + rng.uniform(-5.0, 5.0))
    return anchors, ranges, candidate


class Fixture:
    """Ready-made objects of one implementation for anchor count n."""

    def __init__(self, impl: Implementation, n: int) -> None:
        coords, self.ranges, candidate = layout(n)
        self.anchors = [impl.Position(x, y, z) for x, y, z in coords]
        self.engine = impl.DebugPostionEngine(n)
        self.engine.set_anchor_positions(self.anchors)
        self.x_array = np.array(candidate, dtype=np.float64)
        self.x_list = list(candidate)
        self.start = impl.Position(50.0, 50.0, 0)


# ---------------------------------------------------------------------------
# Timed loops. Each variant of each case gets a loop function compiled for
# it alone: from 3.11 on the host specialises every call site of a code
# object for the objects it sees, so one loop shared by the implementations
# would be tuned for one and keep falling back for the other.


def compile_loop(statement: str, names: Sequence[str]) -> Callable[..., None]:
    """A function loop(n, *names) that runs `statement` n times."""
    params = ", ".join(("n",) + tuple(names))
    source = f"def loop({params}):\n    for _ in range(n):\n        {statement}\n"
    namespace: dict[str, Any] = {}
    exec(compile(source, f"<loop: {statement}>", "exec"), namespace)
    loop: Callable[..., None] = namespace["loop"]
    return loop


class Variant:
    """One thing timed in a case: a statement and the values it uses."""

    def __init__(self, statement: str, **values: Any) -> None:
        self.statement = statement
        self.names = tuple(values)
        self.args = tuple(values.values())
        self.loop = compile_loop(statement, self.names)
        self.n = 1

    def time(self, n: int) -> float:
        loop, args = self.loop, self.args
        t0 = perf_counter()
        loop(n, *args)
        return perf_counter() - t0

    def calibrate(self, chunk: float) -> None:
        """Warms the loop up and picks the call count of one timing chunk."""
        n = 1
        while True:
            t = self.time(n)
            if t >= chunk / 8 or n >= 1 << 24:
                break
            n *= 4
        self.n = max(1, round(n * chunk / max(t, 1e-9)))

    def per_call(self) -> float:
        return self.time(self.n) / self.n


def summary(values: Sequence[float]) -> dict[str, float]:
    """Median, quartiles and range of a list of figures."""
    values = sorted(values)
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = values[0]
    return {
        "median": statistics.median(values),
        "q1": q1,
        "q3": q3,
        "min": values[0],
        "max": values[-1],
    }


def interleaved(variants: dict[str, Variant], rounds: int, chunk: float) -> dict[str, list[float]]:
    """Times the variants in turn for `rounds` rounds (the order reversed
    every other round, so that none always runs first). Returns each
    variant's per-call times, round by round."""
    for v in variants.values():
        v.calibrate(chunk)
    times: dict[str, list[float]] = {label: [] for label in variants}
    order = list(variants)
    for r in range(rounds):
        for label in order if r % 2 == 0 else order[::-1]:
            times[label].append(variants[label].per_call())
    return times


def measure(variants: dict[str, Variant], rounds: int, chunk: float) -> dict[str, Any]:
    times = interleaved(variants, rounds, chunk)
    result: dict[str, Any] = {
        "time": {label: summary(t) for label, t in times.items()},
        "calls_per_chunk": {label: v.n for label, v in variants.items()},
        "ratio": summary([p / m for p, m in zip(times["pure"], times["module"])]),
    }
    for label in ("floor", "builtin"):
        if label in times:
            ratios = [m / f for m, f in zip(times["module"], times[label])]
            result[f"{label}_ratio"] = summary(ratios)
            result[f"{label}_statement"] = variants[label].statement
    return result


# ---------------------------------------------------------------------------
# Cases. Each returns its variants: "pure" and "module", and "floor" for the
# calls of methods and classes, with "builtin", the host's built-in call of
# the same shape, beside the method floor (see RESULTS.md).


def case_position() -> dict[str, Variant]:
    v = {
        label: Variant("cls(1.0, 2.0, 3.0)", cls=impl.Position)
        for label, impl in IMPLEMENTATIONS.items()
    }
    v["floor"] = Variant("cls(1.0, 2.0, 3.0)", cls=slice)
    return v


def case_repr() -> dict[str, Variant]:
    return {
        label: Variant("repr(p)", p=impl.Position(1.0, 2.0, 3.0))
        for label, impl in IMPLEMENTATIONS.items()
    }


def case_get_sse() -> dict[str, Variant]:
    v = {
        label: Variant("e.get_sse()", e=Fixture(impl, 4).engine)
        for label, impl in IMPLEMENTATIONS.items()
    }
    v["floor"] = Variant("e.get_sse()", e=FloorEngine())
    v["builtin"] = Variant("e.conjugate()", e=0.5)
    return v


def case_set_anchor_positions() -> dict[str, Variant]:
    v: dict[str, Variant] = {}
    for label, impl in IMPLEMENTATIONS.items():
        f = Fixture(impl, 4)
        v[label] = Variant("e.set_anchor_positions(a)", e=f.engine, a=f.anchors)
    anchors = Fixture(module_engine, 4).anchors
    v["floor"] = Variant("e.set_anchor_positions(a)", e=FloorEngine(), a=anchors)
    v["builtin"] = Variant("e.append(a)", e=collections.deque(maxlen=1), a=anchors)
    return v


def case_mse(n: int, vector: str) -> dict[str, Variant]:
    v: dict[str, Variant] = {}
    for label, impl in IMPLEMENTATIONS.items():
        f = Fixture(impl, n)
        x = f.x_array if vector == "ndarray" else f.x_list
        v[label] = Variant("e._mse(x, a, r)", e=f.engine, x=x, a=f.anchors, r=f.ranges)
    return v


class SolveFloor:
    """The least a solve costs: its calls of the module's error function, at
    the points SciPy's solve evaluates, and its calls of SciPy's compiled
    core with the values SciPy's solve gives it (f, g and the task its driver
    writes), replayed from a solve recorded once. The core's arrays are
    views of one buffer per type, so that one copy of each starts the core
    afresh; the replay's own loop is Python's, as SciPy's driver is. The
    arguments are found as SciPy passes them, whichever interface its core
    has (f, g and task are the sixth, seventh and twelfth of each)."""

    def __init__(self, n: int) -> None:
        # The core as SciPy's own driver calls it (untyped here).
        _lbfgsb: Any = importlib.import_module("scipy.optimize._lbfgsb")
        self.setulb: Any = _lbfgsb.setulb
        pure = Fixture(pure_engine, n)
        points: list[Any] = []
        core: list[tuple[float, Any, Any]] = []
        first: list[Any] = []

        def objective(x: Any, *args: Any) -> Any:
            points.append(np.copy(x))
            return pure.engine._mse(x, *args)

        def recording(*args: Any) -> None:
            if not first:
                first.extend(np.copy(a) if isinstance(a, np.ndarray) else a for a in args)
            core.append((float(args[5]), np.copy(args[6]), np.copy(args[11])))
            self.setulb(*args)

        _lbfgsb.setulb = recording
        try:
            scipy.optimize.minimize(
                objective,
                [pure.start.x, pure.start.y],
                args=(pure.anchors, pure.ranges),
                method="L-BFGS-B",
                options={"ftol": 0.1, "maxiter": 10},
            )
        finally:
            _lbfgsb.setulb = self.setulb
        module = Fixture(module_engine, n)
        self.mse, self.anchors, self.ranges = module.engine._mse, module.anchors, module.ranges
        self.points, self.core = points, core
        # One buffer per type of array, each array a view of it, and the
        # buffers as they were before the first call.
        arrays = [(i, a) for i, a in enumerate(first) if isinstance(a, np.ndarray) and a.ndim]
        arrays += [
            (i, a.reshape(1))
            for i, a in enumerate(first)
            if isinstance(a, np.ndarray) and not a.ndim
        ]
        self.args: list[Any] = list(first)
        self.buffers: list[tuple[Any, Any]] = []
        for dtype in {a.dtype for _, a in arrays}:
            group = [(i, a) for i, a in arrays if a.dtype == dtype]
            pristine = np.concatenate([a for _, a in group])
            buffer = np.copy(pristine)
            at = 0
            for i, a in group:
                view = buffer[at : at + a.size]
                self.args[i] = view if first[i].ndim else view.reshape(())
                at += a.size
            self.buffers.append((buffer, pristine))
        self.g, self.task = self.args[6], self.args[11]

    def __call__(self) -> None:
        mse, a, r = self.mse, self.anchors, self.ranges
        for p in self.points:
            mse(p, a, r)
        for buffer, pristine in self.buffers:
            np.copyto(buffer, pristine)
        args, g, task, setulb = self.args, self.g, self.task, self.setulb
        for f, grad, state in self.core:
            args[5] = f
            g[:] = grad
            task[...] = state
            setulb(*args)


def case_solve(n: int) -> dict[str, Variant]:
    v: dict[str, Variant] = {}
    for label, impl in IMPLEMENTATIONS.items():
        f = Fixture(impl, n)
        v[label] = Variant("e.compute_tag_position(r, s)", e=f.engine, r=f.ranges, s=f.start)
    v["floor"] = Variant("floor()", floor=SolveFloor(n))
    return v


def table_cases() -> list[tuple[str, str, Callable[[], dict[str, Variant]]]]:
    """(key, label, variants factory) of the main table, in its order."""
    cases: list[tuple[str, str, Callable[[], dict[str, Variant]]]] = [
        ("position", "Position(1.0, 2.0, 3.0)", case_position),
        ("repr", "repr(Position)", case_repr),
        ("get_sse", "get_sse()", case_get_sse),
        ("set_anchor_positions", "set_anchor_positions()", case_set_anchor_positions),
    ]
    for vector in ("ndarray", "list"):
        for n in TABLE_SIZES:
            cases.append(
                (
                    f"mse_{vector}_{n}",
                    f"_mse, {n} anchors, {vector} x",
                    partial(case_mse, n, vector),
                )
            )
    cases.append(("solve", "compute_tag_position, 4 anchors", partial(case_solve, 4)))
    cases.append(("solve_16", "compute_tag_position, 16 anchors", partial(case_solve, 16)))
    return cases


# ---------------------------------------------------------------------------
# Share of a solve spent in the implementation's own code.


def solve_result(impl: Implementation) -> tuple[Any, int]:
    """The minimiser's result of the 4-anchor solve, and how often it called
    the objective."""
    f = Fixture(impl, 4)
    calls: list[None] = []
    captured: list[Any] = []
    real = impl.minimize

    def counting_minimize(fun: Callable[..., Any], x0: Any, **kwargs: Any) -> Any:
        def objective(*args: Any) -> Any:
            calls.append(None)
            return fun(*args)

        captured.append(real(objective, x0, **kwargs))
        return captured[-1]

    impl.minimize = counting_minimize
    try:
        f.engine.compute_tag_position(f.ranges, f.start)
    finally:
        impl.minimize = real
    return captured[0], len(calls)


def minimize_stand_in(real_result: Any) -> Callable[..., types.SimpleNamespace]:
    """A stand-in for `minimize` that returns the real solve's final values
    at once. They come in a plain namespace, since reading attributes of
    SciPy's result object runs SciPy's code."""
    result = types.SimpleNamespace(fun=real_result.fun, x=real_result.x)

    def stand_in(fun: Any, x0: Any, args: Any, method: Any, options: Any) -> types.SimpleNamespace:
        return result

    return stand_in


class StandInSolve(Variant):
    """compute_tag_position with the implementation's `minimize` replaced
    by the stand-in while it is timed."""

    def __init__(self, impl: Implementation, stand_in: Callable[..., Any]) -> None:
        f = Fixture(impl, 4)
        super().__init__("e.compute_tag_position(r, s)", e=f.engine, r=f.ranges, s=f.start)
        self.impl, self.stand_in = impl, stand_in

    def time(self, n: int) -> float:
        real = self.impl.minimize
        self.impl.minimize = self.stand_in
        try:
            return super().time(n)
        finally:
            self.impl.minimize = real


def share_variants(impl: Implementation) -> tuple[int, Fixture, dict[str, Any]]:
    """What the share of a solve is timed from: the objective calls a real
    solve makes, its 4-anchor fixture, and the timings of the solve through
    minimize, of the solve around a stand-in minimiser, of the stand-in's
    call alone, of one objective call and of the timing loop's own turn."""
    real_result, calls = solve_result(impl)
    stand_in = minimize_stand_in(real_result)
    f = Fixture(impl, 4)
    real = impl.minimize

    def through(*args: Any, **kwargs: Any) -> Any:
        return real(*args, **kwargs)

    variants: dict[str, Any] = {
        # Through SciPy's minimize, called by a wrapper as the module's own
        # solve declines to run it itself then.
        "solve": StandInSolve(impl, through),
        "around": StandInSolve(impl, stand_in),
        "stand_in": Variant(
            "m(fun, x0, args=extra, method='L-BFGS-B', options={'ftol': 0.1, 'maxiter': 10})",
            m=stand_in,
            fun=f.engine._mse,
            x0=[50.0, 50.0],
            extra=(f.anchors, f.ranges),
        ),
        "objective": Variant("e._mse(x, a, r)", e=f.engine, x=f.x_array, a=f.anchors, r=f.ranges),
        # The timing loop's own turn, statement all but empty: taken off the
        # objective's time (the around term loses it by its subtraction).
        "loop": Variant("e", e=f.engine),
    }
    return calls, f, variants


def solve_share(impl: Implementation, rounds: int, chunk: float) -> dict[str, Any]:
    """The implementation's own time in a solve through SciPy's minimize
    against the whole solve.

    Own time = its work around the minimiser (the solve with `minimize`
    replaced by the stand-in, less the stand-in's call with the same
    arguments) + the objective calls (their number in the real solve times
    one `_mse` call with a float64 array, made as a method call, less a turn
    of the timing loop, which the solve does not make). The share
    with the objective called as SciPy calls it, fun(x, *args), is given
    too: that form also pays for building the argument tuple at the call
    site, which is SciPy's work. The timings are taken in turn in every
    round."""
    calls, f, variants = share_variants(impl)
    variants["objective_scipy_form"] = Variant(
        "fun(x, *extra)", fun=f.engine._mse, x=f.x_array, extra=(f.anchors, f.ranges)
    )
    times = interleaved(variants, rounds, chunk)

    def own(objective: str, with_stand_in: bool = False, with_loop: bool = False) -> list[float]:
        return [
            a - (0 if with_stand_in else s) + calls * (o - (0 if with_loop else lp))
            for a, s, o, lp in zip(
                times["around"], times["stand_in"], times[objective], times["loop"]
            )
        ]

    def share(objective: str, **counted: bool) -> dict[str, float]:
        return summary([o / whole for o, whole in zip(own(objective, **counted), times["solve"])])

    return {
        "calls": calls,
        "time": {label: summary(t) for label, t in times.items()},
        "own": summary(own("objective")),
        "share": share("objective"),
        "share_with_stand_in": share("objective", with_stand_in=True),
        "share_with_loop": share("objective", with_loop=True),
        "share_scipy_form": share("objective_scipy_form"),
    }


# ---------------------------------------------------------------------------


def machine_note() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs"


def load_average() -> float | None:
    try:
        return round(os.getloadavg()[0], 1)
    except OSError:
        return None


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a short run (7 rounds of 5 ms) that only prints its table",
    )
    parser.add_argument("--rounds", type=int, help="interleaved rounds per case (default 41)")
    parser.add_argument(
        "--chunk", type=float, help="seconds each variant runs per round (default 0.05)"
    )
    args = parser.parse_args(argv)
    rounds = args.rounds or (7 if args.quick else 41)
    chunk = args.chunk or (0.005 if args.quick else 0.05)

    started = perf_counter()
    load_before = load_average()
    cases: dict[str, dict[str, Any]] = {}
    for key, label, factory in table_cases():
        if key.startswith("mse_ndarray_"):
            continue  # measured in the scaling run below
        print(f"{label} ...", end=" ", flush=True)
        cases[key] = dict(measure(factory(), rounds, chunk), label=label)
        print(f"{cases[key]['ratio']['median']:.2f}")
    scaling: dict[int, dict[str, Any]] = {}
    for n in SCALING_SIZES:
        print(f"_mse, {n} anchors, ndarray x ...", end=" ", flush=True)
        scaling[n] = measure(case_mse(n, "ndarray"), rounds, chunk)
        print(f"{scaling[n]['ratio']['median']:.2f}")
    for n in TABLE_SIZES:
        # The table's ndarray rows are the scaling run's points themselves.
        cases[f"mse_ndarray_{n}"] = dict(scaling[n], label=f"_mse, {n} anchors, ndarray x")
    print("share of a solve ...", flush=True)
    shares = {label: solve_share(impl, rounds, chunk) for label, impl in IMPLEMENTATIONS.items()}

    version = "%d.%d" % sys.version_info[:2]
    data = {
        "format": report.DATA_FORMAT,
        "python": version,
        "python_full": platform.python_version(),
        "numpy": np.__version__,
        "scipy": scipy.__version__,
        "date": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        "machine": machine_note(),
        "load_average": [load_before, load_average()],
        "rounds": rounds,
        "chunk": chunk,
        "seconds": round(perf_counter() - started, 1),
        "order": [key for key, _, _ in table_cases()],
        "cases": cases,
        "scaling": {str(n): s for n, s in scaling.items()},
        "shares": shares,
    }
    print()
    print(report.interpreter_table(data))
    print(f"\nMeasured in {data['seconds']:.0f} s.")
    # A free-threaded build's figures are printed only: bench/data/pyX.Y.json
    # holds the regular build's, and bench/threads.py writes the thread scaling.
    if args.quick or sysconfig.get_config_var("Py_GIL_DISABLED"):
        return
    os.makedirs(report.DATA_DIR, exist_ok=True)
    path = os.path.join(report.DATA_DIR, f"py{version}.json")
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    print(f"Wrote {os.path.relpath(path)}.")
    report.main()


if __name__ == "__main__":
    main()

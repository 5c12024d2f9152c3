"""Benchmarks of lv_debug_engine side by side with the same engine written in
plain Python (tests/pure_model.py).

Run with `make bench` (builds the module first), or, in the project's
virtual environment, `python bench/run.py`. Every case is timed for both
forms in the same run, on pyperf, and reported as the ratio
plain-Python time / module time. Results go to the terminal and to
bench/RESULTS.md; the scaling of `_mse` with the number of anchors also to
bench/mse_scaling.png. Extra pyperf options (for instance `--fast` or
`--processes 2`) are passed on: `make bench BENCH_ARGS=--fast`.
"""
import os

# One thread for the numerical libraries: spinning helper threads would
# only add noise to single-threaded timings.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import datetime
import math
import platform
import random
import sys
import types
from time import perf_counter

import numpy as np
import pyperf
import scipy
import scipy.optimize

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))

import lv_debug_engine as module_engine  # noqa: E402
import pure_model as pure_engine  # noqa: E402

IMPLEMENTATIONS = (("pure", pure_engine), ("module", module_engine))
MSE_SIZES = (4, 16, 256)
SCALING_SIZES = tuple(2 ** k for k in range(13))  # 1 .. 4096

# ---------------------------------------------------------------------------
# Inputs: the same values for both implementations.


def layout(n, seed=7):
    """Anchor coordinates, measured ranges, a tag candidate (all floats)."""
    rng = random.Random(seed + n)
    anchors = [(rng.uniform(0.0, 100.0), rng.uniform(0.0, 100.0), rng.uniform(0.0, 3.0))
               for _ in range(n)]
    tag = (rng.uniform(20.0, 80.0), rng.uniform(20.0, 80.0))
    ranges = [math.hypot(tag[0] - ax, tag[1] - ay) + rng.gauss(0.0, 0.3)
              for ax, ay, _ in anchors]
    candidate = (tag[0] + rng.uniform(-5.0, 5.0), tag[1] + rng.uniform(-5.0, 5.0))
    return anchors, ranges, candidate


class Fixture:
    """Ready-made objects of one implementation for anchor count n."""

    def __init__(self, impl, n):
        coords, self.ranges, candidate = layout(n)
        self.anchors = [impl.Position(x, y, z) for x, y, z in coords]
        self.engine = impl.DebugPostionEngine(n)
        self.engine.set_anchor_positions(self.anchors)
        self.x_array = np.array(candidate, dtype=np.float64)
        self.x_list = list(candidate)
        self.start = impl.Position(50.0, 50.0, 0)


# ---------------------------------------------------------------------------
# Timed loops, one per kind of call, written as a caller would write them.


def time_position(loops, impl):
    cls = impl.Position
    t0 = perf_counter()
    for _ in range(loops):
        cls(1.0, 2.0, 3.0)
    return perf_counter() - t0


def time_repr(loops, impl):
    p = impl.Position(1.0, 2.0, 3.0)
    t0 = perf_counter()
    for _ in range(loops):
        repr(p)
    return perf_counter() - t0


def time_get_sse(loops, impl):
    e = Fixture(impl, 4).engine
    t0 = perf_counter()
    for _ in range(loops):
        e.get_sse()
    return perf_counter() - t0


def time_set_anchor_positions(loops, impl):
    f = Fixture(impl, 4)
    e, anchors = f.engine, f.anchors
    t0 = perf_counter()
    for _ in range(loops):
        e.set_anchor_positions(anchors)
    return perf_counter() - t0


def time_mse(loops, impl, n, vector):
    f = Fixture(impl, n)
    e, anchors, ranges = f.engine, f.anchors, f.ranges
    x = f.x_array if vector == "ndarray" else f.x_list
    t0 = perf_counter()
    for _ in range(loops):
        e._mse(x, anchors, ranges)
    return perf_counter() - t0


def time_solve(loops, impl):
    f = Fixture(impl, 4)
    e, ranges, start = f.engine, f.ranges, f.start
    t0 = perf_counter()
    for _ in range(loops):
        e.compute_tag_position(ranges, start)
    return perf_counter() - t0


def solve_result(impl):
    """The minimiser's result of the 4-anchor solve, and how often it called
    the objective."""
    f = Fixture(impl, 4)
    calls = []
    captured = []
    real = impl.minimize

    def counting_minimize(fun, x0, **kwargs):
        def objective(*args):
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


def minimize_stand_in_for(impl):
    """A stand-in for `minimize` that returns the real solve's final values
    at once. They come in a plain namespace, since reading attributes of
    SciPy's result object runs SciPy's code."""
    real_result, _ = solve_result(impl)
    result = types.SimpleNamespace(fun=real_result.fun, x=real_result.x)

    def minimize_stand_in(fun, x0, args, method, options):
        return result

    return minimize_stand_in


def time_solve_without_minimizer(loops, impl):
    """compute_tag_position with the minimiser replaced by the stand-in: the
    implementation's own work around the minimiser, plus the cost of
    calling the stand-in."""
    f = Fixture(impl, 4)
    e, ranges, start = f.engine, f.ranges, f.start
    real = impl.minimize
    impl.minimize = minimize_stand_in_for(impl)
    try:
        t0 = perf_counter()
        for _ in range(loops):
            e.compute_tag_position(ranges, start)
        return perf_counter() - t0
    finally:
        impl.minimize = real


def time_stand_in_call(loops, impl):
    """The stand-in called from Python with the arguments of a solve: the
    part of the previous timing that belongs to the minimiser's side."""
    f = Fixture(impl, 4)
    stand_in = minimize_stand_in_for(impl)
    fun, x0, extra = f.engine._mse, [50.0, 50.0], (f.anchors, f.ranges)
    t0 = perf_counter()
    for _ in range(loops):
        stand_in(fun, x0, args=extra, method="L-BFGS-B", options={"ftol": 0.1, "maxiter": 10})
    return perf_counter() - t0


# ---------------------------------------------------------------------------
# Cases: (name, timed loop, extra arguments, target ratio or None).

CASES = [
    ("Position(1.0, 2.0, 3.0)", time_position, (), 1.3),
    ("repr(Position)", time_repr, (), 1.3),
    ("get_sse()", time_get_sse, (), 1.3),
    ("set_anchor_positions()", time_set_anchor_positions, (), 1.3),
]
for _n in MSE_SIZES:
    CASES.append((f"_mse, {_n} anchors, ndarray x", time_mse, (_n, "ndarray"),
                  {4: 15.0, 256: 20.0}.get(_n)))
for _n in MSE_SIZES:
    CASES.append((f"_mse, {_n} anchors, list x", time_mse, (_n, "list"), 8.0))
CASES.append(("compute_tag_position, 4 anchors", time_solve, (), None))


def run_pair(runner, name, func, args):
    out = {}
    for label, impl in IMPLEMENTATIONS:
        out[label] = runner.bench_time_func(f"{name} [{label}]", func, impl, *args)
    return out


def stats(bench):
    return bench.median(), (bench.stdev() if bench.get_nvalue() > 1 else 0.0)


def ratio_and_noise(pair):
    (tp, sp), (tm, sm) = stats(pair["pure"]), stats(pair["module"])
    ratio = tp / tm
    noise = ratio * math.hypot(sp / tp, sm / tm)
    return ratio, noise


def ab_ratio(func, args, rounds=15, chunk=0.01):
    """Ratio plain-Python time / module time from alternating timings in
    this process: each round times one implementation, then the other, for
    about `chunk` seconds each, so that both see the same state of the
    machine. Returns the median of the rounds' ratios and their range."""
    loops = {}
    for label, impl in IMPLEMENTATIONS:
        n = 1
        while func(n, impl, *args) < chunk / 4:
            n *= 4
        loops[label] = n * 4
    ratios = []
    for _ in range(rounds):
        t = {label: func(loops[label], impl, *args) / loops[label]
             for label, impl in IMPLEMENTATIONS}
        ratios.append(t["pure"] / t["module"])
    ratios.sort()
    return ratios[len(ratios) // 2], ratios[0], ratios[-1]


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main():
    runner = pyperf.Runner(processes=3, values=3, warmups=1, min_time=0.1)
    runner.metadata["description"] = "lv_debug_engine against the same engine in plain Python"
    results = {}
    for name, func, args, _target in CASES:
        results[name] = run_pair(runner, name, func, args)

    # The scaling run is lighter: one worker process per size.
    if not runner.args.worker:
        runner.args.processes = 1
    scaling = {}
    for n in SCALING_SIZES:
        scaling[n] = run_pair(runner, f"_mse scaling, {n} anchors, ndarray x", time_mse,
                              (n, "ndarray"))

    if runner.args.worker or any(b is None for p in results.values() for b in p.values()):
        return
    report(results, scaling)


def solve_share(impl, rounds=25):
    """Share of a solve spent in the implementation's own code: its work
    around the minimiser plus every objective evaluation, against the whole
    solve. The timings are taken one after the other in each of `rounds`
    rounds, in this process, so that a slow or fast phase of the machine
    affects all of them alike; the round with the median share is reported,
    with the range of the shares."""
    _, calls = solve_result(impl)
    rows = []
    for _ in range(rounds):
        solve = time_solve(20, impl) / 20
        around = time_solve_without_minimizer(2000, impl) / 2000
        stand_in = time_stand_in_call(2000, impl) / 2000
        per_call = time_mse(20000, impl, 4, "ndarray") / 20000
        own = around - stand_in + calls * per_call
        rows.append({"solve": solve, "calls": calls, "around": around, "stand_in": stand_in,
                     "per_call": per_call, "own": own, "share": own / solve,
                     "share_with_stand_in": (own + stand_in) / solve})
    rows.sort(key=lambda r: r["share"])
    median = dict(rows[len(rows) // 2])
    median["low"], median["high"] = rows[0]["share"], rows[-1]["share"]
    return median


def report(results, scaling):
    lines = []
    rows = []
    for name, func, args, target in CASES:
        pair = results[name]
        ratio, noise = ratio_and_noise(pair)
        ab, low, high = ab_ratio(func, args, rounds=5 if func is time_solve else 15)
        met = "" if target is None else ("yes" if ab >= target else "NO")
        rows.append((name, fmt_time(pair["pure"].median()), fmt_time(pair["module"].median()),
                     f"{ratio:.2f} +/- {noise:.2f}", f"{ab:.2f} ({low:.2f} to {high:.2f})",
                     "" if target is None else f">= {target:g}", met))
    header = ("case", "plain Python", "module", "ratio", "A/B ratio (range)", "target", "met")
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "|".join("---" for _ in header) + "|")
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")

    shares = {label: solve_share(impl) for label, impl in IMPLEMENTATIONS}
    share_lines = [
        "| implementation | solve | objective calls | one `_mse` call | around the minimiser "
        "| of it, calling the stand-in | own time | share of the solve (range) | share, "
        "stand-in's call counted |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for label, s in shares.items():
        share_lines.append(
            f"| {label} | {fmt_time(s['solve'])} | {s['calls']} | {fmt_time(s['per_call'])} | "
            f"{fmt_time(s['around'])} | {fmt_time(s['stand_in'])} | {fmt_time(s['own'])} | "
            f"{100 * s['share']:.2f} % ({100 * s['low']:.2f} to {100 * s['high']:.2f} %) | "
            f"{100 * s['share_with_stand_in']:.2f} % |")
    module_share = shares["module"]["share"]

    scale_lines = ["| anchors | plain Python | module | ratio | module per anchor |",
                   "|---|---|---|---|---|"]
    for n, pair in scaling.items():
        ratio, _ = ratio_and_noise(pair)
        tm = pair["module"].median()
        scale_lines.append(f"| {n} | {fmt_time(pair['pure'].median())} | {fmt_time(tm)} | "
                           f"{ratio:.1f} | {fmt_time(tm / n)} |")
    plot_scaling(scaling)

    env = (f"CPython {platform.python_version()}, NumPy {np.__version__}, SciPy "
           f"{scipy.__version__}, pyperf {pyperf.__version__}, {platform.machine()}, "
           f"{os.cpu_count()} CPUs")
    text = "\n".join([
        "# Benchmark results",
        "",
        f"Latest run: {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC; {env}.",
        "Produced by `make bench` (bench/run.py). Times are medians of pyperf's values over",
        "several worker processes; ratio = plain-Python time / module time from those medians,",
        "with the spread that the two standard deviations give. The A/B ratio times the two",
        "implementations alternately in one process (15 rounds; 5 for the solve) and gives the",
        "median of the rounds' ratios and their range: it is far less sensitive to the load of",
        "a shared machine, and the targets are checked against it.",
        "",
        *lines,
        "",
        "## Share of a solve outside SciPy",
        "",
        "A solve is `compute_tag_position` with 4 anchors. The implementation's own time is",
        "its work around the minimiser plus its objective calls. The work around the",
        "minimiser is measured with `minimize` replaced by a stand-in that returns the real",
        "solve's final `fun` and `x` at once, less the time of calling that stand-in from",
        "Python with the same arguments (that call belongs to the minimiser's side; the last",
        "column counts it against the implementation all the same). The objective calls are",
        "the number the real solve makes times the time of one `_mse` call with a float64",
        "array, including the call from Python. Everything else is SciPy's. All timings are",
        "taken in turn in each of 25 rounds in one process, so that they see the same state of",
        "the machine; the table gives the round with the median share, and the range.",
        "",
        *share_lines,
        "",
        f"Target for the module: at most 0.5 %; measured {100 * module_share:.2f} % "
        f"({'met' if module_share <= 0.005 else 'NOT met'}).",
        "",
        "## `_mse` against the number of anchors",
        "",
        "Anchors are `Position`s with float coordinates, ranges are floats, the parameter",
        "vector is a float64 array. Plot: bench/mse_scaling.png.",
        "",
        *scale_lines,
        "",
    ])
    with open(os.path.join(HERE, "RESULTS.md"), "w") as f:
        f.write(text)
    print()
    print(text)


def plot_scaling(scaling):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sizes = list(scaling)
    fig, (ax, ax_ratio) = plt.subplots(1, 2, figsize=(10, 4))
    for label, style in (("pure", "o-"), ("module", "s-")):
        ax.loglog(sizes, [scaling[n][label].median() * 1e6 for n in sizes], style,
                  label="plain Python" if label == "pure" else "lv_debug_engine")
    ax.set_xlabel("anchors")
    ax.set_ylabel("time per _mse call (us)")
    ax.set_xscale("log", base=2)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    ax_ratio.semilogx(sizes, [ratio_and_noise(scaling[n])[0] for n in sizes], "d-", color="C2")
    ax_ratio.set_xscale("log", base=2)
    ax_ratio.set_xlabel("anchors")
    ax_ratio.set_ylabel("plain Python time / module time")
    ax_ratio.grid(True, which="both", alpha=0.3)
    fig.suptitle("_mse with a float64 parameter vector")
    fig.tight_layout()
    fig.savefig(os.path.join(HERE, "mse_scaling.png"), dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    main()

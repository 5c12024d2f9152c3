"""Writes bench/RESULTS.md and bench/mse_scaling.png from the figures in
bench/data/ (one file per interpreter, written by bench/run.py). `python
bench/report.py` rewrites them from the files alone."""

from __future__ import annotations

import glob
import json
import os
from collections.abc import Callable, Sequence
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.path.join(HERE, "data")
RESULTS = os.path.join(HERE, "RESULTS.md")
SCALING_PLOT = os.path.join(HERE, "mse_scaling.png")

# One interpreter's figures, as bench/run.py writes them (JSON).
Run = dict[str, Any]

DATA_FORMAT = 3  # of the files in bench/data; raised when their content changes
FLOOR_LIMIT = 1.10  # module time / floor time
# The solve's floor is its error-function and core calls replayed from
# Python: the module's solve must come within twice its time, and beat the
# plain-Python engine by the ratio target as well.
SOLVE_FLOOR_LIMIT = 2.0
SHARE_LIMIT = 0.005
# The targets come in three sets: for the hosts up to 3.10, for 3.11 to
# 3.13, and from 3.14 on (the first of each set's interpreters below).
TIERS = ((3, 9), (3, 11), (3, 14))
TIER_NAMES = ("3.9, 3.10", "3.11 to 3.13", "3.14")

# Targets: plain-Python time / module time, one per set. From 3.11 to 3.13
# coming within FLOOR_LIMIT of the floor stands in for the ratio of the
# method-call and class-call cases (the host specialises calls of its own
# function types, which a type of ours cannot get); from 3.14 on, the rows
# in FLOOR_AND_RATIO need both: faster than plain Python, and within
# FLOOR_LIMIT of the floor.
TARGETS = {
    "position": (1.3, 1.0, 1.2),
    "repr": (1.3, 1.0, 1.2),
    "get_sse": (1.3, 1.2, 1.0),
    "set_anchor_positions": (1.3, 1.2, 1.0),
    "mse_ndarray_4": (15.0, 5.0, 5.0),
    "mse_ndarray_16": (1.0, 10.0, 10.0),
    "mse_ndarray_256": (20.0, 10.0, 10.0),
    "mse_list_4": (8.0, 3.0, 3.0),
    "mse_list_16": (8.0, 5.0, 5.0),
    "mse_list_256": (8.0, 5.0, 5.0),
    "solve": (1.0, 25.0, 25.0),
    "solve_16": (1.0, 25.0, 25.0),
}
FLOOR_AND_RATIO = ("get_sse", "set_anchor_positions")


def version_tuple(version: str) -> tuple[int, ...]:
    return tuple(int(p) for p in version.split("."))


def tier(version: str) -> int:
    return max(i for i, start in enumerate(TIERS) if version_tuple(version) >= start)


def target(key: str, version: str) -> tuple[float, float | None, bool]:
    """(ratio target, floor limit or None, whether both must hold) of a case
    on an interpreter."""
    t = tier(version)
    if key.startswith("solve"):
        return TARGETS[key][t], SOLVE_FLOOR_LIMIT, True
    both = t == 2 and key in FLOOR_AND_RATIO
    floor_limit = FLOOR_LIMIT if t == 1 or both else None
    return TARGETS[key][t], floor_limit, both


def verdict(case: dict[str, Any], key: str, version: str) -> bool:
    ratio_target, floor_limit, both = target(key, version)
    ratio = case["ratio"]["median"]
    floor_met = (
        floor_limit is not None
        and "floor_ratio" in case
        and case["floor_ratio"]["median"] <= floor_limit
    )
    if both:
        return bool(ratio > ratio_target and floor_met)
    return bool(ratio >= ratio_target or floor_met)


def target_text(key: str, version: str, has_floor: bool) -> str:
    ratio_target, floor_limit, both = target(key, version)
    if both:
        return f"> {ratio_target:g} and floor x {floor_limit:.2f}"
    text = f">= {ratio_target:g}"
    if has_floor and floor_limit is not None:
        text += f", or floor x {floor_limit:.2f}"
    return text


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_ratio(value: float) -> str:
    return f"{value:.2f}" if value < 100 else f"{value:.0f}"


def iqr(s: dict[str, float], fmt: Callable[[float], str] = fmt_ratio) -> str:
    return f"{fmt(s['q1'])} to {fmt(s['q3'])}"


def pct(value: float) -> str:
    return f"{100 * value:.2f} %"


def load(data_dir: str = DATA_DIR) -> list[Run]:
    runs: list[Run] = []
    for path in glob.glob(os.path.join(data_dir, "py*.json")):
        with open(path) as f:
            data = json.load(f)
        if data.get("format") != DATA_FORMAT:
            print(f"{os.path.relpath(path)}: figures of an older bench/run.py, left out.")
            continue
        runs.append(data)
    runs.sort(key=lambda d: version_tuple(d["python"]))
    return runs


def table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def interpreter_table(data: Run) -> str:
    """The main table of one interpreter's run."""
    version = data["python"]
    rows: list[tuple[str, ...]] = []
    for key in data["order"]:
        case = data["cases"][key]
        floor = case.get("floor_ratio")
        builtin = case.get("builtin_ratio")
        t = case["time"]
        rows.append(
            (
                case["label"],
                fmt_time(t["pure"]["median"]),
                fmt_time(t["module"]["median"]),
                fmt_time(t["floor"]["median"]) if floor else "",
                f"**{fmt_ratio(case['ratio']['median'])}**",
                iqr(case["ratio"]),
                f"{fmt_ratio(case['ratio']['min'])} to {fmt_ratio(case['ratio']['max'])}",
                f"{floor['median']:.2f} ({iqr(floor)})" if floor else "",
                f"{builtin['median']:.2f} ({iqr(builtin)})" if builtin else "",
                target_text(key, version, floor is not None),
                "yes" if verdict(case, key, version) else "NO",
            )
        )
    share = data["shares"]["module"]["share"]
    rows.append(
        (
            "module's share of a solve outside SciPy",
            "",
            "",
            "",
            f"**{pct(share['median'])}**",
            iqr(share, pct),
            f"{pct(share['min'])} to {pct(share['max'])}",
            "",
            "",
            f"< {pct(SHARE_LIMIT)}",
            "yes" if share["median"] < SHARE_LIMIT else "NO",
        )
    )
    header = (
        "case",
        "plain Python",
        "module",
        "floor",
        "ratio (median)",
        "IQR",
        "range",
        "module / floor (median, IQR)",
        "module / host built-in",
        "target",
        "met",
    )
    return table(header, rows)


def share_table(data: Run) -> str:
    rows: list[tuple[str, ...]] = []
    for label, s in data["shares"].items():
        t = s["time"]
        rows.append(
            (
                label,
                fmt_time(t["solve"]["median"]),
                str(s["calls"]),
                fmt_time(t["objective"]["median"]),
                fmt_time(t["around"]["median"]),
                fmt_time(t["stand_in"]["median"]),
                fmt_time(s["own"]["median"]),
                f"{pct(s['share']['median'])} ({iqr(s['share'], pct)})",
                pct(s["share_with_stand_in"]["median"]),
                f"{fmt_time(t['loop']['median'])}, {pct(s['share_with_loop']['median'])}",
                f"{fmt_time(t['objective_scipy_form']['median'])}, "
                f"{pct(s['share_scipy_form']['median'])}",
            )
        )
    header = (
        "implementation",
        "solve",
        "objective calls",
        "one objective call",
        "around the minimiser",
        "of it, calling the stand-in",
        "own time",
        "share of the solve (IQR)",
        "share, stand-in's call counted",
        "timing loop's turn; share, its turns counted",
        "objective called as fun(x, *args): one call, share",
    )
    return table(header, rows)


def scaling_table(runs: list[Run]) -> str:
    sizes = list(runs[0]["scaling"])
    header = (
        ["anchors"]
        + [f"{d['python']}: ratio (IQR)" for d in runs]
        + [f"{d['python']}: module per anchor" for d in runs]
    )
    rows: list[list[str]] = []
    for n in sizes:
        row = [n]
        for d in runs:
            s = d["scaling"].get(n)
            row.append(f"{fmt_ratio(s['ratio']['median'])} ({iqr(s['ratio'])})" if s else "")
        for d in runs:
            s = d["scaling"].get(n)
            row.append(fmt_time(s["time"]["module"]["median"] / int(n)) if s else "")
        rows.append(row)
    return table(header, rows)


def summary_table(runs: list[Run]) -> str:
    """Case by interpreter: the ratio's median and IQR; misses in bold."""
    versions = [d["python"] for d in runs]
    tiers = ["%d.%d" % start for start in TIERS]
    header = ["case"] + [f"target {name}" for name in TIER_NAMES] + versions
    rows: list[list[str]] = []

    def cell(text: str, met: bool) -> str:
        return text if met else f"**{text}**"

    def spread(s: dict[str, float], fmt: Callable[[float], str] = fmt_ratio) -> str:
        return f"{fmt(s['median'])} ({fmt(s['q1'])}-{fmt(s['q3'])})"

    for key in runs[0]["order"]:
        first = runs[0]["cases"][key]
        has_floor = "floor_ratio" in first
        row = [first["label"]] + [target_text(key, v, has_floor) for v in tiers]
        for d in runs:
            # A case added after an interpreter's last run has no figure there.
            c = d["cases"].get(key)
            row.append(cell(spread(c["ratio"]), verdict(c, key, d["python"])) if c else "")
        rows.append(row)
        if has_floor:
            row = [f"{first['label']}: module time / floor"]
            row += [f"<= {limit:.2f}" if (limit := target(key, v)[1]) else "" for v in tiers]
            for d in runs:
                c = d["cases"].get(key, {})
                row.append(spread(c["floor_ratio"]) if "floor_ratio" in c else "")
            rows.append(row)
    row = ["module's share of a solve outside SciPy"] + [f"< {pct(SHARE_LIMIT)}" for _ in tiers]
    for d in runs:
        s = d["shares"]["module"]["share"]
        row.append(cell(spread(s, lambda v: f"{100 * v:.2f}") + " %", s["median"] < SHARE_LIMIT))
    rows.append(row)
    return table(header, rows)


INTRODUCTION = """\
Produced by `make bench` on one interpreter (`make bench PYTHON=$(tools/find-python 3.12)`)
or `make bench-all` on every interpreter, one after the other (bench/run.py writes
bench/data/pyX.Y.json, bench/report.py this file and the plot from all of them). The notes on
the missed targets after the tables are written by hand and kept by bench/report.py.
"""

METHOD = """\
## Method

- Every call is made from a plain Python loop, `for _ in range(n): e.get_sse()`, as a user's
  code makes it (the solve share also times the objective as SciPy calls it,
  `fun(x, *args)`). The loop's own cost is part of every timing, on both sides. Each
  implementation, and the floor, gets a loop function of its own: from 3.11 on the host
  specialises each call site for the objects it meets, and a loop shared by both sides would be
  tuned for one and keep falling back for the other.
- The plain-Python engine (`tests/pure_model.py`), the module and the floor are timed in turn
  within one process: in each round each of them runs for about one chunk of time (the order
  reversed every other round), so that all see the same state of a shared machine. Every round
  gives a ratio plain-Python time / module time (above 1: the module is faster) and module
  time / floor time; the tables give the median of the rounds and their interquartile range
  (IQR) and range. Times are the medians of the per-call times. Targets are checked against the
  median ratio.
- The table's `_mse` rows with an ndarray are points of the scaling run (same measurement).
- Garbage collection stays on, as in a user's program.

## Floors

For the method-call cases the floor is a benchmark-only extension, `bench/floor/floor.c`
(compiled by bench/run.py for the interpreter it runs on; never part of the module): a callable
type of the same kind as the module's function type (the same type flags, a vectorcall read
from the object, a method descriptor binding as functions do) whose call only checks its
arguments as the module's methods do and returns None. A class holds two of them under the
methods' names, and `e.get_sse()` and `e.set_anchor_positions(a)` on its instance are timed in
the same rounds: no method of the module can be called faster from Python code than that. From
3.11 on the host specialises calls of its own function, method-descriptor and built-in class
types at each call site, which an extension type's callable cannot get; from 3.11 to 3.13 a
module within 10 % of the floor meets the ratio target of those rows, and from 3.14 on these two
rows must be faster than plain Python and within 10 % of the floor both.

The host's own built-in call of the same shape is timed beside it (column "module / host
built-in"): the least such a call costs on that host, with the host's specialisations. For
`Position(...)` it is the floor.

| case | floor | host built-in | why |
|---|---|---|---|
| `Position(1.0, 2.0, 3.0)` | | `slice(1.0, 2.0, 3.0)` | a built-in type called with three positional arguments, making a new object that holds them as given. A strict floor: the host keeps one freed slice for reuse, so the loop allocates nothing, and a slice has no instance dictionary, which a `Position` of either engine fills with `x`, `y` and `z`. It shows what the call itself costs; a `Position` cannot come within 10 % of it. |
| `e.get_sse()` | `e.get_sse()`, floor class | `(0.5).conjugate()` | a method without arguments (METH_NOARGS descriptor) of a built-in type, returning an object it holds (an exact float returns itself). |
| `e.set_anchor_positions(a)` | `e.set_anchor_positions(a)`, floor class | `deque(maxlen=1).append(a)` | a method of one argument (METH_O descriptor) that stores the reference, drops the one it held and returns None. |
"""


def summary(runs: list[Run]) -> list[str]:
    dates = ", ".join(f"{d['python']} {d['date']}" for d in runs)
    return [
        "## Summary",
        "",
        summary_table(runs),
        "",
        "Ratio = plain-Python time / module time (above 1: the module is faster), median and",
        "interquartile range of the interleaved rounds; floor rows: module time / the floor",
        "(bench/floor for the methods, the host's own built-in call of the same shape for",
        f"Position). Bold: target missed. Runs: {dates}.",
        "",
    ]


def results_md(runs: list[Run]) -> str:
    parts = ["# Benchmark results", "", INTRODUCTION, *summary(runs), METHOD]
    machines = sorted({d["machine"] for d in runs})
    parts += [
        "## Machine",
        "",
        f"{'; '.join(machines)}; a machine shared with other work, whose speed changes "
        "from minute to minute: the rounds' medians and IQRs absorb most of it.",
        "",
    ]
    parts += [
        table(
            (
                "interpreter",
                "NumPy",
                "SciPy",
                "run",
                "rounds x chunk",
                "took",
                "load average (start, end)",
            ),
            [
                (
                    d["python_full"],
                    d["numpy"],
                    d["scipy"],
                    d["date"],
                    f"{d['rounds']} x {1000 * d['chunk']:g} ms",
                    f"{d['seconds']:.0f} s",
                    ", ".join(str(x) for x in d["load_average"]),
                )
                for d in runs
            ],
        ),
        "",
    ]
    for d in runs:
        parts += [
            f"## CPython {d['python_full']}",
            "",
            interpreter_table(d),
            "",
            "Share of a solve outside SciPy:",
            "",
            share_table(d),
            "",
        ]
    parts += [
        "## Share of a solve outside SciPy: how",
        "",
        "A solve is `compute_tag_position` with 4 anchors. The implementation's own time is its",
        "work around the minimiser plus its objective calls. The work around the minimiser is",
        "measured with `minimize` replaced by a stand-in that returns the real solve's final `fun`",
        "and `x` at once, less the time of calling that stand-in from Python with the same",
        "arguments (that call belongs to the minimiser's side; the last column counts it against",
        "the implementation all the same). The objective calls are the number the real solve",
        "makes times one `_mse` call with a float64 array, made as a method call from Python",
        "code (the table's `_mse, 4 anchors, ndarray x` case), less one turn of the timing loop",
        "(`for _ in range(n): e`, timed in the same rounds): the solve makes no such turn, and the",
        "work around the minimiser loses it by its subtraction. The column before the last",
        "counts those turns against the implementation all the same. SciPy calls the objective as",
        "`fun(np.copy(x), *args)`; the last column times that form, which also pays for building",
        "the argument tuple at the call site (SciPy's work, and the same for any callable: the",
        "plain-Python engine's objective call grows by about as much). The timings are taken in",
        "turn in every round; the share is the median of the rounds' shares.",
        "",
        "## `_mse` against the number of anchors",
        "",
        "Anchors are `Position`s with float coordinates, ranges are floats, the parameter vector",
        "is a float64 array. Plot: bench/mse_scaling.png (the band is the IQR of the rounds).",
        "",
        scaling_table(runs),
        "",
    ]
    return "\n".join(parts)


def plot_scaling(runs: list[Run], path: str = SCALING_PLOT) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter

    fig, (ax, ax_time) = plt.subplots(1, 2, figsize=(12, 4.8))
    for i, d in enumerate(runs):
        sizes = [int(n) for n in d["scaling"]]
        s = [d["scaling"][str(n)] for n in sizes]
        color = f"C{i}"
        ax.plot(
            sizes,
            [p["ratio"]["median"] for p in s],
            "o-",
            color=color,
            ms=4,
            label=f"CPython {d['python']}",
        )
        ax.fill_between(
            sizes,
            [p["ratio"]["q1"] for p in s],
            [p["ratio"]["q3"] for p in s],
            color=color,
            alpha=0.2,
            lw=0,
        )
        per_anchor = [
            [p["time"]["module"][k] / n * 1e9 for p, n in zip(s, sizes)]
            for k in ("median", "q1", "q3")
        ]
        ax_time.plot(sizes, per_anchor[0], "o-", color=color, ms=4, label=f"CPython {d['python']}")
        ax_time.fill_between(sizes, per_anchor[1], per_anchor[2], color=color, alpha=0.2, lw=0)
    ax.axhline(1.0, color="k", lw=0.8, ls="--")
    ax.set_ylabel("plain-Python time / module time")
    ax.set_title("Module faster by (median, IQR band)")
    ax_time.set_ylabel("module time per call / anchors (ns)")
    ax_time.set_title("Module's time per anchor")
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    for a in (ax, ax_time):
        a.set_xscale("log", base=2)
        a.set_yscale("log")
        a.xaxis.set_major_locator(FixedLocator([4**k for k in range(7)]))
        a.xaxis.set_minor_locator(FixedLocator([2**k for k in range(13)]))
        a.xaxis.set_major_formatter(plain)
        a.xaxis.set_minor_formatter(NullFormatter())
        a.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        a.yaxis.set_major_formatter(plain)
        a.yaxis.set_minor_formatter(NullFormatter())
        a.set_xlim(0.8, 5000)
        a.set_xlabel("anchors")
        a.grid(True, which="both", alpha=0.3)
        a.legend(fontsize="small")
    ratios = [p["ratio"][k] for d in runs for p in d["scaling"].values() for k in ("q1", "q3")]
    ax.set_ylim(min(0.5, min(ratios) / 1.2), max(2.0, max(ratios) * 1.2))
    fig.suptitle("_mse with a float64 parameter vector, called from Python code")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


# Sections of RESULTS.md that are written by hand (the notes on the misses)
# or by other benchmarks (bench/replay_bench.py): everything from the first
# of them on is kept as it is, after this report's own.
KEPT_HEADINGS = ("## Where a target is missed", "## Log replay: fixes per second")


def kept_sections(path: str) -> str:
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return ""
    starts = sorted(i for i in (text.find("\n" + h + "\n") for h in KEPT_HEADINGS) if i >= 0)
    return "".join("\n" + text[i:].strip("\n") + "\n" for i in starts[:1])


def main() -> None:
    runs = load()
    if not runs:
        print("No figures in bench/data yet: run `make bench` first.")
        return
    kept = kept_sections(RESULTS)
    with open(RESULTS, "w") as f:
        f.write(results_md(runs) + kept)
    plot_scaling(runs)
    print(
        "Wrote bench/RESULTS.md and bench/mse_scaling.png for "
        + ", ".join(d["python"] for d in runs)
        + "."
    )


if __name__ == "__main__":
    main()

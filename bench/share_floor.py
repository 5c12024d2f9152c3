"""How far the module's share of a solve through `minimize` is from its
floor: the share as bench/run.py measures it, beside the share that the
same solve would have if each objective call cost no more than the call of
a do-nothing callable of the module's kind (bench/floor) with `_mse`'s
parameters, and the objective call's time that a share of 0.5 % allows.

Run in the project's virtual environment, `python bench/share_floor.py`
(pinned to the benchmark cores, as make bench is); it prints one line per
figure and writes nothing. The timings are taken in turn in every round,
with bench/run.py's loops.
"""

from __future__ import annotations

import statistics
import sys

import lv_debug_engine as module_engine
import run as bench

TARGET = 0.005


class FloorEngine:
    """A `_mse` that takes the error function's parameters and does nothing."""

    _mse = bench.floor_function(4)


def main() -> None:
    calls, f, variants = bench.share_variants(module_engine)
    one = bench.Fixture(module_engine, 1)
    variants["objective, 1 anchor"] = bench.Variant(
        "e._mse(x, a, r)", e=one.engine, x=one.x_array, a=one.anchors, r=one.ranges
    )
    variants["call floor"] = bench.Variant(
        "e._mse(x, a, r)", e=FloorEngine(), x=f.x_array, a=f.anchors, r=f.ranges
    )
    times = bench.interleaved(variants, 41, 0.05)
    median = {label: statistics.median(t) for label, t in times.items()}

    def share(objective: str) -> float:
        return statistics.median(
            (a - s + calls * (o - lp)) / whole
            for a, s, o, lp, whole in zip(
                times["around"], times["stand_in"], times[objective], times["loop"], times["solve"]
            )
        )

    allowed = (TARGET * median["solve"] - (median["around"] - median["stand_in"])) / calls
    allowed += median["loop"]
    print(f"CPython {sys.version.split()[0]}, {calls} objective calls a solve")
    for label, t in median.items():
        print(f"  {label}: {t * 1e9:.1f} ns")
    at_floor = share("call floor")
    print(f"  share {share('objective'):.3%}; with the objective at the call floor {at_floor:.3%}")
    print(
        f"  objective call allowed for {TARGET:.1%}: {allowed * 1e9:.1f} ns; beyond the call floor "
        f"{(allowed - median['call floor']) * 1e9:.1f} ns allowed, "
        f"{(median['objective'] - median['call floor']) * 1e9:.1f} ns now"
    )


if __name__ == "__main__":
    main()

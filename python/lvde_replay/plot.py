"""The picture of a replay: the anchors heard and every tag's track, and,
when the log carries truth, the spread of each tag's position error. Needs
matplotlib."""

from __future__ import annotations

import importlib.util
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from .tables import Anchors

LABELLED = 10  # more tags than this are drawn without a legend entry each


def have_pyplot() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def load_pyplot() -> Any:
    """matplotlib's pyplot on the Agg backend (ModuleNotFoundError without
    matplotlib)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


def kinds(pyplot: Any) -> list[str]:
    """The file suffixes that the picture can be written as."""
    figure = pyplot.figure()
    try:
        return sorted(figure.canvas.get_supported_filetypes())
    finally:
        pyplot.close(figure)


def plot(
    anchors: Anchors, heard: NDArray[np.bool_], fixes: pd.DataFrame, path: Path, pyplot: Any
) -> None:
    """The site spans the fixes and the anchors that they use; anchors that
    no fix uses are left out, so that spares far away do not shrink it."""
    truth = "error" in fixes
    figure, axes = pyplot.subplots(
        1, 2 if truth else 1, figsize=(14 if truth else 7, 6), squeeze=False
    )
    room = axes[0][0]
    tracks = list(fixes.groupby("tag", sort=True))
    colours = pyplot.get_cmap("tab10" if len(tracks) <= 10 else "tab20")
    for i, (tag, track) in enumerate(tracks):
        colour = colours(i % colours.N)
        if truth:
            room.plot(
                track["true_x"],
                track["true_y"],
                "-",
                color="0.8",
                linewidth=2.5,
                label="true paths" if i == 0 else None,
            )
        room.plot(
            track["x"],
            track["y"],
            "-",
            marker="o" if len(track) == 1 else None,  # a line of one point is not drawn
            markersize=3,
            color=colour,
            linewidth=0.7,
            label=tag if len(tracks) <= LABELLED else None,
        )
    xyz = anchors.xyz[heard]
    room.plot(xyz[:, 0], xyz[:, 1], "k^", markersize=9, label="anchors heard")
    for name, (x, y, _) in zip(np.asarray(anchors.names, dtype=object)[heard], xyz):
        room.annotate(name, (x, y), textcoords="offset points", xytext=(6, 6), fontsize="small")
    room.set_aspect("equal", adjustable="datalim")
    room.set_xlabel("x (m)")
    room.set_ylabel("y (m)")
    room.set_title(f"{len(fixes)} fixes of {len(tracks)} tags")
    room.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=6, fontsize="small")
    if truth:
        spread = axes[0][1]
        # per tag: 5th to 95th percentile, quartiles, median
        rows = np.arange(1, len(tracks) + 1)
        q = np.array([np.percentile(t["error"], (5, 25, 50, 75, 95, 100)) for _, t in tracks])
        q = np.maximum(q, 1e-4)  # the axis is logarithmic
        spread.hlines(rows, q[:, 0], q[:, 4], color="0.4", linewidth=1)
        spread.hlines(rows, q[:, 1], q[:, 3], color="tab:blue", linewidth=5)
        spread.plot(q[:, 2], rows, "k|", markersize=8)
        spread.plot(q[:, 5], rows, "x", color="tab:red", markersize=4)
        spread.set_yticks(range(1, len(tracks) + 1))
        spread.set_yticklabels(
            [tag for tag, _ in tracks], fontsize="small" if len(tracks) <= 20 else "xx-small"
        )
        spread.invert_yaxis()
        spread.set_xscale("log")
        spread.set_xlabel(
            "position error (m): 5th to 95th percentile, quartiles, median, worst (x)"
        )
        spread.set_title("Position error per tag")
        spread.grid(True, which="both", axis="x", alpha=0.3)
    figure.tight_layout()
    figure.savefig(str(path), dpi=100, bbox_inches="tight")
    pyplot.close(figure)

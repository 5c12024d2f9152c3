"""The picture of a replay: anchors and every tag's track, and, when the log
carries truth, each tag's error over time. Needs matplotlib."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pandas as pd

from .tables import Anchors


def load_pyplot() -> Any | None:
    """matplotlib's pyplot on the Agg backend, or None without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    return pyplot


def plot(anchors: Anchors, fixes: pd.DataFrame, path: Path, pyplot: Any) -> None:
    truth = "error" in fixes
    figure, axes = pyplot.subplots(
        1, 2 if truth else 1, figsize=(13 if truth else 7, 5), squeeze=False
    )
    room = axes[0][0]
    tags = sorted(set(fixes["tag"]))
    colours = pyplot.get_cmap("tab10" if len(tags) <= 10 else "tab20")
    for i, (tag, track) in enumerate(fixes.groupby("tag")):
        colour = colours(i % colours.N)
        if truth:
            room.plot(
                track["true_x"],
                track["true_y"],
                "-",
                color="0.75",
                linewidth=2.5,
                label="true paths" if i == 0 else None,
            )
        room.plot(
            track["x"],
            track["y"],
            "-",
            color=colour,
            linewidth=0.7,
            label=tag if len(tags) <= 10 else None,
        )
    room.plot(anchors.xyz[:, 0], anchors.xyz[:, 1], "k^", markersize=10, label="anchors")
    for name, (x, y, _) in zip(anchors.names, anchors.xyz):
        room.annotate(name, (x, y), textcoords="offset points", xytext=(6, 6), fontsize="small")
    room.set_aspect("equal")
    room.set_xlabel("x (m)")
    room.set_ylabel("y (m)")
    room.set_title(f"{len(fixes)} fixes of {len(tags)} tags")
    room.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=6, fontsize="small")
    if truth:
        errors = axes[0][1]
        for i, (_, track) in enumerate(fixes.groupby("tag")):
            errors.plot(
                track["time"], track["error"], "-", color=colours(i % colours.N), linewidth=0.6
            )
        errors.set_yscale("log")
        errors.set_xlabel("time (s)")
        errors.set_ylabel("position error (m)")
        errors.set_title("Error over time, per tag")
        errors.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(str(path), dpi=100, bbox_inches="tight")
    pyplot.close(figure)

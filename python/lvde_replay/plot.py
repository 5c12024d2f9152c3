"""The picture of a replay: the anchors heard and every tag's track, and,
when the log carries truth, the spread of each tag's position error. Needs
matplotlib."""

from __future__ import annotations

import importlib.util
from collections.abc import Sequence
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


NAMED = 20  # with more tags than NAMED_ALL, the worst NAMED are drawn one by one
NAMED_ALL = 30


def glyphs(path: str) -> set[int]:
    from matplotlib import ft2font

    return set(ft2font.FT2Font(path).get_charmap())


def legible(names: Sequence[str]) -> tuple[list[str], Any]:
    """The names as they can be drawn without a missing glyph (which
    matplotlib reports as a warning and draws as a box): as they are where
    the default font has every character; else in a font installed here
    that has them all (as a fallback behind the default, where matplotlib
    has fallbacks); else with each character the fonts lack written as its
    code (T\\u5009), which reads the same everywhere. Dollar signs are
    escaped, which matplotlib would take for mathematics. Gives the names
    and the font family to draw them in (None: the default)."""
    import matplotlib
    from matplotlib import font_manager

    default = font_manager.findfont(font_manager.FontProperties())
    have = glyphs(default)
    wanted = {ord(c) for name in names for c in name} - have
    family = None
    if wanted:
        fallback_ok = tuple(int(p) for p in matplotlib.__version__.split(".")[:2]) >= (3, 6)
        fonts = sorted(
            {f.fname: f.name for f in font_manager.fontManager.ttflist}.items(),
            key=lambda item: (item[1], item[0]),
        )
        for path, name in fonts if fallback_ok else ():
            if name.startswith("Last Resort"):  # draws every character as a box
                continue
            try:
                theirs = glyphs(path)
            except (OSError, RuntimeError):
                continue
            if wanted <= theirs:
                family = [font_manager.FontProperties(fname=default).get_name(), name]
                have = have | theirs
                break

    def shown(name: str) -> str:
        text = "".join(c if ord(c) in have else c.encode("unicode_escape").decode() for c in name)
        return text.replace("$", r"\$")

    return [shown(n) for n in names], family


def plot(
    anchors: Anchors,
    heard: NDArray[np.bool_],
    fixes: pd.DataFrame,
    path: Path,
    pyplot: Any,
    *,
    tags: int | None = None,
    flags: Sequence[str] | None = None,
) -> None:
    """The site spans the fixes and the anchors that they use; anchors that
    no fix uses are left out, so that spares far away do not shrink it.
    `tags` counts the tags of the log, with a fix or not; `flags`, one per
    anchor of the table, marks the anchor report's suspects on the map. The
    error panel draws every tag, worst median first: one row each for up
    to NAMED_ALL tags, else one each for the NAMED worst and one for the
    rest together, with each of their medians as a dot."""
    truth = "error" in fixes
    figure, axes = pyplot.subplots(
        1, 2 if truth else 1, figsize=(14 if truth else 7, 6), squeeze=False
    )
    room = axes[0][0]
    tracks = list(fixes.groupby("tag", sort=True))
    names = np.asarray(anchors.names, dtype=object)
    labels, family = legible([str(t) for t, _ in tracks] + [str(n) for n in names])
    tag_label = dict(zip([t for t, _ in tracks], labels))
    anchor_label = labels[len(tracks) :]
    text = {"fontfamily": family} if family else {}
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
            label=tag_label[tag] if len(tracks) <= LABELLED else None,
        )
    flag = np.array(list(flags) if flags is not None else [""] * len(names), dtype=object)
    suspect = heard & (flag != "")
    xyz = anchors.xyz
    room.plot(xyz[heard, 0], xyz[heard, 1], "k^", markersize=9, label="anchors heard")
    if suspect.any():
        room.plot(
            xyz[suspect, 0],
            xyz[suspect, 1],
            "^",
            color="tab:red",
            markersize=11,
            label="anchors flagged",
        )
    for i in np.flatnonzero(heard).tolist():
        x, y = xyz[i, 0], xyz[i, 1]
        label = anchor_label[i] + (f": {flag[i]}" if suspect[i] else "")
        room.annotate(
            label,
            (x, y),
            textcoords="offset points",
            xytext=(6, 6),
            fontsize="small",
            color="tab:red" if suspect[i] else "black",
            **text,
        )
    room.set_aspect("equal", adjustable="datalim")
    room.set_xlabel("x (m)")
    room.set_ylabel("y (m)")
    total = len(tracks) if tags is None else tags
    title = f"{len(fixes)} fixes of {plural(total, 'tag')}"
    if total > len(tracks):
        title += f" ({total - len(tracks)} without a fix)"
    room.set_title(title)
    unheard = [anchor_label[i] for i in np.flatnonzero(flag == "never heard").tolist()]
    if unheard:
        shown = ", ".join(unheard[:6]) + (
            f" and {len(unheard) - 6} more" if len(unheard) > 6 else ""
        )
        room.plot([], [], " ", label=f"never heard: {shown}")
    legend = room.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=6, fontsize="small")
    if family:
        for entry in legend.get_texts():
            entry.set_fontfamily(family)
    if truth:
        error_panel(axes[0][1], tracks, tag_label, text)
    figure.tight_layout()
    figure.savefig(str(path), dpi=100, bbox_inches="tight")
    pyplot.close(figure)


def plural(n: int, word: str) -> str:
    return f"{n} {word}{'s' if n != 1 else ''}"


def error_panel(
    spread: Any, tracks: list[tuple[Any, pd.DataFrame]], label: dict[Any, str], text: Any
) -> None:
    """Per tag (or for the rest together): 5th to 95th percentile,
    quartiles, median and worst, on a logarithmic axis."""
    levels = (5, 25, 50, 75, 95, 100)
    q = np.array([np.percentile(t["error"], levels) for _, t in tracks])
    order = sorted(range(len(tracks)), key=lambda i: (-q[i, 2], str(tracks[i][0])))
    named = order if len(tracks) <= NAMED_ALL else order[:NAMED]
    rest = [] if len(tracks) <= NAMED_ALL else order[NAMED:]
    rows = [q[i] for i in named]
    names = [label[tracks[i][0]] for i in named]
    if rest:
        pooled = np.concatenate([tracks[i][1]["error"].to_numpy() for i in rest])
        rows.append(np.percentile(pooled, levels))
        names.append(f"other {len(rest)} tags")
    box = np.maximum(np.array(rows), 1e-4)  # the axis is logarithmic
    at = np.arange(1, len(rows) + 1)
    spread.hlines(at, box[:, 0], box[:, 4], color="0.4", linewidth=1)
    spread.hlines(at, box[:, 1], box[:, 3], color="tab:blue", linewidth=5)
    spread.plot(box[:, 2], at, "k|", markersize=8)
    spread.plot(box[:, 5], at, "x", color="tab:red", markersize=4)
    if rest:
        medians = np.maximum(q[rest, 2], 1e-4)
        spread.plot(
            medians, np.full(len(rest), at[-1] + 0.3), ".", color="0.3", markersize=2, alpha=0.6
        )
    spread.set_yticks(at)
    spread.set_yticklabels(names, fontsize="small" if len(rows) <= 22 else "xx-small", **text)
    spread.set_ylim(len(rows) + 0.8, 0.3)
    spread.set_xscale("log")
    spread.set_xlabel(
        "position error (m): 5th to 95th percentile, quartiles, median, worst (x)"
        + ("; dots: the other tags' medians" if rest else "")
    )
    worst = f", the {NAMED} worst by name" if rest else ""
    spread.set_title(f"Position error per tag, by median{worst} ({plural(len(tracks), 'tag')})")
    spread.grid(True, which="both", axis="x", alpha=0.3)

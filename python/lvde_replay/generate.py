"""A recorded ranging log made up, with its ground truth.

Six anchors on the walls of a 20 m x 12 m hall. Each tag walks from one
random waypoint to the next at its own pace (0.6 to 1.4 m/s) and is ranged
`rate` times a second, at its own phase. At every epoch each anchor's range
is lost with probability `drop`; a kept range is the horizontal distance
(the engine solves in the plane) plus Gaussian noise, and with probability
`outliers` also a non-line-of-sight excess of 0.5 to 3 m. The rows of an
epoch come in a random order, as radios report them; the log is ordered by
time. Everything comes from one seeded NumPy generator: the same arguments
give the same log.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
import pandas as pd
from numpy.typing import NDArray

HALL = (20.0, 12.0)  # metres
ANCHORS: tuple[tuple[str, float, float, float], ...] = (
    ("A1", 0.0, 0.0, 2.8),
    ("A2", 10.0, 0.0, 3.0),
    ("A3", 20.0, 0.0, 2.8),
    ("A4", 20.0, 12.0, 2.8),
    ("A5", 10.0, 12.0, 3.0),
    ("A6", 0.0, 12.0, 2.8),
)
MARGIN = 1.0  # waypoints keep this far from the walls


class Log(NamedTuple):
    anchors: pd.DataFrame
    ranges: pd.DataFrame


def walk(rng: np.random.Generator, epochs: int, rate: float) -> NDArray[np.float64]:
    """(epochs, 2) positions of one tag, `1 / rate` seconds apart."""
    low, high = np.array([MARGIN, MARGIN]), np.array(HALL) - MARGIN
    here = rng.uniform(low, high)
    goal = rng.uniform(low, high)
    step = rng.uniform(0.6, 1.4) / rate
    path = np.empty((epochs, 2))
    for i in range(epochs):
        path[i] = here
        gap = goal - here
        distance = float(np.hypot(gap[0], gap[1]))
        if distance <= step:
            here, goal = goal, rng.uniform(low, high)
        else:
            here = here + gap * (step / distance)
    return path


def generate(
    *,
    seed: int = 1,
    tags: int = 8,
    duration: float = 60.0,
    rate: float = 10.0,
    noise: float = 0.05,
    drop: float = 0.1,
    outliers: float = 0.002,
    anchors: Sequence[tuple[str, float, float, float]] = ANCHORS,
    height: float | None = None,
) -> Log:
    """`anchors` (name, x, y, z) replace the hall's six; with `height`, the
    tags are carried at that height and each range is the distance in
    space to the anchor, as a radio measures it, not the planar one."""
    rng = np.random.default_rng(seed)
    names = np.array([a[0] for a in anchors], dtype=object)
    anchor_xy = np.array([a[1:3] for a in anchors])
    epochs = int(round(duration * rate))
    parts: list[pd.DataFrame] = []
    for t in range(tags):
        path = walk(rng, epochs, rate)
        time = np.round(rng.uniform(0.0, 1.0 / rate) + np.arange(epochs) / rate, 3)
        true = np.hypot(
            path[:, None, 0] - anchor_xy[None, :, 0], path[:, None, 1] - anchor_xy[None, :, 1]
        )
        if height is not None:
            true = np.hypot(true, np.array([a[3] for a in anchors])[None, :] - height)
        measured = true + rng.normal(0.0, noise, true.shape)
        excess = rng.random(true.shape) < outliers
        measured[excess] += rng.uniform(0.5, 3.0, int(excess.sum()))
        kept = rng.random(true.shape) >= drop
        shuffle = np.argsort(rng.random(true.shape), axis=1)  # report order per epoch
        epoch, slot = np.nonzero(np.take_along_axis(kept, shuffle, axis=1))
        anchor = shuffle[epoch, slot]
        parts.append(
            pd.DataFrame(
                {
                    "time": time[epoch],
                    "tag": f"T{t + 1:02d}",
                    "anchor": names[anchor],
                    "range": np.round(np.maximum(measured[epoch, anchor], 0.0), 3),
                    "true_x": np.round(path[epoch, 0], 3),
                    "true_y": np.round(path[epoch, 1], 3),
                }
            )
        )
    ranges = (
        pd.concat(parts, ignore_index=True)
        if parts
        else pd.DataFrame(columns=["time", "tag", "anchor", "range", "true_x", "true_y"])
    )
    ranges = ranges.sort_values("time", kind="stable", ignore_index=True)
    table = pd.DataFrame(list(anchors), columns=["anchor", "x", "y", "z"])
    return Log(table, ranges)

"""Uses of the module that the type checker must accept (mypy --strict).

Checked by `make typecheck`; it also runs as a plain program.
"""

from __future__ import annotations

from collections.abc import Iterator
from fractions import Fraction
from typing import TYPE_CHECKING

import numpy as np

import lv_debug_engine as lde

if TYPE_CHECKING:  # the protocol types exist in the stub only
    from lv_debug_engine import PlanarPoint, Ranges


class Anchor:
    """An anchor of the caller's own kind: only x and y."""

    def __init__(self, x: float, y: float) -> None:
        self.x = x
        self.y = y


class FrozenPoint:
    @property
    def x(self) -> float:
        return 1.0

    @property
    def y(self) -> int:
        return 2


def spread(points: list[PlanarPoint], ranges: Ranges) -> float:
    return max(p.x for p in points) - min(p.x for p in points) + len(ranges)


def one_shot(anchors: list[lde.Position]) -> Iterator[lde.Position]:
    return iter(anchors)


def rejected(engine: lde.DebugPostionEngine, anchors: list[lde.Position]) -> None:
    # A one-shot iterator would be used up by the first error-function call:
    # the stub takes a sequence (mypy --strict reports the ignore if unused).
    engine.set_anchor_positions(one_shot(anchors))  # type: ignore[arg-type]


def solve() -> tuple[float, float, float]:
    anchors: list[lde.Position] = [
        lde.Position(0.0, 0.0, 0),
        lde.Position(6.0, 0.0, 1.5),
        lde.Position(0, 8, 0),
    ]
    engine = lde.DebugPostionEngine(len(anchors))
    engine.set_anchor_positions(anchors)
    # NumPy scalars as coordinates, whichever NumPy's stubs type them
    start = lde.Position(np.float64(1.0), np.float32(1.0), np.int64(0))
    # Fractions too, as the README says
    halves = lde.Position(Fraction(1, 2), Fraction(3, 2), 0)
    fix: lde.Position = engine.compute_tag_position([5.0, 5.0, 5.0], start)
    engine.set_anchor_positions([Anchor(0.0, 0.0), Anchor(6.0, 0.0)])
    again = engine.compute_tag_position(np.array([5.0, 5.0]), FrozenPoint())
    error: float = engine.get_sse()
    vector = np.array([3.0, 4.0])
    score = engine._mse(vector, anchors, (5.0, 5.0, 5.0)) + engine._mse([3, 4], [Anchor(0, 0)], [5])
    direct = engine._optimize([5.0, 5.0, 5.0], [1.0, 1.0])
    print(repr(fix), str(again), direct.x, score, spread([fix, Anchor(1.0, 2.0)], [1.0]), halves)
    result = lde.minimize(lambda v: float(v[0] ** 2), [1.0], method="L-BFGS-B")
    root: float = lde.math.sqrt(float(result.fun) + error)
    return float(fix.x), float(fix.y), root + float(lde.np.float64(0.0))


if __name__ == "__main__":
    print(solve())

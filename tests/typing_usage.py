"""Uses of the module that the type checker must accept (mypy --strict).

Checked by `make typecheck`; it also runs as a plain program.
"""
from typing import List, Tuple

import numpy as np

import lv_debug_engine as lde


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


def solve() -> Tuple[float, float, float]:
    anchors: List[lde.Position] = [
        lde.Position(0.0, 0.0, 0),
        lde.Position(6.0, 0.0, 1.5),
        lde.Position(0, 8, 0),
    ]
    engine = lde.DebugPostionEngine(len(anchors))
    engine.set_anchor_positions(anchors)
    fix: lde.Position = engine.compute_tag_position([5.0, 5.0, 5.0], lde.Position(1.0, 1.0, 0))
    engine.set_anchor_positions([Anchor(0.0, 0.0), Anchor(6.0, 0.0)])
    again = engine.compute_tag_position(np.array([5.0, 5.0]), FrozenPoint())
    error: float = engine.get_sse()
    vector = np.array([3.0, 4.0])
    score = engine._mse(vector, anchors, (5.0, 5.0, 5.0)) + engine._mse([3, 4], [Anchor(0, 0)], [5])
    direct = engine._optimize([5.0, 5.0, 5.0], [1.0, 1.0])
    print(repr(fix), str(again), direct.x, score)
    result = lde.minimize(lambda v: float(v[0] ** 2), [1.0], method="L-BFGS-B")
    root: float = lde.math.sqrt(float(result.fun) + error)
    return float(fix.x), float(fix.y), root + float(lde.np.float64(0.0))


if __name__ == "__main__":
    print(solve())

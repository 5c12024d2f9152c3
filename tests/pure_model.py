"""The engine written as plain Python: the reference the module is checked
against, and the baseline of the benchmarks."""
import math

from scipy.optimize import minimize


class Position:
    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def __repr__(self):
        return "({}, {}, {})".format(self.x, self.y, self.z)


class DebugPostionEngine:
    def __init__(self, nb_anchors):
        self.sse = 0
        self.nb_anchors = nb_anchors

    def set_anchor_positions(self, anchor_positions):
        self.anchor_positions = anchor_positions

    def compute_tag_position(self, measurements, initial_position):
        return self._optimize(measurements, [initial_position.x, initial_position.y])

    def get_sse(self):
        return self.sse

    def _mse(self, x, locations, distances):
        mse = 0.0
        for location, distance in zip(locations, distances):
            distance_calculated = math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2)
            mse += (distance_calculated - distance) ** 2
        return mse / len(distances)

    def _optimize(self, measurements, initial_position):
        result = minimize(
            self._mse,
            initial_position,
            args=(self.anchor_positions, measurements),
            method="L-BFGS-B",
            options={"ftol": 0.1, "maxiter": 10},
        )
        self.sse = result.fun
        pos = Position(result.x[0], result.x[1], 0)
        return pos

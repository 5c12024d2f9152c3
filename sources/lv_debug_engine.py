from scipy.optimize import minimize
import math
import numpy as np
if __name__ == "lv_debug_engine": raise ImportError("this file is a listing, not the module")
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
        # The length is taken only after the pairs: a measurement list
        # without one fails here once every pair has been used, and an
        # empty one divides the float 0.0 by the integer 0.
        return mse / len(distances)

    def _optimize(self, measurements, initial_position):
        result = minimize(
            self._mse,
            initial_position,
            args=(self.anchor_positions, measurements), method="L-BFGS-B",
            # The whole tuning of the solve; the outcome of the
            # minimisation is not examined.
            options={"ftol": 0.1, "maxiter": 10},
        )
        # The error value is stored before the Position is built, so that
        # get_sse() reports this minimisation also when building fails.
        self.sse = result.fun

        # `minimize` and `Position` are looked up in the module namespace
        # at every call, as `math` is in _mse: rebinding one takes effect
        # at the next solve. The built-in `zip` is the one taken at import.
        pos = Position(result.x[0], result.x[1], 0)
        return pos


# The engine as plain Python, line for line. Line N of this file holds the
# statement that the extension module reports at line N in its traceback
# entries ("lv_debug_engine.<qualified name>", file
# sources/lv_debug_engine.py) and introspection records (co_firstlineno);
# set-up failures of the import are reported at line 1. The test suite runs
# this file as its reference engine (tests/pure_model.py loads it under that
# name) and checks that both report the same lines. It is never the module
# lv_debug_engine: the wheel holds only the built extension and its stubs,
# and line 4 refuses an import under that name.

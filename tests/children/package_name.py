"""An import of the module as pkg.lv_debug_engine, a copy of it in the
package `pkg` of the working directory."""

import pickle
import sys

sys.path.insert(0, ".")
import pkg.lv_debug_engine as m

assert m.__name__ == "pkg.lv_debug_engine" and m.__package__ == "pkg"
assert sys.modules["lv_debug_engine"] is m
assert sys.modules["pkg.lv_debug_engine"] is m
objects = [m.Position, m.DebugPostionEngine]
objects += [v for c in objects[:2] for k, v in vars(c).items() if type(v).__name__ == "function"]
assert len(objects) == 10
assert {o.__module__ for o in objects} == {"lv_debug_engine"}
import lv_debug_engine

assert lv_debug_engine is m
# Instances pickle by the name the classes carry.
assert type(pickle.loads(pickle.dumps(m.Position(1, 2, 3)))) is m.Position

"""An import without the built-in zip fails; with it back, one succeeds."""

import builtins

import setups

saved = setups.remove_builtin("zip")
try:
    import lv_debug_engine  # noqa: F401 - the import under test
except NameError:
    pass
builtins.zip = saved
import lv_debug_engine as m

assert m.DebugPostionEngine._mse(None, [0, 0], [m.Position(3, 4, 0)], [5]) == 0.0

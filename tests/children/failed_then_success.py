"""An import that fails at `import numpy`, then one that succeeds."""

import sys

import setups
from traceback_entries import LINE, module_entries, module_tracebacks

unblock = setups.block("numpy")
try:
    import lv_debug_engine  # noqa: F401 - the import under test
except ModuleNotFoundError as exc:
    failed = exc
assert str(failed) == "No module named 'numpy'"
assert module_entries(failed) == [("init lv_debug_engine", LINE.import_numpy)]
assert "lv_debug_engine" not in sys.modules
# The discarded module keeps the names bound before the failure.
old_ns = module_tracebacks(failed)[0].tb_frame.f_globals
assert "minimize" in old_ns and "math" in old_ns and "np" not in old_ns
unblock()
import lv_debug_engine as m

assert m.__dict__ is not old_ns
assert list(vars(m))[-1] == "__test__"
assert repr(m.Position(1, 2, 3)) == "(1, 2, 3)"

"""An import after the set-up named by argv[1] (setups.BY_NAME) fails with
the exception type argv[2] and message argv[3], reported at line argv[4] of
the module's initialisation."""

import sys

import setups
from traceback_entries import module_entries

set_up, error, text, line = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
setups.BY_NAME[set_up]()
try:
    import lv_debug_engine  # noqa: F401 - the import under test
except Exception as exc:
    failed = exc
assert type(failed).__name__ == error, repr(failed)
assert str(failed) == text, str(failed)
assert module_entries(failed) == [("init lv_debug_engine", line)], module_entries(failed)
assert "lv_debug_engine" not in sys.modules

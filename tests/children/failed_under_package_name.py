"""Failed imports as pkg.lv_debug_engine: the module's own registry entry
is withdrawn, an entry it found is kept."""

import sys

import setups
from traceback_entries import LINE, module_entries

unblock = setups.block("numpy")
sys.path.insert(0, ".")
for seeded in (True, False):
    sentinel = object()
    if seeded:
        sys.modules["lv_debug_engine"] = sentinel
    try:
        import pkg.lv_debug_engine  # noqa: F401 - the import under test
    except ModuleNotFoundError as exc:
        assert module_entries(exc) == [("init lv_debug_engine", LINE.import_numpy)]
    else:
        raise AssertionError("imported")
    assert "pkg.lv_debug_engine" not in sys.modules
    assert sys.modules.get("lv_debug_engine") is (sentinel if seeded else None)
    sys.modules.pop("lv_debug_engine", None)
unblock()
sentinel = sys.modules["lv_debug_engine"] = object()
import pkg.lv_debug_engine as m

assert sys.modules["lv_debug_engine"] is sentinel
assert m.Position.__module__ == "lv_debug_engine"

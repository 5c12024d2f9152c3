"""The import where the host reports another version than the one the
module was built for (through the preloaded fake_version library): it warns,
or with argv[1] == "error" (and -W error) fails and records nothing."""

import os
import sys
import warnings

# Dependencies are imported with the true version; only this module sees the
# other one.
import numpy  # noqa: F401
import scipy.optimize  # noqa: F401

from traceback_entries import module_entries

# The module is built for the running interpreter; the host is made to report
# a version whose third character differs from that one.
BUILT = "%d.%d" % sys.version_info[:2]
FAKE = "3.10.0 (main) [GCC]" if BUILT == "3.9" else "3.9.18 (main) [GCC]"
os.environ["LVDE_FAKE_VERSION"] = FAKE
TEXT = "compiletime version %s of module 'lv_debug_engine' does not match runtime version %s" % (
    BUILT,
    FAKE[:3],
)

if sys.argv[1:] == ["error"]:
    try:
        import lv_debug_engine  # noqa: F401 - the import under test
    except RuntimeWarning as exc:
        assert str(exc) == TEXT and module_entries(exc) == []
    else:
        raise AssertionError("imported")
    assert "lv_debug_engine" not in sys.modules
    warnings.resetwarnings()
    warnings.simplefilter("ignore")
    import lv_debug_engine as m

    assert list(vars(m))[-1] == "__test__"
else:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import lv_debug_engine as m
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, TEXT)]
    assert caught[0].filename == "<frozen importlib._bootstrap>"
    assert repr(m.Position(1, 2, 3)) == "(1, 2, 3)"

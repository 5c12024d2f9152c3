"""A second interpreter creates the module first (its initialisation then
fails early): the main interpreter is refused from then on."""

import _testcapi

code = "\n".join(
    [
        "import sys",
        "sys.modules['scipy.optimize'] = None",
        "try:",
        "    import lv_debug_engine",
        "except ImportError as exc:",
        "    print('sub:', type(exc).__name__)",
    ]
)
assert _testcapi.run_in_subinterp(code) == 0
for _ in range(2):
    try:
        import lv_debug_engine  # noqa: F401 - the import under test
    except ImportError as exc:
        print("main:", exc)

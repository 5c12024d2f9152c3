"""Import of the module, each scenario in a fresh interpreter."""

import os
import shutil
import subprocess
import sys

import pytest

import lv_debug_engine as lde
from fresh_interpreter import HOST_FINDERS_ONLY, run_script

SO_PATH = lde.__file__


def test_namespace_identity_and_reload(tmp_path):
    run_script(
        """
        import importlib, importlib.machinery, warnings
        warnings.simplefilter("error")  # a matching host version warns of nothing
        import lv_debug_engine as m
        import numpy, math, scipy.optimize, builtins
        names = list(vars(m))
        assert names[-7:] == ["__builtins__", "minimize", "math", "np", "Position",
                              "DebugPostionEngine", "__test__"], names
        assert m.__builtins__ is builtins and m.minimize is scipy.optimize.minimize
        assert m.math is math and m.np is numpy and m.__test__ == {}
        assert m.__doc__ is None and m.Position.__doc__ is None
        assert m.DebugPostionEngine.__doc__ is None
        for cls in (m.Position, m.DebugPostionEngine):
            assert cls.__bases__ == (object,) and type(cls) is type
            assert cls.__module__ == "lv_debug_engine"
        import pure_model
        # Classes defined in Python gain two bookkeeping entries from 3.13 on.
        def python_names(cls):
            return [k for k in vars(cls) if k not in ("__firstlineno__", "__static_attributes__")]
        assert list(vars(m.DebugPostionEngine)) == python_names(pure_model.DebugPostionEngine)
        assert list(vars(m.Position)) == python_names(pure_model.Position)

        before = dict(vars(m))
        methods = dict(vars(m.DebugPostionEngine))
        import lv_debug_engine as again
        assert again is m
        del sys.modules["lv_debug_engine"]
        import lv_debug_engine as third
        assert third is m and sys.modules["lv_debug_engine"] is m
        assert third.Position is before["Position"]
        assert importlib.reload(m) is m
        after = dict(vars(m))
        assert after.keys() == before.keys()
        assert all(after[k] is before[k] for k in names[-7:])
        # The host's extension loaders are equal when they load the same
        # file; an editable install's finder makes a new loader of its own
        # at every search, so there the loader must be the new ModuleSpec's.
        varying = {"__spec__"}
        if not isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader):
            varying.add("__loader__")
            assert m.__loader__ is m.__spec__.loader
        assert m.__spec__.origin == before["__spec__"].origin == m.__file__
        assert all(after[k] == before[k] for k in before if k not in varying)
        assert dict(vars(m.DebugPostionEngine)) == methods
    """,
        cwd=tmp_path,
        env={
            "PYTHONPATH": os.pathsep.join(
                filter(None, [os.environ.get("PYTHONPATH"), os.path.dirname(__file__)])
            )
        },
    )


@pytest.fixture
def package(tmp_path):
    """A package `pkg` holding a copy of the built module."""
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(SO_PATH, pkg)
    return tmp_path


def test_import_under_package_name(package):
    run_script(
        """
        sys.path.insert(0, ".")
        import pkg.lv_debug_engine as m
        assert m.__name__ == "pkg.lv_debug_engine" and m.__package__ == "pkg"
        assert sys.modules["lv_debug_engine"] is m
        assert sys.modules["pkg.lv_debug_engine"] is m
        objects = [m.Position, m.DebugPostionEngine]
        objects += [v for c in objects[:2] for k, v in vars(c).items()
                    if type(v).__name__ == "function"]
        assert len(objects) == 10
        assert {o.__module__ for o in objects} == {"lv_debug_engine"}
        import lv_debug_engine
        assert lv_debug_engine is m
        # Instances pickle by the name the classes carry.
        import pickle
        assert type(pickle.loads(pickle.dumps(m.Position(1, 2, 3)))) is m.Position
    """,
        cwd=package,
    )


# Makes `import numpy` fail once scipy.optimize is in place.
BLOCK_NUMPY = """
import scipy.optimize
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            raise ModuleNotFoundError("No module named 'numpy'", name="numpy")
saved_numpy = sys.modules.pop("numpy")
blocker = Blocker()
sys.meta_path.insert(0, blocker)
def unblock():
    sys.meta_path.remove(blocker)
    sys.modules["numpy"] = saved_numpy
"""


def test_failed_initialisation_then_success(tmp_path):
    run_script(
        setup=BLOCK_NUMPY,
        code="""
        try:
            import lv_debug_engine
        except ModuleNotFoundError as exc:
            failed = exc
        assert str(failed) == "No module named 'numpy'"
        assert module_entries(failed) == [("init lv_debug_engine", 3)]
        assert "lv_debug_engine" not in sys.modules
        # The discarded module keeps the names bound before the failure.
        old_ns = module_tracebacks(failed)[0].tb_frame.f_globals
        assert "minimize" in old_ns and "math" in old_ns and "np" not in old_ns
        unblock()
        import lv_debug_engine as m
        assert m.__dict__ is not old_ns
        assert list(vars(m))[-1] == "__test__"
        assert repr(m.Position(1, 2, 3)) == "(1, 2, 3)"
    """,
        cwd=tmp_path,
    )


def test_failed_initialisation_under_package_name(package):
    # The module's own registry entry is withdrawn; an entry it found is kept.
    run_script(
        setup=BLOCK_NUMPY,
        code="""
        sys.path.insert(0, ".")
        for seeded in (True, False):
            sentinel = object()
            if seeded:
                sys.modules["lv_debug_engine"] = sentinel
            try:
                import pkg.lv_debug_engine
            except ModuleNotFoundError as exc:
                assert module_entries(exc) == [("init lv_debug_engine", 3)]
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
    """,
        cwd=package,
    )


FAKE_OPTIMIZE = """
import types
sys.modules["scipy.optimize"] = types.ModuleType("scipy.optimize")
"""
BLOCK_SCIPY = """
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "scipy":
            raise ModuleNotFoundError("No module named %r" % name, name=name)
sys.meta_path.insert(0, Blocker())
"""
NO_BUILTIN = """
import builtins
saved = builtins.{0}
del builtins.{0}
"""


@pytest.mark.parametrize(
    "setup,error,text,line",
    [
        (BLOCK_SCIPY, "ModuleNotFoundError", "No module named 'scipy'", 1),
        (FAKE_OPTIMIZE, "ImportError", "cannot import name minimize", 1),
        (NO_BUILTIN.format("enumerate"), "NameError", "name 'enumerate' is not defined", 1),
        (NO_BUILTIN.format("zip"), "NameError", "name 'zip' is not defined", 1),
    ],
    ids=["no-scipy", "no-minimize", "no-enumerate", "no-zip"],
)
def test_initialisation_failures(tmp_path, setup, error, text, line):
    run_script(
        setup=setup,
        code="""
        try:
            import lv_debug_engine
        except Exception as exc:
            failed = exc
        assert type(failed).__name__ == %r, repr(failed)
        assert str(failed) == %r, str(failed)
        assert module_entries(failed) == [("init lv_debug_engine", %d)], module_entries(failed)
        assert "lv_debug_engine" not in sys.modules
    """
        % (error, text, line),
        cwd=tmp_path,
    )


def test_built_ins_restored_then_import_succeeds(tmp_path):
    run_script(
        setup=NO_BUILTIN.format("zip"),
        code="""
        try:
            import lv_debug_engine
        except NameError:
            pass
        builtins.zip = saved
        import lv_debug_engine as m
        assert m.DebugPostionEngine._mse(None, [0, 0], [m.Position(3, 4, 0)], [5]) == 0.0
    """,
        cwd=tmp_path,
    )


def test_second_interpreter_refused(tmp_path):
    pytest.importorskip("_testcapi")
    out = run_script(
        '''
        import _testcapi
        import lv_debug_engine
        code = """
        try:
            import lv_debug_engine
        except ImportError as exc:
            print("refused:", exc)
        """
        assert _testcapi.run_in_subinterp(code.replace("\\n        ", "\\n")) == 0
        assert lv_debug_engine.Position(1, 2, 3).x == 1
    ''',
        cwd=tmp_path,
    )
    assert out == "refused: " + INTERPRETER_CHANGE + "\n"


INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def test_first_interpreter_stays_recorded_after_a_failed_import(tmp_path):
    # A second interpreter creates the module first (its initialisation then
    # fails early): the main interpreter is refused from then on.
    pytest.importorskip("_testcapi")
    out = run_script(
        """
        import _testcapi
        code = "\\n".join([
            "import sys",
            "sys.modules['scipy.optimize'] = None",
            "try:",
            "    import lv_debug_engine",
            "except ImportError as exc:",
            "    print('sub:', type(exc).__name__)",
        ])
        assert _testcapi.run_in_subinterp(code) == 0
        for _ in range(2):
            try:
                import lv_debug_engine
            except ImportError as exc:
                print("main:", exc)
    """,
        cwd=tmp_path,
    )
    assert out == "sub: ModuleNotFoundError\n" + ("main: " + INTERPRETER_CHANGE + "\n") * 2


CREATION = '''
import importlib.machinery
path = %r
loader = importlib.machinery.ExtensionFileLoader("lv_debug_engine", path)

class LoggedModuleSpec:
    """Stands in for importlib's ModuleSpec and logs the attributes read."""
    def __init__(self, **attrs):
        self.__dict__.update(attrs)
        self.log = []
    def __getattribute__(self, attr):
        if attr not in ("__dict__", "log"):
            self.log.append(attr)
        return object.__getattribute__(self, attr)

def create(**attrs):
    module_spec = LoggedModuleSpec(name="lv_debug_engine", origin=path, **attrs)
    return module_spec, loader.create_module(module_spec)
'''


def test_creation_copies_import_attributes(tmp_path):
    run_script(
        setup=CREATION % SO_PATH,
        code="""
        marker, locations = object(), ["somewhere"]
        module_spec, mod = create(loader=marker, parent="pkg", submodule_search_locations=locations)
        first = module_spec.log.index("loader") - 1
        assert module_spec.log[first:first + 5] == ["name", "loader", "origin", "parent",
                                             "submodule_search_locations"], module_spec.log
        ns = vars(mod)
        assert ns["__loader__"] is marker and ns["__file__"] == path
        assert ns["__package__"] == "pkg" and ns["__path__"] is locations

        module_spec, mod = create(loader=None, parent=None, submodule_search_locations=None)
        assert "__path__" not in vars(mod) and mod.__loader__ is None

        # Attributes the object lacks are skipped.
        module_spec, mod = create()
        assert "__path__" not in vars(mod) and mod.__name__ == "lv_debug_engine"

        # Any other failure of a read ends creation.
        class Failing(LoggedModuleSpec):
            @property
            def parent(self):
                raise ValueError("no parent")
        try:
            loader.create_module(Failing(name="lv_debug_engine", origin=path, loader=None))
        except ValueError as exc:
            assert str(exc) == "no parent"
        else:
            raise AssertionError("created")

        # A module created but never initialised cannot be initialised once
        # another one is.
        spare = create()[1]
        import lv_debug_engine as m
        assert m is not spare
        try:
            loader.exec_module(spare)
        except RuntimeError as exc:
            assert str(exc) == ("Module 'lv_debug_engine' has already been imported. "
                                "Re-initialisation is not supported."), str(exc)
            assert module_entries(exc) == []
        else:
            raise AssertionError("initialised twice")
        # Once recorded, creation hands back the recorded module.
        assert create()[1] is m
        assert "Position" not in vars(spare)
    """,
        cwd=tmp_path,
    )


FAKE_VERSION_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
/* Reports the text of LVDE_FAKE_VERSION as the host's version once it is set. */
const char *Py_GetVersion(void) {
  const char *fake = getenv("LVDE_FAKE_VERSION");
  if (fake != NULL) return fake;
  const char *(*real)(void) = (const char *(*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
  return real();
}
"""


@pytest.fixture
def fake_version(tmp_path):
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler")
    source = tmp_path / "fake_version.c"
    source.write_text(FAKE_VERSION_C)
    lib = tmp_path / "fake_version.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(lib), str(source), "-ldl"], check=True)
    # Libraries preloaded already (a sanitizer's runtime) stay first.
    env = {"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))}
    # An interpreter linked statically into its executable binds the C API
    # there, before any preloaded library.
    probe = (
        "import ctypes\nf = ctypes.pythonapi.Py_GetVersion\nf.restype = ctypes.c_char_p\n"
        "print(f().decode())"
    )
    seen = subprocess.run(
        [sys.executable, "-c", probe],
        env=dict(os.environ, **env, LVDE_FAKE_VERSION="fake"),
        capture_output=True,
        text=True,
        check=True,
    )
    if seen.stdout.strip() != "fake":
        pytest.skip("this interpreter's executable holds the C API itself, before any preload")
    return env


# Dependencies are imported with the true version; only this module sees the
# other one.
VERSION_SETUP = """
import os, warnings
import numpy, scipy.optimize
# The module is built for the running interpreter; the host is made to report
# a version whose third character differs from that one.
BUILT = "%d.%d" % sys.version_info[:2]
FAKE = "3.10.0 (main) [GCC]" if BUILT == "3.9" else "3.9.18 (main) [GCC]"
os.environ["LVDE_FAKE_VERSION"] = FAKE
TEXT = ("compiletime version %s of module 'lv_debug_engine' does not match "
        "runtime version %s" % (BUILT, FAKE[:3]))
"""


def test_version_mismatch_warns(tmp_path, fake_version):
    run_script(
        setup=VERSION_SETUP,
        code="""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import lv_debug_engine as m
        assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, TEXT)]
        assert caught[0].filename == "<frozen importlib._bootstrap>"
        assert repr(m.Position(1, 2, 3)) == "(1, 2, 3)"
    """,
        cwd=tmp_path,
        env=fake_version,
    )


def test_version_mismatch_as_error_records_nothing(tmp_path, fake_version):
    run_script(
        """
        try:
            import lv_debug_engine
        except RuntimeWarning as exc:
            assert str(exc) == TEXT and module_entries(exc) == []
        else:
            raise AssertionError("imported")
        assert "lv_debug_engine" not in sys.modules
        warnings.resetwarnings()
        warnings.simplefilter("ignore")
        import lv_debug_engine as m
        assert list(vars(m))[-1] == "__test__"
    """,
        "-W",
        "error",
        setup=VERSION_SETUP,
        cwd=tmp_path,
        env=fake_version,
    )


@pytest.mark.skipif(
    sys.version_info >= (3, 11),
    reason=(
        "from 3.11 on the host's own import machinery loops when allocations fail "
        "(the import of a plain Python module of the standard library hangs alike)"
    ),
)
def test_import_survives_memory_running_out_anywhere(tmp_path):
    # Allocation fails from the n-th one on, for growing n, until the module
    # is initialised: every attempt before fails cleanly and leaves no
    # registry entry. (The host's own book-keeping after a complete
    # initialisation can still run out of memory, with the module in place.)
    pytest.importorskip("_testcapi")
    run_script(
        """
        import _testcapi
        import numpy, scipy.optimize, math

        def attempts():
            fail_from, stop = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
            failures = set()
            for n in range(100000):
                fail_from(n)
                try:
                    import lv_debug_engine
                except BaseException as exc:
                    stop()
                    failures.add(type(exc).__name__)
                    left = sys.modules.get("lv_debug_engine")
                    if left is not None:
                        assert list(vars(left))[-1] == "__test__", n
                        return n, failures
                else:
                    stop()
                    return n, failures

        n, failures = attempts()
        assert n > 0 and "MemoryError" in failures, (n, failures)
        import lv_debug_engine as m
        assert list(vars(m))[-7:] == ["__builtins__", "minimize", "math", "np", "Position",
                                      "DebugPostionEngine", "__test__"]
        engine = m.DebugPostionEngine(1)
        assert repr(m.Position(1, 2, 3)) == "(1, 2, 3)" and engine.get_sse() == 0
    """,
        setup=HOST_FINDERS_ONLY,
        cwd=tmp_path,
    )

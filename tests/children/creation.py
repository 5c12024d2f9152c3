"""The module's creation by its loader, from a stand-in for its
importlib.machinery.ModuleSpec that logs what is read of it; the built
module's path is argv[1]."""

import importlib.machinery
import sys

from traceback_entries import module_entries

path = sys.argv[1]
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


marker, locations = object(), ["somewhere"]
module_spec, mod = create(loader=marker, parent="pkg", submodule_search_locations=locations)
first = module_spec.log.index("loader") - 1
assert module_spec.log[first : first + 5] == [
    "name",
    "loader",
    "origin",
    "parent",
    "submodule_search_locations",
], module_spec.log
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

# A module created but never initialised cannot be initialised once another
# one is.
spare = create()[1]
import lv_debug_engine as m

assert m is not spare
try:
    loader.exec_module(spare)
except RuntimeError as exc:
    assert str(exc) == (
        "Module 'lv_debug_engine' has already been imported. Re-initialisation is not supported."
    ), str(exc)
    assert module_entries(exc) == []
else:
    raise AssertionError("initialised twice")
# Once recorded, creation hands back the recorded module.
assert create()[1] is m
assert "Position" not in vars(spare)

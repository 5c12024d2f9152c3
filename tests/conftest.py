"""The suite's fixtures; its helpers are in engine_support (see README.md)."""

import types

import pytest

import lv_debug_engine as lde
from engine_support import QUICK, MinimiserStandIn, generic_result, run_generic


@pytest.fixture
def minimiser(monkeypatch):
    """A recording stand-in bound as the module's `minimize` for one test."""
    stand_in = MinimiserStandIn()
    monkeypatch.setattr(lde, "minimize", stand_in)
    return stand_in


@pytest.fixture(scope="session")
def generic_build():
    """The module's generic build, in a new interpreter: `run(script)` gives
    what a script printed, `result(module, function)` what a function of a
    test module returned for it. Either skips the test, when it is called,
    where that build is not at hand, so that what the test checks before
    still runs."""
    return types.SimpleNamespace(run=run_generic, result=generic_result)


@pytest.fixture
def quick():
    """Whether the slow tests run shortened (LVDE_QUICK, set under memcheck)."""
    return QUICK

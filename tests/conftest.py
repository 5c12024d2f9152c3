"""The suite's fixtures; its helpers are in engine_support (see README.md)."""

import pytest

import lv_debug_engine as lde
from engine_support import QUICK, MinimiserStandIn
from engine_support import run_generic as run_on_generic_build


@pytest.fixture
def minimiser(monkeypatch):
    """A recording stand-in bound as the module's `minimize` for one test."""
    stand_in = MinimiserStandIn()
    monkeypatch.setattr(lde, "minimize", stand_in)
    return stand_in


@pytest.fixture(scope="session")
def run_generic():
    """engine_support.run_generic: runs a script on the module's generic
    build and skips the test, when it is called, where that build is not at
    hand (so that what the test checks before still runs)."""
    return run_on_generic_build


@pytest.fixture
def quick():
    """Whether the slow tests run shortened (LVDE_QUICK, set under memcheck)."""
    return QUICK

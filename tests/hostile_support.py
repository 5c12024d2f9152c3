"""Hostile parts shared by the tests of reads that run code: keys that
collide with a looked-up name, finalisers, C-only signal senders and odd
instance dictionaries."""

import functools
import itertools
import os
import signal
import types
import warnings


def fake_sqrt(value):
    return 10.0


FAKE_MATH = types.SimpleNamespace(sqrt=fake_sqrt)


class Collider:
    """A key whose hash equals that of `name`: a lookup of `name` in a
    dictionary that holds it compares the two and so runs __eq__, which runs
    `action` once it is set."""

    def __init__(self, name):
        self.hash = hash(name)
        self.action = None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        action, self.action = self.action, None
        if action is not None:
            action()
        return False


MISSING = object()


def put_before(namespace, name, key):
    """Stores `key` in the dictionary `namespace` where a lookup of `name`
    meets it before `name` itself."""
    value = namespace.pop(name, MISSING)
    namespace[key] = None
    if value is not MISSING:
        namespace[name] = value


class HostileError(Exception):
    pass


def raise_hostile():
    raise HostileError("raised by hostile code")


class Finaliser:
    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


class DictSub(dict):
    """An instance dictionary whose own item reading attribute lookup never uses."""

    def __getitem__(self, key):
        return -1.0


def kicker(value):
    """Called with one argument: sends SIGUSR1 to this process the first
    time, returns `value` every time, and runs no Python code."""
    kick = filter(None, map(os.kill, [os.getpid()], [signal.SIGUSR1]))
    return functools.partial(next, itertools.chain(kick, itertools.repeat(value)))


def new_class(name, bases, namespace):
    """type(name, bases, namespace), without the warning that 3.13 on gives
    about a namespace key that is not a string."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "non-string key", RuntimeWarning)
        return type(name, bases, namespace)

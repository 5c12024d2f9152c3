"""The pairing loop of the engine that argv[1] names, over endless
iterables made in C alone, with a SIGINT sent by the first read: prints
KeyboardInterrupt once the loop notices it."""

import importlib
import itertools
import os
import signal
import sys

mod = importlib.import_module(sys.argv[1])
# A parent that ignores SIGINT (a background job) passes that on.
signal.signal(signal.SIGINT, signal.default_int_handler)
anchor = mod.Position(0.0, 0.0, 0)
kick = filter(None, map(os.kill, [os.getpid()], [signal.SIGINT]))
anchors = itertools.chain(kick, itertools.repeat(anchor))
try:
    mod.DebugPostionEngine._mse(None, [3.0, 4.0], anchors, itertools.repeat(1.0))
except KeyboardInterrupt:
    print("KeyboardInterrupt")

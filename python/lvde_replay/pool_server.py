"""What the process pool's server imports before it forks any worker.

Every worker solves on one core, so each native thread pool (OpenBLAS and
its kin) gets one thread, unless the environment asks for another number:
the variables are set here, in the server, before NumPy is first imported
and starts its pools, and every worker inherits them. Importing this
module is what sets them, so only the server imports it; the process that
starts the pool keeps its own environment."""

import os

from .runners import ONE_THREAD

for _name in ONE_THREAD:
    os.environ.setdefault(_name, "1")

from . import solver  # noqa: E402,F401  (NumPy, SciPy and the module, for every worker)

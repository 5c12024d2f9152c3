"""Processes that a test starts (a Dask scheduler, its workers), ended
however the test ends."""

import subprocess


def end_all(processes, within=20.0):
    """Ends each of `processes` (subprocess.Popen): SIGTERM to all first,
    so that they stop side by side, then each waited for and killed if it
    has not ended within `within` seconds."""
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(timeout=within)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=within)

"""Helpers of the tests that run module calls beside other threads: whether
a call lets other Python threads run while it works, and digests of results
computed in a fresh interpreter with a given number of OpenMP threads."""

import os
import subprocess
import sys
import threading
import time


def other_thread_runs_during(call):
    """How often a ticking thread ran well inside call(): with the
    interpreter lock held for the whole call it cannot run at all."""
    stamps = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    assert end - start > 0.05, "the call was too quick to tell"
    # Margins leave room for the conversions and thread switches at either end.
    margin = 0.2 * (end - start)
    return len([t for t in stamps if start + margin < t < end - margin])


def digest_with_threads(script, threads, directory, timeout=None):
    """What script prints (a digest of its results) with OMP_NUM_THREADS set;
    a script still running after timeout seconds is killed and fails."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    # Run away from the source tree, so that the installed package is imported.
    out = subprocess.run([sys.executable, "-c", script], env=env, cwd=directory, capture_output=True, text=True,
                         check=True, timeout=timeout)
    return out.stdout.strip()

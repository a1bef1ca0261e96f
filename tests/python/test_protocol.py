"""The call protocol across the module: which calls let other Python threads
run while the core works (the reconstructions, corrections, the mask-crossing
filter, the neighbour average, the bias factor and the table reads and
writes) and which hold the interpreter lock throughout (everything else)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import pravol

from concurrency import other_thread_runs_during

N = 500000


@pytest.fixture(scope="module")
def sky():
    rng = np.random.default_rng(1)
    return np.column_stack([rng.uniform(0.0, 360.0, N), np.degrees(np.arcsin(rng.uniform(-1.0, 1.0, N))),
                            rng.uniform(0.2, 0.5, N)])


@pytest.fixture(scope="module")
def mask():
    values = np.ones(12 * 64 * 64)
    values[::3] = 0
    return pravol.Mask.from_array(values)


def lightcone_arrays(table, sky):
    tracers = pravol.to_cartesian(sky, table, angle_unit="deg")
    displacement = np.random.default_rng(2).normal(0.0, 5.0, (1, N, 3))
    return (displacement, tracers + displacement, np.ones((1, N)), tracers), dict(
        tracers_sky=sky, angle_unit="deg", distances=table)


def lightcone_result(table, sky):
    arrays, keywords = lightcone_arrays(table, sky)
    return pravol.Result.from_arrays(*arrays, **keywords)


def test_the_mask_crossing_filter_releases_the_lock(table, sky, mask):
    result = lightcone_result(table, sky)
    assert other_thread_runs_during(lambda: pravol.reject_mask_crossings(result, mask)) >= 3


# Calls that do real work with the lock held: no other Python thread can run
# while one of them runs.
HELD = [
    # name, and the function with its arguments, from the table, sky rows and mask
    ("to_cartesian", lambda t, s, m: (pravol.to_cartesian, (np.tile(s, (4, 1)), t), dict(angle_unit="deg"))),
    ("to_sky", lambda t, s, m: (pravol.to_sky, (np.tile(s, (4, 1)), t), dict(angle_unit="rad"))),
    ("distance_at", lambda t, s, m: (t.distance_at, (np.tile(s[:, 2], 4),), {})),
    ("Mask.allows", lambda t, s, m: (m.allows, (np.tile(s[:, 0], 8), np.tile(s[:, 1], 8)), dict(angle_unit="deg"))),
    ("Result.from_arrays", lambda t, s, m: (pravol.Result.from_arrays, *lightcone_arrays(t, s))),
    ("recompute_means", lambda t, s, m: (pravol.recompute_means, (lightcone_result(t, s),), {})),
]


@pytest.mark.parametrize("name, prepare", HELD, ids=[row[0] for row in HELD])
def test_light_calls_hold_the_lock(table, sky, mask, name, prepare):
    function, args, keywords = prepare(table, sky, mask)
    assert other_thread_runs_during(lambda: function(*args, **keywords)) == 0


# The reader thread reads a FIFO that only the main thread fills, in Python.
# If the read held the interpreter lock, the main thread could never write and
# the script would hang.
READ_SCRIPT = """
import os, sys, threading
from pravol import io

fifo = sys.argv[1]
os.mkfifo(fifo)
tables = []
reader = threading.Thread(target=lambda: tables.append(io.read(fifo, [0, 1])))
reader.start()
with open(fifo, "w") as out:
    for i in range(100000):
        out.write(f"{i} {2 * i}\\n")
reader.join()
t = tables[0]
print(t.n_rows, t.values[-1, 0], t.values[-1, 1])
"""


def test_read_releases_the_lock(tmp_path):
    try:
        # Run outside the source tree, so that the installed package is imported.
        done = subprocess.run([sys.executable, "-c", READ_SCRIPT, str(tmp_path / "fifo.txt")], cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("io.read held the interpreter lock while it read")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["100000", "99999.0", "199998.0"]


# The writer thread opens a FIFO for writing, which blocks until a reader
# opens it; the main thread does that only after some Python work. A profile
# is too small to fill a pipe, so the open is what tells: if the write held
# the interpreter lock while it waited, the main thread could never open the
# reading end and the script would hang.
PROFILE_SCRIPT = """
import os, sys, threading, time
import numpy as np
import pravol
from pravol import io

fifo = sys.argv[1]
os.mkfifo(fifo)
table = pravol.DistanceTable.flat(0.31, 0.68, z_max=2.0, n_samples=20000)
rng = np.random.default_rng(8)
def sky(n):
    return np.column_stack([rng.uniform(10, 60, n), np.degrees(np.arcsin(rng.uniform(-0.34, 0.34, n))),
                            rng.uniform(0.2, 0.5, n)])
result = pravol.reconstruct_lightcone(sky(3000), sky(10000), sky_area_deg2=2000.0, n_bins=3, distances=table,
                                      angle_unit="deg", seed=7, verbosity="silent")
failure = []
def run():
    try:
        io.write_mps_profile(fifo, result.mps_profile)
    except BaseException as error:
        failure.append(error)
writer = threading.Thread(target=run)
writer.start()
time.sleep(0.2)
with open(fifo) as pipe:
    rows = [line for line in pipe if not line.startswith("#")]
writer.join()
assert not failure, failure
print(len(rows))
"""


def test_write_mps_profile_releases_the_lock(tmp_path):
    try:
        done = subprocess.run([sys.executable, "-c", PROFILE_SCRIPT, str(tmp_path / "fifo.txt")], cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("io.write_mps_profile held the interpreter lock while it opened its file")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "3"


DAEMON_SCRIPT = """
import threading, time, numpy as np, pravol
tracers = np.random.default_rng(1).uniform(0, 50, (2000, 3))
def loop():
    while True:
        pravol.reconstruct_box(tracers, None, seed=1, verbosity="silent")
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.5)
"""


@pytest.mark.parametrize("threads", [1, 8])
def test_a_daemon_thread_in_a_call_at_exit_leaves_the_exit_alone(tmp_path, threads):
    # The interpreter finalises while a daemon thread's call runs; the thread
    # takes the lock back then, which Python ends it for: the process still
    # exits with its own status and nothing on stderr.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", DAEMON_SCRIPT], env=env, cwd=tmp_path, capture_output=True,
                             text=True, timeout=60)
        assert (out.returncode, out.stderr) == (0, "")


# Calls made from the __del__ of a module-level object, which runs as the
# interpreter finalises, after its import machinery has gone; each prints
# what it returned or the Error it raised. The arrays exist before.
FINALISING_SCRIPT = """
import os, sys, numpy as np, pravol
from pravol import io
tracers = np.random.default_rng(1).uniform(0.0, 10.0, (300, 3))
mask = pravol.Mask.from_array(np.ones(12))
path = os.path.join(sys.argv[1], "t.fits")
io.write(path, [io.Column("x", np.arange(3.0))])
# What is printed of the results needs nothing of NumPy that it loads lazily.
calls = {
    "reconstruct_box": lambda: pravol.reconstruct_box(tracers, seed=1, verbosity="silent").mean_displacement.shape,
    "neighbour_average": lambda: len(pravol.neighbour_average(tracers, tracers[:, 0], np.ones(300, np.uint32),
                                                              sigma=1.0).average),
    "Mask.allows": lambda: mask.allows(tracers[:, 0], tracers[:, 1], angle_unit="deg").shape,
    "io.read": lambda: io.read(path, ["x"]).n_rows,
}
class AtExit:
    def __del__(self):
        for name, call in calls.items():
            try:
                print(name, call(), flush=True)
            except pravol.Error as error:
                print(name, "Error:", error, flush=True)
            except BaseException as error:
                print(name, type(error).__name__, error, flush=True)
at_exit = AtExit()
"""


def test_calls_while_the_interpreter_finalises_work(tmp_path):
    out = subprocess.run([sys.executable, "-c", FINALISING_SCRIPT, str(tmp_path)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == ["reconstruct_box (300, 3)", "neighbour_average 300", "Mask.allows (300,)",
                                       "io.read 3"]

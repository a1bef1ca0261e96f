"""reconstruct_box through the call protocol: arguments, progress text
through print, the interpreter lock, and reproducibility across threads."""

import builtins
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import pravol

from concurrency import digest_with_threads, other_thread_runs_during


def box_tracers(n=1000, seed=21, size=80.0):
    return np.random.default_rng(seed).uniform(0.0, size, (n, 3))


LINE = re.compile(r"^pravol: reconstructBox: (\d+) realizations? of (\d+) tracers in \d+\.\d\d s; "
                  r"(\d+) without a valid displacement$")


# ---------------------------------------------------------------------------
# Progress text


def test_normal_verbosity_prints_one_line(capsys):
    pravol.reconstruct_box(box_tracers(), n_realizations=2, seed=1)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1
    match = LINE.match(lines[0])
    assert match and match.groups() == ("2", "1000", "0")
    assert "2 realizations of" in lines[0]


def test_singular_wording_and_detailed_line(capsys):
    pravol.reconstruct_box(box_tracers(), mps=4.5, seed=1, verbosity="detailed")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "pravol: mean particle separation 4.5 Mpc/h (given)"
    assert " 1 realization of 1000 tracers in " in lines[1]
    assert len(lines) == 2


def test_silent_prints_nothing(capsys):
    pravol.reconstruct_box(box_tracers(), seed=1, verbosity="silent")
    assert capsys.readouterr().out == ""


def test_failing_call_prints_nothing(capsys):
    randoms = box_tracers(n=1500, seed=2)
    with pytest.raises(pravol.Error, match="^the randoms are not dense enough: 1500 randoms for 1000 tracers"):
        pravol.reconstruct_box(box_tracers(), randoms, n_realizations=2, seed=1, verbosity="detailed")
    assert capsys.readouterr().out == ""


def test_lines_go_through_builtins_print(monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: calls.append((args, kwargs)))
    pravol.reconstruct_box(box_tracers(), seed=1, verbosity="detailed")
    assert len(calls) == 2
    for args, kwargs in calls:
        assert kwargs == {} and len(args) == 1 and isinstance(args[0], str)
        assert args[0].startswith("pravol: ") and not args[0].endswith("\n")


def test_a_failing_print_fails_the_call(monkeypatch):
    def broken(*args, **kwargs):
        raise OSError("stdout is gone")

    monkeypatch.setattr(builtins, "print", broken)
    with pytest.raises(OSError, match="stdout is gone"):
        pravol.reconstruct_box(box_tracers(), seed=1)


# ---------------------------------------------------------------------------
# Arguments


def test_empty_randoms_are_refused_and_omitted_randoms_are_drawn():
    tracers = box_tracers()
    with pytest.raises(pravol.Error) as caught:
        pravol.reconstruct_box(tracers, np.empty((0, 3)))
    assert str(caught.value) == (
        "randoms is empty; omit it to have the randoms drawn in the bounding box of the tracers")
    drawn = pravol.reconstruct_box(tracers, n_realizations=2, seed=3, verbosity="silent")
    low, high = tracers.min(axis=0), tracers.max(axis=0)
    assert ((drawn.matched_random >= low) & (drawn.matched_random <= high)).all()


def test_given_randoms_are_matched_one_to_one():
    tracers = box_tracers()
    randoms = box_tracers(n=2500, seed=4)
    result = pravol.reconstruct_box(tracers, randoms, n_realizations=2, seed=3, verbosity="silent")
    rows = {tuple(row) for row in randoms}
    for r in range(2):
        matched = result.matched_random[r]
        assert all(tuple(row) in rows for row in matched)
        # Each tracer of a realization has its own random.
        assert len({tuple(row) for row in matched}) == len(tracers)


def test_given_and_computed_separation():
    tracers = box_tracers()
    assert pravol.reconstruct_box(tracers, mps=3.25, seed=1, verbosity="silent").mps == 3.25
    computed = pravol.reconstruct_box(tracers, seed=1, verbosity="silent").mps
    assert computed > 0 and computed != 3.25
    with pytest.raises(pravol.Error, match=r"^the mean particle separation is 0\.000000; it must be positive$"):
        pravol.reconstruct_box(tracers, mps=0, seed=1)


def test_settings_reach_the_core():
    tracers = box_tracers()
    with pytest.raises(pravol.Error, match=r"^config\.convergence is 1\.000000; it must lie strictly between 0 and 1$"):
        pravol.reconstruct_box(tracers, convergence=1.0)
    with pytest.raises(pravol.Error, match=r"^config\.cellSize is -1\.000000; it must be positive$"):
        pravol.reconstruct_box(tracers, cell_size=-1)
    a = pravol.reconstruct_box(tracers, seed=1, convergence=0.5, verbosity="silent")
    b = pravol.reconstruct_box(tracers, seed=1, convergence=0.0001, verbosity="silent")
    assert a.displacement.tobytes() != b.displacement.tobytes()


def test_same_seed_same_bytes_other_seed_other_result():
    tracers = box_tracers()
    a = pravol.reconstruct_box(tracers, n_realizations=2, seed=17, verbosity="silent")
    b = pravol.reconstruct_box(tracers, n_realizations=2, seed=17, verbosity="silent")
    c = pravol.reconstruct_box(tracers, n_realizations=2, seed=18, verbosity="silent")
    assert a.displacement.tobytes() == b.displacement.tobytes()
    assert a.displacement.tobytes() != c.displacement.tobytes()


def test_arguments_are_copied_before_the_call():
    tracers = box_tracers()
    original = tracers.copy()
    result = pravol.reconstruct_box(tracers, seed=2, verbosity="silent")
    tracers[:] = 0.0
    np.testing.assert_array_equal(result.tracers, original)


# ---------------------------------------------------------------------------
# The interpreter lock is released while the core works


def test_other_threads_run_during_the_reconstruction():
    tracers = box_tracers(n=60000, size=300.0)
    call = lambda: pravol.reconstruct_box(tracers, n_realizations=2, seed=1, verbosity="silent")
    assert other_thread_runs_during(call) >= 3


def test_two_threads_reconstruct_at_once():
    tracers = box_tracers(n=3000)
    results = [None, None]

    def run(k):
        results[k] = pravol.reconstruct_box(tracers, n_realizations=2, seed=5, verbosity="silent")

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0].displacement.tobytes() == results[1].displacement.tobytes()


def test_calls_at_once_on_several_threads_keep_the_bits():
    # Catalogues large enough for several home threads: calls made at once
    # share the cores, each on the threads it was given, and give the bits of
    # a call alone.
    tracers = box_tracers(n=20000)
    alone = pravol.reconstruct_box(tracers, seed=5, verbosity="silent").displacement.tobytes()
    results = [None] * 4

    def run(k):
        results[k] = pravol.reconstruct_box(tracers, seed=5, verbosity="silent").displacement.tobytes()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == alone for r in results)


FORK_SCRIPT = """
import hashlib, multiprocessing, os, sys, threading, warnings
import numpy as np, pravol
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
tracers = np.random.default_rng(8).uniform(0.0, 100.0, (20000, 3))

def digest():
    result = pravol.reconstruct_box(tracers, seed=7, verbosity="silent")
    return hashlib.sha256(result.displacement.tobytes()).hexdigest()

def in_child():
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, digest().encode())
        os._exit(0)
    os.close(write)
    text = os.read(read, 64).decode()
    os.waitpid(pid, 0)
    return text

def in_pool():
    with multiprocessing.get_context("fork").Pool(1) as pool:
        return pool.apply(digest)

def during(fork):
    # Forked while another thread's call holds cores and the OpenMP threads.
    stop = threading.Event()
    def loop():
        while not stop.is_set():
            digest()
    background = threading.Thread(target=loop)
    background.start()
    threading.Event().wait(0.3)
    try:
        return fork()
    finally:
        stop.set()
        background.join()

print(during(in_child), during(in_pool), digest(), in_child(), in_pool())
"""


def test_forked_children_finish_their_calls(tmp_path):
    # Children forked during a call of another thread and after calls, by
    # os.fork and by multiprocessing, on several threads: each finishes its
    # own call, with the bits of the same call in the parent.
    digests = digest_with_threads(FORK_SCRIPT, 4, tmp_path, timeout=300).split()
    assert len(digests) == 5 and len(digests[0]) == 64
    assert len(set(digests)) == 1, digests


PLACEMENT_SCRIPT = """
import hashlib, os, sys, threading
import numpy as np, pravol
tracers = np.random.default_rng(8).uniform(0.0, 100.0, (20000, 3))
tasks = lambda: set(os.listdir("/proc/self/task"))
before = tasks()
out = {}
def call():
    if sys.argv[1] == "bound":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    result = pravol.reconstruct_box(tracers, seed=7, n_realizations=2, verbosity="silent")
    out["digest"] = hashlib.sha256(result.displacement.tobytes()).hexdigest()
caller = threading.Thread(target=call)
caller.start()
caller.join()
made = tasks() - before - {str(caller.native_id)}
full = [t for t in made if len(os.sched_getaffinity(int(t))) == int(sys.argv[2])]
print(len(made), len(full), out["digest"])
"""

PLACEMENTS = [
    # what, environment, the calling thread bound to one CPU, the most threads a call may make
    ("no placement variable", {}, False, 3),
    ("a caller bound to one CPU", {}, True, 3),
    ("spread over threads", {"OMP_PROC_BIND": "spread", "OMP_PLACES": "threads"}, False, 3),
    ("close", {"OMP_PROC_BIND": "close"}, False, 3),
    ("bound", {"OMP_PROC_BIND": "true"}, False, 3),
    ("places of cores", {"OMP_PLACES": "cores"}, False, 3),
    ("a limit of two threads", {"OMP_NUM_THREADS": "8", "OMP_THREAD_LIMIT": "2"}, False, 1),
]


def test_placement_variables_and_the_thread_limit_keep_the_cores(tmp_path):
    # Under OpenMP's placement variables, whose runtime binds the first
    # thread to one CPU when it loads, and from a caller bound to one CPU, a
    # call still makes threads of its own, each free to run on every CPU of
    # the process; OMP_THREAD_LIMIT caps them. The bits are those of any
    # other call.
    cpus = len(os.sched_getaffinity(0))
    if cpus < 2:
        pytest.skip("needs two usable CPUs")
    digests = set()
    for what, variables, bound, most in PLACEMENTS:
        env = dict(os.environ, OMP_NUM_THREADS="4")
        for name in ("OMP_PROC_BIND", "OMP_PLACES", "OMP_THREAD_LIMIT"):
            env.pop(name, None)
        env.update(variables)
        out = subprocess.run([sys.executable, "-c", PLACEMENT_SCRIPT, "bound" if bound else "free", str(cpus)],
                             env=env, cwd=tmp_path, capture_output=True, text=True, check=True, timeout=120)
        made, full, digest = out.stdout.split()
        assert 1 <= int(made) <= min(most, cpus - 1), (what, out.stdout)
        assert int(full) == int(made), (what, out.stdout)
        digests.add(digest)
    assert len(digests) == 1


# ---------------------------------------------------------------------------
# The same seed gives the same bytes on any number of threads


DIGEST_SCRIPT = """
import hashlib, numpy as np, pravol
rng = np.random.default_rng(8)
tracers = rng.uniform(0.0, 100.0, (4000, 3))
randoms = rng.uniform(0.0, 100.0, (13000, 3))
digest = hashlib.sha256()
for result in (pravol.reconstruct_box(tracers, randoms, n_realizations=3, seed=7, verbosity="silent"),
               pravol.reconstruct_box(tracers, n_realizations=3, seed=7, verbosity="silent")):
    for name in ("displacement", "matched_random", "valid", "valid_realizations", "mean_displacement",
                 "lagrangian"):
        digest.update(getattr(result, name).tobytes())
    digest.update(repr(result.mps).encode())
print(digest.hexdigest())
"""


def test_identical_bytes_on_one_and_eight_threads(tmp_path):
    one = digest_with_threads(DIGEST_SCRIPT, 1, tmp_path)
    eight = digest_with_threads(DIGEST_SCRIPT, 8, tmp_path)
    assert len(one) == 64
    assert one == eight


# ---------------------------------------------------------------------------
# Grids as coarse as their catalogue


def line_catalogue(n, realizations=4):
    """Tracers on the x axis at their own spacing, randoms within about 0.1 of it."""
    tracers = np.zeros((n, 3))
    tracers[:, 0] = np.linspace(0.0, 100.0, n)
    rng = np.random.default_rng(3)
    m = realizations * n
    randoms = np.column_stack([rng.uniform(0.0, 100.0, m), rng.normal(0.0, 0.1, m), rng.normal(0.0, 0.1, m)])
    return tracers, randoms


def test_grids_coarse_enough_for_their_catalogue_run_as_asked():
    # The line at a coarser separation, the line of 1000 tracers (512 cells
    # per tracer), and a uniform box at a quarter of the default cell.
    # (Finer grids: test_grids.py.)
    tracers, randoms = line_catalogue(4000)
    coarse = pravol.reconstruct_box(tracers, randoms, mps=0.25, cell_size=0.5, n_realizations=4, seed=1,
                                    verbosity="silent")
    assert coarse.valid.all()
    tracers, randoms = line_catalogue(1000)
    line = pravol.reconstruct_box(tracers, randoms, mps=0.1, cell_size=0.5, n_realizations=4, seed=1,
                                  verbosity="silent")
    assert line.valid.all()
    fine = pravol.reconstruct_box(box_tracers(500), cell_size=0.25, seed=1, verbosity="silent")
    assert fine.valid.all()


# ---------------------------------------------------------------------------
# Tracers that share positions: an exchange between them re-adds the same
# costs in another order, whose rounded sum can come out smaller, yet it
# improves nothing and must not keep the sweeps going


SHARED_POSITIONS_SCRIPT = """
import hashlib, numpy as np, pravol
u = np.random.default_rng(5).uniform(0.0, 100.0, (2368, 3))
points = np.repeat(np.random.default_rng(7).uniform(0.0, 10.0, (4, 3)), 100, axis=0)
points_randoms = np.random.default_rng(8).uniform(0.0, 10.0, (800, 3))
cases = {{
    "catalogue appended to itself": (np.vstack([u, u]), None, {{}}),
    "a tenth of the tracers twice": (np.vstack([u, u[:237]]), None, {{}}),
    "400 tracers on 4 points": (points, points_randoms, {{}}),
    "400 tracers on 4 points, convergence 0.1": (points, points_randoms, {{"convergence": 0.1}}),
    # Squared distances near the largest double, whose sums overflow.
    "catalogue appended to itself, 1e152 wide": (np.vstack([u, u]) * 1e152, None, {{"mps": 6e152}}),
}}
tracers, randoms, options = cases[{case!r}]
digest = hashlib.sha256()
for realizations in (1, 2):
    result = pravol.reconstruct_box(tracers, randoms, n_realizations=realizations, seed=1, verbosity="silent",
                                    **options)
    digest.update(result.displacement.tobytes())
    digest.update(result.matched_random.tobytes())
print(digest.hexdigest())
"""


@pytest.mark.parametrize("case", ["catalogue appended to itself", "a tenth of the tracers twice",
                                  "400 tracers on 4 points", "400 tracers on 4 points, convergence 0.1",
                                  "catalogue appended to itself, 1e152 wide"])
def test_shared_positions_end_with_the_same_bytes_on_one_and_eight_threads(case, tmp_path):
    # Each run takes well under a second; the limit turns endless sweeps into a failure.
    script = SHARED_POSITIONS_SCRIPT.format(case=case)
    one = digest_with_threads(script, 1, tmp_path, timeout=60)
    eight = digest_with_threads(script, 8, tmp_path, timeout=60)
    assert len(one) == 64
    assert one == eight


# ---------------------------------------------------------------------------
# The example of the README, on a smaller mock


def test_box_example_recovers_the_displacements(tmp_path):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "box_reconstruction.py")
    out = subprocess.run([sys.executable, script, "--tracers", "8000", "--box", "175", "--realizations", "4"],
                         cwd=tmp_path, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    assert LINE.match(next(line for line in lines if line.startswith("pravol: ")))
    rows = [line.split() for line in lines if line.split()[:1] in (["x"], ["y"], ["z"])]
    assert [row[0] for row in rows] == ["x", "y", "z"]
    for row in rows:
        # Correlation of the recovered with the true displacement, all tracers.
        assert float(row[3]) > 0.6, out

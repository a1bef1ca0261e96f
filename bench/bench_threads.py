#!/usr/bin/env python3
"""Times the engine's threads on a machine that others share, and calls made
at once, against a second build in one run.

usage: bench_threads.py [--baseline EXE] [--baseline-python PY] [--repeat K] [--n N]
                        [--only shared|calls|fork]

shared: box reconstructions (bench_reconstruct, built by bench/build, at N,
default 3e5, R = 1) on the machine's first eight cores while other processes
spin on some of them, against the same call pinned to the cores left free:
  - low-priority work (nice 19) on 2 of 8: 8 threads over 6 pinned (goal 1.25),
  - normal-priority work on 1 of 8: 8 threads over 7 pinned (goal 1.35),
  - 4 cores, normal work on 1: 8 and 16 threads over 3 pinned (goal 1.5).
calls: calls made at once from Python threads on four cores, through the
installed package of this interpreter (and of --baseline-python):
  - 4 calls of N = 2e5, 4 threads each: at once over one after the other
    (goal 0.8),
  - 16 calls of N = 5e4 from 16 threads: wall time and the median of the
    cores busy, sampled every 50 ms (goal 3.5 of 4),
  - a 4-thread call of N = 2e5 while 3 threads loop one-thread calls of
    N = 3000: its time over its time alone (goal 1.3), and the longest of
    the small calls in any run (goal 0.5 s).
fork: a child forked during another thread's call, after another thread's
calls and after a call of the thread that forks, by os.fork and by
multiprocessing's 'fork' start method, each making the same call on 4
threads: the seconds each takes, or "hung" after 60 s.
Figures are medians of K fresh processes (default 3), the builds' runs
interleaved so that the load of the machine weighs on both alike.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build():
    out = subprocess.run([str(ROOT / "bench" / "build"), "bench_reconstruct"], check=True,
                         capture_output=True, text=True).stdout.strip()
    return pathlib.Path(out) / "bench_reconstruct"


def spinners(load):
    """Processes that spin, each on its core at its niceness: (core, nice)."""
    return [subprocess.Popen(["taskset", "-c", str(core), "nice", "-n", str(nice), sys.executable, "-c",
                              "while True: pass"]) for core, nice in load]


def stop(processes):
    for p in processes:
        p.kill()
        p.wait()


def wall(exe, n, threads, cpus):
    line = subprocess.run(["taskset", "-c", cpus, str(exe), "--raw", f"{n}:1:{threads}"], check=True,
                          capture_output=True, text=True).stdout.split()
    if line[3] == "failed":
        raise SystemExit(f"{exe} on {threads} threads over CPUs {cpus}: the call failed")
    return float(line[3])


def shared(sides, n, repeat):
    cases = [
        ("nice-19 work on 2 of 8 cores", [(6, 19), (7, 19)], [("8 threads", "0-7", 8)], ("6 pinned", "0-5", 6),
         1.25),
        ("normal work on 1 of 8 cores", [(7, 0)], [("8 threads", "0-7", 8)], ("7 pinned", "0-6", 7), 1.35),
        ("4 cores, normal work on 1", [(3, 0)], [("8 threads", "0-3", 8), ("16 threads", "0-3", 16)],
         ("3 pinned", "0-2", 3), 1.5),
    ]
    print(f"\nshared cores: N = {n}, R = 1, wall seconds (median of {repeat})")
    for title, load, loaded, free, goal in cases:
        busy = spinners(load)
        try:
            times = {}
            for _ in range(repeat):
                for name, exe in sides:
                    for label, cpus, threads in loaded + [free]:
                        times.setdefault((name, label), []).append(wall(exe, n, threads, cpus))
        finally:
            stop(busy)
        print(f"  {title}:")
        for name, _ in sides:
            base = statistics.median(times[(name, free[0])])
            figures = ", ".join(f"{label} {statistics.median(times[(name, label)]):.2f} s = "
                                f"{statistics.median(times[(name, label)]) / base:.2f}x" for label, _, _ in loaded)
            print(f"    {name}: {free[0]} {base:.2f} s; {figures} (goal <= {goal})")


CALLS = r"""
import json, os, statistics, sys, threading, time
import numpy as np
import pravol

def tracers(n, seed):
    return np.random.default_rng(seed).uniform(0.0, n ** (1 / 3), (n, 3))

def call(points):
    start = time.perf_counter()
    pravol.reconstruct_box(points, seed=3, verbosity="silent")
    return time.perf_counter() - start

def at_once(work):
    times = [None] * len(work)
    def run(k):
        times[k] = call(work[k])
    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(work))]
    start = time.perf_counter()
    for t in threads: t.start()
    for t in threads: t.join()
    return time.perf_counter() - start, times

def busy_cores(during):
    samples, stop = [], threading.Event()
    def sample():
        last, then = os.times(), time.perf_counter()
        while not stop.wait(0.05):
            now, at = os.times(), time.perf_counter()
            samples.append((now.user + now.system - last.user - last.system) / (at - then))
            last, then = now, at
    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        result = during()
    finally:
        stop.set()
        sampler.join()
    return result, statistics.median(samples) if samples else 0.0

case = sys.argv[1]
if case == "four":
    work = [tracers(200_000, s) for s in range(4)]
    together, _ = at_once(work)
    start = time.perf_counter()
    for w in work: call(w)
    print(json.dumps({"at once": together, "one after the other": time.perf_counter() - start}))
elif case == "sixteen":
    work = [tracers(50_000, s) for s in range(16)]
    (together, _), busy = busy_cores(lambda: at_once(work))
    print(json.dumps({"wall": together, "busy": busy}))
elif case == "big":
    big, small = tracers(200_000, 1), tracers(3000, 2)
    alone = call(big)
    stop, longest = threading.Event(), [0.0]
    def loop():
        from threadpoolctl import threadpool_limits
        with threadpool_limits(1):
            while not stop.is_set():
                longest[0] = max(longest[0], call(small))
    loops = [threading.Thread(target=loop) for _ in range(3)]
    for t in loops: t.start()
    time.sleep(0.5)
    among = call(big)
    stop.set()
    for t in loops: t.join()
    print(json.dumps({"alone": alone, "among": among, "longest small": longest[0]}))
"""


def python_case(python, case, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:4])
    out = subprocess.run(["taskset", "-c", cores, str(python), "-c", CALLS, case], env=env, check=True,
                         capture_output=True, text=True, cwd="/").stdout
    return json.loads(out)


def calls(pythons, repeat):
    print(f"\ncalls at once on four cores (median of {repeat})")
    for case, threads in (("four", 4), ("sixteen", 16), ("big", 4)):
        figures = {}
        for _ in range(repeat):
            for name, python in pythons:
                for key, value in python_case(python, case, threads).items():
                    figures.setdefault((name, key), []).append(value)
        for name, _ in pythons:
            m = {key: statistics.median(v) for (who, key), v in figures.items() if who == name}
            if case == "four":
                print(f"  {name}: 4 calls of 2e5 at once {m['at once']:.2f} s, one after the other "
                      f"{m['one after the other']:.2f} s = {m['at once'] / m['one after the other']:.2f} "
                      f"(goal <= 0.8)")
            elif case == "sixteen":
                print(f"  {name}: 16 calls of 5e4 from 16 threads {m['wall']:.2f} s, median cores busy "
                      f"{m['busy']:.2f} (goal >= 3.5)")
            else:
                # The goal bounds every small call, so the longest of all runs.
                longest = max(figures[(name, "longest small")])
                print(f"  {name}: a 4-thread call of 2e5 among small calls {m['among']:.2f} s, alone "
                      f"{m['alone']:.2f} s = {m['among'] / m['alone']:.2f} (goal <= 1.3); longest small call "
                      f"{longest:.3f} s over the runs (goal <= 0.5)")


FORK = r"""
import multiprocessing, os, sys, threading, time, warnings
import numpy as np
import pravol
warnings.simplefilter("ignore", DeprecationWarning)
points = np.random.default_rng(1).uniform(0.0, 60.0, (200_000, 3))
def call():
    pravol.reconstruct_box(points, seed=3, verbosity="silent")
def by_os_fork():
    deadline = time.perf_counter() + 60
    pid = os.fork()
    if pid == 0:
        call()
        os._exit(0)
    while time.perf_counter() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0]:
            return True
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return False
def by_multiprocessing():
    child = multiprocessing.get_context("fork").Process(target=call)
    child.start()
    child.join(60)
    if child.is_alive():
        child.kill()
        child.join()
        return False
    return True
def child():
    start = time.perf_counter()
    finished = (by_os_fork if sys.argv[1] == "os.fork" else by_multiprocessing)()
    return f"{time.perf_counter() - start:.2f} s" if finished else "hung"
stop = threading.Event()
def loop():
    while not stop.is_set():
        call()
background = threading.Thread(target=loop)
background.start()
time.sleep(1.5)
during = child()
stop.set()
background.join()
other = child()
call()
print(f"forked during another thread's call: {during}; after another thread's calls: {other}; "
      f"after its own call: {child()}")
"""


def fork(pythons):
    print("\nforked children, 4 threads, N = 2e5")
    for way in ("os.fork", "multiprocessing"):
        for name, python in pythons:
            env = dict(os.environ, OMP_NUM_THREADS="4")
            out = subprocess.run([str(python), "-c", FORK, way], env=env, capture_output=True, text=True, cwd="/")
            print(f"  {name}, {way}: {out.stdout.strip() or out.stderr.strip()[-200:]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", type=pathlib.Path, help="a bench_reconstruct executable to compare with")
    parser.add_argument("--baseline-python", type=pathlib.Path,
                        help="an interpreter whose installed pravol to compare with")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--n", type=int, default=300_000)
    parser.add_argument("--only", choices=["shared", "calls", "fork"])
    args = parser.parse_args()
    if len(os.sched_getaffinity(0)) < 8:
        print("needs eight cores")
        return 1
    pythons = [("this build", sys.executable)] + (
        [("baseline", args.baseline_python)] if args.baseline_python else [])
    if args.only in (None, "shared"):
        sides = [("this build", build())] + ([("baseline", args.baseline)] if args.baseline else [])
        shared(sides, args.n, args.repeat)
    if args.only in (None, "calls"):
        calls(pythons, args.repeat)
    if args.only in (None, "fork"):
        fork(pythons)
    return 0


if __name__ == "__main__":
    sys.exit(main())

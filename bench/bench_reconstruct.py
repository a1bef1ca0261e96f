#!/usr/bin/env python3
"""Times the box reconstruction against scipy's cKDTree, and optionally
against a second build of the engine, in one run.

usage: bench_reconstruct.py [--baseline EXE] [--repeat K] [--loaded] [N:R:T ...]

Runs each case (default: N = 1e5, 1e6 and 3e6 with R = 1 on one thread and
R = 8 on all threads, N = 1e6 with R = 1 on 8 threads, and N = 2e5 with
R = 1 on one thread) through
bench_reconstruct, built by bench/build with the project's flags, and times
cKDTree(points).query(points, k=114, workers=1) on the same points. With
--baseline, the cases of the two executables alternate, K times each, so
that the load of the machine weighs on both alike; the figures are the
medians. Prints the phases, the time per swap attempt, the sweeps per
realization, the peak memory per tracer, the ratio to the kd-tree and the
parallel efficiency, then the goals:
  - engine at N = 2e5, R = 1, one thread over the kd-tree's time (goal 0.9),
  - time per swap attempt at N = 1e6 over the 85 ns floor (goal 1.5),
  - parallel efficiency at R = 8 on 8 threads (goal 0.85),
  - at N = 1e6 and R = 1, the wall time on 8 threads over that on one
    (goal 0.3), with the initial matching's time on both.

--loaded runs the cases (default: N = 2e4 and 2e5, R = 1 on 1, 8 and 16
threads) on four cores (taskset -c over the first four that the process
may use) while another process spins on the last of them, as on a shared
machine or under a CPU quota, and prints the wall time on each thread count
over that on one thread on the same cores (goal 2).

The machine shared in other ways (low-priority work on some cores, calls
made at once from Python threads, forked children) is bench_threads.py's.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import cKDTree

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIELDS = ["n", "r", "t", "wall", "grid", "lists", "rgrid", "initial", "sweeps", "exchanges", "summary",
          "sweeps_per_r", "sweeps_min", "sweeps_max", "bytes"]
DEFAULT = ["100000:1:1", "100000:8:0", "200000:1:1", "1000000:1:1", "1000000:1:8", "1000000:8:0", "3000000:1:1",
           "3000000:8:0"]
FLOOR_NS = 85.0
LOADED = ["20000:1:1", "20000:1:8", "20000:1:16", "200000:1:1", "200000:1:8", "200000:1:16"]


def build():
    out = subprocess.run([str(ROOT / "bench" / "build"), "bench_reconstruct"], check=True,
                         capture_output=True, text=True).stdout.strip()
    return pathlib.Path(out) / "bench_reconstruct"


def run_case(exe, case, cpus=None):
    command = [str(exe), "--raw", case]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    line = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    if len(line) != len(FIELDS):
        raise RuntimeError(f"{exe} {case}: {' '.join(line)}")
    return {k: float(v) for k, v in zip(FIELDS, line)}


def tree_time(exe, n, tmp):
    path = tmp / f"points-{n}.bin"
    subprocess.run([str(exe), "--points", str(n), str(path)], check=True)
    points = np.fromfile(path, dtype="<f8", offset=8).reshape(-1, 3)
    path.unlink()
    t0 = time.perf_counter()
    cKDTree(points).query(points, k=114, workers=1)
    return time.perf_counter() - t0


def median_of(runs):
    return {k: statistics.median(run[k] for run in runs) for k in FIELDS}


def efficiency(figures, table):
    """Serial work over T times the wall time; the serial work is estimated
    from the R = 1 one-thread case of the same N."""
    n, r, t = figures["n"], figures["r"], figures["t"]
    single = table.get((n, 1, 1))
    if t == 1 or single is None:
        return None
    serial = single["grid"] + single["lists"] + single["summary"] + r * (
        single["rgrid"] + single["initial"] + single["sweeps"])
    return serial / (t * figures["wall"])


def report(name, table, trees):
    print(f"\n{name}: times in seconds; per-realization phases are means over the realizations")
    print(f"{'N':>8} {'R':>2} {'T':>2} | {'wall':>8} {'lists':>7} {'rgrid':>6} {'initial':>8} {'sweeps':>8} | "
          f"{'ns/att':>6} {'exch.':>6} {'sweeps/r':>8} {'B/tracer':>8} | {'tree':>7} {'ratio':>6} {'eff.':>5}")
    for key, f in table.items():
        attempts = f["sweeps_per_r"] * f["n"]
        tree = trees.get(f["n"]) if f["r"] == 1 and f["t"] == 1 else None
        eff = efficiency(f, table)
        print(f"{int(f['n']):>8} {int(f['r']):>2} {int(f['t']):>2} | {f['wall']:8.3f} {f['lists']:7.3f} "
              f"{f['rgrid']:6.3f} {f['initial']:8.3f} {f['sweeps']:8.3f} | {f['sweeps'] * 1e9 / attempts:6.0f} "
              f"{f['exchanges'] * 1e9 / attempts:6.0f} {f['sweeps_per_r']:8.1f} {f['bytes']:8.0f} | "
              + (f"{tree:7.3f} {f['wall'] / tree:6.3f}" if tree else f"{'':7} {'':6}")
              + (f" {eff:5.3f}" if eff is not None else ""))


def goals(name, table, trees):
    print(f"\ngoals, {name}:")
    f = table.get((200000, 1, 1))
    if f and 200000 in trees:
        print(f"  engine / cKDTree at N = 2e5, R = 1, 1 thread: {f['wall'] / trees[200000]:.3f} (goal <= 0.9)")
    f = table.get((1000000, 1, 1))
    if f:
        attempts = f["sweeps_per_r"] * f["n"]
        print(f"  sweep time per attempt at N = 1e6 / 85 ns: {f['sweeps'] * 1e9 / attempts / FLOOR_NS:.2f}, "
              f"exchanges alone {f['exchanges'] * 1e9 / attempts / FLOOR_NS:.2f} (goal <= 1.5)")
    for key, f in table.items():
        eff = efficiency(f, table)
        if f["r"] == 8 and f["t"] == 8 and eff is not None:
            print(f"  parallel efficiency at N = {int(f['n'])}, R = 8, 8 threads: {eff:.3f} (goal >= 0.85)")
    one, eight = table.get((1000000, 1, 1)), table.get((1000000, 1, 8))
    if one and eight:
        print(f"  N = 1e6, R = 1, 8 threads over 1 thread: wall {eight['wall']:.3f} s / {one['wall']:.3f} s = "
              f"{eight['wall'] / one['wall']:.3f} (goal <= 0.3); initial matching {eight['initial']:.3f} s / "
              f"{one['initial']:.3f} s = {eight['initial'] / one['initial']:.3f}")


def loaded_cores():
    """The first four cores that the process may use, as a taskset list, or
    None with fewer."""
    cores = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in cores[:4]) if len(cores) >= 4 else None


def loaded_goals(name, table):
    print(f"\nloaded goals, {name}: wall time over one thread's on the same cores (goal <= 2)")
    for (n, r, t), f in table.items():
        one = table.get((n, r, 1))
        if t > 1 and one:
            print(f"  N = {int(n)}, R = {int(r)}, {int(t)} threads: {f['wall']:.3f} s / {one['wall']:.3f} s = "
                  f"{f['wall'] / one['wall']:.3f} (sweeps {f['sweeps']:.3f} s, initial {f['initial']:.3f} s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", type=pathlib.Path, help="a bench_reconstruct executable to compare with")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--loaded", action="store_true",
                        help="on four cores, one of them shared with a spinning process")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    cases = args.cases or (LOADED if args.loaded else DEFAULT)

    exe = build()
    sides = [("this build", exe)] + ([("baseline", args.baseline)] if args.baseline else [])
    runs = {name: {} for name, _ in sides}
    trees = {}
    cpus = spinner = None
    if args.loaded:
        cpus = loaded_cores()
        if cpus is None:
            print("--loaded needs four cores")
            return 1
        spinner = subprocess.Popen(["taskset", "-c", cpus.split(",")[-1], sys.executable, "-c", "while True: pass"])
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for case in cases:
                n, r, t = (int(v) for v in case.split(":"))
                if r == 1 and t == 1 and n not in trees and not args.loaded:
                    trees[n] = tree_time(exe, n, pathlib.Path(tmp))
                for _ in range(args.repeat):
                    for name, path in sides:
                        f = run_case(path, case, cpus)
                        runs[name].setdefault((f["n"], f["r"], f["t"]), []).append(f)
    finally:
        if spinner:
            spinner.kill()
            spinner.wait()
    print("box reconstruction, drawn randoms, cellSize 4, convergence 0.001, separation 1 Mpc/h"
          + (f"; on cores {cpus}, the last shared with a spinning process" if cpus else ""))
    if trees:
        print(f"cKDTree(points).query(points, k=114, workers=1): " +
              ", ".join(f"N = {n}: {s:.3f} s" for n, s in trees.items()))
    tables = {name: {key: median_of(v) for key, v in cases.items()} for name, cases in runs.items()}
    for name, table in tables.items():
        report(name, table, trees)
    for name, table in tables.items():
        if args.loaded:
            loaded_goals(name, table)
        else:
            goals(name, table, trees)
    if args.baseline:
        print("\nthis build / baseline, wall time:")
        for key, f in tables["this build"].items():
            b = tables["baseline"].get(key)
            if b:
                print(f"  N = {int(key[0])}, R = {int(key[1])}, T = {int(key[2])}: {f['wall'] / b['wall']:.3f} "
                      f"(sweeps {f['sweeps'] / b['sweeps']:.3f}, initial {f['initial'] / b['initial']:.3f}, "
                      f"lists {f['lists'] / b['lists']:.3f}, memory {f['bytes'] / b['bytes']:.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

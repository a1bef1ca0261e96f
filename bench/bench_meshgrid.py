#!/usr/bin/env python3
"""Times the 113-nearest-neighbour lists of N uniform points on the uniform
grid (cell edge 4 mean separations, all threads) against
scipy.spatial.cKDTree(points).query(points, k=114, workers=-1), in one run;
then the memory of the grid at that cell edge and at one ten times finer.

usage: bench_meshgrid.py [--n 1000000] [--cell 4] [--seed 1] [--baseline EXE]
                         [--python PY ...] [--engine-n 200000]

The grid side is built by bench/build with the project's flags and runs as a
child process, so that its peak memory is its own. Prints both times, their
ratio and the peak memory of each side, and checks a sample of the lists
against the kd-tree.

Memory: the bytes per grid cell, from the peak memory of the grid process at
the two cell edges (the points and the lists are the same in both, so the
difference is the grid's), and the peak memory per point; for this build and,
with --baseline, for another bench_meshgrid executable (one built from an
earlier commit, say). With --python, each interpreter given (one with this
build installed, one with an earlier one) runs reconstruct_box on --engine-n
uniform tracers at both cell sizes in a child process of its own, and the
peak memory per tracer is printed; the engine may take other cell edges than
the ones asked for, which its detailed progress tells.
"""
import argparse
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import cKDTree

ROOT = pathlib.Path(__file__).resolve().parent.parent
K = 113

ENGINE = """
import sys, time
import numpy as np
import pravol
n, cell = int(sys.argv[1]), float(sys.argv[2])
tracers = np.random.default_rng(1).uniform(0.0, n ** (1 / 3), (n, 3))
start = time.perf_counter()
pravol.reconstruct_box(tracers, mps=1.0, cell_size=cell, seed=1, verbosity="silent")
seconds = time.perf_counter() - start
# The high-water mark of this interpreter alone: getrusage would count the
# parent's memory at the fork too.
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(seconds, peak)
"""


def build_grid_benchmark():
    out = subprocess.run([str(ROOT / "bench" / "build"), "bench_meshgrid"], check=True,
                         capture_output=True, text=True).stdout.strip()
    return pathlib.Path(out) / "bench_meshgrid"


def run_grid(exe, src, cell, sample, step):
    run = subprocess.run([str(exe), str(src), repr(cell), str(sample), str(step)], check=True, capture_output=True,
                         text=True)
    grid = dict(line.split(" ", 1) for line in run.stdout.splitlines())
    grid["ncells"] = np.prod([int(c) for c in grid["cells"].split()])
    return grid


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--cell", type=float, default=4.0, help="cell edge in mean separations")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--step", type=int, default=997, help="check every STEP-th list")
    parser.add_argument("--baseline", type=pathlib.Path, help="another bench_meshgrid executable, for the memory")
    parser.add_argument("--python", action="append", default=[], help="an interpreter with pravol installed")
    parser.add_argument("--engine-n", type=int, default=200_000, help="tracers of the engine's memory runs")
    args = parser.parse_args()

    separation = 1.0
    side = separation * args.n ** (1.0 / 3.0)
    rng = np.random.default_rng(args.seed)
    points = rng.uniform(0.0, side, size=(args.n, 3))

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        exe = build_grid_benchmark()
        src = tmp / "points.bin"
        with open(src, "wb") as f:
            np.array([args.n], dtype="<u8").tofile(f)
            np.array([side], dtype="<f8").tofile(f)
            for axis in range(3):
                np.ascontiguousarray(points[:, axis], dtype="<f8").tofile(f)
        sample = tmp / "sample.bin"
        grid = run_grid(exe, src, args.cell * separation, sample, args.step)
        lists = np.fromfile(sample, dtype="<u4").reshape(-1, K)
        # Each side at the cell edge and at one ten times finer, the two
        # sides alternating so that the load of the machine weighs on both.
        sides = [("this build", exe)] + ([("baseline", args.baseline)] if args.baseline else [])
        memory = {name: {} for name, _ in sides}
        for cell in (args.cell, args.cell / 10):
            for name, path in sides:
                memory[name][cell] = run_grid(path, src, cell * separation, tmp / "unused.bin", args.n)

    # Before the tree, which would make the parent larger than its children.
    engine = {}
    for python in args.python:
        for cell in (args.cell, args.cell / 10):
            out = subprocess.run([python, "-c", ENGINE, str(args.engine_n), repr(cell)], check=True,
                                 capture_output=True, text=True, cwd=tempfile.gettempdir()).stdout.split()
            engine[python, cell] = (float(out[0]), int(out[1]))

    t0 = time.perf_counter()
    tree = cKDTree(points)
    t1 = time.perf_counter()
    dist, idx = tree.query(points, k=K + 1, workers=-1)
    t2 = time.perf_counter()
    tree_peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    mismatches = 0
    for row, i in enumerate(range(0, args.n, args.step)):
        if set(idx[i].tolist()) - {i} != set(lists[row].tolist()):
            mismatches += 1

    grid_time = float(grid["build"]) + float(grid["query"])
    tree_time = t2 - t0
    print(f"points            {args.n} uniform, mean separation {separation}, cell edge {args.cell * separation}")
    print(f"threads           {grid['threads']} (grid, OpenMP), workers=-1 (cKDTree)")
    print(f"grid cells        {grid['cells']}")
    print(f"grid              {grid_time:.3f} s (build {float(grid['build']):.3f} s, "
          f"113-nearest lists {float(grid['query']):.3f} s)")
    print(f"cKDTree           {tree_time:.3f} s (build {t1 - t0:.3f} s, query k=114 {t2 - t1:.3f} s)")
    print(f"ratio grid/tree   {grid_time / tree_time:.3f}")
    print(f"peak memory       grid process {int(grid['peak_kib']) / 1024:.0f} MiB, "
          f"tree process {tree_peak_kib / 1024:.0f} MiB")
    print(f"sample check      {lists.shape[0] - mismatches}/{lists.shape[0]} lists equal to cKDTree's")

    print(f"\nmemory of the grid process (points, grid and lists of all {args.n} points), "
          f"cell edge {args.cell} and {args.cell / 10} separations:")
    for name, figures in memory.items():
        coarse, fine = figures[args.cell], figures[args.cell / 10]
        extra = (int(fine["peak_kib"]) - int(coarse["peak_kib"])) * 1024
        per_cell = extra / max(int(fine["ncells"]) - int(coarse["ncells"]), 1)
        print(f"  {name:10}  {per_cell:7.1f} bytes per cell; peak memory per point "
              f"{int(coarse['peak_kib']) * 1024 / args.n:7.1f} bytes at {args.cell} "
              f"({coarse['cells']} cells, lists {float(coarse['query']):.2f} s), "
              f"{int(fine['peak_kib']) * 1024 / args.n:7.1f} at {args.cell / 10} "
              f"({fine['cells']} cells, lists {float(fine['query']):.2f} s)")

    if args.python:
        print(f"\nreconstruct_box, {args.engine_n} uniform tracers, mps 1, one realization, peak memory per tracer:")
        for python in args.python:
            figures = []
            for cell in (args.cell, args.cell / 10):
                seconds, peak_kib = engine[python, cell]
                figures.append(f"cell_size {cell}: {peak_kib * 1024 / args.engine_n:7.1f} bytes in {seconds:.2f} s")
            print(f"  {python}\n    " + "; ".join(figures))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Times the 113-nearest-neighbour lists of N uniform points on the uniform
grid (cell edge 4 mean separations, all threads) against
scipy.spatial.cKDTree(points).query(points, k=114, workers=-1), in one run.

usage: bench_meshgrid.py [--n 1000000] [--cell 4] [--seed 1]

The grid side is built by bench/build with the project's flags and runs as a
child process, so that its peak memory is its own. Prints both times, their ratio and the peak memory of each side, and
checks a sample of the lists against the kd-tree.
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


def build_grid_benchmark():
    out = subprocess.run([str(ROOT / "bench" / "build"), "bench_meshgrid"], check=True,
                         capture_output=True, text=True).stdout.strip()
    return pathlib.Path(out) / "bench_meshgrid"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--cell", type=float, default=4.0, help="cell edge in mean separations")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--step", type=int, default=997, help="check every STEP-th list")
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
        run = subprocess.run([str(exe), str(src), repr(args.cell * separation), str(sample), str(args.step)],
                             check=True, capture_output=True, text=True)
        grid = dict(line.split(" ", 1) for line in run.stdout.splitlines())
        lists = np.fromfile(sample, dtype="<u4").reshape(-1, K)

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
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())

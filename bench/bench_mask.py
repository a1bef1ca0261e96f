"""Read time of an NSIDE 4096 HEALPix mask file: pravol.Mask against
healpy.read_map of the same file, for a byte map and a float32 map, plain and
gzip-compressed. Prints the figures; the files go to a temporary folder."""

import pathlib
import tempfile
import time

import healpy
import numpy as np

import pravol

NSIDE = 4096


def best_of(runs, f):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    npix = 12 * NSIDE * NSIDE
    rng = np.random.default_rng(1)
    # A footprint of large blocks with scattered holes, in NESTED order.
    values = (np.repeat(rng.random(npix // 4096) < 0.4, 4096) & (rng.random(npix) > 0.01))
    print(f"mask file read, NSIDE {NSIDE} ({npix} pixels), best of the runs")
    with tempfile.TemporaryDirectory() as folder:
        for dtype, compressed, runs in [(np.uint8, False, 3), (np.float32, False, 3), (np.uint8, True, 1)]:
            path = pathlib.Path(folder, f"mask_{np.dtype(dtype).name}.fits{'.gz' if compressed else ''}")
            healpy.write_map(str(path), values.astype(dtype), nest=True, dtype=dtype, overwrite=True)
            size = path.stat().st_size / 2**20
            ours = best_of(runs, lambda: pravol.Mask(str(path)))
            theirs = best_of(runs, lambda: healpy.read_map(str(path), nest=True, dtype=None))
            print(f"  {path.name:24s} {size:7.0f} MiB: pravol.Mask {ours:6.2f} s, healpy.read_map {theirs:6.2f} s")
            path.unlink()


if __name__ == "__main__":
    main()

"""Runs the test-only C++ driver pixel_harness, which exposes the core's
pixelisation, mask reader and arc walk to the comparisons with healpy.

CI builds it in build/cpp with the C++ tests before pytest runs; the
environment variable PRAVOL_PIXEL_HARNESS may name another build."""

import pathlib
import subprocess
import tempfile

import numpy as np

from drivers import driver_path


def harness_path():
    return driver_path("pixel_harness")


class HarnessError(Exception):
    """A pravol::Error raised in the driver; its message is the core's."""


def run(*args):
    completed = subprocess.run([str(harness_path()), *map(str, args)], capture_output=True, text=True)
    if completed.returncode == 3:
        raise HarnessError(completed.stderr.strip())
    if completed.returncode != 0:
        raise RuntimeError(f"pixel_harness {args[0]} failed ({completed.returncode}): {completed.stderr}")


def _through(mode, first, second, data, out_dtype, tail=()):
    with tempfile.TemporaryDirectory() as folder:
        source = pathlib.Path(folder, "in.bin")
        target = pathlib.Path(folder, "out.bin")
        data.tofile(source)
        run(mode, first, second, *tail, source, target)
        return np.fromfile(target, dtype=out_dtype)


def ordering(nest):
    return "nest" if nest else "ring"


def ang2pix(nside, theta, phi, nest):
    data = np.ascontiguousarray(np.column_stack([theta, phi]), dtype=np.float64)
    return _through("ang2pix", nside, ordering(nest), data, np.int64)


def vec2pix(nside, x, y, z, nest):
    data = np.ascontiguousarray(np.column_stack([x, y, z]), dtype=np.float64)
    return _through("vec2pix", nside, ordering(nest), data, np.int64)


def neighbours(nside, pixels, nest):
    """(8, n) like healpy.get_all_neighbours."""
    data = np.ascontiguousarray(pixels, dtype=np.int64)
    return _through("neighbours", nside, ordering(nest), data, np.int64).reshape(-1, 8).T


def arc_counts(values, nest, max_pixels, u, v):
    """Unobserved pixels crossed by the arcs from the rows of u to those of v
    over the map values (one per pixel)."""
    with tempfile.TemporaryDirectory() as folder:
        mapfile = pathlib.Path(folder, "map.bin")
        np.ascontiguousarray(values, dtype=np.float64).tofile(mapfile)
        data = np.ascontiguousarray(np.hstack([u, v]), dtype=np.float64)
        return _through("arc", mapfile, ordering(nest), data, np.int64, tail=(max_pixels,))


def read_mask_file(path):
    """(nside, nested, n_observed, observed flags) as the core reads the file."""
    with tempfile.TemporaryDirectory() as folder:
        target = pathlib.Path(folder, "mask.bin")
        run("maskfile", path, target)
        raw = np.fromfile(target, dtype=np.uint8)
    nside, nested, n_observed = raw[:24].view(np.int64)
    return int(nside), bool(nested), int(n_observed), raw[24:]

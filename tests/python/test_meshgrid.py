"""The uniform-grid neighbour index against scipy.spatial.cKDTree, and its tie
order against a NumPy brute force of its visiting order with the same
squared-distance expression.

The index is not part of the module; the test-only C++ driver meshgrid_harness
runs it. CI builds the driver in build/cpp with the C++ tests before pytest
runs; the environment variable PRAVOL_MESHGRID_HARNESS may name another build.
"""

import math
import pathlib
import subprocess
import tempfile

import numpy as np
import pytest
from scipy.spatial import cKDTree

from drivers import driver_path

NEAREST_BY_OBJECT, NEAREST_AT, CLOSE_BY_OBJECT, CLOSE_AT, ONE_BY_OBJECT, ONE_AT = range(6)
K = 113


def harness_path():
    return driver_path("meshgrid_harness")


class Searched:
    """What the driver reports: the grid's cell counts and box, and one
    result list per query."""

    def __init__(self, cells, box, results):
        self.cells = cells
        self.box = box
        self.results = results

    def table(self):
        return np.array(self.results, dtype=np.int64)


def search(points, cellsize, kind, queries, k=0, rmax=0.0, rmin=0.0, limits=None, removed=()):
    points = np.ascontiguousarray(points, dtype="<f8")
    by_object = kind % 2 == 0
    with tempfile.TemporaryDirectory() as folder:
        source = pathlib.Path(folder, "in.bin")
        target = pathlib.Path(folder, "out.bin")
        with open(source, "wb") as f:
            np.array([len(points)], dtype="<u8").tofile(f)
            np.array([cellsize], dtype="<f8").tofile(f)
            np.array([0 if limits is None else 1], dtype="<u8").tofile(f)
            np.asarray(np.zeros(6) if limits is None else limits, dtype="<f8").reshape(6).tofile(f)
            for axis in range(3):
                np.ascontiguousarray(points[:, axis]).tofile(f)
            np.array([len(removed)], dtype="<u8").tofile(f)
            np.asarray(removed, dtype="<u4").tofile(f)
            np.array([kind, k], dtype="<u4").tofile(f)
            np.array([rmax, rmin], dtype="<f8").tofile(f)
            queries = np.asarray(queries, dtype="<u4" if by_object else "<f8")
            np.array([len(queries)], dtype="<u8").tofile(f)
            np.ascontiguousarray(queries).tofile(f)
        completed = subprocess.run([str(harness_path()), str(source), str(target)], capture_output=True, text=True)
        if completed.returncode != 0:
            raise RuntimeError(f"meshgrid_harness failed ({completed.returncode}): {completed.stderr.strip()}")
        raw = target.read_bytes()
    cells = np.frombuffer(raw, dtype="<u4", count=3)
    box = np.frombuffer(raw, dtype="<f8", count=6, offset=12).reshape(3, 2)
    results = []
    offset = 60
    while offset < len(raw):
        length = int(np.frombuffer(raw, dtype="<u8", count=1, offset=offset)[0])
        results.append(np.frombuffer(raw, dtype="<u4", count=length, offset=offset + 8).astype(np.int64))
        offset += 8 + 4 * length
    assert len(results) == len(queries)
    return Searched(cells, box, results)


def squared(points, at):
    """The index's squared distance: per-axis differences point minus query,
    ((dx dx + dy dy) + dz dz)."""
    d = points - at
    return (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]


def separation(points):
    extent = points.max(axis=0) - points.min(axis=0)
    return float(np.prod(extent) / len(points)) ** (1.0 / 3.0)


def uniform_points(n=20000, seed=1):
    side = n ** (1.0 / 3.0)
    return np.random.default_rng(seed).uniform(0.0, side, size=(n, 3))


def clustered_points(n=20000, seed=2):
    """Tight blobs over a thin background: one cell holds thousands of points
    while most hold none or a few."""
    rng = np.random.default_rng(seed)
    side = n ** (1.0 / 3.0)
    centres = rng.uniform(0.1 * side, 0.9 * side, size=(15, 3))
    member = rng.integers(0, len(centres), size=n)
    points = centres[member] + rng.normal(0.0, 0.01 * side, size=(n, 3))
    background = rng.random(n) < 0.1
    points[background] = rng.uniform(0.0, side, size=(background.sum(), 3))
    return points


def points_and_a_far_stray(n=20000, seed=6):
    """Uniform points and one more 1e4 times as far out: a grid of 1e13
    cells, which keeps only its occupied ones, and queries far from every
    point."""
    points = uniform_points(n, seed)
    return np.vstack([points, points.max(axis=0) * 1e4])


DATASETS = {"uniform": uniform_points, "clustered": clustered_points, "with a far stray": points_and_a_far_stray}


@pytest.fixture(scope="module", params=sorted(DATASETS))
def dataset(request):
    points = DATASETS[request.param]()
    # The cell of the points' own separation, which the stray does not widen.
    typical = points[:-1] if request.param == "with a far stray" else points
    return request.param, points, 4.0 * separation(typical)


def test_nearest_by_object_matches_ckdtree(dataset):
    name, points, cell = dataset
    n = len(points)
    ours = search(points, cell, NEAREST_BY_OBJECT, np.arange(n), k=K).table()
    assert ours.shape == (n, K)
    _, idx = cKDTree(points).query(points, k=K + 1)
    others = idx != np.arange(n)[:, None]
    assert np.all(others.sum(axis=1) == K), "the kd-tree lists each point itself"
    theirs = idx[others].reshape(n, K)
    assert np.array_equal(np.sort(ours, axis=1), np.sort(theirs, axis=1)), name
    d2 = squared(points[ours], points[:, None, :])
    assert np.all(np.diff(d2, axis=1) > 0), "nearest first, and no ties in continuous data"
    assert np.array_equal(d2, np.sort(squared(points[theirs], points[:, None, :]), axis=1))


def test_nearest_at_positions_matches_ckdtree(dataset):
    name, points, cell = dataset
    rng = np.random.default_rng(3)
    lo, hi = points.min(axis=0), points.max(axis=0)
    at = np.concatenate([rng.uniform(lo, hi, size=(3000, 3)), points[rng.choice(len(points), 500, replace=False)]])
    ours = search(points, cell, NEAREST_AT, at, k=K + 1).table()
    _, theirs = cKDTree(points).query(at, k=K + 1)
    assert np.array_equal(np.sort(ours, axis=1), np.sort(theirs, axis=1)), name
    d2 = squared(points[ours], at[:, None, :])
    assert np.all(np.diff(d2, axis=1) > 0)
    assert np.array_equal(d2, np.sort(squared(points[theirs], at[:, None, :]), axis=1))
    # A point at the query position comes first, at distance 0.
    assert np.all(d2[3000:, 0] == 0.0)


def test_nearest_object_matches_ckdtree(dataset):
    name, points, cell = dataset
    n = len(points)
    picked = np.arange(0, n, 7)
    ours = search(points, cell, ONE_BY_OBJECT, picked).table()[:, 0]
    _, idx = cKDTree(points).query(points[picked], k=2)
    assert np.array_equal(ours, idx[:, 1]), name


class VisitOrder:
    """The index's visiting order by brute force: every point's cell by the
    grid's own rule, its shell (the integer square root of the squared count
    of whole cells between the query's cell and its cell), then the offset in
    lexicographic order, then the cell list, which is ascending in the object
    index for a grid that was only built and removed from."""

    def __init__(self, points, searched, cellsize, removed=()):
        self.points = points
        self.cellsize = cellsize
        self.box = searched.box
        self.cells = searched.cells.astype(np.int64)
        self.cell_of_points = self.cell_of(points)
        self.live = np.ones(len(points), dtype=bool)
        self.live[list(removed)] = False

    def cell_of(self, at):
        t = np.floor((at - self.box[:, 0]) * (1.0 / self.cellsize))
        return np.minimum(np.maximum(t, 0), self.cells - 1).astype(np.int64)

    def ordered(self, at, skip=None):
        """Live points other than skip in visiting order, with their shells
        and squared distances."""
        offset = self.cell_of_points - self.cell_of(at[None, :])[0]
        gaps = np.maximum(np.abs(offset), 1) - 1
        shell = np.floor(np.sqrt((gaps * gaps).sum(axis=1))).astype(np.int64)
        index = np.arange(len(self.points))
        order = np.lexsort((index, offset[:, 2], offset[:, 1], offset[:, 0], shell))
        keep = self.live[order] & (order != (-1 if skip is None else skip))
        order = order[keep]
        return order, shell[order], squared(self.points[order], at)

    def nearest(self, n, at, skip=None):
        order, shell, d2 = self.ordered(at, skip)
        heap = []
        current = -1
        for p, s, d in zip(order.tolist(), shell.tolist(), d2.tolist()):
            if s != current:
                current = s
                if len(heap) == n:
                    bound = 0.0 if s <= 1 else ((s - 1.0) * self.cellsize) * ((s - 1.0) * self.cellsize)
                    if bound > heap[0][0]:
                        break
            if len(heap) < n:
                push(heap, (d, p))
            elif d < heap[0][0]:
                pop(heap)
                push(heap, (d, p))
        out = [0] * len(heap)
        for k in range(len(heap) - 1, -1, -1):
            out[k] = heap[0][1]
            pop(heap)
        return out

    def nearest_one(self, at, skip=None):
        order, _, d2 = self.ordered(at, skip)
        return int(order[np.argmin(d2)])

    def close(self, at, rmax, rmin, skip=None):
        order, shell, d2 = self.ordered(at, skip)
        first = max(math.floor(rmin * (1.0 / self.cellsize)) - 4, 0)
        return order[(rmin * rmin <= d2) & (d2 <= rmax * rmax) & (shell >= first)]


def push(heap, entry):
    heap.append(entry)
    k = len(heap) - 1
    while k > 0 and heap[(k - 1) // 2][0] < entry[0]:
        heap[k] = heap[(k - 1) // 2]
        k = (k - 1) // 2
    heap[k] = entry


def pop(heap):
    """The usual array-heap pop: the hole walks to a leaf along the larger
    child (the right one unless the left is strictly larger), then the last
    entry is sifted up from there."""
    last = heap.pop()
    n = len(heap)
    if n == 0:
        return
    hole = 0
    while hole < (n - 1) // 2:
        child = 2 * hole + 2
        if heap[child - 1][0] > heap[child][0]:
            child -= 1
        heap[hole] = heap[child]
        hole = child
    if n % 2 == 0 and hole == (n - 2) // 2:
        heap[hole] = heap[2 * hole + 1]
        hole = 2 * hole + 1
    while hole > 0 and heap[(hole - 1) // 2][0] < last[0]:
        heap[hole] = heap[(hole - 1) // 2]
        hole = (hole - 1) // 2
    heap[hole] = last


def test_close_objects_match_ball_query_in_visit_order(dataset):
    name, points, cell = dataset
    rng = np.random.default_rng(4)
    lo, hi = points.min(axis=0), points.max(axis=0)
    at = rng.uniform(lo, hi, size=(400, 3))
    radius = 0.6 * cell
    searched = search(points, cell, CLOSE_AT, at, rmax=radius, rmin=0.0)
    visits = VisitOrder(points, searched, cell)
    tree = cKDTree(points)
    for q, ours in zip(at, searched.results):
        theirs = np.array(tree.query_ball_point(q, radius), dtype=np.int64)
        d2 = squared(points, q)
        # Leave out points whose distance is the radius to rounding: the
        # kd-tree does not square the same way.
        clear = np.abs(d2 - radius * radius) > 1e-12 * radius * radius
        assert set(ours[clear[ours]].tolist()) == set(theirs[clear[theirs]].tolist()), name
        assert np.array_equal(ours, visits.close(q, radius, 0.0)), name


def test_close_objects_between_radii_by_object(dataset):
    name, points, cell = dataset
    picked = np.arange(0, len(points), 97)
    rmax, rmin = 1.3 * cell, 0.4 * cell
    searched = search(points, cell, CLOSE_BY_OBJECT, picked, rmax=rmax, rmin=rmin)
    visits = VisitOrder(points, searched, cell)
    for i, ours in zip(picked, searched.results):
        assert np.array_equal(ours, visits.close(points[i], rmax, rmin, skip=i)), name


def lattice(side):
    axis = np.arange(side, dtype=np.float64)
    return np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)


@pytest.mark.parametrize("cellsize", [2.0, 3.0])
def test_ties_come_out_in_heap_order(cellsize):
    # On a lattice many points share a squared distance, so which of them are
    # kept and their order come from the visiting order and the heap alone.
    points = lattice(12)
    removed = list(range(5, len(points), 11))
    live = np.setdiff1d(np.arange(len(points)), removed)
    objects = live[::9]
    rng = np.random.default_rng(5)
    at = np.concatenate([np.minimum(points[rng.choice(len(points), 60)] + 0.5, 11.0),
                         rng.uniform(0, 11, size=(60, 3)).round(1)])

    by_object = search(points, cellsize, NEAREST_BY_OBJECT, objects, k=K, removed=removed)
    visits = VisitOrder(points, by_object, cellsize, removed)
    ties = 0
    for i, ours in zip(objects, by_object.results):
        expected = visits.nearest(K, points[i], skip=i)
        assert ours.tolist() == expected, f"object {i}"
        d2 = squared(points[ours], points[i])
        assert np.all(np.diff(d2) >= 0)
        ties += int(np.sum(np.diff(d2) == 0))
    assert ties > 1000, "the lattice should tie often"

    at_positions = search(points, cellsize, NEAREST_AT, at, k=K, removed=removed)
    for q, ours in zip(at, at_positions.results):
        assert ours.tolist() == visits.nearest(K, q), f"position {q}"

    ones = search(points, cellsize, ONE_AT, at, removed=removed)
    for q, ours in zip(at, ones.results):
        assert ours.tolist() == [visits.nearest_one(q)]
    ones = search(points, cellsize, ONE_BY_OBJECT, objects, removed=removed)
    for i, ours in zip(objects, ones.results):
        assert ours.tolist() == [visits.nearest_one(points[i], skip=i)]

    close = search(points, cellsize, CLOSE_AT, at, rmax=2.0, rmin=1.0, removed=removed)
    for q, ours in zip(at, close.results):
        assert np.array_equal(ours, visits.close(q, 2.0, 1.0))


def widened(lo, hi, cellsize):
    """The box widened to whole cells, centred, never inside [lo, hi]."""
    span = hi - lo
    n = max(1, math.ceil(span / cellsize))
    pad = max((n * cellsize - span) * 0.5, 0.0)
    return n, lo - pad, pad + hi


@pytest.mark.parametrize(
    "points, cellsize, limits",
    [
        # 33 * 0.7 / (3 * 0.7) rounds to 11 while 11 cells are shorter than the span.
        (np.repeat(np.arange(34)[:, None] * 0.7, 3, axis=1), 3 * 0.7, [[0.0, 33 * 0.7]] * 3),
        (np.repeat(np.arange(34)[:, None] * 0.7, 3, axis=1), 2.1, [[0.0, 33 * 0.7]] * 3),
        (uniform_points(500, 6), 1.7, None),
        (uniform_points(500, 7), 0.9, [[-1.0, 9.0], [0.0, 8.0], [-3.5, 7.93]]),
    ],
)
def test_box_covers_the_limits(points, cellsize, limits):
    given = limits
    if limits is None:
        pad = (points.max(axis=0) - points.min(axis=0)) * 1e-6
        given = np.stack([points.min(axis=0) - pad, pad + points.max(axis=0)], axis=1)
    searched = search(points, cellsize, ONE_AT, points, limits=limits)
    for axis in range(3):
        n, lo, hi = widened(float(given[axis][0]), float(given[axis][1]), cellsize)
        assert searched.cells[axis] == n
        assert searched.box[axis].tolist() == [lo, hi]
        assert lo <= given[axis][0] and hi >= given[axis][1]
    # Every point, those on the faces included, is found where it is.
    found = np.array([r[0] for r in searched.results])
    assert np.all(squared(points[found], points) == 0.0)

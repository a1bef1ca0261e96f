"""Search grids that fit the catalogue: tight cells, a separation that suits
only part of the tracers, clumps far apart and a stray random take about the
memory of the default grid, measured in a child process each, finish well
within a generous time limit, and give the same bytes whatever the cell
size; what still cannot be served is refused at once with its cause."""

import hashlib
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pravol

CHILD = """
import hashlib, json, math, sys, time
import numpy as np
import pravol


def catalogue(name, n):
    rng = np.random.default_rng(7)
    uniform = lambda m, side: rng.uniform(0.0, side, (m, 3))
    if name == "tight cells":
        return uniform(n, 100.0), uniform(2 * n, 100.0), dict(mps=1.0, cell_size=0.47)
    if name == "tight cells, fewest tracers":
        return uniform(n, 100.0), None, dict(mps=1.0, cell_size=0.625)
    if name == "4000 cells per tracer":
        return uniform(n, 100.0), None, dict(cell_size=0.999 / 4000 ** (1 / 3))
    if name.startswith("cluster"):
        # 95 % in one cluster of sigma 5 Mpc/h in a 1000 Mpc/h box, given the
        # separation at the cluster's centre.
        inside = int(0.95 * n)
        tracers = np.concatenate([500.0 + rng.normal(0.0, 5.0, (inside, 3)), uniform(n - inside, 1000.0)])
        options = dict(mps=5.0 * math.sqrt(2 * math.pi) / inside ** (1 / 3))
        if ":" in name:
            options["cell_size"] = float(name.split(":")[1])
        return tracers, None, options
    if name == "two clumps":
        # At opposite corners of a 2000 Mpc/h box, given their own separation.
        half = n // 2
        tracers = np.concatenate([45.0 + rng.normal(0.0, 15.0, (half, 3)), 1955.0 + rng.normal(0.0, 15.0, (n - half, 3))])
        return tracers, None, dict(mps=15.0 * math.sqrt(2 * math.pi) / half ** (1 / 3))
    if name == "stray random":
        randoms = uniform(2 * n, 100.0)
        randoms[n] = 1e4
        return uniform(n, 100.0), randoms, {}
    if name == "duplicates, tight cells":
        # 1000 places, ten tracers on each.
        return np.repeat(uniform(n // 10, 100.0), 10, axis=0), None, dict(mps=1.0, cell_size=0.5)
    if name == "one place":
        return np.zeros((n, 3)), None, dict(mps=1.0)
    if name == "a tracer 1e18 out":
        tracers = uniform(n, 100.0)
        tracers[0] = 1e18
        return tracers, None, dict(mps=1.0)
    if name == "a box of 1e-300 and a tracer at 1":
        tracers = uniform(n, 1e-300)
        tracers[0] = 1.0
        return tracers, None, {}
    if name.endswith("line at its own spacing"):
        # On the x axis at their own spacing, randoms within about 0.1 of it.
        tracers = np.zeros((n, 3))
        tracers[:, 0] = np.linspace(0.0, 100.0, n)
        m = 4 * n
        randoms = np.column_stack([rng.uniform(0.0, 100.0, m), rng.normal(0.0, 0.1, m), rng.normal(0.0, 0.1, m)])
        return tracers, randoms, dict(mps=100.0 / n, cell_size=0.5, n_realizations=4)
    if name.startswith("uniform"):
        options = dict(cell_size=float(name.split(":")[1])) if ":" in name else {}
        return uniform(n, 100.0), uniform(n, 100.0), options
    raise KeyError(name)


tracers, randoms, options = catalogue(sys.argv[1], int(sys.argv[2]))
start = time.perf_counter()
try:
    result = pravol.reconstruct_box(tracers, randoms, seed=1, verbosity="silent", **options)
    digest = hashlib.sha256(result.displacement.tobytes() + result.matched_random.tobytes()).hexdigest()
    outcome = "valid" if result.valid.all() else "invalid"
except Exception as e:
    digest, outcome = None, type(e).__name__ + ": " + str(e)
seconds = time.perf_counter() - start
# The peak of this program's own memory: ru_maxrss keeps the peak of the
# process before exec, a copy of the parent's, which grows with the tests run
# before.
with open("/proc/self/status") as status:
    megabytes = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
print(json.dumps(dict(seconds=seconds, megabytes=megabytes, outcome=outcome, digest=digest)))
"""


def reconstructed(name, n, tmp_path):
    """Peak memory of the child that made the catalogue and ran it, what came
    out and a digest of the displacements. The timeout only catches a run of
    minutes: each of these takes about a second or less."""
    out = subprocess.run([sys.executable, "-c", CHILD, name, str(n)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# Catalogues that took seconds to minutes and gigabytes (2.4 GB, 1.0 GB,
# over 15.8 GB), were refused, or ran out of memory, each at the smallest
# size that showed it, then degenerate ones that a grid could make quadratic
# or huge; the child with numpy and the catalogue now peaks at 40 to 70 MB.
@pytest.mark.parametrize("name, n", [
    ("tight cells", 2500),
    ("tight cells, fewest tracers", 114),
    ("4000 cells per tracer", 20000),
    ("cluster", 20000),
    ("two clumps", 20000),
    ("stray random", 2500),
    ("duplicates, tight cells", 10000),
    ("one place", 2000),
    ("a tracer 1e18 out", 2000),
    ("a box of 1e-300 and a tracer at 1", 2000),
    ("line at its own spacing", 4000),
    ("long line at its own spacing", 25000),
])
def test_catalogues_that_took_gigabytes_or_were_refused_run_like_the_default(name, n, tmp_path):
    run = reconstructed(name, n, tmp_path)
    assert run["outcome"] == "valid", run
    assert run["megabytes"] < 300, run


def test_the_cell_size_changes_no_bit(tmp_path):
    # Continuous catalogues have no distance ties, so from cells far finer
    # than the default to far coarser, tiny and huge ones included, the
    # result is the same.
    runs = {size: reconstructed(f"uniform:{size}", 5000, tmp_path) for size in
            (1e-300, 0.01, 0.3, 1.0, 4.0, 20.0, 1e3, 1e300)}
    assert {run["outcome"] for run in runs.values()} == {"valid"}, runs
    assert len({run["digest"] for run in runs.values()}) == 1, runs
    # The guide's advice on the clustered box, then raising the cell size as
    # the old refusal told: the same bytes each time.
    clustered = [reconstructed(f"cluster:{size}", 20000, tmp_path) for size in (4.0, 12.0, 40.0)]
    assert len({run["digest"] for run in clustered}) == 1 and clustered[0]["outcome"] == "valid", clustered


def test_detailed_progress_tells_of_another_cell_edge(capsys):
    tracers = np.random.default_rng(3).uniform(0.0, 50.0, (2000, 3))
    pravol.reconstruct_box(tracers, mps=1.0, cell_size=0.1, seed=1, verbosity="detailed")
    lines = capsys.readouterr().out.splitlines()
    edge = re.compile(r"^pravol: the (tracer grid has|random grids have) cells of ([0-9.e+-]+) Mpc/h instead of 0\.1 "
                      r"\(the cell size times the separation\), which would leave the cells around most "
                      r"(tracers|randoms) empty; the searches are exact, so the results are the same unless distances "
                      r"tie$")
    told = [edge.match(line) for line in lines if edge.match(line)]
    assert [m.group(1) for m in told] == ["tracer grid has", "random grids have"], lines
    assert all(float(m.group(2)) > 1.0 for m in told)
    # At the default cell size, or at the normal verbosity, nothing is told.
    pravol.reconstruct_box(tracers, seed=1, verbosity="detailed")
    pravol.reconstruct_box(tracers, mps=1.0, cell_size=0.1, seed=1)
    assert "cells of" not in capsys.readouterr().out


def test_tracer_cells_are_never_finer_than_the_separation(capsys):
    # Tracers on a line, far denser than the separation given: cells with a
    # few tracers each would be 0.006 Mpc/h, and each search for the close
    # tracers, 8 separations out, would cross every occupied one (17.8 s for
    # 40,000 tracers at a cell size of 1e-3, against 2.6 s at the default).
    rng = np.random.default_rng(3)
    tracers = np.zeros((20000, 3))
    tracers[:, 0] = rng.uniform(0.0, 100.0, 20000)
    randoms = rng.uniform(0.0, 100.0, (40000, 3))
    fine = pravol.reconstruct_box(tracers, randoms, mps=1.0, cell_size=1e-3, seed=1, verbosity="detailed")
    assert ("pravol: the tracer grid has cells of 1 Mpc/h instead of 0.001 (the cell size times the separation), "
            "which would make each search for the close tracers cross thousands of cells; the searches are exact, "
            "so the results are the same unless distances tie") in capsys.readouterr().out.splitlines()
    default = pravol.reconstruct_box(tracers, randoms, mps=1.0, seed=1, verbosity="silent")
    assert np.array_equal(fine.displacement, default.displacement)


def test_the_neighbour_grid_of_a_nearly_flat_catalogue_is_told(flat, capsys):
    # 1e-9 Mpc/h thick: a cell of 4 bounding-box separations would leave the
    # cells around most tracers empty.
    rng = np.random.default_rng(8)
    tracers = np.column_stack([rng.uniform(0, 50, 2000), rng.uniform(0, 50, 2000), rng.uniform(0, 1e-9, 2000)])
    result = pravol.reconstruct_box(tracers, mps=1.0, seed=2, verbosity="silent")
    catalog = pravol.real_space_box(result, axis=0, redshift=0.5, distances=flat, bias=2.0, sigma=3.0,
                                    verbosity="detailed")
    assert (np.asarray(catalog.status) == 0).all(), "every tracer corrected"
    lines = capsys.readouterr().out.splitlines()
    assert any(re.match(r"^pravol: the neighbour grid has cells of [0-9.e+-]+ Mpc/h instead of [0-9.e+-]+ \(4 times "
                        r"the bounding-box separation\), which would leave the cells around most objects empty; the "
                        r"neighbours are summed in another order, which may change the last bits of an average$", line)
               for line in lines), lines


def test_copies_at_a_few_places_keep_the_default_edge():
    # Tracers at two places and randoms at seven: every cell holds copies
    # only, so a fit would find the cells around the points empty; but the
    # distances tie, so another edge would pair them otherwise. A grid this
    # small keeps the default edge and the pairs it gives.
    rng = np.random.default_rng(8)
    tracers = rng.uniform(0, 170, (2, 3))[np.arange(128) % 2]
    randoms = rng.uniform(0, 170, (7, 3))[rng.integers(0, 7, 423)]
    result = pravol.reconstruct_box(tracers, randoms, n_realizations=3, seed=7, verbosity="silent")
    digest = hashlib.sha256(result.displacement.tobytes() + result.matched_random.tobytes() + result.valid.tobytes())
    assert digest.hexdigest() == "1312ac925cdf3cd03121d2f18af3efee4fe7fa833a625c1788361764ae07b144"


def test_a_thin_slab_averages_at_its_own_edge():
    # 1e-6 Mpc/h thick: the cells around most objects are empty, but the
    # grid is small enough to walk, so the edge and with it the order of
    # the sums, and every bit of the averages, stay those of 4 bounding-box
    # separations.
    rng = np.random.default_rng(12)
    positions = np.column_stack([rng.uniform(0, 30, 300), rng.uniform(0, 30, 300), rng.uniform(0, 1e-6, 300)])
    values = rng.normal(0, 1, 300)
    got = pravol.neighbour_average(positions, values, np.ones(300, dtype=np.uint32), sigma=2.0)
    d2 = ((positions[:, None, :] - positions[None, :, :]) ** 2).sum(axis=2)
    assert got.n_neighbours.tolist() == (d2 <= 36.0).sum(axis=1).tolist()
    assert hashlib.sha256(got.average.tobytes()).hexdigest() == (
        "574c9cdffb49622e91c57e346b5859b71145c8be93df6fc36a1bc9ec84790b16")


def test_a_neighbour_average_with_an_object_1e300_out_is_served():
    # Cells the index can count over that box are 1e290 wide: all the other
    # objects share one, which for 500 of them is cheap.
    rng = np.random.default_rng(9)
    positions = rng.uniform(0.0, 10.0, (500, 3))
    positions[0] = (1e300, 0.0, 0.0)
    got = pravol.neighbour_average(positions, np.ones(500), np.ones(500, dtype=np.uint32), sigma=1.0)
    d2 = ((positions[1:, None, :] - positions[None, 1:, :]) ** 2).sum(axis=2)
    assert got.n_neighbours.tolist() == [1] + (d2 <= 9.0).sum(axis=1).tolist()


def test_a_stray_random_in_a_lightcone_is_served(table):
    # Cartesian positions given with the sky rows: one random a hundred
    # times farther out than the cone, which the old refusal answered with
    # a separation that reconstruct_lightcone does not take.
    rng = np.random.default_rng(5)
    def sky(n):
        return np.column_stack([rng.uniform(10.0, 60.0, n), rng.uniform(-20.0, 20.0, n), rng.uniform(0.2, 0.5, n)])
    tracers_sky, randoms_sky = sky(3000), sky(6000)
    tracers = pravol.to_cartesian(tracers_sky, table, angle_unit="deg")
    randoms = pravol.to_cartesian(randoms_sky, table, angle_unit="deg")
    randoms[123] = 1e5
    result = pravol.reconstruct_lightcone(tracers_sky, randoms_sky, tracers=tracers, randoms=randoms,
                                          sky_area_deg2=2000.0, n_bins=2, distances=table, angle_unit="deg", seed=4,
                                          verbosity="silent")
    assert result.valid.all()


def test_a_grid_that_no_edge_serves_is_refused_at_once_with_its_cause():
    # 200,000 tracers at a separation of 0.17 Mpc/h and one random 1e9 Mpc/h
    # out: cells the index can count would each hold every tracer.
    rng = np.random.default_rng(6)
    tracers = rng.uniform(0.0, 10.0, (200_000, 3))
    randoms = rng.uniform(0.0, 10.0, (200_000, 3))
    randoms[4321] = (1e9, 5.0, -1e9)
    with pytest.raises(pravol.Error) as caught:
        pravol.reconstruct_box(tracers, randoms, seed=1)
    extent = r"\[-?\d+\.\d{6}, -?\d+\.\d{6}\] x \[-?\d+\.\d{6}, -?\d+\.\d{6}\] x \[-?\d+\.\d{6}, -?\d+\.\d{6}\]"
    assert re.match(rf"^no search grid can serve these catalogues: the tracers lie within {extent} Mpc/h and the "
                    rf"randoms within {extent}, random row 4321 at \(1000000000\.000000, 5\.000000, "
                    rf"-1000000000\.000000\) the farthest outside the tracers; a grid over all of them would need more "
                    rf"cells than the neighbour index can address, unless its cells held thousands of tracers each "
                    rf"\(the separation is 0\.17\d{{4}} Mpc/h and the cell size 4\.000000\); remove or correct the "
                    rf"randoms far outside the tracers$", str(caught.value)), str(caught.value)
    # Following the advice works.
    kept = np.delete(randoms, 4321, axis=0)
    assert pravol.reconstruct_box(tracers[:1000], kept[:1000], seed=1, verbosity="silent").valid.all()
    # A tracer that far out, with drawn randoms: the tracers' own extent.
    tracers[77] = (5.0, -1e9, 1e9)
    with pytest.raises(pravol.Error) as caught:
        pravol.reconstruct_box(tracers, mps=0.17, seed=1)
    assert re.match(rf"^no search grid can serve these catalogues: the tracers lie within {extent} Mpc/h, tracer row 77 "
                    rf"at \(5\.000000, -1000000000\.000000, 1000000000\.000000\) the farthest from their median; .* "
                    rf"\(the separation is 0\.170000 Mpc/h and the cell size 4\.000000\); reconstruct the tracers far "
                    rf"from the others apart, or leave them out$", str(caught.value)), str(caught.value)


def test_a_refusal_names_coordinates_near_the_largest_double_in_a_few_digits():
    # Randoms at +-1.7e308: no grid can span them, and fixed notation would
    # write each coordinate in 309 digits.
    rng = np.random.default_rng(2)
    tracers = rng.uniform(0.0, 100.0, (2000, 3))
    randoms = rng.uniform(0.0, 100.0, (4000, 3))
    randoms[5] = (1.7e308, -1.7e308, 1.7e308)
    randoms[6] = (-1.7e308, 1.7e308, -1.7e308)
    with pytest.raises(pravol.Error) as caught:
        pravol.reconstruct_box(tracers, randoms, seed=1)
    top = r"1\.700000e\+308"
    assert re.search(rf"and the randoms within \[-{top}, {top}\] x \[-{top}, {top}\] x \[-{top}, {top}\], random row 5 "
                     rf"at \({top}, -{top}, {top}\) the farthest outside the tracers;", str(caught.value)), str(caught.value)
    assert len(str(caught.value)) < 700


def test_a_random_1e9_out_is_served_and_matched():
    # Tracers 0.2 Mpc/h apart and exactly as many randoms: the stray one is
    # matched like any other, and its tracer moves by about 1e9 Mpc/h.
    rng = np.random.default_rng(1)
    tracers = rng.uniform(0.0, 0.2 * 10_000 ** (1 / 3), (10_000, 3))
    randoms = rng.uniform(0.0, 0.2 * 10_000 ** (1 / 3), (10_000, 3))
    randoms[7] = (1e9, 1.0, 1.0)
    result = pravol.reconstruct_box(tracers, randoms, seed=1, verbosity="silent")
    matched = (result.matched_random[0] == randoms[7]).all(axis=1)
    assert matched.sum() == 1
    assert abs(np.linalg.norm(result.displacement[0][matched]) - 1e9) < 10.0
    assert result.valid.all()


OUT_OF_MEMORY = """
import os, resource
import numpy as np
import pravol
tracers = np.random.default_rng(1).uniform(0.0, 100.0, (200_000, 3))
# The threads and their stacks exist before the limit.
pravol.reconstruct_box(tracers[:1000], seed=1, verbosity="silent")
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + {room}, resource.RLIM_INFINITY))
try:
    pravol.reconstruct_box(tracers, seed=1, verbosity="silent", **{options})
    print("finished")
except MemoryError as e:
    print("MemoryError:", e)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process size from /proc")
@pytest.mark.parametrize("options", [{}, {"cell_size": 0.05}])
def test_running_out_of_memory_is_one_kind_of_failure(options, tmp_path):
    # Whichever allocation fails, grid or not, at the default cell or a tight
    # one: a MemoryError with the one message of the allocation failure.
    seen = set()
    for room in (2 << 20, 20 << 20, 60 << 20, 120 << 20):
        out = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY.format(room=room, options=options)], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120, env=dict(os.environ, OMP_NUM_THREADS="2"))
        assert out.returncode == 0, out.stderr
        seen.add(out.stdout.strip())
    assert seen <= {"MemoryError: std::bad_alloc", "finished"}, seen
    assert "MemoryError: std::bad_alloc" in seen

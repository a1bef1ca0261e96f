"""The corrections real_space_box and real_space_lightcone and the class
RealSpaceCatalog they return: results against the building blocks they are
made of, the catalogue's properties, progress text, the ExtrapolationWarning,
argument conversion, and the interpreter lock."""

import gc
import math
import re
import warnings

import numpy as np
import pytest
from scipy.spatial import cKDTree

import pravol

from concurrency import other_thread_runs_during

CORRECTED, MOVED_BY_NEIGHBOURS, NO_VALID_NEIGHBOUR, LEFT_OUT = range(4)


@pytest.fixture(scope="module")
def box_result():
    tracers = np.random.default_rng(11).uniform(0.0, 100.0, (2000, 3))
    return pravol.reconstruct_box(tracers, n_realizations=2, seed=5, verbosity="silent")


def lightcone_arrays(flat, n=1500, seed=12, realizations=2):
    # A patch of 10 by 10 degrees from z 0.3 to 0.4, about 17 Mpc/h between
    # 1500 tracers; right ascensions on both sides of 0.
    rng = np.random.default_rng(seed)
    sky = np.column_stack([rng.uniform(-5.0, 5.0, n), rng.uniform(-5.0, 5.0, n), rng.uniform(0.3, 0.4, n)])
    tracers = pravol.to_cartesian(sky, flat, angle_unit="deg")
    displacement = rng.normal(0.0, 4.0, (realizations, n, 3))
    valid = rng.uniform(size=(realizations, n)) < 0.8
    return sky, tracers, displacement, valid


def lightcone_result(flat, angle_unit="deg", left_out=(), **kwargs):
    sky, tracers, displacement, valid = lightcone_arrays(flat, **kwargs)
    outside = np.zeros(len(sky), dtype=bool)
    outside[list(left_out)] = True
    valid[:, outside] = False
    if angle_unit == "rad":
        sky = sky.copy()
        sky[:, :2] = np.radians(sky[:, :2])
    return pravol.Result.from_arrays(displacement, tracers + displacement, valid, tracers, tracers_sky=sky,
                                     angle_unit=angle_unit, distances=flat, outside_redshift_cut=outside)


@pytest.fixture(scope="module")
def lightcone(flat):
    return lightcone_result(flat, left_out=range(0, 1500, 50))


@pytest.fixture(scope="module")
def bias():
    return pravol.BiasTable([0.2, 0.35, 1.0], [1.3, 1.7, 2.2])


def expected_status(counts, shift):
    return np.where(np.isnan(shift), NO_VALID_NEIGHBOUR, np.where(counts > 0, CORRECTED, MOVED_BY_NEIGHBOURS))


def brute_average(positions, values, counts, sigma):
    valid = np.flatnonzero(counts)
    tree = cKDTree(positions[valid])
    out = np.full(len(positions), np.nan)
    for i, found in enumerate(tree.query_ball_point(positions, 3.0 * sigma)):
        k = valid[found]
        if len(k):
            w = np.exp(-((positions[k] - positions[i]) ** 2).sum(axis=1) / (2.0 * sigma * sigma))
            out[i] = (w * values[k]).sum() / w.sum()
    return out


# ---------------------------------------------------------------------------
# Box


def test_box_correction_end_to_end(box_result, flat):
    catalog = pravol.real_space_box(box_result, axis=2, redshift=0.5, distances=flat, bias=1.8, sigma=6.0,
                                    verbosity="silent")
    n = box_result.n_objects
    factor = pravol.rsd_factor_box(0.5, flat, bias=1.8)
    projection = box_result.mean_displacement[:, 2]
    counts = box_result.valid_realizations
    average = pravol.neighbour_average(box_result.tracers, projection, counts, sigma=6.0)
    # The average the correction uses is the Gaussian one.
    np.testing.assert_allclose(average.average, brute_average(box_result.tracers, projection, counts, 6.0),
                               rtol=1e-11, atol=1e-12)

    assert catalog.factor.tolist() == [factor] * n
    shift = average.average * factor
    np.testing.assert_array_equal(catalog.shift, shift)
    expected = box_result.tracers.copy()
    expected[:, 2] += shift
    np.testing.assert_array_equal(catalog.cartesian, expected)
    np.testing.assert_array_equal(catalog.n_neighbours, average.n_neighbours)
    np.testing.assert_array_equal(catalog.n_realizations_averaged, average.n_realizations_averaged)
    np.testing.assert_array_equal(catalog.valid_realizations, counts)
    np.testing.assert_array_equal(catalog.status, expected_status(counts, shift))


def test_box_catalog_properties(box_result, flat):
    catalog = pravol.real_space_box(box_result, axis=1, redshift=0.25, distances=flat, bias=2.0, sigma=3.0,
                                    weight_by_realizations=True, verbosity="silent")
    n = box_result.n_objects
    assert type(catalog) is pravol.RealSpaceCatalog
    assert catalog.n_objects == n and catalog.geometry == "box"
    assert catalog.angle_unit is None and catalog.sky is None and catalog.n_extrapolated == 0
    assert (catalog.axis, catalog.box_redshift, catalog.box_bias, catalog.sigma) == (1, 0.25, 2.0, 3.0)
    assert catalog.weight_by_realizations is True
    assert isinstance(catalog.elapsed_seconds, float) and catalog.elapsed_seconds >= 0.0
    for name, dtype, shape in (("cartesian", np.float64, (n, 3)), ("shift", np.float64, (n,)),
                               ("factor", np.float64, (n,)), ("status", np.uint8, (n,)),
                               ("valid_realizations", np.uint32, (n,)), ("n_neighbours", np.uint32, (n,)),
                               ("n_realizations_averaged", np.uint32, (n,))):
        array = getattr(catalog, name)
        assert array.dtype == dtype and array.shape == shape, name
        assert not array.flags.writeable and array.flags.c_contiguous, name
        assert np.shares_memory(array, getattr(catalog, name)), name
        with pytest.raises(ValueError, match="read-only"):
            array[0] = 0
    with pytest.raises(AttributeError):
        catalog.sigma = 1.0
    with pytest.raises(TypeError):
        pravol.RealSpaceCatalog()


def test_views_keep_the_catalog_alive(box_result, flat):
    catalog = pravol.real_space_box(box_result, axis=0, redshift=0.5, distances=flat, bias=1.5, sigma=0.0,
                                    verbosity="silent")
    shift, status = catalog.shift, catalog.status
    expected = shift.copy()
    del catalog
    gc.collect()
    np.testing.assert_array_equal(shift, expected)
    assert status.tolist() == [CORRECTED] * len(status)


def test_box_sigma_zero_moves_each_tracer_by_its_own_projection(box_result, flat):
    catalog = pravol.real_space_box(box_result, axis=0, redshift=1.0, distances=flat, bias=1.2, sigma=0.0,
                                    verbosity="silent")
    factor = pravol.rsd_factor_box(1.0, flat, bias=1.2)
    np.testing.assert_array_equal(catalog.shift, box_result.mean_displacement[:, 0] * factor)
    assert (catalog.n_neighbours == 1).all()


def test_box_tracers_without_realizations(flat):
    # Tracer 0 has no valid realization: sigma 0 leaves it with no neighbour,
    # a wide average moves it with those of the others.
    rng = np.random.default_rng(3)
    tracers = rng.uniform(0.0, 20.0, (50, 3))
    displacement = rng.normal(0.0, 1.0, (1, 50, 3))
    valid = np.ones((1, 50))
    valid[0, 0] = 0
    result = pravol.Result.from_arrays(displacement, tracers + displacement, valid, tracers)
    alone = pravol.real_space_box(result, axis=2, redshift=0.5, distances=flat, bias=1.5, sigma=0.0,
                                  verbosity="silent")
    assert alone.status[0] == NO_VALID_NEIGHBOUR and math.isnan(alone.shift[0])
    assert np.isnan(alone.cartesian[0]).all() and not math.isnan(alone.factor[0])
    assert (alone.status[1:] == CORRECTED).all()
    moved = pravol.real_space_box(result, axis=2, redshift=0.5, distances=flat, bias=1.5, sigma=50.0,
                                  verbosity="silent")
    assert moved.status[0] == MOVED_BY_NEIGHBOURS and moved.n_neighbours[0] == 49


LINE = re.compile(r"^pravol: realSpaceBox: corrected (\d+) of (\d+) tracers in \d+\.\d\d s; (\d+) left uncorrected$")


def test_box_progress_text(box_result, flat, capsys):
    arguments = dict(axis=2, redshift=0.5, distances=flat, bias=1.8, sigma=6.0)
    pravol.real_space_box(box_result, **arguments)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and LINE.match(lines[0]).groups() == ("2000", "2000", "0")
    pravol.real_space_box(box_result, **arguments, verbosity="detailed")
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == [
        "pravol: corrected 2000 tracers, 0 of them moved with the average of their neighbours (no valid realization)",
        "pravol: left 0 uncorrected: 0 left out of the reconstruction, 0 with no valid tracer within 3 sigma"]
    assert len(lines) == 3 and LINE.match(lines[2])
    pravol.real_space_box(box_result, **arguments, verbosity="silent")
    assert capsys.readouterr().out == ""
    with pytest.raises(pravol.Error):
        pravol.real_space_box(box_result, **dict(arguments, sigma=-1.0), verbosity="detailed")
    assert capsys.readouterr().out == ""


def box_arguments(result, flat):
    return dict(result=result, axis=2, redshift=0.5, distances=flat, bias=1.8, sigma=6.0,
                weight_by_realizations=False, verbosity="silent")


@pytest.mark.parametrize(
    "wrong, message",
    [
        # Converted in the order result, distances, axis, redshift, bias,
        # sigma, weight_by_realizations, verbosity: each case makes every
        # later argument wrong too.
        (dict(result=5), "result must be an pravol.Result; got 5"),
        (dict(distances="t"), "distances must be an pravol.DistanceTable; got 't'"),
        (dict(axis=-1), "axis is -1; it must lie in [0, 4294967295]"),
        (dict(redshift="z"), "redshift must be a real number; got 'z'"),
        (dict(bias=None), "bias must be a real number; got None"),
        (dict(sigma=[1.0]), "sigma must be a real number; got [1.0]"),
        (dict(weight_by_realizations=0), "weight_by_realizations must be True or False; got 0"),
        (dict(verbosity="loud"), "verbosity must be \"silent\", \"normal\" or \"detailed\"; got 'loud'"),
    ],
)
def test_box_conversion_order(box_result, flat, wrong, message):
    order = ["result", "distances", "axis", "redshift", "bias", "sigma", "weight_by_realizations", "verbosity"]
    (name, value), = wrong.items()
    arguments = box_arguments(box_result, flat)
    arguments[name] = value
    bad_later = dict(result=5, distances="t", axis=-1, redshift="z", bias=None, sigma=[1.0],
                     weight_by_realizations=0, verbosity="loud")
    for later in order[order.index(name) + 1:]:
        arguments[later] = bad_later[later]
    result = arguments.pop("result")
    with pytest.raises(pravol.Error) as caught:
        pravol.real_space_box(result, **arguments)
    assert str(caught.value) == message


def test_box_core_refusals(box_result, lightcone, flat):
    arguments = box_arguments(box_result, flat)
    del arguments["result"]
    cases = [
        (box_result, dict(axis=3), "the line-of-sight axis is 3; it must be 0, 1 or 2"),
        (box_result, dict(bias=0.0), "the bias is 0.000000; it must be finite and positive"),
        (box_result, dict(redshift=math.nan), "the redshift is not finite"),
        (box_result, dict(sigma=-1.0), "sigma is -1.000000; it must be finite and non-negative"),
        (box_result, dict(distances=pravol.DistanceTable.from_table([0.0, 1.0], [0.0, 3000.0])),
         "the distance table carries no growth rate, which the correction needs"),
        (lightcone, {},
         "realSpaceBox corrects a box result, and this one was reconstructed in lightcone geometry"),
    ]
    for result, change, message in cases:
        with pytest.raises(pravol.Error) as caught:
            pravol.real_space_box(result, **dict(arguments, **change))
        assert str(caught.value) == message
    # An axis of 3 is refused only after every argument has been converted.
    with pytest.raises(pravol.Error, match="^verbosity must be"):
        pravol.real_space_box(box_result, **dict(arguments, axis=3, verbosity=None))
    with pytest.raises(TypeError):
        pravol.real_space_box(box_result, 2, 0.5, flat, 1.8, 6.0)


def test_both_corrections_refuse_tracers_that_span_no_volume(flat, bias):
    # The neighbour average needs a search grid, which flat positions cannot give.
    message = ("the positions span no volume: all have the same {} coordinate, so no search grid can be built for "
               "the neighbour average")
    rng = np.random.default_rng(8)
    plane = np.column_stack([rng.uniform(0.0, 20.0, (30, 2)), np.full(30, 5.0)])
    displacement = rng.normal(0.0, 1.0, (1, 30, 3))
    result = pravol.Result.from_arrays(displacement, plane + displacement, np.ones((1, 30)), plane)
    with pytest.raises(pravol.Error) as caught:
        pravol.real_space_box(result, axis=2, redshift=0.5, distances=flat, bias=1.5, sigma=2.0, verbosity="silent")
    assert str(caught.value) == message.format("z")
    sky = np.array([[10.0, 5.0, 0.35]])
    one = pravol.to_cartesian(sky, flat, angle_unit="deg")
    single = pravol.Result.from_arrays(displacement[:, :1], one + displacement[:, :1], np.ones((1, 1)), one,
                                       tracers_sky=sky, angle_unit="deg", distances=flat)
    with pytest.raises(pravol.Error) as caught:
        pravol.real_space_lightcone(single, distances=flat, bias=bias, sigma=2.0, verbosity="silent")
    assert str(caught.value) == message.format("x")
    # sigma 0 builds no grid.
    assert pravol.real_space_box(result, axis=2, redshift=0.5, distances=flat, bias=1.5, sigma=0.0,
                                 verbosity="silent").n_objects == 30


# ---------------------------------------------------------------------------
# Lightcone


def expected_lightcone(result, flat, bias, sigma):
    included = ~result.outside_redshift_cut & ~result.outside_mask
    positions = result.tracers[included]
    z = result.tracers_sky[included, 2]
    projection = pravol.radial_projection(result.mean_displacement[included], positions)
    average = pravol.neighbour_average(positions, projection, result.valid_realizations[included], sigma=sigma)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        factor = pravol.rsd_factor(z, flat, bias=bias)
    shift = factor * average.average
    moved = ~np.isnan(shift)
    redshift = np.full(len(z), np.nan)
    redshift[moved] = flat.redshift_at(shift[moved] + flat.distance_at(z[moved]))
    return included, factor, shift, average, redshift, positions


def test_lightcone_correction_against_its_building_blocks(lightcone, flat, bias):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        catalog = pravol.real_space_lightcone(lightcone, distances=flat, bias=bias, sigma=8.0, verbosity="silent")
    included, factor, shift, average, redshift, positions = expected_lightcone(lightcone, flat, bias, 8.0)
    n = lightcone.n_objects
    assert catalog.n_objects == n and catalog.geometry == "lightcone" and catalog.angle_unit == "deg"
    assert catalog.axis is None and catalog.box_redshift is None and catalog.box_bias is None
    assert catalog.sigma == 8.0 and catalog.n_extrapolated == 0

    np.testing.assert_array_equal(catalog.factor[included], factor)
    np.testing.assert_array_equal(catalog.shift[included], shift)
    np.testing.assert_array_equal(catalog.n_neighbours[included], average.n_neighbours)
    np.testing.assert_array_equal(catalog.cartesian[included], pravol.shift_radially(positions, shift))
    np.testing.assert_array_equal(catalog.sky[included, 2], redshift)
    moved = ~np.isnan(shift)
    np.testing.assert_allclose(catalog.sky[included][moved, :2], lightcone.tracers_sky[included][moved, :2],
                               rtol=1e-13, atol=1e-12)
    counts = lightcone.valid_realizations[included]
    status = expected_status(counts, shift)
    np.testing.assert_array_equal(catalog.status[included], status)
    # Some are moved by their neighbours alone.
    assert (status == MOVED_BY_NEIGHBOURS).any() and (status == CORRECTED).sum() > 1000

    left = ~included
    assert (catalog.status[left] == LEFT_OUT).all()
    assert np.isnan(catalog.factor[left]).all() and np.isnan(catalog.shift[left]).all()
    assert np.isnan(catalog.sky[left]).all() and np.isnan(catalog.cartesian[left]).all()
    assert (catalog.n_neighbours[left] == 0).all() and (catalog.n_realizations_averaged[left] == 0).all()


def test_sky_in_the_unit_of_the_result(flat, bias):
    degrees = lightcone_result(flat, "deg", n=300)
    catalog = pravol.real_space_lightcone(degrees, distances=flat, bias=bias, sigma=10.0, verbosity="silent")
    sky = catalog.sky
    # Kept by the catalogue: the same read-only array on every read.
    assert catalog.sky is sky and not sky.flags.writeable and sky.shape == (300, 3)
    with pytest.raises(ValueError, match="read-only"):
        sky[0, 0] = 1.0
    moved = ~np.isnan(sky[:, 0])
    assert moved.sum() > 250
    # Right ascensions from -20 to 40 degrees are folded into [0, 360).
    assert ((sky[moved, 0] >= 0.0) & (sky[moved, 0] < 360.0)).all() and (sky[moved, 0] > 300.0).any()

    radians = lightcone_result(flat, "rad", n=300)
    catalog_rad = pravol.real_space_lightcone(radians, distances=flat, bias=bias, sigma=10.0, verbosity="silent")
    assert catalog_rad.angle_unit == "rad"
    first, second = catalog_rad.sky, catalog_rad.sky
    assert first is not second and np.shares_memory(first, second) and not first.flags.writeable
    np.testing.assert_allclose(np.degrees(first[moved, :2]), sky[moved, :2], rtol=1e-12)
    np.testing.assert_array_equal(first[:, 2], sky[:, 2])
    del catalog, catalog_rad
    gc.collect()
    assert np.isfinite(sky[moved]).all() and np.isfinite(first[moved]).all()


def test_extrapolation_warns_instead_of_printing(flat, capsys):
    # Nodes from 0.35 to 1.0; the tracers lie between 0.3 and 0.4.
    narrow = pravol.BiasTable([0.35, 1.0], [1.5, 2.0])
    result = lightcone_result(flat, n=400, left_out=range(0, 400, 4))
    sky = result.tracers_sky
    included = ~result.outside_redshift_cut
    below = int((sky[included, 2] < 0.35).sum())
    assert 0 < below < included.sum()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        catalog = pravol.real_space_lightcone(result, distances=flat, bias=narrow, sigma=8.0, verbosity="detailed")
    assert [w.category for w in caught] == [pravol.ExtrapolationWarning]
    assert str(caught[0].message) == (
        f"b(z) extrapolated at {below} of {included.sum()} redshifts, outside the bias table's range [0.35, 1]")
    assert caught[0].filename == __file__
    assert catalog.n_extrapolated == below
    lines = capsys.readouterr().out.splitlines()
    # The extrapolation line is left out of the printed text; the report stays.
    assert len(lines) == 3 and not any("extrapolated" in line for line in lines)
    assert re.match(r"^pravol: realSpaceLightcone: corrected \d+ of 400 tracers in \d+\.\d\d s; \d+ left "
                    r"uncorrected$", lines[2])
    assert "100 left out of the reconstruction" in lines[1]

    # Silent: nothing printed, and still the warning.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pravol.real_space_lightcone(result, distances=flat, bias=narrow, sigma=8.0, verbosity="silent")
    assert len(caught) == 1 and capsys.readouterr().out == ""

    # A filter that makes the warning an error fails the call after the text
    # has been printed.
    with warnings.catch_warnings():
        warnings.simplefilter("error", pravol.ExtrapolationWarning)
        with pytest.raises(pravol.ExtrapolationWarning, match=rf"^b\(z\) extrapolated at {below} of "):
            pravol.real_space_lightcone(result, distances=flat, bias=narrow, sigma=8.0)
    assert capsys.readouterr().out.startswith("pravol: realSpaceLightcone: corrected ")


def test_a_failing_correction_prints_nothing_and_does_not_warn(flat, capsys):
    # Every tracer is pushed far beyond the table's largest distance.
    sky, tracers, displacement, valid = lightcone_arrays(flat, n=200)
    outward = tracers / np.linalg.norm(tracers, axis=1)[:, None] * 20000.0
    displacement[:] = outward
    result = pravol.Result.from_arrays(displacement, tracers + displacement, np.ones_like(valid), tracers,
                                       tracers_sky=sky, angle_unit="deg", distances=flat)
    narrow = pravol.BiasTable([0.35, 1.0], [1.5, 2.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(pravol.Error, match=r"^object 0: its corrected comoving distance, .* lies outside the "
                                               r"distance table's range \["):
            pravol.real_space_lightcone(result, distances=flat, bias=narrow, sigma=0.0, verbosity="detailed")
    assert capsys.readouterr().out == ""


def test_every_tracer_left_out(flat, bias, capsys):
    result = lightcone_result(flat, n=40, left_out=range(40))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        catalog = pravol.real_space_lightcone(result, distances=flat, bias=pravol.BiasTable([5.0, 6.0], [1.0, 1.0]),
                                              sigma=1.0)
    assert (catalog.status == LEFT_OUT).all() and catalog.n_extrapolated == 0
    assert np.isnan(catalog.sky).all() and np.isnan(catalog.cartesian).all()
    assert re.match(r"^pravol: realSpaceLightcone: corrected 0 of 40 tracers in \d+\.\d\d s; 40 left uncorrected\n$",
                    capsys.readouterr().out)


@pytest.mark.parametrize(
    "change, message",
    [
        # Converted in the order result, distances, bias, sigma,
        # weight_by_realizations, verbosity.
        (dict(result=None, distances=None, bias=None), "result must be an pravol.Result; got None"),
        (dict(distances=1, bias=None, sigma=None), "distances must be an pravol.DistanceTable; got 1"),
        (dict(bias=1.5, sigma=None), "bias must be an pravol.BiasTable; got 1.5"),
        (dict(sigma="wide", weight_by_realizations=None), "sigma must be a real number; got 'wide'"),
        (dict(weight_by_realizations="yes", verbosity=None), "weight_by_realizations must be True or False; got 'yes'"),
        (dict(verbosity="Silent"), "verbosity must be \"silent\", \"normal\" or \"detailed\"; got 'Silent'"),
        # The core's checks.
        (dict(sigma=-2.0), "sigma is -2.000000; it must be finite and non-negative"),
        (dict(sigma=math.inf), "sigma is inf; it must be finite and non-negative"),
        (dict(distances="no growth"), "the distance table carries no growth rate, which the correction needs"),
        (dict(result="box"), "realSpaceLightcone corrects a lightcone result, and this one was reconstructed in box "
                             "geometry"),
    ],
)
def test_lightcone_refusals(lightcone, box_result, flat, bias, change, message):
    arguments = dict(result=lightcone, distances=flat, bias=bias, sigma=4.0, weight_by_realizations=False,
                     verbosity="silent")
    arguments.update(change)
    if arguments["distances"] == "no growth":
        arguments["distances"] = pravol.DistanceTable.from_table([0.0, 3.0], [0.0, 5000.0])
    if arguments["result"] == "box":
        arguments["result"] = box_result
    result = arguments.pop("result")
    with pytest.raises(pravol.Error) as caught:
        pravol.real_space_lightcone(result, **arguments)
    assert str(caught.value) == message


def test_weighting_reaches_the_average(flat, bias):
    result = lightcone_result(flat, n=500, realizations=4)
    plain = pravol.real_space_lightcone(result, distances=flat, bias=bias, sigma=15.0, verbosity="silent")
    weighted = pravol.real_space_lightcone(result, distances=flat, bias=bias, sigma=15.0,
                                           weight_by_realizations=True, verbosity="silent")
    assert plain.weight_by_realizations is False and weighted.weight_by_realizations is True
    moved = ~np.isnan(plain.shift)
    assert not np.array_equal(plain.shift[moved], weighted.shift[moved])


# ---------------------------------------------------------------------------
# The interpreter lock is released while the core works


def test_box_correction_releases_the_lock(flat):
    rng = np.random.default_rng(8)
    tracers = rng.uniform(0.0, 400.0, (200000, 3))
    displacement = rng.normal(0.0, 3.0, (1, 200000, 3))
    result = pravol.Result.from_arrays(displacement, tracers + displacement, np.ones((1, 200000)), tracers)
    call = lambda: pravol.real_space_box(result, axis=2, redshift=0.5, distances=flat, bias=1.5, sigma=10.0,
                                         verbosity="silent")
    assert other_thread_runs_during(call) >= 3


def test_lightcone_correction_releases_the_lock(flat, bias):
    result = lightcone_result(flat, n=200000, realizations=1)
    call = lambda: pravol.real_space_lightcone(result, distances=flat, bias=bias, sigma=2.0, verbosity="silent")
    assert other_thread_runs_during(call) >= 3

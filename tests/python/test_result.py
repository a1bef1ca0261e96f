"""The Result class and the records it shows: properties, views and their
owners, the sky arrays, Result.from_arrays and recompute_means."""

import gc

import numpy as np
import pytest

import pravol

N = 400
R = 3


def box_tracers(n=N, seed=11):
    return np.random.default_rng(seed).uniform(0.0, 60.0, (n, 3))


@pytest.fixture(scope="module")
def result():
    return pravol.reconstruct_box(box_tracers(), n_realizations=R, seed=5, verbosity="silent")


@pytest.fixture(scope="module")
def table():
    return pravol.DistanceTable.flat(0.31, 0.68, z_max=2.0, n_samples=4000)


def data_pointer(array):
    return array.__array_interface__["data"][0]


# ---------------------------------------------------------------------------
# A box result


ARRAYS = [
    # property, dtype, shape
    ("displacement", np.float64, (R, N, 3)),
    ("matched_random", np.float64, (R, N, 3)),
    ("valid", np.bool_, (R, N)),
    ("valid_realizations", np.uint32, (N,)),
    ("mean_displacement", np.float64, (N, 3)),
    ("tracers", np.float64, (N, 3)),
    ("lagrangian", np.float64, (N, 3)),
    ("outside_redshift_cut", np.bool_, (N,)),
    ("outside_mask", np.bool_, (N,)),
]


@pytest.mark.parametrize("name, dtype, shape", ARRAYS)
def test_array_properties_are_read_only_views(result, name, dtype, shape):
    first = getattr(result, name)
    second = getattr(result, name)
    assert first.dtype == dtype and first.shape == shape
    assert first.flags.c_contiguous and not first.flags.writeable
    # Two reads are two views of the same storage: nothing is copied.
    assert first is not second and data_pointer(first) == data_pointer(second)
    with pytest.raises(ValueError, match="read-only"):
        first[(0,) * first.ndim] = 1


def test_box_result_scalars_and_none(result):
    assert result.n_objects == N and result.n_realizations == R
    assert result.geometry == "box"
    assert result.seed == 5
    assert result.angle_unit is None
    assert result.tracers_sky is None and result.lagrangian_sky is None
    assert result.mps_profile is None
    assert isinstance(result.mps, float) and result.mps > 0
    assert isinstance(result.elapsed_seconds, float) and result.elapsed_seconds >= 0
    assert result.filtered_nside == 0
    assert not result.outside_redshift_cut.any() and not result.outside_mask.any()


def test_box_result_values_hold_together(result):
    tracers = result.tracers
    np.testing.assert_array_equal(tracers, box_tracers())
    np.testing.assert_array_equal(result.displacement, result.matched_random - tracers[None, :, :])
    assert result.valid.all()
    assert (result.valid_realizations == R).all()
    np.testing.assert_allclose(result.mean_displacement, result.displacement.mean(axis=0), rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(result.lagrangian, result.mean_displacement + tracers)


def test_box_selection(result):
    s = result.selection
    assert isinstance(s, pravol.SelectionCounts)
    assert s.redshift_cut is None and s.max_unobserved_pixels_crossed is None
    assert s.mask_applied is False
    for name in ("tracers", "tracers_outside_redshift_cut", "tracers_outside_mask", "tracers_outside_both",
                 "randoms", "randoms_outside_redshift_cut", "randoms_outside_mask", "randoms_outside_both",
                 "displacements", "displacements_crossing_mask"):
        assert getattr(s, name) == 0


def test_views_and_selection_keep_the_result_alive():
    r = pravol.reconstruct_box(box_tracers(), n_realizations=2, seed=9, verbosity="silent")
    expected = np.array(r.displacement)
    view = r.displacement
    selection = r.selection
    del r
    gc.collect()
    # Churn the allocator so that freed storage would be reused.
    junk = [np.full(expected.shape, -1.0) for _ in range(20)]
    np.testing.assert_array_equal(view, expected)
    assert selection.tracers == 0 and selection.redshift_cut is None
    del junk


def test_seed_zero_draws_and_records_a_seed():
    tracers = box_tracers()
    drawn = pravol.reconstruct_box(tracers, n_realizations=2, verbosity="silent")
    assert drawn.seed != 0
    again = pravol.reconstruct_box(tracers, n_realizations=2, seed=drawn.seed, verbosity="silent")
    assert again.displacement.tobytes() == drawn.displacement.tobytes()


# ---------------------------------------------------------------------------
# Instances without a record


def test_instance_made_through_new_never_reaches_the_core():
    bare = pravol.Result.__new__(pravol.Result)
    with pytest.raises(pravol.Error, match=r"^result is a pravol\.Result without its record"):
        pravol.recompute_means(bare)
    with pytest.raises(pravol.Error, match=r"without its record"):
        bare.displacement
    with pytest.raises(pravol.Error, match=r"without its record"):
        bare.n_objects
    table = pravol.DistanceTable.__new__(pravol.DistanceTable)
    with pytest.raises(pravol.Error, match=r"^distances is a pravol\.DistanceTable without its record"):
        pravol.to_cartesian(np.zeros((1, 3)), table, angle_unit="rad")
    with pytest.raises(pravol.Error, match=r"without its record"):
        table.distance_at(0.5)
    for cls, name in ((pravol.SelectionCounts, "tracers"), (pravol.MpsProfile, "redshift")):
        with pytest.raises(pravol.Error, match=r"without its record"):
            getattr(cls.__new__(cls), name)


def test_instance_of_a_python_subclass_passes_the_type_test():
    class Derived(pravol.Result):
        pass

    bare = Derived.__new__(Derived)
    # The type test passes; what is refused is the missing record.
    with pytest.raises(pravol.Error, match=r"^result is a pravol\.Result without its record"):
        pravol.recompute_means(bare)


# ---------------------------------------------------------------------------
# Result.from_arrays


def test_from_arrays_rebuilds_a_box_result(result):
    rebuilt = pravol.Result.from_arrays(result.displacement, result.matched_random, result.valid, result.tracers,
                                        seed=result.seed)
    assert rebuilt.geometry == "box" and rebuilt.angle_unit is None
    assert rebuilt.seed == result.seed
    assert rebuilt.n_objects == N and rebuilt.n_realizations == R
    assert rebuilt.mps is None and rebuilt.mps_profile is None and rebuilt.tracers_sky is None
    assert rebuilt.elapsed_seconds == 0.0
    assert not rebuilt.outside_redshift_cut.any() and not rebuilt.outside_mask.any()
    for name in ("displacement", "matched_random", "valid", "tracers", "valid_realizations", "mean_displacement",
                 "lagrangian"):
        assert getattr(rebuilt, name).tobytes() == getattr(result, name).tobytes(), name


def test_from_arrays_means_follow_the_valid_flags():
    rng = np.random.default_rng(3)
    displacement = rng.normal(size=(3, 4, 3))
    tracers = rng.uniform(size=(4, 3))
    valid = np.array([[1, 0, 1, 0], [0, 0, 1, 0], [1, 0, 1, 1]])
    r = pravol.Result.from_arrays(displacement, tracers[None] + displacement, valid, tracers, seed=4)
    assert list(r.valid_realizations) == [2, 0, 3, 1]
    # ((0 + d0) + d2) / 2, realizations summed in order.
    np.testing.assert_array_equal(r.mean_displacement[0], ((0.0 + displacement[0, 0]) + displacement[2, 0]) / 2)
    assert np.isnan(r.mean_displacement[1]).all() and np.isnan(r.lagrangian[1]).all()
    np.testing.assert_array_equal(r.mean_displacement[3], displacement[2, 3])
    np.testing.assert_array_equal(r.valid, valid.astype(bool))


def test_from_arrays_keeps_given_outside_flags():
    d = np.zeros((1, 3, 3))
    t = np.zeros((3, 3))
    r = pravol.Result.from_arrays(d, d, np.ones((1, 3)), t, outside_redshift_cut=[0, 1, 0], outside_mask=[1, 0, 0])
    assert list(r.outside_redshift_cut) == [False, True, False]
    assert list(r.outside_mask) == [True, False, False]


def _args(r=2, n=5):
    return dict(displacement=np.zeros((r, n, 3)), matched_random=np.zeros((r, n, 3)), valid=np.ones((r, n)),
                tracers=np.zeros((n, 3)))


def _with(**kw):
    args = _args()
    args.update(kw)
    return args


FROM_ARRAYS_ERRORS = [
    (dict(_args(), displacement=np.zeros((0, 5, 3))),
     "displacement must have shape (n_realizations, n_objects, 3), neither 0; it has shape (0, 5, 3)"),
    (dict(_args(), displacement=np.zeros((2, 0, 3))),
     "displacement must have shape (n_realizations, n_objects, 3), neither 0; it has shape (2, 0, 3)"),
    (dict(_args(), displacement=np.zeros((2, 5))),
     "displacement must have shape (n_realizations, n_objects, 3), neither 0; it has shape (2, 5)"),
    (_with(matched_random=np.zeros((2, 5))), "matched_random must have shape (2, 5, 3); it has shape (2, 5)"),
    (_with(valid=np.ones((5, 2))), "valid must have shape (2, 5); it has shape (5, 2)"),
    (_with(valid=np.array([[1, 1, 1, 1, 1], [2.0, 1, 1, 1, 1]])),
     "valid holds 2.000000 at entry 5; every entry must be 0 or 1"),
    (_with(valid=np.array([[1, 1, 1, 1, 1], [1, np.nan, 1, 1, 1]])),
     "valid holds nan at entry 6; every entry must be 0 or 1"),
    (_with(tracers=np.zeros((4, 3))), "tracers must have shape (5, 3); it has shape (4, 3)"),
    (_with(outside_redshift_cut=np.zeros(4)), "outside_redshift_cut must have shape (5,); it has shape (4,)"),
    (_with(outside_mask=[0, 0, 0.5, 0, 0]), "outside_mask holds 0.500000 at entry 2; every entry must be 0 or 1"),
    (_with(seed=-3), "seed is -3; it must lie in [0, 4294967295]"),
    (_with(angle_unit="deg"),
     "angle_unit and distances describe tracers_sky; give them with it, for a lightcone result, or not at all"),
    (_with(distances="table"),
     "angle_unit and distances describe tracers_sky; give them with it, for a lightcone result, or not at all"),
    (_with(tracers_sky=np.zeros((5, 3))), "angle_unit must be \"deg\" or \"rad\"; got None"),
    (_with(tracers_sky=np.zeros((5, 2)), angle_unit="rad"), "tracers_sky must have shape (5, 3); it has shape (5, 2)"),
    (_with(tracers_sky=np.array([[0, 95.0, 0.1]] * 5), angle_unit="deg"),
     "tracers_sky holds a declination of 95.000000 degrees at object 0, outside [-90, 90]"),
    (_with(tracers_sky=np.zeros((5, 3)), angle_unit="rad"), "distances must be an pravol.DistanceTable; got None"),
]


@pytest.mark.parametrize("kwargs, message", FROM_ARRAYS_ERRORS)
def test_from_arrays_messages(kwargs, message):
    kwargs = dict(kwargs)
    positional = [kwargs.pop(k) for k in ("displacement", "matched_random", "valid", "tracers")]
    with pytest.raises(pravol.Error) as caught:
        pravol.Result.from_arrays(*positional, **kwargs)
    assert str(caught.value) == message


# ---------------------------------------------------------------------------
# Lightcone results from arrays: sky arrays and their units


def lightcone_arrays(table, n=6):
    sky_deg = np.array([[10.0, 5.0, 0.3], [370.0, -20.0, 0.5], [-30.0, 45.0, 0.8], [359.0, 0.0, 0.2],
                        [180.0, -89.0, 1.0], [90.0, 30.0, 0.6]])[:n]
    sky_rad = sky_deg.copy()
    sky_rad[:, :2] = np.radians(sky_deg[:, :2])
    tracers = pravol.to_cartesian(sky_deg, table, angle_unit="deg")
    displacement = np.random.default_rng(2).normal(scale=5.0, size=(2, n, 3))
    return sky_deg, sky_rad, tracers, displacement


def test_lightcone_from_arrays_in_degrees(table):
    sky_deg, _, tracers, displacement = lightcone_arrays(table)
    r = pravol.Result.from_arrays(displacement, tracers + displacement, np.ones((2, 6)), tracers,
                                  tracers_sky=sky_deg, angle_unit="deg", distances=table, seed=8)
    assert r.geometry == "lightcone" and r.angle_unit == "deg"
    sky = r.tracers_sky
    # A converted copy, kept by the object and read-only.
    assert sky is r.tracers_sky
    assert sky.shape == (6, 3) and not sky.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        sky[0, 0] = 1.0
    # Right ascensions are folded into one turn: 370 shows as 10, -30 as 330.
    np.testing.assert_allclose(sky[:, 0], [10.0, 10.0, 330.0, 359.0, 180.0, 90.0], atol=1e-9)
    np.testing.assert_allclose(sky[:, 1:], sky_deg[:, 1:], atol=1e-12)
    assert ((sky[:, 0] >= 0) & (sky[:, 0] < 360)).all()
    # The Lagrangian sky positions are those of tracers + mean displacement.
    lagrangian_sky = r.lagrangian_sky
    assert lagrangian_sky is r.lagrangian_sky
    expected = pravol.to_sky(r.lagrangian, table, angle_unit="deg")
    np.testing.assert_allclose(lagrangian_sky, expected, rtol=1e-12, atol=1e-9)
    assert ((lagrangian_sky[:, 0] >= 0) & (lagrangian_sky[:, 0] < 360)).all()


def test_lightcone_from_arrays_in_radians(table):
    _, sky_rad, tracers, displacement = lightcone_arrays(table)
    r = pravol.Result.from_arrays(displacement, tracers + displacement, np.ones((2, 6)), tracers,
                                  tracers_sky=sky_rad, angle_unit="rad", distances=table)
    assert r.angle_unit == "rad"
    first, second = r.tracers_sky, r.tracers_sky
    assert first is not second and data_pointer(first) == data_pointer(second)
    assert not first.flags.writeable
    # In radians the stored values are shown as given.
    np.testing.assert_array_equal(first, sky_rad)


def test_recompute_means_keeps_storage_and_drops_the_degree_cache(table):
    sky_deg, _, tracers, displacement = lightcone_arrays(table)
    r = pravol.Result.from_arrays(displacement, tracers + displacement, np.ones((2, 6)), tracers,
                                  tracers_sky=sky_deg, angle_unit="deg", distances=table)
    views = {name: getattr(r, name) for name in ("mean_displacement", "valid_realizations", "lagrangian")}
    before = {name: (data_pointer(v), v.tobytes()) for name, v in views.items()}
    sky_before = r.lagrangian_sky
    tracers_sky = r.tracers_sky
    assert pravol.recompute_means(r) is None
    for name, view in views.items():
        # The storage behind every view handed out is the same as before.
        assert data_pointer(getattr(r, name)) == before[name][0], name
        assert data_pointer(view) == before[name][0] and view.tobytes() == before[name][1], name
    sky_after = r.lagrangian_sky
    assert sky_after is not sky_before
    np.testing.assert_array_equal(sky_after, sky_before)
    assert r.tracers_sky is tracers_sky


def test_recompute_means_matches_from_arrays(result):
    rebuilt = pravol.Result.from_arrays(result.displacement, result.matched_random, result.valid, result.tracers)
    before = rebuilt.mean_displacement.tobytes()
    pravol.recompute_means(rebuilt)
    assert rebuilt.mean_displacement.tobytes() == before == result.mean_displacement.tobytes()


def test_recompute_means_refuses_other_objects():
    with pytest.raises(pravol.Error, match=r"^result must be an pravol\.Result; got 3$"):
        pravol.recompute_means(3)

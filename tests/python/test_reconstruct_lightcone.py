"""reconstruct_lightcone and reject_mask_crossings from Python: a mock
lightcone over a patch of sky, with and without a mask and a redshift cut;
the profile of the mean particle separation against NumPy; the order in
which the arguments are judged; and the same bytes on any number of threads."""

import math
import re

import numpy as np
import pytest

import pravol
from pravol import Error, Mask

from concurrency import digest_with_threads, other_thread_runs_during

healpy = pytest.importorskip("healpy")

WHOLE_SKY = 129600.0 / math.pi
# The patch of the mock, in degrees, and the band of it that the mask hides.
RA, DEC = (10.0, 60.0), (-20.0, 20.0)
HOLE = (30.0, 38.0)
NSIDE = 16


def patch_area():
    width = math.radians(RA[1] - RA[0])
    return width * (math.sin(math.radians(DEC[1])) - math.sin(math.radians(DEC[0]))) * (180 / math.pi) ** 2


def mock(table, n, seed, z=(0.2, 0.5)):
    """Sky rows in degrees, uniform in comoving volume over the patch."""
    rng = np.random.default_rng(seed)
    ra = rng.uniform(*RA, n)
    sin_dec = rng.uniform(*np.sin(np.radians(DEC)), n)
    lo, hi = table.distance_at(list(z)) ** 3
    d = np.cbrt(rng.uniform(lo, hi, n))
    return np.column_stack([ra, np.degrees(np.arcsin(sin_dec)), table.redshift_at(d)])


@pytest.fixture(scope="module")
def catalogue(table):
    return mock(table, 3000, 1), mock(table, 9000, 2)


def footprint(nest=False):
    """The patch and a margin, without the band of the hole, as a map in RING
    or NESTED order."""
    theta, phi = healpy.pix2ang(NSIDE, np.arange(healpy.nside2npix(NSIDE)), nest=nest)
    ra, dec = np.degrees(phi), 90.0 - np.degrees(theta)
    inside = (ra > RA[0] - 2) & (ra < RA[1] + 2) & (dec > DEC[0] - 2) & (dec < DEC[1] + 2)
    hidden = (ra > HOLE[0]) & (ra < HOLE[1])
    return (inside & ~hidden).astype(np.int32)


@pytest.fixture(scope="module")
def mask():
    return Mask.from_array(footprint())


def brute_profile(z, area, n_bins, table):
    """The profile by its definition: equal bins over [zmin, zmax], shell
    volumes of the observed fraction of the sky, the density to the -1/3."""
    lo, hi = z.min(), z.max()
    dz = (hi - lo) / n_bins
    index = np.clip(((z - lo) / dz).astype(np.int64), 0, n_bins - 1)
    count = np.bincount(index, minlength=n_bins)
    edges = lo + dz * np.arange(n_bins + 1)
    edges[-1] = hi
    d = table.distance_at(edges)
    volume = 4 * np.pi / 3 * np.diff(d ** 3) * area / WHOLE_SKY
    mps = (count / volume) ** (-1 / 3)
    order = np.argsort(mps, kind="stable")
    cumulative = np.cumsum(count[order])
    median = mps[order][np.argmax(cumulative >= cumulative[-1] * 0.5)]
    return (edges[:-1] + edges[1:]) / 2, mps, count, median


LINE = re.compile(r"^pravol: reconstructLightcone: (\d+) realizations? of (\d+) tracers in \d+\.\d\d s; "
                  r"(\d+) without a valid displacement$")


# ---------------------------------------------------------------------------
# End to end


def test_patch_without_mask_or_cut(table, catalogue, capsys):
    tracers, randoms = catalogue
    result = pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=patch_area(), n_bins=4, distances=table,
                                          angle_unit="deg", n_realizations=2, seed=5)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and LINE.match(lines[0]).groups() == ("2", "3000", "0")

    assert result.geometry == "lightcone" and result.angle_unit == "deg"
    assert result.n_objects == 3000 and result.seed == 5 and result.mps is None
    np.testing.assert_allclose(result.tracers_sky, tracers, rtol=1e-14, atol=1e-12)
    np.testing.assert_array_equal(result.tracers, pravol.to_cartesian(tracers, table, angle_unit="deg"))
    assert result.valid.all() and not result.outside_redshift_cut.any() and not result.outside_mask.any()
    assert result.filtered_nside == 0
    np.testing.assert_array_equal(result.displacement, result.matched_random - result.tracers)
    np.testing.assert_allclose(result.mean_displacement, result.displacement.mean(axis=0), rtol=1e-12, atol=1e-9)
    # Each tracer of a realization has its own random, taken from those given.
    cartesian_randoms = pravol.to_cartesian(randoms, table, angle_unit="deg")
    given = {tuple(row) for row in cartesian_randoms}
    for r in range(2):
        assert len({tuple(row) for row in result.matched_random[r]}) == 3000
        assert all(tuple(row) in given for row in result.matched_random[r])
    # Lagrangian positions back on the sky, through the result's table.
    np.testing.assert_allclose(result.lagrangian_sky,
                               pravol.to_sky(result.lagrangian, table, angle_unit="deg"), rtol=1e-12, atol=1e-9)

    centres, mps, count, median = brute_profile(tracers[:, 2], patch_area(), 4, table)
    profile = result.mps_profile
    np.testing.assert_array_equal(profile.count, count)
    np.testing.assert_allclose(profile.redshift, centres, rtol=1e-14)
    np.testing.assert_allclose(profile.mps, mps, rtol=1e-10)
    assert profile.representative == pytest.approx(median, rel=1e-10)
    assert profile.representative in set(profile.mps)
    assert (profile.redshift_min, profile.redshift_max) == (tracers[:, 2].min(), tracers[:, 2].max())
    assert repr(result.selection) == "SelectionCounts(no selection)"


def test_mask_and_cut(table, catalogue, mask, capsys):
    tracers, randoms = catalogue
    cut = (0.25, 0.45)
    result = pravol.reconstruct_lightcone(tracers, randoms, mask=mask, n_bins=2, distances=table, angle_unit="deg",
                                          redshift_cut=cut, n_realizations=2, seed=8, verbosity="detailed")
    out_cut = (tracers[:, 2] < cut[0]) | (tracers[:, 2] > cut[1])
    out_mask = ~mask.allows(tracers[:, 0], tracers[:, 1], angle_unit="deg")
    r_out_cut = (randoms[:, 2] < cut[0]) | (randoms[:, 2] > cut[1])
    r_out_mask = ~mask.allows(randoms[:, 0], randoms[:, 1], angle_unit="deg")
    assert out_mask.sum() > 100 and (out_cut & out_mask).sum() > 10
    left_out = out_cut | out_mask

    np.testing.assert_array_equal(result.outside_redshift_cut, out_cut)
    np.testing.assert_array_equal(result.outside_mask, out_mask)
    assert not result.valid[:, left_out].any()
    assert np.isnan(result.displacement[:, left_out]).all() and np.isnan(result.matched_random[:, left_out]).all()
    assert np.isnan(result.mean_displacement[left_out]).all()
    assert (result.valid_realizations[left_out] == 0).all()
    # Left-out tracers are still placed from their sky rows.
    np.testing.assert_array_equal(result.tracers, pravol.to_cartesian(tracers, table, angle_unit="deg"))

    s = result.selection
    assert s.redshift_cut == cut and s.mask_applied
    assert (s.tracers, s.tracers_outside_redshift_cut, s.tracers_outside_mask, s.tracers_outside_both) == (
        3000, out_cut.sum(), out_mask.sum(), (out_cut & out_mask).sum())
    assert (s.randoms, s.randoms_outside_redshift_cut, s.randoms_outside_mask, s.randoms_outside_both) == (
        9000, r_out_cut.sum(), r_out_mask.sum(), (r_out_cut & r_out_mask).sum())
    # The crossing filter ran with the default threshold.
    assert result.filtered_nside == NSIDE and s.max_unobserved_pixels_crossed == 0
    assert s.displacements == 2 * (~left_out).sum()
    assert s.displacements_crossing_mask == s.displacements - result.valid.sum() > 0

    kept = ~left_out
    _, mps, count, _ = brute_profile(tracers[kept, 2], mask.sky_area_deg2, 2, table)
    np.testing.assert_array_equal(result.mps_profile.count, count)
    np.testing.assert_allclose(result.mps_profile.mps, mps, rtol=1e-10)

    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == (f"pravol: kept {kept.sum()} of 3000 tracers: {out_cut.sum()} outside the redshift cut "
                        f"[0.25, 0.45], {out_mask.sum()} outside the mask ({(out_cut & out_mask).sum()} outside both)")
    assert lines[1].startswith(f"pravol: kept {9000 - (r_out_cut | r_out_mask).sum()} of 9000 randoms: ")
    assert lines[2] == (f"pravol: rejected {s.displacements_crossing_mask} of {s.displacements} displacements "
                        f"crossing more than 0 unobserved pixels")
    assert lines[3].startswith("pravol: mps(z) from ") and lines[3].endswith(" Mpc/h in 2 bins over "
                                                                              f"[{tracers[kept, 2].min():.6g}, "
                                                                              f"{tracers[kept, 2].max():.6g}]")
    groups = LINE.match(lines[4]).groups()
    assert groups[:2] == ("2", "3000") and int(groups[2]) == (result.valid_realizations == 0).sum()
    assert repr(s) == "\n".join(lines[:3])

    # Without the filter the mask still selects, and no line reports rejections.
    unfiltered = pravol.reconstruct_lightcone(tracers, randoms, mask=mask, n_bins=2, distances=table,
                                              angle_unit="deg", redshift_cut=cut, n_realizations=2, seed=8,
                                              reject_crossings=False)
    assert unfiltered.filtered_nside == 0 and unfiltered.selection.max_unobserved_pixels_crossed is None
    assert "pravol: rejected" not in capsys.readouterr().out
    np.testing.assert_array_equal(unfiltered.outside_mask, out_mask)
    # The filter only invalidates: the pairing is the same.
    np.testing.assert_array_equal(unfiltered.displacement, result.displacement)
    assert (unfiltered.valid >= result.valid).all()


def thin_bin(z, n_bins):
    """The profile's refusal of the first bin of z below 278 tracers, by its definition."""
    lo, hi = z.min(), z.max()
    dz = (hi - lo) / n_bins
    count = np.bincount(np.clip(((z - lo) / dz).astype(np.int64), 0, n_bins - 1), minlength=n_bins)
    b = int(np.flatnonzero(count < 278)[0])
    return (f"redshift bin {b} of {n_bins}, covering [{b * dz + lo:.6f}, {(b + 1) * dz + lo:.6f}], holds {count[b]} "
            f"tracers, below the 278 needed for its density to be meaningful to 2.000000 per cent; this catalog of "
            f"{len(z)} tracers supports at most {max(1, len(z) // 278)} bins")


def test_a_nested_map_read_as_ring_is_named_in_the_failure(table):
    # The footprint's NESTED map given without nest=True: the mask is
    # scattered over the sky, and keeps few of the tracers.
    tracers, randoms = mock(table, 20000, 3), mock(table, 60000, 4)
    wrong = Mask.from_array(footprint(nest=True))
    kept = wrong.allows(tracers[:, 0], tracers[:, 1], angle_unit="deg")
    kept_randoms = wrong.allows(randoms[:, 0], randoms[:, 1], angle_unit="deg")
    right = Mask.from_array(footprint(nest=True), nest=True)
    assert right.sky_area_deg2 == wrong.sky_area_deg2
    assert kept.mean() < 0.15 < 0.8 < right.allows(tracers[:, 0], tracers[:, 1], angle_unit="deg").mean()

    def refusal(*args, **kwargs):
        with pytest.raises(Error) as caught:
            pravol.reconstruct_lightcone(*args, n_bins=8, distances=table, angle_unit="deg", **kwargs)
        return str(caught.value)

    # The kept objects alone drop nothing: today's message, exactly.
    today = refusal(tracers[kept], randoms[kept_randoms], sky_area_deg2=wrong.sky_area_deg2)
    assert today == thin_bin(tracers[kept, 2], 8)
    k = kept.sum()
    assert refusal(tracers, randoms, mask=wrong) == (
        f"the mask kept {k} of 20000 tracers ({20000 - k} outside the mask): " + today)
    assert refusal(tracers, randoms, mask=wrong, redshift_cut=(0.1, 0.6)) == (
        f"the redshift cut [0.100000, 0.600000] and the mask kept {k} of 20000 tracers ({20000 - k} outside the "
        f"mask): " + today)
    # A cut that leaves out randoms only leaves the tracers' message as it was.
    assert refusal(tracers[kept], np.vstack([randoms[kept_randoms], mock(table, 100, 5, z=(0.6, 0.7))]),
                   sky_area_deg2=wrong.sky_area_deg2, redshift_cut=(0.1, 0.6)) == today


def test_radians_and_degrees_and_cartesian_arrays(table, catalogue):
    tracers, randoms = catalogue
    common = dict(sky_area_deg2=patch_area(), n_bins=3, distances=table, seed=4, verbosity="silent",
                  redshift_cut=(0.0, 0.48))
    in_degrees = pravol.reconstruct_lightcone(tracers, randoms, angle_unit="deg", **common)
    rad = tracers.copy(), randoms.copy()
    for rows in rad:
        rows[:, :2] *= 0.017453292519943295
    in_radians = pravol.reconstruct_lightcone(*rad, angle_unit="rad", **common)
    assert in_radians.angle_unit == "rad"
    np.testing.assert_array_equal(in_radians.displacement, in_degrees.displacement)
    np.testing.assert_array_equal(in_radians.tracers_sky, rad[0])
    assert in_degrees.tracers_sky is in_degrees.tracers_sky
    assert in_radians.tracers_sky is not in_radians.tracers_sky

    # Cartesian positions, when given, are used as they are, for every tracer.
    positions = pravol.to_cartesian(tracers, table, angle_unit="deg")
    positions[0] = (1.0, 2.0, 3.0)
    out = np.flatnonzero(tracers[:, 2] > 0.48)
    given = pravol.reconstruct_lightcone(tracers, randoms, angle_unit="deg", tracers=positions,
                                         randoms=pravol.to_cartesian(randoms, table, angle_unit="deg"), **common)
    np.testing.assert_array_equal(given.tracers, positions)
    assert not given.valid[:, out].any()


def test_mps_profile_at(table, catalogue):
    tracers, randoms = catalogue
    result = pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=patch_area(), n_bins=5, distances=table,
                                          angle_unit="deg", seed=2, verbosity="silent")
    profile = result.mps_profile
    z = np.linspace(profile.redshift[0], profile.redshift[-1], 41)
    np.testing.assert_allclose(profile.at(z), np.interp(z, profile.redshift, profile.mps), rtol=1e-13)
    assert profile.at(0.3).shape == () and profile.at(0.3).dtype == np.float64
    assert profile.at([[0.3, 0.31], [0.32, 0.33]]).shape == (2, 2)
    # Beyond the centres the end segments continue.
    (z0, z1), (m0, m1) = profile.redshift[:2], profile.mps[:2]
    assert profile.at(0.2) == pytest.approx(m0 + (0.2 - z0) * (m1 - m0) / (z1 - z0), rel=1e-12)
    # Far enough out, a segment of either sign reaches zero on one side.
    slope = (m1 - m0) / (z1 - z0)
    beyond = z0 - 2 * m0 / slope
    with pytest.raises(Error, match=r"^the mean particle separation profile, extrapolated linearly from its "
                                    r"terminal nodes at z = \d\.\d{6} and z = \d\.\d{6}, gives -\d+\.\d{6} at "
                                    r"z = -?\d+\.\d{6}; it must be positive\. Use fewer redshift bins, so that the "
                                    r"terminal bins are less noisy$"):
        profile.at([0.3, beyond])
    with pytest.raises(Error, match="^z cannot be converted to a float64 array"):
        profile.at("high")
    # The profile refers into the result and keeps it alive.
    del result
    assert profile.at(0.3) > 0


def test_lightcone_result_arrays(table, catalogue):
    tracers, randoms = catalogue
    wrapped = tracers.copy()
    wrapped[:10, 0] += 360.0  # shown folded back into [0, 360)
    result = pravol.reconstruct_lightcone(wrapped, randoms, sky_area_deg2=patch_area(), n_bins=2, distances=table,
                                          angle_unit="deg", seed=6, verbosity="silent")
    shown = result.tracers_sky
    assert shown is result.tracers_sky and result.lagrangian_sky is result.lagrangian_sky
    assert ((shown[:, 0] >= 0) & (shown[:, 0] < 360)).all()
    np.testing.assert_allclose(shown[:10, 0], tracers[:10, 0], rtol=1e-12)
    for array in (shown, result.lagrangian_sky, result.displacement, result.outside_mask):
        with pytest.raises(ValueError, match="read-only"):
            array[0] = 0
    # The views keep the result alive.
    displacement = result.displacement
    profile = result.mps_profile
    expected = displacement.copy()
    del result
    np.testing.assert_array_equal(displacement, expected)
    assert profile.count.sum() == 3000


def test_other_threads_run_during_the_reconstruction(table):
    tracers, randoms = mock(table, 40000, 3), mock(table, 80000, 4)
    call = lambda: pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=patch_area(), n_bins=4,
                                                distances=table, angle_unit="deg", n_realizations=2, seed=1,
                                                verbosity="silent")
    assert other_thread_runs_during(call) >= 3


# ---------------------------------------------------------------------------
# Arguments: the first wrong one in the order of conversion is reported


def test_argument_order(table, catalogue, mask):
    tracers, randoms = catalogue
    good = dict(sky_area_deg2=patch_area(), n_bins=2, distances=table, angle_unit="deg")

    def refused(*args, **changes):
        kwargs = dict(good, **changes)
        for key in [k for k, v in changes.items() if v is ...]:
            del kwargs[key]
        with pytest.raises(Error) as caught:
            pravol.reconstruct_lightcone(*(args or (tracers, randoms)), **kwargs)
        return str(caught.value)

    bad_dec = randoms.copy()
    bad_dec[5, 1] = 91.0
    cases = [
        # (what it shows, arguments, changes, start of the message)
        ("distances first", (np.zeros((2, 2)), None), dict(distances=1, angle_unit="x"),
         "distances must be an pravol.DistanceTable; got 1"),
        ("then the unit", (np.zeros((2, 2)), None), dict(angle_unit="x"),
         "angle_unit must be \"deg\" or \"rad\"; got 'x'"),
        ("then the tracers' sky rows", (np.zeros((2, 2)), None), {}, "tracers_sky must have shape (N, 3)"),
        ("then the randoms' sky rows", (tracers, None), {}, "randoms_sky must have shape (N, 3); it has shape ()"),
        ("declinations in degrees", (tracers, bad_dec), dict(tracers=tracers),
         "randoms_sky holds a declination of 91.000000 degrees at object 5, outside [-90, 90]"),
        ("one Cartesian array", (), dict(tracers=tracers, mask=mask), "give both tracers and randoms, or neither"),
        ("area and mask", (), dict(mask=mask, n_bins=-1),
         "give sky_area_deg2 or mask, not both; with a mask the sky area is the mask's"),
        ("neither", (), dict(sky_area_deg2=None), "give sky_area_deg2 or mask; one is required"),
        ("the area", (), dict(sky_area_deg2="large", n_bins=-1), "sky_area_deg2 must be a real number; got 'large'"),
        ("the mask", (), dict(sky_area_deg2=None, mask=table), "mask must be an pravol.Mask; got "),
        ("n_bins", (), dict(n_bins=-1, seed=-1), "n_bins is -1; it must lie in [0, 4294967295]"),
        ("the settings", (), dict(seed=-1, reject_crossings=1), "seed is -1; it must lie in [0, 4294967295]"),
        ("reject_crossings", (), dict(reject_crossings=1, verbosity="loud"),
         "reject_crossings must be True or False; got 1"),
        ("the threshold", (), dict(max_unobserved_pixels_crossed=-2, verbosity="loud"),
         "max_unobserved_pixels_crossed is -2; it must lie in [0, 4294967295]"),
        ("verbosity", (), dict(verbosity="loud", redshift_cut=(1, 2, 3)), "verbosity must be \"silent\""),
        ("a cut of three values", (), dict(redshift_cut=(0.2, 0.6, 1.0), tracers=1, randoms=1),
         "redshift_cut must be a (min, max) pair; it holds 3 values"),
        ("a two-dimensional cut", (), dict(redshift_cut=[[0.2, 0.6]]),
         "redshift_cut must be one-dimensional; it has shape (1, 2)"),
        ("the Cartesian tracers", (), dict(tracers=np.zeros(3), randoms=np.zeros(3)), "tracers must have shape (N, 3)"),
        ("the Cartesian randoms", (), dict(tracers=np.zeros((3000, 3)), randoms=np.zeros(3)),
         "randoms must have shape (N, 3)"),
        # The core judges the rest.
        ("a reversed cut", (), dict(redshift_cut=(0.6, 0.2)),
         "the redshift cut is [0.600000, 0.200000]; its lower bound exceeds the upper one"),
        ("a NaN bound", (), dict(redshift_cut=(np.nan, 0.6)), "a bound of the redshift cut is NaN"),
        ("no bins", (), dict(n_bins=0), "nBins is zero; at least one redshift bin is required"),
        ("a cut keeping too little", (), dict(redshift_cut=(0.2, 0.201)), "the redshift cut [0.200000, 0.201000] keeps "),
        ("a mask hiding everything", (), dict(sky_area_deg2=None, mask=Mask.from_array(np.zeros(12))),
         "the mask keeps 0 of 3000 tracers (3000 dropped); at least 114 are required"),
        ("too many bins", (), dict(n_bins=11), "redshift bin 0 of 11, covering ["),
        ("the whole sky and more", (), dict(sky_area_deg2=41253.0), "the sky area is 41253.000000 square degrees"),
    ]
    for what, args, changes, start in cases:
        message = refused(*args, **changes)
        assert message.startswith(start), (what, message)


def test_required_keywords(table, catalogue):
    tracers, randoms = catalogue
    with pytest.raises(TypeError):
        pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=100.0, n_bins=1, distances=table)
    with pytest.raises(TypeError):
        pravol.reconstruct_lightcone(tracers, randoms, 100.0, n_bins=1, distances=table, angle_unit="deg")


def test_silent_and_failing_calls_print_nothing(table, catalogue, capsys):
    tracers, randoms = catalogue
    pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=patch_area(), n_bins=1, distances=table,
                                 angle_unit="deg", verbosity="silent")
    with pytest.raises(Error):
        pravol.reconstruct_lightcone(tracers, randoms[:100], sky_area_deg2=patch_area(), n_bins=1,
                                     distances=table, angle_unit="deg", verbosity="detailed")
    assert capsys.readouterr().out == ""


def test_a_random_beyond_the_table_is_named_by_its_input_row(table, catalogue):
    tracers, randoms = catalogue
    randoms = randoms.copy()
    randoms[20, 2] = 2.5  # beyond the table, which ends at z = 2
    expected = ("object 20 of the random sky array: the redshift 2.500000 is outside the tabulated range "
                "[0.000000, 2.000000]")
    # With randoms 0 to 4 below the cut, random 20 is the sixteenth kept one; its row stays 20.
    for cut, below in [(None, []), ((0.15, 3.0), range(5))]:
        randoms[list(below), 2] = 0.1
        with pytest.raises(Error) as caught:
            pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=patch_area(), n_bins=1, distances=table,
                                         angle_unit="deg", redshift_cut=cut, verbosity="silent")
        assert str(caught.value) == expected


# ---------------------------------------------------------------------------
# reject_mask_crossings


def test_a_cell_far_below_the_separation_gives_the_same_bytes(table, catalogue):
    # Millions of cells per tracer, once refused in terms of a separation
    # that reconstruct_lightcone does not take: the grids take coarser
    # cells, and the mock has no distance ties.
    tracers, randoms = catalogue
    options = dict(sky_area_deg2=patch_area(), n_bins=4, distances=table, angle_unit="deg", seed=5, verbosity="silent")
    fine = pravol.reconstruct_lightcone(tracers, randoms, cell_size=0.01, **options)
    default = pravol.reconstruct_lightcone(tracers, randoms, **options)
    assert fine.displacement.tobytes() == default.displacement.tobytes()
    assert fine.matched_random.tobytes() == default.matched_random.tobytes()


def test_reject_mask_crossings_after_the_call(table, catalogue, mask):
    tracers, randoms = catalogue
    result = pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=patch_area(), n_bins=2, distances=table,
                                          angle_unit="deg", n_realizations=2, seed=3, verbosity="silent")
    selection = result.selection
    mean_view = result.mean_displacement
    before_sky = result.lagrangian_sky
    before_mean = mean_view.copy()
    assert repr(selection) == "SelectionCounts(no selection)"

    assert pravol.reject_mask_crossings(result, mask) is None
    assert result.filtered_nside == NSIDE
    assert selection.max_unobserved_pixels_crossed == 0
    assert selection.displacements == 6000
    rejected = selection.displacements_crossing_mask
    assert rejected == 6000 - result.valid.sum() > 0
    assert repr(selection) == (f"pravol: rejected {rejected} of 6000 displacements crossing more than 0 "
                               f"unobserved pixels")
    # A later filter with a looser threshold rejects nothing more, and is recorded.
    pravol.reject_mask_crossings(result, mask, 2)
    assert selection.max_unobserved_pixels_crossed == 2
    assert selection.displacements_crossing_mask == rejected and selection.displacements == 6000
    # Views show the new means; the degree array read before keeps the old ones.
    changed = ~np.isclose(mean_view, before_mean, equal_nan=True).all(axis=1)
    assert changed.any()
    after_sky = result.lagrangian_sky
    assert after_sky is not before_sky
    assert not np.array_equal(after_sky[changed], before_sky[changed], equal_nan=True)

    # A second filter against another NSIDE is refused by the core.
    with pytest.raises(Error, match=rf"^this result was already filtered against a mask of NSIDE {NSIDE}, and this "
                                    r"mask has NSIDE 1; "):
        pravol.reject_mask_crossings(result, Mask.from_array(np.ones(12)))
    for args, start in [((None, mask), "result must be an pravol.Result; got None"),
                        ((result, None), "mask must be an pravol.Mask; got None"),
                        ((result, mask, -1), "max_unobserved_pixels_crossed is -1; it must lie in ")]:
        with pytest.raises(Error) as caught:
            pravol.reject_mask_crossings(*args)
        assert str(caught.value).startswith(start)


def test_views_read_before_a_filter_show_what_it_left(table, catalogue, mask):
    # In radians every sky array is a view too. The filter rewrites the flags
    # and the summaries; views read before it must see the new values in the
    # same storage, never storage the result no longer holds.
    sky = [rows.copy() for rows in catalogue]
    for rows in sky:
        rows[:, :2] = np.radians(rows[:, :2])
    result = pravol.reconstruct_lightcone(*sky, sky_area_deg2=patch_area(), n_bins=2, distances=table,
                                          angle_unit="rad", n_realizations=2, seed=3, verbosity="silent")
    names = ("valid", "valid_realizations", "mean_displacement", "lagrangian", "lagrangian_sky")
    views = {name: getattr(result, name) for name in names}
    valid_before = views["valid"].copy()
    pravol.reject_mask_crossings(result, mask)
    assert (views["valid"] != valid_before).any()
    for name in names:
        now = getattr(result, name)
        assert now.__array_interface__["data"][0] == views[name].__array_interface__["data"][0], name
        np.testing.assert_array_equal(views[name], now)


# ---------------------------------------------------------------------------
# The same seed gives the same bytes on any number of threads


DIGEST_SCRIPT = """
import hashlib, numpy as np, pravol
table = pravol.DistanceTable.flat(0.31, 0.68, z_max=2.0, n_samples=20000)
rng = np.random.default_rng(8)
def sky(n):
    return np.column_stack([rng.uniform(10, 60, n), np.degrees(np.arcsin(rng.uniform(-0.34, 0.34, n))),
                            rng.uniform(0.2, 0.5, n)])
tracers, randoms = sky(3000), sky(10000)
values = np.ones(12 * 16 * 16)
values[::7] = 0
mask = pravol.Mask.from_array(values)
digest = hashlib.sha256()
for kwargs in (dict(mask=mask, max_unobserved_pixels_crossed=1), dict(sky_area_deg2=2000.0)):
    result = pravol.reconstruct_lightcone(tracers, randoms, n_bins=3, distances=table, angle_unit="deg",
                                          n_realizations=3, seed=7, redshift_cut=(0.22, 0.48), verbosity="silent",
                                          **kwargs)
    for name in ("displacement", "matched_random", "valid", "valid_realizations", "mean_displacement",
                 "lagrangian", "lagrangian_sky"):
        digest.update(getattr(result, name).tobytes())
    digest.update(result.mps_profile.mps.tobytes())
print(digest.hexdigest())
"""


def test_identical_bytes_on_one_and_eight_threads(tmp_path):
    one = digest_with_threads(DIGEST_SCRIPT, 1, tmp_path)
    assert len(one) == 64
    assert one == digest_with_threads(DIGEST_SCRIPT, 8, tmp_path)

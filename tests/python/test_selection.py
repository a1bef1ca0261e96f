"""Selection by redshift cut and mask as Python sees it: SelectionCounts and
its repr, the objects at the bounds of a cut, objects outside both, and the
refusals when the selection keeps too little."""

import math

import numpy as np
import pytest

import pravol
from pravol import Error, Mask


def sky(n, seed, z=(0.2, 0.5)):
    """Degrees over ra [10, 60], dec [-20, 20]; redshifts uniform (the
    selection does not care about the volume)."""
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(10, 60, n),
                            np.degrees(np.arcsin(rng.uniform(-0.342, 0.342, n))),
                            rng.uniform(*z, n)])


AREA = 2000.0


def run(tracers, randoms, table, **kwargs):
    kwargs.setdefault("sky_area_deg2", None if "mask" in kwargs else AREA)
    return pravol.reconstruct_lightcone(tracers, randoms, n_bins=1, distances=table, angle_unit="deg", seed=3,
                                        verbosity="silent", **kwargs)


def test_box_result_has_no_selection():
    result = pravol.reconstruct_box(np.random.default_rng(1).uniform(0, 50, (500, 3)), seed=1, verbosity="silent")
    s = result.selection
    assert s.redshift_cut is None and s.max_unobserved_pixels_crossed is None and s.mask_applied is False
    assert (s.tracers, s.randoms, s.displacements, s.displacements_crossing_mask) == (0, 0, 0, 0)
    assert repr(s) == "SelectionCounts(no selection)"
    assert result.mps_profile is None
    # An instance without a record has the plain repr, which the refusal of
    # its properties shows.
    bare = pravol.SelectionCounts.__new__(pravol.SelectionCounts)
    assert repr(bare).startswith("<pravol._pravol.SelectionCounts object at ")
    with pytest.raises(Error, match=r"^self is a pravol\.SelectionCounts without its record"):
        bare.tracers


def test_bounds_of_the_cut_are_inside(table):
    tracers, randoms = sky(1000, 1), sky(3000, 2, z=(0.2, 0.6))
    tracers[:5, 2] = 0.25
    tracers[5:10, 2] = 0.45
    tracers[10:15, 2] = np.nextafter(0.45, 1.0)
    result = run(tracers, randoms, table, redshift_cut=(0.25, 0.45))
    assert not result.outside_redshift_cut[:10].any()
    assert result.outside_redshift_cut[10:15].all()
    assert result.valid[0, :10].all()
    np.testing.assert_array_equal(result.outside_redshift_cut, (tracers[:, 2] < 0.25) | (tracers[:, 2] > 0.45))


def test_a_cut_of_one_redshift_keeps_only_that_redshift(table):
    tracers, randoms = sky(1000, 3), sky(3000, 4)
    tracers[:400, 2] = 0.3
    randoms[:400, 2] = 0.3
    # The 400 kept tracers share one redshift, which leaves no spread to bin;
    # the refusal says what the cut kept.
    with pytest.raises(Error, match=r"^the redshift cut \[0\.300000, 0\.300000\] kept 400 of 1000 tracers \(600 outside "
                                    r"the redshift cut\): every tracer is at redshift 0\.300000; the mean particle "
                                    r"separation cannot be measured in redshift bins$"):
        run(tracers, randoms, table, redshift_cut=(0.3, 0.3))


def test_one_sided_and_open_cuts(table):
    tracers, randoms = sky(1000, 5), sky(3000, 6)
    one_sided = run(tracers, randoms, table, redshift_cut=(-math.inf, 0.45))
    s = one_sided.selection
    assert s.redshift_cut == (-math.inf, 0.45)
    out_t, out_r = (tracers[:, 2] > 0.45).sum(), (randoms[:, 2] > 0.45).sum()
    assert repr(s) == (f"pravol: kept {1000 - out_t} of 1000 tracers: {out_t} outside the redshift cut [-inf, 0.45]\n"
                       f"pravol: kept {3000 - out_r} of 3000 randoms: {out_r} outside the redshift cut [-inf, 0.45]")
    # (-inf, inf) is no cut at all.
    open_cut = run(tracers, randoms, table, redshift_cut=(-math.inf, math.inf))
    assert open_cut.selection.redshift_cut is None
    assert repr(open_cut.selection) == "SelectionCounts(no selection)"
    assert run(tracers, randoms, table, redshift_cut=None).selection.redshift_cut is None


def test_a_cut_of_randoms_only_still_reports_both(table, capsys):
    tracers, randoms = sky(1000, 7, z=(0.2, 0.4)), sky(3000, 8, z=(0.2, 0.6))
    result = pravol.reconstruct_lightcone(tracers, randoms, sky_area_deg2=AREA, n_bins=1, distances=table,
                                          angle_unit="deg", seed=3, redshift_cut=(0.2, 0.4))
    lines = capsys.readouterr().out.splitlines()
    out_r = (randoms[:, 2] > 0.4).sum()
    assert lines[0] == "pravol: kept 1000 of 1000 tracers: 0 outside the redshift cut [0.2, 0.4]"
    assert lines[1] == f"pravol: kept {3000 - out_r} of 3000 randoms: {out_r} outside the redshift cut [0.2, 0.4]"
    assert lines[2].startswith("pravol: reconstructLightcone: 1 realization of 1000 tracers in ")
    assert result.valid.all()


def test_outside_both_is_counted_once_in_the_kept(table):
    tracers, randoms = sky(2000, 9), sky(6000, 10)
    values = np.ones(12 * 8 * 8)
    values[::5] = 0
    mask = Mask.from_array(values)
    result = run(tracers, randoms, table, mask=mask, redshift_cut=(0.22, 0.48), reject_crossings=False)
    out_cut = (tracers[:, 2] < 0.22) | (tracers[:, 2] > 0.48)
    out_mask = ~mask.allows(tracers[:, 0], tracers[:, 1], angle_unit="deg")
    both = out_cut & out_mask
    assert both.sum() > 0
    s = result.selection
    assert (s.tracers_outside_redshift_cut, s.tracers_outside_mask, s.tracers_outside_both) == (
        out_cut.sum(), out_mask.sum(), both.sum())
    kept = 2000 - out_cut.sum() - out_mask.sum() + both.sum()
    assert kept == (~(out_cut | out_mask)).sum()
    assert repr(s).split("\n")[0] == (f"pravol: kept {kept} of 2000 tracers: {out_cut.sum()} outside the redshift cut "
                                      f"[0.22, 0.48], {out_mask.sum()} outside the mask ({both.sum()} outside both)")
    assert len(repr(s).split("\n")) == 2  # no filter ran


def test_the_selection_refers_into_the_result(table):
    tracers, randoms = sky(1000, 11), sky(3000, 12)
    result = run(tracers, randoms, table)
    selection = result.selection
    assert selection.max_unobserved_pixels_crossed is None
    pravol.reject_mask_crossings(result, Mask.from_array(np.ones(12)), 3)
    assert selection.max_unobserved_pixels_crossed == 3
    assert repr(selection) == "pravol: rejected 0 of 1000 displacements crossing more than 3 unobserved pixels"
    del result
    assert selection.tracers == 1000


def test_too_few_kept_tracers_or_randoms(table):
    tracers = sky(3000, 13)
    z = np.sort(tracers[:, 2])
    with pytest.raises(Error) as caught:
        run(tracers, sky(9000, 14), table, redshift_cut=(0.0, z[112]))
    assert str(caught.value) == (f"the redshift cut [0.000000, {z[112]:.6f}] keeps 113 of 3000 tracers (2887 dropped); "
                                 f"at least 114 are required")

    # 114 tracers kept and 227 randoms below the cut, for two realizations.
    randoms = sky(1000, 15, z=(0.6, 0.9))
    randoms[:227, 2] = 0.2
    with pytest.raises(Error) as caught:
        run(tracers, randoms, table, redshift_cut=(0.0, z[113]), n_realizations=2)
    assert str(caught.value) == (f"the redshift cut [0.000000, {z[113]:.6f}] keeps 227 of 1000 randoms (773 dropped), "
                                 f"for 114 tracers kept; 2 realizations need 228")

    # With a mask and no cut the subject is the mask.
    values = np.zeros(12)
    values[11] = 1  # a base pixel far from the patch
    with pytest.raises(Error, match=r"^the mask keeps 0 of 3000 tracers \(3000 dropped\); at least 114 are required$"):
        run(tracers, sky(9000, 14), table, mask=Mask.from_array(values))

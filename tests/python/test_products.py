"""The product files: displacements, displacement field, real-space catalogue
and mps profile, read back with astropy.io.fits and with io.read, in FITS and
in ASCII; their columns, units and keywords; group lists; and the order in
which the writers convert their arguments."""

import math
import os

import numpy as np
import pytest
from astropy.io import fits

import pravol
from pravol import io

N_BOX, R = 300, 2
DISPLACEMENT_GROUPS = ("index, tracer_sky, lagrangian_sky, tracer, lagrangian, displacement, "
                       "valid_realizations, selection")
CATALOG_GROUPS = "index, sky, cartesian, valid_realizations, neighbours, shift, status"


@pytest.fixture(scope="module")
def box():
    tracers = np.random.default_rng(3).uniform(0.0, 60.0, (N_BOX, 3))
    return pravol.reconstruct_box(tracers, n_realizations=R, seed=9, verbosity="silent")


def sky_mock(table, n, seed):
    """Sky rows in degrees over a patch that straddles ra = 0."""
    rng = np.random.default_rng(seed)
    ra = rng.uniform(-15.0, 15.0, n)
    dec = np.degrees(np.arcsin(rng.uniform(math.sin(math.radians(-10.0)), math.sin(math.radians(10.0)), n)))
    lo, hi = table.distance_at([0.2, 0.5]) ** 3
    return np.column_stack([ra, dec, table.redshift_at(np.cbrt(rng.uniform(lo, hi, n)))])


@pytest.fixture(scope="module")
def lightcone(table):
    area = math.radians(30.0) * 2 * math.sin(math.radians(10.0)) * (180 / math.pi) ** 2
    return pravol.reconstruct_lightcone(sky_mock(table, 3000, 1), sky_mock(table, 9000, 2), sky_area_deg2=area,
                                        n_bins=3, distances=table, angle_unit="deg", n_realizations=R, seed=4,
                                        redshift_cut=(0.22, 0.48), verbosity="silent")


@pytest.fixture(scope="module")
def box_catalog(box, table):
    return pravol.real_space_box(box, axis=2, redshift=0.5, distances=table, bias=2.0, sigma=8.0,
                                 verbosity="silent")


@pytest.fixture(scope="module")
def lightcone_catalog(lightcone, table):
    bias = pravol.BiasTable([0.1, 1.0], [1.5, 2.0])
    return pravol.real_space_lightcone(lightcone, distances=table, bias=bias, sigma=10.0, verbosity="silent")


def hdu_of(path):
    with fits.open(path) as hdus:
        assert len(hdus) == 2 and hdus[0].data is None
        hdu = hdus[1]
        return hdu.header.copy(), hdu.columns, hdu.data.copy()


def units(columns):
    return {c.name: (c.unit or "") for c in columns}


def ascii_keywords(path):
    """The keyword lines of an ASCII product, name -> (value, comment)."""
    keywords = {}
    for line in open(path):
        if line.startswith("## "):
            name, rest = line[3:].rstrip("\n").split(" = ", 1)
            value, _, comment = rest.partition(" / ")
            keywords[name] = (value, comment)
    return keywords


# ---------------------------------------------------------------------------
# Displacements


BOX_NAMES = ["tracX", "tracY", "tracZ", "lagrX", "lagrY", "lagrZ", "displX", "displY", "displZ", "nValidRec"]
LIGHTCONE_NAMES = (["tracRA", "tracDec", "tracRed", "lagrRA", "lagrDec", "lagrRed"] + BOX_NAMES
                   + ["outsideRedshiftCut", "outsideMask"])


def test_box_displacements_in_fits(box, tmp_path):
    path = tmp_path / "displacements.fits"
    io.write_displacements(path, box)
    header, columns, data = hdu_of(path)
    assert columns.names == BOX_NAMES
    assert units(columns) == {**{n: "Mpc/h" for n in BOX_NAMES[:9]}, "nValidRec": ""}
    assert [c.format for c in columns] == ["D"] * 9 + ["J"]
    assert header["TCOMM10"] == "number of valid realizations of the tracer"
    assert header["PRODUCT"] == "displacements"
    assert header.comments["PRODUCT"] == "what the file holds"
    assert header["PRAVOLV"] == "0.1.0"
    assert header["GEOMETRY"] == "box" and header["NOBJECTS"] == N_BOX
    assert header["NREC"] == R and header["SEED"] == 9 and header["CONVERG"] == 0.001
    assert header["MPS"] == box.mps
    for name in ("ZCUTMIN", "ZCUTMAX", "MASK", "FILTNSID", "MAXPIXCR"):
        assert name not in header
    got = np.column_stack([data[n] for n in BOX_NAMES[:9]])
    np.testing.assert_array_equal(got, np.hstack([box.tracers, box.lagrangian, box.mean_displacement]))
    np.testing.assert_array_equal(data["nValidRec"], box.valid_realizations)


def test_box_displacements_in_ascii(box, tmp_path):
    path = tmp_path / "displacements.txt"
    io.write_displacements(str(path), box)
    keywords = ascii_keywords(path)
    assert list(keywords) == ["PRODUCT", "PRAVOLV", "GEOMETRY", "NOBJECTS", "NREC", "SEED", "CONVERG", "MPS"]
    assert keywords["PRODUCT"] == ("displacements", "what the file holds")
    assert keywords["PRAVOLV"] == ("0.1.0", "pravol version")
    assert "# nValidRec   number of valid realizations of the tracer\n" in open(path).read()
    back = io.read(path, BOX_NAMES[:9], integer_columns=["nValidRec"])
    assert back.n_rows == N_BOX
    # Nine significant digits.
    np.testing.assert_allclose(back.values, np.hstack([box.tracers, box.lagrangian, box.mean_displacement]),
                               rtol=1e-8, atol=0)
    np.testing.assert_array_equal(back.integers[:, 0], box.valid_realizations)


def test_lightcone_displacements(lightcone, table, tmp_path):
    path = tmp_path / "displacements.fits"
    io.write_displacements(path, lightcone)
    header, columns, data = hdu_of(path)
    assert columns.names == LIGHTCONE_NAMES
    assert units(columns)["tracRA"] == "deg" and units(columns)["tracDec"] == "deg"
    assert units(columns)["tracRed"] == "" and units(columns)["lagrX"] == "Mpc/h"
    assert header["GEOMETRY"] == "lightcone" and "MPS" not in header
    assert header["ZCUTMIN"] == 0.22 and header["ZCUTMAX"] == 0.48
    # The patch straddles ra = 0: the file holds every ra in [0, 360).
    tracers = np.column_stack([data["tracRA"], data["tracDec"], data["tracRed"]])
    assert tracers[:, 0].min() >= 0.0 and tracers[:, 0].max() < 360.0
    assert (tracers[:, 0] > 300).any() and (tracers[:, 0] < 60).any()
    given = sky_mock(table, 3000, 1)
    np.testing.assert_allclose(tracers[:, 0], np.mod(given[:, 0], 360.0), rtol=0, atol=1e-9)
    np.testing.assert_allclose(tracers[:, 1:], given[:, 1:], rtol=0, atol=1e-9)
    np.testing.assert_array_equal(tracers, lightcone.tracers_sky)
    lagrangian = np.column_stack([data["lagrRA"], data["lagrDec"], data["lagrRed"]])
    np.testing.assert_allclose(lagrangian, lightcone.lagrangian_sky, rtol=1e-13, atol=1e-12, equal_nan=True)
    np.testing.assert_array_equal(data["outsideRedshiftCut"], lightcone.outside_redshift_cut)
    np.testing.assert_array_equal(data["outsideMask"], lightcone.outside_mask)
    assert data["outsideRedshiftCut"].any(), "the cut leaves some tracers out"
    np.testing.assert_array_equal(data["nValidRec"], lightcone.valid_realizations)


def test_chosen_groups_and_the_index_column(box, tmp_path):
    path = tmp_path / "chosen.fits"
    io.write_displacements(path, box, groups=["index", "tracer"])
    _, columns, data = hdu_of(path)
    assert columns.names == ["index", "tracX", "tracY", "tracZ"]
    assert columns["index"].format == "K"
    np.testing.assert_array_equal(data["index"], np.arange(N_BOX))
    # A tuple works as well as a list, and the order is the caller's.
    io.write_displacements(path, box, groups=("valid_realizations", "index"))
    assert hdu_of(path)[1].names == ["nValidRec", "index"]


GROUP_ERRORS = [
    ("index", "groups must be a sequence of names; got the str 'index'"),
    ([], "groups is empty; give None for the default groups"),
    ((g for g in ()), "groups is empty; give None for the default groups"),
    (["Index"], f"unknown group 'Index'; the groups are {DISPLACEMENT_GROUPS}"),
    ([3], f"unknown group 3; the groups are {DISPLACEMENT_GROUPS}"),
    (["tracer", None], f"unknown group None; the groups are {DISPLACEMENT_GROUPS}"),
    (5, "groups must be a sequence of names; got 5"),
    # Repetitions and groups of the other geometry reach the core, which names the group.
    (["tracer", "tracer"], "the group Tracer is given twice"),
    (["tracer", "tracer_sky"], "the group TracerSky describes a lightcone, and this is a box"),
    (["selection"], "the group Selection describes a lightcone, and this is a box"),
]


@pytest.mark.parametrize("groups, message", GROUP_ERRORS)
def test_displacement_group_errors(box, tmp_path, groups, message):
    path = tmp_path / "refused.txt"
    with pytest.raises(pravol.Error) as error:
        io.write_displacements(path, box, groups=groups)
    assert str(error.value) == message
    assert not path.exists()


def test_an_iterator_that_fails_is_refused(box, tmp_path):
    def failing():
        yield "index"
        raise ValueError("broken")

    with pytest.raises(pravol.Error, match=r"^groups must be a sequence of names; got <generator object"):
        io.write_displacements(tmp_path / "x.txt", box, groups=failing())


def test_a_lightcone_result_without_sky_rows_is_refused(table, tmp_path):
    # A Result rebuilt from arrays without sky rows is a box: its sky groups are refused by geometry.
    rng = np.random.default_rng(1)
    displacement = rng.normal(size=(1, 4, 3))
    tracers = rng.uniform(100, 200, (4, 3))
    r = pravol.Result.from_arrays(displacement, tracers[None] + displacement, np.ones((1, 4)), tracers)
    with pytest.raises(pravol.Error, match="^the group LagrangianSky describes a lightcone, and this is a box$"):
        io.write_displacements(tmp_path / "x.fits", r, groups=["lagrangian_sky"])


# ---------------------------------------------------------------------------
# Displacement field


FIELD_NAMES = ["realization", "index", "tracX", "tracY", "tracZ", "lagrX", "lagrY", "lagrZ",
               "displX", "displY", "displZ", "valid", "outsideRedshiftCut", "outsideMask"]


@pytest.mark.parametrize("suffix", [".fits", ".txt"])
def test_displacement_field_is_lossless(box, tmp_path, suffix):
    path = tmp_path / ("field" + suffix)
    io.write_displacement_field(path, box)
    names = FIELD_NAMES[2:11]
    back = io.read(path, names, integer_columns=["realization", "index", "valid", "outsideRedshiftCut"])
    assert back.n_rows == R * N_BOX
    realization, index, valid, outside = back.integers.T
    np.testing.assert_array_equal(realization, np.repeat(np.arange(R), N_BOX))
    np.testing.assert_array_equal(index, np.tile(np.arange(N_BOX), R))
    np.testing.assert_array_equal(valid, box.valid.reshape(-1))
    assert not outside.any()
    # Seventeen digits in ASCII read back as the same doubles.
    expected = np.hstack([np.tile(box.tracers, (R, 1)), box.matched_random.reshape(-1, 3),
                          box.displacement.reshape(-1, 3)])
    np.testing.assert_array_equal(back.values, expected)
    if suffix == ".fits":
        header, columns, _ = hdu_of(path)
        assert columns.names == FIELD_NAMES
        assert [c.format for c in columns] == ["J", "K"] + ["D"] * 9 + ["J"] * 3
        assert header["PRODUCT"] == "displacement field" and header["NREC"] == R
    else:
        assert ascii_keywords(path)["PRODUCT"] == ("displacement field", "what the file holds")


def test_displacement_field_of_a_lightcone(lightcone, tmp_path):
    path = tmp_path / "field.fits"
    io.write_displacement_field(path, lightcone)
    _, _, data = hdu_of(path)
    n = lightcone.n_objects
    np.testing.assert_array_equal(data["outsideRedshiftCut"], np.tile(lightcone.outside_redshift_cut, R))
    np.testing.assert_array_equal(data["valid"], lightcone.valid.reshape(-1))
    # Tracers left out have NaN rows, written as NaN.
    left_out = np.tile(lightcone.outside_redshift_cut, R)
    assert np.isnan(data["displX"][left_out]).all()
    assert data["realization"][n] == 1 and data["index"][n] == 0


# ---------------------------------------------------------------------------
# Real-space catalogue


CATALOG_BOX_NAMES = ["tracX", "tracY", "tracZ", "nValidRec", "nNeighbours", "nRealizationsAveraged", "status"]


def test_box_catalogue(box_catalog, tmp_path):
    path = tmp_path / "catalogue.fits"
    io.write_real_space_catalog(path, box_catalog)
    header, columns, data = hdu_of(path)
    assert columns.names == CATALOG_BOX_NAMES
    assert units(columns)["tracZ"] == "Mpc/h" and units(columns)["status"] == ""
    assert header["PRODUCT"] == "real-space catalogue" and header["PRAVOLV"] == "0.1.0"
    assert header["GEOMETRY"] == "box" and header["NOBJECTS"] == N_BOX
    assert header["SIGMA"] == 8.0 and header["WEIGHTED"] == 0
    assert header["AXIS"] == 2 and header["ZBOX"] == 0.5 and header["BIAS"] == 2.0
    for name in ("NEXTRAP", "NREC", "SEED", "CONVERG", "MPS"):
        assert name not in header
    got = np.column_stack([data["tracX"], data["tracY"], data["tracZ"]])
    np.testing.assert_array_equal(got, box_catalog.cartesian)
    np.testing.assert_array_equal(data["status"], box_catalog.status)
    np.testing.assert_array_equal(data["nNeighbours"], box_catalog.n_neighbours)
    np.testing.assert_array_equal(data["nRealizationsAveraged"], box_catalog.n_realizations_averaged)


def test_catalogue_shift_group_in_ascii(box_catalog, tmp_path):
    path = tmp_path / "catalogue.txt"
    io.write_real_space_catalog(path, box_catalog, groups=["shift", "index"])
    text = open(path).read()
    assert "###   shift   rsdFactor   index\n" in text
    assert "# shift       shift applied along the line of sight [Mpc/h]\n" in text
    back = io.read(path, ["shift", "rsdFactor"], integer_columns=["index"])
    np.testing.assert_allclose(back.values[:, 0], box_catalog.shift, rtol=1e-8, equal_nan=True)
    np.testing.assert_allclose(back.values[:, 1], box_catalog.factor, rtol=1e-8)
    np.testing.assert_array_equal(back.integers[:, 0], np.arange(N_BOX))
    assert ascii_keywords(path)["ZBOX"] == ("0.5", "redshift of the box")


def test_lightcone_catalogue(lightcone_catalog, tmp_path):
    path = tmp_path / "catalogue.fits"
    io.write_real_space_catalog(path, lightcone_catalog)
    header, columns, data = hdu_of(path)
    assert columns.names == ["tracRA", "tracDec", "tracRed"] + CATALOG_BOX_NAMES
    assert header["GEOMETRY"] == "lightcone" and header["NEXTRAP"] == lightcone_catalog.n_extrapolated
    for name in ("AXIS", "ZBOX", "BIAS"):
        assert name not in header
    sky = np.column_stack([data["tracRA"], data["tracDec"], data["tracRed"]])
    moved = ~np.isnan(sky[:, 0])
    assert moved.any() and (sky[moved, 0] >= 0).all() and (sky[moved, 0] < 360).all()
    assert lightcone_catalog.angle_unit == "deg"
    np.testing.assert_allclose(sky, lightcone_catalog.sky, rtol=1e-13, atol=1e-12, equal_nan=True)
    np.testing.assert_array_equal(data["status"][np.asarray(lightcone_catalog.status) == 3], 3)


CATALOG_GROUP_ERRORS = [
    (["Sky"], f"unknown group 'Sky'; the groups are {CATALOG_GROUPS}"),
    (["sky"], "the group Sky describes a lightcone, and this is a box"),
    (["status", "index", "status"], "the group Status is given twice"),
    ("sky", "groups must be a sequence of names; got the str 'sky'"),
]


@pytest.mark.parametrize("groups, message", CATALOG_GROUP_ERRORS)
def test_catalogue_group_errors(box_catalog, tmp_path, groups, message):
    with pytest.raises(pravol.Error) as error:
        io.write_real_space_catalog(tmp_path / "c.fits", box_catalog, groups=groups)
    assert str(error.value) == message
    assert not (tmp_path / "c.fits").exists()


# ---------------------------------------------------------------------------
# Mps profile


@pytest.mark.parametrize("suffix", [".fits", ".txt"])
def test_mps_profile(lightcone, tmp_path, suffix):
    profile = lightcone.mps_profile
    path = tmp_path / ("mps" + suffix)
    io.write_mps_profile(path, profile)
    back = io.read(path, ["redshift", "MPS"], integer_columns=["nTracers"])
    np.testing.assert_allclose(back.values[:, 0], profile.redshift, rtol=1e-8)
    np.testing.assert_allclose(back.values[:, 1], profile.mps, rtol=1e-8)
    np.testing.assert_array_equal(back.integers[:, 0], profile.count)
    if suffix == ".fits":
        header, columns, _ = hdu_of(path)
        assert columns.names == ["redshift", "MPS", "nTracers"]
        assert units(columns) == {"redshift": "", "MPS": "Mpc/h", "nTracers": ""}
        assert header["PRODUCT"] == "mps profile" and header["PRAVOLV"] == "0.1.0"
        assert header["ZMIN"] == profile.redshift_min and header["ZMAX"] == profile.redshift_max
        assert header["MPSREPR"] == profile.representative
        assert "GEOMETRY" not in header and "NOBJECTS" not in header
    else:
        assert list(ascii_keywords(path)) == ["PRODUCT", "PRAVOLV", "ZMIN", "ZMAX", "MPSREPR"]


def test_profile_outlives_its_result_in_the_writer(table, tmp_path):
    area = math.radians(30.0) * 2 * math.sin(math.radians(10.0)) * (180 / math.pi) ** 2
    result = pravol.reconstruct_lightcone(sky_mock(table, 1500, 5), sky_mock(table, 4500, 6), sky_area_deg2=area,
                                          n_bins=2, distances=table, angle_unit="deg", seed=1, verbosity="silent")
    profile = result.mps_profile
    del result
    io.write_mps_profile(tmp_path / "mps.txt", profile)
    assert len(io.read(tmp_path / "mps.txt", ["MPS"]).values) == 2


# ---------------------------------------------------------------------------
# Conversion order and refusals


def test_writer_conversion_orders(box, box_catalog, lightcone, tmp_path):
    path = tmp_path / "x.txt"
    cases = [
        # file before the record, the record before the group list
        (lambda: io.write_displacements(3, None, groups="x"), "file must be a str or an os.PathLike; got 3"),
        (lambda: io.write_displacements(path, None, groups="x"), "result must be an pravol.Result; got None"),
        (lambda: io.write_displacements(path, box_catalog),
         f"result must be an pravol.Result; got {box_catalog!r}"),
        (lambda: io.write_displacement_field(b"x.txt", None),
         "file must be a str or an os.PathLike naming a str; got b'x.txt'"),
        (lambda: io.write_displacement_field(path, lightcone.mps_profile),
         f"result must be an pravol.Result; got {lightcone.mps_profile!r}"),
        (lambda: io.write_real_space_catalog(None, None, groups=5), "file must be a str or an os.PathLike; got None"),
        (lambda: io.write_real_space_catalog(path, None, groups=5), "catalog must be an pravol.RealSpaceCatalog; got None"),
        (lambda: io.write_real_space_catalog(path, box, groups=5), f"catalog must be an pravol.RealSpaceCatalog; got {box!r}"),
        (lambda: io.write_real_space_catalog(path, box_catalog, groups=5), "groups must be a sequence of names; got 5"),
        (lambda: io.write_mps_profile(1.5, box), "file must be a str or an os.PathLike; got 1.5"),
        (lambda: io.write_mps_profile(path, box), f"profile must be an pravol.MpsProfile; got {box!r}"),
    ]
    for call, message in cases:
        with pytest.raises(pravol.Error) as error:
            call()
        assert str(error.value) == message
    assert not path.exists()


def test_a_box_has_no_profile_and_a_box_result_is_not_a_profile(box, tmp_path):
    assert box.mps_profile is None
    with pytest.raises(pravol.Error, match=r"^profile must be an pravol\.MpsProfile; got None$"):
        io.write_mps_profile(tmp_path / "mps.txt", box.mps_profile)


def test_write_failures_of_the_table_layer_propagate(box, tmp_path):
    path = tmp_path / "no" / "such" / "dir.fits"
    with pytest.raises(pravol.Error, match="cannot create the output file: " + str(path)):
        io.write_displacements(path, box)


def test_an_existing_product_is_overwritten(box, tmp_path):
    path = tmp_path / "d.txt"
    path.write_text("x" * 100000)
    io.write_displacements(path, box, groups=["index"])
    lines = path.read_text().splitlines()
    assert lines[-1] == str(N_BOX - 1) and not any("xxx" in line for line in lines)


@pytest.mark.parametrize("suffix", [".txt", ".fits", ".fits.gz"])
def test_a_replaced_product_keeps_its_mode_and_owner(box, tmp_path, suffix):
    path = tmp_path / ("d" + suffix)
    for mode in (0o600, 0o640):
        path.write_text("the previous file\n")
        path.chmod(mode)
        io.write_displacements(path, box, groups=["index"])
        assert path.stat().st_mode & 0o7777 == mode
        assert io.read(path, ["index"]).n_rows == N_BOX
    if os.geteuid() == 0:
        os.chown(path, 4321, 8765)
        io.write_displacements(path, box, groups=["index"])
        assert (path.stat().st_uid, path.stat().st_gid, path.stat().st_mode & 0o7777) == (4321, 8765, 0o640)


@pytest.mark.parametrize("suffix", [".txt", ".fits", ".fits.gz"])
def test_a_product_that_runs_out_of_room_keeps_the_previous_file(out_of_room, suffix):
    path = out_of_room.folder / ("field" + suffix)
    path.write_bytes(b"the previous field\n")
    completed = out_of_room.run(f"""
        tracers = np.random.default_rng(3).uniform(0.0, 60.0, (2000, 3))
        result = pravol.reconstruct_box(tracers, n_realizations=2, seed=9, verbosity="silent")
        io.write_displacement_field({str(path)!r}, result)
        """)
    assert completed.returncode == 0, completed.stderr
    reason = "No space left on device" if out_of_room.mounted else "File too large"
    assert completed.stdout.strip().endswith(f"{path}: {reason}")
    assert path.read_bytes() == b"the previous field\n"
    assert os.listdir(out_of_room.folder) == [path.name]

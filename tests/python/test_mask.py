"""The class Mask: maps in memory, HEALPix FITS files written by healpy and by
astropy read back equal to the same map in memory, the mask-file layouts and
their refusals, and the lookup of directions."""

import gzip
import math
import os
import pathlib
import re
import shutil

import numpy as np
import pytest

import corrupt_files
import pravol
from pravol import Error, Mask

healpy = pytest.importorskip("healpy")
fits = pytest.importorskip("astropy.io.fits")


def centres(nside, nest):
    """(ra, dec) in radians of every pixel centre, in pixel order."""
    theta, phi = healpy.pix2ang(nside, np.arange(12 * nside * nside), nest=nest)
    return phi, np.pi / 2 - theta


def assert_same_map(mask, values, nest):
    """The mask observes exactly the pixels whose value is > 0, and equals
    the mask built from the same values in memory."""
    values = np.asarray(values)
    nside = healpy.npix2nside(values.size)
    reference = Mask.from_array(values, nest=nest)
    assert mask.nside == reference.nside == nside
    assert mask.sky_area_deg2 == reference.sky_area_deg2
    ra, dec = centres(nside, nest)
    seen = mask.allows(ra, dec, angle_unit="rad")
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(seen, values > 0)
    np.testing.assert_array_equal(seen, reference.allows(ra, dec, angle_unit="rad"))


def sample_map(nside, dtype, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.integers(-2, 4, 12 * nside * nside).astype(dtype)
    if np.issubdtype(dtype, np.floating):
        values[rng.random(values.size) < 0.1] = np.nan
        values[rng.random(values.size) < 0.1] = healpy.UNSEEN
        values[:3] = [1e-30, -1e-30, 0.0]
    return values


# ---------------------------------------------------------------------------
# Maps in memory


def test_from_array_builds_a_full_sky_map():
    mask = Mask.from_array([1, 0, 2, -1, 0, 0, 0, 0, 0, 0, 0, 5])
    assert mask.nside == 1
    assert mask.sky_area_deg2 == pytest.approx(3 * 41252.96124941927 / 12, rel=1e-15)
    ra, dec = centres(1, False)
    assert list(mask.allows(ra, dec, angle_unit="rad")) == [True, False, True] + [False] * 8 + [True]
    # Booleans are maps too; 0, -1 and NaN are unobserved, 1e-300 observed.
    assert Mask.from_array(np.ones(12, dtype=bool)).sky_area_deg2 == 41252.96124941927
    odd = Mask.from_array([0.0, -1.0, np.nan, 1e-300] * 3)
    assert list(odd.allows(ra[:4], dec[:4], angle_unit="rad")) == [False, False, False, True]


@pytest.mark.parametrize("nside", [1, 2, 3, 48, 1000])
def test_full_sky_area(nside):
    area = Mask.from_array(np.ones(12 * nside * nside)).sky_area_deg2
    if nside <= 48:
        assert area == 41252.96124941927
    assert abs(area - 41252.96124941927) <= np.spacing(41252.96124941927)


def test_from_array_nested_and_ring_agree_with_healpy():
    nside = 32
    values = sample_map(nside, np.float64, seed=3)
    assert_same_map(Mask.from_array(values, nest=True), values, nest=True)
    assert_same_map(Mask.from_array(healpy.reorder(values, n2r=True), nest=False),
                    healpy.reorder(values, n2r=True), nest=False)


@pytest.mark.parametrize("values,nest,message", [
    (np.zeros(13), False, "the map of 13 values is not 12 * NSIDE^2 for any integer NSIDE: it implies NSIDE = "
                          "1.040833; a full-sky Healpix map holds 12 * NSIDE^2 values"),
    (np.zeros(24), False, "the map of 24 values is not 12 * NSIDE^2 for any integer NSIDE: it implies NSIDE = "
                          "1.414214; a full-sky Healpix map holds 12 * NSIDE^2 values"),
    (np.zeros(0), False, "the map is empty; a full-sky Healpix map holds 12 * NSIDE^2 values"),
    (np.zeros(108), True, "the map of 108 values is in NESTED ordering with NSIDE = 3, which is not a power of 2; "
                          "the NESTED scheme needs one"),
    (np.zeros(12, dtype=complex), False, "values must hold real numbers; its dtype is dtype('complex128')"),
    (np.array(["a"] * 12), False, "values must hold real numbers; its dtype is dtype('<U1')"),
    (np.zeros((12, 1)), False, "values must be one-dimensional; it has shape (12, 1)"),
    ([[1, 2], [3]], False, "values cannot be converted to an array: "),
])
def test_from_array_refusals(values, nest, message):
    with pytest.raises(Error) as caught:
        Mask.from_array(values, nest=nest)
    assert str(caught.value).startswith(message)


def test_from_array_accepts_a_ring_map_of_any_nside():
    assert Mask.from_array(np.ones(108)).nside == 3


def test_nest_must_be_a_bool():
    with pytest.raises(Error, match=r"^nest must be True or False; got 1$"):
        Mask.from_array(np.ones(12), nest=1)


# ---------------------------------------------------------------------------
# Directions


@pytest.fixture(scope="module")
def half_sky():
    nside = 16
    ra, dec = centres(nside, False)
    return Mask.from_array((dec > 0).astype(float)), nside


def test_allows_degrees_radians_and_shapes(half_sky):
    mask, _ = half_sky
    got = mask.allows([10.0, 200.0, 370.0], 45.0, angle_unit="deg")
    assert got.dtype == bool and got.shape == (3,) and got.all()
    assert not mask.allows(10.0, -45.0, angle_unit="deg")
    assert mask.allows(np.zeros((2, 0)), 1.0, angle_unit="rad").shape == (2, 0)
    grid = mask.allows(np.zeros((4, 1)), np.array([-1.0, 1.0]), angle_unit="rad")
    assert grid.shape == (4, 2) and (grid == [False, True]).all()
    # The right ascension is normalised first.
    ra = np.linspace(-20, 20, 101)
    np.testing.assert_array_equal(mask.allows(ra, 0.3, angle_unit="rad"),
                                  mask.allows(ra + 2 * np.pi, 0.3, angle_unit="rad"))
    # Exactly at the poles.
    assert mask.allows(0.0, np.pi / 2, angle_unit="rad")
    assert not mask.allows(1.0, -90.0, angle_unit="deg")


def test_allows_agrees_with_healpy(half_sky):
    mask, nside = half_sky
    values = (centres(nside, False)[1] > 0).astype(float)
    rng = np.random.default_rng(5)
    ra, dec = rng.uniform(-360, 720, 20000), np.degrees(np.arcsin(rng.uniform(-1, 1, 20000)))
    pixels = healpy.ang2pix(nside, ra, dec, lonlat=True)
    np.testing.assert_array_equal(mask.allows(ra, dec, angle_unit="deg"), values[pixels] > 0)


@pytest.mark.parametrize("ra,dec,unit,message", [
    (0.0, 95.0, "deg", "the declination is 95.000000 degrees; it must lie in [-90, 90]"),
    (0.0, 1.6, "rad", "the declination is 1.600000 radians; it must lie in [-pi/2, pi/2]"),
    (0.0, np.nan, "deg", "the declination is nan radians; it must lie in [-pi/2, pi/2]"),
    (np.nan, 0.0, "rad", "the right ascension is nan; it must be finite"),
    (np.inf, 0.0, "deg", "the right ascension is inf; it must be finite"),
    ([0.0, 1.0], [0.0, 1.0, 2.0], "rad", "ra and dec cannot be broadcast together: "),
    (0.0, 0.0, "degrees", 'angle_unit must be "deg" or "rad"; got \'degrees\''),
    ("x", 0.0, "rad", "ra cannot be converted to a float64 array: "),
])
def test_allows_refusals(half_sky, ra, dec, unit, message):
    mask, _ = half_sky
    with pytest.raises(Error) as caught:
        mask.allows(ra, dec, angle_unit=unit)
    assert str(caught.value).startswith(message)


def test_allows_needs_the_angle_unit(half_sky):
    with pytest.raises(TypeError):
        half_sky[0].allows(0.0, 0.0)


def test_class_surface(half_sky):
    mask, _ = half_sky
    assert Mask.__doc__.startswith("HEALPix mask read from a FITS file or built from a full-sky map in memory")
    assert pravol.Mask is Mask
    with pytest.raises(AttributeError):
        mask.nside = 4
    with pytest.raises(AttributeError):
        mask.sky_area_deg2 = 1.0


# ---------------------------------------------------------------------------
# Files written by healpy


HEALPY_CASES = [
    # (nside, nest, dtype, gzip): NSIDE 8 or less is written with one pixel per row.
    (1, False, np.float32, False),
    (4, True, np.float64, False),
    (8, False, np.int32, True),
    (16, False, np.float32, False),
    (16, True, np.int16, True),
    (64, False, np.float64, True),
    (64, True, np.int64, False),
    (128, True, np.uint8, False),
    (256, False, np.float32, True),
]


@pytest.mark.parametrize("nside,nest,dtype,compressed", HEALPY_CASES)
def test_reads_healpy_maps(tmp_path, nside, nest, dtype, compressed):
    values = sample_map(nside, dtype, seed=nside)
    path = tmp_path / ("map.fits.gz" if compressed else "map.fits")
    healpy.write_map(str(path), values, nest=nest, dtype=dtype, overwrite=True)
    assert_same_map(Mask(str(path)), values, nest)


def test_reads_healpy_maps_bit_for_bit(tmp_path):
    harness = pytest.importorskip("harness")
    for nside, nest, dtype, compressed in HEALPY_CASES:
        values = sample_map(nside, dtype, seed=nside)
        path = tmp_path / f"map{nside}{nest}.fits{'.gz' if compressed else ''}"
        healpy.write_map(str(path), values, nest=nest, dtype=dtype, overwrite=True)
        got_nside, got_nest, n_observed, observed = harness.read_mask_file(path)
        with np.errstate(invalid="ignore"):
            expected = values > 0
        assert (got_nside, got_nest, n_observed) == (nside, nest, expected.sum())
        np.testing.assert_array_equal(observed.astype(bool), expected)


def test_reads_a_gzip_file_under_any_name(tmp_path):
    values = sample_map(16, np.float32)
    healpy.write_map(str(tmp_path / "map.fits"), values, overwrite=True)
    with open(tmp_path / "map.fits", "rb") as plain, gzip.open(tmp_path / "compressed.fits", "wb") as packed:
        shutil.copyfileobj(plain, packed)
    assert_same_map(Mask(str(tmp_path / "compressed.fits")), values, False)


# ---------------------------------------------------------------------------
# Files written by astropy


def write_map(path, values, per_row=1024, fmt="E", table_keys=(), primary_keys=(), null=None, bzero=None):
    """A HEALPix-like file: an empty primary HDU and a binary table whose
    first column holds per_row pixels a row."""
    values = np.asarray(values)
    column = fits.Column(name="SIGNAL", format=f"{per_row}{fmt}", null=null, bzero=bzero,
                         array=values.reshape(-1, per_row) if per_row > 1 else values)
    table = fits.BinTableHDU.from_columns([column])
    for key, value in table_keys:
        table.header[key] = value
    primary = fits.PrimaryHDU()
    for key, value in primary_keys:
        primary.header[key] = value
    fits.HDUList([primary, table]).writeto(path, overwrite=True)
    return str(path)


ASTROPY_CASES = [
    # (what it shows, nside, nest, writer arguments)
    ("keywords in the table", 16, False, dict(table_keys=[("NSIDE", 16), ("ORDERING", "RING")])),
    ("NSIDE in the primary HDU", 16, True, dict(primary_keys=[("NSIDE", 16), ("ORDERING", "NESTED")])),
    ("no NSIDE: 12 rows of 1024 are NSIDE 32", 32, False, dict()),
    ("no NSIDE, 4096 pixels a row", 64, True, dict(per_row=4096, table_keys=[("ORDERING", "NESTED")])),
    ("one pixel a row", 4, True, dict(per_row=1, table_keys=[("NSIDE", 4), ("ORDERING", "NEST")])),
    ("the whole map in one row", 8, False, dict(per_row=768, table_keys=[("NSIDE", 8)])),
    # A table with NSIDE is described by its own header; one without takes
    # from the primary HDU what it does not give.
    ("NSIDE in the primary HDU, ORDERING in the table", 32, True,
     dict(primary_keys=[("NSIDE", 32)], table_keys=[("ORDERING", "NESTED")])),
    ("NSIDE in the table, ORDERING only in the primary HDU, is RING", 32, False,
     dict(table_keys=[("NSIDE", 32)], primary_keys=[("ORDERING", "NESTED")])),
    ("no NSIDE anywhere, ORDERING only in the primary HDU", 32, True, dict(primary_keys=[("ORDERING", "NESTED")])),
    ("no NSIDE in the table, both ORDERINGs: the table's", 32, False,
     dict(primary_keys=[("NSIDE", 32), ("ORDERING", "NESTED")], table_keys=[("ORDERING", "RING")])),
    ("the table's ORDERING wins", 32, False,
     dict(table_keys=[("NSIDE", 32), ("ORDERING", "RING")], primary_keys=[("ORDERING", "NESTED")])),
    ("32-bit integers", 16, True, dict(fmt="J", table_keys=[("ORDERING", "NESTED")])),
    ("unsigned bytes", 16, False, dict(fmt="B")),
    ("doubles", 16, False, dict(fmt="D")),
    # The library reads a number out of a string or a real for an integer keyword.
    ("NSIDE as a string", 16, False, dict(table_keys=[("NSIDE", "16")])),
    ("NSIDE as a real", 16, True, dict(table_keys=[("NSIDE", 16.0), ("ORDERING", "NESTED")])),
    ("NSIDE as a real with an exponent", 16, False, dict(table_keys=[("NSIDE", "1.6E1")])),
]


@pytest.mark.parametrize("what,nside,nest,kwargs", ASTROPY_CASES, ids=[c[0] for c in ASTROPY_CASES])
def test_reads_astropy_layouts(tmp_path, what, nside, nest, kwargs):
    fmt = kwargs.get("fmt", "E")
    dtype = {"E": np.float32, "D": np.float64, "J": np.int32, "B": np.uint8}[fmt]
    values = sample_map(nside, dtype, seed=nside)
    if fmt == "B":
        values = values.astype(np.int64).clip(0).astype(np.uint8)
    path = write_map(tmp_path / "map.fits", values, **kwargs)
    assert_same_map(Mask(path), values, nest)


HEALPY_LAYOUTS = [
    # (what it shows, writer arguments); healpy reads the keywords of the table only.
    ("NSIDE in the table, ORDERING only in the primary HDU",
     dict(table_keys=[("NSIDE", 8)], primary_keys=[("ORDERING", "NESTED")])),
    ("both in the table, the primary HDU says otherwise",
     dict(table_keys=[("NSIDE", 8), ("ORDERING", "NESTED")], primary_keys=[("NSIDE", 8), ("ORDERING", "RING")])),
    ("NSIDE in the primary HDU, ORDERING in the table",
     dict(table_keys=[("ORDERING", "NESTED")], primary_keys=[("NSIDE", 8)])),
    ("ORDERING in the table, no NSIDE", dict(table_keys=[("ORDERING", "NESTED")])),
    ("both in the table, RING", dict(table_keys=[("NSIDE", 8), ("ORDERING", "RING")])),
    ("ORDERING with blanks before it", dict(table_keys=[("NSIDE", 8), ("ORDERING", "  NESTED")])),
]


@pytest.mark.parametrize("what,kwargs", HEALPY_LAYOUTS, ids=[c[0] for c in HEALPY_LAYOUTS])
def test_reads_orderings_as_healpy_does(tmp_path, what, kwargs):
    values = sample_map(8, np.float32, seed=3)
    path = write_map(tmp_path / "map.fits", values, per_row=768, **kwargs)
    rng = np.random.default_rng(8)
    ra = rng.uniform(0.0, 2.0 * np.pi, 4000)
    dec = np.arcsin(rng.uniform(-1.0, 1.0, 4000))
    # healpy's map, converted to RING, looked up at the same directions.
    ring = healpy.read_map(path, nest=False)
    with np.errstate(invalid="ignore"):
        expected = ring[healpy.ang2pix(8, np.pi / 2 - dec, ra)] > 0
    np.testing.assert_array_equal(Mask(path).allows(ra, dec, angle_unit="rad"), expected)


@pytest.mark.parametrize("ordering,nest", [
    ("ring", False), ("nested", True), ("Nested", True), ("  NESTED", True), ("  ring", False), ("nest", True),
])
def test_orderings_in_any_case_and_with_blanks(tmp_path, ordering, nest):
    # healpy strips the blanks and, finding no scheme it knows in a value of
    # another case, leaves the map as stored: read in the ordering the value
    # names, it is the map of that ordering.
    values = sample_map(8, np.float32, seed=5)
    path = write_map(tmp_path / "map.fits", values, per_row=768, table_keys=[("NSIDE", 8), ("ORDERING", ordering)])
    stored = healpy.read_map(path, nest=nest)
    rng = np.random.default_rng(9)
    ra = rng.uniform(0.0, 2.0 * np.pi, 4000)
    dec = np.arcsin(rng.uniform(-1.0, 1.0, 4000))
    with np.errstate(invalid="ignore"):
        expected = stored[healpy.ang2pix(8, np.pi / 2 - dec, ra, nest=nest)] > 0
    np.testing.assert_array_equal(Mask(path).allows(ra, dec, angle_unit="rad"), expected)
    assert_same_map(Mask(path), values, nest)


def test_integer_nulls_are_unobserved(tmp_path):
    values = np.full(12 * 16 * 16, 3, dtype=np.int32)
    values[::7] = -99
    path = write_map(tmp_path / "map.fits", values, fmt="J", null=-99)
    mask = Mask(path)
    observed = values != -99
    assert mask.sky_area_deg2 == Mask.from_array(observed).sky_area_deg2
    # The same values without TNULL are negative, hence unobserved too; a TNULL
    # of a positive value makes those pixels unobserved.
    values[::7] = 5
    path = write_map(tmp_path / "map5.fits", values, fmt="J", null=5)
    assert Mask(path).sky_area_deg2 == Mask.from_array(observed).sky_area_deg2


def test_scaled_columns_are_read_as_their_values(tmp_path):
    # Unsigned 16-bit integers are stored as signed ones with TZERO = 32768:
    # 100 is stored as -32668, observed only once scaled.
    values = np.array([0, 100, 40000] * 1024, dtype=np.uint16)
    path = write_map(tmp_path / "map.fits", values, fmt="I", bzero=32768)
    assert fits.getheader(path, 1)["TZERO1"] == 32768
    assert_same_map(Mask(path), values, False)


# ---------------------------------------------------------------------------
# Refused files


def message_of(path):
    with pytest.raises(Error) as caught:
        Mask(str(path))
    return str(caught.value)


def fits_failure(step, path, status):
    """The pattern of a failure that carries the FITS library's text."""
    # The open has no file yet to be "in".
    place = "the mask file" if step == "cannot open" else "in the mask file"
    return re.compile(re.escape(f"{step} {place} {path}: ") + r".+ \(cfitsio status " + str(status) + r"\)$")


def test_missing_file_and_primary_only(tmp_path):
    assert re.match(r"^cannot open the mask file .*absent\.fits: could not open the named file \(cfitsio status 104\)$",
                    message_of(tmp_path / "absent.fits"))
    assert fits_failure("cannot open", tmp_path / "absent.fits", 104).match(message_of(tmp_path / "absent.fits"))
    fits.PrimaryHDU(np.zeros(4)).writeto(tmp_path / "image.fits")
    assert fits_failure("cannot move to HDU 2", tmp_path / "image.fits", 107).match(
        message_of(tmp_path / "image.fits"))


@pytest.mark.parametrize("hdu", [1, 2])
def test_unreadable_nside(tmp_path, hdu):
    # A card without a value reaches the library, which cannot read it as an integer (status 204).
    keys = dict(table_keys=[("NSIDE", None)]) if hdu == 2 else dict(primary_keys=[("NSIDE", None)])
    path = write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32), **keys)
    assert fits_failure(f"cannot read NSIDE from HDU {hdu}", path, 204).match(message_of(path))


@pytest.mark.parametrize("hdu,value,card", [(2, "sixteen", 11), (1, 1.5e30, 5), (1, True, 5)])
def test_nside_that_is_no_64_bit_integer(tmp_path, hdu, value, card):
    keys = dict(table_keys=[("NSIDE", value)]) if hdu == 2 else dict(primary_keys=[("NSIDE", value)])
    path = write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32), **keys)
    shown = fits.getheader(path, hdu - 1).cards["NSIDE"].image[10:].strip()
    assert message_of(path) == (f"the mask file {path} has a corrupt FITS header: the value of NSIDE (HDU {hdu}, "
                                f"card {card}) is not a number in the 64-bit integer range: {shown}")


@pytest.mark.parametrize("where", ["table_keys", "primary_keys"])
def test_unreadable_ordering(tmp_path, where):
    # A card without a value cannot be read as a string (status 204).
    path = write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32),
                     **{where: [("NSIDE", 16), ("ORDERING", None)]})
    assert fits_failure("cannot read ORDERING", path, 204).match(message_of(path))


@pytest.mark.parametrize("rows,per_row,keys,message", [
    (13, 1024, [], "holds 13312 pixels over 13 rows of 1024, which is not 12 * NSIDE^2 for NSIDE = 33; "
                   "it is not a Healpix map in the expected layout"),
    (12, 1024, [("NSIDE", 16)], "holds 12288 pixels over 12 rows of 1024, which is not 12 * NSIDE^2 for NSIDE = 16; "
                                "it is not a Healpix map in the expected layout"),
    # A row of 3072 pixels with NSIDE 32 would hold only a quarter of the map.
    (1, 3072, [("NSIDE", 32)], "holds 3072 pixels over 1 rows of 3072, which is not 12 * NSIDE^2 for NSIDE = 32; "
                               "it is not a Healpix map in the expected layout"),
    (108, 1, [("NSIDE", 3), ("ORDERING", "NESTED")],
     "is in NESTED ordering with NSIDE = 3, which is not a power of 2; the NESTED scheme needs one"),
    (12, 1024, [("NSIDE", 2**30)], "has NSIDE = 1073741824; NSIDE must lie in [1, 536870912], 2^29 being Healpix's limit"),
    (0, 1024, [], "has NSIDE = 0; NSIDE must lie in [1, 536870912], 2^29 being Healpix's limit"),
])
def test_layouts_that_are_not_a_map(tmp_path, rows, per_row, keys, message):
    path = write_map(tmp_path / "bad.fits", np.ones(rows * per_row, dtype=np.float32), per_row=per_row,
                     table_keys=keys)
    assert message_of(path) == f"the mask file {path} {message}"


@pytest.mark.parametrize("columns,what", [
    ([fits.Column(name="NAME", format="8A", array=np.array(["pixel"] * 12))], "holds text in its first column"),
    ([fits.Column(name="S", format="PE()", array=np.array([np.ones(1024, np.float32)] * 12, dtype=object))],
     "holds its pixels in a variable-length column"),
    ([fits.Column(name="S", format="0E", array=np.zeros((12, 0), np.float32)),
      fits.Column(name="T", format="1024E", array=np.ones((12, 1024), np.float32))],
     "holds no value per row in its first column"),
])
def test_first_columns_that_hold_no_pixels(tmp_path, columns, what):
    path = tmp_path / "odd.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(columns)]).writeto(path)
    assert message_of(path) == f"the mask file {path} {what}; it is not a Healpix map in the expected layout"


@pytest.mark.parametrize("keys,message", [
    # Any other scheme would be read as RING, and a nested map misread on half its pixels.
    ([("ORDERING", "  nets")], "has ORDERING = '  nets', which names neither the RING nor the NESTED scheme"),
    ([("ORDERING", "XYZ")], "has ORDERING = 'XYZ', which names neither the RING nor the NESTED scheme"),
    ([("ORDERING", "")], "has ORDERING = '', which names neither the RING nor the NESTED scheme"),
    # The whole value names the scheme, not its first letters.
    ([("ORDERING", "NESTEDX")], "has ORDERING = 'NESTEDX', which names neither the RING nor the NESTED scheme"),
    ([("ORDERING", "NESTED_X")], "has ORDERING = 'NESTED_X', which names neither the RING nor the NESTED scheme"),
    ([("ORDERING", "RINGS")], "has ORDERING = 'RINGS', which names neither the RING nor the NESTED scheme"),
    # The library would truncate these to 2 and 16.
    ([("NSIDE", 2.5)], "has a corrupt FITS header: the value of NSIDE (HDU 2, card 11) is not an integer: 2.5"),
    ([("NSIDE", 16.5)], "has a corrupt FITS header: the value of NSIDE (HDU 2, card 11) is not an integer: 16.5"),
    # Strings of 8 characters, which astropy does not pad.
    ([("NSIDE", "16.50000")], "has a corrupt FITS header: the value of NSIDE (HDU 2, card 11) is not an integer: "
                              "'16.50000'"),
    ([("NSIDE", "1.6500E1")], "has a corrupt FITS header: the value of NSIDE (HDU 2, card 11) is not an integer: "
                              "'1.6500E1'"),
    ([("NSIDE", 1e-3)], "has a corrupt FITS header: the value of NSIDE (HDU 2, card 11) is not an integer: 0.001"),
], ids=["blanks and lower case", "unknown", "empty", "NESTEDX", "NESTED_X", "RINGS", "2.5", "16.5", "string 16.5", "exponent", "below 1"])
def test_orderings_and_nsides_that_would_be_misread(tmp_path, keys, message):
    path = write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32), table_keys=keys)
    assert message_of(path) == f"the mask file {path} {message}"


@pytest.mark.parametrize("fmt,dtype,kind", [
    # 1024C holds 2048 numbers a row: read as 1024 pixels, they would mix real and imaginary parts.
    ("C", np.complex64, "C (complex)"),
    ("M", np.complex128, "M (double complex)"),
    ("X", bool, "X (bits)"),
    ("L", bool, "L (logical)"),
])
def test_pixel_columns_that_do_not_convert(tmp_path, fmt, dtype, kind):
    values = (sample_map(16, np.float64, seed=5) > 0).astype(dtype)
    path = write_map(tmp_path / "map.fits", values, fmt=fmt, table_keys=[("NSIDE", 16)])
    assert message_of(path) == (f"the mask file {path} holds values of type {kind} in its first column, which do "
                                "not convert to one number per pixel; it is not a Healpix map in the expected layout")


@pytest.mark.parametrize("observed", [3072, 1000], ids=["every pixel listed", "some pixels"])
def test_partial_sky_maps_are_refused(tmp_path, observed):
    values = np.full(3072, healpy.UNSEEN)
    values[:observed] = 1.0
    path = str(tmp_path / "partial.fits")
    healpy.write_map(path, values, partial=True)
    assert fits.getheader(path, 1)["INDXSCHM"] == "EXPLICIT"
    assert message_of(path) == (
        f"the mask file {path} is a partial-sky map (INDXSCHM = 'EXPLICIT', its pixels listed by number), which is "
        "not read; expand it to a full-sky array of 12 * NSIDE^2 values and give that to Mask.from_array")
    # The full-sky map healpy writes of the same values is read.
    healpy.write_map(path, values, overwrite=True)
    assert Mask(path).sky_area_deg2 == Mask.from_array(values).sky_area_deg2


NUMBER = "is not a number in the 64-bit integer range"
QUOTED = "is not a quoted string closed on its card"


@pytest.mark.parametrize("card,what", [
    (b"TTYPE1  = " + b"A" * 70, f"TTYPE1 (HDU 2, card 9) {QUOTED}: {'A' * 70}"),
    (b"NSIDE   = " + b"A" * 70, f"NSIDE (HDU 2, card 11) {NUMBER}: {'A' * 70}"),
    # A long string that holds no 64-bit integer.
    (b"NSIDE   = '" + b"1" * 30 + b"'", f"NSIDE (HDU 2, card 11) {NUMBER}: '{'1' * 30}'"),
    (b"ORDERING= " + b"A" * 70, f"ORDERING (HDU 2, card 12) {QUOTED}: {'A' * 70}"),
], ids=["TTYPE1", "NSIDE", "NSIDE string", "ORDERING"])
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_a_corrupt_header_raises_instead_of_ending_the_process(tmp_path, card, what, compressed):
    path = pathlib.Path(write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32),
                                  table_keys=[("NSIDE", 16), ("ORDERING", "RING")]))
    corrupt_files.patch_card(path, card[:10], card)
    if compressed:
        path = corrupt_files.gzipped(path)
    message, _ = corrupt_files.error_in_subprocess("Mask", path)
    assert message == f"the mask file {path} has a corrupt FITS header: the value of {what}"


def test_fuzzed_files_raise():
    # Found by fuzz/fuzz_readers.py: the file ends within the last block of
    # HDU 2's header, which the library failed to read once and read the next time.
    path = corrupt_files.DATA / "fuzz-mask-cut-header.fits"
    message, _ = corrupt_files.error_in_subprocess("Mask", path)
    assert message == f"the mask file {path} has a corrupt FITS header: the file ends within the header of HDU 2"


def patch_card(path, key, value):
    """Rewrites an integer header card in place, keeping the file's size."""
    data = bytearray(path.read_bytes())
    at = data.index(key.ljust(8).encode() + b"= ")
    data[at + 10:at + 30] = f"{value:>20d}".encode()
    path.write_bytes(bytes(data))


def test_declared_size_beyond_the_file(tmp_path):
    path = tmp_path / "map.fits"
    write_map(path, np.ones(12 * 64 * 64, dtype=np.float32), table_keys=[("NSIDE", 64)])
    # Truncated: half the pixel rows are gone.
    cut = tmp_path / "cut.fits"
    cut.write_bytes(path.read_bytes()[: 2880 * 2 + 48 * 4096 // 2])
    assert message_of(cut) == (f"the mask file {cut} declares 48 rows of 4096 bytes, but the file ends after "
                               f"{cut.stat().st_size} bytes; it is truncated or not a Healpix map")
    # A small file whose header claims a map of NSIDE 2^29 fails at once, without
    # asking for the 3.5 EB such a map would take.
    huge = tmp_path / "huge.fits"
    shutil.copy(path, huge)
    patch_card(huge, "NAXIS2", 12 * 4**29 // 1024)
    patch_card(huge, "NSIDE", 2**29)
    assert message_of(huge).startswith(f"the mask file {huge} declares 3377699720527872 rows of 4096 bytes, "
                                       "but the file ends after ")
    patch_card(huge, "NAXIS2", 12 * 4**29 // 1024 + 1)
    assert message_of(huge) == (f"the mask file {huge} holds 3377699720527873 rows of 1024 pixels, more than a map "
                                "of NSIDE 2^29 fills; it is not a Healpix map in the expected layout")


# ---------------------------------------------------------------------------
# File names


def test_names_are_plain_file_names(tmp_path, monkeypatch):
    """Brackets, "-" and URL-like prefixes are part of the name."""
    monkeypatch.chdir(tmp_path)
    ring16 = sample_map(16, np.float32, seed=1)
    other = sample_map(16, np.float32, seed=2)
    # A leading "~" is not a home directory (an unknown user name used to crash the reader).
    for name in ["mask[1].fits", "mask[SIGNAL>0].fits", "-", "mask.fits+1", "~nosuchuser.fits"]:
        write_map(tmp_path / name, ring16)
        assert_same_map(Mask(name), ring16, False)
    # With the extended syntax "file://map.fits" would be map.fits in this folder.
    write_map(tmp_path / "map.fits", other)
    (tmp_path / "file:").mkdir()
    write_map(tmp_path / "file:" / "map.fits", ring16)
    assert_same_map(Mask("file://map.fits"), ring16, False)
    assert_same_map(Mask(str(tmp_path / "map.fits")), other, False)
    with pytest.raises(Error, match=r"^cannot open the mask file ~nosuchuser/map\.fits: "):
        Mask("~nosuchuser/map.fits")


def test_path_holding_a_nul_is_refused(tmp_path):
    path = write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32))
    with pytest.raises(Error, match=r"^the mask file name holds a NUL character at position \d+; "
                                    r"a file name cannot contain one$"):
        Mask(path + "\0.txt")


def test_file_names_that_are_not_utf8(tmp_path):
    write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32))
    # The name as os.listdir gives it for bytes that are not UTF-8.
    os.rename(tmp_path / "map.fits", os.fsencode(tmp_path) + b"/m\xe4p.fits")
    name = tmp_path / os.fsdecode(b"m\xe4p.fits")
    assert Mask(name).nside == 16 and Mask(str(name)).nside == 16
    # Messages show the name's bytes escaped.
    assert message_of(tmp_path / os.fsdecode(b"\xff.fits")).startswith(
        f"cannot open the mask file {tmp_path}/\\xff.fits: ")
    with pytest.raises(Error) as caught:
        Mask("m\ud800p.fits")
    assert str(caught.value) == (
        "fits_file must be a path that the file system encoding can represent; got 'm\\ud800p.fits'")


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_path_types_are_those_of_io(tmp_path):
    path = write_map(tmp_path / "map.fits", np.ones(3072, dtype=np.float32))
    for given in [path, tmp_path / "map.fits", PathLike(path)]:
        assert Mask(given).nside == 16
    assert Mask(fits_file=path).nside == 16
    for given, message in [
        (path.encode(), f"fits_file must be a str or an os.PathLike naming a str; got {path.encode()!r}"),
        (3, "fits_file must be a str or an os.PathLike; got 3"),
        (None, "fits_file must be a str or an os.PathLike; got None"),
    ]:
        with pytest.raises(Error) as caught:
            Mask(given)
        assert str(caught.value) == message


# ---------------------------------------------------------------------------
# The walk of the mask-crossing filter against densely sampled great circles


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def dense_counts(nside, observed, u, v, ends, step):
    """Distinct unobserved pixels met by samples of each arc u -> v taken every
    step radians, leaving out the end pixels of the arc given in ends."""
    omega = np.arccos(np.clip((u * v).sum(axis=1), -1, 1))
    n = np.ceil(omega / step).astype(np.int64) + 1
    arc = np.repeat(np.arange(u.shape[0]), n)
    t = np.concatenate([np.linspace(0, 1, k) for k in n])[:, None]
    w, s = omega[arc][:, None], np.sin(omega[arc])[:, None]
    points = (np.sin((1 - t) * w) * u[arc] + np.sin(t * w) * v[arc]) / s
    pix = healpy.vec2pix(nside, points[:, 0], points[:, 1], points[:, 2])
    keep = ~observed[pix] & (pix != ends[arc, 0]) & (pix != ends[arc, 1])
    pairs = np.unique(arc[keep] * observed.size + pix[keep])
    return np.bincount(pairs // observed.size, minlength=u.shape[0])


@pytest.mark.parametrize("nside", [16, 64, 512])
def test_walk_agrees_with_dense_sampling(nside):
    harness = pytest.importorskip("harness")
    rng = np.random.default_rng(nside)
    npix = 12 * nside * nside
    # Scattered holes and a few wide unobserved patches.
    observed = rng.random(npix) > 0.15
    centres_v = np.column_stack(healpy.pix2vec(nside, np.arange(npix)))
    for c in unit(rng.normal(size=(6, 3))):
        observed[centres_v @ c > np.cos(0.15)] = False
    width = np.sqrt(4 * np.pi / npix)
    count = 1500
    u = unit(rng.normal(size=(count, 3)))
    side = unit(np.cross(u, rng.normal(size=(count, 3))))
    angle = width * np.concatenate([rng.uniform(0.05, 3, count // 3), rng.uniform(3, 25, count - count // 3)])
    v = np.cos(angle)[:, None] * u + np.sin(angle)[:, None] * side
    ends = np.column_stack([healpy.vec2pix(nside, *u.T), healpy.vec2pix(nside, *v.T)])

    values = observed.astype(float)
    walk = harness.arc_counts(values, False, 10**6, u, v)
    # The same sky in NESTED order gives the same counts.
    np.testing.assert_array_equal(harness.arc_counts(healpy.reorder(values, r2n=True), True, 10**6, u, v), walk)
    # Stopping at the first pixel beyond the maximum.
    np.testing.assert_array_equal(harness.arc_counts(values, False, 0, u, v), np.minimum(walk, 1))
    np.testing.assert_array_equal(harness.arc_counts(values, False, 2, u, v), np.minimum(walk, 3))

    step = width / 200
    dense = dense_counts(nside, observed, u, v, ends, step)
    assert walk.sum() > count  # the arcs do cross unobserved sky
    differ = np.flatnonzero(walk != dense)
    # A grazing arc: moving it sideways by a hundredth of a pixel changes what
    # dense sampling finds, and the walk's count is among those found.
    normal = unit(np.cross(u[differ], v[differ]))
    found = [dense[differ]]
    for shift in (-1, 1):
        offset = shift * width / 100 * normal
        found.append(dense_counts(nside, observed, unit(u[differ] + offset), unit(v[differ] + offset),
                                  ends[differ], step))
    found = np.array(found)
    grazing = (found.min(axis=0) <= walk[differ]) & (walk[differ] <= found.max(axis=0)) & (
        found.min(axis=0) < found.max(axis=0))
    assert grazing.all(), (differ[~grazing][:5], walk[differ][~grazing][:5], found[:, ~grazing][:, :5])
    assert differ.size <= count // 50

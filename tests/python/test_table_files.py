"""The table layer's FITS files against astropy.io.fits: the files the core
writes, read by astropy (layout, column types, units, descriptions, keywords),
and files astropy writes, read by the core. The core is reached through the
test-only driver table_harness (see drivers.py)."""

import gzip
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

fits = pytest.importorskip("astropy.io.fits")

from drivers import driver_path  # noqa: E402

INT64_MIN = np.iinfo(np.int64).min
INT64_MAX = np.iinfo(np.int64).max


class CoreError(Exception):
    """A pravol::Error raised in the driver; its message is the core's."""


def harness(*args):
    completed = subprocess.run([str(driver_path("table_harness")), *map(str, args)], capture_output=True, text=True)
    if completed.returncode == 3:
        raise CoreError(completed.stderr.strip())
    if completed.returncode != 0:
        raise RuntimeError(f"table_harness {args[0]} failed ({completed.returncode}): {completed.stderr}")


def core_read(path, columns=(), integers=()):
    """(values (n_rows, n_columns), integers (n_rows, n_integer_columns)) as the core reads them."""
    out = pathlib.Path(path).with_name(pathlib.Path(path).name + ".read.bin")
    harness("read", path, out, ",".join(columns) or "-", ",".join(integers) or "-")
    raw = out.read_bytes()
    n_rows, n_columns, n_integers = np.frombuffer(raw[:24], dtype=np.int64)
    values = np.frombuffer(raw[24:24 + 8 * n_rows * n_columns], dtype=np.float64)
    ints = np.frombuffer(raw[24 + 8 * n_rows * n_columns:], dtype=np.int64)
    return values.reshape(n_rows, n_columns), ints.reshape(n_rows, n_integers)


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    folder = tmp_path_factory.mktemp("samples")
    harness("samples", folder)
    return folder


# What table_harness samples writes.
X = np.array([0.5, np.nan, -np.inf, 1.0 / 3.0, 1e300])
ID = np.array([INT64_MIN, -1, 0, 9007199254740993, INT64_MAX], dtype=np.int64)
FLAG = np.array([-2147483648, 0, 7, 2147483647, 1], dtype=np.int32)
STATUS_DESCRIPTION = "s" * 129 + "'"


@pytest.mark.parametrize("name", ["types.fits", "types.fits.gz"])
def test_written_table_as_astropy_reads_it(samples, name):
    with fits.open(samples / name) as hdul:
        assert len(hdul) == 2
        primary, table = hdul
        assert isinstance(primary, fits.PrimaryHDU)
        assert primary.data is None
        assert primary.header["NAXIS"] == 0
        assert isinstance(table, fits.BinTableHDU)
        assert "EXTNAME" not in table.header
        columns = table.columns
        assert columns.names == ["x", "id", "flag", "status"]
        assert columns.formats == ["1D", "1K", "1J", "1J"]
        assert [unit or None for unit in columns.units] == ["Mpc/h", None, "1", None]
        header = table.header
        assert header["TCOMM1"] == "position along the first axis"
        assert header["TCOMM2"] == "row of the tracer"
        assert "TCOMM3" not in header and "TUNIT2" not in header
        # Longer than a card: continued, not cut.
        assert header["TCOMM4"] == STATUS_DESCRIPTION
        data = table.data
        assert data["x"].dtype == np.dtype(">f8")
        assert data["id"].dtype == np.dtype(">i8")
        assert data["flag"].dtype == np.dtype(">i4")
        np.testing.assert_array_equal(data["x"], X)
        np.testing.assert_array_equal(data["id"], ID)
        np.testing.assert_array_equal(data["flag"], FLAG)
        np.testing.assert_array_equal(data["status"], [0, 1, 2, 3, 0])


def test_gz_name_is_gzip_of_the_plain_file(samples):
    # gzip tools, not only FITS readers, must take a file named .gz.
    compressed = (samples / "types.fits.gz").read_bytes()
    assert compressed[:2] == b"\x1f\x8b"
    assert gzip.decompress(compressed) == (samples / "types.fits").read_bytes()


def test_keywords_as_astropy_reads_them(samples):
    header = fits.getheader(samples / "types.fits", 1)
    expected = [
        ("PRODUCT", "sample", "what this is"),
        ("NUM", 42, "answer"),
        ("NEG", -1.5, ""),
        ("TINY", 1e-05, ""),
        ("PLUS", 7, ""),
        ("VERSION", "0.1.0", "a version"),
        ("EMPTY", "", ""),
        ("BOOL", "T", ""),
        ("HUGE", "1e999", ""),
        ("DATE-OBS", "2026-12-15", ""),
        ("QUOTE", "it's", ""),
    ]
    for name, value, comment in expected:
        assert header[name] == value, name
        assert type(header[name]) is type(value), name
        assert header.comments[name] == comment, name
    # In the caller's order, after the column cards.
    keys = list(header.keys())
    positions = [keys.index(name) for name, _, _ in expected]
    assert positions == sorted(positions)
    assert positions[0] > keys.index("TCOMM4")
    assert header.cards["TINY"].image.split("/")[0].strip().endswith("1E-05")


def test_empty_table(samples):
    with fits.open(samples / "empty.fits") as hdul:
        assert len(hdul) == 2
        table = hdul[1]
        assert table.header["NAXIS2"] == 0
        assert table.columns.names == ["x", "n"]
        assert table.columns.formats == ["1D", "1K"]
        assert table.header["TCOMM1"] == "position" and table.header["TUNIT1"] == "Mpc/h"
        assert table.header["TCOMM2"] == "count"
        assert table.header["NOBJECTS"] == 0
    values, integers = core_read(samples / "empty.fits", ["x"], ["n"])
    assert values.shape == (0, 1) and integers.shape == (0, 1)


def test_own_files_read_back_and_gzip_input(samples, tmp_path):
    values, integers = core_read(samples / "types.fits", ["X", "flag"], ["Id"])
    np.testing.assert_array_equal(values[:, 0], X)
    np.testing.assert_array_equal(values[:, 1], FLAG)
    np.testing.assert_array_equal(integers[:, 0], ID)
    compressed = tmp_path / "types.fits.gz"
    with open(samples / "types.fits", "rb") as source, gzip.open(compressed, "wb") as target:
        shutil.copyfileobj(source, target)
    assert compressed.read_bytes()[:2] == b"\x1f\x8b"
    values, integers = core_read(compressed, ["x"], ["id"])
    np.testing.assert_array_equal(values[:, 0], X)
    np.testing.assert_array_equal(integers[:, 0], ID)


def astropy_table(path, columns, header=None, extra_hdus=(), ascii=False):
    make = fits.TableHDU.from_columns if ascii else fits.BinTableHDU.from_columns
    table = make(columns, header=header, name="SOMENAME")
    fits.HDUList([fits.PrimaryHDU(), table, *extra_hdus]).writeto(path, overwrite=True)
    return path


def test_astropy_binary_table_of_every_scalar_type(tmp_path):
    n = 6
    rng = np.random.default_rng(3)
    f4 = rng.normal(size=n).astype(np.float32)
    f4[2] = np.nan
    f8 = rng.normal(size=n)
    f8[4] = np.nan
    columns = {
        "f4": ("E", f4),
        "f8": ("D", f8),
        "u1": ("B", np.array([0, 1, 2, 128, 254, 255], dtype=np.uint8)),
        "i2": ("I", np.array([-32768, -1, 0, 1, 2, 32767], dtype=np.int16)),
        "u2": ("I", np.array([0, 1, 2, 40000, 65534, 65535], dtype=np.uint16), 2**15),
        "i4": ("J", np.array([-2**31, -5, 0, 5, 6, 2**31 - 1], dtype=np.int32)),
        "u4": ("J", np.array([0, 1, 2, 3, 2**32 - 2, 2**32 - 1], dtype=np.uint32), 2**31),
        "i8": ("K", np.array([INT64_MIN, -7, 0, 7, 2**53 + 1, INT64_MAX], dtype=np.int64)),
        "u8": ("K", np.array([0, 1, 2, 3, 4, 2**63 - 1], dtype=np.uint64), 2**63),
    }
    path = astropy_table(tmp_path / "types.fits",
                         [fits.Column(name=name, format=form, array=array, bzero=zero[0] if zero else None)
                          for name, (form, array, *zero) in columns.items()],
                         extra_hdus=[fits.BinTableHDU.from_columns([fits.Column(name="f4", format="D", array=[9.0])])])
    names = list(columns)
    values, _ = core_read(path, [name.upper() for name in names])
    for k, name in enumerate(names):
        np.testing.assert_array_equal(values[:, k], columns[name][1].astype(np.float64), err_msg=name)
    integer_names = [name for name in names if not name.startswith("f")]
    _, integers = core_read(path, integers=integer_names)
    for k, name in enumerate(integer_names):
        np.testing.assert_array_equal(integers[:, k], columns[name][1].astype(np.int64), err_msg=name)


def test_astropy_ascii_table(tmp_path):
    path = astropy_table(tmp_path / "ascii.fits",
                         [fits.Column(name="RA", format="E15.7", array=np.array([1.5, 2.25, -3.0])),
                          fits.Column(name="N", format="I10", array=np.array([4, -5, 6]))],
                         ascii=True)
    values, integers = core_read(path, ["ra"], ["n"])
    np.testing.assert_allclose(values[:, 0], [1.5, 2.25, -3.0])
    np.testing.assert_array_equal(integers[:, 0], [4, -5, 6])


def test_astropy_columns_the_core_refuses(tmp_path):
    n = 4
    path = astropy_table(tmp_path / "refused.fits", [
        fits.Column(name="vec", format="3D", array=np.zeros((n, 3))),
        fits.Column(name="text", format="10A", array=np.array(["a", "b", "c", "d"])),
        fits.Column(name="flag", format="L", array=np.array([True, False, True, False])),
        fits.Column(name="scaled", format="J", array=np.array([2, 4, 7, 8], dtype=np.int32)),
        fits.Column(name="real", format="E", array=np.ones(n, dtype=np.float32)),
        fits.Column(name="nulls", format="J", null=-99, array=np.array([1, -99, 3, -99], dtype=np.int32)),
        fits.Column(name="big", format="K", bzero=2**63, array=np.array([0, 1, 2**63, 3], dtype=np.uint64)),
        fits.Column(name="ok", format="D", array=np.arange(n, dtype=np.float64)),
        fits.Column(name="varying", format="PD()",
                    array=np.array([np.ones(k + 1) for k in range(n)], dtype=object)),
    ])
    fits.setval(path, "TSCAL4", value=0.5, ext=1)
    not_integer = "the column '{}' of {} is requested as an integer column, but its values are not integers"
    cases = [
        (["vec"], [], f"the column 'vec' of {path} has repeat count 3: vector columns are not supported"),
        (["text"], [], f"the column 'text' of {path} has repeat count 10: vector columns are not supported"),
        ([], ["flag"], not_integer.format("flag", path)),
        ([], ["scaled"], not_integer.format("scaled", path)),
        ([], ["real"], not_integer.format("real", path)),
        (["ok", "nulls"], [], f"undefined value in the column 'nulls', row 2 of: {path}"),
        ([], ["nulls"], f"undefined value in the column 'nulls', row 2 of: {path}"),
        ([], ["big"], f"cannot read the column 'big' of {path}: a value lies outside the 64-bit integer range"),
        (["varying"], [], f"the column 'varying' of {path} has variable-length cells: vector columns are not supported"),
        (["flag"], [], f"the column 'flag' of {path} has type L (logical), whose values do not convert to 64-bit floats"),
        (["absent"], [], f"the column 'absent' was not found in: {path}; the table names: "
                         + ", ".join(fits.getdata(path, 1).columns.names)),
        (["ok"], ["OK"], f"the column 'OK' of {path} is requested more than once"),
    ]
    for columns, integers, message in cases:
        with pytest.raises(CoreError) as caught:
            core_read(path, columns, integers)
        assert str(caught.value) == message
    # As floats these are read: scaling applied, 2^63 converted.
    values, _ = core_read(path, ["scaled", "big"])
    np.testing.assert_array_equal(values[:, 0], [1.0, 2.0, 3.5, 4.0])
    np.testing.assert_array_equal(values[:, 1], [0.0, 1.0, 2.0**63, 3.0])


@pytest.mark.parametrize("ascii", [False, True], ids=["binary", "ascii"])
def test_every_stored_type_reads_as_astropy_reads_it_or_is_refused(tmp_path, ascii):
    # Each type astropy can write: those whose cells are real numbers must read to
    # astropy's values; text, logical, bit and complex cells must be refused, naming
    # the type, rather than read as bytes or as real and imaginary parts across rows.
    numeric = {"B": np.array([0, 129, 255], np.uint8), "I": np.array([-3, 0, 32767], np.int16),
               "J": np.array([-7, 1, 2**31 - 1], np.int32), "K": np.array([-2**62, 5, 2**53 + 1], np.int64),
               "E": np.array([1.5, np.nan, -2.25], np.float32), "D": np.array([0.1, -1e300, np.inf])}
    refused = {"L": ("L (logical)", np.array([True, False, True])),
               "X": ("X (bits)", np.array([[1], [0], [1]], bool)),
               "C": ("C (complex)", np.array([1.5 + 7j, -2 + 9j, 3 + 1j], np.complex64)),
               "M": ("M (double complex)", np.array([1.5 + 7j, -2 + 9j, 3 + 1j])),
               "A": ("A (text)", np.array(["1", "2", "3"]))}
    if ascii:
        numeric = {"I10": np.array([4, -5, 6]), "F8.3": np.array([1.5, -2.125, 3.0]),
                   "E15.7": np.array([1.5, 2.25, -3.0]), "D25.17": np.array([0.1, 2.25, -3.0])}
        refused = {"A8": ("A (text)", np.array(["1.5", "2", "3"])), "A1": ("A (text)", np.array(["1", "2", "3"]))}
    name = {form: "c" + "".join(ch for ch in form if ch.isalnum()) for form in [*numeric, *refused]}
    columns = [fits.Column(name=name[form], format=form, array=array) for form, array in numeric.items()]
    columns += [fits.Column(name=name[form], format=form, array=array) for form, (_, array) in refused.items()]
    path = astropy_table(tmp_path / "types.fits", columns, ascii=ascii)
    expected = fits.getdata(path, 1)
    values, _ = core_read(path, [name[form] for form in numeric])
    for k, form in enumerate(numeric):
        np.testing.assert_array_equal(values[:, k], expected[name[form]].astype(np.float64), err_msg=form)
    for form, (kind, _) in refused.items():
        with pytest.raises(CoreError) as caught:
            core_read(path, [name[form]])
        assert str(caught.value) == (f"the column '{name[form]}' of {path} has type {kind}, "
                                     "whose values do not convert to 64-bit floats"), form


def test_files_without_a_table_extension(tmp_path):
    primary = tmp_path / "primary.fits"
    fits.PrimaryHDU(np.zeros(4)).writeto(primary)
    image = tmp_path / "image.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(np.zeros(4))]).writeto(image)
    for path, message in [(primary, f"the first extension cannot be accessed in: {primary}"),
                          (image, f"the first extension of {image} is not a table")]:
        with pytest.raises(CoreError) as caught:
            core_read(path, ["x"])
        assert str(caught.value) == message

"""The io submodule's general tables: the submodule itself, io.Column and the
validation of its data, io.write and io.read in ASCII and FITS (checked with
astropy.io.fits), io.Table, read_bias_table, the order in which each function
converts its arguments, streams, files of other formats and names the readers
could mistake, and the interpreter lock released during a write."""

import bz2
import codecs
import decimal
import gc
import gzip
import hashlib
import io as stdio
import json
import lzma
import math
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import zipfile
import zlib

import numpy as np
import pytest
from astropy.io import fits

import pravol
from corrupt_files import (CHILD_ENV, DATA, LIMITED, error_in_subprocess, gzip_bomb, gzipped, patch_card,
                           read_in_subprocess)
from drivers import driver_path
from folders import locked_folder
from pravol import io


# ---------------------------------------------------------------------------
# The submodule


def test_submodule_is_importable_by_both_names():
    import pravol.io as imported

    assert imported is io is pravol._pravol.io
    assert io.__name__ == pravol._pravol.__name__ + ".io"
    assert sys.modules[io.__name__] is io
    assert io.__doc__ == "Reading and writing ASCII and FITS tables."
    assert io.Column.__doc__ == "One column of a table to write. Read-only."
    assert io.Table.__doc__ == "A table read from file. Read-only."
    for name, doc in [
        ("read", "Read selected columns of an ASCII or FITS table."),
        ("write", "Write a table, ASCII or FITS by the extension of file. An existing file is overwritten."),
        ("write_displacements", "Write the mean displacement field of a result, one row per tracer."),
        ("write_displacement_field",
         "Write every realization of a result, losslessly, one row per realization and tracer."),
        ("write_real_space_catalog", "Write a catalogue moved to real space, one row per tracer."),
        ("write_mps_profile", "Write a mean particle separation profile, one row per bin."),
        ("read_bias_table", "Read a b(z) table: FITS columns REDSHIFT and BIAS, or ASCII columns 0 and 1."),
    ]:
        assert getattr(io, name).__doc__.rstrip().endswith(doc), name


def test_table_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        io.Table()


def test_instances_made_through_new_never_reach_the_core(tmp_path):
    column = io.Column.__new__(io.Column)
    with pytest.raises(pravol.Error, match="^self is a pravol.io.Column without its record"):
        column.data
    with pytest.raises(pravol.Error, match="^each column is a pravol.io.Column without its record"):
        io.write(tmp_path / "t.txt", [column])
    with pytest.raises(pravol.Error, match="^self is a pravol.io.Table without its record"):
        io.Table.__new__(io.Table).values
    assert not (tmp_path / "t.txt").exists()


# ---------------------------------------------------------------------------
# Column


def test_column_defaults_and_types():
    c = io.Column("x", [1, 2, 3])
    assert (c.name, c.type, c.description, c.unit) == ("x", "D", "", "")
    assert c.data.dtype == np.float64 and c.data.tolist() == [1.0, 2.0, 3.0]
    j = io.Column("j", [1, 2], type="J", description="counts", unit="1")
    assert (j.type, j.description, j.unit, j.data.dtype) == ("J", "counts", "1", np.float64)
    k = io.Column("k", [1, 2, 3], type="K")
    assert k.data.dtype == np.int64 and k.data.tolist() == [1, 2, 3]


def test_column_is_read_only_and_its_data_keeps_it_alive():
    data = io.Column("k", np.array([5, -7, 2**62], dtype=np.int64), type="K").data
    gc.collect()
    assert data.tolist() == [5, -7, 2**62]
    assert not data.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        data[0] = 1
    c = io.Column("x", [1.0])
    for name in ("name", "type", "description", "unit", "data"):
        with pytest.raises(AttributeError):
            setattr(c, name, None)
    # The data are a copy: changing the caller's array changes nothing.
    source = np.array([1.0, 2.0])
    c = io.Column("x", source)
    source[0] = 9.0
    assert c.data[0] == 1.0


K_ACCEPTED = [
    ([True, False], [1, 0]),
    (np.array([], dtype=np.uint64), []),
    (np.array([2**63 - 1], dtype=np.uint64), [2**63 - 1]),
    (np.array([-(2**63), 2**63 - 1], dtype=np.int64), [-(2**63), 2**63 - 1]),
    (np.array([250, 3], dtype=np.uint8), [250, 3]),
    ([-(2.0**63), 4.0, -0.0], [-(2**63), 4, 0]),
    ([], []),
]


@pytest.mark.parametrize("data, expected", K_ACCEPTED)
def test_integer_column_accepts(data, expected):
    c = io.Column("k", data, type="K")
    assert c.data.dtype == np.int64 and c.data.tolist() == expected


COLUMN_ERRORS = [
    # arguments, message
    (("x", [1], {"type": "d"}), 'type must be "D", "J" or "K"; got \'d\''),
    (("x", [1], {"type": "DD"}), 'type must be "D", "J" or "K"; got \'DD\''),
    (("x", [1], {"type": 1}), "type must be a str; got 1"),
    ((3, [1], {}), "name must be a str; got 3"),
    (("x", [1], {"description": None}), "description must be a str; got None"),
    (("x", [1], {"unit": b"m"}), "unit must be a str; got b'm'"),
    (("x", [[1, 2], [3, 4]], {}), "data must be one-dimensional; it has shape (2, 2)"),
    (("x", 5.0, {}), "data must be one-dimensional; it has shape ()"),
    (("x", [1.0, 2.5], {"type": "K"}), "data holds 2.500000 at entry 1; every entry must be a 64-bit integer"),
    (("x", [0.0, float("nan")], {"type": "K"}), "data holds nan at entry 1; every entry must be a 64-bit integer"),
    (("x", [2.0**63], {"type": "K"}),
     "data holds 9223372036854775808.000000 at entry 0; every entry must be a 64-bit integer"),
    (("x", [float("-inf")], {"type": "K"}), "data holds -inf at entry 0; every entry must be a 64-bit integer"),
    (("x", np.array([1, 2**63], dtype=np.uint64), {"type": "K"}),
     "data holds a value above 9223372036854775807, the largest 64-bit integer"),
    (("x", [[1, 2], [3, 4]], {"type": "K"}), "data must be one-dimensional; it has shape (2, 2)"),
    (("x", 5, {"type": "K"}), "data must be one-dimensional; it has shape ()"),
    (("x", ["a", "b"], {"type": "K"}), "data must hold integers; its dtype is dtype('<U1')"),
    (("x", [1 + 2j], {"type": "K"}), "data must hold integers; its dtype is dtype('complex128')"),
    (("x", [None], {"type": "K"}), "data must hold integers; its dtype is dtype('O')"),
    # The conversion order: name, type, description, unit, data.
    ((3, [[1]], {"type": "d"}), "name must be a str; got 3"),
    (("x", [[1]], {"type": "d", "description": 3}), 'type must be "D", "J" or "K"; got \'d\''),
    (("x", [[1]], {"description": 3, "unit": 4}), "description must be a str; got 3"),
    (("x", [[1]], {"unit": 4}), "unit must be a str; got 4"),
]


@pytest.mark.parametrize("args, message", COLUMN_ERRORS)
def test_column_errors(args, message):
    name, data, keywords = args
    with pytest.raises(pravol.Error) as error:
        io.Column(name, data, **keywords)
    assert str(error.value) == message


def test_data_that_numpy_refuses():
    with pytest.raises(pravol.Error, match=r"^data cannot be converted to a float64 array: "):
        io.Column("x", ["a"])
    with pytest.raises(pravol.Error, match=r"^data cannot be converted to an array: "):
        io.Column("x", [[1], [1, 2]], type="K")


# ---------------------------------------------------------------------------
# write and read


def sample_columns():
    return [
        io.Column("a", [0.1, 1.0 / 3.0, float("nan"), -2.5e12], description="a float", unit="Mpc/h"),
        io.Column("count", [1, -2, 2147483647, 0], type="J", description="a count"),
        io.Column("id", [2**40, -1, 0, 7], type="K", unit="1"),
    ]


def test_fits_tables_read_back_with_astropy(tmp_path):
    path = tmp_path / "t.fits"
    io.write(path, sample_columns(), keywords=[("NUMBER", "42", "a number"), ("TEXT", "0.1.0", "a version")])
    with fits.open(path) as hdus:
        assert hdus[0].data is None
        header, data = hdus[1].header, hdus[1].data
        assert hdus[1].columns.names == ["a", "count", "id"]
        assert [c.format for c in hdus[1].columns] == ["D", "J", "K"]
        assert [c.unit for c in hdus[1].columns] == ["Mpc/h", None, "1"]
        assert header["TCOMM1"] == "a float" and header["TCOMM2"] == "a count" and "TCOMM3" not in header
        assert header["NUMBER"] == 42 and header.comments["NUMBER"] == "a number"
        assert header["TEXT"] == "0.1.0"
        np.testing.assert_array_equal(data["a"], [0.1, 1.0 / 3.0, np.nan, -2.5e12])
        assert data["count"].tolist() == [1, -2, 2147483647, 0]
        assert data["id"].tolist() == [2**40, -1, 0, 7]


@pytest.mark.parametrize("suffix", [".fits", ".txt", ".FITS", ".dat"])
def test_read_returns_the_requested_columns_in_order(tmp_path, suffix):
    path = tmp_path / ("t" + suffix)
    io.write(str(path), sample_columns(), precision=17)
    t = io.read(path, ["count", "a"], integer_columns=["id"])
    assert (t.n_rows, t.n_columns, t.n_integer_columns) == (4, 2, 1)
    assert t.values.shape == (4, 2) and t.integers.shape == (4, 1)
    assert t.values.dtype == np.float64 and t.integers.dtype == np.int64
    np.testing.assert_array_equal(t.values, [[1, 0.1], [-2, 1.0 / 3.0], [2147483647, np.nan], [0, -2.5e12]])
    assert t.integers.tolist() == [[2**40], [-1], [0], [7]]
    assert not t.values.flags.writeable and not t.integers.flags.writeable


def test_read_without_integer_columns_and_by_position(tmp_path):
    path = tmp_path / "t.txt"
    io.write(path, sample_columns())
    t = io.read(path, [2, "a"])
    assert t.n_integer_columns == 0 and t.integers.shape == (4, 0)
    np.testing.assert_array_equal(t.values[:, 0], [2**40, -1, 0, 7])
    values = t.values
    del t
    gc.collect()
    assert values[0, 0] == 2**40, "a view keeps its table alive"


def test_ascii_layout_and_default_precision(tmp_path):
    path = tmp_path / "t.txt"
    io.write(path, sample_columns(), keywords=[("KEY", "v", "what it is"), ("EMPTY", "", "")])
    assert path.read_text() == textwrap.dedent("""\
        ## KEY = v / what it is
        ## EMPTY = 
        # a       a float [Mpc/h]
        # count   a count
        # id      [1]
        #
        ###   a   count   id
        0.1 1 1099511627776
        0.333333333 -2 -1
        nan 2147483647 0
        -2.5e+12 0 7
        """)
    io.write(path, [io.Column("a", [1.0 / 3.0])], precision=17)
    assert path.read_text().splitlines()[-1] == "0.33333333333333331"


def rounded_toward_zero(value, precision):
    """value at precision significant digits, cut toward zero, as printf's %g
    writes a number of its size (exponent notation, trailing zeros dropped)."""
    sign, digits, exponent = decimal.Decimal(value).as_tuple()
    power = len(digits) - 1 + exponent
    kept = "".join(map(str, digits[:precision])).rstrip("0") or "0"
    mantissa = kept[0] + ("." + kept[1:] if len(kept) > 1 else "")
    return ("-" if sign else "") + f"{mantissa}e+{power}"


LARGEST = sys.float_info.max
TOP_VALUES = [LARGEST, -LARGEST, math.nextafter(LARGEST, 0.0), 1.7976931348623e308, 1.79e308, 1.0e308, 9.5e307]


@pytest.mark.parametrize("precision", range(1, 18))
def test_the_largest_doubles_are_written_finite_at_every_precision(tmp_path, precision):
    path = tmp_path / "t.txt"
    io.write(path, [io.Column("a", TOP_VALUES)], precision=precision)
    lines = path.read_text().splitlines()[1:]
    for value, line in zip(TOP_VALUES, lines, strict=True):
        nearest = "%.*g" % (precision, value)
        # Only a value whose nearest rounding leaves the double range is cut.
        expected = nearest if math.isfinite(float(nearest)) else rounded_toward_zero(value, precision)
        assert line == expected, value
        assert math.isfinite(float(line))
    back = io.read(path, [0]).values[:, 0]
    assert np.isfinite(back).all()
    assert back.tolist() == [float(line) for line in lines]


def test_an_existing_file_is_overwritten(tmp_path):
    path = tmp_path / "t.fits"
    io.write(path, sample_columns())
    io.write(path, [io.Column("b", [1.0])])
    with fits.open(path) as hdus:
        assert len(hdus) == 2 and hdus[1].columns.names == ["b"]


PREVIOUS = b"the previous file\n"


@pytest.mark.parametrize("name", ["t.txt", "t.fits", "t.fits.gz"])
def test_a_write_that_fails_at_the_last_row_keeps_the_previous_file(tmp_path, name):
    path = tmp_path / name
    io.write(path, [io.Column("x", [1.0, 2.0, 3.0])])
    previous = path.read_bytes()
    flags = np.ones(20000)
    flags[-1] = 2**31
    with pytest.raises(pravol.Error, match=r"^the 'J' column 'flag' holds 2147483648 at row 19999; "):
        io.write(path, [io.Column("x", np.arange(20000.0)), io.Column("flag", flags, type="J")])
    assert path.read_bytes() == previous
    assert os.listdir(tmp_path) == [name]
    if name != "t.txt":
        with fits.open(path) as hdus:
            assert hdus[1].data["x"].tolist() == [1.0, 2.0, 3.0]
    path.unlink()
    with pytest.raises(pravol.Error):
        io.write(path, [io.Column("flag", flags, type="J")])
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["t.txt", "t.fits", "t.fits.gz"])
def test_a_write_that_runs_out_of_room_keeps_the_previous_file(out_of_room, name):
    path = out_of_room.folder / name
    path.write_bytes(PREVIOUS)
    completed = out_of_room.run(f"io.write({str(path)!r}, [io.Column('x', np.sin(np.arange(20000.0)) * 1e5)],"
                                " precision=17)")
    assert completed.returncode == 0, completed.stderr
    # The message names the system's reason; a gzipped file is written as it is closed.
    failed = {"t.txt": "cannot complete writing the output file: ", "t.fits": "cannot write the column 'x' in: ",
              "t.fits.gz": "cannot close the output FITS file: "}[name]
    reason = "No space left on device" if out_of_room.mounted else "File too large"
    assert completed.stdout.strip() == f"{failed}{path}: {reason}"
    assert path.read_bytes() == PREVIOUS
    assert os.listdir(out_of_room.folder) == [name]


def test_a_write_to_a_name_that_names_no_file_says_why(tmp_path):
    (tmp_path / "folder").mkdir()
    (tmp_path / "plain.txt").write_bytes(b"old")
    # (the path, the reason the system gives for opening it to write)
    cases = [
        (str(tmp_path / "folder"), "Is a directory"),
        (f"{tmp_path}/folder/", "Is a directory"),
        (f"{tmp_path}/missing/", "Is a directory"),
        (f"{tmp_path}/plain.txt/", "Is a directory"),
        (f"{tmp_path}/missing/deeper/", "No such file or directory"),
        ("", "No such file or directory"),
    ]
    for path, reason in cases:
        with pytest.raises(pravol.Error) as error:
            io.write(path, [io.Column("x", [1.0])])
        assert str(error.value) == f"cannot open the output file: {path}: {reason}"
    assert sorted(os.listdir(tmp_path)) == ["folder", "plain.txt"]
    assert (tmp_path / "plain.txt").read_bytes() == b"old" and os.listdir(tmp_path / "folder") == []


def test_columns_may_be_any_iterable_and_are_kept_alive(tmp_path):
    path = tmp_path / "t.txt"
    io.write(path, (io.Column(name, np.arange(3.0)) for name in ("x", "y")))
    assert io.read(path, ["x", "y"]).values.tolist() == [[0, 0], [1, 1], [2, 2]]


def write_refusals(path):
    c3 = io.Column("a", [1.0, 2.0, 3.0])
    c2 = io.Column("b", [1.0, 2.0])
    k3 = io.Column("k", [1, 2, 3], type="K")
    return [
        ((path, [c3, c2]), {}, "the column 'b' holds 2 entries, against 3 in 'a'"),
        ((path, [k3, c3, c2]), {}, "the column 'b' holds 2 entries, against 3 in 'k'"),
        ((path, []), {}, f"no column was given for: {path}"),
        ((path, "ab"), {}, "each column must be an pravol.io.Column; got 'a'"),
        ((path, 5), {}, "columns must be a sequence of pravol.io.Column; got 5"),
        ((path, [c3, 3]), {}, "each column must be an pravol.io.Column; got 3"),
        ((path, [c3]), {"precision": 5000}, "the precision is 1000; it must lie in [1, 17]"),
        ((path, [c3]), {"precision": 0}, "the precision is 0; it must lie in [1, 17]"),
        ((path, [c3]), {"precision": -1}, "precision is -1; it must lie in [0, 4294967295]"),
        ((path, [c3]), {"precision": 9.0}, "precision must be an integer; got 9.0"),
        ((path, [c3]), {"keywords": [["A", "1", "c"]]},
         "each keyword must be a (name, value, comment) tuple; got ['A', '1', 'c']"),
        ((path, [c3]), {"keywords": [("A", "1")]}, "each keyword must be a (name, value, comment) tuple; got ('A', '1')"),
        ((path, [c3]), {"keywords": 5}, "keywords must be a sequence of (name, value, comment) tuples; got 5"),
        ((path, [c3]), {"keywords": [(1, "1", "c")]}, "a keyword name must be a str; got 1"),
        ((path, [c3]), {"keywords": [("A", 1.5, "c")]}, "a keyword value must be a str; got 1.5"),
        ((path, [c3]), {"keywords": [("A", "1", None)]}, "a keyword comment must be a str; got None"),
        ((path, [c3]), {"keywords": [("lower", "1", "")]},
         "the keyword name 'lower' is not 1 to 8 characters of A-Z, 0-9, '-' and '_'"),
        ((3, [c3]), {}, "file must be a str or an os.PathLike; got 3"),
        ((b"t.txt", [c3]), {}, "file must be a str or an os.PathLike naming a str; got b't.txt'"),
        ((path, [io.Column("j", [2.5], type="J")]), {},
         "the 'J' column 'j' holds 2.5 at row 0; a 'J' value must be an integer in [-2147483648, 2147483647]"),
        # The conversion order: file, columns, precision, keywords, then the empty list and the lengths.
        ((3, 5), {"precision": -1}, "file must be a str or an os.PathLike; got 3"),
        ((path, 5), {"precision": -1}, "columns must be a sequence of pravol.io.Column; got 5"),
        ((path, [c3, c2]), {"precision": -1, "keywords": 5}, "precision is -1; it must lie in [0, 4294967295]"),
        ((path, []), {"keywords": 5}, "keywords must be a sequence of (name, value, comment) tuples; got 5"),
        ((path, [c3, c2]), {"keywords": [("lower", "1", "")]}, "the column 'b' holds 2 entries, against 3 in 'a'"),
    ]


def test_write_refusals(tmp_path):
    path = str(tmp_path / "t.txt")
    for args, keywords, message in write_refusals(path):
        with pytest.raises(pravol.Error) as error:
            io.write(*args, **keywords)
        assert str(error.value) == message, (args, keywords)
        assert not os.path.exists(path), message


# The names that the FITS layer interprets, whose values its header check
# checks, with END and CONTINUE.
STRUCTURE_KEYWORDS = ["SIMPLE", "XTENSION", "BITPIX", "NAXIS", "NAXIS2", "PCOUNT", "GCOUNT", "TFIELDS", "EXTEND",
                      "END", "CONTINUE", "TTYPE1", "TFORM1", "TUNIT1", "TCOMM1", "TDIM1", "TSCAL1", "TZERO1",
                      "TNULL1", "TDISP1", "THEAP", "TTYPE01", "NAXIS999", "TTYPE-1", "GROUPS", "ZIMAGE", "BLANK",
                      "BSCALE", "BZERO", "TBCOL1", "TBCOL07"]


@pytest.mark.parametrize("suffix", [".txt", ".fits"])
def test_names_that_would_misread_the_table_are_refused_before_writing(tmp_path, suffix):
    path = tmp_path / ("t" + suffix)
    x = io.Column("x", [1.0])
    cases = [([x], [(name, "y", "")], f"the keyword name '{name}' is reserved for the structure of a FITS table")
             for name in STRUCTURE_KEYWORDS]
    cases += [
        ([x, io.Column("", [1.0])], None, "the name of column 2 is empty; every column needs a name"),
        ([io.Column("a b", [1.0])], None, "the column name 'a b' holds white space or a control character"),
        ([io.Column("a\tb", [1.0])], None, "the column name 'a\\x09b' holds white space or a control character"),
        ([io.Column("ab\n", [1.0])], None, "the column name 'ab\\x0a' holds white space or a control character"),
        ([x, io.Column("x", [2.0])], None, "the column name 'x' is given twice"),
        ([x, io.Column("X", [2], type="K")], None,
         "the column name 'X' is given twice: 'x' differs from it only in letter case"),
        # A line break would start a line of its own: here a row [99, 98] before the data.
        ([io.Column("a", [1.0, 2.0], description="x\n99 98")], None,
         "the description of the column 'a' holds a line break; a description must stay on one line"),
        ([x, io.Column("y", [1.0], unit="Mpc/h\r")], None,
         "the unit of the column 'y' holds a line break; a unit must stay on one line"),
        ([x], [("AMP", "'" * 34 + "&", "")],
         "the value of the keyword AMP ends in '&' and, its quotes doubled, needs more than one FITS card, "
         "where a last '&' reads as a continuation mark"),
    ]
    for columns, keywords, message in cases:
        with pytest.raises(pravol.Error) as error:
            io.write(path, columns, keywords=keywords)
        assert str(error.value) == message
        assert not path.exists(), message
    # Names that only begin like a structure keyword are the caller's.
    io.write(path, [x], keywords=[("TTYPE", "1", ""), ("NAXISA", "2", ""), ("ENDS", "3", "")])
    if suffix == ".fits":
        with fits.open(path) as hdus:
            assert hdus[1].columns.names == ["x"]
            assert [hdus[1].header[k] for k in ("TTYPE", "NAXISA", "ENDS")] == [1, 2, 3]


# Values of each kind: a keyword value that reads whole as a finite number
# is written as a number, any other as a string.
KEYWORD_VALUES = [("T", "T"), ("F", "F"), ("42", 42), ("-1.5", -1.5), ("1e-05", 1e-05), ("+7", 7), (".5", 0.5),
                  ("abc", "abc"), ("", ""), ("1e999", "1e999"), ("0.1.0", "0.1.0"), ("1-2", "1-2")]


@pytest.mark.parametrize("suffix", [".fits", ".fits.gz"])
def test_every_keyword_the_writer_takes_reads_back_and_the_others_keep_the_old_file(tmp_path, suffix):
    path = tmp_path / ("t" + suffix)
    x = io.Column("x", [1.0, 2.0])
    for name in STRUCTURE_KEYWORDS:
        for value, _ in KEYWORD_VALUES:
            path.write_bytes(PREVIOUS)
            with pytest.raises(pravol.Error) as error:
                io.write(path, [x], keywords=[("OK", "1", ""), (name, value, "")])
            assert str(error.value) == f"the keyword name '{name}' is reserved for the structure of a FITS table"
            assert path.read_bytes() == PREVIOUS, name
    # Names that only look like one of those, and names that other readers
    # interpret (a compressed table, the checksums, inherited keywords).
    for name in ["TTYPE", "NAXISA", "ZIMAGES", "TBCOL", "ZTABLE", "ZCMPTYPE", "HIERARCH", "INHERIT", "EXTNAME",
                 "EXTVER", "CHECKSUM", "DATASUM", "DATE-OBS"]:
        for value, expected in KEYWORD_VALUES:
            io.write(path, [x], keywords=[(name, value, "why")])
            assert io.read(path, ["x"]).values[:, 0].tolist() == [1.0, 2.0], (name, value)
            with fits.open(path) as hdus:
                assert hdus[1].data["x"].tolist() == [1.0, 2.0], (name, value)
                assert (hdus[1].header[name], hdus[1].header.comments[name]) == (expected, "why"), (name, value)


def test_keyword_values_full_of_quotes_read_back_with_astropy(tmp_path):
    rng = np.random.default_rng(5)
    values = ["'" * 35, "'" * 68, "'" * 43 + "b" + "'" * 24, "a" * 60 + "'" * 8, " ''" + " " * 40 + "x"]
    # No '/': astropy (8.0) reads a doubled quote before a '/' as the end of
    # the string, in the cards it writes itself too.
    while len(values) < 300:
        p = rng.uniform(0.2, 1.0)
        values.append("".join("'" if rng.uniform() < p else str(rng.choice(list("ab &="))) for _ in
                              range(int(rng.integers(30, 69)))).rstrip(" &") or "'")
    comments = ["", "note", "c" * 100]
    keywords = [(f"Q{k}", value, comments[k % 3]) for k, value in enumerate(values)]
    path = tmp_path / "quotes.fits"
    io.write(path, [io.Column("x", [1.0], description="'" * 34 + "d" * 100)], keywords=keywords)
    with fits.open(path) as hdus:
        header = hdus[1].header
        assert header["TCOMM1"] == "'" * 34 + "d" * 100
        for name, value, comment in keywords:
            assert header[name] == value, name
            if len(value) + value.count("'") > 68:
                assert header.comments[name] == comment[:47], name


def test_a_keyword_tuple_subclass_is_a_tuple(tmp_path):
    class Card(tuple):
        pass

    path = tmp_path / "t.txt"
    io.write(path, [io.Column("a", [1.0])], keywords=[Card(("A", "1", "c"))])
    assert path.read_text().startswith("## A = 1 / c\n")


def read_refusals(path):
    return [
        ((3, ["a"]), {}, "file must be a str or an os.PathLike; got 3"),
        ((path, "a"), {}, "columns must be a sequence of names; got the str 'a'"),
        ((path, ["a", 1.0]), {}, "columns holds 1.0; each entry must be a str or a non-negative int"),
        ((path, ["a"]), {"integer_columns": "b"}, "integer_columns must be a sequence of names; got the str 'b'"),
        ((path, ["a"]), {"integer_columns": [-1]}, "integer_columns index is -1; it must lie in [0, 4294967295]"),
        ((path, ["a"]), {"delimiter": "ab"}, "delimiter must be a single character; got 'ab'"),
        ((path, ["a"]), {"delimiter": "é"}, "delimiter must be a single character; got 'é'"),
        ((path, ["a"]), {"comment": 1}, "comment must be a str; got 1"),
        ((path, []), {}, f"no column was requested from: {path}"),
        # The conversion order: file, columns, integer_columns, delimiter, comment.
        ((3, "a"), {"integer_columns": "b"}, "file must be a str or an os.PathLike; got 3"),
        ((path, "a"), {"integer_columns": "b"}, "columns must be a sequence of names; got the str 'a'"),
        ((path, []), {"integer_columns": "b", "delimiter": ""},
         "integer_columns must be a sequence of names; got the str 'b'"),
        ((path, []), {"delimiter": "", "comment": 1}, "delimiter must be a single character; got ''"),
        ((path, []), {"comment": ""}, "comment must be a single character; got ''"),
    ]


def test_read_refusals(tmp_path):
    path = str(tmp_path / "t.txt")
    io.write(path, [io.Column("a", [1.0])])
    for args, keywords, message in read_refusals(path):
        with pytest.raises(pravol.Error) as error:
            io.read(*args, **keywords)
        assert str(error.value) == message, (args, keywords)


def test_read_failures_of_the_table_layer_propagate(tmp_path):
    missing = tmp_path / "missing.fits"
    with pytest.raises(pravol.Error) as error:
        io.read(missing, ["a"])
    assert str(error.value) == f"cannot open the input file, or it is not a valid FITS file: {missing}"


def test_ascii_delimiter_and_comment(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("% a comment\n1,2\n3,4\n")
    t = io.read(path, [1, 0], delimiter=",", comment="%")
    assert t.values.tolist() == [[2, 1], [4, 3]]


# ---------------------------------------------------------------------------
# ASCII files as other programs and failing reads leave them


def test_a_file_written_with_crlf_and_a_byte_order_mark_reads_as_written(tmp_path):
    path = tmp_path / "t.txt"
    io.write(path, [io.Column("x", [0.5, -1.25], description="position", unit="Mpc/h"),
                    io.Column("n", [3, 4], type="K")], keywords=[("NOBJ", "2", "rows")])
    windows = tmp_path / "windows.txt"
    windows.write_bytes(b"\xef\xbb\xbf" + path.read_bytes().replace(b"\n", b"\r\n"))
    for given in (path, windows):
        t = io.read(given, ["x"], integer_columns=["n"])
        assert t.values.tolist() == [[0.5], [-1.25]] and t.integers.tolist() == [[3], [4]], given


# The reads of a line of blanks, once in the data (a row and the number
# after the run) and once before the name line, each ran in time quadratic in
# the length of the run: days for this one.
BLANKS_SCRIPT = """
import sys
from pravol import io
data, header, vertical = sys.argv[1:]
print(io.read(data, [0]).values.tolist(), io.read(header, ["b"]).values.tolist(),
      io.read(vertical, [0, 1]).values.tolist())
"""


def test_a_long_run_of_blanks_reads_in_time_linear_in_its_length(tmp_path):
    run = 20_000_000
    data, header, vertical = tmp_path / "data.txt", tmp_path / "header.txt", tmp_path / "vertical.txt"
    data.write_bytes(b"1 2\n" + b" " * run + b"\n3 4\n")
    header.write_bytes(b"\t" * run + b"x\n### a b\n1 2\n")
    # White space to the number parser, but not a separator.
    vertical.write_bytes(b"1" + b"\v" * run + b"2\n")
    try:
        done = subprocess.run([sys.executable, "-P", "-c", BLANKS_SCRIPT, str(data), str(header), str(vertical)],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("reading a line of 20 MB of blanks took more than two minutes")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[[1.0],", "[3.0]]", "[[2.0]]", "[[1.0,", "2.0]]"]


def test_a_fortran_number_of_many_digits_reads_in_time_linear_in_its_length(tmp_path):
    # 10 MB of mantissa and 10 MB of exponent: 10^n times 10^-n.
    run = 10_000_000
    path = tmp_path / "long.txt"
    path.write_bytes(b"1" + b"0" * run + b"D-" + b"0" * run + str(run).encode() + b" 2\n")
    script = "import sys\nfrom pravol import io\nprint(io.read(sys.argv[1], [0, 1]).values.tolist())"
    try:
        done = subprocess.run([sys.executable, "-P", "-c", script, str(path)], capture_output=True, text=True,
                              timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("reading a number of 20 MB took more than two minutes")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[[1.0, 2.0]]"


# The read runs out of address space on its second line, so that the rows
# read before it are all it could return.
MEMORY_SCRIPT = """
import resource, sys
from pravol import io
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), resource.RLIM_INFINITY))
try:
    print("read", io.read(sys.argv[1], [0]).n_rows, "rows")
except BaseException as error:
    print(type(error).__name__, error)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc")
def test_a_read_that_fails_part_way_raises_instead_of_returning_the_rows_so_far(tmp_path):
    path = tmp_path / "long.txt"
    path.write_bytes(b"1 2\n" + b"5" * (64 << 20) + b"\n3 4\n")
    done = subprocess.run([sys.executable, "-P", "-c", MEMORY_SCRIPT, str(path)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == "MemoryError", done.stdout
    # A read error of the system: the file reports itself as a regular file,
    # but reading it from the start fails.
    with open("/proc/self/mem", "rb") as memory:
        try:
            memory.read(1)
            pytest.skip("/proc/self/mem reads here")
        except OSError:
            pass
    with pytest.raises(pravol.Error) as error:
        io.read("/proc/self/mem", [0])
    assert str(error.value) == "cannot read the input file to its end: /proc/self/mem"


def test_a_path_that_is_no_file_is_refused_but_a_stream_reads(tmp_path):
    for name in ("folder", "folder.fits"):
        (tmp_path / name).mkdir()
    folder, fits_folder = tmp_path / "folder", tmp_path / "folder.fits"
    rule = "is a folder, not a regular file or a stream such as a pipe"
    fits_rule = "is a folder, not a regular file; a FITS file is read with seeks, which only a regular file allows"
    cases = [
        (lambda: io.read(folder, [0]), f"the input file {folder} {rule}"),
        (lambda: io.read(folder, ["x"]), f"the input file {folder} {rule}"),
        (lambda: io.read(fits_folder, ["x"]), f"the input file {fits_folder} {fits_rule}"),
        (lambda: io.read(str(folder) + "/", [0]), f"the input file {folder}/ {rule}"),
        (lambda: io.read_bias_table(folder), f"the input file {folder} {rule}"),
        (lambda: io.read_bias_table(fits_folder), f"the input file {fits_folder} {fits_rule}"),
        (lambda: pravol.Mask(folder), f"the mask file {folder} {fits_rule}"),
        (lambda: pravol.Mask(fits_folder), f"the mask file {fits_folder} {fits_rule}"),
    ]
    for call, message in cases:
        with pytest.raises(pravol.Error) as error:
            call()
        assert str(error.value) == message
    # A link to a folder is a folder too.
    (tmp_path / "link.txt").symlink_to(folder)
    with pytest.raises(pravol.Error, match=f"^the input file {tmp_path}/link.txt {rule}$"):
        io.read(tmp_path / "link.txt", [0])
    if os.path.exists("/dev/null"):
        assert io.read("/dev/null", [0]).n_rows == 0
    if os.path.exists("/dev/stdin"):
        done = subprocess.run([sys.executable, "-P", "-c", "from pravol import io\n"
                               "print(io.read('/dev/stdin', [1]).values.tolist())"],
                              input="1 2\n3 4\n", capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "[[2.0], [4.0]]"


# ---------------------------------------------------------------------------
# Streams, files replaced during a read, and writes to a stream


# A child reads the stream, so that a reader that waits for ever fails one
# test after its timeout instead of hanging the run. The writer feeds the
# stream from a thread of the child.
STREAM_SCRIPT = """
import os, sys, threading
from pravol import io
kind, source, fifo = sys.argv[1:]
data = open(source, "rb").read()
def feed(fd):
    with os.fdopen(fd, "wb") as out:
        out.write(data)
if kind == "stdin":
    path = "/dev/stdin"
elif kind == "fd":
    reader, writer = os.pipe()
    threading.Thread(target=feed, args=(writer,)).start()
    path = f"/dev/fd/{reader}"
else:
    os.mkfifo(fifo)
    threading.Thread(target=lambda: feed(os.open(fifo, os.O_WRONLY))).start()
    path = fifo
t = io.read(path, ["b", "a"], integer_columns=["n"])
print(t.n_rows, t.values[0].tolist(), t.values[-1].tolist(), t.integers[:, 0].sum())
"""


@pytest.mark.parametrize("rows", [2, 200_000])
@pytest.mark.parametrize("kind", ["stdin", "fd", "fifo"], ids=["stdin", "process substitution", "named FIFO"])
def test_a_stream_read_by_name_gives_every_row(tmp_path, kind, rows):
    source = tmp_path / "t.txt"
    io.write(source, [io.Column("a", np.arange(rows) * 0.5), io.Column("b", np.arange(rows) + 1.0),
                      io.Column("n", np.arange(rows), type="K")], keywords=[("ROWS", str(rows), "")])
    expected = io.read(source, ["b", "a"], integer_columns=["n"])
    if rows > 2:
        assert source.stat().st_size > 2 << 20, "several MB, far more than a pipe holds"
    try:
        # With input, the child's stdin is a pipe.
        done = subprocess.run([sys.executable, "-P", "-c", STREAM_SCRIPT, kind, str(source), str(tmp_path / "fifo")],
                              input=source.read_bytes() if kind == "stdin" else b"", capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"reading a {kind} stream did not end")
    assert done.returncode == 0, done.stderr.decode()
    assert expected.n_rows == rows
    assert done.stdout.decode().strip() == (f"{rows} {expected.values[0].tolist()} {expected.values[-1].tolist()} "
                                            f"{expected.integers[:, 0].sum()}")


# The child reads a FIFO and reports how the read ended. Where the signal
# comes to another thread, it interrupts no wait of the reader, as a signal
# that comes between two of its reads.
INTERRUPTED_SCRIPT = """
import signal, sys, threading
from pravol import io
call, fifo, to = sys.argv[1:]
if to == "thread":
    threading.Thread(target=lambda: sys.stdin.readline() and signal.raise_signal(signal.SIGINT)).start()
print("ready", flush=True)
try:
    if call == "read":
        io.read(fifo, [0, 1])
    else:
        io.read_bias_table(fifo)
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""

# The system calls by number, by machine, in which the child waits for the
# FIFO: poll and ppoll.
WAITING_CALLS = {"x86_64": ("7", "271"), "aarch64": ("73",)}


def wait_in_poll(child):
    """Returns once the child waits for the FIFO."""
    deadline = time.monotonic() + 60
    while child.poll() is None and time.monotonic() < deadline:
        try:
            with open(f"/proc/{child.pid}/syscall") as status:
                if status.read().split()[0] in WAITING_CALLS[os.uname().machine]:
                    return
        except OSError:
            pytest.skip("/proc/<pid>/syscall cannot be read here")
        time.sleep(0.01)
    pytest.fail("the reader never waited for the FIFO")


@pytest.mark.skipif(os.uname().machine not in WAITING_CALLS,
                    reason="the system call numbers of this machine are not known")
@pytest.mark.parametrize("to", ["process", "thread"], ids=["to the reader", "to another thread"])
@pytest.mark.parametrize("writer", ["stalled", "none"], ids=["a writer that stalls", "no writer"])
@pytest.mark.parametrize("call", ["read", "read_bias_table"])
def test_ctrl_c_ends_a_read_that_waits_for_a_stream(tmp_path, call, writer, to):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-P", "-c", INTERRUPTED_SCRIPT, call, str(fifo), to],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    held = None
    try:
        # Past its imports, the child's only open and reads are the FIFO's.
        assert child.stdout.readline() == "ready\n"
        if writer == "stalled":
            # A few rows, then the writer keeps the FIFO open and sends nothing more.
            held = os.open(fifo, os.O_WRONLY)
            os.write(held, b"0.1 1.2\n0.5 1.4\n1.0 1.9\n")
        wait_in_poll(child)
        if to == "thread":
            child.stdin.write("now\n")
            child.stdin.flush()
        else:
            child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("the read went on after Ctrl-C")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        if held is not None:
            os.close(held)
    assert (out.strip(), child.returncode) == ("KeyboardInterrupt", 0), err


# The child reads an endless stream until Ctrl-C and prints how the read
# ended, with the peak of its memory in MB. Its address space is bounded,
# so that a reader that keeps a skipped line fails without taking the
# machine's memory.
ENDLESS_SCRIPT = LIMITED.format(room=2 << 30) + """
import sys
call, path = sys.argv[1:]
print("ready", flush=True)
try:
    io.read(path, [0]) if call == "read" else io.read_bias_table(path)
    print("returned")
except KeyboardInterrupt:
    with open("/proc/self/status") as status:
        print("KeyboardInterrupt", next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024)
"""

# (the stream, how long it is read before Ctrl-C, in s). A stream of lines
# that the reader skips is read for longer, to show that it holds a few MB
# however long the read. /dev/urandom ends a read of two columns on its
# first line of one number.
ENDLESS = [(["yes", "1 2"], 0.3), (["yes", "# c"], 5.0), (["yes", ""], 0.3), ("/dev/zero", 5.0),
           ("/dev/urandom", 0.3)]


def test_ctrl_c_ends_a_read_of_an_endless_stream():
    runs = []
    try:
        for source, seconds in ENDLESS:
            for call in ("read", "read_bias_table"):
                if source == "/dev/urandom" and call == "read_bias_table":
                    continue
                feeder = None
                if isinstance(source, list):
                    feeder = subprocess.Popen(source, stdout=subprocess.PIPE)
                child = subprocess.Popen(
                    [sys.executable, "-P", "-c", ENDLESS_SCRIPT, call, "/dev/stdin" if feeder else source],
                    stdin=feeder.stdout if feeder else subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, env=CHILD_ENV)
                if feeder:
                    feeder.stdout.close()
                runs.append((source, call, seconds, feeder, child))
        for source, call, seconds, feeder, child in runs:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
        start = time.monotonic()
        # All read at once; each is interrupted after its time.
        for source, call, seconds, feeder, child in sorted(runs, key=lambda run: run[2]):
            time.sleep(max(0.0, start + seconds - time.monotonic()))
            assert child.poll() is None, (source, call, child.communicate())
            child.send_signal(signal.SIGINT)
            interrupted = time.monotonic()
            try:
                out, err = child.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                pytest.fail(f"{call} of {source} went on after Ctrl-C")
            ended = time.monotonic() - interrupted
            assert child.returncode == 0 and out.split()[0] == "KeyboardInterrupt", (source, call, out, err)
            assert ended < 1.0, (source, call, ended)
            if seconds > 1:
                assert float(out.split()[1]) < 100, (source, call, out)
    finally:
        for source, call, seconds, feeder, child in runs:
            for process in (child, feeder):
                if process is not None and process.poll() is None:
                    process.kill()
                    process.wait()


def test_a_file_replaced_during_a_read_gives_one_version(tmp_path):
    # Two versions whose names are swapped: a is column 0 of one and column 1
    # of the other, so the names of one with the rows of the other read 2 or 3.
    # A long header keeps the reader busy before its first row, and the swaps
    # are renames of ready files, as the package's writer replaces a file.
    versions = []
    for k, (names, first) in enumerate([(("a", "b"), 1.0), (("b", "a"), 3.0)]):
        version = tmp_path / f"v{k}.txt"
        io.write(version, [io.Column(names[0], np.full(50, first)), io.Column(names[1], np.full(50, first + 1))])
        version.write_bytes(b"# a comment line of a long header\n" * 50_000 + version.read_bytes())
        versions.append(version)
    path = tmp_path / "t.txt"
    os.link(versions[0], path)
    stop = threading.Event()

    def swap():
        k = 0
        while not stop.is_set():
            k ^= 1
            os.link(versions[k], tmp_path / "next.txt")
            os.rename(tmp_path / "next.txt", path)

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        seen = [set(io.read(path, ["a"]).values[:, 0].tolist()) for _ in range(100)]
    finally:
        stop.set()
        swapper.join()
    assert all(values in ({1.0}, {4.0}) for values in seen), [v for v in seen if v not in ({1.0}, {4.0})][:5]


# The writer runs in a child whose stdout is a pipe (or the file named by
# fd), and the table must arrive there whole.
WRITE_SCRIPT = """
import os, sys
from pravol import io
target = sys.argv[1]
if target == "fd":
    target = f"/dev/fd/{os.dup(1)}"
try:
    io.write(target, [io.Column("x", [0.5, 1.5]), io.Column("n", [1, 2], type="K")])
except Exception as error:
    print(type(error).__name__, error)
"""


@pytest.mark.parametrize("target", ["/dev/stdout", "fd", "/dev/stdout.fits"])
def test_a_write_to_a_stream_goes_to_it_directly(tmp_path, target):
    regular = tmp_path / "t.txt"
    io.write(regular, [io.Column("x", [0.5, 1.5]), io.Column("n", [1, 2], type="K")])
    name = target
    if target.endswith(".fits"):
        # A name that ends in .fits and leads to the pipe of stdout.
        name = str(tmp_path / "out.fits")
        os.symlink("/dev/stdout", name)
    done = subprocess.run([sys.executable, "-P", "-c", WRITE_SCRIPT, name], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if target.endswith(".fits"):
        assert done.stdout.decode() == (f"Error cannot create the output file: {name} is a pipe, not a regular file, "
                                        "and a FITS file is written with seeks, which only a regular file allows; "
                                        "write it to a regular file\n")
    else:
        assert done.stdout == regular.read_bytes()
    assert sorted(os.listdir(tmp_path)) == sorted(["t.txt"] + (["out.fits"] if target.endswith(".fits") else []))


# The FITS readers on a stream: refused at once, where the library would
# wait for ever for a writer or for the end of the stream.
FITS_STREAM_SCRIPT = """
import sys
import pravol
from pravol import io
for path in sys.argv[1:]:
    for call in (lambda: io.read(path, ["x"]), lambda: io.read_bias_table(path), lambda: pravol.Mask(path)):
        try:
            call()
            print("<no error>")
        except pravol.Error as error:
            print(error)
"""


def test_fits_readers_refuse_a_stream_without_waiting(tmp_path):
    fifo, device, server = tmp_path / "fifo.fits", tmp_path / "null.fits", tmp_path / "socket.fits"
    os.mkfifo(fifo)
    os.symlink("/dev/null", device)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(server))
    try:
        done = subprocess.run([sys.executable, "-P", "-c", FITS_STREAM_SCRIPT, str(fifo), str(device), str(server)],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("a FITS reader waited on a stream")
    finally:
        listener.close()
    assert done.returncode == 0, done.stderr
    rule = ("not a regular file; a FITS file is read with seeks, which only a regular file allows: save the stream "
            "to a file first")
    expected = []
    for path, kind in ((fifo, "a pipe"), (device, "a character device"), (server, "a socket")):
        expected += [f"the input file {path} is {kind}, {rule}"] * 2 + [f"the mask file {path} is {kind}, {rule}"]
    assert done.stdout.splitlines() == expected


# ---------------------------------------------------------------------------
# Files the ASCII reader would misread, names and delimiters it could not tell apart


def test_files_of_other_formats_and_encodings_are_refused_by_the_ascii_reader(tmp_path):
    table = tmp_path / "t.fits"
    io.write(table, [io.Column("REDSHIFT", [0.1, 0.2]), io.Column("BIAS", [1.0, 1.5])])
    fits_bytes = table.read_bytes()
    text = "### a b\n1 2\n3 4\n"
    fits_rule = "a name ending in .fits, .fit or .fits.gz chooses the FITS reader"

    def compressed(tool, command):
        return (f"is compressed with {tool}, which the ASCII reader does not read; {fits_rule}, which reads "
                f"compressed FITS files too, and a text file must be decompressed first (with {command} for example)")

    def encoded(encoding):
        return (f"starts with the byte-order mark of {encoding}, an encoding the ASCII reader does not read; save "
                "the file as ASCII or UTF-8")

    fits_file = f"is a FITS file (it starts with SIMPLE  =), which the ASCII reader does not read; {fits_rule}"
    cases = [
        ("t.fts", fits_bytes, fits_file),
        ("t.dat", fits_bytes, fits_file),
        ("t", fits_bytes, fits_file),
        ("t.fit.gz", gzip.compress(fits_bytes), compressed("gzip", "zcat")),
        ("t.fits.bz2", bz2.compress(fits_bytes), compressed("bzip2", "bzcat")),
        ("cat.txt.gz", gzip.compress(text.encode()), compressed("gzip", "zcat")),
        ("cat.txt.bz2", bz2.compress(text.encode()), compressed("bzip2", "bzcat")),
        ("empty.bz2", bz2.compress(b""), compressed("bzip2", "bzcat")),
        ("utf16.txt", text.encode("utf-16"), encoded("UTF-16 (little-endian)")),
        ("utf16be.txt", codecs.BOM_UTF16_BE + text.encode("utf-16-be"), encoded("UTF-16 (big-endian)")),
        ("utf32.txt", codecs.BOM_UTF32_LE + text.encode("utf-32-le"), encoded("UTF-32 (little-endian)")),
        ("utf32be.txt", codecs.BOM_UTF32_BE + text.encode("utf-32-be"), encoded("UTF-32 (big-endian)")),
    ]
    for name, data, fault in cases:
        path = tmp_path / name
        path.write_bytes(data)
        for call in (lambda: io.read(path, ["0"]), lambda: io.read(path, ["a"]), lambda: io.read_bias_table(path)):
            with pytest.raises(pravol.Error) as error:
                call()
            assert str(error.value) == f"the input file {path} {fault}", name
    # Text that only begins like those reads as text; a UTF-8 mark is skipped.
    near = [(b"SIMPLE  1 2\n", [[1.0, 2.0]]), (b"BZh91 2\n", [[91.0, 2.0]]), (b"\xef\xbb\xbf1 2\n", [[1.0, 2.0]]),
            (b"\x1f 1 2\n", [[1.0, 2.0]])]
    for data, values in near:
        path = tmp_path / "near.txt"
        path.write_bytes(data)
        assert io.read(path, [0, 1]).values.tolist() == values, data


def zipped(data, method=zipfile.ZIP_STORED):
    """A zip archive of one member, or of none when data is None."""
    packed = stdio.BytesIO()
    with zipfile.ZipFile(packed, "w", compression=method) as archive:
        if data is not None:
            archive.writestr("cat.txt", data)
    return packed.getvalue()


ROWS = "".join(f"{i} {i * 0.5}\n" for i in range(20_000)).encode()
SMALL = "1 2\n3 4\n5 6\n"
# (what the file is, its bytes, the format named, how to read it)
PACKED = [
    ("xz", lzma.compress(ROWS), "is compressed with xz", "unxz"),
    ("xz, empty", lzma.compress(b""), "is compressed with xz", "unxz"),
    ("lzma-alone", lzma.compress(ROWS, format=lzma.FORMAT_ALONE), "is compressed with lzma (LZMA Utils)", "unlzma"),
    ("lzma-alone, preset 0", lzma.compress(ROWS, format=lzma.FORMAT_ALONE, preset=0),
     "is compressed with lzma (LZMA Utils)", "unlzma"),
    ("lzma-alone, preset 9, empty", lzma.compress(b"", format=lzma.FORMAT_ALONE, preset=9),
     "is compressed with lzma (LZMA Utils)", "unlzma"),
    ("lzma-alone, lc 0 lp 4 pb 4, 5 MiB dictionary",
     lzma.compress(ROWS, format=lzma.FORMAT_ALONE,
                   filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 5 << 20, "lc": 0, "lp": 4, "pb": 4}]),
     "is compressed with lzma (LZMA Utils)", "unlzma"),
    # The size known, as other encoders write it.
    ("lzma-alone, size in the header",
     (lambda c: c[:5] + len(ROWS).to_bytes(8, "little") + c[13:])(lzma.compress(ROWS, format=lzma.FORMAT_ALONE)),
     "is compressed with lzma (LZMA Utils)", "unlzma"),
    ("zip, deflated", zipped(ROWS, zipfile.ZIP_DEFLATED), "is a zip archive", "unzip"),
    ("zip, stored", zipped(ROWS, zipfile.ZIP_STORED), "is a zip archive", "unzip"),
    ("zip, empty", zipped(None), "is a zip archive", "unzip"),
    (".Z", b"\x1f\x9d\x90" + zlib.compress(ROWS), "is compressed with compress (a .Z file)", "uncompress"),
    ("zstd", b"\x28\xb5\x2f\xfd" + zlib.compress(ROWS), "is compressed with zstd", "unzstd"),
    ("zstd, a skippable frame first", b"\x5a\x2a\x4d\x18\x04\x00\x00\x00abcd\x28\xb5\x2f\xfd" + zlib.compress(ROWS),
     "is compressed with zstd", "unzstd"),
    ("7z", b"7z\xbc\xaf\x27\x1c\x00\x04" + zlib.compress(ROWS), "is a 7z archive", "7z x"),
]


def packed_fault(what, tool):
    action = "extract the file from it" if "archive" in what else "decompress it"
    return (f"{what}, which the ASCII reader does not read; {action} first (with {tool} for example); a FITS file, "
            "compressed with gzip instead under a name ending in .fits.gz, is read by the FITS reader")


WITHOUT_MARK = ("holds NUL bytes between the characters of its first line, as text in UTF-16 or UTF-32 without a "
                "byte-order mark does, an encoding the ASCII reader does not read; save the file as ASCII or UTF-8")
# (what the file is, its bytes)
UNMARKED = [
    ("UTF-16-LE, 3 rows", SMALL.encode("utf-16-le")),
    ("UTF-16-BE, 3 rows", SMALL.encode("utf-16-be")),
    ("UTF-32-LE", SMALL.encode("utf-32-le")),
    ("UTF-32-BE", SMALL.encode("utf-32-be")),
    ("UTF-16-LE, a first line of one character", "1\n2\n3\n".encode("utf-16-le")),
    ("UTF-16-BE, a first line of one character", "1\n2\n3\n".encode("utf-16-be")),
    ("UTF-16-LE, lines ended by a carriage return", "1 2\r3 4\r".encode("utf-16-le")),
    ("UTF-16-LE, a header line first", ("### a b\n" + SMALL).encode("utf-16-le")),
    ("UTF-32-LE, a first line of one character", "1\n2\n".encode("utf-32-le")),
    ("UTF-32-BE, lines ended by a carriage return", "1 2\r3 4\r".encode("utf-32-be")),
    ("UTF-16-BE, a first line longer than the bytes examined", ("1 " * 3000 + "2\n3 4\n").encode("utf-16-be")),
    ("UTF-16-LE, one line without its end", "1 2".encode("utf-16-le")),
]


@pytest.mark.parametrize("what,data,fault", [(w, d, packed_fault(f, t)) for w, d, f, t in PACKED] +
                         [(w, d, WITHOUT_MARK) for w, d in UNMARKED],
                         ids=[c[0] for c in PACKED] + [c[0] for c in UNMARKED])
def test_compressed_and_unmarked_files_are_refused_by_the_ascii_reader(tmp_path, what, data, fault):
    path = tmp_path / "cat.txt"
    path.write_bytes(data)
    for call in (lambda: io.read(path, [0]), lambda: io.read(path, ["a"]), lambda: io.read(path, [0, 1]),
                 lambda: io.read_bias_table(path)):
        with pytest.raises(pravol.Error) as error:
            call()
        assert str(error.value) == f"the input file {path} {fault}"


# (what the file is, its bytes, the rows read from columns 0 and 1): files
# that read before and still read the same.
NEAR_MISSES = [
    ("lines that begin with a NUL are skipped", b"\x00\x00abc\n1 2\n\x00 7 8\n", [[1.0, 2.0]]),
    ("a first line of NUL bytes", b"\x00" * 20 + b"\n1 2\n", [[1.0, 2.0]]),
    ("a NUL before the line end's carriage return", b"\x00\r\n1 2\n", [[1.0, 2.0]]),
    ("thirteen NUL bytes, as a header of no dictionary", b"\x00" * 13 + b"\x00\n1 2\n", [[1.0, 2.0]]),
    ("NUL bytes after the first line", b"1 2\n3\x004 5\n" + b"\x00" * 100, [[1.0, 2.0], [3.0, 4.0]]),
    # A stray NUL in the first line, which text in UTF-16 or UTF-32 has in every character.
    ("a NUL between numbers", b"1\x002\n3 4\n", [[1.0, 2.0], [3.0, 4.0]]),
    ("a NUL before the line end", b"1 2\x00\n3 4\n", [[1.0, 2.0], [3.0, 4.0]]),
    ("a NUL in a comment line", b"# tool\x00v1\n1 2\n", [[1.0, 2.0]]),
    ("a NUL after each of two characters, then text", b"1\x00 \x002 3\n4 5\n", [[1.0, 2.0], [4.0, 5.0]]),
    ("a NUL in every second byte but the line end's", b"1\x002\x00\n3 4\n", [[1.0, 2.0], [3.0, 4.0]]),
    ("text that begins with a zip or 7z archive's letters", b"PK 1 2\n7z 3 4\n", [[1.0, 2.0], [7.0, 3.0]]),
    ("text that begins with lzma's usual properties byte", b"] 1 2\n", [[1.0, 2.0]]),
    ("a first line longer than the bytes examined", b"1 " * 3000 + b"2\n3 4\n", [[1.0, 1.0], [3.0, 4.0]]),
]


@pytest.mark.parametrize("what,data,rows", NEAR_MISSES, ids=[c[0] for c in NEAR_MISSES])
def test_files_that_only_look_compressed_or_unmarked_read_as_before(tmp_path, what, data, rows):
    path = tmp_path / "cat.txt"
    path.write_bytes(data)
    assert io.read(path, [0, 1]).values.tolist() == rows


def test_the_header_scan_passes_over_the_lines_the_data_pass_skips(tmp_path):
    # A line that begins with a NUL byte is no data line before the names either.
    path = tmp_path / "t.txt"
    path.write_bytes(b"\x00 5 6\n### a b\n\x00 7 8\n# 9 10\n1 2\n")
    assert io.read(path, ["b", "a"]).values.tolist() == [[2.0, 1.0]]


def test_lines_ended_by_a_carriage_return_alone(tmp_path):
    path = tmp_path / "mac.txt"
    path.write_bytes(b"### a b\r1 2\r3 4\r")
    assert io.read(path, ["b", "a"]).values.tolist() == [[2.0, 1.0], [4.0, 3.0]]
    assert io.read(path, [0, 1]).values.tolist() == [[1.0, 2.0], [3.0, 4.0]]


DELIMITERS_REFUSED = list("0123456789+-.eEdDxXpPaAfFiInNtTyYzZ_()")
DELIMITERS_ACCEPTED = list(",;|:/!&%@=*<>[]{}'\"~^?$\\")


def test_delimiters_that_can_be_part_of_a_number_are_refused(tmp_path):
    path = tmp_path / "t.txt"
    for delimiter in DELIMITERS_REFUSED:
        for call in (lambda: io.read(path, [0], delimiter=delimiter),
                     lambda: io.read_bias_table(path, delimiter=delimiter)):
            with pytest.raises(pravol.Error) as error:
                call()
            assert str(error.value) == (
                f"the delimiter is '{delimiter}', which can be part of a number (as digits, letters, signs, the "
                "point, '_' and parentheses can), so it would change the values read; choose another, such as "
                "',', ';' or '|'"), delimiter
    # Every other byte splits as a blank does; FITS files ignore the delimiter.
    for delimiter in DELIMITERS_ACCEPTED:
        path.write_text(f"1{delimiter}-2{delimiter}12\n0.5 {delimiter}1.5\n")
        assert io.read(path, [0, 1], delimiter=delimiter).values.tolist() == [[1, -2], [0.5, 1.5]], delimiter
    table = tmp_path / "t.fits"
    io.write(table, [io.Column("REDSHIFT", [0.1, 0.2]), io.Column("BIAS", [1.0, 1.5])])
    assert io.read(table, ["BIAS"], delimiter="-").values.tolist() == [[1.0], [1.5]]
    assert io.read_bias_table(table, delimiter="1").bias.tolist() == [1.0, 1.5]


def test_all_digit_column_names_are_refused_in_ascii_and_kept_in_fits(tmp_path):
    for name in ("0", "007", "12"):
        columns = [io.Column("a", [1.0, 2.0]), io.Column(name, [3.0, 4.0])]
        with pytest.raises(pravol.Error) as error:
            io.write(tmp_path / "t.txt", columns)
        assert str(error.value) == (f"the column name '{name}' is all digits, which the ASCII reader takes for a "
                                    "column index; give the column a name that is not a number, or write a FITS file")
        assert not (tmp_path / "t.txt").exists()
        io.write(tmp_path / "t.fits", columns)
        assert io.read(tmp_path / "t.fits", [name, "a"]).values.tolist() == [[3.0, 1.0], [4.0, 2.0]]
    # Digits among other bytes are a name.
    io.write(tmp_path / "t.txt", [io.Column("a", [1.0]), io.Column("0x", [2.0]), io.Column("1e3", [3.0])])
    assert io.read(tmp_path / "t.txt", ["1e3", "0x"]).values.tolist() == [[3.0, 2.0]]


def test_fits_columns_whose_names_differ_only_in_letter_case(tmp_path):
    path = tmp_path / "t.fits"
    columns = [fits.Column(name=name, format="D", array=[float(k)]) for k, name in enumerate(["ra", "RA", "Dec"])]
    fits.BinTableHDU.from_columns(columns).writeto(path)
    # Two columns of the same name, which no request can tell apart.
    twice = tmp_path / "twice.fits"
    columns = [fits.Column(name=name, format="D", array=[value]) for name, value in [("ra", 5.0), ("rb", 6.0),
                                                                                      ("RB", 7.0)]]
    fits.BinTableHDU.from_columns(columns).writeto(twice)
    patch_card(twice, b"TTYPE2  = ", b"TTYPE2  = 'ra      '")
    case_rule = "differ from it only in letter case; request one of them by its exact name"
    cases = [
        (path, ["ra"], [[0.0]]),
        (path, ["RA"], [[1.0]]),
        (path, ["RA", "ra", "dec"], [[1.0, 0.0, 2.0]]),
        (path, ["DEC"], [[2.0]]),
        (path, ["Ra"], f"the column 'Ra' of {path} is ambiguous: 'ra' (column 1) and 'RA' (column 2) {case_rule}"),
        (path, ["rA"], f"the column 'rA' of {path} is ambiguous: 'ra' (column 1) and 'RA' (column 2) {case_rule}"),
        (path, ["dec", "Dec"], f"the column 'Dec' of {path} is requested more than once"),
        (twice, ["ra"], f"the column 'ra' of {twice} is ambiguous: 'ra' (column 1) and 'ra' (column 2) bear that "
                        "same name; rename all but one of them to read it"),
        (twice, ["Rb"], [[7.0]]),
    ]
    for given, columns, expected in cases:
        if isinstance(expected, str):
            with pytest.raises(pravol.Error) as error:
                io.read(given, columns)
            assert str(error.value) == expected
        else:
            assert io.read(given, columns).values.tolist() == expected, columns


def test_a_blank_before_a_fits_name_is_part_of_the_name(tmp_path, monkeypatch):
    healpy = pytest.importorskip("healpy")
    monkeypatch.chdir(tmp_path)
    io.write("t.fits", [io.Column("REDSHIFT", [0.1, 0.2]), io.Column("BIAS", [1.0, 1.5])])
    io.write(" t.fits", [io.Column("REDSHIFT", [0.3, 0.4]), io.Column("BIAS", [2.0, 2.5])])
    full, half = np.ones(12 * 16**2), np.zeros(12 * 16**2)
    half[: half.size // 2] = 1
    healpy.write_map("m.fits", full, dtype=np.float64)
    healpy.write_map(" m.fits", half, dtype=np.float64)
    (tmp_path / "g.fits.gz").write_bytes(gzip.compress(pathlib.Path("t.fits").read_bytes()))
    assert io.read(" t.fits", ["BIAS"]).values.tolist() == [[2.0], [2.5]]
    assert io.read_bias_table(" t.fits").bias.tolist() == [2.0, 2.5]
    assert pravol.Mask(" m.fits").sky_area_deg2 == pytest.approx(41252.96124941927 / 2)
    # A name that names no file fails, where the library would have read
    # t.fits, m.fits or g.fits.gz in its place.
    for name in ("  t.fits", "g.fits"):
        for call in (lambda: io.read(name, ["BIAS"]), lambda: io.read_bias_table(name)):
            with pytest.raises(pravol.Error) as error:
                call()
            assert str(error.value) == f"cannot open the input file, or it is not a valid FITS file: {name}"
    for name in ("  m.fits", "g.fits"):
        with pytest.raises(pravol.Error) as error:
            pravol.Mask(name)
        assert str(error.value) == f"cannot open the mask file {name}: could not open the named file (cfitsio status 104)"


def gzip_members(data, cuts, padding=b""):
    """data gzipped as one member per piece between the cuts, as cat a.gz b.gz
    or a parallel compressor makes it, then padding."""
    bounds = [0, *cuts, len(data)]
    return b"".join(gzip.compress(data[a:b]) for a, b in zip(bounds, bounds[1:])) + padding


def test_a_gzip_file_of_several_members_reads_whole(tmp_path):
    healpy = pytest.importorskip("healpy")
    rng = np.random.default_rng(4)
    x = rng.normal(size=5000)
    plain = tmp_path / "t.fits"
    io.write(plain, [io.Column("x", x), io.Column("n", np.arange(5000), type="K")])
    data = plain.read_bytes()
    mask = tmp_path / "m.fits"
    values = (rng.uniform(size=12 * 32**2) > 0.3).astype(np.float32)
    healpy.write_map(str(mask), values, dtype=np.float32)
    pixels = mask.read_bytes()
    cases = [([2880], b""), ([1, 5000, 17000], b""), ([len(data) // 2], bytes(1000)), ([100], b"\x00")]
    for k, (cuts, padding) in enumerate(cases):
        path = tmp_path / f"t{k}.fits.gz"
        path.write_bytes(gzip_members(data, cuts, padding))
        with fits.open(path) as hdus:
            reference = hdus[1].data["x"].astype(np.float64), hdus[1].data["n"].astype(np.int64)
        t = io.read(path, ["x"], integer_columns=["n"])
        np.testing.assert_array_equal(t.values[:, 0], reference[0])
        np.testing.assert_array_equal(t.integers[:, 0], reference[1])
        np.testing.assert_array_equal(t.values[:, 0], x)
        packed = tmp_path / f"m{k}.fits.gz"
        packed.write_bytes(gzip_members(pixels, [c % len(pixels) for c in cuts], padding))
        assert pravol.Mask(str(packed)).sky_area_deg2 == pravol.Mask.from_array(
            healpy.read_map(str(packed), dtype=np.float64)).sky_area_deg2
    # Bytes after the last member that start none are left unread, as before.
    trailing = tmp_path / "trailing.fits.gz"
    trailing.write_bytes(gzip.compress(data) + b"not gzip")
    np.testing.assert_array_equal(io.read(trailing, ["x"]).values[:, 0], x)
    # A member cut short, or corrupt, is refused, as gzip refuses it.
    whole = gzip_members(data, [2880])
    second = len(gzip.compress(data[:2880]))
    corrupt = bytearray(whole)
    corrupt[second + 40] ^= 0xFF
    for name, broken in (("cut.fits.gz", whole[:-20]), ("corrupt.fits.gz", bytes(corrupt))):
        path = tmp_path / name
        path.write_bytes(broken)
        with pytest.raises(pravol.Error) as error:
            io.read(path, ["x"])
        assert str(error.value) == f"cannot open the input file: its gzip data are corrupt or cut short: {path}"
        with pytest.raises(pravol.Error) as error:
            pravol.Mask(str(path))
        assert str(error.value) == (f"cannot open the mask file {path}: its gzip data are corrupt or cut short "
                                    "(cfitsio status 104)")


# The child reads two float columns and an integer column of a FITS table
# and prints the peak of its memory in MiB, before the read and after, with
# a digest of the arrays read.
LARGE_READ = """
import hashlib, json, sys
from pravol import io
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
before = peak()
table = io.read(sys.argv[1], ["x", "y"], integer_columns=["id"])
after = peak()
digest = hashlib.sha256(table.values.tobytes() + table.integers.tobytes()).hexdigest()
print(json.dumps({"before": before, "after": after, "digest": digest}))
"""


def test_a_fits_read_holds_its_columns_once(tmp_path):
    # 2e6 rows of 24 bytes: 46 MiB of arrays, which a read through a second
    # copy of the columns would hold twice.
    rows = 2_000_000
    rng = np.random.default_rng(8)
    x, y, ids = rng.random(rows), rng.normal(size=rows), rng.integers(-2**62, 2**62, rows)
    path = tmp_path / "large.fits"
    io.write(path, [io.Column("x", x), io.Column("id", ids, type="K"), io.Column("y", y)])
    done = subprocess.run([sys.executable, "-P", "-c", LARGE_READ, str(path)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    expected = np.column_stack([x, y]).tobytes() + ids.reshape(-1, 1).tobytes()
    assert outcome["digest"] == hashlib.sha256(expected).hexdigest()
    arrays = rows * 24 / 2**20
    assert outcome["after"] - outcome["before"] <= arrays + 16, (outcome, arrays)


# ---------------------------------------------------------------------------
# Gzip files inflated no further than the HDUs the readers read


def test_a_gzip_bomb_after_the_table_is_not_inflated(tmp_path):
    """A table or a map followed by 1 GiB of zero bytes, in its own member or
    in the next one (a 1 MB file), reads within an address space of 512 MB;
    zeros alone are refused as a plain file of zeros is."""
    healpy = pytest.importorskip("healpy")
    x = np.random.default_rng(5).normal(size=100)
    table = tmp_path / "t.fits"
    fits.BinTableHDU.from_columns([fits.Column(name="x", format="D", array=x)]).writeto(table)
    plain_map = tmp_path / "m.fits"
    healpy.write_map(str(plain_map), (np.arange(12 * 16**2) % 3 > 0).astype(np.float32), dtype=np.float32)
    digest = hashlib.sha256(x.astype(np.float64).reshape(-1, 1).tobytes()).hexdigest()
    area = 41252.96124941927 * 2 / 3
    zeros = gzip_bomb(b"")
    cases = [
        ("table then zeros in one member", "table", gzip_bomb(table.read_bytes()), digest),
        ("table, then a member of zeros", "table", gzip.compress(table.read_bytes()) + zeros, digest),
        ("map then zeros in one member", "Mask", gzip_bomb(plain_map.read_bytes()), area),
        ("map, then a member of zeros", "Mask", gzip.compress(plain_map.read_bytes()) + zeros, area),
    ]
    for what, reader, data, expected in cases:
        path = tmp_path / "bomb.fits.gz"
        path.write_bytes(data)
        outcome = read_in_subprocess(reader, path, 512 << 20)
        assert outcome.get("result") == pytest.approx(expected), (what, outcome)
        assert outcome["peak_mb"] < 200, (what, outcome)
    only = tmp_path / "zeros.fits.gz"
    only.write_bytes(zeros)
    plain = tmp_path / "zeros.fits"
    plain.write_bytes(bytes(2 * 2880))
    for reader in ("table", "Mask"):
        outcome = read_in_subprocess(reader, only, 512 << 20)
        assert outcome["error"] == read_in_subprocess(reader, plain, 512 << 20)["error"].replace(
            str(plain), str(only)), outcome
        assert outcome["peak_mb"] < 200, outcome


def altered(packed, snippet, offset, byte):
    """packed with the byte at offset within snippet (found as it stands in
    a stored deflate block) set to byte: the deflate data stay valid, only the
    member's checksum fails."""
    at = packed.index(snippet) + offset
    assert packed[at] != byte
    return packed[:at] + bytes([byte]) + packed[at + 1:]


def test_a_gzip_file_altered_after_compression_is_refused_wherever_its_table_ends(tmp_path):
    """A value 3.0 stored in the member is made 7.0, or a header card or the
    last value is altered: refused by the member's checksum, with an HDU or
    1 GiB of zeros after the table in its member, the table across two
    members, or the table ending its member. A member after the table's is
    checked too, as gzip -t checks it. Intact, each file reads as built."""
    healpy = pytest.importorskip("healpy")
    x = np.random.default_rng(10).normal(size=100)
    x[17] = 3.0
    hdus = [fits.PrimaryHDU(), fits.BinTableHDU.from_columns([fits.Column(name="x", format="D", array=x)])]
    fits.HDUList(hdus).writeto(tmp_path / "t.fits")
    table = (tmp_path / "t.fits").read_bytes()
    fits.HDUList([*hdus, fits.ImageHDU(np.arange(3000.0))]).writeto(tmp_path / "three.fits")
    three = (tmp_path / "three.fits").read_bytes()
    image = three[len(table):]
    near = x[16:19].astype(">f8").tobytes()
    alterations = [
        ("3.0 made 7.0", near, 9, 0x1C),
        ("a header card", b"TTYPE1  = 'x", 11, ord("y")),
        ("the last value", x[97:].astype(">f8").tobytes(), 16, 0),
    ]

    def stored(data):
        return gzip.compress(data, compresslevel=0)

    layouts = [
        ("an image after the table in its member", stored(three)),
        ("the table across two members, an image after", stored(three[:2880 + 2880 + 400]) +
         stored(three[2880 + 2880 + 400:])),
        ("the table ending its member, an image in the next", stored(table) + stored(image)),
    ]
    message = "cannot open the input file: its gzip data are corrupt or cut short: {}"
    path = tmp_path / "t.fits.gz"
    for layout, packed in layouts:
        path.write_bytes(packed)
        np.testing.assert_array_equal(io.read(path, ["x"]).values[:, 0], x, err_msg=layout)
        for what, snippet, offset, byte in alterations:
            path.write_bytes(altered(packed, snippet, offset, byte))
            with pytest.raises(pravol.Error) as error:
                io.read(path, ["x"])
            assert str(error.value) == message.format(path), (layout, what)
    # An altered member after the table's.
    path.write_bytes(stored(table) + altered(stored(image), np.arange(3.0, 6.0).astype(">f8").tobytes(), 9, 0x1C))
    with pytest.raises(pravol.Error) as error:
        io.read(path, ["x"])
    assert str(error.value) == message.format(path)

    # Zeros after the table: read without holding them, and checked all the same.
    digest = hashlib.sha256(x.reshape(-1, 1).tobytes()).hexdigest()
    bomb = gzip_bomb(table, level=0)
    for what, packed, expected in [("intact", bomb, {"result": digest}),
                                   ("3.0 made 7.0", altered(bomb, near, 9, 0x1C),
                                    {"error": "Error: " + message.format(path)})]:
        path.write_bytes(packed)
        outcome = read_in_subprocess("table", path, 512 << 20)
        assert {key: outcome.get(key) for key in expected} == expected, (what, outcome)
        assert outcome["peak_mb"] < 50, (what, outcome)

    # A map, with an image after it in its member.
    values = (np.arange(12 * 16**2) % 3 > 0).astype(np.float32)
    healpy.write_map(str(tmp_path / "m.fits"), values, dtype=np.float32)
    with fits.open(tmp_path / "m.fits") as hdus:
        fits.HDUList([hdus[0], hdus[1], fits.ImageHDU(np.zeros(10))]).writeto(tmp_path / "m3.fits")
    packed = stored((tmp_path / "m3.fits").read_bytes())
    path = tmp_path / "m.fits.gz"
    path.write_bytes(packed)
    assert pravol.Mask(str(path)).sky_area_deg2 == pravol.Mask.from_array(values).sky_area_deg2
    # Pixels 1 to 3 as stored (big-endian float32 1, 1, 0): pixel 3 made 0.5.
    path.write_bytes(altered(packed, values[1:4].astype(">f4").tobytes(), 8, 0x3F))
    with pytest.raises(pravol.Error) as error:
        pravol.Mask(str(path))
    assert str(error.value) == (f"cannot open the mask file {path}: its gzip data are corrupt or cut short "
                                "(cfitsio status 104)")


def test_a_card_the_library_ignores_does_not_steer_the_inflation(tmp_path):
    """A table of 10 rows whose header holds HIERARCH PCOUNT = 3000000000
    after its structural cards (the library reads a table's PCOUNT from card
    6 alone), then an image of 1 GiB of zeros, in one member: read in
    bounded memory, where it cost the image's size."""
    x = np.random.default_rng(11).normal(size=10)
    table = fits.BinTableHDU.from_columns([fits.Column(name="x", format="D", array=x)])
    table.header["COMMENT"] = "placeholder"
    plain = tmp_path / "t.fits"
    fits.HDUList([fits.PrimaryHDU(), table]).writeto(plain)
    patch_card(plain, b"COMMENT placeholder", b"HIERARCH PCOUNT = 3000000000")
    np.testing.assert_array_equal(io.read(plain, ["x"]).values[:, 0], x)
    image = fits.Header([("XTENSION", "IMAGE"), ("BITPIX", 8), ("NAXIS", 1), ("NAXIS1", 1 << 30), ("PCOUNT", 0),
                         ("GCOUNT", 1)]).tostring().encode()
    path = tmp_path / "t.fits.gz"
    path.write_bytes(gzip_bomb(plain.read_bytes() + image))
    outcome = read_in_subprocess("table", path, 512 << 20)
    assert outcome.get("result") == hashlib.sha256(x.reshape(-1, 1).tobytes()).hexdigest(), outcome
    assert outcome["peak_mb"] < 50, outcome


# Found by fuzz/fuzz_readers.py: a header that goes on was scanned again at
# each block inflated, in time quadratic in its length (minutes for this one).
def test_a_long_gzip_header_is_read_in_time_linear_in_its_length(tmp_path):
    cards = [f"{'SIMPLE':<8}= {'T':>20}", f"{'BITPIX':<8}= {'8':>20}", f"{'NAXIS':<8}= {'0':>20}"]
    path = tmp_path / "long.fits.gz"
    path.write_bytes(gzip.compress(b"".join(card.ljust(80).encode() for card in cards) + b" " * (40 << 20)))
    for reader in ("table", "Mask"):
        try:
            outcome = read_in_subprocess(reader, path, 1 << 30, timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("reading a gzip file of a header of 40 MB took more than two minutes")
        assert outcome["error"].startswith("Error: cannot open the "), outcome


def test_a_gzip_trailer_that_is_not_the_size_is_no_allocation(tmp_path):
    """The last 4 bytes of a gzip file record its size, unless junk follows
    the member: 0xFFFFFFFF asked for 4 GiB at once for a table of 4.8 MB."""
    x = np.random.default_rng(6).normal(size=600_000)
    plain = tmp_path / "t.fits"
    fits.BinTableHDU.from_columns([fits.Column(name="x", format="D", array=x)]).writeto(plain)
    path = tmp_path / "t.fits.gz"
    path.write_bytes(gzip.compress(plain.read_bytes()) + b"\xff" * 4)
    outcome = read_in_subprocess("table", path, 1 << 30)
    assert outcome.get("result") == hashlib.sha256(x.reshape(-1, 1).tobytes()).hexdigest(), outcome
    assert outcome["peak_mb"] < 300, outcome


def fits_cards(*cards):
    """A header of the cards, ended and padded to a block."""
    header = b"".join(card.ljust(80).encode() for card in (*cards, "END"))
    return header + b" " * (-len(header) % 2880)


# Primary HDUs with data before the table, and the blocks of data that the
# FITS library reads for each (as its own reader of the plain file shows):
# PCOUNT and GCOUNT in a primary array, random groups, the last of two GCOUNT
# cards, keywords in lower case and a negative PCOUNT, which its reckoning
# follows in its own way. HDU 2 must be found where the library finds it.
PRIMARIES = [
    ("an image", 5, ["BITPIX = 16", "NAXIS = 2", "NAXIS1 = 100", "NAXIS2 = 70"]),
    ("PCOUNT and GCOUNT", 7, ["BITPIX = 16", "NAXIS = 2", "NAXIS1 = 10", "NAXIS2 = 7", "PCOUNT = 3000",
                              "GCOUNT = 3"]),
    ("random groups", 4, ["BITPIX = -32", "NAXIS = 3", "NAXIS1 = 0", "NAXIS2 = 5", "NAXIS3 = 4", "GROUPS = T",
                          "PCOUNT = 3", "GCOUNT = 100"]),
    ("two GCOUNT", 7, ["BITPIX = -32", "NAXIS = 3", "NAXIS1 = 0", "NAXIS2 = 5", "NAXIS3 = 4", "PCOUNT = 3",
                       "GCOUNT = 100", "GROUPS = T", "GCOUNT = 200"]),
    ("lower case", 1, ["BITPIX = -32", "NAXIS = 3", "NAXIS1 = 0", "NAXIS2 = 5", "NAXIS3 = 4", "groups = T",
                       "pcount = 3", "gcount = 100"]),
    ("a negative PCOUNT", 3, ["BITPIX = -32", "NAXIS = 3", "NAXIS1 = 0", "NAXIS2 = 5", "NAXIS3 = 4", "GROUPS = T",
                              "PCOUNT = -3", "GCOUNT = 100"]),
]


def fits_cards(cards):
    """A header of "NAME = value" cards after SIMPLE, in the fixed format,
    ended and padded to a block."""
    lines = ["SIMPLE  =                    T"]
    for card in cards:
        name, value = card.split(" = ")
        lines.append(f"{name:<8}= {value:>20}")
    header = b"".join(line.ljust(80).encode() for line in (*lines, "END"))
    return header + b" " * (-len(header) % 2880)


def test_gzip_files_of_several_hdus_read_as_the_plain_files(tmp_path):
    rng = np.random.default_rng(7)
    x, n = rng.normal(size=3000), rng.integers(-1000, 1000, size=3000)
    table = fits.BinTableHDU.from_columns([fits.Column(name="x", format="D", array=x),
                                           fits.Column(name="n", format="K", array=n)])
    files = {}
    for what, hdus in {
        "an image before and after": [fits.PrimaryHDU(rng.normal(size=(50, 30))), table,
                                      fits.ImageHDU(rng.normal(size=(300, 40)))],
        "random groups by astropy": [fits.GroupsHDU(fits.GroupData(rng.normal(size=(20, 1, 4, 3)),
                                                                   parnames=["u", "v"],
                                                                   pardata=[rng.normal(size=20)] * 2)), table],
    }.items():
        fits.HDUList(hdus).writeto(tmp_path / "a.fits", overwrite=True)
        files[what] = (tmp_path / "a.fits").read_bytes()
    fits.HDUList([fits.PrimaryHDU(), table]).writeto(tmp_path / "t.fits", overwrite=True)
    table_bytes = (tmp_path / "t.fits").read_bytes()[2880:]
    for what, blocks, cards in PRIMARIES:
        files[what] = fits_cards(cards) + rng.bytes(2880 * blocks) + table_bytes
    for what, data in files.items():
        plain = tmp_path / "p.fits"
        plain.write_bytes(data)
        read = io.read(plain, ["x"], integer_columns=["n"])
        np.testing.assert_array_equal(read.values[:, 0], x, err_msg=what)
        np.testing.assert_array_equal(read.integers[:, 0], n, err_msg=what)
        start = len(data) - len(table_bytes)
        for cuts in ([], [start - 1000], [start + 100], [2880, start + 2880 + 7]):
            path = tmp_path / "p.fits.gz"
            path.write_bytes(gzip_members(data, cuts))
            read = io.read(path, ["x"], integer_columns=["n"])
            np.testing.assert_array_equal(read.values[:, 0], x, err_msg=f"{what}, cut at {cuts}")
            np.testing.assert_array_equal(read.integers[:, 0], n, err_msg=f"{what}, cut at {cuts}")


# ---------------------------------------------------------------------------
# Paths longer than the FITS library takes (1024 bytes)


def long_path(root, length, name):
    """A path of exactly length bytes under root that ends in name, through
    folders made for it (each name at most 200 bytes)."""
    path = str(root)
    while len(path) + 1 + len(name) < length:
        step = min(200, length - len(path) - 1 - len(name) - 1)
        path = os.path.join(path, "d" * max(step, 1))
        os.makedirs(path, exist_ok=True)
    path = os.path.join(path, name)
    assert len(os.fsencode(path)) == length, (len(path), length)
    return path


@pytest.mark.parametrize("length", [1100, 2048, 4095])
def test_fits_files_of_a_long_path_read(tmp_path, length):
    healpy = pytest.importorskip("healpy")
    x = np.random.default_rng(8).normal(size=50)
    values = (np.arange(12 * 8**2) % 4 > 0).astype(np.float64)
    for suffix in (".fits", ".fits.gz"):
        table = long_path(tmp_path, length, "t" + suffix)
        fits.BinTableHDU.from_columns([fits.Column(name="x", format="D", array=x)]).writeto(table)
        np.testing.assert_array_equal(io.read(table, ["x"]).values[:, 0], x)
        mask = long_path(tmp_path, length, "m" + suffix)
        healpy.write_map(mask, values, dtype=np.float64)
        assert pravol.Mask(mask).sky_area_deg2 == pravol.Mask.from_array(values).sky_area_deg2
        os.remove(table)
        os.remove(mask)


@pytest.mark.parametrize("name, lengths", [("t.txt", [1023, 4094, 4095]), ("t.fits", [1023, 1100, 4095]),
                                           ("t.fits.gz", [1023, 4095])])
def test_tables_of_a_long_path_are_written(tmp_path, name, lengths):
    # The file staged beside the target has a longer name than the target:
    # 4,094 bytes for an ASCII name failed, 1,023 for a FITS one.
    x = np.random.default_rng(9).normal(size=20)
    for length in lengths:
        path = long_path(tmp_path, length, name)
        for values in (x, -x):  # a new file, then one replaced
            io.write(path, [io.Column("x", values)], precision=17)
            if name == "t.txt":
                np.testing.assert_array_equal(np.loadtxt(path), values)
            else:
                with fits.open(path) as hdus:
                    np.testing.assert_array_equal(hdus[1].data["x"], values)
        assert os.listdir(os.path.dirname(path)) == [name], length
        os.remove(path)


# Writes where no file can be staged beside the target or renamed over it:
# as root in a folder made immutable, as nobody in a folder that nobody may
# not write, as nobody over root's writable file in a sticky folder, which
# nobody may write but not replace, and over a file mounted on the target.
# The child writes a column x of 0 and 1, or of that many random rows in
# files limited to 64 KiB.
STAGED_WRITE = """
import os, resource, sys
import numpy
import pravol
from pravol import io
rows = int(sys.argv[3])
columns = [io.Column("x", numpy.arange(2.0) if rows == 2 else numpy.random.default_rng(1).random(rows))]
# Privileges dropped after the imports: the interpreter may live where nobody cannot reach.
if sys.argv[2] != "-":
    os.setgroups([])
    os.setgid(int(sys.argv[2]))
    os.setuid(int(sys.argv[2]))
if rows > 2:
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
try:
    io.write(sys.argv[1], columns)
    print("<no error>")
except pravol.Error as error:
    print(error)
"""

WRITE_FAILS = {"t.txt": ("cannot open the output file", "cannot complete writing the output file"),
               "t.fits": ("cannot create the output file", "cannot close the output FITS file"),
               "t.fits.gz": ("cannot create the output file", "cannot close the output FITS file")}


def staged_write_as(user, path, rows=2):
    done = subprocess.run([sys.executable, "-P", "-c", STAGED_WRITE, str(path), "-" if user is None else str(user),
                           str(rows)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("name", ["t.txt", "t.fits", "t.fits.gz"])
def test_a_write_that_cannot_be_staged_is_written_in_place(tmp_path, name):
    root = os.geteuid() == 0
    nobody = 65534 if root else None
    base = pathlib.Path(tempfile.mkdtemp(dir="/tmp" if root else tmp_path))
    bound = base / "bound"
    try:
        base.chmod(0o755)
        # (what, the folder, the target in it, the file that holds its bytes, the writer, the reason a new
        # file cannot be made there, or None where it can)
        cases = []
        immutable = base / "immutable"
        immutable.mkdir()
        (immutable / name).write_bytes(b"old")
        if subprocess.run(["chattr", "+i", str(immutable)], capture_output=True).returncode == 0:
            cases.append(("immutable", immutable, name, None, "Operation not permitted"))
        locked = base / "locked"
        locked.mkdir()
        (locked / name).write_bytes(b"old")
        (locked / name).chmod(0o666)
        os.link(locked / name, base / ("link-" + name))
        locked.chmod(0o555)
        cases.append(("read-only", locked, name, nobody, "Permission denied"))
        if root:
            sticky = base / "sticky"
            sticky.mkdir()
            sticky.chmod(0o1777)
            (sticky / name).write_bytes(b"old")
            (sticky / name).chmod(0o666)
            cases.append(("sticky", sticky, name, nobody, None))
            bound.mkdir()
            (bound / name).write_bytes(b"")
            (base / ("source-" + name)).write_bytes(b"old")
            if subprocess.run(["mount", "--bind", str(base / ("source-" + name)), str(bound / name)],
                              capture_output=True).returncode == 0:
                cases.append(("mounted over", bound, name, None, None))
        for what, folder, target, user, refusal in cases:
            path = folder / target
            assert staged_write_as(user, path) == "<no error>", what
            np.testing.assert_array_equal(io.read(path, ["x"]).values[:, 0], [0.0, 1.0], err_msg=what)
            assert os.listdir(folder) == [name], what
            if what == "read-only":
                # Another hard link sees the file written in place.
                np.testing.assert_array_equal(io.read(base / ("link-" + name), ["x"]).values[:, 0], [0.0, 1.0])
            if what == "mounted over":
                np.testing.assert_array_equal(io.read(base / ("source-" + name), ["x"]).values[:, 0], [0.0, 1.0])
            if refusal is not None:
                # A new file, though, needs the folder, and a write that fails part way leaves the file damaged.
                new = folder / ("new-" + name)
                assert staged_write_as(user, new) == (f"{WRITE_FAILS[name][0]}: {new}; a write needs to create a file "
                                                      f"beside it, in the folder {folder}, and that fails: {refusal}")
                assert staged_write_as(user, path, rows=20000) == (
                    f"{WRITE_FAILS[name][1]}: {path}: File too large; the file was written in place, as its folder "
                    "takes no new file, and is left damaged"), what
                assert os.listdir(folder) == [name], what
    finally:
        subprocess.run(["umount", str(bound / name)], capture_output=True)
        subprocess.run(["chattr", "-i", str(base / "immutable")], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


# Refusals a write meets once its output is open: a 'J' value as its chunk
# of rows is written, and in FITS a text that a card cannot hold. Each gives
# the columns and keywords of a write; the same source runs in the tests and
# in their children.
LATE_REFUSALS = """
import numpy as np
from pravol import io
late = np.ones(20000)
late[-1] = 0.5
REFUSALS = {
    "a 'J' value in the first row": ([io.Column("x", [9.0, 9.0]), io.Column("j", [2.0**31, 1.0], type="J")], None),
    "a 'J' value in the last chunk of rows": ([io.Column("x", np.arange(20000.0)), io.Column("j", late, type="J")],
                                              None),
    "a control byte in a name": ([io.Column("x\\x01", [9.0, 9.0])], None),
    "a non-ASCII byte in a name": ([io.Column("x", [9.0, 9.0]), io.Column("\\u00e9", [9.0, 9.0])], None),
    "a non-ASCII byte in a description": ([io.Column("x", [9.0, 9.0], description="\\u00e9t\\u00e9")], None),
    "a control byte in a description": ([io.Column("x", [9.0, 9.0], description="a\\x01b")], None),
    "a non-ASCII byte in a unit": ([io.Column("x", [9.0, 9.0], unit="\\u00b5m")], None),
    "a tab in a unit": ([io.Column("x", [9.0, 9.0], unit="km\\ts")], None),
    "a non-ASCII byte in a keyword value": ([io.Column("x", [9.0, 9.0])], [("PLACE", "Z\\u00fcrich", "")]),
    "a control byte in a keyword value": ([io.Column("x", [9.0, 9.0])], [("NOTE", "a\\x07b", "")]),
}
"""

# The child writes each target named in argv[2] in the folder argv[1], which
# takes no new file, so that every write goes in place, and prints what each
# write raised.
IN_PLACE_WRITES = LATE_REFUSALS + """
import json, sys
import pravol
folder, targets = sys.argv[1], json.loads(sys.argv[2])
try:
    open(folder + "/probe", "x")
    sys.exit("the folder takes a new file")
except PermissionError:
    pass
outcome = {}
for what, name in targets:
    columns, keywords = REFUSALS[what] if what in REFUSALS else ([io.Column("x", [4.0, 5.0])], None)
    try:
        io.write(folder + "/" + name, columns, keywords=keywords)
        outcome[name] = "<no error>"
    except pravol.Error as error:
        outcome[name] = str(error)
print(json.dumps(outcome))
"""


def test_a_write_in_place_that_is_refused_keeps_the_old_file(tmp_path):
    namespace = {}
    exec(LATE_REFUSALS, namespace)
    refusals = namespace["REFUSALS"]
    staged, folder = tmp_path / "staged", tmp_path / "in place"
    staged.mkdir()
    folder.mkdir()
    # The old table, of x = 1, 2, 3, as astropy and gzip write it, and in ASCII.
    plain = tmp_path / "old.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
        [fits.Column(name="x", format="D", array=[1.0, 2.0, 3.0])])]).writeto(plain)
    old = {".txt": b"###   x\n1\n2\n3\n", ".fits": plain.read_bytes(), ".fits.gz": gzip.compress(plain.read_bytes())}
    # What a staged write of each case says, the target's name in its folder aside.
    expected, targets = {}, []
    for k, (what, (columns, keywords)) in enumerate(refusals.items()):
        for suffix, data in old.items():
            name = f"{k}{suffix}"
            (staged / name).write_bytes(data)
            try:
                io.write(staged / name, columns, keywords=keywords)
                continue
            except pravol.Error as error:
                expected[name] = str(error).replace(str(staged / name), str(folder / name))
            assert (staged / name).read_bytes() == data, (what, suffix)
            (folder / name).write_bytes(data)
            targets.append((what, name))
    # ASCII takes any byte but a line break in a text.
    refused = {suffix: {what for what, name in targets if name.endswith(suffix) and
                        not name.endswith(".fits" + suffix)} for suffix in old}
    assert refused[".fits"] == refused[".fits.gz"] == set(refusals)
    assert refused[".txt"] == {what for what in refusals if "'J'" in what or "control byte in a name" in what}
    # And a write that succeeds, in place, which gives the file a staged write gives.
    for suffix, data in old.items():
        (folder / ("written" + suffix)).write_bytes(data)
        io.write(staged / ("written" + suffix), [io.Column("x", [4.0, 5.0])])
        targets.append(("written", "written" + suffix))
        expected["written" + suffix] = "<no error>"
    try:
        command = locked_folder(folder)
        done = subprocess.run([*command, sys.executable, "-P", "-c", IN_PLACE_WRITES, str(folder),
                               json.dumps(targets)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == expected
        for what, name in targets:
            suffix = name[name.index("."):]
            if what == "written":
                assert (folder / name).read_bytes() == (staged / name).read_bytes(), name
                assert io.read(folder / name, ["x"]).values[:, 0].tolist() == [4.0, 5.0]
            else:
                assert (folder / name).read_bytes() == old[suffix], (what, suffix)
        assert sorted(os.listdir(folder)) == sorted(name for _, name in targets)
    finally:
        folder.chmod(0o755)


# Two writers of one file at once, through the test driver output_harness:
# version 1 of its table has 4,000 rows, version 2 has 2,000 and other values.
HARNESS_ROWS = ["--rows", "2000"]


def output_harness(*args, command=(), **options):
    return subprocess.run([*command, str(driver_path("output_harness")), *map(str, args), *HARNESS_ROWS],
                          capture_output=True, text=True, timeout=120, **options)


def hold_a_write(command, path, version):
    """Starts a write of version that holds between its bytes and its cut,
    and returns it once it holds."""
    held = subprocess.Popen([*command, str(driver_path("output_harness")), "write", str(path), str(version), "--hold",
                             *HARNESS_ROWS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    assert held.stdout.readline() == "held\n", held.stderr.read()
    return held


def let_go(held):
    out, err = held.communicate("\n", timeout=60)
    assert (held.returncode, out) == (0, "written\n"), err


@pytest.mark.parametrize("suffix", [".txt", ".fits", ".fits.gz"])
def test_two_writes_in_place_at_once_leave_one_whole_version(tmp_path, suffix):
    name = "t" + suffix
    references, folder = tmp_path / "references", tmp_path / "in place"
    references.mkdir()
    folder.mkdir()
    versions = {}
    for version in (1, 2):
        assert output_harness("write", references / f"{version}{suffix}", version).returncode == 0
        versions[version] = (references / f"{version}{suffix}").read_bytes()
    path = folder / name
    path.write_bytes(versions[1])
    refused = (f"{WRITE_FAILS[name][1]}: {path}; the file is written in place, as its folder takes no new file, but "
               "another write in place holds the file: this one waited 50 ms for it and wrote nothing")
    try:
        command = locked_folder(folder)
        # A second process waits for the first, held between its bytes and
        # its cut, and then writes its version whole.
        first = hold_a_write(command, path, 1)
        second = subprocess.Popen([*command, str(driver_path("output_harness")), "write", str(path), "2",
                                   *HARNESS_ROWS], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert second.stdout.readline() == "waiting\n"
        let_go(first)
        out, err = second.communicate(timeout=60)
        assert (second.returncode, out) == (0, "written\n"), err
        assert path.read_bytes() == versions[2]
        # One that waits no longer than the first is held writes nothing, and says so.
        first = hold_a_write(command, path, 1)
        impatient = output_harness("write", path, 2, "--patience", 50, command=command)
        assert (impatient.returncode, impatient.stdout, impatient.stderr) == (3, "waiting\n", refused + "\n")
        let_go(first)
        assert path.read_bytes() == versions[1]
        # A writer killed as it holds the file, whose forked child lives on,
        # holds it no longer: the child shares none of its lock.
        first = subprocess.Popen([*command, str(driver_path("output_harness")), "write", str(path), "1", "--hold",
                                  "--fork", *HARNESS_ROWS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        child = int(first.stdout.readline().split()[1])
        try:
            first.kill()
            first.communicate(timeout=60)
            done = output_harness("write", path, 2, "--patience", 5000, command=command)
            assert (done.returncode, done.stdout) == (0, "written\n"), done.stderr
            assert path.read_bytes() == versions[2]
        finally:
            os.kill(child, signal.SIGKILL)
        # Two threads of one process, the first held the same way.
        done = output_harness("threads", path, command=command)
        assert done.stdout == "1: written\n2: written\n", done.stderr
        assert path.read_bytes() == versions[2]
        done = output_harness("threads", path, "--patience", 50, command=command)
        assert done.stdout == f"1: written\n2: {refused}\n", done.stderr
        assert path.read_bytes() == versions[1]
        # Left to chance, trial after trial, in place and staged: the file is
        # always one version whole, and nothing is left beside it.
        for where, trials in [("in place", 100), ("staged", 20)]:
            if where == "staged":
                folder.chmod(0o755)
                command = []
            for mode in ("threads", "processes"):
                done = output_harness("race", path, mode, trials, references / f"1{suffix}",
                                      references / f"2{suffix}", command=command)
                counts = dict(zip(done.stdout.split()[0:10:2], map(int, done.stdout.split()[1:10:2])))
                assert counts["first"] + counts["second"] == trials, (where, mode, done.stdout, done.stderr)
                assert (counts["other"], counts["refused"], counts["left"]) == (0, 0, 0), (where, mode, done.stdout)
        assert os.listdir(folder) == [name]
    finally:
        folder.chmod(0o755)


# The child writes a column of 2^24 rows (128 MB) under an address space of
# 64 MB more than it holds by then, where a file built in memory does not fit.
OUT_OF_MEMORY_WRITE = """
import resource, sys
import numpy as np
import pravol
from pravol import io
column = io.Column("x", np.random.default_rng(5).random(1 << 24))
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), size + (64 << 20)))
try:
    io.write(sys.argv[1], [column])
    print("<no error>")
except MemoryError:
    print("<MemoryError>")
except pravol.Error as error:
    print(error)
"""


# The writes that build the whole file in memory: every write in place, and
# a staged gzip file, which is compressed once complete.
@pytest.mark.parametrize("where,suffix", [("in place", ".txt"), ("in place", ".fits"), ("in place", ".fits.gz"),
                                          ("staged", ".fits.gz")])
def test_a_write_that_runs_out_of_memory_raises_memory_error_and_keeps_the_old_file(tmp_path, where, suffix):
    folder = tmp_path / where
    folder.mkdir()
    path = folder / ("t" + suffix)
    path.write_bytes(PREVIOUS)
    try:
        command = locked_folder(folder) if where == "in place" else []
        done = subprocess.run([*command, sys.executable, "-P", "-c", OUT_OF_MEMORY_WRITE, str(path)],
                              capture_output=True, text=True, timeout=120)
    finally:
        folder.chmod(0o755)
    assert (done.returncode, done.stdout.strip()) == (0, "<MemoryError>"), done.stderr
    assert path.read_bytes() == PREVIOUS
    assert os.listdir(folder) == [path.name]


def test_a_write_replaces_the_file_and_a_killed_one_leaves_its_staged_folder(tmp_path):
    # Another hard link keeps the old contents.
    path, link = tmp_path / "t.txt", tmp_path / "link.txt"
    io.write(path, [io.Column("x", [1.0])])
    os.link(path, link)
    io.write(path, [io.Column("x", [2.0])])
    assert np.loadtxt(path) == 2.0 and np.loadtxt(link) == 1.0
    # A write killed part-way leaves the target as it was, and its staged
    # file in a folder named after the target.
    name = "a catalogue with a name longer than thirty-two bytes.txt"
    target = tmp_path / name
    target.write_bytes(b"old")
    script = "import sys, numpy\nfrom pravol import io\nio.write(sys.argv[1], [io.Column('x', numpy.zeros(5 * 10**7))])"
    child = subprocess.Popen([sys.executable, "-P", "-c", script, str(target)])
    try:
        for _ in range(600):
            staged = [entry for entry in os.listdir(tmp_path) if entry.startswith(".")]
            if staged and os.path.exists(tmp_path / staged[0] / "part"):
                break
            time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    assert len(staged) == 1 and re.fullmatch(r"\." + re.escape(name[:32]) + r"\.[A-Za-z0-9]{6}", staged[0]), staged
    assert os.listdir(tmp_path / staged[0]) == ["part"] and target.read_bytes() == b"old"


# ---------------------------------------------------------------------------
# Corrupt FITS files


@pytest.mark.parametrize("reader", ["io.read", "io.read_bias_table"])
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_a_corrupt_header_raises_instead_of_ending_the_process(tmp_path, reader, compressed):
    # Column names the library copies into a buffer of 70 bytes.
    path = tmp_path / "t.fits"
    first = "x" if reader == "io.read" else "REDSHIFT"
    io.write(path, [io.Column(first, [0.1, 0.2]), io.Column("BIAS", [1.0, 1.5])])
    patch_card(path, b"TTYPE1  = ", b"TTYPE1  = " + b"A" * 70)
    if compressed:
        path = gzipped(path)
    message, _ = error_in_subprocess(reader, path)
    assert message == (f"{path} has a corrupt FITS header: the value of TTYPE1 (HDU 2, card 9) is not a quoted "
                       f"string closed on its card: {'A' * 70}")


# Cards whose name the FITS library reads as END, where it ends the header:
# the cards after them, up to the real END a block later, would be read as
# data (1.72e40, 6.0e-154), or as the start of HDU 2.
END_LIKE = ["END     / a comment", "HIERARCH END = 3", "END= 3", "END      = 3"]


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_a_card_taken_for_end_before_the_end_is_refused(tmp_path, compressed):
    healpy = pytest.importorskip("healpy")
    # Headers of two blocks, NOTE in the first.
    more = [("NOTE", "placeholder")] + [(f"K{k:02d}", k) for k in range(40)]
    table = tmp_path / "t.fits"
    io.write(table, [io.Column("x", [3.0, 7.0])], keywords=[(name, str(value), "") for name, value in more])
    mask = tmp_path / "m.fits"
    healpy.write_map(str(mask), np.ones(12), dtype=np.float64, extra_header=more)
    cases = [(table, 2, "io.read", "{path}"), (mask, 2, "Mask", "the mask file {path}")]
    with fits.open(mask) as hdus:
        hdus[0].header.extend(more)
        hdus.writeto(tmp_path / "m1.fits")
    cases.append((tmp_path / "m1.fits", 1, "Mask", "the mask file {path}"))
    for original, hdu, reader, label in cases:
        with fits.open(original) as hdus:
            number = list(hdus[hdu - 1].header.keys()).index("NOTE") + 1
        for card in END_LIKE:
            path = tmp_path / "end.fits"
            shutil.copy(original, path)
            patch_card(path, b"NOTE    = ", card.encode())
            if compressed:
                path = gzipped(path)
            message, _ = error_in_subprocess(reader, path)
            assert message == (f"{label.format(path=path)} has a corrupt FITS header: HDU {hdu}, card {number} is "
                               f"taken for the END card but holds more than END: {card}"), (original, card)


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_a_header_without_an_end_card_says_so(tmp_path, compressed):
    # The search for END runs on into the data, whose first bytes are no card;
    # or to the end of a file that holds no data.
    healpy = pytest.importorskip("healpy")
    table = tmp_path / "t.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
        [fits.Column(name="x", format="D", array=[1.5, 2.5, 3.5])])]).writeto(table)
    empty = tmp_path / "e.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.BinTableHDU.from_columns(
        [fits.Column(name="x", format="D", array=np.zeros(0))])]).writeto(empty)
    mask = tmp_path / "m.fits"
    healpy.write_map(str(mask), np.ones(12 * 16 * 16), dtype=np.float64)
    for original, reader, label in [(table, "io.read", "{path}"), (empty, "io.read", "{path}"),
                                    (mask, "Mask", "the mask file {path}")]:
        with fits.open(original) as hdus:
            end = len(hdus[1].header) + 1
            data = hdus[1].fileinfo()["datLoc"]
            cards = (data - hdus[1].fileinfo()["hdrLoc"]) // 80
        first = next((byte for byte in original.read_bytes()[data:data + 80] if not 32 <= byte <= 126), None)
        for written in ["end", ""]:
            path = tmp_path / "patched.fits"
            shutil.copy(original, path)
            patch_card(path, b"END" + b" " * 77, written.encode(), last=True)
            if compressed:
                path = gzipped(path)
            message, _ = error_in_subprocess(reader, path)
            where = (f"at card {cards + 1}, which starts a block with the byte 0x{first:02X}, as the data after a "
                     "header do" if first is not None else f"at the end of the file, after card {cards}")
            hint = f"; card {end} reads end, which ends no header: END is written in capitals" if written else ""
            assert message == (f"{label.format(path=path)} has a corrupt FITS header: no END card ends the header of "
                               f"HDU 2; the search for it stopped {where}{hint}"), (original, written)


@pytest.mark.parametrize("rows", [100_000_000, 2**63 - 1])
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_rows_beyond_the_data_raise_before_any_allocation(tmp_path, rows, compressed):
    path = tmp_path / "t.fits"
    io.write(path, [io.Column("x", np.arange(3.0)), io.Column("n", [1, 2, 3], type="K")])
    patch_card(path, b"NAXIS2  = ", f"NAXIS2  = {rows:>20d}".encode())
    if compressed:
        path = gzipped(path)
    message, peak = error_in_subprocess("io.read", path)
    assert message == (f"{path} declares a table of {rows} rows of 16 bytes and a heap of 0 bytes, which its 2880 "
                       "bytes of data cannot hold; it is truncated or corrupt")
    assert peak < 1000


@pytest.mark.parametrize("reader", ["io.read", "io.read_bias_table", "Mask"])
def test_a_compressed_file_that_does_not_fit_in_memory_raises_memory_error(tmp_path, reader):
    # A compressed file is inflated into memory, 256 MB of table here,
    # against 160 MB of address space: MemoryError, as any allocation
    # that fails.
    plain = tmp_path / "t.fits"
    io.write(plain, [io.Column("x", [0.0])])
    rows = 32 << 20
    patch_card(plain, b"NAXIS2  = ", f"NAXIS2  = {rows:>20d}".encode())
    path = tmp_path / "big.fits.gz"
    data = 8 * rows + (-8 * rows) % 2880
    with gzip.open(path, "wb", compresslevel=1) as packed:
        packed.write(plain.read_bytes()[:2 * 2880])
        zeros = bytes(1 << 20)
        for _ in range(data >> 20):
            packed.write(zeros)
        packed.write(bytes(data % (1 << 20)))
    message, _ = error_in_subprocess(reader, path, room=160 << 20)
    assert message == "<MemoryError>"


def test_fuzzed_files_raise(tmp_path):
    # Found by fuzz/fuzz_readers.py. TFIELDS = 100000000: the library allocates
    # and clears a column record for each.
    path = DATA / "fuzz-fits-tfields.fits.gz"
    message, peak = error_in_subprocess("io.read", path)
    assert message == (f"{path} has a corrupt FITS header: the value of TFIELDS (HDU 2, card 8) is not an integer in "
                       "[0, 999]: 100000000")
    assert peak < 1000


def test_valid_headers_still_read(tmp_path):
    """What astropy writes: long strings on CONTINUE cards, HIERARCH,
    COMMENT and HISTORY cards, and every column keyword."""
    path = tmp_path / "t.fits"
    columns = [fits.Column(name="x", format="D", unit="Mpc/h", disp="F8.3", array=[1.5, 2.5]),
               fits.Column(name="n", format="J", null=-1, array=[3, -1]),
               fits.Column(name="v", format="4D", dim="(2,2)", array=np.zeros((2, 2, 2)))]
    table = fits.BinTableHDU.from_columns(columns)
    table.header["LONGTEXT"] = "a long value " * 20
    table.header["HIERARCH ESO DET CHIP NAME"] = "x" * 40
    table.header["COMMENT"] = "'" * 70
    table.header["HISTORY"] = "=" * 70
    table.header["TCOMM1"] = "a description " * 10
    table.header["QUOTES"] = "'" * 30
    primary = fits.PrimaryHDU()
    primary.header["LONGTEXT"] = "b" * 200
    fits.HDUList([primary, table]).writeto(path)
    for given in (path, gzipped(path)):
        t = io.read(given, ["x"], integer_columns=[])
        assert t.values.ravel().tolist() == [1.5, 2.5]
    with pytest.raises(pravol.Error, match="^undefined value in the column 'n', row 2 of: "):
        io.read(path, ["n"])


# ---------------------------------------------------------------------------
# Bytes that are not UTF-8, in a file and in file names


def test_a_message_quoting_bytes_that_are_not_utf8_is_an_error(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(b"### ra d\xe9c z\xff\n1 2 3\n")
    with pytest.raises(pravol.Error) as error:
        io.read(path, ["x"])
    assert str(error.value) == f"the column 'x' was not found in {path}; its ### line names: ra, d\\xe9c, z\\xff"
    assert io.read(path, [1, "ra"]).values.tolist() == [[2.0, 1.0]]


def test_file_names_that_are_not_utf8(tmp_path):
    # os.listdir gives such a name with surrogate escapes; every function finds the file by it.
    name = os.fsdecode(b"t\xff.txt")
    io.write(tmp_path / name, [io.Column("z", [0.1, 0.9]), io.Column("b", [1.5, 2.5])])
    assert os.listdir(os.fsencode(tmp_path)) == [b"t\xff.txt"] and os.listdir(tmp_path) == [name]
    for given in (str(tmp_path / name), tmp_path / name):
        assert io.read(given, ["b"]).values.tolist() == [[1.5], [2.5]]
        assert io.read_bias_table(given).bias.tolist() == [1.5, 2.5]
    fits_name = os.fsdecode(b"t\xfe.fits")
    io.write(tmp_path / fits_name, [io.Column("z", [0.1, 0.9])])
    assert io.read(tmp_path / fits_name, ["z"]).values.tolist() == [[0.1], [0.9]]
    # Messages show the name's bytes escaped.
    with pytest.raises(pravol.Error) as error:
        io.read(tmp_path / os.fsdecode(b"absent\xff.txt"), ["a"])
    assert str(error.value) == f"cannot open the input file: {tmp_path}/absent\\xff.txt"
    # A lone surrogate outside the escapes stands for no bytes at all.
    for call in (lambda p: io.read(p, ["a"]), lambda p: io.write(p, [io.Column("a", [1.0])]),
                 lambda p: io.read_bias_table(p)):
        with pytest.raises(pravol.Error) as error:
            call(str(tmp_path / "t\ud800.txt"))
        assert str(error.value) == (
            "file must be a path that the file system encoding can represent; got " +
            repr(str(tmp_path / "t\ud800.txt")))
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [b"t\xfe.fits", b"t\xff.txt"]


# ---------------------------------------------------------------------------
# read_bias_table


def test_read_bias_table_ascii_with_str_and_path(tmp_path):
    path = tmp_path / "bias.txt"
    path.write_text("# z b\n0.1 1.2 9\n# between\n0.5 1.4 9\n1.0 1.9 9\n")
    for given in (str(path), path, pathlib.PurePath(path)):
        table = io.read_bias_table(given)
        assert isinstance(table, pravol.BiasTable)
        assert table.redshift.tolist() == [0.1, 0.5, 1.0] and table.bias.tolist() == [1.2, 1.4, 1.9]


def test_read_bias_table_fits_and_options(tmp_path):
    path = tmp_path / "bias.fits"
    io.write(path, [io.Column("redshift", [0.2, 0.8]), io.Column("bias", [1.0, 2.0])])
    table = io.read_bias_table(path, delimiter=",", comment="%")
    assert table.redshift.tolist() == [0.2, 0.8] and table.bias.tolist() == [1.0, 2.0]
    csv = tmp_path / "bias.csv"
    csv.write_text("% z,b\n0.2,1.5\n0.9,2.5\n")
    assert io.read_bias_table(csv, delimiter=",", comment="%").bias.tolist() == [1.5, 2.5]


def test_a_fits_column_not_found_is_refused_with_the_columns_of_the_file(tmp_path):
    """The columns listed as the ASCII reader lists a name line's: all of
    them up to 10, else their count and the first 10, each cut after 64
    bytes; the names as astropy wrote them."""
    long_name = "a" * 68
    tables = {
        "three": ["ra", "dec", "z"],
        "twelve": [long_name] + [f"c{k}" for k in range(11)],
        "none": [],
    }
    for name, names in tables.items():
        path = tmp_path / f"{name}.fits"
        fits.BinTableHDU.from_columns([fits.Column(name=n, format="D", array=[1.0]) for n in names]).writeto(path)
        with fits.open(path) as hdus:
            stored = list(hdus[1].columns.names)
        assert stored == names
        shown = [n if len(n) <= 64 else n[:64] + "..." for n in stored]
        if not stored:
            listing = "; the table has no columns"
        elif len(stored) <= 10:
            listing = "; the table names: " + ", ".join(shown)
        else:
            listing = f"; the table names {len(stored)} columns, the first 10: " + ", ".join(shown[:10])
        for call, column in ((lambda: io.read(path, ["x"]), "x"), (lambda: io.read_bias_table(path), "REDSHIFT")):
            with pytest.raises(pravol.Error) as error:
                call()
            assert str(error.value) == f"the column '{column}' was not found in: {path}{listing}", name


def test_read_bias_table_refusals(tmp_path):
    one = tmp_path / "one.txt"
    one.write_text("0.1 1.2\n")
    wrong = tmp_path / "wrong.fits"
    io.write(wrong, [io.Column("Z", [0.2, 0.8]), io.Column("B", [1.0, 2.0])])
    cases = [
        ((3,), {"delimiter": "xx"}, "file must be a str or an os.PathLike; got 3"),
        ((one,), {"delimiter": "xx", "comment": 3}, "delimiter must be a single character; got 'xx'"),
        ((one,), {"comment": 3}, "comment must be a str; got 3"),
        ((one,), {}, f"the bias table {one} holds 1 nodes; at least 2 are needed"),
        ((wrong,), {}, f"the column 'REDSHIFT' was not found in: {wrong}; the table names: Z, B"),
    ]
    for args, keywords, message in cases:
        with pytest.raises(pravol.Error) as error:
            io.read_bias_table(*args, **keywords)
        assert str(error.value) == message


# ---------------------------------------------------------------------------
# The interpreter lock


# The writer thread fills a pipe that only the main thread drains, in Python.
# If the write held the interpreter lock, the main thread could never read,
# the writer would block on the full pipe for ever and the script would hang.
LOCK_SCRIPT = """
import os, sys, threading, time
import numpy as np
import pravol
from pravol import io

kind, fifo = sys.argv[1], sys.argv[2]
os.mkfifo(fifo)
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
n = 200000
if kind == "write":
    call = lambda: io.write(fifo, [io.Column("x", np.arange(n, dtype=float))])
else:
    rng = np.random.default_rng(1)
    displacement = rng.normal(size=(1, n // 10, 3))
    tracers = rng.uniform(0, 100, (n // 10, 3))
    result = pravol.Result.from_arrays(displacement, tracers[None] + displacement, np.ones((1, n // 10)), tracers)
    if kind == "write_real_space_catalog":
        table = pravol.DistanceTable.flat(0.31, 0.68, z_max=1.0, n_samples=1000)
        result = pravol.real_space_box(result, axis=2, redshift=0.5, distances=table, bias=2.0, sigma=0.0,
                                       verbosity="silent")
    call = lambda: getattr(io, kind)(fifo, result)
failure = []
def run():
    try:
        call()
    except BaseException as error:
        failure.append(error)
writer = threading.Thread(target=run)
writer.start()
received = bytearray()
while True:
    try:
        chunk = os.read(reader, 1 << 16)
    except BlockingIOError:
        time.sleep(0.001)
        continue
    if chunk:
        received += chunk
    elif not writer.is_alive():
        break
    else:
        time.sleep(0.001)
writer.join()
assert not failure, failure
print(len(received), received.rstrip().rsplit(b"\\n", 1)[-1].decode())
"""


@pytest.mark.parametrize("kind, last_line_start", [("write", "199999"),
                                                   ("write_displacement_field", "0 19999 "),
                                                   ("write_displacements", ""),
                                                   ("write_real_space_catalog", "")])
def test_the_writers_release_the_interpreter_lock(tmp_path, kind, last_line_start):
    try:
        # Run outside the source tree, so that the installed package is imported.
        done = subprocess.run([sys.executable, "-c", LOCK_SCRIPT, kind, str(tmp_path / "fifo.txt")],
                              cwd=tmp_path, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{kind} held the interpreter lock while it wrote")
    assert done.returncode == 0, done.stderr
    size, last = done.stdout.split(" ", 1)
    assert int(size) > 1 << 16, "the output must overflow the pipe for the test to tell"
    assert last.startswith(last_line_start)

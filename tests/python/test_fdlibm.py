"""The portable elementary functions, called through the installed extension's
shared object, against reference results of the published functions."""

import ctypes
import math
import struct
import subprocess
from pathlib import Path

import pytest

import pravol._pravol

DATA = Path(__file__).parent.parent / "data" / "elementary-functions.txt"

UNARY = ("sin", "cos", "exp", "log1p", "atan", "asin")
BINARY = ("pow", "atan2")


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(pravol._pravol.__file__)
    for name in UNARY:
        f = getattr(lib, "pravol_fdlibm_" + name)
        f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double]
    for name in BINARY:
        f = getattr(lib, "pravol_fdlibm_" + name)
        f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]
    return lib


def from_hex(word):
    return struct.unpack("<d", struct.pack("<Q", int(word, 16)))[0]


def to_hex(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def same(got, want):
    """A NaN reference stands for any NaN; otherwise every bit counts."""
    if math.isnan(want):
        return math.isnan(got)
    return to_hex(got) == to_hex(want)


def test_shared_object_exports_the_functions():
    names = ("sin", "cos", "kernel_sin", "kernel_cos", "kernel_rem_pio2") + UNARY[2:] + BINARY
    out = subprocess.run(["nm", "-D", "--defined-only", pravol._pravol.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    missing = [n for n in names if "pravol_fdlibm_" + n not in exported]
    assert not missing


def test_reference_results_bit_for_bit(lib):
    cases, bad = {}, []
    for line in DATA.read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        name, *words = line.split()
        *args, want = [from_hex(w) for w in words]
        got = getattr(lib, "pravol_fdlibm_" + name)(*args)
        cases[name] = cases.get(name, 0) + 1
        if not same(got, want):
            bad.append(f"{line}: got {to_hex(got)}")
    assert set(cases) == set(UNARY + BINARY)
    assert min(cases.values()) > 1000
    assert not bad, f"{len(bad)} mismatches, first: {bad[:5]}"


INF, NAN = math.inf, math.nan
PI = 3.141592653589793


@pytest.mark.parametrize("name, args, want", [
    # 1e22 needs the multi-word reduction by 2/pi.
    ("sin", (1e22,), from_hex("bfeb453ab76bf397")),
    ("cos", (1e22,), from_hex("3fe0be2cef01c8f4")),
    ("pow", (NAN, 0.0), 1.0),
    ("pow", (1.0, NAN), 1.0),
    ("pow", (4.0, 0.5), 2.0),
    ("pow", (-8.0, 1.0 / 3.0), NAN),
    ("exp", (709.782712893384,), from_hex("7fefffffffffff2a")),
    ("exp", (math.nextafter(709.782712893384, INF),), INF),
    ("exp", (math.nextafter(-745.1332191019411, -INF),), 0.0),
    ("atan2", (0.0, -0.0), PI),
    ("atan2", (-0.0, -0.0), -PI),
    ("atan2", (-0.0, 0.0), -0.0),
    ("atan2", (INF, -INF), 3.0 * (PI / 4)),
    ("atan2", (-1.0, -INF), -PI),
    ("asin", (1.0,), 1.5707963267948966),
    ("asin", (1.5,), NAN),
])
def test_edge_cases(lib, name, args, want):
    got = getattr(lib, "pravol_fdlibm_" + name)(*args)
    assert same(got, want), to_hex(got)


@pytest.mark.parametrize("y", [-3.5, -0.25, 0.0, 1e-10, 0.75, 12.0, 1e200])
def test_atan2_with_x_one_is_atan(lib, y):
    assert same(lib.pravol_fdlibm_atan2(y, 1.0), lib.pravol_fdlibm_atan(y))

"""Locates the test-only C++ drivers through which Python tests reach parts of
the core that the module does not expose (the neighbour index, the
pixelisation, the random streams).

CI builds them in build/cpp with the C++ tests before pytest runs; the
environment variable PRAVOL_<NAME> (the driver's name in capitals) may name
another build. Outside CI a missing driver skips the test; in CI it fails it."""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def driver_path(name):
    given = os.environ.get("PRAVOL_" + name.upper())
    path = pathlib.Path(given) if given else ROOT / "build" / "cpp" / name
    if not path.is_file():
        message = f"the C++ test driver {path} is not built (configure with -DPRAVOL_BUILD_TESTS=ON)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return path

"""Fixtures that several test files share."""

import pytest

import pravol


@pytest.fixture(scope="session")
def table():
    """A flat cosmology tabulated finely up to z = 2."""
    return pravol.DistanceTable.flat(0.31, 0.68, z_max=2.0, n_samples=20000)


@pytest.fixture(scope="session")
def flat():
    """A flat cosmology tabulated up to z = 3, beyond the bias tables of the
    correction tests."""
    return pravol.DistanceTable.flat(0.31, 0.68, z_max=3.0, n_samples=3000)

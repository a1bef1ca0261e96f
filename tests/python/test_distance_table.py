"""The DistanceTable class: construction from a cosmology or from arrays,
its properties and its vectorised lookups."""

import numpy as np
import pytest
from astropy.cosmology import Flatw0waCDM

import pravol


def test_flat_defaults():
    table = pravol.DistanceTable.flat(0.31, 0.68)
    assert table.min_redshift == 0.0 and table.max_redshift == 10.0
    assert table.has_growth_rate is True
    explicit = pravol.DistanceTable.flat(0.31, 0.68, -1.0, 0.0, 0.0, 10.0, 50000)
    z = np.linspace(0.0, 10.0, 101)
    assert explicit.distance_at(z).tobytes() == table.distance_at(z).tobytes()
    assert explicit.growth_rate_at(z).tobytes() == table.growth_rate_at(z).tobytes()


@pytest.mark.parametrize("omega_m, w0, wa", [(0.31, -1.0, 0.0), (0.25, -0.9, 0.3), (0.4, -1.2, -0.2)])
def test_flat_distances_against_astropy(omega_m, w0, wa):
    # Without radiation, distances in Mpc/h do not depend on h.
    table = pravol.DistanceTable.flat(omega_m, 0.7, w0=w0, wa=wa, z_min=0.0, z_max=3.0, n_samples=3000)
    reference = Flatw0waCDM(H0=100.0, Om0=omega_m, w0=w0, wa=wa, Tcmb0=0.0)
    z = np.array([0.05, 0.3, 1.0, 2.2, 2.99])
    np.testing.assert_allclose(table.distance_at(z), reference.comoving_distance(z).value, rtol=1e-7)
    back = table.redshift_at(reference.comoving_distance(z).value)
    np.testing.assert_allclose(back, z, rtol=1e-6)


def test_flat_range_and_sample_parameters():
    table = pravol.DistanceTable.flat(0.3, 0.7, z_min=0.5, z_max=2.0, n_samples=2)
    assert (table.min_redshift, table.max_redshift) == (0.5, 2.0)
    # Two nodes: the lookup is one straight line between them.
    ends = table.distance_at([0.5, 2.0])
    np.testing.assert_allclose(table.distance_at(1.25), ends.mean(), rtol=1e-14)


def test_flat_refused_by_the_core():
    with pytest.raises(pravol.Error, match=r"^OmegaM is 0\.000000; it must lie in \(0, 1\]$"):
        pravol.DistanceTable.flat(0.0, 0.7)
    with pytest.raises(pravol.Error, match=r"^zMax is 1\.000000; it must be finite and exceed zMin 2\.000000$"):
        pravol.DistanceTable.flat(0.3, 0.7, z_min=2.0, z_max=1.0)


def test_from_table():
    z = [0.0, 0.5, 1.0]
    d = [0.0, 1300.0, 2300.0]
    table = pravol.DistanceTable.from_table(z, d)
    assert table.has_growth_rate is False
    assert (table.min_redshift, table.max_redshift) == (0.0, 1.0)
    assert table.distance_at(0.25) == 650.0
    with pytest.raises(pravol.Error) as caught:
        table.growth_rate_at(0.5)
    assert str(caught.value) == "this distance table carries no growth rate: it was built from arrays without one"
    with_growth = pravol.DistanceTable.from_table(z, d, growth_rate=[0.5, 0.7, 0.9])
    assert with_growth.has_growth_rate is True
    assert with_growth.growth_rate_at(np.array([0.0, 1.0])).tolist() == [0.5, 0.9]


def test_from_table_refused_by_the_core():
    with pytest.raises(pravol.Error) as caught:
        pravol.DistanceTable.from_table([0.0, 1.0, 2.0], [0.0, 1.0])
    assert str(caught.value) == "the redshift and distance arrays differ in length: 3 against 2"
    with pytest.raises(pravol.Error, match="^growth_rate must be one-dimensional; it has shape \\(\\)$"):
        pravol.DistanceTable.from_table([0.0, 1.0], [0.0, 1.0], growth_rate=0.5)


def test_lookups_keep_the_shape_and_own_their_storage():
    table = pravol.DistanceTable.flat(0.31, 0.68, z_max=2.0, n_samples=2000)
    scalar = table.distance_at(0.5)
    assert isinstance(scalar, np.ndarray) and scalar.shape == () and scalar.dtype == np.float64
    grid = table.distance_at([[0.1, 0.2], [0.3, 0.4]])
    assert grid.shape == (2, 2)
    np.testing.assert_array_equal(grid.ravel(), table.distance_at([0.1, 0.2, 0.3, 0.4]))
    assert table.redshift_at(grid).shape == (2, 2)
    assert table.growth_rate_at(np.zeros((2, 0))).shape == (2, 0)
    # A returned array is the caller's: writeable, and independent of the table.
    assert grid.flags.writeable
    grid[0, 0] = -1.0
    assert table.distance_at(0.1) != -1.0
    del table
    assert grid[1, 1] > 0


def test_lookup_errors():
    table = pravol.DistanceTable.flat(0.31, 0.68, z_max=2.0, n_samples=2000)
    with pytest.raises(pravol.Error) as caught:
        table.distance_at([0.5, 2.5, 3.0])
    assert str(caught.value) == "the redshift 2.500000 is outside the tabulated range [0.000000, 2.000000]"
    with pytest.raises(pravol.Error, match="^the requested comoving distance is not finite$"):
        table.redshift_at(np.nan)
    with pytest.raises(pravol.Error, match="^distance cannot be converted to a float64 array: "):
        table.redshift_at("far")
    with pytest.raises(pravol.Error, match="^z cannot be converted to a float64 array: "):
        table.distance_at("near")

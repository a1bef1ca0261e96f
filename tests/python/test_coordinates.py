"""to_cartesian and to_sky: sky rows and Cartesian rows through a distance
table, in degrees and in radians."""

import numpy as np
import pytest

import pravol


@pytest.fixture(scope="module")
def table():
    return pravol.DistanceTable.flat(0.31, 0.68, z_max=3.0, n_samples=6000)


def random_sky(n=500, seed=4):
    rng = np.random.default_rng(seed)
    ra = rng.uniform(0.0, 360.0, n)
    dec = np.degrees(np.arcsin(rng.uniform(-1.0, 1.0, n)))
    z = rng.uniform(0.01, 2.9, n)
    return np.column_stack([ra, dec, z])


def test_to_cartesian_against_numpy(table):
    sky = random_sky()
    xyz = pravol.to_cartesian(sky, table, angle_unit="deg")
    assert xyz.shape == sky.shape and xyz.dtype == np.float64
    r = table.distance_at(sky[:, 2])
    ra, dec = np.radians(sky[:, 0]), np.radians(sky[:, 1])
    expected = np.column_stack([r * np.cos(dec) * np.cos(ra), r * np.cos(dec) * np.sin(ra), r * np.sin(dec)])
    np.testing.assert_allclose(xyz, expected, rtol=1e-12, atol=1e-9)
    # The same rows in radians give the same bytes.
    in_radians = sky.copy()
    in_radians[:, :2] *= 0.017453292519943295
    assert pravol.to_cartesian(in_radians, table, angle_unit="rad").tobytes() == xyz.tobytes()


@pytest.mark.parametrize("unit", ["deg", "rad"])
def test_round_trip(table, unit):
    sky = random_sky()
    if unit == "rad":
        sky[:, :2] = np.radians(sky[:, :2])
    back = pravol.to_sky(pravol.to_cartesian(sky, table, angle_unit=unit), table, angle_unit=unit)
    turn = 360.0 if unit == "deg" else 2 * np.pi
    assert ((back[:, 0] >= 0) & (back[:, 0] < turn)).all()
    # Compare the right ascensions around the circle, so 359.9999 and 0 agree.
    dra = np.angle(np.exp(1j * (back[:, 0] - sky[:, 0]) * (2 * np.pi / turn)))
    assert np.abs(dra).max() < 1e-10
    np.testing.assert_allclose(back[:, 1:], sky[:, 1:], rtol=1e-9, atol=1e-10)


def test_to_sky_folds_right_ascension(table):
    # Right ascensions outside one turn come back inside it.
    sky = np.array([[370.0, 10.0, 0.5], [-20.0, -30.0, 0.3], [725.0, 0.0, 1.0]])
    back = pravol.to_sky(pravol.to_cartesian(sky, table, angle_unit="deg"), table, angle_unit="deg")
    np.testing.assert_allclose(back[:, 0], [10.0, 340.0, 5.0], atol=1e-9)


def test_special_rows(table):
    assert pravol.to_sky(np.empty((0, 3)), table, angle_unit="rad").shape == (0, 3)
    assert pravol.to_cartesian(np.empty((0, 3)), table, angle_unit="rad").shape == (0, 3)
    out = pravol.to_sky([[0.0, 0.0, 0.0], [np.nan, 1.0, 2.0]], table, angle_unit="deg")
    assert out[0].tolist() == [0.0, 0.0, 0.0]
    assert np.isnan(out[1]).all()
    # Declinations of exactly +-90 degrees pass the degree check.
    poles = pravol.to_cartesian([[0.0, 90.0, 0.5], [0.0, -90.0, 0.5]], table, angle_unit="deg")
    np.testing.assert_allclose(poles[:, 2], [table.distance_at(0.5), -table.distance_at(0.5)], rtol=1e-15)


def test_core_messages(table):
    with pytest.raises(pravol.Error) as caught:
        pravol.to_cartesian([[0.0, 0.0, 0.5], [0.0, 0.0, 3.5]], table, angle_unit="rad")
    assert str(caught.value) == (
        "object 1 of the sky array: the redshift 3.500000 is outside the tabulated range [0.000000, 3.000000]")
    with pytest.raises(pravol.Error, match="^object 0 of the Cartesian array: component 2 is infinite$"):
        pravol.to_sky([[np.nan, 0.0, np.inf]], table, angle_unit="rad")
    with pytest.raises(pravol.Error, match=r"^the sky array holds a non-finite value at entry 1 \(object 0, "):
        pravol.to_cartesian([[0.0, np.nan, 0.5]], table, angle_unit="deg")


def test_returned_arrays_own_their_storage(table):
    sky = random_sky(n=10)
    xyz = pravol.to_cartesian(sky, table, angle_unit="deg")
    back = pravol.to_sky(xyz, table, angle_unit="deg")
    assert xyz.flags.writeable and back.flags.writeable
    before = back.copy()
    xyz[:] = 0.0
    sky[:] = 0.0
    np.testing.assert_array_equal(back, before)

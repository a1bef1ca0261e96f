"""The class BiasTable: its constructor's conversions and validation, and its
two read-only array properties."""

import gc
import math

import numpy as np
import pytest

import pravol


def test_nodes_are_kept_as_read_only_views():
    table = pravol.BiasTable([0.0, 1.0, 2.5], np.array([1.2, 1.5, 2.0], dtype=np.float32))
    for name, expected in (("redshift", [0.0, 1.0, 2.5]), ("bias", [1.2, 1.5, 2.0])):
        values = getattr(table, name)
        assert values.dtype == np.float64 and values.shape == (3,)
        np.testing.assert_allclose(values, expected, rtol=1e-7)
        assert not values.flags.writeable
        with pytest.raises(ValueError, match="read-only"):
            values[0] = 5.0
        # Each read is a new view of the same storage.
        again = getattr(table, name)
        assert again is not values and np.shares_memory(again, values)
    with pytest.raises(AttributeError):
        table.redshift = [0.0, 1.0]


def test_views_keep_the_table_alive():
    table = pravol.BiasTable(redshift=[0.1, 0.9], bias=[1.1, 1.9])
    redshift, bias = table.redshift, table.bias
    del table
    gc.collect()
    assert redshift.tolist() == [0.1, 0.9] and bias.tolist() == [1.1, 1.9]


def test_the_caller_array_is_copied():
    z = np.array([0.0, 1.0])
    table = pravol.BiasTable(z, [1.0, 2.0])
    z[0] = -3.0
    assert table.redshift[0] == 0.0


def test_negative_redshift_nodes_are_accepted():
    assert pravol.BiasTable([-0.5, 0.0], [1.0, 1.0]).redshift[0] == -0.5


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "redshift, bias, message",
    [
        # The length test comes before the node count and the values.
        ([0.0, NAN, 2.0], [1.0], "the bias table holds 3 redshifts and 1 bias values"),
        ([0.0], [1.0], "the bias table holds 1 nodes; at least 2 are needed"),
        ([], [], "the bias table holds 0 nodes; at least 2 are needed"),
        ([NAN, 1.0], [0.0, 1.0], "the bias table: the redshift of node 0 is not finite"),
        # Redshift 0, bias 0, redshift 1, bias 1 ...: the bias of node 0 is
        # looked at before the redshift of node 1.
        ([0.0, INF], [-1.0, 1.0], "the bias table: the bias of node 0 is -1.000000; it must be finite and positive"),
        ([0.0, INF], [1.0, 1.0], "the bias table: the redshift of node 1 is not finite"),
        ([0.0, 1.0, 1.0], [1.0, 1.0, 1.0],
         "the bias table: the redshift of node 2, 1.000000, is not greater than the one before, 1.000000; the "
         "redshifts must increase strictly"),
        ([0.0, 1.0], [1.2, 0.0], "the bias table: the bias of node 1 is 0.000000; it must be finite and positive"),
        ([0.0, 1.0], [1.2, NAN], "the bias table: the bias of node 1 is nan; it must be finite and positive"),
    ],
)
def test_invalid_tables_are_refused(redshift, bias, message):
    with pytest.raises(pravol.Error) as caught:
        pravol.BiasTable(redshift, bias)
    assert str(caught.value).replace("-nan", "nan") == message


@pytest.mark.parametrize(
    "redshift, bias, message",
    [
        (0.5, [1.0, 2.0], "redshift must be one-dimensional; it has shape ()"),
        # redshift is converted first, so its error wins.
        ([[0.0, 1.0]], "x", "redshift must be one-dimensional; it has shape (1, 2)"),
        ([0.0, 1.0], [[1.0], [2.0]], "bias must be one-dimensional; it has shape (2, 1)"),
        ([0.0, 1.0], None, "bias must be one-dimensional; it has shape ()"),
    ],
)
def test_conversion_errors_name_the_parameter(redshift, bias, message):
    with pytest.raises(pravol.Error) as caught:
        pravol.BiasTable(redshift, bias)
    assert str(caught.value) == message


def test_unconvertible_values_and_wrong_arity():
    with pytest.raises(pravol.Error, match="^bias cannot be converted to a float64 array: "):
        pravol.BiasTable([0.0, 1.0], ["a", "b"])
    with pytest.raises(TypeError):
        pravol.BiasTable([0.0, 1.0])
    with pytest.raises(TypeError):
        pravol.BiasTable([0.0, 1.0], [1.0, 1.0], [2.0])


def test_class_docstrings():
    assert pravol.BiasTable.__doc__.startswith("A b(z) table: the linear bias at redshift nodes")
    assert pravol.BiasTable.redshift.__doc__ == "Redshifts of the nodes, shape (n,)."
    assert pravol.BiasTable.bias.__doc__ == "Bias at each node, shape (n,)."


def test_an_instance_without_a_record_is_refused():
    blank = pravol.BiasTable.__new__(pravol.BiasTable)
    table = pravol.DistanceTable.flat(0.3, 0.7, z_max=2.0, n_samples=500)
    with pytest.raises(pravol.Error):
        pravol.rsd_factor([0.5], table, bias=blank)
    with pytest.raises(pravol.Error):
        blank.redshift

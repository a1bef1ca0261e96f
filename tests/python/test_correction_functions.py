"""The correction's building blocks as module functions: projections and
shifts against NumPy, the factor f/(b + 3f/5) against a hand computation,
the Gaussian neighbour average against a brute force over cKDTree, their
argument conversions, the ExtrapolationWarning and the interpreter lock."""

import math
import warnings

import numpy as np
import pytest
from scipy.spatial import cKDTree

import pravol

from concurrency import other_thread_runs_during


@pytest.fixture(scope="module")
def table():
    # A growth rate that varies, so that the factor depends on the redshift.
    z = np.linspace(0.0, 3.0, 31)
    return pravol.DistanceTable.from_table(z, 3000.0 * z, 0.5 + 0.1 * z)


def positions_around_the_observer(n, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-200.0, 200.0, (n, 3))


# ---------------------------------------------------------------------------
# Projections and shifts


def test_projections_against_numpy():
    p = positions_around_the_observer(500, 1)
    d = np.random.default_rng(2).normal(0.0, 5.0, (500, 3))
    d[7] = np.nan
    x, y, z = p.T
    dx, dy, dz = d.T
    # The same operations in the same order give the same bits.
    expected = (x * dx + y * dy + z * dz) / np.sqrt(x * x + y * y + z * z)
    radial = pravol.radial_projection(d, p)
    assert radial.dtype == np.float64 and radial.shape == (500,)
    np.testing.assert_array_equal(radial, expected)
    assert math.isnan(radial[7])
    for axis in range(3):
        np.testing.assert_array_equal(pravol.axis_projection(d, axis), d[:, axis])


def test_shifts_against_numpy():
    p = positions_around_the_observer(400, 3)
    s = np.random.default_rng(4).normal(0.0, 3.0, 400)
    s[5] = np.nan
    x, y, z = p.T
    q = s / np.sqrt(x * x + y * y + z * z)
    moved = pravol.shift_radially(p, s)
    assert moved.shape == (400, 3) and moved.dtype == np.float64
    np.testing.assert_array_equal(moved, np.column_stack([q * x + x, q * y + y, q * z + z]))
    assert np.isnan(moved[5]).all()
    for axis in range(3):
        expected = p.copy()
        expected[:, axis] += s
        np.testing.assert_array_equal(pravol.shift_along_axis(p, s, axis), expected)


def test_hand_computed_cases():
    assert pravol.radial_projection([[6.0, 0.0, 8.0]], [[3.0, 0.0, 4.0]]).tolist() == [10.0]
    assert pravol.radial_projection([[-6.0, 0.0, -8.0]], [[3.0, 0.0, 4.0]]).tolist() == [-10.0]
    assert pravol.shift_radially([[3.0, 0.0, 4.0]], [5.0]).tolist() == [[6.0, 0.0, 8.0]]
    assert pravol.shift_radially([[3.0, 0.0, 4.0]], [-5.0]).tolist() == [[0.0, 0.0, 0.0]]
    # No periodic wrapping: the coordinate leaves the box.
    assert pravol.shift_along_axis([[1.0, 2.0, 99.5]], [1.0], 2).tolist() == [[1.0, 2.0, 100.5]]
    assert pravol.axis_projection(np.empty((0, 3)), 1).shape == (0,)


def test_returned_arrays_own_their_storage():
    p = np.array([[3.0, 0.0, 4.0], [1.0, 1.0, 1.0]])
    moved = pravol.shift_along_axis(p, [1.0, 2.0], 0)
    assert moved.flags.writeable and moved.flags.c_contiguous and not np.shares_memory(moved, p)
    moved[0, 0] = -1.0
    assert p[0, 0] == 3.0
    projection = pravol.axis_projection(p, 0)
    projection[:] = 0.0
    assert p[:, 0].tolist() == [3.0, 1.0]


@pytest.mark.parametrize(
    "call, message",
    [
        # Argument conversion, in the order of the parameters.
        (lambda: pravol.radial_projection([1.0] * 6, "x"), "displacement must have shape (N, 3); it has shape (6,)"),
        (lambda: pravol.radial_projection([[1.0, 2.0, 3.0]], [[1.0, 2.0]]),
         "positions must have shape (N, 3); it has shape (1, 2)"),
        (lambda: pravol.axis_projection([[1.0, 2.0, 3.0]], -1), "axis is -1; it must lie in [0, 4294967295]"),
        (lambda: pravol.axis_projection([[1.0, 2.0, 3.0]], 1.0), "axis must be an integer; got 1.0"),
        (lambda: pravol.shift_radially([[1.0, 2.0, 3.0]], 2.0), "shift must be one-dimensional; it has shape ()"),
        (lambda: pravol.shift_along_axis([[1.0, 2.0, 3.0]], [1.0], None), "axis must be an integer; got None"),
        # The core's checks: the axis before the arrays, lengths before values.
        (lambda: pravol.axis_projection([[math.inf, 0.0, 0.0]], 3), "the line-of-sight axis is 3; it must be 0, 1 or 2"),
        (lambda: pravol.shift_along_axis([[0.0, 0.0, 0.0]], [1.0, 2.0], 3),
         "the line-of-sight axis is 3; it must be 0, 1 or 2"),
        (lambda: pravol.axis_projection([[0.0] * 3, [0.0] * 3, [0.0, math.inf, 0.0]], 0),
         "the displacement array holds an infinite value at entry 7 (object 2)"),
        (lambda: pravol.radial_projection([[0.0] * 3, [0.0] * 3], [[1.0, 0.0, 0.0]] * 3),
         "the displacement array holds 6 entries for 3 positions"),
        (lambda: pravol.radial_projection([[0.0] * 3] * 2, [[1.0, 0.0, 0.0], [0.0, 0.0, 0.0]]),
         "object 1 is at the origin, or too far from it for its distance to be finite; its line of sight is "
         "undefined"),
        (lambda: pravol.shift_radially([[1e200, 0.0, 0.0]], [1.0]),
         "object 0 is at the origin, or too far from it for its distance to be finite; its line of sight is "
         "undefined"),
        (lambda: pravol.shift_along_axis([[0.0] * 3] * 3, [1.0, 2.0], 0), "the shift holds 2 entries for 3 objects"),
        (lambda: pravol.shift_radially([[1.0, 0.0, 0.0]] * 2, [1.0, -math.inf]), "the shift of object 1 is infinite"),
    ],
)
def test_projection_and_shift_errors(call, message):
    with pytest.raises(pravol.Error) as caught:
        call()
    assert str(caught.value) == message


def test_empty_positions_are_refused_by_the_radial_projection():
    with pytest.raises(pravol.Error, match="^the position array"):
        pravol.radial_projection(np.empty((0, 3)), np.empty((0, 3)))


# ---------------------------------------------------------------------------
# The factor f/(b + 3f/5)


def bias_at(z, nodes, values):
    """b(z) as the correction evaluates it: linear in the nodes, beyond them
    from the first two or the last two."""
    k = int(np.searchsorted(nodes, z, side="left"))
    n = len(nodes)
    if k < n and z == nodes[k]:
        return values[k]
    if k == 0:
        k = 1
    elif k == n:
        return values[n - 1] + ((values[n - 1] - values[n - 2]) * (z - nodes[n - 1])) / (nodes[n - 1] - nodes[n - 2])
    return values[k - 1] + ((values[k] - values[k - 1]) * (z - nodes[k - 1])) / (nodes[k] - nodes[k - 1])


def factor_by_hand(f, b):
    return f / (((3.0 * f) / 5.0) + b)


def test_rsd_factor_against_a_hand_computation(table):
    nodes, values = [0.2, 0.8, 1.5, 2.4], [1.1, 1.4, 2.0, 2.9]
    bias = pravol.BiasTable(nodes, values)
    z = np.array([0.2, 0.35, 0.8, 1.0, 1.5, 2.0, 2.4])
    f = table.growth_rate_at(z)
    expected = [factor_by_hand(fi, bias_at(zi, nodes, values)) for zi, fi in zip(z, f)]
    with warnings.catch_warnings():
        # Nodes at both ends are not extrapolations.
        warnings.simplefilter("error")
        got = pravol.rsd_factor(z, table, bias=bias)
    assert got.dtype == np.float64 and got.shape == (7,) and got.flags.writeable
    assert got.tolist() == expected
    # At a node the bias is the node's value exactly.
    assert got[2] == factor_by_hand(f[2], 1.4)


def test_factor_of_unit_growth_and_bias():
    unit = pravol.DistanceTable.from_table([0.0, 1.0], [0.0, 1000.0], [1.0, 1.0])
    flat_bias = pravol.BiasTable([0.0, 1.0], [1.0, 1.0])
    assert pravol.rsd_factor([0.5], unit, bias=flat_bias).tolist() == [0.625]
    assert pravol.rsd_factor_box(0.5, unit, bias=1.0) == 0.625


def test_rsd_factor_box_against_a_hand_computation(flat):
    for z, b in ((0.0, 1.0), (0.57, 2.1), (2.9, 0.4)):
        got = pravol.rsd_factor_box(z, flat, bias=b)
        assert type(got) is float
        assert got == factor_by_hand(float(flat.growth_rate_at(z)), b)


def test_one_warning_per_call_attributed_to_the_caller(table):
    bias = pravol.BiasTable([0.5, 2.0], [1.0, 2.0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = pravol.rsd_factor([0.1, 1.0], table, bias=bias)
    assert len(caught) == 1
    warning = caught[0]
    assert warning.category is pravol.ExtrapolationWarning
    assert str(warning.message) == "b(z) extrapolated at 1 of 2 redshifts, outside the bias table's range [0.5, 2]"
    assert warning.filename == __file__
    # Extrapolated from the first two nodes.
    assert got[0] == factor_by_hand(float(table.growth_rate_at(0.1)), 1.0 + ((2.0 - 1.0) * (0.1 - 0.5)) / 1.5)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pravol.rsd_factor([2.1, 0.4, 2.1, 2.5, 1.0], table, bias=bias)
    assert [str(w.message) for w in caught] == [
        "b(z) extrapolated at 4 of 5 redshifts, outside the bias table's range [0.5, 2]"]


def test_warning_as_error_fails_the_call(table):
    bias = pravol.BiasTable([0.5, 2.0], [1.0, 2.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error", pravol.ExtrapolationWarning)
        with pytest.raises(pravol.ExtrapolationWarning, match=r"^b\(z\) extrapolated at 1 of 1 redshifts"):
            pravol.rsd_factor([2.5], table, bias=bias)
        # Inside the range, nothing is raised.
        assert pravol.rsd_factor([1.0], table, bias=bias).shape == (1,)


def test_empty_redshifts(table):
    no_growth = pravol.DistanceTable.from_table([0.0, 1.0], [0.0, 1000.0])
    bias = pravol.BiasTable([0.5, 2.0], [1.0, 2.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        empty = pravol.rsd_factor([], table, bias=bias)
    assert empty.shape == (0,) and empty.dtype == np.float64
    with pytest.raises(pravol.Error) as caught:
        pravol.rsd_factor([], no_growth, bias=bias)
    assert str(caught.value) == "the distance table carries no growth rate, which the correction needs"


@pytest.mark.parametrize(
    "call, message",
    [
        # rsd_factor converts distances, then bias, then redshift.
        (lambda t, b: pravol.rsd_factor("z", 5, bias="b"), "distances must be an pravol.DistanceTable; got 5"),
        (lambda t, b: pravol.rsd_factor("z", t, bias=1.5), "bias must be an pravol.BiasTable; got 1.5"),
        (lambda t, b: pravol.rsd_factor(0.5, t, bias=b), "redshift must be one-dimensional; it has shape ()"),
        # rsd_factor_box: distances, bias, redshift.
        (lambda t, b: pravol.rsd_factor_box("z", None, bias="b"), "distances must be an pravol.DistanceTable; got None"),
        (lambda t, b: pravol.rsd_factor_box("z", t, bias="b"), "bias must be a real number; got 'b'"),
        (lambda t, b: pravol.rsd_factor_box("z", t, bias=1.0), "redshift must be a real number; got 'z'"),
        # The core's checks.
        (lambda t, b: pravol.rsd_factor([0.1, math.nan], t, bias=b), "the redshift of object 1 is not finite"),
        (lambda t, b: pravol.rsd_factor([0.5, 3.5], t, bias=b), None),
        (lambda t, b: pravol.rsd_factor_box(math.inf, t, bias=0.0), "the redshift is not finite"),
        (lambda t, b: pravol.rsd_factor_box(1.0, t, bias=0.0), "the bias is 0.000000; it must be finite and positive"),
        (lambda t, b: pravol.rsd_factor_box(3.5, t, bias=1.0), None),
    ],
)
def test_factor_errors(table, call, message):
    bias = pravol.BiasTable([0.5, 2.0], [1.0, 2.0])
    with pytest.raises(pravol.Error) as caught:
        call(table, bias)
    if message is None:
        # The distance table's refusal, behind the label of the redshift.
        assert str(caught.value).startswith(("object 1: ", "the box redshift: "))
    else:
        assert str(caught.value) == message


def test_extrapolation_to_a_non_positive_bias_fails_without_warning(table):
    bias = pravol.BiasTable([0.0, 1.0], [1.0, 0.5])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(pravol.Error) as caught:
            pravol.rsd_factor([0.5, 3.0], table, bias=bias)
    assert str(caught.value) == ("the bias extrapolated to the redshift of object 1, 3.000000, is -0.500000; it must "
                                 "be positive. The bias table covers [0.000000, 1.000000]")


# ---------------------------------------------------------------------------
# The Gaussian neighbour average


def brute_average(positions, values, counts, sigma, weighted):
    valid = np.flatnonzero(counts)
    tree = cKDTree(positions[valid])
    average = np.full(len(positions), np.nan)
    neighbours = np.zeros(len(positions), dtype=np.uint32)
    realizations = np.zeros(len(positions), dtype=np.uint32)
    # A touch beyond 3 sigma, so that rounding does not drop a neighbour on
    # the sphere; the neighbours at exactly 3 sigma are tested by hand.
    for i, found in enumerate(tree.query_ball_point(positions, 3.0 * sigma * (1 + 1e-12))):
        k = valid[found]
        if len(k) == 0:
            continue
        d2 = ((positions[k] - positions[i]) ** 2).sum(axis=1)
        w = np.exp(-d2 / (2.0 * sigma * sigma))
        if weighted:
            w = w * counts[k]
        average[i] = (w * values[k]).sum() / w.sum()
        neighbours[i] = len(k)
        realizations[i] = counts[k].sum()
    return average, neighbours, realizations


@pytest.mark.parametrize("weighted", [False, True])
def test_neighbour_average_against_a_brute_force(weighted):
    rng = np.random.default_rng(5)
    positions = rng.uniform(0.0, 60.0, (3000, 3))
    values = rng.normal(0.0, 2.0, 3000)
    counts = rng.integers(0, 4, 3000)
    values[counts == 0] = np.nan  # never inspected
    got = pravol.neighbour_average(positions, values, counts, sigma=2.5, weight_by_realizations=weighted)
    assert isinstance(got, pravol.NeighbourAverage)
    assert got.average.dtype == np.float64 and got.n_neighbours.dtype == np.uint32
    assert got.n_realizations_averaged.dtype == np.uint32
    assert got.average.shape == got.n_neighbours.shape == got.n_realizations_averaged.shape == (3000,)
    average, neighbours, realizations = brute_average(positions, values, counts, 2.5, weighted)
    np.testing.assert_array_equal(got.n_neighbours, neighbours)
    np.testing.assert_array_equal(got.n_realizations_averaged, realizations)
    np.testing.assert_allclose(got.average, average, rtol=1e-11, atol=1e-13)
    assert np.isnan(got.average).sum() == np.isnan(average).sum()


def test_neighbour_average_small_cases():
    positions = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0], [0.0, 3.0, 0.0], [0.0, 0.0, 20.0], [9.0, 9.0, 9.0]])
    values = np.array([1.0, 2.0, 4.0, 7.0, math.nan])
    counts = [1, 1, 3, 2, 0]
    got = pravol.neighbour_average(positions, values, counts, sigma=1.0)
    w = math.exp(-4.5)
    # Objects 1 and 2 lie at exactly 3 sigma from object 0 and count.
    assert got.n_neighbours.tolist() == [3, 2, 2, 1, 0]
    assert got.n_realizations_averaged.tolist() == [5, 2, 4, 2, 0]
    np.testing.assert_allclose(got.average[:3], [(1 + 2 * w + 4 * w) / (1 + 2 * w), (1 * w + 2) / (1 + w),
                                                 (1 * w + 4) / (1 + w)], rtol=1e-14)
    # Alone within 3 sigma: its own value back, exactly.
    assert got.average[3] == 7.0
    assert math.isnan(got.average[4])


def test_weights_by_realizations_in_ratio():
    # Two neighbours at the same distance from the origin, with 1 and 3
    # realizations, and the origin itself without a valid one.
    positions = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 5.0, 5.0]]
    got = pravol.neighbour_average(positions, [0.0, 2.0, 6.0, 0.0], [0, 1, 3, 0], sigma=1.0,
                                   weight_by_realizations=True)
    assert got.average[0] == pytest.approx((1 * 2.0 + 3 * 6.0) / 4)
    assert got.n_neighbours[0] == 2 and got.n_realizations_averaged[0] == 4
    plain = pravol.neighbour_average(positions, [0.0, 2.0, 6.0, 0.0], [0, 1, 3, 0], sigma=1.0)
    assert plain.average[0] == pytest.approx(4.0)


def test_sigma_zero_returns_the_values():
    positions = np.zeros((4, 3))  # no volume: no grid is built
    values = [1.5, math.nan, -2.0, 8.0]
    got = pravol.neighbour_average(positions, values, [2, 0, 1, 0], sigma=0.0)
    assert got.average[[0, 2, 3]].tolist() == [1.5, -2.0, 8.0] and math.isnan(got.average[1])
    assert got.n_neighbours.tolist() == [1, 0, 1, 0]
    assert got.n_realizations_averaged.tolist() == [2, 0, 1, 0]


@pytest.mark.parametrize("positions, axis", [
    ([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]], "z"),  # a plane
    ([[0.0, 3.0, 1.0], [1.0, 3.0, 1.0], [2.0, 3.0, 1.0]], "y"),  # a line
    ([[4.0, 5.0, 6.0]], "x"),  # a single object
])
def test_positions_without_volume(positions, axis):
    with pytest.raises(pravol.Error) as caught:
        pravol.neighbour_average(positions, [1.0] * len(positions), [1] * len(positions), sigma=1.0)
    assert str(caught.value) == (f"the positions span no volume: all have the same {axis} coordinate, so no search "
                                 "grid can be built for the neighbour average")
    # Without averaging no grid is needed.
    same = pravol.neighbour_average(positions, [1.0] * len(positions), [1] * len(positions), sigma=0.0)
    assert same.average.tolist() == [1.0] * len(positions)
    # Nothing valid: all NaN, no grid.
    none = pravol.neighbour_average(np.zeros((3, 3)), [1.0] * 3, [0] * 3, sigma=1.0)
    assert np.isnan(none.average).all() and none.n_neighbours.tolist() == [0, 0, 0]


def test_positions_of_almost_no_volume_are_averaged_like_a_brute_force():
    # 1e-9 thick: a cell of 4 bounding-box separations gives 2e8 cells for
    # 2000 objects, once refused; the grid takes coarser cells instead.
    rng = np.random.default_rng(4)
    positions = np.column_stack([rng.uniform(0, 100, 2000), rng.uniform(0, 1e-9, 2000), rng.uniform(0, 100, 2000)])
    values = rng.normal(0.0, 1.0, 2000)
    counts = rng.integers(0, 3, 2000)
    got = pravol.neighbour_average(positions, values, counts, sigma=1.5)
    d2 = ((positions[:, None, :] - positions[None, :, :]) ** 2).sum(axis=2)
    near = (d2 <= 4.5 ** 2) & (counts[None, :] > 0)
    weights = np.where(near, np.exp(-d2 / (2 * 1.5 ** 2)), 0.0)
    assert got.n_neighbours.tolist() == near.sum(axis=1).tolist()
    expected = (weights * values[None, :]).sum(axis=1) / weights.sum(axis=1)
    assert np.allclose(got.average, expected, rtol=1e-12, atol=0.0, equal_nan=True)


@pytest.mark.parametrize(
    "counts, message",
    [
        ([1, 2.5], "valid_realizations holds 2.500000 at entry 1; every entry must be an integer in [0, 4294967295]"),
        ([-1, 1], "valid_realizations holds -1.000000 at entry 0; every entry must be an integer in [0, 4294967295]"),
        ([1, math.nan], "valid_realizations holds nan at entry 1; every entry must be an integer in [0, 4294967295]"),
        ([4294967296, 1],
         "valid_realizations holds 4294967296.000000 at entry 0; every entry must be an integer in [0, 4294967295]"),
        ([1, math.inf], "valid_realizations holds inf at entry 1; every entry must be an integer in [0, 4294967295]"),
        ([[1, 1]], "valid_realizations must be one-dimensional; it has shape (1, 2)"),
    ],
)
def test_refused_counts(counts, message):
    with pytest.raises(pravol.Error) as caught:
        pravol.neighbour_average([[1.0, 2.0, 3.0]] * 2, [1.0, 2.0], counts, sigma="not converted yet")
    assert str(caught.value).replace("-nan", "nan") == message


def test_largest_count_is_accepted():
    got = pravol.neighbour_average([[1.0, 2.0, 3.0]], [1.0], [4294967295.0], sigma=0.0)
    assert got.n_realizations_averaged.tolist() == [4294967295]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(positions=[1.0, 2.0, 3.0]), "positions must have shape (N, 3); it has shape (3,)"),
        (dict(values=[[1.0]]), "values must be one-dimensional; it has shape (1, 1)"),
        (dict(sigma=None), "sigma must be a real number; got None"),
        (dict(weight_by_realizations=1), "weight_by_realizations must be True or False; got 1"),
        # The core: lengths, sigma, values.
        (dict(values=[1.0, 2.0]), "values holds 2 entries for 1 objects"),
        (dict(valid_realizations=[1, 1]), "validRealizations holds 2 entries for 1 objects"),
        (dict(sigma=-1.0), "sigma is -1.000000; it must be finite and non-negative"),
        (dict(values=[math.inf]), "the value of object 0 is not finite, and it has 1 valid realizations"),
        (dict(positions=np.empty((0, 3)), values=[], valid_realizations=[]), None),
    ],
)
def test_neighbour_average_errors(kwargs, message):
    arguments = dict(positions=[[1.0, 2.0, 3.0]], values=[1.0], valid_realizations=[1], sigma=1.0,
                     weight_by_realizations=False)
    arguments.update(kwargs)
    with pytest.raises(pravol.Error) as caught:
        pravol.neighbour_average(**arguments)
    if message is None:
        assert str(caught.value).startswith("the position array")
    else:
        assert str(caught.value) == message


def test_sigma_is_keyword_only():
    with pytest.raises(TypeError):
        pravol.neighbour_average([[1.0, 2.0, 3.0]], [1.0], [1], 1.0)


def test_result_is_built_by_the_package_class(monkeypatch):
    made = []

    def record(*args, **kwargs):
        made.append((args, kwargs))
        return "built"

    monkeypatch.setattr(pravol, "NeighbourAverage", record)
    assert pravol.neighbour_average([[1.0, 2.0, 3.0]], [4.0], [2], sigma=0.0) == "built"
    (args, kwargs), = made
    assert kwargs == {} and len(args) == 3
    assert [a.tolist() for a in args] == [[4.0], [1], [2]]
    assert all(a.flags.writeable for a in args)


def test_a_failing_class_fails_the_call(monkeypatch):
    def broken(*args):
        raise KeyError("no room")

    monkeypatch.setattr(pravol, "NeighbourAverage", broken)
    with pytest.raises(KeyError, match="no room"):
        pravol.neighbour_average([[1.0, 2.0, 3.0]], [4.0], [2], sigma=0.0)


# ---------------------------------------------------------------------------
# The interpreter lock is released while the core works


def test_neighbour_average_releases_the_lock():
    rng = np.random.default_rng(6)
    positions = rng.uniform(0.0, 100.0, (200000, 3))
    values = rng.normal(0.0, 1.0, 200000)
    counts = np.ones(200000)
    assert other_thread_runs_during(lambda: pravol.neighbour_average(positions, values, counts, sigma=2.0)) >= 3


def test_rsd_factor_releases_the_lock(flat):
    bias = pravol.BiasTable(np.linspace(0.0, 3.0, 1000), np.linspace(1.0, 3.0, 1000))
    z = np.random.default_rng(7).uniform(0.0, 3.0, 4_000_000)
    assert other_thread_runs_during(lambda: pravol.rsd_factor(z, flat, bias=bias)) >= 3

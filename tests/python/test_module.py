"""The module as a whole: its definition, exception and warning classes, the
package around it, and the argument converters as every function uses them."""

import ctypes
import math

import numpy as np
import pytest

import pravol
from pravol import _pravol


def small_box(n=300, seed=1):
    return np.random.default_rng(seed).uniform(0.0, 50.0, (n, 3))


@pytest.fixture(scope="module")
def table():
    return pravol.DistanceTable.flat(0.31, 0.68, z_max=3.0, n_samples=2000)


# ---------------------------------------------------------------------------
# Module definition


def test_module_docstring_and_package():
    assert _pravol.__doc__ == "Compiled part of the pravol package; import pravol instead."
    assert pravol.__version__ == "0.1.0"
    for name in ("Error", "ExtrapolationWarning", "SelectionCounts", "MpsProfile", "Result", "DistanceTable",
                 "to_cartesian", "to_sky", "reconstruct_box", "recompute_means"):
        assert getattr(pravol, name) is getattr(_pravol, name)


def test_init_function_returns_one_definition():
    library = ctypes.PyDLL(_pravol.__file__)
    init = library.PyInit__pravol
    init.restype = ctypes.c_void_p
    assert init() == init()


def test_error_class():
    assert issubclass(pravol.Error, RuntimeError)
    assert pravol.Error.__name__ == "Error"
    assert pravol.Error.__module__ == _pravol.__name__
    assert pravol.Error.__doc__ == "Raised by every pravol function on invalid input or failure."


def test_extrapolation_warning_class():
    w = pravol.ExtrapolationWarning
    assert issubclass(w, UserWarning)
    assert w.__module__ == "pravol._pravol"
    assert w.__name__ == "ExtrapolationWarning"
    assert w.__doc__ == "Issued when b(z) is extrapolated beyond its table."


def test_core_error_reaches_python_unchanged():
    with pytest.raises(RuntimeError) as caught:
        pravol.reconstruct_box(small_box(), n_realizations=0)
    assert type(caught.value) is pravol.Error
    assert str(caught.value) == "config.nRealizations is zero; at least one realization is required"


def test_class_docstrings():
    assert pravol.SelectionCounts.__doc__ == "What a lightcone reconstruction left out, and why. Read-only."
    assert pravol.MpsProfile.__doc__ == (
        "The mean particle separation of a lightcone as a function of redshift. Read-only.")
    assert pravol.Result.__doc__ == "Displacement field produced by a reconstruction."
    assert pravol.DistanceTable.__doc__.startswith("Sampled relation between redshift, comoving distance")


@pytest.mark.parametrize("cls", ["SelectionCounts", "MpsProfile", "Result", "DistanceTable"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(pravol, cls)()


def test_wrong_arity_and_unknown_keywords_are_type_errors():
    with pytest.raises(TypeError):
        pravol.reconstruct_box()
    with pytest.raises(TypeError):
        pravol.reconstruct_box(small_box(), None, 3.0)  # mps is keyword-only
    with pytest.raises(TypeError):
        pravol.reconstruct_box(small_box(), n_realisations=2)


def test_properties_are_read_only(table):
    result = pravol.reconstruct_box(small_box(), seed=3, verbosity="silent")
    for name in ("n_objects", "displacement", "selection", "mps"):
        with pytest.raises(AttributeError):
            setattr(result, name, 1)
    with pytest.raises(AttributeError):
        result.selection.tracers = 5
    with pytest.raises(AttributeError):
        table.min_redshift = 0.5


def test_neighbour_average_class():
    average = pravol.NeighbourAverage(np.zeros(3), np.ones(3, np.uint32), np.full(3, 2, np.uint32))
    assert average.average.shape == (3,)
    assert average.n_neighbours.dtype == np.uint32
    assert list(average.n_realizations_averaged) == [2, 2, 2]
    with pytest.raises(AttributeError):
        average.average = None


# ---------------------------------------------------------------------------
# Converters, through the functions that use them. Each case: the call, and
# the message of the Error it must raise.

class Floaty:
    def __float__(self):
        return 0.3


class Indexy:
    def __index__(self):
        return 3


def flat(**kw):
    args = dict(omega_m=0.31, h=0.68)
    args.update(kw)
    return pravol.DistanceTable.flat(**args)


CONVERTER_ERRORS = [
    # to_double
    (lambda t: flat(omega_m="0.3"), "omega_m must be a real number; got '0.3'"),
    (lambda t: flat(h=None), "h must be a real number; got None"),
    (lambda t: flat(w0=[1.0]), "w0 must be a real number; got [1.0]"),
    (lambda t: flat(z_max=1j), "z_max must be a real number; got 1j"),
    # to_unsigned
    (lambda t: flat(n_samples=-1), "n_samples is -1; it must lie in [0, 4294967295]"),
    (lambda t: flat(n_samples=2**32), "n_samples is 4294967296; it must lie in [0, 4294967295]"),
    (lambda t: flat(n_samples=2**64), "n_samples must be an integer; got 18446744073709551616"),
    (lambda t: flat(n_samples=1.0), "n_samples must be an integer; got 1.0"),
    (lambda t: flat(n_samples="3"), "n_samples must be an integer; got '3'"),
    # in_degrees names angle_unit itself
    (lambda t: pravol.to_cartesian(np.zeros((1, 3)), t, angle_unit="DEG"),
     "angle_unit must be \"deg\" or \"rad\"; got 'DEG'"),
    (lambda t: pravol.to_sky(np.zeros((1, 3)), t, angle_unit=None),
     "angle_unit must be \"deg\" or \"rad\"; got None"),
    # to_verbosity
    (lambda t: pravol.reconstruct_box(small_box(), verbosity="loud"),
     "verbosity must be \"silent\", \"normal\" or \"detailed\"; got 'loud'"),
    (lambda t: pravol.reconstruct_box(small_box(), verbosity=1),
     "verbosity must be \"silent\", \"normal\" or \"detailed\"; got 1"),
    # rows3
    (lambda t: pravol.to_cartesian([1, 2, 3, 4, 5, 6], t, angle_unit="rad"),
     "sky must have shape (N, 3); it has shape (6,)"),
    (lambda t: pravol.to_sky(np.zeros((2, 3, 1)), t, angle_unit="rad"),
     "cartesian must have shape (N, 3); it has shape (2, 3, 1)"),
    (lambda t: pravol.reconstruct_box(5.0), "tracers must have shape (N, 3); it has shape ()"),
    # column
    (lambda t: pravol.DistanceTable.from_table(0.5, [1.0, 2.0]), "redshift must be one-dimensional; it has shape ()"),
    (lambda t: pravol.DistanceTable.from_table([0.0, 1.0], [[0.0, 1.0]]),
     "distance must be one-dimensional; it has shape (1, 2)"),
    # instance
    (lambda t: pravol.to_cartesian(np.zeros((1, 3)), "planck", angle_unit="rad"),
     "distances must be an pravol.DistanceTable; got 'planck'"),
    (lambda t: pravol.recompute_means(t), None),  # message checked below: it shows the table's repr
    # sky_to_radians
    (lambda t: pravol.to_cartesian([[0, 10, 0.1], [0, 91, 0.1]], t, angle_unit="deg"),
     "sky holds a declination of 91.000000 degrees at object 1, outside [-90, 90]"),
    (lambda t: pravol.to_cartesian([[0, -91.5, 0.1]], t, angle_unit="deg"),
     "sky holds a declination of -91.500000 degrees at object 0, outside [-90, 90]"),
]


@pytest.mark.parametrize("call, message", CONVERTER_ERRORS)
def test_converter_messages(table, call, message):
    with pytest.raises(pravol.Error) as caught:
        call(table)
    if message is None:
        assert str(caught.value).startswith("result must be an pravol.Result; got <pravol._pravol.DistanceTable")
    else:
        assert str(caught.value) == message


def test_float64_conversion_failure_embeds_numpy_message():
    with pytest.raises(pravol.Error) as caught:
        pravol.reconstruct_box([["a", "b", "c"]])
    assert str(caught.value).startswith("tracers cannot be converted to a float64 array: could not convert string")
    with pytest.raises(pravol.Error, match=r"^tracers cannot be converted to a float64 array: .*inhomogeneous"):
        pravol.reconstruct_box([[1.0, 2.0, 3.0], [1.0, 2.0]])


@pytest.mark.parametrize("value, expected", [
    (True, 1.0), (np.float32(0.25), 0.25), (np.int64(2), 2.0), (Floaty(), 0.3), (Indexy(), 3.0), (2, 2.0),
])
def test_to_double_accepts_numbers(value, expected):
    result = pravol.reconstruct_box(small_box(), mps=value, seed=1, verbosity="silent")
    assert result.mps == expected


def test_to_double_passes_nan_and_infinity_to_the_core():
    with pytest.raises(pravol.Error, match=r"^OmegaM is nan; it must lie in \(0, 1\]$"):
        flat(omega_m=math.nan)
    with pytest.raises(pravol.Error, match=r"^h is inf; it must be positive$"):
        flat(h=math.inf)


@pytest.mark.parametrize("value", [True, np.uint8(7), np.int64(7), Indexy()])
def test_to_unsigned_accepts_integers(value):
    if value is True:
        # True is 1, which the core then refuses as a sample count.
        with pytest.raises(pravol.Error, match=r"^nSamples is 1; at least two are required$"):
            flat(n_samples=value)
    else:
        flat(n_samples=value, z_max=1.0)


def test_rows3_accepts_no_rows(table):
    out = pravol.to_cartesian(np.empty((0, 3)), table, angle_unit="deg")
    assert out.shape == (0, 3) and out.dtype == np.float64


def test_conversion_order():
    # The first failing parameter in each function's own order is reported.
    with pytest.raises(pravol.Error, match="^tracers "):
        pravol.reconstruct_box("x", randoms="y", mps="z", verbosity="w")
    with pytest.raises(pravol.Error, match="^randoms "):
        pravol.reconstruct_box(small_box(), randoms="y", mps="z", verbosity="w")
    with pytest.raises(pravol.Error, match="^mps "):
        pravol.reconstruct_box(small_box(), mps="z", n_realizations=-1, verbosity="w")
    with pytest.raises(pravol.Error, match="^n_realizations "):
        pravol.reconstruct_box(small_box(), n_realizations=-1, convergence="c", seed=-1, verbosity="w")
    with pytest.raises(pravol.Error, match="^convergence "):
        pravol.reconstruct_box(small_box(), convergence="c", seed=-1, cell_size="s", verbosity="w")
    with pytest.raises(pravol.Error, match="^seed "):
        pravol.reconstruct_box(small_box(), seed=-1, cell_size="s", verbosity="w")
    with pytest.raises(pravol.Error, match="^cell_size "):
        pravol.reconstruct_box(small_box(), cell_size="s", verbosity="w")
    # DistanceTable.flat converts from the last parameter to the first.
    with pytest.raises(pravol.Error, match="^n_samples "):
        flat(omega_m="x", h="y", n_samples=-1)
    with pytest.raises(pravol.Error, match="^h "):
        flat(omega_m="x", h="y")
    # to_cartesian: distances, then angle_unit, then sky.
    with pytest.raises(pravol.Error, match="^distances "):
        pravol.to_cartesian("sky", None, angle_unit="turns")
    with pytest.raises(pravol.Error, match="^angle_unit "):
        pravol.to_sky("cartesian", flat(n_samples=10), angle_unit="turns")

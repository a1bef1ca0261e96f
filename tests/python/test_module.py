"""The module as a whole: its definition, exception and warning classes, the
package around it, and the argument converters as every function uses them."""

import ctypes
import math
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import pravol
from pravol import _pravol


def small_box(n=300, seed=1):
    return np.random.default_rng(seed).uniform(0.0, 50.0, (n, 3))


# ---------------------------------------------------------------------------
# Module definition


def test_module_docstring_and_package():
    assert _pravol.__doc__ == "Compiled part of the pravol package; import pravol instead."
    assert pravol.__version__ == "0.1.0"
    for name in ("Error", "ExtrapolationWarning", "SelectionCounts", "MpsProfile", "Result", "DistanceTable",
                 "to_cartesian", "to_sky", "reconstruct_box", "recompute_means"):
        assert getattr(pravol, name) is getattr(_pravol, name)


# The index of the module: every name in the order of definition, in its
# place. Properties are marked by a leading "." and static methods by "@".
INDEX = {
    "_pravol": ["Error", "ExtrapolationWarning", "SelectionCounts", "MpsProfile", "Result", "DistanceTable",
                "to_cartesian", "to_sky", "Mask", "reconstruct_box", "reconstruct_lightcone",
                "reject_mask_crossings", "recompute_means", "BiasTable", "RealSpaceCatalog", "radial_projection",
                "axis_projection", "neighbour_average", "rsd_factor", "rsd_factor_box", "shift_radially",
                "shift_along_axis", "real_space_lightcone", "real_space_box", "io"],
    "io": ["Column", "Table", "read", "write", "write_displacements", "write_displacement_field",
           "write_real_space_catalog", "write_mps_profile", "read_bias_table"],
    "SelectionCounts": [".redshift_cut", ".mask_applied", ".tracers", ".tracers_outside_redshift_cut",
                        ".tracers_outside_mask", ".tracers_outside_both", ".randoms",
                        ".randoms_outside_redshift_cut", ".randoms_outside_mask", ".randoms_outside_both",
                        ".max_unobserved_pixels_crossed", ".displacements", ".displacements_crossing_mask",
                        "__repr__"],
    "MpsProfile": [".redshift", ".mps", ".count", ".redshift_min", ".redshift_max", ".representative", "at"],
    "Result": ["@from_arrays", ".n_objects", ".n_realizations", ".geometry", ".angle_unit", ".seed",
               ".displacement", ".matched_random", ".valid", ".valid_realizations", ".mean_displacement",
               ".tracers", ".tracers_sky", ".lagrangian", ".filtered_nside", ".outside_redshift_cut",
               ".outside_mask", ".selection", ".lagrangian_sky", ".mps", ".mps_profile", ".elapsed_seconds"],
    "DistanceTable": ["@flat", "@from_table", ".min_redshift", ".max_redshift", ".has_growth_rate", "distance_at",
                      "redshift_at", "growth_rate_at"],
    "Mask": ["__init__", "@from_array", ".nside", ".sky_area_deg2", "allows"],
    "BiasTable": ["__init__", ".redshift", ".bias"],
    "RealSpaceCatalog": [".n_objects", ".geometry", ".angle_unit", ".sky", ".cartesian", ".shift", ".factor",
                         ".status", ".valid_realizations", ".n_neighbours", ".n_realizations_averaged",
                         ".n_extrapolated", ".sigma", ".weight_by_realizations", ".axis", ".box_redshift",
                         ".box_bias", ".elapsed_seconds"],
    "Column": ["__init__", ".name", ".type", ".description", ".unit", ".data"],
    "Table": [".n_rows", ".n_columns", ".n_integer_columns", ".values", ".integers"],
}

IO_CLASSES = ("Column", "Table")

# What the interpreter and nanobind put into every module and class dict.
MODULE_ADDED = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
CLASS_ADDED = {"__new__", "__doc__", "__module__"}
# nanobind gives a class without a constructor an __init__ that refuses.
NO_CONSTRUCTOR = {"SelectionCounts", "MpsProfile", "Result", "DistanceTable", "RealSpaceCatalog", "Table"}


def entries(cls):
    names = []
    for name, value in vars(cls).items():
        if name in CLASS_ADDED or (name == "__init__" and cls.__name__ in NO_CONSTRUCTOR):
            continue
        if isinstance(value, property):
            assert value.fset is None and value.fdel is None, name
            names.append("." + name)
        elif type(value).__name__ == "nb_func":
            # In a class dict, a plain nanobind function is a static method;
            # methods are nb_method.
            names.append("@" + name)
        else:
            names.append(name)
    return names


def test_the_index_in_order_of_definition():
    assert [n for n in vars(_pravol) if n not in MODULE_ADDED] == INDEX["_pravol"]
    assert [n for n in vars(_pravol.io) if n not in MODULE_ADDED - {"__file__"}] == INDEX["io"]
    classes = [n for n in INDEX if n not in ("_pravol", "io")]
    for name in classes:
        cls = getattr(_pravol.io if name in IO_CLASSES else _pravol, name)
        assert isinstance(cls, type)
        assert cls.__module__ == ("pravol._pravol.io" if name in IO_CLASSES else "pravol._pravol"), name
        assert entries(cls) == INDEX[name], name
    members = [e for n in classes for e in INDEX[n]]
    methods = [e for e in members if not e.startswith(".")]
    functions = [getattr(place, e) for place, n in ((_pravol, "_pravol"), (_pravol.io, "io")) for e in INDEX[n]]
    functions = [f for f in functions if type(f).__name__ == "nb_func"]
    assert len(classes) == 9
    assert len(members) - len(methods) == 75
    assert len(methods) + len(functions) == 35
    assert issubclass(_pravol.Error, RuntimeError) and issubclass(_pravol.ExtrapolationWarning, UserWarning)
    assert type(_pravol.io) is type(_pravol)


# Each function as Python writes it: positional-or-keyword parameters, then
# keyword-only ones after the asterisk, defaults as their repr; and the
# declared result.
ROWS3 = "numpy.ndarray[dtype=float64, shape=(*, 3)]"
COLUMN = "numpy.ndarray[dtype=float64, shape=(*)]"
ARRAY = "numpy.ndarray[dtype=float64]"
SIGNATURES = [
    ("SelectionCounts.__repr__", "(self)", "str"),
    ("MpsProfile.at", "(self, z)", ARRAY),
    ("Result.from_arrays", "(displacement, matched_random, valid, tracers, *, tracers_sky=None, angle_unit=None, "
                           "distances=None, outside_redshift_cut=None, outside_mask=None, seed=0)",
     "pravol._pravol.Result"),
    ("DistanceTable.flat", "(omega_m, h, w0=-1.0, wa=0.0, z_min=0.0, z_max=10.0, n_samples=50000)",
     "pravol._pravol.DistanceTable"),
    ("DistanceTable.from_table", "(redshift, distance, growth_rate=None)", "pravol._pravol.DistanceTable"),
    ("DistanceTable.distance_at", "(self, z)", ARRAY),
    ("DistanceTable.redshift_at", "(self, distance)", ARRAY),
    ("DistanceTable.growth_rate_at", "(self, z)", ARRAY),
    ("to_cartesian", "(sky, distances, *, angle_unit)", ROWS3),
    ("to_sky", "(cartesian, distances, *, angle_unit)", ROWS3),
    ("Mask.__init__", "(self, fits_file)", "None"),
    ("Mask.from_array", "(values, nest=False)", "pravol._pravol.Mask"),
    ("Mask.allows", "(self, ra, dec, *, angle_unit)", "numpy.ndarray[dtype=bool]"),
    ("reconstruct_box", "(tracers, randoms=None, *, mps=None, n_realizations=1, convergence=0.001, seed=0, "
                        "cell_size=4.0, verbosity='normal')", "pravol._pravol.Result"),
    ("reconstruct_lightcone", "(tracers_sky, randoms_sky, *, sky_area_deg2=None, mask=None, n_bins, distances, "
                              "angle_unit, tracers=None, randoms=None, n_realizations=1, convergence=0.001, seed=0, "
                              "cell_size=4.0, redshift_cut=None, reject_crossings=True, "
                              "max_unobserved_pixels_crossed=0, verbosity='normal')", "pravol._pravol.Result"),
    ("reject_mask_crossings", "(result, mask, max_unobserved_pixels_crossed=0)", "None"),
    ("recompute_means", "(result)", "None"),
    ("BiasTable.__init__", "(self, redshift, bias)", "None"),
    ("radial_projection", "(displacement, positions)", COLUMN),
    ("axis_projection", "(displacement, axis)", COLUMN),
    ("neighbour_average", "(positions, values, valid_realizations, *, sigma, weight_by_realizations=False)",
     "object"),
    ("rsd_factor", "(redshift, distances, *, bias)", COLUMN),
    ("rsd_factor_box", "(redshift, distances, *, bias)", "float"),
    ("shift_radially", "(positions, shift)", ROWS3),
    ("shift_along_axis", "(positions, shift, axis)", ROWS3),
    ("real_space_lightcone", "(result, *, distances, bias, sigma, weight_by_realizations=False, "
                             "verbosity='normal')", "pravol._pravol.RealSpaceCatalog"),
    ("real_space_box", "(result, *, axis, redshift, distances, bias, sigma, weight_by_realizations=False, "
                       "verbosity='normal')", "pravol._pravol.RealSpaceCatalog"),
    ("io.Column.__init__", "(self, name, data, *, type='D', description='', unit='')", "None"),
    ("io.read", "(file, columns, *, integer_columns=(), delimiter=' ', comment='#')", "pravol._pravol.io.Table"),
    ("io.write", "(file, columns, *, precision=9, keywords=None)", "None"),
    ("io.write_displacements", "(file, result, *, groups=None)", "None"),
    ("io.write_displacement_field", "(file, result)", "None"),
    ("io.write_real_space_catalog", "(file, catalog, *, groups=None)", "None"),
    ("io.write_mps_profile", "(file, profile)", "None"),
    ("io.read_bias_table", "(file, *, delimiter=' ', comment='#')", "pravol._pravol.BiasTable"),
]


def rendered(function):
    """The signature nanobind renders, without the parameters' types, and the result."""
    (text, _doc, _defaults), = function.__nb_signature__
    head, result = text.split(") -> ", 1)
    parameters = head[head.index("(") + 1:]
    # Every parameter shows as a plain object, though each one takes None too.
    assert all(p.split(" = ")[0].endswith(": object") or p in ("self", "*") for p in parameters.split(", ")), text
    parameters = parameters.replace(": object", "").replace(" = ", "=")
    return "(" + parameters + ")", result


@pytest.mark.parametrize("path, signature, result", SIGNATURES, ids=[row[0] for row in SIGNATURES])
def test_signature_split_defaults_and_declared_result(path, signature, result):
    function = _pravol
    for part in path.split("."):
        function = getattr(function, part)
    assert rendered(function) == (signature, result)


def test_none_reaches_the_converters_of_every_parameter():
    # None for every parameter: the first conversion refuses it with an Error,
    # never the binding layer with a TypeError.
    owners = {"Mask.__init__": pravol.Mask, "BiasTable.__init__": pravol.BiasTable,
              "io.Column.__init__": pravol.io.Column}
    called = []
    for path, signature, _result in SIGNATURES:
        names = [p.split("=")[0] for p in signature[1:-1].split(", ") if p and p not in ("self", "*")]
        function = owners.get(path)
        if function is None:
            if signature.startswith("(self"):
                continue  # a method, which needs an instance
            function = _pravol
            for part in path.split("."):
                function = getattr(function, part)
        with pytest.raises(pravol.Error):
            function(**dict.fromkeys(names))
        called.append(path)
    assert len(called) == 29


def test_every_function_is_in_the_signature_table():
    assert len(SIGNATURES) == 35
    named = {row[0].split(".")[-1] for row in SIGNATURES}
    for place, group in INDEX.items():
        where = _pravol.io if place == "io" else _pravol
        for entry in group:
            if place in ("_pravol", "io") and isinstance(getattr(where, entry), (type, type(_pravol))):
                continue
            if not entry.startswith("."):
                assert entry.lstrip("@") in named, entry


def test_init_function_returns_one_definition():
    library = ctypes.PyDLL(_pravol.__file__)
    init = library.PyInit__pravol
    init.restype = ctypes.c_void_p
    assert init() == init()


def test_module_keeps_no_thread_local_storage():
    # The C library allocates a loaded module's thread-local storage when a new
    # worker thread first touches it, and aborts the process where that
    # allocation fails, instead of raising MemoryError.
    import struct
    with open(_pravol.__file__, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
            pytest.skip("not a little-endian 64-bit ELF object")
        phoff, = struct.unpack_from("<Q", header, 32)
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    pt_tls = 7
    types = [struct.unpack_from("<I", table, k * phentsize)[0] for k in range(phnum)]
    assert pt_tls not in types


HELD_AT_EXIT = """
import sys, threading, time
import pravol
from pravol import io
io.write(sys.argv[1], [io.Column("x", [1.0, 2.0])])
def hold(*objects):
    time.sleep(60)
threading.Thread(target=hold, args=(pravol.Mask.from_array([1.0] * 12), io.read(sys.argv[1], ["x"]),
                                    pravol.DistanceTable.flat(0.3, 0.7)), daemon=True).start()
time.sleep(0.1)
"""


def test_the_test_build_reports_objects_alive_at_exit(tmp_path):
    # A daemon thread that holds a Mask, a table read and a DistanceTable
    # when the interpreter ends: nothing leaks, yet the binding library
    # reports them. tools/run-tests builds the package with that report
    # kept (PRAVOL_LEAK_WARNINGS), which a build for users leaves out.
    done = subprocess.run([sys.executable, "-P", "-c", HELD_AT_EXIT, str(tmp_path / "t.txt")], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "nanobind: leaked 3 instances!" in done.stderr, done.stderr


ROOT = pathlib.Path(__file__).resolve().parents[2]


def import_in_child(cwd, *flags):
    # Without PYTHONSAFEPATH, "-c" puts the current folder first on the path, as an interactive session does.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONSAFEPATH"}
    return subprocess.run([sys.executable, *flags, "-c", "import pravol; print(pravol.__file__)"], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def test_import_from_the_source_tree_says_so(tmp_path):
    if any(name.startswith("_pravol") for name in os.listdir(ROOT / "pravol")):
        pytest.skip("the source folder holds a compiled module, which it imports")
    # From the clone's root the folder pravol/ shadows the installed package.
    shadowed = import_in_child(ROOT)
    assert shadowed.returncode == 1
    assert shadowed.stderr.splitlines()[-1] == (
        f"ImportError: pravol is being imported from its source folder {ROOT / 'pravol'}, which holds no compiled "
        f"_pravol module and shadows any installed pravol: run Python from another folder than {ROOT}, or install "
        f"the package (pip install {ROOT}) and then leave the clone's root")
    assert "circular import" not in shadowed.stderr
    # With the current folder off the path, the same root imports the installed package.
    installed = import_in_child(ROOT, "-P")
    assert installed.returncode == 0, installed.stderr
    assert pathlib.Path(installed.stdout.strip()).parent != ROOT / "pravol"
    # A copy of the package outside a clone is no source folder: Python's own message stands.
    (tmp_path / "pravol").mkdir()
    shutil.copy(ROOT / "pravol" / "__init__.py", tmp_path / "pravol")
    copied = import_in_child(tmp_path)
    assert copied.returncode == 1
    assert "cannot import name '_pravol'" in copied.stderr.splitlines()[-1]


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


class Surrogate:
    def __repr__(self):
        return "<\udcff>"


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
    # complex arrays: NumPy would drop the imaginary part with a mere warning
    (lambda t: pravol.reconstruct_box(np.zeros((300, 3), dtype=complex)),
     "tracers must hold real numbers; its dtype is dtype('complex128')"),
    (lambda t: pravol.to_cartesian([[np.complex64(1), 0.0, 0.5]], t, angle_unit="rad"),
     "sky must hold real numbers; its dtype is dtype('complex128')"),
    (lambda t: pravol.to_sky([[1j, 0.0, 0.5]], t, angle_unit="rad"),
     "cartesian must hold real numbers; its dtype is dtype('complex128')"),
    (lambda t: t.distance_at(np.array([0.5 + 0j])), "z must hold real numbers; its dtype is dtype('complex128')"),
    (lambda t: pravol.Mask.from_array(np.ones(12)).allows([0.0], [0.5j], angle_unit="rad"),
     "dec must hold real numbers; its dtype is dtype('complex128')"),
    (lambda t: pravol.io.Column("x", np.ones(2, dtype=np.complex64)),
     "data must hold real numbers; its dtype is dtype('complex64')"),
    # strs holding lone surrogates, which UTF-8 cannot encode
    (lambda t: pravol.io.Column("a\udcff", [1.0]), "name must be a str that UTF-8 can encode; got 'a\\udcff'"),
    (lambda t: pravol.io.read("t.txt", ["a", "\ud800"]),
     "columns holds a name that UTF-8 cannot encode; got '\\ud800'"),
    (lambda t: flat(h=Surrogate()), "h must be a real number; got <\\udcff>"),
    # sky_to_radians
    (lambda t: pravol.to_cartesian([[0, 10, 0.1], [0, 91, 0.1]], t, angle_unit="deg"),
     "sky holds a declination of 91.000000 degrees at object 1, outside [-90, 90]"),
    (lambda t: pravol.to_cartesian([[0, -91.5, 0.1]], t, angle_unit="deg"),
     "sky holds a declination of -91.500000 degrees at object 0, outside [-90, 90]"),
]


@pytest.mark.parametrize("call, message", CONVERTER_ERRORS)
def test_converter_messages(table, call, message):
    with warnings.catch_warnings(), pytest.raises(pravol.Error) as caught:
        warnings.simplefilter("error")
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

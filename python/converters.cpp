// Argument converters: every parameter of the module arrives as a plain
// Python object and is turned into a core value here, or refused with an
// Error that names the parameter and says what it must be.
#include "module.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace pravol::python {

using internal::format_fixed;
using namespace nb::literals;

// Bytes that are not valid UTF-8 do not fail the decode: "backslashreplace" turns each into an
// escape, so a byte 0xff shows as the four characters \xff. A NULL result is a Python error,
// raised as such.
nb::str python_text(const std::string& text) {
    PyObject* decoded =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (!decoded) throw nb::python_error();
    return nb::steal<nb::str>(decoded);
}

std::string utf8_text(nb::handle text) {
    nb::object encoded = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!encoded.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

std::string repr_of(nb::handle object) { return utf8_text(nb::repr(object)); }

// The message of a caught Python exception: the str of its value, as UTF-8.
std::string exception_text(nb::python_error& error) { return utf8_text(nb::str(error.value())); }

namespace {

// The UTF-8 text of a str. A str holding lone surrogates has no UTF-8 form:
// it is refused with `refusal`, "; got " and its repr, rather than passed on
// altered.
std::string utf8_of(nb::handle text, const std::string& refusal) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // A NULL data pointer means the str has no UTF-8 form. The Python error it set is cleared
    // before the core Error is thrown, so no stale Python exception stays pending behind it.
    if (!data) {
        PyErr_Clear();
        PRAVOL_THROW(refusal + "; got " + repr_of(text));
    }
    return std::string(data, static_cast<std::size_t>(size));
}

bool str_equals(nb::handle object, const char* text) {
    return PyUnicode_Check(object.ptr()) && PyUnicode_CompareWithASCIIString(object.ptr(), text) == 0;
}

// Reads an int, an int subclass or an object with __index__ as a signed
// 64-bit value; false when it is none of these or does not fit.
bool read_int64(nb::handle object, long long& value) {
    // Exact ints and int subclasses are read directly. Other objects go through __index__, and an
    // object without it, or whose __index__ raises, yields false with the Python error cleared.
    PyObject* o = object.ptr();
    nb::object index;
    if (!PyLong_Check(o)) {
        if (!PyIndex_Check(o)) return false;
        index = nb::steal(PyNumber_Index(o));
        if (!index.is_valid()) {
            PyErr_Clear();
            return false;
        }
        o = index.ptr();
    }
    int overflow = 0;
    // A value outside the signed 64-bit range sets overflow instead of raising, so 2**63 returns
    // false here.
    value = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return false;
    // -1 is a valid result; only -1 together with a pending error marks a failure.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

double to_double(nb::handle object, const char* name) {
    PyObject* o = object.ptr();
    // Fast path for an exact float. Subclasses and other numbers take the general conversion
    // below.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    // Python's own conversion of numbers (__float__, else __index__); text is
    // not parsed.
    const double value = PyFloat_AsDouble(o);
    // -1.0 is also a legal value, so only a pending error tells a failure apart. For example, a
    // str or None ends here.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PRAVOL_THROW(std::string(name) + " must be a real number; got " + repr_of(object));
    }
    return value;
}

std::string to_string(nb::handle object, const char* name) {
    // Subclasses of str pass the check. The text then used is what str() of the object gives,
    // converted to UTF-8 under the refusal that names the parameter.
    if (!PyUnicode_Check(object.ptr())) PRAVOL_THROW(std::string(name) + " must be a str; got " + repr_of(object));
    nb::object text = nb::steal(PyObject_Str(object.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return utf8_of(text, std::string(name) + " must be a str that UTF-8 can encode");
}

bool to_bool(nb::handle object, const char* name) {
    // Only the two singletons are accepted; 1, 0 and objects that are merely truthy are refused.
    if (object.ptr() == Py_True) return true;
    if (object.ptr() == Py_False) return false;
    PRAVOL_THROW(std::string(name) + " must be True or False; got " + repr_of(object));
}

char to_char(nb::handle object, const char* name) {
    const std::string text = to_string(object, name);
    // The length is counted in UTF-8 bytes, so a single non-ASCII character such as "é" is two
    // bytes and is refused.
    if (text.size() != 1) PRAVOL_THROW(std::string(name) + " must be a single character; got " + repr_of(object));
    return text[0];
}

std::uint32_t to_unsigned(nb::handle object, const char* name) {
    long long value = 0;
    if (!read_int64(object, value)) PRAVOL_THROW(std::string(name) + " must be an integer; got " + repr_of(object));
    // The unsigned cast catches both ends at once: -1 becomes 2^64 - 1 and fails, as does
    // 4294967296. The message prints the value as given, for example "is -1".
    if (static_cast<unsigned long long>(value) > 4294967295ULL)
        PRAVOL_THROW(std::string(name) + " is " + std::to_string(value) + "; it must lie in [0, 4294967295]");
    return static_cast<std::uint32_t>(value);
}

bool in_degrees(nb::handle angleUnit) {
    // The comparison is exact and needs a str: "DEG", b"deg" or a non-str object are refused.
    if (str_equals(angleUnit, "deg")) return true;
    if (str_equals(angleUnit, "rad")) return false;
    PRAVOL_THROW("angle_unit must be \"deg\" or \"rad\"; got " + repr_of(angleUnit));
}

Verbosity to_verbosity(nb::handle verbosity) {
    if (str_equals(verbosity, "silent")) return Verbosity::Silent;
    if (str_equals(verbosity, "normal")) return Verbosity::Normal;
    if (str_equals(verbosity, "detailed")) return Verbosity::Detailed;
    PRAVOL_THROW("verbosity must be \"silent\", \"normal\" or \"detailed\"; got " + repr_of(verbosity));
}

namespace {
// Strong references held until the process ends: released at unload, they
// would be released after the interpreter.
PythonFunctions gFunctions;
// The package, which is being imported as the module loads: the module is
// one of its names.
nb::handle gPackage;
}  // namespace

// Called as the module loads: each function is imported once and released into a strong reference
// kept for the process. When the package is not yet in sys.modules, gPackage stays invalid and the
// cleared error leaves nothing pending; package_attr looks again on first use.
void take_python_functions() {
    const auto take = [](const char* module, const char* name) {
        return nb::object(nb::module_::import_(module).attr(name)).release();
    };
    gFunctions.asarray = take("numpy", "asarray");
    gFunctions.ascontiguousarray = take("numpy", "ascontiguousarray");
    gFunctions.broadcast_arrays = take("numpy", "broadcast_arrays");
    gFunctions.fspath = take("os", "fspath");
    gFunctions.builtins = nb::module_::import_("builtins").release();
    gPackage = nb::handle(PyImport_GetModule(nb::str("pravol").ptr()));
    PyErr_Clear();
}

const PythonFunctions& python_functions() { return gFunctions; }

// Returns a new reference to the package attribute. Its absence, or that of the package, is
// reported as a core Error rather than an AttributeError.
nb::object package_attr(const char* name) {
    if (!gPackage.is_valid()) {
        gPackage = nb::handle(PyImport_GetModule(nb::str("pravol").ptr()));
        PyErr_Clear();
    }
    if (!gPackage.is_valid() || !nb::hasattr(gPackage, name))
        PRAVOL_THROW(std::string("pravol.") + name + " is not there: the pravol package is not imported, or the "
                     "interpreter is shutting down");
    return gPackage.attr(name);
}

std::string to_path(nb::handle object, const char* name) {
    nb::object path;
    try {
        // os.fspath raises for objects that are neither str, bytes nor os.PathLike. Bytes pass it
        // but are refused by the str check below.
        path = python_functions().fspath(object);
    } catch (nb::python_error&) {
        PRAVOL_THROW(std::string(name) + " must be a str or an os.PathLike; got " + repr_of(object));
    }
    if (!PyUnicode_Check(path.ptr()))
        PRAVOL_THROW(std::string(name) + " must be a str or an os.PathLike naming a str; got " + repr_of(object));
    // The bytes the OS would use, as os.fsencode gives them: a name that
    // os.listdir decoded with surrogate escapes (not UTF-8 on disk) finds its
    // file again.
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    // Encoding fails when the name holds characters the file system encoding cannot represent and
    // that are not surrogate escapes; the Python error is cleared before the core Error replaces
    // it.
    if (!encoded.is_valid()) {
        PyErr_Clear();
        PRAVOL_THROW(std::string(name) + " must be a path that the file system encoding can represent; got " +
                     repr_of(object));
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// ---------------------------------------------------------------------------
// Arrays.

Float64View::Float64View(nb::object array) {
    // Asks for a C-contiguous export with its format. From here the buffer is held, so every later
    // exit must release it, as the item size check does before it throws.
    if (PyObject_GetBuffer(array.ptr(), &buffer_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw nb::python_error();
    held_ = true;
    if (buffer_.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
        release();
        PRAVOL_THROW("internal: a float64 array exports items of another size");
    }
    // The element count comes from the byte length: 240 bytes give 30 doubles. The shape is copied
    // out so it stays readable after other's buffer moves.
    size_ = static_cast<std::size_t>(buffer_.len) / sizeof(double);
    shape_.resize(static_cast<std::size_t>(buffer_.ndim));
    for (int d = 0; d < buffer_.ndim; ++d) shape_[static_cast<std::size_t>(d)] = static_cast<std::size_t>(buffer_.shape[d]);
}

// The Py_buffer struct is copied; marking other as not held makes this object the only one that
// will call PyBuffer_Release.
Float64View::Float64View(Float64View&& other) noexcept
    : buffer_(other.buffer_), held_(other.held_), size_(other.size_), shape_(std::move(other.shape_)) {
    other.held_ = false;
    other.size_ = 0;
}

Float64View& Float64View::operator=(Float64View&& other) noexcept {
    if (this != &other) {
        // Any buffer this object held is released first, so assigning over a live view does not
        // leak its export.
        release();
        buffer_ = other.buffer_;
        held_ = other.held_;
        size_ = other.size_;
        shape_ = std::move(other.shape_);
        other.held_ = false;
        other.size_ = 0;
    }
    return *this;
}

Float64View::~Float64View() { release(); }

void Float64View::release() {
    if (held_) {
        PyBuffer_Release(&buffer_);
        held_ = false;
    }
}

// A shape as Python prints a tuple: {5} gives "(5,)", {5, 3} gives "(5, 3)" and {} gives "()".
std::string shape_string(const std::vector<std::size_t>& shape) {
    std::string text = "(";
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (d > 0) text += ", ";
        text += std::to_string(shape[d]);
    }
    text += shape.size() == 1 ? ",)" : ")";
    return text;
}

nb::object float64_array(nb::handle object, const char* name) {
    const nb::handle asarray = python_functions().asarray;
    // NumPy would drop an imaginary part with no more than a ComplexWarning.
    // The dtype NumPy finds for the object by itself tells; an array is its
    // own answer, at no cost. What cannot be converted at all is left to the
    // conversion below, which reports it.
    nb::object found;
    // A first conversion with no dtype, used only to see the kind NumPy chooses. Its failure is
    // ignored here because the second conversion reports it.
    try {
        found = asarray(object);
    } catch (nb::python_error&) {
    }
    if (found.is_valid()) {
        nb::object dtype = found.attr("dtype");
        // Kind "c" is complex: [1+2j] is refused here instead of silently losing its imaginary
        // part in the float64 conversion.
        if (utf8_text(nb::str(dtype.attr("kind"))) == "c")
            PRAVOL_THROW(std::string(name) + " must hold real numbers; its dtype is " + repr_of(dtype));
    }
    try {
        // The converted array is float64 and C-ordered, so Float64View's contiguous buffer request
        // succeeds on it.
        return asarray(object, "dtype"_a = "float64", "order"_a = "C");
    } catch (nb::python_error& e) {
        PRAVOL_THROW(std::string(name) + " cannot be converted to a float64 array: " + exception_text(e));
    }
}

Float64View float64_ndarray(nb::handle object, const char* name) {
    return Float64View(float64_array(object, name));
}

std::vector<double> column(nb::handle object, const char* name) {
    Float64View view = float64_ndarray(object, name);
    if (view.ndim() != 1)
        PRAVOL_THROW(std::string(name) + " must be one-dimensional; it has shape " + shape_string(view.shape()));
    return view.copy();
}

std::vector<double> rows3(nb::handle object, const char* name) {
    Float64View view = float64_ndarray(object, name);
    if (view.ndim() != 2 || view.shape()[1] != 3)
        PRAVOL_THROW(std::string(name) + " must have shape (N, 3); it has shape " + shape_string(view.shape()));
    return view.copy();
}

std::vector<double> shaped(nb::handle object, const char* name, const std::vector<std::size_t>& wanted) {
    Float64View view = float64_ndarray(object, name);
    // The whole shape vector is compared, so the number of dimensions must match too: shape (5, 1)
    // does not pass for a wanted (5,).
    if (view.shape() != wanted)
        PRAVOL_THROW(std::string(name) + " must have shape " + shape_string(wanted) + "; it has shape " +
                     shape_string(view.shape()));
    return view.copy();
}

std::vector<std::uint8_t> flags(nb::handle object, const char* name, const std::vector<std::size_t>& wanted) {
    // Flags go through the float64 conversion, so True, False, ints and floats that equal 0 or 1
    // are all accepted.
    const std::vector<double> values = shaped(object, name, wanted);
    std::vector<std::uint8_t> result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A negative zero compares equal to 0; NaN equals neither value.
        if (values[i] == 0.0) {
            result[i] = 0;
        } else if (values[i] == 1.0) {
            result[i] = 1;
        } else {
            PRAVOL_THROW(std::string(name) + " holds " + format_fixed(values[i]) + " at entry " + std::to_string(i) +
                         "; every entry must be 0 or 1");
        }
    }
    return result;
}

std::vector<std::string> column_names(nb::handle object, const char* name) {
    // A lone str is refused before iteration, which would otherwise treat each of its characters
    // as a name.
    if (PyUnicode_Check(object.ptr()))
        PRAVOL_THROW(std::string(name) + " must be a sequence of names; got the str " + repr_of(object));
    const std::string indexName = std::string(name) + " index";
    std::vector<std::string> names;
    for_each_item(object, std::string(name) + " must be a sequence of names", [&](nb::handle entry) {
        if (PyUnicode_Check(entry.ptr())) {
            names.push_back(utf8_of(entry, std::string(name) + " holds a name that UTF-8 cannot encode"));
        } else if (PyLong_Check(entry.ptr()) && !PyBool_Check(entry.ptr())) {
            names.push_back(std::to_string(to_unsigned(entry, indexName.c_str())));
        } else {
            PRAVOL_THROW(std::string(name) + " holds " + repr_of(entry) +
                         "; each entry must be a str or a non-negative int");
        }
    });
    return names;
}

// ---------------------------------------------------------------------------
// Settings and units.

Config make_config(nb::handle nRealizations, nb::handle convergence, nb::handle seed, nb::handle cellSize) {
    // Only these four settings are read from Python here; the other Config fields keep their
    // defaults.
    Config config;
    config.nRealizations = to_unsigned(nRealizations, "n_realizations");
    config.convergence = to_double(convergence, "convergence");
    config.seed = to_unsigned(seed, "seed");
    config.cellSize = to_double(cellSize, "cell_size");
    return config;
}

void sky_to_radians(std::vector<double>& sky, const char* name) {
    const std::size_t n = sky.size() / 3;
    // Every row is checked before any is changed, so a refusal leaves the
    // array as it was.
    for (std::size_t k = 0; k < n; ++k) {
        // Only finite declinations are range-checked; NaN and infinities pass unchanged and stay
        // so after the multiply. The third column, the redshift or distance, is never touched.
        const double dec = sky[k * 3 + 1];
        if (std::isfinite(dec) && std::fabs(dec) > 90.0)
            PRAVOL_THROW(std::string(name) + " holds a declination of " + format_fixed(dec) + " degrees at object " +
                         std::to_string(k) + ", outside [-90, 90]");
    }
    for (std::size_t k = 0; k < n; ++k) {
        // Degrees to radians by pi/180: 90 becomes 1.5707963267948966.
        sky[k * 3] = sky[k * 3] * 0.017453292519943295;
        sky[k * 3 + 1] = sky[k * 3 + 1] * 0.017453292519943295;
    }
}

// ---------------------------------------------------------------------------
// Records.

void refuse_iteration(nb::handle iterable, const std::string& refusal) {
    // The Python error left by the failed iteration is cleared, so only the core Error propagates.
    PyErr_Clear();
    PRAVOL_THROW(refusal + "; got " + repr_of(iterable));
}

void refuse_instance(nb::handle object, const char* name, const char* className) {
    PRAVOL_THROW(std::string(name) + " must be an pravol." + className + "; got " + repr_of(object));
}

void refuse_unready(nb::handle object, const char* name, const char* className) {
    // For an object of the right class whose record was never filled, as happens when it is made
    // through __new__.
    PRAVOL_THROW(std::string(name) + " is a pravol." + className +
                 " without its record, made through __new__ rather than by pravol; got " + repr_of(object));
}

}  // namespace pravol::python

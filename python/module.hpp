// Internal header of the extension module _pravol: the converters, the call
// protocol, the binding-side records and the definition functions that the
// module's execution step calls in order.
#pragma once

#include "pravol/RSD.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace pravol::python {

// ---------------------------------------------------------------------------
// Definition functions, one per group, in the order of the execution step.

void define_error(nb::module_& m);                  // Error and its translator
void define_extrapolation_warning(nb::module_& m);  // ExtrapolationWarning
void define_selection_counts(nb::module_& m);       // SelectionCounts
void define_mps_profile(nb::module_& m);            // MpsProfile
void define_result(nb::module_& m);                 // Result
void define_distance_table(nb::module_& m);         // DistanceTable
void define_coordinates(nb::module_& m);            // to_cartesian, to_sky
void define_mask(nb::module_& m);                   // Mask (python/mask.cpp)
void define_reconstruction(nb::module_& m);         // reconstruct_box, ..., recompute_means
void define_bias_table(nb::module_& m);             // BiasTable (python/bias_table.cpp)
void define_real_space_catalog(nb::module_& m);     // RealSpaceCatalog (python/catalog.cpp)
void define_correction(nb::module_& m);             // radial_projection, ..., real_space_box (python/correction.cpp)
nb::module_ define_io_module(nb::module_& m);       // the submodule io (python/io.cpp)
void define_io_column(nb::module_& sub);            // io.Column (python/io_classes.cpp)
void define_io_table(nb::module_& sub);             // io.Table (python/io_classes.cpp)
void define_io_functions(nb::module_& sub);         // io.read, ..., io.read_bias_table (python/io.cpp)

// A parameter declaration: every parameter accepts any object, None
// included, and is converted by the function itself.
inline auto param(const char* name) { return nb::arg(name).none(); }

// nanobind renders a parameter that accepts None as "object | None"; what
// None means is the converters' affair, so the signatures show plain
// "object". The text is nanobind's own rendering of the same declaration,
// made on an unattached copy of the function, with its defaults written out.
std::string plain_signature(nb::handle probe, const char* name);

template <typename Func, typename... Extra>
void def_function(nb::module_& scope, const char* name, Func&& f, const Extra&... extra) {
    const std::string signature = plain_signature(nb::cpp_function(f, extra...), name);
    scope.def(name, std::forward<Func>(f), nb::sig(signature.c_str()), extra...);
}

// The class versions return the class, so that its definition goes on.
template <typename T, typename Func, typename... Extra>
nb::class_<T>& def_method(nb::class_<T>& cls, const char* name, Func&& f, const Extra&... extra) {
    const std::string signature = plain_signature(nb::cpp_function(f, nb::is_method(), extra...), name);
    return cls.def(name, std::forward<Func>(f), nb::sig(signature.c_str()), extra...);
}

template <typename T, typename Func, typename... Extra>
nb::class_<T>& def_static(nb::class_<T>& cls, const char* name, Func&& f, const Extra&... extra) {
    const std::string signature = plain_signature(nb::cpp_function(f, extra...), name);
    return cls.def_static(name, std::forward<Func>(f), nb::sig(signature.c_str()), extra...);
}

// The class stored by define_extrapolation_warning, for the warning of a call.
nb::handle extrapolation_warning();

// Declared results: what a function's rendered signature says it returns.
template <typename T>
using Returns = nb::typed<nb::object, T>;
using Float64Array = Returns<nb::ndarray<nb::numpy, double>>;
using Float64Column = Returns<nb::ndarray<nb::numpy, double, nb::shape<-1>>>;
using Float64Rows = Returns<nb::ndarray<nb::numpy, double, nb::shape<-1, 3>>>;
using BoolArray = Returns<nb::ndarray<nb::numpy, bool>>;

// ---------------------------------------------------------------------------
// Argument converters. Each throws pravol::Error with a message naming the
// parameter; the translator turns it into the Python Error.

std::string repr_of(nb::handle object);

// The Python functions that the binding calls, taken once as the module
// loads (take_python_functions): an import made during a call fails where
// the interpreter is finalising, as from a __del__ at exit, whose import
// machinery has gone by then.
struct PythonFunctions {
    nb::handle asarray, ascontiguousarray, broadcast_arrays, fspath;
    // print is looked up in it at each call, where a program may replace it.
    nb::handle builtins;
};
void take_python_functions();
const PythonFunctions& python_functions();
// An attribute of the pravol package (the Python classes that it defines
// around the module's own), found among the modules already imported.
nb::object package_attr(const char* name);

// Text crossing between the core and Python. A core text may hold any bytes
// a file put into it: bytes that are not UTF-8 are shown escaped
// ("backslashreplace"), never refused. A Python str that UTF-8 cannot encode
// (it holds lone surrogates) shows them escaped as well.
nb::str python_text(const std::string& text);
std::string utf8_text(nb::handle text);
// str() of the Python exception being handled, for a message of our own.
std::string exception_text(nb::python_error& error);

double to_double(nb::handle object, const char* name);
std::string to_string(nb::handle object, const char* name);
bool to_bool(nb::handle object, const char* name);
char to_char(nb::handle object, const char* name);
std::uint32_t to_unsigned(nb::handle object, const char* name);
bool in_degrees(nb::handle angleUnit);
Verbosity to_verbosity(nb::handle verbosity);
std::string to_path(nb::handle object, const char* name);

// A read-only, C-contiguous float64 view of a NumPy array; it keeps the
// array alive through the buffer it holds.
class Float64View {
public:
    Float64View() = default;
    explicit Float64View(nb::object array);
    Float64View(Float64View&& other) noexcept;
    Float64View& operator=(Float64View&& other) noexcept;
    Float64View(const Float64View&) = delete;
    Float64View& operator=(const Float64View&) = delete;
    ~Float64View();

    const double* data() const { return static_cast<const double*>(buffer_.buf); }
    std::size_t size() const { return size_; }
    std::size_t ndim() const { return shape_.size(); }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::vector<double> copy() const { return std::vector<double>(data(), data() + size_); }

private:
    void release();

    Py_buffer buffer_{};
    bool held_ = false;
    std::size_t size_ = 0;
    std::vector<std::size_t> shape_;
};

std::string shape_string(const std::vector<std::size_t>& shape);

nb::object float64_array(nb::handle object, const char* name);
Float64View float64_ndarray(nb::handle object, const char* name);
std::vector<double> column(nb::handle object, const char* name);
std::vector<double> rows3(nb::handle object, const char* name);
std::vector<double> shaped(nb::handle object, const char* name, const std::vector<std::size_t>& wanted);
std::vector<std::uint8_t> flags(nb::handle object, const char* name, const std::vector<std::size_t>& wanted);
std::vector<std::string> column_names(nb::handle object, const char* name);

// Calls visit(item) for each item of a Python iterable. When the iteration
// itself fails (the object is not iterable, or its iterator raises), throws
// refusal followed by "; got " and the repr of the iterable.
[[noreturn]] void refuse_iteration(nb::handle iterable, const std::string& refusal);

template <typename Visit>
void for_each_item(nb::handle iterable, const std::string& refusal, Visit visit) {
    nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!iterator.is_valid()) refuse_iteration(iterable, refusal);
    while (true) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) refuse_iteration(iterable, refusal);
            return;
        }
        visit(item);
    }
}

Config make_config(nb::handle nRealizations, nb::handle convergence, nb::handle seed, nb::handle cellSize);
void sky_to_radians(std::vector<double>& sky, const char* name);

// The record held by an object of the module class that wraps T. The type
// test comes first; an instance whose record was never built (made through
// __new__) is refused as well, so that it never reaches the core.
[[noreturn]] void refuse_instance(nb::handle object, const char* name, const char* className);
[[noreturn]] void refuse_unready(nb::handle object, const char* name, const char* className);

template <typename T>
T& instance(nb::handle object, const char* name, const char* className) {
    if (!nb::isinstance<T>(object)) refuse_instance(object, name, className);
    if (!nb::inst_ready(object)) refuse_unready(object, name, className);
    return *nb::inst_ptr<T>(object);
}

// The record behind self in a property or method of the class wrapping T.
template <typename T>
T& self_record(nb::handle self, const char* className) {
    return instance<T>(self, "self", className);
}

// ---------------------------------------------------------------------------
// Call protocol.

// The interpreter lock, given back for the scope of a call's core work, or
// taken for a moment of a hook that the core calls. A thread that takes the
// lock while the interpreter finalises (a daemon thread) is ended there by
// Python 3.13 with pthread_exit, whose unwinding would reach this noexcept
// destructor and abort the process, or run the call's destructors without
// the lock: such a thread is held where it is, never to return into the
// interpreter, until the process ends.
class LockReleased {
public:
    LockReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~LockReleased();
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    PyThreadState* state_;
};

class LockTaken {
public:
    LockTaken() noexcept;
    ~LockTaken() { PyGILState_Release(state_); }
    LockTaken(const LockTaken&) = delete;
    LockTaken& operator=(const LockTaken&) = delete;

private:
    PyGILState_STATE state_;
};

// Prints the complete lines of a call's progress text through builtins.print,
// leaving out the lines about extrapolated bias values.
void emit_log(const std::string& text);

// Issues one ExtrapolationWarning for a call in which b(z) was extrapolated
// at nExtrapolated of nRedshifts redshifts.
void warn_extrapolated(std::uint64_t nExtrapolated, std::uint64_t nRedshifts, const BiasTable& bias);

// Arrays that own their storage: the vector is moved to the heap and freed
// by the capsule that owns the NumPy array.
nb::object to_float64_array(std::vector<double>&& values, const std::vector<std::size_t>& shape);
nb::object to_uint32_array(std::vector<std::uint32_t>&& values, const std::vector<std::size_t>& shape);
nb::object to_bool_array(std::vector<std::uint8_t>&& values, const std::vector<std::size_t>& shape);

// Read-only views of a record's storage, owned by the Python object `owner`.
// The stored length must match the shape: a view never reads past the
// storage of a malformed record.
nb::object float64_view(nb::handle owner, const std::vector<double>& values,
                        const std::vector<std::size_t>& shape, const char* member);
nb::object uint32_view(nb::handle owner, const std::vector<std::uint32_t>& values,
                       const std::vector<std::size_t>& shape, const char* member);
nb::object uint64_view(nb::handle owner, const std::vector<std::uint64_t>& values,
                       const std::vector<std::size_t>& shape, const char* member);
nb::object bool_view(nb::handle owner, const std::vector<std::uint8_t>& values,
                     const std::vector<std::size_t>& shape, const char* member);
nb::object int64_view(nb::handle owner, const std::vector<std::int64_t>& values,
                      const std::vector<std::size_t>& shape, const char* member);
// CorrectionStatus values shown as their uint8 codes.
nb::object status_view(nb::handle owner, const std::vector<CorrectionStatus>& values,
                       const std::vector<std::size_t>& shape, const char* member);

// Applies a core lookup to every element of an array-like of any shape, in
// row-major order, and returns the values in an array of the same shape; the
// first element the core refuses ends the call, with no partial result.
template <typename Lookup>
Float64Array elementwise(nb::handle values, const char* name, Lookup lookup) {
    Float64View view = float64_ndarray(values, name);
    std::vector<double> out(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) out[i] = lookup(view.data()[i]);
    return to_float64_array(std::move(out), view.shape());
}

// ---------------------------------------------------------------------------
// Binding-side records.

// A result with the unit its sky arrays are shown in and the degree arrays
// built on first read.
struct PyResult : Result {
    bool inDegrees = false;
    nb::object tracersSkyArray;
    nb::object lagrangianSkyArray;

    PyResult(Result&& result, bool degrees) : Result(std::move(result)), inDegrees(degrees) {}
};

// A real-space catalogue with the unit of the corrected result's sky arrays
// and the degree array of sky built on first read.
struct PyCatalog : RealSpaceCatalog {
    bool inDegrees = false;
    nb::object skyArray;

    PyCatalog(RealSpaceCatalog&& catalog, bool degrees) : RealSpaceCatalog(std::move(catalog)), inDegrees(degrees) {}
};

// Wraps a record as a new Python object of its class, moving it in.
template <typename T>
nb::object wrap(T&& record) {
    static_assert(!std::is_lvalue_reference_v<T>, "wrap takes the record by move");
    return nb::cast(std::move(record), nb::rv_policy::move);
}

// A sky array as a property shows it: a view in radians, or in degrees a
// converted copy kept in `cache`. Right ascensions are folded into one turn
// before the conversion, so that an input of 370 degrees shows as 10.
nb::object sky_array(nb::handle owner, const std::vector<double>& sky, bool degrees, nb::object& cache,
                     const char* member);

}  // namespace pravol::python

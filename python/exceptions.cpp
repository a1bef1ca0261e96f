// The exception Error, its translation from pravol::Error, and the warning
// ExtrapolationWarning.
#include "module.hpp"

#include <exception>
#include <string>

namespace pravol::python {
namespace {

// Replaced each time the module is executed; read by the warning of a call.
// A plain strong reference, never released at process exit, when the
// interpreter may already be gone.
PyObject* extrapolationWarningClass = nullptr;

// Only the message crosses: file, function and line stay on the C++ side.
// A message may quote bytes of a file that are not UTF-8; they are escaped,
// so that the failure is still an Error. Anything but a pravol::Error is
// left to the binding library's translation.
void translate_error(const std::exception_ptr& exception, void* errorClass) {
    try {
        std::rethrow_exception(exception);
    } catch (const pravol::Error& error) {
        try {
            PyErr_SetObject(static_cast<PyObject*>(errorClass), python_text(error.what()).ptr());
        } catch (nb::python_error& failure) {
            // Without memory for the text, its MemoryError stands.
            failure.restore();
        }
    }
}

}  // namespace

void define_error(nb::module_& m) {
    const std::string name = std::string(nb::str(m.attr("__name__")).c_str()) + ".Error";
    PyObject* errorClass = PyErr_NewException(name.c_str(), PyExc_RuntimeError, nullptr);
    if (!errorClass) throw nb::python_error();
    nb::object error = nb::steal(errorClass);
    m.attr("Error") = error;
    // The translator's own reference: it outlives the module object.
    Py_INCREF(errorClass);
    nb::register_exception_translator(translate_error, errorClass);
    error.attr("__doc__") = "Raised by every pravol function on invalid input or failure.";
}

void define_extrapolation_warning(nb::module_& m) {
    PyObject* warningClass =
        PyErr_NewExceptionWithDoc("pravol._pravol.ExtrapolationWarning",
                                  "Issued when b(z) is extrapolated beyond its table.", PyExc_UserWarning, nullptr);
    if (!warningClass) throw nb::python_error();
    Py_XSETREF(extrapolationWarningClass, warningClass);
    m.attr("ExtrapolationWarning") = nb::handle(extrapolationWarningClass);
}

nb::handle extrapolation_warning() { return extrapolationWarningClass; }

}  // namespace pravol::python

// The call protocol shared by the module's functions: progress text handed to
// Python's print, the extrapolation warning, arrays that own their storage,
// and read-only views of a record's storage owned by the Python object that
// holds the record.
#include "module.hpp"

#include <nanobind/ndarray.h>

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

const char* const extrapolationPrefix = "pravol: b(z) extrapolated";

// Stands in for the data pointer of an empty vector, which may be null.
alignas(8) unsigned char emptyStorage[8];

template <typename T>
T* data_or_placeholder(std::vector<T>& values) {
    return values.empty() ? reinterpret_cast<T*>(emptyStorage) : values.data();
}

template <typename T>
const T* data_or_placeholder(const std::vector<T>& values) {
    return values.empty() ? reinterpret_cast<const T*>(emptyStorage) : values.data();
}

std::size_t element_count(const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    return n;
}

// The NumPy array over an ndarray's buffer, through the numpy.asarray taken
// when the module loaded, as nanobind's own export to NumPy would call it:
// an export that imported NumPy would fail where the interpreter finalises.
template <typename Element>
nb::object numpy_array(nb::ndarray<nb::array_api, Element> array) {
    return python_functions().asarray(array.cast());
}

// Element is the type NumPy shows; Stored the type of the record's vector
// (bytes 0 and 1 are shown as bool).
template <typename Element, typename Stored>
nb::object owning_array(std::vector<Stored>&& values, const std::vector<std::size_t>& shape) {
    auto* storage = new std::vector<Stored>(std::move(values));
    nb::capsule owner(storage, [](void* p) noexcept { delete static_cast<std::vector<Stored>*>(p); });
    return numpy_array(nb::ndarray<nb::array_api, Element>(reinterpret_cast<Element*>(data_or_placeholder(*storage)),
                                                           shape.size(), shape.data(), owner));
}

template <typename Element, typename Stored>
nb::object view_of(nb::handle owner, const std::vector<Stored>& values, const std::vector<std::size_t>& shape,
                   const char* member) {
    if (element_count(shape) != values.size())
        PRAVOL_THROW(std::string("the record is malformed: ") + member + " holds " + std::to_string(values.size()) +
                     " entries for shape " + shape_string(shape));
    return numpy_array(nb::ndarray<nb::array_api, const Element>(
        reinterpret_cast<const Element*>(data_or_placeholder(values)), shape.size(), shape.data(), owner));
}

}  // namespace

namespace {

// The process is ending: nothing of the interpreter may run on this thread
// again, nor may its unwinding go on.
[[noreturn]] void hold_until_exit() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace

LockReleased::~LockReleased() {
    try {
        PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
        hold_until_exit();
    }
}

LockTaken::LockTaken() noexcept {
    try {
        state_ = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        hold_until_exit();
    }
}

void emit_log(const std::string& text) {
    nb::object print = python_functions().builtins.attr("print");
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // Text after the last newline is not a complete line and is dropped.
        if (end == std::string::npos) break;
        const std::string line = text.substr(start, end - start);
        // Extrapolated bias values are reported as a warning instead. A line
        // that quotes bytes which are not UTF-8 is printed with them escaped.
        if (line.compare(0, std::char_traits<char>::length(extrapolationPrefix), extrapolationPrefix) != 0)
            print(python_text(line));
        start = end + 1;
    }
}

void warn_extrapolated(std::uint64_t nExtrapolated, std::uint64_t nRedshifts, const BiasTable& bias) {
    if (nExtrapolated == 0) return;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "b(z) extrapolated at " << nExtrapolated << " of " << nRedshifts
         << " redshifts, outside the bias table's range [" << bias.redshift.front() << ", " << bias.redshift.back()
         << "]";
    // Stack level 1: the warning points at the Python line that made the call.
    if (PyErr_WarnEx(extrapolation_warning().ptr(), text.str().c_str(), 1) != 0) throw nb::python_error();
}

nb::object to_float64_array(std::vector<double>&& values, const std::vector<std::size_t>& shape) {
    return owning_array<double>(std::move(values), shape);
}

nb::object to_uint32_array(std::vector<std::uint32_t>&& values, const std::vector<std::size_t>& shape) {
    return owning_array<std::uint32_t>(std::move(values), shape);
}

nb::object to_bool_array(std::vector<std::uint8_t>&& values, const std::vector<std::size_t>& shape) {
    return owning_array<bool>(std::move(values), shape);
}

nb::object float64_view(nb::handle owner, const std::vector<double>& values, const std::vector<std::size_t>& shape,
                        const char* member) {
    return view_of<double>(owner, values, shape, member);
}

nb::object uint32_view(nb::handle owner, const std::vector<std::uint32_t>& values,
                       const std::vector<std::size_t>& shape, const char* member) {
    return view_of<std::uint32_t>(owner, values, shape, member);
}

nb::object uint64_view(nb::handle owner, const std::vector<std::uint64_t>& values,
                       const std::vector<std::size_t>& shape, const char* member) {
    return view_of<std::uint64_t>(owner, values, shape, member);
}

nb::object bool_view(nb::handle owner, const std::vector<std::uint8_t>& values, const std::vector<std::size_t>& shape,
                     const char* member) {
    return view_of<bool>(owner, values, shape, member);
}

nb::object int64_view(nb::handle owner, const std::vector<std::int64_t>& values,
                      const std::vector<std::size_t>& shape, const char* member) {
    return view_of<std::int64_t>(owner, values, shape, member);
}

nb::object status_view(nb::handle owner, const std::vector<CorrectionStatus>& values,
                       const std::vector<std::size_t>& shape, const char* member) {
    static_assert(sizeof(CorrectionStatus) == sizeof(std::uint8_t));
    return view_of<std::uint8_t>(owner, values, shape, member);
}

nb::object sky_array(nb::handle owner, const std::vector<double>& sky, bool degrees, nb::object& cache,
                     const char* member) {
    if (sky.empty()) return nb::none();
    const std::size_t n = sky.size() / 3;
    if (!degrees) return float64_view(owner, sky, {n, 3}, member);
    if (cache.is_valid()) return cache;
    std::vector<double> folded = sky;
    // skyToDegrees by itself maps only 360 or more to 0: a right ascension
    // given as 370 degrees, or as a negative angle, must first be brought
    // into one turn.
    for (std::size_t k = 0; k < n; ++k) folded[k * 3] = internal::fold_ra(folded[k * 3]);
    nb::object array = to_float64_array(skyToDegrees(std::move(folded)), {n, 3});
    array.attr("flags").attr("writeable") = false;
    cache = array;
    return array;
}

}  // namespace pravol::python

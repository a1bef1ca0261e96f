// The classes of the io submodule: Column, one column of a table to write,
// and Table, a table read from file. Both are read-only; their arrays are
// views of the record's storage owned by the Python object.
#include "module.hpp"

#include "pravol/Table.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

// The data of a 'K' column: any integer or boolean array, or floats that
// hold 64-bit integers exactly.
std::vector<std::int64_t> int64_column(nb::handle object, const char* name) {
    nb::object array;
    try {
        array = python_functions().asarray(object);
    } catch (nb::python_error& error) {
        PRAVOL_THROW(std::string(name) + " cannot be converted to an array: " + exception_text(error));
    }
    // The dimension is checked before the dtype, so a two-dimensional array is refused for its
    // shape whatever it holds.
    if (nb::cast<long long>(array.attr("ndim")) != 1)
        PRAVOL_THROW(std::string(name) + " must be one-dimensional; it has shape " + repr_of(array.attr("shape")));
    nb::object dtype = array.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));

    std::vector<std::int64_t> integers;
    // Floats pass through column() as doubles, and each entry must be whole and lie in [-2^63,
    // 2^63). For example, 3.0 becomes 3, while 2.5 is refused because floor(2.5) is 2.
    if (kind == "f") {
        const std::vector<double> values = column(array, name);
        integers.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double x = values[i];
            // 2^63 itself is the first double beyond the range; NaN fails every comparison.
            if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0 && std::floor(x) == x))
                PRAVOL_THROW(std::string(name) + " holds " + internal::format_fixed(x) + " at entry " +
                             std::to_string(i) + "; every entry must be a 64-bit integer");
            // The range test above keeps this conversion defined.
            integers.push_back(static_cast<std::int64_t>(x));
        }
        return integers;
    }
    // Booleans are accepted here and reach the int64 conversion below as 0 and 1.
    if (kind != "i" && kind != "u" && kind != "b")
        PRAVOL_THROW(std::string(name) + " must hold integers; its dtype is " + repr_of(dtype));
    // An unsigned array may hold values with no int64 equivalent, so only its largest entry is
    // tested. An empty array is skipped because NumPy's max() raises on an empty array.
    if (kind == "u" && nb::cast<long long>(array.attr("size")) > 0) {
        // PyNumber_Index turns the NumPy scalar into a Python int. A null result leaves a Python
        // error pending, and that error is rethrown.
        nb::object largest = nb::steal(PyNumber_Index(array.attr("max")().ptr()));
        if (!largest.is_valid()) throw nb::python_error();
        const unsigned long long value = PyLong_AsUnsignedLongLong(largest.ptr());
        // A result of -1 is ambiguous on its own. Only a pending error marks a failure; the uint64
        // maximum also converts to this bit pattern without an error, and the next test refuses
        // it.
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
        // 9223372036854775808 is 2^63, the first value beyond the int64 range.
        if (value >= 9223372036854775808ULL)
            PRAVOL_THROW(std::string(name) + " holds a value above 9223372036854775807, the largest 64-bit integer");
    }
    // Signed and boolean arrays, and unsigned ones that passed the test above, are converted to
    // C-contiguous int64 so that the buffer can be read as one flat run.
    nb::object contiguous = python_functions().ascontiguousarray(array, nb::arg("dtype") = "int64");
    Py_buffer buffer;
    if (PyObject_GetBuffer(contiguous.ptr(), &buffer, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const auto* data = static_cast<const std::int64_t*>(buffer.buf);
    // The entry count is the buffer length in bytes divided by 8; for example, 40 bytes give 5
    // entries. The copy is made before the buffer is released.
    integers.assign(data, data + static_cast<std::size_t>(buffer.len) / sizeof(std::int64_t));
    PyBuffer_Release(&buffer);
    return integers;
}

// Every field is converted and checked in a local record first. self is constructed only at the
// end, so a refusal thrown partway leaves it unbuilt.
void init_column(io::Column* self, nb::object name, nb::object data, nb::object type, nb::object description,
                 nb::object unit) {
    io::Column record;
    record.name = to_string(name, "name");
    const std::string typeText = to_string(type, "type");
    // Only these exact one-letter strings pass, so "d" or "DD" is refused.
    if (typeText != "D" && typeText != "J" && typeText != "K")
        PRAVOL_THROW("type must be \"D\", \"J\" or \"K\"; got " + repr_of(type));
    record.type = typeText[0];
    record.description = to_string(description, "description");
    record.unit = to_string(unit, "unit");
    // 'J' values are tested for integrality when the column is written.
    if (record.type == 'K')
        record.integers = int64_column(data, "data");
    else
        record.values = column(data, "data");
    new (self) io::Column(std::move(record));
}

// Both helpers refuse an object that is not of the class, or whose record was never built.
const io::Column& column_of(nb::handle self) { return self_record<io::Column>(self, "io.Column"); }
const io::Table& table_of(nb::handle self) { return self_record<io::Table>(self, "io.Table"); }

}  // namespace

void define_io_column(nb::module_& sub) {
    nb::class_<io::Column> cls(sub, "Column", "One column of a table to write. Read-only.");
    def_method(cls, "__init__", &init_column, param("name"), param("data"), nb::kw_only(), param("type") = "D",
               param("description") = "", param("unit") = "")
        .def_prop_ro("name", [](nb::handle self) { return column_of(self).name; })
        .def_prop_ro("type", [](nb::handle self) { return std::string(1, column_of(self).type); })
        .def_prop_ro("description", [](nb::handle self) { return column_of(self).description; })
        .def_prop_ro("unit", [](nb::handle self) { return column_of(self).unit; })
        .def_prop_ro(
            "data",
            [](nb::handle self) {
                const io::Column& c = column_of(self);
                // The view shows whichever vector matches the type. It is owned by self, so it
                // stays valid as long as the Column lives.
                if (c.type == 'K') return int64_view(self, c.integers, {c.integers.size()}, "integers");
                return float64_view(self, c.values, {c.values.size()}, "values");
            },
            "The values: float64, or int64 for a 'K' column.");
}

void define_io_table(nb::module_& sub) {
    nb::class_<io::Table>(sub, "Table", "A table read from file. Read-only.")
        .def_prop_ro("n_rows", [](nb::handle self) { return table_of(self).nRows; })
        .def_prop_ro("n_columns", [](nb::handle self) { return table_of(self).nColumns; })
        .def_prop_ro("n_integer_columns", [](nb::handle self) { return table_of(self).nIntegerColumns; })
        .def_prop_ro(
            "values",
            [](nb::handle self) {
                const io::Table& t = table_of(self);
                // The row-major shape must match the stored length; for example, 4 rows by 3
                // columns needs 12 values.
                return float64_view(self, t.values,
                                    {static_cast<std::size_t>(t.nRows), static_cast<std::size_t>(t.nColumns)},
                                    "values");
            },
            "The columns read as float64, shape (n_rows, n_columns).")
        .def_prop_ro(
            "integers",
            [](nb::handle self) {
                const io::Table& t = table_of(self);
                // Integer columns have their own count, so this shape can differ from that of
                // values.
                return int64_view(self, t.integers,
                                  {static_cast<std::size_t>(t.nRows), static_cast<std::size_t>(t.nIntegerColumns)},
                                  "integers");
            },
            "The columns read as int64, shape (n_rows, n_integer_columns).");
}

}  // namespace pravol::python

// The io submodule: reading and writing tables, the product writers and the
// bias-table reader. Every file function converts its arguments with the
// interpreter lock held and releases it around the core call; the core calls
// back into Python only while a read waits for a stream, and never while it
// holds the FITS mutex.
#include "module.hpp"

#include "pravol/Table.hpp"
#include "pravol/Writers.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

template <typename G>
using GroupTable = std::vector<std::pair<std::string, G>>;

// Built once, on first use; C++ guarantees that only one thread builds each.
const GroupTable<io::DisplacementGroup>& displacement_groups() {
    using G = io::DisplacementGroup;
    static const GroupTable<G> table = {
        {"index", G::Index},           {"tracer_sky", G::TracerSky},
        {"lagrangian_sky", G::LagrangianSky}, {"tracer", G::Tracer},
        {"lagrangian", G::Lagrangian}, {"displacement", G::Displacement},
        {"valid_realizations", G::ValidRealizations}, {"selection", G::Selection},
    };
    return table;
}

const GroupTable<io::CatalogGroup>& catalog_groups() {
    using G = io::CatalogGroup;
    static const GroupTable<G> table = {
        {"index", G::Index},         {"sky", G::Sky},
        {"cartesian", G::Cartesian}, {"valid_realizations", G::ValidRealizations},
        {"neighbours", G::Neighbours}, {"shift", G::Shift},
        {"status", G::Status},
    };
    return table;
}

// The group list of a writer: None for the core's defaults, otherwise a
// non-empty sequence of names from the table, repetitions kept (the core
// refuses them with the group's own name).
template <typename G>
std::vector<G> group_list(nb::handle groups, const GroupTable<G>& table) {
    std::vector<G> list;
    if (groups.is_none()) return list;
    if (PyUnicode_Check(groups.ptr()))
        PRAVOL_THROW("groups must be a sequence of names; got the str " + repr_of(groups));
    for_each_item(groups, "groups must be a sequence of names", [&](nb::handle item) {
        auto match = table.end();
        if (PyUnicode_Check(item.ptr())) {
            const std::string name = to_string(item, "groups");
            match = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; });
        }
        if (match == table.end()) {
            std::string names;
            for (const auto& entry : table) names += (names.empty() ? "" : ", ") + entry.first;
            PRAVOL_THROW("unknown group " + repr_of(item) + "; the groups are " + names);
        }
        list.push_back(match->second);
    });
    if (list.empty()) PRAVOL_THROW("groups is empty; give None for the default groups");
    return list;
}

// What the reads ask, now and then, while they wait for a stream or read
// one: Python's handlers of the signals that came run, so that Ctrl-C raises
// KeyboardInterrupt, which ends the read and propagates from the call. The
// lock is taken for it; Python runs the handlers in the main thread only, so
// that a read in another thread goes on.
void check_signals() {
    const LockTaken taken;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

std::size_t column_size(const io::Column& column) {
    return column.type == 'K' ? column.integers.size() : column.values.size();
}

Returns<io::Table> read(nb::object file, nb::object columns, nb::object integerColumns, nb::object delimiter,
                nb::object comment) {
    const std::string path = to_path(file, "file");
    const std::vector<std::string> names = column_names(columns, "columns");
    const std::vector<std::string> integerNames = column_names(integerColumns, "integer_columns");
    const char delimiterChar = to_char(delimiter, "delimiter");
    const char commentChar = to_char(comment, "comment");
    io::Table table;
    {
        const LockReleased released;
        table = io::read(path, names, integerNames, delimiterChar, commentChar, check_signals);
    }
    return wrap(std::move(table));
}

void write(nb::object file, nb::object columns, nb::object precision, nb::object keywords) {
    const std::string path = to_path(file, "file");

    // The Column objects stay referenced until the write has finished: the
    // row callback reads their data in place.
    std::vector<nb::object> owners;
    std::vector<const io::Column*> records;
    std::vector<io::Column> header;
    for_each_item(columns, "columns must be a sequence of pravol.io.Column", [&](nb::handle item) {
        const io::Column& record = instance<io::Column>(item, "each column", "io.Column");
        owners.push_back(nb::borrow(item));
        records.push_back(&record);
        io::Column copy;
        copy.name = record.name;
        copy.type = record.type;
        copy.description = record.description;
        copy.unit = record.unit;
        header.push_back(std::move(copy));
    });

    io::WriteOptions options;
    // Larger values are all equally out of range; 1000 keeps the core's
    // message readable.
    options.precision = static_cast<std::int32_t>(std::min<std::uint32_t>(to_unsigned(precision, "precision"), 1000));

    if (!keywords.is_none()) {
        for_each_item(keywords, "keywords must be a sequence of (name, value, comment) tuples", [&](nb::handle item) {
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3)
                PRAVOL_THROW("each keyword must be a (name, value, comment) tuple; got " + repr_of(item));
            io::Keyword keyword;
            keyword.name = to_string(nb::handle(PyTuple_GET_ITEM(item.ptr(), 0)), "a keyword name");
            keyword.value = to_string(nb::handle(PyTuple_GET_ITEM(item.ptr(), 1)), "a keyword value");
            keyword.comment = to_string(nb::handle(PyTuple_GET_ITEM(item.ptr(), 2)), "a keyword comment");
            options.keywords.push_back(std::move(keyword));
        });
    }

    if (records.empty()) PRAVOL_THROW("no column was given for: " + path);
    const std::size_t nRows = column_size(*records[0]);
    for (const io::Column* record : records) {
        if (column_size(*record) != nRows)
            PRAVOL_THROW("the column '" + record->name + "' holds " + std::to_string(column_size(*record)) +
                         " entries, against " + std::to_string(nRows) + " in '" + records[0]->name + "'");
    }

    const io::RowFiller write_row = [&records](std::uint64_t row, std::vector<double>& doubles,
                                               std::vector<std::int64_t>& integers) {
        for (std::size_t k = 0; k < records.size(); ++k) {
            if (records[k]->type == 'K')
                integers[k] = records[k]->integers[row];
            else
                doubles[k] = records[k]->values[row];
        }
    };
    const LockReleased released;
    io::write(path, header, nRows, write_row, options);
}

void write_displacements(nb::object file, nb::object result, nb::object groups) {
    const std::string path = to_path(file, "file");
    const PyResult& record = instance<PyResult>(result, "result", "Result");
    const std::vector<io::DisplacementGroup> list = group_list(groups, displacement_groups());
    const LockReleased released;
    io::writeDisplacements(path, record, list);
}

void write_displacement_field(nb::object file, nb::object result) {
    const std::string path = to_path(file, "file");
    const PyResult& record = instance<PyResult>(result, "result", "Result");
    const LockReleased released;
    io::writeDisplacementField(path, record);
}

void write_real_space_catalog(nb::object file, nb::object catalog, nb::object groups) {
    const std::string path = to_path(file, "file");
    const PyCatalog& record = instance<PyCatalog>(catalog, "catalog", "RealSpaceCatalog");
    const std::vector<io::CatalogGroup> list = group_list(groups, catalog_groups());
    const LockReleased released;
    io::writeRealSpaceCatalog(path, record, list);
}

void write_mps_profile(nb::object file, nb::object profile) {
    const std::string path = to_path(file, "file");
    const MpsProfile& record = instance<MpsProfile>(profile, "profile", "MpsProfile");
    const LockReleased released;
    io::writeMpsProfile(path, record);
}

// Bias tables are small, but a stream can stall: the lock is released, so
// that other threads run meanwhile.
Returns<BiasTable> read_bias_table(nb::object file, nb::object delimiter, nb::object comment) {
    const std::string path = to_path(file, "file");
    const char delimiterChar = to_char(delimiter, "delimiter");
    const char commentChar = to_char(comment, "comment");
    BiasTable bias;
    {
        const LockReleased released;
        bias = io::readBiasTable(path, delimiterChar, commentChar, check_signals);
    }
    return wrap(std::move(bias));
}

}  // namespace

nb::module_ define_io_module(nb::module_& m) {
    return m.def_submodule("io", "Reading and writing ASCII and FITS tables.");
}

void define_io_functions(nb::module_& sub) {
    def_function(sub, "read", &read, param("file"), param("columns"), nb::kw_only(),
                 param("integer_columns") = nb::tuple(), param("delimiter") = " ", param("comment") = "#",
                 "Read selected columns of an ASCII or FITS table.");
    def_function(sub, "write", &write, param("file"), param("columns"), nb::kw_only(), param("precision") = 9,
                 param("keywords") = nb::none(),
                 "Write a table, ASCII or FITS by the extension of file. An existing file is overwritten.");
    def_function(sub, "write_displacements", &write_displacements, param("file"), param("result"), nb::kw_only(),
                 param("groups") = nb::none(), "Write the mean displacement field of a result, one row per tracer.");
    def_function(sub, "write_displacement_field", &write_displacement_field, param("file"), param("result"),
                 "Write every realization of a result, losslessly, one row per realization and tracer.");
    def_function(sub, "write_real_space_catalog", &write_real_space_catalog, param("file"), param("catalog"),
                 nb::kw_only(), param("groups") = nb::none(),
                 "Write a catalogue moved to real space, one row per tracer.");
    def_function(sub, "write_mps_profile", &write_mps_profile, param("file"), param("profile"),
                 "Write a mean particle separation profile, one row per bin.");
    def_function(sub, "read_bias_table", &read_bias_table, param("file"), nb::kw_only(), param("delimiter") = " ",
                 param("comment") = "#",
                 "Read a b(z) table: FITS columns REDSHIFT and BIAS, or ASCII columns 0 and 1.");
}

}  // namespace pravol::python

// Tables by name: the choice of format by the file name, the checks of a
// write's columns and keywords that run before a file is touched, the texts
// that the formats' messages share, and the bias tables.
#include "pravol/Table.hpp"

#include "TableFormats.hpp"
#include "pravol/Fits.hpp"
#include "pravol/RSD.hpp"
#include "pravol/Support.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <locale>
#include <sstream>
#include <unordered_map>

namespace pravol {
namespace io {
namespace internal {

bool ends_with_ci(const std::string& path, const std::string& suffix) {
    if (path.size() < suffix.size()) return false;
    std::string tail = path.substr(path.size() - suffix.size());
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == suffix;
}

bool is_fits_path(const std::string& path) {
    return ends_with_ci(path, ".fits") || ends_with_ci(path, ".fit") || ends_with_ci(path, ".fits.gz");
}

std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            const char* const digits = "0123456789abcdef";
            out += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string excerpt(const std::string& text) {
    const std::size_t shownBytes = 64;
    if (text.size() <= shownBytes) return internal::shown(text);
    return internal::shown(text.substr(0, shownBytes)) + "...";
}

std::string listed_names(const std::vector<std::string>& names) {
    const std::size_t shownNames = 10;
    std::string list;
    for (std::size_t k = 0; k < names.size() && k < shownNames; ++k) list += (k > 0 ? ", " : "") + excerpt(names[k]);
    if (names.size() <= shownNames) return ": " + list;
    return " " + std::to_string(names.size()) + " columns, the first " + std::to_string(shownNames) + ": " + list;
}

namespace {

// Commentary cards hold free text and no value, so a keyword of such a name
// would be written as one and read back as text, not as its value.
bool is_commentary_keyword(const std::string& name) { return name == "COMMENT" || name == "HISTORY"; }

}  // namespace

void check_options(const std::vector<Column>& columns, const WriteOptions& options, const std::string& path) {
    if (columns.empty()) PRAVOL_THROW("no column was given for: " + path);
    // Every text but a column's values goes on a header line of an ASCII
    // file, where a line break would start a line of its own: a row of data,
    // or a name line.
    const auto hasBreak = [](const std::string& text) { return text.find_first_of("\n\r") != std::string::npos; };
    // Each name in lower case, and the first column that bears it.
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const Column& column = columns[k];
        if (column.type != 'D' && column.type != 'J' && column.type != 'K')
            PRAVOL_THROW("the column '" + column.name + "' has type '" + std::string(1, column.type) +
                         "'; the types are 'D', 'J' and 'K'");
        // A column must be found again by its name in either format: the ASCII
        // name line splits at blanks and tabs, a FITS card holds no control
        // byte, and FITS finds columns whatever their letter case.
        if (column.name.empty())
            PRAVOL_THROW("the name of column " + std::to_string(k + 1) + " is empty; every column needs a name");
        const bool blank = std::any_of(column.name.begin(), column.name.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        });
        if (blank)
            PRAVOL_THROW("the column name '" + shown(column.name) + "' holds white space or a control character");
        const auto first = seen.emplace(lowered(column.name), k);
        if (!first.second) {
            const std::string& earlier = columns[first.first->second].name;
            if (earlier == column.name) PRAVOL_THROW("the column name '" + column.name + "' is given twice");
            PRAVOL_THROW("the column name '" + column.name + "' is given twice: '" + earlier +
                         "' differs from it only in letter case");
        }
        if (hasBreak(column.description))
            PRAVOL_THROW("the description of the column '" + column.name +
                         "' holds a line break; a description must stay on one line");
        if (hasBreak(column.unit))
            PRAVOL_THROW("the unit of the column '" + column.name + "' holds a line break; a unit must stay on one line");
    }
    if (options.precision < 1 || options.precision > 17)
        PRAVOL_THROW("the precision is " + std::to_string(options.precision) + "; it must lie in [1, 17]");
    for (const Keyword& keyword : options.keywords) {
        bool nameOk = !keyword.name.empty() && keyword.name.size() <= 8;
        for (char c : keyword.name)
            nameOk = nameOk && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
        if (!nameOk)
            PRAVOL_THROW("the keyword name '" + keyword.name +
                         "' is not 1 to 8 characters of A-Z, 0-9, '-' and '_'");
        // Written by the writer itself, or it would redefine the table
        // (readers differ on which card they take), or with a value that
        // the reader would refuse.
        if (pravol::internal::is_interpreted_keyword(keyword.name))
            PRAVOL_THROW("the keyword name '" + keyword.name + "' is reserved for the structure of a FITS table");
        if (is_commentary_keyword(keyword.name))
            PRAVOL_THROW("the keyword name '" + keyword.name +
                         "' is reserved for the commentary cards of a FITS header");
        if (keyword.value.size() > 68)
            PRAVOL_THROW("the value of the keyword " + keyword.name + " holds " +
                         std::to_string(keyword.value.size()) + " characters; at most 68 fit a FITS card");
        if (hasBreak(keyword.value) || hasBreak(keyword.comment))
            PRAVOL_THROW("the keyword " + keyword.name + " holds a line break");
        // Readers of the long-string convention disagree on a last card that
        // ends in '&': some take it for one more continuation mark.
        const std::size_t quotes = static_cast<std::size_t>(std::count(keyword.value.begin(), keyword.value.end(), '\''));
        if (keyword.value.size() + quotes > 68 && keyword.value.back() == '&')
            PRAVOL_THROW("the value of the keyword " + keyword.name +
                         " ends in '&' and, its quotes doubled, needs more than one FITS card, where a last '&' "
                         "reads as a continuation mark");
    }
}

void check_integer_value(const Column& column, std::uint64_t row, double value) {
    // NaN fails the range test; -0.0 passes and is written as 0.
    if (value >= -2147483648.0 && value < 2147483648.0 && value == std::floor(value)) return;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << value;
    PRAVOL_THROW("the 'J' column '" + column.name + "' holds " + text.str() + " at row " + std::to_string(row) +
                 "; a 'J' value must be an integer in [-2147483648, 2147483647]");
}

}  // namespace internal

namespace {

// The C file interfaces stop at a NUL, so such a path would name another file.
void check_path(const std::string& path) {
    const std::size_t nul = path.find('\0');
    if (nul == std::string::npos) return;
    std::string shown = path;
    for (std::size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
        shown.replace(at, 1, "\\0");
    PRAVOL_THROW("the path '" + shown + "' holds a NUL character, which no file name can hold");
}

void write_table(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                 const RowFiller& fillRow, const WriteOptions& options) {
    check_path(path);
    if (internal::is_fits_path(path))
        internal::write_fits(path, columns, nRows, fillRow, options);
    else
        internal::write_ascii(path, columns, nRows, fillRow, options);
}

}  // namespace

void write(const std::string& path, const std::vector<Column>& columns, const WriteOptions& options) {
    internal::check_options(columns, options, path);
    const auto length = [](const Column& column) {
        return column.type == 'K' ? column.integers.size() : column.values.size();
    };
    const std::size_t nRows = length(columns[0]);
    for (const Column& column : columns) {
        if (length(column) != nRows)
            PRAVOL_THROW("the column '" + column.name + "' holds " + std::to_string(length(column)) +
                         " entries, against " + std::to_string(nRows) + " in '" + columns[0].name + "'");
    }
    const RowFiller fill = [&columns](std::uint64_t row, std::vector<double>& doubles,
                                      std::vector<std::int64_t>& integers) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (columns[k].type == 'K')
                integers[k] = columns[k].integers[row];
            else
                doubles[k] = columns[k].values[row];
        }
    };
    write_table(path, columns, nRows, fill, options);
}

void write(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
           const RowFiller& fillRow, const WriteOptions& options) {
    internal::check_options(columns, options, path);
    write_table(path, columns, nRows, fillRow, options);
}

void write(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
           const DoubleRowFiller& fillRow, const WriteOptions& options) {
    for (const Column& column : columns) {
        if (column.type == 'K')
            PRAVOL_THROW("the column '" + column.name +
                         "' is of type 'K'; write it with the overload whose fillRow also takes a buffer of integers");
    }
    const RowFiller fill = [&fillRow](std::uint64_t row, std::vector<double>& doubles, std::vector<std::int64_t>&) {
        fillRow(row, doubles);
    };
    internal::check_options(columns, options, path);
    write_table(path, columns, nRows, fill, options);
}

Table read(const std::string& path, const std::vector<std::string>& columns,
           const std::vector<std::string>& integerColumns, char delimiter, char comment,
           const Interruption& interrupted) {
    if (columns.empty() && integerColumns.empty()) PRAVOL_THROW("no column was requested from: " + path);
    check_path(path);
    // The FITS reader checks the kind of file itself, as it opens it.
    if (internal::is_fits_path(path)) return internal::read_fits(path, columns, integerColumns);
    internal::check_delimiter(delimiter);
    pravol::internal::check_input_file(path, "the input file " + path);
    return internal::read_ascii(path, columns, integerColumns, delimiter, comment, interrupted);
}

Table read(const std::string& path, const std::vector<std::string>& columns, char delimiter, char comment,
           const Interruption& interrupted) {
    return read(path, columns, {}, delimiter, comment, interrupted);
}

BiasTable readBiasTable(const std::string& path, char delimiter, char comment, const Interruption& interrupted) {
    const std::vector<std::string> columns =
        internal::is_fits_path(path) ? std::vector<std::string>{"REDSHIFT", "BIAS"} : std::vector<std::string>{"0", "1"};
    const Table table = read(path, columns, delimiter, comment, interrupted);
    BiasTable bias;
    bias.redshift.resize(table.nRows);
    bias.bias.resize(table.nRows);
    for (std::size_t i = 0; i < table.nRows; ++i) {
        bias.redshift[i] = table.values[2 * i];
        bias.bias[i] = table.values[2 * i + 1];
    }
    // A node is named by its 1-based position among the rows read; comment and blank lines do not count.
    pravol::internal::check_bias_table(bias.redshift, bias.bias, "the bias table " + path, "data row", 1);
    return bias;
}

}  // namespace io
}  // namespace pravol

// Test-only driver through which tests/python compares the table layer's FITS
// files with astropy.io.fits.
//
//   table_harness samples <folder>
//       writes the sample tables that test_table_files.py expects
//   table_harness read <path> <out> <columns> <integer columns>
//       reads through pravol::io::read; names are comma-separated, "-" for
//       none; out receives nRows, nColumns, nIntegerColumns (int64), the
//       values (float64) and the integers (int64), native byte order
//
// A pravol::Error exits with status 3 and its message on stderr.
#include "pravol/Support.hpp"
#include "pravol/Table.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

using pravol::io::Column;

// A comma-separated list is split with empty names kept: "a,,b" gives three names, and "" gives
// one empty name; only "-" gives none. For "x,id", the comma at 1 yields "x", and the search from
// 2 finds none, so substr takes "id" to the end.
std::vector<std::string> names_of(const std::string& list) {
    std::vector<std::string> names;
    if (list == "-") return names;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        names.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) return names;
        start = comma + 1;
    }
}

// Writes the same four columns to a plain and a .gz file, then a table with zero rows.
void samples(const std::string& folder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // x carries NaN, negative infinity, a repeating fraction and a value near the double limit. id
    // fills integers rather than values, spanning the full int64 range.
    const Column x{"x", 'D', "position along the first axis", "Mpc/h", {0.5, nan, -inf, 1.0 / 3.0, 1e300}, {}};
    const Column id{"id", 'K', "row of the tracer", "", {},
                    {std::numeric_limits<std::int64_t>::min(), -1, 0, 9007199254740993LL,
                     std::numeric_limits<std::int64_t>::max()}};
    // flag and status are 'J' columns whose numbers travel in values; flag covers the 32-bit
    // limits and negative zero.
    const Column flag{"flag", 'J', "", "1", {-2147483648.0, -0.0, 7.0, 2147483647.0, 1.0}, {}};
    // The description of status is 129 's' characters followed by a quote.
    const Column status{"status", 'J', std::string(129, 's') + "'", "", {0, 1, 2, 3, 0}, {}};
    pravol::io::WriteOptions options;
    options.precision = 9;
    // The keyword values mix integers, signed and exponent forms, an empty string, a boolean, an
    // overflowing number and text containing a quote.
    options.keywords = {{"PRODUCT", "sample", "what this is"}, {"NUM", "42", "answer"}, {"NEG", "-1.5", ""},
                        {"TINY", "1e-05", ""},                 {"PLUS", "+7", ""},       {"VERSION", "0.1.0", "a version"},
                        {"EMPTY", "", ""},                     {"BOOL", "T", ""},        {"HUGE", "1e999", ""},
                        {"DATE-OBS", "2026-12-15", ""},        {"QUOTE", "it's", ""}};
    pravol::io::write(folder + "/types.fits", {x, id, flag, status}, options);
    pravol::io::write(folder + "/types.fits.gz", {x, id, flag, status}, options);

    pravol::io::WriteOptions few;
    few.precision = 9;
    few.keywords = {{"NOBJECTS", "0", ""}};
    const Column emptyX{"x", 'D', "position", "Mpc/h", {}, {}};
    const Column emptyN{"n", 'K', "count", "", {}, {}};
    pravol::io::write(folder + "/empty.fits", {emptyX, emptyN}, few);
}

// Passes ' ' and '#' as the last two arguments of pravol::io::read. Writes three int64 counts,
// then every double, then every integer, in native byte order. Returns 1 if the output stream
// failed, including when it could not be opened.
int read(const std::string& path, const std::string& out, const std::string& columns, const std::string& integers) {
    const pravol::io::Table table = pravol::io::read(path, names_of(columns), names_of(integers), ' ', '#');
    std::ofstream file(out, std::ios::binary);
    const std::int64_t counts[3] = {static_cast<std::int64_t>(table.nRows), static_cast<std::int64_t>(table.nColumns),
                                    static_cast<std::int64_t>(table.nIntegerColumns)};
    file.write(reinterpret_cast<const char*>(counts), sizeof counts);
    file.write(reinterpret_cast<const char*>(table.values.data()),
               static_cast<std::streamsize>(table.values.size() * sizeof(double)));
    file.write(reinterpret_cast<const char*>(table.integers.data()),
               static_cast<std::streamsize>(table.integers.size() * sizeof(std::int64_t)));
    return file ? 0 : 1;
}

}  // namespace

// Exit status is 0 on success, 1 on an output failure in read, 2 on bad arguments and 3 on a
// pravol::Error. Any other exception is not caught here.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "samples") {
            samples(args[1]);
            return 0;
        }
        if (args.size() == 5 && args[0] == "read") return read(args[1], args[2], args[3], args[4]);
    } catch (const pravol::Error& e) {
        std::cerr << e.what() << '\n';
        return 3;
    }
    std::cerr << "usage: table_harness samples <folder> | read <path> <out> <columns> <integer columns>\n";
    return 2;
}

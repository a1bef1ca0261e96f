// Tables of typed columns with header keywords, written and read as ASCII
// text or as FITS binary tables; the format follows the file name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pravol {

struct BiasTable;  // pravol/RSD.hpp

namespace io {

// One column of a table to write. type is 'D' (64-bit float), 'J' (32-bit
// integer whose values travel as doubles) or 'K' (64-bit integer). The data
// vectors are read only by the columns-only write: values for 'D' and 'J',
// integers for 'K'. Empty description or unit means none.
struct Column {
    std::string name;
    char type = 'D';
    std::string description;
    std::string unit;
    std::vector<double> values;
    std::vector<std::int64_t> integers;
};

// One header card; the value is the text as it will appear (FITS makes it a
// number when it reads as one).
struct Keyword {
    std::string name;
    std::string value;
    std::string comment;
};

// precision: significant digits of 'D' values in ASCII output, 1 to 17. There
// is no sensible default, so an unset precision is refused by the writers.
struct WriteOptions {
    std::int32_t precision = 0;
    std::vector<Keyword> keywords;
};

// A table read from file: row-major, row r of requested float column c at
// values[r * nColumns + c], and likewise for the integer columns.
struct Table {
    std::uint64_t nRows = 0;
    std::uint64_t nColumns = 0;
    std::vector<double> values;
    std::uint64_t nIntegerColumns = 0;
    std::vector<std::int64_t> integers;
};

// The writers ask for the rows in order, each once, handing the same two
// vectors to every call; both have one slot per column of the table. The
// callback stores column k's value in doubles[k] for 'D' and 'J' columns and
// in integers[k] for 'K' columns. Under a FITS write it runs while the FITS
// mutex is held, so it must not touch FITS files itself.
using RowFiller = std::function<void(std::uint64_t row, std::vector<double>& doubles,
                                     std::vector<std::int64_t>& integers)>;
// The same for tables without 'K' columns.
using DoubleRowFiller = std::function<void(std::uint64_t row, std::vector<double>& doubles)>;

// Asked by an ASCII read at least every tenth of a second, while it waits
// for a stream (a pipe whose writer sends nothing more, a FIFO that no
// writer has opened yet) as while bytes flow (a stream that never ends),
// and whenever a signal cuts a wait short: it throws to end the read, or
// returns to let it go on. The Python module passes one that ends the read
// on Ctrl-C. Empty: the read goes on.
using Interruption = std::function<void()>;

// The writers create or overwrite the file at path: FITS when the name ends
// in .fits, .fit or .fits.gz (any letter case), ASCII otherwise. The table is
// written beside the file and takes its name only once complete, so a failed
// write leaves an existing file as it was and no partial one; a path that
// names a pipe or a device is written directly (ASCII only: FITS needs seeks),
// and an existing file whose folder takes no new file or refuses the rename
// is written in place.

// Writes the columns' own data; the number of rows is the first column's length.
void write(const std::string& path, const std::vector<Column>& columns, const WriteOptions& options);
void write(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
           const RowFiller& fillRow, const WriteOptions& options);
void write(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
           const DoubleRowFiller& fillRow, const WriteOptions& options);

// Reads the requested columns, float columns in the order of columns and
// integer columns in the order of integerColumns. A column is given by name
// (in FITS the column of exactly that name, else the one column of that name
// in another letter case; exact on the ASCII "###" line) or, in ASCII, by its
// 0-based position written in digits. delimiter and comment apply to ASCII
// files only; a delimiter that can be part of a number is refused. An ASCII
// file is read in one pass, so a pipe reads too; a FITS file must be a
// regular file.
Table read(const std::string& path, const std::vector<std::string>& columns,
           const std::vector<std::string>& integerColumns, char delimiter, char comment,
           const Interruption& interrupted = {});
Table read(const std::string& path, const std::vector<std::string>& columns, char delimiter, char comment,
           const Interruption& interrupted = {});

// b(z) from FITS columns REDSHIFT and BIAS or ASCII columns 0 and 1, validated.
BiasTable readBiasTable(const std::string& path, char delimiter, char comment, const Interruption& interrupted = {});

namespace internal {

// suffix must be lower case.
bool ends_with_ci(const std::string& path, const std::string& suffix);
bool is_fits_path(const std::string& path);

// The checks that run before a file is touched.
void check_options(const std::vector<Column>& columns, const WriteOptions& options, const std::string& path);
// A 'J' value must be an integer in the 32-bit range; row counts from 0.
void check_integer_value(const Column& column, std::uint64_t row, double value);

}  // namespace internal
}  // namespace io
}  // namespace pravol

// Tables in ASCII and FITS: format choice, the checks before writing, the
// ASCII layout and reader, FITS round trips and refusals, and the FITS mutex.
// The FITS files are compared with astropy.io.fits in tests/python.
#include "pravol/Fits.hpp"
#include "pravol/RSD.hpp"
#include "pravol/Support.hpp"
#include "pravol/Table.hpp"

#include "testing.hpp"

#include <fcntl.h>
#include <fitsio.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using pravol::Error;
using pravol::io::Column;
using pravol::io::Keyword;
using pravol::io::Table;
using pravol::io::WriteOptions;
using pravol_testing::kInf;
using pravol_testing::kNaN;
using pravol_testing::message_of;

namespace {

// A fresh folder per test, removed afterwards; the process id keeps runs
// of the tests from two builds at once out of each other's folders.
class TableFiles : public ::testing::Test {
protected:
    // Any leftover folder of the same name is removed first, so names_in sees only the files this
    // test made.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 (std::string("pravol_table_") + info->test_suite_name() + "_" + info->name() + "_" +
                  std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    // Runs even when the test fails, so a failed write leaves nothing behind in the temporary
    // folder.
    void TearDown() override { std::filesystem::remove_all(folder); }
    // file("") gives the folder with a trailing separator; the NUL-path test appends raw names to
    // it.
    std::string file(const std::string& name) const { return (folder / name).string(); }

    std::filesystem::path folder;
};

// Binary mode keeps CR and NUL bytes, so comparisons see the file exactly as it is.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates any existing file and writes the bytes exactly as given; tests use it both to plant a
// previous file and to craft input.
void put(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The entries of a folder, sorted: a failed write must leave no staged file behind.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    // Sorted so that a whole listing can be compared with one vector.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Makes a column with no data, for the row-filler overloads; the type letters accepted are 'D',
// 'J' and 'K'.
Column column(const std::string& name, char type, const std::string& description = "", const std::string& unit = "") {
    Column c;
    c.name = name;
    c.type = type;
    c.description = description;
    c.unit = unit;
    return c;
}

Column doubles(const std::string& name, std::vector<double> values) {
    Column c = column(name, 'D');
    c.values = std::move(values);
    return c;
}

// 'J' data is carried as doubles in values, and check_integer_value vets each one as it is
// written.
Column int32s(const std::string& name, std::vector<double> values) {
    Column c = column(name, 'J');
    c.values = std::move(values);
    return c;
}

// 'K' data is carried in integers, so the full 64-bit range survives without passing through a
// double.
Column int64s(const std::string& name, std::vector<std::int64_t> values) {
    Column c = column(name, 'K');
    c.integers = std::move(values);
    return c;
}

Column described(const std::string& name, const std::string& description, const std::string& unit) {
    Column c = doubles(name, {1.0});
    c.description = description;
    c.unit = unit;
    return c;
}

// WriteOptions{} has precision 0, which is refused, so tests that mean to succeed build their
// options here with 9 digits.
WriteOptions options(std::int32_t precision = 9, std::vector<Keyword> keywords = {}) {
    WriteOptions o;
    o.precision = precision;
    o.keywords = std::move(keywords);
    return o;
}

Table read(const std::string& path, std::vector<std::string> columns, std::vector<std::string> integers = {},
           char delimiter = ' ') {
    // Every ASCII read through this wrapper treats '#' as the comment character.
    return pravol::io::read(path, columns, integers, delimiter, '#');
}

bool mutex_free() {
    // try_lock from another thread: the calling thread may not own it already.
    auto probe = std::async(std::launch::async, [] {
        if (!pravol::internal::fits_mutex.try_lock()) return false;
        pravol::internal::fits_mutex.unlock();
        return true;
    });
    return probe.get();
}

}  // namespace

// ---------------------------------------------------------------------------
// Format choice

TEST(TableFormat, OnlyTheEndOfTheNameInAnyCaseChoosesFits) {
    struct Case {
        const char* path;
        bool fits;
    };
    // ".fits" and ".fit", with or without ".gz", match in any letter case. ".bz2", ".fz", a "[1]"
    // filter suffix and a bare "fits" do not. A folder named like a FITS file does not count;
    // ".fits" on its own does, since only the ending is tested.
    const Case cases[] = {
        {"table.fits", true},       {"table.FITS", true},     {"a.Fit", true},           {"t.Fits.GZ", true},
        {"dir.fits/t.fit", true},   {".fits", true},          {"table.fits.bz2", false}, {"table.fz", false},
        {"table.txt", false},       {"table.dat", false},     {"table.fits[1]", false},  {"fits", false},
        {"", false},                {"table.fitsx", false},   {"table.gz", false},
    };
    for (const Case& c : cases) EXPECT_EQ(pravol::io::internal::is_fits_path(c.path), c.fits) << c.path;
    // A text shorter than the suffix never matches.
    EXPECT_FALSE(pravol::io::internal::ends_with_ci("ab", "abc"));
    EXPECT_TRUE(pravol::io::internal::ends_with_ci("xABC", "abc"));
}

// ---------------------------------------------------------------------------
// Checks before writing

TEST_F(TableFiles, CheckOptionsRefusesBeforeTheFileIsTouched) {
    // 69 characters, one more than the 68 a card value can hold; a value of 68 passes in the next
    // test.
    const std::string longValue(69, 'v');
    struct Case {
        std::vector<Column> columns;
        WriteOptions options;
        std::string message;
    };
    const std::vector<Column> one = {doubles("x", {1.0})};
    // The first refusal in check order wins. The empty list comes first. A bad column type is
    // reported before the invalid precision of the same case. Names come before precision, as the
    // last case shows. For the "&" case: 34 quotes, doubled, take 68 characters, so the '&' falls
    // on a continuation card. With 33 quotes (66 + 1 = 67) the value fits one card and is accepted
    // in the next test.
    std::vector<Case> cases = {
        {{}, options(0), "no column was given for: <path>"},
        {{doubles("x", {}), column("bad", 'E')}, options(0),
         "the column 'bad' has type 'E'; the types are 'D', 'J' and 'K'"},
        {one, options(0), "the precision is 0; it must lie in [1, 17]"},
        {one, options(18), "the precision is 18; it must lie in [1, 17]"},
        {one, options(-3), "the precision is -3; it must lie in [1, 17]"},
        {one, WriteOptions{}, "the precision is 0; it must lie in [1, 17]"},
        {one, options(9, {{"", "1", ""}}), "the keyword name '' is not 1 to 8 characters of A-Z, 0-9, '-' and '_'"},
        {one, options(9, {{"NINECHARS", "1", ""}}),
         "the keyword name 'NINECHARS' is not 1 to 8 characters of A-Z, 0-9, '-' and '_'"},
        {one, options(9, {{"lower", "1", ""}}),
         "the keyword name 'lower' is not 1 to 8 characters of A-Z, 0-9, '-' and '_'"},
        {one, options(9, {{"MY KEY", "1", ""}}),
         "the keyword name 'MY KEY' is not 1 to 8 characters of A-Z, 0-9, '-' and '_'"},
        {one, options(9, {{"A", "1", ""}, {"LONG", longValue, ""}}),
         "the value of the keyword LONG holds 69 characters; at most 68 fit a FITS card"},
        {one, options(9, {{"BREAK", "a\nb", ""}}), "the keyword BREAK holds a line break"},
        {one, options(9, {{"BREAK", "ab", "comment\r"}}), "the keyword BREAK holds a line break"},
        // A line break in a header text would start a line of its own in an ASCII file.
        {{described("x", "x\n99 98", "")}, options(),
         "the description of the column 'x' holds a line break; a description must stay on one line"},
        {{described("x", "a\rb", "")}, options(),
         "the description of the column 'x' holds a line break; a description must stay on one line"},
        {{doubles("x", {1.0}), described("y", "", "Mpc\n")}, options(),
         "the unit of the column 'y' holds a line break; a unit must stay on one line"},
        {{described("x", "", "\r")}, options(), "the unit of the column 'x' holds a line break; a unit must stay on one line"},
        {one, options(9, {{"AMP", std::string(34, '\'') + "&", ""}}),
         "the value of the keyword AMP ends in '&' and, its quotes doubled, needs more than one FITS card, where a "
         "last '&' reads as a continuation mark"},
        // Column names that could not be read back by name, or not told apart.
        {{doubles("x", {1.0}), doubles("", {1.0})}, options(), "the name of column 2 is empty; every column needs a name"},
        {{doubles("a b", {1.0})}, options(), "the column name 'a b' holds white space or a control character"},
        {{doubles("a\tb", {1.0})}, options(), "the column name 'a\\x09b' holds white space or a control character"},
        {{doubles("ab\n", {1.0})}, options(), "the column name 'ab\\x0a' holds white space or a control character"},
        {{doubles(std::string("a\0b", 3), {1.0})}, options(),
         "the column name 'a\\x00b' holds white space or a control character"},
        {{doubles("a\x7f", {1.0})}, options(), "the column name 'a\\x7f' holds white space or a control character"},
        {{doubles("x", {1.0}), doubles("y", {1.0}), doubles("x", {1.0})}, options(),
         "the column name 'x' is given twice"},
        {{doubles("Ra", {1.0}), int64s("RA", {1})}, options(),
         "the column name 'RA' is given twice: 'Ra' differs from it only in letter case"},
        // The names come before the precision.
        {{doubles("", {1.0})}, options(0), "the name of column 1 is empty; every column needs a name"},
    };
    // Keywords that the FITS layer interprets, numbered ones with any number, a sign too.
    for (const char* reserved : {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "NAXIS999", "PCOUNT",
                                 "GCOUNT", "TFIELDS", "EXTEND", "END", "CONTINUE", "TTYPE1", "TTYPE01", "TTYPE-1",
                                 "TFORM2", "TUNIT10", "TCOMM3", "TDIM1", "TSCAL1", "TZERO1", "TNULL1", "TDISP1",
                                 "THEAP", "GROUPS", "ZIMAGE", "BLANK", "BSCALE", "BZERO", "TBCOL1"})
        cases.push_back({one, options(9, {{"OK", "1", ""}, {reserved, "y", ""}}),
                         std::string("the keyword name '") + reserved + "' is reserved for the structure of a FITS table"});
    // A keyword of these names would be written as free text, and read back as "= 'value'".
    for (const char* commentary : {"COMMENT", "HISTORY"})
        cases.push_back({one, options(9, {{"OK", "1", ""}, {commentary, "free text", ""}}),
                         std::string("the keyword name '") + commentary +
                             "' is reserved for the commentary cards of a FITS header"});
    // Each case runs with both an ASCII and a FITS path, and must raise in check_options and leave
    // no file, so the checks run before the format is chosen.
    for (const char* name : {"out.txt", "out.fits"}) {
        const std::string path = file(name);
        for (const Case& c : cases) {
            std::string expected = c.message;
            // The message contains the path itself, which is only known inside the loop.
            if (expected.find("<path>") != std::string::npos) expected.replace(expected.find("<path>"), 6, path);
            std::string function;
            EXPECT_EQ(message_of([&] { pravol::io::write(path, c.columns, c.options); }, &function), expected);
            EXPECT_EQ(function, "check_options") << expected;
            EXPECT_FALSE(std::filesystem::exists(path)) << expected;
        }
    }
    // An existing file is not truncated by a refused write.
    for (const char* name : {"kept.txt", "kept.fits"}) {
        // One refusal of each kind: precision, a reserved keyword, and names that differ only in
        // letter case. None of them may touch the planted file.
        const std::string path = file(name);
        put(path, "kept");
        EXPECT_THROW(pravol::io::write(path, one, options(0)), Error);
        EXPECT_THROW(pravol::io::write(path, one, options(9, {{"TTYPE1", "y", ""}})), Error);
        EXPECT_THROW(pravol::io::write(path, {doubles("x", {1.0}), doubles("X", {1.0})}, options()), Error);
        EXPECT_EQ(contents(path), "kept");
    }
}

TEST_F(TableFiles, CheckOptionsAcceptsTheLimits) {
    const std::string path = file("limits.txt");
    const std::string value68(68, 'v');
    const std::string longComment(500, 'c');
    // Both ends of the precision range pass, along with a value of exactly 68 characters, a
    // 500-character comment, an empty value, and names containing '-', '_' and digits.
    for (std::int32_t precision : {1, 17}) {
        EXPECT_NO_THROW(pravol::io::write(path, {doubles("x", {1.0})},
                                          options(precision, {{"A", value68, longComment},
                                                              {"DATE-OBS", "", ""},
                                                              {"MY_KEY12", "x", ""}})));
    }
    // Names that only begin like a structure keyword, and the keywords the products write.
    for (const std::string name : {"out.txt", "out.fits"}) {
        // A structure keyword without its number (TTYPE) or with letters added (NAXISA, TFIELDSX,
        // ENDS, ZIMAGES) is not reserved. Neither are the keywords the products write.
        EXPECT_NO_THROW(pravol::io::write(file(name), {doubles("x", {1.0}), doubles("x_2", {2.0})},
                                          options(9, {{"TTYPE", "1", ""}, {"NAXISA", "1", ""}, {"TFIELDSX", "1", ""},
                                                      {"ENDS", "1", ""}, {"ZIMAGES", "1", ""}, {"PRODUCT", "p", ""},
                                                      {"PRAVOLV", "0.1.0", ""}, {"NOBJECTS", "1", ""},
                                                      {"AMP", std::string(33, '\'') + "&", ""}})))
            << name;
    }
}

// The 'J' range includes both ends, and -0.0 passes. A refused value is printed with 17
// significant digits, so 0.1 shows as 0.10000000000000001. The row passed in (41) appears in the
// message as given.
TEST(TableChecks, IntegerValuesOfJColumns) {
    const Column c = column("flag", 'J');
    for (double ok : {-2147483648.0, 2147483647.0, -0.0, 7.0})
        EXPECT_NO_THROW(pravol::io::internal::check_integer_value(c, 0, ok)) << ok;
    struct Case {
        double value;
        const char* shown;
    };
    const Case refused[] = {
        {2147483648.0, "2147483648"}, {2147483647.5, "2147483647.5"}, {1e300, "1.0000000000000001e+300"},
        {0.1, "0.10000000000000001"},  {kNaN, "nan"},            {kInf, "inf"},
        {-kInf, "-inf"},          {-2147483649.0, "-2147483649"}, {3000000000.0, "3000000000"},
    };
    for (const Case& r : refused) {
        std::string function;
        EXPECT_EQ(message_of([&] { pravol::io::internal::check_integer_value(c, 41, r.value); }, &function),
                  std::string("the 'J' column 'flag' holds ") + r.shown +
                      " at row 41; a 'J' value must be an integer in [-2147483648, 2147483647]");
        EXPECT_EQ(function, "check_integer_value");
    }
}

// Each column is measured by its own vector: a 'K' column by integers and the others by values. So
// k and d both count 5 rows here, even though their other vectors hold 1 entry each.
TEST_F(TableFiles, WriteOverloadsCheckTheirOwnArguments) {
    const std::string path = file("t.txt");
    std::string function;
    const auto noRows = [](std::uint64_t, std::vector<double>&) {};
    const auto noRows3 = [](std::uint64_t, std::vector<double>&, std::vector<std::int64_t>&) {};
    // The empty list is refused by all three, the two-argument form passing the 'K' test first.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { pravol::io::write(path, {}, options()); },
             [&] { pravol::io::write(path, {}, 0, pravol::io::RowFiller(noRows3), options()); },
             [&] { pravol::io::write(path, {}, 0, pravol::io::DoubleRowFiller(noRows), options()); }})
        EXPECT_EQ(message_of(call), "no column was given for: " + path);

    // Lengths are compared against the first column, so the message names 'a' as the reference.
    EXPECT_EQ(message_of([&] {
                  pravol::io::write(path, {doubles("a", {1, 2, 3}), int64s("b", {1, 2, 3}), int32s("c", {1, 2})},
                                    options());
              },
                         &function),
              "the column 'c' holds 2 entries, against 3 in 'a'");
    EXPECT_EQ(function, "write");
    // Each column is measured by its own vector.
    Column k = int64s("k", {1, 2, 3, 4, 5});
    k.values = {1.0};
    Column d = doubles("d", {1, 2, 3, 4, 5});
    d.integers = {1};
    EXPECT_NO_THROW(pravol::io::write(path, {k, d}, options()));

    // The 'K' test comes before the precision test.
    EXPECT_EQ(message_of([&] { pravol::io::write(path, {column("d", 'D'), column("n", 'K')}, 1, noRows, options(0)); },
                         &function),
              "the column 'n' is of type 'K'; write it with the overload whose fillRow also takes a buffer of integers");
    EXPECT_EQ(function, "write");
}

TEST_F(TableFiles, PathsHoldingANulAreRefused) {
    const std::string dir = file("");
    for (const std::string& name : {std::string("a\0b.fits", 8), std::string("a\0b.txt", 7)}) {
        // C file APIs would stop at the NUL and use the path ending in "a". The check at the end
        // shows that no such file was made, and the message escapes the NUL as "\0".
        const std::string path = dir + name;
        const std::string shown = dir + "a\\0b" + name.substr(3);
        const std::string message = "the path '" + shown + "' holds a NUL character, which no file name can hold";
        EXPECT_EQ(message_of([&] { pravol::io::write(path, {doubles("x", {1.0})}, options()); }), message);
        EXPECT_EQ(message_of([&] { read(path, {"x"}); }), message);
        EXPECT_FALSE(std::filesystem::exists(dir + "a")) << shown;
    }
}

// ---------------------------------------------------------------------------
// ASCII

TEST_F(TableFiles, AsciiLayout) {
    const std::string path = file("layout.txt");
    const std::vector<Column> columns = {column("x", 'D', "position", "Mpc/h"), column("id", 'K'),
                                         column("flag", 'J', "", "1")};
    // Both buffers are sized to the full column count. A 'D' or 'J' column takes its value from d
    // at its own index, and a 'K' column from i at its index; unused slots are ignored.
    const pravol::io::RowFiller fill = [](std::uint64_t row, std::vector<double>& d, std::vector<std::int64_t>& i) {
        EXPECT_EQ(d.size(), 3u);
        EXPECT_EQ(i.size(), 3u);
        d[0] = 0.5 + static_cast<double>(row);
        i[1] = 12 + static_cast<std::int64_t>(row);
        d[2] = row == 0 ? 1.0 : -0.0;
    };
    // Layout in order: "## NAME = value / comment" keyword lines; a "#" line per column that has a
    // description or unit (id has neither, flag only a unit), with names padded to a common width;
    // a bare "#" line; then the "###" name line. A 'J' value of -0.0 is written as 0.
    pravol::io::write(path, columns, 2, fill, options(9, {{"NOBJECTS", "2", "rows"}, {"EMPTY", "", ""}}));
    EXPECT_EQ(contents(path),
              "## NOBJECTS = 2 / rows\n"
              "## EMPTY = \n"
              "# x      position [Mpc/h]\n"
              "# flag   [1]\n"
              "#\n"
              "###   x   id   flag\n"
              "0.5 12 1\n"
              "1.5 13 0\n");

    // Without keywords or descriptions the file starts with the name line.
    pravol::io::write(path, {doubles("a", {1.0}), int64s("b", {-5})}, options());
    // Without keywords or descriptions, the bare "#" separator is left out too.
    EXPECT_EQ(contents(path), "###   a   b\n1 -5\n");
}

TEST_F(TableFiles, AsciiNumbersFollowThePrecision) {
    const std::string path = file("numbers.txt");
    const double negativeNan = -kNaN;
    ASSERT_TRUE(std::signbit(negativeNan));
    // Precision counts significant digits, as with "%g": 3.14159 becomes 3.14 and 1234.5 becomes
    // 1.23e+03. A negative NaN is written as plain "nan", while -0.0 keeps its sign as "-0".
    pravol::io::write(path, {doubles("v", {3.14159, 1234.5, 0.001234, negativeNan, kInf, -kInf, -0.0, 100.0})},
                      options(3));
    EXPECT_EQ(contents(path), "###   v\n3.14\n1.23e+03\n0.00123\nnan\ninf\n-inf\n-0\n100\n");
    pravol::io::write(path, {doubles("v", {0.1, 1e9, 123456789.0, 0.00001, 1.0 / 3.0})}, options(9));
    EXPECT_EQ(contents(path), "###   v\n0.1\n1e+09\n123456789\n1e-05\n0.333333333\n");
    // 17 digits make a double travel exactly.
    const std::vector<double> values = {1.0 / 3.0, 2.0 / 3.0 * 1e-300, 6.02214076e23, -5e-324};
    // The smallest subnormal, -5e-324, and values near 1e-300 also round-trip at 17 digits.
    pravol::io::write(path, {doubles("v", values)}, options(17));
    const Table table = read(path, {"v"});
    EXPECT_EQ(table.values, values);
}

TEST_F(TableFiles, AsciiRoundTripOfEveryColumnType) {
    const std::string path = file("round.dat");
    const std::vector<std::int64_t> big = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                           std::numeric_limits<std::int64_t>::max()};
    Column x = doubles("x", {0.5, -1.25, 1e-300, 3e300});
    x.description = "position";
    x.unit = "Mpc/h";
    // A 'J' column written with its 'K' neighbour keeps -2147483648 and 2147483647 exact, and
    // int64 min and max survive as text.
    pravol::io::write(path, {x, int64s("id", big), int32s("flag", {-2147483648.0, -0.0, 7, 2147483647.0})},
                      options(17, {{"NOBJECTS", "4", "rows"}}));
    // Values come back row by row, interleaved in the order requested: x then flag for each row.
    // nColumns counts only the float columns.
    const Table table = read(path, {"x", "flag"}, {"id"});
    EXPECT_EQ(table.nRows, 4u);
    EXPECT_EQ(table.nColumns, 2u);
    EXPECT_EQ(table.nIntegerColumns, 1u);
    EXPECT_EQ(table.values, (std::vector<double>{0.5, -2147483648.0, -1.25, 0, 1e-300, 7, 3e300, 2147483647.0}));
    EXPECT_EQ(table.integers, big);
    // By position, and the same column as float and as integer is one column twice.
    const Table byIndex = read(path, {"2", "0"}, {"1"});
    EXPECT_EQ(byIndex.values, (std::vector<double>{-2147483648.0, 0.5, 0, -1.25, 7, 1e-300, 2147483647.0, 3e300}));
    EXPECT_EQ(byIndex.integers, big);
}

TEST_F(TableFiles, AsciiJFailureLeavesNoPartialFile) {
    const std::string path = file("j.txt");
    std::string function;
    // The row in the message is 0-based: 2.5 is the third value.
    EXPECT_EQ(message_of([&] { pravol::io::write(path, {int32s("flag", {1, 2, 2.5, 4})}, options()); }, &function),
              "the 'J' column 'flag' holds 2.5 at row 2; a 'J' value must be an integer in [-2147483648, 2147483647]");
    EXPECT_EQ(function, "check_integer_value");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The staged file used for the write must be gone as well as the target.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST_F(TableFiles, AsciiFileThatCannotBeOpened) {
    std::string function;
    const std::string missing = file("no/such/folder/t.txt");
    // The message names the folder where a file would have to be staged, together with the
    // system's error text.
    EXPECT_EQ(message_of([&] { pravol::io::write(missing, {doubles("x", {1.0})}, options()); }, &function),
              "cannot open the output file: " + missing + "; a write needs to create a file beside it, in the folder " +
                  file("no/such/folder") + ", and that fails: No such file or directory");
    EXPECT_EQ(function, "write_ascii");
    // A missing file fails at open, whether columns are asked for by index or by name. An empty
    // request is refused earlier, in read, without opening anything.
    EXPECT_EQ(message_of([&] { read(missing, {"0"}); }, &function), "cannot open the input file: " + missing);
    EXPECT_EQ(function, "read_ascii");
    EXPECT_EQ(message_of([&] { read(missing, {"x"}); }, &function), "cannot open the input file: " + missing);
    EXPECT_EQ(function, "read_ascii");
    EXPECT_EQ(message_of([&] { read(missing, {}, {}); }, &function), "no column was requested from: " + missing);
    EXPECT_EQ(function, "read");
#ifdef __linux__
    // A full device fails when the stream is flushed, not when it opens.
    if (std::filesystem::exists("/dev/full")) {
        // 100000 rows overflow the stream buffer, so the failure surfaces when the stream is
        // flushed, and write_ascii reports it as an incomplete write.
        EXPECT_EQ(message_of([&] { pravol::io::write("/dev/full", {doubles("x", std::vector<double>(100000, 1.5))}, options()); },
                             &function),
                  "cannot complete writing the output file: /dev/full: No space left on device");
        EXPECT_EQ(function, "write_ascii");
    }
#endif
}

TEST_F(TableFiles, AsciiColumnResolution) {
    const std::string path = file("names.txt");
    // The text line is skipped because it holds no number. The name line is the last "###" line
    // before the first data row, so "old" and "late" are not names. Names split on white space, so
    // "c,d" is one name under the default delimiter.
    put(path,
        "### old names\n"
        "# comment\n"
        "text without a number\n"
        "###   a   b\tc,d\n"
        "1 2 3 4\n"
        "### late\n"
        "5 6 7 8\n");
    struct Case {
        std::vector<std::string> columns;
        std::vector<std::string> integers;
        char delimiter;
        std::string message;  // empty: read succeeds
        std::string function;
    };
    const std::string names = "; its ### line names: a, b, c,d";
    const std::vector<Case> cases = {
        {{"a", "c,d"}, {"b"}, ' ', "", ""},
        {{"old"}, {}, ' ', "the column 'old' was not found in " + path + names, "operator()"},
        {{"late"}, {}, ' ', "the column 'late' was not found in " + path + names, "operator()"},
        {{"A"}, {}, ' ', "the column 'A' was not found in " + path + names, "operator()"},
        {{""}, {}, ' ', "the column '' was not found in " + path + names, "operator()"},
        {{"c"}, {}, ',', "", ""},
        {{"0", "a"}, {}, ' ', "the ASCII column 'a' (index 0) is requested more than once", "read_ascii"},
        {{"b"}, {"1"}, ' ', "the ASCII column '1' (index 1) is requested more than once", "read_ascii"},
        {{"4096"}, {}, ' ', "the ASCII column index 4096 is too large; the maximum supported index is 4095",
         "operator()"},
        {{"99999999999999999999999"}, {}, ' ',
         "the ASCII column index 99999999999999999999999 is too large; the maximum supported index is 4095",
         "operator()"},
        {{"0004"}, {}, ' ', "row too short in " + path + " at line 5: found 4 column(s), but column index 4 was requested",
         "read_ascii"},
    };
    for (const Case& c : cases) {
        std::string function;
        const std::string message = message_of([&] {
            const Table t = read(path, c.columns, c.integers, c.delimiter);
            EXPECT_EQ(t.nRows, 2u);
        }, &function);
        // "<no error>" is what message_of returns when nothing is thrown.
        EXPECT_EQ(message, c.message.empty() ? "<no error>" : c.message);
        if (!c.message.empty()) EXPECT_EQ(function, c.function) << c.message;
    }
    const Table t = read(path, {"a", "c,d"}, {"b"});
    // Rows are read as a, c,d for each row (1, 3 then 5, 7), with b going to the integers.
    EXPECT_EQ(t.values, (std::vector<double>{1, 3, 5, 7}));
    EXPECT_EQ(t.integers, (std::vector<std::int64_t>{2, 6}));
    // With ',' as delimiter "c,d" is two names.
    EXPECT_EQ(read(path, {"d"}, {}, ',').values, (std::vector<double>{4, 8}));
}

TEST_F(TableFiles, AsciiNamesNeedANameLineButIndicesDoNot) {
    const std::string path = file("plain.txt");
    put(path, "# plain numbers\n1 2\n3 4\n");
    // Indices work without any name line, and "1", "0" swap each row.
    EXPECT_EQ(read(path, {"1", "0"}).values, (std::vector<double>{2, 1, 4, 3}));
    std::string function;
    // One name among indices is enough to require a name line.
    EXPECT_EQ(message_of([&] { read(path, {"0"}, {"x"}); }, &function),
              "the column 'x' is requested by name, but " + path +
                  " has no line starting with ### naming its columns; give the column as a 0-based index");
    EXPECT_EQ(function, "operator()");
    // A name line after the first data line does not count.
    put(path, "1 2\n###   a   b\n3 4\n");
    EXPECT_THROW(read(path, {"a"}), Error);
    // A bare ### line is a name line without names.
    put(path, "###\n1 2\n");
    EXPECT_EQ(message_of([&] { read(path, {"a"}); }),
              "the column 'a' was not found in " + path + "; its ### line names: ");
    // The message stays short whatever the name line holds: a long name is
    // cut, and of many names it gives the count and the first ones.
    std::string many = "###";
    for (int k = 0; k < 100000; ++k) many += "   column" + std::to_string(k);
    const std::string first = "; its ### line names 100000 columns, the first 10: column0, column1, column2, column3, "
                              "column4, column5, column6, column7, column8, column9";
    const std::string longName(1 << 20, 'n');
    const std::vector<std::pair<std::string, std::string>> lines = {
        {many, first},
        {"###   a   " + longName + "   b", "; its ### line names: a, " + std::string(64, 'n') + "..., b"},
        {"###   a   b   c   d   e   f   g   h   i   j", "; its ### line names: a, b, c, d, e, f, g, h, i, j"},
        {"###   a   b   c   d   e   f   g   h   i   j   k", "; its ### line names 11 columns, the first 10: "
                                                          "a, b, c, d, e, f, g, h, i, j"},
    };
    for (const auto& line : lines) {
        put(path, line.first + "\n1 2\n");
        EXPECT_EQ(message_of([&] { read(path, {"z"}); }), "the column 'z' was not found in " + path + line.second);
    }
}

TEST_F(TableFiles, AsciiIndex4095) {
    const std::string path = file("wide.txt");
    std::string line;
    // 4096 fields numbered 0 to 4095, so the largest index allowed selects the last field.
    for (int k = 0; k <= 4095; ++k) line += std::to_string(k) + " ";
    put(path, line + "\n");
    const Table t = read(path, {"4095", "0"});
    EXPECT_EQ(t.values, (std::vector<double>{4095, 0}));
}

TEST_F(TableFiles, AsciiDataLines) {
    struct Case {
        std::string text;
        char delimiter;
        std::vector<double> values;  // columns 0, 1, 2 of each row read
    };
    // Lines that do not start with a number are skipped: text, blank lines, comments, "%x" and a
    // leading NUL. A last line without a newline still counts. Tab and ';' separate fields under
    // the space delimiter. Other bytes between numbers are passed over, as "1.5x2" and the D cases
    // show. A Fortran D exponent is read as part of its number: 1.5D3 is 1500. Hexadecimal 0x1D3
    // stays 467.
    const std::vector<Case> cases = {
        {"1 2 3\n", ' ', {1, 2, 3}},
        {"1,2,3\n", ',', {1, 2, 3}},
        {"1\t2 3\n", ' ', {1, 2, 3}},
        {"1;2;3\n", ' ', {1, 2, 3}},
        {"  1 2 3 4 5\n", ' ', {1, 2, 3}},
        {"1 2 3\r\n", ' ', {1, 2, 3}},
        {"1.5x2 3\n", ' ', {1.5, 2, 3}},
        {"abc\n1 2 3\n\n# 9 9 9\n%x\n4 5 6", ' ', {1, 2, 3, 4, 5, 6}},
        {"nan inf -infinity\n0x10 1e3 -0\n", ' ', {kNaN, kInf, -kInf, 16, 1000, -0.0}},
        {std::string("\0 1 2 3\n1 2 3\n", 14), ' ', {1, 2, 3}},
        // A Fortran double-precision exponent belongs to its number.
        {"1.5D3 2.0d0 -1d-2\n.5D+1 7.D1 0D99999\n", ' ', {1500, 2, -0.01, 5, 70, 0}},
        {"1.5D3,2.0d0,1d308\n", ',', {1500, 2, 1e308}},
        // Anything else stays as strtod reads it: a D without digits, after an exponent, in hexadecimal.
        {"1.5D 2 3\n1e3D2 4\n0x1D3 5 6\n", ' ', {1.5, 2, 3, 1000, 2, 4, 467, 5, 6}},
        {"1.5 D3 4\n1.5DD3 4\n", ' ', {1.5, 3, 4, 1.5, 3, 4}},
    };
    for (const Case& c : cases) {
        const std::string path = file("data.txt");
        put(path, c.text);
        const Table t = read(path, {"0", "1", "2"}, {}, c.delimiter);
        ASSERT_EQ(t.values.size(), c.values.size()) << c.text;
        for (std::size_t k = 0; k < c.values.size(); ++k) {
            if (std::isnan(c.values[k]))
                EXPECT_TRUE(std::isnan(t.values[k])) << c.text;
            else
                EXPECT_EQ(t.values[k], c.values[k]) << c.text;
        }
    }
    // '%' is the comment character when asked for; '#' then starts an ordinary line.
    const std::string path = file("percent.txt");
    put(path, "% 7 7\n1 2\n");
    EXPECT_EQ(pravol::io::read(path, {"0", "1"}, '|', '%').values, (std::vector<double>{1, 2}));
}

TEST_F(TableFiles, AsciiShortRows) {
    const std::string path = file("short.txt");
    std::string function;
    // Line numbers count every physical line, comments and blank lines included.
    put(path, "# header\n\n1 2 3\n1 2\n");
    EXPECT_EQ(message_of([&] { read(path, {"2"}); }, &function),
              "row too short in " + path + " at line 4: found 2 column(s), but column index 2 was requested");
    EXPECT_EQ(function, "read_ascii");
    // Trailing space and CR add no field; "x" is not a number, so "1 2 x" has 2 fields.
    put(path, "1 2 3\n1 2 \r\n");
    EXPECT_EQ(message_of([&] { read(path, {"2"}); }),
              "row too short in " + path + " at line 2: found 2 column(s), but column index 2 was requested");
    put(path, "1 2 x\n");
    EXPECT_EQ(message_of([&] { read(path, {"2"}); }),
              "row too short in " + path + " at line 1: found 2 column(s), but column index 2 was requested");
}

TEST_F(TableFiles, AsciiLineEndsAndByteOrderMark) {
    const std::string path = file("crlf.txt");
    struct Case {
        std::string text;
        std::vector<double> values;  // columns b then a of each row read
    };
    // Each case is read by name and by index, and both must give the same values, so line endings
    // and the byte-order mark are handled alike for the name line and the data.
    const std::vector<Case> cases = {
        // Every line of a file written with CRLF, the name line's last name included.
        {"## K = 1 / c\r\n# a   x [u]\r\n#\r\n###   a   b\r\n1 2\r\n3 4\r\n", {2, 1, 4, 3}},
        // A mark before the name line: it is still the name line.
        {"\xef\xbb\xbf###   a   b\n1 2\n", {2, 1}},
        // A mark before a comment: still a comment, not a row.
        {"\xef\xbb\xbf# 7 8\n###   a   b\r\n1 2\n", {2, 1}},
        // A carriage return alone ends a line, as files of older systems end theirs.
        {"# x\r###   a   b\r1 2\r3 4\r", {2, 1, 4, 3}},
        {"###   a   b\r1 2\r3 4", {2, 1, 4, 3}},
        {"###   a   b\r\r\n1 2\n\r3 4\n", {2, 1, 4, 3}},
        {"###   a   b\n1 2\r\r\r3 4\r\n", {2, 1, 4, 3}},
    };
    for (const Case& c : cases) {
        put(path, c.text);
        EXPECT_EQ(read(path, {"b", "a"}).values, c.values) << c.text;
        EXPECT_EQ(read(path, {"1", "0"}).values, c.values) << c.text;
    }
    // Each carriage return alone counts as a line; CRLF counts once.
    put(path, "###   a   b\r\n1 2\r\r1\n");
    EXPECT_EQ(message_of([&] { read(path, {"b"}); }),
              "row too short in " + path + " at line 4: found 1 column(s), but column index 1 was requested");
    // A mark only counts at the very start of the file: inside it, it begins an ordinary line.
    put(path, "###   a   b\n\xef\xbb\xbf###   c   d\n1 2\n");
    EXPECT_EQ(read(path, {"b"}).values, (std::vector<double>{2}));
    // Messages that quote the file show its control bytes escaped (a NUL
    // between the bytes of the first line is refused, as UTF-16 text).
    put(path, std::string("#\n###   a\x0b   b\x01\0c\n1 2\n", 22));
    EXPECT_EQ(message_of([&] { read(path, {"x"}); }),
              "the column 'x' was not found in " + path + "; its ### line names: a\\x0b, b\\x01\\x00c");
}

TEST_F(TableFiles, AsciiIntegerColumns) {
    const std::string path = file("ints.txt");
    // Integers are parsed strictly: "-0" and leading zeros are accepted, and so are both ends of
    // the int64 range.
    put(path, "-0 007 -9223372036854775808 9223372036854775807\n");
    EXPECT_EQ(read(path, {}, {"0", "1", "2", "3"}).integers,
              (std::vector<std::int64_t>{0, 7, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()}));
    struct Case {
        const char* text;
        const char* ending;
        const char* shown = nullptr;  // in the message, when not the text itself
    };
    // A sign of '+', a decimal point, an exponent, hexadecimal and nan are all refused as not
    // integers. Values just past either int64 end are out of range. A quoted text longer than 64
    // characters is cut to 64 followed by "...", as the last case shows: a sign and 63 digits.
    const Case cases[] = {
        {"+5", "which is not an integer"},
        {"1.0", "which is not an integer"},
        {"1e3", "which is not an integer"},
        {"0x10", "which is not an integer"},
        {"nan", "which is not an integer"},
        {"9223372036854775808", "outside the 64-bit integer range"},
        {"-9223372036854775809", "outside the 64-bit integer range"},
        {"123456789012345678901234567890", "outside the 64-bit integer range"},
        {"1D3", "which is not an integer"},
        // A long text is cut in the message.
        {"1.000000000000000000000000000000000000000000000000000000000000000000000000", "which is not an integer",
         "1.00000000000000000000000000000000000000000000000000000000000000..."},
        {"-123456789012345678901234567890123456789012345678901234567890123456789",
         "outside the 64-bit integer range", "-123456789012345678901234567890123456789012345678901234567890123..."},
    };
    for (const Case& c : cases) {
        put(path, std::string("# header\n1 ") + c.text + "\n");
        std::string function;
        EXPECT_EQ(message_of([&] { read(path, {"0"}, {"1"}); }, &function),
                  "the integer column '1' of " + path + " holds " + (c.shown ? c.shown : c.text) + " at line 2, " +
                      c.ending);
        EXPECT_EQ(function, "read_ascii");
    }
}

TEST_F(TableFiles, AsciiEmptyTables) {
    const std::string path = file("empty.txt");
    // An empty table is just its name line, and reading it still reports the column counts.
    pravol::io::write(path, {doubles("x", {}), int64s("n", {})}, options());
    EXPECT_EQ(contents(path), "###   x   n\n");
    const Table t = read(path, {"x"}, {"n"});
    EXPECT_EQ(t.nRows, 0u);
    EXPECT_EQ(t.nColumns, 1u);
    EXPECT_EQ(t.nIntegerColumns, 1u);
}

#ifdef __linux__
// A wait for a stream that a signal interrupts asks the read's hook: one that
// throws ends the read, one that returns lets it wait on. The handler is
// installed without SA_RESTART, as Python installs its own.
TEST_F(TableFiles, AStreamWaitInterruptedByASignalAsksTheHook) {
    // sa_flags stays zero, so there is no SA_RESTART: a blocking open or read then returns with
    // EINTR instead of resuming.
    struct sigaction action {}, previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const std::string fifo = file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // pthread_kill sends the signal to this thread, the one that will be blocked inside the read.
    const pthread_t reader = ::pthread_self();
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    // Signals the reading thread until the hook has been asked that often.
    const auto signal_until = [&](int times) {
        // done stops the loop once the read has ended, in case the hook is never asked that often.
        while (asked < times && !done) {
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    struct Interrupted {};
    {
        // No writer: the open waits.
        std::thread signaller([&] { signal_until(1); });
        // With no writer, opening the FIFO blocks. The hook's exception must come out of read
        // unchanged, not wrapped in an Error.
        EXPECT_THROW(pravol::io::read(fifo, {"0"}, ' ', '#',
                                      [&] {
                                          ++asked;
                                          throw Interrupted{};
                                      }),
                     Interrupted);
        done = true;
        signaller.join();
    }
    asked = 0;
    done = false;
    {
        // A writer that stalls after one row, then sends the next.
        std::thread writer([&] {
            // Opening the write end releases the reader's open. The signals then arrive while the
            // reader waits for the second row. A hook that returns must let the wait resume each
            // time, so both rows still arrive.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_EQ(::write(fd, "1 2\n", 4), 4);
            signal_until(3);
            EXPECT_EQ(::write(fd, "3 4\n", 4), 4);
            ::close(fd);
        });
        const Table t = pravol::io::read(fifo, {"0", "1"}, ' ', '#', [&] { ++asked; });
        done = true;
        writer.join();
        EXPECT_EQ(t.values, (std::vector<double>{1, 2, 3, 4}));
        EXPECT_GE(asked, 3);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}
#endif

TEST_F(TableFiles, AsciiNumbersIgnoreTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    // A decimal-comma locale must change neither the written text nor parsing. The keyword value
    // "2.5" is written verbatim.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    std::locale::global(std::locale("de_DE.UTF-8"));
    const std::string path = file("locale.txt");
    pravol::io::write(path, {doubles("x", {1.5, 1234567.0})}, options(9, {{"K", "2.5", ""}}));
    const std::string text = contents(path);
    const Table t = read(path, {"x"});
    // The locale is restored before any check, so later tests run under "C" whatever these checks
    // find.
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(text, "## K = 2.5\n#\n###   x\n1.5\n1234567\n");
    EXPECT_EQ(t.values, (std::vector<double>{1.5, 1234567.0}));
}

// ---------------------------------------------------------------------------
// FITS

namespace {

struct Header {
    std::vector<std::string> cards;
    // The name is padded to 8 and compared with the keyword field, so "NUM" does not match
    // "NUMBER"; an absent card gives "".
    std::string card(const std::string& name) const {
        for (const std::string& c : cards)
            if (c.compare(0, 8, (name + "        ").substr(0, 8)) == 0) return c;
        return "";
    }
};

// The cards of the first extension, read with CFITSIO directly.
Header header_of(const std::string& path) {
    // ffdkopn takes the name literally, without CFITSIO's extended file-name syntax. HDU 2 is the
    // first extension. After any failure the status makes the later calls do nothing, so the cards
    // gathered so far are returned.
    fitsfile* f = nullptr;
    int status = 0;
    Header h;
    if (ffdkopn(&f, path.c_str(), READONLY, &status) != 0) return h;
    int type = 0, nkeys = 0;
    ffmahd(f, 2, &type, &status);
    ffghsp(f, &nkeys, nullptr, &status);
    for (int k = 1; k <= nkeys; ++k) {
        char card[FLEN_CARD];
        ffgrec(f, k, card, &status);
        h.cards.emplace_back(card);
    }
    int closeStatus = 0;
    ffclos(f, &closeStatus);
    return h;
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

TEST_F(TableFiles, FitsRoundTripOfEveryColumnTypeAndKeywords) {
    const std::string path = file("round.fits");
    const std::vector<std::int64_t> big = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                           std::numeric_limits<std::int64_t>::max()};
    const std::vector<double> x = {0.5, kNaN, -kInf, 1.0 / 3.0};
    // Keyword values that read as numbers are written unquoted as given (42, -1.5, .5, +7, and
    // 1E-05 in upper case). 1e999, T, 1-2, words and the empty value become quoted strings, and a
    // quote inside is doubled.
    pravol::io::write(path,
                      {[&] { Column c = doubles("x", x); c.description = "position"; c.unit = "Mpc/h"; return c; }(),
                       int64s("id", big), [] { Column c = int32s("flag", {-2147483648.0, -0.0, 7, 2147483647.0}); c.unit = "1"; return c; }()},
                      options(9, {{"NUM", "42", "answer"}, {"NEG", "-1.5", ""}, {"TINY", "1e-05", ""},
                                  {"HALF", ".5", ""}, {"PLUS", "+7", ""}, {"VERSION", "0.1.0", "a version"},
                                  {"HUGE", "1e999", ""}, {"EMPTY", "", ""}, {"BOOL", "T", ""}, {"RANGE", "1-2", ""},
                                  {"WORD", "abc", ""}, {"QUOTE", "it's", ""}}));
    // FITS names match in any letter case, so "X" and "Id" find x and id. NaN and -inf are kept.
    const Table t = read(path, {"X", "flag"}, {"Id"});
    EXPECT_EQ(t.nRows, 4u);
    ASSERT_EQ(t.values.size(), 8u);
    EXPECT_EQ(t.values[0], 0.5);
    EXPECT_TRUE(std::isnan(t.values[2]));
    EXPECT_EQ(t.values[4], -kInf);
    EXPECT_EQ(t.values[6], 1.0 / 3.0);
    EXPECT_EQ((std::vector<double>{t.values[1], t.values[3], t.values[5], t.values[7]}),
              (std::vector<double>{-2147483648.0, 0, 7, 2147483647.0}));
    EXPECT_EQ(t.integers, big);
    // A 'J' column reads as integers too.
    EXPECT_EQ(read(path, {}, {"flag"}).integers, (std::vector<std::int64_t>{-2147483648LL, 0, 7, 2147483647LL}));

    const Header h = header_of(path);
    EXPECT_EQ(trimmed(h.card("TFORM1")).substr(0, 20), "TFORM1  = '1D      '");
    EXPECT_EQ(trimmed(h.card("TFORM2")).substr(0, 20), "TFORM2  = '1K      '");
    EXPECT_EQ(trimmed(h.card("TFORM3")).substr(0, 20), "TFORM3  = '1J      '");
    // TCOMM cards appear only for columns with a description, and TUNIT only for columns with a
    // unit.
    EXPECT_EQ(trimmed(h.card("TCOMM1")), "TCOMM1  = 'position'");
    EXPECT_EQ(trimmed(h.card("TUNIT1")), "TUNIT1  = 'Mpc/h   '");
    EXPECT_EQ(h.card("TCOMM2"), "");
    EXPECT_EQ(h.card("TCOMM3"), "");
    EXPECT_EQ(trimmed(h.card("TUNIT3")), "TUNIT3  = '1       '");
    EXPECT_EQ(trimmed(h.card("NUM")), "NUM     =                   42 / answer");
    EXPECT_EQ(trimmed(h.card("NEG")), "NEG     =                 -1.5");
    EXPECT_EQ(trimmed(h.card("TINY")), "TINY    =                1E-05");
    EXPECT_EQ(trimmed(h.card("HALF")), "HALF    =                   .5");
    EXPECT_EQ(trimmed(h.card("PLUS")), "PLUS    =                   +7");
    EXPECT_EQ(trimmed(h.card("VERSION")), "VERSION = '0.1.0   '           / a version");
    EXPECT_EQ(trimmed(h.card("HUGE")), "HUGE    = '1e999   '");
    EXPECT_EQ(trimmed(h.card("EMPTY")), "EMPTY   = '        '");
    EXPECT_EQ(trimmed(h.card("BOOL")), "BOOL    = 'T       '");
    EXPECT_EQ(trimmed(h.card("RANGE")), "RANGE   = '1-2     '");
    EXPECT_EQ(trimmed(h.card("QUOTE")), "QUOTE   = 'it''s   '");
    EXPECT_EQ(h.card("EXTNAME"), "");
    // The caller's keywords follow the column cards, in order.
    std::size_t tunit3 = 0, num = 0, quote = 0;
    for (std::size_t k = 0; k < h.cards.size(); ++k) {
        if (h.cards[k].rfind("TUNIT3", 0) == 0) tunit3 = k;
        if (h.cards[k].rfind("NUM ", 0) == 0) num = k;
        if (h.cards[k].rfind("QUOTE", 0) == 0) quote = k;
    }
    EXPECT_LT(tunit3, num);
    // The twelve keywords run from NUM to QUOTE, so QUOTE at num + 11 shows they are written in
    // order with no other card between them.
    EXPECT_EQ(quote, num + 11);
}

TEST_F(TableFiles, FitsKeepsLongTextWholeAndRefusesWhatACardCannotHold) {
    const std::string path = file("text.fits");
    const std::string description(129, 'd');
    std::string value(68, 'v');
    value[3] = '\'';
    Column c = doubles("x", {1.0});
    c.description = description;
    // The 129-character description and the 68-character value, whose quote doubles to 69, both
    // need CONTINUE cards.
    pravol::io::write(path, {c}, options(9, {{"QUOTED", value, ""}}));
    const Header h = header_of(path);
    // Long strings continue on CONTINUE cards rather than being cut; read them back whole.
    fitsfile* f = nullptr;
    int status = 0;
    ASSERT_EQ(ffdkopn(&f, path.c_str(), READONLY, &status), 0);
    ffmahd(f, 2, nullptr, &status);
    char* text = nullptr;
    ffgkls(f, "TCOMM1", &text, nullptr, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(std::string(text), description);
    fffree(text, &status);
    ffgkls(f, "QUOTED", &text, nullptr, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(std::string(text), value);
    fffree(text, &status);
    ffclos(f, &status);

    std::string function;
    // A FITS table holds at most 999 columns.
    std::vector<Column> wide;
    // CFITSIO refuses 1000 columns when the table is created; the message comes from inside a
    // lambda.
    for (int k = 0; k < 1000; ++k) wide.push_back(doubles("c" + std::to_string(k), {1.0}));
    EXPECT_EQ(message_of([&] { pravol::io::write(path, wide, options()); }, &function),
              "cannot create the binary table in: " + path);
    EXPECT_EQ(function, "operator()");

    // FITS text is printable ASCII: other bytes would be dropped or changed,
    // and the message says which byte is at fault; the file in place stays.
    // (Line breaks are refused for both formats before this, with the options.)
    const std::string previous = "the previous file\n";
    put(path, previous);
    const pravol::io::DoubleRowFiller noRows = [](std::uint64_t, std::vector<double>&) {};
    const std::string card = ", and a FITS card holds printable ASCII only";
    const auto described = [](const std::string& description, const std::string& unit) {
        return std::vector<Column>{column("x", 'D', description, unit)};
    };
    struct Refused {
        std::vector<Column> columns;
        std::vector<Keyword> keywords;
        std::string message;
    };
    // Each refusal names the column or keyword and the offending byte. The row-filler overload
    // with 0 rows is used, so only the header matters.
    const Refused refused[] = {
        {described("a\x01", ""), {},
         "cannot write the description of the column 'x' in: " + path + "; it holds the control character 0x01" + card},
        {described("", "\xc2\xb0"), {},
         "cannot write the unit of the column 'x' in: " + path + "; it holds the byte 0xC2, which is not ASCII" + card},
        {described("", "deg\tC"), {}, "cannot write the unit of the column 'x' in: " + path + "; it holds a tab" + card},
        {described("", ""), {{"TAB", "a\tb", ""}},
         "cannot write the keyword TAB in: " + path + "; its value holds a tab" + card},
        {described("", ""), {{"DEL", "a\x7f", ""}},
         "cannot write the keyword DEL in: " + path + "; its value holds the control character 0x7F" + card},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(message_of([&] { pravol::io::write(path, r.columns, 0, noRows, options(9, r.keywords)); }, &function),
                  r.message);
        EXPECT_EQ(function, "operator()");
    }
    // Column names are never cut or changed: what fits a card is read back by its name, the rest refused.
    const std::string longest = std::string(66, 'n') + "'";
    const std::string tooLong = "' needs more than the 68 characters of a FITS card value, its quotes counting twice";
    const std::pair<std::string, std::string> names[] = {
        {std::string(69, 'n'), tooLong},
        {longest + "n", tooLong},
        {"caf\xc3\xa9", "' holds the byte 0xC3, which is not ASCII" + card},
    };
    for (const auto& [name, why] : names) {
        EXPECT_EQ(message_of([&] { pravol::io::write(path, {doubles(name, {1.0})}, options()); }, &function),
                  "cannot create the binary table in: " + path + "; the column name '" + name + why);
        EXPECT_EQ(function, "operator()");
    }
    // None of the refusals above touched the planted file.
    EXPECT_EQ(contents(path), previous);
    pravol::io::write(path, {doubles(longest, {2.5})}, options());
    EXPECT_EQ(read(path, {longest}).values, (std::vector<double>{2.5}));
    EXPECT_TRUE(mutex_free());
}

TEST_F(TableFiles, FitsLongTextsKeepEveryQuote) {
    const std::string path = file("quotes.fits");
    const std::string q35(35, '\''), q68(68, '\'');
    // Pairs of quotes have to stay whole across cards, in all these mixes of quotes, letters,
    // spaces, slashes and '&'.
    const std::vector<std::string> values = {
        q35,
        q68,
        std::string(43, '\'') + "b" + std::string(24, '\''),  // the library's own splitting never ends on it
        std::string(31, '\'') + "b" + std::string(15, '\'') + "b" + std::string(20, '\''),
        std::string(60, 'a') + std::string(8, '\''),
        "'a''ba'ba''ba'''b''''a'abb'b''ab'a''b'''''b'bbb'b'bb'a''a'''''ab",
        std::string(33, 'a') + q35,
        " '" + std::string(40, ' ') + "''" + std::string(24, 'x'),
        "a'/b" + std::string(33, '\'') + "/'& '",
        std::string(33, '\'') + "&a",  // the '&' of the text before the continuation mark
    };
    const std::vector<std::string> comments = {"", "note", std::string(100, 'c')};
    std::vector<Keyword> keywords;
    // Each value is paired with an empty, a short and a long comment, under names like Q3_2 (value
    // 3, comment 2).
    for (std::size_t v = 0; v < values.size(); ++v)
        for (std::size_t c = 0; c < comments.size(); ++c)
            keywords.push_back({"Q" + std::to_string(v) + "_" + std::to_string(c), values[v], comments[c]});
    Column x = doubles("x", {1.0});
    x.description = std::string(34, '\'') + std::string(100, 'd');
    pravol::io::write(path, {x}, options(9, keywords));

    fitsfile* f = nullptr;
    int status = 0;
    ASSERT_EQ(ffdkopn(&f, path.c_str(), READONLY, &status), 0);
    ffmahd(f, 2, nullptr, &status);
    // The status is reset after each lookup, so one failed keyword is reported as "<status n>"
    // without hiding the rest.
    const auto text_of = [&](const std::string& name) {
        char* text = nullptr;
        ffgkls(f, name.c_str(), &text, nullptr, &status);
        const std::string read = status == 0 ? std::string(text) : "<status " + std::to_string(status) + ">";
        int freeStatus = 0;
        if (text != nullptr) fffree(text, &freeStatus);
        status = 0;
        return read;
    };
    for (const Keyword& k : keywords) EXPECT_EQ(text_of(k.name), k.value) << k.name;
    EXPECT_EQ(text_of("TCOMM1"), x.description);
    ffclos(f, &status);
    // Full cards, no quote split from its double, and the comment once, on the last card of its value.
    const Header h = header_of(path);
    std::size_t first = 0;
    while (first < h.cards.size() && h.cards[first].rfind("Q1_1 ", 0) != 0) ++first;
    ASSERT_LT(first + 2, h.cards.size());
    // 68 quotes double to 136 characters: 66 on each of the first two cards, followed by '&', and
    // 4 on the last. That makes 33 + 33 + 2 = 68 quotes.
    EXPECT_EQ(trimmed(h.cards[first]), "Q1_1    = '" + std::string(66, '\'') + "&'");
    EXPECT_EQ(trimmed(h.cards[first + 1]), "CONTINUE  '" + std::string(66, '\'') + "&'");
    EXPECT_EQ(trimmed(h.cards[first + 2]), "CONTINUE  '" + std::string(4, '\'') + "'" + std::string(14, ' ') + " / note");
}

TEST_F(TableFiles, FitsLongTextsWithoutQuotesAreSplitAsTheLibrarySplitsThem) {
    // The cards the library's own long-string routine makes for the same texts.
    const std::vector<std::string> texts = {std::string(69, 'a'), std::string(135, 'b'), std::string(136, 'c'),
                                            std::string(300, 'd')};
    const std::string reference = file("reference.fits");
    fitsfile* f = nullptr;
    int status = 0;
    ASSERT_EQ(ffdkinit(&f, reference.c_str(), &status), 0);
    char name[] = "x", form[] = "1D";
    char* names[] = {name};
    char* forms[] = {form};
    // The reference file is written by ffpkls itself into a one-column table created with ffcrtb.
    ffcrtb(f, BINARY_TBL, 1, 1, names, forms, nullptr, nullptr, &status);
    std::vector<Column> columns;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        ffpkls(f, ("TCOMM" + std::to_string(k + 1)).c_str(), texts[k].c_str(), nullptr, &status);
        columns.push_back(doubles("c" + std::to_string(k), {1.0}));
        columns.back().description = texts[k];
    }
    ffclos(f, &status);
    ASSERT_EQ(status, 0);
    const std::string path = file("ours.fits");
    pravol::io::write(path, columns, options());
    const auto long_string_cards = [](const Header& h) {
        std::vector<std::string> cards;
        for (const std::string& card : h.cards)
            if (card.rfind("TCOMM", 0) == 0 || card.rfind("CONTINUE", 0) == 0) cards.push_back(card);
        return cards;
    };
    const std::vector<std::string> expected = long_string_cards(header_of(reference));
    // 2 + 2 + 3 + 5 cards for 69, 135, 136 and 300 characters. This fits 67 characters on each
    // card that ends with '&' and up to 68 on the last: 135 = 67 + 68 needs two cards, while 136 =
    // 67 + 67 + 2 needs three.
    EXPECT_EQ(expected.size(), 2u + 2u + 3u + 5u);
    EXPECT_EQ(long_string_cards(header_of(path)), expected);
}

TEST_F(TableFiles, FitsEmptyTableKeepsItsHeader) {
    const std::string path = file("empty.fits");
    Column x = column("x", 'D', "position", "Mpc/h");
    // The filler must never be called for 0 rows; ADD_FAILURE records it if it is.
    pravol::io::write(path, {x, column("n", 'K', "count", "")}, 0,
                      pravol::io::RowFiller([](std::uint64_t, std::vector<double>&, std::vector<std::int64_t>&) {
                          ADD_FAILURE() << "no row to fill";
                      }),
                      options(9, {{"NOBJECTS", "0", ""}}));
    const Header h = header_of(path);
    // The header keeps its column names, formats, descriptions, unit and caller keywords even when
    // NAXIS2 is 0.
    EXPECT_EQ(trimmed(h.card("NAXIS2")).substr(0, 30), "NAXIS2  =                    0");
    for (const char* name : {"TTYPE1", "TTYPE2", "TFORM1", "TFORM2", "TCOMM1", "TCOMM2", "TUNIT1", "NOBJECTS"})
        EXPECT_NE(h.card(name), "") << name;
    const Table t = read(path, {"x"}, {"n"});
    EXPECT_EQ(t.nRows, 0u);
    EXPECT_EQ(t.nColumns, 1u);
    EXPECT_EQ(t.nIntegerColumns, 1u);
    EXPECT_TRUE(t.values.empty());
}

TEST_F(TableFiles, FitsOverwritesAndTakesNamesLiterally) {
    // Names CFITSIO would otherwise read as a filter, a URL, stdout or a home directory.
    for (const std::string name : {"a[1].fits", "-.fits", "!b.fits", "mem:x.fits", "~tilde.fits", "c(1).fits"}) {
        const std::string path = file(name);
        put(path, std::string(5000, 'z'));
        pravol::io::write(path, {doubles("x", {1, 2, 3})}, options());
        pravol::io::write(path, {doubles("x", {4, 5})}, options());
        EXPECT_EQ(read(path, {"x"}).values, (std::vector<double>{4, 5})) << name;
        EXPECT_EQ(std::filesystem::file_size(path) % 2880, 0u) << name;
    }
    // A name starting with '~' is relative, as the file system sees it.
    const auto previous = std::filesystem::current_path();
    // '~' is not expanded to the home folder; the working directory is restored afterwards.
    std::filesystem::current_path(folder);
    pravol::io::write("~home.fits", {doubles("x", {9})}, options());
    EXPECT_EQ(read("~home.fits", {"x"}).values, (std::vector<double>{9}));
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(folder / "~home.fits"));
}

TEST_F(TableFiles, FitsGzNamesAreWrittenGzipped) {
    // Large enough for the file to grow over many FITS blocks.
    std::vector<double> x(100000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.25 * static_cast<double>(i) - 7.0;
    for (const std::string name : {"t.fits.gz", "T.Fits.GZ", "a[1].fits.gz"}) {
        const std::string path = file(name);
        // The planted 5000 bytes must not survive in front of the compressed data.
        put(path, std::string(5000, 'z'));
        pravol::io::write(path, {doubles("x", x), int64s("n", std::vector<std::int64_t>(x.size(), -3))}, options());
        const std::string bytes = contents(path);
        ASSERT_GE(bytes.size(), 2u) << name;
        // These are the two bytes that open every gzip stream.
        EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b") << name;
        const Table t = read(path, {"x"}, {"n"});
        EXPECT_EQ(t.values, x) << name;
        EXPECT_EQ(t.integers, std::vector<std::int64_t>(x.size(), -3)) << name;
    }

    // A failure part-way still closes the file, and leaves none.
    const std::string path = file("failed.fits.gz");
    EXPECT_EQ(message_of([&] {
                  // The 'J' value 0.5 at row 3 fails partway through; the compressed file is
                  // closed and removed, and the mutex is free.
                  pravol::io::write(path, {column("x", 'D'), column("flag", 'J')}, 10,
                                    pravol::io::DoubleRowFiller([](std::uint64_t row, std::vector<double>& d) {
                                        d[0] = static_cast<double>(row);
                                        d[1] = row == 3 ? 0.5 : 1.0;
                                    }),
                                    options());
              }),
              "the 'J' column 'flag' holds 0.5 at row 3; a 'J' value must be an integer in [-2147483648, 2147483647]");
    EXPECT_TRUE(mutex_free());
    EXPECT_FALSE(std::filesystem::exists(path));

    const std::string unwritable = file("no/such/folder/t.fits.gz");
    std::string function;
    // The staged-file message for a missing folder is raised inside a lambda, unlike the ASCII
    // case, which reports write_ascii.
    EXPECT_EQ(message_of([&] { pravol::io::write(unwritable, {doubles("x", {1})}, options()); }, &function),
              "cannot create the output file: " + unwritable + "; a write needs to create a file beside it, in the folder " +
                  file("no/such/folder") + ", and that fails: No such file or directory");
    EXPECT_EQ(function, "operator()");
    EXPECT_TRUE(mutex_free());
}

TEST_F(TableFiles, FitsReaderRefusals) {
    std::string function;
    const std::string missing = file("missing.fits");
    // A missing file and a text file give the same message; CFITSIO does not tell them apart here.
    EXPECT_EQ(message_of([&] { read(missing, {"x"}); }, &function),
              "cannot open the input file, or it is not a valid FITS file: " + missing);
    EXPECT_EQ(function, "operator()");
    const std::string text = file("text.fits");
    put(text, "###   x\n1\n");
    EXPECT_EQ(message_of([&] { read(text, {"x"}); }),
              "cannot open the input file, or it is not a valid FITS file: " + text);

    // Only a primary HDU, and an image as the first extension.
    const std::string primary = file("primary.fits");
    const std::string image = file("image.fits");
    // The primary file has only a primary image. The image file adds an image as its first
    // extension, which is not a table.
    for (const std::string& p : {primary, image}) {
        fitsfile* f = nullptr;
        int status = 0;
        ffdkinit(&f, p.c_str(), &status);
        long axes[1] = {4};
        ffcrim(f, FLOAT_IMG, 1, axes, &status);
        if (p == image) ffcrim(f, FLOAT_IMG, 1, axes, &status);
        ffclos(f, &status);
        ASSERT_EQ(status, 0);
    }
    EXPECT_EQ(message_of([&] { read(primary, {"x"}); }, &function),
              "the first extension cannot be accessed in: " + primary);
    EXPECT_EQ(function, "operator()");
    EXPECT_EQ(message_of([&] { read(image, {"x"}); }), "the first extension of " + image + " is not a table");

    const std::string path = file("table.fits");
    pravol::io::write(path, {doubles("ra", {1}), doubles("dec", {2}), int32s("n", {3})}, options());
    EXPECT_EQ(message_of([&] { read(path, {"ra", "z"}); }, &function),
              "the column 'z' was not found in: " + path + "; the table names: ra, dec, n");
    EXPECT_EQ(function, "operator()");
    // "RA" matches ra in any letter case, so it is the same column requested twice.
    EXPECT_EQ(message_of([&] { read(path, {"ra"}, {"RA"}); }),
              "the column 'RA' of " + path + " is requested more than once");
    // dec is refused as an integer column even though its only value, 2, is whole.
    EXPECT_EQ(message_of([&] { read(path, {}, {"dec"}); }),
              "the column 'dec' of " + path + " is requested as an integer column, but its values are not integers");
    // Template characters of the library apply; an ambiguous template is not found.
    EXPECT_EQ(read(path, {"de*"}).values, (std::vector<double>{2}));
    // "*" matches all three columns, so it is ambiguous and treated as not found.
    EXPECT_EQ(message_of([&] { read(path, {"*"}); }),
              "the column '*' was not found in: " + path + "; the table names: ra, dec, n");
    // The delimiter and comment characters do not matter for FITS.
    EXPECT_EQ(pravol::io::read(path, {"ra"}, {"n"}, '#', ' ').integers, (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(mutex_free());
}

TEST_F(TableFiles, FitsJFailureComesAfterTheChunkAndClosesTheFile) {
    const std::string path = file("chunk.fits");
    std::vector<std::uint64_t> requested;
    // Records each row it is asked for, to show how far the writer got before the check failed.
    const pravol::io::DoubleRowFiller fill = [&](std::uint64_t row, std::vector<double>& d) {
        requested.push_back(row);
        d[0] = static_cast<double>(row);
        d[1] = row == 3 ? 2147483648.0 : 1.0;
    };
    std::string function;
    EXPECT_EQ(message_of([&] { pravol::io::write(path, {column("x", 'D'), column("flag", 'J')}, 10, fill, options()); },
                         &function),
              "the 'J' column 'flag' holds 2147483648 at row 3; a 'J' value must be an integer in [-2147483648, "
              "2147483647]");
    EXPECT_EQ(function, "check_integer_value");
    // The chunk the library recommends for so narrow a table holds all ten rows.
    EXPECT_EQ(requested, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(mutex_free());
    // Closed, and removed: no table whose last rows were never written.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

TEST_F(TableFiles, FitsMutexIsHeldFromCreateToCloseAndReleasedOnFailure) {
    const std::string path = file("mutex.fits");
    bool heldInCallback = false;
    pravol::io::write(path, {column("x", 'D')}, 2,
                      pravol::io::DoubleRowFiller([&](std::uint64_t row, std::vector<double>& d) {
                          // The probe runs on another thread, so the mutex must be held through
                          // the callback.
                          heldInCallback = !mutex_free();
                          d[0] = static_cast<double>(row);
                      }),
                      options());
    EXPECT_TRUE(heldInCallback);
    EXPECT_TRUE(mutex_free());

    // A read waits for another FITS operation of the process.
    {
        std::unique_lock<std::mutex> held(pravol::internal::fits_mutex);
        auto reading = std::async(std::launch::async, [&] { return read(path, {"x"}).nRows; });
        // 200 ms without a result shows the read is waiting on the mutex; once it is unlocked, the
        // read finishes.
        EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        held.unlock();
        EXPECT_EQ(reading.get(), 2u);
    }

    // An exception of the callback passes unchanged, after the file was closed;
    // the file written before stays.
    struct Stop {};
    // The Stop thrown at row 2 passes through unchanged, and the 2-row file written before stays.
    EXPECT_THROW(pravol::io::write(path, {column("x", 'D')}, 5,
                                   pravol::io::DoubleRowFiller([](std::uint64_t row, std::vector<double>&) {
                                       if (row == 2) throw Stop{};
                                   }),
                                   options()),
                 Stop);
    EXPECT_TRUE(mutex_free());
    EXPECT_EQ(read(path, {"x"}).nRows, 2u);

    // Failures at create, at a column and at a keyword leave the mutex free.
    const std::string inMissingFolder = file("no/folder/t.fits");
    std::string function;
    EXPECT_EQ(message_of([&] { pravol::io::write(inMissingFolder, {doubles("x", {1})}, options()); }, &function),
              "cannot create the output file: " + inMissingFolder +
                  "; a write needs to create a file beside it, in the folder " + file("no/folder") +
                  ", and that fails: No such file or directory");
    EXPECT_EQ(function, "operator()");
    EXPECT_TRUE(mutex_free());
    EXPECT_THROW(read(path, {"absent"}), Error);
    EXPECT_TRUE(mutex_free());
    EXPECT_THROW(read(inMissingFolder, {"x"}), Error);
    EXPECT_TRUE(mutex_free());
}

namespace {

// Replaces the first card of the file (the last one when asked) that starts
// with start by card, padded to 80 bytes; a card not found fails the test.
void patch_card(const std::string& path, const std::string& start, std::string card, bool last = false) {
    // Cards are scanned in 80-byte steps from the start of the file, across every HDU. With last
    // set, the scan goes on to the final match, as needed for END.
    std::string bytes = contents(path);
    std::size_t at = bytes.size();
    for (std::size_t k = 0; k + 80 <= bytes.size(); k += 80) {
        if (bytes.compare(k, start.size(), start) != 0) continue;
        at = k;
        if (!last) break;
    }
    // A card that is not found fails this helper, and the file is left untouched.
    ASSERT_LE(at + 80, bytes.size()) << start;
    card.resize(80, ' ');
    bytes.replace(at, 80, card);
    put(path, bytes);
}

}  // namespace

TEST_F(TableFiles, FitsHeadersAreCheckedBeforeTheLibraryParsesThem) {
    const std::string path = file("corrupt.fits");
    const auto write_table = [&] {
        pravol::io::write(path, {doubles("x", {1, 2, 3})}, options(9, {{"NOBJECTS", "3", "rows"}}));
    };
    struct Case {
        std::string start;  // of the card replaced
        std::string card;
        std::string message;  // after "<path> has a corrupt FITS header: "
    };
    const std::string a70(70, 'A');
    // Cards of HDU 2 are numbered from 1: XTENSION, BITPIX, NAXIS, NAXIS1, NAXIS2 (5), PCOUNT,
    // GCOUNT, TFIELDS (8), TTYPE1 (9), TFORM1 (10), then NOBJECTS (11), since x has no description
    // or unit. The NOBJECTS cases replace card 11 with TSCAL1 or TNULL1. Non-printable bytes are
    // refused even in a comment, in either HDU.
    const std::vector<Case> cases = {
        // Values the library copies into fixed buffers or converts with a fixed-size message.
        {"TTYPE1  = ", "TTYPE1  = " + a70,
         "the value of TTYPE1 (HDU 2, card 9) is not a quoted string closed on its card: " + a70},
        {"TTYPE1  = ", "TTYPE1  = 'x", "the value of TTYPE1 (HDU 2, card 9) is not a quoted string closed on its card: 'x"},
        {"TFORM1  = ", "TFORM1  = 1D", "the value of TFORM1 (HDU 2, card 10) is not a quoted string closed on its card: 1D"},
        // The library takes these names for the first column's too.
        {"TTYPE1  = ", "TTYPE01 = " + a70,
         "the value of TTYPE01 (HDU 2, card 9) is not a quoted string closed on its card: " + a70},
        {"TTYPE1  = ", "HIERARCH TTYPE1 = " + std::string(62, 'A'),
         "the value of TTYPE1 (HDU 2, card 9) is not a quoted string closed on its card: " + std::string(62, 'A')},
        {"NAXIS2  = ", "NAXIS2  = 1.5", "the value of NAXIS2 (HDU 2, card 5) is not an integer in the 64-bit range: 1.5"},
        {"NAXIS2  = ", "NAXIS2  = 99999999999999999999",
         "the value of NAXIS2 (HDU 2, card 5) is not an integer in the 64-bit range: 99999999999999999999"},
        {"NAXIS2  = ", "NAXIS2  =                    3 junk",
         "the value of NAXIS2 (HDU 2, card 5) is not an integer in the 64-bit range: 3 junk"},
        // The library would allocate and clear a column record for each.
        {"TFIELDS = ", "TFIELDS = 100000000", "the value of TFIELDS (HDU 2, card 8) is not an integer in [0, 999]: 100000000"},
        {"NOBJECTS= ", "TSCAL1  = 1E400", "the value of TSCAL1 (HDU 2, card 11) is not a finite number: 1E400"},
        {"NOBJECTS= ", "TNULL1  = T", "the value of TNULL1 (HDU 2, card 11) is not an integer in the 64-bit range or a "
                                      "quoted string: T"},
        {"NOBJECTS= ", "NOBJECTS=                    3 / a\tb",
         "HDU 2, card 11 holds the byte 0x09; a header card is 80 printable ASCII characters"},
        {"SIMPLE  = ", "SIMPLE  =                    T / \xff",
         "HDU 1, card 1 holds the byte 0xFF; a header card is 80 printable ASCII characters"},
        {"BITPIX  = ", "BITPIX  =                   16 / " + std::string(1, '\0'),
         "HDU 1, card 2 holds the byte 0x00; a header card is 80 printable ASCII characters"},
    };
    for (const Case& c : cases) {
        write_table();
        patch_card(path, c.start, c.card);
        std::string function;
        EXPECT_EQ(message_of([&] { read(path, {"x"}); }, &function), path + " has a corrupt FITS header: " + c.message)
            << c.card;
        // Each refusal has to release the mutex, or the next read would block.
        EXPECT_TRUE(mutex_free());
    }

    // What the library reads without harm, or never parses, still reads.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"NOBJECTS= ", "JUNK    = " + a70},        // a keyword of the caller's own
        {"NOBJECTS= ", "TUNIT1  ="},               // an undefined value
        {"NOBJECTS= ", "TZERO1  = 0.0D0 / zero"},  // a D exponent and a comment
        {"NOBJECTS= ", "COMMENT   = '" + a70},     // commentary text
        {"TTYPE1  = ", "TTYPE1  = 'x'/ the position"},
    };
    for (const auto& [start, card] : accepted) {
        write_table();
        patch_card(path, start, card);
        EXPECT_EQ(read(path, {"x"}).values, (std::vector<double>{1, 2, 3})) << card;
    }

    // Without an END card the header would run on into the data.
    pravol::io::write(path, {column("x", 'D')}, 0, pravol::io::DoubleRowFiller([](std::uint64_t, std::vector<double>&) {}),
                      options());
    patch_card(path, "END     ", "", true);
    EXPECT_EQ(message_of([&] { read(path, {"x"}); }), path + " has a corrupt FITS header: no END card ends the header "
                                                      "of HDU 2; the search for it stopped at the end of the file, "
                                                      "after card 36");
}

TEST_F(TableFiles, FitsTableDataMustBeInTheFileBeforeItIsAllocated) {
    const std::string path = file("short.fits");
    const auto message = [&](const std::string& rows, const std::string& rowBytes, const std::string& heap,
                             std::size_t data) {
        return path + " declares a table of " + rows + " rows of " + rowBytes + " bytes and a heap of " + heap +
               " bytes, which its " + std::to_string(data) + " bytes of data cannot hold; it is truncated or corrupt";
    };
    struct Case {
        std::string start;
        std::string card;
        std::string rows, heap;
    };
    // Each row holds x and n, 8 bytes each, so 16 bytes. The file holds one 2880-byte data block,
    // far below 100000000 rows or the maximum int64, and below a heap of 10000 bytes.
    const std::vector<Case> cases = {
        // 8 KB whose header claims 2.3 GB, and the most rows a header can claim.
        {"NAXIS2  = ", "NAXIS2  =            100000000", "100000000", "0"},
        {"NAXIS2  = ", "NAXIS2  =  9223372036854775807", "9223372036854775807", "0"},
        {"PCOUNT  = ", "PCOUNT  =                10000", "3", "10000"},
    };
    for (const Case& c : cases) {
        pravol::io::write(path, {doubles("x", {1, 2, 3}), int64s("n", {4, 5, 6})}, options());
        patch_card(path, c.start, c.card);
        std::string function;
        EXPECT_EQ(message_of([&] { read(path, {"x"}, {"n"}); }, &function), message(c.rows, "16", c.heap, 2880))
            << c.card;
        EXPECT_EQ(function, "operator()");
        EXPECT_TRUE(mutex_free());
    }
    // Cut within the data.
    pravol::io::write(path, {doubles("x", std::vector<double>(1000, 0.5))}, options());
    // 2 * 2880 covers the primary and extension headers; 1000 rows of 8 bytes make 8000 data
    // bytes. Cutting 8 leaves 7992, one row short.
    put(path, contents(path).substr(0, 2 * 2880 + 8000 - 8));
    EXPECT_EQ(message_of([&] { read(path, {"x"}); }), message("1000", "8", "0", 7992));
}

// ---------------------------------------------------------------------------
// Replacing the target: a write that fails keeps the previous file byte for
// byte and leaves no other file; one that succeeds looks like a plain create.

namespace {

// One name for each writing path: ASCII, FITS and gzipped FITS.
const char* const kFormats[] = {"t.txt", "t.fits", "t.fits.gz"};
const std::string kPrevious = "the previous file\n";

// Rows enough to outgrow the small file systems below, spread so that gzip
// cannot shrink them much; flag is a 'J' column that overflows at badRow.
void write_large(const std::string& path, std::uint64_t nRows, std::uint64_t badRow) {
    // sin times 1e5 at 17 digits gives text and bytes that gzip cannot shrink much. Passing badRow
    // = nRows means no row overflows, so the write succeeds.
    pravol::io::write(path, {column("x", 'D'), column("flag", 'J')}, nRows,
                      pravol::io::DoubleRowFiller([badRow](std::uint64_t row, std::vector<double>& d) {
                          d[0] = std::sin(static_cast<double>(row)) * 1e5;
                          d[1] = row == badRow ? 2147483648.0 : 1.0;
                      }),
                      options(17));
}

// A small tmpfs mounted over a folder for the scope, when the test may mount one.
struct SmallFileSystem {
    // Mounting needs root; elsewhere mounted stays false and the folder is an ordinary one.
    // MNT_DETACH unmounts even if the folder is still in use.
    std::filesystem::path at;
    bool mounted = false;
    explicit SmallFileSystem(std::filesystem::path folder) : at(std::move(folder)) {
        std::filesystem::create_directories(at);
        mounted = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=128k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// Runs f in a child process whose files may not grow beyond limit bytes, as
// under ulimit -f. Its exit status: 0 when f threw a pravol::Error, 1 when it
// returned, 2 when it threw anything else; above 100 when a signal ended it.
int with_file_size_limit(rlim_t limit, const std::function<void()>& f) {
    // _exit ends the child without running the test framework's cleanup or static destructors. -1
    // means the fork or the wait failed.
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const rlimit bound{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &bound);
        // Without this the first write past the limit ends the process.
        ::signal(SIGXFSZ, SIG_IGN);
        try {
            f();
        } catch (const Error&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

// The same two failures hit every format, with and without a previous file: one from the 'J' check
// and one from the callback, both at the last of 20000 rows. The folder must then hold only the
// target, or nothing.
TEST_F(TableFiles, FailedWritesKeepThePreviousFileAndLeaveNothingElse) {
    struct Stop {};
    for (const char* name : kFormats) {
        const std::string path = file(name);
        for (const bool existing : {false, true}) {
            if (existing) put(path, kPrevious);
            // A 'J' value that overflows at the last of 20000 rows, after every other row was written.
            EXPECT_EQ(message_of([&] { write_large(path, 20000, 19999); }),
                      "the 'J' column 'flag' holds 2147483648 at row 19999; a 'J' value must be an integer in "
                      "[-2147483648, 2147483647]")
                << name;
            EXPECT_EQ(std::filesystem::exists(path), existing) << name;
            if (existing) EXPECT_EQ(contents(path), kPrevious) << name;
            // An exception of the callback at the last row.
            EXPECT_THROW(pravol::io::write(path, {column("x", 'D')}, 20000,
                                           pravol::io::DoubleRowFiller([](std::uint64_t row, std::vector<double>& d) {
                                               if (row == 19999) throw Stop{};
                                               d[0] = static_cast<double>(row);
                                           }),
                                           options()),
                         Stop)
                << name;
            EXPECT_EQ(names_in(folder), existing ? std::vector<std::string>{name} : std::vector<std::string>{})
                << name;
            if (existing) EXPECT_EQ(contents(path), kPrevious) << name;
            EXPECT_TRUE(mutex_free());
        }
        // A write that succeeds still replaces the file.
        put(path, kPrevious);
        // 300 rows with no bad row replace the planted file, and no staged file remains.
        write_large(path, 300, 300);
        EXPECT_EQ(read(path, {"x"}).nRows, 300u) << name;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
}

TEST_F(TableFiles, WritesThatRunOutOfRoomKeepThePreviousFile) {
    bool tried = false;
    {
        // A full file system, where the system reports no space left.
        SmallFileSystem small(folder / "small");
        // The message names the step where each format met the full disk: the flush for text,
        // writing column x for FITS, and the close for gzipped FITS.
        if (small.mounted) {
            tried = true;
            for (const char* name : kFormats) {
                const std::string path = (small.at / name).string();
                put(path, kPrevious);
                const std::string message = message_of([&] { write_large(path, 20000, 20000); });
                const std::string failed = name == std::string("t.txt") ? "cannot complete writing the output file: "
                                           : name == std::string("t.fits") ? "cannot write the column 'x' in: "
                                                                           : "cannot close the output FITS file: ";
                EXPECT_EQ(message, failed + path + ": No space left on device") << name;
                EXPECT_EQ(contents(path), kPrevious) << name;
                EXPECT_EQ(names_in(small.at), std::vector<std::string>{name});
                EXPECT_TRUE(mutex_free());
                std::filesystem::remove(path);
            }
        }
    }
#ifdef __linux__
    // A limit on the size of a file, where the system reports the file too large.
    tried = true;
    for (const char* name : kFormats) {
        const std::string path = file(name);
        put(path, kPrevious);
        // Exit status 0 means the child's write threw a pravol::Error rather than being killed by
        // SIGXFSZ.
        EXPECT_EQ(with_file_size_limit(64 * 1024, [&] { write_large(path, 20000, 20000); }), 0) << name;
        EXPECT_EQ(contents(path), kPrevious) << name;
        std::vector<std::string> left = names_in(folder);
        // "small" is the mount folder made by SmallFileSystem, and it is left out of the listing.
        left.erase(std::remove(left.begin(), left.end(), "small"), left.end());
        EXPECT_EQ(left, std::vector<std::string>{name});
        std::filesystem::remove(path);
    }
#endif
    if (!tried) GTEST_SKIP() << "neither a small file system nor a file size limit can be had here";
}

TEST_F(TableFiles, AReplacedFileKeepsItsModeAndOwner) {
    namespace fs = std::filesystem;
    // With umask 027, a new file gets 0666 & ~027 = 0640.
    const ::mode_t previousMask = ::umask(027);
    for (const char* name : kFormats) {
        const std::string path = file(name);
        // A new file gets 0666 less the umask.
        write_large(path, 3, 3);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u) << name;
        // A replaced file keeps its own mode, whatever the umask: a private file stays private.
        for (const ::mode_t mode : {0600u, 0640u, 0644u, 0755u}) {
            fs::remove(path);
            put(path, kPrevious);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            write_large(path, 3, 3);
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, mode) << name << " " << std::oct << mode;
            EXPECT_EQ(read(path, {"x"}).nRows, 3u) << name;
        }
        // And its owner and group, where the process may set them.
        if (::geteuid() == 0) {
            // Only root can give a file another owner, so these checks run only then.
            ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
            write_large(path, 3, 3);
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 4321u) << name;
            EXPECT_EQ(info.st_gid, 8765u) << name;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
        }
        fs::remove(path);
        // A link is followed: the file it names is replaced, the link stays.
        fs::create_directories(folder / "elsewhere");
        const fs::path linked = folder / "elsewhere" / name;
        put(linked.string(), kPrevious);
        const fs::path link = folder / (std::string("link-") + name);
        // The link is relative, so it resolves inside the test folder.
        fs::create_symlink(fs::path("elsewhere") / name, link);
        write_large(link.string(), 4, 4);
        EXPECT_TRUE(fs::is_symlink(link)) << name;
        EXPECT_EQ(read(linked.string(), {"x"}).nRows, 4u) << name;
        // A dangling link makes the file it names.
        fs::remove(linked);
        write_large(link.string(), 5, 5);
        EXPECT_EQ(read(linked.string(), {"x"}).nRows, 5u) << name;
        EXPECT_EQ(names_in(folder / "elsewhere"), std::vector<std::string>{name});
        fs::remove_all(folder / "elsewhere");
        fs::remove(link);
        fs::remove(path);
    }
    ::umask(previousMask);

    // A FITS file is written with seeks: a pipe or a device is refused and left as it is.
    std::string function;
    const std::string pipe = file("pipe.fits");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string seeks = ", not a regular file, and a FITS file is written with seeks, which only a regular file "
                              "allows; write it to a regular file";
    // A FIFO is refused before anything is opened on it, so no writer blocks on its missing
    // reader.
    EXPECT_EQ(message_of([&] { write_large(pipe, 3, 3); }, &function),
              "cannot create the output file: " + pipe + " is a pipe" + seeks);
    EXPECT_EQ(function, "operator()");
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(mutex_free());
    // A folder is no file.
    for (const std::string name : {"folder.txt", "folder.fits"}) {
        const std::string path = file(name);
        fs::create_directories(path);
        // The ASCII path fails on open with the system's "Is a directory"; the FITS path fails the
        // regular-file check.
        EXPECT_EQ(message_of([&] { write_large(path, 3, 3); }),
                  name == "folder.txt" ? "cannot open the output file: " + path + ": Is a directory"
                                       : "cannot create the output file: " + path + " is a folder" + seeks);
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"folder.fits", "folder.txt", "pipe.fits"}));
    // A file the caller may not write is refused, as a plain open refuses it.
    if (::geteuid() != 0) {
        // Root bypasses file permissions, so this refusal can only be seen as another user.
        for (const char* name : kFormats) {
            const std::string path = file(name);
            put(path, kPrevious);
            fs::permissions(path, fs::perms::owner_read);
            EXPECT_THROW(write_large(path, 3, 3), Error) << name;
            EXPECT_EQ(contents(path), kPrevious) << name;
        }
    }
}

#ifdef __linux__
// Sets or clears the immutable attribute of a folder; false where the file
// system or the process cannot.
bool set_immutable(const std::filesystem::path& path, bool on) {
    // Setting FS_IMMUTABLE_FL needs the capability for it and a file system that supports the
    // flags, so false is returned quietly where either is missing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Where no file can be staged beside the target (an immutable folder) or
// renamed over it (a file mounted on the target), the target is written in
// place: its other links see the new file, and nothing is left beside it. A
// new file cannot be made in such a folder at all.
TEST_F(TableFiles, WritesWhereNoFileCanBeStagedAreWrittenInPlace) {
    namespace fs = std::filesystem;
    bool tried = false;
    for (const char* name : kFormats) {
        const fs::path locked = folder / "locked";
        fs::create_directories(locked);
        const std::string path = (locked / name).string();
        put(path, kPrevious);
        const std::string link = file(std::string("link-") + name);
        // The hard link lies outside the locked folder. It sees the new table only if the file is
        // rewritten in place, because a rename would give the name a new file.
        fs::create_hard_link(path, link);
        if (set_immutable(locked, true)) {
            tried = true;
            write_large(path, 30, 30);
            EXPECT_EQ(read(link, {"x"}).nRows, 30u) << name;
            EXPECT_EQ(names_in(locked), std::vector<std::string>{name});
            const std::string fresh = (locked / (std::string("new-") + name)).string();
            const std::string refused =
                name == std::string("t.txt") ? "cannot open the output file: " : "cannot create the output file: ";
            EXPECT_EQ(message_of([&] { write_large(fresh, 3, 3); }),
                      refused + fresh + "; a write needs to create a file beside it, in the folder " + locked.string() +
                          ", and that fails: Operation not permitted");
            // The flag must be cleared, or remove_all cannot empty the folder.
            EXPECT_TRUE(set_immutable(locked, false));
        }
        fs::remove_all(locked);
        fs::remove(link);
        EXPECT_TRUE(mutex_free());
    }
    if (::geteuid() == 0) {
        for (const char* name : kFormats) {
            const std::string source = file(std::string("source-") + name), target = file(name);
            put(source, kPrevious);
            put(target, "");
            // A file bind-mounted over the target cannot be renamed over, so the write has to go
            // into the mounted file, and the source sees it.
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) continue;
            tried = true;
            write_large(target, 40, 40);
            EXPECT_EQ(read(source, {"x"}).nRows, 40u) << name;
            EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string("source-") + name, name}));
            EXPECT_EQ(::umount2(target.c_str(), 0), 0);
            fs::remove(source);
            fs::remove(target);
        }
    }
    if (!tried) GTEST_SKIP() << "neither an immutable folder nor a mount over a file can be had here";
}
#endif

// ---------------------------------------------------------------------------
// Bias tables

TEST_F(TableFiles, BiasTableFromAscii) {
    const std::string path = file("bias.txt");
    // Columns 0 and 1 give redshift and bias. A third value is ignored, and comments and blank
    // lines between rows are skipped.
    put(path, "# z b\n0.1 1.2\n# between\n\n0.5 1.4 99\n1.0 1.9\n");
    const pravol::BiasTable table = pravol::io::readBiasTable(path, ' ', '#');
    EXPECT_EQ(table.redshift, (std::vector<double>{0.1, 0.5, 1.0}));
    EXPECT_EQ(table.bias, (std::vector<double>{1.2, 1.4, 1.9}));
    put(path, "0.1;1.2\n0.2;1.3\n");
    EXPECT_EQ(pravol::io::readBiasTable(path, ';', '#').bias, (std::vector<double>{1.2, 1.3}));
}

TEST_F(TableFiles, BiasTableFromFitsByCaseInsensitiveNames) {
    const std::string path = file("bias.fits");
    // FITS columns are found by the names REDSHIFT and BIAS in any letter case, so the column z is
    // ignored. A 'J' bias column is read as doubles.
    pravol::io::write(path, {doubles("z", {0, 1}), doubles("redshift", {0.2, 0.8}), int32s("bias", {1, 2})}, options());
    const pravol::BiasTable table = pravol::io::readBiasTable(path, ' ', '#');
    EXPECT_EQ(table.redshift, (std::vector<double>{0.2, 0.8}));
    EXPECT_EQ(table.bias, (std::vector<double>{1, 2}));
    pravol::io::write(path, {doubles("Z", {0.2, 0.8}), doubles("B", {1, 2})}, options());
    EXPECT_EQ(message_of([&] { pravol::io::readBiasTable(path, ' ', '#'); }),
              "the column 'REDSHIFT' was not found in: " + path + "; the table names: Z, B");
}

TEST_F(TableFiles, BiasTableRefusals) {
    const std::string path = file("bias.txt");
    const std::string fitsPath = file("bias.fits");
    struct Case {
        std::string text;
        std::string message;  // after "the bias table <path>"
    };
    const std::vector<Case> cases = {
        {"0.1 1.2\n", " holds 1 nodes; at least 2 are needed"},
        {"", " holds 0 nodes; at least 2 are needed"},
        {"# only\n# comments\n", " holds 0 nodes; at least 2 are needed"},
        {"# a\n\n# b\n0.1 1.2\n# c\n\n0.2 -1\n", ": the bias of data row 2 is -1.000000; it must be finite and positive"},
        {"0.1 1\n0.2 1\n0.2 1\n",
         ": the redshift of data row 3, 0.200000, is not greater than the one before, 0.200000; the redshifts must "
         "increase strictly"},
        {"0.1 1\nnan 1\n", ": the redshift of data row 2 is not finite"},
    };
    for (const Case& c : cases) {
        put(path, c.text);
        std::string function;
        EXPECT_EQ(message_of([&] { pravol::io::readBiasTable(path, ' ', '#'); }, &function),
                  "the bias table " + path + c.message);
        EXPECT_EQ(function, "check_bias_table");
    }
    // A NaN stored in a FITS float column reaches the validation.
    pravol::io::write(fitsPath, {doubles("REDSHIFT", {0.1, kNaN}), doubles("BIAS", {1, 1})}, options());
    EXPECT_EQ(message_of([&] { pravol::io::readBiasTable(fitsPath, ' ', '#'); }),
              "the bias table " + fitsPath + ": the redshift of data row 2 is not finite");
    // Failures of the reader pass unchanged.
    put(path, "0.1\n");
    // A reader failure passes through unchanged rather than being rephrased as a bias-table error.
    EXPECT_EQ(message_of([&] { pravol::io::readBiasTable(path, ' ', '#'); }),
              "row too short in " + path + " at line 1: found 1 column(s), but column index 1 was requested");
}

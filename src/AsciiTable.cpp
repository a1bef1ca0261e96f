// The ASCII tables: the writer, and the reader of selected columns, given by
// the names of the "###" line or by position.
#include "TableFormats.hpp"

#include "pravol/Support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>

namespace pravol {
namespace io {
namespace internal {

namespace {

bool is_separator(char c, char delimiter) { return c == delimiter || c == ' ' || c == '\t'; }

bool is_column_index(const std::string& requested) {
    if (requested.empty()) return false;
    for (char c : requested)
        if (c < '0' || c > '9') return false;
    return true;
}

// A finite double as the stream writes it at its precision, or, where that
// rounds beyond the largest double and so would read back as an infinity,
// cut toward zero at that precision instead. Only a value of 1e308 or more
// can round so far; every other is written as the stream writes it.
void write_finite(std::ostream& out, double value, int precision) {
    if (!(std::fabs(value) >= 1e308) || std::isinf(value)) {
        out << value;
        return;
    }
    std::ostringstream nearest;
    nearest.imbue(std::locale::classic());
    nearest.precision(precision);
    nearest << value;
    const std::string text = nearest.str();
    if (std::isfinite(read_number(text.c_str(), nullptr))) {
        out << text;
        return;
    }
    // The exact digits (such a value is an integer of 309), the first
    // precision of them kept and their trailing zeros dropped, as the stream
    // drops them, in the stream's exponent notation.
    char exact[400];
    const auto written =
        std::to_chars(exact, exact + sizeof exact, std::fabs(value), std::chars_format::scientific, 330);
    std::string digits = exact[0] + std::string(exact + 2, static_cast<std::size_t>(precision - 1));
    digits.erase(digits.find_last_not_of('0') + 1);
    out << (value < 0.0 ? "-" : "") << digits[0];
    if (digits.size() > 1) out << '.' << digits.substr(1);
    out << std::string(std::find(exact, written.ptr, 'e'), written.ptr);
}

// The bytes of a file built in memory. Growing them throws std::bad_alloc
// when memory runs out, which a stream passes on where badbit is among its
// exceptions.
class MemoryOutput : public std::streambuf {
public:
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::size_t used = size();
        bytes_.resize(std::max<std::size_t>(std::size_t(1) << 16, 2 * bytes_.size()));
        setp(bytes_.data(), bytes_.data() + bytes_.size());
        // pbump counts in int.
        for (; used > INT_MAX; used -= INT_MAX) pbump(INT_MAX);
        pbump(static_cast<int>(used));
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

private:
    std::vector<char> bytes_;
};

}  // namespace

void check_delimiter(char delimiter) {
    const char c = delimiter;
    const bool numeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                         c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
    if (!numeric) return;
    PRAVOL_THROW("the delimiter is '" + std::string(1, delimiter) +
                 "', which can be part of a number (as digits, letters, signs, the point, '_' and parentheses can), "
                 "so it would change the values read; choose another, such as ',', ';' or '|'");
}

void write_ascii(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                 const RowFiller& fillRow, const WriteOptions& options) {
    // The reader takes digits for a column index, so such a name could never
    // be found again; a FITS column is found by its name alone.
    for (const Column& column : columns)
        if (is_column_index(column.name))
            PRAVOL_THROW("the column name '" + column.name +
                         "' is all digits, which the ASCII reader takes for a column index; give the column a name "
                         "that is not a number, or write a FITS file");
    StagedOutput staged;
    if (!staged.prepare(path)) PRAVOL_THROW("cannot open the output file: " + path + staged.reason());
    // A file written in place is built in memory and written over the target
    // once every row has passed its checks.
    MemoryOutput memory;
    std::ofstream file;
    if (!staged.inPlace()) {
        file.open(staged.name(), std::ios::trunc | std::ios::out | std::ios::binary);
        if (!file.is_open()) PRAVOL_THROW("cannot open the output file: " + path + ": " + system_reason(errno));
    }
    std::ostream out(staged.inPlace() ? static_cast<std::streambuf*>(&memory) : file.rdbuf());
    if (staged.inPlace()) out.exceptions(std::ios::badbit);
    out.imbue(std::locale::classic());
    // Checked after each row, while errno still holds the reason of the write that failed.
    const auto unfinished = [&]() { return "cannot complete writing the output file: " + path + reason_suffix(errno); };

    for (const Keyword& keyword : options.keywords) {
        out << "## " << keyword.name << " = " << keyword.value;
        if (!keyword.comment.empty()) out << " / " << keyword.comment;
        out << '\n';
    }
    // Descriptions start three blanks after the longest described name.
    std::size_t longest = 0;
    bool described = false;
    for (const Column& column : columns) {
        if (column.description.empty() && column.unit.empty()) continue;
        described = true;
        longest = std::max(longest, column.name.size());
    }
    for (const Column& column : columns) {
        if (column.description.empty() && column.unit.empty()) continue;
        out << "# " << column.name << std::string(longest - column.name.size() + 3, ' ') << column.description;
        if (!column.unit.empty()) out << (column.description.empty() ? "[" : " [") << column.unit << ']';
        out << '\n';
    }
    if (described || !options.keywords.empty()) out << "#\n";
    out << "###";
    for (const Column& column : columns) out << "   " << column.name;
    out << '\n';
    if (!out) PRAVOL_THROW(unfinished());

    out.precision(options.precision);
    out.unsetf(std::ios::floatfield);
    std::vector<double> doubles(columns.size(), 0.0);
    std::vector<std::int64_t> integers(columns.size(), 0);
    for (std::uint64_t row = 0; row < nRows; ++row) {
        fillRow(row, doubles, integers);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (k > 0) out << ' ';
            switch (columns[k].type) {
                case 'K':
                    out << integers[k];
                    break;
                case 'J':
                    internal::check_integer_value(columns[k], row, doubles[k]);
                    out << static_cast<std::int64_t>(doubles[k]);
                    break;
                default:
                    // A stream shows a NaN with its sign bit set as "-nan".
                    if (std::isnan(doubles[k]))
                        out << "nan";
                    else
                        write_finite(out, doubles[k], options.precision);
            }
        }
        out << '\n';
        if (!out) PRAVOL_THROW(unfinished());
    }
    if (staged.inPlace()) {
        if (!staged.overwrite(memory.data(), memory.size()))
            PRAVOL_THROW("cannot complete writing the output file: " + path + staged.reason());
    } else {
        errno = 0;
        file.close();
        if (!file) PRAVOL_THROW(unfinished());
    }
    if (!staged.commit()) PRAVOL_THROW("cannot complete writing the output file: " + path + staged.reason());
}

namespace {

// The lines of an ASCII table, each without its line end, read once from one
// open file: a pipe can be read only once, and a file replaced by a rename
// while it is read must give one version, names and rows alike. A line ends
// at a line feed, a carriage return and a line feed, or a carriage return
// alone, as files from older systems end their lines. A UTF-8 byte-order mark
// before the first line is not part of it. A read that fails part-way throws
// rather than passing for the end of the file: running out of memory on a
// long line as std::bad_alloc, anything else as an Error. A line that the
// reader skips whole (one that begins with a NUL byte or the comment
// character) is passed over without being kept, however long it runs. The
// read asks `interrupted` at least every tenth of a second, while it waits
// for a stream and while bytes flow (a stream that never ends, such as
// /dev/zero, never makes it wait), and whenever a signal cuts a wait short:
// a signal that comes between two reads interrupts no wait, and would
// otherwise go unseen for as long as the stream stalls.
class AsciiInput {
public:
    AsciiInput(const std::string& path, const Interruption& interrupted)
        : path_(path), interrupted_(interrupted), buffer_(65536), asked_(std::chrono::steady_clock::now()) {
        // Not blocking, so that the wait for a FIFO's writer is a poll like
        // the wait for its bytes.
        while ((fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) interrupt();
    }
    AsciiInput(const AsciiInput&) = delete;
    AsciiInput& operator=(const AsciiInput&) = delete;
    ~AsciiInput() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool is_open() const { return fd_ >= 0; }

    // At most count of the bytes not yet read, without consuming them; fewer
    // only at the end of the file.
    std::string peek(std::size_t count) {
        while (end_ - at_ < count && more()) {
        }
        return std::string(buffer_.data() + at_, std::min(count, end_ - at_));
    }

    void skip(std::size_t count) { at_ += std::min(count, end_ - at_); }

    enum class Line { End, Kept, Skipped };

    // The next line, in line unless the reader skips it: one that begins
    // with a NUL byte or with comment, but for a name line ("###") where
    // nameLines is set.
    Line next(std::string& line, char comment, bool nameLines) {
        line.clear();
        if (afterReturn_) {
            if (at_ == end_ && !more()) return Line::End;
            afterReturn_ = false;
            if (buffer_[at_] == '\n') ++at_;
        }
        // The first three bytes, or the whole line when shorter, tell whether it is kept.
        while (end_ - at_ < 3 && std::find_if(buffer_.data() + at_, buffer_.data() + end_, is_line_end) ==
                                     buffer_.data() + end_ && more()) {
        }
        if (at_ == end_) return Line::End;
        const bool nameLine = nameLines && end_ - at_ >= 3 && std::memcmp(buffer_.data() + at_, "###", 3) == 0;
        const bool kept = buffer_[at_] != '\0' && (buffer_[at_] != comment || nameLine);
        while (true) {
            const char* const begin = buffer_.data() + at_;
            const char* const stop = std::find_if(begin, static_cast<const char*>(buffer_.data() + end_), is_line_end);
            if (kept) line.append(begin, stop);
            at_ = static_cast<std::size_t>(stop - buffer_.data());
            if (at_ < end_) {
                afterReturn_ = buffer_[at_] == '\r';
                ++at_;
                break;
            }
            if (!more()) break;
        }
        return kept ? Line::Kept : Line::Skipped;
    }

private:
    static bool is_line_end(char c) { return c == '\n' || c == '\r'; }

    // Reads more bytes after those not yet consumed; false at the end of the file.
    bool more() {
        if (eof_) return false;
        if (at_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        while (true) {
            wait_for_bytes();
            const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (n > 0) {
                end_ += static_cast<std::size_t>(n);
                // A clock read per read, and the hook asked once a tenth of a second has passed.
                if (interrupted_ && std::chrono::steady_clock::now() - asked_ >= std::chrono::milliseconds(100))
                    interrupt();
                return true;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
            if (errno == EAGAIN) continue;
            if (errno != EINTR) PRAVOL_THROW("cannot read the input file to its end: " + path_);
            interrupt();
        }
    }

    // Returns once a read will not wait: bytes have come, or the end of the
    // file, which for a FIFO comes only once a writer has come and gone.
    void wait_for_bytes() {
        pollfd entry{fd_, POLLIN, 0};
        while (true) {
            const int ready = ::poll(&entry, 1, interrupted_ ? 100 : -1);
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR) PRAVOL_THROW("cannot read the input file to its end: " + path_);
            interrupt();
        }
    }

    void interrupt() {
        asked_ = std::chrono::steady_clock::now();
        if (interrupted_) interrupted_();
    }

    const std::string& path_;
    const Interruption& interrupted_;
    std::vector<char> buffer_;
    int fd_ = -1;
    std::size_t at_ = 0, end_ = 0;
    bool eof_ = false;
    bool afterReturn_ = false;
    std::chrono::steady_clock::time_point asked_;  // when interrupted was last asked
};

// Whether bytes open a file of the lzma format of LZMA Utils, which has no
// magic number: a properties byte that names lc, lp and pb (at most 224); a
// dictionary of 2^n or 2^n + 2^(n-1) bytes from 4 KiB up, as the encoders
// round it, or of 2^32 - 1; an uncompressed size either unknown (all bits
// set) or below 256 GiB; and the range coder's first byte, always 0. These
// are the tests of xz's own format detection, with the smallest dictionary
// an encoder writes. That last byte keeps out any text without NUL bytes,
// and the smallest dictionary a line of NUL bytes.
bool is_lzma_alone(const std::string& start) {
    if (start.size() < 14) return false;
    const auto byte = [&start](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(start[k])); };
    if (byte(0) > 224 || byte(13) != 0) return false;
    std::uint64_t dictionary = 0;
    for (std::size_t k = 0; k < 4; ++k) dictionary |= byte(1 + k) << (8 * k);
    const std::uint64_t lowest = dictionary & (~dictionary + 1);
    const bool rounded = dictionary == lowest || dictionary == 3 * lowest;
    if (dictionary != 0xffffffffu && (dictionary < 4096 || !rounded)) return false;
    std::uint64_t size = 0;
    for (std::size_t k = 0; k < 8; ++k) size |= byte(5 + k) << (8 * k);
    return size == ~std::uint64_t(0) || size < (std::uint64_t(1) << 38);
}

// Whether the first line is ASCII text in UTF-16 or UTF-32 without a mark:
// in every 2 or 4 bytes, one byte in the same place holds a character (the
// line end's character too) and the others are NUL, over at least two
// characters. A stray NUL in a line of text, or NUL bytes before it, break
// that pattern, and such a file reads as text (the data pass skips a line
// that begins with NUL). Without a line end among the bytes examined, their
// whole characters are examined.
bool first_line_is_wide(const std::string& start) {
    const std::size_t end = start.find_first_of("\n\r");
    for (const std::size_t width : {std::size_t(2), std::size_t(4)}) {
        for (std::size_t place = 0; place < width; ++place) {
            if (end != std::string::npos && end % width != place) continue;
            // To the end of the line end's character, which a file cut short may not hold whole.
            const std::size_t stop = end == std::string::npos ? start.size() - start.size() % width
                                                              : end - place + width;
            if (stop < 2 * width) continue;
            bool wide = true;
            for (std::size_t k = 0; k < stop && k < start.size() && wide; ++k)
                wide = (start[k] != '\0') == (k % width == place);
            if (wide) return true;
        }
    }
    return false;
}

// What a file must not start with to be read as text: the reader would take
// any bytes for lines, and another format's bytes read as a few numbers, or
// none, without a word. The format is chosen by the name; these say which.
void check_ascii_start(AsciiInput& input, const std::string& path) {
    const std::string fitsNames = "a name ending in .fits, .fit or .fits.gz chooses the FITS reader";
    const auto compressed = [&](const char* tool, const char* decompress) {
        return std::string("is compressed with ") + tool + ", which the ASCII reader does not read; " + fitsNames +
               ", which reads compressed FITS files too, and a text file must be decompressed first (with " +
               decompress + " for example)";
    };
    // The FITS reader inflates gzip only: a FITS file packed otherwise is
    // unpacked first as well.
    const auto packed = [](const std::string& format, const char* unpack, const char* tool) {
        return "is " + format + ", which the ASCII reader does not read; " + unpack + " first (with " + tool +
               " for example); a FITS file, compressed with gzip instead under a name ending in .fits.gz, is read by "
               "the FITS reader";
    };
    const auto encoded = [](const char* encoding) {
        return std::string("starts with the byte-order mark of ") + encoding +
               ", an encoding the ASCII reader does not read; save the file as ASCII or UTF-8";
    };
    // Enough for every magic number, and for the first line of any text but
    // a very long one, whose first bytes then stand for it.
    std::string start = input.peek(4096);
    const auto starts = [&start](const std::string& bytes) { return start.compare(0, bytes.size(), bytes) == 0; };
    const auto byte = [&start](std::size_t k) { return k < start.size() ? static_cast<unsigned char>(start[k]) : 256u; };
    const char* const decompress = "decompress it";
    const char* const extract = "extract the file from it";
    std::string fault;
    if (starts("SIMPLE  =")) {
        fault = "is a FITS file (it starts with SIMPLE  =), which the ASCII reader does not read; " + fitsNames;
    } else if (starts("\x1f\x8b")) {
        fault = compressed("gzip", "zcat");
    } else if (start.size() >= 10 && starts("BZh") && start[3] >= '1' && start[3] <= '9' &&
               (start.compare(4, 6, "\x31\x41\x59\x26\x53\x59") == 0 ||
                start.compare(4, 6, "\x17\x72\x45\x38\x50\x90") == 0)) {
        // The magic of bzip2's first block, or of its end for an empty file,
        // after BZh and the block size: a text line would hardly begin so.
        fault = compressed("bzip2", "bzcat");
    } else if (starts(std::string("\xfd" "7zXZ\x00", 6))) {
        fault = packed("compressed with xz", decompress, "unxz");
    } else if (is_lzma_alone(start)) {
        fault = packed("compressed with lzma (LZMA Utils)", decompress, "unlzma");
    } else if (starts("\x1f\x9d")) {
        fault = packed("compressed with compress (a .Z file)", decompress, "uncompress");
    } else if (starts("\x28\xb5\x2f\xfd") || (byte(0) >= 0x50 && byte(0) <= 0x5f && start.compare(1, 3, "\x2a\x4d\x18") == 0)) {
        // A frame, or a skippable frame, which some writers put first.
        fault = packed("compressed with zstd", decompress, "unzstd");
    } else if (starts("PK\x03\x04") || starts("PK\x05\x06") || starts("PK\x07\x08")) {
        // A member's header, the end of an empty archive, or a split archive's mark.
        fault = packed("a zip archive", extract, "unzip");
    } else if (starts("7z\xbc\xaf\x27\x1c")) {
        fault = packed("a 7z archive", extract, "7z x");
    } else if (starts(std::string("\x00\x00\xfe\xff", 4))) {
        fault = encoded("UTF-32 (big-endian)");
    } else if (starts(std::string("\xff\xfe\x00\x00", 4))) {
        fault = encoded("UTF-32 (little-endian)");
    } else if (starts("\xfe\xff")) {
        fault = encoded("UTF-16 (big-endian)");
    } else if (starts("\xff\xfe")) {
        fault = encoded("UTF-16 (little-endian)");
    } else {
        if (starts("\xef\xbb\xbf")) {
            input.skip(3);
            start.erase(0, 3);
        }
        if (first_line_is_wide(start))
            fault = "holds NUL bytes between the characters of its first line, as text in UTF-16 or UTF-32 without a "
                    "byte-order mark does, an encoding the ASCII reader does not read; save the file as ASCII or UTF-8";
    }
    if (!fault.empty()) PRAVOL_THROW("the input file " + path + " " + fault);
}

// The white space that strtod skips before a number, in the C locale.
bool is_number_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether [begin, end) is a decimal number without an exponent, after the
// white space that strtod skips: [+-]digits[.[digits]] or [+-].digits.
bool is_plain_mantissa(const char* begin, const char* end) {
    while (begin < end && is_number_space(*begin)) ++begin;
    if (begin < end && (*begin == '+' || *begin == '-')) ++begin;
    bool digits = false;
    for (; begin < end && *begin >= '0' && *begin <= '9'; ++begin) digits = true;
    if (begin < end && *begin == '.')
        for (++begin; begin < end && *begin >= '0' && *begin <= '9'; ++begin) digits = true;
    return digits && begin == end;
}

// Reads the first number that strtod finds at or after text[at], trying each
// byte in turn, and leaves at where the read began and end after the number;
// false when the line holds none from at on. An attempt that fails skips the
// white space before failing, so the attempts at the other bytes of that run
// would all fail as well: they are passed over, which keeps a long run of
// blanks from being scanned again at each of its bytes. A mantissa followed
// directly by D or d and an integer is one number with that exponent, as
// Fortran writes double precision; strtod would read two. text ends in a NUL.
bool next_number(const char* text, std::size_t length, std::size_t& at, double& value, const char*& end) {
    while (at < length) {
        char* stop = nullptr;
        value = read_number(text + at, &stop);
        if (stop != text + at) {
            end = stop;
            if ((*stop == 'D' || *stop == 'd') && is_plain_mantissa(text + at, stop)) {
                const char* digits = stop + 1;
                if (*digits == '+' || *digits == '-') ++digits;
                const char* last = digits;
                while (*last >= '0' && *last <= '9') ++last;
                if (last > digits) {
                    std::string number(text + at, static_cast<const char*>(stop));
                    number += 'e';
                    number.append(static_cast<const char*>(stop) + 1, last);
                    value = read_number(number.c_str(), nullptr);
                    end = last;
                }
            }
            return true;
        }
        while (at < length && is_number_space(text[at])) ++at;
        ++at;
    }
    return false;
}

// Whether the data pass looks for numbers on the line; every other line is skipped.
bool is_data_candidate(const std::string& line, char comment) {
    return !line.empty() && line[0] != comment && line[0] != '\0';
}

// What the header scan found: the names of the last "###" line before the
// first data line, and the lines it has read that the data pass must still
// see, with their line numbers (a name line is an ordinary line to the data
// pass, and the first data line is data).
struct AsciiHeader {
    std::vector<std::string> names;
    bool seen = false;
    std::vector<std::pair<std::uint64_t, std::string>> pending;
    std::uint64_t lines = 0;
};

// Reads the lines up to the first data line, or to the end of the file. A
// line that the data pass skips whole is no data line.
AsciiHeader ascii_names(AsciiInput& input, char delimiter, char comment) {
    AsciiHeader result;
    std::string line;
    for (auto kind = input.next(line, comment, true); kind != AsciiInput::Line::End;
         kind = input.next(line, comment, true)) {
        ++result.lines;
        if (kind == AsciiInput::Line::Skipped || line.empty()) continue;
        if (line.compare(0, 3, "###") == 0) {
            result.seen = true;
            result.names.clear();
            std::size_t at = 3;
            while (at < line.size()) {
                while (at < line.size() && is_separator(line[at], delimiter)) ++at;
                const std::size_t start = at;
                while (at < line.size() && !is_separator(line[at], delimiter)) ++at;
                if (at > start) result.names.push_back(line.substr(start, at - start));
            }
            if (is_data_candidate(line, comment)) result.pending.emplace_back(result.lines, line);
            continue;
        }
        std::size_t at = 0;
        double value = 0.0;
        const char* end = nullptr;
        // A line without a number is skipped by the data pass as well.
        if (next_number(line.c_str(), line.size(), at, value, end)) {
            result.pending.emplace_back(result.lines, std::move(line));
            return result;
        }
    }
    return result;
}

}  // namespace

Table read_ascii(const std::string& path, const std::vector<std::string>& columns,
                 const std::vector<std::string>& integerColumns, char delimiter, char comment,
                 const Interruption& interrupted) {
    AsciiInput input(path, interrupted);
    if (!input.is_open()) PRAVOL_THROW("cannot open the input file: " + path);
    check_ascii_start(input, path);
    AsciiHeader header;
    const bool byName = std::any_of(columns.begin(), columns.end(), [](const std::string& s) { return !is_column_index(s); }) ||
                        std::any_of(integerColumns.begin(), integerColumns.end(),
                                    [](const std::string& s) { return !is_column_index(s); });
    if (byName) header = ascii_names(input, delimiter, comment);

    const auto resolve_ascii_column = [&header, &path](const std::string& requested) -> std::uint64_t {
        if (is_column_index(requested)) {
            std::uint64_t index = 0;
            for (char c : requested) {
                index = index * 10 + static_cast<std::uint64_t>(c - '0');
                // Stop before 64 bits overflow; anything above 4095 is refused anyway.
                if (index > 4095)
                    PRAVOL_THROW("the ASCII column index " + requested + " is too large; the maximum supported index is 4095");
            }
            return index;
        }
        if (!header.seen)
            PRAVOL_THROW("the column '" + requested + "' is requested by name, but " + path +
                         " has no line starting with ### naming its columns; give the column as a 0-based index");
        for (std::size_t k = 0; k < header.names.size(); ++k)
            if (header.names[k] == requested) return k;
        PRAVOL_THROW("the column '" + requested + "' was not found in " + path + "; its ### line names" +
                     listed_names(header.names));
    };

    const std::size_t nRequests = columns.size() + integerColumns.size();
    std::vector<std::uint64_t> indices;
    indices.reserve(nRequests);
    for (const std::string& requested : columns) indices.push_back(resolve_ascii_column(requested));
    for (const std::string& requested : integerColumns) indices.push_back(resolve_ascii_column(requested));

    // What each file column up to the last requested one is wanted for.
    enum Wanted : unsigned char { Unwanted, AsFloat, AsInteger };
    const std::uint64_t last = *std::max_element(indices.begin(), indices.end());
    std::vector<unsigned char> wanted(last + 1, Unwanted);
    std::vector<std::size_t> slot(last + 1, 0);
    for (std::size_t r = 0; r < nRequests; ++r) {
        const bool asFloat = r < columns.size();
        const std::string& requested = asFloat ? columns[r] : integerColumns[r - columns.size()];
        if (wanted[indices[r]] != Unwanted)
            PRAVOL_THROW("the ASCII column '" + requested + "' (index " + std::to_string(indices[r]) +
                         ") is requested more than once");
        wanted[indices[r]] = asFloat ? AsFloat : AsInteger;
        slot[indices[r]] = asFloat ? r : r - columns.size();
    }

    Table table;
    table.nColumns = columns.size();
    table.nIntegerColumns = integerColumns.size();
    std::vector<double> doubles(columns.size(), 0.0);
    std::vector<std::int64_t> integers(integerColumns.size(), 0);

    // The lines the header scan has read and the data pass must see, then
    // the rest of the file.
    std::size_t nextPending = 0;
    std::uint64_t lineNumber = header.lines;
    std::string line;
    const auto next_line = [&]() {
        if (nextPending < header.pending.size()) {
            line = std::move(header.pending[nextPending].second);
            return header.pending[nextPending++].first;
        }
        // A skipped line comes back empty, and is skipped again below.
        return input.next(line, comment, false) != AsciiInput::Line::End ? ++lineNumber : std::uint64_t(0);
    };
    for (std::uint64_t number = next_line(); number > 0; number = next_line()) {
        if (!is_data_candidate(line, comment)) continue;
        const char* text = line.c_str();
        const std::size_t length = line.size();
        std::size_t at = 0;
        std::uint64_t found = 0;
        const auto too_short = [&](std::uint64_t nFound) {
            return "row too short in " + path + " at line " + std::to_string(number) + ": found " +
                   std::to_string(nFound) + " column(s), but column index " + std::to_string(last) + " was requested";
        };
        bool complete = false;
        while (true) {
            const char* end = nullptr;
            double value = 0.0;
            if (!next_number(text, length, at, value, end)) {
                if (found == 0) break;
                PRAVOL_THROW(too_short(found));
            }
            if (wanted[found] == AsFloat) {
                doubles[slot[found]] = value;
            } else if (wanted[found] == AsInteger) {
                std::size_t start = at;
                while (text + start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
                const std::string digits(text + start, static_cast<const char*>(end));
                const bool negative = !digits.empty() && digits[0] == '-';
                const std::size_t first = negative ? 1 : 0;
                bool integral = digits.size() > first;
                for (std::size_t k = first; k < digits.size(); ++k) integral = integral && digits[k] >= '0' && digits[k] <= '9';
                const std::string& requested = integerColumns[slot[found]];
                if (!integral)
                    PRAVOL_THROW("the integer column '" + requested + "' of " + path + " holds " + excerpt(digits) +
                                 " at line " + std::to_string(number) + ", which is not an integer");
                // The magnitude of the most negative value is one more than the largest positive one.
                const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
                std::uint64_t magnitude = 0;
                for (std::size_t k = first; k < digits.size(); ++k) {
                    const std::uint64_t digit = static_cast<std::uint64_t>(digits[k] - '0');
                    if (magnitude > (limit - digit) / 10)
                        PRAVOL_THROW("the integer column '" + requested + "' of " + path + " holds " +
                                     excerpt(digits) + " at line " + std::to_string(number) +
                                     ", outside the 64-bit integer range");
                    magnitude = magnitude * 10 + digit;
                }
                integers[slot[found]] = negative ? static_cast<std::int64_t>(0 - magnitude)
                                                 : static_cast<std::int64_t>(magnitude);
            }
            if (found == last) {
                complete = true;
                break;
            }
            at = static_cast<std::size_t>(end - text);
            while (at < length && is_separator(text[at], delimiter)) ++at;
            if (at >= length) PRAVOL_THROW(too_short(found + 1));
            ++found;
        }
        if (!complete) continue;
        table.values.insert(table.values.end(), doubles.begin(), doubles.end());
        table.integers.insert(table.integers.end(), integers.begin(), integers.end());
        ++table.nRows;
    }
    return table;
}

}  // namespace internal
}  // namespace io
}  // namespace pravol
